// The body of a delta entry (source/delta_format.h), made from a base and a result: each
// segment of the result is matched on its own against the base, as bsdiff does it (the
// longest match found with a suffix array of the base, extended forwards and backwards
// while most of its bytes agree), its copies' differences run-coded, and each of its
// streams compressed as one zstd frame (or stored as it is), the new bytes against a
// dictionary of the base where they are found. Segments are encoded on several threads.
// A base larger than a chunk is matched a chunk at a time: each segment against the chunk
// that stands where the segment stands in the result, so that memory is bounded by the
// chunk (its suffix array takes 4 bytes a byte) whatever the base's size.
//
// The packer's segments are DELTA_SEGMENT_LENGTH, 256 KiB: on the real pairs 512 KiB made
// some deltas a few percent smaller and others larger (a segment's new bytes then have a
// dictionary of one segment's length, not two), while the updater's decoders, five a delta
// in its 7 MiB at 256 KiB, would be fewer (docs/design.md, the packer's encoder).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// What the encoder is given to work with. DeltaEncoderDefaults gives the packer's.
struct DeltaEncoderSettings {
    uint64_t baseChunk;      // the most base bytes indexed at once; under 2 GiB
    uint32_t segmentLength;  // result bytes a segment, at most DELTA_SEGMENT_LIMIT
    int threads;             // segments encoded at once
    int level;               // zstd's compression level
};
void DeltaEncoderDefaults(DeltaEncoderSettings* settings);

// Reads exactly `count` bytes at `offset` into `buffer`; 1 when it could.
typedef int (*EncoderRead)(void* context, uint64_t offset, void* buffer, size_t count);
// Takes the body's next `count` bytes; 1 when it could.
typedef int (*EncoderWrite)(void* context, const void* bytes, size_t count);

struct EncoderInput {
    EncoderRead read;
    void* context;
    uint64_t size;
};

struct EncoderOutput {
    EncoderWrite write;
    void* context;
};

enum EncodeResult { ENCODE_DONE, ENCODE_READ_FAILED, ENCODE_WRITE_FAILED, ENCODE_NO_MEMORY };

// Writes the body that turns `base` into `result` to `body`, its size into `bodySize`.
EncodeResult EncodeDeltaBody(const EncoderInput* base, const EncoderInput* result,
                             const DeltaEncoderSettings* settings, const EncoderOutput* body,
                             uint64_t* bodySize);
// The same of bytes in memory.
EncodeResult EncodeDeltaBytes(const unsigned char* base, uint64_t baseSize, const unsigned char* result,
                              uint64_t resultSize, const DeltaEncoderSettings* settings,
                              const EncoderOutput* body, uint64_t* bodySize);
// The same of two open files, read at the offsets it needs.
EncodeResult EncodeDeltaFiles(FILE* base, uint64_t baseSize, FILE* result, uint64_t resultSize,
                              const DeltaEncoderSettings* settings, const EncoderOutput* body,
                              uint64_t* bodySize);

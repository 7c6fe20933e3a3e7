// Decodes a delta entry's body (source/delta_format.h) against its base, streaming: the
// body, the base and the result the sink has taken so far are read through the caller's
// callbacks at the offsets the decoder names, one segment at a time is held in memory, and
// each finished segment goes to the caller's sink. A segment's streams are read by one read; the base where its entries copy
// from, the entries that lie near each other in the base read together, so that a segment's
// thousands of entries cost a few reads. Memory is bounded by the format's segment limits
// whatever the delta says, and fixed whatever the sizes of the base and the result. No
// platform calls: the updater, the packer's check and the fuzzer share this code.
//
// Each segment copies only from the base and its own streams, and its new bytes may take a
// dictionary of the result before it: a scan reads the segment headers in turn, and each
// segment can be decoded on its own by a segment decoder once the result its dictionary
// names is written, several at once on threads of the caller's (the updater does), each
// decoder with inputs of its own.
//
// Refused, before any byte of the offending segment goes to the sink: a segment header out
// of the format's bounds, a stream's bytes that are not one whole zstd frame giving exactly
// its length (or that asks for a window over DELTA_WINDOW_LOG_MAX) where they are not stored
// as they are, a dictionary or a control entry or a run past the base, the result or its
// streams, a dictionary of the result that does not end by its segment's start, streams
// left over, segments that do not make
// exactly the result's size, and a body that does not end with the last segment.
//
// Use:
//   DeltaInput body = {ReadBody, &myDelta, bodySize};
//   DeltaInput base = {ReadBase, &myBase, baseSize};
//   DeltaInput made = {ReadWritten, &myResult, expectedResultSize};
//   DeltaSink sink = {WriteResult, &myResult, NULL};
//   DecodeResult result = DecodeDeltaBody(&body, &base, &made, expectedResultSize, &sink);
// The result is DECODE_DONE only when the body was whole and consistent and gave exactly
// `resultSize` bytes; the caller still checks the result's hash, and keeps nothing of it
// until then: a later segment may still be refused.
#pragma once
#include <stdint.h>

#include "delta_format.h"

// Reads exactly `count` bytes at `offset` of the input into `buffer`; 1 when all of them
// were read. The decoder never asks for bytes at or past the input's `size`.
typedef int (*DeltaRead)(void* context, uint64_t offset, void* buffer, uint32_t count);

struct DeltaInput {
    DeltaRead read;
    void* context;
    uint64_t size;
};

// Takes the next `count` result bytes (one segment, whole and checked; never 0 bytes). 0
// stops the decoding (a failed write, or a stop the caller was asked for). `look`, when
// given, is shown each segment's bytes first, in the result's order, on the thread that
// writes them.
struct DeltaSink {
    int (*write)(void* context, const unsigned char* bytes, uint32_t count);
    void* context;
    void (*look)(void* context, const unsigned char* bytes, uint32_t count);
};

enum DecodeResult {
    DECODE_DONE,
    DECODE_MALFORMED,    // not a body this decoder takes, or one that lies or is cut short
    DECODE_READ_FAILED,  // a read callback returned 0
    DECODE_SINK_STOPPED, // the sink returned 0
    DECODE_NO_MEMORY
};

// `result` reads back bytes the sink has taken: the decoder asks only for those.
DecodeResult DecodeDeltaBody(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                             uint64_t resultSize, const DeltaSink* sink);

// One segment, as the scan found it.
struct DeltaSegment {
    DeltaSegmentHeader header;
    uint64_t frames;  // where its frames begin in the body
    uint64_t start;   // where its bytes begin in the result
};

// The result's bytes a segment reads back: those before the end of its dictionary in the
// result (0 for none). They must be the sink's before the segment is decoded.
uint64_t SegmentResultNeeded(const DeltaSegment* segment);

// What the largest segments of a delta need of a decoder: its result, its streams (but the
// extra) and its frames.
struct SegmentNeeds {
    uint32_t result, streams, frames;
};

// Reads the body's segment headers, one at a time.
struct DeltaScan;
// Null when there is no memory for it.
DeltaScan* StartDeltaScan(const DeltaInput* body, uint64_t resultSize);
// The next segment into `segment`: 1 with one; 0 at the body's end, or when the body is
// refused or a read failed (DeltaScanResult tells which).
int NextDeltaSegment(DeltaScan* scan, DeltaSegment* segment);
// DECODE_DONE while the headers read were sound, and at the end when their segments make
// exactly `resultSize` bytes and the body ends with the last.
DecodeResult DeltaScanResult(const DeltaScan* scan);
void EndDeltaScan(DeltaScan* scan);
// Scans the body through, reading it in order (not only its headers): its segments into
// `segments`, and the largest needs into `needs`. DECODE_DONE when the scan found the
// headers sound.
DecodeResult ScanDeltaBody(const DeltaInput* body, uint64_t resultSize, uint32_t* segments,
                           SegmentNeeds* needs);

// The needs of the packer's segments (DELTA_SEGMENT_LENGTH), for decoders started before
// the delta is scanned: those of a larger segment make the decoder grow when it comes.
SegmentNeeds PackerSegmentNeeds(void);
// The memory a segment decoder takes for segments of these needs.
uint32_t SegmentDecoderMemory(const SegmentNeeds* needs);

// A segment decoder: memory of its own for one segment at a time, reading through `body`,
// `base` and `result`, which stay the caller's and must outlive it (each decoder's inputs
// may be its own, the same bytes; the caller may refill them between segments).
struct SegmentDecoder;
// Null when there is no memory for it and segments of `needs`.
SegmentDecoder* StartSegmentDecoder(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                                    const SegmentNeeds* needs);
// Writes to each page of the decoder's memory, so that its segments find the pages there: a
// thread that starts ahead of its first segment does it then, not while the update waits.
void PrefaultSegmentDecoder(SegmentDecoder* decoder);
// Decodes `segment` (read by a scan of the same body). On DECODE_DONE, `*result` holds its
// resultLength bytes until the decoder's next segment.
DecodeResult DecodeDeltaSegment(SegmentDecoder* decoder, const DeltaSegment* segment, const unsigned char** result);
void EndSegmentDecoder(SegmentDecoder* decoder);

// What a segment decoder reads of the base for a segment of these control entries (and
// this dictionary), by its own rule: the reads, and the bytes they take besides those of
// long copies (read straight into place, needed however they come). The packer weighs its
// ways of a segment by them: each read costs the updater about as long under Wine as
// copying a few KiB.
struct SegmentReads {
    uint32_t reads;
    uint64_t bytes;
};
SegmentReads CountSegmentReads(const unsigned char* control, uint32_t length, uint64_t baseSize,
                               uint64_t dictionaryOffset, uint32_t dictionaryLength, int dictionaryInResult);

// What a delta is made of, as far as it was decoded: its segments, its entries, the bytes
// copied from the base (and of them the literal ones, which differ) and the extra bytes, and
// the frames' bytes of each stream.
struct DeltaCounts {
    uint64_t segments, entries, copyBytes, literalBytes, extraBytes;
    uint64_t frameBytes[DELTA_STREAMS];
};
// Adds the segments the decoder decoded to `counts`.
void AddSegmentDecoderCounts(const SegmentDecoder* decoder, DeltaCounts* counts);
// DecodeDeltaBody that also counts into `counts`.
DecodeResult DecodeCountingDelta(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                                 uint64_t resultSize, const DeltaSink* sink, DeltaCounts* counts);

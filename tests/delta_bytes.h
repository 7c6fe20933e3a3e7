// Hand-made delta bodies for the decoder's tests (source/delta_format.h: segments of a
// control, runs, diff and extra stream, each a zstd frame), and a decoding of one from
// memory that records what the decoder asked for and handed over.
#pragma once
#include "source/delta_decoder.h"

#include <stdint.h>

#include <string>
#include <vector>

// A LEB128 number, and a signed one zigzagged first.
std::string Number(uint64_t value);
std::string Seek(int64_t distance);
// One control entry.
std::string Entry(int64_t seek, uint64_t copy, uint64_t extra);
// One zero run and one literal run.
std::string Runs(uint64_t zeros, uint64_t literals);
// One zstd frame of `bytes`, its content size given (none for no bytes), compressed with
// `prefix` (when given) as its raw prefix.
std::string Frame(const std::string& bytes, const std::string& prefix = "");

struct SegmentStreams {
    std::string control, runs, diff, extra;
};
// A segment making `resultLength` bytes of these streams, each in a frame of its own (or
// stored as it is where its frame would be no smaller, as the packer does); the extra's
// with the `dictionaryLength` bytes of `base` at `dictionaryOffset` as its prefix.
std::string SegmentBytes(uint32_t resultLength, const SegmentStreams& streams, const std::string& base = "",
                         uint64_t dictionaryOffset = 0, uint32_t dictionaryLength = 0);
// A segment of the given frames (or stored streams) as they stand, its header saying
// `lengths` for their streams and the dictionary given.
std::string SegmentOfFrames(uint32_t resultLength, const std::vector<uint32_t>& lengths,
                            const std::vector<std::string>& frames, uint64_t dictionaryOffset = 0,
                            uint32_t dictionaryLength = 0);
// The segment `segment` (one whole, as SegmentBytes makes it) with its header changed by
// `change`, its streams' bytes as they were.
std::string WithHeader(const std::string& segment, void (*change)(DeltaSegmentHeader* header));
// A body of `result` stored as new bytes, in segments of `segmentLength`.
std::string StoredBody(const std::string& result, uint32_t segmentLength = DELTA_SEGMENT_LENGTH);

enum DecodeFault { DECODE_AS_IS, DECODE_BASE_FAILS, DECODE_BODY_FAILS, DECODE_SINK_STOPS };

struct Decoded {
    DecodeResult result;
    std::string output;          // every byte the sink took
    std::vector<size_t> pieces;  // the size of each piece it took
    int outsideReads;            // reads that reached past an input's end
    int baseReads;               // reads of the base
    int resultReads;             // reads back of the result the sink took
    DeltaCounts counts;
};

// Decodes `body` against `base` from memory, the result read back from what the sink took;
// `fault` makes a read fail or the sink stop.
Decoded Decode(const std::string& body, const std::string& base, uint64_t resultSize,
               DecodeFault fault = DECODE_AS_IS);

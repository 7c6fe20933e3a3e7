// Decodes a VCDIFF delta (RFC 3284) against a base, streaming: the delta and the base are
// read through the caller's callbacks at the offsets the decoder names, one target window
// at a time is held in memory (at most VCDIFF_WINDOW_LIMIT bytes, plus about 4 MiB of
// read buffers and copies put off), and each finished window goes to the caller's sink.
// The delta is read in pieces of 128 KiB; the base where a window copies from it, its
// short copies gathered in the base's order and read together, so that hundreds of
// thousands of copies cost a few thousand reads. Memory is fixed whatever the sizes of the
// base, the delta and the result. No platform calls: the updater, the
// packer's check and the fuzzer share this code.
//
// Accepted: what xdelta3 writes with -S none (no secondary compression): the default code
// table, windows that copy from the base (VCD_SOURCE) or from nothing, COPY from the
// target window, every address mode, xdelta3's application header (skipped) and its
// Adler-32 window checksum (checked). Refused, before any byte of the offending window goes
// to the sink: secondary compression, compressed sections, a code table of the delta's own,
// windows that copy from earlier result bytes (VCD_TARGET), and every malformed, truncated
// or inconsistent delta, a wrong checksum included.
//
// Use:
//   VcdiffInput delta = {ReadDelta, &myDelta, deltaSize};
//   VcdiffInput base = {ReadBase, &myBase, baseSize};
//   VcdiffSink sink = {WriteResult, &myResult};
//   VcdiffResult result = DecodeVcdiff(&delta, &base, expectedResultSize, &sink);
// The result is VCDIFF_DONE only when the delta was whole and consistent and gave exactly
// `resultSize` bytes; the caller still checks the result's hash. Each window reaches the
// sink checked on its own, but a later one may still be refused: the caller keeps nothing
// of a delta's result until DecodeVcdiff has returned VCDIFF_DONE.
#pragma once
#include <stdint.h>

// The largest target window taken: xdelta3's own largest (its -W limit).
enum { VCDIFF_WINDOW_LIMIT = 16 * 1024 * 1024 };

// Reads exactly `count` bytes at `offset` of the input into `buffer`; 1 when all of them
// were read. The decoder never asks for bytes at or past the input's `size`.
typedef int (*VcdiffRead)(void* context, uint64_t offset, void* buffer, uint32_t count);

struct VcdiffInput {
    VcdiffRead read;
    void* context;
    uint64_t size;
};

// Takes the next `count` result bytes (one target window, whole and checked; never 0
// bytes). 0 stops the decoding (a failed write, or a stop the caller was asked for).
struct VcdiffSink {
    int (*write)(void* context, const unsigned char* bytes, uint32_t count);
    void* context;
};

enum VcdiffResult {
    VCDIFF_DONE,
    VCDIFF_MALFORMED,    // not a delta this decoder takes, or one that lies or is cut short
    VCDIFF_READ_FAILED,  // a read callback returned 0
    VCDIFF_SINK_STOPPED, // the sink returned 0
    VCDIFF_NO_MEMORY
};

VcdiffResult DecodeVcdiff(const VcdiffInput* delta, const VcdiffInput* base, uint64_t resultSize,
                          const VcdiffSink* sink);

// What a delta is made of, as far as it was decoded: its instructions, the bytes each kind
// made, and the bytes of its windows' three sections (the data, which holds the ADD and RUN
// bytes, the instructions and the COPY addresses).
struct VcdiffCounts {
    uint64_t windows;
    uint64_t copies, copyBytes, adds, addBytes, runs, runBytes;
    uint64_t dataBytes, instructionBytes, addressBytes;
};
// DecodeVcdiff that also counts into `counts`.
VcdiffResult DecodeCountingVcdiff(const VcdiffInput* delta, const VcdiffInput* base, uint64_t resultSize,
                                  const VcdiffSink* sink, VcdiffCounts* counts);

// Decodes a VCDIFF delta (RFC 3284) against a base, streaming: the delta and the base are
// read through the caller's callbacks at the offsets the decoder names, one target window
// at a time is held in memory (at most VCDIFF_WINDOW_LIMIT bytes, plus VCDIFF_DECODER_MEMORY
// of read buffers and copies put off), and each finished window goes to the caller's sink.
// The delta is read in pieces; the base where a window copies from it: the window's whole
// source segment by one read when it fits in VCDIFF_SEGMENT_READ bytes, else its short
// copies gathered in the base's order and read together, so that hundreds of thousands of
// copies cost a few thousand reads. Memory is fixed whatever the sizes of the base, the delta and
// the result. No platform calls: the updater, the packer's check and the fuzzer share this
// code.
//
// A window copies only from the base and from its own target, never from the windows
// before it: a scan reads the window headers in turn, and each window can be decoded on
// its own by a window decoder, several at once on threads of the caller's (the updater
// does), each decoder with inputs of its own.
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
// `look`, when given, is shown each window's bytes first, in the result's order, one call
// at a time, on the thread that decoded the window: a hash of the result can then be made
// beside the writes, which take the windows in turn on the caller's thread.
struct VcdiffSink {
    int (*write)(void* context, const unsigned char* bytes, uint32_t count);
    void* context;
    void (*look)(void* context, const unsigned char* bytes, uint32_t count);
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

// One window, as its header places it in the delta and the base.
struct VcdiffWindow {
    uint64_t sourceLength, sourcePosition;  // the part of the base it copies from
    uint64_t sections;                      // where its data section begins in the delta
    uint64_t dataLength, instructionLength, addressLength;
    uint32_t targetLength;
    int checked;  // its target's Adler-32 is given
    uint32_t checksum;
};

// Reads the delta's header and then its window headers, one at a time.
struct VcdiffScan;
// Null when there is no memory for it.
VcdiffScan* StartVcdiffScan(const VcdiffInput* delta, uint64_t baseSize, uint64_t resultSize);
// The next window's header into `window`: 1 with a window; 0 at the delta's end, or when
// the delta is refused or a read failed (VcdiffScanResult tells which).
int NextVcdiffWindow(VcdiffScan* scan, VcdiffWindow* window);
// VCDIFF_DONE while the headers read were sound, and at the end when their windows make
// exactly `resultSize` bytes.
VcdiffResult VcdiffScanResult(const VcdiffScan* scan);
void EndVcdiffScan(VcdiffScan* scan);

// A window decoder: memory of its own for one window at a time, reading `delta` and `base`
// (each decoder's inputs may be its own, the same bytes). Its memory besides the window is
// at most:
enum { VCDIFF_DECODER_MEMORY = 900 * 1024 };
// The largest source segment a window decoder reads whole, in that memory: it holds the
// segments of the packer's near windows (its 512 KiB source window and 256 KiB target
// windows make segments of up to 768 KiB).
enum { VCDIFF_SEGMENT_READ = 768 * 1024 };
struct VcdiffDecoder;
// Null when there is no memory for it, or for a window of `windowCapacity` bytes (a
// larger window takes more when it comes).
VcdiffDecoder* StartVcdiffDecoder(const VcdiffInput* delta, const VcdiffInput* base, uint32_t windowCapacity);
// Writes to each page of the decoder's memory, so that its windows find the pages there: a
// thread that starts ahead of its first window does it then, not while the update waits.
void PrefaultVcdiffDecoder(VcdiffDecoder* decoder);
// Decodes `window` (read by a scan of the same delta). On VCDIFF_DONE, `*target` holds its
// targetLength bytes, checked, until the decoder's next window.
VcdiffResult DecodeVcdiffWindow(VcdiffDecoder* decoder, const VcdiffWindow* window, const unsigned char** target);
void EndVcdiffDecoder(VcdiffDecoder* decoder);

// What a delta is made of, as far as it was decoded: its instructions, the bytes each kind
// made, and the bytes of its windows' three sections (the data, which holds the ADD and RUN
// bytes, the instructions and the COPY addresses).
struct VcdiffCounts {
    uint64_t windows;
    uint64_t copies, copyBytes, adds, addBytes, runs, runBytes;
    uint64_t dataBytes, instructionBytes, addressBytes;
};
// Adds the instructions the decoder ran to `counts` (a scan counts windows and sections).
void AddVcdiffDecoderCounts(const VcdiffDecoder* decoder, VcdiffCounts* counts);
// DecodeVcdiff that also counts into `counts`.
VcdiffResult DecodeCountingVcdiff(const VcdiffInput* delta, const VcdiffInput* base, uint64_t resultSize,
                                  const VcdiffSink* sink, VcdiffCounts* counts);

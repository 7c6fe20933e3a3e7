// A delta entry of the update archive: the bytes that turn one exact version of a game
// file (the base) into its new version (the result). It is stored under the file's name
// with deltaSuffix appended, so an updater that looks only for the file's own name never
// takes a delta for the file. The entry is a fixed header, then the body: segments.
// No platform calls: the updater, the packer and the fuzzer share this code.
//
//   offset  size  field
//        0     8  signature "LVDELTA" and a format byte 3
//        8     8  the base's size in bytes, little-endian
//       16    16  the base's XXH3-128, canonical (big-endian) order, as `xxhsum -H2` prints it
//       32     8  the result's size in bytes, little-endian
//       40    16  the result's XXH3-128, canonical order
//       56     -  the body
//
// The body is a run of segments, one after another to the entry's end. Each makes the next
// bytes of the result from the base, its own bytes and at most a dictionary of the result
// made before it, so that segments can be decoded several at once. A segment is a header of
// LEB128 numbers:
//
//   the segment's result length, 1 to DELTA_SEGMENT_LIMIT
//   for each of its four streams in turn (control, runs, diff, extra): the stream's length
//     (the diff's doubled, plus 1 where its differences are carried, see below), then the
//     size of its bytes in the body (0 for a stream of no bytes)
//   where the extra's dictionary starts, doubled, plus 1 where it lies in the result (else
//     in the base); then its length, at most DELTA_DICTIONARY_LIMIT (0 and 0: none; none
//     where the extra is stored as it is). A dictionary in the result ends at or before the
//     segment's own start: bytes of the result already made.
//
// and then the four streams' bytes in that order: a stream whose size is its length is
// stored as it is; any other is one zstd frame that gives exactly the stream's length (its
// content size given). The extra's frame is compressed with the dictionary's bytes as its
// prefix (zstd's raw content, ZSTD_CCtx_refPrefix): new bytes that resemble the base near
// where the segment copies from, as a program's rewritten code or a new version of a text
// does, match it there; new bytes that repeat what the result holds already, as an archive
// of scripts with their source maps, or of two builds of one program, does, match that. The
// streams, as bsdiff lays out a delta:
//   control  entries of three LEB128 numbers: a seek (zigzag-signed), a copy length and an
//            extra length. The segment's base position starts at 0; each entry moves it by
//            the seek, makes `copy` bytes from the base there plus the diff (the position
//            then moves past them), then `extra` bytes of the extra stream. copy + extra is
//            never 0, and the entries make exactly the segment's result length.
//   runs     the differences of all the segment's copied bytes, in order, as runs: LEB128
//            pairs of a zero run (bytes the same as the base's) and a literal run (bytes
//            whose differences stand in the diff stream), together exactly the copied length.
//   diff     the literal runs' differences, each added to its base byte (mod 256); or,
//            carried, each a signed byte added to its base byte and the carry from the byte
//            before, the carry (-1, 0 or 1) of that sum going on into the next byte of the
//            same entry's copy, a zero run's bytes too, and starting at 0 with each entry.
//   extra    the new bytes, in order.
// A rebuilt program's moved code matches its base but for the addresses in it: the diff is
// mostly zero runs, which the runs stream codes apart, so that zstd sees the few bytes that
// differ and the lengths between them, not long zero runs broken everywhere. Carried, an
// address that moved by some distance differs by that distance, a little-endian number,
// whatever its low bytes were: byte by byte, a carry out of the low byte made the next one
// differ too, or not, address by address. A segment of
// long copies costs a few bytes: a file that barely changed costs a few bytes a segment.
#pragma once
#include <stdint.h>

enum { DELTA_HEADER_SIZE = 56, DELTA_HASH_SIZE = 16 };

// What a segment is bound by, so that a decoder's memory never depends on what a delta
// says: its result, its streams together (all but the extra, which a decoder puts straight
// into the result's room) and its frames together.
enum {
    DELTA_SEGMENT_HEADER_MAX = 64,  // the most bytes a header's numbers may take
    DELTA_STREAMS = 4,
    DELTA_SEGMENT_LIMIT = 1 << 20,
    DELTA_DICTIONARY_LIMIT = 512 << 10,
    DELTA_STREAM_SLACK = 1024
};
// A segment's control, runs and diff streams together are at most 2 * result length +
// DELTA_STREAM_SLACK bytes, their bytes in the body together at most its result length +
// DELTA_STREAM_SLACK: a packer can always meet both by storing the segment as extra bytes.
enum { DELTA_CONTROL, DELTA_RUNS, DELTA_DIFF, DELTA_EXTRA };

// The largest zstd window a frame may ask for: a segment's streams are each at most
// 2 * DELTA_SEGMENT_LIMIT + DELTA_STREAM_SLACK bytes.
enum { DELTA_WINDOW_LOG_MAX = 22 };

// The segment length the packer makes (delta_encoder.h says why): the updater starts its
// decoding threads for segments of this size before it meets a delta.
enum { DELTA_SEGMENT_LENGTH = 256 << 10 };

// Appended to a file's name to make the name of its delta entry.
extern const char deltaSuffix[];

struct DeltaHeader {
    uint64_t baseSize;
    unsigned char baseHash[DELTA_HASH_SIZE];
    uint64_t resultSize;
    unsigned char resultHash[DELTA_HASH_SIZE];
};

// One segment's header.
struct DeltaSegmentHeader {
    uint32_t resultLength;
    uint32_t length[DELTA_STREAMS];  // each stream's bytes
    uint32_t size[DELTA_STREAMS];    // each stream's bytes in the body
    uint64_t dictionaryOffset;       // the extra's prefix, in the base or the result
    uint32_t dictionaryLength;
    int dictionaryInResult;          // 1: the prefix is bytes of the result made before
    int carried;                     // 1: the copies' differences are carried
};

// 1 when an updater can apply a delta of a base and a result of these sizes: it reads and
// writes files of under 4 GiB, their sizes and offsets in 32 bits. The packer makes no
// other delta, and its check passes no other.
int IsDeltaSizeTaken(uint64_t baseSize, uint64_t resultSize);

// Reads a header from the first `count` bytes of an entry. 1 when they hold one: at least
// DELTA_HEADER_SIZE bytes, starting with the signature.
int ReadDeltaHeader(const unsigned char* bytes, uint64_t count, DeltaHeader* header);
// Writes the DELTA_HEADER_SIZE bytes of `header`.
void WriteDeltaHeader(const DeltaHeader* header, unsigned char* bytes);

// A LEB128 number from the bytes at `*at`, before `end`, which `*at` then passes. 0 when they
// end inside it or it runs past 10 bytes.
int ReadDeltaNumber(const unsigned char** at, const unsigned char* end, uint64_t* value);
// Writes `value` as LEB128 at `bytes`; returns how many bytes it took (at most 10).
uint32_t WriteDeltaNumber(uint64_t value, unsigned char* bytes);

// Reads a segment's header from the first of `count` bytes, its size into `headerSize`. 1
// when it is whole and keeps the bounds above (a stream of no bytes with no bytes in the
// body, at least one for every other, a dictionary only with an extra frame), so that a
// decoder may take its sizes for its buffers. Whether the dictionary lies inside the base,
// or in the result before the segment, is the decoder's to check.
int ReadDeltaSegmentHeader(const unsigned char* bytes, uint32_t count, DeltaSegmentHeader* segment,
                           uint32_t* headerSize);
// Writes the header of `segment` (at most DELTA_SEGMENT_HEADER_MAX bytes); returns its size.
uint32_t WriteDeltaSegmentHeader(const DeltaSegmentHeader* segment, unsigned char* bytes);
// 1 when the segment's stream `i` is stored as it is, not as a zstd frame.
int IsStreamStored(const DeltaSegmentHeader* segment, int i);
// The bytes of a segment's streams in the body together.
uint64_t DeltaSegmentFrameBytes(const DeltaSegmentHeader* segment);

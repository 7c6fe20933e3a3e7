// A delta entry of the update archive: the bytes that turn one exact version of a game
// file (the base) into its new version (the result). It is stored under the file's name
// with deltaSuffix appended, so an updater that looks only for the file's own name never
// takes a delta for the file. The entry is a fixed header, then a VCDIFF body (RFC 3284).
// No platform calls: the updater, the packer and the fuzzer share this code.
//
//   offset  size  field
//        0     8  signature "LVDELTA" and a format byte 1
//        8     8  the base's size in bytes, little-endian
//       16    16  the base's XXH3-128, canonical (big-endian) order, as `xxhsum -H2` prints it
//       32     8  the result's size in bytes, little-endian
//       40    16  the result's XXH3-128, canonical order
//       56     -  the VCDIFF body
#pragma once
#include <stdint.h>

enum { DELTA_HEADER_SIZE = 56, DELTA_HASH_SIZE = 16 };

// The target window of the deltas updpack makes (packer/delta_maker.h says why): the
// updater starts its decoding threads for windows of this size before it meets a delta.
enum { DELTA_TARGET_WINDOW = 256 << 10 };

// Appended to a file's name to make the name of its delta entry.
extern const char deltaSuffix[];

struct DeltaHeader {
    uint64_t baseSize;
    unsigned char baseHash[DELTA_HASH_SIZE];
    uint64_t resultSize;
    unsigned char resultHash[DELTA_HASH_SIZE];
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

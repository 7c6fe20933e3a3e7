// Delta entries for the packer: the VCDIFF body of a file against its base, made by
// xdelta3 run as a separate program (it is GPL: none of its code is in updpack), with the
// sizes and XXH3-128 hashes of both files for the entry's header; and the check of a
// shipped delta entry with the updater's own decoder. Files are read in chunks, never held
// whole; the body goes to a file of its own.
#pragma once
#include "source/delta_format.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The target window xdelta3 is given is DELTA_TARGET_WINDOW (source/delta_format.h). The
// updater decodes several windows at once, one a thread, each held whole in memory (it
// refuses any over 16 MiB), and reads a window's source segment whole when it fits its
// decoder's memory (VCDIFF_SEGMENT_READ): with the near source window, 256 KiB windows
// copy from at most 768 KiB of the base. On real releases they also make deltas about as
// small as larger windows (LibreOffice's libmergedlo.so: 16.92 MB, against 16.98 at
// 512 KiB and 19.1 at 8 MiB).

// xdelta3 is run at once with up to three source windows: NEAR_SOURCE_WINDOW, which copies
// only from the base near where the window's data stands; MIDDLE_SOURCE_WINDOW; and one as
// large as the base, which finds data moved anywhere. The body of the smallest window is
// kept that is no larger than the smallest body by more than 1/DELTA_SIZE_SLACK of it. A
// larger window lets short matches come from further off, which the updater must then read
// from all over the base: on LibreOffice's libmergedlo.so each 512 KiB of the result read
// 7.6 MB of it, scattered over all 66 MiB, against 0.6 MB near, for a body only 0.02 %
// smaller. Where data moved far (OpenJDK's modules: 7 times the size near), the middle
// window there took 3.4 times fewer reads than the whole one for a body 1.7 % larger.
enum {
    NEAR_SOURCE_WINDOW = 512 << 10,
    MIDDLE_SOURCE_WINDOW = 8 << 20,
    DELTA_CANDIDATES = 3,
    DELTA_SIZE_SLACK = 50
};

// Size and XXH3-128 (canonical order) of the file at `path`. 0 with the reason in `error`.
int HashFile(const char* path, uint64_t* size, unsigned char* hash, char* error);
// The DELTA_HASH_SIZE bytes of `hash` in hex, as `xxhsum -H2` prints them, into `text`
// (2 * DELTA_HASH_SIZE + 1 bytes).
void FormatHash(const unsigned char* hash, char* text);

// Writes to `bodyPath` the VCDIFF body that turns `basePath` into `filePath`, and fills
// `header` for it; `bodySize` gets the body's size. The other DELTA_CANDIDATES - 1 paths
// hold the other windows' bodies while they are made, and are gone on return. 0 with the reason in `error` (naming xdelta3 and
// its own message when it is missing or fails); `bodyPath` may then hold part of a body.
int MakeDelta(const char* basePath, const char* filePath, const char* bodyPath,
              const char* const* otherPaths, DeltaHeader* header, uint64_t* bodySize, char* error);

// Why a file, or its base, of 4 GiB or more is never a delta (IsDeltaSizeTaken).
extern const char deltaSizeRefusal[];

enum DeltaVerdict {
    DELTA_GIVES_RESULT,  // applies to the base and gives its header's result (and the release's bytes)
    DELTA_NOT_FOR_BASE,  // the base is not the file its header names
    DELTA_DAMAGED,       // no header, sizes the updater refuses, refused by the decoder, or a
                         // result other than its header's
    DELTA_NOT_RELEASE,   // gives its header's result, which is not the release's bytes
    DELTA_UNREAD         // a file could not be read
};

// Reads the header of the delta entry of `size` bytes at `start` in `archive`. 1 when it
// has one.
int ReadDeltaEntryHeader(FILE* archive, uint64_t start, uint64_t size, DeltaHeader* header);
// 1 when the updater refuses the delta for its sizes (the verdict is DELTA_DAMAGED); why,
// in `text`.
int IsDeltaSizeRefused(const DeltaHeader* header, char* text, size_t textSize);

// Applies the delta entry of `size` bytes at `start` in `archive` to the file at
// `basePath`, as the updater would, and compares the result with the file at
// `releasePath` (null: with nothing). `text` gets what was found, in a few words.
DeltaVerdict CheckDeltaEntry(FILE* archive, uint64_t start, uint64_t size, const char* basePath,
                             const char* releasePath, char* text, size_t textSize);

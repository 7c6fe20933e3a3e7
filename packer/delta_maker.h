// Delta entries for the packer: the body of a file against its base (delta_encoder.h), with
// the sizes and XXH3-128 hashes of both files for the entry's header; and the check of a
// shipped delta entry with the updater's own decoder. The body goes to a file of its own.
#pragma once
#include "source/delta_format.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Size and XXH3-128 (canonical order) of the file at `path`. 0 with the reason in `error`.
int HashFile(const char* path, uint64_t* size, unsigned char* hash, char* error);
// The DELTA_HASH_SIZE bytes of `hash` in hex, as `xxhsum -H2` prints them, into `text`
// (2 * DELTA_HASH_SIZE + 1 bytes).
void FormatHash(const unsigned char* hash, char* text);

// Writes to `bodyPath` the body that turns `basePath` into `filePath` (delta_encoder.h),
// and fills `header` for it; `bodySize` gets the body's size. 0 with the reason in `error`;
// `bodyPath` may then hold part of a body.
int MakeDelta(const char* basePath, const char* filePath, const char* bodyPath, DeltaHeader* header,
              uint64_t* bodySize, char* error);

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

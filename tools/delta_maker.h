// A delta entry's parts for the packer: the VCDIFF body of a file against its base, made
// by xdelta3 run as a separate program (it is GPL: none of its code is in updpack), and
// the sizes and XXH3-128 hashes of both files for the entry's header. Files are read in
// chunks, never held whole; the body goes to a file of its own.
#pragma once
#include "source/delta_format.h"

#include <stdint.h>

// The target window xdelta3 is given: the updater holds one window in memory and refuses
// any over 16 MiB.
enum { DELTA_TARGET_WINDOW = 8 << 20 };

// Size and XXH3-128 (canonical order) of the file at `path`. 0 with the reason in `error`.
int HashFile(const char* path, uint64_t* size, unsigned char* hash, char* error);

// Writes to `bodyPath` the VCDIFF body that turns `basePath` into `filePath`, and fills
// `header` for it; `bodySize` gets the body's size. 0 with the reason in `error` (naming
// xdelta3 and its own message when it is missing or fails); `bodyPath` may then hold
// part of a body.
int MakeDelta(const char* basePath, const char* filePath, const char* bodyPath,
              DeltaHeader* header, uint64_t* bodySize, char* error);

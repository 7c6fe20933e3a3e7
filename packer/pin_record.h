// The release pins an updater exe holds, read back from the table the updater itself checks
// against: the build puts it in a section of its own (shared/pin_table.h). The exe's own
// checksum, over all its bytes, tells a damaged or cut exe from a whole one.
#pragma once
#include <stdio.h>

// Prints the pins of the exe at `path` to `out`. With `releaseFolder`, also whether each of
// that folder's files has the pinned size and BLAKE3 digest. Returns 1 when the exe is a
// whole updater that holds pins (and, with `releaseFolder`, every file matches its pin);
// else 0, with the reason in `error` (ARCHIVE_ERROR_SIZE bytes).
int PrintReleasePins(const char* path, const char* releaseFolder, FILE* out, char* error);

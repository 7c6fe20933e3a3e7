// What the updater will do with a shipping folder: for each of the update's files, in the
// order it replaces them, whether it is taken loose, from the archive, or is missing, and
// whether it would be installed; given the release's own files, whether its bytes are
// those (without them its bytes are "not verified": nothing else can tell); a delta entry,
// whether it applies to the old version and gives those bytes. A loose file
// that hides an archive copy of other bytes is warned of. The choice and the archive
// lookup are the updater's own (source/source_choice, source/archive_format).
#pragma once
#include <stdio.h>

// Prints one line per file and a summary to `out`; the folders given must be there. A
// delta entry is applied to `baseFolder`'s file (the version the players have) with the
// updater's decoder; it counts as installed when it applies to it and gives the bytes its
// header names; without `baseFolder` it is not tried, and the check cannot pass. Returns 1
// when every file would be installed (and, with `releaseFolder`, each is the release's
// bytes), else 0.
int CheckShippingFolder(const char* folder, const char* releaseFolder, const char* baseFolder,
                        FILE* out);

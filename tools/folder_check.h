// What the updater will do with a shipping folder: for each of the update's files, in the
// order it replaces them, whether it is taken loose, from the archive, or is missing, and
// whether its bytes are whole; given the release's own files, also whether they are those.
// The choice and the archive lookup are the updater's own (source/archive_format).
#pragma once
#include <stdio.h>

// Prints one line per file and a summary to `out`. Returns 1 when every file would be
// installed (and, with `releaseFolder`, each is the release's), else 0.
int CheckShippingFolder(const char* folder, const char* releaseFolder, FILE* out);

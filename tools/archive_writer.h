// Writes update archives in the format the updater reads: mark '2' (32-byte name fields),
// the name table, the location table (offsets from the end of the directory), then each
// file's bytes in order. Refuses what the updater could not find again. Portable C++,
// shared by the packer on both platforms and by the tests that need archives.
#pragma once
#include <stdint.h>
#include <stdio.h>

enum { ARCHIVE_ERROR_SIZE = 512 };

// The entry name a path gets: its last component, split only at separator bytes that are
// not the trail byte of a code page 932 double-byte character.
const char* GetPackedName(const char* path);

// Checks the files and writes the archive to `archivePath` through a temporary file
// renamed at the end. Returns 1, or 0 with a message naming the file and the reason in
// `error`, and no archive left behind.
int WriteArchive(const char* archivePath, const char* const* paths, int count, char* error);

// Prints to `out` each entry of an archive: name, offset, size, and whether its data lies
// wholly inside the file. Returns 1, or 0 with a message in `error`.
int ListArchive(const char* archivePath, FILE* out, char* error);

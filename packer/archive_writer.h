// Writes update archives in the format the updater reads: mark '2' (32-byte name fields),
// the name table, the location table (offsets from the end of the directory), then each
// file's bytes in order, whole or as a delta against the players' version. Refuses what the updater could not find again, and never destroys
// a file: the archive is written beside its place under a temporary name, flushed, and
// renamed over the old one only when whole; it replaces only an update archive, never a
// folder or one of the files being packed. Portable C++, shared by the packer on both
// platforms and by the tests that need archives.
#pragma once
#include "file_io.h"
#include "source/entry_name.h"

#include <stdint.h>
#include <stdio.h>

// Appended to the archive's path for the archive being written.
extern const char partialSuffix[];

enum { ENTRY_NAME_SIZE = 256 };  // bytes for a name in the making, terminator included

// The entry name of `path`, in code page 932, into `name` (ENTRY_NAME_SIZE bytes): its
// base name, after the last '/' (on Windows also '\', where it is not the trail byte of a
// double-byte character). On Linux a UTF-8 name is converted to code page 932. Returns 0,
// with the reason in `error`, for a name the updater could never look up.
int GetEntryName(const char* path, char* name, char* error);

// Checks the files and the archive's place and writes the archive to `archivePath`, the
// entries in the order given, unless a file would then start at offset 2^31 or later: the
// largest file is then packed last. Returns 1, or 0 with a message naming the file and the
// reason in `error`; then any archive that was there is as it was.
int WriteArchive(const char* archivePath, const char* const* paths, int count, char* error);
// As WriteArchive; and each file with a namesake in `baseFolder` (the version the players
// have) becomes a delta entry, named with deltaSuffix, when that is smaller than the file.
// The deltas' bodies are made beside the archive being written and removed once it is
// whole or has failed. With a `report`, says there what it chose for each file.
int WriteArchiveWithBase(const char* archivePath, const char* const* paths, int count,
                         const char* baseFolder, FILE* report, char* error);

// Prints to `out` each entry of an archive: name (on Linux in UTF-8), offset, size, and
// whether its data lies wholly inside the file, then how many do. Returns 1, or 0 with a
// message in `error`: an entry not inside, or a file that is not an update archive.
int ListArchive(const char* archivePath, FILE* out, char* error);

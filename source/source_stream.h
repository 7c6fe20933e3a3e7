// source/ is the update data's side: where each new file's bytes come from, and their formats.
// One replacement file's bytes, wherever they are: the loose file, the archive's whole
// entry or its delta entry, as source_choice.h chooses. The caller opens a stream, asks its size,
// checks that its data is whole, reads it in pieces (or at offsets), and closes it. A game
// file that a delta is applied to is read through a stream of its own too.
#pragma once
#include <windows.h>

#include "archive_format.h"

struct SourceStream {
    int fromArchive;     // 0 loose file, 1 archive entry
    HANDLE file;         // the loose file, or the archive
    DWORD dataOffset;    // absolute position of the first byte in `file`
    DWORD size;          // bytes in the source
    DWORD requested;     // bytes asked for by the last read
    DWORD transferred;   // bytes delivered by the last read
    DWORD delivered;     // bytes delivered by all reads so far
};

// Opens the source that serves `name`: the loose file `name` (when `takeLoose`), else the
// archive `archiveName`'s whole entry of that name, else its delta entry (then `isDelta`
// is 1). Null when none serves it (an archive entry of 0 bytes counts as absent).
SourceStream* OpenSourceStream(const char* name, const char* archiveName, int takeLoose,
                               int* isDelta);
// The file `name` only (null when it cannot be opened for reading).
SourceStream* OpenFileStream(const char* name);
// The same bytes as `stream` through a handle of its own (its own file position), for a
// thread of its own to read at offsets. Null when the file cannot be opened again.
SourceStream* ReopenSourceStream(const SourceStream* stream);
DWORD GetSourceStreamSize(SourceStream* stream);
// 1 when all `size` bytes lie inside the stream's file: a loose file under 4 GiB, an
// archive entry that does not run past the archive's end.
int IsSourceStreamWhole(SourceStream* stream);
// Reads the next bytes, at most `count` and never past the source's end. 1 when the read
// call succeeded.
int ReadSourceStream(SourceStream* stream, void* buffer, DWORD count);
// Reads `count` bytes from `offset` of the source on. 1 when they lie inside the source and
// were all read. It moves the file's position: a stream is read either in pieces or at
// offsets, not both.
int ReadSourceStreamAt(SourceStream* stream, DWORD offset, void* buffer, DWORD count);
// 1 when the last read delivered all it asked for: a read is synchronous, so a short one
// is all there will be.
int IsLastReadComplete(SourceStream* stream);
void CloseSourceStream(SourceStream* stream);

// Positions the stream's archive at the entry `name` and sets its dataOffset and size when
// the entry is served. An archive that cannot be read, or a failed move, counts as absent.
ArchiveEntryState FindArchiveEntry(SourceStream* stream, const char* name);

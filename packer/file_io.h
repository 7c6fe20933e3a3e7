// The packer's file facts and errors on both platforms: what a path is (nothing, a folder,
// a file, its size and identity), messages that name the file and give the operating
// system's own reason, writing a file through to the disk, and replacing one file with
// another in one rename.
#pragma once
#include <stdint.h>
#include <stdio.h>

enum { ARCHIVE_ERROR_SIZE = 512 };

enum PathKind { PATH_MISSING, PATH_FOLDER, PATH_FILE, PATH_OTHER };

struct FileFacts {
    PathKind kind;
    uint64_t size;
    uint64_t volume;  // with `index`, tells one file from another whatever its name
    uint64_t index;
};

// Fills `facts`; 0 (kind PATH_MISSING, errno set) when the path cannot be looked at.
int GetFileFacts(const char* path, FileFacts* facts);
int IsSameFile(const FileFacts* a, const FileFacts* b);
// What a path given as a folder is, a separator at its end allowed (Windows' stat refuses
// one): PATH_FOLDER, PATH_MISSING, or PATH_OTHER for anything else.
PathKind GetFolderKind(const char* path);

// Formats into `error` (ARCHIVE_ERROR_SIZE bytes) and returns 0.
int Fail(char* error, const char* format, ...);
// "PATH: the system's reason for `number`" (an errno value); returns 0.
int FailWithErrno(char* error, const char* path, int number);
// Why a path that is not a regular file, or could not be looked at, cannot be read.
int FailToRead(char* error, const char* path, const FileFacts* facts, int number);

int SeekFile(FILE* file, uint64_t position);

// Calls `visit` with the name of each entry of `folder` ("" for the working folder), "."
// and ".." left out. 0 when the folder cannot be listed.
int ForEachInFolder(const char* folder, void (*visit)(const char* name, void* context), void* context);

// A file being written: stdio on Linux; a Win32 handle on Windows, whose errors the C
// library there blurs (a short write on a full disk comes out as "Invalid argument").
struct OutputFile;
OutputFile* CreateOutputFile(const char* path);
int WriteOutputFile(OutputFile* file, const void* bytes, size_t count);
// Closes the file, after flushing it to the disk when `flush` is set. 1 when all of it
// was written, flushed and closed.
int CloseOutputFile(OutputFile* file, int flush);
// The system's words for the last failure of the three calls above.
const char* GetOutputFailure(void);
// Puts `from` in the place of `to`, replacing any file there, in one rename.
int ReplaceFileWith(const char* to, const char* from, char* error);

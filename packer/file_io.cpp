/*
 * Tells what a path is, words the reasons for failures, lists folders, and writes and replaces
 * files, with one body for Windows and one for POSIX systems where they differ. Most failures
 * return 0, and those that word a reason put it in the caller's buffer. The output file calls
 * instead keep the system's error number in `outputFailure`, which GetOutputFailure turns into
 * words. That variable is shared by all output files, so it should be read before another one is
 * used.
 */
#include "file_io.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

// The fixed 0 lets a caller write `return Fail(...)`. A longer message is cut to the buffer's
// size. The arguments must not point into `error` itself, which is being written while they are
// read.
int Fail(char* error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(error, ARCHIVE_ERROR_SIZE, format, args);
    va_end(args);
    return 0;
}

int FailWithErrno(char* error, const char* path, int number)
{
    return Fail(error, "%s: %s", path, strerror(number));
}

// A folder or a special file was looked at with success, so `number` says nothing about it and the
// kind gives the reason. `number` counts only for the other kinds.
int FailToRead(char* error, const char* path, const FileFacts* facts, int number)
{
    if (facts->kind == PATH_FOLDER) return FailWithErrno(error, path, EISDIR);
    if (facts->kind == PATH_OTHER) return Fail(error, "%s: not a regular file", path);
    return FailWithErrno(error, path, number);
}

#ifdef _WIN32
// The file index, through a handle that asks for no access and shares everything, so that
// a file another program holds open can still be told apart.
static void GetFileIndex(const char* path, FileFacts* facts)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Without FILE_FLAG_BACKUP_SEMANTICS Windows opens no folders this way. On failure `volume`
    // and `index` keep the zeros GetFileFacts put there.
    HANDLE file = CreateFileA(path, 0, share, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE) return;
    if (GetFileInformationByHandle(file, &info)) {
        facts->volume = info.dwVolumeSerialNumber;
        // The high half goes above the low 32 bits: high 1 and low 2 give 4,294,967,298.
        facts->index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    }
    CloseHandle(file);
}
#endif

int GetFileFacts(const char* path, FileFacts* facts)
{
    // PATH_MISSING is the enum's 0, so an early return leaves the right kind behind.
    memset(facts, 0, sizeof *facts);
#ifdef _WIN32
    struct _stati64 info;
    if (_stati64(path, &info) != 0) return 0;
    facts->kind = (info.st_mode & _S_IFDIR) ? PATH_FOLDER
                  : (info.st_mode & _S_IFREG) ? PATH_FILE : PATH_OTHER;
    GetFileIndex(path, facts);
#else
    struct stat info;
    if (stat(path, &info) != 0) return 0;
    facts->kind = S_ISDIR(info.st_mode) ? PATH_FOLDER : S_ISREG(info.st_mode) ? PATH_FILE : PATH_OTHER;
    facts->volume = (uint64_t)info.st_dev;
    facts->index = (uint64_t)info.st_ino;
#endif
    facts->size = (uint64_t)info.st_size;
    return 1;
}

int IsSameFile(const FileFacts* a, const FileFacts* b)
{
    // Missing paths have volume and index 0, so without the test of the kinds two of them would
    // pass for one file.
    return a->kind != PATH_MISSING && b->kind != PATH_MISSING && a->volume == b->volume &&
           a->index == b->index;
}

PathKind GetFolderKind(const char* path)
{
#ifdef _WIN32
    DWORD attributes = GetFileAttributesA(path);
    // Any failure to look, not just absence, comes out as PATH_MISSING.
    if (attributes == INVALID_FILE_ATTRIBUTES) return PATH_MISSING;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PATH_FOLDER : PATH_OTHER;
#else
    struct stat info;
    if (stat(path, &info) != 0) return PATH_MISSING;
    return S_ISDIR(info.st_mode) ? PATH_FOLDER : PATH_OTHER;
#endif
}

// Plain fseek takes a long, which has 32 bits on Windows and cannot reach past 2 GiB.
int SeekFile(FILE* file, uint64_t position)
{
#ifdef _WIN32
    return _fseeki64(file, (__int64)position, SEEK_SET) == 0;
#else
    return fseeko(file, (off_t)position, SEEK_SET) == 0;
#endif
}

static int IsDotName(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The name lies in a buffer that the next entry may overwrite, so `visit` must copy what it wants
// to keep.
int ForEachInFolder(const char* folder, void (*visit)(const char* name, void* context), void* context)
{
#ifdef _WIN32
    char pattern[MAX_PATH];
    size_t length = strlen(folder);
    const char* separator = length == 0 || folder[length - 1] == '/' || folder[length - 1] == '\\' ? "" : "\\";
    // snprintf returns the length it needed; a pattern cut short could list something else, so it
    // is refused.
    if (snprintf(pattern, sizeof pattern, "%s%s*", folder, separator) >= (int)sizeof pattern) return 0;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do
        if (!IsDotName(found.cFileName)) visit(found.cFileName, context);
    while (FindNextFileA(search, &found));
    FindClose(search);
#else
    // opendir refuses an empty name, so the working folder is named here.
    DIR* dir = opendir(*folder ? folder : ".");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir))
        if (!IsDotName(entry->d_name)) visit(entry->d_name, context);
    closedir(dir);
#endif
    return 1;
}

#ifdef _WIN32
// FormatMessage's text for `code`, without its line end.
static const char* SystemMessage(DWORD code, char* text, DWORD size)
{
    // Leaves an empty text, not stray bytes, when FormatMessage has none for the code.
    text[0] = 0;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                   size, NULL);
    text[strcspn(text, "\r\n")] = 0;
    return text;
}

// A Win32 error code, not an errno value.
static DWORD outputFailure;

struct OutputFile {
    HANDLE handle;
};

OutputFile* CreateOutputFile(const char* path)
{
    // The share mode of 0 keeps others from opening the file while it is written; CREATE_ALWAYS
    // empties an existing one.
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    OutputFile* file = handle == INVALID_HANDLE_VALUE ? NULL : (OutputFile*)malloc(sizeof *file);
    // malloc is not called when the opening failed, so GetLastError still tells of CreateFileA.
    // The value set on success means nothing.
    outputFailure = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (file) file->handle = handle;
    else if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return file;
}

int WriteOutputFile(OutputFile* file, const void* bytes, size_t count)
{
    DWORD written = 0;
    if (!WriteFile(file->handle, bytes, (DWORD)count, &written, NULL)) outputFailure = GetLastError();
    // A synchronous write to a disk file that comes up short has run out of room.
    else if (written != count) outputFailure = ERROR_DISK_FULL;
    return written == count;
}

// Closes and frees even when the flush failed, so `file` is gone whatever is returned. The first
// failure's reason is kept over a later one from closing.
int CloseOutputFile(OutputFile* file, int flush)
{
    int ok = !flush || FlushFileBuffers(file->handle);
    if (!ok) outputFailure = GetLastError();
    if (!CloseHandle(file->handle) && ok) ok = 0, outputFailure = GetLastError();
    free(file);
    return ok;
}

const char* GetOutputFailure(void)
{
    // Static, so the returned text lasts until the next call overwrites it.
    static char text[256];
    return SystemMessage(outputFailure, text, sizeof text);
}
#else
static int outputFailure;

struct OutputFile {
    FILE* stream;
};

OutputFile* CreateOutputFile(const char* path)
{
    FILE* stream = fopen(path, "wb");
    OutputFile* file = stream ? (OutputFile*)malloc(sizeof *file) : NULL;
    outputFailure = stream ? ENOMEM : errno;
    if (file) file->stream = stream;
    else if (stream) fclose(stream);
    return file;
}

// Success may mean only that stdio has buffered the bytes; a full disk can then show as late as
// CloseOutputFile.
int WriteOutputFile(OutputFile* file, const void* bytes, size_t count)
{
    if (fwrite(bytes, 1, count, file->stream) == count) return 1;
    outputFailure = errno;
    return 0;
}

int CloseOutputFile(OutputFile* file, int flush)
{
    // The order matters: fflush hands stdio's bytes to the system and fsync sends the system's to
    // the disk, so fsync alone would miss what is still buffered.
    int ok = !flush || (fflush(file->stream) == 0 && fsync(fileno(file->stream)) == 0);
    if (!ok) outputFailure = errno;
    // Without `flush` the last buffered bytes are written here, so the result of closing counts
    // too.
    if (fclose(file->stream) != 0 && ok) ok = 0, outputFailure = errno;
    free(file);
    return ok;
}

const char* GetOutputFailure(void)
{
    return strerror(outputFailure);
}
#endif

// Both paths must be on one volume: neither system's call copies the bytes across, it fails
// instead.
int ReplaceFileWith(const char* to, const char* from, char* error)
{
#ifdef _WIN32
    // rename() does not replace an existing file on Windows.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 1;
    char reason[256];
    return Fail(error, "%s: cannot replace it with %s: %s", to, from,
                SystemMessage(GetLastError(), reason, sizeof reason));
#else
    if (rename(from, to) == 0) return 1;
    return Fail(error, "%s: cannot replace it with %s: %s", to, from, strerror(errno));
#endif
}

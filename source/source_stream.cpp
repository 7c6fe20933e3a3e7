#include "source_stream.h"

#include "archive_format.h"

static HANDLE OpenForSequentialRead(const char* name)
{
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    return file == NULL ? INVALID_HANDLE_VALUE : file;
}

static void FreeBlock(void* block)
{
    if (block) GlobalFree(GlobalHandle(block));
}

SourceStream* OpenFileStream(const char* name)
{
    HANDLE file = OpenForSequentialRead(name);
    if (file == INVALID_HANDLE_VALUE) return NULL;
    SourceStream* stream = (SourceStream*)GlobalAlloc(GPTR, sizeof(SourceStream));
    if (!stream) {
        CloseHandle(file);
        return NULL;
    }
    stream->file = file;
    stream->size = GetFileSize(file, NULL);
    return stream;
}

SourceStream* OpenSourceStream(const char* name, const char* archiveName)
{
    SourceStream* stream = OpenFileStream(name);
    return stream ? stream : OpenArchiveStream(name, archiveName);
}

SourceStream* OpenArchiveStream(const char* name, const char* archiveName)
{
    SourceStream* stream = (SourceStream*)GlobalAlloc(GPTR, sizeof(SourceStream));
    if (!stream) return NULL;
    stream->file = OpenForSequentialRead(archiveName);
    if (stream->file == INVALID_HANDLE_VALUE) {
        FreeBlock(stream);
        return NULL;
    }
    stream->fromArchive = 1;
    stream->size = FindArchiveEntry(stream, name);
    if (stream->size == 0) {
        CloseSourceStream(stream);
        return NULL;
    }
    return stream;
}

DWORD GetSourceStreamSize(SourceStream* stream)
{
    return stream->size;
}

int IsSourceStreamWhole(SourceStream* stream)
{
    LARGE_INTEGER fileSize;
    return GetFileSizeEx(stream->file, &fileSize) &&
           IsSourceWhole(stream->fromArchive, stream->dataOffset, stream->size,
                         (uint64_t)fileSize.QuadPart);
}

int ReadSourceStream(SourceStream* stream, void* buffer, DWORD count)
{
    if (!stream) return 0;
    DWORD left = stream->size - stream->delivered;
    stream->requested = count < left ? count : left;
    stream->transferred = 0;
    BOOL ok = ReadFile(stream->file, buffer, stream->requested, &stream->transferred, NULL);
    stream->delivered += stream->transferred;
    return ok ? 1 : 0;
}

int ReadSourceStreamAt(SourceStream* stream, DWORD offset, void* buffer, DWORD count)
{
    if (offset > stream->size || count > stream->size - offset) return 0;
    // A move and a plain read: under Wine a read given its offset in an OVERLAPPED took 50 µs
    // a call against 3 µs for both of these, and a delta is read in many small pieces.
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)stream->dataOffset + offset;
    DWORD got = 0;
    return SetFilePointerEx(stream->file, at, NULL, FILE_BEGIN) &&
           ReadFile(stream->file, buffer, count, &got, NULL) && got == count;
}

int WaitSourceStream(SourceStream* stream)
{
    if (!stream || stream->file == NULL || stream->file == INVALID_HANDLE_VALUE) return 0;
    return stream->transferred == stream->requested;
}

void CloseSourceStream(SourceStream* stream)
{
    CloseHandle(stream->file);
    FreeBlock(stream);
}

static int CompareArchiveName(const char* a, const char* b)
{
    return lstrcmpiA(a, b);
}

// Reads up to `count` bytes; what the file does not hold stays zero in the buffer.
static DWORD ReadAvailable(HANDLE file, void* buffer, DWORD count)
{
    DWORD got = 0;
    ReadFile(file, buffer, count, &got, NULL);
    return got;
}

DWORD FindArchiveEntry(SourceStream* stream, const char* name)
{
    DWORD result = 0;
    unsigned char* header = (unsigned char*)GlobalAlloc(GPTR, ARCHIVE_HEADER_SIZE);
    unsigned char* directory = NULL;
    ArchiveLayout layout;
    LARGE_INTEGER fileSize;
    if (!header || !GetFileSizeEx(stream->file, &fileSize)) goto out;
    ReadAvailable(stream->file, header, ARCHIVE_HEADER_SIZE);
    if (!ReadArchiveLayout(header, &layout)) goto out;
    {
        // Only what the archive holds is read; a directory that claims more than that
        // is never allocated, and its missing part counts as zero.
        DWORD wanted = GetHeldDirectorySize(&layout, (uint64_t)fileSize.QuadPart);
        directory = (unsigned char*)GlobalAlloc(GPTR, wanted ? wanted : 1);
        if (!directory) goto out;
        DWORD held = ReadAvailable(stream->file, directory, wanted);
        ArchiveEntry entry;
        if (LocateArchiveEntry(&layout, directory, held, name, CompareArchiveName, &entry) !=
            ARCHIVE_ENTRY_SERVED)
            goto out;
        LARGE_INTEGER position;
        position.QuadPart = entry.start;
        if (!SetFilePointerEx(stream->file, position, NULL, FILE_BEGIN)) goto out;
        stream->dataOffset = entry.start;
        result = entry.size;
    }
out:
    FreeBlock(directory);
    FreeBlock(header);
    return result;
}

/*
 * Opens, reads and closes the byte source of one replacement file, a file of its own or a range
 * inside an archive. OpenSourceStream hands ChooseSource two callbacks that open what they find,
 * and returns the stream they leave behind. Reading then goes forward through ReadSourceStream,
 * which counts what it delivers, or at offsets through ReadSourceStreamAt, which leaves those
 * counts alone. Each stream owns its handle and its memory block until CloseSourceStream.
 */
#include "source_stream.h"

#include "archive_format.h"
#include "entry_name.h"
#include "source_choice.h"

static HANDLE OpenForSequentialRead(const char* name)
{
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    // Folds null into INVALID_HANDLE_VALUE, so callers test for one failure value. While the
    // handle is open, sharing only reads keeps others from opening the file for writing.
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
    // GPTR zeroes the block, so fromArchive, dataOffset and the read counts start at 0, as a loose
    // file needs.
    SourceStream* stream = (SourceStream*)GlobalAlloc(GPTR, sizeof(SourceStream));
    if (!stream) {
        CloseHandle(file);
        return NULL;
    }
    stream->file = file;
    // Only the low 32 bits: a file of 4 GiB + 10 bytes gets size 10. IsSourceStreamWhole therefore
    // asks for the 64-bit size.
    stream->size = GetFileSize(file, NULL);
    return stream;
}

SourceStream* ReopenSourceStream(const SourceStream* stream)
{
    // The new handle starts at the file's first byte, not at dataOffset, so a copy of an archive
    // entry has to be read with ReadSourceStreamAt, which adds dataOffset itself.
    HANDLE file = ReOpenFile(stream->file, GENERIC_READ, FILE_SHARE_READ, 0);
    if (file == INVALID_HANDLE_VALUE) return NULL;
    SourceStream* copy = (SourceStream*)GlobalAlloc(GPTR, sizeof(SourceStream));
    if (!copy) {
        CloseHandle(file);
        return NULL;
    }
    copy->fromArchive = stream->fromArchive;
    copy->file = file;
    copy->dataOffset = stream->dataOffset;
    copy->size = stream->size;
    return copy;
}

// The source choice's questions, answered by opening: each answer that finds a source
// keeps it open, so the one chosen is the one opened.
struct OpeningLookup {
    const char* archiveName;
    int takeLoose;
    SourceStream* opened;
};

static int OpenLooseSource(void* context, const char* name)
{
    OpeningLookup* lookup = (OpeningLookup*)context;
    if (!lookup->takeLoose) return 0;
    lookup->opened = OpenFileStream(name);
    return lookup->opened != NULL;
}

static ArchiveEntryState OpenArchivedSource(void* context, const char* name, ArchiveEntry* entry)
{
    OpeningLookup* lookup = (OpeningLookup*)context;
    // Each lookup opens the archive afresh, because FindArchiveEntry reads the header from the
    // handle's current position; a delta lookup after a failed whole-entry lookup thus starts at
    // byte 0 again.
    SourceStream* stream = (SourceStream*)GlobalAlloc(GPTR, sizeof(SourceStream));
    if (!stream) return ARCHIVE_ENTRY_ABSENT;
    stream->file = OpenForSequentialRead(lookup->archiveName);
    if (stream->file == INVALID_HANDLE_VALUE) {
        FreeBlock(stream);
        return ARCHIVE_ENTRY_ABSENT;
    }
    stream->fromArchive = 1;
    ArchiveEntryState state = FindArchiveEntry(stream, name);
    if (state != ARCHIVE_ENTRY_SERVED) {
        CloseSourceStream(stream);
        return state;
    }
    entry->start = stream->dataOffset;
    entry->size = stream->size;
    // Set only for a served entry, after which the choice looks no further, so no earlier stream
    // is overwritten and leaked.
    lookup->opened = stream;
    return state;
}

SourceStream* OpenSourceStream(const char* name, const char* archiveName, int takeLoose,
                               int* isDelta)
{
    OpeningLookup opening = {archiveName, takeLoose, NULL};
    SourceLookup lookup = {&opening, OpenLooseSource, OpenArchivedSource};
    SourceChoice choice;
    ChooseSource(&lookup, name, &choice);
    *isDelta = choice.kind == SOURCE_DELTA_ENTRY;
    // Can be null while isDelta is 1: a delta entry that exists but is not served is still the one
    // chosen when there is no whole entry.
    return opening.opened;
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
    // Stops at the source's end, since in an archive other bytes may follow. With size 10000 and
    // 8192 delivered, a call for 4096 requests 1808; at the end it requests 0 and still succeeds.
    stream->requested = count < left ? count : left;
    stream->transferred = 0;
    BOOL ok = ReadFile(stream->file, buffer, stream->requested, &stream->transferred, NULL);
    stream->delivered += stream->transferred;
    return ok ? 1 : 0;
}

int ReadSourceStreamAt(SourceStream* stream, DWORD offset, void* buffer, DWORD count)
{
    // Subtracting after the first test cannot wrap, where offset + count could. For size 100 and
    // offset 90, a count of 20 exceeds the 10 left and is refused.
    if (offset > stream->size || count > stream->size - offset) return 0;
    // A move and a plain read: under Wine a read given its offset in an OVERLAPPED took 50 µs
    // a call against 3 µs for both of these, and a delta is read in many small pieces.
    LARGE_INTEGER at;
    // Widened before adding, so an entry near 4 GiB does not wrap to the archive's start.
    at.QuadPart = (LONGLONG)stream->dataOffset + offset;
    DWORD got = 0;
    return SetFilePointerEx(stream->file, at, NULL, FILE_BEGIN) &&
           ReadFile(stream->file, buffer, count, &got, NULL) && got == count;
}

int IsLastReadComplete(SourceStream* stream)
{
    if (!stream || stream->file == NULL || stream->file == INVALID_HANDLE_VALUE) return 0;
    // Also 1 before the first read, when both are 0. ReadSourceStreamAt sets neither field.
    return stream->transferred == stream->requested;
}

void CloseSourceStream(SourceStream* stream)
{
    CloseHandle(stream->file);
    FreeBlock(stream);
}

// Reads up to `count` bytes; what the file does not hold stays zero in the buffer.
static DWORD ReadAvailable(HANDLE file, void* buffer, DWORD count)
{
    DWORD got = 0;
    ReadFile(file, buffer, count, &got, NULL);
    return got;
}

ArchiveEntryState FindArchiveEntry(SourceStream* stream, const char* name)
{
    ArchiveEntryState result = ARCHIVE_ENTRY_ABSENT;
    unsigned char* header = (unsigned char*)GlobalAlloc(GPTR, ARCHIVE_HEADER_SIZE);
    // Null from the start, so the early jumps to out can pass it to FreeBlock, which skips null.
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
        // At least one byte is asked for, so null here means only a failed allocation, not an
        // empty directory.
        directory = (unsigned char*)GlobalAlloc(GPTR, wanted ? wanted : 1);
        if (!directory) goto out;
        // Continues where the header read stopped, so the directory is taken from right behind the
        // header.
        DWORD held = ReadAvailable(stream->file, directory, wanted);
        ArchiveEntry entry;
        result = LocateArchiveEntry(&layout, directory, held, name, CompareEntryNames, &entry);
        if (result != ARCHIVE_ENTRY_SERVED) goto out;
        LARGE_INTEGER position;
        position.QuadPart = entry.start;
        // A move that fails leaves the entry unread, as if absent.
        if (!SetFilePointerEx(stream->file, position, NULL, FILE_BEGIN)) {
            result = ARCHIVE_ENTRY_ABSENT;
            goto out;
        }
        // Written only once the move has succeeded; after any other result the stream's offset and
        // size are as they were.
        stream->dataOffset = entry.start;
        stream->size = entry.size;
    }
out:
    FreeBlock(directory);
    FreeBlock(header);
    return result;
}

/*
 * Packs a list of files into one archive and lists the entries of an existing one. For writing,
 * every input is checked and measured first. The header and directory are then built from those
 * sizes, and the file contents follow in the same order, so position i means the same file in the
 * paths, the sizes and the directory. Listing reads the header for the layout, then the directory,
 * and tests each entry against the archive's real size. Functions that can fail return 0 and leave
 * one message in the caller's `error` buffer.
 */
#include "archive_writer.h"

#include "../source/archive_format.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const uint64_t ARCHIVE_SIZE_LIMIT = 0xFFFFFFFFull;  // 32-bit positions: under 4 GiB
static const size_t COPY_BUFFER_SIZE = 1 << 20;

// Returns 0 so that a caller can report and fail in one statement. `error` must have room for
// ARCHIVE_ERROR_SIZE bytes; a longer message is cut to fit.
static int Fail(char* error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(error, ARCHIVE_ERROR_SIZE, format, args);
    va_end(args);
    return 0;
}

// The lead byte ranges of Shift-JIS. The byte after a lead byte belongs to the same character, and
// it may have the value of a backslash or an ASCII letter.
static int IsLeadByte(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

static int IsSeparator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

const char* GetPackedName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; p++) {
        // Steps over the trail byte, so on Windows the pair 0x83 0x5C is not cut in the middle.
        // The test of p[1] keeps a lead byte at the very end from carrying the scan past the
        // terminator.
        if (IsLeadByte((unsigned char)*p) && p[1]) p++;
        else if (IsSeparator(*p)) base = p + 1;
    }
    return base;
}

// Equal ignoring ASCII letter case; trail bytes of double-byte characters compare as they are.
static int NamesEqualIgnoringCase(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        // Equal lead bytes take their trail bytes along unfolded: 0x83 0x41 and 0x83 0x61 are
        // different characters, though 0x41 and 0x61 are "A" and "a". The loop's own increment
        // then moves past the trail byte. Different lead bytes fall through and fail the plain
        // comparison.
        if (IsLeadByte(x) && IsLeadByte(y) && x == y && a[1] && b[1]) {
            a++, b++;
            if (*a != *b) return 0;
            continue;
        }
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return 0;
        if (x == 0) return 1;
    }
}

// Accepts regular files only, so a directory fails here just as a missing path does.
static int GetSizeOfFile(const char* path, uint64_t* size)
{
#ifdef _WIN32
    struct _stati64 info;
    if (_stati64(path, &info) != 0 || !(info.st_mode & _S_IFREG)) return 0;
#else
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
#endif
    *size = (uint64_t)info.st_size;
    return 1;
}

static int CheckName(const char* path, const char* name, char* error)
{
    size_t length = strlen(name);
    if (length == 0) return Fail(error, "%s: no file name", path);
    // A name must leave at least one zero byte in its field, since the directory stores no
    // separate length.
    if (length >= ARCHIVE_WIDE_NAME)
        return Fail(error, "%s: name has %u bytes, at most %u fit", path, (unsigned)length,
                    ARCHIVE_WIDE_NAME - 1);
    // Also finds 0x5C as the second half of a double-byte character, which GetPackedName
    // deliberately leaves in the name.
    if (strchr(name, '\\'))
        return Fail(error, "%s: name holds the byte 0x5C, which the updater cuts names at", path);
    return 1;
}

// Sizes of all files, after every check that needs no writing.
static int CheckInputs(const char* const* paths, int count, uint64_t* sizes, char* error)
{
    const uint64_t directorySize = (uint64_t)count * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    uint64_t offset = 0;  // where the next file's data starts, from the end of the directory
    for (int i = 0; i < count; i++) {
        const char* name = GetPackedName(paths[i]);
        if (!CheckName(paths[i], name, error)) return 0;
        // Comparing with the earlier names alone is enough to meet each pair once.
        for (int j = 0; j < i; j++)
            if (NamesEqualIgnoringCase(name, GetPackedName(paths[j])))
                return Fail(error, "%s: same name as %s, ignoring case", paths[i], paths[j]);
        if (!GetSizeOfFile(paths[i], &sizes[i]))
            return Fail(error, "%s: cannot read the file", paths[i]);
        if (sizes[i] == 0)
            return Fail(error, "%s: empty file; the updater cannot find an entry of 0 bytes", paths[i]);
        // Limits where a file starts, not where it ends. With three files of 1.5 GiB, the second
        // starts at 1.5 GiB and passes; the third would start at 3 GiB and is refused.
        if (offset >= ARCHIVE_OFFSET_LIMIT)
            return Fail(error, "%s: would start at offset %llu, offsets must stay below 2^31",
                        paths[i], (unsigned long long)offset);
        offset += sizes[i];
        if (ARCHIVE_HEADER_SIZE + directorySize + offset > ARCHIVE_SIZE_LIMIT)
            return Fail(error, "%s: the archive would reach 4 GiB", paths[i]);
    }
    return 1;
}

// Needs a zeroed `directory`, because names are copied without terminator or padding, and sizes
// that passed CheckInputs, because they are narrowed to 32 bits.
static void BuildDirectory(const char* const* paths, int count, const uint64_t* sizes,
                           unsigned char* header, unsigned char* directory)
{
    memset(header, 0, ARCHIVE_HEADER_SIZE);
    memcpy(header, "LUMIVANE101", 11);  // free bytes: a signature for people
    header[ARCHIVE_MARK_OFFSET] = ARCHIVE_MARK_WIDE;
    WriteLittleEndian32(header + ARCHIVE_COUNT_OFFSET, (uint32_t)count);
    // All names come first, then all locations, each an offset and a size. Offsets count from the
    // end of the directory: files of 100 and 50 bytes get offsets 0 and 100.
    unsigned char* locations = directory + (size_t)count * ARCHIVE_WIDE_NAME;
    uint32_t offset = 0;
    for (int i = 0; i < count; i++) {
        const char* name = GetPackedName(paths[i]);
        memcpy(directory + (size_t)i * ARCHIVE_WIDE_NAME, name, strlen(name));
        WriteLittleEndian32(locations + (size_t)i * ARCHIVE_LOCATION_SIZE, offset);
        WriteLittleEndian32(locations + (size_t)i * ARCHIVE_LOCATION_SIZE + 4, (uint32_t)sizes[i]);
        offset += (uint32_t)sizes[i];
    }
}

static int CopyFileInto(FILE* out, const char* path, uint64_t size, unsigned char* buffer, char* error)
{
    FILE* in = fopen(path, "rb");
    if (!in) return Fail(error, "%s: cannot open the file", path);
    uint64_t copied = 0;
    size_t got;
    while ((got = fread(buffer, 1, COPY_BUFFER_SIZE, in)) > 0) {
        if (fwrite(buffer, 1, got, out) != got) {
            fclose(in);
            return Fail(error, "%s: writing the archive failed", path);
        }
        copied += got;
    }
    int readFailed = ferror(in);
    fclose(in);
    // The directory with this size is already written, so a file that has since grown or shrunk
    // would shift the data of those after it.
    if (readFailed || copied != size)
        return Fail(error, "%s: the file changed or could not be read while packing", path);
    return 1;
}

static int WriteArchiveFile(FILE* out, const char* const* paths, int count,
                            const uint64_t* sizes, char* error)
{
    size_t directorySize = (size_t)count * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    unsigned char header[ARCHIVE_HEADER_SIZE];
    // At least one byte is asked for, so that NULL means out of memory even with no files.
    unsigned char* directory = (unsigned char*)calloc(directorySize ? directorySize : 1, 1);
    unsigned char* buffer = (unsigned char*)malloc(COPY_BUFFER_SIZE);
    int ok = directory && buffer;
    if (!ok) Fail(error, "out of memory");
    if (ok) {
        BuildDirectory(paths, count, sizes, header, directory);
        ok = fwrite(header, 1, sizeof header, out) == sizeof header &&
             fwrite(directory, 1, directorySize, out) == directorySize;
        if (!ok) Fail(error, "writing the archive failed");
    }
    for (int i = 0; ok && i < count; i++) ok = CopyFileInto(out, paths[i], sizes[i], buffer, error);
    free(buffer);
    free(directory);
    return ok;
}

int WriteArchive(const char* archivePath, const char* const* paths, int count, char* error)
{
    uint64_t* sizes = (uint64_t*)calloc(count ? count : 1, sizeof(uint64_t));
    if (!sizes) return Fail(error, "out of memory");
    int ok = CheckInputs(paths, count, sizes, error);
    if (ok) {
        char temporary[4096];
        // Written under a temporary name and renamed only once complete and closed, so a
        // half-written archive never bears the final name.
        snprintf(temporary, sizeof temporary, "%s.partial", archivePath);
        FILE* out = fopen(temporary, "wb");
        if (!out) {
            ok = Fail(error, "%s: cannot create the file", temporary);
        } else {
            ok = WriteArchiveFile(out, paths, count, sizes, error);
            // Closing flushes buffered bytes and can be the first place a full disk shows. An
            // earlier failure keeps its own message.
            if (fclose(out) != 0 && ok) ok = Fail(error, "%s: writing the archive failed", temporary);
            remove(archivePath);
            if (ok && rename(temporary, archivePath) != 0)
                ok = Fail(error, "%s: cannot rename to %s", temporary, archivePath);
            if (!ok) remove(temporary);
        }
    }
    free(sizes);
    return ok;
}

static void PrintEntry(FILE* out, const ArchiveLayout* layout, const unsigned char* directory, uint32_t i,
                       uint64_t archiveSize)
{
    char name[ARCHIVE_WIDE_NAME + 1];
    memcpy(name, directory + (size_t)i * layout->nameWidth, layout->nameWidth);
    // A stored name may fill its whole field, leaving no terminator of its own.
    name[layout->nameWidth] = 0;
    const unsigned char* location =
        directory + (size_t)layout->count * layout->nameWidth + (size_t)i * ARCHIVE_LOCATION_SIZE;
    uint32_t offset = ReadLittleEndian32(location), size = ReadLittleEndian32(location + 4);
    // Summed in 64 bits, as a damaged offset and size could wrap around in 32 and seem to fit.
    uint64_t end = ARCHIVE_HEADER_SIZE + (uint64_t)layout->directorySize + offset + size;
    int inside = offset < ARCHIVE_OFFSET_LIMIT && size > 0 && end <= archiveSize;
    fprintf(out, "%-32s offset %10u  size %10u  %s\n", name, offset, size, inside ? "inside" : "NOT INSIDE");
}

int ListArchive(const char* archivePath, FILE* out, char* error)
{
    uint64_t archiveSize;
    unsigned char header[ARCHIVE_HEADER_SIZE] = {0};
    if (!GetSizeOfFile(archivePath, &archiveSize)) return Fail(error, "%s: cannot read the file", archivePath);
    FILE* in = fopen(archivePath, "rb");
    if (!in) return Fail(error, "%s: cannot open the file", archivePath);
    ArchiveLayout layout;
    // From here each step runs only if those before it succeeded, so the first failure's message
    // stays and all paths share the cleanup at the end.
    int ok = fread(header, 1, sizeof header, in) == sizeof header;
    if (!ok) Fail(error, "%s: shorter than the 16-byte header", archivePath);
    if (ok && !(ok = ReadArchiveLayout(header, &layout)))
        Fail(error, "%s: %u entries make a directory past 4 GiB", archivePath, layout.count);
    // Checked before allocating, so a damaged count cannot ask for more memory than the file's own
    // size accounts for.
    if (ok && !(ok = ARCHIVE_HEADER_SIZE + (uint64_t)layout.directorySize <= archiveSize))
        Fail(error, "%s: the directory of %u entries runs past the end of the file", archivePath, layout.count);
    unsigned char* directory = NULL;
    // The extra byte keeps an empty directory from asking for 0 bytes, for which malloc may return
    // NULL.
    if (ok && !(ok = (directory = (unsigned char*)malloc(layout.directorySize + 1)) != NULL))
        Fail(error, "out of memory");
    if (ok && !(ok = fread(directory, 1, layout.directorySize, in) == layout.directorySize))
        Fail(error, "%s: cannot read the directory", archivePath);
    if (ok) {
        fprintf(out, "%s: %u entries, %u-byte names, %llu bytes\n", archivePath, layout.count,
               layout.nameWidth, (unsigned long long)archiveSize);
        // An entry outside the file is only marked in the listing; the call still succeeds.
        for (uint32_t i = 0; i < layout.count; i++) PrintEntry(out, &layout, directory, i, archiveSize);
    }
    free(directory);
    fclose(in);
    return ok;
}

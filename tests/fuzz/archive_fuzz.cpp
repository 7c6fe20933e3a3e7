// libFuzzer target: the input is a whole "UpdateData.dat". It goes through the portable
// archive code exactly as the updater's FindArchiveEntry drives it (16-byte header,
// zero-filled when short; a directory of at most the bytes the file holds, in a heap block
// of exactly that size so that ASan catches any read past it), and every answer is checked
// against a plain reference lookup and against what the updater then relies on.
#include "source/archive_format.h"

#include "fuzz_check.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Longest name taken from the input's tail: longer than any field, so that names too long
// for the archive are asked for too.
static const size_t TAIL_NAME_MAX = 47;

// ASCII case-insensitive, as the packer and the tests compare; strcasecmp also lets
// libFuzzer see the compared bytes.
static int CompareIgnoringCase(const char* a, const char* b)
{
    return strcasecmp(a, b);
}

// What the updater holds after reading the header and the directory.
struct HeldArchive {
    const uint8_t* file;
    size_t fileSize;
    ArchiveLayout layout;
    const unsigned char* directory;  // exactly `held` bytes on the heap
    uint32_t held;
};

// What the held directory holds at `at`; bytes past it read as zero, as in the updater's
// zero-filled buffer. Read from the input itself, not from the heap copy under test.
static unsigned char HeldByte(const HeldArchive* archive, uint64_t at)
{
    return at < archive->held ? archive->file[ARCHIVE_HEADER_SIZE + at] : 0;
}

// Plain lookup: entry by entry, byte by byte. Every entry whose name field starts past the
// held bytes is the same empty, zero-located entry, so the first of them stands for all.
// Returns the index of the first entry whose name equals baseName, or -1.
static long FindReferenceEntry(const HeldArchive* archive, const char* baseName,
                               uint32_t* offset, uint32_t* size)
{
    const uint64_t width = archive->layout.nameWidth, count = archive->layout.count;
    const uint64_t last = archive->held / width + 1;
    for (uint64_t i = 0; i < count && i <= last; i++) {
        char name[ARCHIVE_WIDE_NAME + 1] = {0};
        for (uint64_t j = 0; j < width; j++) name[j] = (char)HeldByte(archive, i * width + j);
        if (CompareIgnoringCase(name, baseName) != 0) continue;
        unsigned char location[ARCHIVE_LOCATION_SIZE];
        for (uint64_t j = 0; j < ARCHIVE_LOCATION_SIZE; j++)
            location[j] = HeldByte(archive, count * width + i * ARCHIVE_LOCATION_SIZE + j);
        *offset = ReadLittleEndian32(location);
        *size = ReadLittleEndian32(location + 4);
        return (long)i;
    }
    return -1;
}

// What the updater does with a match: the data starts at 16 + D + offset, worked out in 64
// bits; offsets from 2^31 on and starts past 4 GiB are not served, nor is size 0. The part
// of the data that the file holds is read into a block of its exact size.
static void ReadEntryData(const HeldArchive* archive, uint32_t offset, uint32_t size)
{
    uint64_t start = (uint64_t)ARCHIVE_HEADER_SIZE + archive->layout.directorySize + offset;
    if (size == 0 || offset >= ARCHIVE_OFFSET_LIMIT || start > 0xFFFFFFFFu) return;
    if (start >= archive->fileSize) return;
    uint64_t present = archive->fileSize - start;
    if (present > size) present = size;
    unsigned char* data = (unsigned char*)malloc((size_t)present);
    CHECK(data != NULL);
    memcpy(data, archive->file + start, (size_t)present);
    free(data);
}

static void LookUp(const HeldArchive* archive, const char* name)
{
    const char* baseName = GetArchiveBaseName(name);
    CHECK(baseName >= name && baseName <= name + strlen(name));
    CHECK(baseName == name || baseName[-1] == '\\');
    CHECK(strchr(baseName, '\\') == NULL);

    uint32_t offset = 0xA5A5A5A5u, size = 0x5A5A5A5Au;
    int found = FindDirectoryEntry(&archive->layout, archive->directory, archive->held, baseName,
                                   CompareIgnoringCase, &offset, &size);
    CHECK(found == 0 || found == 1);
    if (found) ReadEntryData(archive, offset, size);

    uint32_t referenceOffset, referenceSize;
    long index = FindReferenceEntry(archive, baseName, &referenceOffset, &referenceSize);
    if (found) {
        CHECK(index >= 0);
        CHECK(offset == referenceOffset && size == referenceSize);
    } else if (index >= 0) {
        // The lookup may stop where the held bytes end: every entry past that point is an
        // empty name with size 0, which the updater cannot serve anyway.
        CHECK((uint64_t)index * archive->layout.nameWidth >= archive->held);
    }
}

// Copies up to `limit` bytes of `bytes` as a terminated name (an embedded zero ends it).
static void CopyName(char* name, const uint8_t* bytes, size_t length, size_t limit)
{
    if (length > limit) length = limit;
    memcpy(name, bytes, length);
    name[length] = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned char header[ARCHIVE_HEADER_SIZE] = {0};
    memcpy(header, data, size < ARCHIVE_HEADER_SIZE ? size : ARCHIVE_HEADER_SIZE);

    HeldArchive archive;
    archive.file = data;
    archive.fileSize = size;
    int fits = ReadArchiveLayout(header, &archive.layout);
    const uint32_t count = ReadLittleEndian32(header + ARCHIVE_COUNT_OFFSET);
    const uint32_t width =
        header[ARCHIVE_MARK_OFFSET] == ARCHIVE_MARK_WIDE ? ARCHIVE_WIDE_NAME : ARCHIVE_NARROW_NAME;
    const uint64_t directorySize = (uint64_t)count * (width + ARCHIVE_LOCATION_SIZE);
    CHECK(archive.layout.count == count && archive.layout.nameWidth == width);
    CHECK(fits == (directorySize <= 0xFFFFFFFFu));
    if (!fits) return 0;
    CHECK(archive.layout.directorySize == directorySize);

    const uint64_t present = size > ARCHIVE_HEADER_SIZE ? size - ARCHIVE_HEADER_SIZE : 0;
    archive.held = present < directorySize ? (uint32_t)present : (uint32_t)directorySize;
    unsigned char* directory = (unsigned char*)malloc(archive.held);
    CHECK(archive.held == 0 || directory != NULL);
    if (archive.held) memcpy(directory, data + ARCHIVE_HEADER_SIZE, archive.held);
    archive.directory = directory;

    static const char* const fixedNames[] = {
        "TESSARAX.exe", "archive.ini", "extendZTX101.dat", "Instdata.pak", "tessarax.EXE",
        "a\\b\\archive.ini", "C:\\Games\\Lumivane\\Instdata.pak", "trailing\\", "",
        ("\x83\x5C" "archive.ini"),  // the pair 0x83 0x5C: cut after its 0x5C
        "abcdefghijklmnopqrstuvwxyz01234",   // 31 bytes: the longest a wide field holds
        "abcdefghijklmnopqrstuvwxyz012345",  // 32 bytes: fills a wide field, no zero
        "abcdefghijklmno", "abcdefghijklmnop"};
    for (const char* name : fixedNames) LookUp(&archive, name);

    // A name from the input's tail: the last byte gives its length, the bytes before it
    // the name, so the fuzzer can ask for whatever it stored.
    char name[ARCHIVE_WIDE_NAME + TAIL_NAME_MAX + 2];
    if (size >= 2) {
        size_t length = data[size - 1] % (TAIL_NAME_MAX + 1);
        if (length > size - 1) length = size - 1;
        CopyName(name, data + size - 1 - length, length, TAIL_NAME_MAX);
        LookUp(&archive, name);
    }
    // The first and the last held name fields, the first also behind a folder, so that
    // matches are reached without the fuzzer having to guess a name.
    if (archive.held) {
        memcpy(name, "x\\", 2);
        CopyName(name + 2, directory, archive.held, width);
        LookUp(&archive, name + 2);
        LookUp(&archive, name);
        uint64_t names = (uint64_t)count * width;
        uint64_t last = ((names < archive.held ? names : archive.held) - 1) / width * width;
        CopyName(name, directory + last, archive.held - last, width);
        LookUp(&archive, name);
    }

    free(directory);
    return 0;
}

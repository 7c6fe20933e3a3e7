#include "archive_format.h"

#include <string.h>

uint32_t ReadLittleEndian32(const unsigned char* bytes)
{
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

void WriteLittleEndian32(unsigned char* bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++) bytes[i] = (unsigned char)(value >> (8 * i));
}

int ReadArchiveLayout(const unsigned char* header, ArchiveLayout* layout)
{
    layout->count = ReadLittleEndian32(header + ARCHIVE_COUNT_OFFSET);
    layout->nameWidth =
        header[ARCHIVE_MARK_OFFSET] == ARCHIVE_MARK_WIDE ? ARCHIVE_WIDE_NAME : ARCHIVE_NARROW_NAME;
    uint64_t directorySize = (uint64_t)layout->count * (layout->nameWidth + ARCHIVE_LOCATION_SIZE);
    layout->directorySize = (uint32_t)directorySize;
    return directorySize <= 0xFFFFFFFFu;
}

const char* GetArchiveBaseName(const char* name)
{
    const char* base = name;
    for (const char* p = name; *p; p++)
        if (*p == '\\') base = p + 1;
    return base;
}

// Copies `length` bytes from `start` of the held directory; what lies past `held` is zero.
static void CopyHeldBytes(const unsigned char* directory, uint32_t held, uint64_t start,
                          uint32_t length, unsigned char* out)
{
    memset(out, 0, length);
    if (start >= held) return;
    uint64_t available = held - start;
    memcpy(out, directory + start, available < length ? (size_t)available : length);
}

int FindDirectoryEntry(const ArchiveLayout* layout, const unsigned char* directory,
                       uint32_t held, const char* baseName, ArchiveNameCompare compare,
                       uint32_t* offset, uint32_t* size)
{
    const uint32_t width = layout->nameWidth;
    const uint64_t locations = (uint64_t)layout->count * width;
    for (uint32_t i = 0; i < layout->count; i++) {
        // Past the held bytes every name and location reads as zero, and an entry of size
        // 0 is no entry, so the search can stop there.
        if ((uint64_t)i * width >= held) break;
        char field[ARCHIVE_WIDE_NAME + 1];
        CopyHeldBytes(directory, held, (uint64_t)i * width, width, (unsigned char*)field);
        field[width] = 0;
        if (compare(field, baseName) != 0) continue;
        unsigned char location[ARCHIVE_LOCATION_SIZE];
        CopyHeldBytes(directory, held, locations + (uint64_t)i * ARCHIVE_LOCATION_SIZE,
                      ARCHIVE_LOCATION_SIZE, location);
        *offset = ReadLittleEndian32(location);
        *size = ReadLittleEndian32(location + 4);
        return 1;
    }
    return 0;
}

uint32_t GetHeldDirectorySize(const ArchiveLayout* layout, uint64_t fileSize)
{
    uint64_t present = fileSize > ARCHIVE_HEADER_SIZE ? fileSize - ARCHIVE_HEADER_SIZE : 0;
    return present < layout->directorySize ? (uint32_t)present : layout->directorySize;
}

int GetEntryStart(const ArchiveLayout* layout, uint32_t offset, uint32_t* start)
{
    // The move to the data is a signed 32-bit distance, and positions are 32-bit.
    uint64_t position = (uint64_t)ARCHIVE_HEADER_SIZE + layout->directorySize + offset;
    if (offset >= ARCHIVE_OFFSET_LIMIT || position > 0xFFFFFFFFu) return 0;
    *start = (uint32_t)position;
    return 1;
}

ArchiveEntryState LocateArchiveEntry(const ArchiveLayout* layout, const unsigned char* directory,
                                     uint32_t held, const char* name, ArchiveNameCompare compare,
                                     ArchiveEntry* entry)
{
    uint32_t offset, size;
    if (!FindDirectoryEntry(layout, directory, held, GetArchiveBaseName(name), compare, &offset,
                            &size))
        return ARCHIVE_ENTRY_ABSENT;
    if (size == 0) return ARCHIVE_ENTRY_EMPTY;
    if (!GetEntryStart(layout, offset, &entry->start)) return ARCHIVE_ENTRY_UNREACHABLE;
    entry->size = size;
    return ARCHIVE_ENTRY_SERVED;
}

int IsSourceWhole(int fromArchive, uint64_t start, uint32_t size, uint64_t fileSize)
{
    return start + size <= fileSize && (fromArchive || fileSize == size);
}

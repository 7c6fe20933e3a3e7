/*
 * Builds archive bytes in memory: a zeroed header with mark and count, the name fields, the
 * locations, then the data; the overload for whole files works out each offset and size itself.
 */
#include "archive_bytes.h"

#include "source/archive_format.h"

std::string MakeArchiveBytes(char mark, uint32_t count, const std::vector<FixtureEntry>& entries,
                             const std::string& data)
{
    // A mark other than '2' gets the narrow name fields.
    const size_t width = mark == '2' ? ARCHIVE_WIDE_NAME : ARCHIVE_NARROW_NAME;
    std::string bytes(ARCHIVE_HEADER_SIZE, '\0');
    bytes[ARCHIVE_MARK_OFFSET] = mark;
    WriteLittleEndian32((unsigned char*)&bytes[ARCHIVE_COUNT_OFFSET], count);
    for (const FixtureEntry& entry : entries) {
        std::string field = entry.name.substr(0, width);
        field.resize(width, '\0');
        bytes += field;
    }
    for (const FixtureEntry& entry : entries) {
        unsigned char location[ARCHIVE_LOCATION_SIZE];
        WriteLittleEndian32(location, entry.offset);
        WriteLittleEndian32(location + 4, entry.size);
        bytes.append((const char*)location, sizeof location);
    }
    return bytes + data;
}

std::string MakeArchiveBytes(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<FixtureEntry> entries;
    std::string data;
    for (const auto& file : files) {
        // The offset is the data gathered so far: files of 5 and 3 bytes get 0 and 5.
        entries.push_back({file.first, (uint32_t)data.size(), (uint32_t)file.second.size()});
        data += file.second;
    }
    return MakeArchiveBytes('2', (uint32_t)entries.size(), entries, data);
}

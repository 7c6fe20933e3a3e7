// Hand-made archive bytes, for the damaged and odd archives that the writer refuses to
// make: any mark, any count, names that fill their field, offsets and sizes as given.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct FixtureEntry {
    std::string name;  // copied into its field, cut at the field's width, no terminator forced
    uint32_t offset;
    uint32_t size;
};

// Header with `mark` and `count`, the name and location tables of `entries`, then `data`.
std::string MakeArchiveBytes(char mark, uint32_t count, const std::vector<FixtureEntry>& entries,
                             const std::string& data);
// The usual case: mark '2', count = entries, data laid out in order.
std::string MakeArchiveBytes(const std::vector<std::pair<std::string, std::string>>& files);

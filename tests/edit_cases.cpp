#include "edit_cases.h"

#include <string.h>

std::string NoiseBytes(size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (char)(state >> 16);
    }
    return bytes;
}

static std::string Changed(std::string bytes)
{
    for (size_t at : {100u, 40000u, 40001u, 120000u, 299990u}) bytes[at] = (char)~bytes[at];
    return bytes;
}

// Short runs taken from all over the base, each followed twice by a few new bytes and a
// repeat of the bytes just before (found only in the result): entries that jump about the
// base, more than a segment's room for it holds.
static std::string SpreadOverTheBase(const std::string& base)
{
    std::string result;
    uint32_t state = 7;
    for (int piece = 0; piece < 90000; piece++) {
        state = state * 1103515245u + 12345u;
        result += base.substr((state >> 8) % (base.size() - 40), 24 + state % 16);
        for (int repeat = 0; repeat < 2; repeat++) {
            result += NoiseBytes(3, piece * 2 + repeat);
            result += result.substr(result.size() - 12, 12);
        }
    }
    return result;
}

// A program's shape: noise with a call (E8 and a relative address) every 37 bytes, each to a
// place all over it. `inserted` new bytes at a third of it move what follows, and every
// call across them gets another address, as a rebuild with more code gives.
static std::string Program(size_t size, size_t inserted)
{
    const size_t at = size / 3;
    const std::string logical = NoiseBytes(size, 9);
    std::string bytes = logical.substr(0, at) + NoiseBytes(inserted, 10) + logical.substr(at);
    auto moved = [&](size_t place) { return place < at ? place : place + inserted; };
    for (size_t call = 0; call + 5 <= size; call += 37) {
        if (call < at && call + 5 > at) continue;
        size_t from = moved(call);
        uint32_t relative = (uint32_t)(moved((call * 2654435761u) % size) - (from + 5));
        bytes[from] = (char)0xE8;
        memcpy(&bytes[from + 1], &relative, 4);
    }
    return bytes;
}

// An archive of assets, as an uncompressed tar of a package holds them: text files and
// binary ones one after another. A version on: a text edited in many places, a binary file
// replaced, one removed, one added, the rest in another order.
static std::string Assets(int version)
{
    std::string text;
    for (int line = 0; line < 3000; line++)
        text += "function f" + std::to_string(line) + "(x) { return x * " +
                std::to_string(version == 1 && line % 7 == 0 ? line + 1 : line) + "; }\n";
    const std::string first = NoiseBytes(60000, 11), second = NoiseBytes(40000, version == 1 ? 13 : 12),
                      removed = NoiseBytes(30000, 14), added = NoiseBytes(20000, 15);
    return version == 0 ? first + text + second + removed : second + added + text + first;
}

std::vector<EditCase> EditCases()
{
    const std::string base = NoiseBytes(300000, 1), bigBase = NoiseBytes(1 << 20, 5);
    std::string repeating;
    while (repeating.size() < 50000) repeating += "Lumivane 1.01, " + std::to_string(repeating.size() % 7);
    return {
        {"FewPlacesChanged", base, Changed(base), 0},
        {"InsertionAndDeletion", base,
         base.substr(0, 50000) + NoiseBytes(1000, 2) + base.substr(50000, 150000) + base.substr(202000), 0},
        {"EndMovedToStart", base, base.substr(236000) + base.substr(0, 236000), 0},
        {"Grown", base, base.substr(0, 200000) + NoiseBytes(70000, 3) + base.substr(150000), 0},
        {"ShrunkToNothing", base, "", 0},
        {"Unchanged", base, base, 0},
        {"UnlikeItsBase", base, NoiseBytes(20000, 4), 0},
        {"RepeatsItself", base.substr(0, 1000), repeating, 0},
        {"ManySmallSegments", base, Changed(base), 16384},
        {"ShortCopiesSpreadOverTheBase", bigBase, SpreadOverTheBase(bigBase), 0},
        {"RebuiltProgram", Program(400000, 0), Program(400000, 100), 0},
        {"AssetArchiveAVersionOn", Assets(0), Assets(1), 0},
        // Its second half is its first again, 3 MiB on: dictionaries in the result read back.
        {"RepeatsItselfFarOn", base, NoiseBytes(3 << 20, 16) + NoiseBytes(3 << 20, 16), 0},
    };
}


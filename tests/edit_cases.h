// Pairs of a base and a result as real updates change files, for the delta's tests: the
// packer's encoder makes their deltas, the decoder (native) and the real exe (under Wine)
// apply them.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct EditCase {
    const char* label;
    std::string base;
    std::string result;
    uint32_t segmentLength;  // the encoder's, 0 for the packer's
};

// A few places changed, an insertion and a deletion, the end moved to the start, a file
// that grew, one that shrank to nothing, one left as it was, one unlike its base, one that
// repeats itself, one over many small segments, one made of short runs of the base spread
// all over it, a rebuilt program's shape (its code moved, every address in it changed), an
// archive of assets a version on (texts edited, files replaced, added, removed, moved), and
// one whose second half repeats its first, 3 MiB on.
std::vector<EditCase> EditCases();

// `count` bytes that do not repeat, made from `seed`.
std::string NoiseBytes(size_t count, unsigned seed);

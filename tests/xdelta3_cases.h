// Pairs of a base and a result as real updates change files, and their VCDIFF deltas made
// by running xdelta3 as the packer runs it (no secondary compression, no application
// header, a source window as large as the base). Shared by the decoder's tests (native) and
// the real exe's (under Wine, which starts the Linux xdelta3 as a Unix program).
#pragma once
#include <string>
#include <vector>

struct EditCase {
    const char* label;
    std::string base;
    std::string result;
    int windowSize;  // xdelta3's -W, 0 for its default
};

// A few places changed, an insertion and a deletion, the end moved to the start, a file
// that grew, one that shrank to nothing, one left as it was, one unlike its base, one that
// repeats itself, one over many small windows, and one made of short runs of the base
// spread all over it.
std::vector<EditCase> EditCases();

// `count` bytes that do not repeat, made from `seed`.
std::string NoiseBytes(size_t count, unsigned seed);

// xdelta3's delta from `base` to `result`, made in a scratch folder of its own; "" when it
// could not be made.
std::string MakeXdelta3Delta(const std::string& base, const std::string& result, int windowSize = 0);

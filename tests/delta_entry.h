// Delta entries for the tests: the header (source/delta_format.h) with the sizes and
// XXH3-128 hashes of a base and a result, then a body, made by the packer's encoder.
#pragma once
#include <stdint.h>

#include <string>

// The XXH3-128 of `bytes`, in canonical order, as a delta header holds it.
std::string HashOf(const std::string& bytes);
// The entry turning `base` into `result` with `body`; `resultHash` (when given) stands in
// for the result's hash, for a header that lies.
std::string MakeDeltaEntry(const std::string& base, const std::string& result, const std::string& body,
                           const std::string& resultHash = "");
// The body the packer makes from `base` to `result`, in segments of `segmentLength` (0: the
// packer's own); "" when it could not be made.
std::string MakeDeltaBody(const std::string& base, const std::string& result, uint32_t segmentLength = 0);

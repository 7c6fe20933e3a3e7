/*
 * Builds delta entries in memory for tests: the encoder's output is gathered into a string as the
 * body, and a fixed-size header with the sizes and hashes of base and result goes in front of it.
 */
#include "delta_entry.h"

#include "packer/delta_encoder.h"
#include "source/delta_format.h"

#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

std::string HashOf(const std::string& bytes)
{
    // The canonical form is big-endian on every host, so the bytes can be compared or stored
    // without regard to the machine's byte order.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    return std::string((const char*)canonical.digest, sizeof canonical.digest);
}

std::string MakeDeltaEntry(const std::string& base, const std::string& result, const std::string& body,
                           const std::string& resultHash)
{
    DeltaHeader header;
    header.baseSize = base.size();
    memcpy(header.baseHash, HashOf(base).data(), DELTA_HASH_SIZE);
    header.resultSize = result.size();
    // Exactly DELTA_HASH_SIZE bytes are read, so a given `resultHash` must hold at least that
    // many. The temporary string lives until the copy is done.
    memcpy(header.resultHash, (resultHash.empty() ? HashOf(result) : resultHash).data(), DELTA_HASH_SIZE);
    unsigned char bytes[DELTA_HEADER_SIZE];
    WriteDeltaHeader(&header, bytes);
    return std::string((const char*)bytes, DELTA_HEADER_SIZE) + body;
}

static int AppendBody(void* context, const void* bytes, size_t count)
{
    ((std::string*)context)->append((const char*)bytes, count);
    return 1;
}

std::string MakeDeltaBody(const std::string& base, const std::string& result, uint32_t segmentLength)
{
    DeltaEncoderSettings settings;
    DeltaEncoderDefaults(&settings);
    if (segmentLength) settings.segmentLength = segmentLength;
    std::string body;
    EncoderOutput output = {AppendBody, &body};
    uint64_t bodySize = 0;
    EncodeResult made = EncodeDeltaBytes((const unsigned char*)base.data(), base.size(),
                                         (const unsigned char*)result.data(), result.size(), &settings, &output,
                                         &bodySize);
    // An empty result has an empty body too, so "" tells of a failure only when `result` has
    // bytes.
    return made == ENCODE_DONE && bodySize == body.size() ? body : "";
}

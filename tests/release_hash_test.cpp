// The pin's hash gives xxHash's XXH3-128 however the bytes are cut into pieces, on whichever
// build of the update (SSE2 or AVX2) this processor is given.
#include "source/release_hash_avx2.h"
#include "source/release_pin.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

static std::vector<unsigned char> SomeBytes(size_t count)
{
    std::vector<unsigned char> bytes(count);
    unsigned state = 12345;
    for (size_t i = 0; i < count; i++) bytes[i] = (unsigned char)((state = state * 1103515245 + 12345) >> 16);
    return bytes;
}

static ReleasePin PinOf(const std::vector<unsigned char>& bytes)
{
    ReleasePin pin = {"Instdata.pak", (DWORD)bytes.size(), {}};
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    memcpy(pin.hash, canonical.digest, sizeof pin.hash);
    return pin;
}

static ReleaseHash* HashInPieces(const ReleasePin* pin, const std::vector<unsigned char>& bytes,
                                 size_t piece)
{
    ReleaseHash* hash = StartReleaseHash(pin);
    for (size_t at = 0; at < bytes.size(); at += piece)
        AddReleaseBytes(hash, bytes.data() + at, (DWORD)std::min(piece, bytes.size() - at));
    return hash;
}

TEST(ReleaseHash, GivesXxh3OfTheBytesHoweverTheyArePieced)
{
    // Lengths about XXH3's own bounds (16, 128, 240 bytes; its 1 KiB stripes block, its 256
    // byte buffer) and the copy's 1 MiB pieces.
    const struct { size_t length, piece; } cases[] = {
        {0, 1},        {1, 1},       {16, 5},        {129, 128},        {240, 240},
        {241, 1},      {1024, 100},  {1025, 256},    {65536, 4097},     {(1 << 20) + 13, 1 << 20},
        {3 << 20, 777777},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes = SomeBytes(c.length);
        ReleasePin pin = PinOf(bytes);
        EXPECT_TRUE(HasPinnedHash(HashInPieces(&pin, bytes, c.piece)))
            << c.length << " bytes in pieces of " << c.piece;
        if (c.length == 0) continue;
        bytes.back() ^= 1;
        EXPECT_FALSE(HasPinnedHash(HashInPieces(&pin, bytes, c.piece)))
            << c.length << " bytes with the last flipped";
    }
}

TEST(ReleaseHash, TakesAvx2WhereTheProcessorHasIt)
{
    __builtin_cpu_init();
    EXPECT_EQ(CanHashWithAvx2(), __builtin_cpu_supports("avx2") != 0);
}

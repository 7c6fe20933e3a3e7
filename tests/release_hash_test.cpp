// The XXH3-128 check gives xxHash's hash however the bytes are cut into pieces, on whichever
// build of the update (SSE2 or AVX2) this processor is given. The pin's BLAKE3, taken piece
// by piece on the hash threads from what the producer wrote, gives BLAKE3's own digest of
// the whole, however the producer cuts the bytes, and names the first file that is not its
// pin's.
#include "apply/pin_hashers.h"
#include "source/release_hash_avx2.h"
#include "source/release_pin.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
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
    ReleasePin pin = {"Instdata.pak", (DWORD)bytes.size(), {}, {}};
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    memcpy(pin.xxh3, canonical.digest, sizeof pin.xxh3);
    DigestWholeBytes(bytes.data(), bytes.size(), pin.blake3);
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

TEST(PinDigest, GivesBlake3OfTheWholeFromItsPieces)
{
    // About BLAKE3's 1 KiB chunks and the pieces' 1 MiB: a last piece of one byte, of one
    // chunk and a byte; a whole number of pieces, odd and even.
    const size_t sizes[] = {COPY_BUFFER_SIZE + 1, COPY_BUFFER_SIZE + 1024, COPY_BUFFER_SIZE + 1025,
                            2 * COPY_BUFFER_SIZE, 3 * COPY_BUFFER_SIZE, 5 * COPY_BUFFER_SIZE - 1023};
    for (size_t size : sizes) {
        std::vector<unsigned char> bytes = SomeBytes(size);
        size_t pieces = (size + COPY_BUFFER_SIZE - 1) / COPY_BUFFER_SIZE;
        std::vector<unsigned char> values(pieces * PIN_DIGEST_SIZE);
        for (size_t i = 0; i < pieces; i++)
            HashPinPiece(bytes.data() + i * COPY_BUFFER_SIZE,
                         std::min<size_t>(COPY_BUFFER_SIZE, size - i * COPY_BUFFER_SIZE),
                         (uint64_t)i * COPY_BUFFER_SIZE, values.data() + i * PIN_DIGEST_SIZE);
        unsigned char fromPieces[PIN_DIGEST_SIZE], whole[PIN_DIGEST_SIZE];
        DigestFromPieces(values.data(), pieces, fromPieces);
        DigestWholeBytes(bytes.data(), size, whole);
        EXPECT_EQ(memcmp(fromPieces, whole, PIN_DIGEST_SIZE), 0) << size << " bytes";
    }
}

// One file as a producer gives it to the hash threads: written to a file of its own as the
// copy writes it, in the pieces a copy reads or in cuts of `cut` bytes (a decoder's
// windows), with an optional damage; the threads read it back.
struct HashedCase {
    size_t size;
    size_t cut;          // 0: as the copy gives it, COPY_BUFFER_SIZE pieces
    long flipAt;         // a byte flipped, or -1
    long lengthChange;   // bytes cut off (negative) or added (positive)
};

static std::string ScratchPath(int i)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + "pin_hashers_test_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(i);
}

static void GiveFile(PinHashers* hashers, const ReleasePin* pin, const std::string& path,
                     const std::vector<unsigned char>& bytes, size_t cut)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    BeginHashedFile(hashers, file, pin);
    for (size_t at = 0; at < bytes.size();) {
        DWORD take = (DWORD)std::min(cut ? cut : (size_t)COPY_BUFFER_SIZE, bytes.size() - at), written = 0;
        ASSERT_TRUE(WriteFile(file, bytes.data() + at, take, &written, NULL) && written == take);
        HandOverWritten(hashers, take);
        at += take;
    }
    EndHashedFile(hashers);
    CloseHandle(file);
}

TEST(PinHashers, NameTheFirstFileThatIsNotItsPins)
{
    const HashedCase cases[] = {
        {0, 0, -1, 0},                         {1, 0, -1, 0},
        {COPY_BUFFER_SIZE, 0, -1, 0},          {COPY_BUFFER_SIZE + 1, 0, -1, 0},
        {7 * COPY_BUFFER_SIZE / 2, 0, -1, 0},  {7 * COPY_BUFFER_SIZE / 2, 100003, -1, 0},
        {(2 * HASH_THREADS_MAX + 3) * COPY_BUFFER_SIZE + 5, 3 * COPY_BUFFER_SIZE / 2, -1, 0},
        {3 * COPY_BUFFER_SIZE, 0, 2 * COPY_BUFFER_SIZE + 7, 0},
        {3 * COPY_BUFFER_SIZE, 65536, 0, 0},   {100, 0, 99, 0},
        {3 * COPY_BUFFER_SIZE, 0, -1, -1},     {3 * COPY_BUFFER_SIZE, 4096, -1, 1},
        {0, 0, -1, 1},
    };
    const int count = sizeof cases / sizeof cases[0];
    std::vector<std::vector<unsigned char>> files;
    std::vector<ReleasePin> pins;
    for (const HashedCase& c : cases) {
        files.push_back(SomeBytes(c.size));
        pins.push_back(PinOf(files.back()));
    }
    // Each damaged file alone after the good ones, then all the good ones in one update.
    for (int damaged = -1; damaged < count; damaged++) {
        const HashedCase* c = damaged >= 0 ? &cases[damaged] : NULL;
        if (c && c->flipAt < 0 && c->lengthChange == 0) continue;
        PinHashers hashers;
        ASSERT_TRUE(StartPinHashers(&hashers, count + 1));
        int given = 0;
        for (int i = 0; i < count; i++) {
            if (cases[i].flipAt >= 0 || cases[i].lengthChange) continue;
            GiveFile(&hashers, &pins[i], ScratchPath(given++), files[i], cases[i].cut);
        }
        if (c) {
            std::vector<unsigned char> bytes = files[damaged];
            if (c->flipAt >= 0) bytes[c->flipAt] ^= 0x01;
            bytes.resize(bytes.size() + c->lengthChange, 0);
            GiveFile(&hashers, &pins[damaged], ScratchPath(given), bytes, c->cut);
        }
        EXPECT_EQ(FinishPinHashers(&hashers), c ? given : -1) << "case " << damaged;
        EndPinHashers(&hashers);
        for (int i = 0; i <= given; i++) DeleteFileA(ScratchPath(i).c_str());
    }
}

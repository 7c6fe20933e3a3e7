// Built on the BLAKE3 implementation's own compression functions (blake3_impl.h), which
// take many chunks or parent nodes at once with the widest SIMD the processor has: the
// public hasher could take a piece, but it would always make it a root.
#include "pin_digest.h"

#include <string.h>

extern "C" {
#include <blake3_impl.h>
}

enum { VALUE_SIZE = BLAKE3_OUT_LEN, PARENT_SIZE = 2 * BLAKE3_OUT_LEN };

// The chaining value of one chunk of 1 to 1023 bytes, the file's chunk `chunk`.
static void HashPartialChunk(const unsigned char* bytes, size_t count, uint64_t chunk, unsigned char* value)
{
    uint32_t words[8];
    memcpy(words, IV, sizeof words);
    for (size_t at = 0; at < count; at += BLAKE3_BLOCK_LEN) {
        size_t length = count - at < BLAKE3_BLOCK_LEN ? count - at : BLAKE3_BLOCK_LEN;
        uint8_t block[BLAKE3_BLOCK_LEN] = {};
        memcpy(block, bytes + at, length);
        uint8_t flags = (at == 0 ? CHUNK_START : 0) | (at + length == count ? CHUNK_END : 0);
        blake3_compress_in_place(words, block, (uint8_t)length, chunk, flags);
    }
    memcpy(value, words, VALUE_SIZE);  // x86: the words are stored little-endian, as BLAKE3's bytes
}

// Turns `count` chaining values into ceil(count/2) parents, left to right; an odd last one
// is carried up as it is. Taken level by level, this gives BLAKE3's own tree: every left
// subtree whole, the one on the right edge made of what is left.
static size_t MergeLevel(unsigned char* values, size_t count)
{
    const uint8_t* parents[MAX_SIMD_DEGREE];
    uint8_t merged[MAX_SIMD_DEGREE * VALUE_SIZE];
    size_t pairs = count / 2;
    for (size_t done = 0; done < pairs;) {
        size_t take = pairs - done < MAX_SIMD_DEGREE ? pairs - done : MAX_SIMD_DEGREE;
        for (size_t i = 0; i < take; i++) parents[i] = values + (done + i) * PARENT_SIZE;
        blake3_hash_many(parents, take, 1, IV, 0, false, PARENT, 0, 0, merged);
        memcpy(values + done * VALUE_SIZE, merged, take * VALUE_SIZE);
        done += take;
    }
    if (count % 2) memmove(values + pairs * VALUE_SIZE, values + (count - 1) * VALUE_SIZE, VALUE_SIZE);
    return (count + 1) / 2;
}

// Merges `count` >= 1 chaining values down to `keep` (1 or 2).
static void MergeDownTo(unsigned char* values, size_t count, size_t keep)
{
    while (count > keep) count = MergeLevel(values, count);
}

void HashPinPiece(const unsigned char* bytes, size_t count, uint64_t offset, unsigned char* value)
{
    // A chaining value for each chunk, the whole ones MAX_SIMD_DEGREE at a time; a piece is
    // at most 1 MiB, 1024 chunks.
    static const size_t MAX_CHUNKS = 1024;
    uint8_t values[MAX_CHUNKS * VALUE_SIZE];
    const uint8_t* chunks[MAX_SIMD_DEGREE];
    uint64_t first = offset / BLAKE3_CHUNK_LEN;
    size_t whole = count / BLAKE3_CHUNK_LEN, made = 0;
    while (made < whole) {
        size_t take = whole - made < MAX_SIMD_DEGREE ? whole - made : MAX_SIMD_DEGREE;
        for (size_t i = 0; i < take; i++) chunks[i] = bytes + (made + i) * BLAKE3_CHUNK_LEN;
        blake3_hash_many(chunks, take, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, first + made, true, 0,
                         CHUNK_START, CHUNK_END, values + made * VALUE_SIZE);
        made += take;
    }
    if (count % BLAKE3_CHUNK_LEN)
        HashPartialChunk(bytes + whole * BLAKE3_CHUNK_LEN, count % BLAKE3_CHUNK_LEN, first + whole,
                         values + made++ * VALUE_SIZE);
    MergeDownTo(values, made, 1);
    memcpy(value, values, VALUE_SIZE);
}

void DigestFromPieces(unsigned char* values, size_t count, unsigned char* digest)
{
    MergeDownTo(values, count, 2);
    uint32_t words[8];
    memcpy(words, IV, sizeof words);
    blake3_compress_in_place(words, values, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT);
    memcpy(digest, words, PIN_DIGEST_SIZE);
}

void DigestWholeBytes(const unsigned char* bytes, size_t count, unsigned char* digest)
{
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes, count);
    blake3_hasher_finalize(&hasher, digest, PIN_DIGEST_SIZE);
}

// Built with SSE2 (XXH_VECTOR is picked from __SSE2__): an updater that applies a delta
// needs an SSE2 processor. One with no delta to apply never runs this code. Where the processor has AVX2, the bytes go through the AVX2 build
// of the same update instead.
#include "release_pin.h"

#include "release_hash_avx2.h"
#include "shared/pin_table.h"

#include <stddef.h>
#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

// `updpack pins` reads the table from the exe's bytes as it lies there.
static_assert(offsetof(ReleasePin, name) == PIN_ENTRY_NAME && offsetof(ReleasePin, size) == PIN_ENTRY_SIZE &&
                  offsetof(ReleasePin, xxh3) == PIN_ENTRY_XXH3 && offsetof(ReleasePin, blake3) == PIN_ENTRY_BLAKE3 &&
                  sizeof(ReleasePin) == PIN_ENTRY_BYTES,
              "a pin record as shared/pin_table.h gives it");

struct ReleaseHash {
    XXH3_state_t state;
    const ReleasePin* pin;
    int avx2;  // the bytes go through UpdateHashWithAvx2
};

// One a thread: the check of a delta's base may run on a thread of its own while the
// worker hashes what it writes.
static thread_local ReleaseHash currentHash;

const ReleasePin* FindReleasePin(const ReleasePin* pins, const char* name)
{
    for (; pins && pins->name; pins++)
        if (lstrcmpA(pins->name, name) == 0) return pins;
    return NULL;
}

int HasReleasePins(const ReleasePin* pins)
{
    return pins && pins->name;
}

int HasPinnedSize(const ReleasePin* pin, DWORD size)
{
    return !pin || pin->size == size;
}

ReleaseHash* StartReleaseHash(const ReleasePin* pin)
{
    if (!pin) return NULL;
    XXH3_128bits_reset(&currentHash.state);
    currentHash.pin = pin;
    currentHash.avx2 = CanHashWithAvx2();
    return &currentHash;
}

void AddReleaseBytes(ReleaseHash* hash, const void* bytes, DWORD count)
{
    if (!hash) return;
    if (hash->avx2) UpdateHashWithAvx2(&hash->state, bytes, count);
    else XXH3_128bits_update(&hash->state, bytes, count);
}

int HasHash(ReleaseHash* hash, const unsigned char* expected)
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&hash->state));
    return memcmp(canonical.digest, expected, sizeof canonical.digest) == 0;
}

int HasPinnedHash(ReleaseHash* hash)
{
    return !hash || HasHash(hash, hash->pin->xxh3);
}

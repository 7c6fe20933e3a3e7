// Built with -mavx2 (cmake/windows.cmake): XXH_VECTOR is picked from __AVX2__.
#include "release_hash_avx2.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

int CanHashWithAvx2()
{
    // Systems older than Windows 10 do not know the feature, and say no.
    return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE;
}

void UpdateHashWithAvx2(void* state, const void* bytes, size_t count)
{
    XXH3_128bits_update((XXH3_state_t*)state, bytes, count);
}

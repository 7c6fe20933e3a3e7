// XXH3-128's streaming update built for AVX2, which hashes about twice as fast as the SSE2
// one that the rest of the updater is built with; the same state and the same hash. Only
// its own file is compiled for AVX2, so nothing else can run AVX2 instructions on a
// processor without them.
#pragma once
#include <windows.h>

// 1 when this processor has AVX2 and the system lets programs use it.
int CanHashWithAvx2();
// XXH3_128bits_update on `state`, an XXH3_state_t of xxHash's header.
void UpdateHashWithAvx2(void* state, const void* bytes, size_t count);

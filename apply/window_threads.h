// A delta's windows decoded on several threads at once: each window copies only from the
// base and from itself, so window i goes to thread i mod N while the calling thread hands
// the finished windows to the sink in the delta's order. Each thread has its own window
// decoder (source/vcdiff.h) and its own inputs, so that no two threads share a file
// position. Memory is fixed: as many threads as the decoders and their windows leave room
// for in WINDOW_THREADS_MEMORY, at most one fewer than the processors, at least one; and
// one for every WINDOWS_PER_THREAD windows, since a thread costs as much to start (under
// Wine about 3 ms with its own handles and memory) as a few windows take to decode. With
// one, the calling thread decodes alone.
#pragma once
#include <stdint.h>

#include "source/vcdiff.h"

// The decoders' memory and their windows', all threads together.
enum { WINDOW_THREADS_MEMORY = 7 << 20, WINDOW_THREADS_MAX = 8, WINDOWS_PER_THREAD = 8 };

// The threads DecodeWindowsOnThreads will take for `delta` (read by a scan of its window
// headers), and the largest window into `largestWindow`. 0 when the headers are refused
// or cannot be read: decoding it alone says why.
int CountWindowThreads(const VcdiffInput* delta, uint64_t baseSize, uint64_t resultSize,
                       uint32_t* largestWindow);

// One thread's own inputs: the same delta and base as the caller's.
struct WindowThreadInputs {
    VcdiffInput delta, base;
};

// Threads kept from one delta to the next, for a whole update: under Wine six or seven
// threads took about 4 ms to start and as long to end, once for each delta when each had
// its own. A delta starts those it needs that are not yet running; one of windows of
// another size ends them all and starts its own. Null when there is no memory for it.
struct WindowThreads;
WindowThreads* CreateWindowThreads(void);
// Starts, on a thread of its own while the caller goes on, as many threads as a delta of
// windows of `windowLength` bytes may take (the packer's: DELTA_TARGET_WINDOW), so that
// the first delta need not wait for them; the pool's next use waits until they are
// started. When that thread cannot start, nothing is started ahead.
void StartWindowThreadsAhead(WindowThreads* pool, uint32_t windowLength);
// Tells every thread started to end, and returns at once: they end while the caller goes
// on (under Wine six took about 4 ms), and free their decoders' memory as they do. Null:
// nothing. No delta may be decoded on `pool` after it.
void StopWindowThreads(WindowThreads* pool);
// Ends every thread started (stopped or not), waiting for them, and frees `pool` (null:
// nothing).
void EndWindowThreads(WindowThreads* pool);

// Decodes as DecodeVcdiff does, on `threads` threads of `pool` (CountWindowThreads), thread
// k reading through inputs[k]; the scan of the window headers reads `delta`. Returns once
// no thread reads the inputs any more.
VcdiffResult DecodeWindowsOnThreads(WindowThreads* pool, const VcdiffInput* delta, uint64_t resultSize,
                                    const VcdiffSink* sink, const WindowThreadInputs* inputs, int threads,
                                    uint32_t largestWindow);

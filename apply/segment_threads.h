// A delta's segments decoded on several threads at once: each segment copies only from the
// base and from its own streams, so each thread takes the next segment not yet taken while
// the calling thread hands the finished segments to the sink in the delta's order; a
// segment whose new bytes take a dictionary of the result waits until the sink has it. Each
// thread has its own segment decoder (source/delta_decoder.h) and its own inputs, so that no
// two threads share a file position, and a room where a finished segment waits to be written
// while the threads decode the next ones. Memory is fixed: as many threads as SEGMENT_THREADS_MEMORY
// holds, each with its decoder, that room and what the system gives a thread
// (SEGMENT_THREAD_OWN_MEMORY), at most one fewer than the processors, at least one; and one for
// every SEGMENTS_PER_THREAD segments, since a thread costs as much to start (under Wine
// about 3 ms with its own handles and memory) as a few segments take to decode. With one,
// the calling thread decodes alone.
#pragma once
#include <stdint.h>

#include "source/delta_decoder.h"

// The threads' memory, all together, and what Wine gives each thread of its own (its stacks
// and structures: 0.97 MiB measured, whatever the stack asked for).
enum { SEGMENT_THREADS_MEMORY = 14 << 20, SEGMENT_THREAD_OWN_MEMORY = 1 << 20 };
enum { SEGMENT_THREADS_MAX = 8, SEGMENTS_PER_THREAD = 8 };

// The threads DecodeSegmentsOnThreads will take for `body` (read by a scan of its segment
// headers), and its largest segments' needs into `needs`. 0 when the headers are refused
// or cannot be read: decoding it alone says why.
int CountSegmentThreads(const DeltaInput* body, uint64_t resultSize, SegmentNeeds* needs);

// What one thread takes for segments of `needs`: its decoder, the room its segment waits in
// to be written, and its own.
uint32_t SegmentThreadMemory(const SegmentNeeds* needs);

// One thread's own inputs: the same body and base as the caller's, and a read of what the
// sink has taken of the result.
struct SegmentThreadInputs {
    DeltaInput body, base, result;
};

// Threads kept from one delta to the next, for a whole update: under Wine six or seven
// threads took about 4 ms to start and as long to end, once for each delta when each had
// its own. A delta starts those it needs that are not yet running; one whose segments need
// more than the threads' decoders hold ends them all and starts its own. Null when there
// is no memory for it.
struct SegmentThreads;
SegmentThreads* CreateSegmentThreads(void);
// Starts, on a thread of its own while the caller goes on, as many threads as a delta of
// the packer's segments may take (PackerSegmentNeeds), so that the first delta need not
// wait for them; the pool's next use waits until they are started. When that thread cannot
// start, nothing is started ahead.
void StartSegmentThreadsAhead(SegmentThreads* pool);
// Tells every thread started to end, and returns at once: they end while the caller goes
// on (under Wine six took about 4 ms), and free their decoders' memory as they do. Null:
// nothing. No delta may be decoded on `pool` after it.
void StopSegmentThreads(SegmentThreads* pool);
// Ends every thread started (stopped or not), waiting for them, and frees `pool` (null:
// nothing).
void EndSegmentThreads(SegmentThreads* pool);

// Decodes as DecodeDeltaBody does, on `threads` threads of `pool` (CountSegmentThreads),
// thread k reading through inputs[k]; the scan of the segment headers reads `body`. Returns
// once no thread reads the inputs any more.
DecodeResult DecodeSegmentsOnThreads(SegmentThreads* pool, const DeltaInput* body, uint64_t resultSize,
                                     const DeltaSink* sink, const SegmentThreadInputs* inputs, int threads,
                                     const SegmentNeeds* needs);

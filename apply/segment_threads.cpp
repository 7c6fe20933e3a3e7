#include "segment_threads.h"

#include "handoff.h"

#include <stdlib.h>
#include <string.h>

enum { SEGMENT_THREAD_STACK = 256 << 10 };

// A segment changes hands by a flag each way (handoff.h): a segment takes from a tenth of a
// millisecond (one long copy) to a few, and an event's wake under Wine would cost as much.
// A thread holds two segments: it decodes one while the one before waits in its `out` room
// to be written. With one, a thread that finished early waited for the writing of every
// segment before its own, and a new version's segments, which take from 0.05 to 0.9 ms
// each, left the threads idle a third of the time.
struct SegmentThread {
    SegmentDecoder* decoder;
    unsigned char* out;             // the segment decoded before, until the caller has written it
    DeltaSegment given[2];          // the segments it is given, in turn
    uint32_t outLength;
    DecodeResult outDecoded;        // the result of the segment in `out` (its bytes only when DECODE_DONE)
    int giveSlot;                   // the caller's: where the next segment given goes, from one delta to the next
    HANDLE thread;
    volatile LONG isGiven[2], outFree, ready, end;
    Waker toThread, toCaller;       // wake it for a segment, its free room or its end; wake the caller for the segment
};

// The segment decoded, into the thread's room for it once the caller has written the one
// before from there.
static void HandOver(SegmentThread* worker, DecodeResult decoded, const unsigned char* bytes, uint32_t length)
{
    WaitForFlag(&worker->toThread, &worker->outFree, NULL);
    ClearFlag(&worker->outFree);
    if (decoded == DECODE_DONE) memcpy(worker->out, bytes, length);
    worker->outLength = length;
    worker->outDecoded = decoded;
    SetFlag(&worker->toCaller, &worker->ready);
}

// A thread told to end frees its decoder itself: freeing its memory took under Wine about
// half a millisecond a thread, which the caller then need not wait for.
static DWORD WINAPI DecodeGivenSegments(LPVOID parameter)
{
    SegmentThread* worker = (SegmentThread*)parameter;
    // Its memory is written once before any segment: six threads whose first segments found
    // it fresh (reading frames and the base into pages not yet there) took OpenJDK's 23 MiB
    // library 17 ms on threads started ahead, under Wine here, against 8 with it written
    // first, while the game files were checked.
    PrefaultSegmentDecoder(worker->decoder);
    for (uint32_t at = 0; at < worker->outLength; at += 4096) worker->out[at] = 0;
    for (int slot = 0;; slot ^= 1) {
        WaitForFlag(&worker->toThread, &worker->isGiven[slot], &worker->end);
        if (IsFlagSet(&worker->end)) {
            EndSegmentDecoder(worker->decoder);
            worker->decoder = NULL;
            free(worker->out);
            worker->out = NULL;
            return 0;
        }
        DeltaSegment segment = worker->given[slot];
        ClearFlag(&worker->isGiven[slot]);
        const unsigned char* bytes;
        DecodeResult decoded = DecodeDeltaSegment(worker->decoder, &segment, &bytes);
        HandOver(worker, decoded, bytes, segment.header.resultLength);
    }
}

uint32_t SegmentThreadMemory(const SegmentNeeds* needs)
{
    return SegmentDecoderMemory(needs) + needs->result + SEGMENT_THREAD_OWN_MEMORY;
}

// The threads the memory and the processors allow for segments of `needs`.
static uint32_t MostSegmentThreads(const SegmentNeeds* needs)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint32_t threads = SEGMENT_THREADS_MEMORY / SegmentThreadMemory(needs);
    if (threads > system.dwNumberOfProcessors - 1) threads = system.dwNumberOfProcessors - 1;
    if (threads > SEGMENT_THREADS_MAX) threads = SEGMENT_THREADS_MAX;
    return threads;
}

int CountSegmentThreads(const DeltaInput* body, uint64_t resultSize, SegmentNeeds* needs)
{
    uint32_t segments;
    if (ScanDeltaBody(body, resultSize, &segments, needs) != DECODE_DONE) return 0;
    uint32_t threads = MostSegmentThreads(needs);
    if (threads > segments / SEGMENTS_PER_THREAD) threads = segments / SEGMENTS_PER_THREAD;
    return threads < 1 ? 1 : (int)threads;
}

// A thread's decoder reads through the pool's copy of its inputs, refilled for each delta.
struct SegmentThreads {
    SegmentThread workers[SEGMENT_THREADS_MAX];
    SegmentThreadInputs inputs[SEGMENT_THREADS_MAX];
    int started;
    SegmentNeeds needs;  // what every decoder has room for
    HANDLE starter;      // starting threads ahead (StartSegmentThreadsAhead), until waited for
    int aheadThreads;    // how many it starts
};

static int StartSegmentThread(SegmentThread* worker, const SegmentThreadInputs* inputs, const SegmentNeeds* needs)
{
    worker->decoder = StartSegmentDecoder(&inputs->body, &inputs->base, needs);
    // Its first segment finds the room free; the thread writes each page of it first.
    worker->out = (unsigned char*)malloc(needs->result);
    worker->outLength = needs->result;
    worker->outFree = 1;
    if (!worker->decoder || !worker->out || !StartWaker(&worker->toThread) || !StartWaker(&worker->toCaller)) return 0;
    worker->thread = CreateThread(NULL, SEGMENT_THREAD_STACK, DecodeGivenSegments, worker,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return worker->thread != NULL;
}

SegmentThreads* CreateSegmentThreads(void)
{
    return (SegmentThreads*)calloc(1, sizeof(SegmentThreads));
}

// The threads started and the one that failed to start, if any.
static int CountStartedThreads(const SegmentThreads* pool)
{
    return pool->started < SEGMENT_THREADS_MAX ? pool->started + 1 : SEGMENT_THREADS_MAX;
}

static void TellThreadsToEnd(SegmentThreads* pool)
{
    for (int i = 0; i < CountStartedThreads(pool); i++)
        if (pool->workers[i].thread) SetFlag(&pool->workers[i].toThread, &pool->workers[i].end);
}

// The pool is the caller's alone once the threads started ahead are.
static void AwaitStartedAhead(SegmentThreads* pool)
{
    if (!pool->starter) return;
    WaitForSingleObject(pool->starter, INFINITE);
    CloseHandle(pool->starter);
    pool->starter = NULL;
}

void StopSegmentThreads(SegmentThreads* pool)
{
    if (!pool) return;
    AwaitStartedAhead(pool);
    TellThreadsToEnd(pool);
}

// Every thread is told to end before any is waited for: they then end together. The one
// that failed to start is cleaned up too.
static void EndStartedThreads(SegmentThreads* pool)
{
    int count = CountStartedThreads(pool);
    TellThreadsToEnd(pool);
    for (int i = 0; i < count; i++) {
        SegmentThread* worker = &pool->workers[i];
        if (worker->thread) {
            WaitForSingleObject(worker->thread, INFINITE);
            CloseHandle(worker->thread);
        }
        EndWaker(&worker->toThread);
        EndWaker(&worker->toCaller);
        EndSegmentDecoder(worker->decoder);
        free(worker->out);
    }
    memset(pool->workers, 0, sizeof pool->workers);
    pool->started = 0;
}

void EndSegmentThreads(SegmentThreads* pool)
{
    if (!pool) return;
    AwaitStartedAhead(pool);
    EndStartedThreads(pool);
    free(pool);
}

static int HoldsNeeds(const SegmentNeeds* room, const SegmentNeeds* needs)
{
    return needs->result <= room->result && needs->streams <= room->streams && needs->frames <= room->frames;
}

// Threads for segments of `needs`: running decoders are kept only when they have room for
// them, so that the threads' memory stays what CountSegmentThreads allowed for them (a
// decoder would grow for a larger segment); kept ones of more room than `needs` are fewer
// for it. The threads to decode on: at most `threads`, 0 when one cannot start (then none
// is left).
static int StartThreadsFor(SegmentThreads* pool, int threads, const SegmentNeeds* needs)
{
    if (pool->started > 0 && !HoldsNeeds(&pool->needs, needs)) EndStartedThreads(pool);
    if (pool->started == 0) pool->needs = *needs;
    int room = (int)MostSegmentThreads(&pool->needs);
    if (threads > room) threads = room < 1 ? 1 : room;
    while (pool->started < threads &&
           StartSegmentThread(&pool->workers[pool->started], &pool->inputs[pool->started], &pool->needs))
        pool->started++;
    if (pool->started >= threads) return threads;
    EndStartedThreads(pool);
    return 0;
}

static DWORD WINAPI StartThreadsAhead(LPVOID parameter)
{
    SegmentThreads* pool = (SegmentThreads*)parameter;
    SegmentNeeds needs = PackerSegmentNeeds();
    StartThreadsFor(pool, pool->aheadThreads, &needs);
    return 0;
}

void StartSegmentThreadsAhead(SegmentThreads* pool)
{
    SegmentNeeds needs = PackerSegmentNeeds();
    pool->aheadThreads = (int)MostSegmentThreads(&needs);
    if (pool->aheadThreads > 1)
        pool->starter = CreateThread(NULL, SEGMENT_THREAD_STACK, StartThreadsAhead, pool,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
}

static void GiveSegment(SegmentThread* worker, const DeltaSegment* segment)
{
    worker->given[worker->giveSlot] = *segment;
    SetFlag(&worker->toThread, &worker->isGiven[worker->giveSlot]);
    worker->giveSlot ^= 1;
}

// The segment in `worker`'s room, shown to the sink's look and written: 0 when it was refused
// or the sink stopped, with the reason in `*result`.
static int TakeSegment(SegmentThread* worker, const DeltaSink* sink, DecodeResult* result)
{
    if (worker->outDecoded != DECODE_DONE) {
        *result = worker->outDecoded;
        return 0;
    }
    if (sink->look) sink->look(sink->context, worker->out, worker->outLength);
    if (sink->write(sink->context, worker->out, worker->outLength)) return 1;
    *result = DECODE_SINK_STOPPED;
    return 0;
}

// Segment i is given to thread i mod `threads`, two to each at first; as each is written,
// its thread is given the segment 2 * `threads` places on. The first fault in the delta's
// order is the result; after it the segments still being decoded are waited for, and
// nothing more is given.
static DecodeResult WriteSegmentsInOrder(DeltaScan* scan, SegmentThread* workers, int threads,
                                         const DeltaSink* sink)
{
    DeltaSegment segment;
    DecodeResult result = DECODE_DONE;
    int pending = 0, scanning = 1;
    while (pending < 2 * threads && (scanning = NextDeltaSegment(scan, &segment)))
        GiveSegment(&workers[pending++ % threads], &segment);
    for (int next = 0; pending > 0; next = (next + 1) % threads) {
        SegmentThread* worker = &workers[next];
        WaitForFlag(&worker->toCaller, &worker->ready, NULL);
        ClearFlag(&worker->ready);
        pending--;
        int taken = result == DECODE_DONE && TakeSegment(worker, sink, &result);
        SetFlag(&worker->toThread, &worker->outFree);
        if (taken && scanning && (scanning = NextDeltaSegment(scan, &segment))) {
            GiveSegment(worker, &segment);
            pending++;
        }
    }
    return result == DECODE_DONE ? DeltaScanResult(scan) : result;
}

DecodeResult DecodeSegmentsOnThreads(SegmentThreads* pool, const DeltaInput* body, uint64_t resultSize,
                                     const DeltaSink* sink, const SegmentThreadInputs* inputs, int threads,
                                     const SegmentNeeds* needs)
{
    if (threads <= 1) return DecodeDeltaBody(&inputs[0].body, &inputs[0].base, resultSize, sink);
    AwaitStartedAhead(pool);
    for (int k = 0; k < threads; k++) pool->inputs[k] = inputs[k];
    DeltaScan* scan = StartDeltaScan(body, resultSize);
    DecodeResult result = DECODE_NO_MEMORY;
    if (scan && (threads = StartThreadsFor(pool, threads, needs)) > 0)
        result = WriteSegmentsInOrder(scan, pool->workers, threads, sink);
    if (scan) EndDeltaScan(scan);
    return result;
}

#include "segment_threads.h"

#include "handoff.h"

#include <stdlib.h>
#include <string.h>

enum { SEGMENT_THREAD_STACK = 256 << 10 };

// A segment changes hands by a flag each way (handoff.h): a segment takes from a tenth of a
// millisecond (one long copy) to a few, and an event's wake under Wine would cost as much.
// The sink's look takes the segments in turn, by a flag from each thread to the next.
struct SegmentThread {
    SegmentDecoder* decoder;
    DeltaSegment segment;         // the segment it is given
    const unsigned char* result;  // its bytes, once decoded
    DecodeResult decoded;
    HANDLE thread;
    const DeltaSink* sink;        // the delta's
    SegmentThread* next;          // the thread of the segment after its own
    volatile LONG given, done, end, lookTurn;
    Waker toThread, toCaller;     // wake it for a segment, its turn to look or its end; wake the caller for the segment
};

// Shows the segment's bytes to the sink's look once the segment before has been shown, and
// hands the turn on whatever the segment's result, so that no later segment waits for ever.
static void LookInTurn(SegmentThread* worker)
{
    WaitForFlag(&worker->toThread, &worker->lookTurn, NULL);
    ClearFlag(&worker->lookTurn);
    if (worker->decoded == DECODE_DONE)
        worker->sink->look(worker->sink->context, worker->result, worker->segment.header.resultLength);
    SetFlag(&worker->next->toThread, &worker->next->lookTurn);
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
    for (;;) {
        WaitForFlag(&worker->toThread, &worker->given, &worker->end);
        if (IsFlagSet(&worker->end)) {
            EndSegmentDecoder(worker->decoder);
            worker->decoder = NULL;
            return 0;
        }
        ClearFlag(&worker->given);
        worker->decoded = DecodeDeltaSegment(worker->decoder, &worker->segment, &worker->result);
        if (worker->sink->look) LookInTurn(worker);
        SetFlag(&worker->toCaller, &worker->done);
    }
}

// The threads the memory and the processors allow for segments of `needs`.
static uint32_t MostSegmentThreads(const SegmentNeeds* needs)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint32_t threads = SEGMENT_THREADS_MEMORY / SegmentDecoderMemory(needs);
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
    if (!worker->decoder || !StartWaker(&worker->toThread) || !StartWaker(&worker->toCaller)) return 0;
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

// Before a delta's first segment: the first thread has the turn to look.
static void PrepareForSink(SegmentThread* workers, int threads, const DeltaSink* sink)
{
    for (int k = 0; k < threads; k++) {
        workers[k].sink = sink;
        workers[k].next = &workers[(k + 1) % threads];
        if (k == 0) InterlockedExchange(&workers[k].lookTurn, 1);
        else ClearFlag(&workers[k].lookTurn);
    }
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
    worker->segment = *segment;
    SetFlag(&worker->toThread, &worker->given);
}

// Segment i is given to thread i mod `threads`; as each is written, its thread is given
// the segment `threads` places on. The first fault in the delta's order is the result;
// after it the segments still being decoded are waited for, and nothing more is given.
static DecodeResult WriteSegmentsInOrder(DeltaScan* scan, SegmentThread* workers, int threads,
                                         const DeltaSink* sink)
{
    DeltaSegment segment;
    DecodeResult result = DECODE_DONE;
    int pending = 0, scanning = 1;
    PrepareForSink(workers, threads, sink);
    while (pending < threads && (scanning = NextDeltaSegment(scan, &segment))) GiveSegment(&workers[pending++], &segment);
    for (int next = 0; pending > 0; next = (next + 1) % threads) {
        SegmentThread* worker = &workers[next];
        WaitForFlag(&worker->toCaller, &worker->done, NULL);
        ClearFlag(&worker->done);
        pending--;
        if (result != DECODE_DONE) continue;
        if (worker->decoded != DECODE_DONE) {
            result = worker->decoded;
        } else if (!sink->write(sink->context, worker->result, worker->segment.header.resultLength)) {
            result = DECODE_SINK_STOPPED;
        } else if (scanning && (scanning = NextDeltaSegment(scan, &segment))) {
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

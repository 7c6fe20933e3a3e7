#include "segment_threads.h"

#include "handoff.h"

#include <stdlib.h>
#include <string.h>

enum { SEGMENT_THREAD_STACK = 256 << 10 };

// One delta's segments between the caller and the threads. The caller reads the headers and
// gives segment c into segments[c mod 2N], up to 2N segments past the last it wrote; each
// thread takes the next segment given (`claimed`), decodes it, and copies it into room
// c mod N once segment c - N has been written from there, while it goes on to the next.
// So the threads share the work whatever their speed: given two segments each in turn, a
// thread that a busy processor slowed held back the others, and under Wine here one of five
// took up to 1.6 times as long as another for the same share of Chromium's segments.
struct Handout {
    DeltaSegment segments[2 * SEGMENT_THREADS_MAX];
    unsigned char* rooms[SEGMENT_THREADS_MAX];  // thread k's, room k, of the pool's needs' result
    uint32_t lengths[SEGMENT_THREADS_MAX];
    DecodeResult decoded[SEGMENT_THREADS_MAX];  // of the segment in each room (its bytes only when DECODE_DONE)
    volatile LONG ready[SEGMENT_THREADS_MAX];   // a room holds its segment
    volatile LONG given, written;
    // The result's bytes the sink has taken, for segments whose dictionary lies there; set to
    // NOTHING_MORE_WRITTEN at the first fault, when no more will come, so that no wait for
    // them lasts.
    volatile LONG64 made;
    // The delta's number (each delta's own), its threads and the segments claimed, in one
    // word: a thread late to look at it can claim no segment of another delta than it
    // looked at, nor as a thread that this delta does not take.
    volatile LONG64 claimed;
    Waker toCaller;                             // wake the caller for a segment in its room
};

enum : LONG64 { NOTHING_MORE_WRITTEN = 0x7FFFFFFFFFFFFFFFll };

// A claim, unpacked from Handout.claimed.
struct Claim {
    LONG delta, threads, segment;
};

static LONG64 PackClaim(const Claim* claim)
{
    return (LONG64)(((uint64_t)(claim->delta & 0x7FFFFF) << 40) | ((uint64_t)claim->threads << 32) |
                    (uint32_t)claim->segment);
}

static Claim UnpackClaim(LONG64 packed)
{
    uint64_t bits = (uint64_t)packed;
    Claim claim = {(LONG)(bits >> 40), (LONG)((bits >> 32) & 0xFF), (LONG)(uint32_t)bits};
    return claim;
}

// A segment changes hands by flags and counts (handoff.h): a segment takes from a tenth of a
// millisecond (one long copy) to a few, and an event's wake under Wine would cost as much.
// The caller pokes every thread when it gives a segment or has written one.
struct SegmentThread {
    SegmentDecoder* decoder;
    Handout* handout;
    int index;
    HANDLE thread;
    volatile LONG poke, end;
    Waker toThread;      // wake it for a poke or its end
};

static LONG ReadCount(const volatile LONG* count)
{
    return InterlockedCompareExchange((volatile LONG*)count, 0, 0);
}

// The next segment given, claimed for `worker` into `*claim`: 0 when there is none for it.
static int ClaimSegment(SegmentThread* worker, Claim* claim)
{
    Handout* handout = worker->handout;
    for (;;) {
        LONG64 packed = InterlockedCompareExchange64(&handout->claimed, 0, 0);
        *claim = UnpackClaim(packed);
        if (worker->index >= claim->threads || claim->segment >= ReadCount(&handout->given)) return 0;
        Claim next = *claim;
        next.segment++;
        if (InterlockedCompareExchange64(&handout->claimed, PackClaim(&next), packed) == packed) return 1;
    }
}

// Waits until the claimed segment's room is free: the segment before it there has been written.
static void AwaitRoom(SegmentThread* worker, const Claim* claim)
{
    for (;;) {
        ClearFlag(&worker->poke);
        if (ReadCount(&worker->handout->written) > claim->segment - claim->threads) return;
        WaitForFlag(&worker->toThread, &worker->poke, NULL);
    }
}

// Waits until the sink has the result's bytes that `segment` reads back, or will have no
// more (the segment's decoding then fails, after the first fault, which is the delta's).
static void AwaitResult(SegmentThread* worker, const DeltaSegment* segment)
{
    const LONG64 needed = (LONG64)SegmentResultNeeded(segment);
    for (;;) {
        ClearFlag(&worker->poke);
        if (InterlockedCompareExchange64(&worker->handout->made, 0, 0) >= needed) return;
        WaitForFlag(&worker->toThread, &worker->poke, NULL);
    }
}

// The claimed segment decoded, into its room.
static void HandOver(SegmentThread* worker, const Claim* claim, DecodeResult decoded, const unsigned char* bytes,
                     uint32_t length)
{
    Handout* handout = worker->handout;
    AwaitRoom(worker, claim);
    const int room = (int)(claim->segment % claim->threads);
    if (decoded == DECODE_DONE) memcpy(handout->rooms[room], bytes, length);
    handout->lengths[room] = length;
    handout->decoded[room] = decoded;
    SetFlag(&handout->toCaller, &handout->ready[room]);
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
        ClearFlag(&worker->poke);
        Claim claim;
        if (!ClaimSegment(worker, &claim)) {
            WaitForFlag(&worker->toThread, &worker->poke, &worker->end);
            if (!IsFlagSet(&worker->end)) continue;
            EndSegmentDecoder(worker->decoder);
            worker->decoder = NULL;
            free(worker->handout->rooms[worker->index]);
            worker->handout->rooms[worker->index] = NULL;
            return 0;
        }
        DeltaSegment segment = worker->handout->segments[claim.segment % (2 * claim.threads)];
        const unsigned char* bytes;
        AwaitResult(worker, &segment);
        DecodeResult decoded = DecodeDeltaSegment(worker->decoder, &segment, &bytes);
        HandOver(worker, &claim, decoded, bytes, segment.header.resultLength);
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
    Handout handout;
    SegmentThreadInputs inputs[SEGMENT_THREADS_MAX];
    int started;
    SegmentNeeds needs;  // what every decoder has room for
    HANDLE starter;      // starting threads ahead (StartSegmentThreadsAhead), until waited for
    int aheadThreads;    // how many it starts
};

static int StartSegmentThread(SegmentThreads* pool, int index)
{
    SegmentThread* worker = &pool->workers[index];
    const SegmentThreadInputs* inputs = &pool->inputs[index];
    unsigned char** room = &pool->handout.rooms[index];
    worker->decoder = StartSegmentDecoder(&inputs->body, &inputs->base, &inputs->result, &pool->needs);
    *room = (unsigned char*)malloc(pool->needs.result);
    worker->handout = &pool->handout;
    worker->index = index;
    if (!worker->decoder || !*room || !StartWaker(&worker->toThread)) return 0;
    // Any thread may fill the room once it is started: its pages are written here, before.
    memset(*room, 0, pool->needs.result);
    worker->thread = CreateThread(NULL, SEGMENT_THREAD_STACK, DecodeGivenSegments, worker,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return worker->thread != NULL;
}

SegmentThreads* CreateSegmentThreads(void)
{
    SegmentThreads* pool = (SegmentThreads*)calloc(1, sizeof(SegmentThreads));
    if (pool && !StartWaker(&pool->handout.toCaller)) {
        free(pool);
        return NULL;
    }
    return pool;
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
        EndSegmentDecoder(worker->decoder);
        free(pool->handout.rooms[i]);
        pool->handout.rooms[i] = NULL;
    }
    memset(pool->workers, 0, sizeof pool->workers);
    pool->started = 0;
}

void EndSegmentThreads(SegmentThreads* pool)
{
    if (!pool) return;
    AwaitStartedAhead(pool);
    EndStartedThreads(pool);
    EndWaker(&pool->handout.toCaller);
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
    while (pool->started < threads && StartSegmentThread(pool, pool->started)) pool->started++;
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

static void PokeThreads(SegmentThreads* pool)
{
    for (int k = 0; k < pool->started; k++) SetFlag(&pool->workers[k].toThread, &pool->workers[k].poke);
}

static void GiveSegment(Handout* handout, const DeltaSegment* segment, int threads)
{
    LONG given = ReadCount(&handout->given);
    handout->segments[given % (2 * threads)] = *segment;
    InterlockedExchange(&handout->given, given + 1);
}

// The segment in `room`, shown to the sink's look and written: 0 when it was refused or the
// sink stopped, with the reason in `*result`.
static int TakeSegment(Handout* handout, int room, const DeltaSink* sink, DecodeResult* result)
{
    if (handout->decoded[room] != DECODE_DONE) {
        *result = handout->decoded[room];
        return 0;
    }
    if (sink->look) sink->look(sink->context, handout->rooms[room], handout->lengths[room]);
    if (sink->write(sink->context, handout->rooms[room], handout->lengths[room])) return 1;
    *result = DECODE_SINK_STOPPED;
    return 0;
}

// The segments are given in order, at most 2 * `threads` past the last written, and written
// in order from their rooms. The first fault in the delta's order is the result; after it
// the segments given are still waited for, and nothing more is given.
static DecodeResult WriteSegmentsInOrder(DeltaScan* scan, SegmentThreads* pool, int threads, const DeltaSink* sink)
{
    Handout* handout = &pool->handout;
    InterlockedExchange(&handout->given, 0);
    InterlockedExchange(&handout->written, 0);
    InterlockedExchange64(&handout->made, 0);
    Claim start = {UnpackClaim(handout->claimed).delta + 1, threads, 0};
    InterlockedExchange64(&handout->claimed, PackClaim(&start));
    DeltaSegment segment;
    DecodeResult result = DECODE_DONE;
    int scanning = 1;
    while (ReadCount(&handout->given) < 2 * threads && (scanning = NextDeltaSegment(scan, &segment)))
        GiveSegment(handout, &segment, threads);
    PokeThreads(pool);
    for (LONG next = 0; next < ReadCount(&handout->given); next++) {
        const int room = (int)(next % threads);
        WaitForFlag(&handout->toCaller, &handout->ready[room], NULL);
        ClearFlag(&handout->ready[room]);
        int taken = result == DECODE_DONE && TakeSegment(handout, room, sink, &result);
        InterlockedExchange64(&handout->made, taken ? handout->made + handout->lengths[room] : NOTHING_MORE_WRITTEN);
        InterlockedExchange(&handout->written, next + 1);
        if (taken && scanning && (scanning = NextDeltaSegment(scan, &segment))) GiveSegment(handout, &segment, threads);
        PokeThreads(pool);
    }
    return result == DECODE_DONE ? DeltaScanResult(scan) : result;
}

DecodeResult DecodeSegmentsOnThreads(SegmentThreads* pool, const DeltaInput* body, uint64_t resultSize,
                                     const DeltaSink* sink, const SegmentThreadInputs* inputs, int threads,
                                     const SegmentNeeds* needs)
{
    if (threads <= 1) return DecodeDeltaBody(&inputs[0].body, &inputs[0].base, &inputs[0].result, resultSize, sink);
    AwaitStartedAhead(pool);
    for (int k = 0; k < threads; k++) pool->inputs[k] = inputs[k];
    DeltaScan* scan = StartDeltaScan(body, resultSize);
    DecodeResult result = DECODE_NO_MEMORY;
    if (scan && (threads = StartThreadsFor(pool, threads, needs)) > 0)
        result = WriteSegmentsInOrder(scan, pool, threads, sink);
    if (scan) EndDeltaScan(scan);
    return result;
}

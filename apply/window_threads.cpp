#include "window_threads.h"

#include "handoff.h"

#include <stdlib.h>
#include <string.h>

enum { WINDOW_THREAD_STACK = 256 << 10 };

// A window changes hands by a flag each way (handoff.h): a window takes from a tenth of a
// millisecond (one long copy) to a few, and an event's wake under Wine would cost as much.
// The sink's look takes the windows in turn, by a flag from each thread to the next.
struct WindowThread {
    VcdiffDecoder* decoder;
    VcdiffWindow window;          // the window it is given
    const unsigned char* target;  // its bytes, once decoded
    VcdiffResult result;
    HANDLE thread;
    const VcdiffSink* sink;       // the delta's
    WindowThread* next;           // the thread of the window after its own
    volatile LONG given, decoded, end, lookTurn;
    Waker toThread, toCaller;     // wake it for a window, its turn to look or its end; wake the caller for the window
};

// Shows the window's bytes to the sink's look once the window before has been shown, and
// hands the turn on whatever the window's result, so that no later window waits for ever.
static void LookInTurn(WindowThread* worker)
{
    WaitForFlag(&worker->toThread, &worker->lookTurn, NULL);
    ClearFlag(&worker->lookTurn);
    if (worker->result == VCDIFF_DONE && worker->window.targetLength > 0)
        worker->sink->look(worker->sink->context, worker->target, worker->window.targetLength);
    SetFlag(&worker->next->toThread, &worker->next->lookTurn);
}

// A thread told to end frees its decoder itself: freeing its memory took under Wine about
// half a millisecond a thread, which the caller then need not wait for.
static DWORD WINAPI DecodeGivenWindows(LPVOID parameter)
{
    WindowThread* worker = (WindowThread*)parameter;
    // Its memory is written once before any window: six threads whose first windows found
    // it fresh (reading segments and sections into pages not yet there) took OpenJDK's
    // 23 MiB library 17 ms on threads started ahead, under Wine here, against 8 with it
    // written first, while the game files were checked.
    PrefaultVcdiffDecoder(worker->decoder);
    for (;;) {
        WaitForFlag(&worker->toThread, &worker->given, &worker->end);
        if (IsFlagSet(&worker->end)) {
            EndVcdiffDecoder(worker->decoder);
            worker->decoder = NULL;
            return 0;
        }
        ClearFlag(&worker->given);
        worker->result = DecodeVcdiffWindow(worker->decoder, &worker->window, &worker->target);
        if (worker->sink->look) LookInTurn(worker);
        SetFlag(&worker->toCaller, &worker->decoded);
    }
}

// The threads the memory and the processors allow for windows of `windowLength` bytes.
static uint32_t MostWindowThreads(uint32_t windowLength)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint32_t threads = WINDOW_THREADS_MEMORY / (windowLength + VCDIFF_DECODER_MEMORY);
    if (threads > system.dwNumberOfProcessors - 1) threads = system.dwNumberOfProcessors - 1;
    if (threads > WINDOW_THREADS_MAX) threads = WINDOW_THREADS_MAX;
    return threads;
}

int CountWindowThreads(const VcdiffInput* delta, uint64_t baseSize, uint64_t resultSize,
                       uint32_t* largestWindow)
{
    VcdiffScan* scan = StartVcdiffScan(delta, baseSize, resultSize);
    if (!scan) return 0;
    VcdiffWindow window;
    uint32_t windows = 0;
    *largestWindow = 0;
    while (NextVcdiffWindow(scan, &window)) {
        windows++;
        if (window.targetLength > *largestWindow) *largestWindow = window.targetLength;
    }
    int sound = VcdiffScanResult(scan) == VCDIFF_DONE;
    EndVcdiffScan(scan);
    if (!sound) return 0;
    uint32_t threads = MostWindowThreads(*largestWindow);
    if (threads > windows / WINDOWS_PER_THREAD) threads = windows / WINDOWS_PER_THREAD;
    return threads < 1 ? 1 : (int)threads;
}

// A thread's decoder reads through the pool's copy of its inputs, refilled for each delta.
struct WindowThreads {
    WindowThread workers[WINDOW_THREADS_MAX];
    WindowThreadInputs inputs[WINDOW_THREADS_MAX];
    int started;
    uint32_t windowCapacity;  // every decoder's window
    HANDLE starter;           // starting threads ahead (StartWindowThreadsAhead), until waited for
    int aheadThreads;         // how many it starts
};

static int StartWindowThread(WindowThread* worker, const WindowThreadInputs* inputs, uint32_t windowCapacity)
{
    worker->decoder = StartVcdiffDecoder(&inputs->delta, &inputs->base, windowCapacity);
    if (!worker->decoder || !StartWaker(&worker->toThread) || !StartWaker(&worker->toCaller)) return 0;
    worker->thread = CreateThread(NULL, WINDOW_THREAD_STACK, DecodeGivenWindows, worker,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return worker->thread != NULL;
}

WindowThreads* CreateWindowThreads(void)
{
    return (WindowThreads*)calloc(1, sizeof(WindowThreads));
}

// The threads started and the one that failed to start, if any.
static int CountStartedThreads(const WindowThreads* pool)
{
    return pool->started < WINDOW_THREADS_MAX ? pool->started + 1 : WINDOW_THREADS_MAX;
}

static void TellThreadsToEnd(WindowThreads* pool)
{
    for (int i = 0; i < CountStartedThreads(pool); i++)
        if (pool->workers[i].thread) SetFlag(&pool->workers[i].toThread, &pool->workers[i].end);
}

// The pool is the caller's alone once the threads started ahead are.
static void AwaitStartedAhead(WindowThreads* pool)
{
    if (!pool->starter) return;
    WaitForSingleObject(pool->starter, INFINITE);
    CloseHandle(pool->starter);
    pool->starter = NULL;
}

void StopWindowThreads(WindowThreads* pool)
{
    if (!pool) return;
    AwaitStartedAhead(pool);
    TellThreadsToEnd(pool);
}

// Every thread is told to end before any is waited for: they then end together. The one
// that failed to start is cleaned up too.
static void EndStartedThreads(WindowThreads* pool)
{
    int count = CountStartedThreads(pool);
    TellThreadsToEnd(pool);
    for (int i = 0; i < count; i++) {
        WindowThread* worker = &pool->workers[i];
        if (worker->thread) {
            WaitForSingleObject(worker->thread, INFINITE);
            CloseHandle(worker->thread);
        }
        EndWaker(&worker->toThread);
        EndWaker(&worker->toCaller);
        EndVcdiffDecoder(worker->decoder);
    }
    memset(pool->workers, 0, sizeof pool->workers);
    pool->started = 0;
}

void EndWindowThreads(WindowThreads* pool)
{
    if (!pool) return;
    AwaitStartedAhead(pool);
    EndStartedThreads(pool);
    free(pool);
}

// Threads for windows of `largestWindow` bytes: the decoders' windows are kept as they are
// only for windows of their size, so that the threads' memory stays what CountWindowThreads
// allowed for them. 0 when one cannot start: then none is left.
static int StartThreadsFor(WindowThreads* pool, int threads, uint32_t largestWindow)
{
    if (pool->started > 0 && pool->windowCapacity != largestWindow) EndStartedThreads(pool);
    pool->windowCapacity = largestWindow;
    while (pool->started < threads &&
           StartWindowThread(&pool->workers[pool->started], &pool->inputs[pool->started], largestWindow))
        pool->started++;
    if (pool->started >= threads) return 1;
    EndStartedThreads(pool);
    return 0;
}

// Before a delta's first window: the first thread has the turn to look.
static void PrepareForSink(WindowThread* workers, int threads, const VcdiffSink* sink)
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
    WindowThreads* pool = (WindowThreads*)parameter;
    StartThreadsFor(pool, pool->aheadThreads, pool->windowCapacity);
    return 0;
}

void StartWindowThreadsAhead(WindowThreads* pool, uint32_t windowLength)
{
    pool->aheadThreads = (int)MostWindowThreads(windowLength);
    pool->windowCapacity = windowLength;
    if (pool->aheadThreads > 1)
        pool->starter = CreateThread(NULL, WINDOW_THREAD_STACK, StartThreadsAhead, pool,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
}

static void GiveWindow(WindowThread* worker, const VcdiffWindow* window)
{
    worker->window = *window;
    SetFlag(&worker->toThread, &worker->given);
}

// Window i is given to thread i mod `threads`; as each is written, its thread is given
// the window `threads` places on. The first fault in the delta's order is the result;
// after it the windows still being decoded are waited for, and nothing more is given.
static VcdiffResult WriteWindowsInOrder(VcdiffScan* scan, WindowThread* workers, int threads,
                                        const VcdiffSink* sink)
{
    VcdiffWindow window;
    VcdiffResult result = VCDIFF_DONE;
    int pending = 0, scanning = 1;
    PrepareForSink(workers, threads, sink);
    while (pending < threads && (scanning = NextVcdiffWindow(scan, &window))) GiveWindow(&workers[pending++], &window);
    for (int next = 0; pending > 0; next = (next + 1) % threads) {
        WindowThread* worker = &workers[next];
        WaitForFlag(&worker->toCaller, &worker->decoded, NULL);
        ClearFlag(&worker->decoded);
        pending--;
        if (result != VCDIFF_DONE) continue;
        if (worker->result != VCDIFF_DONE) {
            result = worker->result;
        } else if (worker->window.targetLength > 0 &&
                   !sink->write(sink->context, worker->target, worker->window.targetLength)) {
            result = VCDIFF_SINK_STOPPED;
        } else if (scanning && (scanning = NextVcdiffWindow(scan, &window))) {
            GiveWindow(worker, &window);
            pending++;
        }
    }
    return result == VCDIFF_DONE ? VcdiffScanResult(scan) : result;
}

VcdiffResult DecodeWindowsOnThreads(WindowThreads* pool, const VcdiffInput* delta, uint64_t resultSize,
                                    const VcdiffSink* sink, const WindowThreadInputs* inputs, int threads,
                                    uint32_t largestWindow)
{
    if (threads <= 1) return DecodeVcdiff(&inputs[0].delta, &inputs[0].base, resultSize, sink);
    AwaitStartedAhead(pool);
    for (int k = 0; k < threads; k++) pool->inputs[k] = inputs[k];
    VcdiffScan* scan = StartVcdiffScan(delta, inputs[0].base.size, resultSize);
    VcdiffResult result = VCDIFF_NO_MEMORY;
    if (scan && StartThreadsFor(pool, threads, largestWindow))
        result = WriteWindowsInOrder(scan, pool->workers, threads, sink);
    if (scan) EndVcdiffScan(scan);
    return result;
}

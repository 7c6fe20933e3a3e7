#include "window_threads.h"

#include "handoff.h"

enum { WINDOW_THREAD_STACK = 256 << 10 };

// A window changes hands by a flag each way (handoff.h): a window takes from a tenth of a
// millisecond (one long copy) to a few, and an event's wake under Wine would cost as much.
struct WindowThread {
    VcdiffDecoder* decoder;
    VcdiffWindow window;          // the window it is given
    const unsigned char* target;  // its bytes, once decoded
    VcdiffResult result;
    HANDLE thread;
    volatile LONG given, decoded, end;
    Waker toThread, toCaller;     // wake it for a window or its end; wake the caller for the window
};

static DWORD WINAPI DecodeGivenWindows(LPVOID parameter)
{
    WindowThread* worker = (WindowThread*)parameter;
    for (;;) {
        WaitForFlag(&worker->toThread, &worker->given, &worker->end);
        if (IsFlagSet(&worker->end)) return 0;
        ClearFlag(&worker->given);
        worker->result = DecodeVcdiffWindow(worker->decoder, &worker->window, &worker->target);
        SetFlag(&worker->toCaller, &worker->decoded);
    }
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
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint32_t threads = WINDOW_THREADS_MEMORY / (*largestWindow + VCDIFF_DECODER_MEMORY);
    if (threads > system.dwNumberOfProcessors - 1) threads = system.dwNumberOfProcessors - 1;
    if (threads > WINDOW_THREADS_MAX) threads = WINDOW_THREADS_MAX;
    if (threads > windows / WINDOWS_PER_THREAD) threads = windows / WINDOWS_PER_THREAD;
    return threads < 1 ? 1 : (int)threads;
}

static int StartWindowThread(WindowThread* worker, const WindowThreadInputs* inputs, uint32_t largestWindow)
{
    worker->decoder = StartVcdiffDecoder(&inputs->delta, &inputs->base, largestWindow);
    if (!worker->decoder || !StartWaker(&worker->toThread) || !StartWaker(&worker->toCaller)) return 0;
    worker->thread = CreateThread(NULL, WINDOW_THREAD_STACK, DecodeGivenWindows, worker,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return worker->thread != NULL;
}

static void EndWindowThread(WindowThread* worker)
{
    if (worker->thread) {
        SetFlag(&worker->toThread, &worker->end);
        WaitForSingleObject(worker->thread, INFINITE);
        CloseHandle(worker->thread);
    }
    EndWaker(&worker->toThread);
    EndWaker(&worker->toCaller);
    EndVcdiffDecoder(worker->decoder);
}

static void GiveWindow(WindowThread* worker, const VcdiffWindow* window)
{
    worker->window = *window;
    SetFlag(&worker->toThread, &worker->given);
}

// Window i is given to thread i mod `threads`; as each is written, its thread is given
// the window `threads` places on. The first fault in the delta's order is the result. A
// thread still decoding when it ends is waited for by EndWindowThread.
static VcdiffResult WriteWindowsInOrder(VcdiffScan* scan, WindowThread* workers, int threads,
                                        const VcdiffSink* sink)
{
    VcdiffWindow window;
    int pending = 0, scanning = 1;
    while (pending < threads && (scanning = NextVcdiffWindow(scan, &window))) GiveWindow(&workers[pending++], &window);
    for (int next = 0; pending > 0; next = (next + 1) % threads) {
        WindowThread* worker = &workers[next];
        WaitForFlag(&worker->toCaller, &worker->decoded, NULL);
        ClearFlag(&worker->decoded);
        pending--;
        if (worker->result != VCDIFF_DONE) return worker->result;
        if (worker->window.targetLength > 0 &&
            !sink->write(sink->context, worker->target, worker->window.targetLength))
            return VCDIFF_SINK_STOPPED;
        if (scanning && (scanning = NextVcdiffWindow(scan, &window))) {
            GiveWindow(worker, &window);
            pending++;
        }
    }
    return VcdiffScanResult(scan);
}

VcdiffResult DecodeWindowsOnThreads(const VcdiffInput* delta, uint64_t resultSize, const VcdiffSink* sink,
                                    const WindowThreadInputs* inputs, int threads, uint32_t largestWindow)
{
    if (threads <= 1) return DecodeVcdiff(&inputs[0].delta, &inputs[0].base, resultSize, sink);
    WindowThread workers[WINDOW_THREADS_MAX] = {};
    VcdiffScan* scan = StartVcdiffScan(delta, inputs[0].base.size, resultSize);
    int started = 0;
    while (scan && started < threads && StartWindowThread(&workers[started], &inputs[started], largestWindow))
        started++;
    VcdiffResult result = VCDIFF_NO_MEMORY;
    if (scan && started == threads) result = WriteWindowsInOrder(scan, workers, threads, sink);
    for (int i = 0; i < threads; i++) EndWindowThread(&workers[i]);
    if (scan) EndVcdiffScan(scan);
    return result;
}

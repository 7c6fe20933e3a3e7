#include "writeback.h"

// How often, in ms, the wait for the last flushes looks for a stop.
enum { STOP_CHECK_INTERVAL = 20 };

// What the flusher does next to the file at `next`: nothing yet, a flush while the copy
// goes on, or the final one.
enum FlushKind { FLUSH_NONE, FLUSH_SOME, FLUSH_WHOLE };

static FlushKind NextFlush(const Writeback* writeback)
{
    if (writeback->stop || writeback->next == writeback->count) return FLUSH_NONE;
    const WritebackFile* entry = &writeback->files[writeback->next];
    if (entry->complete) return FLUSH_WHOLE;
    return entry->written - entry->flushedAt >= WRITEBACK_STEP ? FLUSH_SOME : FLUSH_NONE;
}

static DWORD WINAPI RunFlusher(LPVOID parameter)
{
    Writeback* writeback = (Writeback*)parameter;
    EnterCriticalSection(&writeback->lock);
    while (!writeback->stop) {
        FlushKind kind = NextFlush(writeback);
        if (kind == FLUSH_NONE) {
            LeaveCriticalSection(&writeback->lock);
            WaitForSingleObject(writeback->wake, INFINITE);
            EnterCriticalSection(&writeback->lock);
            continue;
        }
        // Only this thread moves `next` and closes the handles, so the entry stays put
        // while the lock is left for the flush.
        WritebackFile* entry = &writeback->files[writeback->next];
        ULONGLONG flushing = entry->flushedAt = entry->written;
        LeaveCriticalSection(&writeback->lock);
        int ok = FlushFileBuffers(entry->file);
        if (kind == FLUSH_WHOLE) ok = CloseHandle(entry->file) && ok;
        EnterCriticalSection(&writeback->lock);
        if (!ok) entry->failed = 1;
        entry->settledAt = flushing;
        if (kind == FLUSH_WHOLE) {
            entry->file = INVALID_HANDLE_VALUE;
            writeback->next++;
        }
        SetEvent(writeback->settled);
    }
    LeaveCriticalSection(&writeback->lock);
    return 0;
}

int StartWriteback(Writeback* writeback, int capacity, const volatile LONG* stop)
{
    ZeroMemory(writeback, sizeof *writeback);
    writeback->capacity = capacity;
    writeback->stopAsked = stop;
    writeback->files = (WritebackFile*)GlobalAlloc(GPTR, capacity * sizeof(WritebackFile));
    writeback->wake = CreateEventA(NULL, FALSE, FALSE, NULL);
    writeback->settled = CreateEventA(NULL, FALSE, FALSE, NULL);
    InitializeCriticalSection(&writeback->lock);
    if (writeback->files && writeback->wake && writeback->settled)
        writeback->thread = CreateThread(NULL, 0, RunFlusher, writeback, 0, NULL);
    if (writeback->thread) return 1;
    EndWriteback(writeback);
    return 0;
}

int AddWritebackFile(Writeback* writeback, const char* path)
{
    if (writeback->count == writeback->capacity) return 0;
    // Write access, which flushing needs; the copy's handle shares it, and this one shares
    // it back, and reading (a pinned updater's hash threads read the file back). Neither
    // shares deleting.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    EnterCriticalSection(&writeback->lock);
    WritebackFile* entry = &writeback->files[writeback->count++];
    entry->file = file;
    LeaveCriticalSection(&writeback->lock);
    return 1;
}

static int StopAsked(const Writeback* writeback)
{
    return writeback->stopAsked && *writeback->stopAsked;
}

// Bytes written and not yet known to be on disk. Under the lock.
static ULONGLONG Backlog(const Writeback* writeback)
{
    ULONGLONG bytes = 0;
    for (int i = writeback->next; i < writeback->count; i++)
        bytes += writeback->files[i].written - writeback->files[i].settledAt;
    return bytes;
}

// Waits, the lock held on entry and on return, for flushes to finish until `done` says so
// or a stop is asked.
static void WaitForFlushes(Writeback* writeback, int (*done)(const Writeback*))
{
    while (!done(writeback) && !StopAsked(writeback)) {
        LeaveCriticalSection(&writeback->lock);
        WaitForSingleObject(writeback->settled, STOP_CHECK_INTERVAL);
        EnterCriticalSection(&writeback->lock);
    }
}

static int IsCloseEnough(const Writeback* writeback)
{
    return Backlog(writeback) <= WRITEBACK_AHEAD;
}

static int IsAllSettled(const Writeback* writeback)
{
    return writeback->next == writeback->count;
}

void NoteWritten(Writeback* writeback, DWORD bytes)
{
    EnterCriticalSection(&writeback->lock);
    WritebackFile* entry = &writeback->files[writeback->count - 1];
    entry->written += bytes;
    if (entry->written - entry->flushedAt >= WRITEBACK_STEP) SetEvent(writeback->wake);
    WaitForFlushes(writeback, IsCloseEnough);
    LeaveCriticalSection(&writeback->lock);
}

void NoteFileComplete(Writeback* writeback)
{
    EnterCriticalSection(&writeback->lock);
    writeback->files[writeback->count - 1].complete = 1;
    LeaveCriticalSection(&writeback->lock);
    SetEvent(writeback->wake);
}

int FinishWriteback(Writeback* writeback)
{
    EnterCriticalSection(&writeback->lock);
    WaitForFlushes(writeback, IsAllSettled);
    int failed = -1;
    for (int i = writeback->count - 1; i >= 0; i--)
        if (writeback->files[i].failed) failed = i;
    LeaveCriticalSection(&writeback->lock);
    return failed;
}

void EndWriteback(Writeback* writeback)
{
    if (writeback->thread) {
        EnterCriticalSection(&writeback->lock);
        writeback->stop = 1;
        LeaveCriticalSection(&writeback->lock);
        SetEvent(writeback->wake);
        WaitForSingleObject(writeback->thread, INFINITE);
        CloseHandle(writeback->thread);
    }
    for (int i = writeback->next; i < writeback->count; i++) CloseHandle(writeback->files[i].file);
    if (writeback->files) GlobalFree(GlobalHandle(writeback->files));
    if (writeback->wake) CloseHandle(writeback->wake);
    if (writeback->settled) CloseHandle(writeback->settled);
    DeleteCriticalSection(&writeback->lock);
    ZeroMemory(writeback, sizeof *writeback);
}

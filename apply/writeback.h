// Gets the new files' bytes to disk while they are still being written, so that the wait
// before the first rename finds little left to write. A thread of its own flushes each
// temporary file through a second handle every WRITEBACK_STEP bytes the copy has written,
// and flushes it whole once the copy has finished it, while the copy goes on with the next
// file. The copy waits for a flush only when it has got WRITEBACK_AHEAD bytes ahead of
// the disk; it never flushes itself: on Windows, synchronous I/O on one handle is
// serialized, so a flush through the copying handle would hold up its writes.
#pragma once
#include <windows.h>

// Bytes written between two flushes of one file: few flushes, and little left for the last.
// The power-cut tests build an updater with a smaller one (tests/CMakeLists.txt), so that
// their small files pass several.
#ifndef WRITEBACK_STEP
#define WRITEBACK_STEP (32 << 20)
#endif
// Bytes the copy may have written past what is known to be on disk. It bounds what a flush
// under way has to write: after a stop, the process ends only once that flush has, and
// on a slow disk the cache would otherwise fill with bytes a stop throws away.
enum { WRITEBACK_AHEAD = 2 * WRITEBACK_STEP };

struct WritebackFile {
    HANDLE file;          // the flusher's own handle, until the file is flushed whole
    ULONGLONG written;    // bytes the copy has written so far
    ULONGLONG flushedAt;  // `written` when the last flush began
    ULONGLONG settledAt;  // `written` when the last finished flush began: on disk
    int complete;         // the copy has written all of it
    int failed;           // a flush of it failed
};

struct Writeback {
    HANDLE thread;
    HANDLE wake;     // auto-reset: the copy has news, or a stop
    HANDLE settled;  // auto-reset: a flush finished
    const volatile LONG* stopAsked;  // nonzero: no more waiting for flushes
    CRITICAL_SECTION lock;
    WritebackFile* files;
    int capacity;
    int count;  // files added
    int next;   // the first file not yet flushed whole
    int stop;
};

// Starts the flusher for up to `capacity` files; `stop` (may be null), once nonzero, ends
// every wait for it. 0 when it cannot.
int StartWriteback(Writeback* writeback, int capacity, const volatile LONG* stop);
// Hands the flusher the next file, which the copy has just created sharing write access.
// 0 when the second handle cannot be opened.
int AddWritebackFile(Writeback* writeback, const char* path);
// The copy wrote `bytes` more to the last file added. Returns once the copy is no more than
// WRITEBACK_AHEAD bytes ahead of the disk, or at a stop.
void NoteWritten(Writeback* writeback, DWORD bytes);
// The copy wrote all of the last file added, and closed its own handle.
void NoteFileComplete(Writeback* writeback);
// Waits until every file added is flushed whole, or until a stop. Returns the index of the
// first file a flush failed on, else -1.
int FinishWriteback(Writeback* writeback);
// Ends the flusher (after the flush it may be in) and closes its handles: after it, every
// temporary file can be removed or renamed.
void EndWriteback(Writeback* writeback);

// Gets the new files' bytes to disk while they are still being written, so that the wait
// before the first rename finds little left to write. A thread of its own flushes each
// temporary file through a second handle every WRITEBACK_STEP bytes the copy has written,
// and flushes it whole once the copy has finished it, while the copy goes on with the next
// file. The copy never waits for a flush: on Windows, synchronous I/O on one handle is
// serialized, so a flush through the copying handle would hold up its writes.
#pragma once
#include <windows.h>

// Bytes written between two flushes of one file: few flushes, and little left for the last.
enum { WRITEBACK_STEP = 32 << 20 };

struct WritebackFile {
    HANDLE file;          // the flusher's own handle, until the file is flushed whole
    ULONGLONG written;    // bytes the copy has written so far
    ULONGLONG flushedAt;  // `written` when the last flush began
    int complete;         // the copy has written all of it
    int failed;           // a flush of it failed
};

struct Writeback {
    HANDLE thread;
    HANDLE wake;     // auto-reset: the copy has news, or a stop
    HANDLE settled;  // auto-reset: a file was flushed whole
    CRITICAL_SECTION lock;
    WritebackFile* files;
    int capacity;
    int count;  // files added
    int next;   // the first file not yet flushed whole
    int stop;
};

// Starts the flusher for up to `capacity` files. 0 when it cannot.
int StartWriteback(Writeback* writeback, int capacity);
// Hands the flusher the next file, which the copy has just created sharing write access.
// 0 when the second handle cannot be opened.
int AddWritebackFile(Writeback* writeback, const char* path);
// The copy wrote `bytes` more to the last file added.
void NoteWritten(Writeback* writeback, DWORD bytes);
// The copy wrote all of the last file added, and closed its own handle.
void NoteFileComplete(Writeback* writeback);
// Waits until every file added is flushed whole, or until `stop` (if given) is set.
// Returns the index of the first file a flush failed on, else -1.
int FinishWriteback(Writeback* writeback, const volatile LONG* stop);
// Ends the flusher (after the flush it may be in) and closes its handles: after it, every
// temporary file can be removed or renamed.
void EndWriteback(Writeback* writeback);

// The new bytes of one file on their way to its temporary file, from whichever producer
// makes them (the copy of a source, or a decoder): the producer fills the piece buffer it
// is given and hands it back. Each piece is then written to the file, counted for the
// flusher (writeback.h) and in the update's progress, and hashed against the file's pin on
// a thread of its own while the producer fills the other buffer: the hash never holds up
// the copy. Owns the two piece buffers and the hashing thread, for one update; takes one
// file at a time. The producer's thread alone calls these.
#pragma once
#include <windows.h>

#include "source/release_pin.h"
#include "writeback.h"

// Bytes in one piece. Fixed, so memory does not grow with the files; the size was chosen
// with bench/ (which builds it with other sizes to compare).
#ifndef COPY_BUFFER_SIZE
#define COPY_BUFFER_SIZE (1024 * 1024)
#endif

// How a producer's file ended: whole, stopped, its source failed or was not the bytes it
// should be, or the temporary file could not be written.
enum CopyResult { COPY_DONE, COPY_STOPPED, COPY_READ_FAILED, COPY_WRITE_FAILED };

struct PieceOutput {
    unsigned char* buffers[2];
    int filling;               // the buffer the producer has
    HANDLE hasher;             // the hashing thread
    HANDLE hashWake;           // auto-reset: a piece to hash, or the end, for a sleeping hasher
    volatile LONG asleep;      // 1 while the hasher sleeps on hashWake, or is about to
    volatile LONG hashing;     // 1 from the hand-over until the piece is hashed
    volatile LONG ending;
    const unsigned char* hashBytes;
    DWORD hashCount;
    ReleaseHash* hash;         // the file's, null when it has no pin
    HANDLE file;               // the file being written
    Writeback* writeback;
    volatile LONG64* written;  // the update's bytes written, of all its files
};

// Ready for an update whose files the flusher `writeback` takes; `written` counts every
// byte written (read it with InterlockedCompareExchange64). 0 when it cannot start.
int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written);
// The next file: written through `file`, hashed against `pin` (null: none).
void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin);
// The buffer to fill, COPY_BUFFER_SIZE bytes; free until it is handed to WritePiece.
unsigned char* PieceBuffer(PieceOutput* output);
// Writes the first `count` bytes of the buffer PieceBuffer gave. 0 when the write failed.
int WritePiece(PieceOutput* output, DWORD count);
// Waits for the last piece's hash. 1 when the file's bytes are its pin's, or it has none.
int EndPieceFile(PieceOutput* output);
// Ends the hashing thread and frees the buffers.
void EndPieceOutput(PieceOutput* output);

// The new bytes of one file on their way to its temporary file, from whichever producer
// makes them (the copy of a source, or a decoder): the producer fills the piece buffer it
// is given and hands it back, or hands over bytes it holds itself (a decoded window). Each
// piece is then written to the file, hashed against the
// file's pin, and counted for the flusher (writeback.h) and in the update's progress; a
// file's last piece counts in the progress only once the file is found to be the bytes it
// should be, so that a file found wrong leaves the progress short of its end. The
// hash is taken here, on the producer's thread, while the piece is hot in the cache:
// handed to a thread of its own it cost more than it saved (under Wine, a wake is a round
// trip to its server; bench/ measured both). Owns the piece buffer, for one update; takes
// one file at a time.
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
    unsigned char* buffer;
    ReleaseHash* hash;         // the file's, null when it has no pin
    HANDLE file;               // the file being written
    Writeback* writeback;
    volatile LONG64* written;  // the update's bytes written, of all its files
    DWORD heldBack;            // the last piece written, not yet in `written`
};

// Ready for an update whose files the flusher `writeback` takes; `written` counts every
// byte written, a file's last piece once EndPieceFile has found the file right (read it
// with InterlockedCompareExchange64). 0 when it cannot start.
int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written);
// The next file: written through `file`, hashed against `pin` (null: none).
void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin);
// The buffer to fill, COPY_BUFFER_SIZE bytes.
unsigned char* PieceBuffer(PieceOutput* output);
// Writes the first `count` bytes of the buffer PieceBuffer gave. 0 when the write failed.
int WritePiece(PieceOutput* output, DWORD count);
// Writes `count` bytes the producer holds in memory of its own, as WritePiece writes a
// piece, without a copy into the piece buffer. 0 when the write failed.
int WriteHeldPiece(PieceOutput* output, const unsigned char* bytes, DWORD count);
// 1 when the file's bytes are its pin's, or it has none.
int EndPieceFile(PieceOutput* output);
// Frees the buffer.
void EndPieceOutput(PieceOutput* output);

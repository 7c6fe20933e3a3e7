// The new bytes of one file on their way to its temporary file, from whichever producer
// makes them (the copy of a source, or a decoder): the producer fills the piece buffer it
// is given and hands it back, or hands over bytes it holds itself (a decoded segment), which
// it has checked first. Each piece is then written to the file, checked, and counted for
// the flusher (writeback.h) and in the update's progress; a file's last piece counts in the
// progress only once the file is found to be the bytes it should be, so that a file found
// wrong leaves the progress short of its end. A pinned updater's files are checked against
// their pins by the hash threads (pin_hashers.h), which read back what was written, and the
// verdicts come once every file is written. A delta's result in an unpinned updater is
// checked against its header's XXH3-128 here, while its bytes are hot in the cache: by the
// thread that decoded them, beside the writes of the segments before (hashed on the thread
// that wrote them, the hash took up to a tenth of LibreOffice's and OpenJDK's delta
// updates). Owns the piece buffer, for one update; takes one file at a time.
#pragma once
#include <windows.h>

#include "pin_hashers.h"
#include "source/release_pin.h"
#include "writeback.h"

// How a producer's file ended: whole, stopped, its source failed or was not the bytes it
// should be, the temporary file could not be written, the game file a delta's result is
// made from could not be opened or read (another program took it), or it is not the
// delta's base.
enum CopyResult { COPY_DONE, COPY_STOPPED, COPY_SOURCE_DAMAGED, COPY_WRITE_FAILED, COPY_BASE_FAILED,
                  COPY_BASE_DIFFERS };

struct PieceOutput {
    unsigned char* buffer;     // the one piece buffer
    int pinned;                // the hash threads run, and take every file's pieces
    PinHashers hashers;
    ReleaseHash* hash;         // the file's XXH3-128 check, null when it has none
    HANDLE file;               // the file being written
    Writeback* writeback;
    volatile LONG64* written;  // the update's bytes written, of all its files
    DWORD heldBack;            // the last piece written, not yet in `written`
    LONG64 awaitingVerdicts;   // the pinned files' last pieces, counted once all are right
};

// Ready for an update of up to `files` files whose flusher is `writeback`; `written` counts
// every byte written, a file's last piece once the file is found right (read it with
// InterlockedCompareExchange64). With `pins` holding any pin, the hash threads start. 0
// when it cannot start.
int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written,
                     const ReleasePin* pins, int files);
// The next file: written through `file`, checked against its release pin `pin` (null: none;
// where StartPieceOutput was given the pins, every file has one, and `file` shares reading
// and writing, for the hash threads' handles).
void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin);
// The next file, checked here against the XXH3-128 of `resultPin` (a delta's header): its
// bytes come held, through CheckHeldBytes and WriteHeldPiece.
void BeginPieceFileForXxh3(PieceOutput* output, HANDLE file, const ReleasePin* resultPin);
// The buffer to fill, COPY_BUFFER_SIZE bytes.
unsigned char* PieceBuffer(PieceOutput* output);
// Writes the first `count` bytes of the buffer PieceBuffer gave. 0 when the write failed.
int WritePiece(PieceOutput* output, DWORD count);
// Checks `count` bytes the producer holds in memory of its own, the file's next: adds them
// to its XXH3-128 (a pinned file's are hashed once written instead). From any thread, one call at a time,
// in the file's order, each before WriteHeldPiece writes those bytes.
void CheckHeldBytes(PieceOutput* output, const unsigned char* bytes, DWORD count);
// Writes `count` bytes the producer holds, as WritePiece writes a piece, without a copy
// into the piece buffer. 0 when the write failed.
int WriteHeldPiece(PieceOutput* output, const unsigned char* bytes, DWORD count);
// 1 unless the file's bytes are known not to be its XXH3-128's. A release pin's verdict
// comes from FinishPieceOutput.
int EndPieceFile(PieceOutput* output);
// Waits for the hash threads' verdicts: the number (from 0, in the order they were begun)
// of the first file whose bytes are not its pin's, else -1 (and the files' last pieces
// are counted).
int FinishPieceOutput(PieceOutput* output);
// Ends the hash threads, frees the buffers.
void EndPieceOutput(PieceOutput* output);

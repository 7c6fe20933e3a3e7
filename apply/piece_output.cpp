/*
 * Writes a file's pieces in order, passes each written piece on to the hash threads when there are
 * pins, and tells the flusher of it. The progress runs one piece behind the writes: a piece's size
 * waits in `heldBack` until the next write succeeds or the file ends. Files go through one after
 * another, between StartPieceOutput and EndPieceOutput, and FinishPieceOutput settles the pinned
 * ones.
 */
#include "piece_output.h"

int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written,
                     const ReleasePin* pins, int files)
{
    ZeroMemory(output, sizeof *output);
    output->writeback = writeback;
    output->written = written;
    output->pinned = HasReleasePins(pins);
    output->buffer = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    if (!output->buffer) return 0;
    // When the hash threads fail to start, the buffer stays allocated until EndPieceOutput frees
    // it.
    return !output->pinned || StartPinHashers(&output->hashers, files);
}

void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin)
{
    output->file = file;
    output->hash = NULL;
    output->heldBack = 0;
    if (output->pinned) BeginHashedFile(&output->hashers, file, pin);
}

void BeginPieceFileForXxh3(PieceOutput* output, HANDLE file, const ReleasePin* resultPin)
{
    output->file = file;
    output->hash = StartReleaseHash(resultPin);
    output->heldBack = 0;
}

unsigned char* PieceBuffer(PieceOutput* output)
{
    return output->buffer;
}

static int WriteBytes(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    DWORD written = 0;
    // A short write fails too, before the hash threads, the flusher or the progress hear of the
    // piece.
    if (!WriteFile(output->file, bytes, count, &written, NULL) || written != count) return 0;
    if (output->pinned) HandOverWritten(&output->hashers, written);
    NoteWritten(output->writeback, written);
    // Counts the piece before this one: after writes of 100, 100 and 40 bytes, 200 are counted and
    // 40 held back.
    InterlockedExchangeAdd64(output->written, output->heldBack);
    output->heldBack = written;
    return 1;
}

void CheckHeldBytes(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    // A pinned file's bytes are read back and hashed once written.
    if (!output->pinned) AddReleaseBytes(output->hash, bytes, count);
}

int WriteHeldPiece(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    return WriteBytes(output, bytes, count);
}

int WritePiece(PieceOutput* output, DWORD count)
{
    return WriteBytes(output, output->buffer, count);
}

int EndPieceFile(PieceOutput* output)
{
    int right = HasPinnedHash(output->hash);
    if (output->pinned) {
        EndHashedFile(&output->hashers);
        // No verdict exists yet, so the last piece joins those of the earlier files.
        output->awaitingVerdicts += output->heldBack;
    } else if (right) {
        InterlockedExchangeAdd64(output->written, output->heldBack);
    }
    output->heldBack = 0;
    return right;
}

int FinishPieceOutput(PieceOutput* output)
{
    if (!output->pinned) return -1;
    int damaged = FinishPinHashers(&output->hashers);
    // One damaged file keeps the last pieces of all the pinned files uncounted.
    if (damaged < 0) InterlockedExchangeAdd64(output->written, output->awaitingVerdicts);
    return damaged;
}

void EndPieceOutput(PieceOutput* output)
{
    if (output->pinned) EndPinHashers(&output->hashers);
    if (output->buffer) GlobalFree(output->buffer);
    ZeroMemory(output, sizeof *output);
}

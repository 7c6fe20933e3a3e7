#include "piece_output.h"

int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written,
                     const ReleasePin* pins, int files)
{
    ZeroMemory(output, sizeof *output);
    output->writeback = writeback;
    output->written = written;
    output->pinned = HasReleasePins(pins);
    if (output->pinned) return StartPinHashers(&output->hashers, files);
    output->buffer = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    return output->buffer != NULL;
}

void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin)
{
    output->file = file;
    output->hash = NULL;
    output->heldBack = 0;
    if (output->pinned) BeginHashedFile(&output->hashers, pin);
}

void BeginPieceFileForXxh3(PieceOutput* output, HANDLE file, const ReleasePin* resultPin)
{
    output->file = file;
    output->hash = StartReleaseHash(resultPin);
    output->heldBack = 0;
}

unsigned char* PieceBuffer(PieceOutput* output)
{
    return output->pinned ? NextHashPiece(&output->hashers) : output->buffer;
}

static int WriteBytes(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    DWORD written = 0;
    if (!WriteFile(output->file, bytes, count, &written, NULL) || written != count) return 0;
    NoteWritten(output->writeback, written);
    InterlockedExchangeAdd64(output->written, output->heldBack);
    output->heldBack = written;
    return 1;
}

void CheckHeldBytes(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    if (output->pinned) CopyIntoHashPieces(&output->hashers, bytes, count);
    else AddReleaseBytes(output->hash, bytes, count);
}

int WriteHeldPiece(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    return WriteBytes(output, bytes, count);
}

int WritePiece(PieceOutput* output, DWORD count)
{
    if (!output->pinned) return WriteBytes(output, output->buffer, count);
    if (!WriteBytes(output, NextHashPiece(&output->hashers), count)) return 0;
    FillHashPiece(&output->hashers, count);
    return 1;
}

int EndPieceFile(PieceOutput* output)
{
    int right = HasPinnedHash(output->hash);
    if (output->pinned) {
        EndHashedFile(&output->hashers);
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
    if (damaged < 0) InterlockedExchangeAdd64(output->written, output->awaitingVerdicts);
    return damaged;
}

void EndPieceOutput(PieceOutput* output)
{
    if (output->pinned) EndPinHashers(&output->hashers);
    if (output->buffer) GlobalFree(output->buffer);
    ZeroMemory(output, sizeof *output);
}

#include "piece_output.h"

int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written)
{
    ZeroMemory(output, sizeof *output);
    output->writeback = writeback;
    output->written = written;
    output->buffer = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    return output->buffer != NULL;
}

void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin)
{
    output->file = file;
    output->hash = StartReleaseHash(pin);
    output->heldBack = 0;
}

unsigned char* PieceBuffer(PieceOutput* output)
{
    return output->buffer;
}

int WriteHeldPiece(PieceOutput* output, const unsigned char* bytes, DWORD count)
{
    DWORD written = 0;
    if (!WriteFile(output->file, bytes, count, &written, NULL) || written != count) return 0;
    AddReleaseBytes(output->hash, bytes, count);
    NoteWritten(output->writeback, written);
    InterlockedExchangeAdd64(output->written, output->heldBack);
    output->heldBack = written;
    return 1;
}

int WritePiece(PieceOutput* output, DWORD count)
{
    return WriteHeldPiece(output, output->buffer, count);
}

int EndPieceFile(PieceOutput* output)
{
    int right = HasPinnedHash(output->hash);
    if (right) InterlockedExchangeAdd64(output->written, output->heldBack);
    output->heldBack = 0;
    return right;
}

void EndPieceOutput(PieceOutput* output)
{
    if (output->buffer) GlobalFree(output->buffer);
    ZeroMemory(output, sizeof *output);
}

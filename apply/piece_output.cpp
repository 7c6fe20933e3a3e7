#include "piece_output.h"

static DWORD WINAPI RunHasher(LPVOID parameter)
{
    PieceOutput* output = (PieceOutput*)parameter;
    for (;;) {
        WaitForSingleObject(output->hashWake, INFINITE);
        if (output->ending) return 0;
        if (!output->hashing) continue;
        AddReleaseBytes(output->hash, output->hashBytes, output->hashCount);
        InterlockedExchange(&output->hashing, 0);
        SetEvent(output->hashDone);
    }
}

// Hashing one piece takes far less than reading and writing one, so this seldom waits.
static void WaitForHash(PieceOutput* output)
{
    while (InterlockedCompareExchange(&output->hashing, 0, 0))
        WaitForSingleObject(output->hashDone, INFINITE);
}

int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written)
{
    ZeroMemory(output, sizeof *output);
    output->writeback = writeback;
    output->written = written;
    for (int i = 0; i < 2; i++)
        output->buffers[i] = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    output->hashWake = CreateEventA(NULL, FALSE, FALSE, NULL);
    output->hashDone = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (output->buffers[0] && output->buffers[1] && output->hashWake && output->hashDone)
        output->hasher = CreateThread(NULL, 64 << 10, RunHasher, output,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (output->hasher) return 1;
    EndPieceOutput(output);
    return 0;
}

void BeginPieceFile(PieceOutput* output, HANDLE file, const ReleasePin* pin)
{
    output->file = file;
    output->hash = StartReleaseHash(pin);
}

unsigned char* PieceBuffer(PieceOutput* output)
{
    return output->buffers[output->filling];
}

int WritePiece(PieceOutput* output, DWORD count)
{
    const unsigned char* piece = output->buffers[output->filling];
    DWORD written = 0;
    if (!WriteFile(output->file, piece, count, &written, NULL) || written != count) return 0;
    NoteWritten(output->writeback, written);
    InterlockedExchangeAdd64(output->written, written);
    if (!output->hash) return 1;
    // The other buffer is free once its piece is hashed; this one goes to the hasher.
    WaitForHash(output);
    output->hashBytes = piece;
    output->hashCount = count;
    InterlockedExchange(&output->hashing, 1);
    SetEvent(output->hashWake);
    output->filling ^= 1;
    return 1;
}

int EndPieceFile(PieceOutput* output)
{
    WaitForHash(output);
    return HasPinnedHash(output->hash);
}

void EndPieceOutput(PieceOutput* output)
{
    if (output->hasher) {
        WaitForHash(output);
        InterlockedExchange(&output->ending, 1);
        SetEvent(output->hashWake);
        WaitForSingleObject(output->hasher, INFINITE);
        CloseHandle(output->hasher);
    }
    for (int i = 0; i < 2; i++)
        if (output->buffers[i]) GlobalFree(output->buffers[i]);
    if (output->hashWake) CloseHandle(output->hashWake);
    if (output->hashDone) CloseHandle(output->hashDone);
    ZeroMemory(output, sizeof *output);
}

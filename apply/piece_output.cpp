#include "piece_output.h"

// How long the hasher looks for the next piece before it sleeps, in ms: pieces come far
// more often than this while the copy runs, and a wake through the event costs more than a
// piece takes to hash (under Wine, a round trip to its server each way).
enum { HASHER_SPIN = 20 };

static int HasWork(PieceOutput* output)
{
    return InterlockedCompareExchange(&output->hashing, 0, 0) ||
           InterlockedCompareExchange(&output->ending, 0, 0);
}

// Sleeps only after saying so, and looks once more after that: a piece handed over in
// between finds `asleep` set, and wakes it.
static void WaitForWork(PieceOutput* output)
{
    for (DWORD start = GetTickCount(); !HasWork(output);) {
        if (GetTickCount() - start < HASHER_SPIN) {
            SwitchToThread();
            continue;
        }
        InterlockedExchange(&output->asleep, 1);
        if (!HasWork(output)) WaitForSingleObject(output->hashWake, INFINITE);
        InterlockedExchange(&output->asleep, 0);
        start = GetTickCount();
    }
}

static DWORD WINAPI RunHasher(LPVOID parameter)
{
    PieceOutput* output = (PieceOutput*)parameter;
    for (;;) {
        WaitForWork(output);
        if (InterlockedCompareExchange(&output->ending, 0, 0)) return 0;
        AddReleaseBytes(output->hash, output->hashBytes, output->hashCount);
        InterlockedExchange(&output->hashing, 0);
    }
}

static void HandToHasher(PieceOutput* output)
{
    if (InterlockedCompareExchange(&output->asleep, 0, 0)) SetEvent(output->hashWake);
}

// Hashing one piece takes far less than reading and writing one, so this seldom waits.
static void WaitForHash(PieceOutput* output)
{
    while (InterlockedCompareExchange(&output->hashing, 0, 0)) SwitchToThread();
}

int StartPieceOutput(PieceOutput* output, Writeback* writeback, volatile LONG64* written)
{
    ZeroMemory(output, sizeof *output);
    output->writeback = writeback;
    output->written = written;
    for (int i = 0; i < 2; i++)
        output->buffers[i] = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    output->hashWake = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (output->buffers[0] && output->buffers[1] && output->hashWake)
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
    HandToHasher(output);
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
        HandToHasher(output);
        WaitForSingleObject(output->hasher, INFINITE);
        CloseHandle(output->hasher);
    }
    for (int i = 0; i < 2; i++)
        if (output->buffers[i]) GlobalFree(output->buffers[i]);
    if (output->hashWake) CloseHandle(output->hashWake);
    ZeroMemory(output, sizeof *output);
}

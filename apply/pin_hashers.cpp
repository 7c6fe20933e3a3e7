#include "pin_hashers.h"

#include <string.h>

#include "source/source_stream.h"

static_assert((COPY_BUFFER_SIZE & (COPY_BUFFER_SIZE - 1)) == 0 && COPY_BUFFER_SIZE >= 1024 &&
                  COPY_BUFFER_SIZE <= (1 << 20),
              "a piece is a power of two of 1 KiB to 1 MiB: a subtree of BLAKE3's tree");

// Yields a thread takes, looking for work, before it sleeps: a piece comes every fraction
// of a millisecond while the copy runs from the cache, and a yield costs no server call.
enum { HASH_YIELDS = 1000 };
// The chaining values of a piece's chunks take 32 KiB of a thread's stack.
enum { HASH_THREAD_STACK = 256 << 10 };

static LONG Read(volatile LONG* value)
{
    return InterlockedCompareExchange(value, 0, 0);
}

// The next piece handed over, or -1 once the threads are to end.
static LONG ClaimPiece(PinHashers* hashers)
{
    for (int yields = 0;;) {
        if (Read(&hashers->quit)) return -1;
        LONG claimed = Read(&hashers->claimed);
        if (claimed < Read(&hashers->handed)) {
            if (InterlockedCompareExchange(&hashers->claimed, claimed + 1, claimed) == claimed) return claimed;
            continue;
        }
        if (yields++ < HASH_YIELDS) {
            SwitchToThread();
            continue;
        }
        // Counted as asleep before the last look: either this thread sees a piece handed
        // after it, or the copy sees it asleep and wakes it.
        InterlockedIncrement(&hashers->sleepers);
        if (Read(&hashers->claimed) >= Read(&hashers->handed) && !Read(&hashers->quit))
            WaitForSingleObject(hashers->work, INFINITE);
        InterlockedDecrement(&hashers->sleepers);
        yields = 0;
    }
}

static void HashOnePiece(const HashPiece* piece, HashedFile* file)
{
    unsigned char* value = file->values + piece->index * PIN_DIGEST_SIZE;
    if (file->pin->size <= COPY_BUFFER_SIZE) DigestWholeBytes(piece->bytes, piece->count, value);
    else HashPinPiece(piece->bytes, piece->count, (uint64_t)piece->index * COPY_BUFFER_SIZE, value);
}

static DWORD WINAPI HashPieces(LPVOID parameter)
{
    PinHashers* hashers = (PinHashers*)parameter;
    for (LONG ticket; (ticket = ClaimPiece(hashers)) >= 0;) {
        HashPiece* piece = &hashers->pieces[ticket % HASH_PIECES];
        HashOnePiece(piece, &hashers->files[piece->file]);
        InterlockedExchange(&piece->full, 0);
        if (Read(&hashers->copyWaits)) SetEvent(hashers->freed);
    }
    return 0;
}

// Wakes as many sleeping threads as there are pieces waiting, once at least `least` wait:
// one call, however many it wakes.
static void WakeFor(PinHashers* hashers, LONG least)
{
    LONG waiting = Read(&hashers->handed) - Read(&hashers->claimed);
    LONG sleepers = Read(&hashers->sleepers);
    if (waiting < least || sleepers == 0) return;
    ReleaseSemaphore(hashers->work, waiting < sleepers ? waiting : sleepers, NULL);
    hashers->wakes++;
}

// Returns once `piece` is hashed. Whatever waits is given to the threads first.
static void WaitUntilFree(PinHashers* hashers, HashPiece* piece)
{
    if (!Read(&piece->full)) return;
    WakeFor(hashers, 1);
    for (int yields = 0; Read(&piece->full); yields++) {
        if (yields < HASH_YIELDS) {
            SwitchToThread();
            continue;
        }
        InterlockedExchange(&hashers->copyWaits, 1);
        if (Read(&piece->full)) WaitForSingleObject(hashers->freed, INFINITE);
        InterlockedExchange(&hashers->copyWaits, 0);
    }
}

static int ThreadsToStart()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    int threads = (int)system.dwNumberOfProcessors - 1;
    return threads < 1 ? 1 : threads > HASH_THREADS_MAX ? HASH_THREADS_MAX : threads;
}

int StartPinHashers(PinHashers* hashers, int capacity)
{
    ZeroMemory(hashers, sizeof *hashers);
    hashers->capacity = capacity;
    hashers->files = (HashedFile*)GlobalAlloc(GPTR, capacity * sizeof(HashedFile));
    hashers->ring = (unsigned char*)GlobalAlloc(GMEM_FIXED, HASH_PIECES * COPY_BUFFER_SIZE);
    // 128 KiB a file, of which a file uses 32 bytes a piece.
    hashers->values = (unsigned char*)GlobalAlloc(GMEM_FIXED, (size_t)capacity * MAX_HASHED_PIECES * PIN_DIGEST_SIZE);
    hashers->work = CreateSemaphoreA(NULL, 0, MAXLONG, NULL);
    hashers->freed = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (!hashers->files || !hashers->ring || !hashers->values || !hashers->work || !hashers->freed) return 0;
    for (int i = 0; i < HASH_PIECES; i++) hashers->pieces[i].bytes = hashers->ring + i * COPY_BUFFER_SIZE;
    for (int wanted = ThreadsToStart(); hashers->threadCount < wanted; hashers->threadCount++) {
        HANDLE thread = CreateThread(NULL, HASH_THREAD_STACK, HashPieces, hashers,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (!thread) break;
        hashers->threads[hashers->threadCount] = thread;
    }
    return hashers->threadCount > 0;
}

void BeginHashedFile(PinHashers* hashers, const ReleasePin* pin)
{
    HashedFile* file = &hashers->files[hashers->count];
    file->pin = pin;
    file->values = hashers->values + (size_t)hashers->count * MAX_HASHED_PIECES * PIN_DIGEST_SIZE;
    hashers->count++;
    hashers->filled = 0;
}

unsigned char* NextHashPiece(PinHashers* hashers)
{
    HashPiece* piece = &hashers->pieces[Read(&hashers->handed) % HASH_PIECES];
    WaitUntilFree(hashers, piece);
    return piece->bytes;
}

// Hands over the next piece with `count` bytes of the last file begun, and wakes threads
// once a batch waits. A piece the pin cannot take marks the file instead and stays free.
static void HandOver(PinHashers* hashers, DWORD count)
{
    hashers->filled = 0;
    if (count == 0) return;
    HashedFile* file = &hashers->files[hashers->count - 1];
    if (file->bytes % COPY_BUFFER_SIZE || count > file->pin->size - file->bytes) {
        file->broken = 1;
        return;
    }
    HashPiece* piece = &hashers->pieces[Read(&hashers->handed) % HASH_PIECES];
    piece->count = count;
    piece->file = hashers->count - 1;
    piece->index = file->pieces++;
    file->bytes += count;
    InterlockedExchange(&piece->full, 1);
    InterlockedIncrement(&hashers->handed);
    WakeFor(hashers, HASH_BATCH);
}

void FillHashPiece(PinHashers* hashers, DWORD count)
{
    HandOver(hashers, count);
}

void CopyIntoHashPieces(PinHashers* hashers, const unsigned char* bytes, DWORD count)
{
    while (count > 0) {
        DWORD take = COPY_BUFFER_SIZE - hashers->filled;
        if (take > count) take = count;
        memcpy(NextHashPiece(hashers) + hashers->filled, bytes, take);
        hashers->filled += take;
        bytes += take;
        count -= take;
        if (hashers->filled == COPY_BUFFER_SIZE) HandOver(hashers, COPY_BUFFER_SIZE);
    }
}

void EndHashedFile(PinHashers* hashers)
{
    HandOver(hashers, hashers->filled);
    WakeFor(hashers, 1);
}

// 1 when the file's pieces, all hashed, give its pin's size and digest.
static int IsPinnedFile(HashedFile* file)
{
    if (file->broken || file->bytes != file->pin->size) return 0;
    unsigned char digest[PIN_DIGEST_SIZE];
    if (file->pieces == 0) DigestWholeBytes(NULL, 0, digest);
    else if (file->pieces == 1) memcpy(digest, file->values, PIN_DIGEST_SIZE);
    else DigestFromPieces(file->values, file->pieces, digest);
    return memcmp(digest, file->pin->blake3, PIN_DIGEST_SIZE) == 0;
}

int FinishPinHashers(PinHashers* hashers)
{
    for (int i = 0; i < HASH_PIECES; i++) WaitUntilFree(hashers, &hashers->pieces[i]);
    for (int i = 0; i < hashers->count; i++)
        if (!IsPinnedFile(&hashers->files[i])) return i;
    return -1;
}

void EndPinHashers(PinHashers* hashers)
{
    InterlockedExchange(&hashers->quit, 1);
    if (hashers->threadCount) ReleaseSemaphore(hashers->work, hashers->threadCount, NULL);
    for (int i = 0; i < hashers->threadCount; i++) {
        WaitForSingleObject(hashers->threads[i], INFINITE);
        CloseHandle(hashers->threads[i]);
    }
    if (hashers->work) CloseHandle(hashers->work);
    if (hashers->freed) CloseHandle(hashers->freed);
    if (hashers->values) GlobalFree(hashers->values);
    if (hashers->files) GlobalFree(hashers->files);
    if (hashers->ring) GlobalFree(hashers->ring);
    ZeroMemory(hashers, sizeof *hashers);
}

// Reads the whole of `file` into the hashers' ring, a piece at a time. 0 on a failed read
// or a stop.
static int GiveStream(PinHashers* hashers, SourceStream* file, const volatile LONG* stop)
{
    for (DWORD left = GetSourceStreamSize(file); left > 0; left -= file->transferred) {
        if (*stop || !ReadSourceStream(file, NextHashPiece(hashers), COPY_BUFFER_SIZE) ||
            !IsLastReadComplete(file))
            return 0;
        FillHashPiece(hashers, file->transferred);
    }
    return 1;
}

int IsPinnedFileOnDisk(const char* path, const ReleasePin* pin, const volatile LONG* stop)
{
    SourceStream* file = OpenFileStream(path);
    if (!file) return 0;
    PinHashers hashers;
    int pinned = StartPinHashers(&hashers, 1);
    if (pinned) {
        BeginHashedFile(&hashers, pin);
        pinned = GiveStream(&hashers, file, stop);
        EndHashedFile(&hashers);
        pinned = pinned && FinishPinHashers(&hashers) < 0;
    }
    EndPinHashers(&hashers);
    CloseSourceStream(file);
    return pinned;
}

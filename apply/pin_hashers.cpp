#include "pin_hashers.h"

#include <stddef.h>
#include <string.h>

static_assert((COPY_BUFFER_SIZE & (COPY_BUFFER_SIZE - 1)) == 0 && COPY_BUFFER_SIZE >= 1024 &&
                  COPY_BUFFER_SIZE <= (1 << 20),
              "a piece is a power of two of 1 KiB to 1 MiB: a subtree of BLAKE3's tree");

// Yields a thread takes, looking for work, before it naps: a piece comes every fraction of a
// millisecond while the copy runs from the cache. A nap is a millisecond's Sleep, after
// which it looks again: nobody has to wake it, so the copy makes no call for the hash.
enum { HASH_YIELDS = 200, HASH_NAP_MS = 1 };
// The chaining values of a piece's chunks take 32 KiB of a thread's stack.
enum { HASH_THREAD_STACK = 256 << 10 };
// A file checked on disk is handed over at most this many pieces ahead of its hash, so
// that a stop is seen within a few milliseconds.
enum { ON_DISK_AHEAD = 4 * HASH_THREADS_MAX };

PinFigures pinFigures = {PIN_FIGURES_SIGNATURE, 0, 0, 0, 0, 0, 0, 0, 0};

static LONG Read(volatile LONG* value)
{
    return InterlockedCompareExchange(value, 0, 0);
}

static LONG64 Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// The next piece handed over, or -1 once the threads are to end.
static LONG ClaimPiece(PinHashers* hashers, LONG* naps)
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
        Sleep(HASH_NAP_MS);
        (*naps)++;
    }
}

// The file that the piece of `ticket` belongs to: the last one begun whose first ticket is
// at most it. Files are begun in order, and their pieces handed over in order.
static int FileOfTicket(PinHashers* hashers, LONG ticket, int from)
{
    int file = from < 0 ? 0 : from;
    while (file + 1 < Read(&hashers->count) && hashers->files[file + 1].firstTicket <= ticket) file++;
    return file;
}

// Reads the piece back from the file and takes its chaining value. 0 when it cannot be read.
static int HashPieceOnDisk(HashReader* reader, HashedFile* file, DWORD index)
{
    DWORD offset = index * COPY_BUFFER_SIZE, count = file->bytes - offset, got = 0;
    if (count > COPY_BUFFER_SIZE) count = COPY_BUFFER_SIZE;
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(reader->file, at, NULL, FILE_BEGIN) ||
        !ReadFile(reader->file, reader->buffer, count, &got, NULL) || got != count)
        return 0;
    unsigned char* value = file->values + index * PIN_DIGEST_SIZE;
    if (file->pin->size <= COPY_BUFFER_SIZE) DigestWholeBytes(reader->buffer, count, value);
    else HashPinPiece(reader->buffer, count, (uint64_t)offset, value);
    return 1;
}

// Each thread reads through a handle of its own, opened again from the hashers' one: on
// Windows the I/O on one synchronous handle is serialized.
static int ReadFromFile(HashReader* reader, int fileIndex)
{
    if (reader->fileIndex == fileIndex) return reader->file != INVALID_HANDLE_VALUE;
    if (reader->file != INVALID_HANDLE_VALUE) CloseHandle(reader->file);
    reader->fileIndex = fileIndex;
    reader->file = ReOpenFile(reader->hashers->files[fileIndex].reading, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    return reader->file != INVALID_HANDLE_VALUE;
}

static DWORD WINAPI HashPieces(LPVOID parameter)
{
    HashReader* reader = (HashReader*)parameter;
    PinHashers* hashers = reader->hashers;
    LONG64 hashing = 0;
    LONG naps = 0;
    for (LONG ticket; (ticket = ClaimPiece(hashers, &naps)) >= 0;) {
        LONG64 start = Now();
        int index = FileOfTicket(hashers, ticket, reader->fileIndex);
        HashedFile* file = &hashers->files[index];
        if (!ReadFromFile(reader, index) || !HashPieceOnDisk(reader, file, (DWORD)(ticket - file->firstTicket)))
            InterlockedExchange(&file->broken, 1);
        hashing += Now() - start;
        InterlockedIncrement(&hashers->hashed);
    }
    if (reader->file != INVALID_HANDLE_VALUE) CloseHandle(reader->file);
    reader->file = INVALID_HANDLE_VALUE;
    InterlockedExchangeAdd64(&pinFigures.hashing, hashing);
    InterlockedExchangeAdd(&pinFigures.naps, naps);
    return 0;
}

// Returns once at most `left` of the pieces handed over are still to be hashed.
static void WaitUntilHashed(PinHashers* hashers, LONG left)
{
    for (int yields = 0; Read(&hashers->handed) - Read(&hashers->hashed) > left; yields++)
        if (yields < HASH_YIELDS) SwitchToThread();
        else Sleep(HASH_NAP_MS);
}

// One fewer than the processors this process may run on (a process held to some of them,
// as by `start /affinity`, would otherwise share them with threads it cannot use).
static int ThreadsToStart()
{
    DWORD_PTR process = 0, system = 0;
    int processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1) processors++;
    if (processors == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        processors = (int)info.dwNumberOfProcessors;
    }
    int threads = processors - 1;
    return threads < 1 ? 1 : threads > HASH_THREADS_MAX ? HASH_THREADS_MAX : threads;
}

int StartPinHashers(PinHashers* hashers, int capacity)
{
    ZeroMemory(hashers, sizeof *hashers);
    ZeroMemory(&pinFigures.firstHanded, sizeof pinFigures - offsetof(PinFigures, firstHanded));
    int wanted = ThreadsToStart();
    hashers->capacity = capacity;
    hashers->files = (HashedFile*)GlobalAlloc(GPTR, capacity * sizeof(HashedFile));
    hashers->buffers = (unsigned char*)GlobalAlloc(GMEM_FIXED, (size_t)wanted * COPY_BUFFER_SIZE);
    // 128 KiB a file, of which a file uses 32 bytes a piece.
    hashers->values = (unsigned char*)GlobalAlloc(GMEM_FIXED, (size_t)capacity * MAX_HASHED_PIECES * PIN_DIGEST_SIZE);
    if (!hashers->files || !hashers->buffers || !hashers->values) return 0;
    for (int i = 0; i < capacity; i++) hashers->files[i].reading = INVALID_HANDLE_VALUE;
    for (; hashers->threadCount < wanted; hashers->threadCount++) {
        HashReader* reader = &hashers->readers[hashers->threadCount];
        reader->hashers = hashers;
        reader->buffer = hashers->buffers + hashers->threadCount * COPY_BUFFER_SIZE;
        reader->file = INVALID_HANDLE_VALUE;
        reader->fileIndex = -1;
        HANDLE thread = CreateThread(NULL, HASH_THREAD_STACK, HashPieces, reader,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (!thread) break;
        hashers->threads[hashers->threadCount] = thread;
    }
    pinFigures.threads = hashers->threadCount;
    return hashers->threadCount > 0;
}

void BeginHashedFile(PinHashers* hashers, HANDLE file, const ReleasePin* pin)
{
    HashedFile* hashed = &hashers->files[hashers->count];
    hashed->pin = pin;
    hashed->values = hashers->values + (size_t)hashers->count * MAX_HASHED_PIECES * PIN_DIGEST_SIZE;
    hashed->firstTicket = hashers->handed;
    hashed->reading = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (hashed->reading == INVALID_HANDLE_VALUE) hashed->broken = 1;
    InterlockedIncrement(&hashers->count);
}

// Hands over the last file's next piece.
static void HandOver(PinHashers* hashers)
{
    HashedFile* file = &hashers->files[hashers->count - 1];
    file->pieces++;
    if (!pinFigures.firstHanded) pinFigures.firstHanded = Now();
    LONG waiting = InterlockedIncrement(&hashers->handed) - Read(&hashers->claimed);
    if (waiting > pinFigures.mostWaiting) pinFigures.mostWaiting = waiting;
}

void HandOverWritten(PinHashers* hashers, DWORD count)
{
    HashedFile* file = &hashers->files[hashers->count - 1];
    // Bytes past the pin are not read back: the file is not its pin's, whatever they are.
    if (file->broken || count > file->pin->size - file->bytes) {
        InterlockedExchange(&file->broken, 1);
        return;
    }
    file->bytes += count;
    while (file->bytes - file->pieces * (ULONGLONG)COPY_BUFFER_SIZE >= COPY_BUFFER_SIZE) HandOver(hashers);
}

void EndHashedFile(PinHashers* hashers)
{
    HashedFile* file = &hashers->files[hashers->count - 1];
    if (!file->broken && file->bytes > file->pieces * (ULONGLONG)COPY_BUFFER_SIZE) HandOver(hashers);
    pinFigures.lastHanded = Now();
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
    WaitUntilHashed(hashers, 0);
    pinFigures.lastVerdict = Now();
    pinFigures.pieces = hashers->handed;
    for (int i = 0; i < hashers->count; i++)
        if (!IsPinnedFile(&hashers->files[i])) return i;
    return -1;
}

void EndPinHashers(PinHashers* hashers)
{
    InterlockedExchange(&hashers->quit, 1);
    for (int i = 0; i < hashers->threadCount; i++) {
        WaitForSingleObject(hashers->threads[i], INFINITE);
        CloseHandle(hashers->threads[i]);
    }
    for (int i = 0; hashers->files && i < hashers->count; i++)
        if (hashers->files[i].reading != INVALID_HANDLE_VALUE) CloseHandle(hashers->files[i].reading);
    if (hashers->values) GlobalFree(hashers->values);
    if (hashers->buffers) GlobalFree(hashers->buffers);
    if (hashers->files) GlobalFree(hashers->files);
    ZeroMemory(hashers, sizeof *hashers);
}

int IsPinnedFileOnDisk(const char* path, const ReleasePin* pin, const volatile LONG* stop)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    int pinned = GetFileSizeEx(file, &size) && size.QuadPart == pin->size;
    if (pinned) {
        PinHashers hashers;
        pinned = StartPinHashers(&hashers, 1);
        if (pinned) {
            BeginHashedFile(&hashers, file, pin);
            for (DWORD left = pin->size; pinned && left > 0;) {
                DWORD take = left < COPY_BUFFER_SIZE ? left : COPY_BUFFER_SIZE;
                WaitUntilHashed(&hashers, ON_DISK_AHEAD);
                if (*stop) pinned = 0;
                else HandOverWritten(&hashers, take);
                left -= take;
            }
            EndHashedFile(&hashers);
            pinned = FinishPinHashers(&hashers) < 0 && pinned;
        }
        EndPinHashers(&hashers);
    }
    CloseHandle(file);
    return pinned;
}

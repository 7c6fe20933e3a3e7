// The pinned updater's check of what it writes, off the copy's path: threads of their own
// read each piece of a file back once it is written (from the cache, through handles of
// their own), take its BLAKE3 chaining value (source/pin_digest.h), and the values, in
// order, give the file's digest. So the copy keeps its one piece buffer, hot in the
// processor's cache, as an unpinned copy does, never waits for the hash, and what is
// checked is the file's bytes as written. One file's pieces are hashed on all the threads
// at once. A thread that runs out of work looks again a while, then naps a millisecond at a
// time until there is: nothing wakes it, so the copy makes no call on the hash's behalf
// (under Wine, a wake was a round trip to wineserver, and under load a costly one). The verdicts are read once every file is written, before
// anything is renamed. Owns the threads and their buffers, for one update.
#pragma once
#include <windows.h>

#include "source/release_pin.h"

// Bytes in one piece of the copy and of the hash. Fixed, so memory does not grow with the
// files; the size was chosen with bench/ (which builds it with other sizes to compare). A
// power of two, so that each piece is a subtree of BLAKE3's tree.
#ifndef COPY_BUFFER_SIZE
#define COPY_BUFFER_SIZE (1024 * 1024)
#endif

// Threads: at most, and one fewer than the processors the process may run on (the copy has
// one).
enum { HASH_THREADS_MAX = 6 };
// The pieces of a file under 4 GiB.
enum { MAX_HASHED_PIECES = (int)(0x100000000ull / COPY_BUFFER_SIZE) };

struct HashedFile {
    const ReleasePin* pin;
    HANDLE reading;           // the hashers' handle on the file, which each thread opens again
    unsigned char* values;    // a chaining value per piece (MAX_HASHED_PIECES); the digest itself for one piece
    LONG firstTicket;         // the ticket of its first piece
    volatile DWORD bytes;     // written so far
    DWORD pieces;             // handed over so far
    volatile LONG broken;     // more bytes than pinned, or a piece that could not be read back
};

struct PinHashers;

// One hash thread's own: its piece buffer and its handle on the file it reads.
struct HashReader {
    PinHashers* hashers;
    unsigned char* buffer;
    HANDLE file;
    int fileIndex;            // of `file` in `files`, -1 for none
};

struct PinHashers {
    HANDLE threads[HASH_THREADS_MAX];
    HashReader readers[HASH_THREADS_MAX];
    int threadCount;
    volatile LONG quit;
    volatile LONG handed;     // pieces handed over, ever: each one's ticket is its number
    volatile LONG claimed;    // of those, taken by a thread
    volatile LONG hashed;     // of those, hashed
    unsigned char* buffers;   // the threads' piece buffers
    unsigned char* values;    // every file's chaining values
    HashedFile* files;
    int capacity;
    volatile LONG count;      // files begun
};

// Where the last hashers' time went, in QueryPerformanceCounter ticks: kept in the exe,
// where the bench finds it by its signature and reads it while the result box is up.
// Nothing in the updater reads it.
struct PinFigures {
    char signature[16];       // PIN_FIGURES_SIGNATURE
    LONG64 firstHanded;       // when the first piece was handed over
    LONG64 lastHanded;        // when the last piece was handed over (the last file ended)
    LONG64 lastVerdict;       // when every piece was hashed
    LONG64 hashing;           // summed over the threads: reading pieces back and hashing them
    LONG naps;                // summed over the threads: naps taken for want of a piece
    LONG mostWaiting;         // the most pieces handed over and not yet taken, at a hand-over
    LONG threads;
    LONG pieces;
};
#define PIN_FIGURES_SIGNATURE "pin figures 3"
extern PinFigures pinFigures;

// Starts the threads for up to `capacity` files. 0 when it cannot.
int StartPinHashers(PinHashers* hashers, int capacity);
// Ends the threads (after the piece each may be hashing), closes their handles and frees
// everything: after it, every file hashed can be renamed or removed.
void EndPinHashers(PinHashers* hashers);
// 1 when the file at `path` is `pin`'s bytes (its size and BLAKE3), read whole on hash
// threads of its own; 0 when it is not, cannot be read, or `stop` was set.
int IsPinnedFileOnDisk(const char* path, const ReleasePin* pin, const volatile LONG* stop);
// The next file's bytes, written through `file` (opened sharing reading and writing), are
// checked against `pin` (its size and BLAKE3): at most the `capacity` StartPinHashers was
// given.
void BeginHashedFile(PinHashers* hashers, HANDLE file, const ReleasePin* pin);
// The file's next `count` bytes have been written: each piece they complete is handed over.
void HandOverWritten(PinHashers* hashers, DWORD count);
// The file's bytes have all been written: its last piece is handed over.
void EndHashedFile(PinHashers* hashers);
// Waits until every piece is hashed. The index of the first file begun whose bytes are not
// its pin's (their size or their digest), else -1.
int FinishPinHashers(PinHashers* hashers);

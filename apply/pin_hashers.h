// The pinned updater's check of what it writes, off the copy's path: the bytes of each file
// pass through a ring of pieces, and threads of their own take each piece once it is
// written, take its BLAKE3 chaining value (source/pin_digest.h) and give the piece back.
// One file's pieces are hashed on all the threads at once. A thread that runs out of work
// spins a while before it sleeps; a sleeping one is woken only once a batch of pieces waits
// (or a file ends), since under Wine each wake is a round trip to wineserver. The verdicts
// are read once every file is written, before anything is renamed. Owns the ring and the
// threads, for one update.
#pragma once
#include <windows.h>

#include "source/release_pin.h"

// Bytes in one piece of the copy and of the hash. Fixed, so memory does not grow with the
// files; the size was chosen with bench/ (which builds it with other sizes to compare). A
// power of two, so that each piece is a subtree of BLAKE3's tree.
#ifndef COPY_BUFFER_SIZE
#define COPY_BUFFER_SIZE (1024 * 1024)
#endif

// Pieces in the ring: the copy can be this far ahead of the hash before it waits. Threads:
// at most, and one fewer than the processors (the copy has one).
enum { HASH_PIECES = 10, HASH_BATCH = 3, HASH_THREADS_MAX = 6 };
// The pieces of a file under 4 GiB.
enum { MAX_HASHED_PIECES = (int)(0x100000000ull / COPY_BUFFER_SIZE) };

struct HashPiece {
    unsigned char* bytes;     // COPY_BUFFER_SIZE bytes of the ring
    DWORD count;
    int file;                 // index in `files`
    DWORD index;              // the piece's place in its file
    volatile LONG full;       // 1: handed over, not yet hashed
};

struct HashedFile {
    const ReleasePin* pin;
    unsigned char* values;    // a chaining value per piece (MAX_HASHED_PIECES); the digest itself for one piece
    DWORD pieces;             // handed over so far
    DWORD bytes;              // in those pieces
    int broken;               // more bytes than pinned, or a short piece before the last
};

struct PinHashers {
    HANDLE threads[HASH_THREADS_MAX];
    int threadCount;
    HANDLE work;              // semaphore: pieces wait for a sleeping thread, or the end
    HANDLE freed;             // auto-reset: a piece was given back while the copy waits
    volatile LONG sleepers;   // threads asleep on `work`, or about to be
    volatile LONG copyWaits;  // 1: the copy sleeps on `freed`, or is about to
    volatile LONG quit;
    volatile LONG handed;     // pieces handed over, ever
    volatile LONG claimed;    // of those, taken by a thread
    unsigned char* ring;
    unsigned char* values;    // every file's chaining values
    HashPiece pieces[HASH_PIECES];
    DWORD filled;             // bytes already in the next piece to hand over
    HashedFile* files;
    int capacity;
    int count;                // files begun
    LONG wakes;               // times a sleeping thread was woken (the bench prints them)
};

// Starts the threads for up to `capacity` files. 0 when it cannot.
int StartPinHashers(PinHashers* hashers, int capacity);
// Ends the threads (after the piece each may be hashing) and frees everything.
void EndPinHashers(PinHashers* hashers);
// 1 when the file at `path` is `pin`'s bytes (its size and BLAKE3), read whole on hash
// threads of its own; 0 when it is not, cannot be read, or `stop` was set.
int IsPinnedFileOnDisk(const char* path, const ReleasePin* pin, const volatile LONG* stop);
// The next file's pieces are checked against `pin` (its size and BLAKE3): at most the
// `capacity` StartPinHashers was given.
void BeginHashedFile(PinHashers* hashers, const ReleasePin* pin);
// The piece to fill next, COPY_BUFFER_SIZE bytes; waits until the ring has one free. The
// same piece until it is handed over.
unsigned char* NextHashPiece(PinHashers* hashers);
// The piece NextHashPiece gave holds the file's next `count` bytes: handed over now. Only
// the file's last piece may be short.
void FillHashPiece(PinHashers* hashers, DWORD count);
// Copies `count` bytes into the ring, handing over each piece it fills.
void CopyIntoHashPieces(PinHashers* hashers, const unsigned char* bytes, DWORD count);
// The file's bytes have all been given: its last piece is handed over.
void EndHashedFile(PinHashers* hashers);
// Waits until every piece is hashed. The index of the first file begun whose bytes are not
// its pin's (their size or their digest), else -1.
int FinishPinHashers(PinHashers* hashers);

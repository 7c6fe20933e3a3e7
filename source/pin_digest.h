// The release pin's digest: BLAKE3-256 of a file's bytes, as `b3sum` prints it, taken in
// pieces that need not be hashed in order or on one thread. BLAKE3 is a tree over 1 KiB
// chunks, and a piece of 2^k chunks that starts at a multiple of its own size is a subtree
// of it: each such piece gives a chaining value of its own, and the pieces' values, in
// order, give the file's digest. The BLAKE3 code is the official C implementation, built
// for SSE2, SSE4.1 and AVX2 and picked at run time by what the processor has.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { PIN_DIGEST_SIZE = 32 };

// The chaining value of the `count` bytes at `bytes`, which lie at `offset` in their file:
// `offset` is a multiple of a power of two `piece` >= 1024, `count` is at most `piece`, and
// only the file's last piece may be shorter. Not for a file of one piece: see
// DigestWholeBytes.
void HashPinPiece(const unsigned char* bytes, size_t count, uint64_t offset, unsigned char* value);
// The file's digest from the chaining values of its `count` >= 2 pieces, in file order,
// PIN_DIGEST_SIZE bytes each. Overwrites `values`.
void DigestFromPieces(unsigned char* values, size_t count, unsigned char* digest);
// The digest of `count` bytes held whole: a file of one piece or none.
void DigestWholeBytes(const unsigned char* bytes, size_t count, unsigned char* digest);

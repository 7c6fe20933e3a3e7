// The release's own bytes, for a build given them (UPDATE_RELEASE_DIR): each file's size
// and BLAKE3-256 digest (source/pin_digest.h), compiled in, so that the updater installs
// those bytes or nothing. The digest is taken from the bytes as they are written, never by
// a second read, on threads of their own (apply/pin_hashers.h). Without a pin everything
// here lets the source through unchanged.
// A delta's header gives the XXH3-128 of its base and its result: a hash against accidents,
// which the check of the installed base uses, and an unpinned updater the result too. A pin
// holds the XXH3-128 of its file as well, so that a delta made for another file is refused
// before anything is written; a pinned updater still takes the result for the release's only
// when its BLAKE3 is the pin's.
#pragma once
#include <windows.h>

#include "source/pin_digest.h"

struct ReleasePin {
    const char* name;         // the profile's file name; null ends a table
    DWORD size;
    unsigned char xxh3[16];   // XXH3-128 in xxHash's canonical order, as `xxhsum -H2` prints it
    unsigned char blake3[PIN_DIGEST_SIZE];  // as `b3sum` prints it
};

// The table the build made for this exe (cmake/release_pins.cmake): empty when unpinned.
extern const ReleasePin releasePins[];

// The pin of `name` in `pins` (ended by a null name; `pins` may be null), or null.
const ReleasePin* FindReleasePin(const ReleasePin* pins, const char* name);
// 1 when `pins` holds a pin.
int HasReleasePins(const ReleasePin* pins);
// 1 when a source of `size` bytes may be the pinned file: no pin, or the pin's size.
int HasPinnedSize(const ReleasePin* pin, DWORD size);

// One XXH3-128 in the making, checked against a pin's. There is one at a time on each
// thread: the files are written one after another, and a delta's base is checked before
// its result is written or, on a thread of its own, while it is.
struct ReleaseHash;
// Starts the hash of a source with this pin; null (nothing to take) for no pin.
ReleaseHash* StartReleaseHash(const ReleasePin* pin);
void AddReleaseBytes(ReleaseHash* hash, const void* bytes, DWORD count);
// 1 when the bytes added are the pinned ones, or there is no pin.
int HasPinnedHash(ReleaseHash* hash);
// 1 when the bytes added so far have the XXH3-128 `expected` (canonical order); more may
// still be added.
int HasHash(ReleaseHash* hash, const unsigned char* expected);

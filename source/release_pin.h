// The release's own bytes, for a build given them (UPDATE_RELEASE_DIR): each file's size
// and the XXH3-128 hash of its bytes, compiled in, so that the updater installs those
// bytes or nothing. The hash is taken while the bytes are copied, never by a second read.
// Without a pin everything here lets the source through unchanged. The same hash checks a
// delta's base and result against the sizes and hashes its header gives (as a pin of its
// own), so an updater that applies a delta hashes too.
#pragma once
#include <windows.h>

struct ReleasePin {
    const char* name;         // the profile's source name; null ends a table
    DWORD size;
    unsigned char hash[16];   // XXH3-128 in xxHash's canonical order, as `xxhsum -H2` prints it
};

// The table the build made for this exe (cmake/release_pins.cmake): empty when unpinned.
extern const ReleasePin releasePins[];

// The pin of `name` in `pins` (ended by a null name; `pins` may be null), or null.
const ReleasePin* FindReleasePin(const ReleasePin* pins, const char* name);
// 1 when a source of `size` bytes may be the pinned file: no pin, or the pin's size.
int HasPinnedSize(const ReleasePin* pin, DWORD size);

// One source's hash in the making. There is one at a time: the sources are copied one
// after another.
struct ReleaseHash;
// Starts the hash of a source with this pin; null (nothing to take) for no pin.
ReleaseHash* StartReleaseHash(const ReleasePin* pin);
void AddReleaseBytes(ReleaseHash* hash, const void* bytes, DWORD count);
// 1 when the bytes added are the pinned ones, or there is no pin.
int HasPinnedHash(ReleaseHash* hash);
// 1 when the bytes added so far have the XXH3-128 `expected` (canonical order); more may
// still be added.
int HasHash(ReleaseHash* hash, const unsigned char* expected);

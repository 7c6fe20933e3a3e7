// The update archive's layout, read from plain bytes: header fields, the directory's
// size, base names, the lookup of a name in the directory, and which sources the updater
// serves and takes as whole. No platform calls, so the updater, the packer (its check of a
// shipping folder) and the fuzzer all run this one piece of code; the name comparison is
// passed in (source/entry_name.h's, or the fuzzer's reference).
#pragma once
#include <stdint.h>

enum {
    ARCHIVE_HEADER_SIZE = 16,
    ARCHIVE_MARK_OFFSET = 11,       // byte 11: '2' selects the wide name fields
    ARCHIVE_COUNT_OFFSET = 12,      // bytes 12..15: entry count, little-endian
    ARCHIVE_MARK_WIDE = '2',
    ARCHIVE_WIDE_NAME = 32,         // bytes in a name field, terminator included
    ARCHIVE_NARROW_NAME = 16,
    ARCHIVE_LOCATION_SIZE = 8       // offset and size, 4 bytes each
};

// Data offsets stay below this: the move to an entry's data is a signed 32-bit distance.
static const uint32_t ARCHIVE_OFFSET_LIMIT = 0x80000000u;

struct ArchiveLayout {
    uint32_t count;          // N
    uint32_t nameWidth;      // W
    uint32_t directorySize;  // D = N * (W + 8)
};

// Returns 0 when the two names are equal, as lstrcmpiA does.
typedef int (*ArchiveNameCompare)(const char* a, const char* b);

uint32_t ReadLittleEndian32(const unsigned char* bytes);
void WriteLittleEndian32(unsigned char* bytes, uint32_t value);

// Takes the mark and the count from a 16-byte header. Returns 0 when the directory's
// size does not fit in 32 bits.
int ReadArchiveLayout(const unsigned char* header, ArchiveLayout* layout);

// The part of name after its last 0x5C byte (also a trail byte of a double-byte character).
const char* GetArchiveBaseName(const char* name);

// Looks baseName up in the first `held` bytes of the directory (held <= directorySize;
// bytes past it count as zero). A name field that fills its width is compared as it
// stands, never past its field. Returns 1 with the first matching entry's offset and size,
// 0 when no name matches.
int FindDirectoryEntry(const ArchiveLayout* layout, const unsigned char* directory,
                       uint32_t held, const char* baseName, ArchiveNameCompare compare,
                       uint32_t* offset, uint32_t* size);

// What the updater makes of a name looked up in an archive.
enum ArchiveEntryState {
    ARCHIVE_ENTRY_SERVED,       // found: its data starts at `start`
    ARCHIVE_ENTRY_ABSENT,       // no name matches
    ARCHIVE_ENTRY_EMPTY,        // found with 0 bytes, which the lookup cannot report
    ARCHIVE_ENTRY_UNREACHABLE   // offset from 2^31 on, or data starting past 4 GiB
};

struct ArchiveEntry {
    uint32_t start;  // absolute position of the entry's first byte
    uint32_t size;
};

// How much of the directory a file of `fileSize` bytes holds after its header: only that
// much is ever read, and the rest counts as zero.
uint32_t GetHeldDirectorySize(const ArchiveLayout* layout, uint64_t fileSize);

// The absolute position of the data of an entry at `offset`, into `start`. 0 when the
// format cannot serve it: an offset from 2^31 on, or data starting past 4 GiB.
int GetEntryStart(const ArchiveLayout* layout, uint32_t offset, uint32_t* start);

// Looks up the base name of `name` as the updater does and says whether it serves the entry.
ArchiveEntryState LocateArchiveEntry(const ArchiveLayout* layout, const unsigned char* directory,
                                     uint32_t held, const char* name, ArchiveNameCompare compare,
                                     ArchiveEntry* entry);

// 1 when a source's `size` bytes from `start` lie inside its file of `fileSize` bytes; a
// loose file (start 0) must also be exactly that size, so not 4 GiB or more.
int IsSourceWhole(int fromArchive, uint64_t start, uint32_t size, uint64_t fileSize);

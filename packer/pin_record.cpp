#include "pin_record.h"

#include "file_io.h"
#include "shared/pin_table.h"
#include "shared/update_files.h"

#include <blake3.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static const uint64_t EXE_SIZE_LIMIT = 256u << 20;  // far past any updater
enum {
    PIN_DIGEST_BYTES = 32,  // BLAKE3-256
    PIN_NAME_SIZE = 64,
    PIN_COUNT = sizeof updateFileNames / sizeof updateFileNames[0] - 1,
    READ_CHUNK = 1 << 20,
    PATH_SIZE = 4096
};

// PE32's fixed places: the header's offset in the DOS header, the COFF header's fields after
// "PE\0\0", the optional header's, and a section header's.
enum {
    DOS_PE_OFFSET = 60,
    COFF_MACHINE = 4, COFF_SECTION_COUNT = 6, COFF_OPTIONAL_SIZE = 20, COFF_END = 24,
    OPTIONAL_MAGIC = 0, OPTIONAL_IMAGE_BASE = 28, OPTIONAL_CHECKSUM = 64, OPTIONAL_LEAST = 68,
    SECTION_VIRTUAL_SIZE = 8, SECTION_ADDRESS = 12, SECTION_RAW_SIZE = 16, SECTION_RAW_AT = 20,
    SECTION_HEADER_BYTES = 40,
    MACHINE_I386 = 0x14c, MAGIC_PE32 = 0x10b
};

struct PinLine {
    char name[PIN_NAME_SIZE];
    uint32_t size;
    unsigned char blake3[PIN_DIGEST_BYTES];
};

// The parts of a 32-bit Windows exe, held whole in memory, that the pins need.
struct ExeImage {
    const unsigned char* bytes;
    size_t size;
    uint32_t imageBase;
    const unsigned char* sections;
    int sectionCount;
};

static uint32_t Read16(const unsigned char* p) { return p[0] | p[1] << 8; }
static uint32_t Read32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The exe's checksum as Windows computes it: the 16-bit words' carried sum (the checksum's
// own four bytes left out) plus the file's size. The linker writes it, and signing writes it
// anew, so one changed or missing byte anywhere makes it differ.
static uint32_t ExeChecksum(const unsigned char* bytes, size_t size, size_t checksumAt)
{
    uint32_t sum = 0;
    for (size_t at = 0; at < size; at += 2) {
        uint32_t low = at - checksumAt < 4 ? 0 : bytes[at];
        uint32_t high = at + 1 >= size || at + 1 - checksumAt < 4 ? 0 : bytes[at + 1];
        sum += low | high << 8;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return ((sum & 0xffff) + (sum >> 16)) + (uint32_t)size;
}

// Reads the headers of a 32-bit Windows exe and checks its checksum.
static int ReadExeImage(const char* path, ExeImage* image, char* error)
{
    const unsigned char* bytes = image->bytes;
    size_t size = image->size;
    if (size < DOS_PE_OFFSET + 4 || memcmp(bytes, "MZ", 2) != 0)
        return Fail(error, "%s: not an updater: no Windows program", path);
    uint32_t pe = Read32(bytes + DOS_PE_OFFSET);
    if (pe > size - COFF_END || memcmp(bytes + pe, "PE\0\0", 4) != 0)
        return Fail(error, "%s: not an updater: no Windows program", path);
    size_t optional = pe + COFF_END, optionalSize = Read16(bytes + pe + COFF_OPTIONAL_SIZE);
    if (Read16(bytes + pe + COFF_MACHINE) != MACHINE_I386 || optionalSize < OPTIONAL_LEAST ||
        optional + optionalSize > size || Read16(bytes + optional + OPTIONAL_MAGIC) != MAGIC_PE32)
        return Fail(error, "%s: not an updater: not a 32-bit x86 Windows program", path);
    uint32_t stored = Read32(bytes + optional + OPTIONAL_CHECKSUM);
    uint32_t computed = ExeChecksum(bytes, size, optional + OPTIONAL_CHECKSUM);
    if (stored != computed)
        return Fail(error, "%s: damaged or cut short: its bytes give the checksum %08x, its header "
                    "says %08x", path, (unsigned)computed, (unsigned)stored);
    image->imageBase = Read32(bytes + optional + OPTIONAL_IMAGE_BASE);
    image->sections = bytes + optional + optionalSize;
    image->sectionCount = Read16(bytes + pe + COFF_SECTION_COUNT);
    if ((size_t)(image->sections - bytes) + (size_t)image->sectionCount * SECTION_HEADER_BYTES > size)
        return Fail(error, "%s: damaged: its section table runs past its end", path);
    return 1;
}

// The bytes of the section `name`, as many as the exe holds (its virtual size, at most
// its raw data), or null.
static const unsigned char* FindSection(const ExeImage* image, const char* name, uint32_t* count)
{
    for (int i = 0; i < image->sectionCount; i++) {
        const unsigned char* header = image->sections + i * SECTION_HEADER_BYTES;
        if (strncmp((const char*)header, name, 8) != 0) continue;
        uint32_t at = Read32(header + SECTION_RAW_AT), raw = Read32(header + SECTION_RAW_SIZE);
        uint32_t held = Read32(header + SECTION_VIRTUAL_SIZE);
        if (at > image->size || raw > image->size - at) return NULL;
        *count = held < raw ? held : raw;
        return image->bytes + at;
    }
    return NULL;
}

// The text at the address `address` (a name in the table), copied into `text`; 0 when the
// address lies in no section's bytes or the text does not end within PIN_NAME_SIZE.
static int ReadTextAt(const ExeImage* image, uint32_t address, char* text)
{
    uint32_t relative = address - image->imageBase;
    for (int i = 0; i < image->sectionCount; i++) {
        const unsigned char* header = image->sections + i * SECTION_HEADER_BYTES;
        uint32_t start = Read32(header + SECTION_ADDRESS), raw = Read32(header + SECTION_RAW_SIZE);
        uint32_t at = Read32(header + SECTION_RAW_AT);
        if (relative < start || relative - start >= raw || at > image->size || raw > image->size - at) continue;
        const char* from = (const char*)image->bytes + at + (relative - start);
        size_t room = raw - (relative - start);
        const char* end = (const char*)memchr(from, 0, room < (size_t)PIN_NAME_SIZE ? room : (size_t)PIN_NAME_SIZE);
        if (!end) return 0;
        memcpy(text, from, end - from + 1);
        return 1;
    }
    return 0;
}

// The pins of the table, which must be the update's files in their order, all or none.
static int ReadPinTable(const char* path, const ExeImage* image, PinLine* pins, int* count, char* error)
{
    uint32_t held = 0;
    const unsigned char* table = FindSection(image, PIN_TABLE_SECTION, &held);
    if (!table) return Fail(error, "%s: holds no release pin table: not an updater of this build", path);
    for (*count = 0;; ++*count) {
        const unsigned char* entry = table + (size_t)*count * PIN_ENTRY_BYTES;
        if ((size_t)(*count + 1) * PIN_ENTRY_BYTES > held || *count > PIN_COUNT)
            return Fail(error, "%s: damaged: its release pin table has no end", path);
        uint32_t name = Read32(entry + PIN_ENTRY_NAME);
        if (!name) break;
        PinLine* pin = &pins[*count];
        if (*count == PIN_COUNT || !ReadTextAt(image, name, pin->name) ||
            strcmp(pin->name, updateFileNames[*count]) != 0)
            return Fail(error, "%s: damaged: its release pin table does not name the update's files", path);
        pin->size = Read32(entry + PIN_ENTRY_SIZE);
        memcpy(pin->blake3, entry + PIN_ENTRY_BLAKE3, PIN_DIGEST_BYTES);
    }
    if (*count != 0 && *count != PIN_COUNT)
        return Fail(error, "%s: damaged: its release pin table holds %d of the %d files", path, *count, PIN_COUNT);
    return 1;
}

static void FormatDigest(const unsigned char* digest, char* text)
{
    for (int i = 0; i < PIN_DIGEST_BYTES; i++) sprintf(text + 2 * i, "%02x", digest[i]);
}

// Size and BLAKE3 of the file at `path`; 0 with the system's reason in `text`.
static int DigestFile(const char* path, uint64_t* size, unsigned char* digest, char* text, size_t textSize)
{
    FILE* in = fopen(path, "rb");
    unsigned char* chunk = in ? (unsigned char*)malloc(READ_CHUNK) : NULL;
    if (!chunk) {
        snprintf(text, textSize, "%s: %s", path, strerror(in ? ENOMEM : errno));
        if (in) fclose(in);
        return 0;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    *size = 0;
    for (size_t got; (got = fread(chunk, 1, READ_CHUNK, in)) > 0; *size += got)
        blake3_hasher_update(&hasher, chunk, got);
    int ok = !ferror(in);
    if (!ok) snprintf(text, textSize, "%s: %s", path, strerror(errno));
    blake3_hasher_finalize(&hasher, digest, PIN_DIGEST_BYTES);
    free(chunk);
    fclose(in);
    return ok;
}

// " OK" when the release folder's file has the pin's bytes, else how it differs; 1 for OK.
static int CheckPin(const PinLine* pin, const char* releaseFolder, char* verdict, size_t verdictSize)
{
    char path[PATH_SIZE], digits[2 * PIN_DIGEST_BYTES + 1], reason[PATH_SIZE + 64];
    snprintf(path, sizeof path, "%s/%s", releaseFolder, pin->name);
    uint64_t size;
    unsigned char digest[PIN_DIGEST_BYTES];
    if (!DigestFile(path, &size, digest, reason, sizeof reason)) {
        snprintf(verdict, verdictSize, "  NOT COMPARED: %s", reason);
        return 0;
    }
    if (size == pin->size && memcmp(digest, pin->blake3, PIN_DIGEST_BYTES) == 0) {
        snprintf(verdict, verdictSize, "  OK");
        return 1;
    }
    FormatDigest(digest, digits);
    snprintf(verdict, verdictSize, "  DIFFERS: %s is %llu bytes, BLAKE3 %s", path, (unsigned long long)size, digits);
    return 0;
}

// Prints the pins, each checked against the release folder's file when there is one; 1
// when there is none, or every file matched.
static int PrintPins(FILE* out, const char* path, const PinLine* pins, int count, const char* releaseFolder)
{
    fprintf(out, "%s: %d release pins: it installs these bytes or nothing\n", path, count);
    int matched = 0;
    for (int i = 0; i < count; i++) {
        char digits[2 * PIN_DIGEST_BYTES + 1], verdict[2 * PATH_SIZE] = "";
        FormatDigest(pins[i].blake3, digits);
        if (releaseFolder) matched += CheckPin(&pins[i], releaseFolder, verdict, sizeof verdict);
        fprintf(out, "%-18s %10lu bytes  BLAKE3 %s%s\n", pins[i].name, (unsigned long)pins[i].size, digits, verdict);
    }
    if (!releaseFolder) return 1;
    if (matched == count) fprintf(out, "%s: all %d files match the pins\n", releaseFolder, count);
    else fprintf(out, "%s: %d of %d files do not match the pins\n", releaseFolder, count - matched, count);
    return matched == count;
}

int PrintReleasePins(const char* path, const char* releaseFolder, FILE* out, char* error)
{
    FileFacts facts;
    if (!GetFileFacts(path, &facts) || facts.kind != PATH_FILE) return FailToRead(error, path, &facts, errno);
    if (facts.size > EXE_SIZE_LIMIT)
        return Fail(error, "%s: not an updater: %llu bytes, far more than one", path, (unsigned long long)facts.size);
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    ExeImage image = {};
    image.size = (size_t)facts.size;
    unsigned char* bytes = (unsigned char*)malloc(image.size + 1);
    image.bytes = bytes;
    int ok = bytes && fread(bytes, 1, image.size, in) == image.size;
    if (!ok) FailWithErrno(error, path, bytes ? errno : ENOMEM);
    fclose(in);
    PinLine pins[PIN_COUNT];
    int count = 0;
    ok = ok && ReadExeImage(path, &image, error) && ReadPinTable(path, &image, pins, &count, error);
    if (ok && count == 0)
        ok = Fail(error, "%s: no release pins (an unpinned updater): it installs whatever bytes it is given", path);
    if (ok && !PrintPins(out, path, pins, count, releaseFolder))
        ok = Fail(error, "%s: not the release that %s installs", releaseFolder, path);
    free(bytes);
    return ok;
}

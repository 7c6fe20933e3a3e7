#include "pin_record.h"

#include "file_io.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// The record's first and last lines, as cmake/release_pins.cmake writes them.
static const char recordStart[] = "Lumivane release pins 2\n";
static const char recordEnd[] = "end of release pins\n";

static const uint64_t EXE_SIZE_LIMIT = 256u << 20;  // far past any updater
enum { PIN_HASH_DIGITS = 64, PIN_NAME_SIZE = 64 };  // BLAKE3-256 in hex

struct PinLine {
    char name[PIN_NAME_SIZE];
    unsigned long long size;
    char hash[PIN_HASH_DIGITS + 1];
};

// Reads "NAME SIZE HASH\n" at `text`; returns the byte after it, or null when it is none.
static const char* ReadPinLine(const char* text, const char* end, PinLine* pin)
{
    const char* space = (const char*)memchr(text, ' ', end - text);
    if (!space || space == text || space - text >= PIN_NAME_SIZE) return NULL;
    memcpy(pin->name, text, space - text);
    pin->name[space - text] = 0;
    const char* p = space + 1;
    pin->size = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) pin->size = pin->size * 10 + (*p - '0');
    if (p == space + 1 || p >= end || *p++ != ' ') return NULL;
    for (int i = 0; i < PIN_HASH_DIGITS; i++, p++) {
        if (p >= end || !strchr("0123456789abcdef", *p) || *p == 0) return NULL;
        pin->hash[i] = *p;
    }
    pin->hash[PIN_HASH_DIGITS] = 0;
    return p < end && *p == '\n' ? p + 1 : NULL;
}

// The number of pin lines of a whole record at `text`, or -1 when it is none.
static int CountPinLines(const char* text, const char* end)
{
    PinLine pin;
    int count = 0;
    for (text += sizeof recordStart - 1;; count++) {
        if ((size_t)(end - text) >= sizeof recordEnd - 1 &&
            memcmp(text, recordEnd, sizeof recordEnd - 1) == 0)
            return count;
        if (!(text = ReadPinLine(text, end, &pin))) return -1;
    }
}

// The first whole record in `bytes`, with its number of pins; null when there is none.
static const char* FindRecord(const char* bytes, size_t size, int* count)
{
    const char* end = bytes + size;
    for (const char* at = bytes; (size_t)(end - at) >= sizeof recordStart - 1; at++) {
        at = (const char*)memchr(at, recordStart[0], end - at);
        if (!at) return NULL;
        if ((size_t)(end - at) >= sizeof recordStart - 1 &&
            memcmp(at, recordStart, sizeof recordStart - 1) == 0 && (*count = CountPinLines(at, end)) >= 0)
            return at;
    }
    return NULL;
}

static void PrintRecord(FILE* out, const char* path, const char* record, int count, const char* end)
{
    if (count == 0) {
        fprintf(out, "%s: no release pins (an unpinned updater): it installs whatever bytes it "
                "is given\n", path);
        return;
    }
    fprintf(out, "%s: %d release pins: it installs these bytes or nothing\n", path, count);
    PinLine pin;
    const char* text = record + sizeof recordStart - 1;
    for (int i = 0; i < count; i++) {
        text = ReadPinLine(text, end, &pin);
        fprintf(out, "%-18s %10llu bytes  BLAKE3 %s\n", pin.name, pin.size, pin.hash);
    }
}

int PrintReleasePins(const char* path, FILE* out, char* error)
{
    FileFacts facts;
    if (!GetFileFacts(path, &facts) || facts.kind != PATH_FILE) return FailToRead(error, path, &facts, errno);
    if (facts.size > EXE_SIZE_LIMIT) return Fail(error, "%s: holds no release pin record (%llu bytes, "
                                                 "far more than an updater)", path,
                                                 (unsigned long long)facts.size);
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    size_t size = (size_t)facts.size;
    char* bytes = (char*)malloc(size + 1);
    int ok = bytes && fread(bytes, 1, size, in) == size;
    if (!ok) FailWithErrno(error, path, bytes ? errno : ENOMEM);
    fclose(in);
    int count = 0;
    const char* record = ok ? FindRecord(bytes, size, &count) : NULL;
    if (ok && !record)
        ok = Fail(error, "%s: holds no release pin record: not an updater of this build", path);
    if (ok) PrintRecord(out, path, record, count, bytes + size);
    free(bytes);
    return ok;
}

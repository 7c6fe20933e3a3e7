// libFuzzer target: the input is a VCDIFF delta against a fixed base (the same base that
// make_seeds.py gives xdelta3). The streaming decoder reads the input and the base from heap
// blocks of their exact sizes (ASan catches any read past them) and its output is checked
// against a plain reference decoder that holds everything in memory: when the decoder
// accepts, the reference accepts and gave the same bytes; when it refuses, so does the
// reference, and what reached the sink is a prefix of the reference's windows.
#include "source/vcdiff.h"

#include "fuzz_check.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

typedef std::vector<uint8_t> Bytes;

// The most result the fuzzer lets a delta make: windows of this size and below are taken,
// so that one input stays fast.
static const uint64_t RESULT_LIMIT = 4 * 1024 * 1024;
static const uint64_t WINDOW_LIMIT = VCDIFF_WINDOW_LIMIT;
enum { BASE_SIZE = 16384 };

// Unlike itself anywhere, so that each copy from it has one place to come from.
static const Bytes& FuzzBase()
{
    static Bytes base;
    if (base.empty())
        for (uint32_t i = 0; i < BASE_SIZE; i++) base.push_back((uint8_t)((i * 2654435761u) >> 24));
    return base;
}

// --- The reference: the whole delta in memory, one rule at a time, byte by byte. ---

struct Reading {
    const uint8_t* bytes;
    size_t end;  // reads stop here
    size_t at;
};

static bool TakeByte(Reading* r, uint8_t* byte)
{
    if (r->at >= r->end) return false;
    *byte = r->bytes[r->at++];
    return true;
}

// At most 10 bytes of 7 bits; above 64 bits or above `limit` is refused.
static bool TakeInteger(Reading* r, uint64_t limit, uint64_t* value)
{
    unsigned __int128 v = 0;
    for (int i = 0; i < 10; i++) {
        uint8_t byte;
        if (!TakeByte(r, &byte)) return false;
        v = v * 128 + (byte & 0x7F);
        if (v > limit) return false;
        if (!(byte & 0x80)) {
            *value = (uint64_t)v;
            return true;
        }
    }
    return false;
}

struct Half {
    int type;  // 0 none, 1 add, 2 run, 3 copy
    int size;
    int mode;
};

// Entry `code` of the default code table, from its rows as RFC 3284 lists them.
static void LookUpCode(int code, Half* first, Half* second)
{
    *second = Half{0, 0, 0};
    if (code == 0) *first = Half{2, 0, 0};
    else if (code <= 18) *first = Half{1, code - 1, 0};
    else if (code <= 162) {
        int mode = (code - 19) / 16, size = (code - 19) % 16;
        *first = Half{3, size ? size + 3 : 0, mode};
    } else if (code <= 234) {
        int n = code - 163, mode = n / 12;
        *first = Half{1, n % 12 / 3 + 1, 0};
        *second = Half{3, n % 3 + 4, mode};
    } else if (code <= 246) {
        int n = code - 235;
        *first = Half{1, n % 4 + 1, 0};
        *second = Half{3, 4, 6 + n / 4};
    } else {
        *first = Half{3, 4, code - 247};
        *second = Half{1, 1, 0};
    }
}

static uint32_t ReferenceAdler32(const Bytes& bytes, size_t from, size_t to)
{
    uint64_t a = 1, b = 0;
    for (size_t i = from; i < to; i++) {
        a = (a + bytes[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (uint32_t)(b << 16 | a);
}

struct WindowState {
    uint64_t sourceLength, sourcePosition, length;
    size_t start;  // the window's first byte in the output
    uint64_t nearSlots[4];
    int nextNear;
    uint64_t sameSlots[768];
};

static bool TakeAddress(Reading* addresses, WindowState* w, int mode, uint64_t here, uint64_t* address)
{
    uint64_t value;
    if (mode == 0) {
        if (!TakeInteger(addresses, UINT64_MAX, &value)) return false;
        *address = value;
    } else if (mode == 1) {
        if (!TakeInteger(addresses, UINT64_MAX, &value) || value == 0 || value > here) return false;
        *address = here - value;
    } else if (mode < 6) {
        if (!TakeInteger(addresses, UINT64_MAX, &value)) return false;
        unsigned __int128 sum = (unsigned __int128)w->nearSlots[mode - 2] + value;
        if (sum >= here) return false;
        *address = (uint64_t)sum;
    } else {
        uint8_t byte;
        if (!TakeByte(addresses, &byte)) return false;
        *address = w->sameSlots[(mode - 6) * 256 + byte];
    }
    if (*address >= here) return false;
    w->nearSlots[w->nextNear] = *address;
    w->nextNear = (w->nextNear + 1) % 4;
    w->sameSlots[*address % 768] = *address;
    return true;
}

static bool RunHalf(const Half& half, Reading* data, Reading* instructions, Reading* addresses,
                    WindowState* w, Bytes* out)
{
    if (half.type == 0) return true;
    uint64_t done = out->size() - w->start, size = (uint64_t)half.size;
    if (size == 0 && !TakeInteger(instructions, UINT64_MAX, &size)) return false;
    if (size > w->length - done) return false;
    if (half.type == 1) {
        if (data->end - data->at < size) return false;
        out->insert(out->end(), data->bytes + data->at, data->bytes + data->at + size);
        data->at += (size_t)size;
    } else if (half.type == 2) {
        uint8_t byte;
        if (!TakeByte(data, &byte)) return false;
        out->insert(out->end(), (size_t)size, byte);
    } else {
        uint64_t address;
        if (!TakeAddress(addresses, w, half.mode, w->sourceLength + done, &address)) return false;
        for (uint64_t i = 0; i < size; i++) {
            uint64_t u = address + i;
            out->push_back(u < w->sourceLength ? FuzzBase()[(size_t)(w->sourcePosition + u)]
                                               : (*out)[w->start + (size_t)(u - w->sourceLength)]);
        }
    }
    return true;
}

// Decodes `delta`, with no more than `limit` result bytes. `out` gets every window that
// was whole and checked; the result says whether the whole delta was.
static bool ReferenceDecode(const uint8_t* delta, size_t size, uint64_t limit, Bytes* out)
{
    Reading r = {delta, size, 0};
    static const uint8_t magic[4] = {0xD6, 0xC3, 0xC4, 0x00};
    uint8_t byte, indicator;
    for (int i = 0; i < 4; i++)
        if (!TakeByte(&r, &byte) || byte != magic[i]) return false;
    if (!TakeByte(&r, &indicator) || (indicator & ~0x04)) return false;
    if (indicator & 0x04) {
        uint64_t length;
        if (!TakeInteger(&r, UINT64_MAX, &length) || length > size - r.at) return false;
        r.at += (size_t)length;
    }
    while (r.at < size) {
        WindowState w;
        memset(&w, 0, sizeof w);
        uint64_t encoding, dataLength, instructionLength, addressLength;
        uint8_t deltaIndicator;
        if (!TakeByte(&r, &indicator) || (indicator & ~0x05)) return false;
        if (indicator & 0x01) {
            if (!TakeInteger(&r, UINT64_MAX, &w.sourceLength) ||
                !TakeInteger(&r, UINT64_MAX, &w.sourcePosition))
                return false;
            if (w.sourceLength > BASE_SIZE || w.sourcePosition > BASE_SIZE - w.sourceLength) return false;
        }
        if (!TakeInteger(&r, UINT64_MAX, &encoding) || encoding > size - r.at) return false;
        size_t encodingEnd = r.at + (size_t)encoding;
        if (!TakeInteger(&r, WINDOW_LIMIT, &w.length) || w.length > limit - out->size()) return false;
        if (!TakeByte(&r, &deltaIndicator) || deltaIndicator != 0) return false;
        if (!TakeInteger(&r, UINT64_MAX, &dataLength) || !TakeInteger(&r, UINT64_MAX, &instructionLength) ||
            !TakeInteger(&r, UINT64_MAX, &addressLength))
            return false;
        uint32_t checksum = 0;
        if (indicator & 0x04)
            for (int i = 0; i < 4; i++) {
                if (!TakeByte(&r, &byte)) return false;
                checksum = checksum << 8 | byte;
            }
        if (r.at > encodingEnd) return false;
        unsigned __int128 sections = (unsigned __int128)dataLength + instructionLength + addressLength;
        if (sections != encodingEnd - r.at) return false;
        Reading data = {delta, r.at + (size_t)dataLength, r.at};
        Reading instructions = {delta, data.end + (size_t)instructionLength, data.end};
        Reading addresses = {delta, encodingEnd, instructions.end};
        w.start = out->size();
        while (instructions.at < instructions.end) {
            uint8_t code = delta[instructions.at++];
            Half first, second;
            LookUpCode(code, &first, &second);
            if (!RunHalf(first, &data, &instructions, &addresses, &w, out) ||
                !RunHalf(second, &data, &instructions, &addresses, &w, out)) {
                out->resize(w.start);
                return false;
            }
        }
        bool whole = out->size() - w.start == w.length && data.at == data.end &&
                     addresses.at == addresses.end &&
                     (!(indicator & 0x04) || ReferenceAdler32(*out, w.start, out->size()) == checksum);
        if (!whole) {
            out->resize(w.start);
            return false;
        }
        r.at = encodingEnd;
    }
    return true;
}

// --- The decoder under test. ---

struct HeapInput {
    const uint8_t* bytes;
    size_t size;
};

static int ReadHeap(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    const HeapInput* input = (const HeapInput*)context;
    CHECK(offset <= input->size && count <= input->size - offset);
    memcpy(buffer, input->bytes + offset, count);
    return 1;
}

static int CollectOutput(void* context, const unsigned char* bytes, uint32_t count)
{
    CHECK(count > 0 && count <= WINDOW_LIMIT);
    Bytes* out = (Bytes*)context;
    out->insert(out->end(), bytes, bytes + count);
    return 1;
}

static VcdiffResult StreamDecode(const uint8_t* delta, size_t size, uint64_t resultSize, Bytes* out)
{
    uint8_t* deltaCopy = (uint8_t*)malloc(size ? size : 1);
    uint8_t* baseCopy = (uint8_t*)malloc(BASE_SIZE);
    CHECK(deltaCopy && baseCopy);
    if (size) memcpy(deltaCopy, delta, size);
    memcpy(baseCopy, FuzzBase().data(), BASE_SIZE);
    HeapInput deltaInput = {deltaCopy, size}, baseInput = {baseCopy, BASE_SIZE};
    VcdiffInput deltaReader = {ReadHeap, &deltaInput, size};
    VcdiffInput baseReader = {ReadHeap, &baseInput, BASE_SIZE};
    VcdiffSink sink = {CollectOutput, out, NULL};
    VcdiffResult result = DecodeVcdiff(&deltaReader, &baseReader, resultSize, &sink);
    free(baseCopy);
    free(deltaCopy);
    return result;
}

static bool IsPrefix(const Bytes& part, const Bytes& whole)
{
    return part.empty() ||
           (part.size() <= whole.size() && memcmp(part.data(), whole.data(), part.size()) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes expected;
    bool accepted = ReferenceDecode(data, size, RESULT_LIMIT, &expected);
    Bytes out;
    VcdiffResult result = StreamDecode(data, size, accepted ? expected.size() : RESULT_LIMIT, &out);
    CHECK(result == VCDIFF_DONE || result == VCDIFF_MALFORMED);
    if (accepted) {
        CHECK(result == VCDIFF_DONE);
        CHECK(out == expected);
        // Asked for one byte more, the same delta is refused.
        out.clear();
        CHECK(StreamDecode(data, size, expected.size() + 1, &out) == VCDIFF_MALFORMED);
        CHECK(IsPrefix(out, expected));
    } else {
        CHECK(result == VCDIFF_MALFORMED);
        CHECK(IsPrefix(out, expected));
    }
    return 0;
}

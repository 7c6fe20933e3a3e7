// libFuzzer target: the input is a delta body against a fixed base. Its first byte chooses
// how the rest is read: even, as a body as it stands (the frames as they come); odd, as the
// segments' streams uncompressed, each made into a frame here, so that the fuzzer reaches
// the entries and runs behind the frames. The streaming decoder reads the body and the base
// from heap blocks of their exact sizes (ASan catches any read past them) and its output is
// checked against a plain reference decoder that holds everything in memory: when the
// decoder accepts, the reference accepts and gave the same bytes; when it refuses, so does
// the reference, and what reached the sink is a prefix of the reference's segments.
#include "source/delta_decoder.h"

#include "fuzz_check.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// The most result the fuzzer lets a body make, so that one input stays fast.
static const uint64_t RESULT_LIMIT = 4 * 1024 * 1024;
enum { BASE_SIZE = 16384 };

// Unlike itself anywhere, so that each copy from it has one place to come from.
static const Bytes& FuzzBase()
{
    static Bytes base;
    if (base.empty())
        for (uint32_t i = 0; i < BASE_SIZE; i++) base.push_back((uint8_t)((i * 2654435761u) >> 24));
    return base;
}

// --- The reference: the whole body in memory, one rule at a time, byte by byte. ---

struct Reading {
    const Bytes* bytes;
    size_t at;
};

static bool TakeNumber(Reading* r, uint64_t* value)
{
    unsigned __int128 v = 0;
    for (int i = 0; i < 10; i++) {
        if (r->at >= r->bytes->size()) return false;
        uint8_t byte = (*r->bytes)[r->at++];
        v |= (unsigned __int128)(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = (uint64_t)v;
            return true;
        }
    }
    return false;
}

// A stream's bytes: as they are when as many as its length; else one whole zstd frame, its
// content size the stream's length, its window at most the decoder's, compressed with
// `prefix` (`prefixSize` bytes) as its raw prefix.
static bool TakeStream(const uint8_t* frame, uint32_t size, uint32_t length, const uint8_t* prefix,
                       uint32_t prefixSize, Bytes* stream)
{
    if (size == length) {
        stream->assign(frame, frame + size);
        return true;
    }
    stream->assign(length, 0);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, size) != 0 || header.frameType != ZSTD_frame ||
        header.frameContentSize != length || header.windowSize > (1ull << DELTA_WINDOW_LOG_MAX) ||
        ZSTD_findFrameCompressedSize(frame, size) != size)
        return false;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    CHECK(context);
    if (prefixSize > 0) CHECK(!ZSTD_isError(ZSTD_DCtx_refPrefix(context, prefix, prefixSize)));
    size_t made = ZSTD_decompressDCtx(context, stream->data(), length, frame, size);
    ZSTD_freeDCtx(context);
    return !ZSTD_isError(made) && made == length;
}

// Makes one segment's bytes from its streams into `out`; `carried`: its differences carried,
// each a signed byte added with the carry of the sum before it in the entry.
static bool RunSegment(const Bytes streams[DELTA_STREAMS], uint32_t resultLength, bool carried, Bytes* out)
{
    Reading control = {&streams[DELTA_CONTROL], 0}, runs = {&streams[DELTA_RUNS], 0};
    size_t diff = 0, extra = 0, start = out->size();
    uint64_t position = 0, zeros = 0, literals = 0;
    while (control.at < streams[DELTA_CONTROL].size()) {
        uint64_t seek, copy, more;
        if (!TakeNumber(&control, &seek) || !TakeNumber(&control, &copy) || !TakeNumber(&control, &more)) return false;
        int64_t distance = (int64_t)(seek >> 1) ^ -(int64_t)(seek & 1);
        __int128 at = (__int128)position + distance;
        if (at < 0 || at > BASE_SIZE || copy > BASE_SIZE - at || copy + more == 0) return false;
        if (copy > resultLength || more > resultLength) return false;
        int carry = 0;
        for (uint64_t i = 0; i < copy; i++) {
            while (zeros == 0 && literals == 0)
                if (!TakeNumber(&runs, &zeros) || !TakeNumber(&runs, &literals) || (zeros == 0 && literals == 0))
                    return false;
            int difference = 0;
            if (zeros > 0) {
                zeros--;
            } else {
                if (diff >= streams[DELTA_DIFF].size()) return false;
                difference = carried ? (int8_t)streams[DELTA_DIFF][diff] : streams[DELTA_DIFF][diff];
                diff++;
                literals--;
            }
            int sum = FuzzBase()[(size_t)at + i] + difference + (carried ? carry : 0);
            carry = (int)std::floor(sum / 256.0);
            uint8_t byte = (uint8_t)(sum & 0xFF);
            if (out->size() - start >= resultLength) return false;
            out->push_back(byte);
        }
        position = (uint64_t)at + copy;
        for (uint64_t i = 0; i < more; i++) {
            if (extra >= streams[DELTA_EXTRA].size() || out->size() - start >= resultLength) return false;
            out->push_back(streams[DELTA_EXTRA][extra++]);
        }
    }
    return out->size() - start == resultLength && runs.at == streams[DELTA_RUNS].size() && zeros == 0 &&
           literals == 0 && diff == streams[DELTA_DIFF].size() && extra == streams[DELTA_EXTRA].size();
}

// Decodes `body`, with no more than `limit` result bytes. `out` gets every segment that was
// whole; the result says whether the whole body was.
// A LEB128 number of at most 10 bytes from `body` at `*at`.
static bool TakeHeaderNumber(const Bytes& body, size_t* at, uint64_t* value)
{
    Reading r = {&body, *at};
    if (!TakeNumber(&r, value)) return false;
    *at = r.at;
    return true;
}

// Decodes `body`, with no more than `limit` result bytes. `out` gets every segment that was
// whole; the result says whether the whole body was.
static bool ReferenceDecode(const Bytes& body, uint64_t limit, Bytes* out)
{
    size_t at = 0;
    while (at < body.size()) {
        // The header's eleven numbers, within the first DELTA_SEGMENT_HEADER_MAX bytes.
        Bytes head(body.begin() + at, body.begin() + at + std::min<size_t>(DELTA_SEGMENT_HEADER_MAX, body.size() - at));
        uint64_t field[11];
        size_t used = 0;
        for (uint64_t& value : field)
            if (!TakeHeaderNumber(head, &used, &value)) return false;
        for (int i = 0; i < 11; i++)
            if (i != 9 && field[i] > 0xFFFFFFFFu) return false;
        // The diff's length doubled, plus 1 for carried differences.
        const bool carried = field[5] & 1;
        field[5] >>= 1;
        uint64_t resultLength = field[0], length[DELTA_STREAMS], size[DELTA_STREAMS], frames = 0;
        for (int i = 0; i < DELTA_STREAMS; i++) {
            length[i] = field[1 + 2 * i];
            size[i] = field[2 + 2 * i];
            if ((length[i] == 0) != (size[i] == 0)) return false;
            frames += size[i];
        }
        uint64_t dictionaryOffset = field[9] >> 1, dictionaryLength = field[10];
        bool inResult = field[9] & 1;
        uint64_t streams = length[DELTA_CONTROL] + length[DELTA_RUNS] + length[DELTA_DIFF];
        bool dictionarySound = dictionaryLength == 0 ? field[9] == 0
                                                     : dictionaryLength <= DELTA_DICTIONARY_LIMIT && length[DELTA_EXTRA] > 0 &&
                                                           size[DELTA_EXTRA] != length[DELTA_EXTRA];
        if (!dictionarySound || resultLength == 0 || resultLength > DELTA_SEGMENT_LIMIT || length[DELTA_EXTRA] > resultLength ||
            length[DELTA_DIFF] > resultLength || streams > 2 * resultLength + DELTA_STREAM_SLACK ||
            frames > resultLength + DELTA_STREAM_SLACK || frames > body.size() - at - used ||
            resultLength > limit - out->size())
            return false;
        const uint8_t* frame = body.data() + at + used;
        // A dictionary in the base, or in the result before this segment.
        const uint64_t dictionaryRoom = inResult ? out->size() : BASE_SIZE;
        if (dictionaryLength > 0 && (dictionaryOffset > dictionaryRoom || dictionaryLength > dictionaryRoom - dictionaryOffset))
            return false;
        const uint8_t* dictionary = (inResult ? out->data() : FuzzBase().data()) + dictionaryOffset;
        Bytes stream[DELTA_STREAMS];
        for (int i = 0; i < DELTA_STREAMS; i++) {
            bool prefixed = i == DELTA_EXTRA && dictionaryLength > 0;
            if (!TakeStream(frame, (uint32_t)size[i], (uint32_t)length[i], prefixed ? dictionary : NULL,
                            prefixed ? (uint32_t)dictionaryLength : 0, &stream[i]))
                return false;
            frame += size[i];
        }
        size_t start = out->size();
        if (!RunSegment(stream, (uint32_t)resultLength, carried, out)) {
            out->resize(start);
            return false;
        }
        at += used + (size_t)frames;
    }
    return true;
}

// --- The input as segments' streams, each made into a frame. ---

static void PutNumber(Bytes* bytes, uint64_t value)
{
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        bytes->push_back((uint8_t)(byte | (value ? 0x80 : 0)));
    } while (value);
}

// Each segment: a 2-byte result length, four 2-byte stream lengths, the extra's dictionary
// (2 bytes of its header number, start doubled plus 1 for one in the result, 2 of length,
// whose top bit says the differences are carried), then the streams. An extra with a dictionary in the result is compressed without it: the
// result is not known here, and a frame that uses no prefix gives the same bytes with one.
static Bytes BodyOfStreams(const uint8_t* data, size_t size)
{
    Bytes body;
    size_t at = 0;
    while (size - at >= 14) {
        uint32_t resultLength = data[at] | data[at + 1] << 8, length[DELTA_STREAMS];
        for (int i = 0; i < DELTA_STREAMS; i++) length[i] = data[at + 2 + 2 * i] | data[at + 3 + 2 * i] << 8;
        uint32_t dictionaryField = data[at + 10] | data[at + 11] << 8, dictionaryLength = data[at + 12] | (data[at + 13] & 0x7F) << 8;
        uint32_t carried = data[at + 13] >> 7;
        uint32_t dictionaryOffset = dictionaryField >> 1;
        bool inBase = !(dictionaryField & 1);
        at += 14;
        Bytes frames[DELTA_STREAMS];
        for (int i = 0; i < DELTA_STREAMS; i++) {
            uint32_t take = length[i] < size - at ? length[i] : (uint32_t)(size - at);
            length[i] = take;
            if (take == 0) continue;
            frames[i].resize(ZSTD_compressBound(take));
            ZSTD_CCtx* context = ZSTD_createCCtx();
            CHECK(context && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1)));
            // Only a dictionary inside the base can be a prefix here; one past it goes as it is.
            if (i == DELTA_EXTRA && inBase && dictionaryLength > 0 && dictionaryOffset + dictionaryLength <= BASE_SIZE)
                CHECK(!ZSTD_isError(ZSTD_CCtx_refPrefix(context, FuzzBase().data() + dictionaryOffset, dictionaryLength)));
            size_t made = ZSTD_compress2(context, frames[i].data(), frames[i].size(), data + at, take);
            ZSTD_freeCCtx(context);
            CHECK(!ZSTD_isError(made));
            frames[i].resize(made);
            at += take;
        }
        PutNumber(&body, resultLength);
        for (int i = 0; i < DELTA_STREAMS; i++) {
            PutNumber(&body, i == DELTA_DIFF ? length[i] * 2 + carried : length[i]);
            PutNumber(&body, frames[i].size());
        }
        PutNumber(&body, dictionaryField);
        PutNumber(&body, dictionaryLength);
        for (const Bytes& frame : frames) body.insert(body.end(), frame.begin(), frame.end());
    }
    return body;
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
    CHECK(count > 0 && count <= DELTA_SEGMENT_LIMIT);
    Bytes* out = (Bytes*)context;
    out->insert(out->end(), bytes, bytes + count);
    return 1;
}

// The result the sink took, read back: the decoder asks only for bytes already taken.
static int ReadCollected(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    const Bytes* out = (const Bytes*)context;
    CHECK(offset <= out->size() && count <= out->size() - offset);
    memcpy(buffer, out->data() + offset, count);
    return 1;
}

static DecodeResult StreamDecode(const Bytes& body, uint64_t resultSize, Bytes* out)
{
    uint8_t* bodyCopy = (uint8_t*)malloc(body.size() ? body.size() : 1);
    uint8_t* baseCopy = (uint8_t*)malloc(BASE_SIZE);
    CHECK(bodyCopy && baseCopy);
    if (!body.empty()) memcpy(bodyCopy, body.data(), body.size());
    memcpy(baseCopy, FuzzBase().data(), BASE_SIZE);
    HeapInput bodyInput = {bodyCopy, body.size()}, baseInput = {baseCopy, BASE_SIZE};
    DeltaInput bodyReader = {ReadHeap, &bodyInput, body.size()};
    DeltaInput baseReader = {ReadHeap, &baseInput, BASE_SIZE};
    DeltaInput madeReader = {ReadCollected, out, resultSize};
    DeltaSink sink = {CollectOutput, out, NULL};
    DecodeResult result = DecodeDeltaBody(&bodyReader, &baseReader, &madeReader, resultSize, &sink);
    free(baseCopy);
    free(bodyCopy);
    return result;
}

static bool IsPrefix(const Bytes& part, const Bytes& whole)
{
    return part.empty() ||
           (part.size() <= whole.size() && memcmp(part.data(), whole.data(), part.size()) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Bytes body = data[0] & 1 ? BodyOfStreams(data + 1, size - 1) : Bytes(data + 1, data + size);
    Bytes expected;
    bool accepted = ReferenceDecode(body, RESULT_LIMIT, &expected);
    Bytes out;
    DecodeResult result = StreamDecode(body, accepted ? expected.size() : RESULT_LIMIT, &out);
    CHECK(result == DECODE_DONE || result == DECODE_MALFORMED);
    if (accepted) {
        CHECK(result == DECODE_DONE);
        CHECK(out == expected);
        // Asked for one byte more, the same body is refused.
        out.clear();
        CHECK(StreamDecode(body, expected.size() + 1, &out) == DECODE_MALFORMED);
        CHECK(IsPrefix(out, expected));
    } else {
        CHECK(result == DECODE_MALFORMED);
        CHECK(IsPrefix(out, expected));
    }
    return 0;
}

/*
 * Builds delta segments from plain numbers and strings, and runs the decoder over them in memory.
 * Numbers make entries and runs, these make streams, and the streams, compressed or stored, follow
 * a header to make a segment; segments end to end make a body. Decoding goes through callbacks
 * that share one Decoded: the sink appends to its output, and the result input reads that same
 * output back.
 */
#include "delta_bytes.h"

#include <string.h>

#include <zstd.h>

// Seven bits a byte, lowest first, the top bit set while more follow: 300 gives AC 02. The loop
// runs once even for 0, which gives one zero byte.
std::string Number(uint64_t value)
{
    std::string bytes;
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        bytes += (char)(byte | (value ? 0x80 : 0));
    } while (value);
    return bytes;
}

std::string Seek(int64_t distance)
{
    // The sign moves to the lowest bit, so short distances either way stay short: -1 gives 1, 1
    // gives 2, -23 gives 45.
    return Number(((uint64_t)distance << 1) ^ (uint64_t)(distance >> 63));
}

std::string Entry(int64_t seek, uint64_t copy, uint64_t extra)
{
    return Seek(seek) + Number(copy) + Number(extra);
}

std::string Runs(uint64_t zeros, uint64_t literals)
{
    return Number(zeros) + Number(literals);
}

std::string Frame(const std::string& bytes, const std::string& prefix)
{
    if (bytes.empty()) return "";
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // zstd only references the prefix, and for the next frame alone: it must live until the
    // compression below is done.
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
    size_t size = ZSTD_compress2(context, &frame[0], frame.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

static std::string HeaderBytes(const DeltaSegmentHeader* header)
{
    unsigned char bytes[DELTA_SEGMENT_HEADER_MAX];
    return std::string((const char*)bytes, WriteDeltaSegmentHeader(header, bytes));
}

// The streams are cut off at the old header's size, so they stay whole when the change makes the
// header longer or shorter. An unreadable header gives an empty string.
std::string WithHeader(const std::string& segment, void (*change)(DeltaSegmentHeader* header))
{
    DeltaSegmentHeader header;
    uint32_t size = 0;
    if (!ReadDeltaSegmentHeader((const unsigned char*)segment.data(), (uint32_t)segment.size(), &header, &size))
        return "";
    change(&header);
    return HeaderBytes(&header) + segment.substr(size);
}

std::string SegmentOfFrames(uint32_t resultLength, const std::vector<uint32_t>& lengths,
                            const std::vector<std::string>& frames, uint64_t dictionaryOffset,
                            uint32_t dictionaryLength)
{
    DeltaSegmentHeader header = {resultLength, {}, {}, dictionaryOffset, dictionaryLength, 0, 0};
    for (int i = 0; i < DELTA_STREAMS; i++) {
        header.length[i] = lengths[i];
        header.size[i] = (uint32_t)frames[i].size();
    }
    std::string segment = HeaderBytes(&header);
    for (const std::string& frame : frames) segment += frame;
    return segment;
}

std::string SegmentBytes(uint32_t resultLength, const SegmentStreams& streams, const std::string& base,
                         uint64_t dictionaryOffset, uint32_t dictionaryLength)
{
    const std::string* each[DELTA_STREAMS] = {&streams.control, &streams.runs, &streams.diff, &streams.extra};
    std::vector<uint32_t> lengths;
    std::vector<std::string> frames;
    for (const std::string* stream : each) {
        lengths.push_back((uint32_t)stream->size());
        std::string prefix = stream == &streams.extra && dictionaryLength > 0
                                 ? base.substr((size_t)dictionaryOffset, dictionaryLength)
                                 : "";
        std::string frame = Frame(*stream, prefix);
        // Five bytes like "hello" are stored, as a frame's own headers outgrow them. With a prefix
        // the frame stays whatever its size: the decoder refuses a dictionary beside a stored
        // extra.
        frames.push_back(frame.size() < stream->size() || !prefix.empty() ? frame : *stream);
    }
    return SegmentOfFrames(resultLength, lengths, frames, dictionaryOffset, dictionaryLength);
}

// Ten bytes in segments of 4 give parts of 4, 4 and 2. The length must not be 0, or the loop never
// ends.
std::string StoredBody(const std::string& result, uint32_t segmentLength)
{
    std::string body;
    for (size_t at = 0; at < result.size(); at += segmentLength) {
        std::string part = result.substr(at, segmentLength);
        body += SegmentBytes((uint32_t)part.size(), {Entry(0, 0, part.size()), "", "", part});
    }
    return body;
}

namespace {

struct MemoryInput {
    const std::string* bytes;
    bool fails;
    int* outsideReads;
    int* reads;
};

struct MemorySink {
    Decoded* decoded;
    bool stopsAfterOne;
};

int ReadMemory(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    MemoryInput* input = (MemoryInput*)context;
    ++*input->reads;
    if (input->fails) return 0;
    // Subtracting, once the offset is known to be inside, avoids a sum of offset and count that
    // could wrap.
    if (offset > input->bytes->size() || count > input->bytes->size() - offset) {
        ++*input->outsideReads;
        return 0;
    }
    memcpy(buffer, input->bytes->data() + offset, count);
    return 1;
}

int WriteMemory(void* context, const unsigned char* bytes, uint32_t count)
{
    MemorySink* sink = (MemorySink*)context;
    // The piece is recorded even when the sink then stops, so the output holds that first piece.
    sink->decoded->output.append((const char*)bytes, count);
    sink->decoded->pieces.push_back(count);
    return !sink->stopsAfterOne;
}

}  // namespace

Decoded Decode(const std::string& body, const std::string& base, uint64_t resultSize, DecodeFault fault)
{
    Decoded decoded = {DECODE_DONE, "", {}, 0, 0, 0, {}};
    int bodyReads = 0;
    MemoryInput bodyBytes = {&body, fault == DECODE_BODY_FAILS, &decoded.outsideReads, &bodyReads};
    MemoryInput baseBytes = {&base, fault == DECODE_BASE_FAILS, &decoded.outsideReads, &decoded.baseReads};
    // This input grows as the sink appends: reading a result byte not yet handed over counts as an
    // outside read, though the input's stated size is the whole result's.
    MemoryInput madeBytes = {&decoded.output, false, &decoded.outsideReads, &decoded.resultReads};
    MemorySink sinkState = {&decoded, fault == DECODE_SINK_STOPS};
    DeltaInput bodyInput = {ReadMemory, &bodyBytes, body.size()};
    DeltaInput baseInput = {ReadMemory, &baseBytes, base.size()};
    DeltaInput madeInput = {ReadMemory, &madeBytes, resultSize};
    DeltaSink sink = {WriteMemory, &sinkState, NULL};
    decoded.result = DecodeCountingDelta(&bodyInput, &baseInput, &madeInput, resultSize, &sink, &decoded.counts);
    return decoded;
}

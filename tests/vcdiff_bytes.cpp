/*
 * Builds VCDIFF deltas byte by byte and runs the decoder over them in memory. The code and integer
 * helpers yield short strings that callers join into instruction and address sections; the window
 * functions wrap those sections with their lengths, and DeltaBytes puts the file header before the
 * windows. Nothing checks that the parts agree, so malformed deltas can be built too. Decode hands
 * the decoder callbacks that all write into one Decoded record.
 */
#include "vcdiff_bytes.h"

#include <string.h>

std::string Integer(uint64_t value)
{
    // The last byte is made first, without the continuation bit, so 0 still gives one byte; higher
    // groups go in front with 0x80 set. 300 becomes 0x82 0x2C.
    std::string bytes(1, (char)(value & 0x7F));
    for (value >>= 7; value > 0; value >>= 7) bytes.insert(bytes.begin(), (char)(0x80 | (value & 0x7F)));
    return bytes;
}

static std::string Code(int code)
{
    return std::string(1, (char)code);
}

std::string AddCode(int size)
{
    return Code(1 + size);
}

std::string RunCode()
{
    return Code(0);
}

std::string CopyCode(int size, int mode)
{
    // Each mode owns 16 codes: the first for a size that follows, then sizes 4 to 18. Size 5 in
    // mode 1 gives 19 + 16 + 2 = 37.
    return Code(19 + 16 * mode + (size ? size - 3 : 0));
}

std::string AddCopyCode(int addSize, int copySize, int copyMode)
{
    if (copyMode < MODE_SAME) return Code(163 + 12 * copyMode + 3 * (addSize - 1) + copySize - 4);
    // The copy size plays no part here: these codes have room only for the add size, and their
    // copy is always 4 bytes.
    return Code(235 + 4 * (copyMode - MODE_SAME) + addSize - 1);
}

std::string CopyAddCode(int copyMode)
{
    return Code(247 + copyMode);
}

std::string WindowBytes(int indicator, uint64_t sourceLength, uint64_t sourcePosition,
                        uint64_t targetLength, const std::string& data,
                        const std::string& instructions, const std::string& addresses,
                        const std::string& checksum)
{
    // The checksum sits between the section lengths and the sections, and counts towards the
    // encoding's length. It is added whatever the indicator says, so the caller must keep the two
    // in step.
    std::string encoding = Integer(targetLength) + '\0' + Integer(data.size()) +
                           Integer(instructions.size()) + Integer(addresses.size()) + checksum +
                           data + instructions + addresses;
    std::string bytes(1, (char)indicator);
    if (indicator & WINDOW_FROM_SOURCE) bytes += Integer(sourceLength) + Integer(sourcePosition);
    return bytes + Integer(encoding.size()) + encoding;
}

std::string SourceWindow(uint64_t sourceLength, uint64_t sourcePosition, uint64_t targetLength,
                         const std::string& data, const std::string& instructions,
                         const std::string& addresses)
{
    return WindowBytes(WINDOW_FROM_SOURCE, sourceLength, sourcePosition, targetLength, data,
                       instructions, addresses, "");
}

std::string TargetWindow(uint64_t targetLength, const std::string& data,
                         const std::string& instructions, const std::string& addresses)
{
    return WindowBytes(0, 0, 0, targetLength, data, instructions, addresses, "");
}

std::string CheckedWindow(uint64_t targetLength, const std::string& data,
                          const std::string& instructions, uint32_t adler32)
{
    std::string checksum;
    // Most significant byte first: 0x062C0215 becomes 06 2C 02 15.
    for (int shift = 24; shift >= 0; shift -= 8) checksum += (char)(adler32 >> shift);
    return WindowBytes(WINDOW_CHECKED, 0, 0, targetLength, data, instructions, "", checksum);
}

std::string DeltaBytes(const std::vector<std::string>& windows, const char* applicationHeader)
{
    std::string bytes = "\xD6\xC3\xC4";
    bytes += '\0';
    // An empty header differs from a null one: it still sets the 0x04 bit and writes a length of
    // 0.
    if (applicationHeader)
        bytes += std::string(1, '\x04') + Integer(strlen(applicationHeader)) + applicationHeader;
    else
        bytes += '\0';
    for (const std::string& window : windows) bytes += window;
    return bytes;
}

namespace {

struct MemoryInput {
    const std::string* bytes;
    bool fails;
    int* outsideReads;
};

struct MemorySink {
    Decoded* decoded;
    bool stopsAfterOne;
};

int ReadMemory(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    MemoryInput* input = (MemoryInput*)context;
    if (input->fails) return 0;
    // Comparing the offset first keeps the subtraction from wrapping, and no sum of offset and
    // count can overflow.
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
    sink->decoded->output.append((const char*)bytes, count);
    sink->decoded->pieces.push_back(count);
    // The piece is recorded before the stop is reported, so the first one still shows in the
    // output.
    return !sink->stopsAfterOne;
}

}  // namespace

Decoded Decode(const std::string& delta, const std::string& base, uint64_t resultSize,
               DecodeFault fault)
{
    Decoded decoded = {VCDIFF_DONE, "", {}, 0, {}};
    MemoryInput deltaBytes = {&delta, fault == DECODE_DELTA_FAILS, &decoded.outsideReads};
    MemoryInput baseBytes = {&base, fault == DECODE_BASE_FAILS, &decoded.outsideReads};
    MemorySink sinkState = {&decoded, fault == DECODE_SINK_STOPS};
    VcdiffInput deltaInput = {ReadMemory, &deltaBytes, delta.size()};
    VcdiffInput baseInput = {ReadMemory, &baseBytes, base.size()};
    VcdiffSink sink = {WriteMemory, &sinkState, NULL};
    decoded.result = DecodeCountingVcdiff(&deltaInput, &baseInput, resultSize, &sink, &decoded.counts);
    return decoded;
}

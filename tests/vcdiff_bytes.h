// Hand-made VCDIFF deltas for the decoder's tests, and a decoding of one from memory that
// records what the decoder asked for and handed over.
#pragma once
#include "source/vcdiff.h"

#include <stdint.h>

#include <string>
#include <vector>

// The default code table's address modes.
enum { MODE_SELF = 0, MODE_HERE = 1, MODE_NEAR = 2, MODE_SAME = 6 };
// The window indicator's bits.
enum { WINDOW_FROM_SOURCE = 0x01, WINDOW_CHECKED = 0x04 };

// A VCDIFF integer: 7 bits a byte, most significant first.
std::string Integer(uint64_t value);

// Codes of the default code table. A size of 0 means the size follows the code.
std::string AddCode(int size);              // ADD, size 0..17
std::string RunCode();                      // RUN, its size follows
std::string CopyCode(int size, int mode);   // COPY, size 0 or 4..18
std::string AddCopyCode(int addSize, int copySize, int copyMode);  // ADD 1..4 then COPY
std::string CopyAddCode(int copyMode);      // COPY 4 then ADD 1

// One window: indicator, the source segment when WINDOW_FROM_SOURCE is set, the lengths
// worked out from the sections, the 4-byte checksum when WINDOW_CHECKED is set.
std::string WindowBytes(int indicator, uint64_t sourceLength, uint64_t sourcePosition,
                        uint64_t targetLength, const std::string& data,
                        const std::string& instructions, const std::string& addresses,
                        const std::string& checksum);
std::string SourceWindow(uint64_t sourceLength, uint64_t sourcePosition, uint64_t targetLength,
                         const std::string& data, const std::string& instructions,
                         const std::string& addresses);
std::string TargetWindow(uint64_t targetLength, const std::string& data,
                         const std::string& instructions, const std::string& addresses);
// A window from nothing, with its Adler-32 checksum given as a number.
std::string CheckedWindow(uint64_t targetLength, const std::string& data,
                          const std::string& instructions, uint32_t adler32);
// The file header, then the windows; with an application header when one is given.
std::string DeltaBytes(const std::vector<std::string>& windows, const char* applicationHeader = nullptr);

enum DecodeFault { DECODE_AS_IS, DECODE_BASE_FAILS, DECODE_DELTA_FAILS, DECODE_SINK_STOPS };

struct Decoded {
    VcdiffResult result;
    std::string output;          // every byte the sink took
    std::vector<size_t> pieces;  // the size of each piece it took
    int outsideReads;            // reads that reached past an input's end
    VcdiffCounts counts;
};

// Decodes `delta` against `base` from memory; `fault` makes a read fail or the sink stop.
Decoded Decode(const std::string& delta, const std::string& base, uint64_t resultSize,
               DecodeFault fault = DECODE_AS_IS);

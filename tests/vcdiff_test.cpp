// The VCDIFF decoder over hand-made deltas: each instruction, each address mode, the
// window forms xdelta3 writes, and the malformed, truncated and lying deltas it refuses.
#include "source/vcdiff.h"

#include "case_label.h"
#include "vcdiff_bytes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// 1000 bytes, each its index's low byte mixed: every 4-byte run is unlike the others.
std::string NumberedBase()
{
    std::string bytes;
    for (int i = 0; i < 1000; i++) bytes += (char)(i * 7 + i / 256);
    return bytes;
}

struct DecodeCase {
    const char* label;
    std::string base;
    std::string delta;
    std::string result;
};

std::vector<DecodeCase> DecodeCases()
{
    const std::string numbered = NumberedBase();
    std::vector<DecodeCase> cases = {
        {"AddOnly", "", DeltaBytes({TargetWindow(5, "hello", AddCode(5), "")}), "hello"},
        {"AddWithItsSizeAfterTheCode", "",
         DeltaBytes({TargetWindow(20, std::string(20, 'a'), AddCode(0) + Integer(20), "")}),
         std::string(20, 'a')},
        {"Run", "", DeltaBytes({TargetWindow(7, "x", RunCode() + Integer(7), "")}), "xxxxxxx"},
        {"CopySelfFromSource", alphabet,
         DeltaBytes({SourceWindow(26, 0, 5, "", CopyCode(5, MODE_SELF), Integer(2))}), "CDEFG"},
        {"CopyFromASegmentInsideTheBase", alphabet,
         DeltaBytes({SourceWindow(10, 16, 4, "", CopyCode(4, MODE_SELF), Integer(0))}), "QRST"},
        {"CopyWithItsSizeAfterTheCode", alphabet,
         DeltaBytes({SourceWindow(26, 0, 26, "", CopyCode(0, MODE_SELF) + Integer(26), Integer(0))}),
         alphabet},
        // A copy from the target that overlaps its own output repeats its start.
        {"CopyHereOverlapping", "",
         DeltaBytes({TargetWindow(8, "ab", AddCode(2) + CopyCode(6, MODE_HERE), Integer(2))}),
         "abababab"},
        {"CopyHereFromTheSource", alphabet,
         DeltaBytes({SourceWindow(26, 0, 6, "12", AddCode(2) + CopyCode(4, MODE_HERE), Integer(28))}),
         "12ABCD"},
        // near[] after each copy: [10], [10,13], [10,13,13], [10,13,13,1], then slot 0 anew.
        {"CopyNearModes", alphabet,
         DeltaBytes({SourceWindow(26, 0, 24, "",
                                  CopyCode(4, MODE_SELF) + CopyCode(4, MODE_NEAR + 0) +
                                      CopyCode(4, MODE_NEAR + 1) + CopyCode(4, MODE_NEAR + 3) +
                                      CopyCode(4, MODE_NEAR + 2) + CopyCode(4, MODE_NEAR + 0),
                                  Integer(10) + Integer(3) + Integer(0) + Integer(1) + Integer(5) +
                                      Integer(2))}),
         "KLMNNOPQNOPQBCDESTUVUVWX"},
        // From the source's last bytes on into the target's first ones.
        {"CopyAcrossTheSourceEnd", alphabet,
         DeltaBytes({SourceWindow(26, 0, 8, "12", AddCode(2) + CopyCode(6, MODE_SELF), Integer(24))}),
         "12YZ12YZ"},
        // Copies from the base are made in the base's order: one of their bytes copied again
        // within the window must still find them made.
        {"TargetCopyOfBaseCopiesOutOfOrder", alphabet,
         DeltaBytes({SourceWindow(26, 0, 14, "",
                                  CopyCode(4, MODE_SELF) + CopyCode(4, MODE_SELF) + CopyCode(6, MODE_SELF),
                                  Integer(20) + Integer(2) + Integer(28))}),
         "UVWXCDEFWXCDEF"},
        {"AddThenCopyInOneCode", alphabet,
         DeltaBytes({SourceWindow(26, 0, 7, "12", AddCopyCode(2, 5, MODE_SELF), Integer(3))}),
         "12DEFGH"},
        {"AddThenCopyFromTheSameCacheInOneCode", alphabet,
         DeltaBytes({SourceWindow(26, 0, 9, "1",
                                  CopyCode(4, MODE_SELF) + AddCopyCode(1, 4, MODE_SAME),
                                  Integer(20) + std::string(1, (char)20))}),
         "UVWX1UVWX"},
        {"CopyThenAddInOneCode", alphabet,
         DeltaBytes({SourceWindow(26, 0, 5, "!", CopyAddCode(MODE_SELF), Integer(22))}), "WXYZ!"},
        {"ChecksumThatHolds", "", DeltaBytes({CheckedWindow(5, "hello", AddCode(5), 0x062C0215)}),
         "hello"},
        {"ApplicationHeaderSkipped", "",
         DeltaBytes({TargetWindow(2, "ok", AddCode(2), "")}, "name//name/"), "ok"},
        {"NoWindowsForAnEmptyResult", alphabet, DeltaBytes({}), ""},
        {"EmptyWindowFirst", alphabet,
         DeltaBytes({TargetWindow(0, "", "", ""),
                     SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0)),
                     TargetWindow(3, "end", AddCode(3), "")}),
         "ABCDend"},
        // The address caches start anew in each window.
        {"CachesResetEachWindow", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(10)),
                     SourceWindow(26, 0, 4, "", CopyCode(4, MODE_NEAR + 0), Integer(1))}),
         "KLMNBCDE"},
    };
    // same[] is indexed by address % 768: copies at 5, 300 and 700 fill three slots, one
    // from each of the three modes' 256, and a copy at 773 takes the slot of 5 anew.
    std::string sameBytes = Integer(5) + Integer(300) + Integer(700) + std::string(1, (char)5) +
                            std::string(1, (char)(300 - 256)) + std::string(1, (char)(700 - 512)) +
                            Integer(773) + std::string(1, (char)5);
    std::string sameCodes = CopyCode(4, MODE_SELF) + CopyCode(4, MODE_SELF) +
                            CopyCode(4, MODE_SELF) + CopyCode(4, MODE_SAME + 0) +
                            CopyCode(4, MODE_SAME + 1) + CopyCode(4, MODE_SAME + 2) +
                            CopyCode(4, MODE_SELF) + CopyCode(4, MODE_SAME + 0);
    // A checksum over more bytes than one run of its sums, and not a whole number of
    // 16-byte steps: 12345 bytes, the numbered base repeated by an overlapping copy.
    std::string repeated;
    while (repeated.size() < 12345) repeated += numbered;
    repeated.resize(12345);
    cases.push_back({"ChecksumOverManyRuns", "",
                     DeltaBytes({WindowBytes(WINDOW_CHECKED, 0, 0, 12345, numbered,
                                             AddCode(0) + Integer(1000) + CopyCode(0, MODE_HERE) +
                                                 Integer(11345),
                                             Integer(1000), "\x89\xDE\xCF\x57")}),
                     repeated});
    cases.push_back({"CopySameModes", numbered,
                     DeltaBytes({SourceWindow(1000, 0, 32, "", sameCodes, sameBytes)}),
                     numbered.substr(5, 4) + numbered.substr(300, 4) + numbered.substr(700, 4) +
                         numbered.substr(5, 4) + numbered.substr(300, 4) +
                         numbered.substr(700, 4) + numbered.substr(773, 4) +
                         numbered.substr(773, 4)});
    // Copies within the window about 32 bytes back (what a short copy moves whatever its
    // count): each longer than its distance repeats its start, each shorter leaves the
    // bytes after it to the instruction that follows.
    std::string near = numbered.substr(0, 40);
    std::string nearCodes = AddCode(0) + Integer(40), nearAddresses;
    for (int distance : {32, 33, 31, 64}) {
        for (int size : {distance + 7, 16}) {
            nearCodes += CopyCode(0, MODE_HERE) + Integer(size);
            nearAddresses += Integer(distance);
            for (int i = 0; i < size; i++) near += near[near.size() - distance];
        }
    }
    nearCodes += AddCode(3);
    near += "xyz";
    cases.push_back({"CopiesWithinTheWindowNearTheirOutput", "",
                     DeltaBytes({TargetWindow(near.size(), numbered.substr(0, 40) + "xyz", nearCodes, nearAddresses)}),
                     near});
    // A source segment too large to be read whole: the copies from the base are put off and
    // made in the base's order, those within the window after them.
    const std::string padding(VCDIFF_SEGMENT_READ, '.');
    const uint64_t big = padding.size();
    cases.push_back({"TargetCopyOfBaseCopiesOutOfOrderInABigSegment", padding + alphabet,
                     DeltaBytes({SourceWindow(big + 26, 0, 14, "",
                                              CopyCode(4, MODE_SELF) + CopyCode(4, MODE_SELF) + CopyCode(6, MODE_SELF),
                                              Integer(big + 20) + Integer(big + 2) + Integer(big + 28))}),
                     "UVWXCDEFWXCDEF"});
    return cases;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheResult)
{
    const DecodeCase& c = GetParam();
    Decoded decoded = Decode(c.delta, c.base, c.result.size());
    EXPECT_EQ(decoded.result, VCDIFF_DONE);
    EXPECT_EQ(decoded.output, c.result);
}

// A result size other than the one the delta gives is refused.
TEST_P(DecodeTest, RefusesAnotherResultSize)
{
    const DecodeCase& c = GetParam();
    EXPECT_EQ(Decode(c.delta, c.base, c.result.size() + 1).result, VCDIFF_MALFORMED);
    if (!c.result.empty()) {
        EXPECT_EQ(Decode(c.delta, c.base, c.result.size() - 1).result, VCDIFF_MALFORMED);
    }
}

// Every delta cut short is refused: none of them ends where a whole delta would.
TEST_P(DecodeTest, RefusesEveryTruncation)
{
    const DecodeCase& c = GetParam();
    for (size_t length = 0; length < c.delta.size(); length++)
        EXPECT_EQ(Decode(c.delta.substr(0, length), c.base, c.result.size()).result,
                  VCDIFF_MALFORMED)
            << "cut at " << length;
}

INSTANTIATE_TEST_SUITE_P(Instructions, DecodeTest, ::testing::ValuesIn(DecodeCases()), CaseLabel());

struct RefusedCase {
    const char* label;
    std::string base;
    std::string delta;
    uint64_t resultSize;
};

std::string WithByte(std::string bytes, size_t at, unsigned char value)
{
    bytes[at] = (char)value;
    return bytes;
}

std::vector<RefusedCase> RefusedCases()
{
    const std::string hello = DeltaBytes({TargetWindow(5, "hello", AddCode(5), "")});
    return {
        {"NotVcdiff", "", "PK\x03\x04" + hello.substr(4), 5},
        {"VersionOne", "", WithByte(hello, 3, 1), 5},
        {"SecondaryCompression", "", WithByte(hello, 4, 0x01), 5},
        {"OwnCodeTable", "", WithByte(hello, 4, 0x02), 5},
        {"UnknownHeaderBit", "", WithByte(hello, 4, 0x08), 5},
        {"ApplicationHeaderPastTheEnd", "", DeltaBytes({}, "").substr(0, 4) + "\x04\x7F", 0},
        {"CopyFromEarlierResult", alphabet,
         DeltaBytes({WindowBytes(0x02, 26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0), "")}), 4},
        {"SourceAndTargetBoth", alphabet,
         DeltaBytes({WindowBytes(0x03, 26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0), "")}), 4},
        {"UnknownWindowBit", "", WithByte(hello, 5, 0x08), 5},
        {"CompressedSections", "", WithByte(hello, 8, 0x01), 5},
        {"SourcePastTheBase", alphabet,
         DeltaBytes({SourceWindow(27, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0))}), 4},
        {"SourcePositionPastTheBase", alphabet,
         DeltaBytes({SourceWindow(10, 17, 4, "", CopyCode(4, MODE_SELF), Integer(0))}), 4},
        {"WindowAboveTheLimit", "",
         DeltaBytes({TargetWindow(VCDIFF_WINDOW_LIMIT + 1, "x",
                                  RunCode() + Integer(VCDIFF_WINDOW_LIMIT + 1), "")}),
         VCDIFF_WINDOW_LIMIT + 1},
        {"WindowLargerThanTheResult", "", hello, 4},
        {"EncodingLengthTooShort", "", WithByte(hello, 6, 0x0A), 5},
        {"EncodingLengthTooLong", "", WithByte(hello, 6, 0x0C), 5},
        {"EncodingLengthPastTheEnd", "", WithByte(hello, 6, 0x7F), 5},
        {"DataLongerThanItsAdds", "", DeltaBytes({TargetWindow(5, "hello!", AddCode(5), "")}), 5},
        {"AddPastTheData", "", DeltaBytes({TargetWindow(5, "hell", AddCode(5), "")}), 5},
        {"AddPastTheWindow", "", DeltaBytes({TargetWindow(4, "hello", AddCode(5), "")}), 4},
        {"InstructionsShortOfTheWindow", "", DeltaBytes({TargetWindow(6, "hello", AddCode(5), "")}), 6},
        {"SizeAfterTheCodeMissing", "", DeltaBytes({TargetWindow(5, "hello", AddCode(0), "")}), 5},
        {"SizeAfterTheCodeTooLong", "",
         DeltaBytes({TargetWindow(5, "hello", AddCode(0) + std::string(11, '\x80') + "\x05", "")}), 5},
        {"RunWithoutItsByte", "", DeltaBytes({TargetWindow(3, "", RunCode() + Integer(3), "")}), 3},
        {"CopyFromNothing", "", DeltaBytes({TargetWindow(4, "", CopyCode(4, MODE_SELF), Integer(0))}), 4},
        {"CopySelfAtHere", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(26))}), 4},
        {"CopyHereOfZero", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_HERE), Integer(0))}), 4},
        {"CopyHereBeforeTheStart", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_HERE), Integer(27))}), 4},
        {"CopyNearPastHere", alphabet,
         DeltaBytes({SourceWindow(26, 0, 8, "",
                                  CopyCode(4, MODE_SELF) + CopyCode(4, MODE_NEAR + 0),
                                  Integer(20) + Integer(10))}),
         8},
        {"CopyAddressMissing", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), "")}), 4},
        {"AddressesLeftOver", alphabet,
         DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0) + Integer(0))}), 4},
        {"ChecksumThatFails", "", DeltaBytes({CheckedWindow(5, "hello", AddCode(5), 0x062C0216)}), 5},
        {"ChecksumOverManyRunsThatFails", "",
         DeltaBytes({WindowBytes(WINDOW_CHECKED, 0, 0, 12345, NumberedBase(),
                                 AddCode(0) + Integer(1000) + CopyCode(0, MODE_HERE) + Integer(11345),
                                 Integer(1000), "\x89\xDE\xCF\x56")}),
         12345},
        {"IntegerAboveSixtyFourBits", "",
         DeltaBytes({TargetWindow(5, "hello", AddCode(0) + "\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00",
                                  "")}),
         5},
    };
}

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, IsRefusedAsMalformed)
{
    const RefusedCase& c = GetParam();
    Decoded decoded = Decode(c.delta, c.base, c.resultSize);
    EXPECT_EQ(decoded.result, VCDIFF_MALFORMED);
    EXPECT_EQ(decoded.output, "") << "a refused window reached the sink";
}

INSTANTIATE_TEST_SUITE_P(Malformed, RefusedTest, ::testing::ValuesIn(RefusedCases()), CaseLabel());

// The decoder asks only for bytes inside each input, and hands each window's bytes over
// once it is whole.
TEST(VcdiffDecoder, ReadsOnlyInsideItsInputsAndSinksWholeWindows)
{
    std::string delta = DeltaBytes({SourceWindow(10, 16, 4, "", CopyCode(4, MODE_SELF), Integer(6)),
                                    TargetWindow(3, "end", AddCode(3), "")});
    Decoded decoded = Decode(delta, alphabet, 7);
    EXPECT_EQ(decoded.result, VCDIFF_DONE);
    EXPECT_EQ(decoded.output, "WXYZend");
    EXPECT_EQ(decoded.pieces, (std::vector<size_t>{4, 3}));
    EXPECT_EQ(decoded.outsideReads, 0);
}

// Bytes after the last whole window are refused; the windows before them have gone to
// the sink, which is why the caller keeps nothing of a refused delta.
TEST(VcdiffDecoder, RefusesBytesAfterTheLastWindow)
{
    std::string delta = DeltaBytes({TargetWindow(5, "hello", AddCode(5), "")}) + std::string(1, '\0');
    Decoded decoded = Decode(delta, "", 5);
    EXPECT_EQ(decoded.result, VCDIFF_MALFORMED);
    EXPECT_EQ(decoded.output, "hello");
}

TEST(VcdiffDecoder, CountsInstructionsAndSections)
{
    std::string delta = DeltaBytes({SourceWindow(26, 0, 8, "12", AddCode(2) + CopyCode(6, MODE_SELF), Integer(24)),
                                    TargetWindow(3, "x", RunCode() + Integer(3), "")});
    Decoded decoded = Decode(delta, alphabet, 11);
    ASSERT_EQ(decoded.result, VCDIFF_DONE);
    EXPECT_EQ(decoded.output, "12YZ12YZxxx");
    const VcdiffCounts& counts = decoded.counts;
    EXPECT_EQ(counts.windows, 2u);
    EXPECT_EQ(counts.adds, 1u);
    EXPECT_EQ(counts.addBytes, 2u);
    EXPECT_EQ(counts.copies, 1u);
    EXPECT_EQ(counts.copyBytes, 6u);
    EXPECT_EQ(counts.runs, 1u);
    EXPECT_EQ(counts.runBytes, 3u);
    EXPECT_EQ(counts.dataBytes, 3u);
    EXPECT_EQ(counts.instructionBytes, 4u);
    EXPECT_EQ(counts.addressBytes, 1u);
}

TEST(VcdiffDecoder, SaysSoWhenAReadFails)
{
    std::string delta = DeltaBytes({SourceWindow(26, 0, 4, "", CopyCode(4, MODE_SELF), Integer(0))});
    EXPECT_EQ(Decode(delta, alphabet, 4, DECODE_BASE_FAILS).result, VCDIFF_READ_FAILED);
    EXPECT_EQ(Decode(delta, alphabet, 4, DECODE_DELTA_FAILS).result, VCDIFF_READ_FAILED);
}

TEST(VcdiffDecoder, StopsWhenTheSinkSaysSo)
{
    std::string delta = DeltaBytes({TargetWindow(2, "ab", AddCode(2), ""),
                                    TargetWindow(2, "cd", AddCode(2), "")});
    Decoded decoded = Decode(delta, "", 4, DECODE_SINK_STOPS);
    EXPECT_EQ(decoded.result, VCDIFF_SINK_STOPPED);
    EXPECT_EQ(decoded.output, "ab");
}

// A base just under 4 GiB, made up as it is read.
unsigned char MadeUpByte(uint64_t offset)
{
    return (unsigned char)(offset * 7 + (offset >> 8));
}

int ReadMadeUpBase(void*, uint64_t offset, void* buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) ((unsigned char*)buffer)[i] = MadeUpByte(offset + i);
    return 1;
}

int ReadString(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    const std::string* bytes = (const std::string*)context;
    if (offset > bytes->size() || count > bytes->size() - offset) return 0;
    memcpy(buffer, bytes->data() + offset, count);
    return 1;
}

int AppendTo(void* context, const unsigned char* bytes, uint32_t count)
{
    ((std::string*)context)->append((const char*)bytes, count);
    return 1;
}

// A window whose joint space (its source segment, then its target) passes 4 GiB: its
// addresses past it are taken whole in every mode, and the same cache's slot of one is its
// remainder by 768 (a window within 4 GiB holds its addresses in 32 bits).
TEST(VcdiffDecoder, TakesAWindowWhoseAddressesPass4GiB)
{
    const uint64_t source = 0xFFFFFF00ull;       // the segment's length: its end is 256 short of 4 GiB
    const uint64_t past = source + 260;           // a target byte's joint address, past 4 GiB
    const uint32_t slot = (uint32_t)(past % 768);
    std::string data;
    for (int i = 0; i < 300; i++) data += (char)('a' + i % 26);
    std::string codes = AddCode(0) + Integer(300) + CopyCode(16, MODE_SELF) + CopyCode(16, MODE_HERE) +
                        CopyCode(16, MODE_SAME + slot / 256) + CopyCode(16, MODE_NEAR + 1);
    // near[] then holds source - 100, past, past: NEAR + 1 is past, 4 on.
    std::string addresses = Integer(source - 100) + Integer(source + 316 - past) + std::string(1, (char)(slot % 256)) +
                            Integer(4);
    std::string expected = data;
    for (uint64_t k = source - 100; k < source - 84; k++) expected += (char)MadeUpByte(k);
    expected += data.substr(260, 16) + data.substr(260, 16) + data.substr(264, 16);
    std::string delta = DeltaBytes({SourceWindow(source, 0, expected.size(), data, codes, addresses)});
    VcdiffInput deltaInput = {ReadString, &delta, delta.size()};
    VcdiffInput base = {ReadMadeUpBase, NULL, source};
    std::string result;
    VcdiffSink sink = {AppendTo, &result, NULL};
    EXPECT_EQ(DecodeVcdiff(&deltaInput, &base, expected.size(), &sink), VCDIFF_DONE);
    EXPECT_TRUE(result == expected);
}

}  // namespace

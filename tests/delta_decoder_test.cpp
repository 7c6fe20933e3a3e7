// The delta decoder over hand-made bodies: each kind of entry and run, segments one after
// another, the base read together where entries lie near, and every lying field it refuses
// before any byte of the segment goes out.
#include "source/delta_decoder.h"

#include "case_label.h"
#include "delta_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `count` bytes, each its index's low byte mixed: every run of a few is unlike the others.
std::string NumberedBytes(size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count; i++) bytes += (char)(i * 7 + i / 256);
    return bytes;
}

// Bytes no frame makes smaller: SegmentBytes stores them as they are.
std::string NoiseBytes(size_t count)
{
    std::string bytes;
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < count; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += (char)(state >> 24);
    }
    return bytes;
}

void InResult(DeltaSegmentHeader* header)
{
    header->dictionaryInResult = 1;
}

void Carried(DeltaSegmentHeader* header)
{
    header->carried = 1;
}

// Bytes as little-endian numbers that moved: F0 12 by +0x20, FF FF 00 by +1, 10 13 by -0x20.
const std::string carriedBase("\xF0\x12\xFF\xFF\x00\x10\x13\x41", 8);

// A segment of `first` new bytes, then one whose new bytes `again` repeat some of them, with
// the first 2500 bytes of the result as their dictionary: it also copies the base's first
// 100 bytes, which the same place in the result is not.
std::string RepeatingBody(const std::string& first, const std::string& again)
{
    return SegmentBytes((uint32_t)first.size(), {Entry(0, 0, first.size()), "", "", first}) +
           WithHeader(SegmentBytes((uint32_t)(100 + again.size()), {Entry(0, 100, again.size()), Runs(100, 0), "", again},
                                   first, 0, 2500),
                      InResult);
}

struct DecodeCase {
    const char* label;
    std::string base;
    std::string body;
    std::string result;
};

std::vector<DecodeCase> DecodeCases()
{
    const std::string numbered = NumberedBytes(5000);
    uint32_t cutLength = 131000;  // segments whose third header starts 8 bytes before 256 KiB
    cutLength = (128 << 10) - 4 - (uint32_t)(StoredBody(NoiseBytes(cutLength), cutLength).size() - cutLength);
    return {
        {"ExtraOnly", "", SegmentBytes(5, {Entry(0, 0, 5), "", "", "hello"}), "hello"},
        {"CopyTheSame", alphabet, SegmentBytes(26, {Entry(0, 26, 0), Runs(26, 0), "", ""}), alphabet},
        {"CopyFromInsideTheBase", alphabet, SegmentBytes(4, {Entry(16, 4, 0), Runs(4, 0), "", ""}), "QRST"},
        // Differences add to the base's bytes, wrapping at 256.
        {"CopyWithLiterals", alphabet,
         SegmentBytes(6, {Entry(0, 6, 0), Runs(1, 2) + Runs(2, 1), std::string("\x01\xFF", 2) + "\x20", ""}),
         "ACBDEf"},
        {"RunsEndingInZeros", alphabet, SegmentBytes(5, {Entry(0, 5, 0), Runs(0, 1) + Runs(4, 0), "\x01", ""}),
         "BBCDE"},
        // A run goes on from one entry's copy into the next one's.
        {"RunAcrossEntries", alphabet,
         SegmentBytes(8, {Entry(0, 4, 0) + Entry(10, 4, 0), Runs(2, 4) + Runs(2, 0), "\x01\x01\x01\x01", ""}),
         "ABDEPQQR"},
        {"SeekBackAndForth", alphabet,
         SegmentBytes(8, {Entry(20, 3, 1) + Entry(-23, 2, 0) + Entry(8, 2, 0), Runs(7, 0), "", "-"}),
         "UVW-ABKL"},
        {"ExtraBetweenCopies", alphabet,
         SegmentBytes(10, {Entry(0, 3, 2) + Entry(0, 3, 2), Runs(6, 0), "", "1234"}), "ABC12DEF34"},
        {"CopyToTheBaseEnd", alphabet, SegmentBytes(2, {Entry(24, 2, 0), Runs(2, 0), "", ""}), "YZ"},
        {"SegmentsOneAfterAnother", alphabet,
         SegmentBytes(3, {Entry(0, 3, 0), Runs(3, 0), "", ""}) + SegmentBytes(3, {Entry(0, 1, 2), Runs(1, 0), "", "xy"}) +
             SegmentBytes(2, {Entry(25, 1, 1), Runs(0, 1), "\x01", "!"}),
         "ABCAxy[!"},
        {"NothingForNoResult", alphabet, "", ""},
        // The extra's frame matches the base's bytes its dictionary names.
        {"ExtraWithADictionary", numbered,
         SegmentBytes(2010, {Entry(0, 0, 2010), "", "", "new:" + numbered.substr(1000, 2000) + "!end!!"}, numbered, 1000, 2000),
         "new:" + numbered.substr(1000, 2000) + "!end!!"},
        // Carried, a difference's carry goes on into the zero runs after it, and down.
        {"CarriedDifferences", carriedBase,
         WithHeader(SegmentBytes(8, {Entry(0, 8, 0), Runs(0, 1) + Runs(1, 1) + Runs(2, 1) + Runs(2, 0), "\x20\x01\xE0", ""}),
                    Carried),
         std::string("\x10\x13\x00\x00\x01\xF0\x12\x41", 8)},
        // An entry's carry goes no further than its copy: the next copy's first byte keeps it.
        {"CarryEndsWithItsEntry", carriedBase,
         WithHeader(SegmentBytes(3, {Entry(2, 2, 0) + Entry(-4, 1, 0), Runs(0, 1) + Runs(2, 0), "\x01", ""}), Carried),
         std::string("\x00\x00\xF0", 3)},
        // The second segment's extra matches the first segment's bytes in the result.
        {"ExtraWithADictionaryInTheResult", numbered,
         RepeatingBody(NoiseBytes(3000), "again:" + NoiseBytes(3000).substr(500, 2000)),
         NoiseBytes(3000) + numbered.substr(0, 100) + "again:" + NoiseBytes(3000).substr(500, 2000)},
        // The scan through reads the body 256 KiB at a time: the third segment's header lies
        // across the end of the first read.
        {"HeaderAcrossTheScansRead", "", StoredBody(NoiseBytes(5 * cutLength), cutLength), NoiseBytes(5 * cutLength)},
        {"EntriesFarApartInTheBase", numbered,
         SegmentBytes(8, {Entry(0, 4, 0) + Entry(4000, 4, 0), Runs(8, 0), "", ""}),
         numbered.substr(0, 4) + numbered.substr(4004, 4)},
    };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheResult)
{
    const DecodeCase& c = GetParam();
    Decoded decoded = Decode(c.body, c.base, c.result.size());
    EXPECT_EQ(decoded.result, DECODE_DONE);
    EXPECT_EQ(decoded.output, c.result);
    EXPECT_EQ(decoded.outsideReads, 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, DecodeTest, ::testing::ValuesIn(DecodeCases()), CaseLabel());

// Entries that copy from near each other in the base are served by one read of it, however
// many there are; entries far apart get reads of their own.
TEST(DecodeBaseReads, NearEntriesShareOneRead)
{
    const std::string base = NumberedBytes(64 << 10);
    std::string control, result;
    for (int i = 0; i < 1000; i++) {
        control += Entry(i == 0 ? 0 : 5, 11, 0);
        result += base.substr(i * 16, 11);
    }
    std::string body = SegmentBytes((uint32_t)result.size(), {control, Runs(result.size(), 0), "", ""});
    Decoded decoded = Decode(body, base, result.size());
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_EQ(decoded.output, result);
    EXPECT_EQ(decoded.baseReads, 1);
    EXPECT_EQ(decoded.counts.entries, 1000u);
}

// The dictionary's read serves the entries that copy from inside it.
TEST(DecodeBaseReads, DictionaryServesTheCopies)
{
    const std::string base = NumberedBytes(64 << 10);
    const std::string extra = base.substr(30000, 3000);
    std::string body = SegmentBytes(4000, {Entry(31000, 1000, 3000), Runs(1000, 0), "", extra}, base, 29000, 8000);
    Decoded decoded = Decode(body, base, 4000);
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_EQ(decoded.output, base.substr(31000, 1000) + extra);
    EXPECT_EQ(decoded.baseReads, 1);
}

// Entries that jump to and fro between two places far apart: each place is read once.
TEST(DecodeBaseReads, JumpsBetweenFewPlacesReadEachOnce)
{
    const std::string base = NumberedBytes(1 << 20);
    std::string control, result;
    uint64_t position = 0;
    for (int i = 0; i < 200; i++) {
        uint64_t at = (i % 2 ? 900000 : 1000) + (uint64_t)i * 20;
        control += Entry((int64_t)at - (int64_t)position, 12, 0);
        result += base.substr(at, 12);
        position = at + 12;
    }
    std::string body = SegmentBytes((uint32_t)result.size(), {control, Runs(result.size(), 0), "", ""});
    Decoded decoded = Decode(body, base, result.size());
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_EQ(decoded.output, result);
    EXPECT_EQ(decoded.baseReads, 2);
}

// A long copy is read straight into its place, beside the plan of the short ones.
TEST(DecodeBaseReads, LongCopyReadStraightIntoPlace)
{
    const std::string base = NumberedBytes(1 << 20);
    const uint64_t longAt = 400000, longCopy = 600000;
    std::string control = Entry(1000, 12, 0) + Entry((int64_t)longAt - 1012, longCopy, 0) +
                          Entry(1012 - (int64_t)(longAt + longCopy), 12, 0);
    std::string result = base.substr(1000, 12) + base.substr(longAt, longCopy) + base.substr(1012, 12);
    std::string body = SegmentBytes((uint32_t)result.size(), {control, Runs(result.size(), 0), "", ""});
    Decoded decoded = Decode(body, base, result.size());
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_TRUE(decoded.output == result);
    EXPECT_EQ(decoded.baseReads, 2);
}

TEST(DecodeBaseReads, FarEntriesReadApart)
{
    const std::string base = NumberedBytes(1 << 20);
    std::string body = SegmentBytes(8, {Entry(0, 4, 0) + Entry(900000, 4, 0), Runs(8, 0), "", ""});
    Decoded decoded = Decode(body, base, 8);
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_EQ(decoded.output, base.substr(0, 4) + base.substr(900004, 4));
    EXPECT_EQ(decoded.baseReads, 2);
}

// A frame whose header asks for a window of 2^30 bytes, its content one raw block.
std::string FrameWithLargeWindow(const std::string& bytes)
{
    std::string frame = "\x28\xB5\x2F\xFD";
    frame += (char)0x40;                     // a 2-byte content size, no single segment
    frame += (char)(20 << 3);                // window 2^(10 + 20)
    uint32_t size = (uint32_t)bytes.size() - 256;
    frame += (char)(size & 0xFF);
    frame += (char)(size >> 8);
    uint32_t block = ((uint32_t)bytes.size() << 3) | 1;  // the last block, raw
    frame += (char)(block & 0xFF);
    frame += (char)((block >> 8) & 0xFF);
    frame += (char)(block >> 16);
    return frame + bytes;
}

struct MalformedCase {
    const char* label;
    std::string body;
    uint64_t resultSize;
};

std::vector<MalformedCase> MalformedCases()
{
    const std::string copy = SegmentBytes(4, {Entry(0, 4, 0), Runs(4, 0), "", ""});
    const std::string extra = SegmentBytes(4, {Entry(0, 0, 4), "", "", "1234"});
    const std::string bigExtra(300, 'e');
    auto streams = [](const std::string& control, const std::string& runs, const std::string& diff,
                      const std::string& extraBytes) { return SegmentStreams{control, runs, diff, extraBytes}; };
    return {
        // The segment header's fields.
        {"NoResultBytes", WithHeader(copy, [](DeltaSegmentHeader* h) { h->resultLength = 0; }), 4},
        {"ResultOverTheLimit", WithHeader(extra, [](DeltaSegmentHeader* h) { h->resultLength = DELTA_SEGMENT_LIMIT + 1; }),
         DELTA_SEGMENT_LIMIT + 1},
        {"StreamWithoutItsBytes", WithHeader(copy, [](DeltaSegmentHeader* h) { h->size[DELTA_CONTROL] = 0; }), 4},
        {"BytesOfNoStream", WithHeader(extra, [](DeltaSegmentHeader* h) { h->length[DELTA_RUNS] = 4; }), 4},
        {"ExtraOverTheResult", SegmentBytes(3, streams(Entry(0, 0, 3), "", "", "1234")), 3},
        {"FramesPastTheBody", copy.substr(0, copy.size() - 1), 4},
        {"HeaderCutShort", copy.substr(0, 3), 4},
        {"SegmentPastTheResult", copy, 3},
        {"SegmentsShortOfTheResult", copy, 5},
        {"BytesAfterTheLastSegment", copy + "x", 4},
        {"BodyOfNothingForSomeResult", "", 4},
        {"DictionaryOverItsBound",
         WithHeader(SegmentBytes(100, streams(Entry(0, 0, 100), "", "", std::string(100, 'A')), alphabet, 0, 26),
                    [](DeltaSegmentHeader* h) { h->dictionaryLength = DELTA_DICTIONARY_LIMIT + 1; }),
         100},
        {"DictionaryWithoutExtra", WithHeader(copy, [](DeltaSegmentHeader* h) { h->dictionaryLength = 4; }), 4},
        {"DictionaryWithAStoredExtra", WithHeader(extra, [](DeltaSegmentHeader* h) { h->dictionaryLength = 4; }), 4},
        {"DictionaryStartWithoutLength", WithHeader(extra, [](DeltaSegmentHeader* h) { h->dictionaryOffset = 1; }), 4},
        {"DictionaryInTheResultWithoutLength", WithHeader(extra, InResult), 4},
        // A dictionary in the result must lie before its segment: the first has none there,
        // the second's may end at its start, not a byte past it.
        {"DictionaryInTheResultOfTheFirstSegment",
         WithHeader(SegmentBytes(100, streams(Entry(0, 0, 100), "", "", std::string(100, 'A')), alphabet, 0, 1), InResult),
         100},
        {"DictionaryInTheResultPastItsSegmentsStart",
         SegmentBytes(4, streams(Entry(0, 0, 4), "", "", "WXYZ")) +
             WithHeader(SegmentBytes(4, streams(Entry(0, 0, 4), "", "", "WXYZ"), "WXYZ!", 0, 5), InResult),
         8},
        // The frames.
        {"FrameOfGarbage", SegmentOfFrames(4, {3, 0, 0, 4}, {Entry(0, 0, 4), "", "", "garbage!"}), 4},
        {"FrameCutShort",
         SegmentOfFrames(4, {3, 0, 0, 4}, {Frame(Entry(0, 0, 4)), "", "", Frame("1234").substr(0, 8)}), 4},
        {"FrameGivingMoreThanItsStream", SegmentOfFrames(4, {3, 0, 0, 4}, {Frame(Entry(0, 0, 4)), "", "", Frame("12345")}), 4},
        {"FrameGivingLessThanItsStream", SegmentOfFrames(4, {3, 0, 0, 4}, {Frame(Entry(0, 0, 4)), "", "", Frame("123")}), 4},
        {"TwoFramesForOneStream",
         SegmentOfFrames(4, {3, 0, 0, 4}, {Frame(Entry(0, 0, 4)), "", "", Frame("1234") + Frame("56")}), 4},
        {"FrameAskingForALargeWindow",
         SegmentOfFrames(300, {(uint32_t)Entry(0, 0, 300).size(), 0, 0, 300},
                         {Frame(Entry(0, 0, 300)), "", "", FrameWithLargeWindow(bigExtra)}),
         300},
        {"DictionaryPastTheBase", SegmentBytes(4, streams(Entry(0, 0, 4), "", "", "WXYZ"), alphabet + "....", 24, 6), 4},
        {"ExtraFrameWithoutItsDictionary",
         SegmentOfFrames(2000, {(uint32_t)Entry(0, 0, 2000).size(), 0, 0, 2000},
                         {Frame(Entry(0, 0, 2000)), "", "", Frame(NumberedBytes(2000), NumberedBytes(2000))}),
         2000},
        // The control entries.
        {"SeekBeforeTheBase", SegmentBytes(4, streams(Entry(-1, 4, 0), Runs(4, 0), "", "")), 4},
        {"SeekPastTheBase", SegmentBytes(1, streams(Entry(27, 0, 1), "", "", "x")), 1},
        {"CopyPastTheBase", SegmentBytes(4, streams(Entry(24, 4, 0), Runs(4, 0), "", "")), 4},
        {"EntryOfNoBytes", SegmentBytes(4, streams(Entry(0, 0, 0) + Entry(0, 4, 0), Runs(4, 0), "", "")), 4},
        {"EntriesPastTheResult", SegmentBytes(4, streams(Entry(0, 4, 0) + Entry(0, 1, 0), Runs(5, 0), "", "")), 4},
        {"EntriesShortOfTheResult", SegmentBytes(4, streams(Entry(0, 3, 0), Runs(3, 0), "", "")), 4},
        {"EntriesUsingMoreExtraThanThere", SegmentBytes(4, streams(Entry(0, 2, 2) + Entry(0, 0, 1), Runs(2, 0), "", "12")), 4},
        {"EntryCutShort", SegmentBytes(4, streams(Entry(0, 0, 4).substr(0, 2), "", "", "1234")), 4},
        {"NumberOfElevenBytes", SegmentBytes(1, streams(std::string(10, '\x80') + '\x01' + Number(0) + Number(1), "", "", "x")), 1},
        // The runs and the diff.
        {"RunPairOfNoBytes", SegmentBytes(4, streams(Entry(0, 4, 0), Runs(0, 0) + Runs(4, 0), "", "")), 4},
        {"RunsShortOfTheCopy", SegmentBytes(4, streams(Entry(0, 4, 0), Runs(3, 0), "", "")), 4},
        {"RunsLeftOver", SegmentBytes(4, streams(Entry(0, 4, 0), Runs(4, 0) + Runs(1, 0), "", "")), 4},
        {"DiffShortOfTheLiterals", SegmentBytes(4, streams(Entry(0, 4, 0), Runs(0, 4), "\x01\x01\x01", "")), 4},
        {"DiffLeftOver", SegmentBytes(4, streams(Entry(0, 4, 0), Runs(4, 0), "\x01", "")), 4},
        {"ExtraLeftOver", SegmentBytes(4, streams(Entry(0, 2, 1), Runs(2, 0), "", "12")), 4},
    };
}

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsRefusedBeforeAnyOfItsBytes)
{
    const MalformedCase& c = GetParam();
    Decoded decoded = Decode(c.body, alphabet, c.resultSize);
    EXPECT_EQ(decoded.result, DECODE_MALFORMED);
    EXPECT_EQ(decoded.output, "");
    EXPECT_EQ(decoded.outsideReads, 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MalformedTest, ::testing::ValuesIn(MalformedCases()), CaseLabel());

// A lie in a later segment stops the decoding there, with the earlier ones handed over.
TEST(DecodeLaterSegment, LieStopsAfterTheSegmentsBefore)
{
    std::string good = SegmentBytes(4, {Entry(0, 4, 0), Runs(4, 0), "", ""});
    std::string bad = SegmentBytes(4, {Entry(24, 4, 0), Runs(4, 0), "", ""});
    Decoded decoded = Decode(good + bad, alphabet, 8);
    EXPECT_EQ(decoded.result, DECODE_MALFORMED);
    EXPECT_EQ(decoded.output, "ABCD");
}

struct FaultCase {
    const char* label;
    DecodeFault fault;
    DecodeResult result;
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, SaysWhatFailed)
{
    std::string body = SegmentBytes(4, {Entry(0, 4, 0), Runs(4, 0), "", ""}) +
                       SegmentBytes(4, {Entry(0, 4, 0), Runs(4, 0), "", ""});
    Decoded decoded = Decode(body, alphabet, 8, GetParam().fault);
    EXPECT_EQ(decoded.result, GetParam().result);
    EXPECT_LE(decoded.output.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FaultTest,
                         ::testing::Values(FaultCase{"BaseReadFails", DECODE_BASE_FAILS, DECODE_READ_FAILED},
                                           FaultCase{"BodyReadFails", DECODE_BODY_FAILS, DECODE_READ_FAILED},
                                           FaultCase{"SinkStops", DECODE_SINK_STOPS, DECODE_SINK_STOPPED}),
                         CaseLabel());

}  // namespace

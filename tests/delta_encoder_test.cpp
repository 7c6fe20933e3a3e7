// The packer's delta encoder over pairs of the shapes real updates have: each body decodes
// with the updater's decoder to the result, copies what the base holds, costs little where
// little changed, keeps its segments within the format's bounds, and its streams are zstd
// frames the zstd program itself takes.
#include "packer/delta_encoder.h"
#include "source/delta_format.h"

#include "case_label.h"
#include "delta_bytes.h"
#include "edit_cases.h"
#include "portable_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct EncodeCase {
    const char* label;
    std::string base, result;
    uint32_t segmentLength;  // 0: the packer's
    uint64_t baseChunk;      // 0: the packer's
    uint64_t leastCopied;    // bytes the body copies from the base, at least
    uint64_t mostBody;       // bytes of the body, at most
};

int AppendBytes(void* context, const void* bytes, size_t count)
{
    ((std::string*)context)->append((const char*)bytes, count);
    return 1;
}

std::string Encode(const EncodeCase& c)
{
    DeltaEncoderSettings settings;
    DeltaEncoderDefaults(&settings);
    if (c.segmentLength) settings.segmentLength = c.segmentLength;
    if (c.baseChunk) settings.baseChunk = c.baseChunk;
    std::string body;
    EncoderOutput output = {AppendBytes, &body};
    uint64_t bodySize = 0;
    EXPECT_EQ(EncodeDeltaBytes((const unsigned char*)c.base.data(), c.base.size(), (const unsigned char*)c.result.data(),
                               c.result.size(), &settings, &output, &bodySize),
              ENCODE_DONE);
    EXPECT_EQ(bodySize, body.size());
    return body;
}

// A program's shape: code in which every 16 bytes hold a 32-bit address. Its rebuild moves
// the code by `shift` bytes and every address by as much.
std::string Program(size_t size, uint32_t shift)
{
    std::string code = NoiseBytes(shift, 9) + NoiseBytes(size, 8);
    for (size_t at = shift; at + 16 <= code.size(); at += 16) {
        uint32_t address = 0x400000 + (uint32_t)(at - shift) * 3 + shift;
        for (int i = 0; i < 4; i++) code[at + 12 + i] = (char)(address >> (8 * i));
    }
    return code;
}

// Every third byte of `bytes` from `from` on changed: no exact match of more than two bytes
// there, but two bytes in three agree.
std::string ApproximatelyFrom(std::string bytes, size_t from)
{
    for (size_t at = from; at < bytes.size(); at += 3) bytes[at] = (char)(bytes[at] ^ 0x5A);
    return bytes;
}

std::string Changed(std::string bytes, size_t every)
{
    for (size_t at = every / 2; at + 8 < bytes.size(); at += every) bytes.replace(at, 8, NoiseBytes(8, (unsigned)at));
    return bytes;
}

const std::string noise = NoiseBytes(300000, 1);
const std::string blockA = noise.substr(0, 75000), blockB = noise.substr(75000, 75000),
                  blockC = noise.substr(150000, 75000), blockD = noise.substr(225000);

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, DecodesToTheResult)
{
    const EncodeCase& c = GetParam();
    std::string body = Encode(c);
    Decoded decoded = Decode(body, c.base, c.result.size());
    ASSERT_EQ(decoded.result, DECODE_DONE);
    EXPECT_TRUE(decoded.output == c.result);
    uint32_t segmentLength = c.segmentLength ? c.segmentLength : (uint32_t)DELTA_SEGMENT_LENGTH;
    EXPECT_EQ(decoded.counts.segments, (c.result.size() + segmentLength - 1) / segmentLength);
    EXPECT_GE(decoded.counts.copyBytes, c.leastCopied);
    EXPECT_LE(body.size(), c.mostBody);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EncodeTest,
    ::testing::Values(
        EncodeCase{"EmptyResult", noise, "", 0, 0, 0, 0},
        EncodeCase{"EmptyBase", "", noise.substr(0, 5000), 0, 0, 0, 5000 + 100},
        EncodeCase{"Identical", noise, noise, 0, 0, noise.size(), 2 * 100},
        // Stored as new bytes: no larger than they are, but for the segments' headers.
        EncodeCase{"Unlike", noise, NoiseBytes(300000, 2), 0, 0, 0, 300000 + 2 * 100},
        EncodeCase{"MovedBlocks", noise, blockC + blockA + blockD + blockB, 0, 0, noise.size(), 300},
        EncodeCase{"FewPlacesChanged", noise, Changed(noise, 20000), 0, 0, noise.size() - 200, 800},
        // Every address differs: copied with their differences, which cost a few bytes. Each
        // moved by 100, carried the same difference everywhere (230 bytes); byte by byte, two
        // bytes differ where the low one carried (366).
        EncodeCase{"RebuiltProgram", Program(400000, 0), Program(400000, 100), 0, 0, 399000, 300},
        // A match that runs on over several small segments, each copying its part of it.
        EncodeCase{"SegmentBoundaryInsideAMatch", noise, NoiseBytes(1000, 3) + noise, 4096, 0, noise.size() - 4096,
                   74 * 100},
        // An approximate match with no long exact match inside, over many segments and two
        // threads' turns: each copied on from the offset where the one before left off.
        EncodeCase{"ApproximateMatchOverSegments", noise.substr(0, 200000), ApproximatelyFrom(noise.substr(0, 200000), 1000),
                   4096, 0, 199000, 200000 / 3 + 49 * 100},
        // New bytes that repeat the result 3 MiB before, as an archive of two builds does: each
        // segment's extra is compressed against the result made before it, to a few bytes.
        EncodeCase{"RepeatsTheResultBefore", noise, NoiseBytes(3 << 20, 4) + NoiseBytes(3 << 20, 4), 0, 0, 0,
                   (3 << 20) + 24 * 1000},
        // Each segment matched against the chunk of the base where it stands.
        EncodeCase{"BaseLargerThanTheChunk", noise, Changed(noise, 30000), 16384, 65536, noise.size() - 100, 19 * 100}),
    CaseLabel());

// What `zstd -lv` says of a file of frames.
std::string ZstdListing(const std::string& path)
{
    std::string command = "zstd -lv '" + path + "' 2>&1", text;
    FILE* out = popen(command.c_str(), "r");
    char chunk[512];
    for (size_t got; out && (got = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, got);
    if (out) pclose(out);
    return text;
}

// Every segment keeps the format's bounds, and each stream not stored as it is is one zstd
// frame that the zstd program decodes to its stream's length, within the decoder's window.
TEST(EncodeFramesTest, AreZstdFramesTheProgramTakes)
{
    EncodeCase c = {"", Program(60000, 0), Program(60000, 40) + NoiseBytes(3000, 5), 16384, 0, 0, 0};
    ScratchFolder folder = MakeScratchFolder();
    std::string body = Encode(c), path = folder.path + "frame.zst";
    int streams[DELTA_STREAMS] = {};
    for (size_t at = 0; at < body.size();) {
        DeltaSegmentHeader header;
        uint32_t headerSize;
        ASSERT_TRUE(ReadDeltaSegmentHeader((const unsigned char*)body.data() + at, (uint32_t)(body.size() - at),
                                           &header, &headerSize));
        at += headerSize;
        for (int i = 0; i < DELTA_STREAMS; i++) {
            if (header.size[i] == 0) continue;
            if (IsStreamStored(&header, i)) {
                at += header.size[i];
                continue;
            }
            streams[i]++;
            WriteWholeFile(path, body.substr(at, header.size[i]));
            std::string listing = ZstdListing(path);
            EXPECT_NE(listing.find("# Zstandard Frames: 1\n"), std::string::npos) << listing;
            EXPECT_NE(listing.find("Decompressed Size: "), std::string::npos) << listing;
            EXPECT_NE(listing.find(" (" + std::to_string(header.length[i]) + " B)\nRatio"), std::string::npos) << listing;
            size_t window = listing.find("Window Size:");
            ASSERT_NE(window, std::string::npos) << listing;
            EXPECT_LE(strtoull(listing.c_str() + listing.find('(', window) + 1, NULL, 10), 1ull << DELTA_WINDOW_LOG_MAX)
                << listing;
            std::string decoded = "test $(zstd -q -d -c '" + path + "' | wc -c) = " + std::to_string(header.length[i]);
            EXPECT_EQ(system(decoded.c_str()), 0) << decoded;
            at += header.size[i];
        }
    }
    EXPECT_GT(streams[DELTA_RUNS] + streams[DELTA_DIFF], 0) << "no frame looked at";
    RemoveScratchFolder(folder);
}

}  // namespace

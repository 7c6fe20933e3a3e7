// The delta's libraries as this build compiled them: zstd's encoder and decoder agree over
// inputs of several shapes, the decoder refuses a frame whose window is over its limit, and
// libdivsufsort's suffix arrays (32-bit, and 64-bit where built) are the suffixes in order.
#include <divsufsort.h>
#include <zstd.h>
#include <zstd_errors.h>
#if UINTPTR_MAX > 0xffffffffu
#include <divsufsort64.h>
#endif

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Bytes of a small fixed generator, so that every run sees the same input.
std::string NoiseBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (char)(seed >> 24);
    }
    return bytes;
}

// A block of noise, then the same block again far enough on that only a long window sees it.
std::string FarRepeat(size_t distance)
{
    std::string block = NoiseBytes(64 * 1024, 7);
    return block + std::string(distance, 'x') + block;
}

std::string Compress(const std::string& bytes, int level, int windowLog)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (windowLog) {
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    }
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    size_t size = ZSTD_compress2(cctx, &frame[0], frame.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(size)) {
        ADD_FAILURE() << "compressing: " << ZSTD_getErrorName(size);
        return "";
    }
    frame.resize(size);
    return frame;
}

// The frame's bytes decoded through a small buffer, with a window limit of 2^windowLogMax;
// the error code if refused. (Given room for the whole result at once, the decoder needs no
// window of its own and checks no limit.)
size_t Decompress(const std::string& frame, int windowLogMax, std::string* bytes)
{
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLogMax);
    bytes->clear();
    ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
    size_t result = 1;
    while (result != 0 && !ZSTD_isError(result)) {
        char piece[64 * 1024];
        ZSTD_outBuffer out = {piece, sizeof piece, 0};
        size_t before = in.pos;
        result = ZSTD_decompressStream(dctx, &out, &in);
        bytes->append(piece, out.pos);
        if (!ZSTD_isError(result) && result != 0 && out.pos == 0 && in.pos == before) {
            result = (size_t)-ZSTD_error_srcSize_wrong;  // cut short: nothing more to read
        }
    }
    ZSTD_freeDCtx(dctx);
    return ZSTD_isError(result) ? result : 0;
}

struct ZstdCase {
    const char* label;
    std::string bytes;
    int level;
    int windowLog;  // 0: the level's own
};

class ZstdTest : public ::testing::TestWithParam<ZstdCase> {};

TEST_P(ZstdTest, DecodesWhatItsEncoderMade)
{
    const ZstdCase& c = GetParam();
    std::string frame = Compress(c.bytes, c.level, c.windowLog);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), (unsigned long long)c.bytes.size());
    std::string bytes;
    ASSERT_EQ(Decompress(frame, 27, &bytes), 0u);
    EXPECT_TRUE(bytes == c.bytes) << bytes.size() << " bytes decoded of " << c.bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZstdTest, ::testing::Values(
    ZstdCase{"Empty", "", 3, 0},
    ZstdCase{"OneByte", "L", 19, 0},
    ZstdCase{"Text", std::string(100000, 'a') + "Lumivane 1.01", 1, 0},
    ZstdCase{"Noise", NoiseBytes(300000, 1), 3, 0},
    ZstdCase{"FarRepeatInALongWindow", FarRepeat(20 << 20), 3, 26},
    ZstdCase{"StrongestLevel", NoiseBytes(50000, 2) + NoiseBytes(50000, 2), ZSTD_maxCLevel(), 0}),
    [](const ::testing::TestParamInfo<ZstdCase>& info) { return std::string(info.param.label); });

TEST(ZstdWindowLimit, RefusesAFrameThatAsksForMore)
{
    std::string bytes = FarRepeat(9 << 20);  // over the window: a frame of a smaller one takes its size
    std::string frame = Compress(bytes, 3, 23);
    ASSERT_FALSE(frame.empty());
    std::string decoded;
    EXPECT_EQ(ZSTD_getErrorCode(Decompress(frame, 22, &decoded)),
              ZSTD_error_frameParameter_windowTooLarge);
    ASSERT_EQ(Decompress(frame, 23, &decoded), 0u);
    EXPECT_TRUE(decoded == bytes);
}

// The suffixes of `text` in order, the slow way.
template <typename Index>
std::vector<Index> SortedSuffixes(const std::string& text)
{
    std::vector<Index> suffixes(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        suffixes[i] = (Index)i;
    }
    std::sort(suffixes.begin(), suffixes.end(), [&](Index a, Index b) {
        return text.compare((size_t)a, std::string::npos, text, (size_t)b, std::string::npos) < 0;
    });
    return suffixes;
}

struct SuffixCase {
    const char* label;
    std::string text;
};

class SuffixSortTest : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixSortTest, SortsTheSuffixes)
{
    const std::string& text = GetParam().text;
    const sauchar_t* bytes = (const sauchar_t*)text.data();
    std::vector<saidx_t> suffixes(text.size() + 1);
    ASSERT_EQ(divsufsort(bytes, suffixes.data(), (saidx_t)text.size()), 0);
    suffixes.resize(text.size());
    EXPECT_TRUE(suffixes == SortedSuffixes<saidx_t>(text));
#if UINTPTR_MAX > 0xffffffffu
    std::vector<saidx64_t> suffixes64(text.size() + 1);
    ASSERT_EQ(divsufsort64(bytes, suffixes64.data(), (saidx64_t)text.size()), 0);
    suffixes64.resize(text.size());
    EXPECT_TRUE(suffixes64 == SortedSuffixes<saidx64_t>(text));
#endif
}

INSTANTIATE_TEST_SUITE_P(Texts, SuffixSortTest, ::testing::Values(
    SuffixCase{"Empty", ""},
    SuffixCase{"OneByte", "L"},
    SuffixCase{"Banana", "banana"},
    SuffixCase{"OneByteRepeated", std::string(5000, '\0')},
    SuffixCase{"Periodic", [] { std::string s; for (int i = 0; i < 700; i++) s += "abcab"; return s; }()},
    SuffixCase{"Noise", NoiseBytes(20000, 3)},
    SuffixCase{"NoiseRepeated", NoiseBytes(3000, 4) + NoiseBytes(3000, 4) + "!"}),
    [](const ::testing::TestParamInfo<SuffixCase>& info) { return std::string(info.param.label); });

}  // namespace

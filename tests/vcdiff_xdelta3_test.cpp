// The VCDIFF decoder over deltas that xdelta3 makes, as the packer makes them.
#include "source/vcdiff.h"

#include "case_label.h"
#include "vcdiff_bytes.h"
#include "xdelta3_cases.h"

#include <gtest/gtest.h>

namespace {

class Xdelta3Test : public ::testing::TestWithParam<EditCase> {};

TEST_P(Xdelta3Test, GivesTheResult)
{
    const EditCase& c = GetParam();
    std::string delta = MakeXdelta3Delta(c.base, c.result, c.windowSize);
    ASSERT_FALSE(delta.empty()) << "xdelta3 made no delta";
    Decoded decoded = Decode(delta, c.base, c.result.size());
    EXPECT_EQ(decoded.result, VCDIFF_DONE);
    EXPECT_TRUE(decoded.output == c.result) << "the result differs";
    EXPECT_EQ(decoded.outsideReads, 0);
}

// A changed byte anywhere in the delta is refused, or changes nothing that is written: the
// window checksums and the consistency checks leave no way to a wrong result.
TEST_P(Xdelta3Test, NeverGivesAWrongResultForAChangedByte)
{
    const EditCase& c = GetParam();
    std::string delta = MakeXdelta3Delta(c.base, c.result, c.windowSize);
    ASSERT_FALSE(delta.empty()) << "xdelta3 made no delta";
    size_t step = delta.size() / 200 + 1;
    for (size_t at = 0; at < delta.size(); at += step) {
        std::string changed = delta;
        changed[at] = (char)(changed[at] ^ 0x20);
        Decoded decoded = Decode(changed, c.base, c.result.size());
        EXPECT_TRUE(decoded.result != VCDIFF_DONE || decoded.output == c.result)
            << "a wrong result from a change at " << at;
        EXPECT_EQ(decoded.outsideReads, 0);
    }
}

// A delta with more copies from the base than the decoder puts off at once, from a base
// larger than it reads whole.
TEST(Xdelta3ShortCopiesTest, OutnumberTheCopiesPutOffAtOnce)
{
    for (const EditCase& c : EditCases()) {
        if (std::string(c.label) != "ShortCopiesSpreadOverTheBase") continue;
        Decoded decoded = Decode(MakeXdelta3Delta(c.base, c.result, c.windowSize), c.base, c.result.size());
        EXPECT_EQ(decoded.result, VCDIFF_DONE);
        EXPECT_GT(decoded.counts.copies, 65536u);
        return;
    }
    FAIL() << "no such case";
}

INSTANTIATE_TEST_SUITE_P(Edits, Xdelta3Test, ::testing::ValuesIn(EditCases()), CaseLabel());

}  // namespace

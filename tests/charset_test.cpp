// The exe's texts must be code page 932 bytes: every platform call is an ANSI one.
#include <gtest/gtest.h>

TEST(Charset, JapaneseLiteralsAreShiftJis)
{
    const char apply[] = "適用";
    ASSERT_EQ(sizeof(apply), 5u) << "the literal is not two double-byte characters";
    EXPECT_EQ((unsigned char)apply[0], 0x93);
    EXPECT_EQ((unsigned char)apply[1], 0x4B);
    EXPECT_EQ((unsigned char)apply[2], 0x97);
    EXPECT_EQ((unsigned char)apply[3], 0x70);
}

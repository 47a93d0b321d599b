#include "rtl/ztText.h"

#include <gtest/gtest.h>

TEST(ztText, CaseFoldingTouchesAsciiOnly) {
    EXPECT_EQ(UpperCase("feat utf8 \xC3\xA9"), "FEAT UTF8 \xC3\xA9");
    EXPECT_EQ(LowerCase("Content-Type"), "content-type");
    EXPECT_TRUE(SameText("UTF8", "utf8"));
    EXPECT_FALSE(SameText("utf8", "utf"));
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("abc", "AB"), 0);
    EXPECT_EQ(CompareText("", ""), 0);
}

TEST(ztText, TrimRemovesControlCharactersAndBlanks) {
    EXPECT_EQ(Trim("\t 226 Done\r\n"), "226 Done");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x \r"), "  x");
    EXPECT_EQ(Trim(" \r\n "), "");
}

/*
 * Checks the conversions between text and integers: the optional-returning form, the raising
 * forms, the form with a default, and the output as decimal and hexadecimal.
 */
#include <ratewell/rtl/ztConvert.h>

#include <gtest/gtest.h>

#include <limits>

TEST(ztConvert, TryStrToIntAcceptsSignsHexAndLeadingBlanks) {
    struct Row {
        const char* Text;
        std::optional<std::int32_t> Expected;
    };
    // The rows sit on both sides of the 32-bit limit: 2147483647 converts, 2147483648 gives no
    // value. Blanks are accepted in front but not behind, and a sign or a hex prefix needs digits
    // after it.
    const Row rows[] = {
        {"3000000", 3000000},
        {"  -12", -12},
        {"+7", 7},
        {"$FF", 255},
        {"0x1a", 26},
        {"-2147483648", std::numeric_limits<int>::min()},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"12 ", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"0x", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(TryStrToInt(row.Text), row.Expected);
    }
}

TEST(ztConvert, StrToIntRaisesTheConversionErrorWithTheText) {
    try {
        StrToInt("3M");
        FAIL();
    } catch (const EztConvertError& e) {
        EXPECT_EQ(e.Message(), "'3M' is not a valid integer value");
    }
    // The same limit check for 64 bits: the lowest value converts, while one above the highest
    // raises.
    EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(StrToInt64("9223372036854775808"), EztConvertError);
    EXPECT_EQ(StrToIntDef("x", 21), 21);
}

TEST(ztConvert, IntToHexPadsWithUpperCaseDigits) {
    EXPECT_EQ(IntToHex(0xABC, 4), "0ABC");
    // The width is a minimum: five digits asked for with width 2 are not cut.
    EXPECT_EQ(IntToHex(0x12345, 2), "12345");
    EXPECT_EQ(IntToStr(-5), "-5");
}

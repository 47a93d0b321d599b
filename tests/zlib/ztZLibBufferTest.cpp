/*
 * The tests feed small byte arrays to a TztInflateBuffer and check how it hands them out as bits
 * and as whole bytes. FeedInput sets a range of input, LookBits draws bytes from it into a bit
 * buffer without consuming bits, and SkipBits consumes them. Each test runs these calls in a set
 * order and checks the counts between steps, since every step depends on what the last one left
 * behind.
 */
#include <ratewell/zlib/ztZLibBuffer.h>

#include <ratewell/zlib/ztZLibBase.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

// An exception of another type is not caught here and fails the whole test. FAIL leaves only this
// helper, so the calling test carries on after it.
void ExpectError(int ACode, const std::string& AMessage, auto AAction) {
    try {
        AAction();
        FAIL() << "no exception";
    } catch (const EztZLibError& error) {
        EXPECT_EQ(error.ErrorCode(), ACode);
        EXPECT_EQ(error.Message(), AMessage);
    }
}

TEST(ztInflateBuffer, TakesInputTwoBytesAtATimeLeastSignificantBitFirst) {
    const std::array<std::uint8_t, 4> input = {0xB4, 0x5A, 0x01, 0x80};
    TztInflateBuffer buffer;
    buffer.FeedInput(input.data(), 0, 4);
    EXPECT_EQ(buffer.LookBits(3), 0x4);  // 0xB4 = 10110100: the low three bits first
    EXPECT_EQ(buffer.BitCount(), 16);
    EXPECT_EQ(buffer.BytesAvailable(), 4);
    buffer.SkipBits(3);
    // The first two bytes form 0x5AB4 with the first byte lowest; dropping three bits leaves 0xB56
    // in 13 bits.
    EXPECT_EQ(buffer.LookBits(13), (0x5AB4 >> 3));
    EXPECT_EQ(buffer.BitCount(), 13);
    buffer.SkipBits(13);
    EXPECT_EQ(buffer.LookBits(16), 0x8001);
    EXPECT_TRUE(buffer.NeedsInput());
    buffer.SkipBits(15);
    EXPECT_EQ(buffer.LookBits(2), -1);  // one bit left, no input
    EXPECT_EQ(buffer.BitCount(), 1);
    EXPECT_EQ(buffer.LookBits(1), 1);
}

TEST(ztInflateBuffer, OddRangeMovesItsFirstByteIntoTheBitBuffer) {
    const std::array<std::uint8_t, 3> input = {0x11, 0x22, 0x33};
    TztInflateBuffer buffer;
    buffer.FeedInput(input.data(), 0, 3);
    EXPECT_EQ(buffer.BitCount(), 8);
    EXPECT_EQ(buffer.BytesAvailable(), 3);
    EXPECT_EQ(buffer.LookBits(8), 0x11);
    EXPECT_EQ(buffer.BitCount(), 8);  // enough bits were there: nothing read
    // Four more bits are needed, so 0x22 and 0x33 are read as a pair above 0x11. The bit buffer
    // then holds 0x332211, whose low 12 bits are 0x211.
    EXPECT_EQ(buffer.LookBits(12), 0x211);
    EXPECT_EQ(buffer.BitCount(), 24);
    EXPECT_TRUE(buffer.NeedsInput());

    TztInflateBuffer single;
    single.FeedInput(input.data(), 2, 1);
    EXPECT_TRUE(single.NeedsInput());
    EXPECT_EQ(single.BytesAvailable(), 1);
    EXPECT_EQ(single.LookBits(8), 0x33);
}

TEST(ztInflateBuffer, AlignAndCopyInputBytes) {
    const std::array<std::uint8_t, 7> input = {0xFF, 1, 2, 3, 4, 5, 6};
    TztInflateBuffer buffer;
    buffer.FeedInput(input.data(), 0, 7);  // 0xFF into the bit buffer
    buffer.SkipBits(3);
    std::array<std::uint8_t, 8> output{};
    // Five bits of 0xFF remain, so the copy is refused until AlignToByte drops them.
    ExpectError(zeBitBufferNotAligned, "Bit buffer is not byte aligned",
                [&] { static_cast<void>(buffer.CopyInputBytes(output.data(), 0, 2)); });
    buffer.AlignToByte();
    EXPECT_EQ(buffer.BitCount(), 0);
    EXPECT_EQ(buffer.LookBits(16), 0x0201);
    // Whole bytes in the bit buffer come first, then the range; an odd rest of the range
    // moves its next byte into the bit buffer.
    EXPECT_EQ(buffer.CopyInputBytes(output.data(), 1, 3), 3);
    EXPECT_EQ(output[1], 1);
    EXPECT_EQ(output[2], 2);
    EXPECT_EQ(output[3], 3);
    EXPECT_EQ(buffer.BitCount(), 8);
    EXPECT_EQ(buffer.BytesAvailable(), 3);
    // Asking for more than is left is no error: the count returned is what was copied, here 3 of
    // 8.
    EXPECT_EQ(buffer.CopyInputBytes(output.data(), 0, 8), 3);
    EXPECT_EQ(output[0], 4);
    EXPECT_EQ(output[1], 5);
    EXPECT_EQ(output[2], 6);
    EXPECT_TRUE(buffer.NeedsInput());
    EXPECT_EQ(buffer.BytesAvailable(), 0);
    ExpectError(zeArgumentOutOfRange, "Argument out of range",
                [&] { static_cast<void>(buffer.CopyInputBytes(output.data(), 0, -1)); });
}

TEST(ztInflateBuffer, FeedInputChecksArgumentsAndOldInput) {
    const std::array<std::uint8_t, 4> input = {1, 2, 3, 4};
    TztInflateBuffer buffer;
    ExpectError(zeArgumentOutOfRange, "Argument out of range",
                [&] { buffer.FeedInput(input.data(), -1, 2); });
    ExpectError(zeArgumentOutOfRange, "Argument out of range",
                [&] { buffer.FeedInput(input.data(), 0, -2); });
    buffer.FeedInput(input.data(), 0, 4);
    ExpectError(zeOldInputNotProcessed, "Old input was not completely processed",
                [&] { buffer.FeedInput(input.data(), 0, 2); });
    EXPECT_EQ(buffer.LookBits(16), 0x0201);  // two of the four bytes read
    ExpectError(zeOldInputNotProcessed, "Old input was not completely processed",
                [&] { buffer.FeedInput(input.data(), 0, 2); });
    buffer.SkipBits(16);
    EXPECT_EQ(buffer.LookBits(16), 0x0403);
    buffer.FeedInput(input.data(), 0, 2);  // bits may still wait: the range is used up
    // Two bytes still wait in the bit buffer and two are in the new range, which makes 4.
    EXPECT_EQ(buffer.BytesAvailable(), 4);
}

TEST(ztInflateBuffer, OddBytesThatDoNotFitTheBitBufferStayInTheRange) {
    const std::array<std::uint8_t, 1> input = {0xA5};
    TztInflateBuffer buffer;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(buffer.NeedsInput());
        buffer.FeedInput(input.data(), 0, 1);
    }
    // Eight single bytes fill all 64 bits. The ninth has no room and waits in the range, so
    // NeedsInput turns false and the available count is 8 + 1.
    EXPECT_EQ(buffer.BitCount(), 64);
    buffer.FeedInput(input.data(), 0, 1);
    EXPECT_FALSE(buffer.NeedsInput());
    EXPECT_EQ(buffer.BytesAvailable(), 9);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(buffer.LookBits(8), 0xA5);
        buffer.SkipBits(8);
    }
    EXPECT_EQ(buffer.LookBits(8), 0xA5);
    EXPECT_TRUE(buffer.NeedsInput());
}

}  // namespace

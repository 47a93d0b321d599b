/*
 * Compares a 16-bit bit reversal with a plain bit-by-bit one for every 16-bit value.
 */
#include <ratewell/zlib/ztHuffman.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ztHuffman, BitReverseReversesAllSixteenBitsOfEveryValue) {
    // The counter is 32 bits wide, as a 16-bit one would wrap at 0xFFFF and loop forever.
    for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
        std::uint32_t reversed = 0;
        for (int bit = 0; bit < 16; ++bit) {
            reversed |= ((value >> bit) & 1u) << (15 - bit);
        }
        ASSERT_EQ(TztHuffman::BitReverse(static_cast<std::uint16_t>(value)), reversed) << value;
    }
}

}  // namespace

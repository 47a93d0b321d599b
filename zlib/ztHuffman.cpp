#include <ratewell/zlib/ztHuffman.h>

#include <array>

namespace {

// The 4-bit values reversed; a 16-bit code is reversed a nibble at a time.
constexpr std::array<std::uint16_t, 16> ReversedNibbles = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                                           0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

}  // namespace

std::uint16_t TztHuffman::BitReverse(std::uint16_t AValue) {
    return static_cast<std::uint16_t>(
        ReversedNibbles[AValue & 0xFu] << 12 | ReversedNibbles[(AValue >> 4) & 0xFu] << 8 |
        ReversedNibbles[(AValue >> 8) & 0xFu] << 4 | ReversedNibbles[AValue >> 12]);
}

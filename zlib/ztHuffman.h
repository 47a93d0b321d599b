// ztHuffman: bit reversal of Huffman codes, which DEFLATE sends least significant bit first.
#pragma once

#include <cstdint>

class TztHuffman {
public:
    /// AValue's 16 bits in reverse order.
    static std::uint16_t BitReverse(std::uint16_t AValue);
};

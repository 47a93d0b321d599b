// ztFuzzPieces: how the stream harnesses split one fuzz input into the pieces a peer would
// send: the low four bits of the first byte give the count of piece sizes that follow, one
// byte each; the rest is the body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct TztFuzzPieces {
    std::vector<std::size_t> Sizes;
    const std::uint8_t* Body = nullptr;
    std::size_t BodySize = 0;
};

inline TztFuzzPieces SplitFuzzInput(const std::uint8_t* AData, std::size_t ASize) {
    TztFuzzPieces result;
    const std::size_t count = ASize > 0 ? (AData[0] & 15U) : 0;
    const std::size_t header = std::min(ASize, 1 + count);
    for (std::size_t i = 1; i < header; ++i) {
        result.Sizes.push_back(AData[i]);
    }
    result.Body = ASize > header ? AData + header : nullptr;
    result.BodySize = ASize - header;
    return result;
}

// ztZlibOracle: the system zlib as the oracle the decoder's tests compare against.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

using TBytes = std::vector<std::uint8_t>;

/// AData compressed by zlib; AWindowBits -15 gives raw DEFLATE, 15 zlib, 31 gzip.
inline TBytes Compress(const TBytes& AData, int ALevel, int AStrategy, int AWindowBits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, ALevel, Z_DEFLATED, AWindowBits, 8, AStrategy), Z_OK);
    TBytes output(deflateBound(&stream, AData.size()) + 64);
    stream.next_in = const_cast<Bytef*>(AData.data());
    stream.avail_in = static_cast<uInt>(AData.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

/*
 * Compares a running CRC-32 and Adler-32 with zlib and with known values for abc. Both sums keep
 * their state between Update calls, so data may arrive whole, in pieces, byte by byte or through
 * the shared base type, and the result has to be the same. Random data comes from fixed seeds, so
 * a failure can be repeated.
 */
#include <ratewell/zlib/ztChecksum.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Bytes(const std::string& AText) {
    return TBytes(AText.begin(), AText.end());
}

// Calling crc32 with a null buffer returns zlib's starting value, 0, which then seeds the real
// call.
std::uint32_t ZlibCrc(const TBytes& AData) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), AData.data(), static_cast<uInt>(AData.size())));
}

// The null-buffer call yields Adler's starting value, which is 1 and not 0.
std::uint32_t ZlibAdler(const TBytes& AData) {
    return static_cast<std::uint32_t>(
        adler32(adler32(0, nullptr, 0), AData.data(), static_cast<uInt>(AData.size())));
}

TEST(ztChecksum, KnownValuesAndEmptyInput) {
    TztCrc32 crc;
    TztAdler32 adler;
    EXPECT_EQ(crc.Value(), 0u);
    EXPECT_EQ(adler.Value(), 1u);
    const TBytes abc = Bytes("abc");
    crc.Update(abc.data(), 3);
    adler.Update(abc.data(), 3);
    EXPECT_EQ(crc.Value(), 0x352441C2u);
    // Worked by hand: the low sum goes 1, 98, 196, 295 (0x127) and the high sum adds these up, 98
    // + 196 + 295 = 589 (0x24D).
    EXPECT_EQ(adler.Value(), 0x024D0127u);
    crc.Update(abc.data(), 0);
    // A negative count has to leave the sum alone, just as a count of zero does.
    adler.Update(abc.data(), -5);
    EXPECT_EQ(crc.Value(), 0x352441C2u);
    EXPECT_EQ(adler.Value(), 0x024D0127u);
    crc.Reset();
    adler.Reset();
    EXPECT_EQ(crc.Value(), 0u);
    EXPECT_EQ(adler.Value(), 1u);
}

TEST(ztChecksum, SplitUpdatesGiveTheValueOfOneUpdate) {
    std::mt19937 random(21);
    SCOPED_TRACE("seed 21");
    TBytes data(20000);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    TztCrc32 wholeCrc;
    TztAdler32 wholeAdler;
    wholeCrc.Update(data.data(), static_cast<int>(data.size()));
    wholeAdler.Update(data.data(), static_cast<int>(data.size()));
    TztCrc32 crc;
    TztAdler32 adler;
    std::size_t position = 0;
    while (position < data.size()) {
        // A piece may also be empty, which puts a zero-length Update in the middle of the data.
        const std::size_t piece = std::min<std::size_t>(data.size() - position, random() % 5000);
        if (piece == 1) {
            crc.Update(data[position]);
            adler.Update(data[position]);
        } else {
            crc.Update(data.data() + position, static_cast<int>(piece));
            adler.Update(data.data() + position, static_cast<int>(piece));
        }
        position += piece;
    }
    EXPECT_EQ(crc.Value(), wholeCrc.Value());
    EXPECT_EQ(adler.Value(), wholeAdler.Value());

    // A piece of exactly one byte is rare in the loop above, so this part makes certain that the
    // single-byte overload is mixed with the block one.
    TztCrc32 abcCrc;
    TztAdler32 abcAdler;
    const TBytes bc = Bytes("bc");
    abcCrc.Update(static_cast<std::uint8_t>('a'));
    abcAdler.Update(static_cast<std::uint8_t>('a'));
    abcCrc.Update(bc.data(), 2);
    abcAdler.Update(bc.data(), 2);
    EXPECT_EQ(abcCrc.Value(), 0x352441C2u);
    EXPECT_EQ(abcAdler.Value(), 0x024D0127u);
}

TEST(ztChecksum, MatchesZlibOnRandomAndExtremeData) {
    std::mt19937 random(22);
    SCOPED_TRACE("seed 22");
    struct TRow {
        std::string Name;
        TBytes Data;
    };
    std::vector<TRow> rows;
    // Sizes lie just below, on and just above 8 and 3800, and 7601 is 2 x 3800 + 1, so an error at
    // such an edge shows up.
    for (const std::size_t size : {1u, 7u, 8u, 9u, 3799u, 3800u, 3801u, 7601u, 100000u}) {
        TBytes data(size);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        rows.push_back({"random " + std::to_string(size), data});
    }
    // All 0xFF drives both Adler sums to their largest values between reductions.
    rows.push_back({"0xFF x 3800", TBytes(3800, 0xFF)});
    rows.push_back({"0xFF x 1000000", TBytes(1000000, 0xFF)});
    rows.push_back({"zeros x 70000", TBytes(70000, 0)});
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztCrc32 crc;
        TztAdler32 adler;
        crc.Update(row.Data.data(), static_cast<int>(row.Data.size()));
        adler.Update(row.Data.data(), static_cast<int>(row.Data.size()));
        EXPECT_EQ(crc.Value(), ZlibCrc(row.Data));
        EXPECT_EQ(adler.Value(), ZlibAdler(row.Data));

        TztAdler32 byteAdler;
        TztCrc32 byteCrc;
        for (const std::uint8_t byte : row.Data) {
            byteAdler.Update(byte);
            byteCrc.Update(byte);
        }
        EXPECT_EQ(byteAdler.Value(), adler.Value());
        EXPECT_EQ(byteCrc.Value(), crc.Value());
    }
}

TEST(ztChecksum, WorksThroughTheCommonInterface) {
    TztCrc32 crc;
    TztAdler32 adler;
    const TBytes data = Bytes("interface");
    // The casts give both pointers one type, without which the braced list has no element type to
    // deduce.
    for (TztCheckSum* sum : {static_cast<TztCheckSum*>(&crc), static_cast<TztCheckSum*>(&adler)}) {
        sum->Update(data.data(), static_cast<int>(data.size()));
    }
    EXPECT_EQ(crc.Value(), ZlibCrc(data));
    EXPECT_EQ(adler.Value(), ZlibAdler(data));
}

}  // namespace

/*
 * These tests compress data with zlib, write the result to a TztGZipInflateStream in differently
 * cut pieces and compare what reaches the destination stream with the original data. Generators
 * build repeatable data, gzip helpers wrap it with ordinary or hand-made headers, and cut helpers
 * choose where the writes end. WriteInPieces joins these parts and returns output, error and size
 * together, so most tests only prepare a file and judge the result. The cuts matter because
 * header, compressed data and trailer must decode the same however the writes split them.
 */
#include <ratewell/zlib/ztZLibStreams.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/zlib/ztZLibBase.h>
#include "tests/zlib/ztZlibOracle.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The last word is cut off so that the length is exactly ASize. The generator's sequence is fixed
// by the C++ standard, so equal seeds give equal text on every platform.
TBytes TextData(std::size_t ASize, std::uint32_t ASeed) {
    static const std::array<const char*, 12> words = {"gzip ",  "member ", "header ", "trailer ",
                                                      "crc ",   "size\n",  "of ",     "the ",
                                                      "body, ", "proxy ",  "and ",    "chunks "};
    std::mt19937 random(ASeed);
    TBytes data;
    while (data.size() < ASize) {
        const char* word = words[random() % words.size()];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
    }
    data.resize(ASize);
    return data;
}

// Joins four kinds of content: 40000 bytes of text, 24000 random bytes that hardly compress, runs
// of one repeated byte up to at least 96000 bytes, and 20000 bytes of text. The last run may
// overshoot by up to 499 bytes, so the total lies between 116000 and 116499, well beyond DEFLATE's
// 32K window.
TBytes MixedData() {
    std::mt19937 random(31);
    TBytes data = TextData(40000, 32);
    for (int i = 0; i < 24000; ++i) {
        data.push_back(static_cast<std::uint8_t>(random()));
    }
    while (data.size() < 96000) {
        data.insert(data.end(), 1 + random() % 500, static_cast<std::uint8_t>(random()));
    }
    const TBytes tail = TextData(20000, 33);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// In zlib's window-bits convention 31 is 15 plus 16: a 32K window with a gzip header and trailer
// around the data. GzipWithHeader passes -15 instead, which gives raw data without either.
TBytes Gzip(const TBytes& AData, int ALevel = 6, int AStrategy = Z_DEFAULT_STRATEGY) {
    return Compress(AData, ALevel, AStrategy, 31);
}

// The lowest byte goes first, as the gzip trailer needs it: 0x12345678 is appended as 78 56 34 12.
void AppendLittleEndian32(TBytes& AData, std::uint32_t AValue) {
    for (int shift = 0; shift < 32; shift += 8) {
        AData.push_back(static_cast<std::uint8_t>(AValue >> shift));
    }
}

// A gzip member with a header of our own making around zlib's raw DEFLATE data.
TBytes GzipWithHeader(const TBytes& AHeader, const TBytes& AData) {
    TBytes file = AHeader;
    const TBytes raw = Compress(AData, 6, Z_DEFAULT_STRATEGY, -15);
    file.insert(file.end(), raw.begin(), raw.end());
    // The trailer order is fixed: first the CRC32 of the uncompressed data, then its length.
    AppendLittleEndian32(
        file, static_cast<std::uint32_t>(crc32(0, AData.data(), static_cast<uInt>(AData.size()))));
    AppendLittleEndian32(file, static_cast<std::uint32_t>(AData.size()));
    return file;
}

// The ten fixed bytes of a gzip header. The flag byte at index 3 says which optional fields
// follow; a caller that sets a flag must append the matching field itself.
TBytes FixedHeader(std::uint8_t AFlags) {
    return {0x1F, 0x8B, 8, AFlags, 0x12, 0x34, 0x56, 0x78, 0, 3};
}

struct TWriteResult {
    TBytes Output;
    // Empty when no EztZLibError was thrown.
    std::optional<int> ErrorCode;
    std::string ErrorMessage;
    // Stays 0 if a write throws, because it is read only after the last piece.
    std::int64_t Size = 0;
};

// Writes AFile through a gzip stream in pieces: ACuts are the piece ends.
TWriteResult WriteInPieces(const TBytes& AFile, const std::vector<std::size_t>& ACuts) {
    TztMemoryStream destination;
    TztGZipInflateStream stream(destination);
    TWriteResult result;
    try {
        std::size_t position = 0;
        // Cuts are absolute offsets in ascending order, not lengths: {14, 100} writes 14 bytes and
        // then 86. The last cut must be the file size, or the rest is never written.
        for (const std::size_t cut : ACuts) {
            EXPECT_EQ(
                stream.Write(AFile.data() + position, static_cast<std::int64_t>(cut - position)),
                static_cast<std::int64_t>(cut - position));
            position = cut;
        }
        result.Size = stream.Size();
    } catch (const EztZLibError& error) {
        result.ErrorCode = error.ErrorCode();
        result.ErrorMessage = error.Message();
    }
    // Taken after an error as well, so tests can check what had been written before the exception.
    result.Output = destination.Bytes();
    return result;
}

std::vector<std::size_t> WholeCuts(const TBytes& AFile) {
    return {AFile.size()};
}

std::vector<std::size_t> ByteCuts(const TBytes& AFile) {
    std::vector<std::size_t> cuts;
    // Starts at 1 and includes the size itself, so each piece is one byte and the last cut is the
    // end of the file.
    for (std::size_t i = 1; i <= AFile.size(); ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

std::vector<std::size_t> RandomCuts(const TBytes& AFile, std::uint32_t ASeed) {
    std::mt19937 random(ASeed);
    std::vector<std::size_t> cuts;
    std::size_t position = 0;
    while (position < AFile.size()) {
        // Mostly small pieces, so one- and two-byte writes happen often.
        const std::size_t piece = random() % 4 == 0 ? 1 + random() % 4000 : 1 + random() % 5;
        // The last piece is shortened to end exactly at the file's end, which also ends the loop.
        position = std::min(AFile.size(), position + piece);
        cuts.push_back(position);
    }
    return cuts;
}

// ---- The oracle matrix ----------------------------------------------------------------------

enum TFeeding : std::uint8_t {
    // The order matters: MatrixCaseName uses these values as indexes into its table of names.
    fdWhole,
    fdBytes,
    fdPieces
};

struct TMatrixCase {
    int Level;
    int Strategy;
    TFeeding Feeding;
};

// Three feedings times ten levels and four further strategies give 42 cases. The strategies run at
// level 6 only, and the default strategy is already covered by the level loop.
std::vector<TMatrixCase> MatrixCases() {
    std::vector<TMatrixCase> cases;
    for (const TFeeding feeding : {fdWhole, fdBytes, fdPieces}) {
        for (int level = 0; level <= 9; ++level) {
            cases.push_back({level, Z_DEFAULT_STRATEGY, feeding});
        }
        for (const int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            cases.push_back({6, strategy, feeding});
        }
    }
    return cases;
}

class GzipMatrix : public testing::TestWithParam<TMatrixCase> {};

TEST_P(GzipMatrix, OutputMatchesTheDataZlibCompressed) {
    // Static, so the data is built once and shared by all cases.
    static const TBytes data = MixedData();
    const TMatrixCase& row = GetParam();
    const TBytes file = Gzip(data, row.Level, row.Strategy);
    // Derived from the case, so a failing split can be repeated: level 6 with Z_RLE, which is 3,
    // gives 45.
    const std::uint32_t seed = static_cast<std::uint32_t>(row.Level * 7 + row.Strategy);
    SCOPED_TRACE("pieces seed " + std::to_string(seed));
    const std::vector<std::size_t> cuts = row.Feeding == fdWhole   ? WholeCuts(file)
                                          : row.Feeding == fdBytes ? ByteCuts(file)
                                                                   : RandomCuts(file, seed);
    const TWriteResult result = WriteInPieces(file, cuts);
    ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large byte arrays.
    EXPECT_TRUE(result.Output == data);
    EXPECT_EQ(result.Size, static_cast<std::int64_t>(file.size()));
}

// GoogleTest needs unique names made of letters, digits and underscores. The strategy indexes its
// table directly, which works because zlib numbers these constants from 0 for the default to 4 for
// Z_FIXED. Level 6 with Z_RLE in pieces becomes Level6RlePieces.
std::string MatrixCaseName(const testing::TestParamInfo<TMatrixCase>& AInfo) {
    static constexpr std::array<const char*, 5> strategies = {"Default", "Filtered", "HuffmanOnly",
                                                              "Rle", "Fixed"};
    static constexpr std::array<const char*, 3> feedings = {"Whole", "Bytes", "Pieces"};
    return "Level" + std::to_string(AInfo.param.Level) +
           strategies[static_cast<std::size_t>(AInfo.param.Strategy)] +
           feedings[AInfo.param.Feeding];
}

INSTANTIATE_TEST_SUITE_P(ZlibOracle, GzipMatrix, testing::ValuesIn(MatrixCases()), MatrixCaseName);

// ---- Headers, members, trailers -------------------------------------------------------------

TEST(ztGZipInflateStream, OptionalHeaderFieldsAreSkippedWhereverTheWritesSplit) {
    const TBytes data = TextData(3000, 34);
    struct TRow {
        const char* Name;
        TBytes Header;
    };
    std::vector<TRow> rows;
    rows.push_back({"no fields", FixedHeader(0)});
    TBytes extra = FixedHeader(4);
    // The field starts with its length in two bytes, low byte first: 5, followed by the five bytes
    // to skip.
    extra.insert(extra.end(), {5, 0, 'A', 'B', 1, 0, 0});
    rows.push_back({"FEXTRA", extra});
    TBytes name = FixedHeader(8);
    name.insert(name.end(), {'f', 'i', 'l', 'e', '.', 't', 'x', 't', 0});
    rows.push_back({"FNAME", name});
    TBytes comment = FixedHeader(16);
    comment.insert(comment.end(), {'n', 'o', 't', 'e', 0});
    rows.push_back({"FCOMMENT", comment});
    TBytes headerCrc = FixedHeader(2);
    // Arbitrary bytes, not a checksum computed from this header; the stream is expected to step
    // over them.
    headerCrc.insert(headerCrc.end(), {0xAB, 0xCD});
    rows.push_back({"FHCRC", headerCrc});
    TBytes all = FixedHeader(2 | 4 | 8 | 16);
    // The format fixes the order whatever the flags: an extra field of length 0, the name "n", the
    // comment "c", then the two header CRC bytes.
    all.insert(all.end(), {0, 0, 'n', 0, 'c', 0, 0xAB, 0xCD});
    rows.push_back({"every field", all});
    // Magic and method are not looked at: only the flag byte counts.
    rows.push_back({"wrong magic and method", {'n', 'o', 7, 0, 0, 0, 0, 0, 0, 0}});
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TBytes file = GzipWithHeader(row.Header, data);
        // Covers each split inside the header, the one right behind it and one or two bytes into
        // the compressed data: cuts 1 to 12 for a plain ten-byte header.
        for (std::size_t cut = 1; cut <= row.Header.size() + 2; ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            const TWriteResult result = WriteInPieces(file, {cut, file.size()});
            ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
            EXPECT_TRUE(result.Output == data);
        }
    }
}

TEST(ztGZipInflateStream, HeaderWaitsForTheZeroByteOfASplitName) {
    const TBytes data = TextData(2000, 35);
    TBytes header = FixedHeader(8);
    header.insert(header.end(), {'l', 'o', 'n', 'g', 'n', 'a', 'm', 'e', 0});
    const TBytes file = GzipWithHeader(header, data);
    TztMemoryStream destination;
    TztGZipInflateStream stream(destination);
    stream.Write(file.data(), 14);  // into the middle of the name
    // The header has 19 bytes: ten fixed ones, eight letters and the zero. These four bytes
    // complete the letters, so at 18 bytes only the zero is still to come.
    stream.Write(file.data() + 14, 4);
    EXPECT_EQ(destination.Size(), 0);
    // Size counts compressed bytes accepted, even while nothing has been decompressed.
    EXPECT_EQ(stream.Size(), 18);
    stream.Write(file.data() + 18, static_cast<std::int64_t>(file.size()) - 18);
    EXPECT_TRUE(destination.Bytes() == data);
}

TEST(ztGZipInflateStream, WrongTrailerRaisesAfterAllOutputIsWritten) {
    const TBytes data = TextData(50000, 36);
    struct TRow {
        const char* Name;
        // Distance of the changed byte from the end of the file. The trailer is the last eight
        // bytes, so 8 hits the first CRC byte and 4 the first length byte.
        std::size_t FromEnd;
        int Code;
        const char* Message;
    };
    const TRow rows[] = {
        {"CRC32", 8, zeInvalidCrc, "Uncompressing error - invalid crc"},
        {"ISIZE", 4, zeInvalidDataSize, "Uncompressing error - invalid data size"}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TBytes file = Gzip(data);
        // Flipping one bit makes sure that the stored value differs from the right one.
        file[file.size() - row.FromEnd] ^= 0x40;
        for (const auto& cuts : {WholeCuts(file), ByteCuts(file), RandomCuts(file, 37)}) {
            const TWriteResult result = WriteInPieces(file, cuts);
            ASSERT_TRUE(result.ErrorCode);
            EXPECT_EQ(*result.ErrorCode, row.Code);
            EXPECT_EQ(result.ErrorMessage, row.Message);
            // The check comes after the data has been handed on, so the destination is complete
            // although the write threw.
            EXPECT_TRUE(result.Output == data);
        }
    }
}

TEST(ztGZipInflateStream, InflaterErrorsPassThrough) {
    TBytes file = FixedHeader(0);
    // 0x07 is 111 in binary: the lowest bit marks the last block and the next two give type 3,
    // which DEFLATE reserves.
    file.insert(file.end(), {0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});  // block type 3
    const TWriteResult result = WriteInPieces(file, WholeCuts(file));
    ASSERT_TRUE(result.ErrorCode);
    EXPECT_EQ(*result.ErrorCode, zeUnknownBlockType);
    EXPECT_EQ(result.ErrorMessage, "Unknown block type ");
}

TEST(ztGZipInflateStream, EndingBeforeTheTrailerRaisesNothing) {
    const TBytes data = TextData(40000, 38);
    TBytes file = Gzip(data);
    // Leaves three of the eight trailer bytes. The compressed data is whole, so all output
    // appears, but neither check can be made.
    file.resize(file.size() - 5);
    const TWriteResult result = WriteInPieces(file, WholeCuts(file));
    EXPECT_FALSE(result.ErrorCode) << result.ErrorMessage;
    EXPECT_TRUE(result.Output == data);
}

// The end of the compressed data is where the held bytes, the inflater's two-byte reads and
// the trailer meet: every way of cutting the last bytes into writes gives the same output.
TEST(ztGZipInflateStream, EveryCutNearTheEndOfTheDataGivesTheSameOutput) {
    // Highly compressible: one write of compressed bytes yields more than one output buffer.
    TBytes data;
    for (const TBytes& part : {TextData(600, 39), TBytes(20000, 'z'), TextData(400, 40)}) {
        data.insert(data.end(), part.begin(), part.end());
    }
    const TBytes file = Gzip(data, 9);
    // The 24 bytes are the trailer and the last 16 compressed bytes. For a very small file the
    // limit keeps the first cut at offset 12 or later, behind the ten-byte header.
    const std::size_t tail = std::min<std::size_t>(24, file.size() - 12);
    const std::size_t first = file.size() - tail;
    for (std::size_t a = first; a <= file.size(); ++a) {
        for (std::size_t b = a; b <= file.size(); ++b) {
            // The third cut lies at most two bytes after the second, which puts very short writes
            // at each position while limiting the number of combinations.
            for (std::size_t c = b; c <= std::min(file.size(), b + 2); ++c) {
                SCOPED_TRACE("cuts " + std::to_string(a) + " " + std::to_string(b) + " " +
                             std::to_string(c));
                std::vector<std::size_t> cuts;
                for (const std::size_t cut : {a, b, c, file.size()}) {
                    // Equal cuts are dropped, so no empty write occurs and some rounds have fewer
                    // than four pieces.
                    if (cuts.empty() || cut > cuts.back()) {
                        cuts.push_back(cut);
                    }
                }
                const TWriteResult result = WriteInPieces(file, cuts);
                ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
                ASSERT_TRUE(result.Output == data);
            }
        }
    }
    // A second pass splits the file once at each offset, so the header and the start of the data
    // are covered too.
    for (std::size_t cut = 1; cut < file.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const TWriteResult result = WriteInPieces(file, {cut, file.size()});
        ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
        ASSERT_TRUE(result.Output == data);
    }
}

TEST(ztGZipInflateStream, ConcatenatedMembersDecompressOneAfterAnother) {
    const TBytes first = TextData(30000, 41);
    const TBytes second = TextData(500, 42);
    const TBytes third = TBytes(70000, 'q');
    TBytes file = Gzip(first);
    // The members differ in length and level. Each trailer covers only its own member, so checksum
    // and size have to start afresh with every header.
    for (const TBytes& member : {Gzip(second, 1), Gzip(third, 9)}) {
        file.insert(file.end(), member.begin(), member.end());
    }
    TBytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    for (std::uint32_t seed = 43; seed < 53; ++seed) {
        SCOPED_TRACE("pieces seed " + std::to_string(seed));
        const TWriteResult result = WriteInPieces(file, RandomCuts(file, seed));
        ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
        EXPECT_TRUE(result.Output == expected);
    }
    // One write now holds all three members, so the stream must go from a trailer to the next
    // header within a single call.
    const TWriteResult whole = WriteInPieces(file, WholeCuts(file));
    ASSERT_FALSE(whole.ErrorCode) << whole.ErrorMessage;
    EXPECT_TRUE(whole.Output == expected);
}

TEST(ztGZipInflateStream, SeekReadAndSizeReportTheBytesWritten) {
    const TBytes file = Gzip(TextData(1000, 54));
    TztMemoryStream destination;
    TztGZipInflateStream stream(destination);
    EXPECT_EQ(stream.Seek(0, soBeginning), 0);
    // An empty write is accepted and does not move the position, which is 100 after the next
    // write.
    EXPECT_EQ(stream.Write(file.data(), 0), 0);
    EXPECT_EQ(stream.Write(file.data(), 100), 100);
    EXPECT_EQ(stream.Position(), 100);
    EXPECT_EQ(stream.Size(), 100);
    EXPECT_EQ(stream.Seek(0, soEnd), 100);
    // A seek succeeds here because its target is the current position, so nothing would move.
    EXPECT_EQ(stream.Seek(100, soBeginning), 100);
    std::array<std::uint8_t, 8> buffer{};
    // Reading yields 0 bytes instead of an error.
    EXPECT_EQ(stream.Read(buffer.data(), 8), 0);
    struct TRow {
        std::int64_t Offset;
        TztSeekOrigin Origin;
    };
    // From position 100 these aim at 0, 90 and 101. Each would move the stream, so each is
    // refused.
    for (const TRow& row : {TRow{0, soBeginning}, TRow{-10, soCurrent}, TRow{1, soEnd}}) {
        SCOPED_TRACE(std::to_string(row.Offset) + " from origin " + std::to_string(row.Origin));
        try {
            stream.Seek(row.Offset, row.Origin);
            FAIL() << "no exception";
        } catch (const EztZLibError& error) {
            EXPECT_EQ(error.ErrorCode(), zeInvalidStreamOperation);
            EXPECT_EQ(error.Message(), "Invalid Stream operation");
        }
    }
    // The refused seeks left the position unchanged.
    EXPECT_EQ(stream.Position(), 100);
}

}  // namespace

/*
 * Tests a DEFLATE and zlib decoder that is fed input and asked for output in separate calls, with
 * zlib itself as the judge. Streams come either from zlib's compressor or from a bit writer that
 * builds blocks an ordinary compressor would not produce, such as broken ones. Most of them pass
 * through one driver loop that varies the sizes of input and output and gathers bytes and error
 * into one result. A further part models how many input bytes the decoder should have taken at
 * known moments, and the last tests drive the decoding tree and the output window directly.
 * Randomness comes from fixed seeds, so failures repeat.
 */
#include <ratewell/zlib/ztInflate.h>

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

// ---- Data and the zlib oracle ---------------------------------------------------------------

TBytes TextData(std::size_t ASize, std::uint32_t ASeed) {
    // Drawing from only sixteen words makes repeats frequent, so the compressor finds matches of
    // many lengths and distances. The standard fixes the sequence of mt19937, so a size and seed
    // name the same bytes on every platform.
    static const std::array<const char*, 16> words = {
        "the ",    "window ", "holds ", "history ", "of ",      "output, ", "and ",   "each ",
        "match\n", "copies ", "bytes ", "from ",    "earlier ", "data; ",   "zlib. ", "DEFLATE "};
    std::mt19937 random(ASeed);
    TBytes data;
    while (data.size() < ASize) {
        const char* word = words[random() % words.size()];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
    }
    // The last word may run past ASize, so the surplus is cut off here.
    data.resize(ASize);
    return data;
}

// Such bytes hardly compress, so zlib usually falls back to stored blocks for them, which text
// rarely causes.
TBytes RandomData(std::size_t ASize, std::uint32_t ASeed) {
    std::mt19937 random(ASeed);
    TBytes data(ASize);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    return data;
}

// Runs of one byte and short periodic patterns: matches that overlap their source.
TBytes RunsData(std::size_t ASize, std::uint32_t ASeed) {
    std::mt19937 random(ASeed);
    TBytes data;
    while (data.size() < ASize) {
        // With a period of 3 and a length of 7 the run is abcabca: all but the first three bytes
        // can be one match of distance 3, longer than its own distance.
        const std::size_t period = 1 + random() % 9;
        const std::size_t length = 1 + random() % 700;
        TBytes pattern(period);
        for (auto& byte : pattern) {
            byte = static_cast<std::uint8_t>(random());
        }
        for (std::size_t i = 0; i < length; ++i) {
            data.push_back(pattern[i % period]);
        }
    }
    data.resize(ASize);
    return data;
}

// Text, random bytes and runs, then text again, so matches reach back across the parts.
TBytes MixedData() {
    // The parts add up to 130000 bytes, several times the 32768 bytes DEFLATE can look back, so
    // the decoder's ring has to wrap more than once.
    TBytes data = TextData(40000, 1);
    for (const TBytes& part : {RandomData(24000, 2), RunsData(36000, 3), TextData(30000, 4)}) {
        data.insert(data.end(), part.begin(), part.end());
    }
    return data;
}

// The inner call with a null buffer supplies Adler's starting value of 1.
std::uint32_t ZlibAdler(const TBytes& AData) {
    return static_cast<std::uint32_t>(
        adler32(adler32(0, nullptr, 0), AData.data(), static_cast<uInt>(AData.size())));
}

// zlib's verdict on a raw stream: its output, or nothing when it rejects the data.
std::optional<TBytes> ZlibInflateRaw(const TBytes& AInput) {
    z_stream stream{};
    // Negative window bits select a raw stream, with neither zlib header nor Adler trailer; 15
    // stands for a window of 32768 bytes.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    // The output must fit into this one megabyte. A valid stream that decodes to more would not
    // reach Z_STREAM_END and would count as rejected.
    TBytes output(1 << 20);
    // zlib declares next_in without const by default, but inflate only reads from it.
    stream.next_in = const_cast<Bytef*>(AInput.data());
    stream.avail_in = static_cast<uInt>(AInput.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    inflateEnd(&stream);
    // Z_STREAM_END is the only success, so a truncated stream counts as rejected just like a
    // corrupt one. Bytes after the final block do not matter, which lets callers pad their
    // streams.
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    return output;
}

// ---- Feeding the inflater -------------------------------------------------------------------

enum TFeeding : std::uint8_t {
    // The input goes in with one call and output is asked for in requests of 65536 bytes, so the
    // decoder can run long stretches without a stop.
    fdWhole,
    // One input byte per call and requests of 7 output bytes force the decoder to stop and resume
    // inside headers, codes and matches.
    fdBytes,
    // Random pieces of 1 to 3000 input bytes and random requests of 1 to 20000 output bytes, both
    // drawn from the caller's seed.
    fdPieces
};

// The names become part of GoogleTest's parameterised test names, which take only letters, digits
// and underscores.
const char* FeedingName(TFeeding AFeeding) {
    switch (AFeeding) {
        case fdWhole:
            return "Whole";
        case fdBytes:
            return "Bytes";
        case fdPieces:
            return "Pieces";
    }
    return "?";
}

// An empty ErrorCode says only that nothing was thrown. A stream that ends too early also stops
// without an error, so a test that cares must check the output or IsFinished as well.
struct TInflateResult {
    TBytes Output;
    std::optional<int> ErrorCode;
    std::string ErrorMessage;
};

// Feeds AInput in pieces (whole, one byte per call, or random sizes from ASeed) and pulls
// output with matching request sizes until the inflater finishes or stops making progress.
TInflateResult RunInflater(TztInflater& AInflater, const TBytes& AInput, TFeeding AFeeding,
                           std::uint32_t ASeed = 0) {
    // The generator is drawn from only for fdPieces, so the seed has no effect on the other two
    // feedings. Input and output sizes share the one sequence, which means that changing either
    // draw changes all the later ones.
    std::mt19937 random(ASeed);
    TInflateResult result;
    std::size_t fed = 0;
    TBytes buffer(70000);
    try {
        for (;;) {
            // Input may be given only when the inflater asks for it; feeding while old input is
            // unread raises zeOldInputNotProcessed.
            if (AInflater.NeedsInput() && fed < AInput.size()) {
                std::size_t piece = AInput.size() - fed;
                if (AFeeding == fdBytes) {
                    piece = 1;
                } else if (AFeeding == fdPieces) {
                    piece = std::min<std::size_t>(piece, 1 + random() % 3000);
                }
                // The call gets the start of the whole array and an offset, not a moved pointer,
                // so the offset handling is tested along with the data.
                AInflater.FeedInput(AInput.data(), static_cast<int>(fed), static_cast<int>(piece));
                fed += piece;
            }
            int request = 65536;
            if (AFeeding == fdBytes) {
                request = 7;
            } else if (AFeeding == fdPieces) {
                request = 1 + static_cast<int>(random() % 20000);
            }
            // Output is written from offset 0 each time, so the buffer holds the bytes of the
            // latest call only and must be copied out before the next one. Its 70000 bytes exceed
            // the largest request of 65536.
            const int got = AInflater.Inflate(buffer.data(), 0, request);
            EXPECT_LE(got, request);
            result.Output.insert(result.Output.end(), buffer.begin(), buffer.begin() + got);
            if (AInflater.IsFinished()) {
                break;
            }
            // No output alone is no reason to stop, since the inflater may just be waiting for the
            // next piece. The loop ends when it also wants no input, as when it waits for a
            // dictionary, or when nothing is left to feed. Without this a truncated stream would
            // loop forever.
            if (got == 0 && (!AInflater.NeedsInput() || fed == AInput.size())) {
                break;
            }
        }
    } catch (const EztZLibError& error) {
        // Bytes the failing call had already handed out are counted in TotalOut.
        const auto pending = static_cast<std::size_t>(AInflater.TotalOut()) - result.Output.size();
        // The failing call never returned its count, so the count is worked out: with 65536 bytes
        // collected and a TotalOut of 70000, the first 4464 bytes of the buffer belong to the
        // output.
        result.Output.insert(result.Output.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(pending));
        result.ErrorCode = error.ErrorCode();
        result.ErrorMessage = error.Message();
    }
    return result;
}

// Uses a new inflater for each run, so no state passes from one stream to the next. ANoHeader true
// means a raw DEFLATE stream, false one with zlib header and Adler trailer.
TInflateResult InflateBytes(const TBytes& AInput, bool ANoHeader, TFeeding AFeeding,
                            std::uint32_t ASeed = 0) {
    TztInflater inflater(ANoHeader);
    return RunInflater(inflater, AInput, AFeeding, ASeed);
}

// ---- Writing DEFLATE streams by hand --------------------------------------------------------

class TBitWriter {
public:
    // Plain values go least significant bit first.
    void Bits(std::uint32_t AValue, int ACount) {
        // Bits(6, 3) writes 0, 1, 1. Block headers, extra bits and the code-length lengths all use
        // this order.
        for (int i = 0; i < ACount; ++i) {
            Bit((AValue >> i) & 1u);
        }
    }
    // Huffman codes go most significant bit first.
    void Code(std::uint32_t ACode, int ALength) {
        // Code(6, 3) writes 1, 1, 0, the reverse of Bits. Using the wrong one of the two still
        // gives a stream, but with other symbols in it.
        for (int i = ALength - 1; i >= 0; --i) {
            Bit((ACode >> i) & 1u);
        }
    }
    // Takes any symbol of the fixed literal/length code, not just literals: 256 ends the block and
    // 257 and up are match lengths. The branches are the four ranges of that code, for example 'a'
    // (97) becomes 0x30 + 97 = 0x91 in 8 bits and 285 becomes 0xC0 + 5 = 0xC5. Symbols 286 and 287
    // have codes too, although DEFLATE gives them no meaning, and the error rows rely on that.
    void FixedLiteral(int ASymbol) {
        if (ASymbol < 144) {
            Code(0x30 + ASymbol, 8);
        } else if (ASymbol < 256) {
            Code(0x190 + ASymbol - 144, 9);
        } else if (ASymbol < 280) {
            Code(ASymbol - 256, 7);
        } else {
            Code(0xC0 + ASymbol - 280, 8);
        }
    }
    // Fixed distance codes are simply the symbol in 5 bits. That leaves room for 30 and 31, which
    // stand for no distance and are written on purpose by the error rows.
    void FixedDistance(int ASymbol) { Code(static_cast<std::uint32_t>(ASymbol), 5); }
    void AlignToByte() {
        // Writes nothing when the last byte is already full, because Bit wraps FCount back to 0
        // after the eighth bit.
        while (FCount != 0) {
            Bit(0);
        }
    }
    void Byte(std::uint8_t AValue) { Bits(AValue, 8); }
    // Fills the last byte with zero bits, then returns a copy of the bytes.
    TBytes Finish() {
        AlignToByte();
        return FBytes;
    }

private:
    // AValue must be 0 or 1, since it is shifted into place without a mask. A new byte is opened
    // only when a bit is really written, so a stream that ends on a byte boundary gets no empty
    // byte after it.
    void Bit(std::uint32_t AValue) {
        if (FCount == 0) {
            FBytes.push_back(0);
        }
        FBytes.back() = static_cast<std::uint8_t>(FBytes.back() | AValue << FCount);
        FCount = (FCount + 1) & 7;
    }

    TBytes FBytes;
    // Bits used in the last byte, from 0 to 7; 0 means that the next bit opens a new byte.
    int FCount = 0;
};

// Canonical codes of RFC 1951 section 3.2.2 for a set of code lengths.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& ALengths) {
    // Lengths must lie between 0 and 15, and 0 marks a symbol without a code. Lengths {2, 1, 3, 3}
    // give first codes 0, 2 and 6 for one, two and three bits, and so the codes 2, 0, 6 and 7.
    std::array<int, 16> count{};
    for (const int length : ALengths) {
        ++count[static_cast<std::size_t>(length)];
    }
    // Symbols without a code must not count, or they would push up the first code of every length.
    count[0] = 0;
    std::array<std::uint32_t, 16> next{};
    std::uint32_t code = 0;
    for (std::size_t bits = 1; bits < 16; ++bits) {
        code = (code + static_cast<std::uint32_t>(count[bits - 1])) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(ALengths.size());
    for (std::size_t symbol = 0; symbol < ALengths.size(); ++symbol) {
        if (ALengths[symbol] != 0) {
            // Symbols of equal length get consecutive codes in symbol order, which is what lets a
            // decoder rebuild the code from the lengths alone. Symbols without a code keep 0,
            // which is not a usable code.
            codes[symbol] = next[static_cast<std::size_t>(ALengths[symbol])]++;
        }
    }
    return codes;
}

// DEFLATE sends the lengths of the code-length code in this order rather than by symbol, so that
// the seldom used ones at the end can be left out.
constexpr std::array<int, 19> CodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// A code-length item of a dynamic header: a symbol 0-18 and, for 16-18, its extra value.
struct TLengthItem {
    int Symbol;
    // Holds the extra bits as written, not the number of repeats: symbol 16 with 0 repeats the
    // last length three times, and symbol 18 with 127 means 11 + 127 = 138 zeros.
    int Extra = 0;
};

// Writes a dynamic block header (BFINAL and BTYPE included) with all 19 code-length code
// lengths: symbols 0-15 four bits each and no repeat codes, or with AWithRepeats symbols 0-12
// four bits and 13-18 five bits. Both codes are complete.
void WriteDynamicHeader(TBitWriter& AWriter, bool AFinal, int AHlit, int AHdist,
                        const std::vector<TLengthItem>& AItems, bool AWithRepeats = false) {
    // AHlit and AHdist are the real numbers of lengths; the header's offsets are taken off below.
    // AItems should expand to exactly AHlit + AHdist lengths, literal/length ones first, but this
    // is not checked, because some error rows break that rule deliberately.
    std::vector<int> codeLengthLengths(19, 0);
    for (int symbol = 0; symbol < 19; ++symbol) {
        if (AWithRepeats) {
            // Both choices fill the code exactly: 16 codes of 4 bits make 16/16, and 13 of 4 bits
            // with 6 of 5 bits make 26/32 + 6/32. Without AWithRepeats an item of 16 to 18 has
            // length 0 and would write its extra bits with no code before them.
            codeLengthLengths[static_cast<std::size_t>(symbol)] = symbol < 13 ? 4 : 5;
        } else {
            codeLengthLengths[static_cast<std::size_t>(symbol)] = symbol < 16 ? 4 : 0;
        }
    }
    const std::vector<std::uint32_t> codes = CanonicalCodes(codeLengthLengths);
    AWriter.Bits(AFinal ? 1 : 0, 1);
    AWriter.Bits(2, 2);
    AWriter.Bits(static_cast<std::uint32_t>(AHlit - 257), 5);
    AWriter.Bits(static_cast<std::uint32_t>(AHdist - 1), 5);
    // The field holds the number of code-length lengths less 4, so 15 announces all 19.
    AWriter.Bits(19 - 4, 4);
    for (const int symbol : CodeLengthOrder) {
        AWriter.Bits(
            static_cast<std::uint32_t>(codeLengthLengths[static_cast<std::size_t>(symbol)]), 3);
    }
    // Widths of the extra bits for symbols 16, 17 and 18, in that order.
    static constexpr std::array<int, 3> repeatBits = {2, 3, 7};
    for (const TLengthItem& item : AItems) {
        const auto symbol = static_cast<std::size_t>(item.Symbol);
        AWriter.Code(codes[symbol], codeLengthLengths[symbol]);
        if (item.Symbol >= 16) {
            AWriter.Bits(static_cast<std::uint32_t>(item.Extra),
                         repeatBits[static_cast<std::size_t>(item.Symbol - 16)]);
        }
    }
}

// Writes each length as an item of its own, even in long runs of zeros, so the header needs no
// repeat codes.
std::vector<TLengthItem> LengthItems(const std::vector<int>& ALengths) {
    std::vector<TLengthItem> items;
    for (const int length : ALengths) {
        items.push_back({length});
    }
    return items;
}

// A lit/len code giving 'a', 'b', 256 and 257 two bits each: complete, four codes.
std::vector<int> SmallLiteralLengths(int AHlit = 258) {
    // Canonical order gives 'a', 'b', 256 and 257 the codes 0, 1, 2 and 3, and four codes of 2
    // bits fill the code exactly. AHlit must be at least 258, because index 257 is written.
    std::vector<int> lengths(static_cast<std::size_t>(AHlit), 0);
    lengths['a'] = 2;
    lengths['b'] = 2;
    lengths[256] = 2;
    lengths[257] = 2;
    return lengths;
}

TBytes ZlibWrap(const TBytes& ARaw, std::uint32_t AAdler) {
    // A zlib header for method 8 with a 32768-byte window. It passes the header check because
    // 0x789C is 30876 = 31 * 996.
    TBytes data = {0x78, 0x9C};
    data.insert(data.end(), ARaw.begin(), ARaw.end());
    // The trailer goes most significant byte first, unlike the LEN and NLEN fields of a stored
    // block: 0x024D0127 becomes 02 4D 01 27.
    for (int shift = 24; shift >= 0; shift -= 8) {
        data.push_back(static_cast<std::uint8_t>(AAdler >> shift));
    }
    return data;
}

// ---- The oracle matrix ----------------------------------------------------------------------

struct TMatrixCase {
    bool NoHeader;
    int Level;
    int Strategy;
    TFeeding Feeding;
};

const char* StrategyName(int AStrategy) {
    switch (AStrategy) {
        case Z_FILTERED:
            return "Filtered";
        case Z_HUFFMAN_ONLY:
            return "HuffmanOnly";
        case Z_RLE:
            return "Rle";
        case Z_FIXED:
            return "Fixed";
        default:
            return "Default";
    }
}

// Gives 2 formats x 3 feedings x (10 levels + 4 strategies) = 84 cases. Level 0 makes zlib write
// stored blocks only, Z_FIXED keeps it from using dynamic codes, and Z_HUFFMAN_ONLY from writing
// matches, so each block type and each kind of symbol gets its turn.
std::vector<TMatrixCase> MatrixCases() {
    std::vector<TMatrixCase> cases;
    for (const bool noHeader : {true, false}) {
        for (const TFeeding feeding : {fdWhole, fdBytes, fdPieces}) {
            for (int level = 0; level <= 9; ++level) {
                cases.push_back({noHeader, level, Z_DEFAULT_STRATEGY, feeding});
            }
            for (const int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
                cases.push_back({noHeader, 6, strategy, feeding});
            }
        }
    }
    return cases;
}

class InflateMatrix : public testing::TestWithParam<TMatrixCase> {
protected:
    // Built on first use and then shared by the cases, which spares each of them the making of
    // 130000 bytes.
    static const TBytes& Data() {
        static const TBytes data = MixedData();
        return data;
    }
};

TEST_P(InflateMatrix, OutputMatchesTheDataZlibCompressed) {
    const TMatrixCase& row = GetParam();
    const TBytes compressed = Compress(Data(), row.Level, row.Strategy, row.NoHeader ? -15 : 15);
    // Strategy numbers are smaller than 31, so each pair of level and strategy has a seed of its
    // own.
    const std::uint32_t seed = static_cast<std::uint32_t>(row.Level * 31 + row.Strategy);
    SCOPED_TRACE("pieces seed " + std::to_string(seed));
    TztInflater inflater(row.NoHeader);
    const TInflateResult result = RunInflater(inflater, compressed, row.Feeding, seed);
    ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
    EXPECT_TRUE(inflater.IsFinished());
    EXPECT_TRUE(result.Output == Data());
    EXPECT_EQ(inflater.TotalOut(), static_cast<std::int64_t>(Data().size()));
    // The input total covers the zlib header and trailer too, while the output total counts data
    // bytes only.
    EXPECT_EQ(inflater.TotalIn(), static_cast<std::int64_t>(compressed.size()));
    // The checksum is expected for raw streams as well, although they carry no trailer to compare
    // it with.
    EXPECT_EQ(inflater.Adler(), ZlibAdler(Data()));
    EXPECT_EQ(inflater.RemainingInput(), 0);
}

// Test names must be unique, so the name is made of every field of the row, for example
// RawLevel6DefaultWhole.
INSTANTIATE_TEST_SUITE_P(ZlibOracle, InflateMatrix, testing::ValuesIn(MatrixCases()),
                         [](const testing::TestParamInfo<TMatrixCase>& AInfo) {
                             const TMatrixCase& row = AInfo.param;
                             return std::string(row.NoHeader ? "Raw" : "Zlib") + "Level" +
                                    std::to_string(row.Level) + StrategyName(row.Strategy) +
                                    FeedingName(row.Feeding);
                         });

TEST(ztInflate, DecodesEmptyAndSmallInputsOfEveryFormatAndKind) {
    struct TRow {
        const char* Name;
        TBytes Data;
    };
    // Empty data still gives a stream with an end-of-block symbol. The last two rows are far
    // longer than the window, one made almost wholly of overlapping matches and the other of bytes
    // that do not compress.
    const TRow rows[] = {{"empty", {}},
                         {"one byte", {0x41}},
                         {"text", TextData(5000, 7)},
                         {"random", RandomData(5000, 8)},
                         {"runs", RunsData(5000, 9)},
                         {"zeros beyond the window", TBytes(300000, 0)},
                         {"random beyond the window", RandomData(200000, 10)}};
    for (const TRow& row : rows) {
        for (const bool noHeader : {true, false}) {
            SCOPED_TRACE(std::string(row.Name) + (noHeader ? " raw" : " zlib"));
            const TBytes compressed =
                Compress(row.Data, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, noHeader ? -15 : 15);
            const TInflateResult result = InflateBytes(compressed, noHeader, fdWhole);
            ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
            EXPECT_TRUE(result.Output == row.Data);
        }
    }
}

TEST(ztInflate, RandomPiecesGiveTheSameOutputForManySeeds) {
    const TBytes data = TextData(20000, 11);
    const TBytes compressed = Compress(data, 9, Z_DEFAULT_STRATEGY, -15);
    // One seed tries only one set of cuts; forty of them spread the stops over many more places in
    // the same stream.
    for (std::uint32_t seed = 100; seed < 140; ++seed) {
        SCOPED_TRACE("pieces seed " + std::to_string(seed));
        const TInflateResult result = InflateBytes(compressed, true, fdPieces, seed);
        ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
        EXPECT_TRUE(result.Output == data);
    }
}

TEST(ztInflate, RawStreamLeavesTheBytesAfterItAsRemainingInput) {
    const TBytes data = TextData(50000, 12);
    TBytes input = Compress(data, 6, Z_DEFAULT_STRATEGY, -15);
    const TBytes after = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The inflater reads ahead of the symbol it decodes, so some of these nine bytes may already
    // sit in its bit buffer when the stream ends. They must still be counted and handed back, or
    // whatever follows the stream would lose its start.
    input.insert(input.end(), after.begin(), after.end());
    TztInflater inflater(true);
    const TInflateResult result = RunInflater(inflater, input, fdWhole);
    ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
    ASSERT_TRUE(inflater.IsFinished());
    EXPECT_TRUE(result.Output == data);
    EXPECT_EQ(inflater.RemainingInput(), static_cast<int>(after.size()));
    // Bytes left over do not make the finished inflater ask for more.
    EXPECT_FALSE(inflater.NeedsInput());

    TBytes rest(after.size());
    EXPECT_EQ(inflater.TakeRemainingInput(rest.data(), static_cast<int>(rest.size())),
              static_cast<int>(after.size()));
    EXPECT_TRUE(rest == after);
    EXPECT_EQ(inflater.RemainingInput(), 0);
}

TEST(ztInflate, TakeRemainingInputBeforeTheEndIsAnInvalidOperation) {
    TztInflater inflater(true);
    std::array<std::uint8_t, 4> buffer{};
    try {
        // Before the end, bytes that look left over still belong to the stream, and taking them
        // away would damage the decoding. The inflater therefore refuses, even though it has not
        // been fed anything here.
        static_cast<void>(inflater.TakeRemainingInput(buffer.data(), 4));
        FAIL() << "no exception";
    } catch (const EztZLibError& error) {
        EXPECT_EQ(error.ErrorCode(), zeInvalidOperation);
        EXPECT_EQ(error.Message(), "Invalid operation");
    }
}

TEST(ztInflate, StoredBlockWithLengthFiveYieldsItsBytes) {
    // The first byte holds BFINAL 1, type 0 and five filler bits. LEN 5 follows with its low byte
    // first, then NLEN 0xFFFA, the complement of LEN.
    const TBytes stream = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
    for (const TFeeding feeding : {fdWhole, fdBytes}) {
        SCOPED_TRACE(FeedingName(feeding));
        const TInflateResult result = InflateBytes(stream, true, feeding);
        ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
        EXPECT_EQ(std::string(result.Output.begin(), result.Output.end()), "hello");
    }
}

TEST(ztInflate, BackReferenceOfDistanceOneRepeatsThePreviousByte) {
    TBitWriter writer;
    writer.Bits(1, 1);
    // Type 1 is the fixed code, so symbols can follow at once without any table in the stream.
    writer.Bits(1, 2);
    writer.FixedLiteral('x');
    writer.FixedLiteral(285);  // length 258
    writer.FixedDistance(0);   // distance 1
    writer.FixedLiteral(256);
    const TBytes stream = writer.Finish();
    for (const TFeeding feeding : {fdWhole, fdBytes}) {
        SCOPED_TRACE(FeedingName(feeding));
        const TInflateResult result = InflateBytes(stream, true, feeding);
        ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
        // One literal and a match of 258 make 259 bytes. All but the first byte of the match are
        // copied from bytes that the same match has just written, so a block copy that reads its
        // source in advance would fail.
        EXPECT_TRUE(result.Output == TBytes(259, 'x'));
    }
}

TEST(ztInflate, SingleDistanceCodeOfOneBitAndEmptyDistanceCodeAreAccepted) {
    struct TRow {
        const char* Name;
        std::vector<int> DistanceLengths;
        bool UseMatch;
        std::string Expected;
    };
    // A lone 1-bit distance code leaves half of the code space unused and a single length of 0
    // leaves all of it, yet DEFLATE allows both. The first row copies three bytes from distance 1
    // after ab, which gives abbbb.
    const TRow rows[] = {{"one distance code", {1}, true, "abbbb"},
                         {"no distance code", {0}, false, "abab"}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<int> lengths = SmallLiteralLengths();
        lengths.insert(lengths.end(), row.DistanceLengths.begin(), row.DistanceLengths.end());
        TBitWriter writer;
        WriteDynamicHeader(writer, true, 258, 1, LengthItems(lengths));
        // The literal/length codes are computed without the distance length that was appended
        // above, as the two alphabets are coded separately.
        const std::vector<std::uint32_t> codes = CanonicalCodes(SmallLiteralLengths());
        writer.Code(codes['a'], 2);
        writer.Code(codes['b'], 2);
        if (row.UseMatch) {
            writer.Code(codes[257], 2);  // length 3
            writer.Code(0, 1);           // distance symbol 0, the only code: distance 1
        } else {
            writer.Code(codes['a'], 2);
            writer.Code(codes['b'], 2);
        }
        writer.Code(codes[256], 2);
        const TBytes stream = writer.Finish();
        // zlib's output is compared as well as the expected text, so a mistake in the handwritten
        // stream would not pass as correct behaviour.
        const std::optional<TBytes> oracle = ZlibInflateRaw(stream);
        for (const TFeeding feeding : {fdWhole, fdBytes}) {
            SCOPED_TRACE(FeedingName(feeding));
            const TInflateResult result = InflateBytes(stream, true, feeding);
            ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
            ASSERT_TRUE(oracle);
            EXPECT_TRUE(result.Output == *oracle);
            EXPECT_EQ(std::string(result.Output.begin(), result.Output.end()), row.Expected);
        }
    }
}

TEST(ztInflate, MatchCopiesFromItsDistance) {
    TBitWriter writer;
    writer.Bits(1, 1);
    writer.Bits(1, 2);
    writer.FixedLiteral('a');
    writer.FixedLiteral('b');
    writer.FixedLiteral('c');
    // The match is one byte longer than its distance, so its fourth byte is the a that the match
    // itself has just written: abc, then abca.
    writer.FixedLiteral(258);  // length 4
    writer.FixedDistance(2);   // distance 3
    writer.FixedLiteral(256);
    const TInflateResult result = InflateBytes(writer.Finish(), true, fdWhole);
    ASSERT_FALSE(result.ErrorCode) << result.ErrorMessage;
    EXPECT_EQ(std::string(result.Output.begin(), result.Output.end()), "abcabca");
}

// ---- Corrupt streams ------------------------------------------------------------------------

struct TErrorRow {
    std::string Name;
    TBytes Stream;
    // Also decides whether zlib is asked about the row, since the oracle here reads raw streams
    // only.
    bool NoHeader;
    int Code;
    const char* Message;
};

// A fixed block that first writes ALiterals literals, so an error after them lies where the
// decoder runs its fast loop when enough input follows.
TBitWriter FixedBlockAfterLiterals(int ALiterals) {
    // Leaves the block open, without its end symbol 256, so that the caller can go on writing. The
    // literals run through the alphabet, so 3 of them are abc.
    TBitWriter writer;
    writer.Bits(1, 1);
    writer.Bits(1, 2);
    for (int i = 0; i < ALiterals; ++i) {
        writer.FixedLiteral('a' + i % 26);
    }
    return writer;
}

TBytes WithPadding(TBytes AStream) {
    // The zeros make sure that the decoder meets the faulty symbol and does not merely stop for
    // want of input, which would raise no error.
    AStream.insert(AStream.end(), 32, 0);
    return AStream;
}

std::vector<TErrorRow> ErrorRows() {
    std::vector<TErrorRow> rows;
    // NLEN reads 0xFEFA where LEN 5 calls for 0xFFFA, so just one bit is wrong.
    rows.push_back({"stored block with a wrong NLEN",
                    {0x01, 0x05, 0x00, 0xFA, 0xFE, 'h', 'e', 'l', 'l', 'o'},
                    true,
                    -121,
                    "Broken uncompressed block"});
    // 0x789D is 30877, one more than 31 * 996.
    rows.push_back({"zlib header not a multiple of 31",
                    {0x78, 0x9D, 0x03, 0x00},
                    false,
                    -114,
                    "Header checksum illegal"});
    // CMF 0x77 (method 7), FLG 0x09: 0x7709 = 31 * 983.
    rows.push_back({"zlib header with method 7",
                    {0x77, 0x09, 0x03, 0x00},
                    false,
                    -115,
                    "Compression Method unknown"});
    // The byte 0x07 sets BFINAL and both type bits. Messages are compared exactly, so the space at
    // the end belongs to the expected text.
    rows.push_back({"block type 3", {0x07, 0x00}, true, -120, "Unknown block type "});
    // Every fault is placed both at the start of the output and behind 40 literals, so that the
    // step-by-step and the fast decoding path have to report the same code.
    for (const int literals : {0, 40}) {
        const std::string where = literals == 0 ? " at the start" : " after literals";
        {
            TBitWriter writer = FixedBlockAfterLiterals(literals);
            writer.FixedLiteral(286);
            rows.push_back({"fixed length symbol 286" + where, WithPadding(writer.Finish()), true,
                            zeIllegalRepLengthCode, "Illegal rep length code"});
        }
        {
            TBitWriter writer = FixedBlockAfterLiterals(literals);
            writer.FixedLiteral(287);
            rows.push_back({"fixed length symbol 287" + where, WithPadding(writer.Finish()), true,
                            zeIllegalRepLengthCode, "Illegal rep length code"});
        }
        {
            // The extra literal gives the match a byte to copy from, so only the distance symbol
            // is at fault and not the reach of the match.
            TBitWriter writer = FixedBlockAfterLiterals(literals + 1);
            writer.FixedLiteral(257);
            writer.FixedDistance(30);
            rows.push_back({"fixed distance symbol 30" + where, WithPadding(writer.Finish()), true,
                            zeIllegalRepDistCode, "Illegal rep dist code"});
        }
        {
            TBitWriter writer = FixedBlockAfterLiterals(literals + 1);
            writer.FixedLiteral(257);
            writer.FixedDistance(31);
            rows.push_back({"fixed distance symbol 31" + where, WithPadding(writer.Finish()), true,
                            zeIllegalRepDistCode, "Illegal rep dist code"});
        }
        {
            // Distance 2 after one byte, or 24577 after 41 bytes.
            TBitWriter writer = FixedBlockAfterLiterals(literals + 1);
            writer.FixedLiteral(257);
            writer.FixedDistance(literals == 0 ? 1 : 29);
            // Distance symbol 29 takes 13 extra bits, here zero for its smallest distance of
            // 24577, and symbol 1 takes none.
            writer.Bits(0, literals == 0 ? 0 : 13);
            rows.push_back({"distance before the first byte" + where, WithPadding(writer.Finish()),
                            true, zeIllegalRepDistCode, "Illegal rep dist code"});
        }
    }
    {
        TBitWriter writer;
        std::vector<int> lengths = SmallLiteralLengths();
        // The shares now add up to 4 x 1/4 + 1/2 = 3/2, more than a prefix code can hold.
        lengths['c'] = 1;  // over-subscribed
        lengths.push_back(1);
        WriteDynamicHeader(writer, true, 258, 1, LengthItems(lengths));
        rows.push_back({"over-subscribed literal/length code", WithPadding(writer.Finish()), true,
                        zeUnknownError, "Unknown error"});
    }
    {
        TBitWriter writer;
        std::vector<int> lengths = SmallLiteralLengths();
        // The shares add up to 3 x 1/4 + 1/8 = 7/8, which leaves one 3-bit pattern without a
        // symbol.
        lengths['b'] = 3;  // incomplete, three codes
        lengths.push_back(1);
        WriteDynamicHeader(writer, true, 258, 1, LengthItems(lengths));
        rows.push_back({"incomplete literal/length code", WithPadding(writer.Finish()), true,
                        zeUnknownError, "Unknown error"});
    }
    {
        TBitWriter writer;
        // Symbol 16 repeats the length before it, and as the very first item it has none to
        // repeat.
        WriteDynamicHeader(writer, true, 258, 1, {{16, 0}}, true);
        rows.push_back({"repeat before any length", WithPadding(writer.Finish()), true, -110,
                        "Unknown error"});
    }
    {
        TBitWriter writer;
        // 258 + 1 lengths: 18 with 127 (138 zeros) twice is 276, past the end.
        WriteDynamicHeader(writer, true, 258, 1, {{18, 127}, {18, 127}}, true);
        rows.push_back({"repeat past the end of the lengths", WithPadding(writer.Finish()), true,
                        zeUnknownError, "Unknown error"});
    }
    {
        TBitWriter writer;
        // A code-length code with no codes at all: every pattern is invalid.
        writer.Bits(1, 1);
        writer.Bits(2, 2);
        // Announces 258 literal/length codes, one distance code and the minimum of four
        // code-length lengths, whose 12 bits are all zero.
        writer.Bits(1, 5);
        writer.Bits(0, 5);
        writer.Bits(0, 4);
        writer.Bits(0, 12);
        rows.push_back({"empty code-length code", WithPadding(writer.Finish()), true,
                        zeUnknownError, "Unknown error"});
    }
    {
        // 288 literal/length codes are taken; using symbol 286 of them is not.
        std::vector<int> lengths(288, 0);
        lengths['a'] = 2;
        lengths[256] = 2;
        lengths[286] = 2;
        lengths[287] = 2;
        // The codes are computed before the distance length is appended. They are 0 for 'a', 1 for
        // 256, 2 for 286 and 3 for 287. zlib turns the header itself down, as it takes at most 286
        // codes, so here the two decoders agree on the rejection but not on the place.
        const std::vector<std::uint32_t> codes = CanonicalCodes(lengths);
        lengths.push_back(1);
        TBitWriter writer;
        WriteDynamicHeader(writer, true, 288, 1, LengthItems(lengths));
        writer.Code(codes['a'], 2);
        writer.Code(codes[286], 2);
        rows.push_back({"dynamic length symbol 286", WithPadding(writer.Finish()), true, -116,
                        "Illegal rep length code"});
    }
    {
        // A literal/length code with a pattern no symbol uses (one code of 1 bit only).
        std::vector<int> lengths(257, 0);
        // The end symbol has code 0, so the bit 1 matches nothing. The tables can be built, and
        // the error appears only when that bit is met.
        lengths[256] = 1;
        lengths.push_back(1);
        TBitWriter writer;
        WriteDynamicHeader(writer, true, 257, 1, LengthItems(lengths));
        writer.Code(1, 1);  // the unused pattern
        rows.push_back({"unused pattern of a one-code literal/length code",
                        WithPadding(writer.Finish()), true, zeIllegalRepLengthCode,
                        "Illegal rep length code"});
    }
    return rows;
}

TEST(ztInflate, CorruptStreamsRaiseTheirCodeWhateverTheFeeding) {
    for (const TErrorRow& row : ErrorRows()) {
        SCOPED_TRACE(row.Name);
        if (row.NoHeader) {
            EXPECT_FALSE(ZlibInflateRaw(row.Stream)) << "zlib accepts it";
        }
        for (const TFeeding feeding : {fdWhole, fdBytes, fdPieces}) {
            SCOPED_TRACE(FeedingName(feeding));
            // The seed 5 matters to fdPieces only.
            const TInflateResult result = InflateBytes(row.Stream, row.NoHeader, feeding, 5);
            ASSERT_TRUE(result.ErrorCode);
            EXPECT_EQ(*result.ErrorCode, row.Code);
            EXPECT_EQ(result.ErrorMessage, row.Message);
        }
    }
}

// Output decoded into the window but not yet handed out when an error strikes is lost, so the
// feedings agree on the error and on the output each of them got.
TEST(ztInflate, CorruptedDataFailsAlikeWhateverTheFeeding) {
    const TBytes data = TextData(30000, 13);
    const TBytes compressed = Compress(data, 6, Z_DEFAULT_STRATEGY, -15);
    std::mt19937 random(14);
    SCOPED_TRACE("corruption seed 14");
    for (std::uint32_t round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TBytes damaged = compressed;
        for (int flips = 0; flips < 3; ++flips) {
            // Flips one bit in each of three random bytes. A raw stream has no checksum, so the
            // damaged data may still decode without an error, only to different bytes.
            damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        const TInflateResult whole = InflateBytes(damaged, true, fdWhole);
        const TInflateResult pieces = InflateBytes(damaged, true, fdPieces, round);
        // Two empty codes are equal too, so this also checks that both feedings finish without an
        // error or neither does.
        EXPECT_EQ(whole.ErrorCode, pieces.ErrorCode);
        // The feedings ask for different amounts, so an error can cut their outputs at different
        // places; only the part that both received can be compared.
        const std::size_t common = std::min(whole.Output.size(), pieces.Output.size());
        EXPECT_TRUE(
            std::equal(whole.Output.begin(), whole.Output.begin() + common, pieces.Output.begin()));
        if (!whole.ErrorCode) {
            EXPECT_TRUE(whole.Output == pieces.Output);
        }
    }
}

TEST(ztInflate, WrongAdlerTrailerRaisesAfterAllDataIsHandedOut) {
    const TBytes data = TextData(70000, 15);
    TBytes compressed = Compress(data, 6, Z_DEFAULT_STRATEGY, 15);
    // Spoils the lowest bit of the stored Adler value and leaves the compressed data intact.
    compressed.back() ^= 1;
    for (const TFeeding feeding : {fdWhole, fdBytes, fdPieces}) {
        SCOPED_TRACE(FeedingName(feeding));
        const TInflateResult result = InflateBytes(compressed, false, feeding, 16);
        ASSERT_TRUE(result.ErrorCode);
        EXPECT_EQ(*result.ErrorCode, zeAdlerChecksumMismatch);
        EXPECT_EQ(result.ErrorMessage, "Adler chksum doesn't match");
        // The mismatch can be seen only at the very end, and the caller must have got all 70000
        // bytes by then. For a call that both writes bytes and throws, RunInflater recovers them
        // through TotalOut.
        EXPECT_TRUE(result.Output == data);
    }
}

TEST(ztInflate, HandCraftedZlibStreamChecksItsTrailer) {
    TBitWriter writer = FixedBlockAfterLiterals(3);
    writer.FixedLiteral(256);
    const TBytes raw = writer.Finish();
    const TBytes abc = {'a', 'b', 'c'};
    // Feeding single bytes splits the header and the four trailer bytes over several calls, so the
    // inflater has to keep partly read values between them.
    const TInflateResult good = InflateBytes(ZlibWrap(raw, ZlibAdler(abc)), false, fdBytes);
    ASSERT_FALSE(good.ErrorCode) << good.ErrorMessage;
    EXPECT_TRUE(good.Output == abc);
    const TInflateResult bad = InflateBytes(ZlibWrap(raw, ZlibAdler(abc) + 1), false, fdBytes);
    EXPECT_EQ(bad.ErrorCode, zeAdlerChecksumMismatch);
}

TEST(ztInflate, ZeroCountStepsDoNotLoseOutputBeforeTheTrailer) {
    const TBytes data = TextData(60000, 17);
    const TBytes compressed = Compress(data, 6, Z_DEFAULT_STRATEGY, 15);
    TztInflater inflater(false);
    inflater.FeedInput(compressed.data(), 0, static_cast<int>(compressed.size()));
    TBytes output;
    std::array<std::uint8_t, 1000> buffer{};
    while (!inflater.IsFinished()) {
        const int got = inflater.Inflate(buffer.data(), 0, static_cast<int>(buffer.size()));
        output.insert(output.end(), buffer.begin(), buffer.begin() + got);
        // A request for nothing must return 0 and leave decoded bytes waiting, even when it falls
        // just before the trailer is read. The comparison after the loop would show any byte lost
        // this way.
        EXPECT_EQ(inflater.Inflate(buffer.data(), 0, 0), 0);
        // Guards against an endless loop: all input was fed at once, so a call without output is
        // acceptable only when the stream has ended.
        ASSERT_TRUE(got > 0 || inflater.IsFinished());
    }
    EXPECT_TRUE(output == data);
}

TEST(ztInflate, PresetDictionaryStopsTheZlibStream) {
    const TBytes dictionary = TextData(300, 18);
    const TBytes data = TextData(2000, 19);
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
    // Setting a dictionary makes zlib mark the header and write the dictionary's Adler value
    // behind it, which makes six bytes before the compressed data.
    ASSERT_EQ(
        deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())),
        Z_OK);
    TBytes compressed(4096);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);

    TztInflater inflater(false);
    std::array<std::uint8_t, 256> buffer{};
    // Four bytes cover the two header bytes and half of the dictionary's number, so the inflater
    // cannot yet say that it needs one.
    inflater.FeedInput(compressed.data(), 0, 4);
    EXPECT_EQ(inflater.Inflate(buffer.data(), 0, 256), 0);
    EXPECT_FALSE(inflater.NeedsDictionary());
    inflater.FeedInput(compressed.data(), 4, static_cast<int>(compressed.size()) - 4);
    EXPECT_EQ(inflater.Inflate(buffer.data(), 0, 256), 0);
    EXPECT_TRUE(inflater.NeedsDictionary());
    EXPECT_EQ(inflater.DictionaryId(), ZlibAdler(dictionary));
    // With the number complete the inflater stops where it is: it gives no output, reports the
    // need, and is neither finished nor failed.
    EXPECT_FALSE(inflater.IsFinished());
}

TEST(ztInflate, ArgumentsAndOldInputAreChecked) {
    // More output than the window holds, so one step leaves input unread.
    const TBytes compressed = Compress(TextData(100000, 20), 6, Z_DEFAULT_STRATEGY, -15);
    std::array<std::uint8_t, 16> buffer{};
    struct TRow {
        const char* Name;
        // A plain function pointer is enough, because the lambdas in the rows capture nothing.
        void (*Action)(TztInflater&, const TBytes&, std::uint8_t*);
        int Code;
        const char* Message;
    };
    const TRow rows[] = {
        {"negative count to inflate",
         [](TztInflater& AInflater, const TBytes&, std::uint8_t* ABuffer) {
             static_cast<void>(AInflater.Inflate(ABuffer, 0, -1));
         },
         -106, "Argument out of range"},
        {"negative offset to feed",
         [](TztInflater& AInflater, const TBytes& AInput, std::uint8_t*) {
             AInflater.FeedInput(AInput.data(), -1, 2);
         },
         -106, "Argument out of range"},
        {"negative count to feed",
         [](TztInflater& AInflater, const TBytes& AInput, std::uint8_t*) {
             AInflater.FeedInput(AInput.data(), 4, -2);
         },
         -106, "Argument out of range"},
        {"feeding before the old input is used up",
         [](TztInflater& AInflater, const TBytes& AInput, std::uint8_t* ABuffer) {
             AInflater.FeedInput(AInput.data(), 0, static_cast<int>(AInput.size()));
             // Decoding starts with this call, but the window fills up before all the input is
             // read, so the next FeedInput comes too early.
             static_cast<void>(AInflater.Inflate(ABuffer, 0, 16));
             AInflater.FeedInput(AInput.data(), 0, 2);
         },
         -101, "Old input was not completely processed"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row gets a new inflater, as the last row leaves one with unread input behind.
        TztInflater inflater(true);
        try {
            row.Action(inflater, compressed, buffer.data());
            FAIL() << "no exception";
        } catch (const EztZLibError& error) {
            EXPECT_EQ(error.ErrorCode(), row.Code);
            EXPECT_EQ(error.Message(), row.Message);
        }
    }
}

TEST(ztInflate, NeedsInputAndRemainingInputFollowTheTwoByteReads) {
    // A stored block of 4 bytes: header bits, LEN, NLEN, then data read in whole bytes.
    const TBytes stream = {0x01, 0x04, 0x00, 0xFB, 0xFF, 'd', 'a', 't', 'a'};
    TztInflater inflater(true);
    inflater.FeedInput(stream.data(), 0, 1);  // odd: straight into the bit buffer
    // The single byte is already in the bit buffer, so the inflater wants more input while
    // RemainingInput still counts that byte.
    EXPECT_TRUE(inflater.NeedsInput());
    EXPECT_EQ(inflater.RemainingInput(), 1);
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(inflater.Inflate(buffer.data(), 0, 16), 0);
    // Three header bits are used and at most five are left, which is less than a whole byte.
    EXPECT_EQ(inflater.RemainingInput(), 0);
    inflater.FeedInput(stream.data(), 1, 8);
    // An even count stays in the input range until it is read, so all 8 bytes still count as
    // remaining.
    EXPECT_EQ(inflater.RemainingInput(), 8);
    EXPECT_EQ(inflater.Inflate(buffer.data(), 0, 16), 4);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "data");
    EXPECT_TRUE(inflater.IsFinished());
    EXPECT_EQ(inflater.TotalIn(), 9);
    EXPECT_EQ(inflater.TotalOut(), 4);
}

// A block of random literals and matches, written together with a count of how the
// step-by-step decoder takes its input: two bytes whenever fewer bits are buffered than a read
// needs (a code is read as 9 bits, and then as its sub-table's length when it is longer).
// Decoding pauses when the window has no room for a longest match; with output pulled one byte
// at a time, each pause starts from an empty window, so where the pauses fall and where the
// input position stands at each of them is known in advance.
struct TCountedStream {
    TBytes Stream;
    TBytes Output;
    struct TPause {
        std::size_t Output;  // bytes decoded up to the pause
        int Position;        // input bytes taken
        int Bits;            // bits buffered
    };
    std::vector<TPause> Pauses;
};

// A complete set of code lengths (1-15) for ASymbols symbols, random but for the Kraft sum.
std::vector<int> RandomCompleteLengths(std::mt19937& ARandom, std::size_t ASymbols, int AShortest) {
    // Code lengths are weighed in units of 2^-15: a code of n bits weighs 1 << (15 - n), and a
    // complete code adds up to Full.
    constexpr int Full = 1 << 15;
    std::vector<int> lengths(ASymbols);
    int kraft = 0;
    for (auto& length : lengths) {
        // AShortest limits only this first draw; the filling below may shorten a code further.
        length = AShortest + static_cast<int>(ARandom() % static_cast<unsigned>(16 - AShortest));
        kraft += 1 << (15 - length);
    }
    while (kraft > Full) {
        auto& length = lengths[ARandom() % ASymbols];
        if (length < 15) {
            // One more bit halves the weight of a code. Going from 6 to 7 bits takes it from 512
            // to 256, so 256 = 1 << (14 - 6) is subtracted, which has to happen before length
            // changes.
            kraft -= 1 << (14 - length);
            ++length;
        }
    }
    while (kraft < Full) {
        bool changed = false;
        for (int from = 15; from > 1 && kraft < Full; --from) {
            for (auto& length : lengths) {
                // Dropping one bit doubles a code's weight, so the sum grows by the weight it has
                // now and may do so only if that fits into the gap. Long codes come first because
                // they close small gaps; stopping above 1 keeps a length from becoming 0.
                if (length == from && kraft + (1 << (15 - length)) <= Full) {
                    kraft += 1 << (15 - length);
                    --length;
                    changed = true;
                    break;
                }
            }
        }
        if (!changed) {
            // Only long gaps are left: lengthen a code of 14 bits to make a small one.
            for (auto& length : lengths) {
                if (length == 14) {
                    ++length;
                    kraft -= 1 << 0;
                    break;
                }
            }
        }
    }
    return lengths;
}

// Code and read lengths of one alphabet: the canonical codes and, per symbol, the sub-table
// length a code longer than 9 bits is read with (the longest code sharing its first 9 bits).
struct TCountedCode {
    std::vector<int> Lengths;
    std::vector<std::uint32_t> Codes;
    std::vector<int> SubTable;

    // Codes and SubTable are computed from the member Lengths, as the argument has been moved from
    // by then. Members are initialised in the order of their declaration, so Lengths must stay the
    // first one.
    explicit TCountedCode(std::vector<int> ALengths)
        : Lengths(std::move(ALengths)), Codes(CanonicalCodes(Lengths)), SubTable(Lengths.size()) {
        // One slot for each of the 2^9 possible values of the first 9 bits.
        std::array<int, 512> longest{};
        for (std::size_t i = 0; i < Lengths.size(); ++i) {
            if (Lengths[i] > 9) {
                // Shifting off the bits beyond the ninth leaves the prefix: a 12-bit code is
                // shifted right by 3.
                int& slot = longest[Codes[i] >> (Lengths[i] - 9)];
                slot = std::max(slot, Lengths[i]);
            }
        }
        for (std::size_t i = 0; i < Lengths.size(); ++i) {
            // Needs a second pass, because the longest code of a prefix is known only once every
            // symbol has been seen. A 10-bit code that shares its prefix with a 13-bit one gets
            // 13.
            SubTable[i] = Lengths[i] > 9 ? longest[Codes[i] >> (Lengths[i] - 9)] : 0;
        }
    }
};

class TCountingWriter {
public:
    TBitWriter Writer;
    // Bits the modelled decoder holds but has not used. Position counts the input bytes it has
    // taken for them, so it is ahead of the bits already decoded.
    int Count = 0;
    int Position = 0;

    // With 8 bits held and 9 needed, two bytes are taken, leaving 24 held and Position 2 higher.
    // One step is enough because no caller asks for more than 16 bits, and a request for 0 bits
    // never reads.
    void Look(int ABits) {
        if (Count < ABits) {
            Count += 16;
            Position += 2;
        }
    }
    // A value of ABits bits, read at once.
    void Value(std::uint32_t AValue, int ABits) {
        Writer.Bits(AValue, ABits);
        Look(ABits);
        Count -= ABits;
    }
    void Code(const TCountedCode& ACode, int ASymbol) {
        const auto symbol = static_cast<std::size_t>(ASymbol);
        Writer.Code(ACode.Codes[symbol], ACode.Lengths[symbol]);
        // The decoder looks at 9 bits even for a shorter code, so it may take input that the code
        // itself did not need. The count must follow that look, not the length of the code.
        Look(9);
        if (ACode.SubTable[symbol] > 0) {
            Look(ACode.SubTable[symbol]);
        }
        // Only the code's own bits are used up; the others that were looked at stay buffered for
        // the next read.
        Count -= ACode.Lengths[symbol];
    }
};

TCountedStream CountedBlock(std::uint32_t ASeed, std::size_t AOutput, bool ADynamic) {
    static constexpr std::array<int, 29> lengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::array<int, 29> lengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::array<int, 30> distanceBase = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr std::array<int, 30> distanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                          4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                          9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Output that may gather before decoding pauses. At 32510 bytes a longest match of 258 still
    // fits into the window, at 32511 it does not.
    constexpr std::size_t Room = 32768 - 258;
    std::mt19937 random(ASeed);
    // These are the lengths of the fixed code, so in that case CanonicalCodes yields the same
    // codes the format prescribes without sending them.
    std::vector<int> literalLengths(288, 8);
    std::fill(literalLengths.begin() + 144, literalLengths.begin() + 256, 9);
    std::fill(literalLengths.begin() + 256, literalLengths.begin() + 280, 7);
    std::vector<int> distanceLengths(30, 5);
    if (ADynamic) {
        // Shortest lengths of 6 and 3 still leave many codes longer than 9 bits, so reads through
        // the sub-tables come up as well.
        literalLengths = RandomCompleteLengths(random, 286, 6);
        distanceLengths = RandomCompleteLengths(random, 30, 3);
    }
    const TCountedCode literals(literalLengths);
    const TCountedCode distances(distanceLengths);

    TCountedStream result;
    TCountingWriter out;
    out.Value(1, 1);
    out.Value(ADynamic ? 2 : 1, 2);
    if (ADynamic) {
        // Header: all 19 code-length code lengths, 4 bits for lengths 0-15 and none for the
        // repeat codes, then every length as its own code.
        out.Value(286 - 257, 5);
        out.Value(30 - 1, 5);
        out.Value(19 - 4, 4);
        std::vector<int> codeLengthLengths(19, 4);
        codeLengthLengths[16] = codeLengthLengths[17] = codeLengthLengths[18] = 0;
        for (const int symbol : CodeLengthOrder) {
            out.Value(
                static_cast<std::uint32_t>(codeLengthLengths[static_cast<std::size_t>(symbol)]), 3);
        }
        const TCountedCode codeLengths(codeLengthLengths);
        // The two sets follow each other as one sequence, literal/length first. The header is
        // counted as well, because the bits left over from it shift each later two-byte read.
        for (const auto* lengths : {&literalLengths, &distanceLengths}) {
            for (const int length : *lengths) {
                out.Code(codeLengths, length);
            }
        }
    }
    std::size_t batch = 0;
    // Must be called after the symbol's bits and output have both been added, because the decoder
    // checks for room between symbols and not within one. The batch returns to 0 since the test
    // empties the window before decoding goes on.
    const auto produced = [&](std::size_t ABytes) {
        batch += ABytes;
        if (batch > Room) {
            result.Pauses.push_back({result.Output.size(), out.Position, out.Count});
            batch = 0;
        }
    };
    while (result.Output.size() < AOutput) {
        // The first symbol has to be a literal, as a match needs something to copy. After that
        // about six in ten are literals.
        if (result.Output.empty() || random() % 10 < 6) {
            const int literal = static_cast<int>(random() % 256);
            out.Code(literals, literal);
            result.Output.push_back(static_cast<std::uint8_t>(literal));
            produced(1);
            continue;
        }
        const auto lengthIndex = static_cast<std::size_t>(random() % 29);
        const int lengthValue = static_cast<int>(random() % (1u << lengthExtra[lengthIndex]));
        out.Code(literals, 257 + static_cast<int>(lengthIndex));
        out.Value(static_cast<std::uint32_t>(lengthValue), lengthExtra[lengthIndex]);
        std::size_t distanceIndex = random() % 30;
        // Steps down to a distance that does not reach before the first byte. Index 0 means
        // distance 1, which fits because there is at least one byte of output.
        while (static_cast<std::size_t>(distanceBase[distanceIndex]) > result.Output.size()) {
            --distanceIndex;
        }
        // The largest extra value allowed both by the output so far and by the width of the extra
        // bits. With 10 bytes written and base 9 with 2 extra bits it is min(1, 3) = 1, so the
        // distance is 9 or 10.
        const std::size_t reach = std::min<std::size_t>(
            result.Output.size() - static_cast<std::size_t>(distanceBase[distanceIndex]),
            (1u << distanceExtra[distanceIndex]) - 1);
        const int distanceValue = static_cast<int>(random() % (reach + 1));
        out.Code(distances, static_cast<int>(distanceIndex));
        out.Value(static_cast<std::uint32_t>(distanceValue), distanceExtra[distanceIndex]);
        const auto distance = static_cast<std::size_t>(distanceBase[distanceIndex] + distanceValue);
        const int length = lengthBase[lengthIndex] + lengthValue;
        // Copies byte by byte so that a match longer than its distance reads what it has just
        // appended.
        for (int i = 0; i < length; ++i) {
            result.Output.push_back(result.Output[result.Output.size() - distance]);
        }
        produced(static_cast<std::size_t>(length));
    }
    // Output may end up to 257 bytes beyond AOutput, since the last match is not cut short.
    out.Code(literals, 256);
    result.Stream = out.Writer.Finish();
    return result;
}

// The decoding loop takes its bits in wide loads but must leave the input exactly where the
// two-byte reads would: a range that ends there is used up at that pause and no earlier, and
// one that goes two bytes further is not.
TEST(ztInflate, InputPositionAtEachPauseIsThatOfTheTwoByteReads) {
    for (const std::uint32_t seed : {61u, 62u, 63u, 64u}) {
        const bool dynamic = seed % 2 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + (dynamic ? " dynamic" : " fixed"));
        const TCountedStream counted = CountedBlock(seed, 200000, dynamic);
        // The test stops at the third pause and needs decoding to continue after it, so there must
        // be a fourth.
        ASSERT_GE(counted.Pauses.size(), 4u);
        for (const int beyond : {0, 2}) {
            SCOPED_TRACE("range ends " + std::to_string(beyond) + " bytes after the third pause");
            // Positions grow in steps of two, so the range has an even length either way and no
            // odd first byte goes straight into the bit buffer.
            const int rangeEnd = counted.Pauses[2].Position + beyond;
            TztInflater inflater(true);
            inflater.FeedInput(counted.Stream.data(), 0, rangeEnd);
            TBytes output;
            std::vector<std::uint8_t> buffer(TztOutputWindow::WindowSize);
            for (std::size_t pause = 0; pause < 3; ++pause) {
                SCOPED_TRACE("pause " + std::to_string(pause));
                const auto& expected = counted.Pauses[pause];
                // Asking for one byte from an empty window lets the decoder run on until the
                // window has no more room. The inflater then stands at the pause that was
                // computed, with the rest of the output waiting.
                ASSERT_EQ(inflater.Inflate(buffer.data(), 0, 1), 1);
                output.push_back(buffer[0]);
                EXPECT_EQ(inflater.NeedsInput(), expected.Position == rangeEnd);
                // Unread bytes of the range plus the whole bytes held in the bit buffer; a wide
                // load that was not given back would make this differ.
                EXPECT_EQ(inflater.RemainingInput(),
                          rangeEnd - expected.Position + expected.Bits / 8);
                // Takes exactly what was decoded before the pause. This leaves the window empty,
                // as the computed place of the next pause assumes.
                const auto rest = static_cast<int>(expected.Output - output.size());
                ASSERT_EQ(inflater.Inflate(buffer.data(), 0, rest), rest);
                output.insert(output.end(), buffer.begin(), buffer.begin() + rest);
            }
            if (beyond > 0) {
                try {
                    // Two bytes of the range are still unread, so this call must be refused, and
                    // it must not disturb the decoding that goes on below.
                    inflater.FeedInput(counted.Stream.data(), rangeEnd, 2);
                    FAIL() << "no exception";
                } catch (const EztZLibError& error) {
                    EXPECT_EQ(error.ErrorCode(), zeOldInputNotProcessed);
                }
            }
            // The rest decodes to the data the block was written from.
            const TBytes rest(counted.Stream.begin() + rangeEnd, counted.Stream.end());
            while (!inflater.IsFinished()) {
                // With nothing beyond the pause this is true at once; otherwise the two unread
                // bytes have to be used up first.
                if (inflater.NeedsInput()) {
                    inflater.FeedInput(rest.data(), 0, static_cast<int>(rest.size()));
                }
                const int got = inflater.Inflate(buffer.data(), 0, static_cast<int>(buffer.size()));
                output.insert(output.end(), buffer.begin(), buffer.begin() + got);
            }
            EXPECT_TRUE(output == counted.Output);
        }
    }
}

// ---- Decoding tables and the window ---------------------------------------------------------

TEST(ztInflaterHuffmanTree, DecodesEveryCodeUpToFifteenBits) {
    // Lengths 1..15 and a second 15: complete, with codes in both table levels.
    std::vector<std::uint8_t> lengths;
    std::vector<int> intLengths;
    for (int length = 1; length <= 15; ++length) {
        lengths.push_back(static_cast<std::uint8_t>(length));
        intLengths.push_back(length);
    }
    lengths.push_back(15);
    intLengths.push_back(15);
    const TztInflaterHuffmanTree tree(lengths);
    const std::vector<std::uint32_t> codes = CanonicalCodes(intLengths);
    TBitWriter writer;
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        // Each symbol is written once in ascending order, so decoding must give 0, 1, 2 and so on.
        writer.Code(codes[symbol], intLengths[symbol]);
    }
    const TBytes bits = writer.Finish();
    TztInflateBuffer input;
    input.FeedInput(bits.data(), 0, static_cast<int>(bits.size()));
    // The codes take 135 bits and the 17 bytes hold 136. The last 15-bit code must therefore be
    // found with just one filler bit after it and no further input.
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        EXPECT_EQ(tree.GetSymbol(input), static_cast<int>(symbol));
    }
}

TEST(ztInflaterHuffmanTree, WaitsForInputWithoutConsumingIt) {
    std::vector<std::uint8_t> lengths(16, 4);  // 16 codes of 4 bits
    lengths.resize(20, 0);
    lengths[14] = 0;
    lengths[15] = 0;
    lengths[16] = 5;
    lengths[17] = 5;
    lengths[18] = 5;
    lengths[19] = 5;
    // Fourteen codes of 4 bits and four of 5 bits fill the code: 14/16 + 4/32 = 1. The 5-bit codes
    // start at 14 * 2 = 28, so symbol 19 has 31, all ones.
    const TztInflaterHuffmanTree tree(lengths);
    TztInflateBuffer input;
    const std::uint8_t one = 0xFF;  // 11111 (symbol 19), then 111, the start of a 5-bit code
    input.FeedInput(&one, 0, 1);
    EXPECT_EQ(tree.GetSymbol(input), 19);
    EXPECT_EQ(input.BitCount(), 3);
    // -1 stands for too little input, not for an error. The three bits must stay in the buffer so
    // that the code can be completed when more arrives.
    EXPECT_EQ(tree.GetSymbol(input), -1);
    EXPECT_EQ(input.BitCount(), 3);
}

TEST(ztInflaterHuffmanTree, RejectsSetsThatAreNoPrefixCode) {
    struct TRow {
        const char* Name;
        std::vector<std::uint8_t> Lengths;
    };
    // The shares are 3/2 in the first row and 3/4 in the second, and DEFLATE lengths end at 15. A
    // single 1-bit code would be accepted although incomplete, so the second row needs two codes.
    const TRow rows[] = {{"over-subscribed", {1, 1, 1}},
                         {"incomplete with two codes", {1, 2}},
                         {"length above 15", {16, 1}}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        try {
            const TztInflaterHuffmanTree tree(row.Lengths);
            FAIL() << "no exception";
        } catch (const EztZLibError& error) {
            EXPECT_EQ(error.ErrorCode(), zeUnknownError);
        }
    }
}

TEST(ztOutputWindow, RepeatWrapsAroundAndCopyOutputHandsOutInOrder) {
    TztOutputWindow window;
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> taken(TztOutputWindow::WindowSize);
    // Stops three slots before the end of the ring, so that the match further down has to wrap
    // while it is being written.
    for (int i = 0; i < TztOutputWindow::WindowSize - 3; ++i) {
        window.WriteByte(static_cast<std::uint8_t>(i * 7));
        expected.push_back(static_cast<std::uint8_t>(i * 7));
    }
    // Asking for more than there is gives what there is. The bytes handed out stay in the ring as
    // history, and the match below copies from them.
    EXPECT_EQ(window.CopyOutput(taken.data(), 0, TztOutputWindow::WindowSize),
              TztOutputWindow::WindowSize - 3);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), taken.begin()));
    // A match that wraps the ring and overlaps itself: distance 5, length 12.
    window.Repeat(12, 5);
    for (int i = 0; i < 12; ++i) {
        // Appending one at a time lets the expected bytes overlap in the same way: from the sixth
        // byte on, the source is the match's own output.
        expected.push_back(expected[expected.size() - 5]);
    }
    EXPECT_EQ(window.Available(), 12);
    EXPECT_EQ(window.CopyOutput(taken.data(), 0, 100), 12);
    EXPECT_TRUE(std::equal(expected.end() - 12, expected.end(), taken.begin()));
    // The largest distance copies the byte in the slot being written.
    window.Repeat(3, TztOutputWindow::WindowSize);
    // WindowSize + 9 bytes have been written by now, so the source is bytes 9 to 11 of the whole
    // output. Each of them sits in the very slot that is about to be overwritten, so it must be
    // read first.
    EXPECT_EQ(window.CopyOutput(taken.data(), 0, 100), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            taken[static_cast<std::size_t>(i)],
            expected[expected.size() - TztOutputWindow::WindowSize + static_cast<std::size_t>(i)]);
    }
}

TEST(ztOutputWindow, ChecksFullnessDistanceAndCounts) {
    struct TRow {
        const char* Name;
        void (*Action)(TztOutputWindow&);
        int Code;
        const char* Message;
    };
    const TRow rows[] = {
        {"write into a full window",
         [](TztOutputWindow& AWindow) {
             // The loop includes WindowSize, so it writes one byte more than fits and the last
             // write raises.
             for (int i = 0; i <= TztOutputWindow::WindowSize; ++i) {
                 AWindow.WriteByte(1);
             }
         },
         -112, "Window is full"},
        {"repeat beyond the free space",
         [](TztOutputWindow& AWindow) {
             AWindow.WriteByte(1);
             // One byte is already waiting, so a length of WindowSize is one too many, though the
             // distance of 1 is valid.
             AWindow.Repeat(TztOutputWindow::WindowSize, 1);
         },
         -112, "Window is full"},
        {"distance before the first byte",
         [](TztOutputWindow& AWindow) {
             AWindow.WriteByte(1);
             AWindow.WriteByte(2);
             // Only two bytes exist, so distance 3 would reach into a slot that was never written.
             AWindow.Repeat(3, 3);
         },
         zeIllegalRepDistCode, "Illegal rep dist code"},
        {"negative output count",
         [](TztOutputWindow& AWindow) {
             std::uint8_t byte = 0;
             static_cast<void>(AWindow.CopyOutput(&byte, 0, -1));
         },
         -113, "Invalid operation"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztOutputWindow window;
        try {
            row.Action(window);
            FAIL() << "no exception";
        } catch (const EztZLibError& error) {
            EXPECT_EQ(error.ErrorCode(), row.Code);
            EXPECT_EQ(error.Message(), row.Message);
        }
    }
}

TEST(ztOutputWindow, CopyStoredTakesWhatFitsAndWhatIsThere) {
    TztOutputWindow window;
    for (int i = 0; i < TztOutputWindow::WindowSize - 10; ++i) {
        window.WriteByte(0);
    }
    std::vector<std::uint8_t> drain(TztOutputWindow::WindowSize);
    // Leaves 10 bytes waiting, with the write position 10 slots before the end of the ring.
    static_cast<void>(window.CopyOutput(drain.data(), 0, TztOutputWindow::WindowSize - 20));
    TBytes input(40);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::uint8_t>(i);
    }
    TztInflateBuffer buffer;
    // Only 30 of the 40 bytes are offered, so reading past the given range would change the counts
    // below.
    buffer.FeedInput(input.data(), 0, 30);
    // 30 bytes fit and are there; the copy wraps at the end of the ring.
    EXPECT_EQ(window.CopyStored(buffer, 100), 30);
    EXPECT_EQ(window.Available(), 40);
    EXPECT_EQ(window.CopyOutput(drain.data(), 0, 40), 40);
    // The first 10 bytes out are the zeros that were still waiting; the stored bytes follow them
    // in order across the wrap.
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 30, drain.begin() + 10));
    EXPECT_TRUE(buffer.NeedsInput());
}

}  // namespace

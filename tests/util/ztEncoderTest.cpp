/*
 * Unit tests that pin down the observable behaviour of TztEncoder for Base64, quoted-printable, UU
 * and plain copying. Inputs usually go through Encode or Decode, which share Convert to move text
 * through two memory streams and return the destination as a string. Expected values come from
 * literal tables, from a separate Base64 calculation, or from encoding and decoding again. Track
 * attaches a progress handler that collects (done, total) pairs, so that some tests can compare
 * the exact sequence of reports. An encoder reused within a test keeps its settings and handler
 * between conversions.
 */
#include <ratewell/util/ztEncoder.h>

#include <ratewell/rtl/ztMemoryStream.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using TProgress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The encoder reads from the current position of the source, so the stream must be rewound after
// it is filled. Without SetPosition(0) the position would stand at the end and the conversion
// would find nothing to do.
std::string Convert(TztEncoder& AEncoder, std::string_view AInput, bool ADecode) {
    TztMemoryStream source;
    source.Write(AInput.data(), static_cast<std::int64_t>(AInput.size()));
    source.SetPosition(0);
    TztMemoryStream destination;
    if (ADecode) {
        AEncoder.Decode(source, destination);
    } else {
        AEncoder.Encode(source, destination);
    }
    return std::string(destination.AsText());
}

std::string Encode(TztEncoder& AEncoder, std::string_view AInput) {
    return Convert(AEncoder, AInput, false);
}

std::string Decode(TztEncoder& AEncoder, std::string_view AInput) {
    return Convert(AEncoder, AInput, true);
}

// The fixed seed repeats the same bytes on each run with a given standard library, so a failure
// can be reproduced. The distribution draws int because the character types are not valid
// arguments for uniform_int_distribution.
std::string RandomBytes(std::size_t ACount, std::uint32_t ASeed) {
    std::mt19937 generator(ASeed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(ACount, '\0');
    for (char& each : bytes) {
        each = static_cast<char>(byte(generator));
    }
    return bytes;
}

// Base64 of a single line computed bit by bit, independently of the encoder's group code.
std::string ReferenceBase64(std::string_view AInput) {
    constexpr std::string_view Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    unsigned bits = 0;
    int bitCount = 0;
    for (const char each : AInput) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the bits already
        // collected. Old bits that shift out at the top do no harm, since fewer than six are still
        // pending when a new byte arrives.
        bits = (bits << 8) | static_cast<std::uint8_t>(each);
        bitCount += 8;
        while (bitCount >= 6) {
            bitCount -= 6;
            result.push_back(Alphabet[(bits >> bitCount) & 63]);
        }
    }
    // Left-over bits are moved to the top of a last six-bit value. For "f" (01100110) the loop
    // emits 25, 'Z'; the remaining 10 becomes 100000, which is 32, 'g', and the fill then gives
    // "Zg==".
    if (bitCount > 0) {
        result.push_back(Alphabet[(bits << (6 - bitCount)) & 63]);
    }
    while (result.size() % 4 != 0) {
        result.push_back('=');
    }
    return result;
}

// Splits at CR LF pairs only, so a lone CR or LF stays inside its line. The result has at least
// one element, and a text that ends in a break yields an empty last one; the UU tests count on
// that.
std::vector<std::string> SplitCrLf(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t found = AText.find("\r\n"); found != std::string::npos;
         found = AText.find("\r\n", start)) {
        lines.push_back(AText.substr(start, found - start));
        start = found + 2;
    }
    lines.push_back(AText.substr(start));
    return lines;
}

// The handler holds references to both arguments, so the record and the encoder must live as long
// as conversions run. It stays attached afterwards, which is why tests clear the record before
// they measure a second conversion.
void Track(TztEncoder& AEncoder, TProgress& ARecord) {
    AEncoder.SetOnProgress(
        [&ARecord, &AEncoder](TztObject* ASender, std::int64_t AProceed, std::int64_t ATotal) {
            EXPECT_EQ(ASender, &AEncoder);
            ARecord.emplace_back(AProceed, ATotal);
        });
}

}  // namespace

// Several later tests set nothing and lean on these values, for example 76 characters per line,
// which makes 57 source bytes per Base64 line.
TEST(ztEncoder, DefaultsOfTheProperties) {
    const TztEncoder encoder;
    EXPECT_EQ(encoder.CharsPerLine(), 76);
    EXPECT_EQ(encoder.EncodeMethod(), cmBase64);
    EXPECT_FALSE(encoder.SuppressCrlf());
    EXPECT_EQ(encoder.BatchSize(), 8192);
    EXPECT_FALSE(encoder.AllowESC());
    EXPECT_EQ(encoder.CharSet(), "");
    EXPECT_EQ(encoder.ErrorProcessing(), epStop);
    EXPECT_FALSE(encoder.OnProgress());
}

TEST(ztEncoder, Base64MatchesTheStandardVectorsBothWays) {
    // The last row needs an explicit length because its text begins with a NUL, which would
    // otherwise end it at once. Its bytes 00 FF FE split into 0, 15, 63 and 62, so it also covers
    // the last two symbols of the alphabet.
    const struct {
        std::string_view Plain;
        std::string_view Encoded;
    } Rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"},
                {"abc", "YWJj"},
                {"a", "YQ=="},
                {std::string_view("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Plain));
        EXPECT_EQ(TztEncoder::EncodeText(std::string(row.Plain), cmBase64), row.Encoded);
        TztEncoder encoder;
        EXPECT_EQ(Encode(encoder, row.Plain), row.Encoded);
        EXPECT_EQ(Decode(encoder, row.Encoded), row.Plain);
    }
}

TEST(ztEncoder, Base64WrapsAfter57BytesWithCrLfAndNoneAfterTheLastLine) {
    // The 181 bytes fill three lines of 57 and leave 10 for a fourth, so full lines and a padded
    // short one are both checked.
    const std::string input = RandomBytes(57 * 3 + 10, 7);
    TztEncoder encoder;
    const std::string encoded = Encode(encoder, input);
    const std::vector<std::string> lines = SplitCrLf(encoded);
    ASSERT_EQ(lines.size(), 4U);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i], ReferenceBase64(input.substr(i * 57, 57)));
    }
    EXPECT_EQ(lines[0].size(), 76U);
    EXPECT_NE(encoded.substr(encoded.size() - 2), "\r\n");
    EXPECT_EQ(Decode(encoder, encoded), input);

    // With an exact multiple of 57 bytes the output must end with the second line, with neither a
    // closing break nor an empty third line.
    const std::string exact = RandomBytes(57 * 2, 8);
    EXPECT_EQ(Encode(encoder, exact),
              ReferenceBase64(exact.substr(0, 57)) + "\r\n" + ReferenceBase64(exact.substr(57)));

    encoder.SetSuppressCrlf(true);
    EXPECT_EQ(Encode(encoder, input), ReferenceBase64(input));
}

TEST(ztEncoder, Base64NormalisesCharsPerLineToWholeGroups) {
    // Requests below 64 become 64, and other lengths become a multiple of four. This is not plain
    // rounding to the nearest multiple: 77 rises to 80 and 85 to 88, while 81 falls to 80 and 89
    // to 88. Rows with a remainder of one must therefore be kept when the table changes.
    const struct {
        int Requested;
        std::size_t Effective;
    } Rows[] = {{76, 76}, {77, 80}, {78, 80}, {80, 80}, {81, 80}, {82, 84}, {85, 88},
                {89, 88}, {10, 64}, {0, 64},  {-3, 64}, {63, 64}, {64, 64}, {1000, 1000}};
    const std::string input = RandomBytes(2000, 11);
    for (const auto& row : Rows) {
        SCOPED_TRACE(row.Requested);
        TztEncoder encoder;
        encoder.SetCharsPerLine(row.Requested);
        const std::vector<std::string> lines = SplitCrLf(Encode(encoder, input));
        // Two lines guarantee that the first one is full, so its size shows the effective length.
        // Even 1000 characters hold just 750 bytes, and the input has 2000.
        ASSERT_GE(lines.size(), 2U);
        const std::size_t bytesPerLine = row.Effective * 3 / 4;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(lines[i], ReferenceBase64(input.substr(i * bytesPerLine, bytesPerLine)));
        }
        EXPECT_EQ(lines[0].size(), row.Effective);
    }
}

TEST(ztEncoder, Base64DecodingSkipsBlanksLineBreaksAndFill) {
    // Fill characters are skipped wherever they stand, so "Y=Q=" reads like "YQ". A missing fill
    // is accepted too. In "YWJjZ" the last symbol carries only six bits, too few for a byte, and
    // is dropped.
    const struct {
        std::string_view Encoded;
        std::string_view Plain;
    } Rows[] = {{"YW Jj\r\n", "abc"},     {"Y\nW\rJ j", "abc"}, {"YQ", "a"}, {"Y=Q=", "a"},
                {"Zm9v=Yg\r\n=", "foob"}, {"YWJjZ", "abc"},     {"====", ""}};
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Encoded));
        TztEncoder encoder;
        EXPECT_EQ(Decode(encoder, row.Encoded), row.Plain);
    }
}

TEST(ztEncoder, Base64DecodingOfAWrongSymbolRaisesOrStopsQuietly) {
    TztEncoder encoder;
    TztMemoryStream source;
    source.Write("YW*j", 4);
    source.SetPosition(0);
    TztMemoryStream destination;
    // The exception is caught by hand because both its message and its code are compared.
    // ADD_FAILURE reports the case in which Decode returns normally.
    try {
        encoder.Decode(source, destination);
        ADD_FAILURE() << "no exception";
    } catch (const EztEncoderError& error) {
        EXPECT_STREQ(error.what(), "Wrong symbols in source stream.");
        EXPECT_EQ(error.ErrorCode(), -2);
    }

    // With epContinue the output made so far is kept and the rest of the input is left undecoded.
    // "YW" holds twelve bits, enough for "a". The second input shows that a tab counts as a wrong
    // symbol, unlike a blank or a line break.
    encoder.SetErrorProcessing(epContinue);
    EXPECT_EQ(Decode(encoder, "YW*j"), "a");
    EXPECT_EQ(Decode(encoder, "YWJj\tZm9v"), "abc");
}

TEST(ztEncoder, Base64DecodingCarriesGroupsAcrossBatches) {
    const std::string input = RandomBytes(1000, 3);
    TztEncoder encoder;
    const std::string encoded = Encode(encoder, input);
    // Sizes such as 1, 3 and 5 cut four-character groups apart, so unfinished bits must survive
    // from one batch to the next. Zero and negative sizes must still decode the whole input.
    for (const int batchSize : {1, 2, 3, 5, 77, 8192, 0, -4}) {
        SCOPED_TRACE(batchSize);
        encoder.SetBatchSize(batchSize);
        EXPECT_EQ(Decode(encoder, encoded), input);
    }
}

TEST(ztEncoder, Base64DecodingStopsAtTheFirstWrongBatchWithEpContinue) {
    TztEncoder encoder;
    encoder.SetErrorProcessing(epContinue);
    encoder.SetBatchSize(4);
    TProgress progress;
    Track(encoder, progress);
    // The batches are "YWJj", "Zm*v" and "YWJj". The first gives "abc", the second gives "f" from
    // "Zm" before the wrong symbol, and the third is never decoded. The failing batch is still
    // reported at 8, but no report for 12 follows.
    EXPECT_EQ(Decode(encoder, "YWJjZm*vYWJj"), "abcf");
    EXPECT_EQ(progress, (TProgress{{0, 12}, {4, 12}, {8, 12}}));
}

TEST(ztEncoder, Base64ReportsProgressPerBatchWhenDecoding) {
    TztEncoder encoder;
    encoder.SetBatchSize(4);
    TProgress progress;
    Track(encoder, progress);
    EXPECT_EQ(Decode(encoder, "Zm9vYmFyYQ"), "foobara");
    // Ten characters make batches of 4, 4 and 2, and the last report gives the real end of the
    // input instead of a full batch step.
    EXPECT_EQ(progress, (TProgress{{0, 10}, {4, 10}, {8, 10}, {10, 10}}));
}

TEST(ztEncoder, Base64ReportsProgressFromHalfwayUpWhileEncoding) {
    {
        SCOPED_TRACE("short output");
        TztEncoder encoder;
        TProgress progress;
        Track(encoder, progress);
        // 100 bytes encode to fewer than 1000 characters, so only the start and end reports
        // appear.
        Encode(encoder, RandomBytes(100, 1));
        EXPECT_EQ(progress, (TProgress{{0, 100}, {100, 100}}));
    }
    {
        SCOPED_TRACE("output of 1000 characters and more");
        constexpr std::int64_t Total = 30000;
        TztEncoder encoder;
        TProgress progress;
        Track(encoder, progress);
        Encode(encoder, RandomBytes(Total, 2));
        ASSERT_GE(progress.size(), 3U);
        EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, Total));
        // After the opening report the counter jumps past the middle: for 30000 bytes the next
        // value is 15001. The later values must stay below the total until the final report.
        EXPECT_EQ(progress[1], std::make_pair(Total / 2 + 1, Total));
        EXPECT_EQ(progress.back(), std::make_pair(Total, Total));
        // The limit leaves room for the two end reports and at most 1000 between them.
        EXPECT_LE(progress.size(), 1002U);
        for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GT(progress[i].first, Total / 2);
            EXPECT_LT(progress[i].first, Total);
            EXPECT_GE(progress[i].first, progress[i - 1].first);
            EXPECT_EQ(progress[i].second, Total);
        }
    }
}

TEST(ztEncoder, CopyMethodsPassBytesThroughWithProgressAtBothEnds) {
    const std::string input = RandomBytes(300, 5);
    for (const TztEncodeMethod method : {cmNone, cm8Bit}) {
        SCOPED_TRACE(static_cast<int>(method));
        TztEncoder encoder;
        encoder.SetEncodeMethod(method);
        TProgress progress;
        Track(encoder, progress);
        EXPECT_EQ(Encode(encoder, input), input);
        EXPECT_EQ(progress, (TProgress{{0, 300}, {300, 300}}));
        progress.clear();
        EXPECT_EQ(Decode(encoder, input), input);
        EXPECT_EQ(progress, (TProgress{{0, 300}, {300, 300}}));
    }
}

TEST(ztEncoder, UnknownMethodRaisesUnsupportedFormat) {
    TztEncoder encoder;
    // The setter accepts the unknown value without complaint; the error appears only when a
    // conversion starts. For that reason the call stands outside the try block.
    encoder.SetEncodeMethod(static_cast<TztEncodeMethod>(cm8Bit + 1));
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode);
        try {
            Convert(encoder, "abc", decode);
            ADD_FAILURE() << "no exception";
        } catch (const EztEncoderError& error) {
            EXPECT_STREQ(error.what(), "Unsupported format.");
            EXPECT_EQ(error.ErrorCode(), -1);
        }
    }
    EXPECT_THROW(TztEncoder::EncodeText("abc", static_cast<TztEncodeMethod>(200)), EztEncoderError);
}

TEST(ztEncoder, NothingHappensWhenTheSourceHasNoBytesLeft) {
    for (const TztEncodeMethod method : {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit}) {
        SCOPED_TRACE(static_cast<int>(method));
        TztEncoder encoder;
        encoder.SetEncodeMethod(method);
        TProgress progress;
        Track(encoder, progress);
        TztMemoryStream source;
        // The source is deliberately not rewound, so its position is behind the last byte. Even UU
        // encoding must then write no terminating line, and no method may report progress.
        source.Write("abc", 3);
        TztMemoryStream destination;
        encoder.Encode(source, destination);
        encoder.Decode(source, destination);
        EXPECT_EQ(destination.Size(), 0);
        EXPECT_TRUE(progress.empty());
        EXPECT_EQ(TztEncoder::EncodeText("", method), "");
    }
}

TEST(ztEncoder, EncodeWorksFromTheSourcePositionAndAppends) {
    TztEncoder encoder;
    TztMemoryStream source;
    source.Write("xxfoobar", 8);
    // Skipping two bytes leaves "foobar" to encode, and the result must follow the "> " that the
    // destination already holds.
    source.SetPosition(2);
    TztMemoryStream destination;
    destination.Write("> ", 2);
    encoder.Encode(source, destination);
    EXPECT_EQ(destination.AsText(), "> Zm9vYmFy");

    // Position 5 leaves "bar", hence "YmFy". That call reads to the end of the source, so the next
    // one returns an empty string.
    source.SetPosition(5);
    EXPECT_EQ(encoder.EncodeStream(source), "YmFy");
    EXPECT_EQ(encoder.EncodeStream(source), "");
}

TEST(ztEncoder, StringOperationsGoThroughTheCharSet) {
    // The text is one accented letter, two bytes in UTF-8. In ISO-8859-1 it becomes the single
    // byte E9 before encoding, which gives "6Q==".
    const struct {
        std::string_view CharSet;
        std::string_view Encoded;
    } Rows[] = {{"", "w6k="}, {"utf-8", "w6k="}, {"ISO-8859-1", "6Q=="}};
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.CharSet));
        TztEncoder encoder;
        encoder.SetCharSet(std::string(row.CharSet));
        EXPECT_EQ(encoder.EncodeString("\xc3\xa9"), row.Encoded);
        TztMemoryStream destination;
        encoder.DecodeString(std::string(row.Encoded), destination);
        // Decoding does not convert back to UTF-8: the destination receives the bytes of the
        // chosen character set, so the ISO-8859-1 row expects the lone byte E9.
        EXPECT_EQ(destination.AsText(), row.CharSet.empty() || row.CharSet == "utf-8"
                                            ? std::string_view("\xc3\xa9")
                                            : std::string_view("\xe9"));
    }
}

TEST(ztEncoder, EncodeTextWritesOneLine) {
    // 200 characters exceed the default line length for Base64 and for quoted-printable, so any
    // wrapping would show up in the results.
    const std::string text(200, 'x');
    const std::string encoded = TztEncoder::EncodeText(text, cmBase64);
    EXPECT_EQ(encoded, ReferenceBase64(text));
    EXPECT_EQ(TztEncoder::EncodeText(text, cmQuotedPrintable), text);
    EXPECT_EQ(TztEncoder::EncodeText("a=b", cmNone), "a=b");
}

TEST(ztEncoder, QuotedPrintableEncodesByteByByte) {
    // Only a complete CR LF pair passes through as a line break; a lone CR or LF is escaped. In
    // "\r\r\n" the first CR is therefore escaped and the remaining pair is kept. A tab is escaped,
    // but a space is not.
    const struct {
        std::string_view Plain;
        std::string_view Encoded;
    } Rows[] = {{"a=b", "a=3Db"},      {"\xc8", "=C8"},
                {"a\r\nb", "a\r\nb"},  {"\n", "=0A"},
                {"a\rb", "a=0Db"},     {"a\r", "a=0D"},
                {"\r\r\n", "=0D\r\n"}, {"\t x", "=09 x"},
                {"<>~", "<>~"},        {std::string_view("\0\x1f\x7f\xff", 4), "=00=1F=7F=FF"}};
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Plain));
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmQuotedPrintable);
        EXPECT_EQ(Encode(encoder, row.Plain), row.Encoded);
    }
}

TEST(ztEncoder, QuotedPrintableBreaksSoftlyOnceALineExceedsLMinus6) {
    // A line is broken once it holds more than L - 6 characters, so 76 gives 70 + 1 = 71 and 20
    // gives 15. Zero acts like 76, and 500 gives 127, the same as a length of 132 would. From 6
    // downwards each line still takes one character, so the encoder keeps moving forward.
    const struct {
        int CharsPerLine;
        std::size_t LineChars;
    } Rows[] = {{76, 71}, {0, 71}, {20, 15}, {500, 127}, {7, 2}, {6, 1}, {5, 1}, {4, 1}, {1, 1}};
    const std::string input(100, 'a');
    for (const auto& row : Rows) {
        SCOPED_TRACE(row.CharsPerLine);
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmQuotedPrintable);
        encoder.SetCharsPerLine(row.CharsPerLine);
        const std::string encoded = Encode(encoder, input);
        const std::vector<std::string> lines = SplitCrLf(encoded);
        // This rounds the division up: 100 characters at 71 per line give (100 + 70) / 71 = 2
        // lines. The last holds the remaining 29 and has no soft break, since nothing follows it.
        ASSERT_EQ(lines.size(), (input.size() + row.LineChars - 1) / row.LineChars);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(lines[i], std::string(row.LineChars, 'a') + "=");
        }
        EXPECT_EQ(lines.back(),
                  std::string(input.size() - row.LineChars * (lines.size() - 1), 'a'));
        EXPECT_EQ(Decode(encoder, encoded), input);
    }
}

TEST(ztEncoder, QuotedPrintableLinesHoldAtMost73CharactersAndTheBreak) {
    TztEncoder encoder;
    encoder.SetEncodeMethod(cmQuotedPrintable);
    // After 70 characters the limit is reached but not exceeded, so the first escape still fits
    // and brings the line to 73. Only then comes the soft break, and an escape is never split.
    const std::string encoded = Encode(encoder, std::string(70, 'a') + "\xff\xff");
    EXPECT_EQ(encoded, std::string(70, 'a') + "=FF=\r\n=FF");

    // A full line gets its soft break only if more input follows. When that input is a CR LF, the
    // soft break still comes first, so the output has "=\r\n" directly before the real break.
    EXPECT_EQ(Encode(encoder, std::string(71, 'a')), std::string(71, 'a'));
    EXPECT_EQ(Encode(encoder, std::string(71, 'a') + "\r\nb"), std::string(71, 'a') + "=\r\n\r\nb");

    encoder.SetSuppressCrlf(true);
    EXPECT_EQ(Encode(encoder, std::string(200, 'a')), std::string(200, 'a'));
}

TEST(ztEncoder, QuotedPrintableReportsProgressPerLine) {
    TztEncoder encoder;
    encoder.SetEncodeMethod(cmQuotedPrintable);
    TProgress progress;
    Track(encoder, progress);
    Encode(encoder, "ab\r\ncd\r\n" + std::string(80, 'e'));
    // The two short lines end at source bytes 4 and 8, with their breaks included. The soft break
    // comes 71 characters later, at 79, and the rest ends at 88.
    EXPECT_EQ(progress, (TProgress{{0, 88}, {4, 88}, {8, 88}, {79, 88}, {88, 88}}));

    progress.clear();
    Decode(encoder, "ab\r\ncd=\r\nef");
    // When decoding, a position marks the end of the line's content, before its break characters:
    // 2 is after "ab", and 7 is after the "=" of "cd=".
    EXPECT_EQ(progress, (TProgress{{0, 11}, {2, 11}, {7, 11}, {11, 11}}));
}

TEST(ztEncoder, QuotedPrintableDecodesEscapesAndLineBreaks) {
    // An invalid escape is copied as three characters, and decoding goes on behind them. So
    // "=G1=41" gives "=G1A", while in "==41" the second "=" is already used up and "41" stays
    // text. A lone "=" at the end vanishes like a soft break, and a bare CR or LF comes out as CR
    // LF.
    const struct {
        std::string_view Encoded;
        std::string_view Plain;
    } Rows[] = {{"=41", "A"},
                {"=3d=3D", "=="},
                {"=G1=41", "=G1A"},
                {"=4G=41", "=4GA"},
                {"==41", "==41"},
                {"a=\r\nb", "ab"},
                {"a=\nb", "ab"},
                {"a=", "a"},
                {"a=4", "a=4"},
                {"a\r\nb", "a\r\nb"},
                {"a\nb", "a\r\nb"},
                {"a\rb", "a\r\nb"},
                {"a\n\r\nb", "a\r\n\r\nb"},
                {"a=\r\n\r\nb", "a\r\nb"},
                {"\r\n\r\n", "\r\n\r\n"},
                {"x\r\n", "x\r\n"},
                {"=C8=00", std::string_view("\xc8\0", 2)}};
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Encoded));
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmQuotedPrintable);
        EXPECT_EQ(Decode(encoder, row.Encoded), row.Plain);
    }
}

TEST(ztEncoder, QuotedPrintableRoundTripsAnyBytes) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        for (const int charsPerLine : {4, 10, 76, 132}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " line " << charsPerLine);
            std::string input = RandomBytes(3000, seed);
            // The tail mixes real pairs with stray CR and LF characters. The round trip works
            // because the encoder escapes the stray ones; written bare, they would be turned into
            // CR LF by the decoder.
            input += "\r\n\r\r\n\n";
            TztEncoder encoder;
            encoder.SetEncodeMethod(cmQuotedPrintable);
            encoder.SetCharsPerLine(charsPerLine);
            EXPECT_EQ(Decode(encoder, Encode(encoder, input)), input);
        }
    }
}

TEST(ztEncoder, UUEncodesLinesWithCountCharacterAndTerminatingLine) {
    const std::string full = RandomBytes(57, 4);
    TztEncoder probe;
    probe.SetEncodeMethod(cmUUEncode);
    // The first 77 characters are the count character and 76 data characters. The row that uses
    // this line checks what comes after it.
    const std::string fullLine = Encode(probe, full).substr(0, 77);
    // The first character is the byte count plus 32, so three bytes give "#". Short final groups
    // are not padded: one byte takes two characters and two bytes take three. Zero is written as a
    // backtick, not a space. An exact multiple of the line size produces one more empty line
    // before the terminating one.
    const struct {
        std::string_view Name;
        std::string Plain;
        bool SuppressCrlf;
        std::string Encoded;
    } Rows[] = {
        {"short line", "Cat", false, "#0V%T\r\n`\r\n"},
        {"one byte", "C", false, "!0P\r\n`\r\n"},
        {"two bytes", "Ca", false, "\"0V$\r\n`\r\n"},
        {"zero values", std::string(3, '\0'), false, "#````\r\n`\r\n"},
        {"exact multiple", full, false, fullLine + "\r\n`\r\n`\r\n"},
        {"one line without breaks", "Cat", true, "#0V%T`"},
    };
    EXPECT_EQ(fullLine[0], static_cast<char>(57 + 32));
    EXPECT_EQ(fullLine.size(), 77U);
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Name));
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmUUEncode);
        encoder.SetSuppressCrlf(row.SuppressCrlf);
        EXPECT_EQ(Encode(encoder, row.Plain), row.Encoded);
    }
}

TEST(ztEncoder, UUEncodeLinesFollowCharsPerLineUpTo63Bytes) {
    // A line holds at least 2 and at most 63 bytes. The count for 63 is written as 63 + 32 = 95,
    // an underscore.
    const struct {
        int CharsPerLine;
        std::size_t BytesPerLine;
    } Rows[] = {{76, 57}, {0, 57}, {1, 2}, {3, 2}, {20, 15}, {84, 63}, {132, 63}};
    const std::string input = RandomBytes(500, 9);
    for (const auto& row : Rows) {
        SCOPED_TRACE(row.CharsPerLine);
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmUUEncode);
        encoder.SetCharsPerLine(row.CharsPerLine);
        const std::string encoded = Encode(encoder, input);
        const std::vector<std::string> lines = SplitCrLf(encoded);
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[0][0], static_cast<char>(row.BytesPerLine + 32));
        // One count character, four characters for each full group of three bytes, and three more
        // for two left-over bytes. So 57 bytes give 1 + 76 = 77 characters and 2 bytes give 4.
        EXPECT_EQ(lines[0].size(), 1 + row.BytesPerLine / 3 * 4 + (row.BytesPerLine % 3 ? 3 : 0));
        EXPECT_EQ(lines[lines.size() - 2], "`");
        EXPECT_EQ(lines.back(), "");
        EXPECT_EQ(Decode(encoder, encoded), input);
    }
}

TEST(ztEncoder, UUDecodesHeaderShortAndOverlongLines) {
    // The count decides how much of a line is used, but missing characters are tolerated. "M"
    // announces 77 - 32 = 45 bytes, yet four characters give just "Cat". With a count of 1, "0V%T"
    // gives only "C". A zero count, as backtick or space, ends decoding, so later data lines are
    // ignored; an empty line does not.
    const struct {
        std::string_view Name;
        std::string_view Encoded;
        std::string_view Plain;
    } Rows[] = {
        {"begin header and end line", "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n", "Cat"},
        {"line feeds only", "#0V%T\n#0V%T\n`\n", "CatCat"},
        {"padded final group", "!0P``\r\n`\r\n", "C"},
        {"blank lines passed over", "\r\n\r\n#0V%T\r\n\r\n#0V%T", "CatCat"},
        {"space as zero count ends", "#0V%T\r\n \r\n#0V%T\r\n", "Cat"},
        {"characters beyond the count", "!0V%T\r\n", "C"},
        {"fewer characters than announced", "M0V%T\r\n", "Cat"},
        {"only a count", "M\r\n", ""},
        {"a lone character after the count", "M0\r\n", ""},
        {"no terminating line", "#0V%T", "Cat"},
    };
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Name));
        TztEncoder encoder;
        encoder.SetEncodeMethod(cmUUEncode);
        EXPECT_EQ(Decode(encoder, row.Encoded), row.Plain);
    }
}

TEST(ztEncoder, UUEncodeRoundTripsAndReportsProgressPerLine) {
    const std::string input = RandomBytes(57 * 2 + 5, 12);
    TztEncoder encoder;
    encoder.SetEncodeMethod(cmUUEncode);
    TProgress progress;
    Track(encoder, progress);
    const std::string encoded = Encode(encoder, input);
    // The 119 bytes form lines of 57, 57 and 5, with one report after each.
    EXPECT_EQ(progress, (TProgress{{0, 119}, {57, 119}, {114, 119}, {119, 119}}));
    progress.clear();
    EXPECT_EQ(Decode(encoder, encoded), input);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, std::int64_t(encoded.size())));
    // For decoding, only the start, the end and a non-falling order are required, so equal
    // neighbouring reports are allowed.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].first, progress[i - 1].first);
    }
    EXPECT_EQ(progress.back().first, static_cast<std::int64_t>(encoded.size()));
}

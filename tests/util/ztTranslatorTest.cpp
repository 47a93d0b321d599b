/*
 * Checks conversions between UTF-8 text, bytes in a named character set and UTF-16 units. For a
 * built-in set, text goes first to a single-byte local code page and then through the set's Encode
 * table; reading takes the Decode table and the same code page back. The name utf-8 bypasses the
 * tables, and unknown names leave the bytes alone. Expected values come from iconv, from round
 * trips or from rows written by hand. The tests keep no state between them, but many rely on
 * CharSets and CharSetTable having the same order.
 */
#include <ratewell/util/ztTranslator.h>

#include <ratewell/rtl/ztMemoryStream.h>

#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The copy goes by length, here and in Text, so NUL bytes survive in both directions.
TztByteArray Bytes(std::string_view AText) {
    return TztByteArray(AText.begin(), AText.end());
}

std::string Text(const TztByteArray& ABytes) {
    return std::string(ABytes.begin(), ABytes.end());
}

// glibc's iconv as the oracle: the conversion of AInput, or nothing when iconv finds a
// character it cannot convert.
std::optional<std::string> Iconv(const char* AFrom, const char* ATo, std::string_view AInput) {
    const iconv_t cd = iconv_open(ATo, AFrom);
    // An unknown name is reported as a failure at once. The empty result alone would look like a
    // character that cannot be converted, and the callers would quietly take their other branch.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv does not know " << AFrom << " or " << ATo;
        return std::nullopt;
    }
    std::string input(AInput);
    // Four output bytes per input byte are enough for the conversions used here: a byte of a
    // single-byte set gives at most three in UTF-8. A full buffer would otherwise be taken for an
    // unconvertible character.
    std::string output(input.size() * 4 + 4, '\0');
    // iconv moves both pointers and lowers both counts as it goes, so it works on a copy of the
    // input, and the unused room is known afterwards.
    char* in = input.data();
    char* out = output.data();
    std::size_t inLeft = input.size();
    std::size_t outLeft = output.size();
    const std::size_t done = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    // The value -1 covers invalid, unconvertible and cut input alike.
    if (done == static_cast<std::size_t>(-1) || inLeft != 0) {
        return std::nullopt;
    }
    output.resize(output.size() - outLeft);
    return output;
}

const char* IconvNameOfCodePage(int ACodePage) {
    switch (ACodePage) {
        case TztTranslator::Windows1250CodePage:
            return "CP1250";
        case TztTranslator::Windows1251CodePage:
            return "CP1251";
        // The default serves Latin1CodePage. A further code page needs a case of its own, or it
        // would be compared with ISO-8859-1 without notice.
        default:
            return "ISO-8859-1";
    }
}

// Row i describes CharSetTable[i]. The tests use one index for both arrays, so a set added,
// removed or moved in one must be changed in the other as well.
struct TztCharSetRow {
    const char* Name;
    const char* IconvName;  // nullptr: iconv does not know the set
    int OracleDiffersAt;    // a byte whose character differs from iconv's on purpose, or -1
};

// The built-in sets in their search order, with iconv's name for each. glibc's MAC-CYRILLIC
// keeps the currency sign at FF, where the current Mac Cyrillic (and x-mac-cyrillic as
// browsers read it) has the euro sign.
constexpr std::array<TztCharSetRow, 12> CharSets = {{
    {"ISO-8859-1", "ISO-8859-1", -1},
    {"ISO-8859-2", "ISO-8859-2", -1},
    {"Windows-1250", "CP1250", -1},
    {"ibm866", "IBM866", -1},
    {"ISO-8859-5", "ISO-8859-5", -1},
    {"koi8-r", "KOI8-R", -1},
    {"koi8-u", "KOI8-U", -1},
    {"KOI8-WIN", nullptr, -1},
    {"WIN-KOI8", nullptr, -1},
    {"Windows-1251", "CP1251", -1},
    {"x-mac-cyrillic", "MAC-CYRILLIC", 0xFF},
    {"Latin1", "ISO-8859-1", -1},
}};

std::string Decode(std::uint8_t AByte, std::string_view ACharSet) {
    return TztTranslator::BytesToText(TztByteArray{AByte}, ACharSet);
}

std::string Utf16Le(std::u16string_view AUnits) {
    std::string result;
    for (const char16_t unit : AUnits) {
        // The low byte goes first and no byte order mark is written: U+20AC becomes AC 20. This is
        // the form iconv gives for UTF-16LE.
        result += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    }
    return result;
}

// True when the table maps all 256 bytes onto themselves, so that translating with it changes
// nothing.
bool IsIdentity(const std::array<std::uint8_t, 256>& ATable) {
    for (std::size_t b = 0; b < ATable.size(); ++b) {
        if (ATable[b] != b) {
            return false;
        }
    }
    return true;
}

// Changes ASCII letters alone and does not depend on the locale, which is enough for the set
// names.
std::string LowerAscii(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

std::string UpperAscii(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

}  // namespace

TEST(ztTranslator, FindsTheSetsInOrderIgnoringCase) {
    for (std::size_t i = 0; i < CharSets.size(); ++i) {
        SCOPED_TRACE(CharSets[i].Name);
        EXPECT_EQ(CharSetTable[i].Name, CharSets[i].Name);
        for (const std::string& name : {std::string(CharSets[i].Name), LowerAscii(CharSets[i].Name),
                                        UpperAscii(CharSets[i].Name)}) {
            // The address is compared, not the name, so an alias such as Latin1 must lead to its
            // own row and not to that of ISO-8859-1.
            EXPECT_EQ(TztTranslator::FindCharSetTable(name), &CharSetTable[i]) << name;
        }
    }
    // None of these may match: names are not trimmed, "koi8" is not accepted as a prefix, and
    // utf-8 has no table because it is handled apart.
    for (const char* name : {"", "us-ascii", "utf-8", "koi8", "ISO-8859-1 ", "Windows-1252"}) {
        EXPECT_EQ(TztTranslator::FindCharSetTable(name), nullptr) << name;
    }
}

TEST(ztTranslator, EveryTableKeepsAscii) {
    // The string holds all 128 values including NUL at the front, so the conversions below must go
    // by length.
    std::string ascii;
    for (int c = 0; c < 128; ++c) {
        ascii.push_back(static_cast<char>(c));
    }
    for (const TztCharSetTable& table : CharSetTable) {
        SCOPED_TRACE(table.Name);
        for (int b = 0; b < 128; ++b) {
            EXPECT_EQ(table.Decode[b], b);
            EXPECT_EQ(table.Encode[b], b);
        }
        EXPECT_EQ(Text(TztTranslator::TextToBytes(ascii, table.Name)), ascii);
        EXPECT_EQ(TztTranslator::BytesToText(Bytes(ascii), table.Name), ascii);
    }
}

// Every byte of a set whose character the local code page also has decodes to the character
// iconv gives and encodes back to the byte; every other byte decodes to one approximating
// character that the set maps back onto itself.
TEST(ztTranslator, TablesAgreeWithIconvWhereBothSidesHaveTheCharacter) {
    for (std::size_t i = 0; i < CharSets.size(); ++i) {
        const TztCharSetRow& row = CharSets[i];
        if (!row.IconvName) {
            continue;
        }
        SCOPED_TRACE(row.Name);
        // The local code page limits what can be exact: a character must exist both in the set and
        // in this page to pass through the table unchanged.
        const char* local = IconvNameOfCodePage(CharSetTable[i].CodePage);
        int compared = 0;
        for (int b = 128; b < 256; ++b) {
            SCOPED_TRACE(b);
            const auto byte = static_cast<std::uint8_t>(b);
            const std::string decoded = Decode(byte, row.Name);
            const std::optional<std::string> expected =
                Iconv(row.IconvName, "UTF-8", std::string(1, static_cast<char>(byte)));
            // The exact comparison needs iconv to know the byte, the local page to have its
            // character, and the byte not to be the listed exception. Byte E1 of koi8-r is А,
            // which Windows-1251 has, so it is compared. Byte 80 is a box-drawing line, which
            // Windows-1251 lacks, so it goes to the other branch.
            if (b != row.OracleDiffersAt && expected && Iconv("UTF-8", local, *expected)) {
                EXPECT_EQ(decoded, *expected);
                EXPECT_EQ(TztTranslator::TextToBytes(*expected, row.Name), TztByteArray{byte});
                ++compared;
            } else {
                EXPECT_EQ(TztTranslator::AnsiToWide(decoded, TztTranslator::SystemCodePage).size(),
                          1u);
                // The approximation must survive writing and reading again, but the byte in
                // between may differ from the one read at first.
                EXPECT_EQ(TztTranslator::BytesToText(TztTranslator::TextToBytes(decoded, row.Name),
                                                     row.Name),
                          decoded);
            }
        }
        // Without this check, a set whose bytes all took the approximating branch would pass
        // without one comparison against iconv.
        EXPECT_GT(compared, 0);
    }
}

// The other way: each character of the local code page is written as iconv writes it in the
// set where the set has it, else as one byte that reads back as its approximation.
TEST(ztTranslator, TablesEncodeLocalCharactersAsIconvDoes) {
    for (std::size_t i = 0; i < CharSets.size(); ++i) {
        const TztCharSetRow& row = CharSets[i];
        if (!row.IconvName) {
            continue;
        }
        SCOPED_TRACE(row.Name);
        const char* local = IconvNameOfCodePage(CharSetTable[i].CodePage);
        for (int c = 128; c < 256; ++c) {
            SCOPED_TRACE(c);
            const std::optional<std::string> character =
                Iconv(local, "UTF-8", std::string(1, static_cast<char>(c)));
            if (!character) {
                continue;  // undefined in the code page
            }
            const TztByteArray encoded = TztTranslator::TextToBytes(*character, row.Name);
            // The first byte is read below, so the test has to stop here if there is none.
            ASSERT_EQ(encoded.size(), 1u);
            // In rows without an exception the value is -1, which no byte equals. For
            // x-mac-cyrillic this is the euro sign written as FF: iconv has another character
            // there, so the translator's own way back is checked instead.
            if (encoded[0] == row.OracleDiffersAt) {
                EXPECT_EQ(TztTranslator::BytesToText(encoded, row.Name), *character);
                continue;
            }
            const std::optional<std::string> expected = Iconv("UTF-8", row.IconvName, *character);
            // The currency sign is the reverse case. iconv writes it as FF, but this set has the
            // euro sign there, so it counts as missing and must be approximated.
            if (expected && static_cast<std::uint8_t>((*expected)[0]) != row.OracleDiffersAt) {
                EXPECT_EQ(Text(encoded), *expected);
            } else {
                const std::string approximation = TztTranslator::BytesToText(encoded, row.Name);
                // The set lacks the character, so getting it back unchanged would mean that the
                // tables disagree with each other.
                EXPECT_NE(approximation, *character);
                EXPECT_EQ(TztTranslator::TextToBytes(approximation, row.Name), encoded);
            }
        }
    }
}

// Reading a set's bytes, writing the text back and reading again changes nothing more: the
// tables never send an approximation on to a third character.
TEST(ztTranslator, TablesAreStableAfterOneRoundTrip) {
    for (const TztCharSetTable& table : CharSetTable) {
        SCOPED_TRACE(table.Name);
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(b);
            const std::string decoded = Decode(static_cast<std::uint8_t>(b), table.Name);
            const TztByteArray encoded = TztTranslator::TextToBytes(decoded, table.Name);
            // Byte 80 of koi8-r reads as "-", which is written as 2D and reads as "-" again. The
            // text is stable from the first reading on, while the byte has changed.
            EXPECT_EQ(TztTranslator::BytesToText(encoded, table.Name), decoded);
            if (IsIdentity(table.Decode) && IsIdentity(table.Encode)) {  // these lose nothing
                EXPECT_EQ(encoded, TztByteArray{static_cast<std::uint8_t>(b)});
            }
        }
    }
}

TEST(ztTranslator, SingleByteTablesApproximateMissingCharacters) {
    struct TztRow {
        const char* CharSet;
        const char* Text;
        const char* Approximation;
    };
    // Characters of the named set that Windows-1250/1251 lack, as read from the set.
    const TztRow read[] = {
        {"koi8-r", "\u2500\u2502\u250C\u2550", "-|+="},         // box drawing
        {"koi8-r", "\u2588\u2264\u2265\u00F7\u00B2", "#<>:2"},  // block and signs
        {"ibm866", "\u2591\u2557", "#+"},                       // shade, corner
        {"x-mac-cyrillic", "\u2260\u221E", "  "},               // no look-alike: blank
    };
    for (const TztRow& row : read) {
        SCOPED_TRACE(std::string(row.CharSet) + " " + row.Text);
        // The distance of the found row from the start of the table gives the index into CharSets.
        // The rows must therefore name built-in sets, and ones with an iconv name, which KOI8-WIN
        // and WIN-KOI8 do not have.
        const TztCharSetTable* table = TztTranslator::FindCharSetTable(row.CharSet);
        const std::optional<std::string> bytes = Iconv(
            "UTF-8", CharSets[static_cast<std::size_t>(table - CharSetTable.data())].IconvName,
            row.Text);
        // The bytes are dereferenced next, so a row with a character that the named set lacks must
        // end the test here.
        ASSERT_TRUE(bytes);
        EXPECT_EQ(TztTranslator::BytesToText(Bytes(*bytes), row.CharSet), row.Approximation);
    }
    // Characters of Windows-1250/1251 that the named set lacks, as written to the set.
    const TztRow written[] = {
        {"ISO-8859-2", "\u201E\u2026\u2013\u20AC\u00AE", "\".-ER"},  // Windows punctuation
        {"ISO-8859-5", "\u00AB\u00BB\u00B0", "\"\"o"},               // quotes, degree
        {"koi8-r", "\u2122\u2116", " N"},                            // trade mark, numero
    };
    for (const TztRow& row : written) {
        SCOPED_TRACE(std::string(row.CharSet) + " " + row.Text);
        // A table maps one byte to one byte, so the ellipsis becomes a single dot and the trade
        // mark sign a single blank.
        EXPECT_EQ(Text(TztTranslator::TextToBytes(row.Text, row.CharSet)), row.Approximation);
    }
}

TEST(ztTranslator, CyrillicLettersOfOtherLanguagesBecomeTheNearestLetter) {
    // The last three letters of the result are the Latin I, J and S. KOI8-R has no Cyrillic
    // letters of that shape, so ASCII ones stand in for them.
    EXPECT_EQ(
        TztTranslator::BytesToText(TztTranslator::TextToBytes("ЂЋЏҐЄЎЉІЈЅ", "koi8-r"), "koi8-r"),
        "ДЧЦГЕУЛIJS");
    // KOI8-U has the Ukrainian letters, which KOI8-R lacks.
    EXPECT_EQ(TztTranslator::BytesToText(TztTranslator::TextToBytes("ҐЄІЇ", "koi8-u"), "koi8-u"),
              "ҐЄІЇ");
}

TEST(ztTranslator, CharactersTheLocalCodePageLacksBecomeTheDefaultCharacter) {
    EXPECT_EQ(Text(TztTranslator::TextToBytes("a日本b", "koi8-r")), "a??b");
    // The question mark arises before the table is used: the local page of ISO-8859-1 has no euro
    // sign. For ISO-8859-2 the local page has it, and the table then turns it into E, as tested
    // above.
    EXPECT_EQ(Text(TztTranslator::TextToBytes("€1", "ISO-8859-1")), "?1");
    // The literal is in two parts because a hex escape runs on over following hex digits and would
    // take in the 1.
    EXPECT_EQ(Text(TztTranslator::TextToBytes("€1", "Windows-1251")),
              "\x88"
              "1");
    // The emoji is two UTF-16 units but one character, and gives one question mark.
    EXPECT_EQ(Text(TztTranslator::TextToBytes("x😀y", "Windows-1250")), "x?y");
}

TEST(ztTranslator, DerivedKoi8WinAppliesKoi8RTwice) {
    // Text through KOI8-R, its bytes read as Windows-1251, and through KOI8-R again.
    const auto twice = [](std::string_view AText) {
        const std::string once =
            TztTranslator::BytesToText(TztTranslator::TextToBytes(AText, "koi8-r"), "Windows-1251");
        return TztTranslator::TextToBytes(once, "koi8-r");
    };
    // The same steps in reverse: C2 reads as б in KOI8-R, Windows-1251 writes E1, and KOI8-R reads
    // that as А.
    const auto twiceBack = [](const TztByteArray& ABytes) {
        const std::string once = TztTranslator::BytesToText(ABytes, "koi8-r");
        return TztTranslator::BytesToText(TztTranslator::TextToBytes(once, "Windows-1251"),
                                          "koi8-r");
    };
    // These are the 64 letters without Ё and ё, which belong to the shared characters below.
    const std::string letters = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя";
    EXPECT_EQ(TztTranslator::TextToBytes(letters, "KOI8-WIN"), twice(letters));
    EXPECT_EQ(
        TztTranslator::BytesToText(TztTranslator::TextToBytes(letters, "KOI8-WIN"), "KOI8-WIN"),
        letters);
    // The characters KOI8-R shares with Windows-1251 outside the letters take one step.
    const std::string shared = "\u00A0°·ёЁ©";
    // Two steps would lose some of these. KOI8-R writes ё as A3, which Windows-1251 reads as Ј,
    // and KOI8-R has just a Latin J for that.
    EXPECT_EQ(TztTranslator::TextToBytes(shared, "KOI8-WIN"),
              TztTranslator::TextToBytes(shared, "koi8-r"));
    EXPECT_EQ(
        TztTranslator::BytesToText(TztTranslator::TextToBytes(shared, "KOI8-WIN"), "KOI8-WIN"),
        shared);
    // The shared characters have different bytes in the two sets, so both lists are needed: the
    // KOI8-R bytes pick the case when reading, the Windows-1251 bytes when writing.
    const TztByteArray sharedKoi8 = TztTranslator::TextToBytes(shared, "koi8-r");
    const TztByteArray sharedWindows = TztTranslator::TextToBytes(shared, "Windows-1251");
    // Looks for the first byte of AByte alone, so AByte must not be empty.
    const auto contains = [](const TztByteArray& ABytes, const TztByteArray& AByte) {
        return std::find(ABytes.begin(), ABytes.end(), AByte[0]) != ABytes.end();
    };
    // Covers all byte values both ways: one step for the shared characters, two for the others.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const TztByteArray byte{static_cast<std::uint8_t>(b)};
        EXPECT_EQ(TztTranslator::BytesToText(byte, "KOI8-WIN"),
                  contains(sharedKoi8, byte) ? TztTranslator::BytesToText(byte, "koi8-r")
                                             : twiceBack(byte));
        const std::string local = TztTranslator::BytesToText(byte, "Windows-1251");
        EXPECT_EQ(TztTranslator::TextToBytes(local, "KOI8-WIN"),
                  contains(sharedWindows, byte) ? TztTranslator::TextToBytes(local, "koi8-r")
                                                : twice(local));
    }
}

TEST(ztTranslator, DerivedWinKoi8ReadsWindows1251BytesAsKoi8R) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const TztByteArray byte{static_cast<std::uint8_t>(b)};
        // Decoding: the bytes are taken as Windows-1251 and re-encoded as KOI8-R.
        const std::string windows = TztTranslator::BytesToText(byte, "Windows-1251");
        // Byte C0 is А in Windows-1251, KOI8-R writes that as E1, and E1 read as Windows-1251 is
        // б. Encoding undoes this: б is E1 locally, which is А in KOI8-R and C0 in Windows-1251.
        EXPECT_EQ(TztTranslator::BytesToText(byte, "WIN-KOI8"),
                  TztTranslator::BytesToText(TztTranslator::TextToBytes(windows, "koi8-r"),
                                             "Windows-1251"));
        // Encoding: the local bytes are taken as KOI8-R and written as Windows-1251.
        EXPECT_EQ(
            TztTranslator::TextToBytes(windows, "WIN-KOI8"),
            TztTranslator::TextToBytes(TztTranslator::BytesToText(byte, "koi8-r"), "Windows-1251"));
    }
}

TEST(ztTranslator, Utf8NameIgnoresCaseAndKeepsTheText) {
    // No single-byte page used here holds ü, the Cyrillic letters and the euro sign together, so
    // the text survives only if UTF-8 avoids the local code page.
    const std::string text = "Grüße, Привет, €";
    for (const char* name : {"utf-8", "UTF-8", "Utf-8", "uTF-8"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TztTranslator::TextToBytes(text, name), Bytes(text));
        EXPECT_EQ(TztTranslator::BytesToText(Bytes(text), name), text);
    }
    EXPECT_EQ(Text(TztTranslator::TextToBytes("Привет", "KOI8-R")),
              *Iconv("UTF-8", "KOI8-R", "Привет"));
}

TEST(ztTranslator, CharactersOutsideTheBasicPlaneSurviveUtf8) {
    const std::string text = "smile \U0001F600, music \U0001D11E, last \U0010FFFD";
    const TztByteArray bytes = TztTranslator::TextToBytes(text, "utf-8");
    EXPECT_EQ(bytes, Bytes(text));
    EXPECT_EQ(TztTranslator::BytesToText(bytes, "utf-8"), text);
    // UTF-16 needs a surrogate pair for each of these three characters. Naming UTF-16LE keeps
    // iconv from putting a byte order mark in front, which would break the comparison.
    EXPECT_EQ(Utf16Le(TztTranslator::Utf8ToWide(bytes)), Iconv("UTF-8", "UTF-16LE", text));
    EXPECT_EQ(Utf16Le(TztTranslator::AnsiToWide(text, TztTranslator::Utf8CodePage)),
              Iconv("UTF-8", "UTF-16LE", text));
}

TEST(ztTranslator, UnknownOrEmptyCharSetMeansNoTranslation) {
    // These bytes are not valid UTF-8. They must come through unchanged, since an unknown set
    // means that the text is not even decoded; "utf8" without the hyphen counts as unknown too.
    const std::string bytes("a\xE9\xFF\x80z", 5);
    for (const char* name : {"", "us-ascii", "iso-8859-15", "utf8"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TztTranslator::TextToBytes(bytes, name), Bytes(bytes));
        EXPECT_EQ(TztTranslator::BytesToText(Bytes(bytes), name), bytes);
        EXPECT_EQ(TztTranslator::ByteCountOf(bytes, name), 5);
    }
    EXPECT_EQ(TztTranslator::TextToBytes(bytes), Bytes(bytes));
}

TEST(ztTranslator, NulInTheMiddleKeepsTheRest) {
    // The length is given because the literal alone would end at the NUL.
    const std::string text("ab\0cd", 5);
    for (const char* name : {"utf-8", "koi8-r", "ISO-8859-1", "Windows-1250", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TztTranslator::BytesToText(Bytes(text), name), text);
        EXPECT_EQ(TztTranslator::TextToBytes(text, name), Bytes(text));
    }
}

TEST(ztTranslator, BytesToTextTakesTheRangeItIsGiven) {
    const TztByteArray bytes = Bytes("xxHELLOyy");
    struct TztRow {
        std::int64_t Start;
        std::int64_t Count;
        const char* Expected;
    };
    // The array has 9 bytes. A count past the end is cut, so 10 from position 7 gives "yy". A
    // start at or beyond the end, a negative start and a negative count give an empty text; a
    // negative start is not moved up to 0.
    const TztRow rows[] = {
        {2, 5, "HELLO"}, {0, 9, "xxHELLOyy"}, {2, 0, ""},  {2, -1, ""},
        {7, 10, "yy"},   {9, 1, ""},          {-1, 3, ""}, {100, 3, ""},
    };
    for (const TztRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.Start) + "," + std::to_string(row.Count));
        EXPECT_EQ(TztTranslator::BytesToText(bytes, row.Start, "utf-8", row.Count), row.Expected);
        EXPECT_EQ(TztTranslator::BytesToText(bytes, row.Start, "", row.Count), row.Expected);
    }
    EXPECT_EQ(TztTranslator::BytesToText(bytes.data() + 2, 3, "koi8-r"), "HEL");
    // A null pointer gives an empty text even with a count of 3, so nothing is read through it.
    EXPECT_EQ(TztTranslator::BytesToText(nullptr, 3, "utf-8"), "");
    EXPECT_EQ(TztTranslator::BytesToText(TztByteArray{}, "utf-8"), "");
}

TEST(ztTranslator, ByteCountOfIsTheLengthOfTheBytes) {
    // The text is chosen so that lengths differ. The emoji takes four bytes in UTF-8 but one in a
    // single-byte set, and the stray FF grows to three bytes when written as UTF-8.
    const std::string text = "Grüße, Привет, ─ \U0001F600 \xFF";
    std::vector<std::string> names = {"utf-8", "", "us-ascii"};
    for (const TztCharSetTable& table : CharSetTable) {
        names.emplace_back(table.Name);
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TztTranslator::ByteCountOf(text, name),
                  static_cast<std::int64_t>(TztTranslator::TextToBytes(text, name).size()));
    }
}

TEST(ztTranslator, IsValidUtf8FollowsTheSequenceTable) {
    struct TztRow {
        const char* Name;
        std::string Bytes;
        bool Valid;
    };
    // Valid means at least one multi-byte sequence and no broken one, so empty and pure ASCII
    // input give false. The encoded surrogate ED A0 80 is accepted here, although AnsiToWide
    // rejects it.
    const TztRow rows[] = {
        {"empty", "", false},
        {"pure ASCII", "abc", false},
        {"accented letter", "\xC3\xA9", true},
        {"lone C3 at the end", "abc\xC3", false},
        {"encoded surrogate", "\xED\xA0\x80", true},
        {"euro sign", "a\xE2\x82\xAC", true},
        {"cut three-byte sequence", "\xE2\x82", false},
        {"C0 and C1 are overlong leads", "\xC0\x80", false},
        {"C1", "\xC1\xBF", false},
        {"stray continuation", "\x80", false},
        {"C2 lowest two-byte lead", "\xC2\x80", true},
        {"DF with a non-continuation", "\xDF\x7F", false},
        {"E0 needs A0 at least", "\xE0\x9F\x80", false},
        {"E0 A0 80", "\xE0\xA0\x80", true},
        {"EF BF BF", "\xEF\xBF\xBF", true},
        {"F0 needs 90 at least", "\xF0\x8F\xBF\xBF", false},
        {"F0 90 80 80", "\xF0\x90\x80\x80", true},
        {"F3 BF BF BF", "\xF3\xBF\xBF\xBF", true},
        {"F4 8F BF BF", "\xF4\x8F\xBF\xBF", true},
        {"F4 beyond 8F", "\xF4\x90\x80\x80", false},
        {"F5", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"cut four-byte sequence", "\xF0\x9F\x98", false},
        {"NUL is ASCII", std::string("\0\xC3\xA9", 3), true},
    };
    for (const TztRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(TztTranslator::IsValidUtf8(Bytes(row.Bytes)), row.Valid);
        // The stream form tests from the position on and puts the position back.
        TztMemoryStream stream;
        // The two FF bytes are never valid in UTF-8, so a test that started at the beginning of
        // the stream instead of at position 2 would give false for all rows.
        stream.Write("\xFF\xFF", 2);
        stream.Write(row.Bytes.data(), static_cast<std::int64_t>(row.Bytes.size()));
        stream.SetPosition(2);
        EXPECT_EQ(TztTranslator::IsValidUtf8(stream), row.Valid);
        EXPECT_EQ(stream.Position(), 2);
    }
}

TEST(ztTranslator, IsValidUtf8OfAStreamReadsItAll) {
    // The stream is read in pieces of 64 KiB: this sequence spans the first two of them.
    const std::string ascii(65535, 'a');
    TztMemoryStream stream;
    stream.Write(ascii.data(), static_cast<std::int64_t>(ascii.size()));
    stream.Write("\xC3", 1);
    stream.SetPosition(0);
    EXPECT_FALSE(TztTranslator::IsValidUtf8(stream));
    EXPECT_EQ(stream.Position(), 0);
    // The check has put the position back to 0, so it must go to the end before more is appended;
    // otherwise A9 would overwrite the first letter.
    stream.SetPosition(stream.Size());
    stream.Write("\xA9", 1);
    stream.Write(ascii.data(), static_cast<std::int64_t>(ascii.size()));
    stream.SetPosition(0);
    EXPECT_TRUE(TztTranslator::IsValidUtf8(stream));
    EXPECT_EQ(stream.Position(), 0);
    stream.Write("\xFF", 1);  // a broken sequence at the start is found as well
    stream.SetPosition(0);
    EXPECT_FALSE(TztTranslator::IsValidUtf8(stream));
}

TEST(ztTranslator, Utf8ToWideDecodesLeniently) {
    struct TztRow {
        const char* Name;
        std::string Bytes;
        std::u16string Units;
    };
    // A broken sequence gives a single U+0080 and takes the breaking byte with it: E2 A B becomes
    // U+0080 and B. A blank after C3 is kept instead. A stray continuation byte counts as a
    // two-byte lead: 82 81 gives 2 * 64 + 1, which is U+0081. Overlong forms and encoded
    // surrogates are decoded as they stand.
    const TztRow rows[] = {
        {"letter after C3 is consumed",
         "\xC3"
         "A",
         {128}},
        {"blank after C3 gives a blank", "\xC3 x", u" x"},
        {"euro sign", "\xE2\x82\xAC", u"\u20AC"},
        {"second byte of three breaks",
         "\xE2"
         "AB",
         u"\u0080B"},
        {"third byte of three breaks",
         "\xE2\x82"
         "AB",
         u"\u0080B"},
        {"cut by the end", "a\xE2\x82", u"a\u0080"},
        {"overlong two-byte NUL", "\xC0\x80", std::u16string(1, u'\0')},
        {"stray continuation takes the next byte", "\x82\x81", u"\u0081"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xD800"},
        {"four bytes give a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"beyond the highest code point", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"four bytes cut", "\xF0\x9F\x98", u"\u0080"},
        {"four bytes broken",
         "\xF0\x9F"
         "AB",
         u"\u0080B"},
        {"NUL in the middle", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const TztRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(TztTranslator::Utf8ToWide(Bytes(row.Bytes)), row.Units);
    }
}

TEST(ztTranslator, WideToUtf8WritesOneSequencePerCharacter) {
    struct TztRow {
        const char* Name;
        std::u16string Units;
        std::string Bytes;
    };
    // U+07FF and U+0800 lie on either side of the step from two bytes to three. A surrogate
    // without its partner becomes U+FFFD, so a reversed pair gives two of them.
    const TztRow rows[] = {
        {"euro sign", u"\u20AC", "\xE2\x82\xAC"},
        {"ASCII and NUL", std::u16string(u"a\0", 2), std::string("a\0", 2)},
        {"two bytes", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
        {"three bytes", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate",
         u"\xD83D"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"lone low surrogate", u"\xDE00", "\xEF\xBF\xBD"},
        {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const TztRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Text(TztTranslator::WideToUtf8(row.Units)), row.Bytes);
    }
}

TEST(ztTranslator, AnsiToWideDecodesUtf8Strictly) {
    struct TztRow {
        const char* Name;
        std::string Text;
        std::u16string Units;
    };
    // Unlike Utf8ToWide, this decoding replaces what is not valid. E2 82 is the beginning of a
    // valid sequence and gives one U+FFFD. In ED A0 80 the second byte cannot follow ED, so each
    // of the three bytes is replaced by itself.
    const TztRow rows[] = {
        {"valid", "é€\U0001F600", u"é€\U0001F600"},
        {"lone lead", "a\xC3", u"a\uFFFD"},
        {"cut sequence is one replacement",
         "\xE2\x82"
         "a",
         u"\uFFFDa"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"FF", "\xFF", u"\uFFFD"},
    };
    for (const TztRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(TztTranslator::AnsiToWide(row.Text, TztTranslator::Utf8CodePage), row.Units);
    }
    // Text that is not UTF-8 still gives UTF-8 bytes.
    EXPECT_EQ(Text(TztTranslator::TextToBytes("a\xFF", "utf-8")), "a\xEF\xBF\xBD");
}

TEST(ztTranslator, SingleByteCodePagesAgreeWithIconv) {
    for (const int codePage : {TztTranslator::Windows1250CodePage,
                               TztTranslator::Windows1251CodePage, TztTranslator::Latin1CodePage}) {
        SCOPED_TRACE(codePage);
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(b);
            const std::string byte(1, static_cast<char>(b));
            const std::u16string units = TztTranslator::AnsiToWide(byte, codePage);
            ASSERT_EQ(units.size(), 1u);
            const std::optional<std::string> expected =
                Iconv(IconvNameOfCodePage(codePage), "UTF-8", byte);
            // Bytes iconv leaves undefined stand for the C1 control of the same value.
            EXPECT_EQ(
                TztTranslator::WideToAnsi(units, TztTranslator::Utf8CodePage),
                expected
                    ? *expected
                    : Text(TztTranslator::WideToUtf8(std::u16string(1, static_cast<char16_t>(b)))));
            // This holds for the undefined bytes too, so no byte is lost on the way through
            // UTF-16.
            EXPECT_EQ(TztTranslator::WideToAnsi(units, codePage), byte);
        }
    }
    // Latin-1 has neither character. The surrogate pair must be taken as one, or there would be
    // three question marks.
    EXPECT_EQ(TztTranslator::WideToAnsi(u"a\u20AC\U0001F600", TztTranslator::Latin1CodePage),
              "a??");
}

/*
 * Checks which bytes TztPercentEncoder and TztUrlEncoder escape, how they read escapes back, and
 * that the two directions fit together. The set of unsafe bytes steers encoding, while decoding
 * looks only at the text. A descendant can change single unescaped bytes through EncodeByte and
 * DecodeByte, which TFormEncoder uses for blanks.
 */
#include <ratewell/proxy/ztPercentEncoder.h>

#include <ratewell/proxy/ztUriUtils.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TztByteArray Bytes(std::string_view AText) {
    return TztByteArray(AText.begin(), AText.end());
}

// Form encoding maps blanks to "+" and back: the byte hooks of a descendant.
class TFormEncoder : public TztPercentEncoder {
public:
    // The plus sign has to be unsafe here. Left plain, a real "+" in the data would come back as a
    // blank.
    TFormEncoder() { SetUnsafeChars("+%&="); }

    std::uint8_t DecodeByte(std::uint8_t AByte) const override {
        return AByte == '+' ? ' ' : AByte;
    }
    std::uint8_t EncodeByte(std::uint8_t AByte) const override {
        return AByte == ' ' ? '+' : AByte;
    }
};

}  // namespace

TEST(ztPercentEncoder, WithoutUnsafeCharactersNothingIsEncoded) {
    const TztPercentEncoder encoder;
    EXPECT_FALSE(encoder.KeepEscapes());
    // Without a list even control bytes, the percent sign and bytes above 127 pass unchanged.
    for (const int b : {0, 10, 37, 127, 255}) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(encoder.IsUnsafeByte(static_cast<std::uint8_t>(b)));
    }
    EXPECT_EQ(encoder.EncodeBytes(Bytes("a b%\r\n\xFF")), "a b%\r\n\xFF");
}

TEST(ztPercentEncoder, UnsafeBytesFollowTheList) {
    TztPercentEncoder encoder;
    encoder.SetUnsafeChars("a");
    EXPECT_TRUE(encoder.IsUnsafeByte('a'));
    EXPECT_FALSE(encoder.IsUnsafeByte('b'));
    EXPECT_FALSE(encoder.IsUnsafeByte(' '));
    // Once a list is set, control bytes, 127 and bytes above it are unsafe although the list does
    // not name them. A blank is not, unless listed.
    EXPECT_TRUE(encoder.IsUnsafeByte(31));
    EXPECT_TRUE(encoder.IsUnsafeByte(127));
    EXPECT_TRUE(encoder.IsUnsafeByte(200));
    // A new list replaces the old one, so "a" becomes plain again.
    encoder.SetUnsafeChars("b");
    EXPECT_FALSE(encoder.IsUnsafeByte('a'));
    EXPECT_TRUE(encoder.IsUnsafeByte('b'));
    EXPECT_EQ(encoder.EncodeBytes(Bytes("abc\x7F")), "a%62c%7F");
}

TEST(ztPercentEncoder, DecodeBytes) {
    struct TRow {
        const char* Name;
        const char* Text;
        std::string Expected;
    };
    // A percent sign without two hex digits behind it is kept, and reading goes on at the very
    // next byte. So "%4%41" gives "%", then "4", then the escape for "A".
    const TRow rows[] = {
        {"an escape", "%41", "A"},
        {"hex digits in either case", "%4a%4A", "JJ"},
        {"plain text", "abc", "abc"},
        {"escaped UTF-8", "caf%C3%A9", "caf\xC3\xA9"},
        {"a zero byte", "%00", std::string(1, '\0')},
        {"empty", "", ""},
        {"a lone percent sign", "%", "%"},
        {"one digit at the end", "%4", "%4"},
        {"a percent sign at the end", "100%", "100%"},
        {"a non-hex character first", "%G1", "%G1"},
        {"a non-hex character second", "%4G", "%4G"},
        {"a percent sign before an escape", "%%41", "%A"},
        {"an escape right after a bad one", "%4%41", "%4A"},
    };
    const TztPercentEncoder encoder;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(encoder.DecodeBytes(row.Text), Bytes(row.Expected));
    }
}

TEST(ztPercentEncoder, EncodeAndDecodeConvertTheCharacterSet) {
    const TztUrlEncoder encoder;
    EXPECT_EQ(encoder.Encode("caf\xC3\xA9", "utf-8"), "caf%C3%A9");
    // The text comes in as UTF-8 and is converted before it is escaped: the accented letter is C3
    // A9 in UTF-8 but the single byte E9 in ISO-8859-1.
    EXPECT_EQ(encoder.Encode("caf\xC3\xA9", "ISO-8859-1"), "caf%E9");
    EXPECT_EQ(encoder.Decode("caf%C3%A9", "utf-8"), "caf\xC3\xA9");
    EXPECT_EQ(encoder.Decode("caf%E9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(encoder.Decode("caf%C3%A9", ""), "caf\xC3\xA9");
    EXPECT_EQ(encoder.Encode("", "utf-8"), "");
    EXPECT_EQ(encoder.Decode("", "utf-8"), "");
}

TEST(ztPercentEncoder, EveryByteSurvivesEncodingAndDecoding) {
    TztByteArray all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
    }
    TztUrlEncoder encoder;
    // With escapes kept, data that holds "%41" would decode to "A" instead of coming back as it
    // was.
    encoder.SetKeepEscapes(false);
    const std::string encoded = encoder.EncodeBytes(all);
    for (const char c : encoded) {
        // Holds whether char is signed or not: a byte above 127 is negative in one case and too
        // large in the other.
        EXPECT_TRUE(c > ' ' && c < 127) << static_cast<int>(c);
    }
    EXPECT_EQ(encoder.DecodeBytes(encoded), all);
}

TEST(ztPercentEncoder, KeptEscapesDecodeAsTheOriginalDoes) {
    const TztUrlEncoder encoder;
    for (const char* text : {"/a b/%41%4", "100%", "%%41", "%zz%C3%A9 x", "plain"}) {
        SCOPED_TRACE(text);
        // Compared with the decoded text, not the text itself: "/a b/%41%4" has to give "/a b/A%4"
        // both ways.
        EXPECT_EQ(encoder.DecodeBytes(encoder.EncodeBytes(Bytes(text))), encoder.DecodeBytes(text));
    }
}

TEST(ztPercentEncoder, DescendantsMapSingleBytes) {
    const TFormEncoder encoder;
    // The blank's "+" is not escaped again, and on the way back the "+" from %2B is not turned
    // into a blank.
    EXPECT_EQ(encoder.EncodeBytes(Bytes("a b+c=d")), "a+b%2Bc%3Dd");
    EXPECT_EQ(encoder.DecodeBytes("a+b%2Bc%3Dd"), Bytes("a b+c=d"));
}

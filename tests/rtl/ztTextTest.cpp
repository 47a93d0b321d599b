/*
 * Checks the text helpers: comparison and case folding limited to ASCII, trimming, masking a
 * secret in a message, and escaping bytes that a terminal would act on. The last two run through
 * tables whose rows each show one rule.
 */
#include <ratewell/rtl/ztText.h>

#include <gtest/gtest.h>

TEST(ztText, CaseFoldingTouchesAsciiOnly) {
    EXPECT_EQ(UpperCase("feat utf8 \xC3\xA9"), "FEAT UTF8 \xC3\xA9");
    EXPECT_EQ(LowerCase("Content-Type"), "content-type");
    EXPECT_TRUE(SameText("UTF8", "utf8"));
    EXPECT_FALSE(SameText("utf8", "utf"));
    // Both sides are folded before comparing, so c against D decides. In the next line the shorter
    // text is a prefix of the longer one and counts as less.
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("abc", "AB"), 0);
    EXPECT_EQ(CompareText("", ""), 0);
}

TEST(ztText, TrimRemovesControlCharactersAndBlanks) {
    // The blank between the words stays; only the two ends are trimmed.
    EXPECT_EQ(Trim("\t 226 Done\r\n"), "226 Done");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x \r"), "  x");
    EXPECT_EQ(Trim(" \r\n "), "");
}

TEST(ztText, MaskSecretMasksWholeWordsInAnyCase) {
    struct TRow {
        const char* Name;
        const char* Text;
        const char* Secret;
        const char* Expected;
    };
    // A match is masked only where it does not continue a word. Letters, digits, the underscore
    // and bytes of non-ASCII characters count as parts of words, so hunter2 is left alone in
    // hunter22 but masked between a colon and an at sign. An edge of the secret that is
    // punctuation needs no such boundary, and an empty secret changes nothing.
    const TRow rows[] = {
        {"a short password inside words stays", "550 Failed to change directory.", "e",
         "550 Failed to change directory."},
        {"a digit inside a status code stays", "HTTP/1.1 407 Proxy Authentication Required", "4",
         "HTTP/1.1 407 Proxy Authentication Required"},
        {"an echoed password", "530 Login incorrect for secret.", "secret",
         "530 Login incorrect for ***."},
        {"another letter case", "530 no user SeCrEt here, nor SECRET", "secret",
         "530 no user *** here, nor ***"},
        {"between separators", "user:hunter2@host", "hunter2", "user:***@host"},
        {"at both ends, twice", "pw pw", "pw", "*** ***"},
        {"a secret edged with punctuation needs no boundary there", "x=!pw!", "!pw!", "x=***"},
        {"inside a longer word with a digit", "hunter22", "hunter2", "hunter22"},
        {"an underscore joins words", "my_secret", "secret", "my_secret"},
        {"a UTF-8 letter joins words", "\xC3\xA9secret", "secret", "\xC3\xA9secret"},
        {"no secret", "550 x", "", "550 x"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(MaskSecret(row.Text, row.Secret), row.Expected);
    }
}

TEST(ztText, EscapedForDisplayWritesOutWhatATerminalWouldObeyAndStrayBytes) {
    const struct {
        const char* Name;
        // A string with its own length, since one row holds a NUL in the middle.
        std::string Text;
        std::string Shown;
    } rows[] = {
        {"screen clear", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"window title and clipboard", "\x1b]0;t\x07\x1b]52;c;eA==\x07",
         "\\x1b]0;t\\x07\\x1b]52;c;eA==\\x07"},
        {"backspace, lone CR, DEL", "ok\b\rx\x7f", "ok\\x08\\x0dx\\x7f"},
        {"a C1 control in UTF-8",
         "x\xc2\x9b"
         "2J",
         "x\\xc2\\x9b2J"},
        {"tabs and other UTF-8 stay", "a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a NUL does not end the text", std::string("a\0b", 3), "a\\x00b"},
        {"a Latin-1 byte", "caf\xe9.txt", "caf\\xe9.txt"},
        {"a cut sequence, then ASCII", "\xe2\x82x", "\\xe2\\x82x"},
        {"an overlong form and a surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
    };
    // An escaped byte becomes a backslash, an x and two lower-case hex digits. Valid UTF-8 stays
    // unless it encodes a control character, as C2 9B does; in a broken sequence each stray byte
    // is written out, while ASCII after it is kept.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(EscapedForDisplay(row.Text), row.Shown);
    }
}

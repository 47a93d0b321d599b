#include <ratewell/util/ztUtils.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

void Fill(TztMemoryStream& AStream, std::string_view ABytes) {
    AStream.Clear();
    AStream.Write(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    AStream.SetPosition(0);
}

}  // namespace

TEST(ztUtils, AppendTextContinuesAnIncompleteLine) {
    TztStringList list;
    TztStringsUtils utils(list);
    EXPECT_EQ(utils.AppendText("ab\r\ncd", false), 6u);
    EXPECT_EQ(utils.AppendText("ef\r\n", true), 0u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cdef"}));
    EXPECT_EQ(utils.AppendText("\n", true), 0u) << "a lone LF appends an empty piece";
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cdef"}));
}

TEST(ztUtils, AppendTextCompletenessFollowsTheLastCharacter) {
    struct Row {
        const char* Name;
        std::string Text;
        std::size_t Expected;
        std::vector<std::string> Lines;
    };
    const Row rows[] = {
        {"empty", "", 0, {}},
        {"lf", "a\n", 0, {"a"}},
        {"crlf", "a\r\n", 0, {"a"}},
        {"lone lf", "\n", 0, {""}},
        {"cr may be half of crlf", "a\r", 2, {"a"}},
        {"lone char", "a", 1, {"a"}},
        {"line after a cr is incomplete", "x\rb", 3, {"x", "b"}},
        {"lf cr", "a\n\r", 3, {"a", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList list;
        EXPECT_EQ(TztStringsUtils(list).AppendText(row.Text, false), row.Expected);
        EXPECT_EQ(Lines(list), row.Lines);
    }
}

TEST(ztUtils, CrLfSplitAcrossTwoTextsEndsOneLine) {
    TztStringList list;
    TztStringsUtils utils(list);
    const std::size_t first = utils.AppendText("220 ready\r", false);
    EXPECT_EQ(utils.AppendText("\n230 ok\r\n", first > 0), 0u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"220 ready", "230 ok"}));
}

TEST(ztUtils, AppendTextStreamTurnsNulIntoBlankAndJoinsPieces) {
    TztStringList list;
    TztMemoryStream stream;
    Fill(stream, std::string("ab\0c\r\nde", 8));
    EXPECT_EQ(TztStringsUtils(list, "", 3).AppendTextStream(stream, false), 2u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab c", "de"}));
}

TEST(ztUtils, AppendTextStreamKeepsUtf8CharactersWholeAcrossPieces) {
    // "é" and "€" cut by every batch size from 1 up: the pieces must never split a character.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC\r\n";
    for (int batch = 1; batch <= static_cast<int>(text.size()); ++batch) {
        SCOPED_TRACE(batch);
        TztStringList list;
        TztMemoryStream stream;
        Fill(stream, text);
        EXPECT_EQ(TztStringsUtils(list, "UTF-8", batch).AppendTextStream(stream, false), 0u);
        EXPECT_EQ(Lines(list), (std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC"}));
    }
}

TEST(ztUtils, LoadFromStreamReplacesTheLinesFromThePosition) {
    TztStringList list;
    list.Add("old");
    TztMemoryStream stream;
    Fill(stream, "skip|one\r\ntwo");
    stream.SetPosition(5);
    LoadFromStream(stream, list, "");
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"one", "two"}));
    LoadFromStream(stream, list, "");  // nothing left: nothing happens
    EXPECT_EQ(list.Count(), 2);
}

TEST(ztUtils, IndexOfTextWholeLineOrContained) {
    TztStringList list;
    list.SetText("MDTM\n UTF8 \nSIZE");
    EXPECT_EQ(IndexOfText(list, "utf8", true), -1);
    EXPECT_EQ(IndexOfText(list, "utf8", false), 1);
    EXPECT_EQ(IndexOfText(list, "size", true), 2);
    EXPECT_EQ(TextByteLength(list), 4 + 2 + 6 + 2 + 4 + 2);
}

TEST(ztUtils, Words) {
    const TztCharSet blanks(" \t");
    EXPECT_EQ(CountWords("  drwxr-xr-x  2 user\tgroup ", blanks), 4);
    EXPECT_EQ(CountWords("", blanks), 0);
    EXPECT_EQ(WordStart(2, "  ab cd", blanks), 6u);
    EXPECT_EQ(WordStart(3, "  ab cd", blanks), 0u);
    EXPECT_EQ(WordAt(4, "  drwxr-xr-x  2 user\tgroup ", blanks), "group");
    EXPECT_EQ(WordAt(5, "a b", blanks), "");
    EXPECT_TRUE(CharInSet('\t', blanks));
}

TEST(ztUtils, FindTextForwardIsCaseSensitiveAndBackwardIsNot) {
    EXPECT_EQ(FindText("ab", "xxabab", 1), 3u);
    EXPECT_EQ(FindText("ab", "xxabab", 4), 5u);
    EXPECT_EQ(FindText("AB", "xxabab", 1), 0u);
    EXPECT_EQ(FindText("ab", "xxabab", 0), 0u);
    EXPECT_EQ(FindText("", "xxabab", 1), 0u);
    EXPECT_EQ(FindText("ab", "xxabab", 9), 0u);
    EXPECT_EQ(FindTextBackward("AB", "xxabab"), 5u);
    EXPECT_EQ(FindTextBackward("AB", "xxabab", 4), 3u);
    EXPECT_EQ(FindTextBackward("AB", "xxabab", 100), 5u);
    EXPECT_EQ(FindTextBackward("zz", "xxabab"), 0u);
    EXPECT_EQ(FindTextBackward("long pattern", "short"), 0u);
    EXPECT_EQ(IndexOfTextInArray("basic", {"Digest", "BASIC"}), 1);
    EXPECT_EQ(IndexOfTextInArray("ntlm", {"Digest"}), -1);
}

TEST(ztUtils, EnsureQuoted) {
    EXPECT_EQ(EnsureQuoted(""), "\"\"");
    EXPECT_EQ(EnsureQuoted("\"a"), "\"a");
    EXPECT_EQ(EnsureQuoted("a\""), "a\"");
    EXPECT_EQ(EnsureQuoted("realm"), "\"realm\"");
    EXPECT_EQ(EnsureQuoted("x", '<', '>'), "<x>");
}

TEST(ztUtils, ExpandYearUsesTheCenturyWindow) {
    EXPECT_EQ(ExpandYear(99, 2026), 1999);
    EXPECT_EQ(ExpandYear(26, 2026), 2026);
    EXPECT_EQ(ExpandYear(50, 2026), 2050);
    EXPECT_EQ(ExpandYear(51, 2026), 1951);
    EXPECT_EQ(ExpandYear(0, 2026), 2000);
    EXPECT_EQ(ExpandYear(1987, 2026), 1987);
}

TEST(ztUtils, BytesAndByteOrder) {
    EXPECT_EQ(BytesToHex(TztByteArray{0x0A, 0xFF}, ":"), "0A:FF");
    EXPECT_EQ(BytesToHex(TztByteArray{}), "");
    std::uint8_t buffer[4] = {};
    std::size_t index = 1;
    WriteWordBigEndian(0x1234, buffer, index);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(buffer[1], 0x12);
    EXPECT_EQ(buffer[2], 0x34);
}

TEST(ztUtils, FindBytesNeedsThePatternWhollyBelowTheEnd) {
    const std::uint8_t data[] = {'\r', '\n', '\r', '\r', '\n', '\r', '\n'};
    EXPECT_EQ(FindBytes("\r\n\r\n", data, 0, 7), 3);
    EXPECT_EQ(FindBytes("\r\n\r\n", data, 0, 6), -1);
    EXPECT_EQ(FindBytes("\r\n", data, 2, 7), 3);
    EXPECT_EQ(FindBytes("\r\n", data, 5, 5), -1);
}

TEST(ztUtils, SystemErrorTextIsTheSystemsTrimmedText) {
    EXPECT_EQ(SystemErrorText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(987654), "");
    EXPECT_EQ(SystemErrorText(10061), "Connection refused") << "WinSock numbers too";
    EXPECT_EQ(SystemErrorText(11001), "Name or service not known");
    errno = EPIPE;
    EXPECT_EQ(LastSystemError(), EPIPE);
}

TEST(ztUtils, BinaryDataOwnsItsBlock) {
    TztBinaryData data(6);
    ASSERT_NE(data.Data(), nullptr);
    std::memcpy(data.Data(), u"ab", 6);  // 'a' 'b' and a trailing unit 0
    EXPECT_EQ(data.ToWideText(), u"ab");
    data.Reallocate(0);
    EXPECT_EQ(data.Data(), nullptr);
    EXPECT_EQ(data.Size(), 0u);
    EXPECT_EQ(data.ToWideText(), u"");
}

TEST(ztUtils, PlatformFlagsReportACurrentNtSystem) {
    const TztPlatformFlags& flags = PlatformFlags();
    EXPECT_TRUE(flags.IsNT && flags.IsNT6 && flags.IsNT61 && flags.IsNT62);
    EXPECT_FALSE(flags.IsNT63 || flags.IsNT10 || flags.IsNT11);
}

TEST(ztUtils, MessageWindowReceivesItsMessagesUntilReleased) {
    std::vector<std::uint32_t> received;
    const TztWindowHandle window = AllocateMessageWindow(
        [&](const TztMessage& AMessage) { received.push_back(AMessage.Message); });
    ASSERT_NE(window, 0u);
    winapi::PostMessage(window, 3134, 1, 0);
    winapi::DispatchQueuedMessages();
    ReleaseMessageWindow(window);
    EXPECT_FALSE(winapi::PostMessage(window, 3134, 1, 0));
    EXPECT_EQ(received, std::vector<std::uint32_t>{3134});
}

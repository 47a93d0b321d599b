/*
 * Checks small helpers for text, bytes, system errors, platform flags and message windows against
 * results worked out by hand. Text positions count from 1 and 0 means not found, while FindBytes
 * counts from 0 and gives -1, so the two kinds of result must not be mixed. The window test
 * depends on its order of calls: allocate, post, dispatch, release.
 */
#include <ratewell/util/ztUtils.h>

#include <ratewell/platform/ztWinSockBase.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

TEST(ztUtils, Words) {
    const TztCharSet blanks(" \t");
    EXPECT_EQ(CountWords("  drwxr-xr-x  2 user\tgroup ", blanks), 4);
    EXPECT_EQ(CountWords("", blanks), 0);
    // Positions count from 1: two blanks, ab at 3 and 4, a blank at 5, so the second word starts
    // at 6.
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
    // A start of 0 lies before the first position and finds nothing; it is not taken as 1.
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
    // A quote at either end is enough to leave the text as it is, so an unbalanced quote stays
    // unbalanced.
    EXPECT_EQ(EnsureQuoted("\"a"), "\"a");
    EXPECT_EQ(EnsureQuoted("a\""), "a\"");
    EXPECT_EQ(EnsureQuoted("realm"), "\"realm\"");
    EXPECT_EQ(EnsureQuoted("x", '<', '>'), "<x>");
}

TEST(ztUtils, ExpandYearUsesTheCenturyWindow) {
    EXPECT_EQ(ExpandYear(99, 2026), 1999);
    EXPECT_EQ(ExpandYear(26, 2026), 2026);
    EXPECT_EQ(ExpandYear(50, 2026), 2050);
    // With 2026 as the current year the window turns between 50 and 51; a year of four digits
    // passes through unchanged.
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
    // The match fills bytes 3 to 6, so an exclusive end of 6 cuts off its last byte.
    EXPECT_EQ(FindBytes("\r\n\r\n", data, 0, 6), -1);
    EXPECT_EQ(FindBytes("\r\n", data, 2, 7), 3);
    EXPECT_EQ(FindBytes("\r\n", data, 5, 5), -1);
}

TEST(ztUtils, SystemErrorTextIsTheSystemsTrimmedText) {
    EXPECT_EQ(SystemErrorText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(987654), "");
    EXPECT_EQ(SystemErrorText(winsock::WSAECONNREFUSED), "Connection refused")
        << "WinSock numbers too";
    EXPECT_EQ(SystemErrorText(winsock::WSAHOST_NOT_FOUND), "Name or service not known");
    errno = EPIPE;
    EXPECT_EQ(LastSystemError(), EPIPE);
}

TEST(ztUtils, BinaryDataOwnsItsBlock) {
    TztBinaryData data(6);
    ASSERT_NE(data.Data(), nullptr);
    std::memcpy(data.Data(), u"ab", 6);  // 'a' 'b' and a trailing unit 0
    // Three units of two bytes fill the block, yet the text stops before the zero unit.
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
    // The handler holds a reference to received, so the window must be released before that vector
    // goes out of scope.
    const TztWindowHandle window = AllocateMessageWindow(
        [&](const TztMessage& AMessage) { received.push_back(AMessage.Message); });
    ASSERT_NE(window, 0u);
    winapi::PostMessage(window, 3134, 1, 0);
    winapi::DispatchQueuedMessages();
    ReleaseMessageWindow(window);
    EXPECT_FALSE(winapi::PostMessage(window, 3134, 1, 0));
    EXPECT_EQ(received, std::vector<std::uint32_t>{3134});
}

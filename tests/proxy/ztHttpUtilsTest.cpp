/*
 * Feeds literal texts to TztHttpUtils and compares what it cuts out of proxy replies and how it
 * edits header lists. The parsers share one index that the caller passes in: a call that succeeds
 * leaves it on the byte that ended its part, and the caller steps over that byte before the next
 * call, as ReadStatus does. The list tests fill a TztStringList through SetLines, run one edit and
 * then look at what is left, so lines that have to stay are checked as well as those that go.
 */
#include <ratewell/proxy/ztHttpUtils.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TztByteArray Bytes(std::string_view AText) {
    return TztByteArray(AText.begin(), AText.end());
}

std::vector<std::string> LinesOf(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

void SetLines(TztStringList& AList, const std::vector<std::string>& ALines) {
    AList.Clear();
    for (const std::string& line : ALines) {
        AList.Add(line);
    }
}

// Reads a status line the way the proxy does: version, then the code after the blank that
// ended it, then the text after the blank that ended the code.
struct TStatus {
    TztHttpVersion Version;
    std::int64_t VersionEnd;
    int Code;
    std::int64_t CodeEnd;
    std::string Text;
    std::int64_t TextEnd;
};

// AIndex is a copy, so the caller's value stays put while the three parsers move this one along.
// For "HTTP/1.1 200 OK\r\n" it stops at 8, is stepped to 9, stops at 12, is stepped to 13 and ends
// at 16, the line feed.
TStatus ReadStatus(const TztByteArray& ABytes, std::int64_t AIndex, TztHttpVersion ADefault) {
    TStatus status{};
    status.Version = TztHttpUtils::ParseHttpVersion(ABytes, AIndex, ADefault);
    status.VersionEnd = AIndex;
    // The parser stops on the blank, not behind it. Without this step the code would be looked for
    // at the blank itself.
    ++AIndex;
    status.Code = TztHttpUtils::ParseStatusCode(ABytes, AIndex);
    status.CodeEnd = AIndex;
    ++AIndex;
    status.Text = TztHttpUtils::ParseStatusText(ABytes, AIndex);
    status.TextEnd = AIndex;
    return status;
}

}  // namespace

TEST(ztHttpUtils, VersionTexts) {
    EXPECT_EQ(HttpVersionTexts[hvHttp1_0], "HTTP/1.0");
    EXPECT_EQ(HttpVersionTexts[hvHttp1_1], "HTTP/1.1");
}

TEST(ztHttpUtils, StatusLinesAreCutIntoVersionCodeAndText) {
    struct TRow {
        const char* Name;
        const char* Bytes;
        TztHttpVersion Expected;
        std::int64_t VersionEnd;
        int Code;
        std::int64_t CodeEnd;
        const char* Text;
        std::int64_t TextEnd;
    };
    // The end positions count from the start of the bytes. A carriage return ends a code just as a
    // blank does: in the row without a reason phrase the code stops at 12, the step leads to the
    // line feed at 13, and the text is empty. A code that is not purely decimal digits, or that
    // overflows, gives 0, yet the index still moves to its end, so the text after it is read
    // correctly. Without a line feed the text runs to the end of the bytes, 21 in the last row,
    // and loses its trailing blanks.
    const TRow rows[] = {
        {"squid tunnel", "HTTP/1.1 200 OK\r\n", hvHttp1_1, 8, 200, 12, "OK", 16},
        {"tinyproxy refusal", "HTTP/1.0 407 Proxy Authentication Required\r\n", hvHttp1_0, 8, 407,
         12, "Proxy Authentication Required", 43},
        {"lower-case version", "http/1.1 200 Connection established\r\n\r\n", hvHttp1_1, 8, 200, 12,
         "Connection established", 36},
        {"unknown version gives the default", "HTTP/2 503 Busy\n", hvHttp1_0, 6, 503, 10, "Busy",
         15},
        {"no reason phrase", "HTTP/1.1 204\r\nServer: x\r\n", hvHttp1_1, 8, 204, 12, "", 13},
        {"code is not a number", "HTTP/1.1 2x0 Odd\r\n", hvHttp1_1, 8, 0, 12, "Odd", 17},
        {"hexadecimal is not decimal", "HTTP/1.1 0x1F Odd\r\n", hvHttp1_1, 8, 0, 13, "Odd", 18},
        {"signed code", "HTTP/1.1 -1 Odd\r\n", hvHttp1_1, 8, 0, 11, "Odd", 16},
        {"overflowing code", "HTTP/1.1 99999999999 Odd\r\n", hvHttp1_1, 8, 0, 20, "Odd", 25},
        {"text without a line end runs to the end", "HTTP/1.1 407 Denied  ", hvHttp1_1, 8, 407, 12,
         "Denied", 21},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztByteArray bytes = Bytes(row.Bytes);
        const TStatus status = ReadStatus(bytes, 0, hvHttp1_0);
        EXPECT_EQ(status.Version, row.Expected);
        EXPECT_EQ(status.VersionEnd, row.VersionEnd);
        EXPECT_EQ(status.Code, row.Code);
        EXPECT_EQ(status.CodeEnd, row.CodeEnd);
        EXPECT_EQ(status.Text, row.Text);
        EXPECT_EQ(status.TextEnd, row.TextEnd);
    }
}

TEST(ztHttpUtils, MissingBlanksLeaveTheIndexAndGiveDefaults) {
    const TztByteArray bytes = Bytes("HTTP/1.1");
    // The bytes hold no blank, and the other starts lie before the first byte, just at the end and
    // far behind it. An unmoved index is how a caller can tell that nothing was cut off.
    for (const std::int64_t start :
         {std::int64_t{0}, std::int64_t{-3}, std::int64_t{8}, std::int64_t{100}}) {
        SCOPED_TRACE(start);
        std::int64_t index = start;
        EXPECT_EQ(TztHttpUtils::ParseHttpVersion(bytes, index, hvHttp1_1), hvHttp1_1);
        EXPECT_EQ(index, start);
        EXPECT_EQ(TztHttpUtils::ParseStatusCode(bytes, index), 0);
        EXPECT_EQ(index, start);
    }
    // The text parser differs from the other two: it pulls an index behind the end back to the
    // size, here from 100 to 8.
    std::int64_t index = 100;
    EXPECT_EQ(TztHttpUtils::ParseStatusText(bytes, index), "");
    EXPECT_EQ(index, 8);
    const TztByteArray empty;
    index = 0;
    EXPECT_EQ(TztHttpUtils::ParseHttpVersion(empty, index, hvHttp1_0), hvHttp1_0);
    EXPECT_EQ(TztHttpUtils::ParseStatusText(empty, index), "");
    EXPECT_EQ(index, 0);
}

// A line feed at position 0 counts as not found, so the text runs to the end at 11. The line feed
// is then trimmed off the front, which leaves "rest of it".
TEST(ztHttpUtils, ParseStatusTextTakesTheEndForALineFeedAtIndexZero) {
    const TztByteArray bytes = Bytes("\nrest of it");
    std::int64_t index = 0;
    EXPECT_EQ(TztHttpUtils::ParseStatusText(bytes, index), "rest of it");
    EXPECT_EQ(index, 11);
}

TEST(ztHttpUtils, ASecondStatusLineIsReadWhereItBegins) {
    const std::string interim = "HTTP/1.1 100 Continue\r\nVia: 1.1 scripted\r\n\r\n";
    const TztByteArray bytes =
        Bytes(interim + "HTTP/1.0 407 Proxy Authentication Required\r\nConnection: close\r\n\r\n");
    // The position found is that of the blank line's first byte. The four bytes of the separator
    // are added to reach the next status line.
    const std::int64_t end =
        FindBytes("\r\n\r\n", bytes.data(), 0, static_cast<std::int64_t>(bytes.size()));
    ASSERT_EQ(end + 4, static_cast<std::int64_t>(interim.size()));
    // The default differs from the version in the second line, so hvHttp1_0 can only have come
    // from the bytes.
    const TStatus status = ReadStatus(bytes, end + 4, hvHttp1_1);
    EXPECT_EQ(status.Version, hvHttp1_0);
    EXPECT_EQ(status.Code, 407);
    EXPECT_EQ(status.Text, "Proxy Authentication Required");
}

TEST(ztHttpUtils, StreamToBytesRestoresThePosition) {
    TztMemoryStream stream;
    const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
    stream.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    // A position in the middle shows both halves of the rule: the bytes are still taken from the
    // start of the stream, and the position is put back to 5 afterwards.
    stream.SetPosition(5);
    EXPECT_EQ(TztHttpUtils::StreamToBytes(stream), Bytes(text));
    EXPECT_EQ(stream.Position(), 5);
}

TEST(ztHttpUtils, ReadHeaderLinesTakesCountBytesFromThePosition) {
    struct TRow {
        const char* Name;
        std::int64_t Position;
        std::int64_t Count;
        std::vector<std::string> Expected;
    };
    const std::string text =
        "HTTP/1.0 407 Proxy Authentication Required\r\nServer: tinyproxy/1.11.1\r\n\r\nbody";
    const TRow rows[] = {
        {"the header without the body",
         0,
         72,
         {"HTTP/1.0 407 Proxy Authentication Required", "Server: tinyproxy/1.11.1", ""}},
        {"from the position", 44, 25, {"Server: tinyproxy/1.11.1"}},
        {"more than the stream holds", 70, 1000, {"", "body"}},
        {"nothing", 0, 0, {}},
        {"a negative count", 0, -5, {}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztMemoryStream stream;
        stream.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
        stream.SetPosition(row.Position);
        TztStringList lines;
        // The old entry has to vanish in every row, also for a zero or negative count, where
        // nothing is read.
        SetLines(lines, {"stale"});
        TztHttpUtils::ReadHeaderLines(stream, row.Count, lines);
        EXPECT_EQ(LinesOf(lines), row.Expected);
    }
}

TEST(ztHttpUtils, RemoveTrailingEmptyLines) {
    TztStringList lines;
    // Only the run of empty lines at the end goes. The one between two fields stays, and a list of
    // nothing but empty lines ends up empty.
    SetLines(lines, {"Host: h", "", "Accept: */*", "", ""});
    TztHttpUtils::RemoveTrailingEmptyLines(lines);
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"Host: h", "", "Accept: */*"}));
    SetLines(lines, {"", ""});
    TztHttpUtils::RemoveTrailingEmptyLines(lines);
    EXPECT_EQ(lines.Count(), 0);
}

TEST(ztHttpUtils, RemoveRequestLineKeepsFieldLines) {
    struct TRow {
        const char* First;
        bool Removed;
    };
    // A colon alone does not make a field line: the CONNECT line has one before its port and is
    // still removed, while "Host:ftp.example.test" stays without a blank after its colon.
    // Unrecognised and empty first lines stay too.
    const TRow rows[] = {
        {"CONNECT ftp.example.test:21 HTTP/1.1", true},
        {"HTTP/1.1 407 Proxy Authentication Required", true},
        {"HTTP/1.0 200 Connection established", true},
        {"Proxy-Authorization: Basic dXNlcjpwYXNz", false},
        {"Host:ftp.example.test", false},
        {"garbage", false},
        {"", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.First);
        TztStringList lines;
        SetLines(lines, {row.First, "Host: h"});
        TztHttpUtils::RemoveRequestLine(lines);
        EXPECT_EQ(lines.Count(), row.Removed ? 1 : 2);
        // The field behind the first line has to be last whether or not that line was removed.
        EXPECT_EQ(lines[lines.Count() - 1], "Host: h");
    }
    TztStringList empty;
    TztHttpUtils::RemoveRequestLine(empty);
    EXPECT_EQ(empty.Count(), 0);
}

TEST(ztHttpUtils, SetHeaderFieldReplacesTheFirstFieldAtTheEnd) {
    struct TRow {
        const char* Name;
        const char* Value;
        std::vector<std::string> Expected;
    };
    // The name is matched without regard to case, and only the first match is taken out; the later
    // one, ending in bmV3, stays. The new field goes to the end, after the trailing empty lines
    // have been dropped. An empty value only deletes. The carriage return and line feed inside a
    // value each turn into a blank, so one value cannot become two header lines.
    const TRow rows[] = {
        {"Proxy-Authorization",
         "Basic dXNlcjpwYXNz",
         {"CONNECT h.test:443 HTTP/1.1", "Host: h.test:443", "Proxy-Authorization: Basic bmV3",
          "Proxy-Authorization: Basic dXNlcjpwYXNz"}},
        {"proxy-authorization",
         "",
         {"CONNECT h.test:443 HTTP/1.1", "Host: h.test:443", "Proxy-Authorization: Basic bmV3"}},
        {"User-Agent",
         "agent\r\nX-Injected: 1",
         {"CONNECT h.test:443 HTTP/1.1", "Proxy-Authorization: Basic b2xk", "Host: h.test:443",
          "Proxy-Authorization: Basic bmV3", "User-Agent: agent  X-Injected: 1"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList lines;
        SetLines(lines, {"CONNECT h.test:443 HTTP/1.1", "Proxy-Authorization: Basic b2xk",
                         "Host: h.test:443", "Proxy-Authorization: Basic bmV3", "", ""});
        TztHttpUtils::SetHeaderField(row.Name, row.Value, lines);
        EXPECT_EQ(LinesOf(lines), row.Expected);
    }
}

/*
 * Feeds hand-written bodies in HTTP chunked transfer coding to a TztChunkedStream and checks what
 * reaches the TztMemoryStream behind it. Bytes go in through Write, cut at arbitrary places; the
 * decoder keeps its place between calls, passes chunk data on and drops size lines, extensions and
 * the trailer. Finished turns true at the first line feed after the last chunk's size line.
 * Position counts the encoded bytes taken, not the decoded ones. Every test works on its own pair
 * of streams, so no state passes from one to another.
 */
#include <ratewell/util/ztStreams.h>

#include <ratewell/rtl/ztMemoryStream.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The sizes are hexadecimal: 4, 5 and e, which is 14 for " in", two CR LF pairs and "chunks." (3 +
// 4 + 7). The line ends inside the third chunk are data and must come through.
constexpr std::string_view SampleBody =
    "4\r\nWiki\r\n"
    "5;name=value\r\npedia\r\n"
    "e\r\n in\r\n\r\nchunks.\r\n"
    "0\r\n"
    "Trailer: ignored\r\n"
    "\r\n";
constexpr std::string_view SampleData = "Wikipedia in\r\n\r\nchunks.";

// Writes each piece in turn, checking that every write takes its whole count.
std::string Decode(const std::vector<std::string_view>& APieces, bool* AFinished = nullptr) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    for (const std::string_view piece : APieces) {
        EXPECT_EQ(stream.Write(piece.data(), static_cast<std::int64_t>(piece.size())),
                  static_cast<std::int64_t>(piece.size()));
    }
    if (AFinished != nullptr) {
        *AFinished = stream.Finished();
    }
    return std::string(destination.AsText());
}

}  // namespace

TEST(ztChunkedStream, DecodesABodyInOneWrite) {
    bool finished = false;
    EXPECT_EQ(Decode({SampleBody}, &finished), SampleData);
    EXPECT_TRUE(finished);
}

TEST(ztChunkedStream, DecodesABodySplitAtAnyTwoPositions) {
    // Equal positions make the middle piece empty, and positions 0 and the full size empty an
    // outer one, so the loops also cover empty writes and bodies cut once.
    for (std::size_t first = 0; first <= SampleBody.size(); ++first) {
        for (std::size_t second = first; second <= SampleBody.size(); ++second) {
            SCOPED_TRACE(testing::Message() << first << " " << second);
            bool finished = false;
            EXPECT_EQ(Decode({SampleBody.substr(0, first), SampleBody.substr(first, second - first),
                              SampleBody.substr(second)},
                             &finished),
                      SampleData);
            EXPECT_TRUE(finished);
        }
    }
}

TEST(ztChunkedStream, DecodesABodyWrittenByteByByte) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < SampleBody.size(); ++i) {
        bytes.push_back(SampleBody.substr(i, 1));
    }
    bool finished = false;
    EXPECT_EQ(Decode(bytes, &finished), SampleData);
    EXPECT_TRUE(finished);
}

TEST(ztChunkedStream, PassesChunkDataOnAsItArrives) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    // Size b means 11 bytes: 3 come with this write, 7 with the next and 1 with the third. Each
    // part must show at the destination before the chunk is complete.
    stream.Write("b\r\nhel", 6);
    EXPECT_EQ(destination.AsText(), "hel");
    stream.Write("lo worl", 7);
    EXPECT_EQ(destination.AsText(), "hello worl");
    EXPECT_FALSE(stream.Finished());
    stream.Write("d", 1);
    EXPECT_EQ(destination.AsText(), "hello world");
    stream.Write("\r", 1);
    // The line feed completes the line end after the data, and "0\r" begins the last size line.
    // That line ends with the next write, and the line feed after it finishes the stream.
    stream.Write("\n0\r", 3);
    EXPECT_FALSE(stream.Finished());
    stream.Write("\n\r", 2);
    EXPECT_FALSE(stream.Finished());
    stream.Write("\n", 1);
    EXPECT_TRUE(stream.Finished());
}

TEST(ztChunkedStream, ReadsSizeLines) {
    // An unreadable size, or one above 7fffffff, acts like size 0. "1000000003" would turn into 3
    // if just its low 32 bits were kept, and "abc" would wrongly come out. After such a line the
    // next line feed finishes the stream, even with "abc" before it. Bytes between the data and
    // its line end are skipped.
    const struct {
        std::string_view Name;
        std::vector<std::string_view> Pieces;
        std::string_view Data;
        bool Finished;
    } Rows[] = {
        {"digits joined across writes",
         {"1", "0\r\n", "0123456789abcdef\r\n0\r\n\r\n"},
         "0123456789abcdef",
         true},
        {"extension after a semicolon", {"3;a=b;c\r\nabc\r\n0;last\r\n\r\n"}, "abc", true},
        {"extension of hex letters cut between writes",
         {"3;abc", "def\r\nxyz\r\n0\r\n\r\n"},
         "xyz",
         true},
        {"blank ends the digits", {"3 ff\r\nxyz\r\n0\r\n\r\n"}, "xyz", true},
        {"upper and lower case",
         {"A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n"},
         "01234567890123456789a",
         true},
        {"line feed without carriage return", {"3\nabc\n0\n\n"}, "abc", true},
        {"leading zeros", {"0000", "0003\r\nabc\r\n0\r\n\r\n"}, "abc", true},
        {"no digits counts as the last chunk", {"zz\r\nabc\r\n"}, "", true},
        {"blank before the digits counts as the last chunk", {" 3\r\nabc\r\n"}, "", true},
        {"largest 32-bit size", {"7fffffff\r\nabc"}, "abc", false},
        {"beyond 32 bits counts as the last chunk", {"80000000\r\nabc\r\n"}, "", true},
        {"many digits count as the last chunk", {"1000000003\r\nabc\r\n"}, "", true},
        {"last chunk waits for its line feed", {"0\r\n"}, "", false},
        {"data not yet followed by its line end", {"3\r\nabcdef"}, "abc", false},
        {"junk before the line end after data",
         {"3\r\nabcXY\r\n2\r\nde\r\n0\r\n\r\n"},
         "abcde",
         true},
    };
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Name));
        bool finished = false;
        EXPECT_EQ(Decode(row.Pieces, &finished), row.Data);
        EXPECT_EQ(finished, row.Finished);
    }
}

TEST(ztChunkedStream, BoundsTheDigitsOfAnEndlessSizeLine) {
    {
        SCOPED_TRACE("zeros, then a size");
        // Leading zeros must not count towards a limit on digits: after 2,097,152 of them the 5
        // still gives a chunk of five bytes.
        const std::string zeros(1 << 20, '0');
        bool finished = false;
        EXPECT_EQ(Decode({zeros, zeros, "5\r\nhello\r\n0\r\n\r\n"}, &finished), "hello");
        EXPECT_TRUE(finished);
    }
    {
        SCOPED_TRACE("significant digits without end");
        const std::string digits(1 << 20, 'f');
        bool finished = false;
        EXPECT_EQ(Decode({digits, digits, "\r\nhello\r\n"}, &finished), "");
        EXPECT_TRUE(finished);
    }
}

TEST(ztChunkedStream, IgnoresTheTrailerAndEverythingAfterTheBody) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    constexpr std::string_view Body = "3\r\nabc\r\n0\r\nX-Check: 3\r\n\r\n5\r\nafter";
    // Write reports all 33 bytes as taken although just "abc" is passed on; a smaller count would
    // look like a failed write to the caller.
    EXPECT_EQ(stream.Write(Body.data(), Body.size()), static_cast<std::int64_t>(Body.size()));
    EXPECT_TRUE(stream.Finished());
    EXPECT_EQ(destination.AsText(), "abc");
    EXPECT_EQ(stream.Write("3\r\nxyz\r\n", 8), 8);
    EXPECT_EQ(destination.AsText(), "abc");
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(Body.size()) + 8);
}

TEST(ztChunkedStream, SeeksOnlyToWhereItStands) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    // Origin 7 is none of the named ones. It is accepted while the stream stands at 0, but the
    // same call throws in the table below, where the stream stands at 5.
    EXPECT_EQ(stream.Seek(0, static_cast<TztSeekOrigin>(7)), 0);
    stream.Write("3\r\nab", 5);
    const struct {
        std::string_view Name;
        std::int64_t Offset;
        TztSeekOrigin Origin;
        bool Allowed;
    } Rows[] = {
        {"from the beginning to the end", 5, soBeginning, true},
        {"nowhere from the current position", 0, soCurrent, true},
        {"nowhere from the end", 0, soEnd, true},
        {"to the beginning", 0, soBeginning, false},
        {"back from the end", -1, soEnd, false},
        {"on from the current position", 1, soCurrent, false},
        {"as far as possible", std::numeric_limits<std::int64_t>::max(), soCurrent, false},
        {"unknown origin", 0, static_cast<TztSeekOrigin>(7), false},
    };
    for (const auto& row : Rows) {
        SCOPED_TRACE(std::string(row.Name));
        if (row.Allowed) {
            EXPECT_EQ(stream.Seek(row.Offset, row.Origin), 5);
        } else {
            // A catch block is used because the message is checked too, not just the type. In the
            // row with the largest offset, 5 plus the offset exceeds 64 bits, and the seek must
            // still be refused.
            try {
                stream.Seek(row.Offset, row.Origin);
                ADD_FAILURE() << "no exception";
            } catch (const EztStreamError& error) {
                EXPECT_STREQ(error.what(), "Invalid Stream operation");
            }
        }
    }
    EXPECT_EQ(stream.Position(), 5);
    EXPECT_EQ(stream.Size(), 5);
    stream.SetSize(100);
    EXPECT_EQ(stream.Size(), 5);
    EXPECT_THROW(stream.SetPosition(0), EztStreamError);
}

TEST(ztChunkedStream, ReadsNothing) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    stream.Write("3\r\nabc\r\n", 8);
    // The 'x' is a marker: it would be overwritten if Read stored anything in the buffer.
    char buffer[8] = {'x'};
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(destination.AsText(), "abc");
}

TEST(ztChunkedStream, EmptyWritesChangeNothing) {
    TztMemoryStream destination;
    TztChunkedStream stream(destination);
    EXPECT_EQ(stream.Write("", 0), 0);
    // A negative count is treated like zero, so "x" is not taken as a size line.
    EXPECT_EQ(stream.Write("x", -1), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_FALSE(stream.Finished());
    EXPECT_EQ(Decode({"", "2\r\nab\r\n", "", "0\r\n\r\n"}), "ab");
}

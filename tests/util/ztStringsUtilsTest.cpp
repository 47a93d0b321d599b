/*
 * Checks how text arriving in pieces is collected as lines in a TztStringList, and how such a list
 * is loaded, searched and measured. AppendText returns 0 when its text is empty or ends in a line
 * feed, otherwise the length of the text. Callers pass that result on as the flag of the next
 * call, which then continues the last line instead of starting a new one. The stream functions
 * read from the current position, so Fill rewinds after writing.
 */
#include <ratewell/util/ztStringsUtils.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> Lines(const TztStringList& AList) {
    return {AList.begin(), AList.end()};
}

void Fill(TztMemoryStream& AStream, std::string_view ABytes) {
    AStream.Clear();
    AStream.Write(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    AStream.SetPosition(0);
}

}  // namespace

TEST(ztStringsUtils, AppendTextContinuesAnIncompleteLine) {
    TztStringList list;
    TztStringsUtils utils(list);
    // The result 6 is the length of the whole text, not of the open line "cd".
    EXPECT_EQ(utils.AppendText("ab\r\ncd", false), 6u);
    EXPECT_EQ(utils.AppendText("ef\r\n", true), 0u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cdef"}));
    EXPECT_EQ(utils.AppendText("\n", true), 0u) << "a lone LF appends an empty piece";
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cdef"}));
}

TEST(ztStringsUtils, AppendTextCompletenessFollowsTheLastCharacter) {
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

TEST(ztStringsUtils, CrLfSplitAcrossTwoTextsEndsOneLine) {
    TztStringList list;
    TztStringsUtils utils(list);
    // The result is 10, so the next call continues the line and its leading line feed adds an
    // empty piece. With the flag false, that line feed would add an empty line between the two
    // replies.
    const std::size_t first = utils.AppendText("220 ready\r", false);
    EXPECT_EQ(utils.AppendText("\n230 ok\r\n", first > 0), 0u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"220 ready", "230 ok"}));
}

TEST(ztStringsUtils, AppendTextStreamTurnsNulIntoBlankAndJoinsPieces) {
    TztStringList list;
    TztMemoryStream stream;
    // The explicit length keeps the bytes after the NUL. A batch size of 3 cuts the input into
    // "ab" with the NUL, "c" with its line end, and "de", whose length is the result 2.
    Fill(stream, std::string("ab\0c\r\nde", 8));
    EXPECT_EQ(TztStringsUtils(list, "", 3).AppendTextStream(stream, false), 2u);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab c", "de"}));
}

TEST(ztStringsUtils, AppendTextStreamKeepsUtf8CharactersWholeAcrossPieces) {
    // "é" and "€" cut by every batch size from 1 up: the pieces must never split a character.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC\r\n";
    // The text has 11 bytes, so the batches run from less than one character to the whole text.
    // Small ones also part the CR from the LF.
    for (int batch = 1; batch <= static_cast<int>(text.size()); ++batch) {
        SCOPED_TRACE(batch);
        TztStringList list;
        TztMemoryStream stream;
        Fill(stream, text);
        EXPECT_EQ(TztStringsUtils(list, "UTF-8", batch).AppendTextStream(stream, false), 0u);
        EXPECT_EQ(Lines(list), (std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC"}));
    }
}

TEST(ztStringsUtils, LoadFromStreamReplacesTheLinesFromThePosition) {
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

TEST(ztStringsUtils, IndexOfTextWholeLineOrContained) {
    TztStringList list;
    list.SetText("MDTM\n UTF8 \nSIZE");
    // Case is ignored in both modes; the blanks around UTF8 are what prevents a whole-line match.
    EXPECT_EQ(IndexOfText(list, "utf8", true), -1);
    EXPECT_EQ(IndexOfText(list, "utf8", false), 1);
    EXPECT_EQ(IndexOfText(list, "size", true), 2);
    // Two bytes are counted for the end of each line, the last included, although the text set had
    // single line feeds and none at its end.
    EXPECT_EQ(TextByteLength(list), 4 + 2 + 6 + 2 + 4 + 2);
}

/*
 * Checks an index of header fields laid over a string list that the caller owns. Parse binds the
 * list and records where the block and its fields lie; later edits change the caller's lines and
 * keep the block's end and the index up to date, so tests mostly compare the lines themselves. A
 * second group of methods takes a field value as a string and finds or removes items in it,
 * without any list. The last tests set a line limit and check that folded fields read back
 * unchanged.
 */
#include <ratewell/proxy/ztHeaderFieldList.h>

#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A plain vector lets a whole list be compared in one expectation, which prints every line when it
// fails.
std::vector<std::string> LinesOf(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

// Replaces the content rather than adding to it. The tests fill the list first and parse
// afterwards, because the index is made from the lines that Parse finds.
void SetLines(TztStringList& AList, const std::vector<std::string>& ALines) {
    AList.Clear();
    for (const std::string& line : ALines) {
        AList.Add(line);
    }
}

}  // namespace

TEST(ztHeaderFieldList, ParseIndexesTheBlockUpToTheEmptyLine) {
    TztStringList lines;
    SetLines(lines, {"Host: example.test", "\tcontinued", "Accept: */*", "", "After: body"});
    TztHeaderFieldList fields;
    // The result is the index of the empty line that ends the block, the same number that
    // HeaderEnd keeps.
    EXPECT_EQ(fields.Parse(0, lines), 3);
    EXPECT_EQ(fields.HeaderEnd(), 3);
    EXPECT_EQ(fields.HeaderStart(), 0);
    // Names are indexed in lower case, which is what makes the search ignore case; GetFieldName
    // gives the spelling of the line itself.
    EXPECT_EQ(LinesOf(fields.FieldNames()), (std::vector<std::string>{"host", "accept"}));
    EXPECT_EQ(fields.GetFieldLine(0), 0);
    EXPECT_EQ(fields.GetFieldLine(1), 2);
    EXPECT_EQ(fields.GetFieldEnd(0), 1);
    EXPECT_EQ(fields.GetFieldEnd(1), 2);
    EXPECT_EQ(fields.IndexOfField("ACCEPT"), 1);
    // This line looks like a field but follows the empty line, so it belongs to the body and is
    // not indexed.
    EXPECT_EQ(fields.IndexOfField("After"), -1);
    EXPECT_EQ(fields.GetFieldName(0), "Host");
}

TEST(ztHeaderFieldList, ParseSkipsLinesWithoutColonAndStartsWhereAsked) {
    TztStringList lines;
    SetLines(lines, {"CONNECT host.test 443", "Via 1.1 squid", "Content-Length: 0"});
    TztHeaderFieldList fields;
    // Starting at 1 leaves out the request line. No empty line follows, so the block runs to the
    // end of the list, 3. The line without a colon stays inside the block but gets no entry.
    EXPECT_EQ(fields.Parse(1, lines), 3);
    EXPECT_EQ(fields.HeaderStart(), 1);
    EXPECT_EQ(LinesOf(fields.FieldNames()), (std::vector<std::string>{"content-length"}));
    // A start beyond the list is held at its end rather than left pointing outside it.
    EXPECT_EQ(fields.Parse(9, lines), 3);
    // Parsing again replaces the index, so the field found before is gone.
    EXPECT_EQ(fields.FieldNames().Count(), 0);
}

TEST(ztHeaderFieldList, FieldValuesJoinContinuationLines) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Lines;
        std::string Raw;      // GetFieldValueByIndex of field 0
        std::string Trimmed;  // GetFieldValue
    };
    // A leading tab counts as the fold mark and is dropped, while a leading space belongs to the
    // value. Of "\t\tc" one tab therefore remains. After the colon a single blank is cut from the
    // raw value, so three blanks leave two, and the trimmed form then loses those as well.
    const TRow rows[] = {
        {"tab continuation joins without a blank",
         {"X-Long: first", "\tsecond"},
         "firstsecond",
         "firstsecond"},
        {"space continuation keeps its blank",
         {"X-Long: first", " second"},
         "first second",
         "first second"},
        {"only one leading blank is cut", {"X-Long:   padded  "}, "  padded  ", "padded"},
        {"no blank after the colon", {"X-Long:tight"}, "tight", "tight"},
        {"continuations to the end of the list", {"X-Long: a", "\tb", "\t\tc"}, "ab\tc", "ab\tc"},
        {"empty value", {"X-Long:"}, "", ""},
        {"continuation after the block is not read", {"X-Long: a", "", "\tb"}, "a", "a"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList lines;
        SetLines(lines, row.Lines);
        TztHeaderFieldList fields;
        fields.Parse(0, lines);
        EXPECT_EQ(fields.GetFieldValueByIndex(0), row.Raw);
        EXPECT_EQ(fields.GetFieldValue("x-long"), row.Trimmed);
    }
}

TEST(ztHeaderFieldList, OutOfRangeAndUnboundListsGiveEmptyResults) {
    // Before Parse there is no list to work on: queries return -1, 0 or an empty text, and edits
    // do nothing instead of failing.
    TztHeaderFieldList unbound;
    EXPECT_EQ(unbound.GetFieldLine(0), -1);
    EXPECT_EQ(unbound.GetFieldValue("Host"), "");
    EXPECT_EQ(unbound.InsertLine(0, "Host: x", false), 0);
    unbound.AddField("Host", "x");
    unbound.RemoveField("Host");
    EXPECT_EQ(unbound.Source(), nullptr);

    TztStringList lines;
    SetLines(lines, {"Host: a"});
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    // One below the range, the first index past the sole field, and one far outside.
    for (const int index : {-1, 1, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(fields.GetFieldLine(index), -1);
        EXPECT_EQ(fields.GetFieldEnd(index), -1);
        EXPECT_EQ(fields.GetFieldName(index), "");
        EXPECT_EQ(fields.GetFieldValueByIndex(index), "");
        fields.AddFieldItem(index, "charset", "utf-8");
        fields.DeleteField(index);
    }
    // The edits with a bad index must leave the caller's line untouched.
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"Host: a"}));
}

TEST(ztHeaderFieldList, FormatFieldAndFormatItem) {
    EXPECT_EQ(TztHeaderFieldList::FormatField("Host", "example.test"), "Host: example.test");
    EXPECT_EQ(TztHeaderFieldList::FormatField("Host", ""), "Host:");
    EXPECT_EQ(TztHeaderFieldList::FormatItem("charset", "utf-8"), "charset=utf-8");
    // A name that already ends in an equals sign does not get a second one.
    EXPECT_EQ(TztHeaderFieldList::FormatItem("realm=", "x"), "realm=x");
    EXPECT_EQ(TztHeaderFieldList::FormatItem("", "text/html"), "text/html");
}

TEST(ztHeaderFieldList, AddFieldWritesAtTheEndOfTheBlock) {
    TztStringList lines;
    SetLines(lines, {""});
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    // Adding a field without a value writes nothing, so the count stays 1. AddEmptyField is the
    // way to write a bare name.
    fields.AddField("Host", "");
    EXPECT_EQ(lines.Count(), 1);
    fields.AddField("Host", "example.test");
    // The field went in front of the empty line, which moved from 0 to 1 and still closes the
    // block.
    EXPECT_EQ(fields.HeaderEnd(), 1);
    fields.AddEmptyField("Proxy-Authorization");
    // Host is present, so its first value stays and no second line appears.
    fields.AddFieldIfAbsent("Host", "other.test");
    fields.AddFieldIfAbsent("Accept", "*/*");
    EXPECT_EQ(LinesOf(lines),
              (std::vector<std::string>{"Host: example.test", "Proxy-Authorization:", "Accept: */*",
                                        ""}));
    EXPECT_EQ(fields.HeaderEnd(), 3);
    EXPECT_EQ(fields.IndexOfField("proxy-authorization"), 1);
}

TEST(ztHeaderFieldList, InsertLineStaysInsideTheBlock) {
    TztStringList lines;
    SetLines(lines, {"CONNECT h.test:443 HTTP/1.1", "Host: h.test", "", "body"});
    TztHeaderFieldList fields;
    fields.Parse(1, lines);
    // Positions are held inside the block, and the result is the block's new end. Position 99
    // becomes 2, just before the empty line, and the end moves to 3. Position -5 becomes 1, the
    // start given to Parse, so the request line stays first and the end moves to 4.
    EXPECT_EQ(fields.InsertLine(99, "After: 1", false), 3);
    EXPECT_EQ(fields.InsertLine(-5, "Before: 1", false), 4);
    // An empty line would close the block early, so it is refused and the end stays 4.
    EXPECT_EQ(fields.InsertLine(2, "", false), 4);
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"CONNECT h.test:443 HTTP/1.1", "Before: 1",
                                                        "Host: h.test", "After: 1", "", "body"}));
}

TEST(ztHeaderFieldList, LineBreaksInValuesCannotAddLines) {
    TztStringList lines;
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    // Each carriage return or line feed becomes one blank, so the pair leaves two blanks and the
    // text after it stays part of the Host value. Kept as they were, they would start a new field
    // once the lines are sent.
    fields.AddField("Host", "h.test\r\nX-Injected: 1");
    fields.AddField("User-Agent", "agent\n\nGET /admin HTTP/1.1");
    // Items take the same route: the break inside the value turns into blanks, and the item is
    // joined with a semicolon, as no other delimiter was set.
    fields.AddFieldItem(fields.IndexOfField("Host"), "x", "1\r\nX-Item: 2");
    TztStringList extra;
    // The empty line in the inserted list is dropped, since it would cut the block short; the lone
    // carriage return becomes a single blank.
    SetLines(extra, {"", "X-Extra: a\rb"});
    fields.InsertLines(fields.HeaderEnd(), extra);
    EXPECT_EQ(LinesOf(lines),
              (std::vector<std::string>{"Host: h.test  X-Injected: 1; x=1  X-Item: 2",
                                        "User-Agent: agent  GET /admin HTTP/1.1", "X-Extra: a b"}));
    EXPECT_EQ(fields.HeaderEnd(), 3);
    // What goes onto the wire reads back as the same three fields and nothing else.
    TztStringList wire;
    // Joining the lines to text and splitting them again would expose a break hidden inside a line
    // as an extra entry.
    wire.SetText(lines.Text());
    TztHeaderFieldList reread;
    reread.Parse(0, wire);
    EXPECT_EQ(LinesOf(reread.FieldNames()),
              (std::vector<std::string>{"host", "user-agent", "x-extra"}));
}

TEST(ztHeaderFieldList, AddFieldItemAppendsToTheFieldsLastLine) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Lines;
        // Put between items: a semicolon for media type parameters, a comma for Digest
        // credentials.
        char Delimiter;
        bool Quoted;
        const char* Item;
        const char* Value;
        std::vector<std::string> Expected;
    };
    // An item goes to the field's last line, behind a delimiter and a blank; the delimiter is left
    // out where the line already ends in one or the field has no value yet. A quoted value that
    // already has both outer quotes is kept as it is, and otherwise quotes and backslashes inside
    // it are escaped. Without that, the quote after bob would close the user name and the rest
    // would read as a realm item of its own.
    const TRow rows[] = {
        {"charset to a media type",
         {"Content-Type: text/html"},
         ';',
         false,
         "charset",
         "utf-8",
         {"Content-Type: text/html; charset=utf-8"}},
        {"second item",
         {"Content-Type: multipart/mixed; boundary=XYZ"},
         ';',
         false,
         "charset",
         " utf-8 ",
         {"Content-Type: multipart/mixed; boundary=XYZ; charset=utf-8"}},
        {"delimiter already there",
         {"Content-Type: text/html;"},
         ';',
         false,
         "charset",
         "utf-8",
         {"Content-Type: text/html; charset=utf-8"}},
        {"empty field takes no delimiter",
         {"Proxy-Authorization:"},
         ',',
         true,
         "username",
         "bob",
         {"Proxy-Authorization: username=\"bob\""}},
        {"comma-separated Digest items",
         {"Authorization: username=\"bob\""},
         ',',
         false,
         "nc",
         "00000001",
         {"Authorization: username=\"bob\", nc=00000001"}},
        {"onto the continuation line",
         {"X-List: a", "\tb", "Next: 1"},
         ';',
         false,
         "c",
         "3",
         {"X-List: a", "\tb; c=3", "Next: 1"}},
        {"blank value adds nothing",
         {"Content-Type: text/html"},
         ';',
         false,
         "charset",
         "  ",
         {"Content-Type: text/html"}},
        {"empty quoted value is two quotes",
         {"X: a"},
         ';',
         true,
         "opaque",
         "",
         {"X: a; opaque=\"\""}},
        {"quoted value keeps its quotes",
         {"X: a"},
         ';',
         true,
         "realm",
         "\"lab\"",
         {"X: a; realm=\"lab\""}},
        {"quotes and backslashes are escaped",
         {"X: a"},
         ',',
         true,
         "username",
         "DOMAIN\\bob\", realm=\"evil",
         {"X: a, username=\"DOMAIN\\\\bob\\\", realm=\\\"evil\""}},
        {"a lone opening quote is escaped too",
         {"X: a"},
         ',',
         true,
         "username",
         "\"bob",
         {"X: a, username=\"\\\"bob\""}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList lines;
        SetLines(lines, row.Lines);
        TztHeaderFieldList fields;
        // Set before an item is added, because the delimiter is used when the line is written.
        fields.SetItemDelimiter(row.Delimiter);
        fields.Parse(0, lines);
        // Taken from the parsed line, so one call by name serves the rows with their different
        // fields.
        const std::string name = fields.GetFieldName(0);
        if (row.Quoted) {
            fields.AddQuotedFieldItem(name, row.Item, row.Value);
        } else {
            fields.AddFieldItem(name, row.Item, row.Value);
        }
        EXPECT_EQ(LinesOf(lines), row.Expected);
    }
}

TEST(ztHeaderFieldList, AnItemAddedReadsBackCaseInsensitively) {
    TztStringList lines;
    SetLines(lines, {"Content-Type: text/html", ""});
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    fields.AddFieldItem("content-type", "charset", "utf-8");
    // An item needs an existing field. None is created for it, so the count below stays 2.
    fields.AddFieldItem("Absent", "charset", "utf-8");
    const std::string value = fields.GetFieldValue("Content-Type");
    EXPECT_EQ(value, "text/html; charset=utf-8");
    EXPECT_EQ(fields.GetFieldValueItem(value, "CHARSET"), "utf-8");
    EXPECT_EQ(fields.GetFieldValueItem(value, ""), "text/html");
    EXPECT_EQ(lines.Count(), 2);
}

// The search works on whole items. A name must match completely, so nonce is not found in cnonce,
// and delimiters or names inside quotes do not count. The scheme word before the first Digest item
// is passed over. Outer quotes are removed and escapes undone, but a quote that never closes runs
// to the end of the text and stays in the value.
TEST(ztHeaderFieldList, GetFieldValueItemReadsChallengesAndParameters) {
    struct TRow {
        const char* Name;
        const char* Source;
        const char* Item;
        const char* Expected;
    };
    const TRow rows[] = {
        {"quoted realm with a comma",
         "Digest realm=\"Squid proxy, lab\", nonce=\"Q1z9ZgAAAAD4\", qop=\"auth\", stale=false",
         "realm", "Squid proxy, lab"},
        {"nonce after the realm", "Digest realm=\"Squid proxy, lab\", nonce=\"Q1z9ZgAAAAD4\"",
         "nonce", "Q1z9ZgAAAAD4"},
        {"unquoted last item", "Digest realm=\"r\", qop=\"auth\", stale=false", "stale", "false"},
        {"absent item", "Digest realm=\"r\"", "opaque", ""},
        {"nonce is not read out of cnonce",
         "username=\"bob\", cnonce=\"0a4f113b\", nonce=\"dcd98b7102dd\"", "nonce", "dcd98b7102dd"},
        {"cnonce itself", "username=\"bob\", cnonce=\"0a4f113b\", nonce=\"dcd98b\"", "cnonce",
         "0a4f113b"},
        {"a name inside a quoted value is not an item", "realm=\"nonce=evil\", nonce=\"good\"",
         "nonce", "good"},
        {"name in another case", "text/html; Charset=UTF-8", "charset", "UTF-8"},
        {"blanks around the equals sign", "text/plain; charset = \"utf-8\" ", "charset", "utf-8"},
        {"leading value of a media type", "multipart/mixed; boundary=XYZ", "", "multipart/mixed"},
        {"leading value ends at a comma", "gzip, chunked", "", "gzip"},
        {"single quotes hide a delimiter", "attachment; filename='a;b.txt'; size=3", "filename",
         "a;b.txt"},
        {"escaped quotes inside a realm", "Digest realm=\"a \\\"b\\\" c\", nonce=1", "realm",
         "a \"b\" c"},
        {"nonce after an escaped quote", "Digest realm=\"a \\\"b\\\" c\", nonce=1", "nonce", "1"},
        {"a lone quote", "Digest realm=\"", "realm", ""},
        {"unterminated quote runs to the end", "Digest realm=\"abc, nonce=1", "realm",
         "\"abc, nonce=1"},
        {"name without equals sign", "text/plain; charset utf-8", "charset", ""},
        {"empty source", "", "", ""},
    };
    // One object serves all rows and is never parsed: the text to search is passed in, so no state
    // carries over.
    TztHeaderFieldList fields;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(fields.GetFieldValueItem(row.Source, row.Item), row.Expected);
    }
}

TEST(ztHeaderFieldList, FindItemGivesPositionLengthAndRawValue) {
    struct TRow {
        const char* Source;
        const char* Item;
        bool Found;
        int Start;
        int Length;
        const char* Value;
    };
    // Positions count from 1: "text/html; " takes 11 characters, so charset starts at 12, and
    // "charset=utf-8" is 13 long. The value is raw, with its leading blank and its quotes, so the
    // item b in the third row covers 8 characters. The delimiter inside the quotes does not end
    // it.
    const TRow rows[] = {
        {"text/html; charset=utf-8", "charset", true, 12, 13, "utf-8"},
        {"text/html; charset=utf-8", "", true, 1, 9, "text/html"},
        {"a; b= \"x;y\"; c=1", "b", true, 4, 8, " \"x;y\""},
        {"a; b= \"x;y\"; c=1", "B", true, 4, 8, " \"x;y\""},
        {"a; b=1", "c", false, 0, 0, ""},
    };
    TztHeaderFieldList fields;
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Source) + " / " + row.Item);
        // Start values that no row expects, so a search that finds nothing must overwrite all
        // three outputs to pass.
        int start = -1;
        int length = -1;
        std::string value = "stale";
        EXPECT_EQ(fields.FindItem(row.Source, row.Item, start, length, value), row.Found);
        EXPECT_EQ(start, row.Start);
        EXPECT_EQ(length, row.Length);
        EXPECT_EQ(value, row.Value);
    }
}

TEST(ztHeaderFieldList, RemoveItemAndRemoveItemValue) {
    struct TRow {
        const char* Source;
        const char* Item;
        const char* WithoutItem;
        const char* WithoutValue;
    };
    // Removing an item takes the delimiter in front of it, and a trailing one too when nothing
    // follows. A first item has none in front, so the one behind it goes and the blank stays,
    // which gives " c=2". Removing the value keeps the name and its equals sign. An unknown item
    // leaves the text as it was.
    const TRow rows[] = {
        {"text/html; charset=utf-8", "charset", "text/html", "text/html; charset="},
        {"a; b=1; c=2", "b", "a; c=2", "a; b=; c=2"},
        {"a; b=1;", "b", "a", "a; b=;"},
        {"b=1; c=2", "b", " c=2", "b=; c=2"},
        {"a; b=\"x; y\"; c=2", "b", "a; c=2", "a; b=; c=2"},
        {"a; b=1", "z", "a; b=1", "a; b=1"},
    };
    TztHeaderFieldList fields;
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Source) + " / " + row.Item);
        EXPECT_EQ(fields.RemoveItem(row.Source, row.Item), row.WithoutItem);
        EXPECT_EQ(fields.RemoveItemValue(row.Source, row.Item), row.WithoutValue);
    }
}

TEST(ztHeaderFieldList, RemoveFieldTakesTheFirstOccurrenceWithItsContinuations) {
    TztStringList lines;
    SetLines(lines, {"Via: 1.0 first", "\tfolded", " more", "Host: h", "Via: 1.1 second", ""});
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    // The field takes its two continuation lines with it. Left behind, they would attach to
    // whatever line came before them. The block's end drops by three, from 5 to 2.
    fields.RemoveField("VIA");
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"Host: h", "Via: 1.1 second", ""}));
    EXPECT_EQ(fields.HeaderEnd(), 2);
    // The second Via has become the first match, so the index was brought up to date by the
    // removal.
    EXPECT_EQ(fields.GetFieldValue("Via"), "1.1 second");
    fields.RemoveField("Absent");
    EXPECT_EQ(lines.Count(), 3);
}

// A long value is cut into lines that start with a tab, the mark that reading drops again, so the
// value comes back without added or lost characters.
TEST(ztHeaderFieldList, FoldingCutsLongLinesAndUnfoldsToTheSameValue) {
    struct TRow {
        const char* Name;
        int CharsPerLine;
        const char* Field;
        const char* Value;
        std::vector<std::string> Expected;
    };
    // With a limit of 20 the first row puts 15 characters on its first line, 15 after the tab on
    // the second and the remaining 14 on the third. In the second row the semicolon would stand
    // alone, so it joins "bcd" even though that piece then exceeds the limit of 3. A name longer
    // than the limit stays whole; the blank after its colon moves to the next line and is trimmed
    // on reading.
    const TRow rows[] = {
        {"even pieces",
         20,
         "X-Long",
         "0123456789abcdefghijklmnopqrstuvwxyz",
         {"X-Long: 0123456", "\t789abcdefghijkl", "\tmnopqrstuvwxyz"}},
        {"a trailing special character joins the piece before it",
         3,
         "A",
         "bcd;",
         {"A: ", "\tbcd;"}},
        {"the name is never cut off its line",
         3,
         "Content-Type",
         "text/html",
         {"Content-Type:", "\t te", "\txt/", "\thtm", "\tl"}},
        {"no folding without a limit",
         0,
         "X-Long",
         "0123456789abcdefghijklmnopqrstuvwxyz",
         {"X-Long: 0123456789abcdefghijklmnopqrstuvwxyz"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList lines;
        TztHeaderFieldList fields;
        // The limit acts when a field is written, so it has to be set before AddField.
        fields.SetCharsPerLine(row.CharsPerLine);
        fields.Parse(0, lines);
        fields.AddField(row.Field, row.Value);
        EXPECT_EQ(LinesOf(lines), row.Expected);
        // Every folded piece counts as a line of the block, so the end moves by the number of
        // pieces and not by one.
        EXPECT_EQ(fields.HeaderEnd(), lines.Count());
        EXPECT_EQ(fields.GetFieldValue(row.Field), row.Value);
    }
}

TEST(ztHeaderFieldList, FoldedItemsUnfoldAsIfOnOneLine) {
    TztStringList lines;
    SetLines(lines, {"Content-Type: text/html", "Host: h"});
    TztHeaderFieldList fields;
    fields.SetCharsPerLine(20);
    fields.Parse(0, lines);
    fields.AddFieldItem("Content-Type", "boundary", "0123456789abcdefghijklmnopqrstuvwxyz");
    // The existing line is longer than the limit but is not cut again; it just receives the
    // delimiter. The item starts on a new line with a blank after the tab, and that blank
    // separates it from the semicolon once the lines are joined.
    EXPECT_EQ(LinesOf(lines),
              (std::vector<std::string>{"Content-Type: text/html;", "\t boundary=012345",
                                        "\t6789abcdefghijk", "\tlmnopqrstuvwxyz", "Host: h"}));
    const std::string value = fields.GetFieldValue("Content-Type");
    EXPECT_EQ(value, "text/html; boundary=0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(fields.GetFieldValueItem(value, "boundary"), "0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(fields.GetFieldValue("Host"), "h");
}

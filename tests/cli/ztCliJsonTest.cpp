/*
 * Checks how the command-line client writes JSON: first single strings, then whole directory
 * entries parsed from server listing lines. Both tests walk a table of rows and compare the exact
 * text, so key order, null fields and escapes are all part of what is pinned down. The entry test
 * runs a raw line through the MLSD or LIST parser and hands the result to EntryAsJson.
 */
#include "cli/ztCliJson.h"

#include <ratewell/ftp/ztFtpFileInfo.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Control characters and the line separators U+2028 and U+2029 become escapes, while well-formed
// UTF-8 passes unchanged. Malformed input gives one U+FFFD per byte, not per sequence: the cut
// "\xE2\x82" yields two and the three-byte surrogate yields three.
TEST(ztCliJson, StringsAreEscapedAndValidUtf8) {
    const struct {
        const char* Name;
        // A std::string rather than a C string, since one row holds a NUL byte and has to give its
        // length, 3, explicitly.
        std::string Text;
        std::string Json;
    } rows[] = {
        {"plain", "a b.txt", R"("a b.txt")"},
        {"quote and backslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other C0, DEL", std::string("\x00\x1b\x7f", 3), R"("\u0000\u001b\u007f")"},
        {"C1 control",
         "a\xC2\x9B"
         "b",
         R"("a\u009bb")"},
        {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"Latin-1 byte", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
        {"cut sequence at the end", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(JsonString(row.Text), row.Json);
    }
}

// MLSD times end in "Z" and LIST times carry no zone. A folder's size is null even where the line
// shows one, as with the 4096 of "tmp".
TEST(ztCliJson, EntriesCarryTheirFields) {
    const struct {
        const char* Name;
        bool Facts;  // an MLSD line, else a LIST line
        const char* Line;
        std::string Json;
    } rows[] = {
        {"MLSD file", true, "type=file;size=1234;modify=20261225165409;perm=adfrw; a \"b\".txt",
         R"({"name":"a \"b\".txt","type":"file","size":1234,"modified":"2026-12-25T16:54:09Z",)"
         R"("link":null,"permissions":null,"perm":"adfrw"})"},
        {"MLSD folder with unix.mode", true, "type=dir;modify=20260101000000;unix.mode=0750; d",
         R"({"name":"d","type":"dir","size":null,"modified":"2026-01-01T00:00:00Z",)"
         R"("link":null,"permissions":"rwxr-x---","perm":null})"},
        {"MLSD without a date", true, "type=file;size=0; e",
         R"({"name":"e","type":"file","size":0,"modified":null,"link":null,)"
         R"("permissions":null,"perm":null})"},
        {"LIST file", false, "-rw-r--r-- 1 0 0 5 Jan 05  2001 f.txt",
         R"({"name":"f.txt","type":"file","size":5,"modified":"2001-01-05T00:00:00",)"
         R"("link":null,"permissions":"rw-r--r--","perm":null})"},
        {"LIST link", false, "lrwxrwxrwx 1 0 0 7 Mar 03  2020 l -> target",
         R"({"name":"l","type":"link","size":7,"modified":"2020-03-03T00:00:00",)"
         R"("link":"target","permissions":"rwxrwxrwx","perm":null})"},
        {"LIST sticky folder", false, "drwxrwxrwt 2 0 0 4096 Mar 03  2020 tmp",
         R"({"name":"tmp","type":"dir","size":null,"modified":"2020-03-03T00:00:00",)"
         R"("link":null,"permissions":"rwxrwxrwt","perm":null})"},
        {"MS-DOS line", false, "01-05-01  10:20AM       <DIR>          dos",
         R"({"name":"dos","type":"dir","size":null,"modified":"2001-01-05T10:20:00",)"
         R"("link":null,"permissions":null,"perm":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TztFtpFileInfo entry;
        // The flag picks the parser, as the two line formats share no syntax.
        if (row.Facts) {
            entry.ParseFactsLine(row.Line);
        } else {
            entry.ParseListingLine(row.Line);
        }
        EXPECT_EQ(EntryAsJson(entry, row.Line), row.Json);
    }
}

}  // namespace

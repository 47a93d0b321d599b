#include "ftp/ztFtpFileInfo.h"

#include "rtl/ztDateTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

TztDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0) {
    return CombineDateTime(TryEncodeDate(AYear, AMonth, ADay).value(),
                           TryEncodeTime(AHour, AMinute, ASecond, 0).value());
}

// The moment the server listings below were taken (server and client clocks agree).
const TztDateTime ListingTime = At(2026, 12, 22, 4, 28);

// A date-time as "YYYY-MM-DD HH:MM:SS", "" for 0, so that a failing row shows a readable date.
std::string Text(TztDateTime AValue) {
    if (AValue == 0) {
        return {};
    }
    const TztDate date = DecodeDate(AValue);
    const TztTime time = DecodeTime(AValue);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", date.Year, date.Month,
                  date.Day, time.Hour, time.Minute, time.Second);
    return buffer;
}

// Access bits: 1 read, 2 write, 4 execute.
struct TEntryRow {
    const char* Name;
    std::string Line;
    std::string EntryName;
    std::int64_t ByteCount;
    std::string Modified;
    bool IsFolder;
    bool IsSymLink;
    bool WriteProtected;
    int Owner;
    int Group;
    int Others;
};

void ExpectEntry(const TztFtpFileInfo& AEntry, const TEntryRow& ARow) {
    EXPECT_EQ(AEntry.EntryName(), ARow.EntryName);
    EXPECT_EQ(AEntry.ByteCount(), ARow.ByteCount);
    EXPECT_EQ(Text(AEntry.Modified()), ARow.Modified);
    EXPECT_EQ(AEntry.IsFolder(), ARow.IsFolder);
    EXPECT_EQ(AEntry.IsSymLink(), ARow.IsSymLink);
    EXPECT_EQ(AEntry.WriteProtected(), ARow.WriteProtected);
    EXPECT_EQ(AEntry.OwnerAccess().Bits(), ARow.Owner);
    EXPECT_EQ(AEntry.GroupAccess().Bits(), ARow.Group);
    EXPECT_EQ(AEntry.OthersAccess().Bits(), ARow.Others);
}

void ExpectReset(const TztFtpFileInfo& AEntry) {
    ExpectEntry(AEntry, {"", "", "", 0, "", false, false, false, 0, 0, 0});
}

template <typename TParser>
void ExpectParsedBy(const std::vector<TEntryRow>& ARows) {
    TztFtpFileInfo entry;
    for (const TEntryRow& row : ARows) {
        SCOPED_TRACE(row.Name);
        EXPECT_NE(dynamic_cast<TParser*>(FindParser(row.Line, ListingTime)), nullptr);
        entry.ParseListingLine(row.Line, ListingTime);
        ExpectEntry(entry, row);
    }
}

TEST(ztFtpFileInfo, NewEntryIsReset) {
    const TztFtpFileInfo entry;
    ExpectReset(entry);
}

// Lines exactly as the Debian 12 servers send them for one directory, listed on
// 22 December 2026 at 04:28: vsftpd pads the day with a zero and shows a year for every date
// in the future; pure-ftpd and proftpd pad it with a blank and show a time for any date in
// the future; owners appear as names or as numbers.
TEST(ztFtpFileInfo, UnixLinesOfRealServers) {
    ExpectParsedBy<TztUnixFileInfoParser>({
        {"vsftpd: size above 4 GiB, year",
         "-rw-r--r--    1 0        0        5368709120 Dec 24  2025 big.bin", "big.bin", 5368709120,
         "2025-12-24 00:00:00", false, false, false, 3, 1, 1},
        {"vsftpd: folder, day 01, this month",
         "drwxr-xr-x    2 0        0            4096 Dec 01 00:00 docs", "docs", 4096,
         "2026-12-01 00:00:00", true, false, false, 7, 5, 5},
        {"vsftpd: far future with year",
         "-rw-r--r--    1 0        0               3 Jun 01  2030 future-far.txt", "future-far.txt",
         3, "2030-06-01 00:00:00", false, false, false, 3, 1, 1},
        {"vsftpd: near future with year",
         "-rw-r--r--    1 0        0               3 Jan 10  2027 future-near.txt",
         "future-near.txt", 3, "2027-01-10 00:00:00", false, false, false, 3, 1, 1},
        {"vsftpd: later today with year",
         "-rw-r--r--    1 root     root            2 Dec 22  2026 tz-future.txt", "tz-future.txt",
         2, "2026-12-22 00:00:00", false, false, false, 3, 1, 1},
        {"vsftpd: symbolic link",
         "lrwxrwxrwx    1 0        0              10 Dec 20 14:00 link -> recent.txt", "link", 10,
         "2026-12-20 14:00:00", false, true, false, 7, 7, 7},
        {"vsftpd: name with blanks, half a year back",
         "-rw-r--r--    1 0        0               3 Jul 01 00:01 name with  blanks.txt",
         "name with  blanks.txt", 3, "2026-07-01 00:01:00", false, false, false, 3, 1, 1},
        {"vsftpd: character device",
         "crw-r--r--    1 0        0               0 Oct 03 06:00 null-dev", "null-dev", 0,
         "2026-10-03 06:00:00", false, false, false, 3, 1, 1},
        {"vsftpd: numeric owner and group without names",
         "-rw-r--r--    1 12345    54321           2 Dec 21 01:02 numeric.txt", "numeric.txt", 2,
         "2026-12-21 01:02:00", false, false, false, 3, 1, 1},
        {"vsftpd: set-user-id executable",
         "-rwsr-xr-x    1 root     root            2 Sep 09 09:09 suid", "suid", 2,
         "2026-09-09 09:09:00", false, false, false, 3, 5, 5},
        {"vsftpd: old file with names",
         "-rw-r--r--    1 root     root            3 Mar 05  2020 old.txt", "old.txt", 3,
         "2020-03-05 00:00:00", false, false, false, 3, 1, 1},
        {"pure-ftpd: year, day padded with a blank",
         "-rw-r--r--    1 0          0                   3 Mar  5  2020 old.txt", "old.txt", 3,
         "2020-03-05 00:00:00", false, false, false, 3, 1, 1},
        {"pure-ftpd: future date with time reads as last year",
         "-rw-r--r--    1 0          0                   3 Jan 10 09:15 future-near.txt",
         "future-near.txt", 3, "2026-01-10 09:15:00", false, false, false, 3, 1, 1},
        {"pure-ftpd: next week with time reads as last year",
         "-rw-r--r--    1 0          0                   2 Jan  1 11:00 soon.txt", "soon.txt", 2,
         "2026-01-01 11:00:00", false, false, false, 3, 1, 1},
        {"pure-ftpd: later today with time",
         "-rw-r--r--    1 0          0                   2 Dec 22 07:30 tz-future.txt",
         "tz-future.txt", 2, "2026-12-22 07:30:00", false, false, false, 3, 1, 1},
        // The file is dated June 2030; with a time instead of a year the nearest June in the
        // future is all that can be told.
        {"pure-ftpd: far future with time reads as last year",
         "-rw-r--r--    1 0          0                   3 Jun  1 12:00 future-far.txt",
         "future-far.txt", 3, "2026-06-01 12:00:00", false, false, false, 3, 1, 1},
        {"pure-ftpd: the folder itself",
         "drwxr-xr-x    3 0          0                4096 Dec 22 04:28 .", ".", 4096,
         "2026-12-22 04:28:00", true, false, false, 7, 5, 5},
        {"proftpd: recent, names",
         "-rw-r--r--   1 root     root            3 Dec  5 10:30 recent.txt", "recent.txt", 3,
         "2026-12-05 10:30:00", false, false, false, 3, 1, 1},
        {"proftpd: last month, a minute before midnight",
         "-rw-r--r--   1 root     root            3 Nov 15 23:59 recent2.txt", "recent2.txt", 3,
         "2026-11-15 23:59:00", false, false, false, 3, 1, 1},
        {"proftpd: character device",
         "crw-r--r--   1 root     root            0 Oct  3 06:00 null-dev", "null-dev", 0,
         "2026-10-03 06:00:00", false, false, false, 3, 1, 1},
        {"proftpd: symbolic link",
         "lrwxrwxrwx   1 root     root           10 Dec 20 14:00 link -> recent.txt", "link", 10,
         "2026-12-20 14:00:00", false, true, false, 7, 7, 7},
        {"GNU ls: device with major, minor in the size column",
         "crw-r--r-- 1 root  root        1, 3 Oct  3 06:00 null-dev", "null-dev", 0,
         "2026-10-03 06:00:00", false, false, false, 3, 1, 1},
        {"GNU ls: device without group", "crw-rw-rw- 1 root 1, 5 Oct  3 06:00 zero", "zero", 0,
         "2026-10-03 06:00:00", false, false, false, 3, 3, 3},
        {"without group column: size found in the fourth word",
         "-rw-r--r--    1 ftp          1234 Jan  5 12:00 report.pdf", "report.pdf", 1234,
         "2026-01-05 12:00:00", false, false, false, 3, 1, 1},
        {"without group column, with year", "drwxr-xr-x 3 ftp 512 May 17  2001 pub", "pub", 512,
         "2001-05-17 00:00:00", true, false, false, 7, 5, 5},
        {"link whose name and target have blanks",
         "lrwxrwxrwx 1 ftp ftp 20 Dec 20 14:00 my link -> /srv/target with blanks", "my link", 20,
         "2026-12-20 14:00:00", false, true, false, 7, 7, 7},
        {"arrow in the name of a file that is no link",
         "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 a -> b", "a -> b", 5, "2001-01-05 00:00:00", false,
         false, false, 3, 1, 1},
        {"largest 64-bit size", "-rw-r--r-- 1 ftp ftp 9223372036854775807 Jan  5  2001 huge",
         "huge", 9223372036854775807, "2001-01-05 00:00:00", false, false, false, 3, 1, 1},
        {"read-only file", "-r--r--r-- 1 ftp ftp 3 Mar  5  2020 readonly.txt", "readonly.txt", 3,
         "2020-03-05 00:00:00", false, false, true, 1, 1, 1},
        {"month in capitals, type letter in upper case",
         "DRWXR-XR-X 2 FTP FTP 512 JAN 31 2001 UPPER", "UPPER", 512, "2001-01-31 00:00:00", true,
         false, false, 7, 5, 5},
        {"trailing blanks and carriage return dropped",
         "-rw-r--r-- 1 ftp ftp 7 Feb 28  2001 notes.txt  \r", "notes.txt", 7, "2001-02-28 00:00:00",
         false, false, false, 3, 1, 1},
    });
}

// Only "x" grants execute: set-id and sticky letters in that place do not.
TEST(ztFtpFileInfo, UnixPermissionText) {
    const std::string rest = " 1 ftp ftp 1 Jan  5  2001 f";
    ExpectParsedBy<TztUnixFileInfoParser>({
        {"set-user-id: s is not x", "-rwsr-xr-x" + rest, "f", 1, "2001-01-05 00:00:00", false,
         false, false, 3, 5, 5},
        {"set-user-id without execute", "-rwSr--r--" + rest, "f", 1, "2001-01-05 00:00:00", false,
         false, false, 3, 1, 1},
        {"set-group-id", "-rwxr-sr-x" + rest, "f", 1, "2001-01-05 00:00:00", false, false, false, 7,
         1, 5},
        {"sticky folder", "drwxrwxrwt" + rest, "f", 1, "2001-01-05 00:00:00", true, false, false, 7,
         7, 3},
        {"sticky without execute", "drwxrwxrwT" + rest, "f", 1, "2001-01-05 00:00:00", true, false,
         false, 7, 7, 3},
        {"no rights", "----------" + rest, "f", 1, "2001-01-05 00:00:00", false, false, true, 0, 0,
         0},
        {"write for others only", "--------w-" + rest, "f", 1, "2001-01-05 00:00:00", false, false,
         false, 0, 0, 2},
        // Nine characters: the others' rights have only two places left.
        {"permission text of nine characters", "-rwxrwxrw" + rest, "f", 1, "2001-01-05 00:00:00",
         false, false, false, 7, 7, 0},
        {"short permission text gives no rights", "-rw" + rest, "f", 1, "2001-01-05 00:00:00",
         false, false, false, 0, 0, 0},
    });
}

// IIS and other servers in MS-DOS style: month-day-year with two or four digits, a 12-hour
// time with AM or PM, and "<DIR>" or a size.
TEST(ztFtpFileInfo, MsDosLines) {
    ExpectParsedBy<TztMsDosFileInfoParser>({
        {"folder, two-digit year before the window", "12-31-99  11:59PM       <DIR>          docs",
         "docs", 0, "1999-12-31 23:59:00", true, false, false, 0, 0, 0},
        {"midnight hour AM, name with blanks",
         "01-05-24  12:15AM                 1234 report 2024.pdf", "report 2024.pdf", 1234,
         "2024-01-05 00:15:00", false, false, false, 0, 0, 0},
        {"noon stays 12, size above 4 GiB", "02-29-24  12:00PM           5368709120 big.iso",
         "big.iso", 5368709120, "2024-02-29 12:00:00", false, false, false, 0, 0, 0},
        {"four-digit year", "10-23-2019  03:45PM                  512 four-digit.txt",
         "four-digit.txt", 512, "2019-10-23 15:45:00", false, false, false, 0, 0, 0},
        {"<dir> in lower case", "06-15-98  09:03AM       <dir>          lower", "lower", 0,
         "1998-06-15 09:03:00", true, false, false, 0, 0, 0},
        {"24-hour time", "11-07-21  17:30                    9 late.txt", "late.txt", 9,
         "2021-11-07 17:30:00", false, false, false, 0, 0, 0},
        {"size that is no number counts 0", "11-07-21  05:30PM      1,234,567 sep.txt", "sep.txt",
         0, "2021-11-07 17:30:00", false, false, false, 0, 0, 0},
        {"invalid time keeps the date", "11-07-21  25:30PM       <DIR>          t", "t", 0,
         "2021-11-07 00:00:00", true, false, false, 0, 0, 0},
    });
}

// AS/400 (IBM i) listings: owner, size, date in any of three orders, time, object type, name;
// and members, listed with owner, type and name only.
TEST(ztFtpFileInfo, As400Lines) {
    ExpectParsedBy<TztAs400FileInfoParser>({
        {"directory object, month/day/year", "QSYS           77824 02/23/00 15:09:55 *DIR       /",
         "/", 77824, "2000-02-23 15:09:55", false, false, false, 0, 0, 0},
        {"file object is a folder, day/month/year",
         "QSYS            8192 31/12/99 11:46:37 *FILE      QGPL/QCLSRC", "QGPL/QCLSRC", 8192,
         "1999-12-31 11:46:37", true, false, false, 0, 0, 0},
        {"month/day/year recognised by the day", "QSYS 8192 12/31/99 11:46:37 *FILE LIB/SRC",
         "LIB/SRC", 8192, "1999-12-31 11:46:37", true, false, false, 0, 0, 0},
        {"year/month/day recognised by the year", "QSYS 8192 99/12/31 11:46:37 *FILE LIB/SRC",
         "LIB/SRC", 8192, "1999-12-31 11:46:37", true, false, false, 0, 0, 0},
        {"four-digit year first", "OWNER 100 2005/03/31 08:00:00 DIR folder", "folder", 100,
         "2005-03-31 08:00:00", true, false, false, 0, 0, 0},
        {"document folder type is no folder",
         "QDOC          233472 02/23/00 15:12:51 *FLR       /QDOC/", "/QDOC/", 233472,
         "2000-02-23 15:12:51", false, false, false, 0, 0, 0},
        {"owner starting with D, name with blanks kept untrimmed",
         "DOCS 8192 03/31/05 11:46:37 *STMF      file with blanks.txt  ", "file with blanks.txt  ",
         8192, "2005-03-31 11:46:37", false, false, false, 0, 0, 0},
        {"member without size and date",
         "QSYS                                    *MEM       "
         "QGPL/QCLSRC.FILE/ABC.MBR",
         "QGPL/QCLSRC.FILE/ABC.MBR", 0, "", false, false, false, 0, 0, 0},
        {"short file line is a folder", "QSYS *FILE QGPL", "QGPL", 0, "", true, false, false, 0, 0,
         0},
        {"invalid date gives no date, not a time alone", "QSYS 512 45/45/45 10:00:00 *STMF x", "x",
         512, "", false, false, false, 0, 0, 0},
    });
}

TEST(ztFtpFileInfo, LinesNoParserAccepts) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty line", ""},
        {"blanks only", "     "},
        {"total line", "total 24"},
        {"reply text", "226 Transfer complete"},
        {"Unix line cut after the group", "-rw-r--r-- 1 root root"},
        {"Unix line with an unknown month", "drwxr-xr-x 2 root root 4096 Foo 01 00:00 docs"},
        {"Unix line without name", "-rw-r--r-- 1 root root 3 Mar  5  2020"},
        {"Unix size beyond 64 bits",
         "-rw-r--r-- 1 root root 99999999999999999999 Dec 24  2025 huge"},
        {"Unix line with a leading blank", " -rw-r--r-- 1 root root 3 Mar  5  2020 x"},
        {"Unix block device (type b is not a Unix type here)",
         "brw-rw---- 1 root disk 8, 0 Oct  3 06:00 sda"},
        {"Unix date 31 February", "-rw-r--r-- 1 root root 3 Feb 31  2020 x"},
        {"Unix time 24:00", "-rw-r--r-- 1 root root 3 Feb  3 24:00 x"},
        {"MS-DOS date 13-40-99", "13-40-99  11:59PM       <DIR>          x"},
        {"MS-DOS date without separators", "123199  11:59PM       <DIR>          x"},
        {"MS-DOS line of three words", "12-31-99  11:59PM  x"},
        {"AS/400 line of two words", "QSYS *FILE"},
        {"AS/400 type not in the fifth word", "QSYS 77824 02/23/00 15:09:55 DIRX /"},
        {"control characters", "\x01\x02\x03 \x04 \x05 \x06 \x07 \x08"},
    };
    TztFtpFileInfo entry;
    for (const auto& [name, line] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FindParser(line, ListingTime), nullptr);
        entry.SetEntryName("stale");
        entry.SetIsFolder(true);
        entry.ParseListingLine(line, ListingTime);
        ExpectReset(entry);
    }
}

// Parsers asked directly leave an entry alone when a line has too few words for them.
TEST(ztFtpFileInfo, ParseLineWithTooFewWordsSetsNothing) {
    const TztMsDosFileInfoParser msDos;
    const TztUnixFileInfoParser unix;
    const TztAs400FileInfoParser as400;
    const std::vector<std::tuple<const char*, const TztFtpFileInfoParser*, std::string>> rows = {
        {"MS-DOS, three words", &msDos, "12-31-99  11:59PM <DIR>"},
        {"Unix, five words", &unix, "-rw-r--r-- 1 root root 3"},
        {"AS/400, two words", &as400, "QSYS *FILE"},
        {"any, empty", &unix, ""},
    };
    for (const auto& [name, parser, line] : rows) {
        SCOPED_TRACE(name);
        TztFtpFileInfo entry;
        entry.SetEntryName("kept");
        entry.SetByteCount(7);
        parser->ParseLine(entry, line, ListingTime);
        EXPECT_EQ(entry.EntryName(), "kept");
        EXPECT_EQ(entry.ByteCount(), 7);
        EXPECT_EQ(entry.Modified(), 0);
    }
}

TEST(ztFtpFileInfo, EntryIsResetForEachLine) {
    TztFtpFileInfo entry;
    entry.ParseListingLine("lrwxrwxrwx 1 root root 10 Dec 20 14:00 link -> recent.txt",
                           ListingTime);
    ASSERT_TRUE(entry.IsSymLink());
    entry.ParseListingLine("12-31-99  11:59PM       <DIR>          docs", ListingTime);
    ExpectEntry(entry, {"", "", "docs", 0, "1999-12-31 23:59:00", true, false, false, 0, 0, 0});
}

// Accepts lines that carry a marker, and marks the entry it fills.
class TProbeParser : public TztFtpFileInfoParser {
public:
    void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                   TztDateTime /*ANow*/) const override {
        AEntry.SetEntryName("probe: " + std::string(ALine));
    }
    bool AcceptsLine(std::string_view ALine, TztDateTime /*ANow*/) const override {
        return ALine.find("zt-probe-line") != std::string_view::npos;
    }
};

// The parsers are asked in the order they were registered, the built-in ones first; the
// first that accepts a line fills the entry. The probe stays registered for the rest of the
// process, so it accepts only lines with its marker.
TEST(ztFtpFileInfo, FirstRegisteredParserThatAcceptsWins) {
    RegisterParser(nullptr);
    auto probe = std::make_unique<TProbeParser>();
    const TztFtpFileInfoParser* registered = probe.get();
    RegisterParser(std::move(probe));

    TztFtpFileInfo entry;
    entry.ParseListingLine("zt-probe-line of no known format", ListingTime);
    EXPECT_EQ(FindParser("zt-probe-line of no known format", ListingTime), registered);
    EXPECT_EQ(entry.EntryName(), "probe: zt-probe-line of no known format");

    // Every built-in format still goes to its own parser, registered before the probe.
    const std::string msDos = "12-31-99  11:59PM       <DIR>          zt-probe-line";
    const std::string unix = "-rw-r--r-- 1 root root 3 Mar  5  2020 zt-probe-line";
    const std::string as400 = "QSYS 77824 02/23/00 15:09:55 *DIR zt-probe-line";
    EXPECT_NE(dynamic_cast<TztMsDosFileInfoParser*>(FindParser(msDos, ListingTime)), nullptr);
    EXPECT_NE(dynamic_cast<TztUnixFileInfoParser*>(FindParser(unix, ListingTime)), nullptr);
    EXPECT_NE(dynamic_cast<TztAs400FileInfoParser*>(FindParser(as400, ListingTime)), nullptr);
    entry.ParseListingLine(unix, ListingTime);
    EXPECT_EQ(entry.EntryName(), "zt-probe-line");
    EXPECT_EQ(entry.ByteCount(), 3);

    // A line that both the MS-DOS and the AS/400 parser accept goes to the MS-DOS parser,
    // registered before the AS/400 one.
    const std::string both = "12-31-99  *FILE  5  name";
    EXPECT_TRUE(TztMsDosFileInfoParser().AcceptsLine(both, ListingTime));
    EXPECT_TRUE(TztAs400FileInfoParser().AcceptsLine(both, ListingTime));
    EXPECT_NE(dynamic_cast<TztMsDosFileInfoParser*>(FindParser(both, ListingTime)), nullptr);
}

TEST(ztFtpFileInfo, ParseTimeOfDay) {
    const std::vector<std::tuple<const char*, std::string, std::string>> rows = {
        {"PM adds 12 hours", "11:59PM", "23:59:00"},
        {"12 AM is midnight", "12:15AM", "00:15:00"},
        {"12 PM is noon", "12:00PM", "12:00:00"},
        {"AM before noon", "01:02AM", "01:02:00"},
        {"seconds", "15:09:55", "15:09:55"},
        {"single-digit hour", "9:03", "09:03:00"},
        {"lower case and blanks", " 11:59 pm ", "23:59:00"},
        {"dots as separator", "1.02.03", "01:02:03"},
        {"13 PM stays 13", "13:00PM", "13:00:00"},
        {"hour 25", "25:00", ""},
        {"minute 60", "11:60PM", ""},
        {"empty", "", ""},
    };
    for (const auto& [name, text, expected] : rows) {
        SCOPED_TRACE(name);
        const TztDateTime time = TztFtpFileInfoParser::ParseTimeOfDay(text);
        EXPECT_EQ(time == 0 ? "" : Text(time + 1).substr(11), expected);
    }
}

TEST(ztFtpFileInfo, FindSeparator) {
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("12-31-99"), '-');
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("2005/03/31"), '/');
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("123199"), std::nullopt);
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator(""), std::nullopt);
}

TEST(ztFtpFileInfo, ParseMsDosDate) {
    const std::vector<std::tuple<const char*, std::string, std::string, std::string>> rows = {
        {"two-digit year after the window", "12-31-99", "11:59PM", "1999-12-31 23:59:00"},
        {"two-digit year at the window's end", "01-01-50", "", "2050-01-01 00:00:00"},
        {"two-digit year just after the window", "01-01-51", "", "1951-01-01 00:00:00"},
        {"four-digit leap day", "02-29-2024", "12:00PM", "2024-02-29 12:00:00"},
        {"slashes", "12/31/1999", "23:59", "1999-12-31 23:59:00"},
        {"29 February of a common year", "02-29-23", "", ""},
        {"no separator", "123199", "", ""},
        {"two numbers only", "12-31", "11:59PM", ""},
        {"month 0", "00-31-99", "", ""},
    };
    for (const auto& [name, date, time, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Text(TztMsDosFileInfoParser::ParseMsDosDate(date, time, ListingTime)), expected);
    }
}

TEST(ztFtpFileInfo, ParseAs400Date) {
    const std::vector<std::tuple<const char*, std::string, std::string>> rows = {
        {"day/month/year", "31/12/99", "1999-12-31 00:00:00"},
        {"month/day/year", "12/31/99", "1999-12-31 00:00:00"},
        {"year/month/day", "99/12/31", "1999-12-31 00:00:00"},
        {"ambiguous: day/month first", "05/06/07", "2007-06-05 00:00:00"},
        {"year 00", "02/23/00", "2000-02-23 00:00:00"},
        {"four-digit year first", "2005/03/31", "2005-03-31 00:00:00"},
        {"four-digit year last", "03/31/2005", "2005-03-31 00:00:00"},
        {"dots", "31.12.2024", "2024-12-31 00:00:00"},
        {"two numbers above 12", "32/13/99", ""},
        {"empty", "", ""},
    };
    for (const auto& [name, text, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Text(TztAs400FileInfoParser::ParseAs400Date(text, ListingTime)), expected);
    }
}

TEST(ztFtpFileInfo, MonthNumber) {
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("Jan"), 1);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("dec"), 12);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("MAY"), 5);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("7"), 7);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("Foo"), 0);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("January"), 0);
}

// A date listed with a time is this year's, or last year's when it lies after today.
TEST(ztFtpFileInfo, GuessYear) {
    const std::vector<std::tuple<const char*, TztDateTime, int, int, int>> rows = {
        {"earlier this month", At(2026, 12, 22, 4, 28), 1, 12, 2026},
        {"today", At(2026, 12, 22, 4, 28), 22, 12, 2026},
        {"tomorrow belongs to last year", At(2026, 12, 22), 23, 12, 2025},
        {"a later month belongs to last year", At(2026, 1, 3), 20, 12, 2025},
        {"an earlier month is this year's", At(2026, 7, 15), 5, 1, 2026},
        {"two days ahead in January", At(2026, 1, 3), 5, 1, 2025},
    };
    for (const auto& [name, now, day, month, year] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TztUnixFileInfoParser::GuessYear(day, month, now), year);
    }
}

TEST(ztFtpFileInfo, AccessSet) {
    TztFtpAccessSet rights;
    EXPECT_TRUE(rights.Empty());
    rights.Include(faExecute);
    EXPECT_TRUE(rights.Contains(faExecute));
    EXPECT_FALSE(rights.Contains(faRead));
    EXPECT_EQ(rights.Bits(), 4);
    EXPECT_EQ((TztFtpAccessSet{faRead, faWrite}).Bits(), 3);
    EXPECT_EQ((TztFtpAccessSet{faRead, faExecute}), (TztFtpAccessSet{faExecute, faRead}));
}

}  // namespace

/*
 * Checks how one line of an FTP directory listing becomes an entry with a name, size, date, kind
 * and access rights. Most tests walk a table of rows: a line goes into a reused entry, and the
 * getters are compared with what the row expects, under a trace that names the row. Listing lines
 * are matched to a parser by asking the registered ones in turn, while machine listing lines are
 * split into facts without that search. The reference time is passed in as a fixed value, so the
 * guessed years do not change with the day the tests run. The parser registry is shared by the
 * whole process, and what one test registers is still there for the tests after it.
 */
#include <ratewell/ftp/ztFtpFileInfo.h>

#include <ratewell/rtl/ztDateTime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Builds a date-time from calendar numbers by combining an encoded date with an encoded time. The
// numbers must form a real date and time, because value() throws on an empty result. The two
// listing moments are built with it before main starts, where such an exception would end the
// program instead of failing a test.
TztDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0) {
    return CombineDateTime(TryEncodeDate(AYear, AMonth, ADay).value(),
                           TryEncodeTime(AHour, AMinute, ASecond, 0).value());
}

// The moment the server listings below were taken (server and client clocks agree).
const TztDateTime ListingTime = At(2026, 12, 22, 4, 28);

// A date-time as "YYYY-MM-DD HH:MM:SS", "" for 0, so that a failing row shows a readable date.
std::string Text(TztDateTime AValue) {
    // Zero stands for no date throughout these tests, so it has to be caught before decoding.
    // Otherwise a missing date would be printed as some calendar day, and the rows that expect
    // empty text could not match.
    if (AValue == 0) {
        return {};
    }
    const TztDate date = DecodeDate(AValue);
    const TztTime time = DecodeTime(AValue);
    // The text takes 19 characters and a terminating zero, so 20 of the 32 bytes are used for a
    // four-digit year. snprintf is given the buffer's size and cuts longer output instead of
    // writing past the end.
    char buffer[32];
    // Fractions of a second are left out, so a comparison through this text is exact to the second
    // and no finer. A fact such as 20240229235959.123 is therefore expected as 23:59:59.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", date.Year, date.Month,
                  date.Day, time.Hour, time.Minute, time.Second);
    return buffer;
}

// The moment the lines of the faults below were listed.
const TztDateTime FaultListingTime = At(2026, 12, 25, 16, 54);

// Says which of the three built-in parsers has to claim a row's line. A further format also needs
// its own case in ParsedBy, or that function answers false and the rows of the format fail.
enum TFormat : std::uint8_t {
    fmUnix,
    fmMsDos,
    fmAs400
};

// Tells by dynamic_cast whether the parser found for a line is of the expected class. A null
// pointer, which FindParser returns when no parser accepts the line, casts to null and so gives
// false; the caller needs no check of its own.
bool ParsedBy(const TztFtpFileInfoParser* AParser, TFormat AFormat) {
    switch (AFormat) {
        case fmUnix:
            return dynamic_cast<const TztUnixFileInfoParser*>(AParser) != nullptr;
        case fmMsDos:
            return dynamic_cast<const TztMsDosFileInfoParser*>(AParser) != nullptr;
        case fmAs400:
            return dynamic_cast<const TztAs400FileInfoParser*>(AParser) != nullptr;
    }
    // Reached for a value outside the three enumerators. It turns an unhandled format into a
    // failing expectation.
    return false;
}

// Access bits: 1 read, 2 write, 4 execute. Kind defaults to what IsFolder and IsSymLink say.
// A row leaves out the flags that are false and the access bits that are none.
struct TEntryRow {
    // The order of the fields matters. The tables use designated initialisers, which must follow
    // the order of declaration, and EntryIsResetForEachLine fills a row by position. A field put
    // in the middle would shift the values of that positional row, perhaps without a compile
    // error.
    const char* Name;
    TFormat Format;
    // Held as a string and not as a pointer to characters, because some rows join their permission
    // text to a common ending at run time. A pointer into such a temporary would dangle once the
    // row was built.
    std::string Line;
    std::string EntryName;
    // Needs 64 bits: 5 GiB is 5368709120, already above the 32-bit range, and one row goes up to
    // 9223372036854775807, the largest signed 64-bit number.
    std::int64_t ByteCount;
    // Written in the form Text produces and compared as text. Empty means that the entry must have
    // no date, as for AS/400 lines in the short form.
    std::string Modified;
    bool IsFolder = false;
    bool IsSymLink = false;
    // Expected true where a complete permission text lets nobody write, as in -r--r--r-- or
    // ----------. One write bit anywhere clears it: --------w- is not protected. A permission text
    // too short to give rights, such as -rw on its own, does not count as protected either.
    bool WriteProtected = false;
    // The three sets use the bits named above, which run the other way round from the octal digits
    // of a Unix mode. The text rw-r--r-- gives 1 + 2 = 3 for the owner and 1 for the other two;
    // r-x gives 1 + 4 = 5, and rwx gives 7.
    int Owner = 0;
    int Group = 0;
    int Others = 0;
    std::string LinkTarget = {};
    // Set for devices, FIFOs and sockets, which are neither folder nor link and would otherwise be
    // expected as plain files.
    std::optional<TztFtpFileKind> Kind = {};
    // The reference time for guessing a year. Rows listed three days later must override it, or a
    // line of 25 December at 16:54 would be judged from 22 December.
    TztDateTime Now = ListingTime;
};

// Compares an entry from a listing line with its row. It does not read the row's Name, Format,
// Line or Now, so callers that have only an expected result may leave those blank. It does not
// look at Unreadable either; the tests that care check that themselves.
void ExpectEntry(const TztFtpFileInfo& AEntry, const TEntryRow& ARow) {
    EXPECT_EQ(AEntry.EntryName(), ARow.EntryName);
    EXPECT_EQ(AEntry.ByteCount(), ARow.ByteCount);
    // Both sides are compared as text, which hides rounding in the date-time number below a second
    // and makes a failure print two readable dates.
    EXPECT_EQ(Text(AEntry.Modified()), ARow.Modified);
    EXPECT_EQ(AEntry.IsFolder(), ARow.IsFolder);
    EXPECT_EQ(AEntry.IsSymLink(), ARow.IsSymLink);
    EXPECT_EQ(AEntry.WriteProtected(), ARow.WriteProtected);
    EXPECT_EQ(AEntry.OwnerAccess().Bits(), ARow.Owner);
    EXPECT_EQ(AEntry.GroupAccess().Bits(), ARow.Group);
    EXPECT_EQ(AEntry.OthersAccess().Bits(), ARow.Others);
    EXPECT_EQ(AEntry.LinkTarget(), ARow.LinkTarget);
    // Folder is tested before link and link before file, so a row that set both flags would be
    // expected as a folder. This is the fallback for the next line, where an explicit Kind takes
    // precedence.
    const TztFtpFileKind kind = ARow.IsFolder ? fkFolder : ARow.IsSymLink ? fkSymLink : fkFile;
    EXPECT_EQ(AEntry.Kind(), ARow.Kind.value_or(kind));
    // A listing line carries no time zone, so its time must not be marked as UTC, and it has no
    // facts to keep. These two checks make the function unsuitable for entries filled by
    // ParseFactsLine, which FactsLines compares field by field instead.
    EXPECT_FALSE(AEntry.ModifiedInUtc());
    EXPECT_TRUE(AEntry.Facts().empty());
}

// Expects the state of a new entry: empty name and target, size 0, no date, no rights, no facts,
// and the kind fkFile, which follows from both flags being false. Unreadable is left out on
// purpose of the check's scope, because a reset entry may have it set or not, depending on the
// line that was refused.
void ExpectReset(const TztFtpFileInfo& AEntry) {
    ExpectEntry(AEntry, {.Name = "",
                         .Format = fmUnix,
                         .Line = "",
                         .EntryName = "",
                         .ByteCount = 0,
                         .Modified = ""});
}

TEST(ztFtpFileInfo, NewEntryIsReset) {
    // Default initialisation must set every field that ExpectReset reads. The tests for refused
    // lines and for moved-from entries compare with this same state, so a change of a default
    // shows up here first.
    const TztFtpFileInfo entry;
    ExpectReset(entry);
}

// Every format's lines and what each parses to, one row per case. Lines of the servers are
// exactly as the Debian 12 servers send them, listed on 22 December 2026 at 04:28 (or, for
// the faults once found, on 25 December at 16:54): vsftpd pads the day with a zero and shows a
// year for every date in the future; pure-ftpd and proftpd pad it with a blank and show a
// time for any date in the future; owners appear as names or as numbers.
const std::vector<TEntryRow>& ListingRows() {
    // The common ending of the rows that vary only the permission text. It starts with the blank
    // that ends that text, so "-rwxr-sr-x" + rest is a complete line with size 1, name f and date
    // 5 January 2001. The year is written out, so these rows do not depend on the guessing of
    // years.
    const std::string rest = " 1 ftp ftp 1 Jan  5  2001 f";
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. A time in place of a year makes the result depend on Now: from 22 December
    // 2026, Jan 10 is 19 days ahead and becomes 2027, while Jul 01 is 174 days back and stays in
    // 2026. In Unix lines one blank after the time or year separates the name, and further blanks
    // belong to it. A device's major and minor numbers, as in "8, 0", take the place of the size,
    // which is then 0.
    static const std::vector<TEntryRow> Rows = {
        {.Name = "vsftpd: size above 4 GiB, year",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0        0        5368709120 Dec 24  2025 big.bin",
         .EntryName = "big.bin",
         .ByteCount = 5368709120,
         .Modified = "2025-12-24 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: folder, day 01, this month",
         .Format = fmUnix,
         .Line = "drwxr-xr-x    2 0        0            4096 Dec 01 00:00 docs",
         .EntryName = "docs",
         .ByteCount = 4096,
         .Modified = "2026-12-01 00:00:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 5,
         .Others = 5},
        {.Name = "vsftpd: far future with year",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0        0               3 Jun 01  2030 future-far.txt",
         .EntryName = "future-far.txt",
         .ByteCount = 3,
         .Modified = "2030-06-01 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: near future with year",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0        0               3 Jan 10  2027 future-near.txt",
         .EntryName = "future-near.txt",
         .ByteCount = 3,
         .Modified = "2027-01-10 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: later today with year",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 root     root            2 Dec 22  2026 tz-future.txt",
         .EntryName = "tz-future.txt",
         .ByteCount = 2,
         .Modified = "2026-12-22 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: symbolic link",
         .Format = fmUnix,
         .Line = "lrwxrwxrwx    1 0        0              10 Dec 20 14:00 link -> recent.txt",
         .EntryName = "link",
         .ByteCount = 10,
         .Modified = "2026-12-20 14:00:00",
         .IsSymLink = true,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .LinkTarget = "recent.txt"},
        {.Name = "vsftpd: name with blanks, half a year back",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0        0               3 Jul 01 00:01 name with  blanks.txt",
         .EntryName = "name with  blanks.txt",
         .ByteCount = 3,
         .Modified = "2026-07-01 00:01:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: character device",
         .Format = fmUnix,
         .Line = "crw-r--r--    1 0        0               0 Oct 03 06:00 null-dev",
         .EntryName = "null-dev",
         .ByteCount = 0,
         .Modified = "2026-10-03 06:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkCharDevice},
        {.Name = "vsftpd: numeric owner and group without names",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 12345    54321           2 Dec 21 01:02 numeric.txt",
         .EntryName = "numeric.txt",
         .ByteCount = 2,
         .Modified = "2026-12-21 01:02:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "vsftpd: set-user-id executable",
         .Format = fmUnix,
         .Line = "-rwsr-xr-x    1 root     root            2 Sep 09 09:09 suid",
         .EntryName = "suid",
         .ByteCount = 2,
         .Modified = "2026-09-09 09:09:00",
         .Owner = 3,
         .Group = 5,
         .Others = 5},
        {.Name = "vsftpd: old file with names",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 root     root            3 Mar 05  2020 old.txt",
         .EntryName = "old.txt",
         .ByteCount = 3,
         .Modified = "2020-03-05 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "pure-ftpd: year, day padded with a blank",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0          0                   3 Mar  5  2020 old.txt",
         .EntryName = "old.txt",
         .ByteCount = 3,
         .Modified = "2020-03-05 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "pure-ftpd: next month with time is next year's",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0          0                   3 Jan 10 09:15 future-near.txt",
         .EntryName = "future-near.txt",
         .ByteCount = 3,
         .Modified = "2027-01-10 09:15:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "pure-ftpd: next week with time is next year's",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0          0                   2 Jan  1 11:00 soon.txt",
         .EntryName = "soon.txt",
         .ByteCount = 2,
         .Modified = "2027-01-01 11:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "pure-ftpd: later today with time",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0          0                   2 Dec 22 07:30 tz-future.txt",
         .EntryName = "tz-future.txt",
         .ByteCount = 2,
         .Modified = "2026-12-22 07:30:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        // The file is dated June 2030; with a time instead of a year the June within half a
        // year of today is all that can be told.
        {.Name = "pure-ftpd: far future with time reads as the coming June",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 0          0                   3 Jun  1 12:00 future-far.txt",
         .EntryName = "future-far.txt",
         .ByteCount = 3,
         .Modified = "2027-06-01 12:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "pure-ftpd: the folder itself",
         .Format = fmUnix,
         .Line = "drwxr-xr-x    3 0          0                4096 Dec 22 04:28 .",
         .EntryName = ".",
         .ByteCount = 4096,
         .Modified = "2026-12-22 04:28:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 5,
         .Others = 5},
        {.Name = "proftpd: recent, names",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 root     root            3 Dec  5 10:30 recent.txt",
         .EntryName = "recent.txt",
         .ByteCount = 3,
         .Modified = "2026-12-05 10:30:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "proftpd: last month, a minute before midnight",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 root     root            3 Nov 15 23:59 recent2.txt",
         .EntryName = "recent2.txt",
         .ByteCount = 3,
         .Modified = "2026-11-15 23:59:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "proftpd: character device",
         .Format = fmUnix,
         .Line = "crw-r--r--   1 root     root            0 Oct  3 06:00 null-dev",
         .EntryName = "null-dev",
         .ByteCount = 0,
         .Modified = "2026-10-03 06:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkCharDevice},
        {.Name = "proftpd: symbolic link",
         .Format = fmUnix,
         .Line = "lrwxrwxrwx   1 root     root           10 Dec 20 14:00 link -> recent.txt",
         .EntryName = "link",
         .ByteCount = 10,
         .Modified = "2026-12-20 14:00:00",
         .IsSymLink = true,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .LinkTarget = "recent.txt"},
        {.Name = "GNU ls: device with major, minor in the size column",
         .Format = fmUnix,
         .Line = "crw-r--r-- 1 root  root        1, 3 Oct  3 06:00 null-dev",
         .EntryName = "null-dev",
         .ByteCount = 0,
         .Modified = "2026-10-03 06:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkCharDevice},
        {.Name = "GNU ls: device without group",
         .Format = fmUnix,
         .Line = "crw-rw-rw- 1 root 1, 5 Oct  3 06:00 zero",
         .EntryName = "zero",
         .ByteCount = 0,
         .Modified = "2026-10-03 06:00:00",
         .Owner = 3,
         .Group = 3,
         .Others = 3,
         .Kind = fkCharDevice},
        {.Name = "without group column: size found in the fourth word",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 ftp          1234 Jan  5 12:00 report.pdf",
         .EntryName = "report.pdf",
         .ByteCount = 1234,
         .Modified = "2027-01-05 12:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "without group column, with year",
         .Format = fmUnix,
         .Line = "drwxr-xr-x 3 ftp 512 May 17  2001 pub",
         .EntryName = "pub",
         .ByteCount = 512,
         .Modified = "2001-05-17 00:00:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 5,
         .Others = 5},
        {.Name = "link whose name and target have blanks",
         .Format = fmUnix,
         .Line = "lrwxrwxrwx 1 ftp ftp 20 Dec 20 14:00 my link -> /srv/target with blanks",
         .EntryName = "my link",
         .ByteCount = 20,
         .Modified = "2026-12-20 14:00:00",
         .IsSymLink = true,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .LinkTarget = "/srv/target with blanks"},
        {.Name = "arrow in the name of a file that is no link",
         .Format = fmUnix,
         .Line = "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 a -> b",
         .EntryName = "a -> b",
         .ByteCount = 5,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "largest 64-bit size",
         .Format = fmUnix,
         .Line = "-rw-r--r-- 1 ftp ftp 9223372036854775807 Jan  5  2001 huge",
         .EntryName = "huge",
         .ByteCount = 9223372036854775807,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "read-only file",
         .Format = fmUnix,
         .Line = "-r--r--r-- 1 ftp ftp 3 Mar  5  2020 readonly.txt",
         .EntryName = "readonly.txt",
         .ByteCount = 3,
         .Modified = "2020-03-05 00:00:00",
         .WriteProtected = true,
         .Owner = 1,
         .Group = 1,
         .Others = 1},
        {.Name = "month in capitals, type letter in upper case",
         .Format = fmUnix,
         .Line = "DRWXR-XR-X 2 FTP FTP 512 JAN 31 2001 UPPER",
         .EntryName = "UPPER",
         .ByteCount = 512,
         .Modified = "2001-01-31 00:00:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 5,
         .Others = 5},
        {.Name = "carriage return dropped, trailing blanks kept",
         .Format = fmUnix,
         .Line = "-rw-r--r-- 1 ftp ftp 7 Feb 28  2001 notes.txt  \r",
         .EntryName = "notes.txt  ",
         .ByteCount = 7,
         .Modified = "2001-02-28 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        // Faults once found in the servers' own lines: blanks at the ends of names, file
        // types other than file, folder and link, a group name with a blank, dates within
        // six months ahead, and where symbolic links point.
        {.Name = "vsftpd: blank at the start of a name",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 999      995             2 Dec 25 16:54  lead.txt",
         .EntryName = " lead.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "vsftpd: blanks at the end of a name",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 999      995             2 Dec 25 16:54 trail.txt  ",
         .EntryName = "trail.txt  ",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "pure-ftpd: blank at the start of a name",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 999        ratewell-f          2 Dec 25 16:54  lead.txt",
         .EntryName = " lead.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "vsftpd: block device",
         .Format = fmUnix,
         .Line = "brw-r--r--    1 999      995             0 Dec 25 16:54 blockdev",
         .EntryName = "blockdev",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkBlockDevice,
         .Now = FaultListingTime},
        {.Name = "proftpd: FIFO",
         .Format = fmUnix,
         .Line = "prw-r--r--   1 ratewell-ftp ratewell-ftp        0 Dec 25 16:54 fifo",
         .EntryName = "fifo",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkFifo,
         .Now = FaultListingTime},
        {.Name = "vsftpd: socket",
         .Format = fmUnix,
         .Line = "srwxr-xr-x    1 999      995             0 Dec 25 16:54 sock",
         .EntryName = "sock",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 7,
         .Group = 5,
         .Others = 5,
         .Kind = fkSocket,
         .Now = FaultListingTime},
        {.Name = "GNU ls: block device with major, minor",
         .Format = fmUnix,
         .Line = "brw-rw---- 1 root disk 8, 0 Oct  3 06:00 sda",
         .EntryName = "sda",
         .ByteCount = 0,
         .Modified = "2026-10-03 06:00:00",
         .Owner = 3,
         .Group = 3,
         .Kind = fkBlockDevice},
        {.Name = "proftpd: group name with a blank",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 ratewell-ftp ftp users        2 Dec 25 16:57 shared.txt",
         .EntryName = "shared.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:57:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "group name with a blank, device",
         .Format = fmUnix,
         .Line = "crw-r--r-- 1 root tty users 4, 1 Dec 25 16:57 tty1",
         .EntryName = "tty1",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:57:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Kind = fkCharDevice,
         .Now = FaultListingTime},
        {.Name = "proftpd: two months ahead with time is next year's",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 ratewell-ftp ratewell-ftp        2 Feb 25 16:54 future2m.txt",
         .EntryName = "future2m.txt",
         .ByteCount = 2,
         .Modified = "2027-02-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "proftpd: five months back with time is this year's",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 ratewell-ftp ratewell-ftp        2 Jul 25 16:54 past5m.txt",
         .EntryName = "past5m.txt",
         .ByteCount = 2,
         .Modified = "2026-07-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        // Dated August 2027: proftpd shows a time for any future date, and eight months ahead
        // cannot be told from four months back.
        {.Name = "proftpd: eight months ahead with time reads as four months back",
         .Format = fmUnix,
         .Line = "-rw-r--r--   1 ratewell-ftp ratewell-ftp        2 Aug 25 16:54 future8m.txt",
         .EntryName = "future8m.txt",
         .ByteCount = 2,
         .Modified = "2026-08-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        {.Name = "vsftpd: link and target with blanks",
         .Format = fmUnix,
         .Line =
             "lrwxrwxrwx    1 999      995            22 Dec 25 16:54 link to file -> target with "
             "blanks.txt",
         .EntryName = "link to file",
         .ByteCount = 22,
         .Modified = "2026-12-25 16:54:00",
         .IsSymLink = true,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .LinkTarget = "target with blanks.txt",
         .Now = FaultListingTime},
        {.Name = "vsftpd: name with semicolons and an equals sign",
         .Format = fmUnix,
         .Line = "-rw-r--r--    1 999      995             2 Dec 25 16:54 semi;colon; b=c.txt",
         .EntryName = "semi;colon; b=c.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .Now = FaultListingTime},
        // Only "x" grants execute: set-id and sticky letters in that place do not.
        {.Name = "set-user-id: s is not x",
         .Format = fmUnix,
         .Line = "-rwsr-xr-x" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 3,
         .Group = 5,
         .Others = 5},
        {.Name = "set-user-id without execute",
         .Format = fmUnix,
         .Line = "-rwSr--r--" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 3,
         .Group = 1,
         .Others = 1},
        {.Name = "set-group-id",
         .Format = fmUnix,
         .Line = "-rwxr-sr-x" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 7,
         .Group = 1,
         .Others = 5},
        {.Name = "sticky folder",
         .Format = fmUnix,
         .Line = "drwxrwxrwt" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 7,
         .Others = 3},
        {.Name = "sticky without execute",
         .Format = fmUnix,
         .Line = "drwxrwxrwT" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .IsFolder = true,
         .Owner = 7,
         .Group = 7,
         .Others = 3},
        {.Name = "no rights",
         .Format = fmUnix,
         .Line = "----------" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .WriteProtected = true},
        {.Name = "write for others only",
         .Format = fmUnix,
         .Line = "--------w-" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .Others = 2},
        // Nine characters: the others' rights have only two places left.
        {.Name = "permission text of nine characters",
         .Format = fmUnix,
         .Line = "-rwxrwxrw" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00",
         .Owner = 7,
         .Group = 7},
        {.Name = "short permission text gives no rights",
         .Format = fmUnix,
         .Line = "-rw" + rest,
         .EntryName = "f",
         .ByteCount = 1,
         .Modified = "2001-01-05 00:00:00"},
        // IIS and other servers in MS-DOS style: month-day-year with two or four digits, a
        // 12-hour time with AM or PM, and "<DIR>" or a size.
        {.Name = "folder, two-digit year before the window",
         .Format = fmMsDos,
         .Line = "12-31-99  11:59PM       <DIR>          docs",
         .EntryName = "docs",
         .ByteCount = 0,
         .Modified = "1999-12-31 23:59:00",
         .IsFolder = true},
        {.Name = "midnight hour AM, name with blanks",
         .Format = fmMsDos,
         .Line = "01-05-24  12:15AM                 1234 report 2024.pdf",
         .EntryName = "report 2024.pdf",
         .ByteCount = 1234,
         .Modified = "2024-01-05 00:15:00"},
        {.Name = "noon stays 12, size above 4 GiB",
         .Format = fmMsDos,
         .Line = "02-29-24  12:00PM           5368709120 big.iso",
         .EntryName = "big.iso",
         .ByteCount = 5368709120,
         .Modified = "2024-02-29 12:00:00"},
        {.Name = "four-digit year",
         .Format = fmMsDos,
         .Line = "10-23-2019  03:45PM                  512 four-digit.txt",
         .EntryName = "four-digit.txt",
         .ByteCount = 512,
         .Modified = "2019-10-23 15:45:00"},
        {.Name = "<dir> in lower case",
         .Format = fmMsDos,
         .Line = "06-15-98  09:03AM       <dir>          lower",
         .EntryName = "lower",
         .ByteCount = 0,
         .Modified = "1998-06-15 09:03:00",
         .IsFolder = true},
        {.Name = "24-hour time",
         .Format = fmMsDos,
         .Line = "11-07-21  17:30                    9 late.txt",
         .EntryName = "late.txt",
         .ByteCount = 9,
         .Modified = "2021-11-07 17:30:00"},
        {.Name = "size that is no number counts 0",
         .Format = fmMsDos,
         .Line = "11-07-21  05:30PM      1,234,567 sep.txt",
         .EntryName = "sep.txt",
         .ByteCount = 0,
         .Modified = "2021-11-07 17:30:00"},
        {.Name = "blank at the start of a file's name",
         .Format = fmMsDos,
         .Line = "01-05-24  12:15AM                 1234  lead.txt",
         .EntryName = " lead.txt",
         .ByteCount = 1234,
         .Modified = "2024-01-05 00:15:00"},
        {.Name = "blank at the start of a folder's name beyond the padding",
         .Format = fmMsDos,
         .Line = "12-31-99  11:59PM       <DIR>           lead",
         .EntryName = " lead",
         .ByteCount = 0,
         .Modified = "1999-12-31 23:59:00",
         .IsFolder = true},
        {.Name = "blanks at the end of a name",
         .Format = fmMsDos,
         .Line = "01-05-24  12:15AM                 1234 trail  ",
         .EntryName = "trail  ",
         .ByteCount = 1234,
         .Modified = "2024-01-05 00:15:00"},
        {.Name = "folder name after a single blank",
         .Format = fmMsDos,
         .Line = "12-31-99  11:59PM <DIR> docs",
         .EntryName = "docs",
         .ByteCount = 0,
         .Modified = "1999-12-31 23:59:00",
         .IsFolder = true},
        {.Name = "invalid time keeps the date",
         .Format = fmMsDos,
         .Line = "11-07-21  25:30PM       <DIR>          t",
         .EntryName = "t",
         .ByteCount = 0,
         .Modified = "2021-11-07 00:00:00",
         .IsFolder = true},
        // AS/400 (IBM i) listings: owner, size, date in any of three orders, time, object
        // type, name; and members, listed with owner, type and name only.
        {.Name = "directory object is a folder, month/day/year",
         .Format = fmAs400,
         .Line = "QSYS           77824 02/23/00 15:09:55 *DIR       /",
         .EntryName = "/",
         .ByteCount = 77824,
         .Modified = "2000-02-23 15:09:55",
         .IsFolder = true},
        {.Name = "file object is a folder, day/month/year",
         .Format = fmAs400,
         .Line = "QSYS            8192 31/12/99 11:46:37 *FILE      QGPL/QCLSRC",
         .EntryName = "QGPL/QCLSRC",
         .ByteCount = 8192,
         .Modified = "1999-12-31 11:46:37",
         .IsFolder = true},
        {.Name = "month/day/year recognised by the day",
         .Format = fmAs400,
         .Line = "QSYS 8192 12/31/99 11:46:37 *FILE LIB/SRC",
         .EntryName = "LIB/SRC",
         .ByteCount = 8192,
         .Modified = "1999-12-31 11:46:37",
         .IsFolder = true},
        {.Name = "year/month/day recognised by the year",
         .Format = fmAs400,
         .Line = "QSYS 8192 99/12/31 11:46:37 *FILE LIB/SRC",
         .EntryName = "LIB/SRC",
         .ByteCount = 8192,
         .Modified = "1999-12-31 11:46:37",
         .IsFolder = true},
        {.Name = "four-digit year first",
         .Format = fmAs400,
         .Line = "OWNER 100 2005/03/31 08:00:00 DIR folder",
         .EntryName = "folder",
         .ByteCount = 100,
         .Modified = "2005-03-31 08:00:00",
         .IsFolder = true},
        {.Name = "document folder without its trailing slash",
         .Format = fmAs400,
         .Line = "QDOC          233472 02/23/00 15:12:51 *FLR       /QDOC/",
         .EntryName = "/QDOC",
         .ByteCount = 233472,
         .Modified = "2000-02-23 15:12:51",
         .IsFolder = true},
        {.Name = "library without its trailing slash",
         .Format = fmAs400,
         .Line = "QSYS           12288 01/27/21 10:32:11 *LIB       /QSYS.LIB/QGPL.LIB/",
         .EntryName = "/QSYS.LIB/QGPL.LIB",
         .ByteCount = 12288,
         .Modified = "2021-01-27 10:32:11",
         .IsFolder = true},
        {.Name = "directory in the short form",
         .Format = fmAs400,
         .Line = "QSYS *DIR /home/user/",
         .EntryName = "/home/user",
         .ByteCount = 0,
         .Modified = "",
         .IsFolder = true},
        {.Name = "stream file keeps a trailing slash in its name",
         .Format = fmAs400,
         .Line = "QSYS 512 01/27/21 10:32:11 *STMF odd/",
         .EntryName = "odd/",
         .ByteCount = 512,
         .Modified = "2021-01-27 10:32:11"},
        {.Name = "owner starting with D, name with blanks kept untrimmed",
         .Format = fmAs400,
         .Line = "DOCS 8192 03/31/05 11:46:37 *STMF      file with blanks.txt  ",
         .EntryName = "file with blanks.txt  ",
         .ByteCount = 8192,
         .Modified = "2005-03-31 11:46:37"},
        {.Name = "member without size and date",
         .Format = fmAs400,
         .Line = "QSYS                                    *MEM       "
                 "QGPL/QCLSRC.FILE/ABC.MBR",
         .EntryName = "QGPL/QCLSRC.FILE/ABC.MBR",
         .ByteCount = 0,
         .Modified = ""},
        {.Name = "short file line is a folder",
         .Format = fmAs400,
         .Line = "QSYS *FILE QGPL",
         .EntryName = "QGPL",
         .ByteCount = 0,
         .Modified = "",
         .IsFolder = true},
        {.Name = "invalid date gives no date, not a time alone",
         .Format = fmAs400,
         .Line = "QSYS 512 45/45/45 10:00:00 *STMF x",
         .EntryName = "x",
         .ByteCount = 512,
         .Modified = ""},
    };
    return Rows;
}

TEST(ztFtpFileInfo, ListingLines) {
    // One entry serves all the rows, so each line must clear what the line before it set. A link
    // target or access right left over from an earlier row would fail the next row that expects
    // none.
    TztFtpFileInfo entry;
    for (const TEntryRow& row : ListingRows()) {
        // Adds the row's name to failures reported inside ExpectEntry, where the source position
        // is the same for every row.
        SCOPED_TRACE(row.Name);
        // Checked apart from the result, because a line may be accepted by more than one parser.
        // The row's own Now is passed to the search and to the parsing, so both judge the line
        // from the same moment.
        EXPECT_TRUE(ParsedBy(FindParser(row.Line, row.Now), row.Format));
        entry.ParseListingLine(row.Line, row.Now);
        ExpectEntry(entry, row);
        // Unreadable is kept for lines that were refused. Values that are merely unusable do not
        // set it: the MS-DOS size 1,234,567 counts as 0 and the AS/400 date 45/45/45 as no date,
        // yet both entries are readable.
        EXPECT_FALSE(entry.Unreadable());
    }
}

// As TEntryRow, a row leaves out what is empty, false or none.
struct TFactsRow {
    const char* Name;
    std::string Line;
    std::string EntryName;
    // Taken from the size fact. The folders of pure-ftpd send sizd=4096 instead, and these rows
    // expect 0 for them, so the two fact names must not be treated as one.
    std::int64_t ByteCount;
    // Also decides what ModifiedInUtc must answer: a row with a date expects UTC, and a row
    // without one expects false.
    std::string Modified;
    // Has no usable default, so the rows state it, and the expected folder and link flags are
    // derived from it. A type the server calls unknown is expected as fkOther, while a line
    // without a type fact counts as a file.
    TztFtpFileKind Kind;
    std::string LinkTarget = {};
    // Follows from the perm fact and not from the mode. The values r and rl offer no right to
    // change the file and give true; adfrw gives false, and so does a line that has no perm fact.
    bool WriteProtected = false;
    // Translated from the octal digits of the mode fact, whose bits run in the opposite order:
    // there read is 4, write 2 and execute 1. Mode 0644 has the digits 6, 4 and 4, which become 3,
    // 1 and 1; the digit 5 of 0755 is read and execute in both orders and stays 5.
    int Owner = 0;
    int Group = 0;
    int Others = 0;
    // Compared exactly as sent, upper or lower case included, since it serves as an identifier and
    // not as a number.
    std::string UniqueId = {};
    // True for the types cdir and pdir, the listed folder itself and its parent. Both are expected
    // to be of kind fkFolder too, so the kind alone cannot tell them from an ordinary subfolder.
    bool SelfOrParent = false;
};

// Machine listing lines as proftpd and pure-ftpd send them (MLSD, and MLST's line without its
// leading blank): facts in the server's order, names with blanks and ";", times in UTC.
TEST(ztFtpFileInfo, FactsLines) {
    // Two rows deserve attention when the rules change. Mode 4755 gives the owner 7, whereas the
    // text rws in a Unix listing gives 3, because the octal digit still shows the execute bit that
    // the letter s hides here. In the last row month 13, mode 9x and size -1 are each dropped on
    // their own: the entry stays readable and keeps its name and type.
    const std::vector<TFactsRow> rows = {
        {.Name = "proftpd: file with semicolons in its name",
         .Line = "modify=20261225165409;perm=adfrw;size=2;type=file;unique=FE00UA72482;"
                 "UNIX.group=995;UNIX.groupname=ratewell-ftp;UNIX.mode=0644;UNIX.owner=999;"
                 "UNIX.ownername=ratewell-ftp; semi;colon; b=c.txt",
         .EntryName = "semi;colon; b=c.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:09",
         .Kind = fkFile,
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .UniqueId = "FE00UA72482"},
        {.Name = "proftpd: the folder itself",
         .Line = "modify=20261225165409;perm=flcdmpe;type=cdir;unique=FE00UA72457;UNIX.group=995;"
                 "UNIX.groupname=ratewell-ftp;UNIX.mode=0755;UNIX.owner=999;"
                 "UNIX.ownername=ratewell-ftp; .",
         .EntryName = ".",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:09",
         .Kind = fkFolder,
         .Owner = 7,
         .Group = 5,
         .Others = 5,
         .UniqueId = "FE00UA72457",
         .SelfOrParent = true},
        {.Name = "proftpd: symbolic link without target",
         .Line = "modify=20261225165409;perm=adfrw;size=22;type=OS.unix=symlink;unique=FE00UA72567;"
                 "UNIX.group=995;UNIX.groupname=ratewell-ftp;UNIX.mode=0777;UNIX.owner=999;"
                 "UNIX.ownername=ratewell-ftp; link to file",
         .EntryName = "link to file",
         .ByteCount = 22,
         .Modified = "2026-12-25 16:54:09",
         .Kind = fkSymLink,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .UniqueId = "FE00UA72567"},
        {.Name = "pure-ftpd: blank at the start of a name",
         .Line = "type=file;size=2;modify=20261225165410;UNIX.mode=0644;UNIX.uid=999;UNIX.gid=995;"
                 "unique=fe00ga72574;  lead.txt",
         .EntryName = " lead.txt",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkFile,
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .UniqueId = "fe00ga72574"},
        {.Name = "pure-ftpd: blanks at the end of a name",
         .Line = "type=file;size=2;modify=20261225165410;UNIX.mode=0644;UNIX.uid=999;UNIX.gid=995;"
                 "unique=fe00ga72575; trail.txt  ",
         .EntryName = "trail.txt  ",
         .ByteCount = 2,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkFile,
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .UniqueId = "fe00ga72575"},
        {.Name = "pure-ftpd: parent folder",
         .Line =
             "type=pdir;sizd=4096;modify=20261225165410;UNIX.mode=0755;UNIX.uid=999;UNIX.gid=995;"
             "unique=fe00ga72558; ..",
         .EntryName = "..",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkFolder,
         .Owner = 7,
         .Group = 5,
         .Others = 5,
         .UniqueId = "fe00ga72558",
         .SelfOrParent = true},
        {.Name = "pure-ftpd: folder",
         .Line =
             "type=dir;sizd=4096;modify=20261225165410;UNIX.mode=0755;UNIX.uid=999;UNIX.gid=995;"
             "unique=fe00ga72582; folder",
         .EntryName = "folder",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkFolder,
         .Owner = 7,
         .Group = 5,
         .Others = 5,
         .UniqueId = "fe00ga72582"},
        {.Name = "pure-ftpd: FIFO of a type it does not name",
         .Line =
             "type=unknown;size=0;modify=20261225165410;UNIX.mode=0644;UNIX.uid=999;UNIX.gid=995;"
             "unique=fe00ga72579; fifo",
         .EntryName = "fifo",
         .ByteCount = 0,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkOther,
         .Owner = 3,
         .Group = 1,
         .Others = 1,
         .UniqueId = "fe00ga72579"},
        {.Name = "pure-ftpd: symbolic link with an empty target",
         .Line = "type=OS.unix=slink:;size=22;modify=20261225165410;UNIX.mode=0777;UNIX.uid=999;"
                 "UNIX.gid=995;unique=fe00ga72578; link to file",
         .EntryName = "link to file",
         .ByteCount = 22,
         .Modified = "2026-12-25 16:54:10",
         .Kind = fkSymLink,
         .Owner = 7,
         .Group = 7,
         .Others = 7,
         .UniqueId = "fe00ga72578"},
        {.Name = "link with its target, fractions of a second",
         .Line = "Type=OS.unix=slink:/srv/a b;Modify=20240229235959.123; link",
         .EntryName = "link",
         .ByteCount = 0,
         .Modified = "2024-02-29 23:59:59",
         .Kind = fkSymLink,
         .LinkTarget = "/srv/a b"},
        {.Name = "devices and special files named as RFC 3659 registers them",
         .Line = "type=OS.unix=blk-8/0;perm=r; sda",
         .EntryName = "sda",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkBlockDevice,
         .WriteProtected = true},
        {.Name = "character device",
         .Line = "type=OS.unix=chr-1/3; null",
         .EntryName = "null",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkCharDevice},
        {.Name = "read-only file: no right to change it",
         .Line = "type=file;perm=rl;size=5; ro",
         .EntryName = "ro",
         .ByteCount = 5,
         .Modified = "",
         .Kind = fkFile,
         .WriteProtected = true},
        {.Name = "set-user-id mode",
         .Line = "type=file;unix.mode=4755; suid",
         .EntryName = "suid",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkFile,
         .Owner = 7,
         .Group = 5,
         .Others = 5},
        {.Name = "no facts at all",
         .Line = " bare name",
         .EntryName = "bare name",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkFile},
        {.Name = "facts not ended by a semicolon",
         .Line = "type=dir size=0",
         .EntryName = "size=0",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkFolder},
        {.Name = "invalid date, mode and size are no values",
         .Line = "type=file;modify=20241331000000;unix.mode=9x;size=-1; x",
         .EntryName = "x",
         .ByteCount = 0,
         .Modified = "",
         .Kind = fkFile},
    };
    TztFtpFileInfo entry;
    for (const TFactsRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Puts in a name that no row expects, so a parse that failed to write the name cannot pass
        // on a value left by the row before.
        entry.SetEntryName("stale");
        // The rows expect the facts to end at the first semicolon followed by a blank. That lets
        // the target "/srv/a b" keep its blank, and a name such as "semi;colon; b=c.txt" keep its
        // semicolons. Where there is no such pair the first blank ends them: "type=dir size=0" is
        // a folder named "size=0". One blank is the separator, so of two blanks the second starts
        // the name.
        entry.ParseFactsLine(row.Line);
        EXPECT_EQ(entry.EntryName(), row.EntryName);
        EXPECT_EQ(entry.ByteCount(), row.ByteCount);
        EXPECT_EQ(Text(entry.Modified()), row.Modified);
        // The mark depends on a usable date and not on the presence of the fact:
        // modify=20241331000000 is there but has month 13, so neither a date nor the UTC mark may
        // be set.
        EXPECT_EQ(entry.ModifiedInUtc(), !row.Modified.empty());
        EXPECT_EQ(entry.Kind(), row.Kind);
        EXPECT_EQ(entry.IsFolder(), row.Kind == fkFolder);
        EXPECT_EQ(entry.IsSymLink(), row.Kind == fkSymLink);
        EXPECT_EQ(entry.LinkTarget(), row.LinkTarget);
        EXPECT_EQ(entry.WriteProtected(), row.WriteProtected);
        EXPECT_EQ(entry.OwnerAccess().Bits(), row.Owner);
        EXPECT_EQ(entry.GroupAccess().Bits(), row.Group);
        EXPECT_EQ(entry.OthersAccess().Bits(), row.Others);
        EXPECT_EQ(entry.UniqueId(), row.UniqueId);
        EXPECT_EQ(entry.IsSelfOrParent(), row.SelfOrParent);
        // Bad values in single facts do not make a line unreadable. A missing name does, as
        // FactsLinesWithoutName shows.
        EXPECT_FALSE(entry.Unreadable());
    }
}

// Every fact is kept as the server sent it, in its order; names are found in any case.
TEST(ztFtpFileInfo, FactsKeepTheServersOrder) {
    TztFtpFileInfo entry;
    // Mixes the forms a fact can take: a value, an empty value after the equals sign, and a name
    // with no equals sign at all. The spelling UNIX.mode is there to show that storing a fact
    // leaves its case alone although the lookup ignores it.
    entry.ParseFactsLine("type=file;size=2;UNIX.mode=0644;x.empty=;flag; n");
    // Facts with no value are kept with an empty one, whether or not the equals sign was sent, so
    // x.empty and flag look alike once stored. The comparison covers the order as well, since
    // vectors are equal only element by element.
    const std::vector<TztFtpFact> expected = {
        {"type", "file"}, {"size", "2"}, {"UNIX.mode", "0644"}, {"x.empty", ""}, {"flag", ""}};
    EXPECT_EQ(entry.Facts(), expected);
    EXPECT_EQ(entry.FactValue("unix.MODE"), "0644");
    EXPECT_EQ(entry.FactValue("x.empty"), "");
    // A fact that was not sent gives an empty optional, which differs from the empty text of a
    // fact sent without a value. Callers that treat both alike would lose that difference.
    EXPECT_EQ(entry.FactValue("missing"), std::nullopt);
}

TEST(ztFtpFileInfo, FactsLinesWithoutName) {
    // An empty line, facts with no blank after them, facts followed by the separating blank but
    // nothing more, and that blank alone. In all four nothing is left for a name, however good the
    // facts are.
    for (const char* line : {"", "type=file;size=2;", "type=file;size=2; ", " "}) {
        SCOPED_TRACE(line);
        TztFtpFileInfo entry;
        entry.SetEntryName("stale");
        entry.ParseFactsLine(line);
        // Asked separately because ExpectReset does not look at this flag.
        EXPECT_TRUE(entry.Unreadable());
        // The facts before the missing name must be discarded too: although type=file;size=2;
        // could be read, the size has to be 0 and the list of facts empty. A refused line
        // therefore cannot leave a half-filled entry.
        ExpectReset(entry);
    }
}

// A line that no parser reads leaves the entry reset; it is Unreadable unless it is no entry
// at all (blank, or the "total" line ls puts first).
TEST(ztFtpFileInfo, LinesNoParserAccepts) {
    // The last value of a row is the expected Unreadable. Near misses show how strict the formats
    // are: "total 24" is skipped quietly but "total x" is not, and a Unix size above 64 bits
    // refuses the whole line instead of counting as 0. Likewise 31 February and 24:00 refuse a
    // Unix line, while a bad time in an MS-DOS line with a valid date merely loses the time.
    const std::vector<std::tuple<const char*, std::string, bool>> rows = {
        {"empty line", "", false},
        {"blanks only", "     ", false},
        {"total line", "total 24", false},
        {"total line in capitals", "TOTAL 8", false},
        {"total without a number", "total x", true},
        {"reply text", "226 Transfer complete", true},
        {"Unix line cut after the group", "-rw-r--r-- 1 root root", true},
        {"Unix line with an unknown month", "drwxr-xr-x 2 root root 4096 Foo 01 00:00 docs", true},
        {"Unix line without name", "-rw-r--r-- 1 root root 3 Mar  5  2020", true},
        {"Unix size beyond 64 bits",
         "-rw-r--r-- 1 root root 99999999999999999999 Dec 24  2025 huge", true},
        {"Unix line with a leading blank", " -rw-r--r-- 1 root root 3 Mar  5  2020 x", true},
        {"Unix date 31 February", "-rw-r--r-- 1 root root 3 Feb 31  2020 x", true},
        {"Unix time 24:00", "-rw-r--r-- 1 root root 3 Feb  3 24:00 x", true},
        {"MS-DOS date 13-40-99", "13-40-99  11:59PM       <DIR>          x", true},
        {"MS-DOS date without separators", "123199  11:59PM       <DIR>          x", true},
        {"MS-DOS line of three words", "12-31-99  11:59PM  x", true},
        {"AS/400 line of two words", "QSYS *FILE", true},
        {"AS/400 type not in the fifth word", "QSYS 77824 02/23/00 15:09:55 DIRX /", true},
        {"control characters", "\x01\x02\x03 \x04 \x05 \x06 \x07 \x08", true},
    };
    TztFtpFileInfo entry;
    for (const auto& [name, line, unreadable] : rows) {
        SCOPED_TRACE(name);
        // Confirms that the line is refused in the search itself. Without this, an entry that a
        // parser had accepted and left empty could look the same as a refused line.
        EXPECT_EQ(FindParser(line, ListingTime), nullptr);
        // The name and the folder flag are filled beforehand so that the reset has something to
        // clear. Otherwise an implementation that simply returned on an unknown line would pass as
        // well.
        entry.SetEntryName("stale");
        entry.SetIsFolder(true);
        // Starts from the opposite of the expected value, so the parse has to write the flag in
        // both directions: set it for a damaged line, and clear it for a blank or total line.
        entry.SetUnreadable(!unreadable);
        entry.ParseListingLine(line, ListingTime);
        ExpectReset(entry);
        EXPECT_EQ(entry.Unreadable(), unreadable);
    }
}

// Parsers asked directly leave an entry alone when a line has too few words for them.
TEST(ztFtpFileInfo, ParseLineWithTooFewWordsSetsNothing) {
    // The parsers are local objects and the table holds plain pointers to them. They are declared
    // before the table and so outlive it.
    const TztMsDosFileInfoParser msDos;
    const TztUnixFileInfoParser unix;
    const TztAs400FileInfoParser as400;
    // The lines are one word or more short of what the parser needs. The MS-DOS one has date, time
    // and <DIR> but no name; the AS/400 one has owner and type but no name.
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
        // Name and size get values that differ from those of a new entry, so both an overwrite and
        // a reset would show. The date is left at 0 and must stay so, even for the MS-DOS line
        // that starts with a valid date.
        entry.SetByteCount(7);
        // Calls the parser without AcceptsLine and without the reset that ParseListingLine does.
        // ParseLine therefore has to check the number of words itself before it sets the first
        // field, or it would read past the words it has.
        parser->ParseLine(entry, line, ListingTime);
        EXPECT_EQ(entry.EntryName(), "kept");
        EXPECT_EQ(entry.ByteCount(), 7);
        EXPECT_EQ(entry.Modified(), 0);
    }
}

TEST(ztFtpFileInfo, EntryIsResetForEachLine) {
    TztFtpFileInfo entry;
    // The first line is a Unix link because it sets fields the MS-DOS line after it says nothing
    // about: the link flag, the target and the access rights.
    entry.ParseListingLine("lrwxrwxrwx 1 root root 10 Dec 20 14:00 link -> recent.txt",
                           ListingTime);
    // Stops the test if the first line was not read as a link, since the reset would then have
    // nothing to prove.
    ASSERT_TRUE(entry.IsSymLink());
    entry.ParseListingLine("12-31-99  11:59PM       <DIR>          docs", ListingTime);
    // Filled by position, in the order of TEntryRow: name, format, line, entry name, size, date,
    // the three flags and the three sets of rights. The zeros and the omitted link target are the
    // point of the check, as the line before had 7, 7, 7 and recent.txt.
    ExpectEntry(entry,
                {"", fmMsDos, "", "docs", 0, "1999-12-31 23:59:00", true, false, false, 0, 0, 0});
}

// std::vector moves elements into larger storage if their move constructor cannot throw, and
// otherwise copies them where a copy is possible. A member whose move may throw would quietly make
// long listings copy their strings again at each growth, so the build stops instead.
static_assert(std::is_nothrow_move_constructible_v<TztFtpFileInfo>,
              "a vector moves its entries when it grows");

// An entry is a value: a copy or a move carries every field, also a machine listing's facts;
// a copy is independent of its source, and a moved-from entry is left reset.
TEST(ztFtpFileInfo, EntriesCopyAndMoveAsValues) {
    // The two entries together use fields that either alone would leave at their defaults: one has
    // facts, a unique identifier, a UTC time and write protection, the other a link target and
    // access rights.
    TztFtpFileInfo facts;
    facts.ParseFactsLine("type=file;size=1234;modify=20261222042800.5;unique=8a1;perm=r; a b.txt");
    TztFtpFileInfo link;
    link.ParseListingLine("lrwxrwxrwx 1 root root 10 Dec 20 14:00 link -> recent.txt", ListingTime);
    // These three must hold before the copies are judged. Two entries left reset by a failed parse
    // would be equal to each other, and most comparisons below would then prove nothing.
    ASSERT_EQ(facts.ByteCount(), 1234);
    ASSERT_EQ(link.LinkTarget(), "recent.txt");
    ASSERT_FALSE(facts == link);

    TztFtpFileInfo copy(facts);
    // Equality of the whole entry is followed by single getters. A field missing from both the
    // copy and the comparison would go unnoticed by == alone.
    EXPECT_TRUE(copy == facts);
    EXPECT_EQ(copy.EntryName(), "a b.txt");
    EXPECT_EQ(copy.Facts(), facts.Facts());
    EXPECT_EQ(copy.UniqueId(), "8a1");
    EXPECT_TRUE(copy.ModifiedInUtc());
    EXPECT_TRUE(copy.WriteProtected());
    EXPECT_NE(&copy, &facts);
    // Changes the copy and then reads the source, which would show the new name if the two shared
    // their storage.
    copy.SetEntryName("changed");
    EXPECT_EQ(facts.EntryName(), "a b.txt") << "the copy is independent";

    // Assigns over an entry that still has facts. The result must have none, so assignment has to
    // replace the list and may not leave the old one standing when the source has none.
    copy = link;
    EXPECT_TRUE(copy == link);
    EXPECT_EQ(copy.Kind(), fkSymLink);
    EXPECT_TRUE(copy.Facts().empty());
    // The reference names the same object, so the next line assigns copy to itself. An assignment
    // that cleared its target before reading the source would lose the entry here.
    const TztFtpFileInfo& self = copy;
    copy = self;
    EXPECT_TRUE(copy == link) << "self-assignment keeps the entry";

    // A separate copy is moved from, because facts is still needed as the value to compare with.
    TztFtpFileInfo source(facts);
    TztFtpFileInfo moved(std::move(source));
    EXPECT_TRUE(moved == facts);
    // The standard library leaves its own moved-from strings valid but with unspecified contents.
    // The entry promises more, namely equality with a new one, so its move operations have to
    // reset the source explicitly.
    EXPECT_TRUE(source == TztFtpFileInfo());  // NOLINT(bugprone-use-after-move): defined state
    // Move assignment into an entry that was itself moved from: it must be usable as a target
    // again, and the value returns to where it started.
    source = std::move(moved);
    EXPECT_TRUE(source == facts);
    EXPECT_TRUE(moved == TztFtpFileInfo());  // NOLINT(bugprone-use-after-move)

    // The vector starts with facts and link, and the loop goes on in the same alternation: an even
    // i adds facts and an odd one link. Growing this far makes the vector replace its storage and
    // carry its entries along.
    std::vector<TztFtpFileInfo> entries{facts, link};
    for (int i = 0; i < 100; ++i) {
        entries.push_back(i % 2 == 0 ? facts : link);
    }
    // Inserting at the front shifts the entries already present, which uses assignment as well as
    // construction if the storage has room.
    entries.insert(entries.begin(), link);
    // 2 at the start, 100 from the loop and 1 inserted make 103. The test stops on another size,
    // because the accesses by index below would then read the wrong entries or none.
    ASSERT_EQ(entries.size(), 103U);
    EXPECT_TRUE(entries[0] == link);
    EXPECT_TRUE(entries[1] == facts);
    EXPECT_TRUE(entries[2] == link);
    // The last pass has i = 99, which is odd, so the final entry is a link.
    EXPECT_TRUE(entries.back() == link);
    // One facts entry from the start and 50 from the even values of i between 0 and 98 make 51.
    // The inserted entry is a link and does not count.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), facts), 51);
}

// Accepts lines that carry a marker, and marks the entry it fills.
class TProbeParser : public TztFtpFileInfoParser {
public:
    void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                   TztDateTime /*ANow*/) const override {
        // Keeps the whole line behind a prefix no server line in these tests has, so the name
        // alone shows which parser filled the entry. The view is turned into a string first, as
        // the concatenation needs one.
        AEntry.SetEntryName("probe: " + std::string(ALine));
    }
    bool AcceptsLine(std::string_view ALine, TztDateTime /*ANow*/) const override {
        // Finds the marker anywhere in the line, also inside a file name. That is how the lines of
        // the built-in formats below can be made acceptable to the probe as well, leaving the
        // order of registration to decide.
        return ALine.find("zt-probe-line") != std::string_view::npos;
    }
};

// The parsers are asked in the order they were registered, the built-in ones first; the
// first that accepts a line fills the entry. The probe stays registered for the rest of the
// process, so it accepts only lines with its marker.
TEST(ztFtpFileInfo, FirstRegisteredParserThatAcceptsWins) {
    // Registering null must leave the registry usable. The searches that follow ask the parsers
    // one after another, and a stored null pointer would be asked too.
    RegisterParser(nullptr);
    auto probe = std::make_unique<TProbeParser>();
    // Taken before the move, after which probe is null. The pointer serves to recognise the parser
    // later; ownership goes to the registry.
    const TztFtpFileInfoParser* registered = probe.get();
    RegisterParser(std::move(probe));

    TztFtpFileInfo entry;
    entry.ParseListingLine("zt-probe-line of no known format", ListingTime);
    // Compares addresses, which proves that this very object was found and not merely one of the
    // same class.
    EXPECT_EQ(FindParser("zt-probe-line of no known format", ListingTime), registered);
    EXPECT_EQ(entry.EntryName(), "probe: zt-probe-line of no known format");

    // Every built-in format still goes to its own parser, registered before the probe.
    const std::string msDos = "12-31-99  11:59PM       <DIR>          zt-probe-line";
    // Each of the three lines is complete in its own format and has the marker as its name. The
    // probe would accept them too, so a result from a built-in parser can come only from the order
    // of the search.
    const std::string unix = "-rw-r--r-- 1 root root 3 Mar  5  2020 zt-probe-line";
    const std::string as400 = "QSYS 77824 02/23/00 15:09:55 *DIR zt-probe-line";
    EXPECT_NE(dynamic_cast<TztMsDosFileInfoParser*>(FindParser(msDos, ListingTime)), nullptr);
    EXPECT_NE(dynamic_cast<TztUnixFileInfoParser*>(FindParser(unix, ListingTime)), nullptr);
    EXPECT_NE(dynamic_cast<TztAs400FileInfoParser*>(FindParser(as400, ListingTime)), nullptr);
    // Repeats the check through the call that fills an entry. The plain name without the "probe: "
    // prefix and the size 3 show that ParseListingLine follows the same order as FindParser.
    entry.ParseListingLine(unix, ListingTime);
    EXPECT_EQ(entry.EntryName(), "zt-probe-line");
    EXPECT_EQ(entry.ByteCount(), 3);

    // A line that both the MS-DOS and the AS/400 parser accept goes to the MS-DOS parser,
    // registered before the AS/400 one.
    const std::string both = "12-31-99  *FILE  5  name";
    // The two direct questions establish that the line is ambiguous. If either parser became
    // stricter, the final check would still pass but would no longer say anything about the order.
    EXPECT_TRUE(TztMsDosFileInfoParser().AcceptsLine(both, ListingTime));
    EXPECT_TRUE(TztAs400FileInfoParser().AcceptsLine(both, ListingTime));
    EXPECT_NE(dynamic_cast<TztMsDosFileInfoParser*>(FindParser(both, ListingTime)), nullptr);
}

TEST(ztFtpFileInfo, ParseTimeOfDay) {
    // An empty expectation means that the result is 0, which a text that is no time gives.
    // Midnight exactly would also be 0 and cannot be told from a failure by this function, so the
    // midnight row uses 12:15AM, expected as 00:15:00. For PM, 12 is added to hours below 12:
    // 11:59PM becomes 23:59, while 12:00PM and 13:00PM keep their hour.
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
        // A time of day is a fraction of a day. Adding 1 moves it to a whole day other than zero,
        // and substr(11) then drops the date and the blank after it, 10 + 1 characters, leaving
        // HH:MM:SS. A result of 0 is caught first so that it is not shown as 00:00:00.
        EXPECT_EQ(time == 0 ? "" : Text(time + 1).substr(11), expected);
    }
}

TEST(ztFtpFileInfo, FindSeparator) {
    // The separator is read from the text and not assumed, which is how one routine can serve
    // dates written with hyphens, slashes or dots. Text without one gives an empty optional, and
    // that is how a run of digits such as 123199 is told from a date.
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("12-31-99"), '-');
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("2005/03/31"), '/');
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator("123199"), std::nullopt);
    EXPECT_EQ(TztFtpFileInfoParser::FindSeparator(""), std::nullopt);
}

TEST(ztFtpFileInfo, ParseMsDosDate) {
    // Two-digit years change century between 50 and 51: the rows expect 2050 for the one and 1951
    // for the other. An empty time means midnight and is no error. A bad date gives 0 even when
    // the time is good, as for 12-31 with 11:59PM; a time without its day would otherwise pass for
    // a date-time close to day zero.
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
    // The order is worked out from the values. In 99/12/31 the first number is too large for a
    // day, so it is the year; in 12/31/99 the second is too large for a month, so the month comes
    // first. When both readings are possible the day is taken first, so 05/06/07 is 5 June 2007.
    // For 32/13/99 no order gives a valid date.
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
    // Names are matched without regard to case and have to be exactly three letters, which is why
    // January gives 0. A plain number is accepted as a month as well. Zero is no month, so a
    // caller can use it to refuse a line.
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("Jan"), 1);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("dec"), 12);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("MAY"), 5);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("7"), 7);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("Foo"), 0);
    EXPECT_EQ(TztUnixFileInfoParser::MonthNumber("January"), 0);
}

// A date listed with a time lies within half a year either side of today.
TEST(ztFtpFileInfo, GuessYear) {
    // The last three values are day, month and expected year. From 22 December 2026, 22 June 2027
    // is 182 days ahead and still counts as coming; 23 June would be 183 days ahead, while the one
    // of 2026 is 182 days back, so the past one is taken. With no leap year near, 29 February
    // still gets 2026, where that day does not exist, so the returned year is no promise that the
    // date can be encoded.
    const std::vector<std::tuple<const char*, TztDateTime, int, int, int>> rows = {
        {"earlier this month", At(2026, 12, 22, 4, 28), 1, 12, 2026},
        {"today", At(2026, 12, 22, 4, 28), 22, 12, 2026},
        {"tomorrow is this year's", At(2026, 12, 22), 23, 12, 2026},
        {"next month is next year's", At(2026, 12, 22), 10, 1, 2027},
        {"182 days ahead is next year's", At(2026, 12, 22), 22, 6, 2027},
        {"183 days ahead lies in the half year behind", At(2026, 12, 22), 23, 6, 2026},
        {"a day far ahead belongs to last year", At(2026, 1, 3), 20, 12, 2025},
        {"an earlier month over half a year ahead is this year's", At(2026, 7, 15), 5, 3, 2026},
        {"two days ahead in January", At(2026, 1, 3), 5, 1, 2026},
        {"29 February of the coming leap year", At(2027, 12, 1), 29, 2, 2028},
        {"29 February with no leap year near", At(2026, 12, 1), 29, 2, 2026},
    };
    for (const auto& [name, now, day, month, year] : rows) {
        SCOPED_TRACE(name);
        // The day comes before the month in the arguments, the reverse of At, which takes year,
        // month and day. Both are plain integers, so the compiler would accept them swapped.
        EXPECT_EQ(TztUnixFileInfoParser::GuessYear(day, month, now), year);
    }
}

TEST(ztFtpFileInfo, AccessSet) {
    // A default-constructed set has no rights, which is what entries without permission text rely
    // on when the tables expect 0.
    TztFtpAccessSet rights;
    EXPECT_TRUE(rights.Empty());
    rights.Include(faExecute);
    EXPECT_TRUE(rights.Contains(faExecute));
    EXPECT_FALSE(rights.Contains(faRead));
    // These numbers are what the tables above write for the owner, the group and the others, so a
    // change of the bit values would break their rows too. Execute alone is 4, and read with write
    // is 1 + 2 = 3.
    EXPECT_EQ(rights.Bits(), 4);
    EXPECT_EQ((TztFtpAccessSet{faRead, faWrite}).Bits(), 3);
    // Equality depends on which rights are present and not on the order in which they were listed.
    EXPECT_EQ((TztFtpAccessSet{faRead, faExecute}), (TztFtpAccessSet{faExecute, faRead}));
}

}  // namespace

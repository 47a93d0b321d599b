// ztFtpFileInfo: one line of an FTP LIST reply turned into a directory entry. Servers format
// these lines in different ways; the first parser of a process-wide list (MS-DOS, Unix and
// AS/400 style, in this order, then any registered later) that accepts a line fills the entry.
// A line of a machine listing (MLSD, MLST) fills the same entry from its facts.
#pragma once

#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/rtl/ztObject.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One access right of a listed file.
enum TztFtpAccess : std::uint8_t {
    faRead,
    faWrite,
    faExecute
};

/// A set of access rights; as bits 1 read, 2 write, 4 execute.
class TztFtpAccessSet {
public:
    constexpr TztFtpAccessSet() = default;
    /// The set of ARights.
    constexpr TztFtpAccessSet(std::initializer_list<TztFtpAccess> ARights) {
        for (const TztFtpAccess right : ARights) {
            Include(right);
        }
    }

    /// ARight is in the set.
    constexpr bool Contains(TztFtpAccess ARight) const { return (FBits & Bit(ARight)) != 0; }
    /// Adds ARight.
    constexpr void Include(TztFtpAccess ARight) { FBits |= Bit(ARight); }
    /// No right is in the set.
    constexpr bool Empty() const { return FBits == 0; }
    /// The set as bits: 1 read, 2 write, 4 execute.
    constexpr std::uint8_t Bits() const { return FBits; }
    /// The same rights.
    constexpr bool operator==(const TztFtpAccessSet&) const = default;

private:
    static constexpr std::uint8_t Bit(TztFtpAccess ARight) {
        return static_cast<std::uint8_t>(1U << ARight);
    }

    std::uint8_t FBits = 0;
};

/// What kind of object an entry is. Besides files, folders and links, Unix listings show
/// devices, FIFOs and sockets (type letters c, b, p, s); fkOther is a kind the listing names
/// but that is none of these (MLSD's "unknown").
enum TztFtpFileKind : std::uint8_t {
    fkFile,
    fkFolder,
    fkSymLink,
    fkCharDevice,
    fkBlockDevice,
    fkFifo,
    fkSocket,
    fkOther
};

/// One fact of a machine listing line ("size=1234"): the name as the server spells it, and
/// the value.
struct TztFtpFact {
    std::string Name;   ///< the fact's name as the server spells it
    std::string Value;  ///< the text after "="
    /// The same name and value.
    bool operator==(const TztFtpFact&) const = default;
};

/// One directory entry as a listing line describes it. A new object starts reset; it may
/// parse any number of lines, each parse starting from a reset entry. An entry is a value:
/// copies and moves carry every field (a moved-from entry is left reset), so entries go into
/// standard containers; the copy is a new object of its own, as the root class has it.
class TztFtpFileInfo : public TztObject {
public:
    TztFtpFileInfo() = default;
    ~TztFtpFileInfo() override = default;
    /// A new entry with ASource's fields.
    TztFtpFileInfo(const TztFtpFileInfo& ASource) : TztObject(), FFields(ASource.FFields) {}
    /// A new entry with ASource's fields; ASource is left reset.
    TztFtpFileInfo(TztFtpFileInfo&& ASource) noexcept
        : TztObject(), FFields(std::exchange(ASource.FFields, {})) {}
    /// Takes ASource's fields.
    TztFtpFileInfo& operator=(const TztFtpFileInfo& ASource);
    /// Takes ASource's fields; ASource is left reset.
    TztFtpFileInfo& operator=(TztFtpFileInfo&& ASource) noexcept;
    /// Every field equal.
    bool operator==(const TztFtpFileInfo& AOther) const { return FFields == AOther.FFields; }

    /// Unix listings: the permission text has no write right at all.
    bool WriteProtected() const { return FFields.WriteProtected; }
    void SetWriteProtected(bool AValue) { FFields.WriteProtected = AValue; }
    /// The entry is a folder.
    bool IsFolder() const { return FFields.IsFolder; }
    void SetIsFolder(bool AValue) { FFields.IsFolder = AValue; }
    /// Size in bytes as the line gives it (a Unix listing gives a folder its size on disk); 0
    /// for MS-DOS folders, devices and lines without a size.
    std::int64_t ByteCount() const { return FFields.ByteCount; }
    void SetByteCount(std::int64_t AValue) { FFields.ByteCount = AValue; }
    /// Empty when no parser understood the line.
    const std::string& EntryName() const { return FFields.EntryName; }
    void SetEntryName(std::string AValue) { FFields.EntryName = std::move(AValue); }
    /// The name in the bytes the server listed it with, before any character-set translation:
    /// what names the entry to the server again (TztFtp::RawFileNames) and on a local disk.
    /// A parse sets it to EntryName; TztFtp's listings set it to the line's own bytes where
    /// the listing's character set changed them (a Latin-1 "caf\xe9" under UTF-8).
    const std::string& RawName() const { return FFields.RawName; }
    void SetRawName(std::string AValue) { FFields.RawName = std::move(AValue); }
    /// The last change as the listing gives it: the server's local time in LIST lines, UTC
    /// where ModifiedInUtc; 0 when the line gives no valid date.
    TztDateTime Modified() const { return FFields.Modified; }
    void SetModified(TztDateTime AValue) { FFields.Modified = AValue; }
    /// The entry is a symbolic link.
    bool IsSymLink() const { return FFields.IsSymLink; }
    void SetIsSymLink(bool AValue) { FFields.IsSymLink = AValue; }
    /// The owner's rights, as a Unix listing's permission text gives them.
    TztFtpAccessSet OwnerAccess() const { return FFields.OwnerAccess; }
    void SetOwnerAccess(TztFtpAccessSet AValue) { FFields.OwnerAccess = AValue; }
    /// Everybody else's rights.
    TztFtpAccessSet OthersAccess() const { return FFields.OthersAccess; }
    void SetOthersAccess(TztFtpAccessSet AValue) { FFields.OthersAccess = AValue; }
    /// The group's rights.
    TztFtpAccessSet GroupAccess() const { return FFields.GroupAccess; }
    void SetGroupAccess(TztFtpAccessSet AValue) { FFields.GroupAccess = AValue; }

    // Fields beyond the classic ones, which listings give and a user needs.

    /// The kind of object; IsFolder and IsSymLink agree with it after a parse.
    TztFtpFileKind Kind() const { return FFields.Kind; }
    void SetKind(TztFtpFileKind AValue) { FFields.Kind = AValue; }
    /// Where a symbolic link points, as the listing names it ("name -> target"); empty for
    /// other entries and when the listing does not say.
    const std::string& LinkTarget() const { return FFields.LinkTarget; }
    void SetLinkTarget(std::string AValue) { FFields.LinkTarget = std::move(AValue); }
    /// Modified is a UTC date-time (a machine listing's "modify" fact), not the server's
    /// local time that LIST lines show.
    bool ModifiedInUtc() const { return FFields.ModifiedInUtc; }
    void SetModifiedInUtc(bool AValue) { FFields.ModifiedInUtc = AValue; }
    /// The server's identifier of the object (the "unique" fact); empty when not given.
    const std::string& UniqueId() const { return FFields.UniqueId; }
    void SetUniqueId(std::string AValue) { FFields.UniqueId = std::move(AValue); }
    /// A machine listing line's facts in the server's order; empty for LIST lines.
    const std::vector<TztFtpFact>& Facts() const { return FFields.Facts; }
    void SetFacts(std::vector<TztFtpFact> AValue) { FFields.Facts = std::move(AValue); }
    /// The value of the fact named AName (in any case), or none.
    std::optional<std::string> FactValue(std::string_view AName) const;
    /// No parser could read the line, and it is neither blank nor a listing's "total" line:
    /// the line describes something this entry cannot show, and the caller should see it.
    bool Unreadable() const { return FFields.Unreadable; }
    void SetUnreadable(bool AValue) { FFields.Unreadable = AValue; }
    /// The entry is the listed folder itself or its parent: a machine listing's "cdir" or
    /// "pdir", or a folder named "." or "..".
    bool IsSelfOrParent() const;

    /// Clears every field: false, 0, empty, fkFile.
    void Reset();
    /// Resets the entry, then lets the first registered parser that accepts ALine fill it;
    /// when none accepts it the entry stays reset, and is Unreadable unless the line is blank
    /// or a "total" line. ANow is the local date-time that dates without a year or century
    /// are placed relative to. Never throws for any line.
    void ParseListingLine(std::string_view ALine, TztDateTime ANow);
    /// The same, relative to the current local date-time.
    void ParseListingLine(std::string_view ALine);
    /// Resets the entry and fills it from a line of an MLSD listing ("fact=value;...; name";
    /// the name is everything after the blank that ends the facts, blanks and ";" included):
    /// type, size, modify (UTC), perm (no right to change anything: WriteProtected),
    /// unix.mode (the three access sets) and unique; every fact is kept in Facts. A line
    /// without a name is Unreadable. Never throws.
    void ParseFactsLine(std::string_view ALine);

private:
    // The entry's value, apart from the object identity of the TztObject base: copying an
    // entry copies exactly this.
    struct TFields {
        bool WriteProtected = false;
        bool IsFolder = false;
        std::int64_t ByteCount = 0;
        std::string EntryName;
        std::string RawName;
        TztDateTime Modified = 0;
        bool IsSymLink = false;
        TztFtpAccessSet OwnerAccess;
        TztFtpAccessSet OthersAccess;
        TztFtpAccessSet GroupAccess;
        TztFtpFileKind Kind = fkFile;
        std::string LinkTarget;
        bool ModifiedInUtc = false;
        std::string UniqueId;
        std::vector<TztFtpFact> Facts;
        bool Unreadable = false;
        bool operator==(const TFields&) const = default;
    };

    TFields FFields;
};

/// A listing format. Parsers hold no state: one object serves every line. ANow is the local
/// date-time that dates without a year or century are placed relative to.
class TztFtpFileInfoParser : public TztObject {
public:
    /// Fills the fields of AEntry that ALine gives (the entry is not reset first).
    virtual void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                           TztDateTime ANow) const = 0;
    /// True when ALine is in this parser's format.
    virtual bool AcceptsLine(std::string_view ALine, TztDateTime ANow) const = 0;

    /// The first character of AText that is not a digit, or none.
    static std::optional<char> FindSeparator(std::string_view AText);
    /// A time of day such as "23:59", "11:59PM", "12:15AM" or "15:09:55" as a fraction of a
    /// day; 0 when it is no valid time.
    static TztDateTime ParseTimeOfDay(std::string_view AText);
};

/// Lines such as "12-31-99  11:59PM  <DIR>  name" or "01-05-2024  09:03AM  1234 name".
class TztMsDosFileInfoParser : public TztFtpFileInfoParser {
public:
    void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine, TztDateTime ANow) const override;
    bool AcceptsLine(std::string_view ALine, TztDateTime ANow) const override;

    /// Month-day-year (two-digit years placed by the century window) plus the time of day;
    /// 0 when the date is not valid.
    static TztDateTime ParseMsDosDate(std::string_view ADate, std::string_view ATime,
                                      TztDateTime ANow);
};

/// Lines of ls -l: permissions, links, owner, group (optional, may hold blanks), size (or a
/// device's "major, minor"), month, day, a year or a time, and the name, which begins one
/// blank after the year or time and keeps any blanks at its ends ("name -> target" for links).
class TztUnixFileInfoParser : public TztFtpFileInfoParser {
public:
    void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine, TztDateTime ANow) const override;
    bool AcceptsLine(std::string_view ALine, TztDateTime ANow) const override;

    /// 1 to 12 for "Jan" to "Dec" in any case; otherwise the text as a number (0 if none).
    static int MonthNumber(std::string_view AText);
    /// The year of a date listed with a time instead of a year: the latest of next year, this
    /// year and last year (of ANow) in which the day is valid and at most 182 days after
    /// ANow's day. ls shows the time for dates within six months either side of now (and
    /// pure-ftpd and proftpd for any date in the future); the current year when no year fits.
    static int GuessYear(int ADay, int AMonth, TztDateTime ANow);
};

/// Lines such as "QSYS  77824 02/23/00 15:09:55 *DIR  /" or "QSYS  *MEM  LIB/FILE.MBR". The
/// folder types *FILE, *DIR, *FLR, *LIB and DIR make a folder, whose name loses the trailing
/// "/" the server adds.
class TztAs400FileInfoParser : public TztFtpFileInfoParser {
public:
    void ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine, TztDateTime ANow) const override;
    bool AcceptsLine(std::string_view ALine, TztDateTime ANow) const override;

    /// Day/month/year, month/day/year (second number above 12) or year/month/day (first
    /// number 32 or more); two-digit years placed by the century window; 0 when not valid.
    static TztDateTime ParseAs400Date(std::string_view AText, TztDateTime ANow);
};

/// Appends AParser to the process-wide parser list, which owns it from then on (a null
/// parser is ignored).
void RegisterParser(std::unique_ptr<TztFtpFileInfoParser> AParser);
/// The first registered parser that accepts ALine, or null (always for an empty line). The
/// parser stays the list's.
TztFtpFileInfoParser* FindParser(std::string_view ALine, TztDateTime ANow);
/// FindParser(ALine, ANow) with the current time.
TztFtpFileInfoParser* FindParser(std::string_view ALine);

#include <ratewell/ftp/ztFtpFileInfo.h>

#include <ratewell/ftp/ztFtpUtils.h>

#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztUtils.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

const TztCharSet BlankSet(" ");
constexpr std::size_t MaxAs400NameCharacters = 10000;
// A date listed with a time lies within six months either side of now (up to 182.6 days:
// ls), and with pure-ftpd and proftpd anywhere in the future. A day at most this far ahead of
// today is taken as a future date; one further ahead lies in the past, in the year before.
constexpr int MaxDaysAhead = 182;
constexpr std::string_view LinkArrow = " -> ";
// Owner and group names with blanks push the size column right by one word per blank; a few
// are looked past, so that a long line of words costs no more than a short one.
constexpr int MaxNameBlanks = 4;
// IIS pads "<DIR>" to the width of the size column: the name begins after at most this many
// blanks, so blanks at the start of a name beyond them are the name's own.
constexpr std::size_t MsDosFolderPadding = 10;

TztCharSet SeparatorSet(std::optional<char> ASeparator) {
    return ASeparator ? TztCharSet(std::string_view(&*ASeparator, 1)) : TztCharSet();
}

std::string Word(int AN, std::string_view AText, const TztCharSet& ADelimiters = BlankSet) {
    return Trim(WordAt(AN, AText, ADelimiters));
}

// The text from the n-th word to the end, or empty when there is no such word.
std::string_view FromWord(int AN, std::string_view AText) {
    const std::size_t start = WordStart(AN, AText, BlankSet);
    return start == 0 ? std::string_view() : AText.substr(start - 1);
}

// The position just after the n-th word, or 0 when there is no such word.
std::size_t WordEnd(int AN, std::string_view AText) {
    const std::size_t start = WordStart(AN, AText, BlankSet);
    if (start == 0) {
        return 0;
    }
    const std::size_t end = AText.find(' ', start - 1);
    return end == std::string_view::npos ? AText.size() : end;
}

// A name runs to the end of the line: blanks at its ends are part of it; only the line's
// ending is not.
std::string_view WithoutLineEnding(std::string_view AText) {
    while (!AText.empty() && (AText.back() == '\r' || AText.back() == '\n')) {
        AText.remove_suffix(1);
    }
    return AText;
}

// What follows ASkip blanks at most after APosition, to the end of the line; empty when only
// blanks follow.
std::string_view NameAfter(std::string_view ALine, std::size_t APosition, std::size_t ASkip) {
    std::string_view rest = WithoutLineEnding(ALine.substr(std::min(APosition, ALine.size())));
    for (std::size_t i = 0; i < ASkip && !rest.empty() && rest.front() == ' '; ++i) {
        rest.remove_prefix(1);
    }
    return rest.find_first_not_of(' ') == std::string_view::npos ? std::string_view() : rest;
}

bool IsDigit(char AChar) {
    return AChar >= '0' && AChar <= '9';
}

// Plain decimal digits, without sign; none for anything else and for values beyond 64 bits.
std::optional<std::int64_t> UnsignedNumber(std::string_view AText) {
    if (AText.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : AText) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// A decimal number with an optional sign that fits 32 bits, else ADefault.
int NumberOr(std::string_view AText, int ADefault) {
    const bool negative = !AText.empty() && AText.front() == '-';
    if (!AText.empty() && (AText.front() == '-' || AText.front() == '+')) {
        AText.remove_prefix(1);
    }
    const std::optional<std::int64_t> value = UnsignedNumber(AText);
    if (!value || *value > std::numeric_limits<int>::max()) {
        return ADefault;
    }
    return static_cast<int>(negative ? -*value : *value);
}

// "rwx" in the first, second and third place, in either case. Only "x" grants execute: a
// set-id or sticky letter in that place does not.
TztFtpAccessSet AccessFromText(std::string_view AText) {
    TztFtpAccessSet rights;
    if (AText.size() < 3) {
        return rights;
    }
    if (AText[0] == 'r' || AText[0] == 'R') {
        rights.Include(faRead);
    }
    if (AText[1] == 'w' || AText[1] == 'W') {
        rights.Include(faWrite);
    }
    if (AText[2] == 'x' || AText[2] == 'X') {
        rights.Include(faExecute);
    }
    return rights;
}

int CurrentYear(TztDateTime ANow) {
    return DecodeDate(ANow).Year;
}

// At most ACount characters of UTF-8 text, never ending inside a character.
std::string FirstCharacters(std::string_view AText, std::size_t ACount) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if ((static_cast<unsigned char>(AText[i]) & 0xC0) != 0x80) {
            if (characters == ACount) {
                return std::string(AText.substr(0, i));
            }
            ++characters;
        }
    }
    return std::string(AText);
}

// The object types that hold other objects: files of members, directories, document
// folders and libraries.
bool IsFolderType(std::string_view AType) {
    return AType == "*FILE" || AType == "DIR" || AType == "*DIR" || AType == "*FLR" ||
           AType == "*LIB";
}

// The name of an AS/400 folder without the "/" the server puts after it ("/QDOC/"); the root
// "/" stays.
std::string As400Name(std::string_view AName, bool AFolder) {
    std::string name = FirstCharacters(AName, MaxAs400NameCharacters);
    if (AFolder && name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

bool IsAs400Type(std::string_view AType) {
    return (!AType.empty() && AType.front() == '*') || AType == "DIR";
}

// The kind a Unix type letter (in either case) stands for; none for a letter ls does not use.
std::optional<TztFtpFileKind> UnixKind(char ALetter) {
    switch (ALetter) {
        case '-':
            return fkFile;
        case 'd':
        case 'D':
            return fkFolder;
        case 'l':
        case 'L':
            return fkSymLink;
        case 'c':
        case 'C':
            return fkCharDevice;
        case 'b':
        case 'B':
            return fkBlockDevice;
        case 'p':
        case 'P':
            return fkFifo;
        case 's':
        case 'S':
            return fkSocket;
        default:
            return std::nullopt;
    }
}

// "8," of a device's "8, 0" in the size column.
bool IsDeviceMajor(std::string_view AWord) {
    return !AWord.empty() && AWord.back() == ',';
}

// Lines of a listing that describe no entry: blank lines and the "total 24" that ls puts first.
bool IsNoEntryLine(std::string_view ALine) {
    const int words = CountWords(ALine, BlankSet);
    return WithoutLineEnding(ALine).find_first_not_of(' ') == std::string_view::npos ||
           (words == 2 && SameText(Word(1, ALine), "total") &&
            UnsignedNumber(Word(2, ALine)).has_value());
}

void SetAs400Object(TztFtpFileInfo& AEntry, std::string_view AType, std::string_view AName) {
    const bool folder = IsFolderType(AType);
    AEntry.SetIsFolder(folder);
    AEntry.SetKind(folder ? fkFolder : fkFile);
    AEntry.SetEntryName(As400Name(AName, folder));
}

// Size, date and name with the size in column AN; false, with the entry's size, date and
// name untouched, when those columns do not read as a size and a date.
bool ParseFromSizeColumn(TztFtpFileInfo& AEntry, std::string_view ALine, int AN, TztDateTime ANow) {
    const std::optional<std::int64_t> size = UnsignedNumber(Word(AN, ALine));
    if (!size) {
        return false;
    }
    const int month = TztUnixFileInfoParser::MonthNumber(Word(AN + 1, ALine));
    const int day = NumberOr(Word(AN + 2, ALine), 1);
    const std::string yearOrTime = Word(AN + 3, ALine);
    const std::size_t colon = yearOrTime.find(':');
    int year = 0;
    int hours = 0;
    int minutes = 0;
    if (colon == std::string::npos) {
        year = NumberOr(yearOrTime, CurrentYear(ANow));
    } else {
        year = TztUnixFileInfoParser::GuessYear(day, month, ANow);
        hours = NumberOr(std::string_view(yearOrTime).substr(0, colon), 0);
        minutes = NumberOr(std::string_view(yearOrTime).substr(colon + 1), 0);
    }
    const std::optional<TztDateTime> date = TryEncodeDate(year, month, day);
    const std::optional<TztDateTime> time = TryEncodeTime(hours, minutes, 0, 0);
    if (!date || !time) {
        return false;
    }
    AEntry.SetByteCount(IsDeviceMajor(Word(AN - 1, ALine)) ? 0 : *size);
    AEntry.SetModified(CombineDateTime(*date, *time));
    // The name begins one blank after the year or time: ls pads the columns before it, never
    // the name itself.
    std::string_view name = NameAfter(ALine, WordEnd(AN + 3, ALine), 1);
    if (AEntry.IsSymLink()) {
        const std::size_t arrow = name.find(LinkArrow);
        if (arrow != std::string_view::npos) {
            AEntry.SetLinkTarget(std::string(name.substr(arrow + LinkArrow.size())));
            name = name.substr(0, arrow);
        }
    }
    AEntry.SetEntryName(std::string(name));
    return true;
}

// The kind a machine listing's type fact names; a link's target, when the fact carries one
// ("OS.unix=slink:/target"), goes to ATarget.
TztFtpFileKind FactKind(std::string_view AType, std::string& ATarget) {
    const std::string type = LowerCase(AType);
    if (type == "file") {
        return fkFile;
    }
    if (type == "dir" || type == "cdir" || type == "pdir") {
        return fkFolder;
    }
    constexpr std::string_view UnixPrefix = "os.unix=";
    if (!type.starts_with(UnixPrefix)) {
        return fkOther;
    }
    const std::string_view unixType = std::string_view(type).substr(UnixPrefix.size());
    if (unixType.starts_with("slink") || unixType.starts_with("symlink")) {
        const std::size_t colon = AType.find(':');
        if (colon != std::string_view::npos) {
            ATarget = std::string(AType.substr(colon + 1));
        }
        return fkSymLink;
    }
    const std::pair<std::string_view, TztFtpFileKind> prefixes[] = {
        {"chr", fkCharDevice}, {"blk", fkBlockDevice}, {"fifo", fkFifo}, {"socket", fkSocket}};
    for (const auto& [prefix, kind] : prefixes) {
        if (unixType.starts_with(prefix)) {
            return kind;
        }
    }
    return fkOther;
}

// One octal digit of a Unix mode as rights: 4 read, 2 write, 1 execute.
TztFtpAccessSet AccessFromOctal(char ADigit) {
    const int bits = ADigit - '0';
    TztFtpAccessSet rights;
    if ((bits & 4) != 0) {
        rights.Include(faRead);
    }
    if ((bits & 2) != 0) {
        rights.Include(faWrite);
    }
    if ((bits & 1) != 0) {
        rights.Include(faExecute);
    }
    return rights;
}

bool IsOctal(std::string_view AText) {
    return !AText.empty() && AText.find_first_not_of("01234567") == std::string_view::npos;
}

// "type=file;size=3; name": the facts end with the first "; " (fact values hold neither blanks
// nor ";"), a line without facts begins with the blank. Returns the facts' text and the name.
std::optional<std::pair<std::string_view, std::string_view>> SplitFactsLine(
    std::string_view ALine) {
    std::size_t end = 0;
    std::size_t nameStart = 0;
    if (!ALine.empty() && ALine.front() == ' ') {
        nameStart = 1;
    } else if ((end = ALine.find("; ")) != std::string_view::npos) {
        nameStart = end + 2;
    } else if ((end = ALine.find(' ')) != std::string_view::npos) {
        nameStart = end + 1;  // facts not ended by ";", as some servers write them
    } else {
        return std::nullopt;
    }
    const std::string_view name = WithoutLineEnding(ALine.substr(nameStart));
    if (name.empty()) {
        return std::nullopt;
    }
    return std::pair{ALine.substr(0, nameStart == 1 ? 0 : end), name};
}

std::vector<TztFtpFact> SplitFacts(std::string_view AText) {
    std::vector<TztFtpFact> facts;
    while (!AText.empty()) {
        const std::size_t semicolon = AText.find(';');
        const std::string_view fact = AText.substr(0, semicolon);
        if (!fact.empty()) {
            const std::size_t equals = fact.find('=');
            facts.push_back(
                {std::string(fact.substr(0, equals)), equals == std::string_view::npos
                                                          ? std::string()
                                                          : std::string(fact.substr(equals + 1))});
        }
        AText =
            semicolon == std::string_view::npos ? std::string_view() : AText.substr(semicolon + 1);
    }
    return facts;
}

std::vector<std::unique_ptr<TztFtpFileInfoParser>>& Parsers() {
    static std::vector<std::unique_ptr<TztFtpFileInfoParser>> parsers = [] {
        std::vector<std::unique_ptr<TztFtpFileInfoParser>> list;
        list.push_back(std::make_unique<TztMsDosFileInfoParser>());
        list.push_back(std::make_unique<TztUnixFileInfoParser>());
        list.push_back(std::make_unique<TztAs400FileInfoParser>());
        return list;
    }();
    return parsers;
}

}  // namespace

TztFtpFileInfo& TztFtpFileInfo::operator=(const TztFtpFileInfo& ASource) {
    FFields = ASource.FFields;
    return *this;
}

TztFtpFileInfo& TztFtpFileInfo::operator=(TztFtpFileInfo&& ASource) noexcept {
    FFields = std::exchange(ASource.FFields, {});
    return *this;
}

std::optional<std::string> TztFtpFileInfo::FactValue(std::string_view AName) const {
    for (const TztFtpFact& fact : FFields.Facts) {
        if (SameText(fact.Name, AName)) {
            return fact.Value;
        }
    }
    return std::nullopt;
}

bool TztFtpFileInfo::IsSelfOrParent() const {
    const std::optional<std::string> type = FactValue("type");
    if (type) {
        return SameText(*type, "cdir") || SameText(*type, "pdir");
    }
    return FFields.IsFolder && (FFields.EntryName == "." || FFields.EntryName == "..");
}

void TztFtpFileInfo::Reset() {
    FFields = {};
}

void TztFtpFileInfo::ParseListingLine(std::string_view ALine, TztDateTime ANow) {
    Reset();
    if (const TztFtpFileInfoParser* parser = FindParser(ALine, ANow)) {
        parser->ParseLine(*this, ALine, ANow);
        FFields.RawName = FFields.EntryName;
    } else {
        FFields.Unreadable = !IsNoEntryLine(ALine);
    }
}

void TztFtpFileInfo::ParseListingLine(std::string_view ALine) {
    ParseListingLine(ALine, Now());
}

void TztFtpFileInfo::ParseFactsLine(std::string_view ALine) {
    Reset();
    const auto parts = SplitFactsLine(ALine);
    if (!parts) {
        FFields.Unreadable = true;
        return;
    }
    FFields.EntryName = std::string(parts->second);
    FFields.RawName = FFields.EntryName;
    FFields.Facts = SplitFacts(parts->first);
    if (const std::optional<std::string> type = FactValue("type")) {
        FFields.Kind = FactKind(*type, FFields.LinkTarget);
    }
    FFields.IsFolder = FFields.Kind == fkFolder;
    FFields.IsSymLink = FFields.Kind == fkSymLink;
    FFields.ByteCount = UnsignedNumber(FactValue("size").value_or("")).value_or(0);
    if (const std::optional<TztDateTime> modified =
            ParseFtpTime(FactValue("modify").value_or(""))) {
        FFields.Modified = *modified;
        FFields.ModifiedInUtc = true;
    }
    // perm holds the rights of the logged-in user: a (append), c (create), d (delete),
    // f (rename), m (make folder), p (purge) and w (write) change something.
    if (const std::optional<std::string> perm = FactValue("perm")) {
        FFields.WriteProtected = LowerCase(*perm).find_first_of("acdfmpw") == std::string::npos;
    }
    const std::string mode = FactValue("unix.mode").value_or("");
    if (IsOctal(mode) && mode.size() >= 3) {
        FFields.OwnerAccess = AccessFromOctal(mode[mode.size() - 3]);
        FFields.GroupAccess = AccessFromOctal(mode[mode.size() - 2]);
        FFields.OthersAccess = AccessFromOctal(mode[mode.size() - 1]);
    }
    FFields.UniqueId = FactValue("unique").value_or("");
}

std::optional<char> TztFtpFileInfoParser::FindSeparator(std::string_view AText) {
    for (const char c : AText) {
        if (!IsDigit(c)) {
            return c;
        }
    }
    return std::nullopt;
}

TztDateTime TztFtpFileInfoParser::ParseTimeOfDay(std::string_view AText) {
    std::string text = UpperCase(AText);
    const std::size_t pm = text.find("PM");
    const std::size_t am = text.find("AM");
    if (pm != std::string::npos) {
        text.resize(pm);
    }
    if (am < text.size()) {
        text.resize(am);
    }
    text = Trim(text);
    const TztCharSet delimiters = SeparatorSet(FindSeparator(text));
    int hours = NumberOr(Word(1, text, delimiters), 0);
    const int minutes = NumberOr(Word(2, text, delimiters), 0);
    const int seconds =
        CountWords(text, delimiters) > 2 ? NumberOr(Word(3, text, delimiters), 0) : 0;
    if (pm != std::string::npos && hours < 12) {
        hours += 12;
    }
    if (am != std::string::npos && hours == 12) {
        hours = 0;
    }
    return TryEncodeTime(hours, minutes, seconds, 0).value_or(0);
}

TztDateTime TztMsDosFileInfoParser::ParseMsDosDate(std::string_view ADate, std::string_view ATime,
                                                   TztDateTime ANow) {
    const std::optional<char> separator = FindSeparator(ADate);
    const TztCharSet delimiters = SeparatorSet(separator);
    if (!separator || CountWords(ADate, delimiters) <= 2) {
        return 0;
    }
    const int month = NumberOr(Word(1, ADate, delimiters), 0);
    const int day = NumberOr(Word(2, ADate, delimiters), 0);
    int year = NumberOr(Word(3, ADate, delimiters), 0);
    if (month > 0 && day > 0) {
        year = ExpandYear(year, CurrentYear(ANow));
    }
    const TztDateTime date = TryEncodeDate(year, month, day).value_or(0);
    return date > 0 ? date + ParseTimeOfDay(ATime) : date;
}

bool TztMsDosFileInfoParser::AcceptsLine(std::string_view ALine, TztDateTime ANow) const {
    return CountWords(ALine, BlankSet) >= 4 &&
           ParseMsDosDate(Word(1, ALine), Word(2, ALine), ANow) > 0;
}

void TztMsDosFileInfoParser::ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                                       TztDateTime ANow) const {
    if (CountWords(ALine, BlankSet) <= 3) {
        return;
    }
    AEntry.SetModified(ParseMsDosDate(Word(1, ALine), Word(2, ALine), ANow));
    const std::string sizeOrFolder = Word(3, ALine);
    const bool folder = SameText(sizeOrFolder, "<DIR>");
    AEntry.SetIsFolder(folder);
    AEntry.SetKind(folder ? fkFolder : fkFile);
    if (!folder) {
        AEntry.SetByteCount(UnsignedNumber(sizeOrFolder).value_or(0));
    }
    // One blank separates a size from the name; "<DIR>" is padded to the size column's width.
    AEntry.SetEntryName(
        std::string(NameAfter(ALine, WordEnd(3, ALine), folder ? MsDosFolderPadding : 1)));
}

int TztUnixFileInfoParser::MonthNumber(std::string_view AText) {
    for (int month = 1; month <= 12; ++month) {
        if (SameText(AText, MonthAbbreviations[month - 1])) {
            return month;
        }
    }
    return NumberOr(AText, 0);
}

// The latest candidate year wins: a day up to half a year ahead is a date to come, any later
// day lies in the half year behind.
int TztUnixFileInfoParser::GuessYear(int ADay, int AMonth, TztDateTime ANow) {
    const int year = CurrentYear(ANow);
    const double today = std::floor(ANow);
    for (int candidate = year + 1; candidate >= year - 1; --candidate) {
        const std::optional<TztDateTime> date = TryEncodeDate(candidate, AMonth, ADay);
        if (date && *date - today <= MaxDaysAhead) {
            return candidate;
        }
    }
    return year;
}

bool TztUnixFileInfoParser::AcceptsLine(std::string_view ALine, TztDateTime ANow) const {
    if (ALine.empty() || !UnixKind(ALine.front())) {
        return false;
    }
    TztFtpFileInfo entry;
    ParseLine(entry, ALine, ANow);
    return !entry.EntryName().empty() && entry.Modified() > 0;
}

void TztUnixFileInfoParser::ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                                      TztDateTime ANow) const {
    const int words = CountWords(ALine, BlankSet);
    if (words <= 5) {
        return;
    }
    const std::string permissions = Word(1, ALine);
    const std::string upper = UpperCase(permissions);
    const TztFtpFileKind kind =
        UnixKind(permissions.empty() ? '\0' : permissions.front()).value_or(fkFile);
    AEntry.SetKind(kind);
    AEntry.SetIsFolder(kind == fkFolder);
    AEntry.SetIsSymLink(kind == fkSymLink);
    AEntry.SetWriteProtected(upper.find('W') == std::string::npos);
    if (permissions.size() > 8) {
        const std::string_view rights(permissions);
        AEntry.SetOwnerAccess(AccessFromText(rights.substr(1, 3)));
        AEntry.SetGroupAccess(AccessFromText(rights.substr(4, 3)));
        AEntry.SetOthersAccess(AccessFromText(rights.substr(7, 3)));
    }

    // The size column moves: the group column is missing on some servers, so each column
    // from the fifth down is tried until size, month, day and year or time read as a date;
    // then the columns after the fifth, for owner or group names with blanks in them.
    // A device shows "major, minor" where a file shows its size (GNU ls).
    const int first = IsDeviceMajor(Word(5, ALine)) ? 6 : 5;
    for (int n = first; n > 1; --n) {
        if (ParseFromSizeColumn(AEntry, ALine, n, ANow)) {
            return;
        }
    }
    for (int n = first + 1; n <= first + MaxNameBlanks && n + 3 <= words; ++n) {
        if (ParseFromSizeColumn(AEntry, ALine, n, ANow)) {
            return;
        }
    }
}

TztDateTime TztAs400FileInfoParser::ParseAs400Date(std::string_view AText, TztDateTime ANow) {
    const TztCharSet delimiters = SeparatorSet(FindSeparator(AText));
    int a = NumberOr(Word(1, AText, delimiters), 0);
    int b = NumberOr(Word(2, AText, delimiters), 0);
    int c = NumberOr(Word(3, AText, delimiters), 0);
    if (b > 12) {
        std::swap(a, b);
    }
    if (a >= 32) {
        std::swap(c, a);
    }
    return TryEncodeDate(ExpandYear(c, CurrentYear(ANow)), b, a).value_or(0);
}

bool TztAs400FileInfoParser::AcceptsLine(std::string_view ALine, TztDateTime /*ANow*/) const {
    const int words = CountWords(ALine, BlankSet);
    if (words >= 6) {
        return IsAs400Type(Word(5, ALine));
    }
    return words >= 3 && IsAs400Type(Word(2, ALine));
}

void TztAs400FileInfoParser::ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                                       TztDateTime ANow) const {
    const int words = CountWords(ALine, BlankSet);
    if (words > 5) {
        AEntry.SetByteCount(UnsignedNumber(Word(2, ALine)).value_or(0));
        // A time of day alone is no date: without a valid date the entry has none.
        const TztDateTime date = ParseAs400Date(Word(3, ALine), ANow);
        AEntry.SetModified(date != 0 ? CombineDateTime(date, ParseTimeOfDay(Word(4, ALine))) : 0);
        SetAs400Object(AEntry, Word(5, ALine), FromWord(6, ALine));
    } else if (words >= 3) {
        SetAs400Object(AEntry, Word(2, ALine), FromWord(3, ALine));
    }
}

void RegisterParser(std::unique_ptr<TztFtpFileInfoParser> AParser) {
    if (AParser) {
        Parsers().push_back(std::move(AParser));
    }
}

TztFtpFileInfoParser* FindParser(std::string_view ALine, TztDateTime ANow) {
    if (ALine.empty()) {
        return nullptr;
    }
    // By index: a parser may register another one while it is asked.
    std::vector<std::unique_ptr<TztFtpFileInfoParser>>& parsers = Parsers();
    for (std::size_t i = 0; i < parsers.size(); ++i) {
        if (parsers[i]->AcceptsLine(ALine, ANow)) {
            return parsers[i].get();
        }
    }
    return nullptr;
}

TztFtpFileInfoParser* FindParser(std::string_view ALine) {
    return FindParser(ALine, Now());
}

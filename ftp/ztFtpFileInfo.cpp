#include "ftp/ztFtpFileInfo.h"

#include "rtl/ztText.h"
#include "util/ztUtils.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace {

const TztCharSet BlankSet(" ");
constexpr std::size_t MaxAs400NameCharacters = 10000;
// A date listed with a time lies in the last six months (GNU ls: up to 182.6 days back), or,
// with pure-ftpd and proftpd, in the future. A day at most this far ahead of today is taken
// as a future date; one further ahead lies in the past, so it is taken from the year before.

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

bool IsFolderType(std::string_view AType) {
    return AType == "*FILE" || AType == "DIR";
}

bool IsAs400Type(std::string_view AType) {
    return (!AType.empty() && AType.front() == '*') || AType == "DIR";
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

void TztFtpFileInfo::Reset() {
    FWriteProtected = false;
    FIsFolder = false;
    FByteCount = 0;
    FEntryName.clear();
    FModified = 0;
    FIsSymLink = false;
    FOwnerAccess = {};
    FOthersAccess = {};
    FGroupAccess = {};
}

void TztFtpFileInfo::ParseListingLine(std::string_view ALine, TztDateTime ANow) {
    Reset();
    if (const TztFtpFileInfoParser* parser = FindParser(ALine, ANow)) {
        parser->ParseLine(*this, ALine, ANow);
    }
}

void TztFtpFileInfo::ParseListingLine(std::string_view ALine) {
    ParseListingLine(ALine, Now());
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
    AEntry.SetIsFolder(SameText(sizeOrFolder, "<DIR>"));
    if (!AEntry.IsFolder()) {
        AEntry.SetByteCount(UnsignedNumber(sizeOrFolder).value_or(0));
    }
    AEntry.SetEntryName(Trim(FromWord(4, ALine)));
}

int TztUnixFileInfoParser::MonthNumber(std::string_view AText) {
    for (int month = 1; month <= 12; ++month) {
        if (SameText(AText, MonthAbbreviations[month - 1])) {
            return month;
        }
    }
    return NumberOr(AText, 0);
}

// Listings give a time instead of the year for dates of the last months, so a date later in
// the year than today belongs to last year.
int TztUnixFileInfoParser::GuessYear(int ADay, int AMonth, TztDateTime ANow) {
    const TztDate today = DecodeDate(ANow);
    const bool later = AMonth > today.Month || (AMonth == today.Month && ADay > today.Day);
    return later ? today.Year - 1 : today.Year;
}

bool TztUnixFileInfoParser::AcceptsLine(std::string_view ALine, TztDateTime ANow) const {
    if (ALine.empty()) {
        return false;
    }
    const char type = UpperCase(ALine.substr(0, 1)).front();
    if (type != '-' && type != 'C' && type != 'D' && type != 'L') {
        return false;
    }
    TztFtpFileInfo entry;
    ParseLine(entry, ALine, ANow);
    return !entry.EntryName().empty() && entry.Modified() > 0;
}

void TztUnixFileInfoParser::ParseLine(TztFtpFileInfo& AEntry, std::string_view ALine,
                                      TztDateTime ANow) const {
    if (CountWords(ALine, BlankSet) <= 5) {
        return;
    }
    const std::string permissions = Word(1, ALine);
    const std::string upper = UpperCase(permissions);
    const char type = upper.empty() ? '\0' : upper.front();
    AEntry.SetIsFolder(type == 'D');
    AEntry.SetIsSymLink(type == 'L');
    AEntry.SetWriteProtected(upper.find('W') == std::string::npos);
    if (permissions.size() > 8) {
        const std::string_view rights(permissions);
        AEntry.SetOwnerAccess(AccessFromText(rights.substr(1, 3)));
        AEntry.SetGroupAccess(AccessFromText(rights.substr(4, 3)));
        AEntry.SetOthersAccess(AccessFromText(rights.substr(7, 3)));
    }

    // The size column moves: the group column is missing on some servers, so each column
    // from the fifth down is tried until size, month, day and year or time read as a date.
    // A device shows "major, minor" where a file shows its size (GNU ls); its size is 0.
    const auto isMajor = [&](int AN) {
        const std::string word = Word(AN, ALine);
        return !word.empty() && word.back() == ',';
    };
    for (int n = isMajor(5) ? 6 : 5; n > 1; --n) {
        const std::optional<std::int64_t> size = UnsignedNumber(Word(n, ALine));
        if (!size) {
            continue;
        }
        AEntry.SetByteCount(isMajor(n - 1) ? 0 : *size);
        const int month = MonthNumber(Word(n + 1, ALine));
        const int day = NumberOr(Word(n + 2, ALine), 1);
        const std::string yearOrTime = Word(n + 3, ALine);
        const std::size_t colon = yearOrTime.find(':');
        int year = 0;
        int hours = 0;
        int minutes = 0;
        if (colon == std::string::npos) {
            year = NumberOr(yearOrTime, CurrentYear(ANow));
        } else {
            year = GuessYear(day, month, ANow);
            hours = NumberOr(std::string_view(yearOrTime).substr(0, colon), 0);
            minutes = NumberOr(std::string_view(yearOrTime).substr(colon + 1), 0);
        }
        const std::optional<TztDateTime> date = TryEncodeDate(year, month, day);
        const std::optional<TztDateTime> time = TryEncodeTime(hours, minutes, 0, 0);
        if (!date || !time) {
            continue;
        }
        AEntry.SetModified(CombineDateTime(*date, *time));
        std::string name = Trim(FromWord(n + 4, ALine));
        if (AEntry.IsSymLink()) {
            const std::size_t arrow = name.find("->");
            if (arrow != std::string::npos) {
                name = TrimRight(std::string_view(name).substr(0, arrow));
            }
        }
        AEntry.SetEntryName(std::move(name));
        return;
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
        AEntry.SetIsFolder(IsFolderType(Word(5, ALine)));
        AEntry.SetEntryName(FirstCharacters(FromWord(6, ALine), MaxAs400NameCharacters));
    } else if (words >= 3) {
        AEntry.SetIsFolder(IsFolderType(Word(2, ALine)));
        AEntry.SetEntryName(FirstCharacters(FromWord(3, ALine), MaxAs400NameCharacters));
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

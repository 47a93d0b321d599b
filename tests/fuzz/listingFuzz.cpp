// listingFuzz: arbitrary listing lines through every directory listing parser and through the
// first-accepting choice of ztFtpFileInfo, checking what must hold for every line. The first
// byte picks the date the listing is read on; the rest are lines separated by line feeds.
#include <ratewell/ftp/ztFtpFileInfo.h>

#include <ratewell/rtl/ztDateTime.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

// No date, or a day of the calendar (years 1 to 9999) with a time of day.
void CheckDate(TztDateTime AValue) {
    Check(std::isfinite(AValue));
    if (AValue != 0) {
        const TztDate date = DecodeDate(AValue);
        Check(TryEncodeDate(date.Year, date.Month, date.Day).has_value());
    }
}

void CheckEntry(const TztFtpFileInfo& AEntry, std::string_view ALine) {
    Check(AEntry.ByteCount() >= 0);
    Check(AEntry.EntryName().size() <= ALine.size());
    Check(AEntry.EntryName().empty() || ALine.find(AEntry.EntryName()) != std::string_view::npos);
    CheckDate(AEntry.Modified());
    Check(AEntry.OwnerAccess().Bits() < 8 && AEntry.GroupAccess().Bits() < 8 &&
          AEntry.OthersAccess().Bits() < 8);
    Check(AEntry.LinkTarget().empty() || AEntry.IsSymLink());
    Check(AEntry.IsFolder() == (AEntry.Kind() == fkFolder));
    Check(AEntry.IsSymLink() == (AEntry.Kind() == fkSymLink));
    // An entry with a name was read; one without is Unreadable unless no parser wanted it.
    Check(!(AEntry.Unreadable() && !AEntry.EntryName().empty()));
}

bool SameEntry(const TztFtpFileInfo& A, const TztFtpFileInfo& B) {
    return A.WriteProtected() == B.WriteProtected() && A.IsFolder() == B.IsFolder() &&
           A.ByteCount() == B.ByteCount() && A.EntryName() == B.EntryName() &&
           A.Modified() == B.Modified() && A.IsSymLink() == B.IsSymLink() &&
           A.OwnerAccess() == B.OwnerAccess() && A.OthersAccess() == B.OthersAccess() &&
           A.GroupAccess() == B.GroupAccess() && A.Kind() == B.Kind() &&
           A.LinkTarget() == B.LinkTarget() && A.Unreadable() == B.Unreadable();
}

void CheckLine(std::string_view ALine, TztDateTime ANow) {
    static const TztMsDosFileInfoParser msDos;
    static const TztUnixFileInfoParser unix;
    static const TztAs400FileInfoParser as400;
    const TztFtpFileInfoParser* const parsers[] = {&msDos, &unix, &as400};
    for (const TztFtpFileInfoParser* parser : parsers) {
        const bool accepted = parser->AcceptsLine(ALine, ANow);
        TztFtpFileInfo entry;
        parser->ParseLine(entry, ALine, ANow);
        CheckEntry(entry, ALine);
        if (accepted && parser != &as400) {
            Check(entry.Modified() > 0);
        }
        if (accepted && parser == &unix) {
            Check(!entry.EntryName().empty());
        }
    }

    // The entry is what the first accepting parser makes of a reset entry, or stays reset.
    TztFtpFileInfo entry;
    entry.SetEntryName("stale");
    entry.SetByteCount(1);
    entry.ParseListingLine(ALine, ANow);
    CheckEntry(entry, ALine);
    TztFtpFileInfo expected;
    if (const TztFtpFileInfoParser* parser = FindParser(ALine, ANow)) {
        parser->ParseLine(expected, ALine, ANow);
    } else {
        expected.SetUnreadable(entry.Unreadable());
    }
    Check(SameEntry(entry, expected));

    const TztDateTime time = TztFtpFileInfoParser::ParseTimeOfDay(ALine);
    Check(time >= 0 && time < 1);
    CheckDate(TztAs400FileInfoParser::ParseAs400Date(ALine, ANow));
    const std::size_t blank = ALine.find(' ');
    if (blank != std::string_view::npos) {
        CheckDate(TztMsDosFileInfoParser::ParseMsDosDate(ALine.substr(0, blank),
                                                         ALine.substr(blank + 1), ANow));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (!AData || ASize == 0) {
        TztFtpFileInfo entry;
        entry.ParseListingLine({}, 0);
        Check(entry.EntryName().empty() && FindParser({}, 0) == nullptr);
        return 0;
    }
    // Listings read on a day from 1 January 1950 to about 2120, or on the first and the last
    // day of the calendar.
    const std::uint8_t selector = AData[0];
    TztDateTime now = TryEncodeDate(1950, 1, 1).value() + selector * 250.0 + 0.5;
    if (selector == 0) {
        now = TryEncodeDate(1, 1, 1).value();
    } else if (selector == 255) {
        now = TryEncodeDate(9999, 12, 31).value() + 0.99;
    }
    const std::string_view text(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        CheckLine(text.substr(start, end - start), now);
        start = end + 1;
    }
    return 0;
}

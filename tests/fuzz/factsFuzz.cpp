// factsFuzz: arbitrary machine listing lines (MLSD, MLST) through ztFtpFileInfo's facts
// parser, checking what must hold for every line. Lines are separated by line feeds.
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

void CheckLine(std::string_view ALine) {
    TztFtpFileInfo entry;
    entry.SetEntryName("stale");
    entry.ParseFactsLine(ALine);
    // A line is read, with a name taken from its end, or it is Unreadable and the entry reset.
    Check(entry.Unreadable() == entry.EntryName().empty());
    Check(entry.EntryName().size() <= ALine.size());
    Check(entry.EntryName().empty() || ALine.find(entry.EntryName()) != std::string_view::npos);
    Check(entry.ByteCount() >= 0);
    Check(std::isfinite(entry.Modified()));
    Check(entry.Modified() == 0 || entry.ModifiedInUtc());
    if (entry.ModifiedInUtc()) {
        const TztDate date = DecodeDate(entry.Modified());
        Check(TryEncodeDate(date.Year, date.Month, date.Day).has_value());
    }
    Check(entry.IsFolder() == (entry.Kind() == fkFolder));
    Check(entry.IsSymLink() == (entry.Kind() == fkSymLink));
    Check(entry.LinkTarget().empty() || entry.IsSymLink());
    for (const TztFtpFact& fact : entry.Facts()) {
        Check(fact.Name.find(';') == std::string::npos &&
              fact.Value.find(';') == std::string::npos);
    }
    Check(entry.Facts().empty() || !entry.Unreadable());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const std::string_view text(reinterpret_cast<const char*>(AData), AData ? ASize : 0);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        CheckLine(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

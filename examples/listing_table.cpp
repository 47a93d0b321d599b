// Lists a remote folder as a table: kind, size, last change and name of every entry.
//
//   listing_table HOST PORT USER PASSWORD [FOLDER]
//
// ReportEntries lists with MLSD where the server offers it (exact sizes, UTC times) and with
// LIST otherwise, and raises OnDirectoryListing once per parsed entry.
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/rtl/ztException.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// "2026-12-25 18:04", or blanks when the listing gave no date.
std::string FormatModified(TztDateTime AValue) {
    if (AValue == 0) {
        return std::string(16, ' ');
    }
    const TztDate date = DecodeDate(AValue);
    const TztTime time = DecodeTime(AValue);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", date.Year, date.Month, date.Day,
                  time.Hour, time.Minute);
    return text;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: " << argv[0] << " HOST PORT USER PASSWORD [FOLDER]\n";
        return 2;
    }
    try {
        TztFtp ftp;
        ftp.SetServer(argv[1]);
        ftp.SetPort(std::stoi(argv[2]));
        ftp.SetUserName(argv[3]);
        ftp.SetPassword(argv[4]);
        ftp.SetPassiveMode(true);

        std::printf("%-6s %12s  %-16s  %s\n", "kind", "size", "modified", "name");
        // The entry lives only for the call; a line no parser read comes with an empty name
        // and is shown as it came.
        ftp.SetOnDirectoryListing([](TztObject*, const TztFtpFileInfo& AEntry,
                                     const std::string& ALine) {
            if (AEntry.EntryName().empty()) {
                std::printf("?      %s\n", ALine.c_str());
                return;
            }
            const char* kind = AEntry.IsFolder() ? "folder" : AEntry.IsSymLink() ? "link" : "file";
            std::printf("%-6s %12lld  %s  %s\n", kind, static_cast<long long>(AEntry.ByteCount()),
                        FormatModified(AEntry.Modified()).c_str(), AEntry.EntryName().c_str());
        });

        ftp.Open();
        ftp.ReportEntries(argc == 6 ? argv[5] : "");
        ftp.Close();
        return 0;
    } catch (const EztException& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}

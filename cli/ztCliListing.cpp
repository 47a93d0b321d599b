#include "cli/ztCliListing.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/ftp/ztFtpFileInfo.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include "cli/ztCliJob.h"
#include "cli/ztCliJson.h"
#include "cli/ztCliLocalFile.h"
#include "cli/ztCliMirror.h"
#include "cli/ztCliOptions.h"
#include "cli/ztCliStop.h"
#include "cli/ztCliTerminal.h"

#include <fnmatch.h>

#include <algorithm>

namespace {

// A line ls shows, or the source of a warning about a line that names no entry.
struct TListedLine {
    std::string Text;
    bool Unreadable;
};

// ALines to AOutputDescriptor, a warning for each unreadable one.
void ShowListing(TztCliJobSession& ASession, int AOutputDescriptor,
                 const std::vector<TListedLine>& ALines) {
    TztDescriptorStream output(AOutputDescriptor);
    // To a pipe or a file the lines go as they came; a terminal gets no control characters.
    const bool terminal = IsTerminal(AOutputDescriptor);
    for (const TListedLine& line : ALines) {
        if (line.Unreadable) {
            ASession.Warn(std::string(UnreadableListingLine) +
                          " that can be read: " + EscapedForDisplay(line.Text));
            continue;
        }
        const std::string text = (terminal ? EscapedForDisplay(line.Text) : line.Text) + "\n";
        output.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    }
}

// The entries of the listing as ls shows them, into ALines.
void ListEntries(TztCliJobSession& ASession, TztFtpListingCommand ACommand,
                 std::vector<TListedLine>& ALines) {
    const TztCliOptions& options = ASession.Options();
    TztFtp& ftp = ASession.Ftp();
    ReportEntriesTo(
        ftp, ftp.ServerFileName(options.Address.Path), ACommand,
        [&](const TztFtpFileInfo& AInfo, const std::string& ASource) {
            const bool named = options.NamesOnly || options.Json;
            if (!named) {
                ALines.push_back({ASource, false});
            } else if (AInfo.Unreadable()) {
                ALines.push_back({ASource, true});
            } else {
                ALines.push_back(
                    {options.Json ? EntryAsJson(AInfo, ASource) : AInfo.RawName(), false});
            }
        });
}

}  // namespace

void ReportEntriesTo(
    TztFtp& AFtp, const std::string& APath, TztFtpListingCommand ACommand,
    const std::function<void(const TztFtpFileInfo&, const std::string&)>& AOnEntry) {
    int readable = 0;
    int unreadable = 0;
    AFtp.SetOnDirectoryListing(
        [&](TztObject*, const TztFtpFileInfo& AInfo, const std::string& ASource) {
            ++(AInfo.Unreadable() ? unreadable : readable);
            AOnEntry(AInfo, ASource);
        });
    const TztScopeExit dropHandler([&AFtp] {
        AFtp.SetOnDirectoryListing({});  // the handler refers to the caller's state
    });
    AFtp.ReportEntries(APath, ACommand);
    // Such a listing is a server's error message (a path it split at a blank, a folder it could
    // not read) far more often than a folder: taken as one it would be an empty folder.
    if (unreadable > 0 && readable == 0) {
        throw EztCliError("the listing names no entry that can be read", ecTransfer);
    }
}

// Without --names and --json, and where MLSD is not used, the server's LIST lines are shown as
// they came. Otherwise the listing is read into entries: MLSD's fact lines are shown as they
// came (the folder itself and its parent left out), --names shows each entry's name alone,
// never "folder/name" nor "." and "..", as NLST gives them on some servers, and --json each
// entry as a JSON object. An interrupt aborts the listing like a transfer; what arrived is
// shown but for its last line, which the abort may have cut short.
// A listing that fails after lines came (past the bound of its size, an interrupt whose
// ABOR the server ignores) still shows them, complete lines only, before its error.
void ShowRemoteListing(TztCliJobSession& ASession, int AOutputDescriptor) {
    const TztCliOptions& options = ASession.Options();
    TztFtp& ftp = ASession.Ftp();
    const TztFtpListingCommand command = options.ListCommand == lsList   ? lcList
                                         : options.ListCommand == lsMlsd ? lcMlsd
                                                                         : lcAutomatic;
    const bool entries = options.NamesOnly || options.Json || command == lcMlsd ||
                         (command == lcAutomatic && ftp.MlstSupported());
    std::vector<TListedLine> lines;
    try {
        const TztTransferMark mark;
        if (entries) {
            ListEntries(ASession, command, lines);
        } else {
            ftp.SetOnDirectoryListing(
                [&](TztObject*, const TztFtpFileInfo&, const std::string& ASource) {
                    lines.push_back({ASource, false});
                });
            const TztScopeExit dropHandler([&ftp] { ftp.SetOnDirectoryListing({}); });
            ftp.ReportDirectory(ftp.ServerFileName(options.Address.Path));
        }
    } catch (...) {
        ShowListing(ASession, AOutputDescriptor, lines);
        throw;
    }
    if (ztCliInterruptRequested != 0 && ftp.TransferAborted() && !lines.empty()) {
        lines.pop_back();
    }
    ShowListing(ASession, AOutputDescriptor, lines);
}

bool HasGlob(const std::string& APath) {
    const std::size_t slash = APath.find_last_of('/');
    return APath.find_first_of("*?[", slash == std::string::npos ? 0 : slash + 1) !=
           std::string::npos;
}

// A pattern is matched as a shell matches one (fnmatch): "*" and "?" pass over a leading
// "." only when the pattern spells it. Folders, links and other kinds are not matched, and a
// listed name must be a safe local name as it stands: a name holding "/" or "\\", or "..",
// is refused before anything is asked of the server for it.
TztRemoteFiles RemoteFiles(TztCliJobSession& ASession, const std::string& APath) {
    TztFtp& ftp = ASession.Ftp();
    if (!HasGlob(APath)) {
        return {"", {{ftp.ServerFileName(APath), APath, APath}}, false};
    }
    const std::size_t slash = APath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : APath.substr(0, slash + 1);
    const std::string pattern = APath.substr(folder.size());
    // The typed pattern matches the names as text; the files are fetched by their bytes.
    std::vector<TztRemoteFile> files;
    const std::string serverFolder = ftp.ServerFileName(folder);
    {
        const TztTransferMark mark;
        ReportEntriesTo(
            ftp, serverFolder, lcAutomatic, [&](const TztFtpFileInfo& AInfo, const std::string&) {
                if (!AInfo.Unreadable() && AInfo.Kind() == fkFile && !AInfo.IsFolder() &&
                    !AInfo.IsSymLink() &&
                    ::fnmatch(pattern.c_str(), AInfo.EntryName().c_str(), FNM_PERIOD) == 0) {
                    files.push_back({AInfo.RawName(), AInfo.RawName(), AInfo.EntryName()});
                }
            });
    }
    if (files.empty()) {
        throw EztCliError(
            "no file matches \"" + pattern + "\" in " +
                (folder.empty() ? std::string("the login folder") : "\"" + folder + "\""),
            ecTransfer);
    }
    if (ASession.Options().HasOutput && files.size() > 1) {
        throw EztCliError(
            "-o takes one file; \"" + pattern + "\" matches " + std::to_string(files.size()),
            ecUsage);
    }
    std::sort(files.begin(), files.end(),
              [](const TztRemoteFile& A, const TztRemoteFile& B) { return A.Name < B.Name; });
    return {serverFolder, files, true};
}

// ztCliListing: what ratewell-ftp makes of a remote folder's listing: the lines of ls (as the
// server sent them, the names alone, or JSON), and the remote files a get's address names,
// its pattern matched against its folder's listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TztCliJobSession;
class TztFtp;
class TztFtpFileInfo;
enum TztFtpListingCommand : std::uint8_t;

/// Lists APath through AFtp with ReportEntries, each entry and its line to AOnEntry; throws
/// EztCliError (ecTransfer) after a listing whose every entry is unreadable.
void ReportEntriesTo(
    TztFtp& AFtp, const std::string& APath, TztFtpListingCommand ACommand,
    const std::function<void(const TztFtpFileInfo&, const std::string&)>& AOnEntry);

/// ls over ASession: the listing of the address's path as its options ask, to
/// AOutputDescriptor; a line that names no entry is a warning of its own.
void ShowRemoteListing(TztCliJobSession& ASession, int AOutputDescriptor);

/// The last path component of APath holds a pattern character: the client matches it against
/// the folder's listing instead of sending it.
bool HasGlob(const std::string& APath);

/// One remote file of a get.
struct TztRemoteFile {
    std::string Name;   ///< in the server's bytes: as listed, or the typed path made so
    std::string Local;  ///< what the local name comes from: the listed bytes, or the path
    std::string Shown;  ///< for messages: the name translated, or the path as typed
};

/// The remote files of a get's address.
struct TztRemoteFiles {
    std::string Folder;                ///< the folder of Files in the server's bytes, or empty
    std::vector<TztRemoteFile> Files;  ///< in the order they are fetched
    bool Listed = false;               ///< the names came from the server's listing
};

/// The remote files APath names over ASession: itself, or the files of its folder that the
/// pattern of its last component matches (one at the most with -o).
TztRemoteFiles RemoteFiles(TztCliJobSession& ASession, const std::string& APath);

#include "cli/ztCliTransfer.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztText.h>
#include "cli/ztCliLocalTree.h"
#include "cli/ztCliOptions.h"

#include <filesystem>
#include <optional>

namespace {

// Downloads ARemote (the server's bytes) over ASession to the local file named after ALocal's
// last component, or -o's; returns the bytes of the local file. A name taken from the remote
// one lands in the current folder, never through a link there; -o names its file itself.
std::int64_t GetFile(TztCliJobSession& ASession, const std::string& ARemote,
                     const std::string& ALocal) {
    const TztCliOptions& options = ASession.Options();
    const TztLocalTarget target = LocalTargetOf(options, ALocal);
    const TztLocalTree here(".");
    return ASession.DownloadTo(ARemote, options.HasOutput ? nullptr : &here, target.Name,
                               target.Mode, std::nullopt);
}

// Uploads ALocalFile over ASession; returns its bytes. A file the user named is read as named,
// through a link too.
std::int64_t PutFile(TztCliJobSession& ASession, const std::string& ALocalFile) {
    const TztCliOptions& options = ASession.Options();
    std::string remote = options.Address.Path;
    if (options.Address.NamesDirectory()) {
        remote += SafeLocalName(ALocalFile);
    }
    return ASession.UploadFrom(*OpenUploadFile(ALocalFile), ASession.Ftp().ServerFileName(remote),
                               options.Continue);
}

// The local name a download of ARemote takes, none when it has no safe one.
std::optional<std::string> LocalNameOf(const std::string& ARemote) {
    try {
        return SafeLocalName(ARemote);
    } catch (const EztCliError&) {
        return std::nullopt;
    }
}

// The local names that more than one of ARemotes would take.
std::set<std::string> CollidedLocalNames(const std::vector<std::string>& ARemotes) {
    std::set<std::string> taken;
    std::set<std::string> collided;
    for (const std::string& remote : ARemotes) {
        const std::optional<std::string> name = LocalNameOf(remote);
        if (name && !taken.insert(*name).second) {
            collided.insert(*name);
        }
    }
    return collided;
}

}  // namespace

TztLocalTarget LocalTargetOf(const TztCliOptions& AOptions, const std::string& ARemote) {
    if (AOptions.HasOutput && AOptions.LocalFile == "-") {
        return {};
    }
    TztLocalTarget target{AOptions.HasOutput ? AOptions.LocalFile : SafeLocalName(ARemote),
                          AOptions.Continue    ? lmContinue
                          : AOptions.HasOutput ? lmExplicit
                                               : lmNew};
    // Any entry under the name is one, a link that leads nowhere too.
    if (target.Mode == lmNew && TztLocalTree(".").KindOf(target.Name)) {
        RaiseExistingFile(target.Name);
    }
    return target;
}

TztCliJob GetJob(const TztRemoteFiles& AFiles, const TztRemoteFile& AFile) {
    const bool listed = AFiles.Listed;
    const std::string remote = AFiles.Folder + AFile.Name;
    return {AFile.Shown,
            [listed, remote, file = AFile](TztCliJobSession& ASession, TztCliTally& ATally) {
                if (listed && (file.Local.find_first_of("/\\") != std::string::npos ||
                               SafeLocalName(file.Local) != file.Local)) {
                    throw EztCliError("\"" + EscapedForDisplay(file.Shown) +
                                          "\" from the listing is no safe local file name",
                                      ecLocalFile);
                }
                ATally.Bytes += GetFile(ASession, remote, file.Local);
                ++ATally.Files;
            }};
}

std::vector<TztCliJob> PutJobs(const TztCliOptions& AOptions) {
    std::vector<TztCliJob> jobs;
    for (const std::string& file : AOptions.LocalFiles) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        jobs.push_back({file,
                        [file](TztCliJobSession& ASession, TztCliTally& ATally) {
                            ATally.Bytes += PutFile(ASession, file);
                            ++ATally.Files;
                        },
                        error ? 0 : static_cast<std::int64_t>(size)});
    }
    return jobs;
}

std::set<std::string> DropCollidedJobs(std::vector<TztCliJob>& AJobs,
                                       const std::vector<std::string>& ALocals) {
    const std::set<std::string> collided = CollidedLocalNames(ALocals);
    std::size_t index = 0;
    std::erase_if(AJobs, [&](const TztCliJob&) {
        return collided.contains(LocalNameOf(ALocals[index++]).value_or(""));
    });
    return collided;
}

// ztCliMirrorRun: a recursive get or put of ratewell-ftp (get -r, put -r): the walk of both
// trees folder by folder, the steps that make the target like the source (ztCliMirror's plan)
// run as they are found, their copies handed to the sessions of -j, and --delete's removals
// once the source was walked whole.
#pragma once

#include "cli/ztCliJob.h"
#include "cli/ztCliParallel.h"

#include <functional>
#include <memory>
#include <string>

class TztFtpFileInfo;

/// The run's own session as a mirror run sees it: it walks the trees, makes the folders and
/// hands the copies to the sessions of -j.
class TztMirrorHost : public TztParallelHost {
public:
    /// Lists the remote folder APath for a walk (no progress is drawn), each entry and its line
    /// to AOnEntry; throws EztCliError (ecTransfer) after a listing whose every entry is
    /// unreadable, and what the listing throws.
    virtual void ListTreeFolder(
        const std::string& APath,
        const std::function<void(const TztFtpFileInfo&, const std::string&)>& AOnEntry) = 0;
};

/// Makes the target tree like the source tree over ASession (the remote one under the
/// address's path, the local one under --local-folder), folder by folder; --dry-run's lines go
/// to AOutputDescriptor. A failed step is reported and counted, and the rest still run; a
/// bound of the walk ends the walk, and what it found still moves. Returns what moved, for the
/// summary; throws what ends the run (the source's root that cannot be read, an interrupt).
/// ASessions: the sessions of -j (MirrorSessions); none: none.
TztCliTally RunMirror(TztMirrorHost& ASession, int AOutputDescriptor,
                      std::unique_ptr<TztParallelRun> ASessions);
/// The sessions of -j of a mirror run over ASession, made before it logs in, so that they can
/// be started all at once (StartSessions) and log in while it does and lists the first
/// folders: the first copies then start a login sooner than when the first file is found.
/// None without -j or with --dry-run.
std::unique_ptr<TztParallelRun> MirrorSessions(TztMirrorHost& ASession);

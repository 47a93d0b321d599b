#include "cli/ztCliMirrorRun.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/ftp/ztFtpFileInfo.h>
#include <ratewell/ftp/ztFtpUtils.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztText.h>
#include "cli/ztCliLocalFile.h"
#include "cli/ztCliLocalTree.h"
#include "cli/ztCliMirror.h"
#include "cli/ztCliOptions.h"
#include "cli/ztCliStop.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

// The remote folder of a mirror in the server's bytes, ending in "/" (or empty).
std::string MirrorRoot(TztCliJobSession& ASession) {
    return ASession.Ftp().ServerFileName(ASession.Options().Address.Path);
}

// The line --dry-run shows for AAction of a get (AGet) or a put.
std::string DryRunLine(bool AGet, const TztMirrorAction& AAction) {
    const std::string verb = AGet ? "get" : "put";
    const std::string& path = AAction.Entry.Path;
    switch (AAction.Step) {
        case msMakeFolder:
            return "mkdir " + path + "/";
        case msCopy:
            return verb + " " + path;
        case msResume:
            return verb + " -c " + path;
        case msDeleteFile:
            return "rm " + path;
        case msDeleteFolder:
            return "rmdir " + path + "/";
        default:
            return path;
    }
}

// With --dry-run, AAction's line on AOutput.
void ShowDryRun(const TztCliOptions& AOptions, TztStream& AOutput, const TztMirrorAction& AAction) {
    if (AOptions.DryRun && AAction.Step != msSkipOther && AAction.Step != msConflict) {
        const std::string line = DryRunLine(AOptions.Command == ccGet, AAction) + "\n";
        AOutput.WriteBuffer(line.data(), static_cast<std::int64_t>(line.size()));
    }
}

// The modification time of the remote file APath (MDTM); AAsked: the MDTM went out ahead
// (AskModificationTime, with a download's first command) and its reply is taken, or asked now
// when a retry's new connection lost it. A time the server cannot give is unknown, and --newer
// goes by the sizes; a reply that holds no valid time is worth a warning naming AShown, a
// refusal (no MDTM, no such file) is not.
std::optional<std::int64_t> RemoteModified(TztCliJobSession& ASession, const std::string& APath,
                                           const std::string& AShown, bool AAsked = false) {
    TztFtp& ftp = ASession.Ftp();
    std::optional<TztFtpTimeReply> reply;
    try {
        reply = AAsked ? ftp.AskedModificationTime() : std::nullopt;
        if (!reply) {
            ftp.AskModificationTime(APath);
            reply = ftp.AskedModificationTime();
        }
    } catch (const EztTcpClientError&) {  // a reply past the bounds: the connection is gone
        return std::nullopt;
    }
    if (reply->Time) {
        return UnixSeconds(*reply->Time);
    }
    if (reply->Code == 213) {
        ASession.Warn(EscapedForDisplay(AShown) + ": the server gives no valid time (213 " +
                      reply->Text + "); its size decides");
    }
    return std::nullopt;
}

// Gives AEntry's local file in ALocal the server's time. The file system may hold a narrower
// range than the server's dates (ext4 keeps 1901 to 2446 and puts the nearest end instead):
// such a time is named in a warning, not taken for the server's.
void KeepRemoteTime(TztCliJobSession& ASession, const TztLocalTree& ALocal,
                    const TztTreeEntry& AEntry, std::int64_t AUnixSeconds) {
    if (!ALocal.SetModified(AEntry.Path, AUnixSeconds) ||
        ALocal.Modified(AEntry.Path) != AUnixSeconds) {
        ASession.Warn(EscapedForDisplay(ShownPath(AEntry)) +
                      ": the local file system cannot hold the server's time " +
                      FormatFtpTime(FromUnixSeconds(AUnixSeconds)) + " (UTC)");
    }
}

// One step of a mirror's plan over ASession (the run's own or a session of -j); the local side
// is ALocal.
void RunMirrorStep(TztCliJobSession& ASession, const TztMirrorAction& AAction,
                   const TztLocalTree& ALocal, TztCliTally& ATally) {
    const TztCliOptions& options = ASession.Options();
    const bool get = options.Command == ccGet;
    const TztTreeEntry& entry = AAction.Entry;
    TztFtp& ftp = ASession.Ftp();
    const std::string remote = MirrorRoot(ASession) + entry.Path;
    switch (AAction.Step) {
        case msSkipOther:
            ASession.Warn(EscapedForDisplay(ShownPath(entry)) +
                          ": a symbolic link or special file; skipped");
            return;
        case msConflict:
            throw EztEntryInTheWay(entry.Path);
        default:
            break;
    }
    if (options.DryRun) {
        ATally.Files += AAction.Step == msCopy || AAction.Step == msResume ? 1 : 0;
        ATally.Bytes += AAction.Step == msCopy || AAction.Step == msResume ? entry.Size : 0;
        ATally.Deleted += AAction.Step == msDeleteFile || AAction.Step == msDeleteFolder ? 1 : 0;
        return;
    }
    switch (AAction.Step) {
        case msMakeFolder:
            if (get) {
                ALocal.MakeFolder(entry.Path);
            } else {
                ftp.MakeDirectory(remote);
            }
            break;
        case msCopy:
        case msResume: {
            const bool resume = AAction.Step == msResume;
            // A time the listing lacks (LIST's) is asked with the download's first command,
            // not as a round trip of its own after it.
            const bool askTime = get && !entry.Modified;
            if (askTime) {
                ftp.AskModificationTime(remote);
            }
            ATally.Bytes +=
                get ? ASession.DownloadTo(remote, &ALocal, entry.Path,
                                          resume ? lmContinue : lmExplicit, entry.Size)
                    : ASession.UploadFrom(*ALocal.OpenUpload(entry.Path), remote, resume);
            ++ATally.Files;
            // The target keeps the source's time, so that --newer finds it unchanged.
            const std::optional<std::int64_t> time =
                askTime ? RemoteModified(ASession, remote, ShownPath(entry), true) : entry.Modified;
            if (time && get) {
                KeepRemoteTime(ASession, ALocal, entry, *time);
            } else if (time && ftp.FeatureListed("MFMT")) {
                ftp.SetModificationTime(remote, FromUnixSeconds(*time));
            }
            break;
        }
        case msDeleteFile:
        case msDeleteFolder:
            if (get) {
                ALocal.Remove(entry.Path, AAction.Step == msDeleteFolder);
            } else if (AAction.Step == msDeleteFile) {
                ftp.DeleteFile(remote);
            } else {
                ftp.RemoveDirectory(remote);
            }
            ++ATally.Deleted;
            break;
        default:
            break;
    }
}

// A folder of a mirror's walk: its path in the tree, whether the target has it, and its path
// for messages (ShownPath of its entry).
struct TMirrorFolder {
    std::string Path;
    bool InTarget = false;
    std::string Shown{};
};

// One mirror run and what its walk carries from folder to folder: the folders still to read,
// the bounds, the rules, what --delete will remove, and whether both trees were read whole.
class TMirrorRun {
public:
    TMirrorRun(TztMirrorHost& ASession, int AOutputDescriptor,
               std::unique_ptr<TztParallelRun> ASessions);

    // The walk, the copies and the deletions; what moved.
    TztCliTally Run();

private:
    // Reads AFolder on both sides, runs the steps that make the target's like the source's
    // (copies go to the sessions of -j), and puts its folders on the walk.
    void MirrorFolder(const TMirrorFolder& AFolder);
    // The entries of AFolder in the mirror's source tree (ASource) or target tree. A folder
    // that cannot be read is a failure of its own and gives none; the root's ends the run,
    // but a put's remote root that cannot be listed is an empty one. Throws EztWalkBound.
    std::optional<TztTree> ReadMirrorFolder(const TMirrorFolder& AFolder, bool ASource);
    // Lists the remote folder; a refusal is counted (the root's: see above).
    TztFolderLister MirrorLister();
    // --delete's steps, once the source has been walked whole: what the walk found the target
    // to hold and the source not, with what those folders hold, the deepest first.
    void RunDeletions();
    // AAction as a job of this run, on any session.
    TztCliJob MirrorJob(TztMirrorAction AAction);
    // Reports a name of a tree that is refused.
    void Refused(const std::string& APath, const std::string& AReason);

    TztMirrorHost& FSession;
    const TztCliOptions& FOptions;
    TztDescriptorStream FOutput;
    TztLocalTree FLocal;  // every local step goes through it: no link is followed
    TztWalkGuard FGuard;
    TztMirrorRules FRules;
    TztCliTally FTally;
    std::vector<TMirrorFolder> FFolders{{"", true}};  // still to read, the next one last
    TztTree FDeletions;              // what the target holds and the source does not
    bool FSourceIncomplete = false;  // a folder of the source could not be read whole
    bool FTargetIncomplete = false;  // a name of the target was refused
    bool FSourceEmpty = false;       // the source's root lists no entry
    // -j: the copies' sessions; last, so that they end before what their jobs use.
    std::unique_ptr<TztParallelRun> FParallel;
};

TztWalkBounds WalkBounds(const TztCliOptions& AOptions) {
    const TztWalkBounds bounds;
    return {AOptions.MaxEntries.value_or(bounds.MaxEntries),
            AOptions.MaxFolders.value_or(bounds.MaxFolders)};
}

TMirrorRun::TMirrorRun(TztMirrorHost& ASession, int AOutputDescriptor,
                       std::unique_ptr<TztParallelRun> ASessions)
    : FSession(ASession),
      FOptions(ASession.Options()),
      FOutput(AOutputDescriptor),
      FLocal(FOptions.LocalFolder),
      FGuard(WalkBounds(FOptions)),
      FRules{FOptions.Newer, FOptions.Continue, FOptions.Delete,
             FOptions.Command == ccGet || ASession.Ftp().FeatureListed("MFMT")},
      FParallel(std::move(ASessions)) {}

// The trees are walked together, folder by folder, depth first in the order of the names:
// each folder of the source is read, then the target's folder of the same path, and the steps
// that make the one like the other run at once, so that the first file moves after the first
// folder's listing and -j's sessions take the copies while the walk goes on. The walk holds
// what waits: the folders still to read and the files not yet taken, never a whole tree.
// Listed names never leave the target folder: the trees hold safe names only
// (ReadRemoteFolder, ReadLocalFolder).
TztCliTally TMirrorRun::Run() {
    try {
        while (!FFolders.empty()) {
            const TMirrorFolder folder = std::move(FFolders.back());
            FFolders.pop_back();
            MirrorFolder(folder);
            if (FParallel) {
                FParallel->PassOnMessages();
            }
        }
    } catch (const EztWalkBound& e) {
        FSourceIncomplete = true;
        FSession.CountFailure("", e, FTally);
    }
    if (FParallel) {
        FParallel->Finish(FTally);
        FParallel.reset();
    }
    RunDeletions();
    return FTally;
}

void TMirrorRun::MirrorFolder(const TMirrorFolder& AFolder) {
    const bool get = FOptions.Command == ccGet;
    const bool root = AFolder.Path.empty();
    int failures = FTally.Failures;
    const std::optional<TztTree> source = ReadMirrorFolder(AFolder, true);
    // What went wrong while reading the source is what --delete must not act on.
    FSourceIncomplete = FSourceIncomplete || FTally.Failures != failures;
    if (!source) {
        return;
    }
    FSourceEmpty = FSourceEmpty || (root && source->empty());
    failures = FTally.Failures;
    const std::optional<TztTree> target =
        AFolder.InTarget ? ReadMirrorFolder(AFolder, false) : TztTree();
    // A name of the target that was refused is one the plan cannot see either.
    FTargetIncomplete = FTargetIncomplete || FTally.Failures != failures;
    if (!target) {
        return;  // nothing is made or moved into a folder whose entries are unknown
    }
    const std::string remoteRoot = MirrorRoot(FSession);
    if (root && !FOptions.DryRun) {
        if (get) {
            FLocal.Make();
        } else if (target->empty() && !remoteRoot.empty()) {
            // The folder may exist empty: a refusal here shows in the uploads if it does not.
            try {
                FSession.Ftp().MakeDirectory(remoteRoot.substr(0, remoteRoot.size() - 1));
            } catch (const EztTcpClientError&) {
            }
        }
    }
    const auto runStep = [&](TztMirrorAction&& AAction) {
        const TztMirrorStep step = AAction.Step;
        if (step == msDeleteFile || step == msDeleteFolder) {
            FDeletions.emplace(AAction.Entry.Path, std::move(AAction.Entry));
            return;
        }
        TztCliJob job = MirrorJob(std::move(AAction));
        if ((step == msCopy || step == msResume) && FParallel) {
            FParallel->Add(std::move(job));
        } else {
            (void)FSession.Attempt(job.Item, FTally, [&] { job.Run(FSession, FTally); });
        }
    };
    PlanMirrorSteps(
        *source, *target, FRules,
        [&](const TztTreeEntry& AEntry, bool ASource) {
            return ASource == get
                       ? RemoteModified(FSession, remoteRoot + AEntry.Path, ShownPath(AEntry))
                       : FLocal.Modified(AEntry.Path);
        },
        runStep);
    // Backwards, so that the first name is the next folder read.
    for (auto it = source->rbegin(); it != source->rend(); ++it) {
        const auto there = target->find(it->first);
        if (it->second.Kind == tkFolder &&
            (there == target->end() || there->second.Kind == tkFolder)) {
            FFolders.push_back({it->first, there != target->end(), ShownPath(it->second)});
        }
    }
}

void TMirrorRun::Refused(const std::string& APath, const std::string& AReason) {
    FSession.CountFailure(APath, EztCliError(AReason, ecLocalFile), FTally);
}

std::optional<TztTree> TMirrorRun::ReadMirrorFolder(const TMirrorFolder& AFolder, bool ASource) {
    const bool remote = ASource == (FOptions.Command == ccGet);
    const TztTreeRefusal refused = [this](const std::string& APath, const std::string& AReason) {
        Refused(APath, AReason);
    };
    if (remote) {
        std::set<std::string> twice;
        TztTree entries = ReadRemoteFolder(MirrorRoot(FSession), AFolder.Path, AFolder.Shown,
                                           MirrorLister(), FGuard, refused, twice);
        // Two listed names never become one local name, so a get moves neither (a name listed
        // twice). A put's remote folder is only compared with: its first entry of a name
        // serves.
        if (ASource) {
            DropCollisions(entries, twice, refused);
        }
        return entries;
    }
    try {
        return FLocal.ReadFolder(AFolder.Path, refused);  // none yet for a get's missing root
    } catch (const EztEntryInTheWay& e) {
        // A folder that became a link or another kind of entry: nothing below it is walked.
        if (FLocal.NoteInTheWay(e.Path())) {
            FSession.CountFailure(e.Path(), e, FTally);
        }
        return std::nullopt;
    } catch (const EztCliError& e) {
        if (AFolder.Path.empty()) {
            throw;
        }
        FSession.CountFailure(AFolder.Path, e, FTally);
        return std::nullopt;
    }
}

TztFolderLister TMirrorRun::MirrorLister() {
    return [this, root = MirrorRoot(FSession)](
               const std::string& AFolder,
               const std::function<void(const TztFtpFileInfo&)>& AOnEntry) {
        const TztTransferMark mark;
        // Named as typed, with the listed folders' bytes after it.
        const std::string shownFolder = FOptions.Address.Path + AFolder.substr(root.size());
        const auto onEntry = [&](const TztFtpFileInfo& AInfo, const std::string& ALine) {
            if (AInfo.Unreadable()) {
                FSession.CountFailure(shownFolder,
                                      EztCliError(std::string(UnreadableListingLine) + ": " +
                                                      EscapedForDisplay(ALine),
                                                  ecLocalFile),
                                      FTally);
                return;
            }
            AOnEntry(AInfo);
        };
        const auto failed = [&](const std::exception& AError) {
            if (AFolder != root) {
                FSession.CountFailure(shownFolder, AError, FTally);
            } else if (FOptions.Command == ccGet) {
                throw;
            }
        };
        try {
            // A folder of the login folder whose name begins with "-" is no option of LIST.
            FSession.ListTreeFolder(AFolder.starts_with('-') ? "./" + AFolder : AFolder, onEntry);
        } catch (const EztTcpClientError& e) {
            failed(e);
        } catch (const EztWalkBound&) {
            throw;  // the walk ends, not this folder
        } catch (const EztCliError& e) {
            failed(e);
        }
    };
}

void TMirrorRun::RunDeletions() {
    if (!FOptions.Delete) {
        return;
    }
    const auto nothingDeleted = [this](const char* AWhy) {
        FSession.Warn(std::string("--delete removes nothing: ") + AWhy);
    };
    // A folder that could not be listed, a refused name in either tree, or a source that lists
    // nothing at all (vsftpd lists a missing folder as an empty one), would make --delete
    // remove what is only unseen.
    if (FSourceIncomplete || FTargetIncomplete || FSourceEmpty) {
        nothingDeleted(FSourceIncomplete   ? "the source could not be read whole"
                       : FTargetIncomplete ? "the target could not be read whole"
                                           : "the source lists no entry");
        return;
    }
    const bool get = FOptions.Command == ccGet;
    const TztTreeRefusal refused = [this](const std::string& APath, const std::string& AReason) {
        Refused(APath, AReason);
    };
    const int failures = FTally.Failures;
    TztTree below;
    try {
        for (const auto& [path, entry] : FDeletions) {
            if (entry.Kind != tkFolder) {
                continue;
            }
            TztTree held = get ? FLocal.Read(refused, path)
                               : ReadRemoteTree(MirrorRoot(FSession), MirrorLister(), FGuard,
                                                refused, path, ShownPath(entry));
            below.merge(held);
        }
    } catch (const EztWalkBound& e) {
        FSession.CountFailure("", e, FTally);
        return;
    }
    // What the folders to remove hold is the target too: a name refused there stops --delete.
    if (FTally.Failures != failures) {
        nothingDeleted("the target could not be read whole");
        return;
    }
    FDeletions.merge(below);
    // Backwards, so that what a folder holds goes before the folder.
    for (auto it = FDeletions.rbegin(); it != FDeletions.rend(); ++it) {
        const TztMirrorAction action{it->second.Kind == tkFolder ? msDeleteFolder : msDeleteFile,
                                     it->second};
        const TztCliJob job = MirrorJob(action);
        (void)FSession.Attempt(job.Item, FTally, [&] { job.Run(FSession, FTally); });
    }
}

// Below an entry in the way nothing moves; the entry is the one report, however many sessions
// meet it.
TztCliJob TMirrorRun::MirrorJob(TztMirrorAction AAction) {
    TztCliJob job{ShownPath(AAction.Entry), {}, AAction.Entry.Size};
    job.Run = [this, action = std::move(AAction)](TztCliJobSession& ASession, TztCliTally& ATally) {
        if (FLocal.BelowInTheWay(action.Entry.Path)) {
            return;
        }
        try {
            ShowDryRun(ASession.Options(), FOutput, action);
            RunMirrorStep(ASession, action, FLocal, ATally);
        } catch (const EztEntryInTheWay& e) {
            if (FLocal.NoteInTheWay(e.Path())) {
                throw;
            }
        }
    };
    return job;
}

}  // namespace

TztCliTally RunMirror(TztMirrorHost& ASession, int AOutputDescriptor,
                      std::unique_ptr<TztParallelRun> ASessions) {
    return TMirrorRun(ASession, AOutputDescriptor, std::move(ASessions)).Run();
}

std::unique_ptr<TztParallelRun> MirrorSessions(TztMirrorHost& ASession) {
    const TztCliOptions& options = ASession.Options();
    if (options.Jobs <= 1 || options.DryRun) {
        return nullptr;
    }
    return std::make_unique<TztParallelRun>(ASession, options.Jobs);
}

#include "cli/ztCliMirror.h"

#include <ratewell/ftp/ztFtpFileInfo.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <utility>

namespace {

// A listing that goes deeper than this is a server looping through a link it shows as a
// folder, not a tree anyone mirrors.
constexpr std::size_t MaxTreeDepth = 100;

std::string Joined(const std::string& AFolder, const std::string& AName) {
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

std::size_t Depth(const std::string& APath) {
    return static_cast<std::size_t>(std::count(APath.begin(), APath.end(), '/')) + 1;
}

TztTreeEntryKind KindOf(const TztFtpFileInfo& AInfo) {
    if (AInfo.IsSymLink() || AInfo.Kind() == fkSymLink) {
        return tkOther;
    }
    if (AInfo.IsFolder() || AInfo.Kind() == fkFolder) {
        return tkFolder;
    }
    return AInfo.Kind() == fkFile ? tkFile : tkOther;
}

// Whether the target's file is the source's as far as --newer and --continue can tell.
bool UpToDate(const TztTreeEntry& ASource, const TztTreeEntry& ATarget,
              const TztMirrorRules& ARules, const TztTimeLookup& ATime) {
    if (ASource.Size != ATarget.Size) {
        return false;
    }
    if (!ARules.Newer) {
        return ARules.Continue;  // a complete file is left alone
    }
    const std::optional<std::int64_t> source =
        ASource.Modified ? ASource.Modified : ATime(ASource, true);
    const std::optional<std::int64_t> target =
        ATarget.Modified ? ATarget.Modified : ATime(ATarget, false);
    if (!source || !target) {
        return false;
    }
    return ARules.TargetTimesFollow ? *source == *target : *target >= *source;
}

// Whether APath lies below one of the entries AInTheWay names.
bool Below(const std::string& APath, const std::set<std::string>& AInTheWay) {
    for (std::size_t slash = APath.find('/'); slash != std::string::npos;
         slash = APath.find('/', slash + 1)) {
        if (AInTheWay.contains(APath.substr(0, slash))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsSafeTreeName(std::string_view AName) {
    if (AName.empty() || AName == "." || AName == "..") {
        return false;
    }
    return std::none_of(AName.begin(), AName.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 || c == 127 || c == '/' || c == '\\';
    });
}

std::int64_t UnixSeconds(TztDateTime AValue) {
    return std::chrono::round<std::chrono::seconds>(UtcTimePoint(AValue).time_since_epoch())
        .count();
}

TztTree ReadTreeFolderByFolder(const std::string& AFolder,
                               const std::function<TztTree(const std::string&)>& AReadFolder) {
    TztTree tree;
    std::deque<std::string> folders = {AFolder};
    while (!folders.empty()) {
        TztTree entries = AReadFolder(folders.front());
        folders.pop_front();
        for (const auto& [path, entry] : entries) {
            if (entry.Kind == tkFolder) {
                folders.push_back(path);
            }
        }
        tree.merge(entries);
    }
    return tree;
}

void TztWalkGuard::CountFolder() {
    if (++FFolders > FBounds.MaxFolders) {
        throw EztWalkBound("the remote tree has more than " + std::to_string(FBounds.MaxFolders) +
                           " folders; the walk ends there (--max-folders)");
    }
}

void TztWalkGuard::CountEntry() {
    if (++FEntries > FBounds.MaxEntries) {
        throw EztWalkBound("the remote tree lists more than " + std::to_string(FBounds.MaxEntries) +
                           " entries; the walk ends there (--max-entries)");
    }
}

bool TztWalkGuard::FirstSeen(const std::string& AUniqueId) {
    return AUniqueId.empty() || FSeen.insert(AUniqueId).second;
}

TztTree ReadRemoteFolder(const std::string& ARoot, const std::string& AFolder,
                         const TztFolderLister& AList, TztWalkGuard& AGuard,
                         const TztTreeRefusal& ARefused, std::set<std::string>& ATwice) {
    AGuard.CountFolder();
    TztTree entries;
    AList(ARoot + (AFolder.empty() ? "" : AFolder + "/"), [&](const TztFtpFileInfo& AInfo) {
        AGuard.CountEntry();
        const std::string& name = AInfo.EntryName();
        const std::string path = Joined(AFolder, name);
        if (AInfo.Unreadable()) {
            ARefused(Joined(AFolder, "?"), "a line of the listing names no entry");
            return;
        }
        if (!IsSafeTreeName(name)) {
            ARefused(path, "the listing names no safe file name here");
            return;
        }
        if (entries.contains(path)) {
            ATwice.insert(path);  // never walked or fetched twice
            return;
        }
        TztTreeEntry item{path, KindOf(AInfo), AInfo.ByteCount(), std::nullopt};
        if (AInfo.ModifiedInUtc() && AInfo.Modified() != 0) {
            item.Modified = UnixSeconds(AInfo.Modified());
        }
        if (item.Kind == tkFolder) {
            if (Depth(path) > MaxTreeDepth) {
                ARefused(path,
                         "the tree is deeper than " + std::to_string(MaxTreeDepth) + " folders");
                return;
            }
            // A folder that lists itself, or an ancestor, under a new name: a loop, however
            // the server spells its path.
            if (!AGuard.FirstSeen(AInfo.UniqueId())) {
                ARefused(path,
                         "the server lists a folder seen before (its unique fact); a loop "
                         "is not entered");
                return;
            }
        }
        entries.emplace(path, std::move(item));
    });
    return entries;
}

TztTree ReadRemoteTree(const std::string& ARoot, const TztFolderLister& AList, TztWalkGuard& AGuard,
                       const TztTreeRefusal& ARefused, const std::string& AFolder) {
    std::set<std::string> twice;  // the tree of a target: its first entry of a name serves
    return ReadTreeFolderByFolder(AFolder, [&](const std::string& AEach) {
        return ReadRemoteFolder(ARoot, AEach, AList, AGuard, ARefused, twice);
    });
}

std::vector<TztMirrorAction> PlanMirror(const TztTree& ASource, const TztTree& ATarget,
                                        const TztMirrorRules& ARules, const TztTimeLookup& ATime) {
    std::vector<TztMirrorAction> plan;
    PlanMirrorSteps(ASource, ATarget, ARules, ATime,
                    [&plan](TztMirrorAction&& AAction) { plan.push_back(std::move(AAction)); });
    return plan;
}

// Passes, so that nothing waits: the entries in the way first (everything below one is left
// out, its failure the one report), then the folders to make, the other steps of the source's
// entries, and the deletions, backwards so that what a folder holds goes first.
void PlanMirrorSteps(const TztTree& ASource, const TztTree& ATarget, const TztMirrorRules& ARules,
                     const TztTimeLookup& ATime,
                     const std::function<void(TztMirrorAction&& AAction)>& AOnStep) {
    std::set<std::string> inTheWay;
    for (const auto& [path, entry] : ASource) {
        const auto target = ATarget.find(path);
        if (entry.Kind != tkOther && target != ATarget.end() && target->second.Kind != entry.Kind) {
            inTheWay.insert(path);
        }
    }
    for (const auto& [path, entry] : ASource) {
        if (entry.Kind == tkFolder && !ATarget.contains(path) && !Below(path, inTheWay)) {
            AOnStep({msMakeFolder, entry});
        }
    }
    for (const auto& [path, entry] : ASource) {
        const auto target = ATarget.find(path);
        const bool present = target != ATarget.end();
        if (Below(path, inTheWay)) {
            continue;
        }
        if (entry.Kind == tkOther) {
            AOnStep({msSkipOther, entry});
        } else if (present && target->second.Kind != entry.Kind) {
            AOnStep({msConflict, entry});
        } else if (entry.Kind == tkFolder) {
            continue;  // made in the first pass, or there already
        } else if (!present) {
            AOnStep({msCopy, entry});
        } else if (!UpToDate(entry, target->second, ARules, ATime)) {
            const bool resume = ARules.Continue && target->second.Size < entry.Size;
            AOnStep({resume ? msResume : msCopy, entry});
        }
    }
    if (ARules.Delete) {
        for (auto it = ATarget.rbegin(); it != ATarget.rend(); ++it) {
            if (!ASource.contains(it->first) && !Below(it->first, inTheWay)) {
                AOnStep({it->second.Kind == tkFolder ? msDeleteFolder : msDeleteFile, it->second});
            }
        }
    }
}

TztDateTime FromUnixSeconds(std::int64_t AUnixSeconds) {
    return UtcDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(AUnixSeconds)));
}

#include "cli/ztCliMirror.h"

#include <ratewell/ftp/ztFtpFileInfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>
#include <utility>

namespace {

// A listing that goes deeper than this is a server looping through a link it shows as a
// folder, not a tree anyone mirrors.
constexpr std::size_t MaxTreeDepth = 100;
// 1 January 1970 as a day count of the listings' date-times.
constexpr std::int64_t UnixEpochDay = 25569;

// An empty folder means the root, so an entry there gets the path "a" and not "/a".
std::string Joined(const std::string& AFolder, const std::string& AName) {
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

std::size_t Depth(const std::string& APath) {
    return static_cast<std::size_t>(std::count(APath.begin(), APath.end(), '/')) + 1;
}

// Links are sorted out first, since an entry may be marked as both link and folder, and a walk
// through it could loop or leave the tree.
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
        return true;  // a time nobody can tell: the sizes, which agree, decide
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

const std::string& ShownPath(const TztTreeEntry& AEntry) {
    return AEntry.Shown.empty() ? AEntry.Path : AEntry.Shown;
}

// Calendar arithmetic, not the system clock, whose nanosecond points end in 1678 and 2262.
std::int64_t UnixSeconds(TztDateTime AValue) {
    const TztTime time = DecodeTime(AValue);
    const std::int64_t days = static_cast<std::int64_t>(std::trunc(AValue)) - UnixEpochDay;
    const std::int64_t seconds = ((days * 24 + time.Hour) * 60 + time.Minute) * 60 + time.Second;
    return seconds + (time.Millisecond >= 500 ? 1 : 0);
}

TztTree ReadTreeFolderByFolder(const std::string& AFolder, const std::string& AShown,
                               const TztFolderReader& AReadFolder) {
    TztTree tree;
    // Each folder to read: its path and its path for messages.
    std::deque<std::pair<std::string, std::string>> folders = {{AFolder, AShown}};
    while (!folders.empty()) {
        TztTree entries = AReadFolder(folders.front().first, folders.front().second);
        folders.pop_front();
        for (const auto& [path, entry] : entries) {
            if (entry.Kind == tkFolder) {
                folders.emplace_back(path, ShownPath(entry));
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
                         const std::string& AShownFolder, const TztFolderLister& AList,
                         TztWalkGuard& AGuard, const TztTreeRefusal& ARefused,
                         std::set<std::string>& ATwice) {
    AGuard.CountFolder();
    TztTree entries;
    AList(ARoot + (AFolder.empty() ? "" : AFolder + "/"), [&](const TztFtpFileInfo& AInfo) {
        AGuard.CountEntry();
        const std::string& name = AInfo.RawName();
        const std::string path = Joined(AFolder, name);
        const std::string shown = Joined(AShownFolder, AInfo.EntryName());
        if (AInfo.Unreadable()) {
            ARefused(Joined(AShownFolder, "?"), UnreadableListingLine);
            return;
        }
        if (!IsSafeTreeName(name)) {
            ARefused(shown, "the listing names no safe file name here");
            return;
        }
        if (entries.contains(path)) {
            ATwice.insert(path);  // never walked or fetched twice
            return;
        }
        TztTreeEntry item{path, KindOf(AInfo), AInfo.ByteCount(), std::nullopt, shown};
        if (AInfo.ModifiedInUtc() && AInfo.Modified() != 0) {
            item.Modified = UnixSeconds(AInfo.Modified());
        }
        if (item.Kind == tkFolder) {
            if (Depth(path) > MaxTreeDepth) {
                ARefused(shown,
                         "the tree is deeper than " + std::to_string(MaxTreeDepth) + " folders");
                return;
            }
            // A folder that lists itself, or an ancestor, under a new name: a loop, however
            // the server spells its path.
            if (!AGuard.FirstSeen(AInfo.UniqueId())) {
                ARefused(shown,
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
                       const TztTreeRefusal& ARefused, const std::string& AFolder,
                       const std::string& AShownFolder) {
    std::set<std::string> twice;  // the tree of a target: its first entry of a name serves
    return ReadTreeFolderByFolder(
        AFolder, AShownFolder, [&](const std::string& AEach, const std::string& AShown) {
            return ReadRemoteFolder(ARoot, AEach, AShown, AList, AGuard, ARefused, twice);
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
    constexpr std::int64_t SecondsPerDay = 86400;
    const std::int64_t days =
        AUnixSeconds / SecondsPerDay - (AUnixSeconds % SecondsPerDay < 0 ? 1 : 0);
    const std::int64_t second = AUnixSeconds - days * SecondsPerDay;
    const TztDateTime date = static_cast<TztDateTime>(days + UnixEpochDay);
    const std::optional<TztDateTime> time =
        TryEncodeTime(static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                      static_cast<int>(second % 60), 0);
    return CombineDateTime(date, time.value_or(0));
}

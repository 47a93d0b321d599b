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

TztTree ReadRemoteTree(const std::string& ARoot, const TztFolderLister& AList,
                       const TztTreeRefusal& ARefused) {
    TztTree tree;
    std::deque<std::string> folders = {""};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.front());
        folders.pop_front();
        const std::string shownFolder = folder.empty() ? "" : tree.at(folder).Shown;
        AList(ARoot + (folder.empty() ? "" : folder + "/"), [&](const TztFtpFileInfo& AInfo) {
            const std::string& name = AInfo.RawName();
            const std::string path = Joined(folder, name);
            const std::string shown = Joined(shownFolder, AInfo.EntryName());
            if (AInfo.Unreadable()) {
                ARefused(Joined(shownFolder, "?"), "a line of the listing names no entry");
                return;
            }
            if (!IsSafeTreeName(name)) {
                ARefused(shown, "the listing names no safe file name here");
                return;
            }
            TztTreeEntry item{path, KindOf(AInfo), AInfo.ByteCount(), std::nullopt, shown};
            if (AInfo.ModifiedInUtc() && AInfo.Modified() != 0) {
                item.Modified = UnixSeconds(AInfo.Modified());
            }
            if (item.Kind == tkFolder) {
                if (Depth(path) > MaxTreeDepth) {
                    ARefused(shown, "the tree is deeper than " + std::to_string(MaxTreeDepth) +
                                        " folders");
                    return;
                }
                folders.push_back(path);
            }
            tree.emplace(path, std::move(item));
        });
    }
    return tree;
}

std::vector<TztMirrorAction> PlanMirror(const TztTree& ASource, const TztTree& ATarget,
                                        const TztMirrorRules& ARules, const TztTimeLookup& ATime) {
    std::vector<TztMirrorAction> folders;
    std::vector<TztMirrorAction> files;
    std::vector<TztMirrorAction> deletions;
    // An entry in the way stops everything below it: its failure is the one report.
    std::set<std::string> inTheWay;
    for (const auto& [path, entry] : ASource) {
        const auto target = ATarget.find(path);
        const bool present = target != ATarget.end();
        if (Below(path, inTheWay)) {
            continue;
        }
        if (entry.Kind == tkOther) {
            files.push_back({msSkipOther, entry});
        } else if (present && target->second.Kind != entry.Kind) {
            files.push_back({msConflict, entry});
            inTheWay.insert(path);
        } else if (entry.Kind == tkFolder) {
            if (!present) {
                folders.push_back({msMakeFolder, entry});
            }
        } else if (!present) {
            files.push_back({msCopy, entry});
        } else if (!UpToDate(entry, target->second, ARules, ATime)) {
            const bool resume = ARules.Continue && target->second.Size < entry.Size;
            files.push_back({resume ? msResume : msCopy, entry});
        }
    }
    if (ARules.Delete) {
        // Backwards, so that what a folder holds goes before the folder.
        for (auto it = ATarget.rbegin(); it != ATarget.rend(); ++it) {
            if (ASource.find(it->first) == ASource.end() && !Below(it->first, inTheWay)) {
                deletions.push_back(
                    {it->second.Kind == tkFolder ? msDeleteFolder : msDeleteFile, it->second});
            }
        }
    }
    folders.insert(folders.end(), files.begin(), files.end());
    folders.insert(folders.end(), deletions.begin(), deletions.end());
    return folders;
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

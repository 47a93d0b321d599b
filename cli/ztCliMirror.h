// ztCliMirror: the trees of a recursive get or put: which listed names are safe in a target
// folder, the remote tree walked folder by folder through a listing (the local one is
// ztCliLocalTree's), and the plan of steps that makes the target tree like the source tree.
#pragma once

#include <ratewell/rtl/ztDateTime.h>
#include "cli/ztCliValues.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

class TztFtpFileInfo;

enum TztTreeEntryKind : std::uint8_t {
    tkFile,
    tkFolder,
    tkOther  ///< a symbolic link or a special file: never followed, never copied
};

/// One entry of a tree.
struct TztTreeEntry {
    std::string Path;  ///< relative to the tree's root, components separated by "/"
    TztTreeEntryKind Kind = tkFile;
    std::int64_t Size = 0;
    std::optional<std::int64_t> Modified;  ///< UTC, seconds since 1970; none when unknown
    /// Path for people: the listed names as translated (empty in a local tree: its Path).
    /// Path itself holds the names' bytes: a remote entry's as listed, and so its local name.
    std::string Shown{};
};

/// AEntry's path for messages: Shown, else Path.
const std::string& ShownPath(const TztTreeEntry& AEntry);

/// A tree's entries by their paths: a folder sorts before what it holds.
using TztTree = std::map<std::string, TztTreeEntry>;

/// Sees each entry a tree leaves out because its name is refused, with the reason.
using TztTreeRefusal = std::function<void(const std::string& APath, const std::string& AReason)>;

/// Why a line of a listing that names no entry is left out.
inline constexpr const char* UnreadableListingLine = "a line of the listing names no entry";

/// AName may be one component of a path in a target folder: not empty, "." or "..", and
/// without "/", "\\", NUL or another control character.
bool IsSafeTreeName(std::string_view AName);

/// The Unix time (seconds since 1970) of AValue, a UTC date-time of the listings; any date of
/// the years 1 to 9999 (1900 and 9999 too, which the system clock's points cannot hold).
std::int64_t UnixSeconds(TztDateTime AValue);

/// Lists the remote folder AFolder ("" or ending in "/"), each entry to AOnEntry.
using TztFolderLister = std::function<void(
    const std::string& AFolder, const std::function<void(const TztFtpFileInfo&)>& AOnEntry)>;

/// Reads a folder's own entries (not what they hold): its path in the tree and its path for
/// messages (ShownPath of its entry; the root's is "").
using TztFolderReader = std::function<TztTree(const std::string& APath, const std::string& AShown)>;

/// The tree under AFolder ("" for the root; AShown its path for messages), breadth first,
/// each folder read by AReadFolder.
TztTree ReadTreeFolderByFolder(const std::string& AFolder, const std::string& AShown,
                               const TztFolderReader& AReadFolder);

/// How far a walk of a remote tree may go.
struct TztWalkBounds {
    std::int64_t MaxEntries = 1'000'000;  ///< entries listed in all, folders among them
    std::int64_t MaxFolders = 100'000;    ///< folders listed
};

/// A walk of a remote tree went past one of its bounds (exit code ecTransfer).
class EztWalkBound : public EztCliError {
public:
    explicit EztWalkBound(std::string AMessage) : EztCliError(std::move(AMessage), ecTransfer) {}
};

/// Keeps a walk of a remote tree inside its bounds and out of loops: it counts the folders
/// listed and the entries they list, and remembers the server's identifiers of the folders.
class TztWalkGuard {
public:
    explicit TztWalkGuard(const TztWalkBounds& ABounds) : FBounds(ABounds) {}

    /// Counts a folder about to be listed; throws EztWalkBound past the bound.
    void CountFolder();
    /// Counts one listed entry; throws EztWalkBound past the bound.
    void CountEntry();
    /// False when a folder with AUniqueId (MLSD's unique fact) was listed before in this walk;
    /// a folder without one is always new.
    bool FirstSeen(const std::string& AUniqueId);

private:
    TztWalkBounds FBounds;
    std::int64_t FFolders = 0;
    std::int64_t FEntries = 0;
    std::unordered_set<std::string> FSeen;
};

/// The entries of the remote folder AFolder ("" for the root, else its path in the tree) of
/// the tree under ARoot ("" for the login folder, else ending in "/", in the server's bytes),
/// listed through AList and counted by AGuard. Paths are made of the names' raw bytes
/// (RawName), each entry's Shown of AShownFolder (the folder's Shown) and the translated name.
/// Unreadable lines, refused names (whatever the server lists, nothing outside the tree gets
/// a name), a folder the server listed before (the same unique fact) and folders deeper than
/// a hundred go to ARefused by their shown paths and are left out; links and special kinds
/// are tkOther. A name listed again keeps its first entry and goes into ATwice. Throws what
/// AList and AGuard throw.
TztTree ReadRemoteFolder(const std::string& ARoot, const std::string& AFolder,
                         const std::string& AShownFolder, const TztFolderLister& AList,
                         TztWalkGuard& AGuard, const TztTreeRefusal& ARefused,
                         std::set<std::string>& ATwice);

/// The remote tree under the folder AFolder of ARoot ("" for the root; AShownFolder its
/// Shown), folder by folder as ReadRemoteFolder reads them.
TztTree ReadRemoteTree(const std::string& ARoot, const TztFolderLister& AList, TztWalkGuard& AGuard,
                       const TztTreeRefusal& ARefused, const std::string& AFolder = "",
                       const std::string& AShownFolder = "");

enum TztMirrorStep : std::uint8_t {
    msMakeFolder,    ///< the folder is missing in the target
    msCopy,          ///< the whole file moves, replacing a target file
    msResume,        ///< the target file is shorter: the rest of the file moves
    msSkipOther,     ///< a link or special file of the source: skipped with a note
    msConflict,      ///< the target has another kind of entry in the way: a failure
    msDeleteFile,    ///< --delete: the source no longer has this file (or link)
    msDeleteFolder,  ///< --delete: the source no longer has this folder
};

struct TztMirrorAction {
    TztMirrorStep Step;
    TztTreeEntry Entry;  ///< the source's entry; the target's for a deletion
};

struct TztMirrorRules {
    bool Newer = false;     ///< files of the same size and time are left alone
    bool Continue = false;  ///< a shorter target file is resumed, one as long left alone
    bool Delete = false;    ///< what the source no longer has is removed from the target
    /// The target's times are set to the source's after each copy, so "the same time" means
    /// equal; otherwise a target file is up to date when it is not older than the source's.
    bool TargetTimesFollow = true;
};

/// The time of a file whose tree does not know it (MDTM), none when it cannot be had.
using TztTimeLookup =
    std::function<std::optional<std::int64_t>(const TztTreeEntry& AEntry, bool ASource)>;

/// The steps that make ATarget like ASource under ARules: folders first (parents before what
/// they hold), then the files in path order, then deletions (what a folder holds before the
/// folder). Nothing below an entry in the way (msConflict) is planned, on either side. ATime is
/// asked only for files that --newer has to compare and whose time is unknown.
std::vector<TztMirrorAction> PlanMirror(const TztTree& ASource, const TztTree& ATarget,
                                        const TztMirrorRules& ARules, const TztTimeLookup& ATime);
/// The steps of PlanMirror, in its order, each handed to AOnStep as soon as it is known and
/// none held: a folder of a million entries costs its trees, not a plan besides.
void PlanMirrorSteps(const TztTree& ASource, const TztTree& ATarget, const TztMirrorRules& ARules,
                     const TztTimeLookup& ATime,
                     const std::function<void(TztMirrorAction&& AAction)>& AOnStep);

/// The UTC date-time of the listings for AUnixSeconds (years 1 to 9999).
TztDateTime FromUnixSeconds(std::int64_t AUnixSeconds);

// ztCliLocalTree: a local folder that ratewell-ftp writes a tree into or reads one from, held
// by a descriptor of its root. Every entry below the root is reached from that descriptor one
// component at a time, and a symbolic link, or any other kind of entry where the run needs a
// folder or a file, stops the walk: nothing is created, written, truncated, read or deleted
// through a link below the root, however and whenever it got there.
#pragma once

#include "cli/ztCliLocalFile.h"
#include "cli/ztCliMirror.h"
#include "cli/ztCliValues.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class TztStream;

/// A symbolic link or another kind of entry stands where a run needs a folder or a file of its
/// own (exit code ecLocalFile); Path() names it, relative to the tree's root.
class EztEntryInTheWay : public EztCliError {
public:
    explicit EztEntryInTheWay(std::string APath);

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

/// The reason a listed name is refused when another listed name becomes the same local name.
inline constexpr const char* CollisionReason =
    "two remote names become this one local name; neither is written";

/// ATree without each of ACollided and what it holds, each reported once to ARefused with
/// CollisionReason.
void DropCollisions(TztTree& ATree, const std::set<std::string>& ACollided,
                    const TztTreeRefusal& ARefused);

class TztLocalTree {
public:
    /// The folder ARoot as it is named: links in the name itself are followed (the user chose
    /// it), none below it. A missing root is an empty tree until Make. Throws EztCliError
    /// (ecLocalFile) when ARoot is there but cannot be opened as a folder.
    explicit TztLocalTree(std::string ARoot);
    ~TztLocalTree();
    TztLocalTree(const TztLocalTree&) = delete;
    TztLocalTree& operator=(const TztLocalTree&) = delete;

    const std::string& Root() const { return FRoot; }
    bool Exists() const { return FDescriptor >= 0; }
    /// Makes the root where it is missing (with its missing parents) and opens it; throws
    /// EztCliError (ecLocalFile) when it cannot.
    void Make();

    /// The tree under the root (under its folder AFrom): links and special files are tkOther
    /// and never entered. An
    /// entry with a refused name is left out (and what it holds) and reported to ARefused, as
    /// is a folder that turns into another kind of entry while it is read. Throws EztCliError
    /// (ecLocalFile) when the root cannot be read.
    TztTree Read(const TztTreeRefusal& ARefused, const std::string& AFrom = "") const;
    /// The entries of the folder AFolder itself, as Read reads them; none for a missing root.
    /// Throws EztEntryInTheWay when AFolder, or a folder on the way to it, is none.
    TztTree ReadFolder(const std::string& AFolder, const TztTreeRefusal& ARefused) const;

    // Paths are relative to the root, safe names (IsSafeTreeName) joined by "/". Each of these
    // throws EztEntryInTheWay for a link or another kind of entry at APath or on the way to it,
    // and EztCliError (ecLocalFile) with the system's reason for the rest.

    /// The kind of the entry at APath, none when there is none.
    std::optional<TztTreeEntryKind> KindOf(const std::string& APath) const;
    /// The file APath opened for a download by AMode (lmNew: made, never an existing one;
    /// lmExplicit: made or emptied; lmContinue: made or opened at its end). ACreated says
    /// whether this call made it.
    std::unique_ptr<TztStream> OpenDownload(const std::string& APath, TztLocalFileMode AMode,
                                            bool& ACreated) const;
    /// The file APath opened for reading.
    std::unique_ptr<TztStream> OpenUpload(const std::string& APath) const;
    /// Makes the folder APath; one that is there already is taken as it is.
    void MakeFolder(const std::string& APath) const;
    /// Removes the file or link APath, or with AFolder the empty folder APath.
    void Remove(const std::string& APath, bool AFolder) const;
    /// The modification time of the file APath, none when it cannot be had.
    std::optional<std::int64_t> Modified(const std::string& APath) const;
    /// Sets the modification time of the file APath; false when it cannot.
    bool SetModified(const std::string& APath, std::int64_t AUnixSeconds) const;

    /// Notes that APath was found in the way; false when it, or a folder above it, was noted
    /// already (so that an entry in the way is reported once). Safe from several threads.
    bool NoteInTheWay(const std::string& APath);
    /// Whether APath lies below an entry noted in the way.
    bool BelowInTheWay(const std::string& APath) const;

private:
    struct TParent;
    /// The folder holding APath's last component, reached from the root, and that component.
    TParent OpenParent(const std::string& APath) const;
    /// The folder APath itself (the root for an empty path), reached from the root.
    int OpenFolder(const std::string& APath) const;
    bool BelowInTheWayLocked(const std::string& APath) const;
    /// APath as messages name it.
    std::string Shown(const std::string& APath) const;

    std::string FRoot;
    int FDescriptor = -1;
    mutable std::mutex FLock;  // FInTheWay
    std::set<std::string> FInTheWay;
};

/*
 * Reaches files and folders below a root folder through descriptors instead of whole path strings.
 * An operation on a path calls OpenParent, which checks the components, opens the folders one
 * after another without following links, and returns the last folder with the remaining name; a
 * single call relative to that folder then does the work. An entry of the wrong kind leaves as
 * EztEntryInTheWay, other failures as EztCliError with the system's reason. The root must be open
 * for this, so a missing one needs Make first. The set of entries noted in the way is separate
 * state, guarded by FLock.
 */
#include "cli/ztCliLocalTree.h"

#include <ratewell/rtl/ztFileStream.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A descriptor that closes itself.
class TDescriptor {
public:
    explicit TDescriptor(int AValue = -1) : FValue(AValue) {}
    ~TDescriptor() {
        if (FValue >= 0) {
            ::close(FValue);
        }
    }
    // The source is left at -1, so one object alone closes the descriptor.
    TDescriptor(TDescriptor&& AOther) noexcept : FValue(std::exchange(AOther.FValue, -1)) {}
    // Swapping hands the old descriptor to AOther, which closes it when it is destroyed.
    // OpenParent relies on this to let go of each folder once the next one is open.
    TDescriptor& operator=(TDescriptor&& AOther) noexcept {
        std::swap(FValue, AOther.FValue);
        return *this;
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;

    int Get() const { return FValue; }
    int Release() { return std::exchange(FValue, -1); }

private:
    int FValue;
};

// A folder of the walk: never a link, never anything but a folder.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A file is opened without waiting, so that a FIFO put in its place cannot hold the run.
constexpr int FileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Returns -1 with errno still set, which callers read at once to tell an entry in the way from
// other failures. AMode matters only with O_CREAT.
int OpenAt(int AFolder, const std::string& AName, int AFlags, mode_t AMode = 0) {
    int result;
    do {
        result = ::openat(AFolder, AName.c_str(), AFlags, AMode);
    } while (result < 0 && errno == EINTR);
    return result;
}

[[noreturn]] void RaiseSystemError(const std::string& AWhat, const std::string& APath, int AErrno) {
    throw EztCliError(AWhat + " \"" + APath + "\": " + std::strerror(AErrno), ecLocalFile);
}

std::string Joined(const std::string& AFolder, const std::string& AName) {
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

// Splits "a/b/c" into "a", "b" and "c". The result has at least one element, even for an empty
// path, so OpenParent may take its last one. Each component is checked before anything is opened,
// so a bad last name stops the call before the walk begins.
std::vector<std::string> Components(const std::string& APath) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (std::size_t slash = APath.find('/');; slash = APath.find('/', start)) {
        components.push_back(APath.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    for (const std::string& component : components) {
        if (!IsSafeTreeName(component)) {
            throw EztCliError("\"" + APath + "\" is no safe path in the target", ecLocalFile);
        }
    }
    return components;
}

// A link is tkOther only if the status was taken without following it; callers pass
// AT_SYMLINK_NOFOLLOW for that reason.
TztTreeEntryKind KindOfStatus(const struct stat& AStatus) {
    if (S_ISDIR(AStatus.st_mode)) {
        return tkFolder;
    }
    return S_ISREG(AStatus.st_mode) ? tkFile : tkOther;
}

// A file opened without waiting is one that can be read or written: a regular file, which then
// waits as files do.
TDescriptor RegularFile(TDescriptor ADescriptor, const std::string& APath) {
    // The kind is asked of the open descriptor, not of the name, so replacing the entry afterwards
    // cannot change the answer. A folder opened for reading is also caught here. On a throw the
    // parameter closes the descriptor.
    struct stat status {};
    if (::fstat(ADescriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw EztEntryInTheWay(APath);
    }
    const int flags = ::fcntl(ADescriptor.Get(), F_GETFL);
    (void)::fcntl(ADescriptor.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return ADescriptor;
}

}  // namespace

EztEntryInTheWay::EztEntryInTheWay(std::string APath)
    : EztCliError("another kind of entry is in the way in the target", ecLocalFile),
      FPath(std::move(APath)) {}

void DropCollisions(TztTree& ATree, const std::set<std::string>& ACollided,
                    const TztTreeRefusal& ARefused) {
    for (const std::string& path : ACollided) {
        ARefused(path, CollisionReason);
        // The slash keeps neighbours apart: for "a", the entries "a" and "a/b" go while "ab"
        // stays.
        const std::string below = path + "/";
        std::erase_if(ATree, [&](const auto& AItem) {
            return AItem.first == path || AItem.first.starts_with(below);
        });
    }
}

// Folder is the descriptor to use in calls; it is either the root's, which the tree owns, or the
// one in Held. It is valid only while this object and the tree live, so callers keep the object
// until their last call on Folder.
struct TztLocalTree::TParent {
    TDescriptor Held;  // the folder when it is not the root
    int Folder;
    std::string Name;
};

// Only ENOENT is accepted, leaving FDescriptor at -1, which is what Exists tests. O_NOFOLLOW is
// absent here because links in the root's own name are followed.
TztLocalTree::TztLocalTree(std::string ARoot) : FRoot(std::move(ARoot)) {
    FDescriptor = OpenAt(AT_FDCWD, FRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FDescriptor < 0 && errno != ENOENT) {
        RaiseSystemError("cannot open the folder", FRoot, errno);
    }
}

TztLocalTree::~TztLocalTree() {
    if (FDescriptor >= 0) {
        ::close(FDescriptor);
    }
}

void TztLocalTree::Make() {
    if (Exists()) {
        return;
    }
    // Success is judged by the open that follows. If that fails, an error from creating the
    // folders is preferred for the message, since it came first.
    std::error_code error;
    std::filesystem::create_directories(FRoot, error);
    FDescriptor = OpenAt(AT_FDCWD, FRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FDescriptor < 0) {
        RaiseSystemError("cannot make the folder", FRoot, error ? error.value() : errno);
    }
}

TztTree TztLocalTree::Read(const TztTreeRefusal& ARefused, const std::string& AFrom) const {
    return ReadTreeFolderByFolder(AFrom, AFrom,
                                  [&](const std::string& AFolder, const std::string&) {
                                      // A folder replaced since it was listed is reported and
                                      // counts as empty, so the rest of the tree is still read;
                                      // other errors end the reading.
                                      try {
                                          return ReadFolder(AFolder, ARefused);
                                      } catch (const EztEntryInTheWay& e) {
                                          ARefused(e.Path(), e.Message());
                                          return TztTree();
                                      }
                                  });
}

TztTree TztLocalTree::ReadFolder(const std::string& AFolder, const TztTreeRefusal& ARefused) const {
    TztTree entries;
    if (!Exists()) {
        return entries;
    }
    TDescriptor descriptor(OpenFolder(AFolder));
    // Once fdopendir succeeds, the listing owns the descriptor and closedir closes it. Releasing
    // it only then avoids both a leak on failure and a second close on success.
    DIR* listing = ::fdopendir(descriptor.Get());
    if (listing == nullptr) {
        RaiseSystemError("cannot read the folder", Shown(AFolder), errno);
    }
    (void)descriptor.Release();  // the listing closes it
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    while (const dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = Joined(AFolder, name);
        if (!IsSafeTreeName(name)) {
            ARefused(path, "the name is no safe file name");
            continue;
        }
        struct stat status {};
        if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone since it was listed
        }
        // Size and time are filled in for regular files only; folders and tkOther entries keep
        // size 0 and no time.
        TztTreeEntry entry{path, KindOfStatus(status), 0, std::nullopt};
        if (entry.Kind == tkFile) {
            entry.Size = status.st_size;
            entry.Modified = status.st_mtim.tv_sec;
        }
        entries.emplace(path, std::move(entry));
    }
    return entries;
}

// Only the last component may be absent without an error; a missing folder on the way makes
// OpenParent throw.
std::optional<TztTreeEntryKind> TztLocalTree::KindOf(const std::string& APath) const {
    const TParent parent = OpenParent(APath);
    struct stat status {};
    if (::fstatat(parent.Folder, parent.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return KindOfStatus(status);
}

std::unique_ptr<TztStream> TztLocalTree::OpenDownload(const std::string& APath,
                                                      TztLocalFileMode AMode,
                                                      bool& ACreated) const {
    const TParent parent = OpenParent(APath);
    // O_EXCL makes creation and the test for an existing entry one step, so ACreated is true only
    // for a file made here. It also fails on a link in the last place instead of following it.
    TDescriptor file(
        OpenAt(parent.Folder, parent.Name, O_RDWR | O_CREAT | O_EXCL | FileFlags, 0666));
    ACreated = file.Get() >= 0;
    if (!ACreated && errno == EEXIST) {
        if (AMode == lmNew) {
            RaiseExistingFile(Shown(APath));
        }
        // The second open has no O_CREAT and takes what is there: ELOOP means a link, EISDIR a
        // folder.
        file = TDescriptor(OpenAt(parent.Folder, parent.Name, O_RDWR | FileFlags));
        if (file.Get() < 0 && (errno == ELOOP || errno == EISDIR)) {
            throw EztEntryInTheWay(APath);
        }
    }
    if (file.Get() < 0) {
        RaiseSystemError("cannot create", Shown(APath), errno);
    }
    file = RegularFile(std::move(file), APath);
    // The file is emptied only after RegularFile has accepted it, which is why the open does not
    // use O_TRUNC.
    if (!ACreated && AMode == lmExplicit && ::ftruncate(file.Get(), 0) != 0) {
        RaiseSystemError("cannot empty", Shown(APath), errno);
    }
    auto stream = std::make_unique<TztFileStream>(file.Release(), Shown(APath));
    // The end is 0 for a new or emptied file, and the resume position for a continued one.
    stream->Seek(0, soEnd);
    return stream;
}

std::unique_ptr<TztStream> TztLocalTree::OpenUpload(const std::string& APath) const {
    const TParent parent = OpenParent(APath);
    // Opening a folder for reading succeeds, so that case is left to RegularFile; a link fails
    // here with ELOOP.
    TDescriptor file(OpenAt(parent.Folder, parent.Name, O_RDONLY | FileFlags));
    if (file.Get() < 0 && errno == ELOOP) {
        throw EztEntryInTheWay(APath);
    }
    if (file.Get() < 0) {
        RaiseSystemError("cannot open", Shown(APath), errno);
    }
    file = RegularFile(std::move(file), APath);
    return std::make_unique<TztFileStream>(file.Release(), Shown(APath));
}

void TztLocalTree::MakeFolder(const std::string& APath) const {
    const TParent parent = OpenParent(APath);
    if (::mkdirat(parent.Folder, parent.Name.c_str(), 0777) == 0) {
        return;
    }
    // The value is saved because the calls inside KindOf may change errno before the message is
    // built.
    const int error = errno;
    if (error == EEXIST) {
        // KindOf does not follow links, so a link to a folder is in the way too, as is an entry
        // that has vanished since mkdirat.
        if (KindOf(APath) != tkFolder) {
            throw EztEntryInTheWay(APath);
        }
        return;
    }
    RaiseSystemError("cannot make the folder", Shown(APath), error);
}

void TztLocalTree::Remove(const std::string& APath, bool AFolder) const {
    const TParent parent = OpenParent(APath);
    // unlinkat removes a link itself, not its target. With AT_REMOVEDIR a folder that still holds
    // entries is not removed, and the system's reason is raised.
    if (::unlinkat(parent.Folder, parent.Name.c_str(), AFolder ? AT_REMOVEDIR : 0) == 0) {
        return;
    }
    if (AFolder && errno == ENOTDIR) {
        throw EztEntryInTheWay(APath);
    }
    RaiseSystemError("cannot remove", Shown(APath), errno);
}

std::optional<std::int64_t> TztLocalTree::Modified(const std::string& APath) const {
    try {
        const TParent parent = OpenParent(APath);
        struct stat status {};
        if (::fstatat(parent.Folder, parent.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            // Whole seconds only; the fraction is dropped, matching what SetModified writes.
            return status.st_mtim.tv_sec;
        }
    } catch (const EztCliError&) {  // not reachable: no time to compare
    }
    return std::nullopt;
}

bool TztLocalTree::SetModified(const std::string& APath, std::int64_t AUnixSeconds) const {
    try {
        const TParent parent = OpenParent(APath);
        // The first element is the access time, left as it is; the second is the modification
        // time.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(AUnixSeconds), 0}};
        return ::utimensat(parent.Folder, parent.Name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const EztCliError&) {
        return false;
    }
}

// After "a" is noted, "a/b" returns false but is stored all the same. In the other order both
// return true, since "a" does not lie below "a/b".
bool TztLocalTree::NoteInTheWay(const std::string& APath) {
    const std::lock_guard guard(FLock);
    if (FInTheWay.contains(APath)) {
        return false;
    }
    const bool below = BelowInTheWayLocked(APath);
    FInTheWay.insert(APath);
    return !below;
}

bool TztLocalTree::BelowInTheWay(const std::string& APath) const {
    const std::lock_guard guard(FLock);
    return BelowInTheWayLocked(APath);
}

// The caller must hold FLock, which is not recursive. For "a/b/c" the set is asked for "a" and
// "a/b", never for the path itself.
bool TztLocalTree::BelowInTheWayLocked(const std::string& APath) const {
    for (std::size_t slash = APath.find('/'); slash != std::string::npos;
         slash = APath.find('/', slash + 1)) {
        if (FInTheWay.contains(APath.substr(0, slash))) {
            return true;
        }
    }
    return false;
}

// For "a/b/c" this opens "a" from the root, then "b" from "a", and returns the descriptor of "b"
// with the name "c". The last component is not touched, so it need not exist.
TztLocalTree::TParent TztLocalTree::OpenParent(const std::string& APath) const {
    if (!Exists()) {
        RaiseSystemError("cannot open the folder", FRoot, ENOENT);
    }
    std::vector<std::string> components = Components(APath);
    TParent parent{TDescriptor(), FDescriptor, std::move(components.back())};
    components.pop_back();
    std::string walked;
    for (const std::string& component : components) {
        walked = Joined(walked, component);
        TDescriptor next(OpenAt(parent.Folder, component, FolderFlags));
        // A link or a non-folder fails under FolderFlags with one of these two errors. The
        // exception names the part walked so far, such as "a/b", not the whole path.
        if (next.Get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            throw EztEntryInTheWay(walked);
        }
        if (next.Get() < 0) {
            RaiseSystemError("cannot open the folder", Shown(walked), errno);
        }
        // The previous folder moves into next and is closed at the end of this round, after it has
        // served to open its child.
        parent.Held = std::move(next);
        parent.Folder = parent.Held.Get();
    }
    return parent;
}

int TztLocalTree::OpenFolder(const std::string& APath) const {
    if (APath.empty()) {
        const int copy = ::fcntl(FDescriptor, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            RaiseSystemError("cannot read the folder", FRoot, errno);
        }
        return copy;
    }
    const TParent parent = OpenParent(APath);
    const int folder = OpenAt(parent.Folder, parent.Name, FolderFlags);
    if (folder < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        throw EztEntryInTheWay(APath);
    }
    if (folder < 0) {
        RaiseSystemError("cannot read the folder", Shown(APath), errno);
    }
    return folder;
}

// With root "out" the path "a/b" is shown as "out/a/b", with root "." as "a/b".
std::string TztLocalTree::Shown(const std::string& APath) const {
    if (APath.empty()) {
        return FRoot;
    }
    return FRoot == "." ? APath : FRoot + "/" + APath;
}

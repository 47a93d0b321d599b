/*
 * Runs other programs for tests and provides the temporary folders and machine-wide locks they
 * need. A TztChildProcess runs in the background, is polled through Running and is stopped by its
 * destructor, while RunProgram and RunLoggedProgram block until the program ends and return its
 * exit status. Each of them builds the argument array first, then forks, redirects the standard
 * descriptors and calls execv. Locks are flock locks on files in one shared folder; a child
 * process object can take them over, so that they last until its server has been stopped.
 */
#include "tests/support/ztProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

// How long a server may take to end after SIGTERM.
constexpr auto StopLimit = 5s;
constexpr auto PollInterval = 5ms;

// The pointers lead into the strings of AArguments, which must stay alive and unchanged until
// execv. The closing null is how execv finds the end.
std::vector<char*> ArgumentVector(const std::vector<std::string>& AArguments) {
    std::vector<char*> argv;
    for (const std::string& argument : AArguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// In a forked child: becomes the program with nothing on its input and all it writes appended
// to ALog.
[[noreturn]] void ExecWithLog(const std::vector<char*>& AArgv, const std::string& ALog) {
    const int null = ::open("/dev/null", O_RDONLY);
    // Appending keeps what earlier runs wrote to the same log. If execv fails, the child leaves
    // with status 127, as a shell does for a command it cannot find.
    const int log = ::open(ALog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(AArgv[0], AArgv.data());
    ::_exit(127);
}

// A process that has ended but is not reaped yet counts as gone.
bool Alive(pid_t AProcess) {
    std::ifstream file("/proc/" + std::to_string(AProcess) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return false;
    }
    // The program name stands in parentheses and may hold spaces or parentheses itself, so the
    // state letter is taken two characters after the last one: in "42 (a) b) S 1" that is S. Z is
    // a zombie, X a dead process.
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
           stat[end + 2] != 'X';
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t AProcess) {
    const std::string id = std::to_string(AProcess);
    // The task id equals the process id, so these are the children of the main thread. A process
    // that is gone gives an empty list.
    std::ifstream file("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (file >> child) {
        children.push_back(child);
    }
    return children;
}

TztTempFolder::TztTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ratewell-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    FPath = pattern;
}

TztTempFolder::~TztTempFolder() {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TztTempFolder::WriteFile(const std::string& AName, const std::string& AText) const {
    const std::string path = FPath + "/" + AName;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << AText;
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string TztSharedLock::PathOf(const std::string& AName) {
    // mkdir fails when the folder exists, which is then left as it is. The chmod is needed because
    // the umask cuts the mode given to mkdir; the sticky bit keeps users from deleting each
    // other's lock files.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ratewell-locks";
    // Open to every user, as the temporary folder is: test programs of other users share it.
    if (::mkdir(folder.c_str(), 01777) == 0) {
        ::chmod(folder.c_str(), 01777);
    }
    return (folder / AName).string();
}

std::optional<TztSharedLock> TztSharedLock::TryTake(const std::string& AName) {
    const std::string path = PathOf(AName);
    // Read access is enough for flock, so a file another user made serves as well.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
    }
    // The lock belongs to this one opening of the file, so a second TryTake of the name is refused
    // even within the same program. The kernel releases it when the descriptor closes, also after
    // a crash; the file itself stays and means nothing without the lock.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    return TztSharedLock(descriptor);
}

TztSharedLock::~TztSharedLock() {
    // A moved-from lock holds -1, so the descriptor is closed once, by its last owner.
    if (FDescriptor >= 0) {
        ::close(FDescriptor);
    }
}

TztSharedLock::TztSharedLock(TztSharedLock&& AOther) noexcept
    : FDescriptor(std::exchange(AOther.FDescriptor, -1)) {}

TztSharedLock& TztSharedLock::operator=(TztSharedLock&& AOther) noexcept {
    if (this != &AOther) {
        // The lock held so far is released before the other one is taken over.
        if (FDescriptor >= 0) {
            ::close(FDescriptor);
        }
        FDescriptor = std::exchange(AOther.FDescriptor, -1);
    }
    return *this;
}

TztChildProcess::TztChildProcess(const std::vector<std::string>& AArguments,
                                 const std::string& ALog) {
    // Built before the fork: in a program with several threads, allocating memory in the child
    // could wait forever for a lock that another thread held.
    std::vector<char*> argv = ArgumentVector(AArguments);
    // Helpers the server forks come back to this program when the server ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t parent = ::getpid();
    // The death signal set in the child is tied to the thread that forks here, so that thread has
    // to live as long as the server is needed.
    FPid = ::fork();
    if (FPid == 0) {
        // A server must not outlive a test program that crashed or was killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no signal would come; a changed parent id
        // reveals that.
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ExecWithLog(argv, ALog);
    }
    if (FPid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
}

TztChildProcess::~TztChildProcess() {
    if (FPid <= 0 || !Running()) {
        return;
    }
    // Servers that fork (dante's helpers, sshd's sessions) end theirs when they end; the
    // teardown waits for them too, so that nothing of a fixture outlives it.
    const std::vector<pid_t> children = ChildrenOf(FPid);
    ::kill(FPid, SIGTERM);
    // The children were listed before SIGTERM because an ended server no longer shows them. This
    // one deadline covers both the server and its helpers.
    const auto deadline = std::chrono::steady_clock::now() + StopLimit;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (Running()) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    // The test program is their subreaper: they are reaped here, not left as zombies.
    for (const pid_t child : children) {
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = ::waitpid(child, nullptr, WNOHANG);
            // waitpid fails for a helper that is not, or not yet, a child of this program, so an
            // error alone does not prove that it ended; Alive decides then.
            if (reaped == child || (reaped < 0 && !Alive(child))) {
                break;
            }
            std::this_thread::sleep_for(PollInterval);
        }
    }
}

// The locks stay until this object is destroyed, even if the server ends earlier by itself.
void TztChildProcess::HoldWhileRunning(std::vector<TztSharedLock> ALocks) {
    for (TztSharedLock& lock : ALocks) {
        FLocks.push_back(std::move(lock));
    }
}

bool TztChildProcess::Running() {
    // Once reaped, the process id may be given to another process, so it must not be waited for or
    // signalled again.
    if (FReaped) {
        return false;
    }
    FReaped = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
    return !FReaped;
}

std::string FindProgram(const std::string& AProgram, const std::string& APackage) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Added at the end, so PATH has precedence; the sbin folders, where many servers are
    // installed, are often missing from an ordinary user's PATH.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + AProgram;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(AProgram + " is not installed: scripts/install-deps installs it " +
                             "(Debian package " + APackage + ")");
}

// A file that cannot be opened gives an empty text, so a failure message can be built even when a
// log was never written.
std::string ReadFileText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int RunProgram(const std::vector<std::string>& AArguments, const std::string& AInput,
               std::string* AOutput) {
    int input[2];
    int output[2] = {-1, -1};
    // Close-on-exec drops the original pipe ends in the program, while the dup2 copies on 0 and 1
    // remain. Otherwise it would hold the write end of its own input and never see that input end.
    if (::pipe2(input, O_CLOEXEC) != 0) {
        return -1;
    }
    if (AOutput != nullptr && ::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return -1;
    }
    std::vector<char*> argv = ArgumentVector(AArguments);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(input[0], 0);
        ::dup2(AOutput != nullptr ? output[1] : null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    if (pid > 0 && !AInput.empty()) {
        (void)!::write(input[1], AInput.data(), AInput.size());
    }
    ::close(input[1]);
    // The parent's copy of the write end has to go, or the read loop would never reach the end.
    // Reading comes before waitpid because a program blocked on a full pipe could not exit.
    if (AOutput != nullptr) {
        ::close(output[1]);
        AOutput->clear();
        char buffer[4096];
        ssize_t read = 0;
        while ((read = ::read(output[0], buffer, sizeof buffer)) > 0) {
            AOutput->append(buffer, static_cast<std::size_t>(read));
        }
        ::close(output[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A program ended by a signal gives -1, just as a failed fork or wait does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunLoggedProgram(const std::vector<std::string>& AArguments, const std::string& ALog) {
    std::vector<char*> argv = ArgumentVector(AArguments);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Does not return, so only the parent goes on to wait.
        ExecWithLog(argv, ALog);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LogsText(const std::vector<std::string>& ALogs) {
    std::string text;
    for (const std::string& log : ALogs) {
        text += "--- " + log + "\n" + ReadFileText(log);
    }
    return text;
}

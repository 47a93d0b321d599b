// ztProcesses: what the fixtures need to run programs: a temporary folder, a child process
// stopped and reaped when its object goes, finding a program, running one to its end, and
// reading the files (logs) programs write, and locks that the test programs of this machine
// share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

/// A folder made for one fixture, removed with everything in it when the object goes.
class TztTempFolder {
public:
    TztTempFolder();
    ~TztTempFolder();
    TztTempFolder(const TztTempFolder&) = delete;
    TztTempFolder& operator=(const TztTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    /// Writes AText to the file AName in the folder and returns its path.
    std::string WriteFile(const std::string& AName, const std::string& AText) const;

private:
    std::string FPath;
};

/// An exclusive lock on the file AName in a folder that every test program of the machine
/// shares (ratewell-locks in the temporary folder), held until the object goes. A lock of the
/// same name is refused to every other holder, in this program or another.
class TztSharedLock {
public:
    /// The lock, or nothing when another holder has it.
    static std::optional<TztSharedLock> TryTake(const std::string& AName);
    /// The file whose lock it is.
    static std::string PathOf(const std::string& AName);
    ~TztSharedLock();
    TztSharedLock(TztSharedLock&& AOther) noexcept;
    TztSharedLock& operator=(TztSharedLock&& AOther) noexcept;
    TztSharedLock(const TztSharedLock&) = delete;
    TztSharedLock& operator=(const TztSharedLock&) = delete;

private:
    explicit TztSharedLock(int ADescriptor) : FDescriptor(ADescriptor) {}
    int FDescriptor = -1;
};

/// A program started with its output going to ALog; stopped (SIGTERM, then SIGKILL) and
/// reaped when the object goes.
class TztChildProcess {
public:
    TztChildProcess(const std::vector<std::string>& AArguments, const std::string& ALog);
    ~TztChildProcess();
    TztChildProcess(const TztChildProcess&) = delete;
    TztChildProcess& operator=(const TztChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    /// False once the program has ended.
    bool Running();
    /// Keeps ALocks (of the ports the program listens on) until the program is stopped.
    void HoldWhileRunning(std::vector<TztSharedLock> ALocks);
    /// Gives up the locks it holds, to the program that takes its place.
    std::vector<TztSharedLock> TakeHeldLocks() { return std::exchange(FLocks, {}); }

private:
    pid_t FPid = -1;
    bool FReaped = false;
    // Released after the destructor has stopped the program.
    std::vector<TztSharedLock> FLocks;
};

/// The processes AProcess forked that still run (or are not reaped yet).
std::vector<pid_t> ChildrenOf(pid_t AProcess);

/// The full path of AProgram (searched in PATH, /usr/sbin and /sbin too); throws saying that
/// scripts/install-deps installs APackage when it is missing.
std::string FindProgram(const std::string& AProgram, const std::string& APackage);

/// The whole content of the file APath; empty when it cannot be read.
std::string ReadFileText(const std::string& APath);

/// Runs a program to its end with AInput on its standard input; its exit status, or -1. What it
/// writes on its standard output goes to *AOutput when given, everything else nowhere.
int RunProgram(const std::vector<std::string>& AArguments, const std::string& AInput = {},
               std::string* AOutput = nullptr);

/// Runs a program to its end with nothing on its input and all it writes appended to ALog; its
/// exit status, or -1.
int RunLoggedProgram(const std::vector<std::string>& AArguments, const std::string& ALog);

/// The content of the files ALogs, each after a line "--- " and its path.
std::string LogsText(const std::vector<std::string>& ALogs);

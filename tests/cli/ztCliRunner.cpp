/*
 * Runs a program as a child process and gathers what it writes and how it ended. Both run
 * functions first build a TLaunch, which holds the finished argument and environment arrays, then
 * fork and let the child call Start. The parent closes its write end of each pipe, reads through
 * Collect until the descriptors end, and only then asks ExitStatus for the result. Closing comes
 * first because a write end left open in the parent would keep Collect from ever seeing the end.
 */
#include "tests/cli/ztCliRunner.h"

#include <ratewell/rtl/ztText.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

// The progress bar test expects its line to end at column 99, one less than this, so the two
// change together.
constexpr int TerminalColumnCount = 100;

std::string ProgramPath() {
    // An empty value counts as unset and falls through to the program beside the test binary.
    const char* program = std::getenv("RATEWELL_FTP_PROGRAM");
    if (program != nullptr && *program != '\0') {
        return program;
    }
    // Run by hand: the program is built next to the test program.
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ratewell-ftp";
    if (!std::filesystem::exists(beside)) {
        throw std::runtime_error("RATEWELL_FTP_PROGRAM does not name the ratewell-ftp program");
    }
    return beside.string();
}

// What the child needs, made before fork: only async-signal-safe calls run between fork and
// exec in a process that may have threads.
class TLaunch {
public:
    TLaunch(const std::string& AProgram, const std::vector<std::string>& AArguments,
            const std::string& AFolder, const std::vector<std::string>& AVariables = {})
        : FFolder(AFolder) {
        FStrings.push_back(AProgram);
        FStrings.insert(FStrings.end(), AArguments.begin(), AArguments.end());
        // Marks where arguments end and environment begins in FStrings. For {"ls", url} the count
        // is 3 with the program itself, so indexes 0 to 2 become arguments and HOME, at index 3,
        // opens the environment.
        FArgumentCount = FStrings.size();
        FStrings.push_back("HOME=" + AFolder);
        FStrings.insert(FStrings.end(), AVariables.begin(), AVariables.end());
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            if (!Replaced(text)) {
                FStrings.push_back(text);
            }
        }
        // Pointers are taken only once FStrings is complete: a later push_back could reallocate it
        // and leave them dangling.
        for (std::size_t i = 0; i < FStrings.size(); ++i) {
            (i < FArgumentCount ? FArguments : FEnvironment).push_back(FStrings[i].data());
        }
        // execve finds the end of each array by its null pointer.
        FArguments.push_back(nullptr);
        FEnvironment.push_back(nullptr);
    }

    // In the child: the folder, then the program.
    [[noreturn]] void Start() {
        // A run that ends with 126 could not enter its folder, and one with 127 could not start
        // the program. _exit skips the exit handlers and stdio buffers that fork copied from the
        // test process.
        if (::chdir(FFolder.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(FArguments[0], FArguments.data(), FEnvironment.data());
        ::_exit(127);
    }

private:
    // HOME and NETRC are the run's own, and a proxy of the test's environment would come
    // between the program and the fixtures' servers.
    static bool Replaced(const std::string& AVariable) {
        // Lower-casing makes ALL_PROXY=x match "all_proxy".
        const std::string name = LowerCase(AVariable.substr(0, AVariable.find('=')));
        return name == "home" || name == "netrc" || name == "ftp_proxy" || name == "all_proxy" ||
               name == "no_proxy";
    }

    std::string FFolder;
    // Owns the characters that FArguments and FEnvironment point into, so it must stay unchanged
    // after construction.
    std::vector<std::string> FStrings;
    std::size_t FArgumentCount = 0;
    std::vector<char*> FArguments;
    std::vector<char*> FEnvironment;
};

int ExitStatus(pid_t AChild) {
    int status = 0;
    // A signal handled by the test process can interrupt the wait, which is then simply repeated.
    while (::waitpid(AChild, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by SIGINT (2) gives 130, as a shell would report it.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Reads ADescriptors until each reaches its end, appending to ATexts; AOnData runs after each
// read of the first descriptor.
void Collect(std::vector<int> ADescriptors, std::vector<std::string*> ATexts,
             const std::function<void()>& AOnData = {}) {
    std::vector<bool> open(ADescriptors.size(), true);
    for (;;) {
        std::vector<pollfd> polls;
        // Maps a place in polls back to its descriptor, since ended ones are left out. Once the
        // first has ended, polls[0] stands for descriptor 1, and AOnData must not run for it.
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < ADescriptors.size(); ++i) {
            if (open[i]) {
                polls.push_back({ADescriptors[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        if (polls.empty()) {
            return;
        }
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (std::size_t p = 0; p < polls.size(); ++p) {
            // poll reports hang-ups and errors even though only POLLIN was asked for; these are
            // read too, so that the end is noticed.
            if (polls[p].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(polls[p].fd, buffer, sizeof buffer);
            const std::size_t i = index[p];
            if (got <= 0) {
                // A pseudo-terminal's master reports EIO once the child has gone.
                if (got == 0 || errno != EINTR) {
                    open[i] = false;
                }
                continue;
            }
            ATexts[i]->append(buffer, static_cast<std::size_t>(got));
            if (i == 0 && AOnData) {
                AOnData();
            }
        }
    }
}

}  // namespace

TztCliRun RunCli(const std::vector<std::string>& AArguments, const std::string& AFolder,
                 const std::vector<std::string>& AVariables) {
    TLaunch launch(ProgramPath(), AArguments, AFolder, AVariables);
    int output[2];
    int errors[2];
    // O_CLOEXEC closes the pipes' original descriptors at exec, while the copies dup2 makes stay
    // open as the child's standard streams.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
        // No controlling terminal, so no password prompt can wait for one.
        ::setsid();
        launch.Start();
    }
    ::close(output[1]);
    ::close(errors[1]);
    TztCliRun run;
    // Both pipes are drained together, because a child blocked on a full error pipe would never
    // finish its output.
    Collect({output[0], errors[0]}, {&run.Output, &run.Errors});
    ::close(output[0]);
    ::close(errors[0]);
    // Waiting before the pipes are drained could hang: the child may be blocked writing to a full
    // one.
    run.ExitCode = ExitStatus(child);
    return run;
}

TztCliRun RunCliOnTerminal(const std::vector<std::string>& AArguments, const std::string& AFolder,
                           const std::function<std::string(const std::string&, int)>& AOnOutput,
                           bool AOutputOnTerminal) {
    TLaunch launch(ProgramPath(), AArguments, AFolder);
    int output[2];
    // Made even when output goes to the terminal. The child's copy of the write end then closes at
    // exec, so this pipe ends at once and Output stays empty.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    winsize size{};
    size.ws_col = TerminalColumnCount;
    size.ws_row = 24;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (child == 0) {
        if (!AOutputOnTerminal) {
            ::dup2(output[1], STDOUT_FILENO);
        }
        launch.Start();
    }
    ::close(output[1]);
    TztCliRun run;
    // The master comes first because Collect calls back only for its first descriptor. The
    // callback gets all the terminal text so far, not just the newest piece, and nothing is read
    // while it runs.
    Collect({master, output[0]}, {&run.Errors, &run.Output}, [&] {
        const std::string typed = AOnOutput ? AOnOutput(run.Errors, child) : std::string();
        if (!typed.empty()) {
            (void)!::write(master, typed.data(), typed.size());
        }
    });
    ::close(master);
    ::close(output[0]);
    run.ExitCode = ExitStatus(child);
    return run;
}

// Overlapping matches count, as the search resumes one character after each hit: "aa" occurs twice
// in "aaa". An empty APart matches at every position and at the end, giving the length plus one.
std::size_t Occurrences(const std::string& AText, const std::string& APart) {
    std::size_t count = 0;
    for (std::size_t at = AText.find(APart); at != std::string::npos;
         at = AText.find(APart, at + 1)) {
        ++count;
    }
    return count;
}

// bench_walk: the walk of a large remote tree. A server on loopback makes up a tree of
// RATEWELL_BENCH_WALK_FOLDERS folders (default 1000) of RATEWELL_BENCH_WALK_FILES empty files
// each (default 1000) as it is listed (MLSD), and each client walks it whole without moving a
// file: `ratewell-ftp -q get -r --dry-run` and lftp's `mirror --dry-run`, one after the other
// on the same server, RATEWELL_BENCH_WALK_RUNS times each (default 1, the median run shown).
// For each: the seconds of the command, the entries (folders and files) over them, and the
// command's peak resident memory (the child's ru_maxrss from wait4); both walks are checked
// to have listed every folder. Usage: bench_walk [RATEWELL_FTP] (default build/ratewell-ftp).
#include "tests/support/ztTreeFtpPeer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

struct TRun {
    double Seconds = 0;
    double PeakMiB = 0;
    int ExitCode = -1;
    std::size_t Lines = 0;  // what the command wrote to its standard output
};

int Setting(const char* AName, int ADefault) {
    const char* value = std::getenv(AName);
    return value != nullptr ? std::atoi(value) : ADefault;
}

// Runs AWords with standard output into a pipe whose lines are counted, standard error to
// /dev/null; the peak memory is the child's own.
TRun RunCommand(const std::vector<std::string>& AWords) {
    int output[2];
    if (::pipe(output) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        std::vector<char*> arguments;
        for (const std::string& word : AWords) {
            arguments.push_back(const_cast<char*>(word.c_str()));
        }
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(output[1]);
    TRun run;
    char buffer[65536];
    for (ssize_t done = ::read(output[0], buffer, sizeof buffer); done > 0;
         done = ::read(output[0], buffer, sizeof buffer)) {
        run.Lines += static_cast<std::size_t>(std::count(buffer, buffer + done, '\n'));
    }
    ::close(output[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.PeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::size_t FolderListings(const TztTreeFtpPeer& APeer) {
    std::size_t count = 0;
    for (const std::string& command : APeer.Commands()) {
        count += command.starts_with("MLSD") || command.starts_with("LIST") ? 1 : 0;
    }
    return count;
}

}  // namespace

int main(int AArgc, char** AArgv) {
    const std::string program = AArgc > 1 ? AArgv[1] : "build/ratewell-ftp";
    const int folders = Setting("RATEWELL_BENCH_WALK_FOLDERS", 1000);
    const int files = Setting("RATEWELL_BENCH_WALK_FILES", 1000);
    const int runs = std::max(1, Setting("RATEWELL_BENCH_WALK_RUNS", 1));
    const long long entries = static_cast<long long>(folders) * (files + 1);
    TztTreeFtpPeer peer(
        [&](const std::string& APath, const auto& AEntry) {
            if (APath.empty()) {
                for (int i = 0; i < folders; ++i) {
                    AEntry({std::string("folder").append(std::to_string(i)), true, 0,
                            std::string("d").append(std::to_string(i))});
                }
                return;
            }
            for (int i = 0; i < files; ++i) {
                AEntry({std::string("file").append(std::to_string(i)) + ".dat", false, 0, ""});
            }
        },
        true);
    const std::string target = std::filesystem::temp_directory_path() / "bench-walk-target";
    const std::string port = std::to_string(peer.Port());
    const std::map<std::string, std::vector<std::string>> commands = {
        {"ratewell-ftp",
         {program, "-q", "get", "-r", "--dry-run", "--max-entries", std::to_string(entries + 1),
          peer.Url(""), target}},
        {"lftp",
         {"lftp", "-c",
          "set ftp:ssl-allow false; set ftp:use-mlsd true; open -u u,p ftp://127.0.0.1:" + port +
              "; mirror --dry-run / " + target}},
    };
    std::map<std::string, std::vector<TRun>> results;
    for (int i = 0; i < runs; ++i) {
        for (const auto& [name, words] : commands) {
            const std::size_t before = FolderListings(peer);
            TRun run = RunCommand(words);
            const std::size_t listed = FolderListings(peer) - before;
            if (run.ExitCode != 0 || listed != static_cast<std::size_t>(folders) + 1) {
                std::fprintf(stderr, "bench_walk: %s exited with %d after listing %zu folders\n",
                             name.c_str(), run.ExitCode, listed);
                return 1;
            }
            results[name].push_back(run);
        }
    }
    std::printf(
        "walk of %lld entries (%d folders of %d files), get -r --dry-run / mirror "
        "--dry-run over MLSD, median of %d\n",
        entries, folders, files, runs);
    std::printf("%-14s %10s %14s %12s %12s\n", "client", "seconds", "entries/s", "peak MiB",
                "out lines");
    std::map<std::string, TRun> median;
    for (auto& [name, list] : results) {
        std::sort(list.begin(), list.end(),
                  [](const TRun& A, const TRun& B) { return A.Seconds < B.Seconds; });
        const TRun& run = list[list.size() / 2];
        median[name] = run;
        std::printf("%-14s %10.2f %14.0f %12.1f %12zu\n", name.c_str(), run.Seconds,
                    static_cast<double>(entries) / run.Seconds, run.PeakMiB, run.Lines);
    }
    const TRun& own = median["ratewell-ftp"];
    const TRun& lftp = median["lftp"];
    std::printf(
        "walk_entries=%lld walk_peak_mib=%.1f walk_entries_per_s=%.0f lftp_peak_mib=%.1f "
        "lftp_entries_per_s=%.0f walk_rss_vs_lftp=%.2f walk_rate_vs_lftp=%.2f\n",
        entries, own.PeakMiB, static_cast<double>(entries) / own.Seconds, lftp.PeakMiB,
        static_cast<double>(entries) / lftp.Seconds, own.PeakMiB / lftp.PeakMiB,
        lftp.Seconds / own.Seconds);
    return 0;
}

// bench_sampler: runs one command-line FTP client for bench/ftp and takes the figures of its
// transfer from the bytes it moved over time, the same way for every client.
//
//   bench_sampler CAP BYTES [--watch FILE] -- PROGRAM [ARGUMENT...]
//
// Without --watch the program writes the download to its standard output, a pipe the sampler
// reads at once, stamping every read with the time since the program was started. With --watch
// the program uploads and the sampler stats FILE, the server's copy, every millisecond, stamping
// each change of its size. When the program ends, one line of name=value pairs follows:
// exit (its exit status, or 128 + the signal), seconds (start to end), cpu (user + system
// seconds of the program and its children), bytes, mbps (bytes over the whole command), and
// whole, data, first, max, min as in RateFigures, ratios to CAP (bit/s; 0 for none: rates).
#include "bench/support/ztRateFigures.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int PipeSize = 1 << 20;
constexpr int WatchMilliseconds = 1;

struct TArguments {
    double Cap = 0;
    std::int64_t Bytes = 0;
    std::string Watch;
    std::vector<char*> Program;  // ends with nullptr
};

bool ParseArguments(int AArgc, char** AArgv, TArguments& AArguments) {
    if (AArgc < 5) {
        return false;
    }
    AArguments.Cap = std::strtod(AArgv[1], nullptr);
    AArguments.Bytes = std::strtoll(AArgv[2], nullptr, 10);
    int next = 3;
    if (std::strcmp(AArgv[next], "--watch") == 0 && next + 1 < AArgc) {
        AArguments.Watch = AArgv[next + 1];
        next += 2;
    }
    if (next >= AArgc || std::strcmp(AArgv[next], "--") != 0 || next + 1 >= AArgc) {
        return false;
    }
    AArguments.Program.assign(AArgv + next + 1, AArgv + AArgc);
    AArguments.Program.push_back(nullptr);
    return true;
}

double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

pid_t Launch(const TArguments& AArguments, int AOutput) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(AOutput, STDOUT_FILENO);
        ::execvp(AArguments.Program[0], AArguments.Program.data());
        std::perror("bench_sampler: exec");
        ::_exit(127);
    }
    return pid;
}

// Reads the download from the pipe until the program closes it.
void SamplePipe(int AInput, TClock::time_point AStart, std::vector<TztRateSample>& ASamples) {
    std::vector<char> buffer(PipeSize);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t count = ::read(AInput, buffer.data(), buffer.size());
        if (count > 0) {
            total += count;
            ASamples.push_back({SecondsSince(AStart), total});
        } else if (count == 0 || errno != EINTR) {
            return;
        }
    }
}

std::int64_t FileSize(const std::string& APath) {
    struct stat status {};
    return ::stat(APath.c_str(), &status) == 0 ? status.st_size : 0;
}

// Stats the server's copy until the program has ended; returns its wait status.
int SampleFile(const std::string& APath, pid_t APid, TClock::time_point AStart,
               std::vector<TztRateSample>& ASamples) {
    std::int64_t seen = 0;
    for (;;) {
        int status = 0;
        const bool ended = ::waitpid(APid, &status, WNOHANG) == APid;
        const std::int64_t size = FileSize(APath);
        if (size != seen) {
            seen = size;
            ASamples.push_back({SecondsSince(AStart), size});
        }
        if (ended) {
            return status;
        }
        ::poll(nullptr, 0, WatchMilliseconds);
    }
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& AValue) {
        return double(AValue.tv_sec) + double(AValue.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Print(const char* AName, double AValue) {
    if (std::isnan(AValue)) {
        std::printf(" %s=-", AName);
    } else {
        std::printf(" %s=%.4f", AName, AValue);
    }
}

}  // namespace

int main(int AArgc, char** AArgv) {
    TArguments arguments;
    if (!ParseArguments(AArgc, AArgv, arguments)) {
        std::fprintf(stderr, "usage: bench_sampler CAP BYTES [--watch FILE] -- PROGRAM [ARG...]\n");
        return 2;
    }
    std::vector<TztRateSample> samples;
    int status = 0;
    const TClock::time_point start = TClock::now();
    if (arguments.Watch.empty()) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            std::perror("bench_sampler: pipe");
            return 1;
        }
        // A large pipe keeps the sampler from being what an unthrottled client waits for.
        ::fcntl(pipe[1], F_SETPIPE_SZ, PipeSize);
        const pid_t pid = Launch(arguments, pipe[1]);
        ::close(pipe[1]);
        SamplePipe(pipe[0], start, samples);
        ::close(pipe[0]);
        ::waitpid(pid, &status, 0);
    } else {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        status = SampleFile(arguments.Watch, Launch(arguments, null), start, samples);
        ::close(null);
    }
    const double seconds = SecondsSince(start);
    const std::int64_t bytes = samples.empty() ? 0 : samples.back().Bytes;
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const TztRateFigures figures = RateFigures(samples, seconds, bytes, arguments.Cap);
    std::printf("exit=%d", exitCode);
    Print("seconds", seconds);
    Print("cpu", CpuSeconds());
    std::printf(" bytes=%lld", static_cast<long long>(bytes));
    Print("mbps", double(bytes) * 8 / seconds / 1e6);
    Print("whole", figures.Whole);
    Print("data", figures.Data);
    Print("first", figures.FirstSecond);
    Print("max", figures.MaxSecond);
    Print("min", figures.MinSecond);
    std::printf("\n");
    return 0;
}

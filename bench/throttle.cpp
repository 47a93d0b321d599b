// Throttle precision of the FTP component on loopback, and the unthrottled overhead of its
// transport. Four tables, each row one benchmark (--benchmark_filter picks rows):
//
// 1. rate/<plain|ftps>/<down|up>/<cap>: TztFtp against the tests' vsftpd at the default
//    BatchSize. The component logs in unthrottled, then its BitsPerSec is set (so the replies
//    of the transfer's own dialogue are capped too), downloads a file sized for
//    RATEWELL_BENCH_SECONDS (default 8) at the cap into a sink, or uploads as much from zeros,
//    and logs out. The sampler is OnProgress: each report is stamped with the time since Open
//    began. Figures as ratios to the cap: whole (bytes over the whole command, login included),
//    data (first report to last), the first second and the fullest and emptiest whole second
//    after it, seconds counted from the first report (see ztRateFigures). Files live in the
//    server's folder under TMPDIR; at most 2.5 GB (4 s at 5 Gbit/s).
// 2. dialogue/...: a login and a short listing with BitsPerSec 8000 from the start, against
//    the time their bytes (commands, replies and listing, both ways) take at 8000 bit/s; abort
//    latency: a window timer calls AbortTransfer 2 s into a download at 8000 bit/s, and the
//    time until Download returns; a live cap: a download at 8 Mbit/s is set to 4 Mbit/s after
//    2 s and back to 8 after 4 s (SetBitsPerSec on the component from a timer), and the time
//    until the rate over the next 0.1 s is within 10 % of the new cap.
// 3. group/<n>: n components on n threads (each with its own message queue) join one
//    bandwidth group after login and download at once; each member's data rate against its
//    share, the total over the span of all downloads and its fullest whole second against the
//    group's cap. group/<n>/small: the last member fetches a 4 kB file again and again until
//    the others are done (a tree's session between small files), and the others download
//    its share too; the total counts its bytes.
// 4. unthrottled/...: a TztTcpClientConnection fed or drained by a loopback peer, against a
//    plain non-blocking recv/send loop with the same 8 KiB buffer, measured in the same run.
//
// RATEWELL_BENCH_RUNS=N (default 1) repeats each row of tables 1 and 3 and keeps the run with
// the median whole-command figure. Ends with one line of name=value headline figures.
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztStringList.h>
#include "bench/support/ztRateFigures.h"
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTlsPeers.h"

// The bandwidth group is newer than some trees this program is built in to compare with.
#if __has_include("net/ztBandwidthGroup.h")
#include <ratewell/net/ztBandwidthGroup.h>
#endif

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
constexpr std::int32_t BatchSize = 8192;
constexpr std::int64_t MaxFileBytes = 2500000000;
constexpr double NotMeasured = std::numeric_limits<double>::quiet_NaN();

int EnvironmentNumber(const char* AName, int ADefault) {
    const char* text = std::getenv(AName);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : ADefault;
}

const int Runs = EnvironmentNumber("RATEWELL_BENCH_RUNS", 1);
const int TransferSeconds = EnvironmentNumber("RATEWELL_BENCH_SECONDS", 8);

double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// BitsPerSec was 32 bits wide before it took 64; a cap it cannot hold is reported, not cut.
using TBitsPerSec = decltype(std::declval<TztFtp&>().BitsPerSec());

bool CapFits(std::int64_t ACap) {
    return ACap <= std::numeric_limits<TBitsPerSec>::max();
}

void SetCap(TztFtp& AFtp, std::int64_t ACap) {
    AFtp.SetBitsPerSec(static_cast<TBitsPerSec>(ACap));
}

// Runs a row's body; a failure skips the row with its message instead of ending the program.
void Guarded(benchmark::State& AState, const std::function<void()>& ABody) {
    try {
        ABody();
    } catch (const std::exception& AError) {
        AState.SkipWithError(AError.what());
    }
}

// AValue in AFormat, or "-" for NaN.
std::string Figure(double AValue, const char* AFormat = "%.3f") {
    if (std::isnan(AValue)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, AFormat, AValue);
    return text;
}

// Takes AValue into the range [AMin, AMax]; NaN stands for no value yet, and is ignored.
void Widen(double& AMin, double& AMax, double AValue) {
    if (std::isnan(AValue)) {
        return;
    }
    AMin = std::isnan(AMin) ? AValue : std::min(AMin, AValue);
    AMax = std::isnan(AMax) ? AValue : std::max(AMax, AValue);
}

// Takes every byte and keeps none.
class TSinkStream : public TztStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t ACount) override {
        FSize += ACount;
        return ACount;
    }
    std::int64_t Seek(std::int64_t, TztSeekOrigin) override { return FSize; }

private:
    std::int64_t FSize = 0;
};

// Gives ASize bytes of zeros without holding them.
class TZeroStream : public TztStream {
public:
    explicit TZeroStream(std::int64_t ASize) : FSize(ASize) {}
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
        const std::int64_t count = std::min(ACount, FSize - FPosition);
        std::fill_n(static_cast<char*>(ABuffer), count, '\0');
        FPosition += count;
        return count;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override {
        const std::int64_t base = AOrigin == soBeginning ? 0
                                  : AOrigin == soCurrent ? FPosition
                                                         : FSize;
        FPosition = base + AOffset;
        return FPosition;
    }

private:
    std::int64_t FSize;
    std::int64_t FPosition = 0;
};

// Calls each of its actions once, ADelay after Start, from a window timer: the action runs
// inside whatever wait of the component is pumping messages at that moment.
class TTimedActions {
public:
    TTimedActions()
        : FWindow(
              winapi::CreateMessageWindow([this](const TztMessage& AMessage) { Fire(AMessage); })) {
    }
    ~TTimedActions() { winapi::DestroyMessageWindow(FWindow); }
    TTimedActions(const TTimedActions&) = delete;
    TTimedActions& operator=(const TTimedActions&) = delete;

    void Add(std::chrono::milliseconds ADelay, std::function<void()> AAction) {
        FActions.push_back({ADelay, std::move(AAction)});
    }
    void Start() {
        for (std::size_t id = 0; id < FActions.size(); ++id) {
            winapi::SetTimer(FWindow, id + 1,
                             static_cast<std::uint32_t>(FActions[id].Delay.count()));
        }
    }

private:
    struct TAction {
        std::chrono::milliseconds Delay;
        std::function<void()> Run;
    };

    void Fire(const TztMessage& AMessage) {
        if (AMessage.Message != WM_TIMER || AMessage.WParam == 0 ||
            AMessage.WParam > FActions.size()) {
            return;
        }
        winapi::KillTimer(FWindow, AMessage.WParam);
        FActions[AMessage.WParam - 1].Run();
    }

    TztWindowHandle FWindow;
    std::vector<TAction> FActions;
};

// ---- the server and the component aimed at it

TztFtpServer& Server() {
    static const std::unique_ptr<TztFtpServer> Instance = [] {
        TrustTestCa();
        return TztFtpServer::Start(fsVsftpd);
    }();
    return *Instance;
}

std::unique_ptr<TztFtp> AimedComponent(bool ATls) {
    TztFtpServer& server = Server();
    auto ftp = std::make_unique<TztFtp>();
    ftp->SetServer(server.Host());
    ftp->SetPort(server.Port());
    ftp->SetUserName(server.User());
    ftp->SetPassword(server.Password());
    ftp->SetTimeOut(120000);
    ftp->SetPassiveMode(true);
    ftp->SetUseTLS(ATls ? ctExplicit : ctNone);
    ftp->SetDataProtection(ATls);
    return ftp;
}

// A file of ABytes in the server's root for the life of the object.
class TRemoteFile {
public:
    TRemoteFile(std::string AName, std::int64_t ABytes) : FName(std::move(AName)) {
        if (ABytes >= 0) {
            Server().WriteGeneratedFile(FName, ABytes, 7);
        }
    }
    ~TRemoteFile() {
        std::error_code ignored;
        std::filesystem::remove(Server().Root() + "/" + FName, ignored);
    }
    TRemoteFile(const TRemoteFile&) = delete;
    TRemoteFile& operator=(const TRemoteFile&) = delete;
    const std::string& Name() const { return FName; }

private:
    std::string FName;
};

// ---- table 1: rates at the caps

struct TRateRow {
    std::string Name;
    std::int64_t Cap = 0;
    std::int64_t Bytes = 0;
    bool Settable = true;  // false: BitsPerSec cannot hold the cap
    TztRateFigures Figures;
};
std::vector<TRateRow> RateRows;

std::int64_t BytesFor(std::int64_t ACap, double ASeconds) {
    return std::min<std::int64_t>(static_cast<std::int64_t>(double(ACap) / 8 * ASeconds),
                                  MaxFileBytes);
}

// One capped transfer through a fresh component: Open, cap, Download or Upload, Close.
TztRateFigures CappedTransfer(bool ATls, bool ADownload, std::int64_t ACap, std::int64_t ABytes,
                              const std::string& AFile) {
    std::unique_ptr<TztFtp> ftp = AimedComponent(ATls);
    std::vector<TztRateSample> samples;
    const TClock::time_point start = TClock::now();
    ftp->SetOnProgress([&](TztObject*, std::int64_t ABytesDone, std::int64_t) {
        samples.push_back({SecondsSince(start), ABytesDone});
    });
    ftp->Open();
    SetCap(*ftp, ACap);
    if (ADownload) {
        TSinkStream sink;
        ftp->Download(AFile, sink);
    } else {
        TZeroStream source(ABytes);
        ftp->Upload(source, AFile);
    }
    ftp->Close();
    return RateFigures(samples, SecondsSince(start), ABytes, double(ACap));
}

// Of several runs, the one with the median whole-command figure.
template <class T>
T MedianRun(std::vector<T> ARuns, const std::function<double(const T&)>& AKey) {
    std::sort(ARuns.begin(), ARuns.end(),
              [&](const T& ALeft, const T& ARight) { return AKey(ALeft) < AKey(ARight); });
    return ARuns[ARuns.size() / 2];
}

void RateBenchmark(benchmark::State& AState, bool ATls, bool ADownload, std::int64_t ACap) {
    TRateRow row;
    row.Name = std::string(ATls ? "ftps" : "plain") + (ADownload ? " down" : " up");
    row.Cap = ACap;
    row.Bytes = BytesFor(ACap, TransferSeconds);
    row.Settable = CapFits(ACap);
    for (auto _ : AState) {
        if (!row.Settable) {
            AState.SkipWithError("BitsPerSec cannot hold this cap");
            break;
        }
        Guarded(AState, [&] {
            const TRemoteFile file("rate-" + std::to_string(ACap) + ".bin",
                                   ADownload ? row.Bytes : -1);
            std::vector<TztRateFigures> runs;
            for (int run = 0; run < Runs; ++run) {
                runs.push_back(CappedTransfer(ATls, ADownload, ACap, row.Bytes, file.Name()));
            }
            row.Figures = MedianRun<TztRateFigures>(
                runs, [](const TztRateFigures& AFigures) { return AFigures.Whole; });
            RateRows.push_back(row);
        });
        AState.SetIterationTime(row.Figures.Seconds);
        AState.counters["whole/cap"] = row.Figures.Whole;
    }
    if (!row.Settable) {
        RateRows.push_back(row);
    }
}

// ---- table 2: the dialogue, abort and a live cap at low rates

constexpr std::int64_t DialogueCap = 8000;
constexpr const char* ShortFolder = "sub";

struct TDialogueRow {
    std::string Key;  // its name in the headline
    std::string Name;
    double Seconds = NotMeasured;
    double Goal = NotMeasured;  // the bytes' time at the cap plus 0.1 s, or the latency aimed for
    std::string Note;
};
std::vector<TDialogueRow> DialogueRows;

// What ABytes take at ACap, plus the 0.1 s the dialogue may take beyond them.
double BytesGoal(std::int64_t ABytes, std::int64_t ACap) {
    return double(ABytes) * 8 / double(ACap) + 0.1;
}

// Counts the control connection's bytes both ways from the component's events.
void CountDialogueBytes(TztFtp& AFtp, std::int64_t& ABytes) {
    AFtp.SetOnSendCommand(
        [&](TztObject*, const std::string& ACommand) { ABytes += std::int64_t(ACommand.size()); });
    AFtp.SetOnReceiveResponse([&](TztObject*, TztStringList& AReply) {
        for (int line = 0; line < AReply.Count(); ++line) {
            ABytes += std::int64_t(AReply[line].size()) + 2;
        }
    });
}

std::int64_t ListingBytes(const TztStringList& AListing) {
    std::int64_t bytes = 0;
    for (int line = 0; line < AListing.Count(); ++line) {
        bytes += std::int64_t(AListing[line].size()) + 2;
    }
    return bytes;
}

void LoginAndListing(benchmark::State& AState) {
    for (auto _ : AState) {
        Guarded(AState, [&] {
            std::unique_ptr<TztFtp> ftp = AimedComponent(false);
            SetCap(*ftp, DialogueCap);
            std::int64_t bytes = 0;
            CountDialogueBytes(*ftp, bytes);
            TClock::time_point start = TClock::now();
            ftp->Open();
            const double login = SecondsSince(start);
            const std::int64_t loginBytes = bytes;
            TztStringList listing;
            start = TClock::now();
            ftp->ListDirectory(listing, ShortFolder, true);
            const double list = SecondsSince(start);
            const std::int64_t listBytes = bytes - loginBytes + ListingBytes(listing);
            SetCap(*ftp, 0);
            ftp->Close();
            DialogueRows.push_back({"login_8k_s", "login at 8000 bit/s", login,
                                    BytesGoal(loginBytes, DialogueCap),
                                    std::to_string(loginBytes) + " bytes both ways"});
            DialogueRows.push_back({"list_8k_s", "LIST of a short folder at 8000", list,
                                    BytesGoal(listBytes, DialogueCap),
                                    std::to_string(listBytes) + " bytes both ways"});
            AState.SetIterationTime(login + list);
        });
    }
}

void AbortLatency(benchmark::State& AState) {
    for (auto _ : AState) {
        Guarded(AState, [&] {
            const TRemoteFile file("abort.bin", DialogueCap / 8 * 64);
            std::unique_ptr<TztFtp> ftp = AimedComponent(false);
            ftp->Open();
            SetCap(*ftp, DialogueCap);
            std::int64_t bytes = 0;
            CountDialogueBytes(*ftp, bytes);
            std::int64_t bytesAtAbort = 0;
            TClock::time_point abortedAt{};
            TTimedActions timer;
            timer.Add(std::chrono::milliseconds(2000), [&] {
                abortedAt = TClock::now();
                bytesAtAbort = bytes;
                ftp->AbortTransfer();
            });
            timer.Start();
            TSinkStream sink;
            ftp->Download(file.Name(), sink);
            const double latency =
                abortedAt == TClock::time_point{} ? NotMeasured : SecondsSince(abortedAt);
            SetCap(*ftp, 0);
            ftp->Close();
            // ABOR and its replies cross the control connection, which is capped too.
            const std::int64_t abortBytes = bytes - bytesAtAbort;
            DialogueRows.push_back(
                {"abort_8k_s", "abort at 8000 bit/s", latency, 0.1,
                 "AbortTransfer until Download returns; the control connection then moved " +
                     std::to_string(abortBytes) + " bytes (" +
                     Figure(double(abortBytes) * 8 / double(DialogueCap)) + " s at the cap)"});
            AState.SetIterationTime(std::isnan(latency) ? 0 : latency);
        });
    }
}

void LiveCap(benchmark::State& AState) {
    constexpr std::int64_t Cap = 8000000;
    for (auto _ : AState) {
        Guarded(AState, [&] {
            const TRemoteFile file("live.bin", Cap / 8 * 6);
            std::unique_ptr<TztFtp> ftp = AimedComponent(false);
            std::vector<TztRateSample> samples;
            const TClock::time_point start = TClock::now();
            ftp->SetOnProgress([&](TztObject*, std::int64_t ABytes, std::int64_t) {
                samples.push_back({SecondsSince(start), ABytes});
            });
            ftp->Open();
            SetCap(*ftp, Cap);
            double halvedAt = NotMeasured;
            double doubledAt = NotMeasured;
            TTimedActions timer;
            timer.Add(std::chrono::milliseconds(2000), [&] {
                halvedAt = SecondsSince(start);
                SetCap(*ftp, Cap / 2);
            });
            timer.Add(std::chrono::milliseconds(4000), [&] {
                doubledAt = SecondsSince(start);
                SetCap(*ftp, Cap);
            });
            timer.Start();
            TSinkStream sink;
            ftp->Download(file.Name(), sink);
            const double end = SecondsSince(start);
            ftp->Close();
            // The rate over the 0.25 s before a change shows whether the one before it took.
            const auto note = [&](double AAt) {
                const double before =
                    (BytesAt(samples, AAt) - BytesAt(samples, AAt - 0.25)) * 8 / 0.25;
                return "rate over 0.1 s within 10 %; " + Figure(before / 1e6, "%.2f") +
                       " Mbit/s before";
            };
            DialogueRows.push_back(
                {"live_halve_s", "8 -> 4 Mbit/s: new rate after",
                 SecondsUntilRate(samples, halvedAt, doubledAt, double(Cap) / 2, 0.1), 0.1,
                 note(halvedAt)});
            DialogueRows.push_back({"live_double_s", "4 -> 8 Mbit/s: new rate after",
                                    SecondsUntilRate(samples, doubledAt, end, double(Cap), 0.1),
                                    0.1, note(doubledAt)});
            AState.SetIterationTime(end);
        });
    }
}

// ---- table 3: downloads sharing one bandwidth group

struct TGroupRow {
    int Members = 0;
    bool Small = false;  // the last member fetches 4 kB files one after another
    std::int64_t Cap = 0;
    double Total = NotMeasured;           // all bytes over the span of all downloads, to the cap
    double MinShare = NotMeasured;        // the slowest member's data rate, to its share
    double MaxShare = NotMeasured;        // the fastest member's
    double MaxSecond = NotMeasured;       // the fullest whole second of any member, to its share
    double TotalMaxSecond = NotMeasured;  // the fullest whole second of all members, to the cap
};
std::vector<TGroupRow> GroupRows;

#if __has_include("net/ztBandwidthGroup.h")
struct TMemberRun {
    TClock::time_point Start;
    TClock::time_point End;
    std::vector<TztRateSample> Samples;  // seconds since Start
    std::string Error;
};

// Logs in, joins the group, waits for every member, downloads: AFile, or with ASmallUntil
// the file again and again until the flag is set. A member that fails still arrives, so that
// the others do not wait for it.
void GroupMember(const std::shared_ptr<TztBandwidthGroup>& AGroup, const std::string& AFile,
                 std::latch& AReady, TMemberRun& ARun,
                 const std::atomic<bool>* ASmallUntil = nullptr) {
    bool arrived = false;
    try {
        std::unique_ptr<TztFtp> ftp = AimedComponent(false);
        if (ASmallUntil == nullptr) {
            ftp->SetOnProgress([&](TztObject*, std::int64_t ABytes, std::int64_t) {
                ARun.Samples.push_back({SecondsSince(ARun.Start), ABytes});
            });
        }
        ftp->Open();
        ftp->SetBandwidthGroup(AGroup);
        arrived = true;
        AReady.arrive_and_wait();
        ARun.Start = TClock::now();
        TSinkStream sink;
        ftp->Download(AFile, sink);
        // The small files' bytes are sampled file by file, each into a sink of its own (the
        // download would resume at the sink's end).
        for (std::int64_t fetched = ftp->RestartPosition();
             ASmallUntil != nullptr && !ASmallUntil->load(); fetched += ftp->RestartPosition()) {
            ARun.Samples.push_back({SecondsSince(ARun.Start), fetched});
            TSinkStream each;
            ftp->Download(AFile, each);
        }
        ARun.End = TClock::now();
        ftp->Close();
    } catch (const std::exception& AError) {
        ARun.Error = AError.what();
        if (!arrived) {
            AReady.count_down();
        }
    }
}

// The members' samples as one series of all their bytes, in seconds since AFirst.
std::vector<TztRateSample> TotalSamples(const std::vector<TMemberRun>& ARuns,
                                        TClock::time_point AFirst) {
    std::vector<std::pair<double, std::int64_t>> steps;  // when, bytes added
    for (const TMemberRun& run : ARuns) {
        const double offset = std::chrono::duration<double>(run.Start - AFirst).count();
        std::int64_t before = 0;
        for (const TztRateSample& sample : run.Samples) {
            steps.emplace_back(offset + sample.Seconds, sample.Bytes - before);
            before = sample.Bytes;
        }
    }
    std::sort(steps.begin(), steps.end());
    std::vector<TztRateSample> total;
    std::int64_t bytes = 0;
    for (const auto& [seconds, added] : steps) {
        bytes += added;
        total.push_back({seconds, bytes});
    }
    return total;
}

// With ASmallFile the last member fetches it again and again until the others are done: a
// session of a tree between small files, whose share the others should use. The span and the
// shares are the large downloads'; the total counts the small member's bytes as well.
TGroupRow GroupRun(int AMembers, std::int64_t ACap, std::int64_t AMemberBytes,
                   const std::string& AFile, const std::string& ASmallFile = {}) {
    auto group = std::make_shared<TztBandwidthGroup>(ACap);
    std::vector<TMemberRun> runs(static_cast<std::size_t>(AMembers));
    const bool small = !ASmallFile.empty();
    const int large = small ? AMembers - 1 : AMembers;
    std::latch ready(AMembers);
    std::atomic<bool> largeDone = false;
    {
        std::latch largeLeft(large);
        std::vector<std::jthread> threads;
        for (int i = 0; i < large; ++i) {
            threads.emplace_back([&, i] {
                GroupMember(group, AFile, ready, runs[static_cast<std::size_t>(i)]);
                largeLeft.count_down();
            });
        }
        if (small) {
            threads.emplace_back(
                [&] { GroupMember(group, ASmallFile, ready, runs.back(), &largeDone); });
            largeLeft.wait();
            largeDone = true;
        }
    }
    TGroupRow row;
    row.Members = AMembers;
    row.Small = small;
    row.Cap = ACap;
    const double share = double(ACap) / AMembers;
    TClock::time_point first = runs.front().Start;
    TClock::time_point last = runs.front().End;
    std::int64_t bytes = 0;
    for (const TMemberRun& run : runs) {
        if (!run.Error.empty()) {
            throw std::runtime_error("a member of the group failed: " + run.Error);
        }
        const bool isLarge = &run - runs.data() < large;
        first = std::min(first, run.Start);
        last = isLarge ? std::max(last, run.End) : last;
        bytes += run.Samples.empty() ? 0 : run.Samples.back().Bytes;
        if (isLarge) {
            const TztRateFigures figures =
                RateFigures(run.Samples, std::chrono::duration<double>(run.End - run.Start).count(),
                            AMemberBytes, share);
            double ignored = NotMeasured;
            Widen(row.MinShare, row.MaxShare, figures.Data);
            Widen(ignored, row.MaxSecond, figures.MaxSecond);
        }
    }
    const double span = std::chrono::duration<double>(last - first).count();
    row.Total = double(bytes) * 8 / span / double(ACap);
    row.TotalMaxSecond =
        RateFigures(TotalSamples(runs, first), span, bytes, double(ACap)).MaxSecond;
    return row;
}
#endif

void GroupBenchmark(benchmark::State& AState, int AMembers, bool ASmall) {
    constexpr std::int64_t Cap = 40000000;
    constexpr std::int64_t SmallBytes = 4096;
#if __has_include("net/ztBandwidthGroup.h")
    for (auto _ : AState) {
        Guarded(AState, [&] {
            const int large = ASmall ? AMembers - 1 : AMembers;
            const std::int64_t memberBytes = BytesFor(Cap / AMembers, TransferSeconds);
            const TRemoteFile file("group-" + std::to_string(AMembers) + ".bin", memberBytes);
            const TRemoteFile smallFile("group-small.bin", ASmall ? SmallBytes : -1);
            std::vector<TGroupRow> runs;
            for (int run = 0; run < Runs; ++run) {
                runs.push_back(GroupRun(AMembers, Cap, memberBytes * AMembers / large, file.Name(),
                                        ASmall ? smallFile.Name() : ""));
            }
            GroupRows.push_back(
                MedianRun<TGroupRow>(runs, [](const TGroupRow& ARow) { return ARow.Total; }));
            AState.counters["total/cap"] = GroupRows.back().Total;
        });
        AState.SetIterationTime(double(TransferSeconds));
    }
#else
    for (auto _ : AState) {
        AState.SkipWithError("this build has no bandwidth group");
    }
    GroupRows.push_back({AMembers, ASmall, Cap});
#endif
}

// ---- table 4: the transport unthrottled against a plain loop

void PeerSends(int AFd, std::int64_t ABytes) {
    const std::vector<char> block(1 << 16, 'x');
    std::int64_t sent = 0;
    while (sent < ABytes) {
        const auto size =
            static_cast<std::size_t>(std::min<std::int64_t>(block.size(), ABytes - sent));
        const ssize_t done = ::send(AFd, block.data(), size, MSG_NOSIGNAL);
        if (done <= 0) {
            return;
        }
        sent += done;
    }
}

void PeerDrains(int AFd) {
    std::vector<char> block(1 << 16);
    while (::recv(AFd, block.data(), block.size(), 0) > 0) {
    }
}

// Loopback's 64 KiB segments make a slowly reading receiver announce its window only after it
// has almost drained; an Ethernet-sized segment gives the window updates of a real path.
void LikeEthernet(const TztLoopbackPeer& APeer) {
    const int mss = 1448;
    ::setsockopt(APeer.ListenDescriptor(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

// Seconds one unthrottled transfer of ABytes took through the transport.
double TransportSeconds(bool ARead, std::int64_t ABytes) {
    TztLoopbackPeer peer([&](int AFd) { ARead ? PeerSends(AFd, ABytes) : PeerDrains(AFd); });
    LikeEthernet(peer);
    TztTcpClientConnection client;
    client.SetNetworkStream(std::make_unique<TztNetworkStream>());
    client.SetTimeOut(60000);
    client.SetBatchSize(BatchSize);
    client.Open(peer.Host(), peer.Port());
    const auto start = TClock::now();
    if (ARead) {
        TSinkStream sink;
        client.SetReadToEnd(true);
        client.ReadData(&sink);
    } else {
        TZeroStream source(ABytes);
        client.WriteData(&source);
    }
    const double seconds = SecondsSince(start);
    client.Close(false);
    return seconds;
}

// The same transfer with a plain non-blocking loop of recv or send on an 8 KiB buffer.
double PlainLoopSeconds(bool ARead, std::int64_t ABytes) {
    TztLoopbackPeer peer([&](int AFd) { ARead ? PeerSends(AFd, ABytes) : PeerDrains(AFd); });
    LikeEthernet(peer);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(peer.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{fd, POLLOUT, 0};
    ::poll(&entry, 1, -1);
    std::vector<char> buffer(BatchSize);
    const auto start = TClock::now();
    std::int64_t moved = 0;
    while (ARead || moved < ABytes) {
        const ssize_t done =
            ARead ? ::recv(fd, buffer.data(), buffer.size(), 0)
                  : ::send(
                        fd, buffer.data(),
                        static_cast<std::size_t>(std::min<std::int64_t>(BatchSize, ABytes - moved)),
                        MSG_NOSIGNAL);
        if (done > 0) {
            moved += done;
        } else if (done == 0) {
            break;
        } else {
            entry = {fd, static_cast<short>(ARead ? POLLIN : POLLOUT), 0};
            ::poll(&entry, 1, -1);
        }
    }
    const double seconds = SecondsSince(start);
    ::close(fd);
    return seconds;
}

double UnthrottledRead[2] = {};  // ours, plain (bytes per second)
double UnthrottledWrite[2] = {};

void Unthrottled(benchmark::State& AState, bool ARead, bool APlain) {
    constexpr std::int64_t Bytes = std::int64_t(2) << 30;
    for (auto _ : AState) {
        const double seconds =
            APlain ? PlainLoopSeconds(ARead, Bytes) : TransportSeconds(ARead, Bytes);
        AState.SetIterationTime(seconds);
        (ARead ? UnthrottledRead : UnthrottledWrite)[APlain ? 1 : 0] = double(Bytes) / seconds;
    }
    AState.SetBytesProcessed(AState.iterations() * Bytes);
}

// ---- the tables

constexpr std::int64_t Caps[] = {8000, 64000, 1000000, 10000000, 100000000, 1000000000, 5000000000};

std::string CapText(std::int64_t ACap) {
    return ACap >= 1000000000 ? std::to_string(ACap / 1000000000) + "G"
           : ACap >= 1000000  ? std::to_string(ACap / 1000000) + "M"
                              : std::to_string(ACap / 1000) + "k";
}

// For the headline: the worst and best whole-command figures of table 1 from 64 kbit/s to
// 1 Gbit/s, the worst at 5 Gbit/s, and the fullest second from 64 kbit/s up.
struct TRateSummary {
    double WholeMin = NotMeasured;
    double WholeMax = NotMeasured;
    double FastestWholeMin = NotMeasured;
    double SecondMax = NotMeasured;
};

TRateSummary PrintRateTable() {
    std::printf("\n%-11s %5s %12s %8s %7s %7s %7s %7s %7s\n", "transfer", "cap", "bytes", "seconds",
                "whole", "data", "first", "max", "min");
    TRateSummary summary;
    double ignored = NotMeasured;
    for (const TRateRow& row : RateRows) {
        if (!row.Settable) {
            std::printf("%-11s %5s %12lld   BitsPerSec cannot hold this cap\n", row.Name.c_str(),
                        CapText(row.Cap).c_str(), static_cast<long long>(row.Bytes));
            continue;
        }
        const TztRateFigures& f = row.Figures;
        std::printf("%-11s %5s %12lld %8.2f %7s %7s %7s %7s %7s\n", row.Name.c_str(),
                    CapText(row.Cap).c_str(), static_cast<long long>(row.Bytes), f.Seconds,
                    Figure(f.Whole).c_str(), Figure(f.Data).c_str(), Figure(f.FirstSecond).c_str(),
                    Figure(f.MaxSecond).c_str(), Figure(f.MinSecond).c_str());
        // At 8 kbit/s one default batch is eight seconds' worth: only lumps to see there.
        if (row.Cap < 64000) {
            continue;
        }
        if (row.Cap <= 1000000000) {
            Widen(summary.WholeMin, summary.WholeMax, f.Whole);
        } else {
            Widen(summary.FastestWholeMin, ignored, f.Whole);
        }
        Widen(ignored, summary.SecondMax, f.MaxSecond);
        Widen(ignored, summary.SecondMax, f.FirstSecond);
    }
    return summary;
}

void PrintDialogueTable() {
    std::printf("\n%-32s %9s %9s  %s\n", "dialogue", "seconds", "goal", "");
    for (const TDialogueRow& row : DialogueRows) {
        std::printf("%-32s %9s %9s  %s\n", row.Name.c_str(), Figure(row.Seconds, "%.4f").c_str(),
                    Figure(row.Goal).c_str(), row.Note.c_str());
    }
}

void PrintGroupTable() {
    std::printf("\n%-8s %6s %8s %10s %10s %10s %10s\n", "members", "cap", "total", "min share",
                "max share", "max sec", "total sec");
    for (const TGroupRow& row : GroupRows) {
        const std::string members = std::to_string(row.Members) + (row.Small ? " small" : "");
        std::printf("%-8s %6s %8s %10s %10s %10s %10s\n", members.c_str(), CapText(row.Cap).c_str(),
                    Figure(row.Total).c_str(), Figure(row.MinShare).c_str(),
                    Figure(row.MaxShare).c_str(), Figure(row.MaxSecond).c_str(),
                    Figure(row.TotalMaxSecond).c_str());
    }
}

void PrintHeadline(const TRateSummary& ASummary) {
    std::string line = "ftp_whole_min=" + Figure(ASummary.WholeMin, "%.4f") +
                       " ftp_whole_max=" + Figure(ASummary.WholeMax, "%.4f") +
                       " ftp_5g_whole_min=" + Figure(ASummary.FastestWholeMin, "%.4f") +
                       " ftp_second_max=" + Figure(ASummary.SecondMax, "%.4f");
    for (const TDialogueRow& row : DialogueRows) {
        line += " " + row.Key + "=" + Figure(row.Seconds, "%.4f");
    }
    for (const TGroupRow& row : GroupRows) {
        const std::string name =
            "group" + std::to_string(row.Members) + (row.Small ? "_small" : "");
        line += " " + name + "_total=" + Figure(row.Total, "%.4f") + " " + name +
                "_total_second_max=" + Figure(row.TotalMaxSecond, "%.4f");
    }
    const auto ratio = [](const double(&ARates)[2]) {
        return ARates[1] > 0 ? ARates[0] / ARates[1] : NotMeasured;
    };
    line += " unthrottled_read_vs_plain=" + Figure(ratio(UnthrottledRead)) +
            " unthrottled_write_vs_plain=" + Figure(ratio(UnthrottledWrite));
    std::printf("%s\n", line.c_str());
}

void PrintUnthrottledTable() {
    std::printf("\n%-14s %10s %10s\n", "unthrottled", "ours MB/s", "plain MB/s");
    std::printf("%-14s %10.0f %10.0f\n", "read", UnthrottledRead[0] / 1e6,
                UnthrottledRead[1] / 1e6);
    std::printf("%-14s %10.0f %10.0f\n", "write", UnthrottledWrite[0] / 1e6,
                UnthrottledWrite[1] / 1e6);
}

void Register(const std::string& AName, const std::function<void(benchmark::State&)>& ARun,
              int AIterations = 1) {
    benchmark::RegisterBenchmark(AName.c_str(), ARun)
        ->Iterations(AIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int AArgc, char** AArgv) {
    for (const bool tls : {false, true}) {
        for (const bool download : {true, false}) {
            for (const std::int64_t cap : Caps) {
                Register(
                    std::string("rate/") + (tls ? "ftps/" : "plain/") +
                        (download ? "down/" : "up/") + CapText(cap),
                    [=](benchmark::State& AState) { RateBenchmark(AState, tls, download, cap); });
            }
        }
    }
    Register("dialogue/login_and_list_8k", LoginAndListing);
    Register("dialogue/abort_8k", AbortLatency);
    Register("dialogue/live_cap_8M", LiveCap);
    for (const int members : {2, 4, 8}) {
        for (const bool small : {false, true}) {
            Register("group/" + std::to_string(members) + (small ? "/small" : ""),
                     [=](benchmark::State& AState) { GroupBenchmark(AState, members, small); });
        }
    }
    for (const bool read : {true, false}) {
        for (const bool plain : {false, true}) {
            Register(
                std::string("unthrottled/") + (read ? "read/" : "write/") +
                    (plain ? "plain_loop" : "transport"),
                [=](benchmark::State& AState) { Unthrottled(AState, read, plain); }, 3);
        }
    }
    benchmark::Initialize(&AArgc, AArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const TRateSummary summary = PrintRateTable();
    PrintDialogueTable();
    PrintGroupTable();
    PrintUnthrottledTable();
    PrintHeadline(summary);
    return 0;
}

// ztCliParallel: the sessions of ratewell-ftp -j, which move the files of a run at once, and
// what they share: the queue of the files, the cap of the rate keys and one display on standard
// error that keeps their messages whole and, on a terminal, draws a combined progress block
// (the total and one line per running transfer) below them.
#pragma once

#include "cli/ztCliJob.h"
#include "cli/ztCliKeys.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/// The files of a run of -j, added while they are found (a tree's walk goes on meanwhile) and
/// handed out from both ends of their order by size: half the sessions take the largest
/// waiting first, the others the smallest, so that under a common cap the large files keep
/// data moving while the small ones spend their time in the dialogue. Only the jobs waiting
/// are held. Thread-safe.
template <typename TJob>
class TztJobQueue {
public:
    /// Adds AJob, whose file has ASize bytes (0 when unknown), and wakes a session in Next.
    void Push(TJob AJob, std::int64_t ASize) {
        {
            const std::lock_guard lock(FLock);
            FWaiting.emplace(TKey{ASize, -FAdded++}, std::move(AJob));
        }
        FChanged.notify_one();
    }
    /// Waits for a job and takes the largest waiting (ALargest) or the smallest, ties in the
    /// order they came from the large end; none once Close was called and none waits.
    std::optional<TJob> Next(bool ALargest) {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FClosed || !FWaiting.empty(); });
        if (FWaiting.empty()) {
            return std::nullopt;
        }
        const auto it = ALargest ? std::prev(FWaiting.end()) : FWaiting.begin();
        std::optional<TJob> job(std::move(it->second));
        FWaiting.erase(it);
        return job;
    }
    /// No more jobs come: Next returns none once the queue is empty.
    void Close() {
        {
            const std::lock_guard lock(FLock);
            FClosed = true;
        }
        FChanged.notify_all();
    }
    /// Takes the jobs still waiting, in the order they came.
    std::vector<TJob> TakeRemaining() {
        const std::lock_guard lock(FLock);
        std::vector<std::pair<std::int64_t, TJob*>> byArrival;
        for (auto& [key, job] : FWaiting) {
            byArrival.emplace_back(-key.second, &job);
        }
        std::sort(byArrival.begin(), byArrival.end(),
                  [](const auto& A, const auto& B) { return A.first < B.first; });
        std::vector<TJob> left;
        for (const auto& [arrival, job] : byArrival) {
            left.push_back(std::move(*job));
        }
        FWaiting.clear();
        return left;
    }

private:
    // By size, then by the order they came, reversed: the last key is the first of the largest.
    using TKey = std::pair<std::int64_t, std::int64_t>;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<TKey, TJob> FWaiting;
    std::int64_t FAdded = 0;
    bool FClosed = false;
};

/// One running transfer as the combined progress shows it.
struct TztTransferState {
    std::string Name;
    std::int64_t Bytes = 0;
    std::int64_t Total = 0;  ///< 0 when the server told no size
    double Rate = 0;         ///< bits per second since it started
};

/// The lines of the combined progress, each AWidth columns or fewer: the total (files done,
/// bytes of the run, its rate, and the cap in force as FormatProgressLine shows ACap and
/// ABackground), then a line per running transfer with its name.
std::vector<std::string> CombinedProgressLines(int AFiles, std::int64_t ABytes, double ARate,
                                               const std::vector<TztTransferState>& ARunning,
                                               int AWidth, std::int64_t ACap = -1,
                                               bool ABackground = false);

/// The cap that the rate keys change for every session of -j at once: the common cap of
/// --limit-total, or the cap of each transfer (--limit). The sessions poll it from their own
/// threads, and the first to poll after a key takes it from the terminal's reader they share
/// (none: no keys). Thread-safe.
class TztSharedCap {
public:
    TztSharedCap(std::int64_t ACap, TztKeyReader* AKeys) : FCap(ACap), FKeys(AKeys) {}

    /// Applies the keys typed since the last poll (CapAfterKey; a "-" without a cap halves
    /// AMeasured) and returns the cap in force.
    std::int64_t Poll(double AMeasured);
    /// Whether keys are read: the cap is then shown also when there is none.
    bool ReadsKeys() const { return FKeys != nullptr; }

private:
    std::mutex FLock;
    std::int64_t FCap;
    TztKeyReader* FKeys;
};

/// Thread-safe: every member may be called from any session's thread. With AWidth 0 (not a
/// terminal, or --quiet) nothing is drawn and messages pass through as they are.
class TztParallelDisplay {
public:
    using TClock = std::function<double()>;

    TztParallelDisplay(std::ostream& AOutput, TClock AClock, int AWidth, int ASlots,
                       double ADrawInterval = 0.2);
    TztParallelDisplay(const TztParallelDisplay&) = delete;
    TztParallelDisplay& operator=(const TztParallelDisplay&) = delete;

    /// Writes AText (whole lines) above the progress block.
    void Write(const std::string& AText);
    /// The transfer of slot ASlot has moved ABytes of ATotal.
    void Update(int ASlot, const std::string& AName, std::int64_t ABytes, std::int64_t ATotal);
    /// The transfer of slot ASlot has ended; a success counts its file.
    void Done(int ASlot, bool ASucceeded);
    /// Removes the progress block: the run's summary follows.
    void Finish();
    /// The cap the total line shows from the next drawing on, as CombinedProgressLines takes it.
    void SetCap(std::int64_t ACap, bool ABackground = false);
    /// The rate of the whole run since it started, or with APerTransfer the mean rate of the
    /// running transfers: what a "-" halves where no cap is set.
    double MeasuredRate(bool APerTransfer);

private:
    struct TSlot {
        TztTransferState State;
        bool Running = false;
        double Started = 0;
    };

    void Erase();
    void Draw(double ANow);

    std::mutex FLock;
    std::ostream& FOutput;
    TClock FClock;
    int FWidth;
    double FDrawInterval;
    double FStarted;
    double FLastDraw = -1;
    std::vector<TSlot> FSlots;
    int FFiles = 0;
    std::int64_t FDoneBytes = 0;
    int FDrawnLines = 0;
    std::int64_t FCap = -1;
    bool FBackground = false;
};

/// What ended a session of -j.
struct TztWorkerEnd {
    std::exception_ptr Error;       ///< what ended it early (an interrupt, --max-time), or none
    bool TimeLimitReached = false;  ///< --max-time was reached in it
};

/// The run's own session as the parallel run sees it: it runs jobs itself, and makes the
/// sessions of -j.
class TztParallelHost : public TztCliJobSession {
public:
    /// Runs a session of -j on the calling thread: it logs in as this one did (one that cannot
    /// warns and ends), writes its messages into AErrors and its progress to line ASlot of
    /// ADisplay, takes its cap from the keys' ACap, runs AWork and closes. What AWork throws
    /// ends it.
    virtual TztWorkerEnd RunSession(std::ostream& AErrors, TztParallelDisplay& ADisplay, int ASlot,
                                    TztSharedCap& ACap,
                                    const std::function<void(TztCliJobSession&)>& AWork) = 0;
    /// The session's standard error, which the display takes over while the sessions run.
    virtual std::ostream& Errors() = 0;
    /// The width of the progress on a terminal (0: none drawn).
    virtual int ProgressColumns() const = 0;
    /// The cap the rate keys change (0: none).
    virtual std::int64_t Cap() const = 0;
    /// After the sessions: what follows goes at ACap, and with ATimeLimitReached (one of them
    /// reached --max-time) the run ends.
    virtual void ResumeAfterSessions(std::int64_t ACap, bool ATimeLimitReached) = 0;
    /// Connects again when the session's connection did not outlast the wait for the others.
    virtual void EnsureConnectionAfterIdle() = 0;
};

/// The sessions of -j, started as jobs come (or all at once), and what they share. Each has its own
/// component, message queue and ticker on its own thread; they share the options, the login, the
/// bandwidth group of --limit-total and the display. A session starts with the first job it
/// can take, up to the number asked for. The run's own session stays logged in meanwhile: it
/// walks a tree and makes its folders while the others move the files, and takes the jobs
/// that no other session took afterwards. Its messages go through the display too, which is
/// the only writer of standard error while the run lasts.
class TztParallelRun {
public:
    /// Up to ASessions sessions beside AMain.
    TztParallelRun(TztParallelHost& AMain, int ASessions);
    ~TztParallelRun();
    TztParallelRun(const TztParallelRun&) = delete;
    TztParallelRun& operator=(const TztParallelRun&) = delete;

    /// Queues AJob, and starts another session while fewer run than were asked for.
    void Add(TztCliJob AJob);
    /// Starts every session now, before any job: they log in while the run's own session does
    /// (and walks a tree), and take the jobs as they come.
    void StartSessions();
    /// What the run's own session wrote goes to the display.
    void PassOnMessages();
    /// No more jobs come: waits for the sessions, adds their figures to ATally, passes on
    /// what ended one early, and runs what none took on the run's own session.
    void Finish(TztCliTally& ATally);

private:
    /// Starts the next session on a thread of its own.
    void StartSession();
    /// A session of -j: takes jobs (the largest first in the first half of the sessions, else
    /// the smallest) until the queue is closed and empty, its messages from AErrors to the
    /// display after each.
    void Work(TztCliJobSession& ASession, int ASlot, std::ostringstream& AErrors);
    /// What the sessions that could not log in said, once the run's own session has logged in
    /// (when it has not, its own failure is the one report); the sessions have ended.
    void PassOnLoginWarnings();
    /// The run's own session writes to standard error again, after what it wrote meanwhile.
    void GiveBackErrors();

    TztParallelHost& FMain;
    std::ostream FErrors;          // the run's standard error, written by the display only
    std::stringbuf FMainMessages;  // the run's own session writes here meanwhile
    TztParallelDisplay FDisplay;
    // One reader for the run: the sessions take the keys from it in turn, and each applies the
    // cap they make to its own transfers.
    TztKeyReader FKeys;
    TztSharedCap FKeysCap;
    TztJobQueue<TztCliJob> FQueue;
    std::vector<TztCliTally> FTallies;  // one a session
    std::vector<std::exception_ptr> FEnds;
    std::vector<char> FTimeUp;
    std::vector<std::string> FLoginWarnings;  // a session's that could not log in
    bool FErrorsGivenBack = false;
    std::vector<std::jthread> FThreads;  // last: joined before what they use goes
};

/// Runs AJobs in order on ASession; with -j over up to that many sessions at once.
void RunJobs(TztParallelHost& ASession, std::vector<TztCliJob> AJobs, TztCliTally& ATally);

/*
 * Runs a list of jobs over several sessions at once, each on its own thread, and shows their
 * progress as one block of terminal lines. Jobs go into a shared queue; the session threads take
 * them in Work and report to one display, whose state is guarded by its lock. What a session
 * leaves behind (tally, error, login warnings) goes into the element for its slot, and Finish
 * merges these once the threads are gone. While a run lasts, the main session's error stream is
 * diverted so that its messages don't land inside the block.
 */
#include "cli/ztCliParallel.h"

#include "cli/ztCliOptions.h"
#include "cli/ztCliProgress.h"
#include "cli/ztCliStop.h"

#include <ratewell/ftp/ztFtp.h>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {

// The display's width: none for --quiet.
int DisplayWidth(const TztParallelHost& AMain) {
    // Width 0 also turns off the reading of keys, in TztParallelRun's constructor.
    return AMain.Options().Quiet ? 0 : AMain.ProgressColumns();
}

// Writes what AErrors holds to ADisplay and empties it.
void PassOn(std::ostringstream& AErrors, TztParallelDisplay& ADisplay) {
    ADisplay.Write(AErrors.str());
    AErrors.str("");
}

// A name takes at most this share of a transfer's line; the numbers get the rest.
constexpr int NameShare = 3;

// Counts bytes, not screen columns; a negative width gives an empty text.
std::string Clipped(std::string AText, int AWidth) {
    if (static_cast<int>(AText.size()) > AWidth) {
        AText.resize(static_cast<std::size_t>(std::max(AWidth, 0)));
    }
    return AText;
}

// The result is in bits per second: 1,000,000 bytes in 4 seconds give 2,000,000. No elapsed time
// gives 0 instead of a division by zero.
double RateOf(std::int64_t ABytes, double ASeconds) {
    return ASeconds > 0 ? static_cast<double>(ABytes) * 8 / ASeconds : 0;
}

}  // namespace

std::vector<std::string> CombinedProgressLines(int AFiles, std::int64_t ABytes, double ARate,
                                               const std::vector<TztTransferState>& ARunning,
                                               int AWidth, std::int64_t ACap, bool ABackground) {
    std::vector<std::string> lines = {Clipped(
        std::to_string(AFiles) + (AFiles == 1 ? " file done, " : " files done, ") +
            FormatBytes(ABytes) + ", " + FormatRate(ARate) + ", " +
            std::to_string(ARunning.size()) + " running" + FormatCap(ACap, ", ", ABackground),
        AWidth)};
    // At width 80 a name gets 26 columns, and after the separating space 53 remain for the
    // numbers.
    const int nameWidth = AWidth / NameShare;
    for (const TztTransferState& state : ARunning) {
        std::string name = Clipped(state.Name, nameWidth);
        // The name was clipped to nameWidth first, so the padding can't be negative for a width of
        // 0 or more.
        name.append(static_cast<std::size_t>(nameWidth - static_cast<int>(name.size())), ' ');
        // Bytes are multiplied by 8 because rates are in bits: 5,000,000 bytes left at 4,000,000
        // bit/s take 10 seconds. An unknown total or a zero rate gives -1.
        const double left = state.Total > 0 && state.Rate > 0
                                ? static_cast<double>(state.Total - state.Bytes) * 8 / state.Rate
                                : -1;
        lines.push_back(
            name + " " +
            FormatProgressLine(state.Bytes, state.Total, state.Rate, left, AWidth - nameWidth - 1));
    }
    return lines;
}

// The lock makes reading the keys and changing the cap one step, so sessions polling at once share
// one cap. Without keys the cap stays as it was set.
std::int64_t TztSharedCap::Poll(double AMeasured) {
    const std::lock_guard lock(FLock);
    if (FKeys != nullptr) {
        for (const char key : FKeys->ReadKeys()) {
            // Several keys read together build on each other: each starts from the cap the
            // previous one left.
            FCap = CapAfterKey(key, FCap, AMeasured);
        }
    }
    return FCap;
}

// FStarted is read from FClock, so FClock must stay declared before it.
TztParallelDisplay::TztParallelDisplay(std::ostream& AOutput, TClock AClock, int AWidth, int ASlots,
                                       double ADrawInterval)
    : FOutput(AOutput),
      FClock(std::move(AClock)),
      FWidth(AWidth),
      FDrawInterval(ADrawInterval),
      FStarted(FClock()),
      FSlots(static_cast<std::size_t>(ASlots)) {}

// The text takes the place of the erased block. It should end with a newline, since the next block
// starts wherever the cursor is left.
void TztParallelDisplay::Write(const std::string& AText) {
    if (AText.empty()) {
        return;
    }
    const std::lock_guard lock(FLock);
    Erase();
    FOutput << AText;
    FOutput.flush();
    FLastDraw = -1;  // the block comes back at the next report
}

// The first report after a slot was cleared starts its transfer: name and start time are taken
// then and kept until Done. With no width nothing is recorded.
void TztParallelDisplay::Update(int ASlot, const std::string& AName, std::int64_t ABytes,
                                std::int64_t ATotal) {
    if (FWidth <= 0) {
        return;
    }
    const std::lock_guard lock(FLock);
    const double now = FClock();
    TSlot& slot = FSlots.at(static_cast<std::size_t>(ASlot));
    if (!slot.Running) {
        slot = {{AName, ABytes, ATotal, 0}, true, now};
    }
    slot.State.Bytes = ABytes;
    slot.State.Total = ATotal;
    slot.State.Rate = RateOf(ABytes, now - slot.Started);
    // The slot is brought up to date on every report; only the drawing is limited to the interval.
    // A negative FLastDraw forces a draw.
    if (FLastDraw < 0 || now - FLastDraw >= FDrawInterval) {
        Draw(now);
    }
}

void TztParallelDisplay::Done(int ASlot, bool ASucceeded) {
    const std::lock_guard lock(FLock);
    TSlot& slot = FSlots.at(static_cast<std::size_t>(ASlot));
    if (ASucceeded) {
        ++FFiles;
        // The bytes move from the slot to the finished total, so the sum doesn't drop when the
        // slot is cleared. A failed transfer's bytes leave the sum.
        FDoneBytes += slot.State.Bytes;
    }
    slot = {};
}

void TztParallelDisplay::Finish() {
    const std::lock_guard lock(FLock);
    Erase();
    FOutput.flush();
}

void TztParallelDisplay::SetCap(std::int64_t ACap, bool ABackground) {
    const std::lock_guard lock(FLock);
    // Only a real change forces a redraw; otherwise repeated calls with the same cap would defeat
    // the draw interval.
    if (ACap != FCap || ABackground != FBackground) {
        FCap = ACap;
        FBackground = ABackground;
        FLastDraw = -1;  // shown at the next report
    }
}

// Per transfer, this is the mean of the running rates: 4 and 8 Mbit/s give 6. Otherwise it is all
// bytes, finished and running, over the time since the display was made.
double TztParallelDisplay::MeasuredRate(bool APerTransfer) {
    const std::lock_guard lock(FLock);
    const double now = FClock();
    std::int64_t bytes = FDoneBytes;
    double rates = 0;
    int running = 0;
    for (const TSlot& slot : FSlots) {
        if (slot.Running) {
            bytes += slot.State.Bytes;
            rates += slot.State.Rate;
            ++running;
        }
    }
    if (APerTransfer) {
        return running > 0 ? rates / running : 0;
    }
    return RateOf(bytes, now - FStarted);
}

// The block is drawn with the cursor left at the end of its last line, so that it can be
// found again: up by its lines but one, then cleared to the end of the screen.
void TztParallelDisplay::Erase() {
    // The caller holds FLock. For a block of three lines the cursor goes up two.
    if (FDrawnLines == 0) {
        return;
    }
    FOutput << '\r';
    // Terminals take a count of 0 as 1, so a single line must not send the move at all.
    if (FDrawnLines > 1) {
        FOutput << "\x1b[" << FDrawnLines - 1 << 'A';
    }
    FOutput << "\x1b[J";
    FDrawnLines = 0;
}

void TztParallelDisplay::Draw(double ANow) {
    std::vector<TztTransferState> running;
    std::int64_t bytes = FDoneBytes;
    for (const TSlot& slot : FSlots) {
        if (slot.Running) {
            running.push_back(slot.State);
            bytes += slot.State.Bytes;
        }
    }
    const std::vector<std::string> lines = CombinedProgressLines(
        FFiles, bytes, RateOf(bytes, ANow - FStarted), running, FWidth, FCap, FBackground);
    Erase();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline goes before each line but the first, which leaves the cursor where Erase
        // expects it.
        FOutput << (i == 0 ? "" : "\n") << lines[i];
    }
    FOutput.flush();
    FDrawnLines = static_cast<int>(lines.size());
    FLastDraw = ANow;
}

TztParallelRun::TztParallelRun(TztParallelHost& AMain, int ASessions)
    : FMain(AMain),
      FErrors(AMain.Errors().rdbuf()),
      FDisplay(FErrors, MonotonicSeconds, DisplayWidth(AMain), ASessions),
      FKeys(DisplayWidth(AMain) > 0 ? STDIN_FILENO : -1),
      FKeysCap(AMain.Cap(), FKeys.Active() ? &FKeys : nullptr),
      FTallies(static_cast<std::size_t>(ASessions)),
      FEnds(static_cast<std::size_t>(ASessions)),
      FTimeUp(static_cast<std::size_t>(ASessions), 0),
      FLoginWarnings(static_cast<std::size_t>(ASessions)) {
    FDisplay.SetCap(FKeysCap.ReadsKeys() || AMain.Cap() > 0 ? AMain.Cap() : -1);
    // FErrors took over the original buffer above, so the display still reaches the real output
    // while the main session's messages collect in FMainMessages.
    FMain.Errors().rdbuf(&FMainMessages);
    ++ztCliTransferRunning;  // an interrupt aborts the sessions' transfers
}

TztParallelRun::~TztParallelRun() {
    (void)FQueue.TakeRemaining();  // a run that ends early starts nothing more
    // The queue is closed before the threads are waited for, as a session waiting for another job
    // would otherwise not end.
    FQueue.Close();
    FThreads.clear();
    if (FMain.Ftp().Active()) {
        PassOnLoginWarnings();
    }
    GiveBackErrors();
    --ztCliTransferRunning;
}

void TztParallelRun::Add(TztCliJob AJob) {
    // Read before the push, which moves AJob away.
    const std::int64_t size = AJob.Size;
    FQueue.Push(std::move(AJob), size);
    if (FThreads.size() < FTallies.size()) {
        StartSession();
    }
}

void TztParallelRun::StartSessions() {
    while (FThreads.size() < FTallies.size()) {
        StartSession();
    }
}

void TztParallelRun::StartSession() {
    // Taken before the thread is added, so it is the new thread's index. The per-slot vectors have
    // their full size from the constructor and don't move while threads write to them.
    const std::size_t slot = FThreads.size();
    FThreads.emplace_back([this, slot] {
        std::ostringstream errors;
        bool loggedIn = false;
        const TztWorkerEnd end = FMain.RunSession(
            errors, FDisplay, static_cast<int>(slot), FKeysCap, [&](TztCliJobSession& ASession) {
                loggedIn = true;
                Work(ASession, static_cast<int>(slot), errors);
            });
        if (loggedIn) {
            PassOn(errors, FDisplay);
        } else {
            // Messages of a session that never logged in are held back until the threads have
            // ended; the destructor drops them when the main connection is no longer active.
            FLoginWarnings[slot] = errors.str();
        }
        FEnds[slot] = end.Error;
        FTimeUp[slot] = end.TimeLimitReached ? 1 : 0;
    });
}

void TztParallelRun::PassOnLoginWarnings() {
    for (std::string& warning : FLoginWarnings) {
        // Emptying each warning lets Finish and the destructor both call this without writing it
        // twice.
        FDisplay.Write(std::exchange(warning, {}));
    }
}

void TztParallelRun::PassOnMessages() {
    FDisplay.Write(FMainMessages.str());
    FMainMessages.str("");
}

void TztParallelRun::Finish(TztCliTally& ATally) {
    // The threads must have ended before the per-slot results below are read, since those have no
    // lock.
    FQueue.Close();
    FThreads.clear();
    PassOnLoginWarnings();
    GiveBackErrors();
    FDisplay.Finish();
    // What follows on this session goes at the keys' cap.
    FMain.ResumeAfterSessions(FKeysCap.Poll(0),
                              std::find(FTimeUp.begin(), FTimeUp.end(), 1) != FTimeUp.end());
    for (const TztCliTally& tally : FTallies) {
        ATally.Files += tally.Files;
        ATally.Bytes += tally.Bytes;
        ATally.Deleted += tally.Deleted;
        ATally.Failures += tally.Failures;
        // Tallies are merged in slot order, so this is the failure of the lowest slot, not
        // necessarily the earliest one.
        if (ATally.FirstFailure == ecSuccess) {
            ATally.FirstFailure = tally.FirstFailure;
        }
    }
    for (const std::exception_ptr& end : FEnds) {
        if (end) {
            // Thrown only after the tallies are merged, so ATally is complete even then. Only the
            // first slot's error gets out.
            std::rethrow_exception(end);
        }
    }
    FMain.EnsureConnectionAfterIdle();
    // Jobs the sessions left in the queue without ending in an error run here, one after another,
    // on the main session.
    for (const TztCliJob& job : FQueue.TakeRemaining()) {
        (void)FMain.Attempt(job.Item, ATally, [&] { job.Run(FMain, ATally); });
    }
}

// What ends the session early (an interrupt or --max-time) leaves Attempt and the loop.
void TztParallelRun::Work(TztCliJobSession& ASession, int ASlot, std::ostringstream& AErrors) {
    // About half the sessions ask for the largest jobs: with 4 jobs allowed slots 0 and 1, with 3
    // also slots 0 and 1.
    const bool largest = ASlot * 2 < ASession.Options().Jobs;
    TztCliTally& tally = FTallies[static_cast<std::size_t>(ASlot)];
    for (std::optional<TztCliJob> job = FQueue.Next(largest); job; job = FQueue.Next(largest)) {
        (void)ASession.Attempt(job->Item, tally, [&] { job->Run(ASession, tally); });
        PassOn(AErrors, FDisplay);
    }
}

void TztParallelRun::GiveBackErrors() {
    // Finish and the destructor both come here; the flag makes the second call do nothing.
    if (!FErrorsGivenBack) {
        PassOnMessages();
        FMain.Errors().rdbuf(FErrors.rdbuf());
        FErrorsGivenBack = true;
    }
}

// Never uses more sessions than there are jobs: 4 allowed and 2 jobs make 2. A single session or a
// dry run works through the list on ASession itself.
void RunJobs(TztParallelHost& ASession, std::vector<TztCliJob> AJobs, TztCliTally& ATally) {
    const TztCliOptions& options = ASession.Options();
    const int sessions = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(options.Jobs), AJobs.size()));
    if (sessions > 1 && !options.DryRun) {
        TztParallelRun parallel(ASession, sessions);
        for (TztCliJob& job : AJobs) {
            parallel.Add(std::move(job));
        }
        parallel.Finish(ATally);
        return;
    }
    for (const TztCliJob& job : AJobs) {
        (void)ASession.Attempt(job.Item, ATally, [&] { job.Run(ASession, ATally); });
    }
}

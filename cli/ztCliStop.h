// ztCliStop: what ends a run of ratewell-ftp early: the flag of an interrupt (Ctrl-C), which
// its signal handler sets while transfers run, the monotonic clock of --max-time, and the
// ticker that looks at both inside the run's waits.
#pragma once

#include <ratewell/platform/ztMessageQueue.h>

#include <atomic>
#include <csignal>
#include <functional>

/// Set from a signal handler: the running transfer is aborted at its next progress report.
extern volatile std::sig_atomic_t ztCliInterruptRequested;
/// Above 0 while transfers run (on any session's thread), so a signal handler knows an abort
/// can be asked for. Lock-free, so the handler may read it.
extern std::atomic<int> ztCliTransferRunning;

/// Marks a transfer as running for the signal handler while it exists; sessions of -j nest.
class TztTransferMark {
public:
    TztTransferMark() { ++ztCliTransferRunning; }
    ~TztTransferMark() { --ztCliTransferRunning; }
    TztTransferMark(const TztTransferMark&) = delete;
    TztTransferMark& operator=(const TztTransferMark&) = delete;
};

/// Seconds of a monotonic clock: the run's time (--max-time, the summary) and the progress's.
double MonotonicSeconds();

/// A hidden window whose timer runs AOnTick every tenth of a second inside the waits of the
/// calling thread, which dispatch messages: in a run on one thread, the moments it can act on
/// a signal's flag while the server keeps it waiting.
class TztTicker {
public:
    explicit TztTicker(std::function<void()> AOnTick);
    ~TztTicker();
    TztTicker(const TztTicker&) = delete;
    TztTicker& operator=(const TztTicker&) = delete;

private:
    TztWindowHandle FWindow;
};

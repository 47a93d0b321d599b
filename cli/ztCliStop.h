// ztCliStop: what ends a run of ratewell-ftp early: the flag of an interrupt (Ctrl-C), which
// its signal handler sets while transfers run, and the monotonic clock of --max-time.
#pragma once

#include <atomic>
#include <csignal>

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

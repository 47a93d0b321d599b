// ztCliRetry: when ratewell-ftp tries a failed transfer again (--retry, --retry-delay): which
// failures another attempt may get past, the loop that runs the attempts with the wait between
// them, and how a download resumes at a retry.
#pragma once

#include "cli/ztCliFailure.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class TztFtp;
class TztStream;

/// AError may pass at another attempt: the connection was refused, broke, closed or timed out,
/// a download ended short, or the server answered with a transient refusal (4xx). Never a 5xx
/// reply, a TLS or certificate failure, a proxy's refusal, a local file or usage error, or a
/// mistake in what was asked (a name the server cannot be sent, a resume past the end).
bool IsRetryable(const std::exception& AError, const TztFailureContext& AContext);

/// What the loop of RunWithRetries asks its caller.
struct TztRetrySteps {
    /// One attempt; its argument counts the attempts before it (0: the first).
    std::function<void(int)> Attempt;
    /// Whether a failure is worth another attempt.
    std::function<bool(const std::exception&)> Retryable;
    /// Before retry ARetry (1, 2, ...) after AError: notes it and waits; false stops the loop,
    /// and AError propagates.
    std::function<bool(const std::exception& AError, int ARetry)> BeforeRetry;
};

/// Runs ASteps.Attempt until it succeeds, fails with an error that is not retryable, or has
/// failed ARetries + 1 times; the last failure propagates.
void RunWithRetries(int ARetries, const TztRetrySteps& ASteps);

/// A session as its retry loop sees it.
class TztRetryingSession {
public:
    virtual ~TztRetryingSession() = default;

    /// What the session's failures are judged in (IsRetryable).
    virtual const TztFailureContext& FailureContext() const = 0;
    /// An interrupt or the end of --max-time has ended the run: nothing is tried again, and no
    /// wait goes on.
    virtual bool Stopping() const = 0;
    /// Closes what is left of a broken connection and connects again.
    virtual void Reconnect() = 0;
    /// Before retry ARetry (1, 2, ...) after AError, ADelay seconds away: ends the progress
    /// and notes the retry.
    virtual void NoteRetry(const std::exception& AError, int ARetry, double ADelay) = 0;
};

/// Runs AAttempt (its argument: an attempt failed before this one) on ASession until it
/// succeeds, or its failure is not retryable (IsRetryable, or ASession is stopping), or it has
/// failed ARetries + 1 times; the last failure propagates. Each retry is noted, waited for
/// (ARetryDelay ms, a second when none: WaitBeforeRetry) and runs after ASession.Reconnect.
void RunRetried(TztRetryingSession& ASession, int ARetries, std::optional<std::int32_t> ARetryDelay,
                const std::function<void(bool)>& AAttempt);

/// Waits ASeconds dispatching the thread's messages, so that its timers run; false as soon as
/// AStopping returns true. An interrupt meanwhile is one during a transfer.
bool WaitBeforeRetry(double ASeconds, const std::function<bool()>& AStopping);

/// What the attempts of one download have shown of the server's REST.
struct TztResumeState {
    /// The length before the first resumption: what comes after it is unchecked.
    std::optional<std::int64_t> Checked;
    bool RestTrusted = true;
};

/// One attempt of a download of ARemote by AFtp into ADestination (standard output:
/// AToOutput), resuming where ADestination stands. A resumption whose count is wrong cuts the
/// file back to AState.Checked and leaves REST untrusted: the next attempt starts the file again
/// from byte 0, after telling AWarn so. AListedSize: the size a listing gave, the progress's
/// total (TztFtp::Download).
void DownloadAttempt(TztFtp& AFtp, const std::string& ARemote, TztStream& ADestination,
                     TztResumeState& AState, bool AToOutput,
                     const std::function<void(const std::string&)>& AWarn,
                     std::optional<std::int64_t> AListedSize);

// ztCliRetry: when ratewell-ftp tries a failed transfer again (--retry, --retry-delay): which
// failures another attempt may get past, and the loop that runs the attempts.
#pragma once

#include "cli/ztCliFailure.h"

#include <exception>
#include <functional>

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

#include "cli/ztCliRetry.h"

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztStream.h>
#include "cli/ztCliStop.h"

#include <algorithm>
#include <chrono>

#include <poll.h>

namespace {

// The wait before a retry unless --retry-delay says otherwise.
constexpr std::int32_t DefaultRetryDelay = 1000;

// The component's own failures that say the connection ended or stalled, as a broken line
// does; the others (a bad address, a reply too long, a line break in a name) would only fail
// again.
bool IsTransientCode(int ACode) {
    return ACode == ztTimeoutError || ACode == ztConnectionNotActive || ACode == ztTransferTooSlow;
}

// Waits up to ASeconds for a message of the thread or its next timer, whichever comes first:
// the queue's descriptor polls readable while messages wait.
void WaitForMessages(double ASeconds) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(ASeconds));
    if (const auto due = ztplatform::NextTimerDue()) {
        wait = std::min(wait, *due);
    }
    pollfd queue{ztplatform::QueueDescriptor(), POLLIN, 0};
    // Rounded up, so that a wait of less than a millisecond does not spin.
    (void)::poll(&queue, 1,
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
}

}  // namespace

bool IsRetryable(const std::exception& AError, const TztFailureContext& AContext) {
    if (AContext.VerifyFailed) {
        return false;
    }
    // Its own errors are the program's (usage, local files), proxies' refusals are answers.
    if (dynamic_cast<const EztCliError*>(&AError) != nullptr ||
        dynamic_cast<const EztSocksFirewallError*>(&AError) != nullptr ||
        dynamic_cast<const EztHttpProxyError*>(&AError) != nullptr) {
        return false;
    }
    if (const auto* ftp = dynamic_cast<const EztFtpError*>(&AError)) {
        // Protected data cut without close_notify, a download that ended short and an upload
        // whose remote file came out short are what a broken data connection leaves.
        return ftp->ErrorCode() == ztFtpDataTruncated || ftp->ErrorCode() == ztFtpSizeMismatch ||
               ftp->ErrorCode() == ztFtpUploadSizeMismatch;
    }
    const auto* socket = dynamic_cast<const EztSocketError*>(&AError);
    // Local stream errors are no socket errors; a security status is a TLS failure in any
    // phase (in the transfer's phase nothing else is classed as one).
    if (socket == nullptr || ExitCodeFor(AError, {phCommand, false, false}) == ecTls) {
        return false;
    }
    const int code = socket->ErrorCode();
    if (dynamic_cast<const EztTcpClientError*>(&AError) != nullptr && code >= 100 && code < 1000) {
        return code >= 400 && code < 500;  // a reply: 4xx is transient, 5xx is final
    }
    // The system's socket errors (refused, reset, unreachable, timed out) are positive.
    return code > 0 || IsTransientCode(code);
}

void RunWithRetries(int ARetries, const TztRetrySteps& ASteps) {
    for (int attempt = 0;; ++attempt) {
        try {
            ASteps.Attempt(attempt);
            return;
        } catch (const std::exception& e) {
            if (attempt >= ARetries || !ASteps.Retryable(e) ||
                !ASteps.BeforeRetry(e, attempt + 1)) {
                throw;
            }
        }
    }
}

// Each attempt after the first runs on a new connection.
void RunRetried(TztRetryingSession& ASession, int ARetries, std::optional<std::int32_t> ARetryDelay,
                const std::function<void(bool)>& AAttempt) {
    TztRetrySteps steps;
    steps.Attempt = [&](int AFailed) {
        if (AFailed > 0) {
            ASession.Reconnect();
        }
        AAttempt(AFailed > 0);
    };
    steps.Retryable = [&](const std::exception& AError) {
        return !ASession.Stopping() && IsRetryable(AError, ASession.FailureContext());
    };
    steps.BeforeRetry = [&](const std::exception& AError, int ARetry) {
        const double delay = ARetryDelay.value_or(DefaultRetryDelay) / 1000.0;
        ASession.NoteRetry(AError, ARetry, delay);
        return WaitBeforeRetry(delay, [&] { return ASession.Stopping(); });
    };
    RunWithRetries(ARetries, steps);
}

// The wait dispatches messages, so that the ticker sees an interrupt or the end of --max-time;
// the first Ctrl-C ends the retries as it would end the transfer. A signal ends the poll early
// (EINTR), and the flag is looked at again.
bool WaitBeforeRetry(double ASeconds, const std::function<bool()>& AStopping) {
    const TztTransferMark mark;
    const double until = MonotonicSeconds() + ASeconds;
    for (;;) {
        if (AStopping()) {
            return false;
        }
        const double left = until - MonotonicSeconds();
        if (left <= 0) {
            return true;
        }
        WaitForMessages(left);
        winapi::DispatchQueuedMessages();
    }
}

// A server that answered REST 350 and did not resume there may have done so at every earlier
// resumption of this file as well: only the length before the first one is known good.
void DownloadAttempt(TztFtp& AFtp, const std::string& ARemote, TztStream& ADestination,
                     TztResumeState& AState, bool AToOutput,
                     const std::function<void(const std::string&)>& AWarn,
                     std::optional<std::int64_t> AListedSize) {
    if (!AState.RestTrusted) {
        AWarn(
            "the resumed download did not end at the file's size; it starts again from byte 0, "
            "without REST");
        ADestination.SetSize(0);
        ADestination.SetPosition(0);
    }
    const std::int64_t start = ADestination.Position();
    if (start > 0 && !AState.Checked) {
        AState.Checked = start;
    }
    try {
        AFtp.Download(ARemote, ADestination, AListedSize);
    } catch (const EztFtpError& e) {
        if (start == 0 || e.ErrorCode() != ztFtpSizeMismatch) {
            throw;
        }
        if (AToOutput) {
            // What standard output received cannot be taken back, nor sent again.
            throw EztCliError(DescribeError(e) + "; standard output holds " +
                                  std::to_string(ADestination.Position()) +
                                  " bytes, those after byte " + std::to_string(*AState.Checked) +
                                  " perhaps from another offset",
                              ecTransfer);
        }
        ADestination.SetSize(*AState.Checked);
        AState.RestTrusted = false;
        throw;
    }
}

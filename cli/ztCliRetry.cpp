#include "cli/ztCliRetry.h"

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>

namespace {

// The component's own failures that say the connection ended or stalled, as a broken line
// does; the others (a bad address, a reply too long, a line break in a name) would only fail
// again.
bool IsTransientCode(int ACode) {
    return ACode == ztTimeoutError || ACode == ztConnectionNotActive || ACode == ztTransferTooSlow;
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

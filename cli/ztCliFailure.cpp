#include "cli/ztCliFailure.h"

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/tls/ztSspi.h>

#include <filesystem>

namespace {

// Status codes of the security package (facility 9) and of certificate checks (facility 11)
// have the high bit set; the transport's own codes are small negatives, the system's positive.
bool IsSecurityStatus(int ACode) {
    const auto code = static_cast<std::uint32_t>(ACode);
    const std::uint32_t facility = (code >> 16) & 0x1FFF;
    return (code & 0x80000000U) != 0 && (facility == 9 || facility == 11);
}

// The first word of a command line, upper-cased.
std::string Verb(const std::string& ACommand) {
    return UpperCase(ACommand.substr(0, ACommand.find_first_of(" \r\n")));
}

}  // namespace

TztCliExitCode ExitCodeFor(const std::exception& AError, const TztFailureContext& AContext) {
    if (const auto* cli = dynamic_cast<const EztCliError*>(&AError)) {
        return cli->ExitCode();
    }
    if (dynamic_cast<const EztStreamError*>(&AError) != nullptr ||
        dynamic_cast<const std::filesystem::filesystem_error*>(&AError) != nullptr) {
        return ecLocalFile;
    }
    if (dynamic_cast<const EztSSPIError*>(&AError) != nullptr ||
        dynamic_cast<const EztCryptError*>(&AError) != nullptr) {
        return AContext.VerifyFailed ? ecTlsVerify : ecTls;
    }
    if (dynamic_cast<const EztSocksFirewallError*>(&AError) != nullptr ||
        dynamic_cast<const EztHttpProxyError*>(&AError) != nullptr) {
        return ecProxy;
    }
    if (const auto* ftp = dynamic_cast<const EztFtpError*>(&AError)) {
        switch (ftp->ErrorCode()) {
            case ztFtpPassiveModeRequired:
                return ecUsage;
            // A download cut short, a listing past its bound, and a resumed upload that cannot
            // go on or whose result is not the local file.
            case ztFtpDataTruncated:
            case ztFtpListingTooLong:
            case ztFtpSizeMismatch:
            case ztFtpOffsetBeyondSize:
            case ztFtpNoFileSize:
            case ztFtpRemoteFileLarger:
            case ztFtpUploadSizeMismatch:
                return ecTransfer;
            default:
                return ecFailure;
        }
    }
    const auto* socket = dynamic_cast<const EztSocketError*>(&AError);
    if (socket == nullptr) {
        return ecFailure;
    }
    if (AContext.VerifyFailed) {
        return ecTlsVerify;
    }
    if (IsSecurityStatus(socket->ErrorCode())) {
        return ecTls;
    }
    // A reply error carries the server's reply code; the client's own failures are negative.
    const bool reply = dynamic_cast<const EztTcpClientError*>(&AError) != nullptr &&
                       socket->ErrorCode() >= 100 && socket->ErrorCode() < 1000;
    switch (AContext.Phase) {
        case phConnect:
            return AContext.ThroughProxy ? ecProxy : ecConnection;
        case phTls:
            return ecTls;
        case phLogin:
            return reply ? ecLogin : ecConnection;
        case phCommand:
            return ecTransfer;
    }
    return ecFailure;
}

std::string MaskCommand(const std::string& ACommand) {
    const std::string verb = Verb(ACommand);
    if ((verb == "PASS" || verb == "ACCT") && ACommand.size() > verb.size()) {
        return ACommand.substr(0, verb.size()) + " ****";
    }
    return ACommand;
}

std::string DescribeError(const std::exception& AError) {
    std::string text;
    bool blank = false;
    const auto* own = dynamic_cast<const EztException*>(&AError);
    // The message itself, not what(): a NUL from a name must not end it.
    for (const char c : own != nullptr ? own->Message() : std::string(AError.what())) {
        if (c == '\r' || c == '\n') {
            blank = !text.empty();
            continue;
        }
        if (blank) {
            text += "; ";
            blank = false;
        }
        text += c;
    }
    const auto* coded = dynamic_cast<const EztCodedException*>(&AError);
    if (coded != nullptr && dynamic_cast<const EztCliError*>(&AError) == nullptr) {
        text += " (code " + std::to_string(coded->ErrorCode()) + ")";
    }
    return text;
}

void NoteCommandSent(TztFailureContext& AContext, const std::string& ACommand) {
    if (AContext.Phase != phCommand) {
        AContext.Phase = Verb(ACommand) == "AUTH" ? phTls : phLogin;
    }
}

// ztCliFailure: what ratewell-ftp knows of a failure besides the exception (how far the run
// got, whether a proxy is in the way, whether the server's certificate was rejected), the exit
// code that follows from both, and the texts of the error line and of --verbose.
#pragma once

#include "cli/ztCliValues.h"

#include <cstdint>
#include <exception>
#include <string>

/// How far a run got; a failure's exit code depends on it.
enum TztCliPhase : std::uint8_t {
    phConnect,  ///< reaching the server (or the proxy) and reading its greeting
    phTls,      ///< AUTH TLS and the handshake after it
    phLogin,    ///< the login dialogue, FEAT included
    phCommand   ///< the listing or the transfer
};

/// What a run knows about a failure besides the exception.
struct TztFailureContext {
    TztCliPhase Phase = phConnect;
    bool ThroughProxy = false;  ///< a SOCKS, HTTP or FTP proxy is in the way
    bool VerifyFailed = false;  ///< the server's certificate was rejected
};

/// The exit code of AError in AContext.
TztCliExitCode ExitCodeFor(const std::exception& AError, const TztFailureContext& AContext);

/// ACommand as --verbose shows it: the argument of PASS and ACCT replaced by "****".
std::string MaskCommand(const std::string& ACommand);

/// The exception's message on one line, with its code when it has one: "text (code N)".
std::string DescribeError(const std::exception& AError);

/// Moves AContext on as ACommand goes out before the command's phase: AUTH begins the TLS
/// phase, any other command the login.
void NoteCommandSent(TztFailureContext& AContext, const std::string& ACommand);

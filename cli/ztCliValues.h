// ztCliValues: the small values of the command line of ratewell-ftp: a rate in bits per second
// with decimal suffixes, a port range, a duration in seconds, an [user:pass@]host[:port]
// endpoint of a proxy, and the failure that names a value the program cannot use.
#pragma once

#include <ratewell/rtl/ztException.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// What the program ends with; each failure class has its own code, listed by --help.
enum TztCliExitCode : std::uint8_t {
    ecSuccess = 0,
    ecFailure = 1,       ///< anything not classed below
    ecUsage = 2,         ///< a wrong command line
    ecLocalFile = 3,     ///< a local file cannot be read, written, or would be overwritten
    ecConnection = 4,    ///< the server cannot be reached, or the connection broke
    ecLogin = 5,         ///< the server refused the login
    ecTlsVerify = 6,     ///< the server's certificate did not pass verification
    ecTls = 7,           ///< TLS could not be negotiated
    ecProxy = 8,         ///< a SOCKS, HTTP or FTP proxy refused or failed
    ecTransfer = 9,      ///< the server refused a command, or a transfer failed
    ecInterrupted = 10,  ///< stopped by a signal; a running transfer was aborted
    ecTimeLimit = 11     ///< the run took longer than --max-time
};

/// A failure of the program itself, with the exit code it ends with.
class EztCliError : public EztCodedException {
public:
    EztCliError(std::string AMessage, TztCliExitCode ACode)
        : EztCodedException(std::move(AMessage), ACode) {}

    TztCliExitCode ExitCode() const noexcept { return static_cast<TztCliExitCode>(ErrorCode()); }
};

/// Throws EztCliError(AMessage, ecUsage).
[[noreturn]] void RaiseUsageError(const std::string& AMessage);

/// The largest rate a cap can name: 1 Tbit/s.
inline constexpr std::int64_t MaxRate = 1'000'000'000'000;

/// "250000", "2.5M", "1k", "10G": bits per second, k = 1000, M = 10^6, G = 10^9, T = 10^12
/// (either case); 0 means unlimited. Throws a usage error naming AOption for anything else and
/// above MaxRate.
std::int64_t ParseRate(std::string_view AText, std::string_view AOption = "--limit");

/// The batch ratewell-ftp uses unless --batch-size is given: UnthrottledBatchSize without a cap
/// (few system calls), under one as many bytes as ABitsPerSec moves in about two milliseconds
/// (short, even pauses: no second goes more than a hair over the cap), from 1 byte up to
/// UnthrottledBatchSize. In background mode (ABackground) no more than BackgroundBatchSize.
std::int32_t ChooseBatchSize(std::int64_t ABitsPerSec, bool ABackground = false);
inline constexpr std::int32_t UnthrottledBatchSize = 256 * 1024;
/// A batch sent or read at once reaches the path's queue as one burst: 16 KiB is 6.5 ms of a
/// 20 Mbit/s line, below the queuing delay background mode keeps.
inline constexpr std::int32_t BackgroundBatchSize = 16 * 1024;

/// A decimal number from AMinimum to AMaximum; a usage error naming AOption otherwise.
std::int32_t ParseInteger(std::string_view AText, std::int32_t AMinimum, std::int32_t AMaximum,
                          std::string_view AOption);

/// Seconds, with a fraction ("30", "2.5"), as milliseconds from 1 to 2147483647.
std::int32_t ParseSeconds(std::string_view AText, std::string_view AOption);

struct TztPortRange {
    std::int32_t First = 0;
    std::int32_t Last = 0;

    bool operator==(const TztPortRange&) const = default;
};

/// "A-B" with 1 <= A <= B <= 65535.
TztPortRange ParsePortRange(std::string_view AText);

/// A proxy's address: [scheme://][user[:password]@]host[:port], user and password
/// percent-decoded, an IPv6 host given in brackets and returned without them.
struct TztEndpoint {
    std::string Scheme;  ///< lower case; empty when the text names none
    std::string UserName;
    std::string Password;
    std::string Host;
    std::int32_t Port = 0;

    bool operator==(const TztEndpoint&) const = default;
};

/// Parses AText for AOption; ADefaultPort when no port is written. A usage error for an empty
/// host, a port that is not 1 to 65535, and control characters in any part.
TztEndpoint ParseEndpoint(std::string_view AText, std::int32_t ADefaultPort,
                          std::string_view AOption);

/// The percent-decoded AText; a usage error naming AWhat when the result holds a control
/// character (a line break would end an FTP command early).
std::string DecodeUrlPart(std::string_view AText, std::string_view AWhat);

/// AItems as a message lists them: "a", "a and b", "a, b and c" (AConjunction for "and").
std::string ListOf(const std::vector<std::string>& AItems, std::string_view AConjunction = "and");

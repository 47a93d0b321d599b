// ztTestHelpers: small checks the suites share: the code of the socket error an action throws,
// and an error as a test sees it (the kind of exception, its message and its code) compared
// with the one expected.
#pragma once

#include <ratewell/net/ztSocketUtils.h>

#include <cstdint>
#include <optional>
#include <string>

/// The code of the socket error AAction throws; 0 when it throws none.
template <typename TAction>
int ErrorCodeOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztSocketError& e) {
        return e.ErrorCode();
    }
    return 0;
}

/// An error as a test sees it: which kind of exception, its message and its code.
struct TztFailure {
    std::string Family;
    std::string Message;
    int Code = 0;
};

/// Checks that an error was raised and that it is AExpected in all three parts.
void ExpectFailure(const std::optional<TztFailure>& AActual, const TztFailure& AExpected);

/// What the socket layer raises for a connection that is not there, one that timed out and one
/// the peer reset.
extern const TztFailure SocketNotActive;
extern const TztFailure SocketTimedOut;
extern const TztFailure SocketReset;

/// The time-outs of fault tests: the short one, so that silent peers end the waits soon (nothing
/// measures it); the long one where the peer acts, leaving it time to however busy the machine,
/// which is also the time-out of every other test whose peer acts.
constexpr std::int32_t FaultShortTimeOut = 300;
constexpr std::int32_t FaultLongTimeOut = 20000;

/// The time-out for a fault case that ends with AExpected: the short one for a time-out.
std::int32_t FaultTimeOutFor(const TztFailure& AExpected);

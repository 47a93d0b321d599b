/*
 * Supplies the socket errors that tests expect, compares an actual error with one of them part by
 * part, and picks a fault test's time-out by error code.
 */
#include "tests/support/ztTestHelpers.h"

#include <ratewell/net/ztSocketUtils.h>

#include <gtest/gtest.h>

const TztFailure SocketNotActive{"socket", "The connection to the server is not active",
                                 ztConnectionNotActive};
const TztFailure SocketTimedOut{"socket", "Timeout error occured", ztTimeoutError};
const TztFailure SocketReset{"socket", "Connection reset by peer", winsock::WSAECONNRESET};

void ExpectFailure(const std::optional<TztFailure>& AActual, const TztFailure& AExpected) {
    // ASSERT_TRUE returns from this function on failure, so an empty optional is never
    // dereferenced below.
    ASSERT_TRUE(AActual.has_value()) << "no error";
    EXPECT_EQ(AActual->Family, AExpected.Family);
    EXPECT_EQ(AActual->Message, AExpected.Message);
    EXPECT_EQ(AActual->Code, AExpected.Code);
}

std::int32_t FaultTimeOutFor(const TztFailure& AExpected) {
    return AExpected.Code == SocketTimedOut.Code ? FaultShortTimeOut : FaultLongTimeOut;
}

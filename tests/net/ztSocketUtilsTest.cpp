/*
 * Checks the error texts, the owning socket wrapper, the event wait and the address lookup switch
 * beneath the connections. The wrapper cases create real handles and ask the system whether they
 * are still open, which shows when ownership ends and who has to close. The wait cases signal
 * events or post messages beforehand, so a single thread can tell a socket event, an abort,
 * dispatched input and a time-out apart. The lookup switch is shared by the whole process and is
 * turned back on before its test goes on.
 */
#include <ratewell/net/ztSocketUtils.h>

#include <ratewell/net/ztWinSock2.h>
#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/util/ztUtils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <utility>

namespace {

// Asks the system about the descriptor, since the wrapper's own state would not show a leak.
// Descriptor numbers are reused, so the answer holds as long as no new one is opened after the
// close.
bool IsOpen(TSocket AHandle) {
    return ::fcntl(AHandle, F_GETFD) != -1;
}

// Returns a bare handle that nothing owns until it is given to a TztSocket.
TSocket NewHandle() {
    return winsock::socket(AF_INET, SOCK_STREAM, 0);
}

}  // namespace

TEST(ztSocketUtils, RaiseSocketErrorUsesFixedTextsAndSystemTexts) {
    struct Row {
        int Code;
        const char* Message;
    };
    const Row rows[] = {
        {ztTimeoutError, "Timeout error occured"},
        {ztInvalidHostAddress, "Invalid host address"},
        {ztInvalidPort, "Invalid port number"},
        {ztInvalidBatchSize, "Invalid Batch Size"},
        {ztNetworkStreamRequired, "NetworkStream is required"},
        {ztConnectionNotActive, "The connection to the server is not active"},
        {ztInvalidAddressFamily, "Invalid address family"},
        {winsock::WSAECONNREFUSED, "Connection refused"},
        {winsock::WSAENOTSOCK, "Socket operation on non-socket"},
        {winsock::WSAECONNRESET, "Connection reset by peer"},
        {winsock::WSAHOST_NOT_FOUND, "Name or service not known"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Code);
        try {
            // Returning normally counts as a failure. Messages are compared letter by letter, so a
            // changed text in the library needs the same change in the table.
            RaiseSocketError(row.Code);
            FAIL();
        } catch (const EztSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), row.Code);
            EXPECT_EQ(e.Message(), row.Message);
        }
    }
}

TEST(ztSocketUtils, SocketCloseWithoutAHandleOnlyResetsTheFamily) {
    TztSocket socket;
    // A family without a handle is the state under test: Close has no handle to close but must
    // still clear the family.
    socket.Assign(winsock::INVALID_SOCKET, AF_INET);
    socket.Close();
    EXPECT_EQ(socket.Family(), 0);
    EXPECT_EQ(socket.Handle(), winsock::INVALID_SOCKET);

    socket.Assign(winsock::socket(AF_INET, SOCK_STREAM, 0), AF_INET);
    ASSERT_NE(socket.Handle(), winsock::INVALID_SOCKET);
    socket.Close();
    EXPECT_EQ(socket.Handle(), winsock::INVALID_SOCKET);
}

TEST(ztSocketUtils, SocketClosesWhatItHoldsWhenDestroyedOrGivenAnother) {
    const TSocket first = NewHandle();
    const TSocket second = NewHandle();
    {
        TztSocket socket(first, AF_INET);
        // Assigning closes the handle held so far before the test looks at it, and takes over the
        // second one, which the end of the block then closes.
        socket.Assign(second, AF_INET6);
        EXPECT_FALSE(IsOpen(first));
        EXPECT_EQ(socket.Handle(), second);
        EXPECT_EQ(socket.Family(), AF_INET6);
        EXPECT_TRUE(IsOpen(second));
    }
    EXPECT_FALSE(IsOpen(second));
}

TEST(ztSocketUtils, SocketMovesHandOnTheHandleAndReleaseGivesItUp) {
    const TSocket kept = NewHandle();
    const TSocket replaced = NewHandle();
    TztSocket source(kept, AF_INET);
    TztSocket moved(std::move(source));
    EXPECT_EQ(source.Handle(), winsock::INVALID_SOCKET);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.Handle(), kept);
    EXPECT_EQ(moved.Family(), AF_INET);

    TztSocket target(replaced, AF_INET);
    // The target gives up its old handle by closing it, while the moved one must stay open and
    // have a single owner.
    target = std::move(moved);
    EXPECT_FALSE(IsOpen(replaced));
    EXPECT_EQ(target.Handle(), kept);
    EXPECT_TRUE(IsOpen(kept));

    const TSocket released = target.Release();
    EXPECT_EQ(released, kept);
    EXPECT_EQ(target.Handle(), winsock::INVALID_SOCKET);
    EXPECT_EQ(target.Family(), 0);
    EXPECT_TRUE(IsOpen(kept));
    // Release handed ownership to the test, so no destructor will close this handle.
    winsock::closesocket(released);
}

TEST(ztSocketUtils, WaitForEventsTellsTheSocketEventFromAnAbort) {
    TztEvent socketEvent(TztEvent::rkManual);
    TztEvent abortEvent(TztEvent::rkAuto);
    socketEvent.Set();
    EXPECT_TRUE(WaitForEvents(&socketEvent, &abortEvent, winapi::GetTickCount(), false, 1000));
    // A manual event stays set until it is reset; left set, it could end the next wait as a socket
    // event and hide the abort.
    socketEvent.Reset();
    abortEvent.Set();
    EXPECT_FALSE(WaitForEvents(&socketEvent, &abortEvent, winapi::GetTickCount(), false, 1000));
    try {
        // Nothing is left to find: the socket event was reset, and the previous wait used up the
        // abort event, which resets itself.
        WaitForEvents(&socketEvent, &abortEvent, winapi::GetTickCount(), false, 0);
        FAIL() << "nothing signalled with time-out 0";
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ztTimeoutError);
    }
}

TEST(ztSocketUtils, WaitForEventsDispatchesInputAndChecksTheElapsedTime) {
    TztEvent socketEvent(TztEvent::rkManual);
    int dispatched = 0;
    const TztWindowHandle window = AllocateMessageWindow([&](const TztMessage&) { ++dispatched; });
    winapi::PostMessage(window, WM_USER, 0, 0);
    // Dispatched input also ends the wait, with false since the socket event was not set. The
    // abort event is optional and may be null.
    EXPECT_FALSE(WaitForEvents(&socketEvent, nullptr, winapi::GetTickCount(), false, 1000));
    EXPECT_EQ(dispatched, 1);
    // Pumping after the interval has run out is a time-out, even though input ended the wait.
    winapi::PostMessage(window, WM_USER, 0, 0);
    // Pretends the wait began 5000 ms ago, past the 1000 ms limit. Unsigned subtraction wraps, so
    // the distance stays 5000 even when the tick count is still below that.
    const std::uint32_t longAgo = winapi::GetTickCount() - 5000;
    EXPECT_THROW(WaitForEvents(&socketEvent, nullptr, longAgo, false, 1000), EztSocketError);
    // The message was dispatched before the time-out was raised, so the handler has run although
    // the call failed.
    EXPECT_EQ(dispatched, 2);
    winapi::PostMessage(window, WM_USER, 0, 0);
    EXPECT_FALSE(WaitForEvents(&socketEvent, nullptr, longAgo, false, -1)) << "-1: no check";
    ReleaseMessageWindow(window);
}

TEST(ztWinSock2, GetAddrInfoCanBeSwitchedOff) {
    ASSERT_TRUE(IPv6Available());
    SetAddrInfoAvailable(false);
    EXPECT_FALSE(IPv6Available());
    // Starts as null because the failing lookup supplies no list, and the free call below is
    // handed whatever is in it.
    addrinfo* list = nullptr;
    EXPECT_EQ(ztGetAddrInfo("127.0.0.1", nullptr, nullptr, &list), winsock::WSANO_RECOVERY);
    ztFreeAddrInfo(list);  // nothing to free, and no function to free it with
    SetAddrInfoAvailable(true);
    EXPECT_TRUE(IPv6Available());
    EXPECT_EQ(ztGetAddrInfo("127.0.0.1", nullptr, nullptr, &list), 0);
    ztFreeAddrInfo(list);
}

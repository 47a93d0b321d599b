/*
 * Drives a WinSock-style event layer over real loopback TCP connections and checks which events
 * arrive, how often and with which error code. The fixture joins a client to an accepted server
 * and leaves the client's first FD_WRITE pending, so its tests begin by taking that event. They
 * then act on one end, wait on the client's event object and enumerate what was recorded, which is
 * what resets the event. The tests outside the fixture cover a refused connect, the translation of
 * system error numbers and a send to a closed peer.
 */
#include <ratewell/platform/ztWinSock.h>

#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztWait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <vector>

using namespace winsock;

namespace {

constexpr long Established = FD_READ | FD_WRITE | FD_CLOSE;
constexpr int Quiet = 50;  // ms a wait is given to prove that nothing is signalled

// Port 0 lets the kernel choose a free port at bind, so no fixed number can collide with another
// program; PortOf reads the choice back.
sockaddr_in Loopback(std::uint16_t APort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t PortOf(TSocket ASocket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    winsock::getsockname(ASocket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A connected pair made through the layer itself: a client selected for the established
// events and the accepted server side, each with its own event.
class WinSockPair : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but TearDown still runs, so it must cope with
    // whichever sockets were opened by then.
    void SetUp() override {
        ASSERT_NE(Listener = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
        const sockaddr_in any = Loopback(0);
        ASSERT_EQ(winsock::bind(Listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        // Selecting before listen means that no connection can arrive while nobody is registered
        // for FD_ACCEPT.
        ASSERT_EQ(WSAEventSelect(Listener, ServerEvent.get(), FD_ACCEPT), 0);
        ASSERT_EQ(winsock::listen(Listener, 1), 0);

        ASSERT_NE(Client = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
        ASSERT_EQ(WSAEventSelect(Client, ClientEvent.get(), FD_CONNECT), 0);
        const sockaddr_in target = Loopback(PortOf(Listener));
        // Selecting made the client non-blocking, so connect normally reports WSAEWOULDBLOCK and
        // the outcome follows as FD_CONNECT. A connect that completes at once skips this wait.
        if (winsock::connect(Client, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
            0) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ASSERT_EQ(Wait(ClientEvent.get(), 5000), 0u);
            const TztNetworkEvents events = Enumerate(Client, ClientEvent.get());
            ASSERT_EQ(events.NetworkEvents, FD_CONNECT);
            ASSERT_EQ(events.ErrorCode[FD_CONNECT_BIT], 0);
        }
        ASSERT_EQ(Wait(ServerEvent.get(), 5000), 0u);
        ASSERT_EQ(Enumerate(Listener, ServerEvent.get()).NetworkEvents, FD_ACCEPT);
        ASSERT_NE(Server = winsock::accept(Listener, nullptr, nullptr), INVALID_SOCKET);
        // The server socket shares the event that announced FD_ACCEPT. That event was enumerated
        // above, so a later signal is not a leftover of the accept.
        ASSERT_EQ(WSAEventSelect(Server, ServerEvent.get(), Established), 0);
        // Replaces the FD_CONNECT selection. The connected socket is already writable, so this
        // records the FD_WRITE that the tests take first.
        ASSERT_EQ(WSAEventSelect(Client, ClientEvent.get(), Established), 0);
    }

    // Runs before the members are destroyed, so the sockets close while their event objects still
    // exist. A test that closes Server itself must set it to INVALID_SOCKET, or it would be closed
    // twice.
    void TearDown() override {
        for (const TSocket s : {Client, Server, Listener}) {
            if (s != INVALID_SOCKET) {
                winsock::closesocket(s);
            }
        }
    }

    // Returns 0, the index of the sole handle, when the event is signalled; another value means
    // that the time ran out.
    static std::uint32_t Wait(TztEvent* AEvent, int AMs) {
        TztEvent* handles[] = {AEvent};
        return winapi::MsgWaitForMultipleObjects(handles, AMs, 0);
    }

    static TztNetworkEvents Enumerate(TSocket ASocket, TztEvent* AEvent) {
        TztNetworkEvents events;
        EXPECT_EQ(WSAEnumNetworkEvents(ASocket, AEvent, &events), 0);
        return events;
    }

    // Waits for the next network events of the client; none when the wait times out.
    long NextClientEvents(int AMs = 5000) {
        if (Wait(ClientEvent.get(), AMs) != 0) {
            return 0;
        }
        return Enumerate(Client, ClientEvent.get()).NetworkEvents;
    }

    // The ASSERT leaves this helper but not the calling test, which goes on after a short send.
    void ServerSends(const std::string& AText) {
        ASSERT_EQ(winsock::send(Server, AText.data(), static_cast<int>(AText.size()), 0),
                  static_cast<int>(AText.size()));
    }

    std::unique_ptr<TztEvent> ClientEvent = WSACreateEvent();
    std::unique_ptr<TztEvent> ServerEvent = WSACreateEvent();
    TSocket Listener = INVALID_SOCKET;
    TSocket Client = INVALID_SOCKET;
    TSocket Server = INVALID_SOCKET;
};

}  // namespace

TEST_F(WinSockPair, WriteEventComesOnceAfterTheConnection) {
    EXPECT_EQ(NextClientEvents(), FD_WRITE);
    EXPECT_EQ(NextClientEvents(Quiet), 0) << "an idle read wait must not wake for FD_WRITE";
}

TEST_F(WinSockPair, ReadEventIsReArmedByAReceiveOnly) {
    NextClientEvents();  // the FD_WRITE of the connection
    ServerSends("hello");
    EXPECT_EQ(NextClientEvents(), FD_READ);
    EXPECT_EQ(NextClientEvents(Quiet), 0) << "unread data signals once";
    // Takes two of the five bytes, so three stay behind and FD_READ has a reason to come again.
    char buffer[2];
    EXPECT_EQ(winsock::recv(Client, buffer, 2, 0), 2);
    EXPECT_EQ(NextClientEvents(), FD_READ) << "a receive that leaves data re-arms FD_READ";
    char rest[8];
    EXPECT_EQ(winsock::recv(Client, rest, 8, 0), 3);
    // Nothing is left to read, so this receive would block and must not cause another FD_READ.
    EXPECT_EQ(winsock::recv(Client, rest, 8, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(NextClientEvents(Quiet), 0);
}

TEST_F(WinSockPair, WriteWaitDoesNotSpinOnUnreadData) {
    NextClientEvents();
    ServerSends("unread");
    const std::vector<char> block(1 << 16, 'x');
    // The server reads nothing meanwhile, so the 64 KiB blocks fill the buffers of both ends until
    // a send would block. That failed send is what arms the next FD_WRITE.
    while (winsock::send(Client, block.data(), static_cast<int>(block.size()), 0) != SOCKET_ERROR) {
    }
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(NextClientEvents(), FD_READ);
    EXPECT_EQ(NextClientEvents(Quiet), 0) << "neither the unread data nor the full buffer fires";
    char sink[1 << 16];
    // The server was made non-blocking by its selection, so the loop ends once the data is drained
    // instead of hanging.
    while (winsock::recv(Server, sink, sizeof sink, 0) > 0) {
    }
    EXPECT_EQ(NextClientEvents(), FD_WRITE) << "space again after a send that would block";
}

TEST_F(WinSockPair, CloseComesOnceAfterTheLastData) {
    NextClientEvents();
    ServerSends("bye");
    winsock::closesocket(Server);
    Server = INVALID_SOCKET;
    long seen = 0;
    // Data and close may be reported in one wake or in two, so the bits are gathered. A timeout
    // yields 0 and ends the test rather than looping forever.
    while ((seen & FD_CLOSE) == 0) {
        const long events = NextClientEvents();
        ASSERT_NE(events, 0);
        seen |= events;
    }
    EXPECT_EQ(seen, FD_READ | FD_CLOSE);
    char buffer[8];
    // Data sent before the close stays readable after FD_CLOSE; the following 0 marks the orderly
    // end.
    EXPECT_EQ(winsock::recv(Client, buffer, 8, 0), 3);
    EXPECT_EQ(winsock::recv(Client, buffer, 8, 0), 0);
    const long after = NextClientEvents(Quiet);
    EXPECT_EQ(after & FD_CLOSE, 0) << "FD_CLOSE comes once";
}

TEST_F(WinSockPair, ResetByThePeerClosesWithItsCode) {
    NextClientEvents();
    // Lingering switched on with a zero timeout makes close send a reset instead of an orderly
    // end.
    const linger abortive{1, 0};
    winsock::setsockopt(Server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    winsock::closesocket(Server);
    Server = INVALID_SOCKET;
    TztNetworkEvents events;
    // Other events may come first, and each round overwrites the error codes, so the loop stops on
    // the enumeration that carries FD_CLOSE.
    do {
        ASSERT_EQ(Wait(ClientEvent.get(), 5000), 0u);
        events = Enumerate(Client, ClientEvent.get());
    } while ((events.NetworkEvents & FD_CLOSE) == 0);
    EXPECT_EQ(events.ErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
}

TEST(ztWinSock, RefusedConnectReportsItsCodeInTheConnectEvent) {
    const TSocket probe = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in any = Loopback(0);
    winsock::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    const std::uint16_t unused = PortOf(probe);
    winsock::closesocket(probe);  // bound but not listening: connections are refused

    auto event = WSACreateEvent();
    const TSocket client = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(WSAEventSelect(client, event.get(), FD_CONNECT), 0);
    const sockaddr_in target = Loopback(unused);
    TztNetworkEvents events;
    // The refusal arrives later: connect itself says just that it would block, and the real code
    // sits in the FD_CONNECT slot of the enumerated events.
    if (winsock::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        TztEvent* handles[] = {event.get()};
        ASSERT_EQ(winapi::MsgWaitForMultipleObjects(handles, 5000, 0), 0u);
        ASSERT_EQ(WSAEnumNetworkEvents(client, event.get(), &events), 0);
        EXPECT_EQ(events.NetworkEvents, FD_CONNECT);
        EXPECT_EQ(events.ErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    } else {
        ADD_FAILURE() << "a refused connect cannot succeed";
    }
    winsock::closesocket(client);
}

TEST(ztWinSock, ErrorNumbersAndTheirTexts) {
    EXPECT_EQ(ztplatform::WinSockErrorFromErrno(ECONNREFUSED), WSAECONNREFUSED);
    EXPECT_EQ(ztplatform::WinSockErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
    // A broken pipe is reported as a reset, the code that the send on a closed connection below
    // expects.
    EXPECT_EQ(ztplatform::WinSockErrorFromErrno(EPIPE), WSAECONNRESET);
    // Resolver codes are a number space apart from errno, hence a second translation function.
    EXPECT_EQ(ztplatform::WinSockErrorFromAddrInfo(EAI_NONAME), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ztplatform::WinSockErrorText(WSAECONNREFUSED), "Connection refused");
    EXPECT_EQ(ztplatform::WinSockErrorText(WSAECONNRESET), "Connection reset by peer");
    EXPECT_EQ(ztplatform::WinSockErrorText(WSAHOST_NOT_FOUND), "Name or service not known");
    EXPECT_EQ(ztplatform::WinSockErrorText(12345), "");
}

TEST(ztWinSock, SendOnAClosedConnectionRaisesNoSignal) {
    // With a local socket pair the first send after the peer's close already fails. Over TCP that
    // send could still succeed and the error would show up later.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    EXPECT_EQ(winsock::send(pair[0], "x", 1, 0),
              SOCKET_ERROR);  // SIGPIPE would end the test program
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    ::close(pair[0]);
}

#include <ratewell/net/ztSocket.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztWinSock2.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

using namespace std::chrono_literals;
using TPeer = TztLoopbackPeer;

namespace {

// The connection comes back with a plain stream but unopened, so a test can still set handlers,
// limits or another stream before Open. Without the stream it would raise ztNetworkStreamRequired,
// as the bare connection further down does.
std::unique_ptr<TztTcpClientConnection> NewClient(std::int32_t ATimeOut = 5000) {
    auto client = std::make_unique<TztTcpClientConnection>();
    client->SetNetworkStream(std::make_unique<TztNetworkStream>());
    client->SetTimeOut(ATimeOut);
    return client;
}

// Reading to the end makes one ReadData call go on until the peer has finished, so the peer must
// close or the call runs into the time-out. The setting is not taken back here: a later read on
// the same connection starts with it still on.
std::string ReadAll(TztTcpConnection& AConnection) {
    TztMemoryStream target;
    AConnection.SetReadToEnd(true);
    AConnection.ReadData(&target);
    return std::string(target.AsText());
}

// A hidden window whose timer runs AAction once inside whatever wait is running then.
class TTimerAction {
public:
    // The timer is started in the body, after both members exist, because the window's callback
    // uses FAction and FWindow. The callback also holds this, so the object has to stay where it
    // was made for as long as the window lives.
    TTimerAction(std::uint32_t AMs, std::function<void()> AAction)
        : FAction(std::move(AAction)), FWindow(AllocateMessageWindow([this](const TztMessage& m) {
              if (m.Message == WM_TIMER) {
                  // Stopped before the action runs: a timer repeats until it is killed, and an
                  // action that itself waits could otherwise be entered a second time. Fired is
                  // counted first too, so it is right even if the action throws.
                  winapi::KillTimer(FWindow, 1);
                  ++Fired;
                  FAction();
              }
          })) {
        winapi::SetTimer(FWindow, 1, AMs);
    }
    ~TTimerAction() { ReleaseMessageWindow(FWindow); }
    int Fired = 0;

private:
    // Declared before FWindow and so initialised before it and destroyed after it: the callback
    // cannot meet an action that does not exist yet or has already gone.
    std::function<void()> FAction;
    TztWindowHandle FWindow;
};

}  // namespace

TEST(ztSocket, RefusedConnectRaisesTheConnectEventsCodeAndText) {
    const TztRefusingPort refusing;
    auto client = NewClient();
    try {
        client->Open("127.0.0.1", refusing.Port());
        FAIL() << "connected to a port nobody listens on";
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), winsock::WSAECONNREFUSED);
        EXPECT_EQ(e.Message(), "Connection refused");
    }
    EXPECT_FALSE(client->Active());
}

TEST(ztSocket, OpenNeedsNumericTextAndAStream) {
    auto client = NewClient();
    // Open takes an address in digits and looks up no names, so even "localhost" is turned down as
    // an invalid address.
    EXPECT_EQ(ErrorCodeOf([&] { client->Open("localhost", 21); }), ztInvalidHostAddress);
    TztTcpClientConnection bare;
    try {
        (void)bare.NetworkStream();
        FAIL();
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ztNetworkStreamRequired);
        EXPECT_EQ(e.Message(), "NetworkStream is required");
    }
}

TEST(ztSocket, GreetingBothWaysOverIPv4AndIPv6) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        std::string heard;
        TPeer peer(
            [&](int AFd) {
                TPeer::SendAll(AFd, "220 hello\r\n");
                // Six bytes are exactly "QUIT\r\n". Asking for the exact count lets the peer
                // finish while the client is still open, which the Join below relies on, as the
                // client is not closed before it.
                heard = TPeer::ReceiveExactly(AFd, 6);
            },
            ipv6);
        auto client = NewClient();
        int ready = 0;
        client->SetOnReady([&](TztObject*) { ++ready; });
        client->Open(peer.Host(), peer.Port());
        ASSERT_TRUE(client->Active());
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(client->RemoteIP(), ipv6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(client->RemotePort(), peer.Port());
        EXPECT_EQ(client->LocalIP(), ipv6 ? "::1" : "127.0.0.1");
        EXPECT_NE(client->LocalPort(), 0);
        TztMemoryStream greeting;
        // TCP keeps no message boundaries, so a single read may bring only part of the greeting.
        // The loop goes on until all 11 bytes are there: "220 hello" is 9 and the line end 2.
        while (greeting.Size() < 11) {
            client->ReadData(&greeting);
        }
        EXPECT_EQ(greeting.AsText(), "220 hello\r\n");
        client->WriteString("QUIT\r\n", "");
        peer.Join();
        EXPECT_EQ(heard, "QUIT\r\n");
    }
}

TEST(ztSocket, ReadTimeOutsZeroAndSmall) {
    for (const std::int32_t timeOut : {0, 30}) {
        SCOPED_TRACE(timeOut);
        TPeer peer([](int AFd) { TPeer::ReceiveAll(AFd); });
        // Connecting needs some time itself, so in the row with time-out 0 the client opens with
        // 5000 and gets the 0 only afterwards. The 30 of the other row is in force from the start.
        auto client = NewClient(timeOut == 0 ? 5000 : timeOut);
        client->Open(peer.Host(), peer.Port());
        client->SetTimeOut(timeOut);
        TztMemoryStream target;
        try {
            client->ReadData(&target);
            FAIL() << "a silent peer must time out";
        } catch (const EztSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), ztTimeoutError);
            EXPECT_EQ(e.Message(), "Timeout error occured");
        }
        EXPECT_TRUE(client->Active()) << "a time-out leaves the connection open";
        client->Close(false);
    }
}

TEST(ztSocket, PeerCloseWithAndWithoutDataEndsAReadToEnd) {
    // The empty payload covers a peer that closes without a word, the 300000 bytes one whose close
    // follows data that takes several reads. In both rows the peer's function returns after
    // sending, and that ends the connection on its side.
    for (const std::string& payload : {std::string(), RandomBytes(300000, 7)}) {
        SCOPED_TRACE(payload.size());
        TPeer peer([&](int AFd) { TPeer::SendAll(AFd, payload); });
        auto client = NewClient();
        client->Open(peer.Host(), peer.Port());
        EXPECT_EQ(ReadAll(*client), payload);
        EXPECT_TRUE(client->EndOfData() || client->ClosedByPeer());
        EXPECT_FALSE(client->Active()) << "the peer's close closes the connection";
    }
}

TEST(ztSocket, KeepOpenOnPeerCloseLeavesTheConnectionActive) {
    TPeer peer([](int AFd) { TPeer::SendAll(AFd, "last"); });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    // With this set, the peer's close is noted in IsPeerClosed but not acted on. The connection
    // stays active after the read has ended, until CloseIfPeerClosed finds the note and closes it.
    client->SetKeepOpenOnPeerClose(true);
    EXPECT_EQ(ReadAll(*client), "last");
    EXPECT_TRUE(client->Active());
    EXPECT_TRUE(client->IsPeerClosed());
    CloseIfPeerClosed(*client);
    EXPECT_FALSE(client->Active());
}

TEST(ztSocket, LargeWriteArrivesWholeThroughPartialSends) {
    // 8 MiB together with the peer's late start make it impractical for the socket buffers to
    // swallow everything at once, so WriteData has to wait and continue from where a partial send
    // stopped.
    const std::string payload = RandomBytes(8 << 20, 11);
    std::string received;
    TPeer peer([&](int AFd) {
        std::this_thread::sleep_for(100ms);  // the sender fills the buffers and must wait
        received = TPeer::ReceiveAll(AFd);
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    TztMemoryStream source;
    source.Write(payload.data(), static_cast<std::int64_t>(payload.size()));
    source.SetPosition(0);
    std::int64_t reported = 0;
    client->SetOnProgress([&](TztObject*, std::int64_t ADone, std::int64_t) { reported = ADone; });
    client->InitProgress(0, static_cast<std::int64_t>(payload.size()));
    client->WriteData(&source);
    EXPECT_EQ(source.Position(), source.Size());
    EXPECT_EQ(reported, static_cast<std::int64_t>(payload.size()));
    // The close is what ends the peer's ReceiveAll, and the join makes sure that received is
    // complete before it is read here. In the other order the join would wait for a peer that is
    // itself still waiting.
    client->Close(false);
    peer.Join();
    EXPECT_EQ(received.size(), payload.size());
    // Compared inside EXPECT_TRUE, so a mismatch prints the seed rather than two strings of 8 MiB.
    // The size check before it already tells a short transfer from a garbled one.
    EXPECT_TRUE(received == payload) << "seed 11";
}

// Unthrottled, the kernel holds no more than UnthrottledUnsent of a sender's bytes unsent;
// under a fixed cap the socket keeps the system's limit (0), and gets the short one back when
// the cap is lifted.
TEST(ztSocket, AnUnthrottledSenderKeepsLittleUnsentAndACappedOneTheSystemsLimit) {
    const std::string payload = RandomBytes(1 << 20, 12);
    TPeer peer([](int AFd) { TPeer::ReceiveAll(AFd); });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    // Asks the kernel itself for the limit on unsent bytes. Starting from -1 keeps a failed
    // getsockopt apart from a real 0, which is the value expected under a cap.
    const auto unsentLimit = [&] {
        int bytes = -1;
        socklen_t length = sizeof bytes;
        getsockopt(client->Socket().Handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, &length);
        return bytes;
    };
    // Sets the cap, sends the whole payload and only then reads the limit, so the value is the one
    // in force after a transfer under that cap. The same socket is used for all three calls, which
    // shows the limit changing both ways.
    const auto send = [&](std::int64_t ABitsPerSec) {
        client->SetBitsPerSec(ABitsPerSec);
        TztMemoryStream source;
        source.Write(payload.data(), static_cast<std::int64_t>(payload.size()));
        source.SetPosition(0);
        client->WriteData(&source);
        return unsentLimit();
    };
    EXPECT_EQ(send(0), TztConnection::UnthrottledUnsent);
    // The cap is real but costs next to nothing: 1 MiB is 8,388,608 bits, about 8 ms at
    // 1,000,000,000 bit/s.
    EXPECT_EQ(send(1'000'000'000), 0);
    EXPECT_EQ(send(0), TztConnection::UnthrottledUnsent);
    client->Close(false);
    peer.Join();
}

TEST(ztSocket, DataSeenByAWriteIsReadWithoutWaiting) {
    const std::string payload = RandomBytes(8 << 20, 3);
    TPeer peer([&](int AFd) {
        TPeer::SendAll(AFd, "250 early\r\n");  // arrives while the client is still writing
        std::this_thread::sleep_for(50ms);     // a slow reader: the client's write must wait
        TPeer::ReceiveAll(AFd);                // open until the client has read and closed
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    TztMemoryStream source;
    source.Write(payload.data(), static_cast<std::int64_t>(payload.size()));
    source.SetPosition(0);
    client->WriteData(&source);
    // The write met the early reply while it waited for room, and left it unread with this flag
    // set. The read below depends on the flag: with a time-out of 0 it has no time to wait for the
    // socket to report data.
    ASSERT_TRUE(client->NetworkStream().ReadPending());
    client->SetTimeOut(0);  // a read that waited would time out at once
    TztMemoryStream reply;
    client->ReadData(&reply);
    EXPECT_EQ(reply.AsText(), "250 early\r\n");
    client->Close(false);
}

TEST(ztSocket, TransferLimitOneReadsByteByByte) {
    TPeer peer([](int AFd) {
        TPeer::SendAll(AFd, "HTTP");
        TPeer::ReceiveAll(AFd);
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    std::string seen;
    while (seen.size() < 4) {
        TztMemoryStream one;
        // The limit and the progress count are set anew for every read, so each call may take one
        // byte again. "HTTP" therefore needs at least four turns; a turn that brings nothing is
        // allowed and simply repeats.
        client->SetTransferLimit(1);
        client->InitProgress(0, 0);
        client->ReadData(&one);
        ASSERT_LE(one.Size(), 1);
        EXPECT_TRUE(one.Size() == 0 || client->NetworkStream().IsTransferComplete());
        seen += one.AsText();
    }
    client->SetTransferLimit(-1);
    EXPECT_EQ(seen, "HTTP");
}

TEST(ztSocket, AbortFromAHandlerEndsAConnectWaitQuietly) {
    // A listener with a full backlog leaves further connects pending.
    TPeer peer([](int) {}, false, 0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that each connect returns at once although most of them cannot
        // complete; a blocking one would hold up the test in this loop.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(peer.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // The first connect takes the listener's one place, the others stay pending.
    pollfd first{fillers.front(), POLLOUT, 0};
    // Waits until the first filler is writable, which means connected. Only then is the listener's
    // place known to be taken, so that the client's own connect below will hang and not succeed.
    ASSERT_EQ(::poll(&first, 1, FaultLongTimeOut), 1) << "the first connect never completed";
    auto client = NewClient(FaultLongTimeOut);
    // Created before Open, because Open does not return until the connect wait ends. With the long
    // time-out on the client, the abort and not a time-out is what ends it, and Open then returns
    // without raising an error.
    TTimerAction abort(100, [&] { client->Abort(); });
    client->Open(peer.Host(), peer.Port());
    EXPECT_EQ(abort.Fired, 1);
    EXPECT_TRUE(client->Aborted());
    EXPECT_FALSE(client->Active());
    for (const int fd : fillers) {
        ::close(fd);
    }
}

TEST(ztSocket, AbortFromAHandlerStopsAReadToEndKeepingTheData) {
    TPeer peer([](int AFd) {
        TPeer::SendAll(AFd, "partial");
        TPeer::ReceiveAll(AFd);  // then silence until the client goes
    });
    auto client = NewClient(FaultLongTimeOut);
    client->Open(peer.Host(), peer.Port());
    // The timer's message is handled only while something waits, so it has to be started before
    // ReadData. The abort ends the read without an exception, and the bytes already in target stay
    // there.
    TTimerAction abort(100, [&] { client->Abort(); });
    TztMemoryStream target;
    client->SetReadToEnd(true);
    client->ReadData(&target);
    EXPECT_EQ(abort.Fired, 1);
    EXPECT_EQ(target.AsText(), "partial");
    client->Close(false);
}

TEST(ztSocket, DisabledGuiProcessingDispatchesNothingDuringAWait) {
    TPeer peer([](int AFd) { TPeer::ReceiveAll(AFd); });
    auto client = NewClient(100);
    client->Open(peer.Host(), peer.Port());
    client->SetDisableGuiProcessing(true);
    // Due after 1 ms, long before the time-out of 100, so its message is ready during nearly the
    // whole first wait. A count of 0 afterwards means it was held back, not that it came too late.
    // The same timer then serves the second read.
    TTimerAction never(1, [&] { client->Abort(); });
    TztMemoryStream target;
    EXPECT_EQ(ErrorCodeOf([&] { client->ReadData(&target); }), ztTimeoutError);
    EXPECT_EQ(never.Fired, 0);
    client->SetDisableGuiProcessing(false);
    client->SetTimeOut(5000);
    client->ReadData(&target);  // now the timer's handler runs inside the wait and aborts it
    EXPECT_EQ(never.Fired, 1);
    client->Close(false);
}

namespace {

// A toolkit stand-in whose only input is one event; processing it runs Handler.
class TTestPump : public TztMessagePump {
public:
    TztEvent Input{TztEvent::rkAuto};
    std::function<void()> Handler;
    int Processed = 0;
    std::promise<void> Waiting;  // set when the first wait begins

    bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                         std::optional<std::chrono::nanoseconds> ATimeout) override {
        // A promise can be fulfilled only once, and a second set_value would throw. A read may
        // wait many times, so only its first wait reports.
        if (!FWaited) {
            FWaited = true;
            Waiting.set_value();
        }
        // A copy, because the span cannot grow to take the extra entry. The time-out is turned
        // from nanoseconds into the milliseconds poll takes, rounding down: 2,500,000 ns become 2
        // ms, and anything under 1 ms does not wait at all. No time-out becomes -1, which waits
        // without end.
        std::vector<pollfd> all(ADescriptors.begin(), ADescriptors.end());
        all.push_back({Input.Descriptor(), POLLIN, 0});
        ::poll(all.data(), all.size(),
               ATimeout ? static_cast<int>(ATimeout->count() / 1000000) : -1);
        // The last entry is the pump's own and is left out, so the caller gets back exactly as
        // many entries as it passed, with their results filled in.
        std::copy(all.begin(), all.end() - 1, ADescriptors.begin());
        if (!Input.TryConsume()) {
            return false;
        }
        ++Processed;
        Handler();
        return true;
    }

private:
    bool FWaited = false;
};

}  // namespace

TEST(ztSocket, ToolkitHandlerRunInsideAReadCanAbortIt) {
    TPeer peer([](int AFd) { TPeer::ReceiveAll(AFd); });
    auto client = NewClient(FaultLongTimeOut);
    client->Open(peer.Host(), peer.Port());
    TTestPump pump;
    pump.Handler = [&] {
        client->Abort();
    };
    winapi::InstallMessagePump(&pump);
    // The input comes from another thread once the read waits.
    std::thread input([&, waiting = pump.Waiting.get_future()] {
        // The event is set only after the read has begun its first wait, so the handler runs
        // inside ReadData and not before it. The future is taken in the capture list, on the
        // test's own thread.
        waiting.wait();
        pump.Input.Set();
    });
    TztMemoryStream target;
    client->SetReadToEnd(true);
    client->ReadData(&target);
    input.join();
    // The pump is a local object installed by its address, so it is taken out before the test
    // returns; otherwise later waits would call into an object that is gone.
    winapi::InstallMessagePump(nullptr);
    EXPECT_EQ(pump.Processed, 1);
    EXPECT_TRUE(client->Aborted());
    client->Close(false);
}

// The pause a receive owes is waited before the next socket call; a handler run in it must not
// change what that call reports.
TEST(ztSocket, ThrottledReceiveKeepsItsWouldBlockCodeAcrossHandlers) {
    TPeer peer([](int AFd) {
        TPeer::SendAll(AFd, std::string(1024, 'x'));
        TPeer::ReceiveAll(AFd);
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    // 8 * 1024 * 20 is 163,840 bit/s, or 20,480 bytes a second, so the 1024 bytes received below
    // owe 1024 / 20,480 s, which is 50 ms.
    client->SetBitsPerSec(8 * 1024 * 20);  // 1024 bytes: a 50 ms pause
    char buffer[2048];
    int received = 0;
    while (received < 1024) {
        const int now = client->NetworkStream().ReceiveBuffer(buffer, sizeof buffer);
        // A call that finds nothing yet returns a negative value, which must not be subtracted
        // from the count; the loop just tries again until all 1024 bytes are in.
        received += now > 0 ? now : 0;
    }
    // The handler overwrites the last error with another code on purpose. Its message is posted
    // before the next receive, so it is handled in the pause that this receive has to wait first.
    // The peer sends nothing more, so would-block is the only right answer from the socket.
    const TztWindowHandle window = AllocateMessageWindow(
        [](const TztMessage&) { winsock::WSASetLastError(winsock::WSAECONNRESET); });
    winapi::PostMessage(window, WM_USER, 0, 0);
    EXPECT_EQ(client->NetworkStream().ReceiveBuffer(buffer, sizeof buffer), winsock::SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    EXPECT_FALSE(winapi::PeekMessage(*std::make_unique<TztMessage>(), window, false))
        << "the pause dispatched the handler";
    ReleaseMessageWindow(window);
    client->Close(false);
}

// A memory stream goes out from where its bytes lie: a handler that grows it during a pause,
// so that its bytes move, leaves what arrives as the stream holds it.
TEST(ztSocket, AHandlerThatGrowsTheSourceDuringAPauseLeavesTheSentBytesWhole) {
    std::string received;
    TPeer peer([&](int AFd) { received = TPeer::ReceiveAll(AFd); });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    client->SetBatchSize(1024);
    client->SetBitsPerSec(8 * 1024 * 20);  // 1024 bytes: a 50 ms pause
    TztMemoryStream source;
    const std::string first = RandomBytes(4096, 5);
    source.Write(first.data(), static_cast<std::int64_t>(first.size()));
    source.SetPosition(0);
    const std::string more = RandomBytes(1 << 20, 6);
    // Appends at the end and puts the position back, so the writer finds its place unchanged while
    // the stream has grown from 4096 bytes to over 1 MiB and its memory has most likely moved. The
    // message is posted before the write and handled in one of the pauses between batches of 1024.
    const TztWindowHandle window = AllocateMessageWindow([&](const TztMessage&) {
        const std::int64_t position = source.Position();
        source.Seek(0, soEnd);
        source.Write(more.data(), static_cast<std::int64_t>(more.size()));
        source.SetPosition(position);
    });
    winapi::PostMessage(window, WM_USER, 0, 0);
    client->WriteData(&source);
    ReleaseMessageWindow(window);
    const std::int64_t sent = source.Position();
    client->Close(false);
    peer.Join();
    // Whether the write also takes bytes appended on the way is left open: it must send at least
    // the first 4096. What arrived is then compared with the same length from the start of both
    // parts joined.
    ASSERT_GE(sent, 4096) << "the bytes there when the write began have all gone";
    EXPECT_EQ(received.size(), static_cast<std::size_t>(sent));
    EXPECT_TRUE(received == (first + more).substr(0, static_cast<std::size_t>(sent)));
}

// 1024 bytes at 1000 bit/s owe an 8 s pause; an abort from a timer 50 ms in ends it.
TEST(ztSocket, AbortEndsAPauseAtOnce) {
    TPeer peer([](int AFd) {
        TPeer::SendAll(AFd, std::string(8192, 'x'));
        TPeer::ReceiveAll(AFd);
    });
    auto client = NewClient(FaultLongTimeOut);
    client->Open(peer.Host(), peer.Port());
    client->SetBatchSize(1024);
    client->SetBitsPerSec(1);  // a call moves one byte, which costs 8 s
    const TTimerAction aborter(50, [&] { client->Abort(); });
    const auto start = std::chrono::steady_clock::now();
    TztMemoryStream target;
    client->SetReadToEnd(true);
    client->ReadData(&target);
    // The bound lies well between the two outcomes: about 50 ms when the abort cuts the pause
    // short, and at least 8 s when the pause is waited out, since one byte is 8 bits at 1 bit/s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the pause outlived the abort";
    EXPECT_EQ(aborter.Fired, 1);
    EXPECT_TRUE(client->Aborted());
    // The first call's byte, and the byte of the call whose pause the abort ended.
    EXPECT_GE(target.Size(), 1);
    EXPECT_LE(target.Size(), 2);
    client->Close(false);
}

TEST(ztSocket, ServerListensOnAnyPortAndAcceptsOnePeer) {
    TztTcpServerConnection server;
    server.SetNetworkStream(std::make_unique<TztNetworkStream>());
    server.SetLocalBinding("127.0.0.1");
    // Port 0 lets the system choose, and Listen returns the port it chose. The socket is listening
    // from here on, so the peer's connect can succeed even before AcceptConnection is called.
    const int port = server.Listen(0);
    ASSERT_GT(port, 0);
    std::thread peer([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        TPeer::SendAll(fd, "data over an active connection");
        ::close(fd);
    });
    server.AcceptConnection();
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.LocalPort(), port);
    EXPECT_EQ(server.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(ReadAll(server), "data over an active connection");
    peer.join();
}

TEST(ztSocket, ServerWithAcceptFromTurnsOtherPeersAway) {
    TztTcpServerConnection server;
    server.SetNetworkStream(std::make_unique<TztNetworkStream>());
    server.SetLocalBinding("127.0.0.1");
    server.SetTimeOut(FaultLongTimeOut);
    server.SetAcceptFrom("127.0.0.1");
    const int port = server.Listen(0);
    // The first comer connects from 127.0.0.2, the expected peer after it.
    std::thread peers([port] {
        for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
            TPeer::SendFrom(from, "127.0.0.1", port, std::string("from ") + from);
        }
    });
    server.AcceptConnection();
    EXPECT_EQ(server.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(ReadAll(server), "from 127.0.0.1");
    peers.join();
}

// The watched connection's peer speaks while the watching one waits for its silent peer.
TEST(ztSocket, WatchedConnectionRunsItsHandlerInsideTheWait) {
    TPeer silent([](int ADescriptor) {
        pollfd entry{ADescriptor, POLLIN, 0};
        ::poll(&entry, 1, FaultLongTimeOut);  // until the client closes
    });
    TPeer speaking([](int ADescriptor) { TPeer::SendAll(ADescriptor, "news"); });
    auto waiting = NewClient(FaultLongTimeOut);
    auto watched = NewClient(FaultLongTimeOut);
    waiting->Open(silent.Host(), silent.Port());
    watched->Open(speaking.Host(), speaking.Port());
    std::string heard;
    // The handler runs on the waiting connection's behalf and gets that connection as its sender,
    // not the watched one. Its abort is needed to end the outer read, whose own peer stays silent
    // until the client closes.
    waiting->Watch(watched.get(), [&](TztObject* ASender) {
        EXPECT_EQ(ASender, waiting.get());
        heard = ReadAll(*watched);
        waiting->Abort();
    });
    TztMemoryStream target;
    waiting->SetReadToEnd(true);
    waiting->ReadData(&target);
    EXPECT_EQ(heard, "news");
    EXPECT_TRUE(waiting->Aborted());
    waiting->Close(false);
}

TEST(ztSocket, BindRangeSkipsPortsInUseAndTheLastOneFails) {
    TztRefusingPort taken;  // bound: in use
    TztTcpServerConnection server;
    server.SetNetworkStream(std::make_unique<TztNetworkStream>());
    server.SetLocalBinding("127.0.0.1");
    EXPECT_EQ(ErrorCodeOf([&] { server.ListenRange(taken.Port(), taken.Port()); }),
              winsock::WSAEADDRINUSE);
    // A range may neither start at 0 nor run backwards. Both are refused as invalid ports, which
    // is a different error from a valid range in which every port is taken.
    EXPECT_EQ(ErrorCodeOf([&] { server.ListenRange(0, 10); }), ztInvalidPort);
    EXPECT_EQ(ErrorCodeOf([&] { server.ListenRange(20, 10); }), ztInvalidPort);
    // The taken port is skipped when the range goes on.
    const int next = taken.Port() + 1;
    int port = 0;
    // Nothing reserves the port after the taken one, so another program may hold it. Both outcomes
    // are accepted: code 0 with exactly that port, or the in-use error from the last port of the
    // range.
    const int code = ErrorCodeOf([&] { port = server.ListenRange(taken.Port(), next); });
    if (code == 0) {
        EXPECT_EQ(port, next);
    } else {
        EXPECT_EQ(code, winsock::WSAEADDRINUSE) << "the next port happened to be taken as well";
    }
}

TEST(ztSocket, CloseReleasesThePlainStreamsSocketEitherWay) {
    for (const bool notify : {false, true}) {
        SCOPED_TRACE(notify);
        // Starts as a text the peer cannot have received, because the expected result is empty:
        // the check at the end then also proves that the peer's function ran and saw the
        // connection end.
        std::string rest = "unset";
        TPeer peer([&](int AFd) { rest = TPeer::ReceiveAll(AFd); });
        auto client = NewClient();
        client->Open(peer.Host(), peer.Port());
        client->Close(notify);
        EXPECT_FALSE(client->Active());
        EXPECT_EQ(client->Socket().Handle(), winsock::INVALID_SOCKET);
        EXPECT_EQ(client->Socket().Family(), 0);
        peer.Join();
        EXPECT_EQ(rest, "") << "the peer sees an orderly end";
    }
}

TEST(ztSocket, ReadOrWriteOnAClosedConnectionRaisesNotASocket) {
    auto client = NewClient();
    TztMemoryStream data;
    data.Write("x", 1);
    data.SetPosition(0);
    // The client has a stream but was not opened, so there is no socket behind it. Both directions
    // report that as an error instead of quietly moving nothing.
    EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&data); }), winsock::WSAENOTSOCK);
    EXPECT_EQ(ErrorCodeOf([&] { client->ReadData(&data); }), winsock::WSAENOTSOCK);
}

TEST(ztSocket, ReplacingTheStreamKeepsAddressesAndAPendingRead) {
    TPeer peer([](int AFd) { TPeer::ReceiveAll(AFd); });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    // Set by hand, with no data behind it, to see whether the flag passes to the new stream. The
    // addresses are likewise noted before the exchange, since the old stream is no longer there to
    // ask afterwards.
    client->NetworkStream().SetReadPending(true);
    const std::string remote = client->NetworkStream().RemoteIP();
    const int local = client->NetworkStream().LocalPort();
    client->SetNetworkStream(std::make_unique<TztNetworkStream>());
    EXPECT_EQ(client->NetworkStream().RemoteIP(), remote);
    EXPECT_EQ(client->NetworkStream().LocalPort(), local);
    EXPECT_TRUE(client->NetworkStream().ReadPending());
    EXPECT_EQ(client->NetworkStream().Connection(), client.get());
    client->SetNetworkStream(nullptr);
    EXPECT_FALSE(client->HasNetworkStream());
}

TEST(ztSocket, BatchSizeBelowOneIsRefusedAtTheTransfer) {
    TPeer peer([](int AFd) { TPeer::SendAll(AFd, "x"); });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    // The setter takes the 0 without complaint; the value is checked when a transfer starts, so
    // the error shows up in ReadData.
    client->SetBatchSize(0);
    TztMemoryStream target;
    try {
        client->ReadData(&target);
        FAIL();
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ztInvalidBatchSize);
        EXPECT_EQ(e.Message(), "Invalid Batch Size");
    }
    client->Close(false);
}

TEST(ztSocket, ConnectionWorksWithIPv4OnlyAddresses) {
    // Switches the setting back in its destructor, so it is restored even when an exception leaves
    // the test early. As the first local it is destroyed last, after the client and the peer.
    struct TWithoutAddrInfo {
        TWithoutAddrInfo() { SetAddrInfoAvailable(false); }
        ~TWithoutAddrInfo() { SetAddrInfoAvailable(true); }
    } withoutAddrInfo;
    TPeer peer([](int AFd) { TPeer::SendAll(AFd, "v4"); });
    auto client = NewClient();
    client->Open("127.0.0.1", peer.Port());
    EXPECT_EQ(client->RemoteIP(), "127.0.0.1");
    EXPECT_EQ(ReadAll(*client), "v4");
}

namespace {

// A layer of its own kind, to be found in a stack; it may pay the throttle for what it moves.
class TTestLayer : public TztLayeredNetworkStream {
public:
    explicit TTestLayer(std::unique_ptr<TztNetworkStream> AInner, bool APaysItself = false)
        : TztLayeredNetworkStream(std::move(AInner)), FPaysItself(APaysItself) {}
    // The answer decides who is charged for bytes that lower layers send for this one: with true,
    // the connection's schedule is left alone.
    bool PaysForCarriedBytes() const override { return FPaysItself; }

private:
    bool FPaysItself;
};

class TOtherLayer : public TztLayeredNetworkStream {
public:
    using TztLayeredNetworkStream::TztLayeredNetworkStream;
};

}  // namespace

TEST(ztSocket, AStackFindsEachLayerByTypeAndEndsInThePlainStream) {
    auto plain = std::make_unique<TztNetworkStream>();
    // Plain pointers are kept because each make_unique call takes over the layer below. They stay
    // valid while top lives, as top owns the whole stack.
    TztNetworkStream* const lowest = plain.get();
    auto middle = std::make_unique<TTestLayer>(std::move(plain));
    TTestLayer* const found = middle.get();
    TOtherLayer top(std::move(middle));
    EXPECT_EQ(top.Next(), found);
    EXPECT_EQ(found->Next(), lowest);
    EXPECT_EQ(lowest->Next(), nullptr);
    EXPECT_EQ(&top.Lowest(), lowest);
    EXPECT_EQ(&lowest->Lowest(), lowest);
    EXPECT_EQ(top.Find<TTestLayer>(), found);
    EXPECT_EQ(top.Find<TOtherLayer>(), &top);
    EXPECT_EQ(found->Find<TOtherLayer>(), nullptr) << "a look-up goes down, never up";
    EXPECT_EQ(TOtherLayer(nullptr).Lowest().Next(), nullptr) << "a plain stream when none given";
}

// The lowest layer makes the socket calls; the connection's schedule is charged for them
// unless the layer they are made for pays itself (as a TLS stream pays its plain bytes).
TEST(ztSocket, TheLayerTheBytesAreMovedForSaysWhetherTheSocketCallsPay) {
    constexpr std::int64_t Cap = 8 * 1000 * 1000;  // the 4 KiB below: 4 ms
    // The rate shows whether the connection was charged. After 4096 bytes paid by the lowest layer
    // it reports the cap; when the layer above pays for itself, nothing reaches the connection's
    // schedule and it reports 0, although the same cap is set.
    const struct Row {
        const char* Name;
        bool PaysItself;
        std::int64_t Rate;  // the connection's CurrentBitsPerSec afterwards
    } rows[] = {{"the lowest layer pays", false, Cap}, {"the layer above pays", true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string received;
        TPeer peer([&](int AFd) { received = TPeer::ReceiveAll(AFd); });
        auto client = NewClient();
        client->SetNetworkStream(
            std::make_unique<TTestLayer>(std::make_unique<TztNetworkStream>(), row.PaysItself));
        client->Open(peer.Host(), peer.Port());
        client->SetBitsPerSec(Cap);
        const std::string content = RandomBytes(4096, 7);
        TztMemoryStream source;
        source.Write(content.data(), static_cast<std::int64_t>(content.size()));
        source.SetPosition(0);
        auto& layer = dynamic_cast<TTestLayer&>(client->NetworkStream());
        // Calls the lowest stream directly and names the layer it sends for, which is the one
        // asked whether it pays. The content must arrive whole in both rows, so only the charging
        // may differ.
        EXPECT_TRUE(layer.Lowest().SendFor(layer, source, -1));
        EXPECT_EQ(client->CurrentBitsPerSec(), row.Rate);
        client->Close(false);
        peer.Join();
        EXPECT_TRUE(received == content);
    }
}

// Datagrams go through the connection, which owns the socket, paid and counted as a stream's
// socket calls are.
TEST(ztSocket, DatagramsGoBothWaysThroughTheConnection) {
    const auto newUdp = [] {
        auto connection = NewClient();
        connection->CreateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        const auto local = TztIPAddress::CreateFromText("127.0.0.1");
        connection->Bind(*local, 0);
        connection->SetActive(true);  // so that the local address is read
        return connection;
    };
    const auto sender = newUdp();
    const auto receiver = newUdp();
    // The receiver learns its port from a first datagram of its own to the sender's.
    const auto senderPort = [&] {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(sender->Socket().Handle(), reinterpret_cast<sockaddr*>(&address), &length);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    const auto send = [](TztConnection& AFrom, const std::string& AText, int APort) {
        TztMemoryStream data;
        data.Write(AText.data(), static_cast<std::int64_t>(AText.size()));
        data.SetPosition(0);
        const auto to = TztIPAddress::CreateFromText("127.0.0.1");
        EXPECT_TRUE(AFrom.WriteTo(&data, *to, APort));
        EXPECT_EQ(data.Position(), data.Size());
    };
    const auto receive = [](TztConnection& ATo, int& AFromPort) {
        TztMemoryStream data;
        TztIPAddress4 from;
        EXPECT_TRUE(ATo.ReadFrom(&data, from, AFromPort));
        EXPECT_EQ(from.GetIPText(), "127.0.0.1");
        return std::string(data.AsText());
    };
    // The first datagram goes from receiver to sender, despite their names: sender reads the port
    // it came from and answers to that port. The pair thus checks both the reported source address
    // and the way back.
    send(*receiver, "ping", senderPort);
    int receiverPort = 0;
    EXPECT_EQ(receive(*sender, receiverPort), "ping");
    EXPECT_EQ(receiverPort, receiver->LocalPort());
    send(*sender, "pong", receiverPort);
    int port = 0;
    EXPECT_EQ(receive(*receiver, port), "pong");
    EXPECT_EQ(port, senderPort);
    // The receiver sent the 4 bytes of "ping" and took in the 4 of "pong", so its count of 8
    // covers both directions.
    EXPECT_EQ(receiver->ProgressBytes(), 8) << "both datagrams count as progress";
}

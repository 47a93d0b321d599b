/*
 * Exercises the TCP client over loopback sockets: its settings and change event, opening and
 * closing, proxies, SOCKS firewalls and the keep-alive timer. A small destination server sends a
 * seeded greeting, takes a payload of fixed size and sends it back reversed, so both ends can
 * check the bytes of both directions. Scripted firewalls pin the exact request bytes and the error
 * paths. The last part runs tables of cases through real SOCKS servers, each started by a suite
 * fixture and shared by the tests of that suite. The helpers depend on order: the client sends its
 * payload or closes before the server is asked what it received.
 */
#include <ratewell/client/ztTcpClient.h>

#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztSocksServers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using TPeer = TztLoopbackPeer;

namespace {

// Both ends rely on this size: the server waits for this many bytes before it answers, and
// CheckBothWays sends a payload of the same length. Changing one side alone would leave the server
// waiting or the answer short.
constexpr std::size_t PayloadSize = 5000;

// The 32 bytes between "220 " and the line end are arbitrary and may themselves hold CR or LF, so
// tests read a greeting by its length and not by looking for the end of the line.
std::string GreetingFor(unsigned ASeed) {
    return "220 " + RandomBytes(32, ASeed) + "\r\n";
}

// A destination on loopback that greets at once and answers a payload with it reversed.
class TGreetingServer {
public:
    explicit TGreetingServer(unsigned ASeed, bool AIPv6 = false)
        : FGreeting(GreetingFor(ASeed)),
          FPeer(
              [this](int ADescriptor) {
                  // The greeting goes out before anything is read, so a client that sends first
                  // and reads later still finds it ahead of the reversed payload.
                  TPeer::SendAll(ADescriptor, FGreeting);
                  FReceived = TPeer::ReceiveExactly(ADescriptor, PayloadSize);
                  // Reversing the payload tells a real answer from the destination apart from the
                  // client's own bytes merely coming back.
                  TPeer::SendAll(ADescriptor, std::string(FReceived.rbegin(), FReceived.rend()));
              },
              AIPv6) {}

    int Port() const { return FPeer.Port(); }
    const std::string& Greeting() const { return FGreeting; }
    // Joining first ensures the script has finished writing FReceived before it is read here. Call
    // this after the client has sent its payload or closed; before that the script may still be
    // waiting for bytes, and the join waits with it.
    std::string Received() {
        FPeer.Join();
        return FReceived;
    }

private:
    // The order of the members matters: the script run by FPeer uses both strings, so they are
    // declared first, which constructs them before the peer and destroys them after it.
    std::string FGreeting;
    std::string FReceived;
    TPeer FPeer;
};

// ReadData may deliver a piece of the data at a time, so it is repeated until enough has gathered.
// The result can be longer than ACount when more arrives in the last read, and shorter when the
// connection goes inactive; the caller's comparison with the expected text exposes both.
std::string ReadAtLeast(TztTcpClientConnection& AConnection, std::size_t ACount) {
    TztMemoryStream data;
    while (data.Size() < static_cast<std::int64_t>(ACount) && AConnection.Active()) {
        AConnection.ReadData(&data);
    }
    return std::string(data.AsText());
}

// Reads the greeting, sends a payload and reads the answer; checks the bytes both ways.
void CheckBothWays(TztTcpClient& AClient, TGreetingServer& AServer, unsigned ASeed) {
    TztTcpClientConnection& connection = AClient.GetConnection();
    EXPECT_EQ(ReadAtLeast(connection, AServer.Greeting().size()), AServer.Greeting());
    // The offset gives the payload a different seed from the greeting, so that one cannot pass for
    // the other.
    const std::string payload = RandomBytes(PayloadSize, ASeed + 1000);
    TztMemoryStream source;
    source.WriteBuffer(payload.data(), static_cast<std::int64_t>(payload.size()));
    // Writing left the position at the end of the stream; without going back to 0 there would be
    // nothing left from there on to send.
    source.SetPosition(0);
    connection.WriteData(&source);
    EXPECT_EQ(ReadAtLeast(connection, payload.size()),
              std::string(payload.rbegin(), payload.rend()));
    // The answer is read before the close, since closing earlier could lose it. Received then
    // joins the server's script, which by now has nothing more to wait for.
    AClient.Close();
    EXPECT_EQ(AServer.Received(), payload);
}

// Turns a socket error into a pair of message and code, and gives nullopt when the action
// succeeds. An exception of an unrelated type is not caught and fails the calling test directly.
template <typename TAction>
std::optional<std::pair<std::string, int>> SocketErrorOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztSocketError& e) {
        return std::make_pair(e.Message(), e.ErrorCode());
    }
    return std::nullopt;
}

// Dispatches the thread's messages until ADone, failing after 5 s without any message.
void PumpUntil(const std::function<bool()>& ADone) {
    while (!ADone()) {
        // The limit applies to each wait, not to the whole loop, so steady messages can keep it
        // going for longer than 5 s. A failed ASSERT returns from this helper alone: the calling
        // test goes on, and needs its own checks after the call.
        ASSERT_NE(winapi::MsgWaitForMultipleObjects({}, 5000, winapi::QS_ALLEVENTS),
                  winapi::WAIT_TIMEOUT);
        winapi::DispatchQueuedMessages(ADone);
    }
}

// Supplies a default port by overriding the virtual method, so that a client whose port was never
// set reports 21 where the base class reports 0.
class TFtpLikeClient : public TztTcpClient {
protected:
    std::int32_t GetDefaultPort() const override { return 21; }
};

// A proxy whose tunnel is a direct connection to the target.
class TDirectProxy : public TztTcpProxy {
public:
    // Opens the proxy's own connection, the one an attached client borrows, and notes the target
    // as "server:port" so that a test can tell what was asked for and how often. The stream has to
    // be in place before the connection opens.
    void OpenTunnel(const std::string& AServer, int APort) override {
        Tunnels.push_back(AServer + ":" + std::to_string(APort));
        GetConnection().SetNetworkStream(CreateNetworkStream());
        GetConnection().Open(AServer, APort);
    }
    // Works on the connection handed in instead of the proxy's own, and leaves no entry in
    // Tunnels.
    TztTcpClientConnection& OpenTunnelOn(TztTcpClientConnection& AConnection,
                                         const std::string& AServer, int APort) override {
        AConnection.SetNetworkStream(CreateNetworkStream());
        AConnection.Open(AServer, APort);
        return AConnection;
    }
    std::vector<std::string> Tunnels;
};

// DoKeepAlive throws on its first tick.
class TKeepAliveClient : public TztTcpClient {
public:
    int Ticks = 0;

protected:
    void DoKeepAlive() override {
        // Counted before the throw, so that the next tick sees 2 and passes. Otherwise each tick
        // would fail, and the test could not show that the timer goes on after a failure.
        ++Ticks;
        if (Ticks == 1) {
            throw EztSocketError("keep-alive failed", winsock::WSAECONNRESET);
        }
    }
};

}  // namespace

TEST(ztTcpClient, DefaultsLiveInTheComponentAndItsConnection) {
    TztTcpClient client;
    EXPECT_EQ(client.Server(), "");
    EXPECT_EQ(client.Port(), 0);
    EXPECT_EQ(client.LocalBinding(), "");
    EXPECT_EQ(client.BatchSize(), 8192);
    EXPECT_EQ(client.TimeOut(), 60000);
    // The client's time-out is read from its connection as well, because the connection is where
    // the value is used; the two must agree before any setter has run.
    EXPECT_EQ(client.GetConnection().TimeOut(), 60000);
    EXPECT_EQ(client.BitsPerSec(), 0);
    EXPECT_FALSE(client.UseIpV6());
    EXPECT_EQ(client.KeepAlive(), 0);
    EXPECT_EQ(client.Proxy(), nullptr);
    EXPECT_EQ(client.ConnectTimeOut(), 0);
    EXPECT_FALSE(client.DisableGuiProcessing());
    EXPECT_EQ(client.FirewallSettings().Port(), 1080);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(TFtpLikeClient().Port(), 21);
}

// Each row sets a fresh client to its default, then to a new value, then to that value again; the
// expected counts of OnChanged are 0, 1 and 1. SetSame must therefore repeat the real default: if
// the default batch size moved from 8192, that row would count a change too early. Where a setting
// belongs to the connection, HasNew reads it there, which shows that the setter passed it on.
TEST(ztTcpClient, SettersRaiseOnChangedOnceForANewValueAndNeverForTheSame) {
    TztFirewallSettings socks5;
    socks5.SetFirewallType(ftSocks5);

    // Declared outside the loop so that it outlives the client attached to it in the Proxy row.
    TDirectProxy proxy;
    using TSet = std::function<void(TztTcpClient&)>;
    using TCheck = std::function<bool(TztTcpClient&)>;
    const struct Row {
        const char* Name;
        TSet SetSame;
        TSet SetNew;
        TCheck HasNew;
    } rows[] = {
        {"Server", [](auto& c) { c.SetServer(""); }, [](auto& c) { c.SetServer("ftp.test"); },
         [](auto& c) {
             return c.Server() == "ftp.test";
         }},
        {"Port", [](auto& c) { c.SetPort(0); }, [](auto& c) { c.SetPort(2121); },
         [](auto& c) {
             return c.Port() == 2121;
         }},
        {"LocalBinding", [](auto& c) { c.SetLocalBinding(""); },
         [](auto& c) { c.SetLocalBinding("127.0.0.1"); },
         [](auto& c) {
             return c.GetConnection().LocalBinding() == "127.0.0.1";
         }},
        {"BatchSize", [](auto& c) { c.SetBatchSize(8192); }, [](auto& c) { c.SetBatchSize(512); },
         [](auto& c) {
             return c.GetConnection().BatchSize() == 512;
         }},
        {"TimeOut", [](auto& c) { c.SetTimeOut(60000); }, [](auto& c) { c.SetTimeOut(1234); },
         [](auto& c) {
             return c.GetConnection().TimeOut() == 1234;
         }},
        {"BitsPerSec", [](auto& c) { c.SetBitsPerSec(0); },
         [](auto& c) { c.SetBitsPerSec(3000000); },
         [](auto& c) {
             return c.GetConnection().BitsPerSec() == 3000000;
         }},
        {"UseIpV6", [](auto& c) { c.SetUseIpV6(false); }, [](auto& c) { c.SetUseIpV6(true); },
         [](auto& c) {
             return c.GetConnection().UseIpV6();
         }},
        {"KeepAlive", [](auto& c) { c.SetKeepAlive(0); }, [](auto& c) { c.SetKeepAlive(30000); },
         [](auto& c) {
             return c.KeepAlive() == 30000;
         }},
        {"FirewallSettings", [](auto& c) { c.SetFirewallSettings(TztFirewallSettings()); },
         [&](auto& c) { c.SetFirewallSettings(socks5); },
         [](auto& c) {
             return c.FirewallSettings().FirewallType() == ftSocks5;
         }},
        {"FirewallSettings.Server", [](auto& c) { c.FirewallSettings().SetServer(""); },
         [](auto& c) { c.FirewallSettings().SetServer("fw"); },
         [](auto& c) {
             // Here the setter is called on the settings object and not on the client, so the
             // count shows that a change inside the settings reaches the client's OnChanged.
             return c.FirewallSettings().Server() == "fw";
         }},
        {"Proxy", [](auto& c) { c.SetProxy(nullptr); }, [&](auto& c) { c.SetProxy(&proxy); },
         [&](auto& c) {
             return c.Proxy() == &proxy;
         }},
        {"ConnectTimeOut", [](auto& c) { c.SetConnectTimeOut(0); },
         [](auto& c) { c.SetConnectTimeOut(750); },
         [](auto& c) {
             return c.GetConnection().ConnectTimeOut() == 750;
         }},
        {"DisableGuiProcessing", [](auto& c) { c.SetDisableGuiProcessing(false); },
         [](auto& c) { c.SetDisableGuiProcessing(true); },
         [](auto& c) {
             return c.GetConnection().DisableGuiProcessing();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztTcpClient client;
        int changes = 0;
        client.SetOnChanged([&](TztObject* ASender) {
            EXPECT_EQ(ASender, &client);
            ++changes;
        });
        row.SetSame(client);
        EXPECT_EQ(changes, 0);
        row.SetNew(client);
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(row.HasNew(client));
        row.SetNew(client);
        EXPECT_EQ(changes, 1);
    }
}

TEST(ztTcpClient, ProxyLendsItsConnectionAndIsForgottenWhenItGoes) {
    TztTcpClient client;
    auto proxy = std::make_unique<TDirectProxy>();
    client.SetProxy(proxy.get());
    EXPECT_EQ(&client.GetConnection(), &proxy->GetConnection());
    // With a proxy attached, the setters of the client write to the borrowed connection, so the
    // proxy reports the new values as its own.
    client.SetBitsPerSec(64000);
    client.SetTimeOut(1500);
    EXPECT_EQ(proxy->BitsPerSec(), 64000);
    EXPECT_EQ(proxy->TimeOut(), 1500);

    // The handler is attached after the setup above, so that it counts just what the destruction
    // of the proxy raises.
    int changes = 0;
    client.SetOnChanged([&](TztObject*) { ++changes; });
    // The client holds a plain pointer to the proxy. It must drop it at this point, or the calls
    // below would reach a destroyed object. The 1500 ms went to the proxy's connection, which is
    // why the client's own still has 60000.
    proxy.reset();
    EXPECT_EQ(client.Proxy(), nullptr);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(client.TimeOut(), 60000);  // the client's own connection again
}

TEST(ztTcpClient, OpenThroughAProxyRunsTheClientsStreamInsideTheTunnel) {
    TGreetingServer server(7);
    TDirectProxy proxy;
    // Set on the proxy because the client uses the proxy's connection; this is the time-out that
    // governs the reads further down.
    proxy.SetTimeOut(5000);
    TztTcpClient client;
    client.SetProxy(&proxy);
    client.SetServer("127.0.0.1");
    client.SetPort(server.Port());
    client.Open();
    ASSERT_TRUE(client.Active());
    // Comparing the whole list proves that one tunnel was asked for, and that it names the
    // client's destination.
    EXPECT_EQ(proxy.Tunnels,
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_TRUE(proxy.Active());
    CheckBothWays(client, server, 7);
}

TEST(ztTcpClient, OpenAndCloseRaiseTheirEventsOnlyOnAChangeOfState) {
    TGreetingServer server(3);
    TztTcpClient client;
    client.SetTimeOut(5000);
    client.SetServer("localhost");
    client.SetPort(server.Port());
    int opens = 0;
    int closes = 0;
    client.SetOnOpen([&](TztObject* ASender) {
        EXPECT_EQ(ASender, &client);
        ++opens;
    });
    client.SetOnClose([&](TztObject*) { ++closes; });
    // Closing a client that was never opened must neither fail nor raise OnClose.
    client.Close();
    EXPECT_EQ(closes, 0);
    client.Open();
    // The second call finds the client active and must leave the connection as it is, so the
    // greeting can still be read from it below.
    client.Open();
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(client.Active());
    EXPECT_NO_THROW(client.CheckConnected());
    EXPECT_EQ(ReadAtLeast(client.GetConnection(), server.Greeting().size()), server.Greeting());
    client.Close();
    EXPECT_EQ(closes, 1);
    client.Close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(client.Active());
}

// The port refuses connections, so a row that expects another error also shows that the error is
// found before the server is reached. Setup runs after the common settings and may override them.
TEST(ztTcpClient, FailedOpenReportsItsOwnErrorAndLeavesTheClientClosed) {
    const TztRefusingPort refusing;
    const struct Row {
        const char* Name;
        std::function<void(TztTcpClient&)> Setup;
        std::string Message;
        int Code;
    } rows[] = {
        {"batch size 0", [](auto& c) { c.SetBatchSize(0); }, "Invalid Batch Size",
         ztInvalidBatchSize},
        {"refused", [](auto&) {}, "Connection refused", winsock::WSAECONNREFUSED},
        {"unknown firewall type",
         [](auto& c) {
             // The value 7 lies outside the known firewall types, which is why it needs a cast.
             // The firewall's server is set so that the client takes the firewall path at all.
             c.FirewallSettings().SetServer("127.0.0.1");
             c.FirewallSettings().SetFirewallType(static_cast<TztFirewallType>(7));
         },
         "Unsupported firewall type", ztUnsupportedFirewallType},
        {"SOCKS 5 password too long",
         [](auto& c) {
             c.FirewallSettings().SetServer("127.0.0.1");
             c.FirewallSettings().SetFirewallType(ftSocks5);
             c.FirewallSettings().SetUserName("u");
             // One byte more than SOCKS 5 can carry: its password request gives the length in a
             // single byte, so 255 is the limit.
             c.FirewallSettings().SetPassword(std::string(256, 'p'));
         },
         "SOCKS error: the password is longer than 255 bytes", ztSocksRequestRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztTcpClient client;
        client.SetTimeOut(5000);
        client.SetServer("127.0.0.1");
        client.SetPort(refusing.Port());
        client.SetKeepAlive(1000);
        int opens = 0;
        client.SetOnOpen([&](TztObject*) { ++opens; });
        row.Setup(client);
        const auto error = SocketErrorOf([&] { client.Open(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->first, row.Message);
        EXPECT_EQ(error->second, row.Code);
        EXPECT_FALSE(client.Active());
        EXPECT_EQ(opens, 0);
        // SetKeepAlive(1000) above gives the client a timer to start; a failed Open must not leave
        // it pending, or it would tick for a closed client.
        EXPECT_FALSE(ztplatform::NextTimerDue().has_value()) << "keep-alive timer left running";
    }
    TztTcpClient idle;
    EXPECT_EQ(SocketErrorOf([&] { idle.CheckConnected(); }),
              std::make_pair(std::string("The connection to the server is not active"), -6));
}

TEST(ztTcpClient, UnknownFirewallTypeIsATcpClientError) {
    TztTcpClient client;
    client.FirewallSettings().SetFirewallType(static_cast<TztFirewallType>(3));
    // A null stream is enough, because the type is rejected before a stream is needed. The test
    // pins the class of the exception, which SocketErrorOf would not show.
    EXPECT_THROW((void)client.CreateSocksStream(nullptr, "h", 21), EztTcpClientError);
}

// The expected requests follow the SOCKS 5 layout: version 05, command 01, reserved 00, address
// type, address, port. In the first row type 03 is followed by the length 10 hex, which is 16, for
// "ftp.example.test"; types 01 and 04 carry 4 and 16 address bytes. The port 08 49 is 8 * 256 + 73
// = 2121. An address such as "::1" goes out as type 04 even when the firewall is to resolve, as
// there is no name in it.
TEST(ztTcpClient, FirewallPathConnectsToTheFirewallAndNamesTheServerInTheRequest) {
    const struct Row {
        const char* Name;
        std::string Server;
        bool NeedResolveIP;
        std::string Connect;  // the CONNECT request the firewall must see
    } rows[] = {
        {"the firewall resolves", "ftp.example.test", true,
         "05 01 00 03 10 66 74 70 2e 65 78 61 6d 70 6c 65 2e 74 65 73 74 08 49"},
        {"the client resolves", "localhost", false, "05 01 00 01 7f 00 00 01 08 49"},
        {"an IPv6 address", "::1", true,
         "05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 08 49"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string greeting = GreetingFor(11);
        // Each step pairs the request that is expected with the reply to it: first the greeting
        // that offers one method, 00 for no authentication, then the row's CONNECT.
        TztScriptedSocksFirewall firewall(
            {{"05 01 00", {"05 00"}}, {row.Connect, {"05 00 00 01 7f 00 00 01 04 00"}}}, greeting,
            0);
        TztTcpClient client;
        client.SetTimeOut(5000);
        client.SetServer(row.Server);
        client.SetPort(2121);
        client.FirewallSettings().SetServer("localhost");
        client.FirewallSettings().SetPort(firewall.Port());
        client.FirewallSettings().SetFirewallType(ftSocks5);
        client.FirewallSettings().SetNeedResolveIP(row.NeedResolveIP);
        client.Open();
        ASSERT_TRUE(client.Active());
        EXPECT_EQ(client.GetConnection().RemoteIP(), "127.0.0.1");
        EXPECT_EQ(client.GetConnection().RemotePort(), firewall.Port());
        // An exact match shows that the negotiation took its own replies and no more: a byte too
        // many or too few would shift the greeting.
        EXPECT_EQ(ReadAtLeast(client.GetConnection(), greeting.size()), greeting);
        client.Close();
        // Compares all that the firewall received, so an extra or repeated byte from the client
        // fails here too.
        EXPECT_EQ(firewall.Received(), HexBytes("05 01 00") + HexBytes(row.Connect));
    }
}

TEST(ztTcpClient, RefusalByTheFirewallClosesTheClient) {
    TztScriptedSocksFirewall firewall(
        {{"04 01 08 49 7f 00 00 01 62 6f 62 00", {"00 5b 00 00 00 00 00 00"}}}, {}, 0);
    TztTcpClient client;
    client.SetTimeOut(5000);
    client.SetServer("127.0.0.1");
    client.SetPort(2121);
    client.FirewallSettings().SetServer("127.0.0.1");
    client.FirewallSettings().SetPort(firewall.Port());
    client.FirewallSettings().SetUserName("bob");
    try {
        client.Open();
        FAIL() << "opened";
    } catch (const EztSocksFirewallError& e) {
        // The code is the reply's second byte, 5b hex, which is 91: request rejected.
        EXPECT_EQ(e.ErrorCode(), 91);
    }
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(firewall.Received(), HexBytes("04 01 08 49 7f 00 00 01 62 6f 62 00"));
}

TEST(ztTcpClient, RequestThatCannotBeSentIsRefusedBeforeConnecting) {
    TPeer firewall([](int) {}, false, 0);  // listens, never accepts
    TztTcpClient client;
    // SOCKS 5 sends the length of a host name in one byte, so 300 characters cannot be expressed.
    client.SetServer(std::string(300, 'h'));
    client.SetPort(21);
    client.FirewallSettings().SetServer("127.0.0.1");
    client.FirewallSettings().SetPort(firewall.Port());
    client.FirewallSettings().SetFirewallType(ftSocks5);
    const auto error = SocketErrorOf([&] { client.Open(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->first, "SOCKS error: the host name is longer than 255 bytes");
    // The system completes connections to a listening socket even if nobody accepts them, and the
    // listening descriptor then turns readable. Open has already returned, so polling without
    // waiting is enough: 0 means that no connection is pending.
    pollfd pending{firewall.ListenDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the firewall was connected";
}

TEST(ztTcpClient, KeepAliveTicksWhileOpenSurvivesAFailingTickAndStopsOnClose) {
    // Serves two connections, one for each Open below.
    TPeer server([](int ADescriptor) { (void)TPeer::ReceiveAll(ADescriptor); }, false, 2);
    TKeepAliveClient client;
    client.SetTimeOut(5000);
    client.SetServer("127.0.0.1");
    client.SetPort(server.Port());
    // Long enough that no tick falls due in this first half, which looks only at the timer being
    // started and stopped.
    client.SetKeepAlive(30000);
    client.Open();
    ASSERT_TRUE(ztplatform::NextTimerDue().has_value());
    EXPECT_LE(*ztplatform::NextTimerDue(), std::chrono::milliseconds(30000));
    client.Close();
    EXPECT_FALSE(ztplatform::NextTimerDue().has_value());

    client.SetKeepAlive(1);
    client.Open();
    // Ticks are delivered through this thread's message queue, so it has to be pumped. The first
    // tick throws; waiting for the third shows that the exception was kept from leaving the
    // dispatch and that the timer went on.
    PumpUntil([&] { return client.Ticks >= 3; });
    EXPECT_TRUE(client.Active());
    client.Close();
    EXPECT_FALSE(ztplatform::NextTimerDue().has_value());
}

// ---------------------------------------------------------------------------------------------
// Through real SOCKS servers on loopback to a greeting server. Each server is started once for
// its suite; one that cannot be started fails the suite with the reason.

namespace {

// One case for RunThrough. Code is compared only when Message is given; a row that expects success
// leaves both out.
struct TRealRow {
    const char* Name;
    TztFirewallType Type;
    std::string Server;
    bool NeedResolveIP;
    std::string User;
    std::string Password;
    std::string Message{};  // empty: the bytes go through both ways
    int Code = 0;
};

// Opens a client through the firewall for each row and checks either the traffic or the error.
// Each row has its own seed, starting at 101, and its own destination, so bytes left from one case
// cannot satisfy the next. A failed ASSERT leaves the function and skips the remaining rows.
void RunThrough(int AFirewallPort, const std::vector<TRealRow>& ARows) {
    unsigned seed = 100;
    for (const TRealRow& row : ARows) {
        ++seed;
        SCOPED_TRACE(std::string(row.Name) + ", seed " + std::to_string(seed));
        // An IPv6 address as the server: the destination listens on ::1.
        TGreetingServer server(seed, row.Server.find(':') != std::string::npos);
        TztTcpClient client;
        client.SetTimeOut(5000);
        client.SetServer(row.Server);
        client.SetPort(server.Port());
        client.FirewallSettings().SetServer("127.0.0.1");
        client.FirewallSettings().SetPort(AFirewallPort);
        client.FirewallSettings().SetFirewallType(row.Type);
        client.FirewallSettings().SetNeedResolveIP(row.NeedResolveIP);
        client.FirewallSettings().SetUserName(row.User);
        client.FirewallSettings().SetPassword(row.Password);
        if (row.Message.empty()) {
            client.Open();
            ASSERT_TRUE(client.Active());
            CheckBothWays(client, server, seed);
            continue;
        }
        const auto error = SocketErrorOf([&] { client.Open(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->first, row.Message);
        EXPECT_EQ(error->second, row.Code);
        EXPECT_FALSE(client.Active());
        if (!row.Password.empty()) {
            // The password must not show up in the error text. A new row therefore needs a
            // password that is not by chance part of its expected message.
            EXPECT_EQ(error->first.find(row.Password), std::string::npos);
        }
        // The destination may or may not have been reached; let its script end.
        TztTcpClientConnection unblock;
        unblock.SetNetworkStream(std::make_unique<TztNetworkStream>());
        unblock.SetTimeOut(5000);
        try {
            // Connects straight to the destination, without the firewall. A script still waiting
            // for a connection gets one, and the close ends its wait for the payload. If the
            // destination no longer accepts, there is nothing to unblock and the error is dropped.
            unblock.Open("127.0.0.1", server.Port());
            unblock.Close(false);
        } catch (const EztSocketError&) {
        }
    }
}

// The static members exist once for each TServer, so every suite built from this template has its
// own server and its own error text.
template <typename TServer>
class TRealSocksSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An exception is kept as text here and reported by SetUp, so each test of the suite fails
        // with the reason.
        try {
            FServer = std::make_unique<TServer>();
        } catch (const std::exception& e) {
            FError = e.what();
        }
    }
    static void TearDownTestSuite() { FServer.reset(); }
    static int Port() { return FServer->Port(); }

    // A failed ASSERT in SetUp keeps the test body from running, so Port() is not reached with an
    // empty pointer.
    void SetUp() override { ASSERT_TRUE(FServer) << FError; }

    static inline std::unique_ptr<TServer> FServer;
    static inline std::string FError;
};

// Used both to start the server and in the rows that log in, so the two cannot drift apart. The
// space in the password must arrive unchanged.
constexpr const char* MicrosocksUser = "alice";
constexpr const char* MicrosocksPassword = "se cret";

// The fixture creates its server without arguments, so this wrapper supplies them.
class TMicrosocks : public TztMicrosocksServer {
public:
    TMicrosocks() : TztMicrosocksServer(MicrosocksUser, MicrosocksPassword) {}
};

class TAddressOnlyDante : public TztDanteServer {
public:
    TAddressOnlyDante() : TztDanteServer(ddIPv6ByAddressOnly) {}
};

using ztTcpClientThroughDante = TRealSocksSuite<TztDanteServer>;
using ztTcpClientThroughAddressOnlyDante = TRealSocksSuite<TAddressOnlyDante>;
using ztTcpClientThroughMicrosocks = TRealSocksSuite<TMicrosocks>;
using ztTcpClientThroughOpenSsh = TRealSocksSuite<TztSshSocksServer>;

}  // namespace

TEST_F(ztTcpClientThroughDante, Socks4AndSocks5WithAndWithoutUserNameAndPassword) {
    // The rows cover clients with and without a login on the same server. The wrong password is
    // made from the right one, so it stays wrong if that changes.
    const std::string user = TztDanteServer::UserName();
    const std::string password = TztDanteServer::Password();
    RunThrough(
        Port(),
        {
            {"SOCKS 4 to 127.0.0.1", ftSocks4, "127.0.0.1", true, {}, {}},
            {"SOCKS 4 with a user id, client resolves", ftSocks4, "localhost", false, "bob", {}},
            {"SOCKS 5 by name", ftSocks5, "localhost", true, {}, {}},
            {"SOCKS 5 by address", ftSocks5, "localhost", false, {}, {}},
            {"SOCKS 5 with user name and password, by name", ftSocks5, "localhost", true, user,
             password},
            {"SOCKS 5 with user name and password, by address", ftSocks5, "127.0.0.1", false, user,
             password},
            {"SOCKS 5 with a wrong password", ftSocks5, "localhost", true, user, "not-" + password,
             "SOCKS error: authentication failed", 1},
        });
}

// A dante that will not resolve a name to an IPv6 destination reaches one only when it comes as
// an address: address type 4 (sent as a name, "::1" is refused by its ruleset).
TEST_F(ztTcpClientThroughAddressOnlyDante, Socks5SendsAddressesAsAddresses) {
    // Both rows let the firewall resolve, yet the server is given as an address. They pass only if
    // the client recognises an address and does not send it as a name.
    RunThrough(Port(), {
                           {"SOCKS 5 to an IPv6 address", ftSocks5, "::1", true, {}, {}},
                           {"SOCKS 5 to an IPv4 address", ftSocks5, "127.0.0.1", true, {}, {}},
                       });
}

TEST_F(ztTcpClientThroughMicrosocks, Socks5WithUserNameAndPassword) {
    // The expected codes come from the server's replies. 255 is FF hex, by which SOCKS 5 says that
    // none of the offered methods will do. A wrong password gives 2 here but 1 with dante, since
    // the protocol treats each status other than 0 as a failure.
    RunThrough(Port(),
               {
                   {"by name", ftSocks5, "localhost", true, MicrosocksUser, MicrosocksPassword},
                   {"by address", ftSocks5, "localhost", false, MicrosocksUser, MicrosocksPassword},
                   {"without user name",
                    ftSocks5,
                    "localhost",
                    true,
                    {},
                    {},
                    "SOCKS error: No acceptable authentication methods",
                    255},
                   {"with a wrong password", ftSocks5, "127.0.0.1", true, MicrosocksUser, "wrong",
                    "SOCKS error: authentication failed", 2},
               });
}

TEST_F(ztTcpClientThroughOpenSsh, Socks4Socks4aAndSocks5) {
    // Plain SOCKS 4 can carry only an IPv4 address, so its rows give one or let the client resolve
    // the name; SOCKS 4a adds a way to send the name itself.
    RunThrough(Port(),
               {
                   {"SOCKS 4 to 127.0.0.1", ftSocks4, "127.0.0.1", true, {}, {}},
                   {"SOCKS 4, client resolves", ftSocks4, "localhost", false, "bob", {}},
                   {"SOCKS 4a by name", ftSocks4a, "localhost", true, "bob", {}},
                   {"SOCKS 4a by address", ftSocks4a, "localhost", false, {}, {}},
                   {"SOCKS 5 by name", ftSocks5, "localhost", true, {}, {}},
                   {"SOCKS 5 by address", ftSocks5, "localhost", false, {}, {}},
                   // OpenSSH knows no user/password method and hangs up instead of refusing it.
                   {"SOCKS 5 with a user name", ftSocks5, "localhost", true, "bob", "pw",
                    "The connection to the server is not active", ztConnectionNotActive},
               });
}

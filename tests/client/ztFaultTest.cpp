// Hostile and broken peers on the way in: SOCKS firewalls that close or fall silent during the
// negotiation, TLS servers that answer the handshake with garbage, an alert or nothing, and
// servers that accept and never say a word. Every case must end with an error that says what
// happened and a closed client, never with a hang or a client that believes it is connected.
#include <ratewell/client/ztTcpCommandClient.h>

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/tls/ztSspi.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztSocksServers.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

using TPeer = TztLoopbackPeer;

namespace {

template <typename TAction>
std::optional<TztFailure> FailureOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztSocksFirewallError& e) {
        return TztFailure{"socks", e.Message(), e.ErrorCode()};
    } catch (const EztTcpClientError& e) {
        return TztFailure{"client", e.Message(), e.ErrorCode()};
    } catch (const EztSocketError& e) {
        return TztFailure{"socket", e.Message(), e.ErrorCode()};
    } catch (const EztSSPIError& e) {
        return TztFailure{"security", e.Message(), e.ErrorCode()};
    }
    return std::nullopt;
}

// The numbered reply rule of FTP-like protocols, supplied through the event.
void NumberedReplyRule(TztObject*, const std::string& AResponse, int& AResponseCode) {
    if (AResponse.size() >= 3 && std::isdigit(static_cast<unsigned char>(AResponse[0])) &&
        std::isdigit(static_cast<unsigned char>(AResponse[1])) &&
        std::isdigit(static_cast<unsigned char>(AResponse[2])) &&
        (AResponse.size() == 3 || AResponse[3] == ' ')) {
        AResponseCode = std::stoi(AResponse.substr(0, 3));
    }
}

// A client that reads the greeting as its login and says nothing on leaving.
class TGreetedClient : public TztTcpCommandClient {
public:
    TGreetedClient() {
        SetTimeOut(FaultLongTimeOut);
        SetServer("127.0.0.1");
        SetOnGetResponseCode(NumberedReplyRule);
    }

protected:
    void Login() override { AwaitReply({220}); }
};

// The security provider's failure: its status, its text, and OpenSSL's reason after it.
TztFailure Security(sspi::SECURITY_STATUS AStatus, const std::string& AText,
                    const std::string& AReason) {
    return {"security", AText + " (OpenSSL: " + AReason + ")", static_cast<int>(AStatus)};
}
const std::string BadlyFormatted = "The message received was unexpected or badly formatted";

// Reads ARead bytes of what the client sends first (nothing when 0), answers with AReply and
// closes its side. What the client sends after that is still read until it closes too: a close
// with bytes unread would make the system reset the connection, and the client meet the reset
// instead of the close, depending on which comes first.
TPeer::TScript AnswerThenClose(std::size_t ARead, std::string AReply) {
    return [ARead, AReply](int ADescriptor) {
        if (ARead > 0) {
            (void)TPeer::ReceiveExactly(ADescriptor, ARead);
        }
        TPeer::SendAll(ADescriptor, AReply);
        ::shutdown(ADescriptor, SHUT_WR);
        (void)TPeer::ReceiveAll(ADescriptor);
    };
}

// Reads the client's first TLS record (the ClientHello) whole, so that closing afterwards
// leaves nothing unread (which would make the system reset the connection).
void ReceiveHello(int ADescriptor) {
    const std::string header = TPeer::ReceiveExactly(ADescriptor, 5);
    if (header.size() == 5) {
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(header[3]) * 256 +
                                                     static_cast<unsigned char>(header[4]));
        (void)TPeer::ReceiveExactly(ADescriptor, length);
    }
}

// Reads the ClientHello, then answers with a handshake record a byte at a time, each well
// within the short time-out, the whole far beyond it; closes when the record is out.
void AnswerHelloByTrickle(int ADescriptor) {
    ReceiveHello(ADescriptor);
    TPeer::SendAll(ADescriptor, HexBytes("16 03 03 00 64"));
    TPeer::Trickle(ADescriptor, std::string(100, '\x02'), 50);
}

// Reads the ClientHello, then answers with AReply and closes.
TPeer::TScript AnswerHelloThenClose(std::string AReply) {
    return [AReply](int ADescriptor) {
        ReceiveHello(ADescriptor);
        TPeer::SendAll(ADescriptor, AReply);
    };
}

}  // namespace

TEST(ztFault, SocksFirewallThatClosesOrFallsSilentFailsTheOpen) {
    const struct Row {
        const char* Name;
        TztFirewallType Type;
        std::string UserName;
        TPeer::TScript Script;  // null: accepts in the kernel and never answers
        TztFailure Expected;
    } rows[] = {
        {"SOCKS 5 closes after the greeting", ftSocks5, "", AnswerThenClose(3, {}),
         SocketNotActive},
        {"SOCKS 5 closes after choosing the method", ftSocks5, "",
         AnswerThenClose(3, HexBytes("05 00")), SocketNotActive},
        {"SOCKS 5 closes in the middle of the CONNECT reply", ftSocks5, "",
         [](int ADescriptor) {
             (void)TPeer::ReceiveExactly(ADescriptor, 3);
             TPeer::SendAll(ADescriptor, HexBytes("05 00"));
             (void)TPeer::ReceiveExactly(ADescriptor, 10);
             TPeer::SendAll(ADescriptor, HexBytes("05 00 00 01 7f"));
         },
         SocketNotActive},
        {"SOCKS 5 closes after the password request", ftSocks5, "bob",
         [](int ADescriptor) {
             (void)TPeer::ReceiveExactly(ADescriptor, 3);
             TPeer::SendAll(ADescriptor, HexBytes("05 02"));
             (void)TPeer::ReceiveExactly(ADescriptor, 1 + 1 + 3 + 1 + 6);
         },
         SocketNotActive},
        {"SOCKS 4 closes after half its reply", ftSocks4, "", AnswerThenClose(9, HexBytes("00 5a")),
         SocketNotActive},
        {"SOCKS 5 never answers the greeting", ftSocks5, "", nullptr, SocketTimedOut},
        {"SOCKS 4 never answers the request", ftSocks4, "", nullptr, SocketTimedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TPeer firewall(row.Script, false, row.Script ? 1 : 0);
        TGreetedClient client;
        client.SetTimeOut(FaultTimeOutFor(row.Expected));
        client.SetPort(2121);
        client.FirewallSettings().SetServer("127.0.0.1");
        client.FirewallSettings().SetPort(firewall.Port());
        client.FirewallSettings().SetFirewallType(row.Type);
        client.FirewallSettings().SetUserName(row.UserName);
        client.FirewallSettings().SetPassword(row.UserName.empty() ? "" : "s3cret");
        int opens = 0;
        client.SetOnOpen([&](TztObject*) { ++opens; });
        const auto failure = FailureOf([&] { client.Open(); });
        ExpectFailure(failure, row.Expected);
        if (failure) {
            EXPECT_EQ(failure->Message.find("s3cret"), std::string::npos);
        }
        EXPECT_FALSE(client.Active());
        EXPECT_EQ(opens, 0);
    }
}

TEST(ztFault, TlsHandshakeMeetingGarbageAnAlertOrSilenceFailsTheOpen) {
    const struct Row {
        const char* Name;
        TPeer::TScript Script;  // null: accepts in the kernel and never answers
        TztFailure Expected;
    } rows[] = {
        {"text instead of a ServerHello",
         AnswerHelloThenClose("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
         Security(sspi::SEC_E_ILLEGAL_MESSAGE, BadlyFormatted, "wrong version number")},
        {"a fatal handshake_failure alert", AnswerHelloThenClose(HexBytes("15 03 03 00 02 02 28")),
         Security(sspi::SEC_E_ALGORITHM_MISMATCH,
                  "The client and server cannot communicate, because they do not possess a "
                  "common algorithm",
                  "sslv3 alert handshake failure")},
        {"a handshake record longer than TLS allows",
         AnswerHelloThenClose(HexBytes("16 03 03 ff ff 02 00 00 46 03 03")),
         Security(sspi::SEC_E_ILLEGAL_MESSAGE, BadlyFormatted, "packet length too long")},
        {"an alert cut after its header", AnswerHelloThenClose(HexBytes("15 03 03 00 02")),
         SocketNotActive},
        {"closes without a word", AnswerHelloThenClose({}), SocketNotActive},
        {"never answers the ClientHello", nullptr, SocketTimedOut},
        {"a handshake record that trickles in", AnswerHelloByTrickle, SocketTimedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TPeer server(row.Script, false, row.Script ? 1 : 0);
        TGreetedClient client;
        client.SetServer("localhost");
        client.SetUseTLS(ctImplicit);
        client.SetPort(server.Port());
        client.SetTimeOut(FaultTimeOutFor(row.Expected));
        const auto failure = FailureOf([&] { client.Open(); });
        ExpectFailure(failure, row.Expected);
        EXPECT_FALSE(client.Active());
    }
}

// A handshake ends within the time-out of its start however often bytes come: the switch of an
// open connection too, which then closes the client.
TEST(ztFault, TlsSwitchWhoseHandshakeTricklesInTimesOut) {
    TPeer server([](int ADescriptor) {
        TPeer::SendAll(ADescriptor, "220 ready\r\n");
        AnswerHelloByTrickle(ADescriptor);
    });
    TGreetedClient client;
    client.SetServer("localhost");
    client.SetPort(server.Port());
    client.SetUseTLS(ctExplicit);
    client.Open();
    ASSERT_TRUE(client.Active());
    client.SetTimeOut(FaultShortTimeOut);
    ExpectFailure(FailureOf([&] { client.StartTls(); }), SocketTimedOut);
    EXPECT_FALSE(client.Active());
}

// Runs the greeted client against each row's server and checks the failure of Open.
struct TServerRow {
    const char* Name;
    TPeer::TScript Script;  // null: accepts in the kernel and never answers
    TztFailure Expected;
};

void ExpectOpenFails(const TServerRow& ARow) {
    SCOPED_TRACE(ARow.Name);
    TPeer server(ARow.Script, false, ARow.Script ? 1 : 0);
    TGreetedClient client;
    client.SetPort(server.Port());
    client.SetTimeOut(FaultTimeOutFor(ARow.Expected));
    ExpectFailure(FailureOf([&] { client.Open(); }), ARow.Expected);
    EXPECT_FALSE(client.Active());
}

TEST(ztFault, ServerThatAcceptsAndFallsSilentOrResetsEndsTheWait) {
    const TServerRow rows[] = {
        {"never sends the greeting", nullptr, SocketTimedOut},
        {"stops in the middle of the greeting line",
         [](int ADescriptor) {
             TPeer::SendAll(ADescriptor, "220 Wel");
             (void)TPeer::ReceiveAll(ADescriptor);
         },
         SocketTimedOut},
        {"resets in the middle of a multi-line greeting",
         [](int ADescriptor) {
             TPeer::SendAll(ADescriptor, "220-Welcome\r\n");
             const linger reset{1, 0};
             ::setsockopt(ADescriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         },
         SocketReset},
    };
    for (const TServerRow& row : rows) {
        ExpectOpenFails(row);
    }
}

// A server that closes in the middle of a reply ends the wait with the error that says the
// connection is gone (ztConnectionNotActive), not with the text of a read on a closed socket
// (WSAENOTSOCK).
TEST(ztFault, ServerThatClosesInTheMiddleOfAReplyIsReportedAsGone) {
    const TServerRow rows[] = {
        {"closes in the middle of the greeting line", AnswerThenClose(0, "220 Wel"),
         SocketNotActive},
        {"closes in the middle of a multi-line greeting",
         AnswerThenClose(0, "220-Welcome\r\n220-to the"), SocketNotActive},
        {"closes after the opening line of a multi-line greeting",
         AnswerThenClose(0, "220-Welcome\r\n"), SocketNotActive},
    };
    for (const TServerRow& row : rows) {
        ExpectOpenFails(row);
    }
}

TEST(ztFault, SilenceAfterTheGreetingTimesACommandOutAndKeepsTheConnection) {
    TPeer server([](int ADescriptor) {
        TPeer::SendAll(ADescriptor, "220 ready\r\n");
        (void)TPeer::ReceiveAll(ADescriptor);
    });
    TGreetedClient client;
    client.SetPort(server.Port());
    client.Open();
    ASSERT_TRUE(client.Active());
    client.SetTimeOut(FaultShortTimeOut);
    ExpectFailure(FailureOf([&] { client.ExecuteCommand("NOOP", {200}); }), SocketTimedOut);
    EXPECT_EQ(client.ReplyLines().Count(), 0);
    // A time-out is the caller's to judge: the connection stays, and a late reply would be
    // read by the next wait.
    EXPECT_TRUE(client.Active());
    client.Close();
    EXPECT_FALSE(client.Active());
}

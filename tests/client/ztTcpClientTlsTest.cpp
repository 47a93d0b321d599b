/*
 * Drives a TLS-capable TCP client against peers on the loopback interface: an openssl s_server for
 * connections encrypted from the start, and a scripted server that begins in plain text and turns
 * to TLS on the same socket. The tests set mode and port, open the client and inspect its network
 * stream, where a null TLS stream means the connection is still plain. Answers come back reversed,
 * so a match proves that the data passed through the peer both ways. What the scripted peer
 * received is read after the client has closed, because the peer's session ends with that close.
 */
#include <ratewell/client/ztTcpClientTls.h>

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/platform/ztX509.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztSocksServers.h"
#include "tests/support/ztTestHelpers.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

using TPeer = TztLoopbackPeer;
using TSession = TztTlsPeerSession;

namespace {

// Both ends count on this number: the scripted peer reads this many bytes before it answers, so a
// shorter payload would leave client and peer waiting for each other.
constexpr std::size_t PayloadSize = 3000;

// A client with a default port of its own that records how it is driven.
class TTestClient : public TztTcpClientTls {
public:
    // The server name is more than an address here: it becomes the target name that the server's
    // certificate is checked against, and the tests expect to find it again in the TLS stream.
    TTestClient() {
        SetTimeOut(10000);
        SetServer("localhost");
    }

    // Being virtual, this also sees writes that the base class makes itself. That is how the
    // explicit test notices StartTls changing the mode of a client that was set to ctNone.
    void SetUseTLS(TztClientTlsMode AValue) override {
        Written.push_back(AValue);
        TztTcpClientTls::SetUseTLS(AValue);
    }
    // Lets the tests read the flag after a failed switch, to check that it was set for the close
    // and put back afterwards.
    bool LogoutSuppressed() const { return SuppressLogout(); }

    // Writable so that a test can make the port of a running server the default one. Automatic
    // mode depends on this: on the default port it starts plain and waits for a switch, on another
    // port it uses TLS from the first byte.
    std::int32_t DefaultPort = 2121;
    std::vector<TztClientTlsMode> Written;  // every value given to the writer
    std::vector<bool> ClosedSuppressed;     // SuppressLogout at each close

protected:
    std::int32_t GetDefaultPort() const override { return DefaultPort; }
    void InternalClose(bool ANotifyPeer) override {
        // The flag is recorded before the base class closes, because it is cleared again by the
        // time the caller regains control.
        ClosedSuppressed.push_back(SuppressLogout());
        TztTcpClientTls::InternalClose(ANotifyPeer);
    }
};

// The client's TLS stream: the connection's own, or the one inside its SOCKS stream.
TztTlsNetworkStream* TlsOf(TztTcpClient& AClient) {
    // The pointer belongs to the connection and goes stale when the stream is replaced or the
    // client reconnects, so callers fetch it again after a switch or a new Open.
    TztNetworkStream* stream = &AClient.GetConnection().NetworkStream();
    if (auto* socks = dynamic_cast<TztSocksNetworkStream*>(stream)) {
        stream = &socks->InnerStream();
    }
    return dynamic_cast<TztTlsNetworkStream*>(stream);
}

std::string ReadUntil(TztTcpClient& AClient, std::size_t ACount) {
    std::string text;
    // One read may deliver part of the text or more than was asked for, so the loop gathers until
    // ACount is reached and returns any surplus too, which then fails the caller's exact
    // comparison. A closed connection or 1000 reads end the loop with short text instead of
    // hanging the test.
    for (int i = 0; i < 1000 && text.size() < ACount && AClient.Active(); ++i) {
        TztMemoryStream target;
        AClient.GetConnection().ReadData(&target);
        text += target.AsText();
    }
    return text;
}

void Write(TztTcpClient& AClient, const std::string& AText) {
    TztMemoryStream source;
    source.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
    // Rewinds the stream so that sending starts at the first byte just written and not behind the
    // last one.
    source.SetPosition(0);
    AClient.GetConnection().WriteData(&source);
}

std::string Reversed(const std::string& AText) {
    return std::string(AText.rbegin(), AText.rend());
}

// Sends a line to an `openssl s_server -rev` and checks that it comes back reversed.
void CheckReversedLine(TztTcpClient& AClient, unsigned ASeed) {
    // Random bytes are folded into the letters a to z because the server reverses line by line,
    // and a stray line break would split the line. The cast to unsigned char keeps the remainder
    // from being negative: byte 255 gives 255 % 26 = 21, the letter v.
    std::string line = RandomBytes(40, ASeed);
    for (char& c : line) {
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    }
    Write(AClient, line + "\n");
    // The line end stays in its place while the text before it is reversed, so "abc\n" comes back
    // as "cba\n". With 40 letters the answer has 41 bytes.
    EXPECT_EQ(ReadUntil(AClient, line.size() + 1), Reversed(line) + "\n");
}

// A plain-text server that greets, then turns the same socket into a TLS server and answers
// PayloadSize bytes with them reversed. With AGarbage it answers the ClientHello with text.
class TExplicitPeer {
public:
    // The script captures this and uses the string members. An empty greeting suits implicit TLS,
    // where the client speaks first and the peer must send nothing before the ClientHello.
    explicit TExplicitPeer(std::string AGreeting, std::string AGarbage = {})
        : FGreeting(std::move(AGreeting)), FGarbage(std::move(AGarbage)), FPeer([this](int AFd) {
              if (!FGreeting.empty()) {
                  TPeer::SendAll(AFd, FGreeting);
              }
              if (!FGarbage.empty()) {
                  // Waiting for the client's first TLS bytes makes the garbage an answer to the
                  // handshake. Sent at once, it could arrive together with the greeting and be
                  // consumed by the plain read.
                  TPeer::ReceiveExactly(AFd, 5);  // the header of the ClientHello
                  TPeer::SendAll(AFd, FGarbage);
                  // Reads on until the client hangs up. Closing with unread input could reset the
                  // connection and discard the garbage before the client has seen it.
                  TPeer::ReceiveAll(AFd);
                  return;
              }
              TSession session(AFd, {});
              // A failed handshake ends the script with FReceived still empty, so the payload
              // comparison in the test fails as well.
              if (!session.Handshake()) {
                  return;
              }
              FReceived = session.Read(PayloadSize);
              session.Queue(Reversed(FReceived));
              session.Flush();
              bool clean = false;
              // Keeps the session open until the client closes, so that the peer does not end the
              // connection while the client is still reading the answer.
              session.ReadToClose(clean);
          }) {}

    int Port() const { return FPeer.Port(); }
    const std::string& Greeting() const { return FGreeting; }
    std::string Received() {
        // Joining first makes the peer's write to FReceived visible here and complete. The script
        // ends when the client closes, so calling this with an open client would wait on that
        // client.
        FPeer.Join();
        return FReceived;
    }

private:
    std::string FGreeting;
    std::string FGarbage;
    std::string FReceived;
    // Must stay the last member: its script may run as soon as it is constructed and uses the
    // strings above, which therefore have to exist before it and be destroyed after it.
    TPeer FPeer;
};

// Reads the plain greeting, switches with ASwitch, then checks the payload both ways in TLS.
void CheckExplicitSwitch(TTestClient& AClient, TExplicitPeer& APeer,
                         const std::function<void()>& ASwitch, unsigned ASeed) {
    // A fatal assertion in this helper returns from the helper alone; the calling test carries on
    // with its own checks.
    ASSERT_TRUE(AClient.Active());
    EXPECT_EQ(TlsOf(AClient), nullptr) << "the connection must start plain";
    // The whole greeting has to be taken off the connection before the switch, otherwise its
    // remaining bytes would be read as part of the TLS handshake.
    EXPECT_EQ(ReadUntil(AClient, APeer.Greeting().size()), APeer.Greeting());
    ASwitch();
    // Looked up only after the switch, since the plain connection had no TLS stream to point to.
    TztTlsNetworkStream* tls = TlsOf(AClient);
    ASSERT_NE(tls, nullptr);
    EXPECT_TRUE(tls->Verified());
    EXPECT_EQ(tls->TargetName(), "localhost");
    const std::string payload = RandomBytes(PayloadSize, ASeed);
    Write(AClient, payload);
    EXPECT_EQ(ReadUntil(AClient, payload.size()), Reversed(payload));
    // Closing comes before Received, which waits for the peer, while the peer in turn waits for
    // this close.
    AClient.Close();
    EXPECT_EQ(APeer.Received(), payload);
}

// Turns a coded exception into a value that two runs can compare; an empty result means that the
// action succeeded. Exceptions of other families pass through and fail the test.
template <typename TAction>
std::optional<TztFailure> FailureOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztCodedException& e) {
        // The exception is caught by reference, so typeid yields its actual class and a derived
        // error is told apart from its base.
        return TztFailure{typeid(e).name(), e.Message(), e.ErrorCode()};
    }
    return std::nullopt;
}

class ztTcpClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TrustTestCa(); }
    // A TLS session kept from an earlier test could be resumed, and a resumed handshake does not
    // present the certificates again. Clearing the cache gives each test a full handshake.
    void SetUp() override { ztplatform::ClearSessionCache(); }
    const TztTestCertificates& Certificates = TztTestCertificates::Get();
};

}  // namespace

TEST_F(ztTcpClientTls, SettingsNotifyOnlyOnChangeAndReachTheStream) {
    TTestClient client;
    // These defaults are also the baseline for the table below, whose rows set values that differ
    // from them, so that the first call of each setter counts as a change.
    EXPECT_EQ(client.UseTLS(), ctNone);
    EXPECT_TRUE(client.CertificateFlags().Empty());
    EXPECT_TRUE(client.CertChainFlags().Empty());
    EXPECT_EQ(client.CertChainRetrievalTimeout(), 0);
    EXPECT_EQ(client.TLSFlags(), (TztTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13}));
    EXPECT_TRUE(client.UseSystemTLSFlags());
    EXPECT_FALSE(client.SendRootCertificate());
    EXPECT_FALSE(client.UseStrongCryptoAlgorithms());
    EXPECT_EQ(client.SecurityPackage(), "");

    int changes = 0;
    client.SetOnChanged([&](TztObject* ASender) {
        EXPECT_EQ(ASender, &client);
        ++changes;
    });
    const TztCertificateVerifyFlags verify{cfIgnoreDateInvalid, cfIgnoreWrongUsage};
    const TztCertificateChainVerifyFlags chain{rfCheckEndOnly};
    const TztTlsFlags tls{tfUseTLS12, tfUseTLS13};
    // A closure per setting hides the different argument types, so one loop can apply the same
    // value twice to each.
    struct Row {
        const char* Name;
        std::function<void()> Set;
    };
    const Row rows[] = {
        {"UseTLS",
         [&] {
             client.SetUseTLS(ctExplicit);
         }},
        {"CertificateFlags",
         [&] {
             client.SetCertificateFlags(verify);
         }},
        {"CertChainFlags",
         [&] {
             client.SetCertChainFlags(chain);
         }},
        {"CertChainRetrievalTimeout",
         [&] {
             client.SetCertChainRetrievalTimeout(1500);
         }},
        {"TLSFlags",
         [&] {
             client.SetTLSFlags(tls);
         }},
        {"UseSystemTLSFlags",
         [&] {
             client.SetUseSystemTLSFlags(false);
         }},
        {"SendRootCertificate",
         [&] {
             client.SetSendRootCertificate(true);
         }},
        {"UseStrongCryptoAlgorithms",
         [&] {
             client.SetUseStrongCryptoAlgorithms(true);
         }},
        {"SecurityPackage",
         [&] {
             client.SetSecurityPackage("Microsoft Unified Security");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Counting restarts for each row: the first Set must raise the count from 0 to 1, and the
        // repeated one must leave it at 1.
        changes = 0;
        row.Set();
        EXPECT_EQ(changes, 1);
        row.Set();
        EXPECT_EQ(changes, 1) << "the same value again must not notify";
    }
    changes = 0;
    client.SetOnGetCertificate([](TztObject*, TztCertificate*&, TztCertificateList&, bool&) {});
    client.SetOnVerifyServer([](TztObject*, TztCertificate*, const std::string&, int, bool&) {});
    EXPECT_EQ(changes, 0) << "events are stored without a change notification";

    client.SetServer("ftp.example.org");
    // The stream is built from the client's settings without opening a connection, which lets the
    // test compare what was stored with what a handshake would use.
    const auto stream = client.CreateTlsStream();
    EXPECT_EQ(stream->TargetName(), "ftp.example.org");
    EXPECT_EQ(stream->CertificateFlags(), verify);
    EXPECT_EQ(stream->CertChainFlags(), chain);
    EXPECT_EQ(stream->CertChainRetrievalTimeout(), 1500);
    EXPECT_EQ(stream->TLSFlags(), tls);
    EXPECT_FALSE(stream->UseSystemTLSFlags());
    EXPECT_TRUE(stream->SendRootCertificate());
    EXPECT_TRUE(stream->UseStrongCryptoAlgorithms());
    EXPECT_EQ(stream->SecurityPackage(), "Microsoft Unified Security");
}

TEST_F(ztTcpClientTls, ImplicitTlsFromTheFirstByte) {
    struct Row {
        const char* Name;
        TztClientTlsMode Mode;
        bool OnDefaultPort;      // the server listens on the client's default port
        bool ClientCertificate;  // the server asks for one; OnGetCertificate supplies it
    };
    const Row rows[] = {
        {"implicit", ctImplicit, false, false},
        {"implicit on the default port", ctImplicit, true, false},
        {"automatic on another port", ctAutomatic, false, false},
        {"automatic on another port, client certificate", ctAutomatic, false, true},
    };
    const auto certificate =
        TztCertificate::LoadFromFile(Certificates.Client.Pkcs12, Certificates.Password);
    unsigned seed = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The server is held to TLS 1.2 so that the negotiated protocol checked below has one
        // possible value.
        std::vector<std::string> options = {"-rev", "-tls1_2"};
        if (row.ClientCertificate) {
            // With -Verify the server insists on a client certificate, and the number is the depth
            // of the chain it accepts. A client that sent none would fail the handshake.
            options.insert(options.end(), {"-Verify", "1"});
        }
        TztSslServer server(options);
        TTestClient client;
        client.SetUseTLS(row.Mode);
        // Leaving the port unset makes the client fall back to GetDefaultPort. In the other rows
        // the default stays 2121 while the port is set explicitly, which is what turns automatic
        // mode into implicit TLS.
        if (row.OnDefaultPort) {
            client.DefaultPort = server.Port();
        } else {
            client.SetPort(server.Port());
        }
        int asked = 0;
        if (row.ClientCertificate) {
            client.SetOnGetCertificate([&](TztObject* ASender, TztCertificate*& ACertificate,
                                           TztCertificateList&, bool& AHandled) {
                EXPECT_EQ(ASender, &client);
                ++asked;
                // The handler hands out a plain pointer while the test keeps ownership; the
                // certificate is loaded outside the loop and so outlives the clients that use it.
                ACertificate = certificate.get();
                AHandled = true;
            });
        }
        client.Open();
        ASSERT_TRUE(client.Active());
        TztTlsNetworkStream* tls = TlsOf(client);
        ASSERT_NE(tls, nullptr);
        EXPECT_TRUE(tls->Verified());
        ASSERT_NE(tls->Sspi(), nullptr);
        EXPECT_EQ(tls->Sspi()->NegotiatedProtocol(), sspi::SP_PROT_TLS1_2_CLIENT);
        // The stream is already TLS, so the call must report that nothing was switched and leave
        // the same stream object in place.
        EXPECT_FALSE(client.StartTlsIfRequired());
        EXPECT_EQ(TlsOf(client), tls) << "an implicit connection must not be switched again";
        CheckReversedLine(client, ++seed);
        EXPECT_EQ(asked, row.ClientCertificate ? 1 : 0);
        if (row.ClientCertificate) {
            // The server's output arrives independently of the client's calls, hence the wait.
            // Finding the certificate's name there shows that the server received it, not just
            // that the handler was asked.
            EXPECT_TRUE(server.Process().WaitFor("Ratewell Client")) << server.Process().Output();
        }
        client.Close();
        EXPECT_FALSE(client.Active());
    }
}

TEST_F(ztTcpClientTls, ExplicitTlsSwitchesThePlainConnection) {
    struct Row {
        const char* Name;
        TztClientTlsMode Mode;
        bool OnDefaultPort;
    };
    const Row rows[] = {
        {"automatic on the default port", ctAutomatic, true},
        {"explicit", ctExplicit, false},
        {"none, switched by StartTls", ctNone, false},
    };
    unsigned seed = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TExplicitPeer peer("220 plain greeting " + std::to_string(++seed) + "\r\n");
        TTestClient client;
        client.SetUseTLS(row.Mode);
        if (row.OnDefaultPort) {
            client.DefaultPort = peer.Port();
        } else {
            client.SetPort(peer.Port());
        }
        // Drops the write made during setup, and the change handler is installed after it for the
        // same reason, so both record just what Open and the switch do.
        client.Written.clear();
        int changes = 0;
        client.SetOnChanged([&](TztObject*) { ++changes; });
        client.Open();
        CheckExplicitSwitch(
            client, peer,
            [&] {
                if (row.Mode == ctNone) {
                    // With mode ctNone the conditional call declines and the stream stays plain;
                    // the unconditional StartTls then switches anyway.
                    EXPECT_FALSE(client.StartTlsIfRequired());
                    EXPECT_EQ(TlsOf(client), nullptr);
                    client.StartTls();
                } else {
                    EXPECT_TRUE(client.StartTlsIfRequired());
                }
            },
            seed);
        // StartTls moves ctNone to ctExplicit through the setter, giving one recorded write and
        // one notification. A mode that already allows the switch, such as ctAutomatic, stays as
        // it was with no write and no notification.
        EXPECT_EQ(client.UseTLS(), row.Mode == ctNone ? ctExplicit : row.Mode);
        EXPECT_EQ(client.Written, row.Mode == ctNone ? std::vector<TztClientTlsMode>{ctExplicit}
                                                     : std::vector<TztClientTlsMode>{});
        EXPECT_EQ(changes, row.Mode == ctNone ? 1 : 0);
    }
}

TEST_F(ztTcpClientTls, FailedHandshakeInStartTlsClosesAndRaisesItsError) {
    const std::string garbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    // The same answer to the ClientHello of an implicit connection tells what the handshake
    // raises.
    std::optional<TztFailure> expected;
    {
        TExplicitPeer peer({}, garbage);
        TTestClient client;
        client.SetUseTLS(ctImplicit);
        client.SetPort(peer.Port());
        // The error is captured rather than spelled out, so the test demands that StartTls raises
        // the same failure as Open without fixing which error that is.
        expected = FailureOf([&] { client.Open(); });
        EXPECT_FALSE(client.Active());
    }
    ASSERT_TRUE(expected.has_value()) << "garbage must fail the handshake";

    for (const TztClientTlsMode mode : {ctExplicit, ctNone}) {
        SCOPED_TRACE(mode == ctNone ? "none, switched by StartTls" : "explicit");
        TExplicitPeer peer("220 ready\r\n", garbage);
        TTestClient client;
        client.SetUseTLS(mode);
        client.SetPort(peer.Port());
        int closes = 0;
        client.SetOnClose([&](TztObject*) { ++closes; });
        client.Open();
        EXPECT_EQ(ReadUntil(client, peer.Greeting().size()), peer.Greeting());
        // Removes anything recorded before the switch, so the list compared below holds the close
        // made inside StartTls alone.
        client.ClosedSuppressed.clear();
        const auto failure = FailureOf([&] { client.StartTls(); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Family, expected->Family);
        EXPECT_EQ(failure->Code, expected->Code);
        EXPECT_EQ(failure->Message, expected->Message);
        EXPECT_FALSE(client.Active());
        EXPECT_EQ(closes, 1);
        // The flag must be set during the close, because a goodbye command cannot be sent over a
        // half-finished handshake, and be cleared afterwards so that later closes say goodbye
        // again.
        EXPECT_EQ(client.ClosedSuppressed, std::vector<bool>{true}) << "closed without goodbye";
        EXPECT_FALSE(client.LogoutSuppressed());
        // The mode remains ctExplicit even where it began as ctNone: a failed handshake does not
        // undo the change.
        EXPECT_EQ(client.UseTLS(), ctExplicit);
    }
}

TEST_F(ztTcpClientTls, VerifyServerDecidesOnACertificateOfAnotherName) {
    struct Row {
        const char* Name;
        bool Handler;
        bool Accept;
    };
    const Row rows[] = {
        {"no handler", false, false},
        {"handler leaves the verdict", true, false},
        {"handler accepts", true, true},
    };
    TztSslServer server({"-rev", "-tls1_2"}, &Certificates.OtherName);
    unsigned seed = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The rows share one server, so a session left by one row could be resumed by the next,
        // which would then skip the certificate check under test.
        ztplatform::ClearSessionCache();
        TTestClient client;
        client.SetUseTLS(ctImplicit);
        client.SetPort(server.Port());
        int asked = 0;
        if (row.Handler) {
            client.SetOnVerifyServer([&](TztObject* ASender, TztCertificate* ACertificate,
                                         const std::string& AText, int ACode, bool& AVerified) {
                ++asked;
                EXPECT_EQ(ASender, &client);
                ASSERT_NE(ACertificate, nullptr);
                EXPECT_EQ(ACertificate->SubjectName(), "other.example");
                EXPECT_EQ(ACode, cryptoapi::CERT_E_CN_NO_MATCH);
                EXPECT_FALSE(AText.empty());
                EXPECT_FALSE(AVerified);
                // The verdict arrives as false because the names differ. Assigning false equals
                // leaving it alone, and true overrides the mismatch for this connection.
                AVerified = row.Accept;
            });
        }
        const auto failure = FailureOf([&] { client.Open(); });
        EXPECT_EQ(asked, row.Handler ? 1 : 0);
        if (row.Accept) {
            // The message is evaluated only when the assertion fails, that is, when failure holds
            // a value, so the dereference never meets an empty optional.
            EXPECT_FALSE(failure.has_value()) << failure->Message;
            ASSERT_TRUE(client.Active());
            CheckReversedLine(client, ++seed);
            client.Close();
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << "a certificate of another name was accepted";
        EXPECT_EQ(failure->Code, cryptoapi::CERT_E_CN_NO_MATCH);
        EXPECT_FALSE(client.Active());
    }
}

TEST_F(ztTcpClientTls, ChangingTlsFlagsWhileConnectedLeavesTheConnectionAlone) {
    // No version option is given, so the same server can serve the TLS 1.2 connection first and
    // the TLS 1.3 one afterwards.
    TztSslServer server({"-rev"});
    TTestClient client;
    client.SetUseTLS(ctImplicit);
    client.SetPort(server.Port());
    const TztTlsFlags onlyTls12{tfUseTLS12};
    client.SetTLSFlags(onlyTls12);
    client.Open();
    ASSERT_TRUE(client.Active());
    TztTlsNetworkStream* tls = TlsOf(client);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->Sspi()->NegotiatedProtocol(), sspi::SP_PROT_TLS1_2_CLIENT);

    const TztTlsFlags onlyTls13{tfUseTLS13};
    client.SetTLSFlags(onlyTls13);
    // The stream keeps the flags it was created with; the client's new setting reaches neither its
    // stored flags nor the negotiated protocol, and data still flows.
    EXPECT_EQ(TlsOf(client), tls);
    EXPECT_EQ(tls->TLSFlags(), onlyTls12);
    EXPECT_EQ(tls->Sspi()->NegotiatedProtocol(), sspi::SP_PROT_TLS1_2_CLIENT);
    CheckReversedLine(client, 50);
    client.Close();

    // The next connection is made with the new flags.
    client.Open();
    ASSERT_TRUE(client.Active());
    // The stream is looked up anew because tls pointed into the connection that has just been
    // closed.
    ASSERT_NE(TlsOf(client), nullptr);
    EXPECT_EQ(TlsOf(client)->TLSFlags(), onlyTls13);
    EXPECT_EQ(TlsOf(client)->Sspi()->NegotiatedProtocol(), sspi::SP_PROT_TLS1_3_CLIENT);
    CheckReversedLine(client, 51);
    client.Close();
}

namespace {

// Used for starting the proxy as well as for the client's firewall settings, so both sides agree
// on the login.
constexpr const char* SocksUser = "carol";
constexpr const char* SocksPassword = "tls in socks";

class ztTcpClientTlsThroughSocks5 : public ztTcpClientTls {
protected:
    static void SetUpTestSuite() {
        // This static function hides the one of the base fixture, so the test CA would not be
        // trusted here without the explicit call.
        ztTcpClientTls::SetUpTestSuite();
        try {
            FServer = std::make_unique<TztMicrosocksServer>(SocksUser, SocksPassword);
        } catch (const std::exception& e) {
            // An exception here is kept as text, and SetUp then reports it for each test. A fatal
            // failure in SetUp also keeps the test body from running without a proxy.
            FError = e.what();
        }
    }
    // The proxy is a static member and would otherwise live until the program exits.
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override {
        ASSERT_TRUE(FServer) << FError;
        ztTcpClientTls::SetUp();
    }

    // Has to run before Open, since the tunnel is set up while connecting. Server and port here
    // are those of the proxy; the client's own pair still names the final target.
    void UseFirewall(TztTcpClient& AClient) {
        AClient.FirewallSettings().SetFirewallType(ftSocks5);
        AClient.FirewallSettings().SetServer("127.0.0.1");
        AClient.FirewallSettings().SetPort(FServer->Port());
        AClient.FirewallSettings().SetUserName(SocksUser);
        AClient.FirewallSettings().SetPassword(SocksPassword);
        AClient.FirewallSettings().SetNeedResolveIP(false);
    }

    static inline std::unique_ptr<TztMicrosocksServer> FServer;
    static inline std::string FError;
};

}  // namespace

TEST_F(ztTcpClientTlsThroughSocks5, ImplicitAndExplicitTlsInsideTheTunnel) {
    {
        SCOPED_TRACE("implicit, to openssl s_server");
        TztSslServer server({"-rev", "-tls1_2"});
        TTestClient client;
        UseFirewall(client);
        client.SetUseTLS(ctImplicit);
        client.SetPort(server.Port());
        client.Open();
        ASSERT_TRUE(client.Active());
        ASSERT_NE(TlsOf(client), nullptr);
        EXPECT_TRUE(TlsOf(client)->Verified());
        // The certificate is checked against the final server's name, not against the proxy
        // address that the socket is connected to.
        EXPECT_EQ(TlsOf(client)->TargetName(), "localhost");
        CheckReversedLine(client, 60);
        client.Close();
    }
    {
        SCOPED_TRACE("explicit, switched after the greeting");
        TExplicitPeer peer("220 through the tunnel\r\n");
        TTestClient client;
        UseFirewall(client);
        client.SetUseTLS(ctExplicit);
        client.SetPort(peer.Port());
        client.Open();
        // The helper first checks that the stream inside the tunnel is plain, so this covers the
        // switch happening within the SOCKS stream while the tunnel stays up.
        CheckExplicitSwitch(
            client, peer, [&] { EXPECT_TRUE(client.StartTlsIfRequired()); }, 61);
    }
}

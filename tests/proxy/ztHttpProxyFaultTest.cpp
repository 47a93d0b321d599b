// HTTP CONNECT proxies that break or turn hostile, as a client tunnelling through one meets
// them: a proxy that closes or resets in the middle of its header or its body, one that
// accepts and never answers, and one that echoes the credentials it was sent. The client's
// Open must fail with an error that says what happened and leave it closed, and no password
// may reach an error.
#include <ratewell/proxy/ztHttpProxy.h>

#include <ratewell/client/ztTcpCommandClient.h>
#include "tests/support/ztHttpProxies.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* User = "alice";
constexpr const char* Secret = "Pr0xy-s3cret";
// The Basic credentials of User and Secret.
constexpr const char* Basic = "Basic YWxpY2U6UHIweHktczNjcmV0";

struct TFailure {
    std::string Family;
    std::string Message;
    int Code = 0;
    std::string ResponseText;
};

template <typename TAction>
std::optional<TFailure> FailureOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztHttpProxyError& e) {
        return TFailure{"proxy", e.Message(), e.ErrorCode(), e.ResponseText()};
    } catch (const EztSocketError& e) {
        return TFailure{"socket", e.Message(), e.ErrorCode(), {}};
    }
    return std::nullopt;
}

const TFailure NotActive{
    "socket", "The connection to the server is not active", ztConnectionNotActive, {}};
const TFailure TimedOut{"socket", "Timeout error occured", ztTimeoutError, {}};

// The time-out for a case that ends with AExpected.
std::int32_t TimeOutFor(const TFailure& AExpected) {
    return AExpected.Code == TimedOut.Code ? FaultShortTimeOut : FaultLongTimeOut;
}
const TFailure Reset{"socket", "Connection reset by peer", winsock::WSAECONNRESET, {}};

// A client of an FTP-like protocol through the proxy: its login reads the target's greeting.
class TTunnelledClient : public TztTcpCommandClient {
public:
    explicit TTunnelledClient(TztHttpProxy& AProxy, std::int32_t ATimeOut = FaultLongTimeOut) {
        SetServer("ftp.example");
        SetPort(21);
        SetTimeOut(ATimeOut);
        SetProxy(&AProxy);
        SetOnGetResponseCode([](TztObject*, const std::string& AResponse, int& ACode) {
            if (AResponse.size() >= 4 && AResponse[3] == ' ' &&
                std::isdigit(static_cast<unsigned char>(AResponse[0]))) {
                ACode = std::stoi(AResponse.substr(0, 3));
            }
        });
    }

protected:
    void Login() override { AwaitReply({220}); }
};

void Configure(TztHttpProxy& AProxy, int APort, std::int32_t ATimeOut = FaultLongTimeOut) {
    AProxy.SetServer("127.0.0.1");
    AProxy.SetPort(APort);
    AProxy.SetTimeOut(ATimeOut);
    AProxy.SetUserName(User);
    AProxy.SetPassword(Secret);
    AProxy.SetAuthorizationType(atBasic);
}

// Reads one request, up to its empty line; false when the client closed first.
bool ReceiveRequest(int ADescriptor) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = TztLoopbackPeer::ReceiveExactly(ADescriptor, 1);
        if (byte.empty()) {
            return false;
        }
        request += byte;
    }
    return true;
}

void ExpectFailure(const std::optional<TFailure>& AActual, const TFailure& AExpected) {
    ASSERT_TRUE(AActual.has_value()) << "the tunnel was taken for open";
    EXPECT_EQ(AActual->Family, AExpected.Family);
    EXPECT_EQ(AActual->Message, AExpected.Message);
    EXPECT_EQ(AActual->Code, AExpected.Code);
    EXPECT_EQ(AActual->ResponseText, AExpected.ResponseText);
}

}  // namespace

TEST(ztHttpProxyFault, ProxyThatClosesOrResetsInTheMiddleOfItsAnswerFailsTheOpen) {
    const struct Row {
        const char* Name;
        std::string Answer;
        TztProxyStepEnd End;
        TFailure Expected;
    } rows[] = {
        {"closes in the middle of the status line", "HTTP/1.1 20", peClose, NotActive},
        {"closes after the status line", "HTTP/1.1 200 Connection established\r\n", peClose,
         NotActive},
        {"closes in the middle of a field", "HTTP/1.1 200 OK\r\nProxy-Agent: half", peClose,
         NotActive},
        {"closes before any byte", "", peClose, NotActive},
        {"resets in the middle of the header", "HTTP/1.1 200 OK\r\nVia: 1.1 pr", peReset, Reset},
        {"closes in the middle of a refusal's body",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nonly part",
         peClose,
         {"proxy", "HTTP/1.1 403 Forbidden", 403, "only part\r\n"}},
        {"stops in the middle of the header", "HTTP/1.1 200 OK\r\nVia: 1.1 pr", peDrain, TimedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedHttpProxy scripted({{TztProxyStep(row.Answer, row.End)}});
        TztHttpProxy proxy;
        Configure(proxy, scripted.Port(), TimeOutFor(row.Expected));
        TTunnelledClient client(proxy, TimeOutFor(row.Expected));
        ExpectFailure(FailureOf([&] { client.Open(); }), row.Expected);
        EXPECT_FALSE(client.Active());
        client.Close();
        proxy.Close();
        EXPECT_EQ(scripted.Requests().size(), 1U);
    }
}

// Each byte of the answer comes well within the time-out, the whole answer far beyond it: the
// answer must still be in within the time-out of the request, or the open fails with the
// time-out error and the client is closed.
TEST(ztHttpProxyFault, AnswerThatTricklesInTimesTheOpenOut) {
    const struct Row {
        const char* Name;
        std::string AtOnce;
        std::string Trickled;  // a byte every 50 ms, then the proxy closes
    } rows[] = {
        {"a header", {}, "HTTP/1.1 200 OK\r\nVia: " + std::string(100, 'x') + "\r\n\r\n"},
        {"the body of a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n",
         std::string(100, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztLoopbackPeer trickling([&](int ADescriptor) {
            if (ReceiveRequest(ADescriptor)) {
                TztLoopbackPeer::SendAll(ADescriptor, row.AtOnce);
                TztLoopbackPeer::Trickle(ADescriptor, row.Trickled, 50);
            }
        });
        TztHttpProxy proxy;
        Configure(proxy, trickling.Port(), FaultShortTimeOut);
        TTunnelledClient client(proxy, FaultShortTimeOut);
        ExpectFailure(FailureOf([&] { client.Open(); }), TimedOut);
        EXPECT_FALSE(client.Active());
        EXPECT_FALSE(proxy.Active());
    }
}

TEST(ztHttpProxyFault, ProxyThatAcceptsAndNeverAnswersTimesTheOpenOut) {
    TztLoopbackPeer silent([](int) {}, false, 0);  // accepted by the kernel, never read
    TztHttpProxy proxy;
    Configure(proxy, silent.Port(), FaultShortTimeOut);
    TTunnelledClient client(proxy, FaultShortTimeOut);
    ExpectFailure(FailureOf([&] { client.Open(); }), TimedOut);
    EXPECT_FALSE(client.Active());
}

// The status line and the body of a refusal go into the error; a proxy that quotes the
// credentials it decoded must not make it show the password.
TEST(ztHttpProxyFault, RefusalThatEchoesTheCredentialsShowsNoPassword) {
    // A proxy that quotes the decoded credentials in its status line and its body.
    const TztProxyStep::TRespond echo = [](const std::string& ARequest) {
        const bool sent = ARequest.find("\r\nProxy-Authorization: " + std::string(Basic) +
                                        "\r\n") != std::string::npos;
        const std::string decoded = sent ? std::string(User) + ":" + Secret : "nothing";
        const std::string body = "rejected " + decoded + "\r\n";
        return "HTTP/1.1 403 Denied " + decoded +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    TztScriptedHttpProxy scripted({{TztProxyStep(echo, peClose)}});
    TztHttpProxy proxy;
    Configure(proxy, scripted.Port());
    TTunnelledClient client(proxy);
    const auto failure = FailureOf([&] { client.Open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Code, 403);
    EXPECT_EQ(failure->Message.find(Secret), std::string::npos) << failure->Message;
    EXPECT_EQ(failure->ResponseText.find(Secret), std::string::npos) << failure->ResponseText;
    EXPECT_NE(failure->Message.find("HTTP/1.1 403 Denied"), std::string::npos);
    EXPECT_EQ(scripted.Requests().size(), 1U);
    EXPECT_FALSE(client.Active());
}

// A password that is one digit of the status line leaves the status line as it came.
TEST(ztHttpProxyFault, RefusalOfAShortPasswordKeepsItsStatusLine) {
    const TztProxyStep::TRespond refuse = [](const std::string&) {
        return std::string(
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    };
    TztScriptedHttpProxy scripted({{TztProxyStep(refuse, peClose)}});
    TztHttpProxy proxy;
    Configure(proxy, scripted.Port());
    proxy.SetPassword("4");
    TTunnelledClient client(proxy);
    const auto failure = FailureOf([&] { client.Open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Code, 407);
    EXPECT_EQ(failure->Message, "HTTP/1.1 407 Proxy Authentication Required");
    EXPECT_FALSE(client.Active());
}

// The body of a refusal is gathered for its error up to 1 MiB: past it the reading stops, the
// connection is closed, and the refusal is raised as usual with the first 1 MiB as ResponseText.
TEST(ztHttpProxyFault, EndlessRefusalBodyStopsAtABound) {
    constexpr std::size_t BodyBound = 1 << 20;
    constexpr int Blocks = 80;  // MiB sent at most, far more than the bound
    const struct Row {
        const char* Name;
        std::string Header;
        std::string Block;
    } rows[] = {
        {"until the proxy closes", "HTTP/1.0 403 Forbidden\r\n\r\n", std::string(65536, 'x')},
        {"a length beyond any bound",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 999999999999\r\n\r\n", std::string(65536, 'x')},
        {"chunks without end", "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + std::string(65536, 'x') + "\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztLoopbackPeer endless([&](int ADescriptor) {
            if (!ReceiveRequest(ADescriptor)) {
                return;
            }
            TztLoopbackPeer::SendAll(ADescriptor, row.Header);
            for (int i = 0; i < Blocks * 16; ++i) {
                if (::send(ADescriptor, row.Block.data(), row.Block.size(), MSG_NOSIGNAL) <= 0) {
                    return;
                }
            }
        });
        TztHttpProxy proxy;
        Configure(proxy, endless.Port());
        TTunnelledClient client(proxy);
        const auto failure = FailureOf([&] { client.Open(); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Family, "proxy");
        EXPECT_EQ(failure->Code, 403);
        EXPECT_LE(failure->ResponseText.size(), BodyBound + 2);
        EXPECT_FALSE(client.Active());
        EXPECT_FALSE(proxy.Active());
    }
}

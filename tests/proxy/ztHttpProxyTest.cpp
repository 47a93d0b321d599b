#include <ratewell/proxy/ztHttpProxy.h>

#include <ratewell/client/ztTcpClientTls.h>
#include <ratewell/client/ztTcpCommandClient.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/tls/ztTlsStream.h>
#include "tests/support/ztGssPeers.h"
#include "tests/support/ztHttpProxies.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int ProxyTimeOut = 10000;
// The text doubles as a numbered reply: its "220 " start is what the command client test turns
// into reply code 220, and its line end is part of what the comparisons expect.
constexpr const char* Greeting = "220 ratewell tunnel target ready\r\n";
// Base64 of "rw-proxy-user:Rw-proxy-pass1" and of "alice:s3cret".
constexpr const char* FixtureBasic = "Basic cnctcHJveHktdXNlcjpSdy1wcm94eS1wYXNzMQ==";
constexpr const char* AliceBasic = "Basic YWxpY2U6czNjcmV0";

// Reads from the connection until ACount bytes have come or it closes.
std::string ReadAtLeast(TztTcpClientConnection& AConnection, std::size_t ACount) {
    // ACount is a stop condition and not a cut: surplus bytes of the last read stay in the result,
    // so an equality check also catches bytes that should not be there. A connection that closes
    // early gives a shorter text, the 1000 passes bound the loop, and an ACount of 0 returns an
    // empty text without a read.
    std::string text;
    for (int i = 0; i < 1000 && text.size() < ACount && AConnection.Active(); ++i) {
        // A new stream for each pass, because its whole text is appended: a reused one that still
        // held earlier bytes would add them again.
        TztMemoryStream target;
        AConnection.ReadData(&target);
        text += target.AsText();
    }
    return text;
}

void Write(TztTcpClientConnection& AConnection, const std::string& AText) {
    TztMemoryStream source;
    source.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
    // Writing left the position at the end of the stream; without the rewind there would be
    // nothing after the position for WriteData to send.
    source.SetPosition(0);
    AConnection.WriteData(&source);
}

// The value of the request's Proxy-Authorization field; empty when it has none.
std::string AuthorizationOf(const std::string& ARequest) {
    // The leading line break ties the match to the start of a field line, so the same words inside
    // the request line or another field's value are not taken for the field. The match is
    // case-sensitive.
    const std::string name = "\r\nProxy-Authorization: ";
    const std::size_t start = ARequest.find(name);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t from = start + name.size();
    // The value runs up to the next line break, which is left out. The name with its line break is
    // 23 characters, so a field found at offset 40 has its value from offset 63. Without a closing
    // line break the count becomes huge and substr cuts it to the rest of the text.
    return ARequest.substr(from, ARequest.find("\r\n", from) - from);
}

// Records what a proxy component does: connections opened, requests written, bodies read.
struct TRecorder {
    // The handlers keep a pointer to this recorder, so it must stay in place and alive for as long
    // as the component can fire them. A component that outlives its recorder needs the handlers
    // cleared, as the squid client test does.
    explicit TRecorder(TztHttpProxy& AProxy) {
        AProxy.SetOnOpen([this](TztObject*) { ++Opens; });
        AProxy.SetOnSendRequest(
            [this](TztObject*, const std::string& AHost, int APort, TztStringList& AHeader) {
                // The header text is copied at the moment of the event, so later changes to the
                // list for a retry do not alter what was recorded for the earlier request.
                Requests.push_back(AHeader.Text());
                // Overwritten with each request, so it names the target of the latest one. The
                // host is the caller's spelling, without the brackets or replaced characters of
                // the request line.
                Target = AHost + ":" + std::to_string(APort);
            });
        AProxy.SetOnReceiveResponse(
            [this](TztObject*, const std::string&, int, TztStringList&, TztStringList& ABody) {
                // An entry is added for intermediate 407 answers and for success as well as for
                // the final refusal, so the count equals the number of answers and the last entry
                // is the one a refusal carries.
                Bodies.push_back(ABody.Text());
            });
    }

    int Opens = 0;
    std::vector<std::string> Requests;
    std::vector<std::string> Bodies;
    std::string Target;
};

// Sets what all the tunnel tests share. Version, authorization type and retry limit keep the
// component's defaults (HTTP/1.0, auto-detect, 5) unless the test sets them afterwards.
void Configure(TztHttpProxy& AProxy, int APort, const std::string& AUser,
               const std::string& APassword) {
    AProxy.SetServer("127.0.0.1");
    AProxy.SetPort(APort);
    AProxy.SetTimeOut(ProxyTimeOut);
    AProxy.SetUserName(AUser);
    AProxy.SetPassword(APassword);
}

// A plain copy of the exception's data that table rows can also hold as the expected result.
// Message is the proxy's status line without its line break, ResponseText the decoded body.
struct TRefusal {
    int Code = 0;
    std::string Message;
    std::string ResponseText;
};

// Opens a tunnel; the proxy's refusal, or none.
std::optional<TRefusal> TryTunnel(TztHttpProxy& AProxy, const std::string& AHost, int APort) {
    try {
        // An EztHttpProxyError becomes a result here; other exceptions, such as those of the
        // connection itself, pass through to the caller, so a broken connection is not mistaken
        // for a refusal.
        AProxy.OpenTunnel(AHost, APort);
    } catch (const EztHttpProxyError& e) {
        return TRefusal{e.ErrorCode(), e.Message(), e.ResponseText()};
    }
    // No refusal does not by itself mean a 200: a 201, 304 or 305 also ends here, and so does an
    // answer whose header never completed, which leaves StatusCode at 0.
    return std::nullopt;
}

}  // namespace

TEST(ztHttpProxy, DefaultsAndChangeNotification) {
    TztHttpProxy proxy;
    EXPECT_EQ(proxy.Port(), 8080);
    EXPECT_EQ(proxy.RequestVersion(), hvHttp1_0);
    EXPECT_EQ(proxy.AuthorizationType(), atAutoDetect);
    EXPECT_EQ(proxy.UserAgent(), "Mozilla/4.0 (compatible; Vantorel)");
    EXPECT_EQ(proxy.MaxAuthRetries(), 5);
    EXPECT_EQ(proxy.UserName(), "");
    EXPECT_EQ(proxy.Password(), "");
    // The status is 0 as long as no answer has been read; the scripted rows with an incomplete
    // header rely on the same value.
    EXPECT_EQ(proxy.StatusCode(), 0);

    int changes = 0;
    proxy.SetOnChanged([&](TztObject*) { ++changes; });
    // SetSame assigns the value the property already has and must stay silent; SetOther assigns a
    // different one and must notify once.
    struct Row {
        const char* Name;
        std::function<void()> SetSame;
        std::function<void()> SetOther;
    };
    // The rows share one component, so the changes add up. That works because a property has one
    // row of its own: its SetSame runs while the default is still in place.
    const Row rows[] = {
        {"RequestVersion", [&] { proxy.SetRequestVersion(hvHttp1_0); },
         [&] {
             proxy.SetRequestVersion(hvHttp1_1);
         }},
        {"UserName", [&] { proxy.SetUserName(""); },
         [&] {
             proxy.SetUserName("u");
         }},
        {"Password", [&] { proxy.SetPassword(""); },
         [&] {
             proxy.SetPassword("p");
         }},
        {"AuthorizationType", [&] { proxy.SetAuthorizationType(atAutoDetect); },
         [&] {
             proxy.SetAuthorizationType(atBasic);
         }},
        {"UserAgent", [&] { proxy.SetUserAgent("Mozilla/4.0 (compatible; Vantorel)"); },
         [&] {
             proxy.SetUserAgent("");
         }},
        {"MaxAuthRetries", [&] { proxy.SetMaxAuthRetries(5); },
         [&] {
             proxy.SetMaxAuthRetries(0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The counter starts again for the row, since the previous SetOther left it at 1.
        changes = 0;
        row.SetSame();
        EXPECT_EQ(changes, 0);
        row.SetOther();
        EXPECT_EQ(changes, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The scripted proxy: answers no real proxy sends, and the exact bytes of the requests.

namespace {

// It is appended directly to the answers, so a component that reads even one byte past the
// answer's end takes it from these 21 bytes and the later comparison fails.
const std::string Tail = "ratewell-tunnel-bytes";  // what the target says first

// AFields is zero or more complete lines, each with its own line break; the break added here is
// then the blank line that ends the header. A body is appended by the caller, who also has to give
// its length or encoding in AFields.
std::string Answer407(const std::string& AVersion, const std::string& AFields) {
    return AVersion + " 407 Proxy Authentication Required\r\n" + AFields + "\r\n";
}

// The challenge lines end with their own line break, so they can be joined with each other and
// with further fields before they go to Answer407.
const std::string BasicChallenge = "Proxy-Authenticate: Basic realm=\"scripted\"\r\n";
const std::string DigestChallenge =
    "Proxy-Authenticate: Digest realm=\"scripted\", nonce=\"n0nce\"\r\n";
// An HTTP/1.0 answer needs this field for the connection to stay open; an HTTP/1.1 answer stays
// without it unless it says close.
const std::string KeepAlive = "Proxy-Connection: Keep-Alive\r\n";
// The tunnel is granted in HTTP/1.0 even to HTTP/1.1 requests, so these rows also show that the
// answer's version need not match the request's.
const std::string Established = "HTTP/1.0 200 Connection established\r\n\r\n";

// Rows fill this by position, so the order of the fields matters. The defaults have credentials
// ready but auto-detect on, which makes the first request go out without them. The first-request
// test applies Authorization and not MaxAuthRetries; the test of scripted answers does the
// reverse.
struct TSettings {
    TztHttpVersion Version = hvHttp1_0;
    std::string User = "alice";
    std::string Password = "s3cret";
    std::int32_t MaxAuthRetries = 5;
    TztAuthorizationType Authorization = atAutoDetect;
};

struct TExpectedRequest {
    // Zero-based index of the scripted connection the request arrives on. Two requests with the
    // same number show that the connection was kept, a higher number that a new one was opened.
    int Connection;
    std::string Authorization;  // prefix of the Proxy-Authorization value; empty: none
};

struct TScriptedRow {
    const char* Name;
    // The outer list has an entry per connection and the inner one a step per request on it. A
    // step is the answer's bytes and, where given, how the connection ends afterwards; a step
    // without an ending leaves it open for the next request.
    std::vector<std::vector<TztProxyStep>> Connections;
    TSettings Settings;
    // When a refusal is expected, Status and Next are not looked at, which is why such rows fill
    // them with 0 and an empty text.
    std::optional<TRefusal> Refusal;  // none: the tunnel stands
    int Status = 200;                 // StatusCode after success
    std::string Next;                 // the bytes that come next on the tunnel
    std::vector<TExpectedRequest> Requests;
};

}  // namespace

TEST(ztHttpProxy, FirstRequestHasTheFieldsInOrderAndLeavesTheTargetsBytesUnread) {
    struct Row {
        const char* Name;
        TSettings Settings;
        std::string Host;
        std::string Expected;
    };
    // Expected is the entire request, so the order of the fields counts as much as their values.
    // Credentials sent at once stand directly after the request line, and an empty user name and
    // password give no field at all. Brackets keep the colons of an IPv6 address apart from the
    // one before the port, as in [2001:db8::5]:21. Carriage return and line feed each become a
    // blank, hence the two blanks in the last row.
    const Row rows[] = {
        {"defaults",
         {},
         "ftp.example",
         "CONNECT ftp.example:21 HTTP/1.0\r\nHost: ftp.example:21\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Vantorel)\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"preemptive Basic over HTTP/1.1",
         {hvHttp1_1, "alice", "s3cret", 5, atBasic},
         "10.0.0.7",
         "CONNECT 10.0.0.7:21 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
         "Host: 10.0.0.7:21\r\nUser-Agent: Mozilla/4.0 (compatible; Vantorel)\r\n"
         "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n"},
        {"preemptive Basic without credentials",
         {hvHttp1_0, "", "", 5, atBasic},
         "ftp.example",
         "CONNECT ftp.example:21 HTTP/1.0\r\nHost: ftp.example:21\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Vantorel)\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        // An IPv6 address is written as an authority writes it, and a line break in a host
        // name cannot start a line of its own.
        {"IPv6 address",
         {},
         "2001:db8::5",
         "CONNECT [2001:db8::5]:21 HTTP/1.0\r\nHost: [2001:db8::5]:21\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Vantorel)\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {"line break in the host",
         {},
         "evil\r\nX-Injected 1",
         "CONNECT evil  X-Injected 1:21 HTTP/1.0\r\nHost: evil  X-Injected 1:21\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Vantorel)\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // A Content-Length on a 200 is ignored, and the target's first bytes come in the same
        // segment as the header.
        TztScriptedHttpProxy scripted(
            {{{"HTTP/1.0 200 Connection established\r\nContent-Length: 5\r\n\r\n" + Tail,
               peDrain}}});
        TztHttpProxy proxy;
        Configure(proxy, scripted.Port(), row.Settings.User, row.Settings.Password);
        proxy.SetRequestVersion(row.Settings.Version);
        proxy.SetAuthorizationType(row.Settings.Authorization);
        // Hooked up before the tunnel is opened, because the events fire during OpenTunnel and the
        // first request would otherwise go unrecorded.
        TRecorder recorder(proxy);
        proxy.OpenTunnel(row.Host, 21);
        EXPECT_EQ(proxy.StatusCode(), 200);
        EXPECT_EQ(proxy.StatusText(), "Connection established");
        // Had the Content-Length of 5 been honoured, "ratew" would be gone and the read would
        // start with "ell-tunnel-bytes".
        EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), Tail.size()), Tail);
        // The client side ends before the script's requests are fetched, an order the scripted
        // tests keep throughout: a script is over once its connections have ended.
        proxy.Close();
        const std::vector<TztProxyRequest> requests = scripted.Requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].Text, row.Expected);
        ASSERT_EQ(recorder.Requests.size(), 1U);
        // The handler sees the same text the peer received, so nothing is added to or taken from
        // the request after the event when the handler leaves it alone.
        EXPECT_EQ(recorder.Requests[0], row.Expected);
        // The event reports the host as the caller gave it: even in the line break row the break
        // is still there, and the replacement is seen in the request text alone.
        EXPECT_EQ(recorder.Target, row.Host + ":21");
    }
}

TEST(ztHttpProxy, ScriptedAnswersAreJudgedAsTheirStatusSays) {
    // The line feed is bare and the last line has no end on purpose. ResponseText is built from a
    // list of lines, so it comes back with "\r\n" after both lines.
    const std::string html = "<p>Denied</p>\nsecond line";
    const std::string long1100(1100, 'a');
    // 17 bytes of status line, 7 of field name, 1100 of padding and 4 of line ends make 1128
    // bytes. Reading stops after 1002, so 126 stay on the connection: 122 letters and the two line
    // breaks.
    const std::string overlong = "HTTP/1.0 200 OK\r\nX-Pad: " + long1100 + "\r\n\r\n";
    // The default account with HTTP/1.1, where a connection persists by default. Rows that show a
    // kept connection without a keep-alive field, or a body that is known to be absent, need this
    // version.
    const TSettings http11{hvHttp1_1, "alice", "s3cret", 5, atAutoDetect};
    // A 407 leads to another request if a scheme and credentials fit; Basic moves to a new
    // connection, Digest stays if the answer allows it. With a limit of 5 there is one bare
    // request and five retries, and the sixth 407 raises; that script holds one spare 407, so a
    // seventh request would be answered and show in the count. With 0, seven 407 answers are
    // followed by the grant, eight requests in all. The 305 row has its 4 body bytes read off
    // before the tail, while the 304 row's Content-Length of 9 takes nothing.
    const TScriptedRow rows[] = {
        {"interim 100 blocks are skipped",
         {{{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX-Note: a\r\n\r\n"
            "HTTP/1.1 200 Tunnel open\r\n\r\n" +
                Tail,
            peDrain}}},
         {},
         std::nullopt,
         200,
         Tail,
         {{0, ""}}},
        {"a 2xx has no body whatever its fields say",
         {{{"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
                Tail,
            peDrain}}},
         http11,
         std::nullopt,
         201,
         Tail,
         {{0, ""}}},
        {"304 and 305 let the tunnel stand",
         {{{"HTTP/1.0 305 Use Proxy\r\nContent-Length: 4\r\n\r\nbody" + Tail, peDrain}}},
         {},
         std::nullopt,
         305,
         Tail,
         {{0, ""}}},
        {"304",
         {{{"HTTP/1.0 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + Tail, peDrain}}},
         {},
         std::nullopt,
         304,
         Tail,
         {{0, ""}}},
        // The proxy closes right after its answer: the body is still read to its end.
        {"302 raises with its body",
         {{{"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: "
            "7\r\n\r\nmoved\r\n" +
                Tail,
            peClose}}},
         {},
         TRefusal{302, "HTTP/1.1 302 Found", "moved\r\n"},
         0,
         "",
         {{0, ""}}},
        {"401 raises",
         {{{"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", peClose}}},
         {},
         TRefusal{401, "HTTP/1.0 401 Unauthorized", ""},
         0,
         "",
         {{0, ""}}},
        {"an HTTP/1.0 body is read until the proxy closes",
         {{{"HTTP/1.0 403 Forbidden\r\n\r\n" + html, peClose}}},
         {},
         TRefusal{403, "HTTP/1.0 403 Forbidden", "<p>Denied</p>\r\nsecond line\r\n"},
         0,
         "",
         {{0, ""}}},
        {"a gzip body is inflated",
         {{{"HTTP/1.1 502 Bad Gateway\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(GzipBytes(html).size()) + "\r\n\r\n" + GzipBytes(html),
            peDrain}}},
         http11,
         TRefusal{502, "HTTP/1.1 502 Bad Gateway", "<p>Denied</p>\r\nsecond line\r\n"},
         0,
         "",
         {{0, ""}}},
        {"a chunked gzip body is inflated",
         {{{"HTTP/1.1 503 Unavailable\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
            "\r\n" +
                ChunkedBytes(GzipBytes(html), 7),
            peDrain}}},
         http11,
         TRefusal{503, "HTTP/1.1 503 Unavailable", "<p>Denied</p>\r\nsecond line\r\n"},
         0,
         "",
         {{0, ""}}},
        {"a chunked 407 is answered on a new connection after Basic",
         {{{Answer407("HTTP/1.1", BasicChallenge + "Transfer-Encoding: chunked\r\n") +
                ChunkedBytes("sign in first", 5),
            peDrain}},
          {{Established + Tail, peDrain}}},
         http11,
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {1, AliceBasic}}},
        {"a gzip 407 over HTTP/1.1 keeps the connection for Digest",
         {{{Answer407("HTTP/1.1", DigestChallenge + "Content-Encoding: gzip\r\nContent-Length: " +
                                      std::to_string(GzipBytes(html).size()) + "\r\n") +
            GzipBytes(html)},
           {Established + Tail, peDrain}}},
         http11,
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {0, "Digest username=\"alice\", realm=\"scripted\""}}},
        {"a 407 over HTTP/1.1 without length has no body",
         {{{Answer407("HTTP/1.1", DigestChallenge)}, {Established + Tail, peDrain}}},
         http11,
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {0, "Digest username=\"alice\""}}},
        {"a 407 over HTTP/1.0 without length is read until the close",
         {{{Answer407("HTTP/1.0", DigestChallenge) + "log in", peClose}},
          {{Established + Tail, peDrain}}},
         {},
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {1, "Digest username=\"alice\""}}},
        {"Proxy-Connection close makes the retry open a new connection",
         {{{Answer407("HTTP/1.1", DigestChallenge + "Proxy-Connection: close\r\n"), peDrain}},
          {{Established + Tail, peDrain}}},
         http11,
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {1, "Digest"}}},
        // RFC 9112 9.6: "close" among the Connection options of an HTTP/1.1 answer ends the
        // connection after it.
        {"Connection close makes the retry open a new connection",
         {{{Answer407("HTTP/1.1", DigestChallenge + "Connection: TE, Close\r\n"), peDrain}},
          {{Established + Tail, peDrain}}},
         http11,
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {1, "Digest"}}},
        {"a kept connection closed before the next pass is opened again",
         {{{Answer407("HTTP/1.0", DigestChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {"", peClose}},
          {{Established + Tail, peDrain}}},
         {},
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {0, "Digest"}, {1, "Digest"}}},
        {"a kept connection reset before the next pass is opened again",
         {{{Answer407("HTTP/1.0", DigestChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {"", peReset}},
          {{Established + Tail, peDrain}}},
         {},
         std::nullopt,
         200,
         Tail,
         {{0, ""}, {0, "Digest"}, {1, "Digest"}}},
        {"a 407 no scheme can answer raises",
         {{{Answer407("HTTP/1.0",
                      "Proxy-Authenticate: Bearer realm=\"x\"\r\n"
                      "Content-Length: 6\r\n") +
                "denied",
            peDrain}}},
         {},
         TRefusal{407, "HTTP/1.0 407 Proxy Authentication Required", "denied\r\n"},
         0,
         "",
         {{0, ""}}},
        {"Basic without credentials raises",
         {{{Answer407("HTTP/1.0", BasicChallenge + "Content-Length: 0\r\n"), peDrain}}},
         {hvHttp1_0, "", "", 5, atAutoDetect},
         TRefusal{407, "HTTP/1.0 407 Proxy Authentication Required", ""},
         0,
         "",
         {{0, ""}}},
        {"MaxAuthRetries 5: the sixth 407 raises",
         {{{Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n"), peDrain}},
          std::vector<TztProxyStep>(
              6, {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")})},
         {},
         TRefusal{407, "HTTP/1.0 407 Proxy Authentication Required", ""},
         0,
         "",
         {{0, ""},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic}}},
        {"MaxAuthRetries 0 has no limit of its own",
         {{{Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n"), peDrain}},
          {{Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Answer407("HTTP/1.0", BasicChallenge + KeepAlive + "Content-Length: 0\r\n")},
           {Established + Tail, peDrain}}},
         {hvHttp1_0, "alice", "s3cret", 0, atAutoDetect},
         std::nullopt,
         200,
         Tail,
         {{0, ""},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic},
          {1, AliceBasic}}},
        // The header is read one byte at a time and 1,002 bytes at most: the rest stays on
        // the connection for whoever reads it next, and nothing is raised.
        {"a header that does not complete within 1,002 bytes",
         {{{overlong, peDrain}}},
         {},
         std::nullopt,
         0,
         overlong.substr(1002),
         {{0, ""}}},
        {"a proxy that closes before the header completes",
         {{{"HTTP/1.0 200 OK\r\nX-Cut: he", peClose}}},
         {},
         std::nullopt,
         0,
         "",
         {{0, ""}}},
    };
    for (const TScriptedRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedHttpProxy scripted(row.Connections);
        TztHttpProxy proxy;
        Configure(proxy, scripted.Port(), row.Settings.User, row.Settings.Password);
        proxy.SetRequestVersion(row.Settings.Version);
        // Set before the tunnel is opened, as the limit governs the passes made inside that one
        // call.
        proxy.SetMaxAuthRetries(row.Settings.MaxAuthRetries);
        TRecorder recorder(proxy);
        try {
            const std::optional<TRefusal> refusal = TryTunnel(proxy, "ftp.example", 21);
            // Fatal when they differ, because the next lines read through both optionals and
            // comparing a refusal with none would dereference an empty one.
            ASSERT_EQ(refusal.has_value(), row.Refusal.has_value());
            if (refusal) {
                EXPECT_EQ(refusal->Code, row.Refusal->Code);
                EXPECT_EQ(refusal->Message, row.Refusal->Message);
                EXPECT_EQ(refusal->ResponseText, row.Refusal->ResponseText);
            } else {
                EXPECT_EQ(proxy.StatusCode(), row.Status);
                // For the rows with an incomplete header this shows where reading stopped: the
                // overlong one continues at byte 1002 of its own header instead of at a target's
                // bytes.
                EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), row.Next.size()), row.Next);
            }
        } catch (const EztException& e) {
            // Other errors, such as a failed connection, are reported under the row's name and the
            // loop carries on, so one broken row does not hide the results of those after it.
            ADD_FAILURE() << e.Message();
        }
        proxy.Close();
        const std::vector<TztProxyRequest> requests = scripted.Requests();
        // Fatal, since the loop below indexes both lists with the same counter.
        ASSERT_EQ(requests.size(), row.Requests.size());
        // A request written to a kept connection that then closes counts on both sides: the closed
        // and reset rows expect three requests, the second of which gets no answer.
        EXPECT_EQ(recorder.Requests.size(), row.Requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(requests[i].Connection, row.Requests[i].Connection);
            const std::string authorization = AuthorizationOf(requests[i].Text);
            // Compared as a prefix because a Digest value goes on with parts computed for the
            // request, which a row cannot spell out.
            EXPECT_EQ(authorization.substr(0, row.Requests[i].Authorization.size()),
                      row.Requests[i].Authorization);
            // The prefix check alone would let any value pass where none is expected, since an
            // empty prefix fits everything. This line makes an empty expectation mean that the
            // field is absent.
            EXPECT_EQ(authorization.empty(), row.Requests[i].Authorization.empty());
        }
    }
}

TEST(ztHttpProxy, ARetryCarriesTheHandlersChangesAndMovesTheAuthorizationToTheEnd) {
    TztScriptedHttpProxy scripted(
        {{{Answer407("HTTP/1.1", DigestChallenge + "Content-Length: 5\r\n") + "first"},
          {Established + Tail, peDrain}}});
    TztHttpProxy proxy;
    Configure(proxy, scripted.Port(), "alice", "s3cret");
    proxy.SetRequestVersion(hvHttp1_1);
    // An empty agent drops the User-Agent line altogether; the expected retry below has none.
    proxy.SetUserAgent("");
    std::vector<std::string> bodies;
    int sent = 0;
    proxy.SetOnSendRequest(
        [&](TztObject* ASender, const std::string&, int, TztStringList& AHeader) {
            EXPECT_EQ(ASender, &proxy);
            // The handler runs for both requests but inserts its line in the first call alone, so
            // the line in the second request proves that the retry starts from the changed header
            // and not from a newly built one.
            if (sent++ == 0) {
                // Index 0 is the request line, so index 1 is the first place where a field may
                // stand.
                AHeader.Insert(1, "X-Trace: 7");
            }
        });
    proxy.SetOnReceiveResponse([&](TztObject*, const std::string& AHost, int APort,
                                   TztStringList& AHeader, TztStringList& ABody) {
        // The event names the tunnel's target and not the proxy the answer came from.
        EXPECT_EQ(AHost, "ftp.example");
        EXPECT_EQ(APort, 990);
        // The list keeps the blank line that ends the header as its last entry, so code that walks
        // the fields meets an empty string at the end.
        EXPECT_EQ(AHeader[AHeader.Count() - 1], "");
        bodies.push_back(AHeader[0] + "|" + ABody.Text());
    });
    proxy.OpenTunnel("ftp.example", 990);
    EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), Tail.size()), Tail);
    proxy.Close();
    const std::vector<TztProxyRequest> requests = scripted.Requests();
    ASSERT_EQ(requests.size(), 2U);
    const std::string& retry = requests[1].Text;
    // The request line, the handler's line and the two connection fields keep their order, while
    // Proxy-Authorization and then Host are taken to the end. The middle of the Digest value is
    // computed for the request, so the text is checked from both sides of it: this prefix and the
    // Host line that closes the request.
    const std::string prefix =
        "CONNECT ftp.example:990 HTTP/1.1\r\nX-Trace: 7\r\nProxy-Connection: Keep-Alive\r\n"
        "Connection: Keep-Alive\r\nProxy-Authorization: Digest username=\"alice\"";
    EXPECT_EQ(retry.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(retry.ends_with("\r\nHost: ftp.example:990\r\n\r\n")) << retry;
    // One entry per answer: the 407 with its 5-byte body, given back as a line with its break, and
    // then the 200, whose body is empty although the target's bytes follow it directly.
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"HTTP/1.1 407 Proxy Authentication Required|first\r\n",
                                        "HTTP/1.0 200 Connection established|"}));
}

// NTLM and Negotiate are proven end to end: an acceptor of the platform's GSS-API checks every
// token the proxy component sends, and its answers go back as the scripted proxy's challenges.
TEST(ztHttpProxy, NtlmAndNegotiateHandshakesPassAnAcceptorsChecks) {
    // The GSS-API libraries read their environment once: the realm comes first.
    TztKerberosRealm::Instance();
    struct Row {
        const char* Name;
        std::string Package;
        std::string User;
        std::string Password;
        std::string ClientName;  // as the acceptor names the authenticated client
        std::size_t Requests;    // the first without credentials, then one per leg
    };
    // The counts follow from the handshakes. NTLM needs two tokens from the client, an opening one
    // and a reply to the challenge, which with the bare first request makes 3. Negotiate with a
    // ticket gets through with a single token, which makes 2. The empty name and password in that
    // row select the logged-on user.
    const Row rows[] = {
        {"NTLM with a domain user", "NTLM",
         std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName(),
         TztKerberosRealm::Password(),
         std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName(), 3},
        {"Negotiate with the logged-on user's ticket", "Negotiate", "", "",
         std::string(TztKerberosRealm::UserName()) + "@" + TztKerberosRealm::Realm(), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new acceptor per row, because it carries the state of one handshake from leg to leg
        // and afterwards names the client it authenticated.
        TztGssAcceptor acceptor(row.Package);
        // Stays empty as long as the acceptor is content. Otherwise it keeps the reason, which the
        // 403 sent to the component does not carry.
        std::string refused;
        // Answers a request from its content instead of from fixed text, since the tokens differ
        // from run to run. It refers to the acceptor, the reason and the row, all of which are
        // declared before the scripted proxy and so outlive it.
        const TztProxyStep::TRespond respond = [&](const std::string& ARequest) -> std::string {
            const std::string value = AuthorizationOf(ARequest);
            const std::string prefix = row.Package + " ";
            // A missing field gives an empty value, so a request without credentials ends here as
            // well as one that uses another scheme, such as the Basic offered beside it.
            if (!value.starts_with(prefix)) {
                refused = "no " + row.Package + " token in " + ARequest;
                return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            }
            try {
                // The scheme name and the blank are cut off, so the acceptor gets the bare token
                // text.
                const TztGssAcceptor::TStep step = acceptor.Accept(value.substr(prefix.size()));
                if (step.Done) {
                    // The handshake is complete, so this answer grants the tunnel and the target's
                    // bytes follow at once.
                    return Established + Tail;
                }
                // A further leg is needed: the acceptor's token goes back as the next challenge,
                // with a length of 0 so that the connection can stay in step for the next request.
                return Answer407("HTTP/1.1", "Proxy-Authenticate: " + row.Package + " " +
                                                 step.Token + "\r\nContent-Length: 0\r\n");
            } catch (const std::exception& e) {
                // An error of the acceptor is turned into a 403, which ends the exchange with an
                // ordinary refusal on the client side while the cause is kept for the check below.
                refused = e.what();
                return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            }
        };
        // The first answer offers the scheme with Basic beside it: the scheme is preferred, and
        // its first leg goes over a new connection; the legs after it stay on that one.
        TztScriptedHttpProxy scripted(
            {{{Answer407("HTTP/1.1", "Proxy-Authenticate: " + row.Package + "\r\n" +
                                         BasicChallenge + "Content-Length: 0\r\n"),
               peDrain}},
             {respond, respond, respond}});
        TztHttpProxy proxy;
        Configure(proxy, scripted.Port(), row.User, row.Password);
        proxy.SetRequestVersion(hvHttp1_1);
        try {
            proxy.OpenTunnel(TztKerberosRealm::ServiceHost(), 21);
            EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), Tail.size()), Tail);
        } catch (const EztException& e) {
            ADD_FAILURE() << e.Message();
        }
        proxy.Close();
        const std::vector<TztProxyRequest> requests = scripted.Requests();
        EXPECT_EQ(refused, "");
        EXPECT_EQ(acceptor.ClientName(), row.ClientName);
        // Fatal, because the first request is indexed next. It also catches a handshake that takes
        // more or fewer legs than the row allows.
        ASSERT_EQ(requests.size(), row.Requests);
        EXPECT_EQ(AuthorizationOf(requests[0].Text), "");
        for (std::size_t i = 1; i < requests.size(); ++i) {
            // NTLM authenticates a connection and not a single request, so its legs have to share
            // one; a leg on a new connection would start the handshake over.
            EXPECT_EQ(requests[i].Connection, 1);
            EXPECT_TRUE(AuthorizationOf(requests[i].Text).starts_with(row.Package + " "));
        }
    }
}

TEST(ztHttpProxy, TunnelsOnTheCallersConnectionAndLeavesItsOwnAlone) {
    TztScriptedHttpProxy scripted({{{Established + Tail, peDrain}}});
    TztHttpProxy proxy;
    Configure(proxy, scripted.Port(), "", "");
    TztTcpClientConnection connection;
    // Configure gives the time limit to the component alone, so the caller's own connection gets
    // it here.
    connection.SetTimeOut(ProxyTimeOut);
    TztTcpClientConnection& used = proxy.OpenTunnelOn(connection, "data.example", 50000);
    // The result is the object passed in, so callers can use the returned reference without asking
    // whose connection carries the tunnel.
    EXPECT_EQ(&used, &connection);
    EXPECT_TRUE(connection.Active());
    // The component's own connection remains a separate object and is not opened, which is why
    // closing the tunnel is up to the caller here.
    EXPECT_NE(&proxy.GetConnection(), &connection);
    EXPECT_FALSE(proxy.Active());
    EXPECT_EQ(ReadAtLeast(connection, Tail.size()), Tail);
    connection.Close(false);
    EXPECT_EQ(scripted.Requests().size(), 1U);
}

TEST(ztHttpProxy, AnotherProxyEndpointClosesTheKeptConnection) {
    TztScriptedHttpProxy first({{{Established + Tail, peDrain}}});
    TztScriptedHttpProxy second({{{Established + Tail, peDrain}}});
    TztHttpProxy proxy;
    Configure(proxy, first.Port(), "", "");
    TRecorder recorder(proxy);
    proxy.OpenTunnel("ftp.example", 21);
    EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), Tail.size()), Tail);
    // The first tunnel is still open at this point. The changed port must make the next OpenTunnel
    // give that connection up, or the second request would travel to the first target as tunnelled
    // data.
    proxy.SetPort(second.Port());
    proxy.OpenTunnel("ftp.example", 21);
    // The first proxy's connection ended before the second request: its script is over.
    EXPECT_EQ(first.Requests().size(), 1U);
    EXPECT_EQ(ReadAtLeast(proxy.GetConnection(), Tail.size()), Tail);
    proxy.Close();
    EXPECT_EQ(second.Requests().size(), 1U);
    // One opening per endpoint: the second tunnel neither reused the old connection nor needed a
    // further attempt.
    EXPECT_EQ(recorder.Opens, 2);
}

// ---------------------------------------------------------------------------------------------
// Real proxies.

class ztHttpProxyReal : public ::testing::Test {
protected:
    // Runs once after the last test of the fixture and destroys the proxies while the test program
    // is still running, instead of leaving that to the destruction of static objects at exit.
    static void TearDownTestSuite() {
        Squids().clear();
        Tiny().reset();
    }

    static TztSquidProxy& Squid(TztSquidAuthorization AAuthorization) {
        // Indexing the map adds an empty pointer for a kind not asked for before, and the check
        // below fills it. If the start throws, the pointer stays empty and the next call tries
        // again.
        auto& squid = Squids()[AAuthorization];
        if (!squid) {
            squid = std::make_unique<TztSquidProxy>(AAuthorization);
        }
        // The reference stays good until the suite is torn down, since nothing else removes
        // entries.
        return *squid;
    }
    static TztTinyProxy& TinyProxy() {
        if (!Tiny()) {
            // Started on first request and then kept for the later tests, in the same way as the
            // squid instances.
            Tiny() = std::make_unique<TztTinyProxy>();
        }
        return *Tiny();
    }

private:
    static std::map<TztSquidAuthorization, std::unique_ptr<TztSquidProxy>>& Squids() {
        // Local to the function, so the map is built on first use and is shared by all fixture
        // objects, of which GoogleTest makes a new one for each test.
        static std::map<TztSquidAuthorization, std::unique_ptr<TztSquidProxy>> squids;
        return squids;
    }
    static std::unique_ptr<TztTinyProxy>& Tiny() {
        static std::unique_ptr<TztTinyProxy> tiny;
        return tiny;
    }
};

namespace {

enum TRealProxy : std::uint8_t {
    rpSquid,
    rpSquidBasic,
    rpSquidDigest,
    rpTinyproxy
};

TztSquidAuthorization SquidKind(TRealProxy AProxy) {
    switch (AProxy) {
        case rpSquidBasic:
            return saBasic;
        case rpSquidDigest:
            return saDigest;
        default:
            // Plain squid ends up here, and so would rpTinyproxy; callers therefore test for
            // tinyproxy before they ask for a squid kind.
            return saNone;
    }
}

}  // namespace

TEST_F(ztHttpProxyReal, TunnelsThroughEachProxyAndTheTargetsGreetingIsTheFirstByteRead) {
    struct Row {
        const char* Name;
        TRealProxy Proxy;
        TztHttpVersion Version;
        TztAuthorizationType Authorization;
        bool IPv6Target;
        // Its length is also the expected number of requests, so {""} stands for a single request
        // without credentials and {"", x} for a bare one and its retry.
        std::vector<std::string> Authorizations;  // prefix per request
        // Connections opened for the tunnel. Two requests with 1 here mean that the retry used the
        // kept connection, as in the Digest row over HTTP/1.1.
        int Opens;
    };
    const Row rows[] = {
        {"squid", rpSquid, hvHttp1_0, atAutoDetect, false, {""}, 1},
        {"squid, IPv6 target", rpSquid, hvHttp1_1, atAutoDetect, true, {""}, 1},
        // Basic asks for a new connection for the request that answers it.
        {"squid Basic", rpSquidBasic, hvHttp1_0, atAutoDetect, false, {"", FixtureBasic}, 2},
        {"squid Basic over HTTP/1.1",
         rpSquidBasic,
         hvHttp1_1,
         atAutoDetect,
         false,
         {"", FixtureBasic},
         2},
        {"squid Basic sent at once", rpSquidBasic, hvHttp1_0, atBasic, false, {FixtureBasic}, 1},
        // squid's 407 does not say Proxy-Connection: Keep-Alive, which HTTP/1.0 needs to stay.
        {"squid Digest",
         rpSquidDigest,
         hvHttp1_0,
         atAutoDetect,
         false,
         {"", "Digest username=\"rw-proxy-user\", realm=\"ratewell\", qop=\"auth\""},
         2},
        {"squid Digest over a kept HTTP/1.1 connection",
         rpSquidDigest,
         hvHttp1_1,
         atAutoDetect,
         false,
         {"", "Digest username=\"rw-proxy-user\", realm=\"ratewell\""},
         1},
        // tinyproxy closes after its 407, which is read until that close.
        {"tinyproxy Basic", rpTinyproxy, hvHttp1_0, atAutoDetect, false, {"", FixtureBasic}, 2},
        {"tinyproxy Basic over HTTP/1.1",
         rpTinyproxy,
         hvHttp1_1,
         atAutoDetect,
         false,
         {"", FixtureBasic},
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The condition starts just the proxy the row needs, so running a single test does not
        // wait for the others.
        const int port =
            row.Proxy == rpTinyproxy ? TinyProxy().Port() : Squid(SquidKind(row.Proxy)).Port();
        TztGreetingServer target(Greeting, 1, row.IPv6Target);
        TztHttpProxy proxy;
        Configure(proxy, port, ProxyUserName, ProxyPassword);
        proxy.SetRequestVersion(row.Version);
        proxy.SetAuthorizationType(row.Authorization);
        TRecorder recorder(proxy);
        proxy.OpenTunnel(target.Host(), target.Port());
        EXPECT_EQ(proxy.StatusCode(), 200);
        ASSERT_TRUE(proxy.Active());
        TztTcpClientConnection& connection = proxy.GetConnection();
        // An exact match works in both directions: no remainder of the proxy's header in front,
        // and no byte of the greeting lost with it.
        EXPECT_EQ(ReadAtLeast(connection, std::string(Greeting).size()), Greeting);
        // The fixed seed makes the 3000 bytes the same in every run, so a failure can be repeated;
        // the message below names it.
        const std::string payload = RandomBytes(3000, 41);
        Write(connection, payload);
        // The target echoes what it gets, so one comparison covers both directions of the tunnel.
        EXPECT_EQ(ReadAtLeast(connection, payload.size()), payload) << "seed 41";
        proxy.Close();
        // The requests come from the component's own event here, as a real proxy hands none back.
        // Fatal because the loop indexes the list.
        ASSERT_EQ(recorder.Requests.size(), row.Authorizations.size());
        for (std::size_t i = 0; i < row.Authorizations.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const std::string authorization = AuthorizationOf(recorder.Requests[i]);
            EXPECT_EQ(authorization.substr(0, row.Authorizations[i].size()), row.Authorizations[i]);
            EXPECT_EQ(authorization.empty(), row.Authorizations[i].empty());
        }
        EXPECT_EQ(recorder.Opens, row.Opens);
    }
}

// A refused tunnel closes its connection, also where the answer would let it stay (squid's 407
// over HTTP/1.1).
TEST_F(ztHttpProxyReal, RefusalsCarryTheStatusLineCodeAndBodyAndCloseTheConnection) {
    struct Row {
        const char* Name;
        TRealProxy Proxy;
        TztHttpVersion Version;
        std::string Password;
        int MaxAuthRetries;
        bool RefusingTarget;
        int Code;
        std::string Message;
        std::string BodyText;  // found in ResponseText
        std::size_t Requests;
    };
    const Row rows[] = {
        {"squid Basic, wrong password, MaxAuthRetries 2", rpSquidBasic, hvHttp1_1, "wrong", 2,
         false, 407, "HTTP/1.1 407 Proxy Authentication Required", "Cache Access Denied", 3},
        {"squid Basic, wrong password, MaxAuthRetries 5", rpSquidBasic, hvHttp1_0, "wrong", 5,
         false, 407, "HTTP/1.1 407 Proxy Authentication Required", "Cache Access Denied", 6},
        {"squid Digest, wrong password, MaxAuthRetries 1", rpSquidDigest, hvHttp1_0, "wrong", 1,
         false, 407, "HTTP/1.1 407 Proxy Authentication Required", "Cache Access Denied", 2},
        // tinyproxy answers credentials it does not accept with 401, not with another 407.
        {"tinyproxy, wrong password", rpTinyproxy, hvHttp1_0, "wrong", 3, false, 401,
         "HTTP/1.0 401 Unauthorized", "has not configured it to service requests from you", 2},
        {"squid, target refuses", rpSquid, hvHttp1_0, ProxyPassword, 5, true, 503,
         "HTTP/1.1 503 Service Unavailable", "ERR_CONNECT_FAIL", 1},
        // squid answers a tunnel it cannot open over HTTP/1.1 with neither Connection nor
        // Proxy-Connection, and closes once the body is out.
        {"squid, target refuses, HTTP/1.1", rpSquid, hvHttp1_1, ProxyPassword, 5, true, 503,
         "HTTP/1.1 503 Service Unavailable", "ERR_CONNECT_FAIL", 1},
        {"tinyproxy, target refuses", rpTinyproxy, hvHttp1_0, ProxyPassword, 5, true, 500,
         "HTTP/1.0 500 Unable to connect", "Tinyproxy was unable to connect", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const int port =
            row.Proxy == rpTinyproxy ? TinyProxy().Port() : Squid(SquidKind(row.Proxy)).Port();
        const TztRefusingPort refusing;
        std::optional<TztGreetingServer> target;
        if (!row.RefusingTarget) {
            target.emplace(Greeting, 0);
        }
        TztHttpProxy proxy;
        Configure(proxy, port, ProxyUserName, row.Password);
        proxy.SetRequestVersion(row.Version);
        proxy.SetMaxAuthRetries(row.MaxAuthRetries);
        TRecorder recorder(proxy);
        const int targetPort = row.RefusingTarget ? refusing.Port() : target->Port();
        const std::optional<TRefusal> refusal = TryTunnel(proxy, "127.0.0.1", targetPort);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->Code, row.Code);
        EXPECT_EQ(refusal->Message, row.Message);
        EXPECT_NE(refusal->ResponseText.find(row.BodyText), std::string::npos)
            << refusal->ResponseText;
        EXPECT_TRUE(refusal->ResponseText.ends_with("\r\n"));
        EXPECT_EQ(recorder.Requests.size(), row.Requests);
        EXPECT_EQ(recorder.Bodies.back(), refusal->ResponseText);
        EXPECT_FALSE(proxy.Active());
    }
}

TEST_F(ztHttpProxyReal, ClientsTunnelThroughSquid) {
    TztHttpProxy proxy;
    // One component serves the three blocks in turn, so a block has to leave it closed and without
    // handlers that point to its own objects.
    Configure(proxy, Squid(saBasic).Port(), ProxyUserName, ProxyPassword);
    {
        SCOPED_TRACE("command client");
        TztGreetingServer target(Greeting, 1);
        TztTcpCommandClient client;
        // The rule of numbered replies: three digits and a blank end a reply.
        client.SetOnGetResponseCode([](TztObject*, const std::string& AResponse, int& ACode) {
            // The length is tested first so that a short line is never indexed at 3. A line such
            // as "220-more" leaves the code untouched and the reply goes on.
            if (AResponse.size() >= 4 && AResponse[3] == ' ') {
                ACode = std::atoi(AResponse.substr(0, 3).c_str());
            }
        });
        client.SetProxy(&proxy);
        client.SetServer("127.0.0.1");
        client.SetPort(target.Port());
        client.Open();
        // With a proxy set, the client works on the component's own connection, so everything it
        // reads or writes afterwards runs through the tunnel.
        EXPECT_EQ(&client.GetConnection(), &proxy.GetConnection());
        // The greeting is taken as a reply to no command. It can be complete only if the component
        // left all of it unread.
        client.AwaitReply({220});
        EXPECT_EQ(client.LastReplyCode(), 220);
        EXPECT_EQ(client.ReplyLines().Text(), Greeting);
        // The target sends back what it gets: the command comes back as its own reply.
        client.ExecuteCommand("250 through the tunnel", {250});
        EXPECT_EQ(client.ReplyLines().Text(), "250 through the tunnel\r\n");
        client.Close();
        // As the two share one connection, closing the client also ends the component's tunnel and
        // leaves it ready for the next block.
        EXPECT_FALSE(proxy.Active());
    }
    {
        // As the FTP component does for its data connections: the 407 closes the caller's
        // connection and the retry opens it again, never the proxy's own.
        SCOPED_TRACE("a connection of the caller's own");
        TztGreetingServer target(Greeting, 1);
        TztTcpClientConnection connection;
        connection.SetTimeOut(ProxyTimeOut);
        TRecorder recorder(proxy);
        EXPECT_EQ(&proxy.OpenTunnelOn(connection, "127.0.0.1", target.Port()), &connection);
        EXPECT_EQ(ReadAtLeast(connection, std::string(Greeting).size()), Greeting);
        EXPECT_FALSE(proxy.Active());
        // The open event also fires for a connection the caller supplies: once before the 407 and
        // once for the retry.
        EXPECT_EQ(recorder.Opens, 2);
        EXPECT_EQ(AuthorizationOf(recorder.Requests.back()), FixtureBasic);
        connection.Close(false);
        // The recorder ends with this block while the component goes on to the TLS block. Handlers
        // left in place would then write through a pointer to a destroyed object.
        proxy.SetOnOpen({});
        proxy.SetOnSendRequest({});
        proxy.SetOnReceiveResponse({});
    }
    {
        SCOPED_TRACE("TLS over the tunnel");
        // Needed before the client opens: the server's certificate has to be trusted during the
        // handshake for Verified to hold below.
        TrustTestCa();
        TztSslServer server({"-rev", "-tls1_2"});
        TztTcpClientTls client;
        client.SetProxy(&proxy);
        client.SetServer("127.0.0.1");
        client.SetPort(server.Port());
        // Implicit TLS starts the handshake as soon as the tunnel stands, with no plain text
        // exchanged first, so a leftover byte of the proxy's answer would break it.
        client.SetUseTLS(ctImplicit);
        client.Open();
        // Shows that the connection really runs over a TLS stream. The cast gives null for a plain
        // one, and the fatal check stops the test before the pointer is used.
        auto* tls = dynamic_cast<TztTlsNetworkStream*>(&client.GetConnection().NetworkStream());
        ASSERT_NE(tls, nullptr);
        EXPECT_TRUE(tls->Verified());
        Write(client.GetConnection(), "tunnelled line\n");
        // The server reverses each line and keeps the line feed at the end. "tunnelled line\n" is
        // 15 bytes, and so is the reply.
        EXPECT_EQ(ReadAtLeast(client.GetConnection(), 15), "enil dellennut\n");
        client.Close();
    }
}

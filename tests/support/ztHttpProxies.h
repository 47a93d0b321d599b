// ztHttpProxies: HTTP proxies for tests of CONNECT tunnelling. Real ones, each started in the
// foreground on a free loopback port with its configuration in a temporary folder and stopped
// by its pid when the object goes: squid without authorization, with Basic (basic_ncsa_auth and
// an htpasswd file) or with Digest (digest_file_auth), and tinyproxy with BasicAuth. A proxy
// that is not installed, or that does not come up, throws std::runtime_error with the reason
// and its log. Beside them a greeting server to tunnel to, and a scripted proxy for the answers
// no real proxy sends.
#pragma once

#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztProcesses.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// The account every authorizing proxy fixture accepts.
inline constexpr const char* ProxyUserName = "rw-proxy-user";
inline constexpr const char* ProxyPassword = "Rw-proxy-pass1";

enum TztSquidAuthorization : std::uint8_t {
    saNone,
    saBasic,
    saDigest
};

/// squid on 127.0.0.1 that allows CONNECT to any port of 127.0.0.1 and ::1, asking for the
/// given scheme (realm "ratewell") first.
class TztSquidProxy {
public:
    explicit TztSquidProxy(TztSquidAuthorization AAuthorization);
    int Port() const { return FPort; }

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FServer;
};

/// tinyproxy on 127.0.0.1 with BasicAuth; it answers in HTTP/1.0 and closes after a refusal.
class TztTinyProxy {
public:
    TztTinyProxy();
    int Port() const { return FPort; }

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FServer;
};

/// A tunnel target on 127.0.0.1 (or ::1) serving AConnections connections one after another:
/// it sends AGreeting at once, then sends back every byte it receives until the client closes.
class TztGreetingServer {
public:
    TztGreetingServer(std::string AGreeting, int AConnections, bool AIPv6 = false);
    int Port() const { return FPeer.Port(); }
    const std::string& Host() const { return FPeer.Host(); }

private:
    std::string FGreeting;
    TztLoopbackPeer FPeer;  // last: its thread starts once the greeting is there
};

/// What the scripted proxy does once it has sent a step's answer.
enum TztProxyStepEnd : std::uint8_t {
    peNext,   ///< reads the next request on the same connection (after the last step: peDrain)
    peDrain,  ///< reads until the client closes, then closes
    peClose,  ///< closes at once
    peReset   ///< closes at once with a reset
};

/// One request the scripted proxy waits for and the answer it sends, in one send: Answer, or
/// what Respond makes of the request when it is set.
struct TztProxyStep {
    using TRespond = std::function<std::string(const std::string& ARequest)>;

    TztProxyStep(std::string AAnswer, TztProxyStepEnd AEnd = peNext)
        : Answer(std::move(AAnswer)), End(AEnd) {}
    TztProxyStep(TRespond ARespond, TztProxyStepEnd AEnd = peNext)
        : End(AEnd), Respond(std::move(ARespond)) {}

    std::string Answer;
    TztProxyStepEnd End = peNext;
    TRespond Respond;
};

struct TztProxyRequest {
    int Connection = 0;  ///< index of the connection it came on, from 0
    std::string Text;    ///< the request, up to and including its empty line
};

/// An HTTP proxy on 127.0.0.1 that serves one connection after another, each with its steps:
/// it reads a request (up to its empty line), records it and sends the step's answer.
class TztScriptedHttpProxy {
public:
    explicit TztScriptedHttpProxy(std::vector<std::vector<TztProxyStep>> AConnections);
    int Port() const { return FPeer.Port(); }
    /// Every request received, in order; waits until all connections have been served.
    std::vector<TztProxyRequest> Requests();

private:
    void Serve(int ADescriptor);

    std::vector<std::vector<TztProxyStep>> FConnections;
    std::mutex FLock;
    int FServed = 0;
    std::vector<TztProxyRequest> FRequests;
    TztLoopbackPeer FPeer;  // last: its thread starts once everything above is ready
};

/// AData compressed as one gzip member by gzip(1).
std::string GzipBytes(const std::string& AData);
/// AData as one chunk of at most APiece bytes each, then the last chunk and the final CR LF.
std::string ChunkedBytes(const std::string& AData, std::size_t APiece);

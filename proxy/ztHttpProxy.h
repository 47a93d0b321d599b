// ztHttpProxy: the HTTP CONNECT proxy component. A TCP client whose Server and Port name an
// HTTP proxy; it opens a tunnel to a target through that proxy with a CONNECT request, answers
// 407 challenges through the authorization registry, and leaves the connection positioned on
// the first byte of the tunnelled protocol. Clients whose Proxy points at it, and the FTP
// component for its control and data connections, tunnel through it.
#pragma once

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/proxy/ztHttpUtils.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TztHttpRequestHeader;
class TztHttpResponseHeader;
class TztStringList;

/// A proxy's refusal of a tunnel: the message is the proxy's status line, the code its status
/// code, ResponseText its decoded body (each line followed by CR LF).
class EztHttpProxyError : public EztTcpClientError {
public:
    EztHttpProxyError(std::string AMessage, int AErrorCode, std::string AResponseText)
        : EztTcpClientError(std::move(AMessage), AErrorCode),
          FResponseText(std::move(AResponseText)) {}

    const std::string& ResponseText() const noexcept { return FResponseText; }

private:
    std::string FResponseText;
};

/// Raised after each request has been written: the tunnel target and the request lines as
/// written (request line first, one empty line last). Changes to the lines are carried into a
/// retry of the same tunnel attempt.
using TztHttpProxyRequestEvent = std::function<void(TztObject* ASender, const std::string& AHost,
                                                    int APort, TztStringList& AHeader)>;
/// Raised after each response has been read, before it is judged: the response header lines
/// (status line first) and the decoded body.
using TztHttpProxyResponseEvent =
    std::function<void(TztObject* ASender, const std::string& AHost, int APort,
                       TztStringList& AHeader, TztStringList& ABody)>;

class TztHttpProxy : public TztTcpProxy {
public:
    explicit TztHttpProxy(TztComponent* AOwner = nullptr);
    ~TztHttpProxy() override;

    /// The version written in the request line.
    TztHttpVersion RequestVersion() const { return FRequestVersion; }
    void SetRequestVersion(TztHttpVersion AValue);
    /// For NTLM/Negotiate it may carry a domain before a backslash or a slash.
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue);
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue);
    /// atBasic: Basic credentials go into the very first request; atAutoDetect: none are sent
    /// until the proxy answers 407.
    TztAuthorizationType AuthorizationType() const { return FAuthorizationType; }
    void SetAuthorizationType(TztAuthorizationType AValue);
    /// The User-Agent value; empty: no such field.
    const std::string& UserAgent() const { return FUserAgent; }
    void SetUserAgent(const std::string& AValue);
    /// How many 407 answers one tunnel attempt answers with credentials; 0 or less: no limit.
    std::int32_t MaxAuthRetries() const { return FMaxAuthRetries; }
    void SetMaxAuthRetries(std::int32_t AValue);

    /// Tunnels to AServer:APort over the proxy's own connection; see OpenTunnelOn.
    void OpenTunnel(const std::string& AServer, int APort) override;
    /// Opens AConnection to the proxy (unless it is open to it already), asks for a tunnel to
    /// AServer:APort and returns AConnection, now carrying the tunnel: nothing of the proxy's
    /// answer is left unread on it. AConnection stays the caller's; the proxy uses it as its
    /// GetConnection for the duration of the call only. Waits (and pumps messages). Throws
    /// EztHttpProxyError for a refusal (401, 3xx other than 304 and 305, 4xx and 5xx, a 407
    /// beyond MaxAuthRetries or one no scheme can answer), EztSocketError for the transport,
    /// and the decoders' errors for a body that does not decode; the answer must be in within
    /// TimeOut of the request (else the time-out error), and a failed tunnel closes
    /// AConnection. A header that does not complete within 1,002 bytes, or a proxy that
    /// closes before it does, raises nothing and leaves StatusCode 0.
    TztTcpClientConnection& OpenTunnelOn(TztTcpClientConnection& AConnection,
                                         const std::string& AServer, int APort) override;
    /// The connection passed to OpenTunnelOn while that call runs, else the inherited one.
    TztTcpClientConnection& GetConnection() const override;

    /// The code of the last final response; 0 before one has been read completely.
    int StatusCode() const { return FStatusCode; }
    /// The reason phrase of the last response, trimmed.
    const std::string& StatusText() const { return FStatusText; }
    /// The version of the last response; RequestVersion until one has been read.
    TztHttpVersion ResponseVersion() const { return FResponseVersion; }
    /// The parsed fields of the last response.
    const TztHttpResponseHeader& ResponseHeader() const { return *FResponseHeader; }

    const TztHttpProxyRequestEvent& OnSendRequest() const { return FOnSendRequest; }
    void SetOnSendRequest(TztHttpProxyRequestEvent AValue) { FOnSendRequest = std::move(AValue); }
    const TztHttpProxyResponseEvent& OnReceiveResponse() const { return FOnReceiveResponse; }
    void SetOnReceiveResponse(TztHttpProxyResponseEvent AValue) {
        FOnReceiveResponse = std::move(AValue);
    }

protected:
    std::int32_t GetDefaultPort() const override { return 8080; }
    virtual void DoSendRequest(const std::string& AHost, int APort, TztStringList& AHeader);
    virtual void DoReceiveResponse(const std::string& AHost, int APort, TztStringList& AHeader,
                                   TztStringList& ABody);

private:
    struct TExchange;

    void Tunnel(TztTcpClientConnection* AConnection, const std::string& AServer, int APort);
    void Exchange(const std::string& AHost, int APort, const TztStringList& ARequest,
                  TztStringList& AResponse);
    /// One request and its answer; true when the tunnel stands.
    bool Pass(TExchange& AExchange);
    void SendRequest(TztStringList& ARequest);
    /// Reads the header byte by byte; the count of bytes read.
    std::int64_t ReadResponseHeader(TztStringList& AResponse);
    void ReadResponseBody(TztStringList& ABody);
    /// The length of a refusal's body that is not chunked, by the versions and Content-Length;
    /// -1: until the proxy closes.
    [[nodiscard]] std::int64_t BodyLength() const;
    [[nodiscard]] bool KeepConnection() const;
    /// Answers the challenges through the registry into the request's Proxy-Authorization;
    /// false when no scheme yields a value.
    bool Authorize(const TztStringList& AChallenges, TExchange& AExchange,
                   bool& AStartNewConnection);
    void ParseStatusLine(const TztByteArray& ABytes, std::int64_t AStart);
    /// AText with the password and the Basic token made from it masked.
    std::string WithoutCredentials(std::string AText) const;
    [[noreturn]] void RaiseProxyError(const TztStringList& AResponse,
                                      const TztStringList& ABody) const;
    template <typename T>
    void SetProperty(T& AField, const T& AValue);

    TztHttpVersion FRequestVersion = hvHttp1_0;
    std::string FUserName;
    std::string FPassword;
    TztAuthorizationType FAuthorizationType = atAutoDetect;
    std::string FUserAgent;
    std::int32_t FMaxAuthRetries = 5;
    TztHttpProxyRequestEvent FOnSendRequest;
    TztHttpProxyResponseEvent FOnReceiveResponse;

    std::unique_ptr<TztHttpRequestHeader> FRequestHeader;
    std::unique_ptr<TztHttpResponseHeader> FResponseHeader;
    std::string FTargetHost;
    int FTargetPort = 0;
    int FStatusCode = 0;
    std::string FStatusText;
    TztHttpVersion FResponseVersion = hvHttp1_0;
    std::string FLastServer;
    int FLastPort = 0;
    TztTcpClientConnection* FBorrowedConnection = nullptr;  // only during OpenTunnelOn
};

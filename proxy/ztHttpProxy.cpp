#include <ratewell/proxy/ztHttpProxy.h>

#include <ratewell/platform/ztWinSock.h>
#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/proxy/ztHttpAuth.h>
#include <ratewell/proxy/ztHttpHeader.h>
#include <ratewell/proxy/ztUriUtils.h>
#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztEncoder.h>
#include <ratewell/util/ztStreams.h>
#include <ratewell/util/ztStringsUtils.h>
#include <ratewell/util/ztUtils.h>
#include <ratewell/zlib/ztZLibStreams.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr const char* DefaultUserAgent = "Mozilla/4.0 (compatible; Vantorel)";
constexpr const char* ConnectMethod = "CONNECT";
constexpr const char* ProxyAuthorizationField = "Proxy-Authorization";

// The response header is read one byte per read, and at most this many reads after the first
// (1,002 bytes in all, interim 100 blocks included): a proxy cannot make the client collect an
// endless header, and no byte after the header leaves the connection.
constexpr int HeaderReadLimit = 1000;

// The body of a refusal is kept for its error, up to this many bytes as received and as
// decoded: past them the reading stops and the connection is closed, so a proxy cannot make
// the client collect a body without end (or a compressed bomb).
constexpr std::int64_t MaxResponseBodySize = 1 << 20;

// Errors that show a connection kept open from an earlier answer has gone meanwhile: it was
// aborted or reset under us (a send after the proxy's close comes back as a reset here), or it
// was already closed when the pass used it.
constexpr int DroppedConnectionCodes[] = {winsock::WSAECONNABORTED, winsock::WSAECONNRESET,
                                          winsock::WSAENOTSOCK};

bool IsDroppedConnection(int ACode) {
    return std::find(std::begin(DroppedConnectionCodes), std::end(DroppedConnectionCodes), ACode) !=
           std::end(DroppedConnectionCodes);
}

// Whether a Connection-style field value, a comma-separated list of options, holds AOption in
// any letter case.
bool HasConnectionOption(std::string_view AValue, std::string_view AOption) {
    const TztCharSet delimiters(", \t");
    const int count = CountWords(AValue, delimiters);
    for (int n = 1; n <= count; ++n) {
        if (SameText(WordAt(n, AValue, delimiters), AOption)) {
            return true;
        }
    }
    return false;
}

// "host:port" for the request line, the Host field and the URL of the authorization schemes.
// An IPv6 address goes in brackets, as an authority must write it; CR and LF become blanks, so
// a host name cannot add lines to the request.
std::string TargetAuthority(const std::string& AHost, int APort) {
    std::string host = AHost;
    std::replace_if(
        host.begin(), host.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        host = "[" + host + "]";
    }
    return host + ":" + IntToStr(APort);
}

// The start of the first CR LF CR LF at or after AStart, else of the first LF LF; -1 when
// neither is there. ALength is the terminator's length.
std::int64_t FindTerminator(const TztByteArray& ABytes, std::int64_t AStart, int& ALength) {
    const std::string_view text(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
    const auto start = static_cast<std::size_t>(AStart);
    std::size_t found = text.find("\r\n\r\n", start);
    ALength = 4;
    if (found == std::string_view::npos) {
        found = text.find("\n\n", start);
        ALength = 2;
    }
    return found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found);
}

// Clears the borrowed connection however the tunnel attempt ends.
class TBorrowedConnection {
public:
    TBorrowedConnection(TztTcpClientConnection*& AField, TztTcpClientConnection* AConnection)
        : FField(AField) {
        FField = AConnection;
    }
    ~TBorrowedConnection() { FField = nullptr; }
    TBorrowedConnection(const TBorrowedConnection&) = delete;
    TBorrowedConnection& operator=(const TBorrowedConnection&) = delete;

private:
    TztTcpClientConnection*& FField;
};

}  // namespace

// The state of one tunnel attempt, carried from pass to pass.
struct TztHttpProxy::TExchange {
    explicit TExchange(TztStringList& AResponse) : Response(AResponse) {}

    TztStringList Request;    // the working request lines, rebuilt by every pass
    TztStringList& Response;  // the header lines of the last answer
    TztStringList Body;       // the decoded body of the last answer
    TztUrlParser Url;         // "http://" target, for the authorization schemes
    bool CloseAfterPass = false;
    int AuthorizationCount = 0;
};

TztHttpProxy::TztHttpProxy(TztComponent* AOwner)
    : TztTcpProxy(AOwner),
      FUserAgent(DefaultUserAgent),
      FRequestHeader(std::make_unique<TztHttpRequestHeader>()),
      FResponseHeader(std::make_unique<TztHttpResponseHeader>()) {
    // A cleared request header asks for "Accept: */*"; the proxy's requests carry no such
    // field, so the object contributes no lines at all.
    FRequestHeader->SetAccept({});
}

TztHttpProxy::~TztHttpProxy() = default;

template <typename T>
void TztHttpProxy::SetProperty(T& AField, const T& AValue) {
    if (AValue != AField) {
        AField = AValue;
        DoChanged();
    }
}

void TztHttpProxy::SetRequestVersion(TztHttpVersion AValue) {
    SetProperty(FRequestVersion, AValue);
}

void TztHttpProxy::SetUserName(const std::string& AValue) {
    SetProperty(FUserName, AValue);
}

void TztHttpProxy::SetPassword(const std::string& AValue) {
    SetProperty(FPassword, AValue);
}

void TztHttpProxy::SetAuthorizationType(TztAuthorizationType AValue) {
    SetProperty(FAuthorizationType, AValue);
}

void TztHttpProxy::SetUserAgent(const std::string& AValue) {
    SetProperty(FUserAgent, AValue);
}

void TztHttpProxy::SetMaxAuthRetries(std::int32_t AValue) {
    SetProperty(FMaxAuthRetries, AValue);
}

void TztHttpProxy::OpenTunnel(const std::string& AServer, int APort) {
    Tunnel(nullptr, AServer, APort);
}

TztTcpClientConnection& TztHttpProxy::OpenTunnelOn(TztTcpClientConnection& AConnection,
                                                   const std::string& AServer, int APort) {
    Tunnel(&AConnection, AServer, APort);
    return AConnection;
}

TztTcpClientConnection& TztHttpProxy::GetConnection() const {
    if (FBorrowedConnection != nullptr) {
        return *FBorrowedConnection;
    }
    return TztTcpProxy::GetConnection();
}

void TztHttpProxy::Tunnel(TztTcpClientConnection* AConnection, const std::string& AServer,
                          int APort) {
    const TBorrowedConnection borrowed(FBorrowedConnection, AConnection);
    TztStringList request;
    TztStringList response;
    FRequestHeader->AssignHeader(request);
    Exchange(AServer, APort, request, response);
}

void TztHttpProxy::Exchange(const std::string& AHost, int APort, const TztStringList& ARequest,
                            TztStringList& AResponse) {
    FTargetHost = AHost;
    FTargetPort = APort;
    TExchange exchange(AResponse);
    exchange.Request.Assign(ARequest);
    exchange.Url.Parse("http://" + TargetAuthority(AHost, APort));
    if (FAuthorizationType == atBasic) {
        TztStringList challenges;
        challenges.Add("Basic");
        bool startNewConnection = false;  // there is no connection to leave yet
        Authorize(challenges, exchange, startNewConnection);
    }
    while (true) {
        bool done = false;
        {
            // A tunnel that failed closes its connection, whatever the answer allowed: nothing
            // is left to use it for, and what the proxy sends on it next is nobody's.
            const TztScopeFailure closeOnFailure([&] { Close(); });
            done = Pass(exchange);
        }
        if (exchange.CloseAfterPass) {
            Close();
        }
        if (done) {
            return;
        }
    }
}

bool TztHttpProxy::Pass(TExchange& AExchange) {
    // Whether the connection goes after this pass is decided by this pass's answer alone: a
    // connection-bound handshake (NTLM, Negotiate) needs the connection it began on kept.
    AExchange.CloseAfterPass = false;
    const bool wasActive = Active();
    try {
        SendRequest(AExchange.Request);
        DoSendRequest(FTargetHost, FTargetPort, AExchange.Request);
        TztTcpClientConnection& connection = GetConnection();
        // TimeOut bounds each silence, and the whole answer too: read a byte at a time, a
        // header that trickles in would otherwise take up to a thousand time-outs, a body
        // as many as its length.
        const TztDeadlineScope deadline(connection, connection.TimeOut());
        const std::int64_t headerBytes = ReadResponseHeader(AExchange.Response);
        // A kept connection that the proxy closed meanwhile ends without a single byte of
        // answer: the request goes again over a new one.
        if (wasActive && headerBytes == 0 && connection.IsPeerClosed()) {
            Close();
            return false;
        }
        ReadResponseBody(AExchange.Body);
        // The connection stays open while the body is read, so that a proxy that sends its
        // answer and closes at once is still heard to the end.
        CloseIfPeerClosed(connection);
        DoReceiveResponse(FTargetHost, FTargetPort, AExchange.Response, AExchange.Body);
    } catch (const EztSocketError& e) {
        if (wasActive && IsDroppedConnection(e.ErrorCode())) {
            Close();
            return false;
        }
        throw;
    }
    if (!KeepConnection()) {
        AExchange.CloseAfterPass = true;
    }
    const int status = FStatusCode;
    if ((status >= 300 && status <= 399 && status != 304 && status != 305) || status == 401) {
        RaiseProxyError(AExchange.Response, AExchange.Body);
    }
    if (status == 407) {
        ++AExchange.AuthorizationCount;
        if (FMaxAuthRetries > 0 && AExchange.AuthorizationCount > FMaxAuthRetries) {
            RaiseProxyError(AExchange.Response, AExchange.Body);
        }
        bool startNewConnection = false;
        if (!Authorize(FResponseHeader->ProxyAuthenticate(), AExchange, startNewConnection)) {
            RaiseProxyError(AExchange.Response, AExchange.Body);
        }
        if (AExchange.AuthorizationCount == 1 && startNewConnection) {
            AExchange.CloseAfterPass = true;
        }
        return false;
    }
    if (status >= 400) {
        RaiseProxyError(AExchange.Response, AExchange.Body);
    }
    // Every other answer (below 300, interim and unfinished ones included, 304 and 305) lets
    // the tunnel stand.
    AExchange.CloseAfterPass = false;
    return true;
}

void TztHttpProxy::SendRequest(TztStringList& ARequest) {
    if (Server() != FLastServer || Port() != FLastPort) {
        Close();
    }
    FLastServer = Server();
    FLastPort = Port();
    Open();

    const std::string target = TargetAuthority(FTargetHost, FTargetPort);
    TztHttpUtils::RemoveRequestLine(ARequest);
    TztHttpUtils::RemoveTrailingEmptyLines(ARequest);
    ARequest.Insert(0, std::string(ConnectMethod) + " " + target + " " +
                           std::string(HttpVersionTexts[FRequestVersion]));
    TztHeaderFieldList fields;
    fields.Parse(0, ARequest);
    fields.RemoveField("Host");
    fields.AddField("Host", target);
    fields.AddFieldIfAbsent("User-Agent", FUserAgent);
    fields.AddFieldIfAbsent("Proxy-Connection", "Keep-Alive");
    fields.AddFieldIfAbsent("Connection", "Keep-Alive");
    fields.RemoveField("Content-Length");
    fields.RemoveField("Content-Type");
    ARequest.Add({});
    // One write: the whole request, each line ended by CR LF, the last one empty.
    GetConnection().WriteString(ARequest.Text(), "us-ascii");
}

void TztHttpProxy::ParseStatusLine(const TztByteArray& ABytes, std::int64_t AStart) {
    std::int64_t index = AStart;
    FResponseVersion = TztHttpUtils::ParseHttpVersion(ABytes, index, FRequestVersion);
    ++index;
    FStatusCode = TztHttpUtils::ParseStatusCode(ABytes, index);
    ++index;
    FStatusText = TztHttpUtils::ParseStatusText(ABytes, index);
}

std::int64_t TztHttpProxy::ReadResponseHeader(TztStringList& AResponse) {
    FStatusCode = 0;
    FStatusText.clear();
    FResponseVersion = FRequestVersion;
    TztTcpClientConnection& connection = GetConnection();
    connection.SetReadToEnd(false);
    const std::int64_t transferLimit = connection.TransferLimit();
    connection.SetTransferLimit(1);
    connection.SetKeepOpenOnPeerClose(true);
    const auto restore = [&] {
        connection.SetKeepOpenOnPeerClose(false);
        connection.SetTransferLimit(transferLimit);
    };
    TztMemoryStream data;
    std::int64_t headerStart = 0;
    std::int64_t headerEnd = -1;  // just after the terminator of the block last parsed
    {
        const TztScopeFailure closeIfPeerClosed([&] { CloseIfPeerClosed(connection); });
        const TztScopeExit restoreConnection([&] { restore(); });
        int reads = 0;
        while (true) {
            // With a transfer limit of 1 every read takes exactly one byte.
            connection.InitProgress(0, 0);
            connection.ReadData(&data);
            const TztByteArray& bytes = data.Bytes();
            while (true) {
                int length = 0;
                const std::int64_t found = FindTerminator(bytes, headerStart, length);
                if (found < 0 || found == headerStart) {
                    break;
                }
                ParseStatusLine(bytes, headerStart);
                headerEnd = found + length;
                if (FStatusCode != 100) {
                    break;
                }
                // An interim block: the final answer follows it.
                headerStart = headerEnd;
                headerEnd = -1;
            }
            if (reads > HeaderReadLimit) {
                break;
            }
            ++reads;
            if (FStatusCode != 0 && FStatusCode != 100) {
                break;
            }
            if (connection.EndOfData() || !connection.Active() || connection.Aborted()) {
                break;
            }
        }
    }
    const std::int64_t size = data.Size();
    const std::int64_t end = headerEnd >= 0 ? headerEnd : size;
    data.SetPosition(headerStart);
    TztHttpUtils::ReadHeaderLines(data, end - headerStart, AResponse);
    FResponseHeader->ParseHeader(AResponse);
    return size;
}

std::int64_t TztHttpProxy::BodyLength() const {
    const std::string& contentLength = FResponseHeader->ContentLength();
    if (contentLength.empty() && (FRequestVersion == hvHttp1_0 || FResponseVersion == hvHttp1_0)) {
        return -1;
    }
    if (contentLength.empty() && (FStatusCode & 200) == 200) {
        return -1;
    }
    return std::max<std::int64_t>(TryStrToInt64(Trim(contentLength)).value_or(0), 0);
}

void TztHttpProxy::ReadResponseBody(TztStringList& ABody) {
    ABody.Clear();
    // An answer that lets the tunnel stand (below 300) has no body: what follows its header is
    // the tunnelled protocol, whatever the fields say; so has 304.
    if (FStatusCode < 300 || FStatusCode == 304) {
        return;
    }
    TztTcpClientConnection& connection = GetConnection();
    TztMemoryStream data;
    std::unique_ptr<TztGZipInflateStream> gzip;
    TztStream* target = &data;
    if (LowerCase(FResponseHeader->ContentEncoding()).find("gzip") != std::string::npos) {
        gzip = std::make_unique<TztGZipInflateStream>(data);
        target = gzip.get();
    }
    const bool chunked = SameText(FResponseHeader->TransferEncoding(), "chunked");
    const std::int64_t length = chunked ? -1 : BodyLength();
    // Reads stop at the body's end (anything after it is not this answer's) or at the bound,
    // whichever comes first.
    const std::int64_t limit =
        length >= 0 ? std::min(length, MaxResponseBodySize) : MaxResponseBodySize + 1;
    const std::int64_t transferLimit = connection.TransferLimit();
    connection.SetTransferLimit(limit);
    connection.InitProgress(0, 0);
    const auto bounded = [&] {
        return connection.ProgressBytes() > MaxResponseBodySize ||
               data.Size() > MaxResponseBodySize;
    };
    {
        const TztScopeExit restoreLimit([&] { connection.SetTransferLimit(transferLimit); });
        if (chunked) {
            TztChunkedStream decoder(*target);
            while (connection.Active() && !decoder.Finished() && !bounded()) {
                connection.ReadData(&decoder);
            }
        } else if (length >= 0) {
            while (connection.Active() && connection.ProgressBytes() < limit && !bounded()) {
                connection.ReadData(target);
            }
        } else if (connection.Active()) {
            connection.SetReadToEnd(true);
            const TztScopeExit readToEndOff([&] { connection.SetReadToEnd(false); });
            connection.ReadData(target);
        }
    }
    // A body cut at the bound leaves the rest on the connection: it cannot carry another
    // request.
    if ((bounded() || (length > MaxResponseBodySize)) && connection.Active()) {
        connection.Close(false);
    }
    gzip.reset();
    data.SetPosition(0);
    if (data.Size() > MaxResponseBodySize) {
        data.SetSize(MaxResponseBodySize);
    }
    LoadFromStream(data, ABody, FResponseHeader->CharSet());
}

// A "close" option in Connection or in Proxy-Connection ends the connection after this answer,
// whatever the versions: the proxy says it will close. Otherwise HTTP/1.1 on both sides keeps
// it, and an HTTP/1.0 one is kept only on the proxy's "Proxy-Connection: Keep-Alive".
bool TztHttpProxy::KeepConnection() const {
    const std::string& proxyConnection = FResponseHeader->ProxyConnection();
    if (HasConnectionOption(FResponseHeader->Connection(), "close") ||
        HasConnectionOption(proxyConnection, "close")) {
        return false;
    }
    if (FRequestVersion == hvHttp1_1 && FResponseVersion == hvHttp1_1) {
        return true;
    }
    return SameText(proxyConnection, "Keep-Alive");
}

bool TztHttpProxy::Authorize(const TztStringList& AChallenges, TExchange& AExchange,
                             bool& AStartNewConnection) {
    std::string value;
    if (!TztHttpAuthorization::Authorize(AExchange.Url, ConnectMethod, FUserName, FPassword,
                                         AChallenges, this, AStartNewConnection, value)) {
        return false;
    }
    TztHttpUtils::SetHeaderField(ProxyAuthorizationField, value, AExchange.Request);
    return true;
}

// A proxy may quote the credentials it was sent: neither the password nor the Basic token
// that carries it reaches the error.
std::string TztHttpProxy::WithoutCredentials(std::string AText) const {
    if (FPassword.empty()) {
        return AText;
    }
    const std::string token = TztEncoder::EncodeText(
        FUserName.empty() ? FPassword : FUserName + ":" + FPassword, cmBase64);
    return MaskSecret(MaskSecret(std::move(AText), token), FPassword);
}

void TztHttpProxy::RaiseProxyError(const TztStringList& AResponse,
                                   const TztStringList& ABody) const {
    throw EztHttpProxyError(
        WithoutCredentials(AResponse.Count() > 0 ? AResponse[0] : std::string()), FStatusCode,
        WithoutCredentials(ABody.Text()));
}

void TztHttpProxy::DoSendRequest(const std::string& AHost, int APort, TztStringList& AHeader) {
    if (FOnSendRequest) {
        FOnSendRequest(this, AHost, APort, AHeader);
    }
}

void TztHttpProxy::DoReceiveResponse(const std::string& AHost, int APort, TztStringList& AHeader,
                                     TztStringList& ABody) {
    if (FOnReceiveResponse) {
        FOnReceiveResponse(this, AHost, APort, AHeader, ABody);
    }
}

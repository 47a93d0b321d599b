/*
 * Runs one TCP connection for a client component, reached directly, through a SOCKS firewall or
 * through a proxy's tunnel. Open goes through InternalOpen to OpenConnection, which builds a
 * stream and hands it to the connection; then the keep-alive timer starts and OnOpen is raised.
 * Close stops the timer first, closes the connection and raises OnClose. GetConnection decides
 * where state lives: with a proxy assigned, Active and settings such as TimeOut refer to the
 * proxy's connection, not to the client's own.
 */
#include <ratewell/client/ztTcpClient.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztWinSock2.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/util/ztUtils.h>

namespace {

constexpr std::uintptr_t KeepAliveTimerId = 1;

}  // namespace

void RaiseTcpClientError(const std::string& AMessage, int ACode) {
    throw EztTcpClientError(AMessage, ACode);
}

TztTcpClient::TztTcpClient(TztComponent* AOwner) : TztComponent(AOwner) {
    WinSockStartup();
    FFirewallSettings = std::make_unique<TztFirewallSettings>();
    FFirewallSettings->SetOnChanged([this](TztObject*) { DoChanged(); });
    // These setters reach GetConnection, which creates the client's own connection here, as no
    // proxy is set yet. Called from a constructor, the virtual ones run this class's versions even
    // while a descendant is being built.
    SetBatchSize(8192);
    SetTimeOut(60000);
    SetUseIpV6(false);
    SetBitsPerSec(0);
}

TztTcpClient::~TztTcpClient() {
    try {
        // The descendants' parts are already destroyed, so this runs this class's own
        // InternalClose and DoClose; a descendant that wants a goodbye must send it from its own
        // destructor. An exception leaving a destructor would end the program, hence the catch.
        Close();
    } catch (...) {
    }
    DoDestroy();
    if (FKeepAliveWindow != 0) {
        ReleaseMessageWindow(FKeepAliveWindow);
    }
    if (FProxyComponent != nullptr) {
        RemoveFreeNotification(FProxyComponent);
    }
    // The connection is freed before WinSockCleanup, because its socket depends on the library.
    FConnection.reset();
    FFirewallSettings.reset();
    WinSockCleanup();
}

void TztTcpClient::SetServer(const std::string& AValue) {
    if (AValue != FServer) {
        FServer = AValue;
        DoChanged();
    }
}

void TztTcpClient::SetPort(std::int32_t AValue) {
    // The comparison is with the effective port. Where the default is 21 and no port is set,
    // SetPort(21) stores nothing and raises nothing, and the port goes on following
    // GetDefaultPort.
    if (AValue != Port()) {
        FPort = AValue;
        DoChanged();
    }
}

// ASet writes to whatever GetConnection returns. With a proxy assigned, the change lands in the
// proxy's connection, where other users of that proxy see it too.
template <typename T, typename TSet>
void TztTcpClient::StoreInConnection(const T& ACurrent, const T& AValue, TSet ASet) {
    if (AValue != ACurrent) {
        ASet(GetConnection(), AValue);
        DoChanged();
    }
}

void TztTcpClient::SetLocalBinding(const std::string& AValue) {
    StoreInConnection(LocalBinding(), AValue, [](TztTcpClientConnection& c, const std::string& v) {
        c.SetLocalBinding(v);
    });
}

void TztTcpClient::SetBatchSize(std::int32_t AValue) {
    StoreInConnection(BatchSize(), AValue,
                      [](TztTcpClientConnection& c, std::int32_t v) { c.SetBatchSize(v); });
}

void TztTcpClient::SetTimeOut(std::int32_t AValue) {
    StoreInConnection(TimeOut(), AValue,
                      [](TztTcpClientConnection& c, std::int32_t v) { c.SetTimeOut(v); });
}

void TztTcpClient::SetBitsPerSec(std::int64_t AValue) {
    StoreInConnection(BitsPerSec(), AValue,
                      [](TztTcpClientConnection& c, std::int64_t v) { c.SetBitsPerSec(v); });
}

void TztTcpClient::SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup) {
    GetConnection().SetBandwidthGroup(std::move(AGroup));
}

void TztTcpClient::SetUseIpV6(bool AValue) {
    StoreInConnection(UseIpV6(), AValue,
                      [](TztTcpClientConnection& c, bool v) { c.SetUseIpV6(v); });
}

void TztTcpClient::SetKeepAlive(std::int32_t AValue) {
    if (AValue != FKeepAlive) {
        // The timer is not touched here: a running one keeps its old period until its next tick,
        // when the restart reads the new value.
        FKeepAlive = AValue;
        DoChanged();
    }
}

void TztTcpClient::SetFirewallSettings(const TztFirewallSettings& AValue) {
    FFirewallSettings->Assign(AValue);  // raises OnChanged through the settings when it changed
}

void TztTcpClient::SetProxy(TztTcpProxy* AValue) {
    if (AValue == FProxy) {
        return;
    }
    if (FProxyComponent != nullptr) {
        RemoveFreeNotification(FProxyComponent);
    }
    FProxy = AValue;
    FProxyComponent = AValue;
    if (FProxyComponent != nullptr) {
        FreeNotification(FProxyComponent);
    }
    DoChanged();
}

void TztTcpClient::SetConnectTimeOut(std::int32_t AValue) {
    StoreInConnection(ConnectTimeOut(), AValue,
                      [](TztTcpClientConnection& c, std::int32_t v) { c.SetConnectTimeOut(v); });
}

void TztTcpClient::SetDisableGuiProcessing(bool AValue) {
    StoreInConnection(DisableGuiProcessing(), AValue,
                      [](TztTcpClientConnection& c, bool v) { c.SetDisableGuiProcessing(v); });
}

void TztTcpClient::Open() {
    if (Active()) {
        return;
    }
    // The error of the open is the one the caller hears of: errors of the clean-up are
    // dropped, and no goodbye is sent over a connection that never came up.
    const TztScopeFailure closeQuietly([this] {
        FSuppressLogout = true;
        const TztScopeExit allowLogout([this] { FSuppressLogout = false; });
        try {
            StopKeepAlive();
        } catch (const EztSocketError&) {
        }
        InternalClose(false);
    });
    // The guard above covers all three steps, so an exception from an OnOpen handler closes the
    // client as well. It calls InternalClose rather than Close, so OnClose is not raised for an
    // open that failed.
    InternalOpen();
    StartKeepAlive();
    DoOpen();
}

void TztTcpClient::Close() {
    StopKeepAlive();
    // Active has to be read before closing, as it would be false afterwards. If InternalClose
    // throws, OnClose is not raised.
    const bool wasActive = Active();
    InternalClose(true);
    if (wasActive) {
        DoClose();
    }
}

void TztTcpClient::CheckConnected() const {
    if (!Active()) {
        RaiseSocketError(ztConnectionNotActive);
    }
}

TztTcpClientConnection& TztTcpClient::GetConnection() const {
    // The proxy is asked on each call, so a reference obtained earlier may name a different
    // connection once the proxy is changed or destroyed.
    if (TztTcpProxy* proxy = Proxy()) {
        return proxy->GetConnection();
    }
    if (!FConnection) {
        FConnection = std::make_unique<TztTcpClientConnection>();
    }
    return *FConnection;
}

std::unique_ptr<TztNetworkStream> TztTcpClient::CreateNetworkStream() {
    return std::make_unique<TztNetworkStream>();
}

std::unique_ptr<TztSocksNetworkStream> TztTcpClient::CreateSocksStream(
    std::unique_ptr<TztNetworkStream> AStream, const std::string& AHost, int APort) {
    std::unique_ptr<TztSocksNetworkStream> socks;
    switch (FFirewallSettings->FirewallType()) {
        case ftSocks4:
            socks = std::make_unique<TztSocks4NetworkStream>(std::move(AStream));
            break;
        case ftSocks5:
            socks = std::make_unique<TztSocks5NetworkStream>(std::move(AStream));
            break;
        case ftSocks4a:
            socks = std::make_unique<TztSocks4aNetworkStream>(std::move(AStream));
            break;
        default:
            // This call never returns, so socks cannot be null below.
            RaiseTcpClientError("Unsupported firewall type", ztUnsupportedFirewallType);
    }
    socks->SetDestinationPort(APort);
    socks->SetUserName(FFirewallSettings->UserName());
    socks->SetPassword(FFirewallSettings->Password());
    // With NeedResolveIP true the host text is passed on unresolved; with false the lookup happens
    // here and can fail before any connection to the firewall is tried.
    socks->SetDestinationHost(
        FFirewallSettings->NeedResolveIP() ? AHost : TztHostResolver::Resolve(AHost, UseIpV6()));
    // Names that cannot be sent are refused before the firewall is even connected.
    socks->CheckRequest();
    return socks;
}

void TztTcpClient::OpenConnection(const std::string& AServer, int APort) {
    if (TztTcpProxy* proxy = Proxy()) {
        // The tunnel must be up before the stream is replaced, since OpenOverTunnel connects
        // nothing itself and runs over the link the proxy has opened.
        proxy->OpenTunnel(AServer, APort);
        // The client's own kind of stream runs inside the tunnel; it takes over the addresses
        // of the stream the proxy used.
        TztTcpClientConnection& connection = GetConnection();
        connection.SetNetworkStream(CreateNetworkStream());
        connection.OpenOverTunnel();
        return;
    }
    TztTcpClientConnection& connection = GetConnection();
    // The old stream goes first, so that nothing of an earlier connection is carried over.
    connection.SetNetworkStream(nullptr);
    if (!FFirewallSettings->Server().empty()) {
        // The socket connects to the firewall's address and port, while AServer and APort travel
        // inside the SOCKS stream as the destination.
        connection.SetNetworkStream(CreateSocksStream(CreateNetworkStream(), AServer, APort));
        const std::string firewall =
            TztHostResolver::Resolve(FFirewallSettings->Server(), UseIpV6());
        connection.Open(firewall, FFirewallSettings->Port());
        return;
    }
    connection.SetNetworkStream(CreateNetworkStream());
    connection.Open(TztHostResolver::Resolve(AServer, UseIpV6()), APort);
}

void TztTcpClient::InternalOpen() {
    if (BatchSize() <= 0) {
        RaiseSocketError(ztInvalidBatchSize);
    }
    OpenConnection(Server(), Port());
}

void TztTcpClient::InternalClose(bool ANotifyPeer) {
    TztTcpClientConnection& connection = GetConnection();
    // With a proxy assigned this aborts and closes the proxy's connection, because that is the one
    // in use.
    connection.Abort();
    connection.Close(ANotifyPeer);
}

void TztTcpClient::DoChanged() {
    if (FOnChanged) {
        FOnChanged(this);
    }
}

void TztTcpClient::DoOpen() {
    if (FOnOpen) {
        FOnOpen(this);
    }
}

void TztTcpClient::DoClose() {
    if (FOnClose) {
        FOnClose(this);
    }
}

// Only the pointer is compared: the component that goes may be half destroyed.
void TztTcpClient::Notification(TztComponent* AComponent, TztOperation AOperation) {
    TztComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent != nullptr && AComponent == FProxyComponent) {
        // From here on GetConnection falls back to the client's own connection, with that
        // connection's own settings.
        FProxy = nullptr;
        FProxyComponent = nullptr;
    }
}

void TztTcpClient::StartKeepAlive() {
    // The mutex is not recursive, so StartKeepAlive and StopKeepAlive must not call each other
    // while holding it.
    const std::lock_guard lock(FKeepAliveLock);
    if (FKeepAlive <= 0) {
        return;
    }
    // The window is created once and reused by later starts; stopping only kills the timer, and
    // the destructor releases the window.
    if (FKeepAliveWindow == 0) {
        FKeepAliveWindow =
            AllocateMessageWindow([this](const TztMessage& AMessage) { KeepAliveTick(AMessage); });
        if (FKeepAliveWindow == 0) {
            RaiseSocketError(LastSystemError());
        }
    }
    if (!winapi::SetTimer(FKeepAliveWindow, KeepAliveTimerId,
                          static_cast<std::uint32_t>(FKeepAlive))) {
        RaiseSocketError(LastSystemError());
    }
    FKeepAliveRunning = true;
}

void TztTcpClient::StopKeepAlive() {
    const std::lock_guard lock(FKeepAliveLock);
    if (FKeepAliveWindow != 0 && FKeepAliveRunning) {
        winapi::KillTimer(FKeepAliveWindow, KeepAliveTimerId);
        FKeepAliveRunning = false;
    }
}

// A tick may arrive inside any wait of the thread, also one of this client's own operations.
// A failing keep-alive never reaches the user; the period restarts after each tick, and the
// timer stays stopped once the connection has gone (a keep-alive over a closed connection
// would only fail again and again).
void TztTcpClient::KeepAliveTick(const TztMessage& AMessage) {
    if (AMessage.Message != WM_TIMER) {
        return;
    }
    // The timer is stopped before the action because DoKeepAlive may itself wait and dispatch
    // messages, and another tick would then start a second keep-alive inside the first. The lock
    // is free again by then, so the action may call Close.
    StopKeepAlive();
    try {
        DoKeepAlive();
    } catch (...) {
    }
    // The period counts from the end of the action: with KeepAlive at 30000 and an action of 2
    // seconds, ticks come about 32 seconds apart. If the restart fails, the connection stays open
    // without keep-alive.
    if (Active()) {
        try {
            StartKeepAlive();
        } catch (const EztSocketError&) {
        }
    }
}

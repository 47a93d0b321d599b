// ztTcpClient: the TCP client component at the base of every client of the pack, and the
// abstract proxy component. A client holds the persisted connection settings (most of them in
// its connection), opens one TCP connection directly, through a SOCKS firewall or through a
// proxy's tunnel, and runs an optional keep-alive timer on a hidden message window.
#pragma once

#include <ratewell/client/ztFirewallUtils.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/rtl/ztComponent.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TztSocksNetworkStream;
class TztTcpProxy;

/// A failure of a client: an unsupported setting, or (for the command client) a rejected
/// reply whose code is the server's.
class EztTcpClientError : public EztSocketError {
public:
    using EztSocketError::EztSocketError;
};

/// The code of EztTcpClientError "Unsupported firewall type".
inline constexpr int ztUnsupportedFirewallType = -101;

/// Throws EztTcpClientError(AMessage, ACode).
[[noreturn]] void RaiseTcpClientError(const std::string& AMessage, int ACode);

/// A TCP client component: connection settings, one connection, events on opening and closing.
class TztTcpClient : public TztComponent {
public:
    /// Starts the socket library; throws EztSocketError when it refuses.
    explicit TztTcpClient(TztComponent* AOwner = nullptr);
    /// Closes (errors are dropped) and cleans the socket library up.
    ~TztTcpClient() override;

    /// Host name or address to connect to.
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    /// GetDefaultPort until a port is set.
    std::int32_t Port() const { return FPort.value_or(GetDefaultPort()); }
    void SetPort(std::int32_t AValue);
    /// Local address bound before connecting; empty: the system's choice.
    const std::string& LocalBinding() const { return GetConnection().LocalBinding(); }
    void SetLocalBinding(const std::string& AValue);
    /// Bytes one socket call moves at most.
    virtual std::int32_t BatchSize() const { return GetConnection().BatchSize(); }
    virtual void SetBatchSize(std::int32_t AValue);
    /// Milliseconds every socket wait may last; a connection's handshake (SOCKS, TLS) must
    /// also end within them of its start.
    std::int32_t TimeOut() const { return GetConnection().TimeOut(); }
    void SetTimeOut(std::int32_t AValue);
    /// The throttling rate in bits per second; 0: unlimited. A change reaches every
    /// connection of the client within one pause, a running transfer's too.
    std::int64_t BitsPerSec() const { return GetConnection().BitsPerSec(); }
    virtual void SetBitsPerSec(std::int64_t AValue);
    /// The group whose common cap the client's connections share (none by default); not
    /// persisted. A change reaches a running transfer too.
    const std::shared_ptr<TztBandwidthGroup>& BandwidthGroup() const {
        return GetConnection().BandwidthGroup();
    }
    virtual void SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup);
    /// Resolves and connects over IPv6 instead of IPv4.
    bool UseIpV6() const { return GetConnection().UseIpV6(); }
    void SetUseIpV6(bool AValue);
    /// Milliseconds between keep-alive ticks while open; 0 or less: none.
    std::int32_t KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(std::int32_t AValue);
    /// The SOCKS firewall; its changes are this client's changes.
    TztFirewallSettings& FirewallSettings() const { return *FFirewallSettings; }
    /// Copies AValue's values.
    void SetFirewallSettings(const TztFirewallSettings& AValue);
    /// The proxy component to tunnel through, not owned; forgotten when that component goes.
    virtual TztTcpProxy* Proxy() const { return FProxy; }
    void SetProxy(TztTcpProxy* AValue);
    /// Milliseconds the connect wait may last; 0: TimeOut.
    std::int32_t ConnectTimeOut() const { return GetConnection().ConnectTimeOut(); }
    void SetConnectTimeOut(std::int32_t AValue);
    /// Waits do not dispatch window messages.
    bool DisableGuiProcessing() const { return GetConnection().DisableGuiProcessing(); }
    void SetDisableGuiProcessing(bool AValue);

    /// Opens the connection (nothing when already active) and raises OnOpen. On failure the
    /// client is closed again without a goodbye and the failure propagates.
    void Open();
    /// Stops the keep-alive timer, closes, and raises OnClose when the client was active.
    void Close();
    /// The connection is open.
    bool Active() const { return GetConnection().Active(); }
    /// Throws EztSocketError -6 "The connection to the server is not active" when not Active.
    void CheckConnected() const;
    /// The proxy's connection when a proxy is assigned, else the client's own.
    virtual TztTcpClientConnection& GetConnection() const;
    /// A new stream for the connection: a plain stream here.
    virtual std::unique_ptr<TztNetworkStream> CreateNetworkStream();
    /// AStream wrapped in the SOCKS stream of FirewallSettings, aimed at AHost:APort (resolved
    /// here when NeedResolveIP is false). Throws EztTcpClientError -101 for an unknown
    /// FirewallType and EztSocksFirewallError for credentials or a host that cannot be sent.
    std::unique_ptr<TztSocksNetworkStream> CreateSocksStream(
        std::unique_ptr<TztNetworkStream> AStream, const std::string& AHost, int APort);

    /// Raised after a persisted setting changed.
    const TztNotifyEvent& OnChanged() const { return FOnChanged; }
    void SetOnChanged(TztNotifyEvent AValue) { FOnChanged = std::move(AValue); }
    /// Raised once Open has connected (and, in descendants, logged in).
    const TztNotifyEvent& OnOpen() const { return FOnOpen; }
    void SetOnOpen(TztNotifyEvent AValue) { FOnOpen = std::move(AValue); }
    /// Raised by Close when the client was active.
    const TztNotifyEvent& OnClose() const { return FOnClose; }
    void SetOnClose(TztNotifyEvent AValue) { FOnClose = std::move(AValue); }

protected:
    /// The port used while none is set: 0 here, the protocol's own in descendants.
    virtual std::int32_t GetDefaultPort() const { return 0; }
    /// Connects to AServer:APort through the proxy's tunnel, the SOCKS firewall, or directly.
    virtual void OpenConnection(const std::string& AServer, int APort);
    /// Throws EztSocketError -4 for a BatchSize below 1; else OpenConnection(Server, Port).
    virtual void InternalOpen();
    /// Aborts the connection's waits and closes it; ANotifyPeer: a polite close, the TLS
    /// close_notify included.
    virtual void InternalClose(bool ANotifyPeer);
    /// Clean-up hook run by this class's destructor after Close; subclasses clean up in their
    /// own destructors, which run first.
    virtual void DoDestroy() {}
    /// The keep-alive action, run on each tick; whatever it throws is dropped.
    virtual void DoKeepAlive() {}
    /// Raises OnChanged when it is assigned.
    virtual void DoChanged();
    /// Raises OnOpen when it is assigned.
    virtual void DoOpen();
    /// Raises OnClose when it is assigned.
    virtual void DoClose();
    void Notification(TztComponent* AComponent, TztOperation AOperation) override;

    /// Set while closing must skip the subclasses' polite goodbye.
    bool SuppressLogout() const { return FSuppressLogout; }
    void SetSuppressLogout(bool AValue) { FSuppressLogout = AValue; }
    /// Starts the timer when KeepAlive is positive; throws EztSocketError when it cannot.
    void StartKeepAlive();
    /// Stops the keep-alive timer when it runs.
    void StopKeepAlive();

private:
    template <typename T, typename TSet>
    void StoreInConnection(const T& ACurrent, const T& AValue, TSet ASet);
    void KeepAliveTick(const TztMessage& AMessage);

    std::string FServer;
    std::optional<std::int32_t> FPort;  // none: the default port
    std::int32_t FKeepAlive = 0;
    std::unique_ptr<TztFirewallSettings> FFirewallSettings;
    TztTcpProxy* FProxy = nullptr;
    TztComponent* FProxyComponent = nullptr;  // the same object, compared when components go
    TztNotifyEvent FOnChanged;
    TztNotifyEvent FOnOpen;
    TztNotifyEvent FOnClose;
    mutable std::unique_ptr<TztTcpClientConnection> FConnection;  // created on first use
    bool FSuppressLogout = false;
    TztWindowHandle FKeepAliveWindow = 0;  // none until first needed
    std::mutex FKeepAliveLock;             // guards the window and the running flag
    bool FKeepAliveRunning = false;
};

/// A client that can open a tunnel to a target through itself.
class TztTcpProxy : public TztTcpClient {
public:
    using TztTcpClient::TztTcpClient;

    /// Establishes, over the proxy's own connection, a tunnel to AServer:APort; afterwards
    /// GetConnection is Active and every byte written to it reaches the target.
    virtual void OpenTunnel(const std::string& AServer, int APort) = 0;
    /// The same over AConnection, which this call opens to the proxy (the proxy uses it as its
    /// GetConnection meanwhile); returns the connection used.
    virtual TztTcpClientConnection& OpenTunnelOn(TztTcpClientConnection& AConnection,
                                                 const std::string& AServer, int APort) = 0;
};

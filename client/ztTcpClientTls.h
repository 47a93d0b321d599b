// ztTcpClientTls: the TCP client with TLS. It holds the TLS settings and the two certificate
// events, starts a connection in TLS when the mode asks for implicit TLS, switches an open plain
// connection to TLS on request (explicit TLS), and builds the TLS streams of its connections
// with its settings.
#pragma once

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/tls/ztCertificateStore.h>
#include <ratewell/tls/ztSspiTls.h>
#include <ratewell/tls/ztTlsSettings.h>
#include <ratewell/tls/ztTlsStream.h>

#include <cstdint>
#include <memory>
#include <string>

/// When and how a client uses TLS.
enum TztClientTlsMode : std::uint8_t {
    ctNone,       ///< no TLS
    ctAutomatic,  ///< implicit TLS on a port other than the default one, explicit TLS on it
    ctImplicit,   ///< TLS from the first byte
    ctExplicit    ///< a plain connection, switched to TLS by the protocol's own command
};

/// A TCP client that can run its connection over TLS, implicitly or switched by StartTls,
/// with its TLS settings (TztTlsSettingsHolder: a change raises OnChanged) and certificate
/// events.
class TztTcpClientTls : public TztTcpClient, public TztTlsSettingsHolder {
public:
    using TztTcpClient::TztTcpClient;

    /// A new stream for the connection: a TLS stream for implicit TLS, else the plain one.
    std::unique_ptr<TztNetworkStream> CreateNetworkStream() override;

    /// When and how the connection uses TLS; ctNone by default.
    TztClientTlsMode UseTLS() const { return FUseTLS; }
    /// Virtual, so that descendants react to a change of mode.
    virtual void SetUseTLS(TztClientTlsMode AValue);

    /// A new TLS stream with this client's settings, aimed at Server, whose certificate
    /// requests and verdicts go through this client's events.
    std::unique_ptr<TztTlsNetworkStream> CreateTlsStream();
    /// Gives AStream (a TLS stream of any kind) this client's settings, Server as its target
    /// and this client's certificate events.
    void ConfigureTlsStream(TztTlsNetworkStream& AStream);
    /// Runs StartTls when the mode asks for explicit TLS; tells whether it ran.
    bool StartTlsIfRequired();
    /// Switches the open connection to TLS (a client with ctNone becomes ctExplicit). When
    /// the handshake fails the client is closed without a goodbye and the failure propagates.
    virtual void StartTls();

    /// Raised when the server asks for a client certificate; the handler supplies one.
    const TztGetCertificateEvent& OnGetCertificate() const { return FOnGetCertificate; }
    void SetOnGetCertificate(TztGetCertificateEvent AValue) {
        FOnGetCertificate = std::move(AValue);
    }
    /// Raised with the verdict on the server's certificate; the handler may overrule it.
    const TztVerifyPeerEvent& OnVerifyServer() const { return FOnVerifyServer; }
    void SetOnVerifyServer(TztVerifyPeerEvent AValue) { FOnVerifyServer = std::move(AValue); }

protected:
    /// Raises OnGetCertificate when it is assigned.
    virtual void DoGetCertificate(TztCertificate*& ACertificate, TztCertificateList& AExtraCerts,
                                  bool& AHandled);
    /// Raises OnVerifyServer when it is assigned.
    virtual void DoVerifyServer(TztCertificate* ACertificate, const std::string& AStatusText,
                                int AStatusCode, bool& AVerified);
    void TlsSettingsChanged() override;

private:
    /// Implicit TLS: ctImplicit, or ctAutomatic away from the default port.
    bool ImplicitTls() const;

    TztClientTlsMode FUseTLS = ctNone;
    TztGetCertificateEvent FOnGetCertificate;
    TztVerifyPeerEvent FOnVerifyServer;
};

// ztTcpClientTls: the TCP client with TLS. It holds the TLS settings and the two certificate
// events, starts a connection in TLS when the mode asks for implicit TLS, switches an open plain
// connection to TLS on request (explicit TLS), and builds the TLS streams of its connections
// with its settings.
#pragma once

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/tls/ztCertificateStore.h>
#include <ratewell/tls/ztSspiTls.h>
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
/// with its TLS settings and certificate events.
class TztTcpClientTls : public TztTcpClient {
public:
    using TztTcpClient::TztTcpClient;

    /// A new stream for the connection: a TLS stream for implicit TLS, else the plain one.
    std::unique_ptr<TztNetworkStream> CreateNetworkStream() override;

    /// When and how the connection uses TLS; ctNone by default.
    TztClientTlsMode UseTLS() const { return FUseTLS; }
    /// Virtual, so that descendants react to a change of mode.
    virtual void SetUseTLS(TztClientTlsMode AValue);
    /// Certificate problems to ignore when verifying the server.
    TztCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TztCertificateVerifyFlags AValue);
    /// How the server's certificate chain is built: the revocation scope and the cache and
    /// retrieval options.
    TztCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TztCertificateChainVerifyFlags AValue);
    /// Milliseconds the chain building may spend retrieving certificates from the network;
    /// stored only, since nothing is retrieved on this platform.
    std::int32_t CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
    void SetCertChainRetrievalTimeout(std::int32_t AValue);
    /// The protocol versions offered.
    TztTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TztTlsFlags AValue);
    /// Stored and handed to the TLS stream; the versions offered are always TLSFlags.
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue);
    /// A client certificate's chain is sent with its root.
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool AValue);
    /// Offers only forward-secret AEAD cipher suites, at OpenSSL's security level 2 or above.
    bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue);
    /// Empty: the platform's default choice.
    const std::string& SecurityPackage() const { return FSecurityPackage; }
    void SetSecurityPackage(const std::string& AValue);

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

private:
    /// Implicit TLS: ctImplicit, or ctAutomatic away from the default port.
    bool ImplicitTls() const;
    template <typename T>
    void Store(T& AField, const T& AValue);

    TztClientTlsMode FUseTLS = ctNone;
    TztCertificateVerifyFlags FCertificateFlags;
    TztCertificateChainVerifyFlags FCertChainFlags;
    std::int32_t FCertChainRetrievalTimeout = 0;
    TztTlsFlags FTLSFlags = DefaultTlsFlags;
    bool FUseSystemTLSFlags = true;
    bool FSendRootCertificate = false;
    bool FUseStrongCryptoAlgorithms = false;
    std::string FSecurityPackage;
    TztGetCertificateEvent FOnGetCertificate;
    TztVerifyPeerEvent FOnVerifyServer;
};

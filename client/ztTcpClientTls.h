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

class TztTcpClientTls : public TztTcpClient {
public:
    using TztTcpClient::TztTcpClient;

    /// A new stream for the connection: a TLS stream for implicit TLS, else the plain one.
    std::unique_ptr<TztNetworkStream> CreateNetworkStream() override;

    TztClientTlsMode UseTLS() const { return FUseTLS; }
    /// Virtual, so that descendants react to a change of mode.
    virtual void SetUseTLS(TztClientTlsMode AValue);
    /// Certificate problems to ignore when verifying the server.
    TztCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TztCertificateVerifyFlags AValue);
    TztCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TztCertificateChainVerifyFlags AValue);
    std::int32_t CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
    void SetCertChainRetrievalTimeout(std::int32_t AValue);
    /// The protocol versions offered.
    TztTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TztTlsFlags AValue);
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue);
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool AValue);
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

    const TztGetCertificateEvent& OnGetCertificate() const { return FOnGetCertificate; }
    void SetOnGetCertificate(TztGetCertificateEvent AValue) {
        FOnGetCertificate = std::move(AValue);
    }
    const TztVerifyPeerEvent& OnVerifyServer() const { return FOnVerifyServer; }
    void SetOnVerifyServer(TztVerifyPeerEvent AValue) { FOnVerifyServer = std::move(AValue); }

protected:
    virtual void DoGetCertificate(TztCertificate*& ACertificate, TztCertificateList& AExtraCerts,
                                  bool& AHandled);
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

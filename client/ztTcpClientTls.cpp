/*
 * Adds TLS to the client either from the first byte or by switching an open connection.
 * CreateNetworkStream serves the first way when OpenConnection asks for a stream; StartTls serves
 * the second by replacing the stream under a live connection. Both build the stream through
 * CreateTlsStream, so settings, target name and certificate handlers are the same.
 */
#include <ratewell/client/ztTcpClientTls.h>

#include <ratewell/rtl/ztScopeExit.h>

void TztTcpClientTls::SetUseTLS(TztClientTlsMode AValue) {
    if (AValue != FUseTLS) {
        FUseTLS = AValue;
        DoChanged();
    }
}

void TztTcpClientTls::TlsSettingsChanged() {
    DoChanged();
}

bool TztTcpClientTls::ImplicitTls() const {
    // With a default port of 21, ctAutomatic gives implicit TLS on port 990 and explicit TLS on
    // 21. StartTlsIfRequired tests the opposite port condition, so one mode never triggers both.
    return FUseTLS == ctImplicit || (FUseTLS == ctAutomatic && Port() != GetDefaultPort());
}

std::unique_ptr<TztNetworkStream> TztTcpClientTls::CreateNetworkStream() {
    if (ImplicitTls()) {
        return CreateTlsStream();
    }
    return TztTcpClient::CreateNetworkStream();
}

std::unique_ptr<TztTlsNetworkStream> TztTcpClientTls::CreateTlsStream() {
    auto stream = std::make_unique<TztTlsNetworkStream>();
    ConfigureTlsStream(*stream);
    return stream;
}

void TztTcpClientTls::ConfigureTlsStream(TztTlsNetworkStream& AStream) {
    AStream.SetTlsSettings(TlsSettings());
    // The name is the final server's, also when the connection runs through a proxy or firewall.
    // The handlers below capture this client, so it must outlive their use by the stream.
    AStream.SetTargetName(Server());
    // The stream asks this client; the handlers' answers go back through the references.
    AStream.SetOnGetCertificate(
        [this](TztObject*, TztCertificate*& ACertificate, TztCertificateList& AExtraCerts,
               bool& AHandled) { DoGetCertificate(ACertificate, AExtraCerts, AHandled); });
    AStream.SetOnVerifyPeer([this](TztObject*, TztCertificate* ACertificate,
                                   const std::string& AStatusText, int AStatusCode,
                                   bool& AVerified) {
        DoVerifyServer(ACertificate, AStatusText, AStatusCode, AVerified);
    });
}

bool TztTcpClientTls::StartTlsIfRequired() {
    if (FUseTLS == ctExplicit || (FUseTLS == ctAutomatic && Port() == GetDefaultPort())) {
        StartTls();
        return true;
    }
    return false;
}

void TztTcpClientTls::StartTls() {
    if (FUseTLS == ctNone) {
        // The new mode stays in place even if the handshake then fails.
        SetUseTLS(ctExplicit);
    }
    // The handshake's error is the one the caller hears of; no goodbye goes over a connection
    // whose security failed.
    const TztScopeFailure closeQuietly([this] {
        SetSuppressLogout(true);
        const TztScopeExit allowLogout([this] { SetSuppressLogout(false); });
        Close();
    });
    TztTcpClientConnection& connection = GetConnection();
    // The TLS stream takes the open socket over from the plain one.
    connection.SetNetworkStream(CreateTlsStream());
    connection.OpenOverTunnel();
}

void TztTcpClientTls::DoGetCertificate(TztCertificate*& ACertificate,
                                       TztCertificateList& AExtraCerts, bool& AHandled) {
    if (FOnGetCertificate) {
        FOnGetCertificate(this, ACertificate, AExtraCerts, AHandled);
    }
}

void TztTcpClientTls::DoVerifyServer(TztCertificate* ACertificate, const std::string& AStatusText,
                                     int AStatusCode, bool& AVerified) {
    // Without a handler AVerified keeps the value the stream passed in.
    if (FOnVerifyServer) {
        FOnVerifyServer(this, ACertificate, AStatusText, AStatusCode, AVerified);
    }
}

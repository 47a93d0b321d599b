/*
 * Keeps the rate cap on the data connections by hooking the points where the component sets each
 * one up. Both Init overrides run the component's own setup and then CapData, which remembers the
 * connection and leaves rate and group to a ready handler. SetDataCap stores new values for later
 * connections and also passes them to the remembered one during a transfer. TrustCaFile is
 * separate and loads PEM certificates as trusted roots.
 */
#include "cli/ztCliFtp.h"

#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/platform/ztX509.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include "cli/ztCliLocalFile.h"
#include "cli/ztCliValues.h"

#include <cstdint>
#include <string_view>
#include <utility>

TztCliFtp::TztCliFtp(std::int64_t ADataBitsPerSec, std::shared_ptr<TztBandwidthGroup> ADataGroup,
                     TztAuthorizationType AProxyAuthorization, TCapped AOnCapped)
    : FDataBitsPerSec(ADataBitsPerSec),
      FDataGroup(std::move(ADataGroup)),
      FProxyAuthorization(AProxyAuthorization),
      FOnCapped(std::move(AOnCapped)) {}

void TztCliFtp::SetDataCap(std::int64_t ABitsPerSec, std::int32_t ABatchSize) {
    FDataBitsPerSec = ABitsPerSec;
    FDataBatchSize = ABatchSize;
    // FData keeps its value after a transfer, so it is used only while InTransfer() holds. Before
    // the stream is ready, storing the rate is enough, because the ready handler reads it then.
    if (InTransfer() && FData != nullptr) {
        FData->SetBatchSize(ABatchSize);
        if (FDataReady) {
            FData->SetBitsPerSec(ABitsPerSec);
        }
    }
}

void TztCliFtp::ConfigureHttpProxy() {
    TztFtp::ConfigureHttpProxy();
    // The inherited call comes first, since it makes the proxy object this line sets.
    InternalHttpProxy()->SetAuthorizationType(FProxyAuthorization);
}

void TztCliFtp::InitPassiveDataConnection(TztTcpClientConnection& AConnection,
                                          const std::string& AHost, int APort,
                                          std::int64_t ATotalBytes) {
    TztFtp::InitPassiveDataConnection(AConnection, AHost, APort, ATotalBytes);
    CapData(AConnection);
}

void TztCliFtp::InitActiveDataConnection(TztTcpServerConnection& AConnection,
                                         std::int64_t ATotalBytes) {
    TztFtp::InitActiveDataConnection(AConnection, ATotalBytes);
    CapData(AConnection);
}

void TztCliFtp::CapData(TztConnection& AConnection) {
    FData = &AConnection;
    FDataReady = false;
    if (FDataBatchSize > 0) {
        AConnection.SetBatchSize(FDataBatchSize);
    }
    // The handler reads the members when it runs, so a cap changed during the handshake still
    // counts. It refers to this object and AConnection, which must both outlive it.
    AConnection.SetOnReady([this, &AConnection](TztObject*) {
        FDataReady = true;
        AConnection.SetBitsPerSec(FDataBitsPerSec);
        AConnection.SetBandwidthGroup(FDataGroup);
        if (FOnCapped) {
            FOnCapped(AConnection.BandwidthGroup());
        }
    });
}

void TrustCaFile(const std::string& AFileName) {
    const std::string text = ReadLocalFile(AFileName);
    constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view End = "-----END CERTIFICATE-----";
    int trusted = 0;
    std::size_t start = text.find(Begin);
    while (start != std::string::npos) {
        const std::size_t end = text.find(End, start);
        // A BEGIN without its END stops the scan; certificates added before it stay trusted.
        if (end == std::string::npos) {
            break;
        }
        const std::string block = text.substr(start, end + End.size() - start);
        const cryptoapi::PCCERT_CONTEXT context = cryptoapi::CertCreateCertificateContext(
            cryptoapi::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(block.data()),
            block.size());
        if (context != nullptr) {
            // A block that does not decode or is not accepted is passed over; only a total of zero
            // is an error.
            trusted += cryptoapi::CertAddTrustedRoot(context) ? 1 : 0;
            cryptoapi::CertFreeCertificateContext(context);
        }
        start = text.find(Begin, end);
    }
    if (trusted == 0) {
        throw EztCliError("--ca-file: \"" + AFileName + "\" holds no PEM certificate", ecLocalFile);
    }
}

#include "cli/ztCliFtp.h"

#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/proxy/ztHttpProxy.h>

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
    if (InTransfer() && FData != nullptr) {
        FData->SetBatchSize(ABatchSize);
        if (FDataReady) {
            FData->SetBitsPerSec(ABitsPerSec);
        }
    }
}

void TztCliFtp::ConfigureHttpProxy() {
    TztFtp::ConfigureHttpProxy();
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
    AConnection.SetOnReady([this, &AConnection](TztObject*) {
        FDataReady = true;
        AConnection.SetBitsPerSec(FDataBitsPerSec);
        AConnection.SetBandwidthGroup(FDataGroup);
        if (FOnCapped) {
            FOnCapped(AConnection.BandwidthGroup());
        }
    });
}

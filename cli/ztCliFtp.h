// ztCliFtp: ratewell-ftp's FTP component: TztFtp with the rate caps on its data connections
// only, as curl and lftp cap theirs. The cap is for the data; the dialogue's replies would only
// add their time to every command. As the component does with its own rate, a data connection
// is capped from the moment its stream carries data, after its TLS handshake. Besides, what
// the command line's words are in the component's terms: an FTP proxy's kind, and the roots
// that --ca-file adds.
#pragma once

#include <ratewell/ftp/ztFtp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TztBandwidthGroup;
class TztConnection;

class TztCliFtp : public TztFtp {
public:
    /// Sees the bandwidth group a data connection joins (none: nullptr) once it carries data.
    using TCapped = std::function<void(const std::shared_ptr<TztBandwidthGroup>&)>;

    /// Data connections capped at ADataBitsPerSec (0: none) in ADataGroup (none: nullptr); an
    /// HTTP proxy is authorized as AProxyAuthorization says.
    TztCliFtp(std::int64_t ADataBitsPerSec, std::shared_ptr<TztBandwidthGroup> ADataGroup,
              TztAuthorizationType AProxyAuthorization, TCapped AOnCapped);
    TztCliFtp(const TztCliFtp&) = delete;
    TztCliFtp& operator=(const TztCliFtp&) = delete;

    /// The cap and the batch of the data connections from now on, the running one's included
    /// (its cap once its stream carries data). The control connection keeps the component's
    /// batch: a batch of a few bytes, chosen for a low cap, would only cut its replies into
    /// as many system calls.
    void SetDataCap(std::int64_t ABitsPerSec, std::int32_t ABatchSize);

protected:
    /// Sets the HTTP proxy's way of authorizing, which is no FTP proxy setting, on the proxy
    /// object the component makes.
    void ConfigureHttpProxy() override;
    /// Caps the passive data connection.
    void InitPassiveDataConnection(TztTcpClientConnection& AConnection, const std::string& AHost,
                                   int APort, std::int64_t ATotalBytes) override;
    /// Caps the active data connection.
    void InitActiveDataConnection(TztTcpServerConnection& AConnection,
                                  std::int64_t ATotalBytes) override;

private:
    /// Makes AConnection the running transfer's and caps it once it carries data.
    void CapData(TztConnection& AConnection);

    std::int64_t FDataBitsPerSec;
    std::int32_t FDataBatchSize = 0;  // 0: the component's
    // The data connection of the running transfer while InTransfer(); the component owns it.
    TztConnection* FData = nullptr;
    bool FDataReady = false;
    std::shared_ptr<TztBandwidthGroup> FDataGroup;
    TztAuthorizationType FProxyAuthorization;
    TCapped FOnCapped;
};

/// Every certificate of the PEM file AFileName joins the roots this process trusts; throws
/// EztCliError (ecLocalFile) when the file cannot be read or holds none.
void TrustCaFile(const std::string& AFileName);

#include <ratewell/tls/ztTlsStream.h>

#include <ratewell/net/ztSocketUtils.h>

#include <algorithm>

TztTlsNetworkStream::TztTlsNetworkStream() : FTargetName(DefaultTargetName()) {}

TztTlsNetworkStream::~TztTlsNetworkStream() {
    FreeSspi();
}

TztTlsSspi* TztTlsNetworkStream::Sspi() {
    const std::lock_guard lock(FSspiLock);
    return FSspi.get();
}

TztTlsSspi& TztTlsNetworkStream::CheckedSspi() {
    TztTlsSspi* sspi = Sspi();
    if (sspi == nullptr) {
        RaiseSspiError(ztSspiNotSupported);  // no negotiation has been started
    }
    return *sspi;
}

template <typename TAction>
void TztTlsNetworkStream::WithSspi(TAction AAction) {
    if (TztTlsSspi* sspi = Sspi()) {
        AAction(*sspi);
    }
}

void TztTlsNetworkStream::SetTargetName(const std::string& AValue) {
    FTargetName = AValue;
    WithSspi([&](TztTlsSspi& ASspi) {
        if (auto* client = dynamic_cast<TztTlsClientSspi*>(&ASspi)) {
            client->SetTargetName(AValue);
        }
    });
}

void TztTlsNetworkStream::SetCertificateFlags(TztCertificateVerifyFlags AValue) {
    FCertificateFlags = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetCertificateFlags(AValue); });
}

void TztTlsNetworkStream::SetTLSFlags(TztTlsFlags AValue) {
    FTLSFlags = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetTLSFlags(AValue); });
}

void TztTlsNetworkStream::SetUseSystemTLSFlags(bool AValue) {
    FUseSystemTLSFlags = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetUseSystemTLSFlags(AValue); });
}

void TztTlsNetworkStream::SetSendRootCertificate(bool AValue) {
    FSendRootCertificate = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetSendRootCertificate(AValue); });
}

void TztTlsNetworkStream::SetUseStrongCryptoAlgorithms(bool AValue) {
    FUseStrongCryptoAlgorithms = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetUseStrongCryptoAlgorithms(AValue); });
}

void TztTlsNetworkStream::SetCertChainFlags(TztCertificateChainVerifyFlags AValue) {
    FCertChainFlags = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetCertChainFlags(AValue); });
}

void TztTlsNetworkStream::SetCertChainRetrievalTimeout(std::int32_t AValue) {
    FCertChainRetrievalTimeout = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetCertChainRetrievalTimeout(AValue); });
}

void TztTlsNetworkStream::SetSecurityPackage(const std::string& AValue) {
    FSecurityPackage = AValue;
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetSecurityPackage(AValue); });
}

void TztTlsNetworkStream::SetMutualAuthentication(bool AValue) {
    FMutualAuthentication = AValue;
    WithSspi([&](TztTlsSspi& ASspi) {
        if (auto* server = dynamic_cast<TztTlsServerSspi*>(&ASspi)) {
            server->SetMutualAuthentication(AValue);
        }
    });
}

void TztTlsNetworkStream::CopySettings(TztTlsSspi& ASspi) {
    ASspi.SetCertificateFlags(FCertificateFlags);
    ASspi.SetCertChainFlags(FCertChainFlags);
    ASspi.SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
    ASspi.SetTLSFlags(FTLSFlags);
    ASspi.SetUseSystemTLSFlags(FUseSystemTLSFlags);
    ASspi.SetSendRootCertificate(FSendRootCertificate);
    ASspi.SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
    ASspi.SetSecurityPackage(FSecurityPackage);
}

void TztTlsNetworkStream::Assign(const TztNetworkStream& ASource) {
    TztNetworkStream::Assign(ASource);
    if (const auto* source = dynamic_cast<const TztTlsNetworkStream*>(&ASource)) {
        FTargetName = source->FTargetName;
        FCertificateFlags = source->FCertificateFlags;
        FCertChainFlags = source->FCertChainFlags;
        FCertChainRetrievalTimeout = source->FCertChainRetrievalTimeout;
        FTLSFlags = source->FTLSFlags;
        FUseSystemTLSFlags = source->FUseSystemTLSFlags;
        FSendRootCertificate = source->FSendRootCertificate;
        FUseStrongCryptoAlgorithms = source->FUseStrongCryptoAlgorithms;
        FMutualAuthentication = source->FMutualAuthentication;
        FSecurityPackage = source->FSecurityPackage;
    }
}

void TztTlsNetworkStream::FreeSspi() {
    const std::lock_guard lock(FSspiLock);
    FSspi.reset();
    FVerified = false;
}

// A stream may be opened again: what the previous connection left queued must not reach the
// next one.
void TztTlsNetworkStream::BeginClientHandshake() {
    auto sspi = std::make_unique<TztTlsClientSspi>();
    sspi->SetTargetName(FTargetName);
    CopySettings(*sspi);
    {
        const std::lock_guard lock(FSspiLock);
        FSspi = std::move(sspi);
        FVerified = false;
    }
    FWorkBuffer.Clear();
    FOutgoingBuffer.Clear();
    FOutgoingIsChunk = false;
    FPlainBuffer.Clear();
    FTruncated = false;
    FHandshakePending = true;
    RequestStep(ssWrite);
}

void TztTlsNetworkStream::BeginServerHandshake() {
    auto sspi = std::make_unique<TztTlsServerSspi>();
    sspi->SetMutualAuthentication(FMutualAuthentication);
    CopySettings(*sspi);
    {
        const std::lock_guard lock(FSspiLock);
        FSspi = std::move(sspi);
        FVerified = false;
    }
    FWorkBuffer.Clear();
    FOutgoingBuffer.Clear();
    FOutgoingIsChunk = false;
    FPlainBuffer.Clear();
    FTruncated = false;
    FState = trAwaitPeer;
    FHandshakePending = false;
    RequestStep(ssRead);
}

void TztTlsNetworkStream::StreamReady() {}

bool TztTlsNetworkStream::ReadData(TztStream* AData) {
    std::int64_t reported = AData != nullptr ? AData->Position() : 0;
    const auto reportDelivered = [&] {
        if (AData != nullptr && AData->Size() != reported) {
            TztNetworkStream::UpdateProgress(AData->Size() - reported);
            reported = AData->Size();
        }
    };
    ClearPendingStep();
    try {
        if (FPlainBuffer.Size() > 0 && AData != nullptr) {
            AData->WriteBuffer(FPlainBuffer.Memory(), FPlainBuffer.Size());
            FPlainBuffer.Clear();
        } else {
            TztStream& dest = AData != nullptr ? *AData : FPlainBuffer;
            FPlainBuffer.Seek(0, soEnd);
            // A pass that stopped at its limit left data in the socket: the next pass goes on
            // once these bytes are decrypted, so that one read still takes in everything the
            // socket has (the connection relies on that when the close came with the data).
            // Each pass reports its progress, so that a handler can abort a sender that keeps
            // the socket full; the abort ends the read after that pass, as it ends a plain one.
            // A negotiation step ends with its pass: data that follows the handshake waits in
            // the socket for the reader, who takes it at its own pace and with progress.
            bool more = true;
            while (more) {
                if (ReceiveIntoWorkBuffer()) {
                    ProcessWorkBuffer(dest);
                }
                more = AData != nullptr && FPassFull && (FState == trOk || FState == trIncomplete);
                if (more) {
                    reportDelivered();
                    more = !(Connection() != nullptr && Connection()->Aborted());
                }
            }
            if (EndOfData() && FState != trClosed) {
                FTruncated = true;
            }
        }
        SetReadPending(FPlainBuffer.Size() > 0);
        switch (FState) {
            case trRenegotiate:
                RequestStep(ssWrite);
                break;
            case trOk:
            case trFailed:
            case trClosed:
                break;
            default:
                RequestStep(ssRead);
                break;
        }
    } catch (...) {
        reportDelivered();
        throw;
    }
    reportDelivered();
    return true;
}

namespace {

// Raw bytes one receive pass takes in before they are processed. The base stream reads while
// the socket has data; a sender faster than the reader would otherwise keep one pass going
// and the whole download would wait, encrypted, in the work buffer.
constexpr std::int64_t ReceivePassLimit = 256 * 1024;

// The plain bytes a record carries under a cap: ten batches, so that a record's header and tag
// (22 to 40 bytes) cost the cap little however small the batch, from 1 KiB up to the largest
// record. The record still goes out in batches, so the pacing stays as fine as the batch, and
// a record is at most a few hundredths of a second of the cap when the batch is chosen so.
constexpr std::int64_t MinRecordPayload = 1024;
constexpr std::int64_t MaxRecordPayload = 16384;
constexpr std::int64_t BatchesPerRecord = 10;

// Unthrottled, a chunk is a batch, as it always was.
std::int64_t RecordPayload(const TztConnection& AConnection) {
    const std::int64_t batch = AConnection.BatchSize();
    if (!AConnection.Throttled()) {
        return batch;
    }
    return std::max(batch,
                    std::clamp(batch * BatchesPerRecord, MinRecordPayload, MaxRecordPayload));
}

}  // namespace

// The received bytes go straight where the state wants them, instead of through a copy: in
// place of the work buffer's content after a finished step (trOk, trAwaitPeer), behind the
// kept input or record tail (trNeedMore, trIncomplete), or nowhere in any other state. True
// when bytes came.
bool TztTlsNetworkStream::ReceiveIntoWorkBuffer() {
    FPassStart = FRawTransferred;
    FPassFull = false;
    FReceiving = true;
    const struct TPassEnd {
        bool& Receiving;
        ~TPassEnd() { Receiving = false; }
    } passEnd{FReceiving};
    switch (FState) {
        case trOk:
        case trAwaitPeer:
            FWorkBuffer.Clear();
            TztNetworkStream::ReadData(&FWorkBuffer);
            FWorkBuffer.SetPosition(0);
            return FWorkBuffer.Size() > 0;
        case trNeedMore:
        case trIncomplete: {
            const std::int64_t position = FWorkBuffer.Position();
            const std::int64_t size = FWorkBuffer.Seek(0, soEnd);
            TztNetworkStream::ReadData(&FWorkBuffer);
            FWorkBuffer.SetPosition(position);
            return FWorkBuffer.Size() > size;
        }
        default: {
            TztMemoryStream ignored;
            TztNetworkStream::ReadData(&ignored);
            return ignored.Size() > 0;
        }
    }
}

void TztTlsNetworkStream::ProcessWorkBuffer(TztStream& ADest) {
    if (FState == trAwaitPeer || FState == trNeedMore) {
        Negotiate(ADest);
        return;
    }
    DecryptWorkBuffer(ADest);
}

void TztTlsNetworkStream::DecryptWorkBuffer(TztStream& ADest) {
    FState = CheckedSspi().DecryptData(FWorkBuffer, ADest, FWorkBuffer);
    switch (FState) {
        case trOk:
            FWorkBuffer.Clear();
            break;
        case trRenegotiate:
            FWorkBuffer.Clear();
            FHandshakePending = true;
            // The peer's verdict belongs to the negotiation that ends here: the next one is
            // verified as the first was.
            FVerified = false;
            break;
        case trPartial:
            FState = trIncomplete;  // the tail fills WorkBuffer from position 0
            break;
        default:
            break;
    }
    if (FState == trClosed) {
        SetCloseRequired(true);
    }
}

void TztTlsNetworkStream::Negotiate(TztStream& ADest) {
    TztCertificateList certificates(false);
    FOverhead = 0;
    TztTlsSspi& sspi = CheckedSspi();
    const auto keepWorkBuffer = [this] {
        return FState == trOk || FState == trSendToken || FState == trNeedMore ||
               FState == trIncomplete;
    };
    try {
        FState = sspi.HandshakeStep(FWorkBuffer, certificates, false);
        if (FState == trNeedCertificate) {
            TztCertificate* certificate = nullptr;
            bool handled = false;
            DoGetCertificate(certificate, certificates, handled);
            if (certificate != nullptr) {
                certificates.Add(certificate);
            }
            FState = sspi.HandshakeStep(FWorkBuffer, certificates, true);
        }
        if (FState == trNeedCertificate) {
            RaiseSocketError(GetSspiErrorText(ztSspiLocalCertificateError),
                             ztSspiLocalCertificateError);
        }
        if (FState == trOk || FState == trDoneWithData) {
            ConfirmPeer(sspi);
            SendFinalFlight(sspi);
        }
        if (FState == trSendToken) {
            if (!SendPending(nullptr, 0)) {
                RequestStep(ssWrite);
            }
            FState = trAwaitPeer;
            sspi.RaiseDeferredError();
        } else if (FState == trDoneWithData) {
            DecryptWorkBuffer(ADest);
            if (FState != trIncomplete && FState != trClosed) {
                FState = trOk;
            }
        }
    } catch (...) {
        if (!keepWorkBuffer()) {
            FWorkBuffer.Clear();
        }
        throw;
    }
    if (!keepWorkBuffer()) {
        FWorkBuffer.Clear();
    }
    if (FState == trOk || FState == trClosed) {
        TztNetworkStream::StreamReady();
    }
}

void TztTlsNetworkStream::ConfirmPeer(TztTlsSspi& ASspi) {
    if (FVerified) {
        return;
    }
    FVerified = ASspi.Verified();
    const std::string text = GetSspiErrorText(ASspi.LastStatus());
    DoVerifyPeer(ASspi.PeerCertificate(), text, ASspi.LastStatus(), FVerified);
    if (!FVerified) {
        RaiseSocketError(text, ASspi.LastStatus());
    }
}

// The flight that finished the negotiation goes out once the peer has been accepted, ahead of
// anything written later.
void TztTlsNetworkStream::SendFinalFlight(TztTlsSspi& ASspi) {
    TztMemoryStream& token = ASspi.PendingToken();
    if (token.Size() == 0) {
        return;
    }
    const std::int64_t position = FOutgoingBuffer.Position();
    FOutgoingBuffer.Seek(0, soEnd);
    FOutgoingBuffer.WriteBuffer(token.Memory(), token.Size());
    FOutgoingBuffer.SetPosition(position);
    token.Clear();
    if (TztNetworkStream::WriteData(&FOutgoingBuffer)) {
        FOutgoingBuffer.Clear();
        FOutgoingIsChunk = false;
    } else {
        RequestStep(ssWrite);
    }
}

bool TztTlsNetworkStream::SendPending(TztStream* ASource, std::int64_t ACount) {
    if (FOutgoingBuffer.Size() == 0) {
        if (FState == trSendToken || FState == trCompleteNeeded) {
            FOutgoingBuffer.WriteBuffer(FWorkBuffer.Memory(), FWorkBuffer.Size());
            FWorkBuffer.Clear();
            FOutgoingIsChunk = false;
        } else if (ASource != nullptr && ACount > 0) {
            // The records go straight into the empty OutgoingBuffer, from position 0.
            CheckedSspi().EncryptData(*ASource, FOutgoingBuffer, static_cast<std::int32_t>(ACount));
            FOutgoingIsChunk = true;
        }
        FOutgoingBuffer.SetPosition(0);
    }
    const bool sent = TztNetworkStream::WriteData(&FOutgoingBuffer);
    if (sent) {
        FOutgoingBuffer.Clear();
        FOutgoingIsChunk = false;
    }
    return sent;
}

bool TztTlsNetworkStream::WriteData(TztStream* AData) {
    ClearPendingStep();
    bool result = true;
    if (FHandshakePending) {
        FHandshakePending = false;
        FPlainBuffer.Seek(0, soEnd);
        Negotiate(FPlainBuffer);
        SetReadPending(ReadPending() || FPlainBuffer.Size() > 0);
        if (FState != trOk) {
            RequestStep(ssRead);
        }
        return true;
    }
    if (AData == nullptr) {
        result = SendPending(nullptr, 0);
        if (!result) {
            RequestStep(ssWrite);
        }
        return result;
    }
    if (FOutgoingBuffer.Size() > 0 && !FOutgoingIsChunk) {
        // A token still queued (a final flight, close_notify) goes first, on its own.
        result = SendPending(nullptr, 0);
    }
    while (result && AData->Position() < AData->Size()) {
        if (FOutgoingBuffer.Size() == 0) {
            TztConnection* connection = Connection();
            if (connection == nullptr) {
                RaiseSocketError(ztNetworkStreamRequired);
            }
            if (connection->BatchSize() < 1) {
                RaiseSocketError(ztInvalidBatchSize);
            }
            const std::int64_t chunk = RecordPayload(*connection);
            FChunkSize = std::min<std::int64_t>(AData->Size() - AData->Position(), chunk);
            result = SendPending(AData, FChunkSize);
        } else {
            result = SendPending(nullptr, 0);  // the rest of a chunk whose send was blocked
        }
        if (result) {
            TztNetworkStream::UpdateProgress(FChunkSize);
            AData->Seek(FChunkSize, soCurrent);
        }
    }
    return result;
}

void TztTlsNetworkStream::Close(bool ANotifyPeer) {
    ClearPendingStep();
    // The connection may have seen the peer's close without the stream reading the end of
    // the data: without close_notify before it, what came may be cut short.
    if (FState != trClosed && Connection() != nullptr && Connection()->IsPeerClosed()) {
        FTruncated = true;
    }
    FState = trOk;
    FWorkBuffer.Clear();
    if (TztTlsSspi* sspi = Sspi()) {
        try {
            FState = sspi->Shutdown(FWorkBuffer);
        } catch (const EztSSPIError&) {
        }
        if (ANotifyPeer && FState == trCompleteNeeded) {
            if (FOutgoingBuffer.Size() > 0) {
                // The rest of a blocked write goes first; the closing token queues behind it.
                const std::int64_t position = FOutgoingBuffer.Position();
                FOutgoingBuffer.Seek(0, soEnd);
                FOutgoingBuffer.WriteBuffer(FWorkBuffer.Memory(), FWorkBuffer.Size());
                FOutgoingBuffer.SetPosition(position);
                FWorkBuffer.Clear();
                FOutgoingIsChunk = false;
            }
            try {
                if (!SendPending(nullptr, 0)) {
                    RequestStep(ssWrite);
                }
            } catch (const EztSocketError&) {
            }
        }
    }
    FHandshakePending = false;
    FState = trOk;
}

std::int32_t TztTlsNetworkStream::GetReadBatchSize() {
    const std::int32_t base = TztNetworkStream::GetReadBatchSize();
    if (FOverhead == 0 && FState == trOk) {
        if (TztTlsSspi* sspi = Sspi(); sspi != nullptr && sspi->HasContext()) {
            try {
                const sspi::SecPkgContext_StreamSizes& sizes = sspi->GetStreamSizes();
                FOverhead = static_cast<std::int32_t>(sizes.cbHeader + sizes.cbTrailer);
            } catch (const EztSSPIError&) {
                FOverhead = 0;
            }
        }
    }
    return base + FOverhead;
}

std::int32_t TztTlsNetworkStream::GetWriteBatchSize() {
    const std::int32_t base = TztNetworkStream::GetWriteBatchSize();
    GetReadBatchSize();  // fills Overhead when it is due
    return base + FOverhead;
}

bool TztTlsNetworkStream::IsTransferComplete() {
    if (TztNetworkStream::IsTransferComplete()) {
        return true;
    }
    // Under a cap every receive of data records is decrypted and delivered before the next
    // one, so that the data flows as evenly as the cap lets the bytes in. The negotiation still
    // takes a peer's flight in whole passes: the provider is handed a flight as it came, never
    // one cut at every receive.
    const TztConnection* connection = Connection();
    const bool data = FState == trOk || FState == trIncomplete;
    const std::int64_t passLimit =
        data && connection != nullptr && connection->Throttled() ? 1 : ReceivePassLimit;
    if (FReceiving && FRawTransferred - FPassStart >= passLimit) {
        FPassFull = true;  // this pass has taken enough; the next goes on after decrypting
        return true;
    }
    return connection != nullptr && connection->TransferLimit() >= 0 &&
           FRawTransferred >= connection->TransferLimit();
}

void TztTlsNetworkStream::ResetTransferred() {
    TztNetworkStream::ResetTransferred();
    FRawTransferred = 0;
}

void TztTlsNetworkStream::UpdateProgress(std::int64_t ABytes) {
    FRawTransferred += ABytes;
}

void TztTlsNetworkStream::DoGetCertificate(TztCertificate*& ACertificate,
                                           TztCertificateList& AExtraCerts, bool& AHandled) {
    if (FOnGetCertificate) {
        FOnGetCertificate(this, ACertificate, AExtraCerts, AHandled);
    }
}

void TztTlsNetworkStream::DoVerifyPeer(TztCertificate* ACertificate, const std::string& AStatusText,
                                       int AStatusCode, bool& AVerified) {
    if (FOnVerifyPeer) {
        FOnVerifyPeer(this, ACertificate, AStatusText, AStatusCode, AVerified);
    }
}

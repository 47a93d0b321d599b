#include <ratewell/tls/ztTlsStream.h>

#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/rtl/ztScopeExit.h>

#include <algorithm>
#include <cstring>

TztTlsNetworkStream::TztTlsNetworkStream(std::unique_ptr<TztNetworkStream> AInner)
    : TztLayeredNetworkStream(std::move(AInner)), FTargetName(DefaultTargetName()) {}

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

void TztTlsNetworkStream::SetMutualAuthentication(bool AValue) {
    FMutualAuthentication = AValue;
    WithSspi([&](TztTlsSspi& ASspi) {
        if (auto* server = dynamic_cast<TztTlsServerSspi*>(&ASspi)) {
            server->SetMutualAuthentication(AValue);
        }
    });
}

void TztTlsNetworkStream::TlsSettingsChanged() {
    WithSspi([&](TztTlsSspi& ASspi) { ASspi.SetTlsSettings(TlsSettings()); });
}

void TztTlsNetworkStream::Assign(const TztNetworkStream& ASource) {
    TztNetworkStream::Assign(ASource);
    if (const auto* source = dynamic_cast<const TztTlsNetworkStream*>(&ASource)) {
        FTargetName = source->FTargetName;
        FMutualAuthentication = source->FMutualAuthentication;
        SetTlsSettings(source->TlsSettings());
    }
}

void TztTlsNetworkStream::FreeSspi() {
    const std::lock_guard lock(FSspiLock);
    FSspi.reset();
    FVerified = false;
}

// A stream may be opened again: what the previous connection left queued must not reach the
// next one.
void TztTlsNetworkStream::InstallSspi(std::unique_ptr<TztTlsSspi> ASspi) {
    ASspi->SetTlsSettings(TlsSettings());
    {
        const std::lock_guard lock(FSspiLock);
        FSspi = std::move(ASspi);
        FVerified = false;
    }
    FWorkBuffer.Clear();
    FOutgoingBuffer.Clear();
    FOutgoingIsChunk = false;
    ClearPlain();
    FTruncated = false;
}

void TztTlsNetworkStream::BeginClientHandshake() {
    auto sspi = std::make_unique<TztTlsClientSspi>();
    sspi->SetTargetName(FTargetName);
    InstallSspi(std::move(sspi));
    FHandshakePending = true;
    RequestStep(ssWrite);
}

void TztTlsNetworkStream::BeginServerHandshake() {
    auto sspi = std::make_unique<TztTlsServerSspi>();
    sspi->SetMutualAuthentication(FMutualAuthentication);
    InstallSspi(std::move(sspi));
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
    const TztScopeExit reportAtEnd(reportDelivered);
    if (PaysPlainBytes()) {
        if (AData != nullptr) {
            ReadAtPace(*AData, reportDelivered);
        } else {
            // Kept for the reader, who pays for the bytes as they are handed on.
            if (Unpaid([this] { return ReceiveIntoWorkBuffer(); })) {
                FPlainBuffer.Seek(0, soEnd);
                ProcessWorkBuffer(FPlainBuffer);
            }
        }
    } else if (PlainLeft() > 0 && AData != nullptr) {
        DeliverPlain(*AData, PlainLeft());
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
    }
    if (EndOfData() && FState != trClosed) {
        FTruncated = true;
    }
    SetReadPending(PlainLeft() > 0);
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
    return true;
}

// Under a cap the stream pays for the plain bytes it carries, not for the raw ones: a record
// reaches the reader only whole, so paying for raw bytes let a protected download arrive in
// lumps of a record (a server's 16 KiB record is two seconds at 64 kbit/s), and the records'
// framing cost the cap. The negotiation is paid raw, as every byte of a plain stream is.
bool TztTlsNetworkStream::PaysPlainBytes() const {
    const TztConnection* connection = Connection();
    return connection != nullptr && connection->Throttled() &&
           (FState == trOk || FState == trIncomplete);
}

// Decrypted bytes are handed on a batch at a time, each paid for and the pause it owes waited
// before the next; records are taken in only once what came before has been handed on, so the
// sender is held back by the socket's window as a plain one is.
void TztTlsNetworkStream::ReadAtPace(TztStream& AData, const std::function<void()>& AReport) {
    TztConnection& connection = *Connection();
    while (!connection.Aborted()) {
        if (PlainLeft() > 0) {
            connection.AwaitThrottle();
            if (connection.Aborted()) {
                break;
            }
            const std::int64_t count =
                std::min<std::int64_t>(PlainLeft(), std::max(connection.PaidBatchSize(), 1));
            DeliverPlain(AData, count);
            connection.Throttle(count);
            AReport();
            continue;
        }
        if (!PaysPlainBytes() || EndOfData()) {
            break;
        }
        if (!Unpaid([this] { return ReceiveIntoWorkBuffer(); })) {
            break;
        }
        FPlainBuffer.Seek(0, soEnd);
        ProcessWorkBuffer(FPlainBuffer);
    }
}

// The lowest layer asks this stream, for which it moves the bytes, whether it pays for them.
template <typename TCall>
bool TztTlsNetworkStream::Unpaid(TCall ACall) {
    FPaysPlain = true;
    const TztScopeExit paysEnd([this] { FPaysPlain = false; });
    return ACall();
}

void TztTlsNetworkStream::DeliverPlain(TztStream& AData, std::int64_t ACount) {
    AData.WriteBuffer(FPlainBuffer.Memory() + FPlainRead, ACount);
    DropPlain(ACount);
}

void TztTlsNetworkStream::DropPlain(std::int64_t ACount) {
    FPlainRead += ACount;
    if (FPlainRead >= FPlainBuffer.Size()) {
        ClearPlain();
    }
}

void TztTlsNetworkStream::ClearPlain() {
    FPlainBuffer.Clear();
    FPlainRead = 0;
}

namespace {

// Raw bytes one receive pass takes in before they are processed. The base stream reads while
// the socket has data; a sender faster than the reader would otherwise keep one pass going
// and the whole download would wait, encrypted, in the work buffer.
constexpr std::int64_t ReceivePassLimit = 256 * 1024;

// The largest record with its header and what protection adds.
constexpr std::int32_t MaxRecordBytes = 5 + 16384 + 256;

// The plain bytes a record carries under a cap: ten batches, so that a record's header and tag
// (22 to 40 bytes) cost the wire little however small the batch, from 1 KiB up to the largest
// record. A record is paid for whole and reaches the peer's reader whole, so where a record is
// a sizeable part of a second of the cap (1 % or more) it is sized so that a whole number of
// records takes a hair over one second: no second, the first included, then carries more than
// 1 % above the cap, where a 1 KiB record at 8 kbit/s put 1.024 seconds' worth into some, and
// records of a little less than a second's share put two into the first.
constexpr std::int64_t MinRecordPayload = 1024;
constexpr std::int64_t MaxRecordPayload = 16384;
constexpr std::int64_t BatchesPerRecord = 10;
constexpr std::int64_t RecordsPerSecondSized = 100;

}  // namespace

std::int64_t TlsRecordPayload(std::int32_t ABatchSize, std::int64_t ABitsPerSec) {
    const std::int64_t batch = ABatchSize;
    if (ABitsPerSec <= 0) {
        return batch;  // unthrottled, a chunk is a batch, as it always was
    }
    const std::int64_t payload =
        std::clamp(batch * BatchesPerRecord, MinRecordPayload, MaxRecordPayload);
    const std::int64_t bytesPerSecond = ABitsPerSec / 8;
    if (batch >= payload || bytesPerSecond >= RecordsPerSecondSized * payload) {
        return std::max(batch, payload);
    }
    // Records per second: the nearest whole number, then each 1 % larger than its share.
    const std::int64_t records =
        std::max<std::int64_t>(1, (bytesPerSecond + payload / 2) / payload);
    return std::max<std::int64_t>(1, bytesPerSecond * 101 / (records * 100));
}

namespace {

std::int64_t RecordPayload(const TztConnection& AConnection) {
    return TlsRecordPayload(AConnection.BatchSize(), AConnection.Cap());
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
    const TztScopeExit passEnd([this] { FReceiving = false; });
    switch (FState) {
        case trOk:
        case trAwaitPeer:
            FWorkBuffer.Clear();
            ReceiveRaw(FWorkBuffer);
            FWorkBuffer.SetPosition(0);
            return FWorkBuffer.Size() > 0;
        case trNeedMore:
        case trIncomplete: {
            const std::int64_t position = FWorkBuffer.Position();
            const std::int64_t size = FWorkBuffer.Seek(0, soEnd);
            ReceiveRaw(FWorkBuffer);
            FWorkBuffer.SetPosition(position);
            return FWorkBuffer.Size() > size;
        }
        default: {
            TztMemoryStream ignored;
            ReceiveRaw(ignored);
            return ignored.Size() > 0;
        }
    }
}

bool TztTlsNetworkStream::ReceiveRaw(TztStream& AData) {
    return OnLowest(true,
                    [&](TztNetworkStream& ALowest) { return ALowest.ReceiveFor(*this, AData); });
}

bool TztTlsNetworkStream::SendRaw(TztStream& AData) {
    return OnLowest(false,
                    [&](TztNetworkStream& ALowest) { return ALowest.SendFor(*this, AData, -1); });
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
    FNegotiating = true;
    const TztScopeExit negotiationEnd([this] { FNegotiating = false; });
    TztTlsSspi& sspi = CheckedSspi();
    {
        // What the state still needs of the input stays; the rest goes, however the step ends.
        const TztScopeExit dropInput([this] {
            if (FState != trOk && FState != trSendToken && FState != trNeedMore &&
                FState != trIncomplete) {
                FWorkBuffer.Clear();
            }
        });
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
    if (SendRaw(FOutgoingBuffer)) {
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
    const bool sent = SendRaw(FOutgoingBuffer);
    if (sent) {
        FOutgoingBuffer.Clear();
        FOutgoingIsChunk = false;
    }
    return sent;
}

// Under a cap a chunk is paid for by its plain bytes once it has gone out whole, after the
// pause that the chunks before it owe.
bool TztTlsNetworkStream::SendChunk(TztStream* ASource) {
    if (!PaysPlainBytes()) {
        return SendPending(ASource, ASource != nullptr ? FChunkSize : 0);
    }
    TztConnection& connection = *Connection();
    if (ASource != nullptr) {
        connection.AwaitThrottle();
    }
    const bool sent =
        Unpaid([&] { return SendPending(ASource, ASource != nullptr ? FChunkSize : 0); });
    if (sent) {
        connection.Throttle(FChunkSize);
    }
    return sent;
}

std::int64_t TztTlsNetworkStream::ChunkPayload() const {
    const TztConnection* connection = Connection();
    if (connection == nullptr) {
        RaiseSocketError(ztNetworkStreamRequired);
    }
    if (connection->BatchSize() < 1) {
        RaiseSocketError(ztInvalidBatchSize);
    }
    return RecordPayload(*connection);
}

bool TztTlsNetworkStream::WriteData(TztStream* AData) {
    return WriteDataPart(AData, -1);
}

bool TztTlsNetworkStream::WriteDataPart(TztStream* AData, std::int64_t ACount) {
    ClearPendingStep();
    bool result = true;
    if (FHandshakePending) {
        FHandshakePending = false;
        FPlainBuffer.Seek(0, soEnd);
        Negotiate(FPlainBuffer);
        SetReadPending(ReadPending() || PlainLeft() > 0);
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
    const std::int64_t left = AData->Size() - AData->Position();
    const std::int64_t end = AData->Position() + (ACount < 0 ? left : std::min(ACount, left));
    while (result && AData->Position() < end) {
        if (FOutgoingBuffer.Size() == 0) {
            FChunkSize = std::min(end - AData->Position(), ChunkPayload());
            result = SendChunk(AData);
        } else {
            result = SendChunk(nullptr);  // the rest of a chunk whose send was blocked
        }
        if (result) {
            TztNetworkStream::UpdateProgress(FChunkSize);
            AData->Seek(FChunkSize, soCurrent);
        }
    }
    return result;
}

namespace {

int Refused(int ACode) {
    winsock::WSASetLastError(ACode);
    return winsock::SOCKET_ERROR;
}

// A failure of the socket is the call's result, as it is a socket call's.
template <typename TCall>
int AsSocketCall(TCall ACall) {
    try {
        return ACall();
    } catch (const EztSocketError& e) {
        return Refused(e.ErrorCode());
    }
}

}  // namespace

bool TztTlsNetworkStream::CarriesData() const {
    return FVerified && !FHandshakePending && (FState == trOk || FState == trIncomplete);
}

bool TztTlsNetworkStream::SendQueuedRest() {
    return FOutgoingBuffer.Size() == 0 || FOutgoingIsChunk || SendPending(nullptr, 0);
}

// One socket call's worth: the plain bytes kept are handed out first; without any, one read
// pass takes in and decrypts what the socket has, as a read without a reader's stream does.
// Under a cap the bytes handed out are paid as ReadData pays them.
int TztTlsNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) {
    return AsSocketCall([&] {
        const auto ended = [this] {
            return FState == trClosed || EndOfData();
        };
        if (PlainLeft() == 0 && !ended()) {
            if (!CarriesData()) {
                return Refused(winsock::WSAENOTCONN);
            }
            SendQueuedRest();  // the peer may wait for it before it answers
            if (ASize > 0) {
                ReadData(nullptr);
            }
        }
        if (ASize <= 0 || (PlainLeft() == 0 && ended())) {
            return 0;
        }
        if (PlainLeft() == 0) {
            return Refused(CarriesData() ? winsock::WSAEWOULDBLOCK : winsock::WSAENOTCONN);
        }
        const bool paid = PaysPlainBytes();
        if (paid) {
            Connection()->AwaitThrottle();
        }
        const std::int64_t count = std::min<std::int64_t>(PlainLeft(), ASize);
        std::memcpy(ABuffer, FPlainBuffer.Memory() + FPlainRead, static_cast<std::size_t>(count));
        DropPlain(count);
        if (paid) {
            Connection()->Throttle(count);
        }
        SetReadPending(PlainLeft() > 0);
        return static_cast<int>(count);
    });
}

// One record, as one socket call takes what the socket's buffer can hold: once made, its bytes
// are taken, and what the socket did not take of it goes ahead of the next bytes on its own, as
// a queued token does. Under a cap the bytes are paid when taken.
int TztTlsNetworkStream::SendBuffer(const void* ABuffer, int ASize) {
    return AsSocketCall([&] {
        if (!CarriesData()) {
            return Refused(winsock::WSAENOTCONN);
        }
        if (FOutgoingBuffer.Size() > 0 && FOutgoingIsChunk) {
            return Refused(winsock::WSAEINPROGRESS);
        }
        if (!SendQueuedRest()) {
            return Refused(winsock::WSAEWOULDBLOCK);
        }
        if (ASize <= 0) {
            return 0;
        }
        FChunkSize = std::min<std::int64_t>(ASize, ChunkPayload());
        TztMemoryStream source;
        source.WriteBuffer(ABuffer, FChunkSize);
        source.SetPosition(0);
        if (!SendChunk(&source)) {
            FOutgoingIsChunk = false;
            if (PaysPlainBytes()) {
                Connection()->Throttle(FChunkSize);
            }
            RequestStep(ssWrite);
        }
        return static_cast<int>(FChunkSize);
    });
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
    FillOverhead();
    return RawBatchSize(base);
}

std::int32_t TztTlsNetworkStream::GetWriteBatchSize() {
    const std::int32_t base = TztNetworkStream::GetWriteBatchSize();
    FillOverhead();
    return RawBatchSize(base);
}

void TztTlsNetworkStream::FillOverhead() {
    if (FOverhead != 0 || FState != trOk) {
        return;
    }
    if (TztTlsSspi* sspi = Sspi(); sspi != nullptr && sspi->HasContext()) {
        try {
            const sspi::SecPkgContext_StreamSizes& sizes = sspi->GetStreamSizes();
            FOverhead = static_cast<std::int32_t>(sizes.cbHeader + sizes.cbTrailer);
        } catch (const EztSSPIError&) {
            FOverhead = 0;
        }
    }
}

// Raw bytes that are not paid for a batch at a time move in pieces of a whole record: a flight
// of the negotiation is of no use to the peer until all of it has come, and under a cap the
// plain bytes are paid for instead. In pieces of a small batch they cost a system call and a
// segment each, and a flight cut into segments of a few bytes waited on delayed acknowledgements.
std::int32_t TztTlsNetworkStream::RawBatchSize(std::int32_t ABase) {
    const bool data = !FNegotiating && (FState == trOk || FState == trIncomplete);
    const TztConnection* connection = Connection();
    if (ABase <= 0 || (data && !FPaysPlain) ||
        (connection != nullptr && connection->TransferLimit() >= 0)) {
        return ABase > 0 ? ABase + FOverhead : ABase;
    }
    return std::max(ABase + FOverhead, MaxRecordBytes);
}

bool TztTlsNetworkStream::IsTransferComplete() {
    if (TztNetworkStream::IsTransferComplete()) {
        return true;
    }
    const TztConnection* connection = Connection();
    if (FReceiving && FRawTransferred - FPassStart >= ReceivePassLimit) {
        FPassFull = true;  // this pass has taken enough; the next goes on after decrypting
        return true;
    }
    if (connection == nullptr || connection->TransferLimit() < 0) {
        return false;
    }
    // A limit counts the plain bytes handed on, never the raw ones: records that carry no data
    // (tickets, the close) and the framing of the others would reach it before the data does.
    // A pass takes in no more raw bytes than plain ones are left to come; the next pass goes on
    // after decrypting, until the plain bytes reach the limit.
    const std::int64_t left = connection->TransferLimit() - Transferred();
    if (FReceiving && FRawTransferred - FPassStart >= left) {
        FPassFull = true;
        return true;
    }
    return false;
}

void TztTlsNetworkStream::ResetTransferred() {
    TztNetworkStream::ResetTransferred();
    FRawTransferred = 0;
}

void TztTlsNetworkStream::UpdateProgress(std::int64_t ABytes) {
    FRawTransferred += ABytes;
}

std::int64_t TztTlsNetworkStream::Transferred() const {
    return TztNetworkStream::Transferred();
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

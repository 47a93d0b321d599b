// ztTlsStream: the network stream that puts TLS under a connection. A layer on an inner stream
// (a plain one unless given another), it owns one negotiation object, runs the handshake
// through the connection's pending steps (every raw byte goes through the socket calls of the
// lowest layer), sends the tokens and records the negotiation object makes, hands decrypted
// bytes to the reader, and reports readiness only once the negotiation has finished and the
// peer has been accepted.
#pragma once

#include <ratewell/net/ztSocket.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztObject.h>
#include <ratewell/tls/ztSspiTls.h>
#include <ratewell/tls/ztTlsSettings.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

/// The plain bytes one record of a TLS stream carries: a batch without a cap (ABitsPerSec 0);
/// under one, ten batches from 1 KiB up to the largest record, sized where a record is 1 % of a
/// second of the cap or more so that no second, the first included, carries more than 1 %
/// above the cap.
std::int64_t TlsRecordPayload(std::int32_t ABatchSize, std::int64_t ABitsPerSec);

class TztTlsNetworkStream : public TztLayeredNetworkStream,
                            public TztObject,
                            public TztTlsSettingsHolder {
public:
    /// Takes AInner over, the stream that carries the raw bytes; a plain stream when none is
    /// given.
    explicit TztTlsNetworkStream(std::unique_ptr<TztNetworkStream> AInner = nullptr);
    ~TztTlsNetworkStream() override;

    // The TLS settings (TztTlsSettingsHolder), the target and mutual authentication, copied
    // into the negotiation object when it is made and on every change.
    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& AValue);
    bool MutualAuthentication() const { return FMutualAuthentication; }
    void SetMutualAuthentication(bool AValue);

    /// The peer has been accepted for the current negotiation object.
    bool Verified() const { return FVerified; }
    TztTlsResult State() const { return FState; }
    /// The peer closed the connection without close_notify: what was read may be cut short.
    bool Truncated() const { return FTruncated; }
    /// The negotiation object (none before the first handshake); for reading its state.
    TztTlsSspi* Sspi();

    void Assign(const TztNetworkStream& ASource) override;
    /// Shuts the channel down; with ANotifyPeer the closing token is sent (or queued with a
    /// write step). Never fails on TLS grounds.
    void Close(bool ANotifyPeer) override;
    /// Nothing: readiness is reported when the negotiation has finished.
    void StreamReady() override;
    /// Reads what the socket has and decrypts it into AData, or, with no AData, runs a
    /// negotiation step (decrypted bytes are then kept for the next read). Raises EztSSPIError
    /// for a damaged record, EztSocketError when the peer is refused.
    bool ReadData(TztStream* AData) override;
    /// WriteDataPart(AData, -1).
    bool WriteData(TztStream* AData) override;
    /// Protects and sends up to ACount bytes of AData (-1: the rest) in chunks of a record's
    /// plain bytes; false when the socket would block, with AData's position at the chunk whose
    /// rest is still queued: the next call sends that rest first and moves past the chunk. With
    /// no AData, runs a pending negotiation step or sends what is queued.
    bool WriteDataPart(TztStream* AData, std::int64_t ACount) override;
    /// Hands out up to ASize decrypted bytes, reading and decrypting what the socket has when
    /// none are kept; 0 once the peer has closed. SOCKET_ERROR with the error set: a socket's,
    /// WSAEWOULDBLOCK when no plain bytes have come, WSAENOTCONN while no session carries data
    /// (before or during a negotiation, which the connection's steps run). A damaged record
    /// raises EztSSPIError, as in ReadData.
    int ReceiveBuffer(void* ABuffer, int ASize) override;
    /// Protects up to ASize bytes as one record and sends it; the count of bytes taken. When
    /// the socket fills, the rest of the record stays queued and goes out first with the next
    /// call of either (one of 0 bytes sends just that) or write step. SOCKET_ERROR with the
    /// error set: a socket's, WSAEWOULDBLOCK when what is queued still cannot go, WSAENOTCONN
    /// as in ReceiveBuffer, WSAEINPROGRESS while a chunk of WriteDataPart is blocked (that
    /// caller finishes it first).
    int SendBuffer(const void* ABuffer, int ASize) override;
    std::int32_t GetReadBatchSize() override;
    std::int32_t GetWriteBatchSize() override;
    bool IsTransferComplete() override;
    void ResetTransferred() override;
    /// Counts raw bytes only: the connection's progress sees plain bytes.
    void UpdateProgress(std::int64_t ABytes) override;
    /// The plain bytes handed on in the current transfer.
    std::int64_t Transferred() const override;
    void BeginClientHandshake() override;
    void BeginServerHandshake() override;
    /// Under a cap, while records carrying data move: the plain bytes are paid as they are
    /// handed on, so the raw socket calls are not.
    bool PaysForCarriedBytes() const override { return FPaysPlain; }

    const TztGetCertificateEvent& OnGetCertificate() const { return FOnGetCertificate; }
    void SetOnGetCertificate(TztGetCertificateEvent AValue) {
        FOnGetCertificate = std::move(AValue);
    }
    const TztVerifyPeerEvent& OnVerifyPeer() const { return FOnVerifyPeer; }
    void SetOnVerifyPeer(TztVerifyPeerEvent AValue) { FOnVerifyPeer = std::move(AValue); }

protected:
    virtual void DoGetCertificate(TztCertificate*& ACertificate, TztCertificateList& AExtraCerts,
                                  bool& AHandled);
    virtual void DoVerifyPeer(TztCertificate* ACertificate, const std::string& AStatusText,
                              int AStatusCode, bool& AVerified);
    void TlsSettingsChanged() override;

private:
    bool PaysPlainBytes() const;
    /// The negotiation has finished and the peer has been accepted: records carry data.
    bool CarriesData() const;
    /// Sends what is queued unless it is the rest of a chunk of WriteDataPart; false when the
    /// socket would block.
    bool SendQueuedRest();
    void ReadAtPace(TztStream& AData, const std::function<void()>& AReport);
    bool SendChunk(TztStream* ASource);
    /// The plain bytes of a record on the connection's settings.
    std::int64_t ChunkPayload() const;
    template <typename TCall>
    bool Unpaid(TCall ACall);
    std::int64_t PlainLeft() { return FPlainBuffer.Size() - FPlainRead; }
    void DeliverPlain(TztStream& AData, std::int64_t ACount);
    void DropPlain(std::int64_t ACount);
    void ClearPlain();
    std::int32_t RawBatchSize(std::int32_t ABase);
    /// Learns the records' framing once a session carries data.
    void FillOverhead();
    /// Raw bytes from the socket into AData; raw bytes of AData to the socket.
    bool ReceiveRaw(TztStream& AData);
    bool SendRaw(TztStream& AData);
    bool ReceiveIntoWorkBuffer();
    void ProcessWorkBuffer(TztStream& ADest);
    void DecryptWorkBuffer(TztStream& ADest);
    void Negotiate(TztStream& ADest);
    bool SendPending(TztStream* ASource, std::int64_t ACount);
    void SendFinalFlight(TztTlsSspi& ASspi);
    void ConfirmPeer(TztTlsSspi& ASspi);
    void FreeSspi();
    /// Makes ASspi, given this stream's settings, the negotiation object, and drops what the
    /// previous connection left.
    void InstallSspi(std::unique_ptr<TztTlsSspi> ASspi);
    TztTlsSspi& CheckedSspi();
    template <typename TAction>
    void WithSspi(TAction AAction);

    TztMemoryStream FPlainBuffer;  // decrypted, not yet handed on from FPlainRead
    std::int64_t FPlainRead = 0;
    TztMemoryStream FOutgoingBuffer;
    TztMemoryStream FWorkBuffer;
    std::unique_ptr<TztTlsSspi> FSspi;
    std::mutex FSspiLock;
    TztTlsResult FState = trOk;
    std::int32_t FOverhead = 0;
    bool FHandshakePending = false;
    bool FNegotiating = false;  // a negotiation step runs, its flights go out whole
    std::int64_t FChunkSize = 0;
    bool FOutgoingIsChunk = false;  // OutgoingBuffer holds the rest of a data chunk
    std::int64_t FRawTransferred = 0;
    std::int64_t FPassStart = 0;  // RawTransferred when the current receive pass began
    bool FReceiving = false;      // a receive pass of the base stream is running
    bool FPassFull = false;       // the last pass stopped at its limit, data may be left
    bool FPaysPlain = false;      // the raw calls running now are paid by their plain bytes
    std::string FTargetName;
    bool FMutualAuthentication = false;
    bool FVerified = false;
    bool FTruncated = false;
    TztGetCertificateEvent FOnGetCertificate;
    TztVerifyPeerEvent FOnVerifyPeer;
};

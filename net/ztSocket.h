// ztSocket: the network streams, which move a connection's bytes without blocking (the lowest
// layer of a stack makes the socket calls, each paid at the connection's cap; a layered stream
// such as TLS or a SOCKS relay owns the layer below it), and the connections, which own the
// socket, bind, listen, accept and carry datagrams, keep the throttle's schedule, and turn the
// stream's operations into blocking ones for the single thread: every wait sleeps on the
// socket's event and the abort event while it keeps dispatching the thread's messages.
#pragma once

#include <ratewell/net/ztBackgroundRate.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/net/ztThrottle.h>
#include <ratewell/platform/ztEvent.h>
#include <ratewell/rtl/ztObject.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/util/ztUtils.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TztBandwidthGroup;
class TztConnection;
class TztIPAddress;
class TztMemoryStream;
class TztStream;

/// What a stream with a handshake asks its connection to do next.
enum TztStreamStep : std::uint8_t {
    ssNone,
    ssRead,
    ssWrite
};

/// The byte stream of a connection: moves bytes between the connection's socket and the
/// caller's streams in batches, through its throttled primitives, and never blocks. A
/// stream may sit on another one (TztLayeredNetworkStream); the lowest layer of the stack makes
/// the socket calls.
class TztNetworkStream {
public:
    TztNetworkStream();
    virtual ~TztNetworkStream();
    TztNetworkStream(const TztNetworkStream&) = delete;
    TztNetworkStream& operator=(const TztNetworkStream&) = delete;

    /// The layer below this one; none for the stream that makes the socket calls.
    virtual TztNetworkStream* Next() const { return nullptr; }
    /// The lowest layer of the stack from this one: the stream that makes the socket calls.
    TztNetworkStream& Lowest();
    const TztNetworkStream& Lowest() const;
    /// The first layer from this one down that is a T; nullptr when the stack holds none.
    template <class T>
    T* Find();

    /// Bytes for one socket call: the connection's PaidBatchSize (BatchSize, under a cap at most
    /// 2 ms of it), lowered to what is left under its TransferLimit. Throws EztSocketError -4
    /// for a BatchSize below 1.
    virtual std::int32_t GetBatchSize();
    virtual void SetConnection(TztConnection* AConnection);
    /// Takes over the addresses and ReadPending of the stream it replaces on a connection.
    virtual void Assign(const TztNetworkStream& ASource);
    /// Starts a non-blocking connect on the connection's socket and the stream's client side;
    /// true when connected at once, false when pending.
    virtual bool Connect(TztIPAddress& AAddress, int APort);
    virtual void AfterConnect();
    /// The connection has accepted APeer on its socket: starts the stream's server side.
    void StartAccepted(TztIPAddress& APeer);
    virtual void Close(bool ANotifyPeer);
    virtual void Disconnecting() {}
    /// The stream can carry application data: raises the connection's DoReady.
    virtual void StreamReady();
    /// Reads what the socket has into AData (nullptr: a handshake step). False when
    /// everything available was read; true at the end of data, the limit or an abort.
    virtual bool ReadData(TztStream* AData);
    /// Writes AData from its position to its end; false when the socket would block.
    virtual bool WriteData(TztStream* AData);
    /// Writes up to ACount bytes (-1: the rest); false when the socket would block, with
    /// AData's position after the bytes really sent.
    virtual bool WriteDataPart(TztStream* AData, std::int64_t ACount);
    /// One throttled receive or send; results as the socket calls. A framing layer (TLS)
    /// moves its plain bytes through its framing.
    virtual int ReceiveBuffer(void* ABuffer, int ASize);
    virtual int SendBuffer(const void* ABuffer, int ASize);
    virtual std::int32_t GetReadBatchSize() { return GetBatchSize(); }
    virtual std::int32_t GetWriteBatchSize() { return GetBatchSize(); }
    virtual bool IsTransferComplete();
    virtual void ResetTransferred() { FTransferred = 0; }
    virtual void UpdateProgress(std::int64_t ABytes);
    virtual void BeginClientHandshake() {}
    virtual void BeginServerHandshake() {}
    /// This layer pays the throttle itself for the bytes a lower one moves for it right now (a
    /// TLS stream for the plain bytes it hands on): the socket calls of a ReceiveFor or SendFor
    /// for it are then not paid. The lowest layer, which makes the socket calls, asks.
    virtual bool PaysForCarriedBytes() const { return false; }

    /// Reads what the socket has into AData for ACarrier, the layer the bytes are moved for:
    /// each call takes ACarrier's GetReadBatchSize, its bytes go to ACarrier's UpdateProgress,
    /// and the pass ends at ACarrier's ShouldStop. Results as ReadData's; the peer's close
    /// shows in this stream's EndOfData and CloseRequired.
    bool ReceiveFor(TztNetworkStream& ACarrier, TztStream& AData);
    /// Writes up to ACount bytes of AData (-1: the rest) for ACarrier, as ReceiveFor reads.
    bool SendFor(TztNetworkStream& ACarrier, TztStream& AData, std::int64_t ACount);

    bool ShouldStop();
    void ClearPendingStep() { FPendingStep = ssNone; }
    /// Sets the pending step when none is pending: the first request wins.
    void RequestStep(TztStreamStep AStep);
    void UpdateLocalAddress();
    void SetRemoteAddress(TztIPAddress& AAddress);

    TztConnection* Connection() const { return FConnection; }
    TztStreamStep PendingStep() const { return FPendingStep; }
    const std::string& LocalIP() const { return FLocalIP; }
    int LocalPort() const { return FLocalPort; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    int RemotePort() const { return FRemotePort; }
    bool ReadPending() const { return FReadPending; }
    void SetReadPending(bool AValue) { FReadPending = AValue; }
    /// Bytes counted in the current transfer; a wrapping stream answers for its inner one.
    virtual std::int64_t Transferred() const { return FTransferred; }
    bool CloseRequired() const { return FCloseRequired; }
    /// The last read met the peer's orderly close; a wrapping stream answers for its inner one.
    virtual bool EndOfData() const { return FEndOfData; }

protected:
    // The primitives through which every byte goes: the pause the connection owes, the socket
    // call, then the bytes it moved are paid for (TztConnection::Throttle), unless the layer
    // the bytes are moved for pays itself (PaysForCarriedBytes).
    int Recv(void* ABuffer, int ALength, bool APaid);
    int Send(const void* ABuffer, int ALength, bool APaid);

    TSocket Handle() const;
    void SetCloseRequired(bool AValue) { FCloseRequired = AValue; }
    /// Takes over the addresses ASource has learnt.
    void TakeAddresses(const TztNetworkStream& ASource);
    /// Clears what the last connection left on every layer from this one down: the close it
    /// required and the step it awaited.
    void ResetStack();

private:
    class TBatchBuffer;

    void SetLocalAddress(const std::string& AIP, int APort);
    TztConnection& CheckedConnection() const;
    int SendFromMemory(TztMemoryStream& AData, int AWanted, bool APaid);
    int SendFromStream(TztStream& AData, std::uint8_t* ABuffer, int AWanted, bool APaid);

    TztConnection* FConnection = nullptr;
    TztStreamStep FPendingStep = ssNone;
    std::string FLocalIP;
    int FLocalPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    bool FReadPending = false;
    std::int64_t FTransferred = 0;
    bool FCloseRequired = false;
    bool FEndOfData = false;
    // The batch buffer of the last socket call, kept for the next one.
    std::unique_ptr<std::uint8_t[]> FSpareBuffer;
    std::int32_t FSpareSize = 0;
};

template <class T>
T* TztNetworkStream::Find() {
    for (TztNetworkStream* layer = this; layer != nullptr; layer = layer->Next()) {
        if (auto* found = dynamic_cast<T*>(layer)) {
            return found;
        }
    }
    return nullptr;
}

/// A stream that sits on an inner one (a SOCKS relay, TLS): it owns the inner stream, forwards
/// every byte-stream call it does not change to it once, and follows what the inner stream
/// learns of the connection (a break, the peer's close, data left behind, the next step), since
/// the connection looks only at the stream it holds.
class TztLayeredNetworkStream : public TztNetworkStream {
public:
    /// Takes AInner over; a plain stream when none is given.
    explicit TztLayeredNetworkStream(std::unique_ptr<TztNetworkStream> AInner);
    ~TztLayeredNetworkStream() override;

    TztNetworkStream* Next() const override { return FInner.get(); }
    TztNetworkStream& Inner() const { return *FInner; }

    void SetConnection(TztConnection* AConnection) override;
    /// Starts this layer's client side, and the connect on the lowest layer.
    bool Connect(TztIPAddress& AAddress, int APort) override;
    void AfterConnect() override;
    void Close(bool ANotifyPeer) override;
    void Disconnecting() override;
    void StreamReady() override;
    bool ReadData(TztStream* AData) override;
    bool WriteData(TztStream* AData) override;
    bool WriteDataPart(TztStream* AData, std::int64_t ACount) override;
    int ReceiveBuffer(void* ABuffer, int ASize) override;
    int SendBuffer(const void* ABuffer, int ASize) override;
    std::int32_t GetReadBatchSize() override;
    std::int32_t GetWriteBatchSize() override;
    bool IsTransferComplete() override;
    void ResetTransferred() override;
    void UpdateProgress(std::int64_t ABytes) override;
    void BeginClientHandshake() override;
    void BeginServerHandshake() override;
    std::int64_t Transferred() const override;
    bool EndOfData() const override;

protected:
    /// Runs ACall, socket calls of this layer's own (a negotiation, TLS records), on the lowest
    /// layer, then takes over a break that the lowest layer met during the call, and with
    /// AFollowEndOfData the peer's close, since the connection looks only at this stream.
    template <typename TCall>
    bool OnLowest(bool AFollowEndOfData, TCall ACall);

private:
    /// Runs AAction on the inner stream with the own step cleared, then follows the inner
    /// stream: a break it found during the call (and with AFollowEndOfData the peer's close)
    /// becomes this stream's, as do its pending read and its step.
    template <typename TAction>
    bool Relay(bool AFollowEndOfData, TAction AAction);
    /// As Relay, and a connection that broke under the call (a reset, an abort by the system)
    /// requires a close here too.
    template <typename TAction>
    bool RelayMarkingBreaks(bool AFollowEndOfData, TAction AAction);
    void FollowInner(bool AWasBroken, bool AFollowEndOfData);

    std::unique_ptr<TztNetworkStream> FInner;
};

template <typename TCall>
bool TztLayeredNetworkStream::OnLowest(bool AFollowEndOfData, TCall ACall) {
    TztNetworkStream& lowest = Lowest();
    const bool wasBroken = lowest.CloseRequired();
    const TztScopeExit follow([&] {
        if ((AFollowEndOfData && lowest.EndOfData()) || (!wasBroken && lowest.CloseRequired())) {
            SetCloseRequired(true);
        }
    });
    return ACall(lowest);
}

/// Settings, stream ownership, progress, closing and aborting of one connection.
class TztConnection : public TztObject {
public:
    TztConnection();
    ~TztConnection() override;

    TztSocket& Socket() { return FSocket; }
    std::int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(std::int32_t AValue) { FBatchSize = AValue; }
    /// The cap in bits per second (0 or below: none); read at every socket call, so a change
    /// takes effect within one pause.
    std::int64_t BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(std::int64_t AValue) { FBitsPerSec = AValue; }
    /// The group whose common cap this connection shares (none by default); it joins the group
    /// here and leaves it when replaced or destroyed.
    const std::shared_ptr<TztBandwidthGroup>& BandwidthGroup() const { return FBandwidthGroup; }
    void SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup);
    /// Background mode: the controller whose rate the connection follows (none, the default:
    /// off). Its rate yields to other traffic on the path, measured by the queuing delay the
    /// connection's own data sees, and never exceeds BitsPerSec when that is set; a receiving
    /// connection also caps the window it advertises to what that rate needs. Several
    /// connections of one thread may follow one controller, which carries the rate from one to
    /// the next. Read at every socket call.
    const std::shared_ptr<TztBackgroundRate>& BackgroundRate() const { return FBackgroundRate; }
    void SetBackgroundRate(std::shared_ptr<TztBackgroundRate> AValue) {
        FBackgroundRate = std::move(AValue);
    }
    /// The rate in bits per second the last socket call that moved bytes was paid at, under
    /// the cap, the group's share or background mode; 0 when none applied.
    std::int64_t CurrentBitsPerSec() const { return FCurrentBitsPerSec; }
    /// A cap applies: the connection's own, its group's, or background mode's.
    bool Throttled() const;
    /// The cap that applies: its own when set, and in a group no more than its share (the
    /// group's cap before its first paid call); 0 for none.
    std::int64_t Cap() const;
    /// The bytes one socket call may move: PacedBatchSize, under a cap lowered to the bytes
    /// of MaxThrottledCall (ThrottledBatchSize), so that no second carries more than the cap
    /// allows by more than one short call.
    std::int32_t PaidBatchSize() const;
    bool Aborted() const { return FAborted; }
    /// The stream; throws EztSocketError -5 when there is none.
    TztNetworkStream& NetworkStream() const;
    bool HasNetworkStream() const { return FNetworkStream != nullptr; }
    /// Replaces the stream: the new one takes over the old one's addresses and pending read,
    /// the old one is freed. nullptr just frees the current one.
    void SetNetworkStream(std::unique_ptr<TztNetworkStream> AStream);
    bool Active() const { return FActive; }
    std::int64_t ProgressBytes() const { return FProgressBytes; }
    std::int64_t ProgressTotal() const { return FProgressTotal; }
    std::int64_t TransferLimit() const { return FTransferLimit; }
    void SetTransferLimit(std::int64_t AValue) { FTransferLimit = AValue; }
    const std::string& LocalIP() const { return FLocalIP; }
    int LocalPort() const { return FLocalPort; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    int RemotePort() const { return FRemotePort; }
    bool UseIpV6() const { return FUseIpV6; }
    void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
    bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
    void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }

    virtual bool IsPeerClosed();
    virtual void SetActive(bool AValue) { FActive = AValue; }
    /// Closes gracefully (ANotifyPeer: the stream's closing message is sent first, and a
    /// stream still awaiting a step keeps the socket open) or at once.
    virtual void Close(bool ANotifyPeer);
    virtual void ShutdownStream(bool ANotifyPeer);
    /// Binds the socket to AAddress:APort.
    void Bind(TztIPAddress& AAddress, int APort);
    /// Binds to the first port of the range that is free and allowed; the last port's failure,
    /// and any failure but in-use or forbidden, is raised.
    void BindRange(TztIPAddress& AAddress, int APortBegin, int APortEnd);
    /// Allows datagrams to a broadcast address (IPv4 only).
    void EnableBroadcast();
    /// One datagram from the socket into AData, at most the stream's read batch; AAddress and
    /// APort receive the sender. False when none was waiting.
    bool ReadFrom(TztStream* AData, TztIPAddress& AAddress, int& APort);
    /// One datagram of at most the stream's write batch from AData to AAddress:APort; false
    /// when the socket would block.
    bool WriteTo(TztStream* AData, TztIPAddress& AAddress, int APort);
    virtual void ReadData(TztStream* AData) = 0;
    virtual void WriteData(TztStream* AData) = 0;
    virtual void DispatchPendingStep() {}
    /// Sets Aborted and ends a running pause; safe to call from a handler that runs inside a
    /// wait.
    virtual void Abort();

    /// Pays for AMoved bytes that a socket call has just moved: the schedule's deadline
    /// advances by their time at the connection's rate (its share of its group's). Called by
    /// the stream's primitives after each socket call.
    void Throttle(std::int64_t AMoved);
    /// Waits until the deadline of the bytes paid for so far, dispatching messages unless GUI
    /// processing is disabled; an abort ends it at once, a lifted cap skips it. Called by the
    /// stream's primitives before each socket call, and by a graceful Close.
    void AwaitThrottle();

    /// How often a connection in background mode reads its path's delay from the kernel: a
    /// few times per round trip of a long path, at a cost of one system call.
    static constexpr std::chrono::milliseconds DelaySampleInterval{5};
    /// The bytes of one socket call: BatchSize, and in background mode no more than the rate
    /// moves in BackgroundBurst (never below MinBackgroundBatch), so that the calls stay
    /// frequent and short at any rate the mode finds.
    std::int32_t PacedBatchSize() const;
    static constexpr std::chrono::milliseconds BackgroundBurst{5};
    static constexpr std::int64_t MinBackgroundBatch = 64;
    /// The unsent bytes an unthrottled connection lets the kernel hold. What waits unsent for
    /// the receiver's window is sent by the kernel as the window opens, on a loopback or
    /// same-host peer in the receiver's own time; kept short, the sender sends it in its own.
    static constexpr int UnthrottledUnsent = 64 * 1024;

    void AddProgress(std::int64_t ABytes);
    /// Raises DoReady: the stream can carry application data.
    void NotifyReady() { DoReady(); }
    void InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    void ReleaseSocket();
    void CreateSocket(int AFamily, int AType, int AProtocol);
    bool EndOfData() const;

    const TztProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TztProgressEvent AValue) { FOnProgress = std::move(AValue); }
    const TztNotifyEvent& OnReady() const { return FOnReady; }
    void SetOnReady(TztNotifyEvent AValue) { FOnReady = std::move(AValue); }

protected:
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    virtual void DoReady();

public:
    /// The ends of the connection, as its stream learns them.
    void SetLocalAddress(const std::string& AIP, int APort);
    void SetRemoteAddress(const std::string& AIP, int APort);

private:
    bool FollowsPath() const;
    /// The path's part of a throttled socket call that moved AMoved bytes at ANow: every
    /// DelaySampleInterval the path's figures are read, and in background mode the bytes and
    /// the path's delay go to the controllers; true when the path was read.
    bool FollowPath(std::int64_t AMoved, TztThrottleClock::time_point ANow);
    /// The rate of the connection's own controller, under its BitsPerSec.
    std::int64_t OwnRate() const;
    /// The most a member of a group may move, under AOwnRate (0: none): the group's rate.
    std::int64_t ReachableRate(std::int64_t AOwnRate) const;
    /// When the next socket call may start: the deadline of its share, or of its group's
    /// common schedule where that comes first, never before its own cap's.
    TztThrottleClock::time_point NextCallDeadline() const;
    /// What the kernel may hold of the connection's data at ARate: a receiver's advertised
    /// window under any cap, a sender's unsent bytes in background mode; lifted again when
    /// the cap or the mode ends (ARate 0), when the unsent bytes are kept to
    /// UnthrottledUnsent.
    void HoldInFlight(std::int64_t ARate);
    /// Sets the socket's limit of unsent bytes (TCP_NOTSENT_LOWAT; 0: the system's) when it
    /// differs from the last one set.
    void LimitUnsent(int ABytes);

    TztSocket FSocket;
    std::int32_t FBatchSize = 8192;
    std::int64_t FBitsPerSec = 0;
    std::shared_ptr<TztBandwidthGroup> FBandwidthGroup;
    std::shared_ptr<TztBackgroundRate> FBackgroundRate;
    TztThrottleSchedule FThrottle;
    TztThrottleSchedule FOwnThrottle;  // in a group: its bytes at its own rate (none: reset)
    std::int64_t FCurrentBitsPerSec = 0;
    TztPathDelay FPathDelay;
    TztThrottleClock::time_point FNextDelaySample{};
    bool FWindowClamped = false;
    int FUnsentLimit = 0;               // the socket's limit of unsent bytes, 0: the system's
    std::uint32_t FReceiveSegment = 0;  // the peer's segment size, from the last path figures
    TztEvent FPauseEvent{TztEvent::rkManual};  // set by Abort: ends the pause at once
    bool FAborted = false;
    std::unique_ptr<TztNetworkStream> FNetworkStream;
    bool FActive = false;
    std::int64_t FProgressBytes = 0;
    std::int64_t FProgressTotal = 0;
    std::int64_t FTransferLimit = -1;
    TztProgressEvent FOnProgress;
    TztNotifyEvent FOnReady;
    std::string FLocalIP;
    int FLocalPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    bool FUseIpV6 = false;
    bool FDisableGuiProcessing = false;
};

/// Closes AConnection at once when its peer has closed.
void CloseIfPeerClosed(TztConnection& AConnection);

/// Code of the error of a read or write that fell below its connection's minimum speed.
inline constexpr int ztTransferTooSlow = -8;

/// Event objects, time-outs and local binding: the waits of a connection.
class TztSyncConnection : public TztConnection {
public:
    using TClock = std::chrono::steady_clock;

    TztSyncConnection();

    /// The longest silence a wait accepts, in ms (-1: none).
    std::int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(std::int32_t AValue) { FTimeOut = AValue; }
    const std::string& LocalBinding() const { return FLocalBinding; }
    void SetLocalBinding(std::string AValue) { FLocalBinding = std::move(AValue); }
    /// The moment by which every wait must have ended, whatever came before it (none: only
    /// TimeOut bounds the waits). A wait still running then throws EztSocketError -1, as for a
    /// silence of TimeOut: a peer that sends a byte now and then cannot stretch an exchange
    /// without end.
    std::optional<TClock::time_point> Deadline() const { return FDeadline; }
    void SetDeadline(std::optional<TClock::time_point> AValue) { FDeadline = AValue; }
    /// The minimum-speed rule: a read or write (from its outermost call) that moves fewer than
    /// MinimumSpeed bytes per second over a span of MinimumSpeedTime seconds throws
    /// EztSocketError ztTransferTooSlow. Off while either is 0 or below.
    std::int32_t MinimumSpeed() const { return FMinimumSpeed; }
    std::int32_t MinimumSpeedTime() const { return FMinimumSpeedTime; }
    void SetMinimumSpeed(std::int32_t ABytesPerSec, std::int32_t ASeconds);

    void Abort() override;
    void ResetTimeOut();
    void SelectEvents(long AMask);
    /// While set, every wait of this connection also wakes when AConnection's socket has an
    /// event (data to read, its close): AOnWatch then runs inside the wait, which goes on
    /// afterwards; AOnWatch must read AConnection (or abort this one), and may throw to end
    /// the wait. nullptr ends the watch. AConnection must outlive the watch.
    void Watch(TztSyncConnection* AConnection, TztNotifyEvent AOnWatch);
    /// Writes AText converted to ACharSet.
    void WriteString(const std::string& AText, const std::string& ACharSet);

protected:
    /// One wait of ATimeOut ms; true with AEvents filled when the socket event fired. The
    /// Deadline and the minimum-speed rule end it sooner.
    bool WaitForNetworkEvents(winsock::TztNetworkEvents& AEvents, std::int32_t ATimeOut);
    std::uint32_t StartTick() const { return FStartTick; }

    /// Marks one read or write for the minimum-speed rule while it lives: the outermost one
    /// starts a new span, the handshake steps inside it go on counting in it.
    class TSpeedScope {
    public:
        explicit TSpeedScope(TztSyncConnection& AConnection);
        ~TSpeedScope();
        TSpeedScope(const TSpeedScope&) = delete;
        TSpeedScope& operator=(const TSpeedScope&) = delete;

    private:
        TztSyncConnection& FConnection;
    };

private:
    /// The rule is set and a read or write runs.
    bool SpeedRuleOn() const;
    /// The wait cut at the nearest of its limits: the rest of ATimeOut since StartTick, the
    /// Deadline, the end of the speed span.
    bool WaitWithinLimits(std::int32_t ATimeOut);
    /// One wait for the socket's event, the abort and a watched connection's event (whose
    /// handler it runs); true when the socket's event fired.
    bool WaitForOwnEvents(std::uint32_t AStartTick, std::int32_t ATimeOut);
    /// Ends a span that has run its length: throws when too few bytes moved in it, else
    /// starts the next one.
    void CheckSpeedSpan();
    void RestartSpeedSpan();

    std::int32_t FTimeOut = 5000;
    std::unique_ptr<TztEvent> FSocketEvent;
    TztEvent FAbortEvent{TztEvent::rkAuto};
    std::uint32_t FStartTick = 0;
    std::string FLocalBinding;
    std::optional<TClock::time_point> FDeadline;
    std::int32_t FMinimumSpeed = 0;
    std::int32_t FMinimumSpeedTime = 0;
    int FSpeedDepth = 0;            // reads and writes running, nested ones included
    TClock::time_point FSpanStart;  // of the current span of the speed rule
    std::int64_t FSpanBytes = 0;    // the stream's Transferred at the span's start
    TztSyncConnection* FWatched = nullptr;
    TztNotifyEvent FOnWatch;
};

/// Sets AConnection's Deadline to AMilliseconds from now (-1: none) for as long as the object
/// lives, unless the deadline it has is sooner; the one it had comes back afterwards.
class TztDeadlineScope {
public:
    TztDeadlineScope(TztSyncConnection& AConnection, std::int32_t AMilliseconds);
    ~TztDeadlineScope();
    TztDeadlineScope(const TztDeadlineScope&) = delete;
    TztDeadlineScope& operator=(const TztDeadlineScope&) = delete;

private:
    TztSyncConnection& FConnection;
    std::optional<TztSyncConnection::TClock::time_point> FPrevious;
};

/// The TCP read and write loops, which follow the stream's pending steps.
class TztTcpConnection : public TztSyncConnection {
public:
    bool ReadToEnd() const { return FReadToEnd; }
    void SetReadToEnd(bool AValue) { FReadToEnd = AValue; }
    bool KeepOpenOnPeerClose() const { return FKeepOpenOnPeerClose; }
    void SetKeepOpenOnPeerClose(bool AValue) { FKeepOpenOnPeerClose = AValue; }
    bool ClosedByPeer() const { return FClosedByPeer; }

    bool IsPeerClosed() override;
    void SetActive(bool AValue) override;
    /// Waits for data and reads it into AData (nullptr: a handshake step); with ReadToEnd
    /// until the peer closes, the limit or an abort. Time-outs limit a silence.
    void ReadData(TztStream* AData) override;
    /// Writes AData from its position to its end, waiting while the socket would block.
    void WriteData(TztStream* AData) override;
    void DispatchPendingStep() override;

protected:
    /// Runs AAction with ReadToEnd off, so that handshake steps return after each reply.
    template <typename TAction>
    void WithoutReadToEnd(TAction AAction);
    /// Runs the stream's handshake steps (a SOCKS negotiation, a TLS handshake) to their end,
    /// all within TimeOut of their start: a wait still running then throws the time-out error.
    void RunHandshake();
    /// Turns off the gathering of small writes on the connection's socket.
    void SendSmallWritesAtOnce();

private:
    void ReadLoop(TztStream* AData);
    void WriteLoop(TztStream* AData);
    void ReadLoopBody(TztStream* AData);

    bool FReadToEnd = false;
    bool FKeepOpenOnPeerClose = false;
    bool FClosedByPeer = false;
};

/// An outgoing connection.
class TztTcpClientConnection : public TztTcpConnection {
public:
    /// 0: TimeOut applies to the connect wait too.
    std::int32_t ConnectTimeOut() const { return FConnectTimeOut; }
    void SetConnectTimeOut(std::int32_t AValue) { FConnectTimeOut = AValue; }

    /// Connects to numeric address text AIP (names are resolved by the caller) and runs the
    /// stream's handshake. An abort during the connect closes quietly and returns.
    void Open(const std::string& AIP, int APort);
    /// Starts the stream's client side over a path a proxy has already opened.
    void OpenOverTunnel();

private:
    std::int32_t FConnectTimeOut = 0;
};

/// A listening connection that accepts one peer.
class TztTcpServerConnection : public TztTcpConnection {
public:
    /// Binds (LocalBinding, else the wildcard of UseIpV6's family) and listens; the port.
    int Listen(int APort);
    int ListenRange(int APortBegin, int APortEnd);
    /// Waits for one peer and accepts it in place of the listening socket. With AcceptFrom
    /// set, a peer from another address is closed at once and the wait goes on; TimeOut bounds
    /// the whole wait.
    void AcceptConnection();
    /// The numeric address the accepted peer must come from; empty: any.
    const std::string& AcceptFrom() const { return FAcceptFrom; }
    void SetAcceptFrom(std::string AValue) { FAcceptFrom = std::move(AValue); }

private:
    int ListenWith(const std::function<void(TztIPAddress&)>& ABind);
    /// Listens with backlog 1 on the bound socket; the bound port.
    int ListenOnSocket();
    /// Accepts one pending peer in place of the listening socket, which is returned: the
    /// caller closes it or puts it back to wait for another peer.
    [[nodiscard]] TztSocket AcceptPeer();
    /// Waits for a pending peer; false after an abort.
    bool WaitForPeer();

    std::string FAcceptFrom;
};

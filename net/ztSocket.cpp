#include <ratewell/net/ztSocket.h>

#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztWinSock2.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztTcpPath.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztTranslator.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

using namespace winsock;

namespace {

// Puts the WinSock error back when a pause ends, also when a handler run inside it throws.
class TLastErrorKeeper {
public:
    TLastErrorKeeper() : FCode(WSAGetLastError()) {}
    ~TLastErrorKeeper() { WSASetLastError(FCode); }
    TLastErrorKeeper(const TLastErrorKeeper&) = delete;
    TLastErrorKeeper& operator=(const TLastErrorKeeper&) = delete;

private:
    int FCode;
};

void CheckEventError(const TztNetworkEvents& AEvents, int ABit) {
    const int code = AEvents.ErrorCode[static_cast<std::size_t>(ABit)];
    if (code != 0) {
        RaiseSocketError(code);
    }
}

bool Has(const TztNetworkEvents& AEvents, long AEvent) {
    return (AEvents.NetworkEvents & AEvent) != 0;
}

}  // namespace

// A batch buffer, left uninitialised: every byte of it is written before it is read. It is
// borrowed from the stream and given back, so that one buffer serves call after call (a fresh
// one of 256 KiB cost a mapping and its page faults every call); a call made while another
// runs, from a handler inside its pause, finds none to borrow and makes its own.
class TztNetworkStream::TBatchBuffer {
public:
    explicit TBatchBuffer(TztNetworkStream& AStream)
        : FStream(AStream),
          FBuffer(std::move(AStream.FSpareBuffer)),
          FSize(std::exchange(AStream.FSpareSize, 0)) {}
    ~TBatchBuffer() {
        if (FSize > FStream.FSpareSize) {
            FStream.FSpareBuffer = std::move(FBuffer);
            FStream.FSpareSize = FSize;
        }
    }
    TBatchBuffer(const TBatchBuffer&) = delete;
    TBatchBuffer& operator=(const TBatchBuffer&) = delete;

    /// Room for at least ASize bytes.
    std::uint8_t* Reserve(std::int32_t ASize) {
        if (ASize > FSize) {
            try {
                FBuffer =
                    std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(ASize));
            } catch (const std::bad_alloc&) {
                RaiseSocketError(ENOMEM);
            }
            FSize = ASize;
        }
        return FBuffer.get();
    }

private:
    TztNetworkStream& FStream;
    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::int32_t FSize;
};

// ---------------------------------------------------------------------------------------------

TztNetworkStream::TztNetworkStream() = default;
TztNetworkStream::~TztNetworkStream() = default;

TztNetworkStream& TztNetworkStream::Lowest() {
    TztNetworkStream* layer = this;
    while (TztNetworkStream* next = layer->Next()) {
        layer = next;
    }
    return *layer;
}

const TztNetworkStream& TztNetworkStream::Lowest() const {
    const TztNetworkStream* layer = this;
    while (const TztNetworkStream* next = layer->Next()) {
        layer = next;
    }
    return *layer;
}

TztConnection& TztNetworkStream::CheckedConnection() const {
    if (FConnection == nullptr) {
        RaiseSocketError(ztNetworkStreamRequired);
    }
    return *FConnection;
}

TSocket TztNetworkStream::Handle() const {
    return CheckedConnection().Socket().Handle();
}

std::int32_t TztNetworkStream::GetBatchSize() {
    const TztConnection& connection = CheckedConnection();
    if (connection.BatchSize() < 1) {
        RaiseSocketError(ztInvalidBatchSize);
    }
    const std::int32_t batch = connection.PaidBatchSize();
    const std::int64_t limit = connection.TransferLimit();
    if (limit >= 0 && FTransferred <= limit) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(batch, limit - FTransferred));
    }
    return batch;
}

void TztNetworkStream::SetConnection(TztConnection* AConnection) {
    FConnection = AConnection;
}

void TztNetworkStream::Assign(const TztNetworkStream& ASource) {
    TakeAddresses(ASource);
    FReadPending = ASource.FReadPending;
}

void TztNetworkStream::TakeAddresses(const TztNetworkStream& ASource) {
    FRemoteIP = ASource.FRemoteIP;
    FRemotePort = ASource.FRemotePort;
    FLocalIP = ASource.FLocalIP;
    FLocalPort = ASource.FLocalPort;
}

void TztNetworkStream::ResetStack() {
    for (TztNetworkStream* layer = this; layer != nullptr; layer = layer->Next()) {
        layer->FCloseRequired = false;
        layer->ClearPendingStep();
    }
}

bool TztNetworkStream::Connect(TztIPAddress& AAddress, int APort) {
    ResetStack();
    BeginClientHandshake();
    AAddress.SetPort(APort);
    const bool connected =
        WinSockFunctions().connect(Handle(), AAddress.GetSockAddr(),
                                   static_cast<socklen_t>(AAddress.GetAddrLen())) == 0;
    if (!connected && WSAGetLastError() != WSAEWOULDBLOCK) {
        RaiseSocketError(WSAGetLastError());
    }
    SetRemoteAddress(AAddress);
    return connected;
}

void TztNetworkStream::AfterConnect() {
    UpdateLocalAddress();
}

void TztNetworkStream::StartAccepted(TztIPAddress& APeer) {
    ResetStack();
    BeginServerHandshake();
    SetRemoteAddress(APeer);
}

void TztNetworkStream::Close(bool) {
    ClearPendingStep();
}

void TztNetworkStream::StreamReady() {
    if (FConnection != nullptr) {
        FConnection->NotifyReady();
    }
}

bool TztNetworkStream::ReadData(TztStream* AData) {
    ClearPendingStep();
    FEndOfData = false;
    if (AData == nullptr) {
        return true;
    }
    return ReceiveFor(*this, *AData);
}

bool TztNetworkStream::ReceiveFor(TztNetworkStream& ACarrier, TztStream& AData) {
    FEndOfData = false;
    TBatchBuffer batch(*this);
    bool result = true;
    while (true) {
        const std::int32_t wanted = ACarrier.GetReadBatchSize();
        // A receive of 0 bytes would look like the peer's close: a reached limit stops here.
        if (wanted <= 0) {
            return result;
        }
        std::uint8_t* const buffer = batch.Reserve(wanted);
        const int received = Recv(buffer, wanted, !ACarrier.PaysForCarriedBytes());
        if (received == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code != WSAEWOULDBLOCK) {
                RaiseSocketError(code);
            }
            return false;
        }
        if (received == 0) {
            FCloseRequired = true;
            FEndOfData = true;
            return true;
        }
        AData.WriteBuffer(buffer, received);
        ACarrier.UpdateProgress(received);
        if (ACarrier.ShouldStop()) {
            return true;
        }
    }
}

bool TztNetworkStream::WriteData(TztStream* AData) {
    if (AData != nullptr && AData->Position() < AData->Size()) {
        return WriteDataPart(AData, -1);
    }
    ClearPendingStep();
    return true;
}

bool TztNetworkStream::WriteDataPart(TztStream* AData, std::int64_t ACount) {
    ClearPendingStep();
    if (ACount == 0 || AData == nullptr) {
        return true;
    }
    return SendFor(*this, *AData, ACount);
}

bool TztNetworkStream::SendFor(TztNetworkStream& ACarrier, TztStream& AData, std::int64_t ACount) {
    const std::int64_t left = AData.Size() - AData.Position();
    if (ACount == 0 || left <= 0) {
        return true;
    }
    if (ACount < 0 || ACount > left) {
        ACount = left;
    }
    const std::int32_t size = ACarrier.GetWriteBatchSize();
    if (size <= 0) {
        return true;
    }
    auto* const memory = dynamic_cast<TztMemoryStream*>(&AData);
    TBatchBuffer batch(*this);
    std::uint8_t* const buffer = memory == nullptr ? batch.Reserve(size) : nullptr;
    std::int64_t sent = 0;
    while (true) {
        const auto wanted = static_cast<int>(std::min<std::int64_t>(
            std::min<std::int64_t>(ACarrier.GetWriteBatchSize(), size), ACount - sent));
        const bool paid = !ACarrier.PaysForCarriedBytes();
        const int done = memory != nullptr ? SendFromMemory(*memory, wanted, paid)
                                           : SendFromStream(AData, buffer, wanted, paid);
        if (done == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                return false;
            }
            if (code >= WSAENETDOWN && code <= WSAECONNRESET) {
                FCloseRequired = true;
            }
            RaiseSocketError(code);
        }
        sent += done;
        ACarrier.UpdateProgress(done);
        if (sent >= ACount || done == 0 || ACarrier.ShouldStop()) {
            return true;
        }
    }
}

int TztNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) {
    return Recv(ABuffer, ASize, true);
}

int TztNetworkStream::SendBuffer(const void* ABuffer, int ASize) {
    return Send(ABuffer, ASize, true);
}

bool TztNetworkStream::IsTransferComplete() {
    const std::int64_t limit = CheckedConnection().TransferLimit();
    return limit >= 0 && FTransferred >= limit;
}

void TztNetworkStream::UpdateProgress(std::int64_t ABytes) {
    FTransferred += ABytes;
    CheckedConnection().AddProgress(ABytes);
}

bool TztNetworkStream::ShouldStop() {
    return CheckedConnection().Aborted() || IsTransferComplete();
}

void TztNetworkStream::RequestStep(TztStreamStep AStep) {
    if (FPendingStep == ssNone) {
        FPendingStep = AStep;
    }
}

void TztNetworkStream::UpdateLocalAddress() {
    TztConnection& connection = CheckedConnection();
    if (!connection.Active()) {
        return;
    }
    const auto address = TztIPAddress::CreateForFamily(connection.Socket().Family());
    auto length = static_cast<socklen_t>(address->GetAddrLen());
    if (WinSockFunctions().getsockname(Handle(), address->GetSockAddr(), &length) == 0) {
        SetLocalAddress(address->GetIPText(), address->GetPort());
    }
}

void TztNetworkStream::SetRemoteAddress(TztIPAddress& AAddress) {
    FRemoteIP = AAddress.GetIPText();
    FRemotePort = AAddress.GetPort();
    if (FConnection != nullptr) {
        FConnection->SetRemoteAddress(FRemoteIP, FRemotePort);
    }
}

void TztNetworkStream::SetLocalAddress(const std::string& AIP, int APort) {
    FLocalIP = AIP;
    FLocalPort = APort;
    if (FConnection != nullptr) {
        FConnection->SetLocalAddress(FLocalIP, FLocalPort);
    }
}

namespace {

// One socket call on AConnection's schedule: the pause it owes first, then the call, then the
// bytes the call moved (nothing when it failed or would block) are paid for. An unpaid call,
// whose bytes a layer above pays for as it hands them on, just makes the call.
template <typename TCall>
int Paced(TztConnection& AConnection, bool APaid, TCall ACall) {
    if (!APaid) {
        return ACall();
    }
    AConnection.AwaitThrottle();
    const int result = ACall();
    AConnection.Throttle(result > 0 ? result : 0);
    return result;
}

}  // namespace

int TztNetworkStream::Recv(void* ABuffer, int ALength, bool APaid) {
    return Paced(CheckedConnection(), APaid,
                 [&] { return winsock::recv(Handle(), ABuffer, ALength, 0); });
}

int TztNetworkStream::Send(const void* ABuffer, int ALength, bool APaid) {
    return Paced(CheckedConnection(), APaid,
                 [&] { return winsock::send(Handle(), ABuffer, ALength, 0); });
}

// A memory stream's bytes go out from where they lie, without a copy. The pointer is taken
// after the pause: a handler that runs during it may write to the stream and move its bytes.
int TztNetworkStream::SendFromMemory(TztMemoryStream& AData, int AWanted, bool APaid) {
    const int done = Paced(CheckedConnection(), APaid, [&] {
        const auto count =
            static_cast<int>(std::clamp<std::int64_t>(AData.Size() - AData.Position(), 0, AWanted));
        return count > 0 ? winsock::send(Handle(), AData.Memory() + AData.Position(), count, 0) : 0;
    });
    if (done > 0) {
        AData.Seek(done, soCurrent);
    }
    return done;
}

// Any other stream is read into the batch buffer; what the socket did not take goes back.
int TztNetworkStream::SendFromStream(TztStream& AData, std::uint8_t* ABuffer, int AWanted,
                                     bool APaid) {
    AData.ReadBuffer(ABuffer, AWanted);
    const int done = Send(ABuffer, AWanted, APaid);
    const int taken = done == SOCKET_ERROR ? 0 : done;
    if (taken < AWanted) {
        const TLastErrorKeeper keepError;
        AData.Seek(taken - AWanted, soCurrent);
    }
    return done;
}

// ---------------------------------------------------------------------------------------------

TztLayeredNetworkStream::TztLayeredNetworkStream(std::unique_ptr<TztNetworkStream> AInner)
    : FInner(AInner ? std::move(AInner) : std::make_unique<TztNetworkStream>()) {}

TztLayeredNetworkStream::~TztLayeredNetworkStream() = default;

void TztLayeredNetworkStream::SetConnection(TztConnection* AConnection) {
    TztNetworkStream::SetConnection(AConnection);
    FInner->SetConnection(AConnection);
}

// Only this layer's client side starts here: a layer below starts its own when this one has
// done its part (a SOCKS relay starts TLS once the firewall has answered).
bool TztLayeredNetworkStream::Connect(TztIPAddress& AAddress, int APort) {
    ResetStack();
    BeginClientHandshake();
    TztNetworkStream& lowest = Lowest();
    const bool connected = lowest.Connect(AAddress, APort);
    TakeAddresses(lowest);
    return connected;
}

void TztLayeredNetworkStream::AfterConnect() {
    TztNetworkStream::AfterConnect();
    FInner->AfterConnect();
}

// An inner stream may queue a closing message here (TLS); the connection sends it only when the
// step shows on the stream it holds.
void TztLayeredNetworkStream::Close(bool ANotifyPeer) {
    TztNetworkStream::Close(ANotifyPeer);
    FInner->Close(ANotifyPeer);
    RequestStep(FInner->PendingStep());
}

void TztLayeredNetworkStream::Disconnecting() {
    FInner->Disconnecting();
}

void TztLayeredNetworkStream::StreamReady() {
    FInner->StreamReady();
}

bool TztLayeredNetworkStream::ReadData(TztStream* AData) {
    return RelayMarkingBreaks(true,
                              [AData](TztNetworkStream& AInner) { return AInner.ReadData(AData); });
}

bool TztLayeredNetworkStream::WriteData(TztStream* AData) {
    return RelayMarkingBreaks(
        false, [AData](TztNetworkStream& AInner) { return AInner.WriteData(AData); });
}

bool TztLayeredNetworkStream::WriteDataPart(TztStream* AData, std::int64_t ACount) {
    return RelayMarkingBreaks(false, [AData, ACount](TztNetworkStream& AInner) {
        return AInner.WriteDataPart(AData, ACount);
    });
}

int TztLayeredNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) {
    return FInner->ReceiveBuffer(ABuffer, ASize);
}

int TztLayeredNetworkStream::SendBuffer(const void* ABuffer, int ASize) {
    return FInner->SendBuffer(ABuffer, ASize);
}

std::int32_t TztLayeredNetworkStream::GetReadBatchSize() {
    return FInner->GetReadBatchSize();
}

std::int32_t TztLayeredNetworkStream::GetWriteBatchSize() {
    return FInner->GetWriteBatchSize();
}

bool TztLayeredNetworkStream::IsTransferComplete() {
    return FInner->IsTransferComplete();
}

// The connection resets the count of the stream it holds before each transfer; the inner
// stream does the counting.
void TztLayeredNetworkStream::ResetTransferred() {
    TztNetworkStream::ResetTransferred();
    FInner->ResetTransferred();
}

void TztLayeredNetworkStream::UpdateProgress(std::int64_t ABytes) {
    FInner->UpdateProgress(ABytes);
}

void TztLayeredNetworkStream::BeginClientHandshake() {
    Relay(false, [](TztNetworkStream& AInner) {
        AInner.BeginClientHandshake();
        return true;
    });
}

void TztLayeredNetworkStream::BeginServerHandshake() {
    Relay(false, [](TztNetworkStream& AInner) {
        AInner.BeginServerHandshake();
        return true;
    });
}

std::int64_t TztLayeredNetworkStream::Transferred() const {
    return FInner->Transferred();
}

bool TztLayeredNetworkStream::EndOfData() const {
    return FInner->EndOfData();
}

// The connection looks at the stream it holds for a broken connection, for data left behind
// (a TLS stream may hold decrypted bytes) and for the next step; the inner stream does the
// work, so all three are taken over from it. The inner stream's CloseRequired may be left over
// from an earlier connection, so only a change during the call counts; the end of data is
// fresh on every read.
void TztLayeredNetworkStream::FollowInner(bool AWasBroken, bool AFollowEndOfData) {
    if ((AFollowEndOfData && FInner->EndOfData()) || (!AWasBroken && FInner->CloseRequired())) {
        SetCloseRequired(true);
    }
    if (FInner->ReadPending()) {
        FInner->SetReadPending(false);
        SetReadPending(true);
    }
    RequestStep(FInner->PendingStep());
}

template <typename TAction>
bool TztLayeredNetworkStream::Relay(bool AFollowEndOfData, TAction AAction) {
    ClearPendingStep();
    const bool wasBroken = FInner->CloseRequired();
    const TztScopeExit follow([&] { FollowInner(wasBroken, AFollowEndOfData); });
    return AAction(*FInner);
}

template <typename TAction>
bool TztLayeredNetworkStream::RelayMarkingBreaks(bool AFollowEndOfData, TAction AAction) {
    try {
        return Relay(AFollowEndOfData, AAction);
    } catch (const EztSocketError& e) {
        if (e.ErrorCode() >= WSAENETDOWN && e.ErrorCode() <= WSAECONNRESET) {
            SetCloseRequired(true);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------

TztConnection::TztConnection() = default;

// A close from the destructor may meet a broken connection: its socket errors are dropped so
// that the socket, the events and the stream are still released.
TztConnection::~TztConnection() {
    try {
        Close(false);
    } catch (const EztSocketError&) {
    }
    try {
        ReleaseSocket();
    } catch (const EztSocketError&) {
    }
    if (FNetworkStream) {
        FNetworkStream->SetConnection(nullptr);
    }
    SetBandwidthGroup(nullptr);
}

void TztConnection::SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup) {
    if (AGroup == FBandwidthGroup) {
        return;
    }
    if (FBandwidthGroup) {
        FBandwidthGroup->Leave(FThrottle);
    }
    FBandwidthGroup = std::move(AGroup);
    if (FBandwidthGroup) {
        FBandwidthGroup->Join(FThrottle);
    }
}

bool TztConnection::Throttled() const {
    return FBitsPerSec > 0 || FollowsPath() ||
           (FBandwidthGroup && FBandwidthGroup->BitsPerSec() > 0);
}

bool TztConnection::FollowsPath() const {
    return FBackgroundRate || (FBandwidthGroup && FBandwidthGroup->Background());
}

// In a group the cap that sizes a socket call is the connection's share: the members' calls
// of one moment together then stay within one short call of the group's rate.
std::int64_t TztConnection::Cap() const {
    const std::int64_t group =
        FBandwidthGroup ? std::max<std::int64_t>(FBandwidthGroup->BitsPerSec(), 0) : 0;
    const std::int64_t share =
        group > 0 && FCurrentBitsPerSec > 0 ? std::min(group, FCurrentBitsPerSec) : group;
    if (FBitsPerSec > 0) {
        return share > 0 ? std::min(FBitsPerSec, share) : FBitsPerSec;
    }
    return share;
}

std::int32_t TztConnection::PaidBatchSize() const {
    return ThrottledBatchSize(PacedBatchSize(), Cap());
}

void TztConnection::Abort() {
    FAborted = true;
    FPauseEvent.Set();
}

// Only a call that moved bytes pays, and only for what it moved: a receive that found nothing
// costs nothing, and the loop's event wait keeps it from spinning.
void TztConnection::Throttle(std::int64_t AMoved) {
    if (!Throttled()) {
        FCurrentBitsPerSec = 0;
        HoldInFlight(0);
        return;
    }
    if (AMoved <= 0) {
        return;
    }
    const auto now = TztThrottleClock::now();
    const bool sampled = FollowPath(AMoved, now);
    const std::int64_t own = OwnRate();
    const std::int64_t rate = FBandwidthGroup ? FBandwidthGroup->RateFor(FThrottle, own, now) : own;
    FCurrentBitsPerSec = rate;
    if (sampled) {
        HoldInFlight(FBandwidthGroup ? ReachableRate(own) : rate);
    }
    FThrottle.Pay(AMoved, rate, ThrottleSlack(ThrottledBatchSize(FBatchSize, rate), rate), now);
    if (!FBandwidthGroup) {
        return;
    }
    if (FThrottle.Scheduled()) {
        FBandwidthGroup->NoteBusyUntil(FThrottle, FThrottle.Deadline());
    }
    FBandwidthGroup->PayCommon(AMoved, now);
    // The group may let the connection past its share, never past its own cap.
    FOwnThrottle.Pay(AMoved, own, ThrottleSlack(ThrottledBatchSize(FBatchSize, own), own), now);
}

// The kernel's round-trip estimates are smoothed and change once per acknowledgement, so one
// reading every DelaySampleInterval sees every change that matters; reading at every socket
// call would cost a system call per batch. A fixed cap reads the path too: its window follows
// the base round trip.
bool TztConnection::FollowPath(std::int64_t AMoved, TztThrottleClock::time_point ANow) {
    const bool group = FBandwidthGroup && FBandwidthGroup->Background();
    if (FBackgroundRate) {
        FBackgroundRate->NoteMoved(AMoved);
    }
    if (group) {
        FBandwidthGroup->NoteMoved(AMoved);
    }
    if (ANow < FNextDelaySample) {
        return false;
    }
    FNextDelaySample = ANow + DelaySampleInterval;
    const auto info = ztplatform::ReadTcpPathInfo(FSocket.Handle());
    FReceiveSegment = info ? info->ReceiveSegment : 0;
    const auto queuing = info ? FPathDelay.Queuing(*info, ANow) : std::nullopt;
    if (!queuing) {
        return true;
    }
    if (FBackgroundRate) {
        FBackgroundRate->NoteQueuingDelay(*queuing, FBitsPerSec, ANow);
    }
    if (group) {
        FBandwidthGroup->NoteQueuingDelay(*queuing, ANow);
    }
    return true;
}

// A batch is one burst on the path, and the controller learns only at socket calls: at 64 kbit/s
// a batch of 16 KiB would be two seconds without a call, then a burst of 16 KiB.
std::int32_t TztConnection::PacedBatchSize() const {
    if (!FollowsPath()) {
        return FBatchSize;
    }
    const std::int64_t rate = FCurrentBitsPerSec > 0 ? FCurrentBitsPerSec : OwnRate();
    const auto burst = static_cast<std::int64_t>(
        static_cast<double>(rate) / 8.0 * std::chrono::duration<double>(BackgroundBurst).count());
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        burst, std::min<std::int64_t>(MinBackgroundBatch, FBatchSize), FBatchSize));
}

std::int64_t TztConnection::OwnRate() const {
    if (!FBackgroundRate) {
        return FBitsPerSec;
    }
    const std::int64_t rate = FBackgroundRate->Rate();
    return FBitsPerSec > 0 ? std::min(FBitsPerSec, rate) : rate;
}

// Pacing the socket calls alone leaves the kernel free to queue what the path cannot take
// yet, on either side, and a queue there is one the controller cannot see or drain in time.
// A receiver, under any cap: the kernel grows its buffer to megabytes and a sender fills the
// path's queue in bursts whatever the reader does, so the advertised window is kept to what
// the rate moves in one base round trip plus the queuing target, and never below a few of the
// peer's segments (below one the sender waits for its persist timer). A sender in background
// mode: bytes written at a rate above the path's wait in the socket's buffer and drain at the
// path's rate long after the rate has come down, so no more than a burst of the rate is held
// unsent (a fixed rate does not come down, and keeps the system's buffer). A clamp far above
// any buffer lifts the window again; the unsent bytes go back to UnthrottledUnsent when the
// cap ends.
void TztConnection::HoldInFlight(std::int64_t ARate) {
    constexpr int NoClamp = std::numeric_limits<int>::max() / 2;
    constexpr double MinWindowSegments = 4;
    constexpr double MinUnsent = 16 * 1024;
    const bool receiving = ARate > 0 && FPathDelay.Receiving();
    const bool sending = ARate > 0 && !FPathDelay.Receiving() && FollowsPath();
    if (!receiving && FWindowClamped) {
        ztplatform::ClampReceiveWindow(FSocket.Handle(), NoClamp);
        FWindowClamped = false;
    }
    const double bytesPerSecond = static_cast<double>(ARate) / 8.0;
    if (receiving) {
        const auto flight = FPathDelay.Base() + BackgroundTarget;
        const double window =
            std::max(bytesPerSecond * std::chrono::duration<double>(flight).count(),
                     static_cast<double>(FReceiveSegment) * MinWindowSegments);
        FWindowClamped = ztplatform::ClampReceiveWindow(
            FSocket.Handle(), static_cast<int>(std::min(window, static_cast<double>(NoClamp))));
    }
    if (sending) {
        const double unsent = std::max(
            bytesPerSecond * std::chrono::duration<double>(BackgroundBurst).count(), MinUnsent);
        LimitUnsent(static_cast<int>(std::min(unsent, static_cast<double>(NoClamp))));
    } else {
        LimitUnsent(ARate > 0 ? 0 : UnthrottledUnsent);
    }
}

// Only a change is a system call: an unthrottled connection asks for the same limit at every
// socket call. A socket that refuses the option is not asked again for the same limit.
void TztConnection::LimitUnsent(int ABytes) {
    if (ABytes != FUnsentLimit) {
        ztplatform::LimitUnsentBytes(FSocket.Handle(), ABytes);
        FUnsentLimit = ABytes;
    }
}

// The pause is waited for as one deadline to the nanosecond, so that the cap holds at every
// rate; messages that arrive meanwhile are dispatched (the window stays live) and do not move
// the deadline, but an abort or a lifted cap that they bring ends the pause. The bytes it pays
// for have already reached the caller.
void TztConnection::AwaitThrottle() {
    if (!FThrottle.Scheduled() || FAborted) {
        return;
    }
    if (!Throttled()) {
        FThrottle.Reset();  // the cap was lifted: nothing is owed any more
        FOwnThrottle.Reset();
        return;
    }
    const auto deadline = NextCallDeadline();
    if (deadline - TztThrottleClock::now() <= MinThrottleWait) {
        return;
    }
    const TLastErrorKeeper keepError;
    ztplatform::UsePreciseTimers();
    const bool dispatch = !FDisableGuiProcessing;
    TztEvent* handles[] = {&FPauseEvent};
    while (!FAborted && Throttled()) {
        const auto left = deadline - TztThrottleClock::now();
        if (left <= TztThrottleClock::duration::zero()) {
            return;
        }
        const std::uint32_t result =
            winapi::MsgWaitForMultipleObjects(handles, left, dispatch ? winapi::QS_ALLEVENTS : 0);
        if (result == winapi::WAIT_FAILED) {
            return;  // nothing to wait on: end the pause rather than spin
        }
        if (result == 1) {
            winapi::DispatchQueuedMessages(
                [&] { return FAborted || TztThrottleClock::now() >= deadline; });
        }
    }
}

// A member of a group moves past its share while the others leave the group's rate unused,
// so its window is sized for what it can reach: held to its share, it lost a fifth of the rate
// the others had left.
std::int64_t TztConnection::ReachableRate(std::int64_t AOwnRate) const {
    const std::int64_t group = FBandwidthGroup->CurrentBitsPerSec();
    if (group <= 0) {
        return AOwnRate;
    }
    return AOwnRate > 0 ? std::min(AOwnRate, group) : group;
}

TztThrottleClock::time_point TztConnection::NextCallDeadline() const {
    if (!FBandwidthGroup) {
        return FThrottle.Deadline();
    }
    const auto deadline = FBandwidthGroup->NextCall(FThrottle.Deadline());
    return FOwnThrottle.Scheduled() ? std::max(deadline, FOwnThrottle.Deadline()) : deadline;
}

TztNetworkStream& TztConnection::NetworkStream() const {
    if (!FNetworkStream) {
        RaiseSocketError(ztNetworkStreamRequired);
    }
    return *FNetworkStream;
}

void TztConnection::SetNetworkStream(std::unique_ptr<TztNetworkStream> AStream) {
    if (AStream.get() == FNetworkStream.get()) {
        return;
    }
    if (AStream && FNetworkStream) {
        AStream->Assign(*FNetworkStream);
    }
    if (FNetworkStream) {
        FNetworkStream->SetConnection(nullptr);
    }
    FNetworkStream = std::move(AStream);
    if (FNetworkStream) {
        FNetworkStream->SetConnection(this);
    }
}

bool TztConnection::IsPeerClosed() {
    return FNetworkStream && FNetworkStream->CloseRequired();
}

// A graceful close first waits out what the last calls owe: the transfer ends when its bytes
// have taken their time at the cap, not when they were handed to the system.
void TztConnection::Close(bool ANotifyPeer) {
    if (ANotifyPeer && FActive) {
        AwaitThrottle();
    }
    bool stepPending = false;
    {
        const TztScopeFailure release([this] { ReleaseSocket(); });
        ShutdownStream(ANotifyPeer);
        stepPending = FActive && FNetworkStream && FNetworkStream->PendingStep() != ssNone;
    }
    if (!ANotifyPeer || !stepPending) {
        ReleaseSocket();
    }
}

void TztConnection::ShutdownStream(bool ANotifyPeer) {
    if (!FActive) {
        return;
    }
    NetworkStream().Close(ANotifyPeer);
    if (ANotifyPeer) {
        DispatchPendingStep();
    }
}

void TztConnection::Bind(TztIPAddress& AAddress, int APort) {
    AAddress.SetPort(APort);
    if (WinSockFunctions().bind(FSocket.Handle(), AAddress.GetSockAddr(),
                                static_cast<socklen_t>(AAddress.GetAddrLen())) != 0) {
        RaiseSocketError(WSAGetLastError());
    }
}

void TztConnection::BindRange(TztIPAddress& AAddress, int APortBegin, int APortEnd) {
    if (APortBegin < 1 || APortEnd < APortBegin) {
        RaiseSocketError(ztInvalidPort);
    }
    for (int port = APortBegin; port <= APortEnd; ++port) {
        AAddress.SetPort(port);
        if (WinSockFunctions().bind(FSocket.Handle(), AAddress.GetSockAddr(),
                                    static_cast<socklen_t>(AAddress.GetAddrLen())) == 0) {
            return;
        }
        const int code = WSAGetLastError();
        const bool tryNext = code == WSAEADDRINUSE || code == WSAEACCES;
        if (!tryNext || port == APortEnd) {
            RaiseSocketError(code);
        }
    }
}

void TztConnection::EnableBroadcast() {
    if (FSocket.Family() == AF_INET6) {
        RaiseSocketError(ztInvalidAddressFamily);
    }
    const int on = 1;
    if (winsock::setsockopt(FSocket.Handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        RaiseSocketError(WSAGetLastError());
    }
}

// A datagram is paid as a stream's socket call is, and counted by the stream as its progress.
bool TztConnection::ReadFrom(TztStream* AData, TztIPAddress& AAddress, int& APort) {
    TztNetworkStream& stream = NetworkStream();
    stream.ClearPendingStep();
    if (AData == nullptr) {
        return true;
    }
    const std::int32_t wanted = stream.GetReadBatchSize();
    if (wanted <= 0) {
        return true;
    }
    const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(wanted));
    auto length = static_cast<socklen_t>(AAddress.GetAddrLen());
    const int received = Paced(*this, true, [&] {
        return WinSockFunctions().recvfrom(FSocket.Handle(), buffer.get(), wanted, 0,
                                           AAddress.GetSockAddr(), &length);
    });
    bool ok = true;
    if (received == SOCKET_ERROR) {
        ok = false;
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            RaiseSocketError(WSAGetLastError());
        }
    } else if (received > 0) {
        AData->WriteBuffer(buffer.get(), received);
        stream.UpdateProgress(received);
    }
    stream.UpdateLocalAddress();
    stream.SetRemoteAddress(AAddress);
    APort = FRemotePort;
    return ok;
}

bool TztConnection::WriteTo(TztStream* AData, TztIPAddress& AAddress, int APort) {
    TztNetworkStream& stream = NetworkStream();
    stream.ClearPendingStep();
    if (AData == nullptr || AData->Position() >= AData->Size()) {
        return true;
    }
    const std::int32_t size = stream.GetWriteBatchSize();
    if (size <= 0) {
        return true;
    }
    AAddress.SetPort(APort);
    const auto count =
        static_cast<int>(std::min<std::int64_t>(size, AData->Size() - AData->Position()));
    const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(count));
    AData->ReadBuffer(buffer.get(), count);
    const int sent = Paced(*this, true, [&] {
        return WinSockFunctions().sendto(FSocket.Handle(), buffer.get(), count, 0,
                                         AAddress.GetSockAddr(),
                                         static_cast<socklen_t>(AAddress.GetAddrLen()));
    });
    if (sent == SOCKET_ERROR) {
        AData->Seek(-count, soCurrent);
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            return false;
        }
        RaiseSocketError(WSAGetLastError());
    }
    if (sent < count) {
        AData->Seek(sent - count, soCurrent);
    }
    stream.UpdateProgress(sent);
    stream.UpdateLocalAddress();
    stream.SetRemoteAddress(AAddress);
    return true;
}

void TztConnection::AddProgress(std::int64_t ABytes) {
    FProgressBytes += ABytes;
    DoProgress(FProgressBytes, FProgressTotal);
}

void TztConnection::InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    FProgressBytes = ABytesProceed;
    NetworkStream().ResetTransferred();
    FProgressTotal = ATotalBytes;
}

void TztConnection::ReleaseSocket() {
    if (FActive && FNetworkStream) {
        FNetworkStream->Disconnecting();
    }
    SetActive(false);
    FSocket.Close();
}

void TztConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
    FAborted = false;
    FPauseEvent.Reset();
    FThrottle.Reset();
    FOwnThrottle.Reset();
    FPathDelay.Reset();
    FNextDelaySample = {};
    FWindowClamped = false;
    FUnsentLimit = 0;
    FReceiveSegment = 0;
    FSocket.Close();  // a connection opened again without a close would leak its old handle
    const TSocket handle = winsock::socket(AFamily, AType, AProtocol);
    if (handle == INVALID_SOCKET) {
        RaiseSocketError(WSAGetLastError());
    }
    FSocket.Assign(handle, AFamily);
}

bool TztConnection::EndOfData() const {
    return NetworkStream().EndOfData();
}

void TztConnection::SetLocalAddress(const std::string& AIP, int APort) {
    FLocalIP = AIP;
    FLocalPort = APort;
}

void TztConnection::SetRemoteAddress(const std::string& AIP, int APort) {
    FRemoteIP = AIP;
    FRemotePort = APort;
}

void TztConnection::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (FOnProgress) {
        FOnProgress(this, ABytesProceed, ATotalBytes);
    }
}

// The schedule starts when the stream can carry data, under the cap that then applies: the wait
// for a download's first bytes is time the transfer may catch up on (MaxThrottleCredit).
void TztConnection::DoReady() {
    if (FOnReady) {
        FOnReady(this);
    }
    if (Throttled()) {
        FThrottle.Begin(TztThrottleClock::now());
    }
}

void CloseIfPeerClosed(TztConnection& AConnection) {
    if (AConnection.IsPeerClosed()) {
        AConnection.Close(false);
    }
}

// ---------------------------------------------------------------------------------------------

TztSyncConnection::TztSyncConnection() : FSocketEvent(WinSockFunctions().WSACreateEvent()) {}

void TztSyncConnection::Abort() {
    TztConnection::Abort();
    FAbortEvent.Set();
}

void TztSyncConnection::ResetTimeOut() {
    FStartTick = winapi::GetTickCount();
}

void TztSyncConnection::SelectEvents(long AMask) {
    if (WinSockFunctions().WSAEventSelect(Socket().Handle(), FSocketEvent.get(), AMask) != 0) {
        RaiseSocketError(WSAGetLastError());
    }
}

void TztSyncConnection::WriteString(const std::string& AText, const std::string& ACharSet) {
    TztMemoryStream data;
    const TztByteArray bytes = TztTranslator::TextToBytes(AText, ACharSet);
    data.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    data.SetPosition(0);
    WriteData(&data);
}

void TztSyncConnection::SetMinimumSpeed(std::int32_t ABytesPerSec, std::int32_t ASeconds) {
    FMinimumSpeed = ABytesPerSec;
    FMinimumSpeedTime = ASeconds;
    RestartSpeedSpan();
}

void TztSyncConnection::Watch(TztSyncConnection* AConnection, TztNotifyEvent AOnWatch) {
    FWatched = AConnection;
    FOnWatch = std::move(AOnWatch);
}

bool TztSyncConnection::WaitForNetworkEvents(TztNetworkEvents& AEvents, std::int32_t ATimeOut) {
    const bool fired = FDeadline || SpeedRuleOn() ? WaitWithinLimits(ATimeOut)
                                                  : WaitForOwnEvents(FStartTick, ATimeOut);
    if (!fired) {
        return false;
    }
    if (WinSockFunctions().WSAEnumNetworkEvents(Socket().Handle(), FSocketEvent.get(), &AEvents) !=
        0) {
        RaiseSocketError(WSAGetLastError());
    }
    return true;
}

bool TztSyncConnection::SpeedRuleOn() const {
    return FMinimumSpeed > 0 && FMinimumSpeedTime > 0 && FSpeedDepth > 0;
}

// The silence is counted from StartTick here, as the loops reset it, so that waking early for
// the other limits does not lengthen it. Only a wait that the span's end cut short goes on
// after its time ran out: the span is judged, and the caller's loop waits again.
// The socket's event, the abort and, while one is watched, the other connection's event.
bool TztSyncConnection::WaitForOwnEvents(std::uint32_t AStartTick, std::int32_t ATimeOut) {
    TztEvent* handles[] = {FSocketEvent.get(), &FAbortEvent,
                           FWatched != nullptr ? FWatched->FSocketEvent.get() : nullptr};
    const std::size_t count = FWatched != nullptr ? 3 : 2;
    const std::size_t fired =
        WaitForAnyEvent(std::span(handles, count), AStartTick, DisableGuiProcessing(), ATimeOut);
    if (FWatched != nullptr && fired == 2) {
        FOnWatch(this);
    }
    return fired == 0;
}

bool TztSyncConnection::WaitWithinLimits(std::int32_t ATimeOut) {
    if (SpeedRuleOn()) {
        CheckSpeedSpan();
    }
    enum TLimit : std::uint8_t {
        lkSilence,
        lkDeadline,
        lkSpan
    };
    TLimit limit = lkSilence;
    std::int64_t left = -1;  // ms; -1: no limit
    if (ATimeOut >= 0) {
        const auto elapsed = static_cast<std::int32_t>(winapi::GetTickCount() - FStartTick);
        left = std::max<std::int64_t>(std::int64_t{ATimeOut} - elapsed, 0);
    }
    const auto now = TClock::now();
    const auto consider = [&](TClock::time_point AEnd, TLimit AKind) {
        const std::int64_t until = std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(AEnd - now).count(), 0,
            std::numeric_limits<std::int32_t>::max());
        if (left < 0 || until < left) {
            left = until;
            limit = AKind;
        }
    };
    if (FDeadline) {
        consider(*FDeadline, lkDeadline);
    }
    if (SpeedRuleOn()) {
        consider(FSpanStart + std::chrono::seconds(FMinimumSpeedTime), lkSpan);
    }
    try {
        return WaitForOwnEvents(winapi::GetTickCount(), static_cast<std::int32_t>(left));
    } catch (const EztSocketError& e) {
        if (e.ErrorCode() != ztTimeoutError || limit != lkSpan) {
            throw;
        }
    }
    CheckSpeedSpan();
    return false;
}

// The rule is judged in whole spans, as curl's low-speed limit is: a span that moved fewer
// bytes than the rate asks for its length fails the read or write, any other one is followed
// by the next. The bytes are those of the socket, so a TLS handshake counts too.
void TztSyncConnection::CheckSpeedSpan() {
    const auto now = TClock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - FSpanStart);
    if (elapsed < std::chrono::seconds(FMinimumSpeedTime)) {
        return;
    }
    const std::int64_t transferred = NetworkStream().Transferred();
    // A counter reset since the span began (a new transfer's progress) counts from zero.
    const std::int64_t moved = transferred >= FSpanBytes ? transferred - FSpanBytes : transferred;
    if (moved * 1000 < std::int64_t{FMinimumSpeed} * elapsed.count()) {
        RaiseSocketError("The transfer was slower than " + std::to_string(FMinimumSpeed) +
                             " bytes per second for " + std::to_string(FMinimumSpeedTime) +
                             " seconds",
                         ztTransferTooSlow);
    }
    FSpanStart = now;
    FSpanBytes = transferred;
}

void TztSyncConnection::RestartSpeedSpan() {
    FSpanStart = TClock::now();
    FSpanBytes = HasNetworkStream() ? NetworkStream().Transferred() : 0;
}

TztSyncConnection::TSpeedScope::TSpeedScope(TztSyncConnection& AConnection)
    : FConnection(AConnection) {
    if (FConnection.FSpeedDepth++ == 0 && FConnection.FMinimumSpeed > 0) {
        FConnection.RestartSpeedSpan();
    }
}

TztSyncConnection::TSpeedScope::~TSpeedScope() {
    --FConnection.FSpeedDepth;
}

TztDeadlineScope::TztDeadlineScope(TztSyncConnection& AConnection, std::int32_t AMilliseconds)
    : FConnection(AConnection), FPrevious(AConnection.Deadline()) {
    if (AMilliseconds >= 0) {
        const auto end =
            TztSyncConnection::TClock::now() + std::chrono::milliseconds(AMilliseconds);
        if (!FPrevious || end < *FPrevious) {
            FConnection.SetDeadline(end);
        }
    }
}

TztDeadlineScope::~TztDeadlineScope() {
    FConnection.SetDeadline(FPrevious);
}

// ---------------------------------------------------------------------------------------------

bool TztTcpConnection::IsPeerClosed() {
    return FClosedByPeer || TztConnection::IsPeerClosed();
}

void TztTcpConnection::SetActive(bool AValue) {
    TztConnection::SetActive(AValue);
    if (AValue) {
        FClosedByPeer = false;
    }
}

// Commands and handshake flights are small writes that the peer answers: waiting to gather
// them (Nagle) would meet the peer's delayed acknowledgement, 40 ms on Linux, every time.
void TztTcpConnection::SendSmallWritesAtOnce() {
    const int on = 1;
    winsock::setsockopt(Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

template <typename TAction>
void TztTcpConnection::WithoutReadToEnd(TAction AAction) {
    const bool readToEnd = FReadToEnd;
    FReadToEnd = false;
    const TztScopeExit restore([&] { FReadToEnd = readToEnd; });
    AAction();
}

// TimeOut bounds each silence of a handshake, and the handshake as a whole too: a peer that
// sends a byte just before each time-out would otherwise hold the open for as long as it likes
// (a record of 16 KiB is sixteen thousand time-outs).
void TztTcpConnection::RunHandshake() {
    const TztDeadlineScope deadline(*this, TimeOut());
    DispatchPendingStep();
}

// A stream's pending steps are run to their end, unless the read was aborted: a record that
// a TLS stream has only in part must not keep an aborted transfer reading.
void TztTcpConnection::ReadData(TztStream* AData) {
    const TSpeedScope speed(*this);
    ReadLoop(AData);
    while (!Aborted()) {
        switch (NetworkStream().PendingStep()) {
            case ssRead:
                ReadLoop(AData);
                break;
            case ssWrite:
                WriteData(nullptr);
                break;
            case ssNone:
                return;
        }
    }
}

void TztTcpConnection::WriteData(TztStream* AData) {
    const TSpeedScope speed(*this);
    WriteLoop(AData);
    while (true) {
        switch (NetworkStream().PendingStep()) {
            case ssRead:
                ReadData(nullptr);
                break;
            case ssWrite:
                WriteLoop(nullptr);
                break;
            case ssNone:
                return;
        }
    }
}

void TztTcpConnection::DispatchPendingStep() {
    switch (NetworkStream().PendingStep()) {
        case ssRead:
            ReadData(nullptr);
            break;
        case ssWrite:
            WriteData(nullptr);
            break;
        case ssNone:
            break;
    }
}

// However the read ends, a connection whose peer has closed is closed, unless asked not to.
void TztTcpConnection::ReadLoop(TztStream* AData) {
    ResetTimeOut();
    const TztScopeExit closeIfPeerClosed([this] {
        if (IsPeerClosed() && !FKeepOpenOnPeerClose) {
            Close(false);
        }
    });
    ReadLoopBody(AData);
}

void TztTcpConnection::ReadLoopBody(TztStream* AData) {
    TztNetworkStream& stream = NetworkStream();
    if (stream.ReadPending()) {
        stream.SetReadPending(false);
        stream.ReadData(AData);
        if (stream.CloseRequired()) {
            return;
        }
        if (!FReadToEnd || !Active()) {
            if (!Active()) {
                stream.ClearPendingStep();
            }
            return;
        }
    }
    do {
        if (!Active()) {
            RaiseSocketError(WSAENOTSOCK);
        }
        if (stream.CloseRequired()) {
            return;
        }
        TztNetworkEvents events;
        if (WaitForNetworkEvents(events, TimeOut())) {
            if (Has(events, FD_CLOSE)) {
                CheckEventError(events, FD_CLOSE_BIT);
                FClosedByPeer = true;
            }
            if (Has(events, FD_READ)) {
                CheckEventError(events, FD_READ_BIT);
                stream.ReadData(AData);
                if (!FReadToEnd) {
                    return;
                }
                ResetTimeOut();
            }
            if (FClosedByPeer) {
                // A close can come without a read event for what is left: the stream still
                // takes it, and meets the end itself, so that a TLS stream tells its
                // close_notify from a cut connection.
                if (!Has(events, FD_READ)) {
                    stream.ReadData(AData);
                }
                return;
            }
        }
    } while (!stream.ShouldStop());
}

void TztTcpConnection::WriteLoop(TztStream* AData) {
    ResetTimeOut();
    if (!Active()) {
        RaiseSocketError(WSAENOTSOCK);
    }
    TztNetworkStream& stream = NetworkStream();
    if (stream.CloseRequired()) {
        Close(false);
        return;
    }
    const TztScopeFailure closeIfRequired([&] {
        if (stream.CloseRequired()) {
            Close(false);
        }
    });
    if (stream.WriteData(AData)) {
        return;
    }
    do {
        TztNetworkEvents events;
        if (WaitForNetworkEvents(events, TimeOut())) {
            if (Has(events, FD_READ)) {
                CheckEventError(events, FD_READ_BIT);
                stream.SetReadPending(true);  // left for the next read, which will not wait
            }
            if (Has(events, FD_WRITE)) {
                CheckEventError(events, FD_WRITE_BIT);
                ResetTimeOut();
                if (stream.WriteData(AData)) {
                    return;
                }
            }
            if (Has(events, FD_CLOSE)) {
                CheckEventError(events, FD_CLOSE_BIT);
                Close(false);
                return;
            }
        }
        if (stream.CloseRequired()) {
            Close(false);
            return;
        }
    } while (!stream.ShouldStop());
}

// ---------------------------------------------------------------------------------------------

void TztTcpClientConnection::Open(const std::string& AIP, int APort) {
    const auto target = TztIPAddress::CreateFromText(AIP);
    WithoutReadToEnd([&] {
        CreateSocket(target->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
        SendSmallWritesAtOnce();
        SelectEvents(FD_CONNECT);
        if (!Trim(LocalBinding()).empty()) {
            const auto local = TztIPAddress::CreateBindAddress(LocalBinding(), target->GetFamily());
            Bind(*local, 0);
        }
        if (!NetworkStream().Connect(*target, APort)) {
            ResetTimeOut();
            do {
                const std::int32_t wait = FConnectTimeOut != 0 ? FConnectTimeOut : TimeOut();
                TztNetworkEvents events;
                if (WaitForNetworkEvents(events, wait) && Has(events, FD_CONNECT)) {
                    CheckEventError(events, FD_CONNECT_BIT);
                    break;
                }
            } while (!Aborted());
        }
        SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
        if (Aborted()) {
            Close(false);
            return;
        }
        SetActive(true);
        RunHandshake();
        if (!Active()) {
            RaiseSocketError(ztConnectionNotActive);
        }
        NetworkStream().AfterConnect();
        NetworkStream().StreamReady();
    });
}

void TztTcpClientConnection::OpenOverTunnel() {
    if (!Active()) {
        RaiseSocketError(ztConnectionNotActive);
    }
    WithoutReadToEnd([&] {
        NetworkStream().BeginClientHandshake();
        if (Aborted()) {
            Close(false);
            return;
        }
        RunHandshake();
        NetworkStream().StreamReady();
    });
}

// ---------------------------------------------------------------------------------------------

int TztTcpServerConnection::ListenWith(const std::function<void(TztIPAddress&)>& ABind) {
    const auto address = TztIPAddress::CreateBindAddress(LocalBinding(), UseIpV6());
    CreateSocket(address->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
    ABind(*address);
    return ListenOnSocket();
}

int TztTcpServerConnection::ListenOnSocket() {
    NetworkStream().ClearPendingStep();
    unsigned long nonBlocking = 1;
    winsock::ioctlsocket(Socket().Handle(), FIONBIO, &nonBlocking);
    if (winsock::listen(Socket().Handle(), 1) != 0) {
        RaiseSocketError(WSAGetLastError());
    }
    const auto address = TztIPAddress::CreateForFamily(Socket().Family());
    auto length = static_cast<socklen_t>(address->GetAddrLen());
    if (WinSockFunctions().getsockname(Socket().Handle(), address->GetSockAddr(), &length) != 0) {
        RaiseSocketError(WSAGetLastError());
    }
    return address->GetPort();
}

int TztTcpServerConnection::Listen(int APort) {
    return ListenWith([&](TztIPAddress& AAddress) { Bind(AAddress, APort); });
}

int TztTcpServerConnection::ListenRange(int APortBegin, int APortEnd) {
    return ListenWith([&](TztIPAddress& AAddress) { BindRange(AAddress, APortBegin, APortEnd); });
}

TztSocket TztTcpServerConnection::AcceptPeer() {
    TztSocket& socket = Socket();
    const auto address = TztIPAddress::CreateForFamily(socket.Family());
    auto length = static_cast<socklen_t>(address->GetAddrLen());
    const TSocket accepted =
        WinSockFunctions().accept(socket.Handle(), address->GetSockAddr(), &length);
    if (accepted == INVALID_SOCKET) {
        RaiseSocketError(WSAGetLastError());
    }
    TztSocket listener = std::exchange(socket, TztSocket(accepted, socket.Family()));
    NetworkStream().StartAccepted(*address);
    return listener;
}

// A peer from another address than AcceptFrom is turned away: on an FTP data port it would
// be a third party that came first, to take an upload or to inject a download.
void TztTcpServerConnection::AcceptConnection() {
    WithoutReadToEnd([&] {
        SelectEvents(FD_ACCEPT);
        ResetTimeOut();
        TztSocket listener;  // while a peer that came is checked
        while (true) {
            if (!WaitForPeer() || Aborted()) {
                Close(false);
                return;
            }
            listener = AcceptPeer();
            if (FAcceptFrom.empty() || RemoteIP() == FAcceptFrom) {
                break;
            }
            Socket() = std::move(listener);  // the peer is turned away, the listener waits again
        }
        listener.Close();  // one peer per data connection
        SendSmallWritesAtOnce();
        SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
        SetActive(true);
        RunHandshake();
        if (!Active()) {
            RaiseSocketError(ztConnectionNotActive);
        }
        NetworkStream().UpdateLocalAddress();
        NetworkStream().StreamReady();
    });
}

bool TztTcpServerConnection::WaitForPeer() {
    while (!Aborted()) {
        // What is left of TimeOut since the wait began: peers turned away do not extend it.
        std::int32_t left = TimeOut();
        if (left >= 0) {
            const auto spent = static_cast<std::int32_t>(winapi::GetTickCount() - StartTick());
            left = std::max(left - spent, 0);
        }
        TztNetworkEvents events;
        if (WaitForNetworkEvents(events, left) && Has(events, FD_ACCEPT)) {
            CheckEventError(events, FD_ACCEPT_BIT);
            return true;
        }
    }
    return false;
}

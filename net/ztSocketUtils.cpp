/*
 * Turns error codes into exceptions, owns a socket handle and runs the waits for socket events.
 * Failures found here go through RaiseSocketError, which keeps the code in the exception beside
 * its text. A handle leaves its object through Release, so handle and family are cleared together.
 * WaitForEvents narrows WaitForAnyEvent to a yes or no, and TimeOutElapsed judges the time once
 * messages have been dispatched.
 */
#include <ratewell/net/ztSocketUtils.h>

#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/util/ztUtils.h>

#include <utility>
#include <vector>

std::string SocketErrorText(int ACode) {
    switch (ACode) {
        case ztTimeoutError:
            return "Timeout error occured";
        case ztInvalidHostAddress:
            return "Invalid host address";
        case ztInvalidPort:
            return "Invalid port number";
        case ztInvalidBatchSize:
            return "Invalid Batch Size";
        case ztNetworkStreamRequired:
            return "NetworkStream is required";
        case ztConnectionNotActive:
            return "The connection to the server is not active";
        case ztInvalidAddressFamily:
            return "Invalid address family";
        default:
            return SystemErrorText(ACode);
    }
}

void RaiseSocketError(int ACode) {
    throw EztSocketError(SocketErrorText(ACode), ACode);
}

void RaiseSocketError(const std::string& AMessage, int ACode) {
    throw EztSocketError(AMessage, ACode);
}

TztSocket::~TztSocket() {
    Close();
}

// The family is copied before Release sets the source's to 0; this order holds because FFamily is
// declared ahead of FHandle.
TztSocket::TztSocket(TztSocket&& ASource) noexcept
    : FFamily(ASource.FFamily), FHandle(ASource.Release()) {}

TztSocket& TztSocket::operator=(TztSocket&& ASource) noexcept {
    if (&ASource != this) {
        // Read first, because Release clears the source's family.
        const int family = ASource.FFamily;
        Assign(ASource.Release(), family);
    }
    return *this;
}

void TztSocket::Close() noexcept {
    if (FHandle != winsock::INVALID_SOCKET) {
        // Release empties the object before the system calls, so it no longer names a handle that
        // is being closed.
        const TSocket handle = Release();
        winsock::shutdown(handle, winsock::SD_BOTH);
        winsock::closesocket(handle);
    }
    FFamily = 0;
}

void TztSocket::Assign(TSocket AHandle, int AFamily) noexcept {
    Close();
    FHandle = AHandle;
    FFamily = AFamily;
}

TSocket TztSocket::Release() noexcept {
    FFamily = 0;
    return std::exchange(FHandle, winsock::INVALID_SOCKET);
}

bool TimeOutElapsed(std::uint32_t AStartTick, std::int32_t ATimeOut) {
    if (ATimeOut < 0) {
        return false;
    }
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. At exactly ATimeOut ms the time has not yet elapsed.
    return static_cast<std::int32_t>(winapi::GetTickCount() - AStartTick) > ATimeOut;
}

bool WaitForEvents(TztEvent* ASocketEvent, TztEvent* AAbortEvent, std::uint32_t AStartTick,
                   bool ADisableGui, std::int32_t ATimeOut) {
    TztEvent* handles[] = {ASocketEvent, AAbortEvent};
    // Without an abort event the span stops before the null pointer, and index 1 then means input
    // instead of an abort.
    const std::size_t count = AAbortEvent != nullptr ? 2 : 1;
    return WaitForAnyEvent(std::span(handles, count), AStartTick, ADisableGui, ATimeOut) == 0;
}

std::size_t WaitForAnyEvent(std::span<TztEvent* const> AEvents, std::uint32_t AStartTick,
                            bool ADisableGui, std::int32_t ATimeOut) {
    const std::uint32_t result = winapi::MsgWaitForMultipleObjects(
        AEvents, ATimeOut, ADisableGui ? 0 : winapi::QS_ALLEVENTS);
    if (result == winapi::WAIT_FAILED) {
        RaiseSocketError(winsock::WSAGetLastError());
    }
    if (result == winapi::WAIT_TIMEOUT) {
        RaiseSocketError(ztTimeoutError);
    }
    if (result == AEvents.size() && !ADisableGui) {
        // The wait above was given the whole ATimeOut; only after dispatching is the time since
        // AStartTick looked at.
        const auto timedOut = [&] {
            return TimeOutElapsed(AStartTick, ATimeOut);
        };
        winapi::DispatchQueuedMessages(timedOut);
        if (timedOut()) {
            RaiseSocketError(ztTimeoutError);
        }
    }
    return result;
}

// ztSocketUtils: the exception of every network failure with the transport's own codes, the
// socket handle object a connection owns, and the message-pumping wait all socket waits use.
#pragma once

#include <ratewell/platform/ztWinSock.h>
#include <ratewell/rtl/ztException.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class TztEvent;

/// A network failure: a WinSock or system code with the system's text, or one of the
/// transport's own negative codes with its fixed text.
class EztSocketError : public EztCodedException {
public:
    using EztCodedException::EztCodedException;
};

// The transport's own codes; their texts are in SocketErrorText.
inline constexpr int ztTimeoutError = -1;
inline constexpr int ztInvalidHostAddress = -2;
inline constexpr int ztInvalidPort = -3;
inline constexpr int ztInvalidBatchSize = -4;
inline constexpr int ztNetworkStreamRequired = -5;
inline constexpr int ztConnectionNotActive = -6;
inline constexpr int ztInvalidAddressFamily = -7;

/// The fixed text of a transport code ("Timeout error occured" for -1), or the system's text
/// of a WinSock or system code.
std::string SocketErrorText(int ACode);
/// Throws EztSocketError(SocketErrorText(ACode), ACode).
[[noreturn]] void RaiseSocketError(int ACode);
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);

/// A socket handle and its address family, owned: destroying the object, or giving it another
/// handle, closes the handle it held (both directions shut down first). Move-only: a move hands
/// the handle on and leaves no handle behind.
class TztSocket {
public:
    TztSocket() = default;
    /// Takes AHandle over.
    TztSocket(TSocket AHandle, int AFamily) noexcept : FFamily(AFamily), FHandle(AHandle) {}
    ~TztSocket();
    TztSocket(TztSocket&& ASource) noexcept;
    TztSocket& operator=(TztSocket&& ASource) noexcept;

    int Family() const { return FFamily; }
    TSocket Handle() const { return FHandle; }

    /// Shuts down and closes the handle, if any; afterwards there is no handle and family 0.
    void Close() noexcept;
    /// Takes AHandle over; the handle held before, if any, is closed.
    void Assign(TSocket AHandle, int AFamily) noexcept;
    /// Gives the handle up without closing it; afterwards there is no handle and family 0.
    [[nodiscard]] TSocket Release() noexcept;

private:
    int FFamily = 0;
    TSocket FHandle = winsock::INVALID_SOCKET;
};

/// One message-pumping wait for ASocketEvent and, if given, AAbortEvent: true when the socket
/// event fired, false for an abort or for input (which is dispatched first unless
/// ADisableGui). Throws EztSocketError -1 when ATimeOut ms (-1: none) run out, also when
/// dispatching took longer than ATimeOut since AStartTick.
bool WaitForEvents(TztEvent* ASocketEvent, TztEvent* AAbortEvent, std::uint32_t AStartTick,
                   bool ADisableGui, std::int32_t ATimeOut);
/// The same wait for any of AEvents: the index of the first one signalled, or AEvents' size
/// for input (dispatched first unless ADisableGui).
std::size_t WaitForAnyEvent(std::span<TztEvent* const> AEvents, std::uint32_t AStartTick,
                            bool ADisableGui, std::int32_t ATimeOut);
/// True when more than ATimeOut ms have passed since AStartTick (never for -1).
bool TimeOutElapsed(std::uint32_t AStartTick, std::int32_t ATimeOut);

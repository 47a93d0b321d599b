// ztWinSock: POSIX sockets behind the operations, error numbers and network-event rules of
// Windows Sockets that the transport is written against. Every call is non-blocking once the
// socket is selected for events, no call raises SIGPIPE, and failures leave a WinSock code in
// WSAGetLastError. Network events follow WinSock: FD_READ is re-armed by a receive, FD_ACCEPT by
// an accept, FD_WRITE comes once after the connection is made and then only after a send that
// would block, FD_CONNECT and FD_CLOSE come once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

class TztEvent;
struct addrinfo;

using TSocket = int;

namespace winsock {

inline constexpr TSocket INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Network events and their bit positions in TztNetworkEvents::ErrorCode.
inline constexpr long FD_READ = 1;
inline constexpr long FD_WRITE = 2;
inline constexpr long FD_OOB = 4;
inline constexpr long FD_ACCEPT = 8;
inline constexpr long FD_CONNECT = 16;
inline constexpr long FD_CLOSE = 32;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

inline constexpr int SD_BOTH = 2;
inline constexpr long FIONBIO = 0x8004667E;

// The WinSock error numbers the transport and its callers test.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

/// Network events that happened since the last enumeration, with one error code per event.
struct TztNetworkEvents {
    long NetworkEvents = 0;
    std::array<int, FD_MAX_EVENTS> ErrorCode{};
};

/// A host record as the asynchronous lookup delivers it: IPv4 addresses only.
struct TztHostEntry {
    std::string Name;
    int AddressType = 0;    ///< AF_INET when addresses were found
    int AddressLength = 0;  ///< 4 for AF_INET
    std::vector<std::array<std::uint8_t, 4>> Addresses;
};

int WSAStartup();
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int ACode);

/// Address families are the system's (AF_INET, AF_INET6).
TSocket socket(int AFamily, int AType, int AProtocol);
int shutdown(TSocket ASocket, int AHow);
int closesocket(TSocket ASocket);
int setsockopt(TSocket ASocket, int ALevel, int AOption, const void* AValue, socklen_t ALength);
int ioctlsocket(TSocket ASocket, long ACommand, unsigned long* AArgument);
int connect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int bind(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int listen(TSocket ASocket, int ABacklog);
TSocket accept(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int getsockname(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int recv(TSocket ASocket, void* ABuffer, int ALength, int AFlags);
int send(TSocket ASocket, const void* ABuffer, int ALength, int AFlags);
int recvfrom(TSocket ASocket, void* ABuffer, int ALength, int AFlags, sockaddr* AFrom,
             socklen_t* AFromLength);
int sendto(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
           socklen_t AToLength);

/// getaddrinfo with WinSock's result codes (0, 11001, …).
int getaddrinfo(const char* ANode, const char* AService, const addrinfo* AHints,
                addrinfo** AResult);
void freeaddrinfo(addrinfo* AList);

/// A manual-reset event for WSAEventSelect; destroying it closes it and unbinds its sockets.
std::unique_ptr<TztEvent> WSACreateEvent();
bool WSAResetEvent(TztEvent* AEvent);
bool WSASetEvent(TztEvent* AEvent);
/// Binds the socket to AEvent for the events of ANetworkEvents (0 unbinds) and makes it
/// non-blocking; a later call replaces the mask. Network events already pending are recorded.
int WSAEventSelect(TSocket ASocket, TztEvent* AEvent, long ANetworkEvents);
/// The network events recorded for the socket since the last call; resets AEvent.
int WSAEnumNetworkEvents(TSocket ASocket, TztEvent* AEvent, TztNetworkEvents* AEvents);

/// Looks AName up on the platform's helper thread; when done, fills AResult and posts AMessage
/// to AWindow with the request in WParam and the error code in the high 16 bits of LParam.
/// Returns the request's handle (0 on failure). AResult must stay alive until the message has
/// arrived or the request was cancelled.
std::uintptr_t WSAAsyncGetHostByName(std::uint32_t AWindow, std::uint32_t AMessage,
                                     const std::string& AName, TztHostEntry& AResult);
/// After this returns, the request neither writes its result nor posts its message.
int WSACancelAsyncRequest(std::uintptr_t ARequest);

}  // namespace winsock

namespace ztplatform {

/// The WinSock number of an errno value, and of a getaddrinfo result.
int WinSockErrorFromErrno(int AErrno);
int WinSockErrorFromAddrInfo(int AResult);
/// The system's text for a WinSock number (strerror, gai_strerror); empty when it has none.
std::string WinSockErrorText(int ACode);

}  // namespace ztplatform

// ztWinSockBase: the names, numbers and records of Windows Sockets, and the mapping of the
// system's errors onto its numbers, shared by the socket calls (ztWinSock), the record of
// selected sockets (ztSocketEvents) and the host lookup thread (ztHostLookup).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace winsock

namespace ztplatform {

/// The WinSock number of an errno value, and of a getaddrinfo result.
int WinSockErrorFromErrno(int AErrno);
int WinSockErrorFromAddrInfo(int AResult);
/// The WinSock number of a failed getaddrinfo call: its result, or errno for EAI_SYSTEM.
int WinSockErrorOfGetAddrInfo(int AResult);
/// The system's text for a WinSock number (strerror, gai_strerror); empty when it has none.
std::string WinSockErrorText(int ACode);

}  // namespace ztplatform

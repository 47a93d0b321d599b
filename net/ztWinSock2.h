// ztWinSock2: how the transport reaches the socket library: the calls bound on first use
// through one process-wide function table (getaddrinfo/freeaddrinfo optional: their presence
// switches IPv6-capable addresses on), and the counted start-up and clean-up.
#pragma once

#include <ratewell/platform/ztWinSock.h>

#include <memory>

struct addrinfo;

/// The socket functions bound at run time; filled on first use under a lock.
struct TztWinSockFunctions {
    decltype(&winsock::WSACreateEvent) WSACreateEvent = nullptr;
    decltype(&winsock::WSAResetEvent) WSAResetEvent = nullptr;
    decltype(&winsock::WSAEventSelect) WSAEventSelect = nullptr;
    decltype(&winsock::WSAEnumNetworkEvents) WSAEnumNetworkEvents = nullptr;
    decltype(&winsock::getaddrinfo) getaddrinfo = nullptr;    ///< optional
    decltype(&winsock::freeaddrinfo) freeaddrinfo = nullptr;  ///< optional
    decltype(&winsock::connect) connect = nullptr;
    decltype(&winsock::getsockname) getsockname = nullptr;
    decltype(&winsock::bind) bind = nullptr;
    decltype(&winsock::accept) accept = nullptr;
    decltype(&winsock::recvfrom) recvfrom = nullptr;
    decltype(&winsock::sendto) sendto = nullptr;
};

/// The bound functions, loading them first if needed.
const TztWinSockFunctions& WinSockFunctions();

/// True when getaddrinfo and freeaddrinfo are there, so addresses may be IPv6-capable.
bool IPv6Available();

/// Takes getaddrinfo/freeaddrinfo out of the table, or puts them back: a system without them
/// uses IPv4-only addresses and the asynchronous IPv4 lookup. Meant for tests.
void SetAddrInfoAvailable(bool AAvailable);

/// getaddrinfo through the table; 11003 (no recovery) when the function is not there.
int ztGetAddrInfo(const char* ANode, const char* AService, const addrinfo* AHints,
                  addrinfo** AResult);
/// freeaddrinfo through the table; nothing when the function is not there or AList is none.
void ztFreeAddrInfo(addrinfo* AList);

/// Starts the socket library (counted); throws EztSocketError when it refuses.
void WinSockStartup();
void WinSockCleanup();

/// Deleter for lists of ztGetAddrInfo.
struct TztAddrInfoFree {
    void operator()(addrinfo* AList) const noexcept { ztFreeAddrInfo(AList); }
};
using TztAddrInfoList = std::unique_ptr<addrinfo, TztAddrInfoFree>;

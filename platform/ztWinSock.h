// ztWinSock: POSIX sockets behind the operations, error numbers and network-event rules of
// Windows Sockets that the transport is written against. Every call is non-blocking once the
// socket is selected for events, no call raises SIGPIPE, and failures leave a WinSock code in
// WSAGetLastError. Network events follow WinSock: FD_READ is re-armed by a receive, FD_ACCEPT by
// an accept, FD_WRITE comes once after the connection is made and then only after a send that
// would block, FD_CONNECT and FD_CLOSE come once.
#pragma once

#include <ratewell/platform/ztWinSockBase.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

class TztEvent;
struct addrinfo;

namespace winsock {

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

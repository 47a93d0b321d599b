#include <ratewell/platform/ztWinSock.h>

#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztHostLookup.h>
#include <ratewell/platform/ztSocketEvents.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

thread_local int LastError = 0;
std::atomic<int> StartupCount{0};

// Sets the WinSock error from errno after a failed system call and returns its result.
template <typename TResult>
TResult Failed(TResult AResult) {
    LastError = ztplatform::WinSockErrorFromErrno(errno);
    return AResult;
}

bool SetNonBlocking(TSocket ASocket) {
    const int flags = ::fcntl(ASocket, F_GETFL);
    return flags >= 0 && ::fcntl(ASocket, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

namespace winsock {

int WSAStartup() {
    ++StartupCount;
    return 0;
}

int WSACleanup() {
    --StartupCount;
    return 0;
}

int WSAGetLastError() {
    return LastError;
}
void WSASetLastError(int ACode) {
    LastError = ACode;
}

TSocket socket(int AFamily, int AType, int AProtocol) {
    const TSocket result = ::socket(AFamily, AType | SOCK_CLOEXEC, AProtocol);
    if (result < 0) {
        return Failed(INVALID_SOCKET);
    }
    ztplatform::ForgetSocket(result);  // a reused descriptor starts with a clean record
    return result;
}

int shutdown(TSocket ASocket, int AHow) {
    const int how = AHow == SD_BOTH ? SHUT_RDWR : AHow;
    return ::shutdown(ASocket, how) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int closesocket(TSocket ASocket) {
    ztplatform::ForgetSocket(ASocket);
    return ::close(ASocket) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int setsockopt(TSocket ASocket, int ALevel, int AOption, const void* AValue, socklen_t ALength) {
    return ::setsockopt(ASocket, ALevel, AOption, AValue, ALength) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int ioctlsocket(TSocket ASocket, long ACommand, unsigned long* AArgument) {
    if (ACommand != FIONBIO || AArgument == nullptr) {
        LastError = WSAEINVAL;
        return SOCKET_ERROR;
    }
    const int flags = ::fcntl(ASocket, F_GETFL);
    if (flags < 0) {
        return Failed(SOCKET_ERROR);
    }
    const int wanted = *AArgument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(ASocket, F_SETFL, wanted) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int connect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength) {
    if (::connect(ASocket, AAddress, ALength) == 0) {
        ztplatform::ConnectStarted(ASocket, true);
        return 0;
    }
    if (errno == EINPROGRESS) {
        ztplatform::ConnectStarted(ASocket, false);
        LastError = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    return Failed(SOCKET_ERROR);
}

int bind(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength) {
    return ::bind(ASocket, AAddress, ALength) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int listen(TSocket ASocket, int ABacklog) {
    if (::listen(ASocket, ABacklog) != 0) {
        return Failed(SOCKET_ERROR);
    }
    ztplatform::ListenStarted(ASocket);
    return 0;
}

TSocket accept(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength) {
    const TSocket result = ::accept4(ASocket, AAddress, ALength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ztplatform::Accepted(ASocket, result);
    return result < 0 ? Failed(INVALID_SOCKET) : result;
}

int getsockname(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength) {
    return ::getsockname(ASocket, AAddress, ALength) == 0 ? 0 : Failed(SOCKET_ERROR);
}

// recv and send are recvfrom and sendto without an address, as on a connected socket.
int recv(TSocket ASocket, void* ABuffer, int ALength, int AFlags) {
    return recvfrom(ASocket, ABuffer, ALength, AFlags, nullptr, nullptr);
}

int send(TSocket ASocket, const void* ABuffer, int ALength, int AFlags) {
    return sendto(ASocket, ABuffer, ALength, AFlags, nullptr, 0);
}

int recvfrom(TSocket ASocket, void* ABuffer, int ALength, int AFlags, sockaddr* AFrom,
             socklen_t* AFromLength) {
    const ssize_t result =
        ::recvfrom(ASocket, ABuffer, static_cast<std::size_t>(ALength), AFlags, AFrom, AFromLength);
    ztplatform::ReceiveCalled(ASocket);
    return result < 0 ? Failed(SOCKET_ERROR) : static_cast<int>(result);
}

int sendto(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
           socklen_t AToLength) {
    const ssize_t result = ::sendto(ASocket, ABuffer, static_cast<std::size_t>(ALength),
                                    AFlags | MSG_NOSIGNAL, ATo, AToLength);
    if (result >= 0) {
        return static_cast<int>(result);
    }
    const int failure = Failed(SOCKET_ERROR);
    if (LastError == WSAEWOULDBLOCK) {
        ztplatform::SendWouldBlock(ASocket);
    }
    return failure;
}

int getaddrinfo(const char* ANode, const char* AService, const addrinfo* AHints,
                addrinfo** AResult) {
    const int result = ::getaddrinfo(ANode, AService, AHints, AResult);
    if (result == 0) {
        return 0;
    }
    LastError = result == EAI_SYSTEM ? ztplatform::WinSockErrorFromErrno(errno)
                                     : ztplatform::WinSockErrorFromAddrInfo(result);
    return LastError;
}

void freeaddrinfo(addrinfo* AList) {
    if (AList != nullptr) {
        ::freeaddrinfo(AList);
    }
}

std::unique_ptr<TztEvent> WSACreateEvent() {
    return std::make_unique<TztEvent>(TztEvent::rkManual);
}

bool WSAResetEvent(TztEvent* AEvent) {
    AEvent->Reset();
    return true;
}

bool WSASetEvent(TztEvent* AEvent) {
    AEvent->Set();
    return true;
}

int WSAEventSelect(TSocket ASocket, TztEvent* AEvent, long ANetworkEvents) {
    if (!SetNonBlocking(ASocket)) {
        return Failed(SOCKET_ERROR);
    }
    ztplatform::SelectEvents(ASocket, AEvent, ANetworkEvents);
    return 0;
}

int WSAEnumNetworkEvents(TSocket ASocket, TztEvent* AEvent, TztNetworkEvents* AEvents) {
    if (!ztplatform::TakeRecordedEvents(ASocket, *AEvents)) {
        LastError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    if (AEvent != nullptr) {
        AEvent->Reset();
    }
    return 0;
}

std::uintptr_t WSAAsyncGetHostByName(std::uint32_t AWindow, std::uint32_t AMessage,
                                     const std::string& AName, TztHostEntry& AResult) {
    return ztplatform::TztHostLookupThread::Instance().Start(AWindow, AMessage, AName, AResult);
}

int WSACancelAsyncRequest(std::uintptr_t ARequest) {
    if (!ztplatform::TztHostLookupThread::Instance().Cancel(ARequest)) {
        LastError = WSAEINVAL;
        return SOCKET_ERROR;
    }
    return 0;
}

}  // namespace winsock

namespace ztplatform {

namespace {

struct TErrnoCode {
    int Errno;
    int Code;
};

// errno values and the WinSock numbers that stand for them. EAGAIN and EWOULDBLOCK are one
// value on Linux; EINPROGRESS is what WinSock reports as would-block for a pending connect.
constexpr TErrnoCode ErrnoCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EAGAIN, 10035},          {EINPROGRESS, 10035},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {EPIPE, 10054},
    {ENOBUFS, 10055},         {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
    {EUSERS, 10068},          {EDQUOT, 10069},       {ESTALE, 10070},
    {EREMOTE, 10071},
};

struct TAddrInfoCode {
    int Result;
    int Code;
};

constexpr TAddrInfoCode AddrInfoCodes[] = {
    {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},      {EAI_FAIL, 11003},    {EAI_NODATA, 11004},
    {EAI_FAMILY, 10047}, {EAI_SOCKTYPE, 10044},   {EAI_SERVICE, 10109}, {EAI_BADFLAGS, 10022},
    {EAI_MEMORY, 10055}, {EAI_ADDRFAMILY, 11004},
};

}  // namespace

int WinSockErrorFromErrno(int AErrno) {
    for (const TErrnoCode& entry : ErrnoCodes) {
        if (entry.Errno == AErrno) {
            return entry.Code;
        }
    }
    return AErrno;
}

int WinSockErrorFromAddrInfo(int AResult) {
    for (const TAddrInfoCode& entry : AddrInfoCodes) {
        if (entry.Result == AResult) {
            return entry.Code;
        }
    }
    return winsock::WSANO_RECOVERY;
}

std::string WinSockErrorText(int ACode) {
    // The first errno of a number gives its text: EAGAIN for 10035, ECONNRESET for 10054.
    for (const TErrnoCode& entry : ErrnoCodes) {
        if (entry.Code == ACode) {
            return std::strerror(entry.Errno);
        }
    }
    for (const TAddrInfoCode& entry : AddrInfoCodes) {
        if (entry.Code == ACode) {
            return ::gai_strerror(entry.Result);
        }
    }
    return {};
}

}  // namespace ztplatform

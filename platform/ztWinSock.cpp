/*
 * Wraps the POSIX socket calls so that callers see WinSock results: a value on success, or
 * SOCKET_ERROR or INVALID_SOCKET with a code kept per thread for WSAGetLastError. Failed system
 * calls go through Failed, which translates errno. Calls that change what a socket may report
 * next, such as connect, listen, accept, a receive or a send that would block, also notify the
 * record in ztplatform. WSAEventSelect binds a socket in that record to an event, and
 * WSAEnumNetworkEvents hands out what was recorded since.
 */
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

// Kept per thread like errno, so a failure on one thread does not overwrite the code of another.
// Successful calls leave it as it was; it is meaningful only after a call has reported failure.
thread_local int LastError = 0;
std::atomic<int> StartupCount{0};

// Sets the WinSock error from errno after a failed system call and returns its result.
template <typename TResult>
TResult Failed(TResult AResult) {
    LastError = ztplatform::WinSockErrorFromErrno(errno);
    return AResult;
}

bool SetNonBlocking(TSocket ASocket) {
    // F_SETFL replaces the status flags as a whole, so the present ones are read first and
    // O_NONBLOCK is added to them. On false, errno still holds the reason from fcntl, which
    // WSAEventSelect translates.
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
    // SOCK_CLOEXEC is set in the same call that creates the descriptor, so a program started by
    // another thread in between cannot inherit it.
    const TSocket result = ::socket(AFamily, AType | SOCK_CLOEXEC, AProtocol);
    if (result < 0) {
        return Failed(INVALID_SOCKET);
    }
    ztplatform::ForgetSocket(result);  // a reused descriptor starts with a clean record
    return result;
}

int shutdown(TSocket ASocket, int AHow) {
    // Only SD_BOTH is mapped by name. Other values go to the system unchanged, where 0 stops
    // receiving and 1 stops sending.
    const int how = AHow == SD_BOTH ? SHUT_RDWR : AHow;
    return ::shutdown(ASocket, how) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int closesocket(TSocket ASocket) {
    // Forgotten before the close: once the number is free, another thread may get it for a new
    // socket, and forgetting it then would wipe that socket's record.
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
    // Starts from the present flags so that only O_NONBLOCK changes: a nonzero argument sets it,
    // zero clears it.
    const int wanted = *AArgument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(ASocket, F_SETFL, wanted) == 0 ? 0 : Failed(SOCKET_ERROR);
}

int connect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength) {
    if (::connect(ASocket, AAddress, ALength) == 0) {
        ztplatform::ConnectStarted(ASocket, true);
        return 0;
    }
    // A pending connection is no failure for WinSock callers: they expect would-block and learn
    // the outcome from a later network event. The record is told false here and true above, where
    // the connection was made at once.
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
    // The new socket gets both flags explicitly, since on Linux accept4 does not pass the
    // listener's O_NONBLOCK on to it.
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
    // Called whether or not data came, because the receive call itself is what re-arms FD_READ.
    ztplatform::ReceiveCalled(ASocket);
    return result < 0 ? Failed(SOCKET_ERROR) : static_cast<int>(result);
}

int sendto(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
           socklen_t AToLength) {
    // With MSG_NOSIGNAL, sending on a broken connection fails with EPIPE, which callers see as
    // WSAECONNRESET, instead of raising SIGPIPE.
    const ssize_t result = ::sendto(ASocket, ABuffer, static_cast<std::size_t>(ALength),
                                    AFlags | MSG_NOSIGNAL, ATo, AToLength);
    if (result >= 0) {
        return static_cast<int>(result);
    }
    // Failed has to run before the test below, as it puts the translated code into LastError.
    // EAGAIN becomes WSAEWOULDBLOCK there, and only then is FD_WRITE armed again.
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
    LastError = ztplatform::WinSockErrorOfGetAddrInfo(result);
    // The code is both the return value and the last error, so callers may use either.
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
    // Done first, so that a socket that cannot be made non-blocking keeps its earlier selection.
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

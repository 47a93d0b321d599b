/*
 * Fills one process-wide table of socket functions on first use and makes the address lookups
 * through it. WinSockFunctions runs Load before it hands the table out, so callers need no set-up
 * step for the table. The library's own start-up and clean-up are separate calls that do not touch
 * the table.
 */
#include <ratewell/net/ztWinSock2.h>

#include <ratewell/net/ztSocketUtils.h>

#include <mutex>

namespace {

std::mutex LoadLock;
bool Loaded = false;
TztWinSockFunctions Functions;

// Every function is there on this platform; the table keeps the run-time binding in one
// place, so that a missing optional function can be simulated.
void Load() {
    // The lock covers both the test of Loaded and the filling, so two first callers cannot fill
    // the table at the same time.
    const std::lock_guard lock(LoadLock);
    if (Loaded) {
        return;
    }
    Functions.WSACreateEvent = &winsock::WSACreateEvent;
    Functions.WSAResetEvent = &winsock::WSAResetEvent;
    Functions.WSAEventSelect = &winsock::WSAEventSelect;
    Functions.WSAEnumNetworkEvents = &winsock::WSAEnumNetworkEvents;
    Functions.getaddrinfo = &winsock::getaddrinfo;
    Functions.freeaddrinfo = &winsock::freeaddrinfo;
    Functions.connect = &winsock::connect;
    Functions.getsockname = &winsock::getsockname;
    Functions.bind = &winsock::bind;
    Functions.accept = &winsock::accept;
    Functions.recvfrom = &winsock::recvfrom;
    Functions.sendto = &winsock::sendto;
    Loaded = true;
}

}  // namespace

const TztWinSockFunctions& WinSockFunctions() {
    Load();
    return Functions;
}

bool IPv6Available() {
    const TztWinSockFunctions& functions = WinSockFunctions();
    // Both are needed: a list from getaddrinfo has to be given back through freeaddrinfo.
    return functions.getaddrinfo != nullptr && functions.freeaddrinfo != nullptr;
}

void SetAddrInfoAvailable(bool AAvailable) {
    // Loading comes first so that a later first use cannot put the functions back. It must also
    // come before the lock, since Load takes the same non-recursive mutex.
    Load();
    const std::lock_guard lock(LoadLock);
    Functions.getaddrinfo = AAvailable ? &winsock::getaddrinfo : nullptr;
    Functions.freeaddrinfo = AAvailable ? &winsock::freeaddrinfo : nullptr;
}

int ztGetAddrInfo(const char* ANode, const char* AService, const addrinfo* AHints,
                  addrinfo** AResult) {
    const auto function = WinSockFunctions().getaddrinfo;
    return function == nullptr ? winsock::WSANO_RECOVERY
                               : function(ANode, AService, AHints, AResult);
}

void ztFreeAddrInfo(addrinfo* AList) {
    const auto function = WinSockFunctions().freeaddrinfo;
    if (function != nullptr && AList != nullptr) {
        function(AList);
    }
}

void WinSockStartup() {
    if (winsock::WSAStartup() != 0) {
        RaiseSocketError(winsock::WSAGetLastError());
    }
}

void WinSockCleanup() {
    winsock::WSACleanup();
}

/*
 * Runs IPv4 name lookups one after another on a single worker thread. Start queues a request and
 * marks its handle open; Run takes requests in order, resolves each with the lock released, and
 * lets Finish store the result and post the window message. A handle leaves FOpen through Cancel,
 * Finish, Run's owner shutting down, and after that the request neither writes nor posts. The
 * caller's result object must therefore stay alive until its message arrives or Cancel returns.
 */
#include <ratewell/platform/ztHostLookup.h>

#include <ratewell/platform/ztMessageQueue.h>

#include <netdb.h>
#include <netinet/in.h>
#include <cstring>

namespace ztplatform {

namespace {

// Resolves AName to its IPv4 addresses; returns the WinSock error code (0 on success).
int LookUp(const std::string& AName, winsock::TztHostEntry& AEntry) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list each address once per type (stream, datagram,
    // raw).
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(AName.c_str(), nullptr, &hints, &list);
    if (result != 0) {
        return WinSockErrorOfGetAddrInfo(result);
    }
    AEntry.Name = list->ai_canonname != nullptr ? list->ai_canonname : AName;
    AEntry.AddressType = AF_INET;
    AEntry.AddressLength = 4;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &address->sin_addr, 4);
        if (std::find(AEntry.Addresses.begin(), AEntry.Addresses.end(), bytes) ==
            AEntry.Addresses.end()) {
            AEntry.Addresses.push_back(bytes);
        }
    }
    ::freeaddrinfo(list);
    return 0;
}

}  // namespace

TztHostLookupThread& TztHostLookupThread::Instance() {
    static TztHostLookupThread Thread;
    return Thread;
}

TztHostLookupThread::~TztHostLookupThread() {
    {
        const std::lock_guard lock(FLock);
        FStopping = true;
        // With no handle open, a lookup still in progress ends without writing or posting; the
        // join below waits for it to return.
        FOpen.clear();
    }
    FWake.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
}

std::uintptr_t TztHostLookupThread::Start(std::uint32_t AWindow, std::uint32_t AMessage,
                                          const std::string& AName,
                                          winsock::TztHostEntry& AResult) {
    const std::lock_guard lock(FLock);
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Run(); });
    }
    const std::uintptr_t handle = FNextHandle++;
    FQueue.push_back({handle, AWindow, AMessage, AName, &AResult});
    FOpen.insert(handle);
    FWake.notify_one();
    return handle;
}

bool TztHostLookupThread::Cancel(std::uintptr_t ARequest) {
    const std::lock_guard lock(FLock);
    return FOpen.erase(ARequest) > 0;
}

void TztHostLookupThread::Run() {
    std::unique_lock lock(FLock);
    while (true) {
        FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FStopping) {
            return;
        }
        const TRequest request = FQueue.front();
        FQueue.pop_front();
        if (FOpen.count(request.Handle) == 0) {
            continue;  // cancelled while queued
        }
        // Resolving may block for seconds, so the lock is released meanwhile and Start and Cancel
        // need not wait for it.
        lock.unlock();
        winsock::TztHostEntry entry;
        const int error = LookUp(request.Name, entry);
        lock.lock();
        Finish(request, std::move(entry), error);
    }
}

// Runs under the lock, so that a request cancelled meanwhile is left alone.
void TztHostLookupThread::Finish(const TRequest& ARequest, winsock::TztHostEntry AEntry,
                                 int AError) {
    if (FOpen.erase(ARequest.Handle) == 0) {
        return;
    }
    *ARequest.Result = std::move(AEntry);
    // The error travels in the high word of the last parameter: 11001 gives 0x2AF90000, success
    // gives 0. The result is stored before posting because the window's thread may read it as soon
    // as the message is queued.
    winapi::PostMessage(ARequest.Window, ARequest.Message, ARequest.Handle,
                        static_cast<std::intptr_t>(static_cast<std::uint32_t>(AError) << 16));
}

}  // namespace ztplatform

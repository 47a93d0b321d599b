// ztHostLookup: the platform's one helper thread, which runs asynchronous IPv4 host lookups
// and posts each result to the window that asked for it.
#pragma once

#include <ratewell/platform/ztWinSockBase.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace ztplatform {

class TztHostLookupThread {
public:
    static TztHostLookupThread& Instance();
    ~TztHostLookupThread();

    /// Queues a lookup of AName; returns its request handle (never 0).
    std::uintptr_t Start(std::uint32_t AWindow, std::uint32_t AMessage, const std::string& AName,
                         winsock::TztHostEntry& AResult);
    /// False when the request is unknown or already done. After it returns the request
    /// neither writes its result nor posts its message.
    bool Cancel(std::uintptr_t ARequest);

private:
    struct TRequest {
        std::uintptr_t Handle;
        std::uint32_t Window;
        std::uint32_t Message;
        std::string Name;
        winsock::TztHostEntry* Result;
    };

    TztHostLookupThread() = default;
    void Run();
    void Finish(const TRequest& ARequest, winsock::TztHostEntry AEntry, int AError);

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TRequest> FQueue;
    std::unordered_set<std::uintptr_t> FOpen;  // queued or running, not cancelled
    std::uintptr_t FNextHandle = 1;
    bool FStopping = false;
    std::thread FThread;  // started with the first request
};

}  // namespace ztplatform

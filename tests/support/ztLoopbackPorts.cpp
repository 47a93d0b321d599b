#include "tests/support/ztLoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

constexpr auto PollInterval = 5ms;  // between two checks of a starting server

// Every port is taken below the kernel's ephemeral range (32768 and up), where no connection of
// another test or program is given one as its own end between the probe and the server's
// bind: single ports for listeners from 10000 to 19999, ranges from 20000 to 29999.
constexpr int FreePortLow = 10000;
constexpr int FreePortHigh = 20000;
// Ranges are taken below the kernel's ephemeral range, so that connections of other tests do
// not sit on them.
constexpr int FreeRangeLow = 20000;
constexpr int FreeRangeHigh = 30000;

}  // namespace

namespace {

// The loopback address of AFamily with APort, and its length.
std::pair<sockaddr_storage, socklen_t> LoopbackAddress(TztLoopbackFamily AFamily, int APort) {
    // Large enough for either family and zero-filled. The length goes back with it because bind
    // and connect want the size of the actual address type, not of the storage.
    sockaddr_storage storage{};
    if (AFamily == lfIpv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(APort));
        address.sin6_addr = in6addr_loopback;
        return {storage, sizeof(sockaddr_in6)};
    }
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {storage, sizeof(sockaddr_in)};
}

int PortOf(const sockaddr_storage& AAddress) {
    return AAddress.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(AAddress).sin_port);
}

}  // namespace

const char* LoopbackHost(TztLoopbackFamily AFamily) {
    return AFamily == lfIpv6 ? "::1" : "127.0.0.1";
}

namespace {

std::string PortLockName(int APort) {
    return "port-" + std::to_string(APort);
}

}  // namespace

std::string LoopbackPortLockPath(int APort) {
    return TztSharedLock::PathOf(PortLockName(APort));
}

std::optional<TztSharedLock> ClaimLoopbackPort(int APort) {
    return TztSharedLock::TryTake(PortLockName(APort));
}

int FreeLoopbackPort(std::optional<TztSharedLock>* AClaim) {
    TztLoopbackPorts port = FreeLoopbackPortRangeWithin(1, FreePortLow, FreePortHigh, pbPlain);
    if (AClaim != nullptr) {
        *AClaim = std::move(port.Claims.front());
    }
    return port.First;
}

bool LoopbackAccepts(int APort, TztLoopbackFamily AFamily) {
    const auto [address, length] = LoopbackAddress(AFamily, APort);
    const int descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes a loopback connection as soon as a listener has room in its backlog, so
    // success shows a listening socket, not that the server has called accept.
    bool connected =
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    // A port of the ephemeral range that nobody listens on yet can be given to this very socket
    // as its own end: the connection to itself succeeds without any server behind it.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // For example, a probe of port 40000 whose own local port also came out as 40000 has reached
    // itself and counts as not accepting.
    if (connected &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        PortOf(local) == APort) {
        connected = false;
    }
    ::close(descriptor);
    return connected;
}

TztServerStart AwaitAccepting(const std::vector<int>& APorts, TztChildProcess& AProcess,
                              std::chrono::steady_clock::duration ALimit,
                              TztLoopbackFamily AFamily) {
    const auto deadline = std::chrono::steady_clock::now() + ALimit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (const int port : APorts) {
            // After the first refusal the short circuit skips the other ports of this round; the
            // next round probes again from the first one.
            all = all && LoopbackAccepts(port, AFamily);
        }
        // A port that accepts for a server that has ended belongs to someone else.
        if (!AProcess.Running()) {
            return ssEnded;
        }
        // The process was checked after the probes, not before them: a server that ended while
        // they ran would otherwise pass for ready if someone else answered on its port.
        if (all) {
            return ssAccepting;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return ssTimedOut;
}

namespace {

// What a server that did not come up wrote: one log as it is, several each under its name.
std::string StartLogsText(const std::vector<std::string>& ALogs) {
    return ALogs.size() == 1 ? "its log:\n" + ReadFileText(ALogs.front())
                             : "its logs:\n" + LogsText(ALogs);
}

}  // namespace

// Both loopback addresses: a passive range serves listeners on each.
bool LoopbackBindable(int APort, TztPortBinding ABinding) {
    for (const TztLoopbackFamily family : {lfIpv4, lfIpv6}) {
        const auto [address, length] = LoopbackAddress(family, APort);
        const int descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        const bool bound =
            (ABinding == pbPlain ||
             ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0) &&
            ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(descriptor);
        if (!bound) {
            return false;
        }
    }
    return true;
}

namespace {

// The claims on ports AFirst to AFirst + AWidth - 1 when no other test program has any of them
// and all are bindable as ABinding says; none otherwise.
std::vector<TztSharedLock> ClaimFreeRange(int AFirst, int AWidth, TztPortBinding ABinding) {
    std::vector<TztSharedLock> claims;
    for (int port = AFirst; port < AFirst + AWidth; ++port) {
        std::optional<TztSharedLock> claim = ClaimLoopbackPort(port);
        if (!claim || !LoopbackBindable(port, ABinding)) {
            return {};
        }
        claims.push_back(std::move(*claim));
    }
    return claims;
}

}  // namespace

TztLoopbackPorts FreeLoopbackPortRange(int AWidth, TztPortBinding ABinding) {
    return FreeLoopbackPortRangeWithin(AWidth, FreeRangeLow, FreeRangeHigh, ABinding);
}

TztLoopbackPorts FreeLoopbackPortRangeWithin(int AWidth, int ALow, int AHigh,
                                             TztPortBinding ABinding) {
    const int ranges = (AHigh - ALow) / AWidth;
    std::random_device device;
    const int start = std::uniform_int_distribution<int>(0, ranges - 1)(device);
    for (int step = 0; step < ranges; ++step) {
        const int first = ALow + (start + step) % ranges * AWidth;
        std::vector<TztSharedLock> claims = ClaimFreeRange(first, AWidth, ABinding);
        if (!claims.empty()) {
            return {first, first + AWidth - 1, std::move(claims)};
        }
    }
    throw std::runtime_error("no free range of " + std::to_string(AWidth) +
                             " ports on 127.0.0.1 and ::1");
}

std::unique_ptr<TztChildProcess> StartOnFreePorts(
    const std::string& AWhat, const std::string& AOutput, const std::vector<std::string>& ALogs,
    std::vector<int>& APorts, const std::function<std::vector<std::string>()>& ACommand,
    std::chrono::steady_clock::duration ALimit, TztLoopbackFamily AFamily) {
    for (int attempt = 1;; ++attempt) {
        std::vector<TztSharedLock> claims;
        for (int& port : APorts) {
            std::optional<TztSharedLock> claim;
            port = FreeLoopbackPort(&claim);
            claims.push_back(std::move(*claim));
        }
        auto process = std::make_unique<TztChildProcess>(ACommand(), AOutput);
        process->HoldWhileRunning(std::move(claims));
        const TztServerStart start = AwaitAccepting(APorts, *process, ALimit, AFamily);
        if (start == ssAccepting) {
            return process;
        }
        if (start == ssTimedOut) {
            const std::string where = APorts.size() == 1
                                          ? " on port " + std::to_string(APorts.front())
                                          : std::string(" connections");
            throw std::runtime_error(AWhat + " did not accept" + where + "; " +
                                     StartLogsText(ALogs));
        }
        if (attempt == ServerStartAttempts) {
            throw std::runtime_error(AWhat + " ended before accepting connections; " +
                                     StartLogsText(ALogs));
        }
    }
}

std::unique_ptr<TztChildProcess> StartOnFreePort(
    const std::string& AWhat, const std::string& ALog, int& APort,
    const std::function<std::vector<std::string>(int)>& ACommand,
    std::chrono::steady_clock::duration ALimit) {
    // The 0 is a placeholder that sets the count to one port. The lambda holds the vector by
    // reference, so each attempt passes the port just chosen.
    std::vector<int> ports{0};
    auto process = StartOnFreePorts(
        AWhat, ALog, {ALog}, ports, [&] { return ACommand(ports.front()); }, ALimit);
    // Set only on success: when the start throws, APort keeps its former value.
    APort = ports.front();
    return process;
}

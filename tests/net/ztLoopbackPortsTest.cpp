// The loopback ports the test servers are given: free as a server binds them, and claimed from
// every other test program while in use.
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztProcesses.h"
#include "tests/support/ztSocksServers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A socket descriptor closed when the object goes.
struct TSocket {
    int Descriptor;
    explicit TSocket(int ADescriptor) : Descriptor(ADescriptor) {}
    ~TSocket() {
        if (Descriptor >= 0) {
            ::close(Descriptor);
        }
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
};

sockaddr_in Ipv4Loopback(int APort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Leaves a connection to APort of 127.0.0.1 in TIME_WAIT on the server's side, as a passive
// transfer that the server ends does; false when a step failed.
bool LeaveInTimeWait(int APort) {
    const TSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    sockaddr_in address = Ipv4Loopback(APort);
    const socklen_t length = sizeof address;
    if (::setsockopt(listener.Descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listener.Descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.Descriptor, 1) != 0) {
        return false;
    }
    const TSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.Descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        return false;
    }
    {
        // The server's end closes first: its side of the connection waits in TIME_WAIT.
        const TSocket accepted(::accept(listener.Descriptor, nullptr, nullptr));
        if (accepted.Descriptor < 0) {
            return false;
        }
    }
    char ignored = 0;
    // The client sees the end before it closes, so that its close ends the connection cleanly.
    return ::recv(client.Descriptor, &ignored, 1, 0) == 0;
}

// True when the program flock(1) can take the lock on APath at once: the lock is free for
// every other program.
bool OtherProgramCanLock(const std::string& APath) {
    return RunProgram({FindProgram("flock", "util-linux"), "--nonblock", APath, "true"}, {}) == 0;
}

}  // namespace

TEST(ztLoopbackPorts, APortInTimeWaitIsFreeOnlyForAServerThatReusesAddresses) {
    // A port claimed here, out of the ephemeral range: no other socket comes to share it.
    std::optional<TztSharedLock> claim;
    const int port = FreeLoopbackPort(&claim);
    ASSERT_TRUE(LeaveInTimeWait(port));
    EXPECT_TRUE(LoopbackBindable(port, pbReusingAddress));
    EXPECT_FALSE(LoopbackBindable(port, pbPlain));
}

TEST(ztLoopbackPorts, AListeningPortIsTaken) {
    const TSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Ipv4Loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.Descriptor, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(listener.Descriptor, reinterpret_cast<sockaddr*>(&address), &length),
              0);
    ASSERT_EQ(::listen(listener.Descriptor, 1), 0);
    for (const TztPortBinding binding : {pbReusingAddress, pbPlain}) {
        EXPECT_FALSE(LoopbackBindable(ntohs(address.sin_port), binding));
    }
}

TEST(ztLoopbackPorts, ARangeStaysClaimedFromOtherProgramsUntilItGoes) {
    std::optional<TztLoopbackPorts> range = FreeLoopbackPortRange(4);
    ASSERT_EQ(range->Last - range->First, 3);
    const std::string lock = LoopbackPortLockPath(range->First + 2);
    EXPECT_FALSE(OtherProgramCanLock(lock));
    EXPECT_FALSE(ClaimLoopbackPort(range->First + 2).has_value());
    range.reset();
    EXPECT_TRUE(OtherProgramCanLock(lock));
}

TEST(ztLoopbackPorts, TheSearchPassesOverEveryClaimedRange) {
    // Sixteen ports claimed here, searched in fours: each four in turn is the only one whose
    // ports are not claimed, wherever the search starts.
    constexpr int Width = 4;
    TztLoopbackPorts area = FreeLoopbackPortRange(4 * Width);
    for (int free = 0; free < 4; ++free) {
        SCOPED_TRACE(free);
        const auto part = area.Claims.begin() + free * Width;
        area.Claims.erase(part, part + Width);
        TztLoopbackPorts found = FreeLoopbackPortRangeWithin(Width, area.First, area.Last + 1);
        EXPECT_EQ(found.First, area.First + free * Width);
        ASSERT_EQ(found.Claims.size(), static_cast<std::size_t>(Width));
        area.Claims.insert(area.Claims.begin() + free * Width,
                           std::make_move_iterator(found.Claims.begin()),
                           std::make_move_iterator(found.Claims.end()));
    }
    EXPECT_THROW(FreeLoopbackPortRangeWithin(Width, area.First, area.Last + 1), std::runtime_error);
}

// The first port the kernel gives a connection as its own end.
int EphemeralPortsStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    range >> first;
    return first;
}

// A server's port lies where no connection is given one of its own accord, and no other test
// program can claim it while the server runs.
TEST(ztLoopbackPorts, AServersPortStaysClaimedWhileItRuns) {
    auto server = std::make_unique<TztMicrosocksServer>("user", "password");
    const int ephemeral = EphemeralPortsStart();
    ASSERT_GT(ephemeral, 0);
    EXPECT_LT(server->Port(), ephemeral);
    const std::string lock = LoopbackPortLockPath(server->Port());
    EXPECT_FALSE(OtherProgramCanLock(lock));
    server.reset();
    EXPECT_TRUE(OtherProgramCanLock(lock));
}

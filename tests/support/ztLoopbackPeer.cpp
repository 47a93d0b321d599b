/*
 * Plays the remote end of a TCP connection for tests, with blocking sockets on a loopback address.
 * The constructor binds and listens before it starts the serving thread, so a test can connect as
 * soon as the object exists. That thread accepts connections one after another and hands each
 * descriptor to the script, which can use the static send and receive helpers. The destructor
 * joins the thread before it closes the listener that the thread polls. The refusing port shares
 * the bind step but leaves out listen, so the kernel turns connections away.
 */
#include "tests/support/ztLoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// BindLoopback leaves the port at 0, so the kernel picks a free one and only the socket itself can
// tell which.
int PortOf(int ADescriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(ADescriptor, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

int BindLoopback(bool AIPv6) {
    const int descriptor = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result;
    if (AIPv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (descriptor < 0 || result != 0) {
        throw std::runtime_error(std::string("loopback bind failed: ") + std::strerror(errno));
    }
    return descriptor;
}

}  // namespace

TztLoopbackPeer::TztLoopbackPeer(TScript AScript, bool AIPv6, int AConnections, int ABacklog)
    : FScript(std::move(AScript)), FHost(AIPv6 ? "::1" : "127.0.0.1") {
    FListener = BindLoopback(AIPv6);
    ::listen(FListener, ABacklog);
    FPort = PortOf(FListener);
    // With no connections to serve no thread starts, yet the port listens: the kernel completes
    // handshakes up to the backlog and nobody answers them.
    if (AConnections > 0) {
        FThread = std::thread([this, AConnections] { Serve(AConnections); });
    }
}

TztLoopbackPeer::~TztLoopbackPeer() {
    Join();
    ::close(FListener);
}

void TztLoopbackPeer::Join() {
    // Not joinable when no thread was started or an earlier call has joined it, so a test may call
    // Join before the destructor does.
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TztLoopbackPeer::Serve(int AConnections) {
    for (int i = 0; i < AConnections; ++i) {
        // Bounded, so that a test that never connects cannot hang the suite.
        pollfd entry{FListener, POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) {
            return;
        }
        const int connection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        // Runs on the peer's thread, and the next accept waits until it returns. An exception
        // leaving the script would end the whole test program through std::terminate.
        FScript(connection);
        ::close(connection);
    }
}

void TztLoopbackPeer::SendFrom(const std::string& AFrom, const std::string& AHost, int APort,
                               const std::string& AText) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, AFrom.c_str(), &address.sin_addr);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The bind above has fixed the source address, with port 0 for a port of the kernel's choice;
    // the same structure now becomes the destination.
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    ::inet_pton(AF_INET, AHost.c_str(), &address.sin_addr);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SendAll(descriptor, AText);
    }
    ::close(descriptor);
}

void TztLoopbackPeer::SendAll(int ADescriptor, const std::string& AData) {
    std::size_t sent = 0;
    while (sent < AData.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error result instead of a SIGPIPE.
        const ssize_t done =
            ::send(ADescriptor, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
        if (done <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(done);
    }
}

std::optional<std::string> TztLoopbackPeer::TakeLine(std::string& APending) {
    const std::size_t end = APending.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = APending.substr(0, end);
    // With "AB\r\nCD" pending, end is 3: four characters go, "CD" stays for the next call, and the
    // line loses its CR to become "AB". A blank line gives an empty string, not nullopt.
    APending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string TztLoopbackPeer::ReceiveAll(int ADescriptor, std::size_t ALimit) {
    std::string data;
    char buffer[65536];
    while (data.size() < ALimit) {
        // Asks for no more than is still missing, so bytes past the limit stay in the socket. For
        // 70000 bytes a full first read of 65536 leaves 4464 to ask for.
        const ssize_t done =
            ::recv(ADescriptor, buffer, std::min(sizeof buffer, ALimit - data.size()), 0);
        if (done <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(done));
    }
    return data;
}

std::string TztLoopbackPeer::ReceiveExactly(int ADescriptor, std::size_t ACount) {
    // The result is shorter than ACount when the connection ends or fails first.
    return ReceiveAll(ADescriptor, ACount);
}

void TztLoopbackPeer::Trickle(int ADescriptor, const std::string& AData, int APauseMs) {
    for (const char c : AData) {
        if (::send(ADescriptor, &c, 1, MSG_NOSIGNAL) <= 0) {
            return;
        }
        // The pause follows the last byte too: 10 bytes at 100 ms take at least a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(APauseMs));
    }
}

TztRefusingPort::TztRefusingPort() : FDescriptor(BindLoopback(false)) {
    FPort = PortOf(FDescriptor);
}

TztRefusingPort::~TztRefusingPort() {
    ::close(FDescriptor);
}

std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(ASeed);
    std::string bytes(ACount, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

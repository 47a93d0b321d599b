// ztFuzzPeer: the loopback server of the harnesses that drive a component over a real
// connection. It listens on 127.0.0.1, and a thread serves the accepted connections one after
// another with the harness's script until the peer is destroyed. The helpers block on a
// descriptor or on the stop pipe, so that a script never outlives its run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

class TztFuzzPeer {
public:
    /// What the peer does with its AIndex-th connection (0 first); the peer closes it after.
    using TScript = std::function<void(TztFuzzPeer& APeer, int AConnection, std::size_t AIndex)>;

    explicit TztFuzzPeer(TScript AScript) : FScript(std::move(AScript)) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        Require(::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        Require(::listen(FListener, 8) == 0);
        Require(::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        FPort = ntohs(address.sin_port);
        Require(::pipe(FStop) == 0);
        FThread = std::thread([this] { Serve(); });
    }
    ~TztFuzzPeer() {
        const char wake = 1;
        Require(::write(FStop[1], &wake, 1) == 1);
        FThread.join();
        ::close(FStop[0]);
        ::close(FStop[1]);
        ::close(FListener);
    }
    TztFuzzPeer(const TztFuzzPeer&) = delete;
    TztFuzzPeer& operator=(const TztFuzzPeer&) = delete;

    int Port() const { return FPort; }

    /// Blocks until ADescriptor is readable; false when the peer is stopped meanwhile.
    bool WaitReadable(int ADescriptor) const {
        pollfd entries[] = {{ADescriptor, POLLIN, 0}, {FStop[0], POLLIN, 0}};
        return ::poll(entries, 2, -1) > 0 && (entries[1].revents & POLLIN) == 0;
    }
    /// Sends all of AData unless the client goes first.
    static void SendAll(int AConnection, std::string_view AData) {
        for (std::size_t sent = 0; sent < AData.size();) {
            const ssize_t done =
                ::send(AConnection, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
            if (done <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(done);
        }
    }
    /// Half-closes the connection, then reads and drops what the client sends until it closes.
    void CloseAfterDraining(int AConnection) const {
        ::shutdown(AConnection, SHUT_WR);
        char buffer[4096];
        while (WaitReadable(AConnection) && ::recv(AConnection, buffer, sizeof buffer, 0) > 0) {
        }
    }

private:
    static void Require(bool ACondition) {
        if (!ACondition) {
            std::abort();
        }
    }

    void Serve() {
        for (std::size_t index = 0;; ++index) {
            if (!WaitReadable(FListener)) {
                return;
            }
            const int connection = ::accept(FListener, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            FScript(*this, connection, index);
            CloseAfterDraining(connection);
            ::close(connection);
        }
    }

    TScript FScript;
    int FListener = -1;
    int FPort = 0;
    int FStop[2] = {-1, -1};
    std::thread FThread;
};

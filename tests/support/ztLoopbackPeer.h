// ztLoopbackPeer: a TCP peer on a loopback address for transport tests. It listens on a free
// port, accepts connections on its own thread with plain blocking sockets and runs a script on
// each, so the code under test meets a real kernel socket on the other side.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TztLoopbackPeer {
public:
    /// What the peer does with one accepted connection; the descriptor is closed afterwards.
    using TScript = std::function<void(int ADescriptor)>;

    /// Listens on 127.0.0.1 (or ::1 with AIPv6) and serves up to AConnections connections.
    explicit TztLoopbackPeer(TScript AScript, bool AIPv6 = false, int AConnections = 1,
                             int ABacklog = 8);
    ~TztLoopbackPeer();
    TztLoopbackPeer(const TztLoopbackPeer&) = delete;
    TztLoopbackPeer& operator=(const TztLoopbackPeer&) = delete;

    int Port() const { return FPort; }
    const std::string& Host() const { return FHost; }
    int ListenDescriptor() const { return FListener; }
    /// Waits until every script has run.
    void Join();

    // Blocking helpers for scripts.
    static void SendAll(int ADescriptor, const std::string& AData);
    /// Reads until the other side closes (or ALimit bytes have come).
    static std::string ReceiveAll(int ADescriptor, std::size_t ALimit = SIZE_MAX);
    static std::string ReceiveExactly(int ADescriptor, std::size_t ACount);
    /// Takes the first whole line out of APending and returns it without its LF or CR LF;
    /// none while no whole line has come.
    static std::optional<std::string> TakeLine(std::string& APending);
    /// Sends AData a byte at a time, APauseMs apart, until it is all sent or the other side
    /// is gone: a peer whose every byte comes well within a time-out.
    static void Trickle(int ADescriptor, const std::string& AData, int APauseMs);
    /// Connects from the local IPv4 address AFrom (another loopback address, as a third host)
    /// to AHost:APort, sends AText and closes.
    static void SendFrom(const std::string& AFrom, const std::string& AHost, int APort,
                         const std::string& AText);

private:
    void Serve(int AConnections);

    TScript FScript;
    std::string FHost;
    int FListener = -1;
    int FPort = 0;
    std::thread FThread;
};

/// A port on 127.0.0.1 that refuses connections: bound, never listening, held while alive.
class TztRefusingPort {
public:
    TztRefusingPort();
    ~TztRefusingPort();
    TztRefusingPort(const TztRefusingPort&) = delete;
    TztRefusingPort& operator=(const TztRefusingPort&) = delete;
    int Port() const { return FPort; }

private:
    int FDescriptor;
    int FPort = 0;
};

/// Deterministic pseudo-random bytes for payloads; the seed is part of every failure message.
std::string RandomBytes(std::size_t ACount, unsigned ASeed);

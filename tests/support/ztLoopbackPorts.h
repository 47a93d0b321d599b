// ztLoopbackPorts: the loopback ports test servers listen on: a free port or range of ports,
// whether a port accepts, and starting a server on free ports until it accepts on them.
#pragma once

#include "tests/support/ztProcesses.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The loopback address a test server listens on.
enum TztLoopbackFamily : std::uint8_t {
    lfIpv4,  ///< 127.0.0.1
    lfIpv6   ///< ::1
};

/// "127.0.0.1" or "::1".
const char* LoopbackHost(TztLoopbackFamily AFamily);

/// A port on the loopback address that was free a moment ago.
int FreeLoopbackPort(TztLoopbackFamily AFamily = lfIpv4);

/// True when a connection to APort on the loopback address is accepted.
bool LoopbackAccepts(int APort, TztLoopbackFamily AFamily = lfIpv4);

/// How long a server may take to accept its first connection, and how often it is started on
/// other ports when it ends first (a port chosen for it was taken by someone else meanwhile).
constexpr std::chrono::steady_clock::duration DefaultStartLimit = std::chrono::seconds(15);
constexpr int ServerStartAttempts = 3;

/// How the wait for a started server ended.
enum TztServerStart : std::uint8_t {
    ssAccepting,
    ssEnded,
    ssTimedOut
};

/// Waits until every one of APorts accepts on the loopback address while AProcess runs, for
/// ALimit at the most.
TztServerStart AwaitAccepting(const std::vector<int>& APorts, TztChildProcess& AProcess,
                              std::chrono::steady_clock::duration ALimit = DefaultStartLimit,
                              TztLoopbackFamily AFamily = lfIpv4);

/// Starts a server until it accepts on all of APorts: they are chosen afresh for every attempt,
/// ACommand makes the command for them and the program's output goes to AOutput. Throws
/// std::runtime_error with the content of ALogs when the server does not accept within ALimit
/// or ends ServerStartAttempts times before accepting.
std::unique_ptr<TztChildProcess> StartOnFreePorts(
    const std::string& AWhat, const std::string& AOutput, const std::vector<std::string>& ALogs,
    std::vector<int>& APorts, const std::function<std::vector<std::string>()>& ACommand,
    std::chrono::steady_clock::duration ALimit = DefaultStartLimit,
    TztLoopbackFamily AFamily = lfIpv4);

/// Loopback ports AFirst to ALast.
struct TztLoopbackPorts {
    int First;
    int Last;
};

/// AWidth consecutive ports on 127.0.0.1 and ::1 that could all be bound a moment ago, picked
/// at random below the kernel's ephemeral range (20000 to 29999), where no connection of
/// another test takes a port. Throws std::runtime_error when twenty picks found none.
TztLoopbackPorts FreeLoopbackPortRange(int AWidth);

/// StartOnFreePorts for a server on one port (APort), whose output is its log.
std::unique_ptr<TztChildProcess> StartOnFreePort(
    const std::string& AWhat, const std::string& ALog, int& APort,
    const std::function<std::vector<std::string>(int)>& ACommand,
    std::chrono::steady_clock::duration ALimit = DefaultStartLimit);

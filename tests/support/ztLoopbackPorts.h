// ztLoopbackPorts: the loopback ports test servers listen on: a free port or range of ports,
// kept from the other test programs of the machine while in use, whether a port accepts, and
// starting a server on free ports until it accepts on them.
#pragma once

#include "tests/support/ztProcesses.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The loopback address a test server listens on.
enum TztLoopbackFamily : std::uint8_t {
    lfIpv4,  ///< 127.0.0.1
    lfIpv6   ///< ::1
};

/// "127.0.0.1" or "::1".
const char* LoopbackHost(TztLoopbackFamily AFamily);

/// The file whose lock (TztSharedLock) claims APort.
std::string LoopbackPortLockPath(int APort);

/// The lock that keeps APort from other test programs (TztSharedLock), or nothing when one of
/// them has it.
std::optional<TztSharedLock> ClaimLoopbackPort(int APort);

/// A port that could be bound plainly on 127.0.0.1 and ::1 a moment ago and that no other test
/// program had claimed, below the kernel's ephemeral range (10000 to 19999), so that no
/// outgoing connection is given it meanwhile; AClaim, when given, receives the claim on it.
int FreeLoopbackPort(std::optional<TztSharedLock>* AClaim = nullptr);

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

/// Starts a server until it accepts on all of APorts: they are chosen afresh for every attempt
/// and stay claimed while the server runs, ACommand makes the command for them and the
/// program's output goes to AOutput. Throws
/// std::runtime_error with the content of ALogs when the server does not accept within ALimit
/// or ends ServerStartAttempts times before accepting.
std::unique_ptr<TztChildProcess> StartOnFreePorts(
    const std::string& AWhat, const std::string& AOutput, const std::vector<std::string>& ALogs,
    std::vector<int>& APorts, const std::function<std::vector<std::string>()>& ACommand,
    std::chrono::steady_clock::duration ALimit = DefaultStartLimit,
    TztLoopbackFamily AFamily = lfIpv4);

/// How ports are going to be bound: as the servers bind them, with SO_REUSEADDR (a port that
/// only connections in TIME_WAIT hold is free), or plainly, as the library's own listeners do.
enum TztPortBinding : std::uint8_t {
    pbReusingAddress,
    pbPlain
};

/// True when APort could be bound on 127.0.0.1 and on ::1 a moment ago, the way ABinding says.
bool LoopbackBindable(int APort, TztPortBinding ABinding);

/// Loopback ports First to Last, claimed from the other test programs until the object goes.
struct TztLoopbackPorts {
    int First = 0;
    int Last = 0;
    std::vector<TztSharedLock> Claims;
};

/// AWidth consecutive ports on 127.0.0.1 and ::1 that could all be bound the way ABinding says
/// a moment ago (by default as a server binds them: ports that earlier passive transfers left
/// in TIME_WAIT count as free) and that no other test program has claimed. They lie below the
/// kernel's ephemeral range (20000 to 29999), where no connection of another test takes a
/// port; every range there is tried, from a random one on. Throws std::runtime_error when none
/// is free.
TztLoopbackPorts FreeLoopbackPortRange(int AWidth, TztPortBinding ABinding = pbReusingAddress);

/// FreeLoopbackPortRange among the ports ALow to AHigh - 1.
TztLoopbackPorts FreeLoopbackPortRangeWithin(int AWidth, int ALow, int AHigh,
                                             TztPortBinding ABinding = pbReusingAddress);

/// StartOnFreePorts for a server on one port (APort), whose output is its log.
std::unique_ptr<TztChildProcess> StartOnFreePort(
    const std::string& AWhat, const std::string& ALog, int& APort,
    const std::function<std::vector<std::string>(int)>& ACommand,
    std::chrono::steady_clock::duration ALimit = DefaultStartLimit);

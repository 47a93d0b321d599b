// ztSocksServers: real SOCKS servers for tests, each started in the foreground on a free
// loopback port with its configuration in a temporary folder, and stopped by its pid when the
// object goes: dante (SOCKS 4 and 5, user name/password checked against a dedicated system
// user), microsocks (SOCKS 5 with user name/password) and OpenSSH's dynamic forwarding to an
// sshd of its own (SOCKS 4, 4a and 5). A server that is not installed, or that does not come
// up, throws std::runtime_error with the reason (and the server's log). And a scripted SOCKS
// firewall for what no real server sends: refusal codes, replies split across segments.
#pragma once

#include "tests/support/ztLoopbackPeer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include <sys/types.h>

/// A folder made for one fixture, removed with everything in it when the object goes.
class TztTempFolder {
public:
    TztTempFolder();
    ~TztTempFolder();
    TztTempFolder(const TztTempFolder&) = delete;
    TztTempFolder& operator=(const TztTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    /// Writes AText to the file AName in the folder and returns its path.
    std::string WriteFile(const std::string& AName, const std::string& AText) const;

private:
    std::string FPath;
};

/// A program started with its output going to ALog; stopped (SIGTERM, then SIGKILL) and
/// reaped when the object goes.
class TztChildProcess {
public:
    TztChildProcess(const std::vector<std::string>& AArguments, const std::string& ALog);
    ~TztChildProcess();
    TztChildProcess(const TztChildProcess&) = delete;
    TztChildProcess& operator=(const TztChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    /// False once the program has ended.
    bool Running();

private:
    pid_t FPid = -1;
    bool FReaped = false;
};

/// The full path of AProgram (searched in PATH, /usr/sbin and /sbin too); throws saying that
/// scripts/install-deps installs APackage when it is missing.
std::string FindProgram(const std::string& AProgram, const std::string& APackage);

/// The loopback address a test server listens on.
enum TztLoopbackFamily : std::uint8_t {
    lfIpv4,  ///< 127.0.0.1
    lfIpv6   ///< ::1
};

/// "127.0.0.1" or "::1".
const char* LoopbackHost(TztLoopbackFamily AFamily);

/// A port on the loopback address that was free a moment ago.
int FreeLoopbackPort(TztLoopbackFamily AFamily = lfIpv4);

/// The whole content of the file APath; empty when it cannot be read.
std::string ReadFileText(const std::string& APath);

/// Runs a program to its end with AInput on its standard input; its exit status, or -1. What it
/// writes on its standard output goes to *AOutput when given, everything else nowhere.
int RunProgram(const std::vector<std::string>& AArguments, const std::string& AInput = {},
               std::string* AOutput = nullptr);

/// Runs a program to its end with nothing on its input and all it writes appended to ALog; its
/// exit status, or -1.
int RunLoggedProgram(const std::vector<std::string>& AArguments, const std::string& ALog);

/// The content of the files ALogs, each after a line "--- " and its path.
std::string LogsText(const std::vector<std::string>& ALogs);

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

/// dante on 127.0.0.1 speaking SOCKS 4 and SOCKS 5; SOCKS 5 clients may go without
/// authentication or authenticate as UserName/Password (a system user that the fixture
/// creates once, which needs root). dante does not speak SOCKS 4a.
class TztDanteServer {
public:
    TztDanteServer();

    int Port() const { return FPort; }
    static const char* UserName();
    static const char* Password();

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FServer;
};

/// microsocks on 127.0.0.1 speaking SOCKS 5 that requires AUserName/APassword.
class TztMicrosocksServer {
public:
    TztMicrosocksServer(const std::string& AUserName, const std::string& APassword);

    int Port() const { return FPort; }

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FServer;
};

/// An sshd of its own (host key and authorized key in a temporary folder) and `ssh -N -D`
/// logged in to it: the SOCKS 4, 4a and 5 listener of OpenSSH's dynamic forwarding on
/// 127.0.0.1, without authentication.
class TztSshSocksServer {
public:
    TztSshSocksServer();
    ~TztSshSocksServer();

    int Port() const { return FPort; }

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FDaemon;
    std::unique_ptr<TztChildProcess> FClient;  // stopped first, so the session ends cleanly
};

/// "05 01 00" → the three bytes.
std::string HexBytes(const std::string& AText);

/// One request the scripted firewall reads and the reply it sends back, in segments.
struct TztSocksExchange {
    std::string Request;             ///< the bytes expected, in hex
    std::vector<std::string> Reply;  ///< segments, in hex
};

/// A SOCKS firewall on 127.0.0.1 that serves one connection: it plays the exchanges, then
/// stands in for the destination: its greeting goes in the same segment as the last reply, and
/// it answers APayload bytes of the client with the same bytes reversed (or, with APayload 0,
/// reads until the client closes). Between two segments of a reply it waits until PartParsed
/// says the client has parsed the part so far, so the split is certain.
class TztScriptedSocksFirewall {
public:
    TztScriptedSocksFirewall(std::vector<TztSocksExchange> AExchanges, std::string AGreeting,
                             std::size_t APayload);

    int Port() const { return FPeer.Port(); }
    void PartParsed() { FPartParsed.release(); }
    /// Everything the firewall received, once it is done; it stops reading at the first
    /// request that differs from the one expected.
    std::string Received();

private:
    void Play(int ADescriptor, std::size_t APayload);

    std::vector<TztSocksExchange> FExchanges;
    std::string FGreeting;
    std::string FReceived;
    std::counting_semaphore<> FPartParsed{0};
    TztLoopbackPeer FPeer;  // last: its thread starts once everything above is ready
};

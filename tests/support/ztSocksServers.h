// ztSocksServers: real SOCKS servers for tests, each started in the foreground on a free
// loopback port with its configuration in a temporary folder, and stopped by its pid when the
// object goes: dante (SOCKS 4 and 5, user name/password checked against a dedicated system
// user), microsocks (SOCKS 5 with user name/password) and OpenSSH's dynamic forwarding to an
// sshd of its own (SOCKS 4, 4a and 5). A server that is not installed, or that does not come
// up, throws std::runtime_error with the reason (and the server's log). And a scripted SOCKS
// firewall for what no real server sends: refusal codes, replies split across segments.
#pragma once

#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztProcesses.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

/// Which destinations the dante fixture connects to.
enum TztDanteDestinations : std::uint8_t {
    ddAny,               ///< host names (dante resolves them) and addresses
    ddIPv6ByAddressOnly  ///< IPv6 ones as addresses only: a host name, the text of an IPv6
                         ///< address included, that does not lead into 127.0.0.0/8 is refused
                         ///< by the ruleset (2)
};

/// dante on 127.0.0.1 speaking SOCKS 4 and SOCKS 5; SOCKS 5 clients may go without
/// authentication or authenticate as UserName/Password (a system user that the fixture
/// creates once, which needs root). dante does not speak SOCKS 4a.
class TztDanteServer {
public:
    explicit TztDanteServer(TztDanteDestinations ADestinations = ddAny);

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

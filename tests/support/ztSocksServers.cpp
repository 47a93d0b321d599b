#include "tests/support/ztSocksServers.h"

#include "tests/support/ztLoopbackPorts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

// EnsureSocksUser sets this pair in the system, and UserName and Password hand the same pair to
// the tests. The name must not hold a colon, because chpasswd splits its input line there.
constexpr const char* SocksUser = "ratewell-socks";
constexpr const char* SocksPassword = "Rw-socks5-pass";

// dante checks user names and passwords against the system's users, so the fixture keeps one
// of its own with a known password. Test programs run in parallel: the lock serialises them.
void EnsureSocksUser() {
    // The lock belongs to the open file, so the kernel drops it even when a test program dies.
    // O_CLOEXEC keeps useradd and chpasswd from inheriting it.
    const int lock = ::open("/tmp/ratewell-socks-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock /tmp/ratewell-socks-user.lock");
    }
    std::string problem;
    if (::geteuid() != 0) {
        problem = std::string("the dante fixture needs root to create the system user ") +
                  SocksUser + " and to let dante check its password";
    } else {
        // The user outlives the test run, so it is created only when it does not exist yet.
        if (::getpwnam(SocksUser) == nullptr &&
            RunProgram({FindProgram("useradd", "passwd"), "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", SocksUser}) != 0) {
            problem = std::string("useradd could not create the system user ") + SocksUser;
        }
        // Set on every run, so that a user left with another password works too. chpasswd reads
        // name and password from its standard input, which keeps the password off the command
        // line.
        if (problem.empty() &&
            RunProgram({FindProgram("chpasswd", "passwd")},
                       std::string(SocksUser) + ":" + SocksPassword + "\n") != 0) {
            problem = std::string("chpasswd could not set the password of ") + SocksUser;
        }
    }
    ::close(lock);
    // Thrown only after the close above has released the lock, so that other test programs waiting
    // for it can go on.
    if (!problem.empty()) {
        throw std::runtime_error(problem);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TztDanteServer::TztDanteServer(TztDanteDestinations ADestinations) {
    const std::string danted = FindProgram("danted", "dante-server");
    EnsureSocksUser();
    const std::string log = FFolder.Path() + "/danted.log";
    FServer = StartOnFreePort("danted", log, FPort, [&](int APort) {
        // "username none": a SOCKS 5 client that offers user/password must authenticate, one
        // that offers no authentication goes without; SOCKS 4 has no methods. The destination
        // "." stands for every host name (and for an IPv4 address, which dante looks up), so
        // it comes after the IPv4 rule and before the IPv6 one.
        const std::string refuseNames = ADestinations == ddIPv6ByAddressOnly
                                            ? "socks block {\n  from: 0.0.0.0/0 to: .\n}\n"
                                            : "";
        const std::string config = FFolder.WriteFile(
            "danted.conf", "logoutput: " + log + "\n" +
                               "internal: 127.0.0.1 port = " + std::to_string(APort) + "\n" +
                               "external: 127.0.0.1\n"
                               "external: ::1\n"
                               "clientmethod: none\n"
                               "socksmethod: username none\n"
                               "user.privileged: root\n"
                               "user.unprivileged: nobody\n"
                               "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                               "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                               "  command: connect\n}\n" +
                               refuseNames +
                               "socks pass {\n  from: 127.0.0.0/8 to: ::/0\n"
                               "  command: connect\n}\n");
        return std::vector<std::string>{
            danted, "-f", config, "-N", "1", "-p", FFolder.Path() + "/danted.pid"};
    });
}

const char* TztDanteServer::UserName() {
    return SocksUser;
}

const char* TztDanteServer::Password() {
    return SocksPassword;
}

TztMicrosocksServer::TztMicrosocksServer(const std::string& AUserName,
                                         const std::string& APassword) {
    const std::string microsocks = FindProgram("microsocks", "microsocks");
    FServer =
        StartOnFreePort("microsocks", FFolder.Path() + "/microsocks.log", FPort, [&](int APort) {
            // microsocks gets its address, port, user and password on the command line, so no
            // configuration file is written.
            return std::vector<std::string>{
                microsocks, "-i",      "127.0.0.1", "-p",     std::to_string(APort),
                "-u",       AUserName, "-P",        APassword};
        });
}

TztSshSocksServer::TztSshSocksServer() {
    const std::string sshd = FindProgram("sshd", "openssh-server");
    const std::string ssh = FindProgram("ssh", "openssh-client");
    const std::string keygen = FindProgram("ssh-keygen", "openssh-client");
    const std::string folder = FFolder.Path();
    // host_key identifies sshd and client_key logs the client in. ssh-keygen writes the public
    // half of each beside it with the ending .pub.
    for (const char* key : {"host_key", "client_key"}) {
        if (RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-f", folder + "/" + key}) != 0) {
            throw std::runtime_error("ssh-keygen could not make " + folder + "/" + key);
        }
    }
    // This makes client_key the one key that sshd accepts for the login.
    std::filesystem::copy_file(folder + "/client_key.pub", folder + "/authorized_keys");
    // sshd run by root insists on its privilege separation folder, which only the service's
    // start-up would otherwise create.
    if (::geteuid() == 0) {
        ::mkdir("/run/sshd", 0755);
    }
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) {
        throw std::runtime_error("the current user has no name to log in to sshd with");
    }
    // Copied at once, because getpwuid returns a pointer to storage that a later call may
    // overwrite.
    const std::string login = user->pw_name;
    const std::string sshdLog = folder + "/sshd.log";
    int sshdPort = 0;
    // The daemon has to come first: the client's command line needs sshdPort. That port stays
    // local, while FPort is the SOCKS port of the ssh client.
    FDaemon = StartOnFreePort("sshd", sshdLog, sshdPort, [&](int APort) {
        // StrictModes is off because sshd would otherwise check the owner and permissions of the
        // folders leading to authorized_keys. Root may log in with a key, since the tests may run
        // as root.
        const std::string config = FFolder.WriteFile(
            "sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(APort) + "\n" + "HostKey " +
                               folder + "/host_key\n" + "AuthorizedKeysFile " + folder +
                               "/authorized_keys\n" +
                               "PidFile none\n"
                               "StrictModes no\n"
                               "UsePAM no\n"
                               "UseDNS no\n"
                               "PasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\n"
                               "PermitRootLogin prohibit-password\n"
                               "AllowTcpForwarding yes\n"
                               "PermitOpen any\n");
        // -D keeps sshd in the foreground, so that the process started here is the daemon itself
        // and can be stopped; -e sends its messages to standard error instead of the system log.
        return std::vector<std::string>{sshd, "-D", "-e", "-f", config};
    });
    FClient = StartOnFreePort("ssh -D", folder + "/ssh.log", FPort, [&](int APort) {
        // The user's own ssh settings and known hosts are left out, as the host key is new for
        // each fixture. BatchMode makes ssh fail instead of asking, and ExitOnForwardFailure makes
        // it end when it cannot listen on the SOCKS port, instead of staying up without a proxy.
        return std::vector<std::string>{ssh,
                                        "-F",
                                        "/dev/null",
                                        "-N",
                                        "-D",
                                        "127.0.0.1:" + std::to_string(APort),
                                        "-p",
                                        std::to_string(sshdPort),
                                        "-i",
                                        folder + "/client_key",
                                        "-o",
                                        "IdentitiesOnly=yes",
                                        "-o",
                                        "BatchMode=yes",
                                        "-o",
                                        "StrictHostKeyChecking=no",
                                        "-o",
                                        "UserKnownHostsFile=/dev/null",
                                        "-o",
                                        "GlobalKnownHostsFile=/dev/null",
                                        "-o",
                                        "ExitOnForwardFailure=yes",
                                        "-o",
                                        "LogLevel=ERROR",
                                        login + "@127.0.0.1"};
    });
}

TztSshSocksServer::~TztSshSocksServer() {
    // The client goes first because its tunnel runs through the daemon. Both are stopped before
    // the members are destroyed, so the folder with their keys and logs is still there.
    FClient.reset();
    FDaemon.reset();
}

// ---------------------------------------------------------------------------------------------

std::string HexBytes(const std::string& AText) {
    std::string bytes;
    // "05 01 00" gives the three bytes 5, 1 and 0, and "0501 00" gives the same, as spaces count
    // only between pairs. A single digit left at the end is ignored; a pair that does not start
    // with a number makes stoi throw.
    for (std::size_t i = 0; i + 1 < AText.size();) {
        if (AText[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(AText.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

TztScriptedSocksFirewall::TztScriptedSocksFirewall(std::vector<TztSocksExchange> AExchanges,
                                                   std::string AGreeting, std::size_t APayload)
    : FExchanges(std::move(AExchanges)),
      FGreeting(std::move(AGreeting)),
      FPeer([this, APayload](int ADescriptor) { Play(ADescriptor, APayload); }) {}

std::string TztScriptedSocksFirewall::Received() {
    // FReceived has no lock, so it may be read only once the peer's thread has ended. The call
    // therefore waits for the whole exchange.
    FPeer.Join();
    return FReceived;
}

void TztScriptedSocksFirewall::Play(int ADescriptor, std::size_t APayload) {
    for (std::size_t e = 0; e < FExchanges.size(); ++e) {
        const std::string expected = HexBytes(FExchanges[e].Request);
        const std::string request = TztLoopbackPeer::ReceiveExactly(ADescriptor, expected.size());
        // Kept before the comparison, so that the test can see the request that ended the
        // dialogue.
        FReceived += request;
        if (request != expected) {
            return;
        }
        const std::vector<std::string>& reply = FExchanges[e].Reply;
        for (std::size_t s = 0; s < reply.size(); ++s) {
            // The greeting goes out in the same send as the last part of the last reply, so a
            // client must not lose bytes that follow the SOCKS reply. With two exchanges whose
            // replies have 1 and 3 parts, that is e = 1, s = 2.
            const bool last = e + 1 == FExchanges.size() && s + 1 == reply.size();
            TztLoopbackPeer::SendAll(ADescriptor, HexBytes(reply[s]) + (last ? FGreeting : ""));
            // Holds the next part back until FPartParsed is released, so that a split reply does
            // not reach the client in one piece. After 5 seconds without a release the dialogue
            // ends. The last part of a reply needs no wait.
            if (s + 1 < reply.size() && !FPartParsed.try_acquire_for(5s)) {
                return;
            }
        }
    }
    // The payload goes back reversed, "abc" as "cba", so that the test can tell the answer from
    // its own bytes. Without a payload, whatever else the client sends is only collected.
    if (APayload > 0) {
        const std::string payload = TztLoopbackPeer::ReceiveExactly(ADescriptor, APayload);
        FReceived += payload;
        TztLoopbackPeer::SendAll(ADescriptor, std::string(payload.rbegin(), payload.rend()));
    } else {
        FReceived += TztLoopbackPeer::ReceiveAll(ADescriptor);
    }
}

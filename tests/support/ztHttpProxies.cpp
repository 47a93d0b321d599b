/*
 * Provides the proxies and tunnel targets for CONNECT tests, both real programs and in-process
 * peers. The squid and tinyproxy constructors prepare a folder, then pass StartOnFreePort a
 * function that writes the configuration for a given port and returns the command line. The
 * greeting server and the scripted proxy instead give a connection handler to a loopback peer,
 * which runs it on its own thread. The scripted proxy records requests there under a lock, and
 * reading them back first joins that thread. Two small functions build gzip and chunked bodies for
 * scripted answers.
 */
#include "tests/support/ztHttpProxies.h"

#include "tests/support/ztLoopbackPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// How long a proxy may take to accept its first connection; squid starts its helpers first.
constexpr auto StartLimit = 20s;

constexpr const char* SquidHelpers = "/usr/lib/squid";

// squid refuses to run as root and drops to its own user, which must be able to write its logs
// and read the password files.
void HandFolderTo(const std::string& AFolder, const char* AUser) {
    // The result points to static storage that a later lookup may overwrite, so it is used at once
    // and not kept.
    const passwd* user = ::getpwnam(AUser);
    if (user == nullptr) {
        throw std::runtime_error(std::string("no system user ") + AUser +
                                 " (scripts/install-deps installs squid, which creates it)");
    }
    // Mode 0755 lets the new owner write and everybody else read and enter. If chown fails, chmod
    // is not tried.
    if (::chown(AFolder.c_str(), user->pw_uid, user->pw_gid) != 0 ||
        ::chmod(AFolder.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot hand " + AFolder + " to " + AUser + ": " +
                                 std::strerror(errno));
    }
}

// Checks the helper while the configuration is being built, so a missing one gives a clear error
// instead of a squid that fails to start.
std::string Helper(const std::string& AName) {
    const std::string path = std::string(SquidHelpers) + "/" + AName;
    if (::access(path.c_str(), X_OK) != 0) {
        throw std::runtime_error(path + " is missing; scripts/install-deps installs squid");
    }
    return path;
}

// squid takes the first http_access line that matches, so the order is the policy. The two deny
// lines come first and leave only CONNECT to loopback; the allow lines after them, even "allow
// all", see nothing else. The final deny closes the list.
std::string SquidConfig(const TztTempFolder& AFolder, int APort,
                        TztSquidAuthorization AAuthorization) {
    const std::string& dir = AFolder.Path();
    std::string config = "http_port 127.0.0.1:" + std::to_string(APort) +
                         "\n"
                         "pid_filename " +
                         dir +
                         "/squid.pid\n"
                         "cache_log " +
                         dir +
                         "/cache.log\n"
                         "access_log none\n"
                         "cache_store_log none\n"
                         "cache deny all\n"
                         "cache_mem 8 MB\n"
                         "coredump_dir " +
                         dir +
                         "\n"
                         "visible_hostname ratewell-test\n"
                         "pinger_enable off\n"
                         "shutdown_lifetime 0 seconds\n"
                         // Only the test's own peers: CONNECT to loopback, any port.
                         "acl tunnel_targets dst 127.0.0.1/32 ::1\n"
                         "acl CONNECT method CONNECT\n"
                         "http_access deny !CONNECT\n"
                         "http_access deny !tunnel_targets\n";
    switch (AAuthorization) {
        case saNone:
            config += "http_access allow all\n";
            break;
        case saBasic:
            // The helper reads the htpasswd file that the constructor creates before it starts
            // squid.
            config += "auth_param basic program " + Helper("basic_ncsa_auth") + " " + dir +
                      "/htpasswd\n"
                      "auth_param basic realm ratewell\n"
                      "auth_param basic children 2 startup=1\n";
            break;
        case saDigest:
            config += "auth_param digest program " + Helper("digest_file_auth") + " " + dir +
                      "/digest.pw\n"
                      "auth_param digest realm ratewell\n"
                      "auth_param digest children 2 startup=1\n";
            break;
    }
    // Must follow the auth_param lines, because squid accepts a proxy_auth rule only when a scheme
    // is already configured. REQUIRED admits any user the helper confirms.
    if (AAuthorization != saNone) {
        config +=
            "acl authorized proxy_auth REQUIRED\n"
            "http_access allow authorized\n";
    }
    config += "http_access deny all\n";
    return config;
}

// Reads up to and including the empty line that ends a request; false at the client's close.
bool ReadRequest(int ADescriptor, std::string& ARequest) {
    ARequest.clear();
    char c = 0;
    // Reads one byte at a time so that nothing after the empty line is taken from the socket;
    // those bytes stay there for the next read. A request that reaches 65536 bytes without an
    // empty line counts as failed.
    while (ARequest.size() < 65536) {
        // A close gives 0, and an error or the receive timeout that Serve() sets gives -1; all of
        // them end the connection's script.
        if (::recv(ADescriptor, &c, 1, 0) != 1) {
            return false;
        }
        ARequest += c;
        if (ARequest.ends_with("\r\n\r\n")) {
            return true;
        }
    }
    return false;
}

// Closing a socket with unread data can make TCP send a reset, which may cost the client the end
// of the answer. Reading until the client closes or the receive timeout passes avoids that.
void Drain(int ADescriptor) {
    char buffer[4096];
    while (::recv(ADescriptor, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace

TztSquidProxy::TztSquidProxy(TztSquidAuthorization AAuthorization) {
    const std::string squid = FindProgram("squid", "squid");
    const std::string& dir = FFolder.Path();
    // This changes the folder only, not files made in it later. The password files and the
    // configuration are therefore made world-readable one by one, so that squid's user can open
    // them.
    HandFolderTo(dir, "proxy");
    if (AAuthorization == saBasic) {
        const std::string htpasswd = FindProgram("htpasswd", "apache2-utils");
        // With -b the password comes from the command line, so nothing prompts; -c creates the
        // file and -m selects the MD5 format.
        if (RunLoggedProgram(
                {htpasswd, "-b", "-c", "-m", dir + "/htpasswd", ProxyUserName, ProxyPassword},
                dir + "/htpasswd.log") != 0) {
            throw std::runtime_error("htpasswd failed: " + ReadFileText(dir + "/htpasswd.log"));
        }
        ::chmod((dir + "/htpasswd").c_str(), 0644);
    }
    if (AAuthorization == saDigest) {
        // digest_file_auth reads "user:password" lines in plain text.
        FFolder.WriteFile("digest.pw", std::string(ProxyUserName) + ":" + ProxyPassword + "\n");
        ::chmod((dir + "/digest.pw").c_str(), 0644);
    }
    const std::string log = dir + "/squid.out";
    // The port is part of the configuration, so the file is written anew for each port that is
    // tried. With -N squid stays in the foreground and remains the process that FServer holds.
    FServer = StartOnFreePort(
        "squid", log, FPort,
        [&](int APort) {
            const std::string config =
                FFolder.WriteFile("squid.conf", SquidConfig(FFolder, APort, AAuthorization));
            ::chmod(config.c_str(), 0644);
            // Each instance has a service name of its own, so that parallel test programs never
            // meet each other's instance files.
            return std::vector<std::string>{squid, "-N",  "-n", "rw" + std::to_string(APort),
                                            "-f",  config};
        },
        StartLimit);
}

TztTinyProxy::TztTinyProxy() {
    const std::string tinyproxy = FindProgram("tinyproxy", "tinyproxy");
    const std::string& dir = FFolder.Path();
    // tinyproxy drops to nobody before it opens its log.
    ::chmod(dir.c_str(), 0777);
    const std::string log = dir + "/tinyproxy.out";
    FServer = StartOnFreePort(
        "tinyproxy", log, FPort,
        [&](int APort) {
            const std::string config =
                FFolder.WriteFile("tinyproxy.conf", "Port " + std::to_string(APort) +
                                                        "\n"
                                                        "Listen 127.0.0.1\n"
                                                        "Timeout 60\n"
                                                        "LogFile \"" +
                                                        dir +
                                                        "/tinyproxy.log\"\n"
                                                        "LogLevel Info\n"
                                                        "MaxClients 32\n"
                                                        "Allow 127.0.0.1\n"
                                                        "User nobody\n"
                                                        "Group nogroup\n"
                                                        "BasicAuth " +
                                                        ProxyUserName + " " + ProxyPassword + "\n");
            // The -d option keeps tinyproxy in the foreground, so the started process is the
            // server itself.
            return std::vector<std::string>{tinyproxy, "-d", "-c", config};
        },
        StartLimit);
}

// The greeting goes out before anything is read, so a client can receive the target's first bytes
// right behind the proxy's answer to CONNECT.
TztGreetingServer::TztGreetingServer(std::string AGreeting, int AConnections, bool AIPv6)
    : FGreeting(std::move(AGreeting)),
      FPeer(
          [this](int ADescriptor) {
              TztLoopbackPeer::SendAll(ADescriptor, FGreeting);
              char buffer[4096];
              while (true) {
                  // TCP keeps no message boundaries, so one recv may hold any part of what the
                  // client sent. Exactly those bytes go back, which keeps the echoed stream in
                  // order.
                  const ssize_t received = ::recv(ADescriptor, buffer, sizeof buffer, 0);
                  if (received <= 0) {
                      return;
                  }
                  TztLoopbackPeer::SendAll(ADescriptor,
                                           std::string(buffer, static_cast<std::size_t>(received)));
              }
          },
          AIPv6, AConnections) {}

// The connection count comes from the member, not from the parameter, which has been moved from by
// then. FConnections is declared before FPeer and so is already filled.
TztScriptedHttpProxy::TztScriptedHttpProxy(std::vector<std::vector<TztProxyStep>> AConnections)
    : FConnections(std::move(AConnections)),
      FPeer([this](int ADescriptor) { Serve(ADescriptor); }, false,
            static_cast<int>(FConnections.size())) {}

void TztScriptedHttpProxy::Serve(int ADescriptor) {
    // A client that never closes (a test that failed half-way) cannot hold the peer forever.
    const timeval bound{20, 0};
    ::setsockopt(ADescriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Needs no lock, because connections are served one after another. The peer is told to serve
    // as many connections as there are scripts, which keeps the index in range.
    const int index = FServed++;
    const std::vector<TztProxyStep>& steps = FConnections[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string request;
        // A client that closes early ends its script here; an incomplete request is not recorded.
        if (!ReadRequest(ADescriptor, request)) {
            return;
        }
        {
            // Recorded before the answer goes out, so a request is kept even if sending fails. The
            // lock covers only this step and is not held while sending.
            const std::lock_guard lock(FLock);
            FRequests.push_back({index, request});
        }
        TztLoopbackPeer::SendAll(ADescriptor,
                                 steps[i].Respond ? steps[i].Respond(request) : steps[i].Answer);
        TztProxyStepEnd end = steps[i].End;
        // After the last step there is no further answer to give. With two peNext steps, the first
        // (0 + 1 is not 2) goes on to the next request and the second (1 + 1 is 2) drains.
        if (end == peNext && i + 1 == steps.size()) {
            end = peDrain;
        }
        switch (end) {
            case peNext:
                break;
            case peDrain:
                Drain(ADescriptor);
                return;
            case peClose:
                return;
            case peReset: {
                // Lingering switched on with a time of zero makes the close that follows drop
                // unsent data and send a reset instead of the normal end of the connection.
                const linger abort{1, 0};
                ::setsockopt(ADescriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
        }
    }
}

// A test should close its client connections first: while one stays open in a drain, the join
// waits until the receive timeout of 20 seconds passes.
std::vector<TztProxyRequest> TztScriptedHttpProxy::Requests() {
    FPeer.Join();
    const std::lock_guard lock(FLock);
    return FRequests;
}

std::string GzipBytes(const std::string& AData) {
    const TztTempFolder folder;
    const std::string input = folder.WriteFile("body", AData);
    // gzip replaces the input file with one that has .gz added to its name, which is read back
    // below. With -n the header carries no file name or time, so equal data gives equal bytes.
    if (RunLoggedProgram({FindProgram("gzip", "gzip"), "-n", "-9", input},
                         folder.Path() + "/log") != 0) {
        throw std::runtime_error("gzip failed: " + ReadFileText(folder.Path() + "/log"));
    }
    return ReadFileText(input + ".gz");
}

// Sizes are in hexadecimal without the line ends: 7 bytes with APiece 3 give chunks of 3, 3 and 1,
// and a piece of 16 bytes is announced as "10". Empty data gives only the last chunk. APiece must
// be greater than 0, as it is the loop's step.
std::string ChunkedBytes(const std::string& AData, std::size_t APiece) {
    std::string result;
    for (std::size_t i = 0; i < AData.size(); i += APiece) {
        const std::string piece = AData.substr(i, APiece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        result += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return result + "0\r\n\r\n";
}

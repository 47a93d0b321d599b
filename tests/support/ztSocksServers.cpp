#include "tests/support/ztSocksServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

// How long a server may take to end after SIGTERM.
constexpr auto StopLimit = 5s;
constexpr auto PollInterval = 5ms;

constexpr const char* SocksUser = "ratewell-socks";
constexpr const char* SocksPassword = "Rw-socks5-pass";

std::vector<char*> ArgumentVector(const std::vector<std::string>& AArguments) {
    std::vector<char*> argv;
    for (const std::string& argument : AArguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// In a forked child: becomes the program with nothing on its input and all it writes appended
// to ALog.
[[noreturn]] void ExecWithLog(const std::vector<char*>& AArgv, const std::string& ALog) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(ALog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(AArgv[0], AArgv.data());
    ::_exit(127);
}

std::vector<pid_t> ChildrenOf(pid_t AProcess) {
    const std::string id = std::to_string(AProcess);
    std::ifstream file("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (file >> child) {
        children.push_back(child);
    }
    return children;
}

// A process that has ended but is not reaped yet counts as gone.
bool Alive(pid_t AProcess) {
    std::ifstream file("/proc/" + std::to_string(AProcess) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return false;
    }
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
           stat[end + 2] != 'X';
}

// dante checks user names and passwords against the system's users, so the fixture keeps one
// of its own with a known password. Test programs run in parallel: the lock serialises them.
void EnsureSocksUser() {
    const int lock = ::open("/tmp/ratewell-socks-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock /tmp/ratewell-socks-user.lock");
    }
    std::string problem;
    if (::geteuid() != 0) {
        problem = std::string("the dante fixture needs root to create the system user ") +
                  SocksUser + " and to let dante check its password";
    } else {
        if (::getpwnam(SocksUser) == nullptr &&
            RunProgram({FindProgram("useradd", "passwd"), "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", SocksUser}) != 0) {
            problem = std::string("useradd could not create the system user ") + SocksUser;
        }
        if (problem.empty() &&
            RunProgram({FindProgram("chpasswd", "passwd")},
                       std::string(SocksUser) + ":" + SocksPassword + "\n") != 0) {
            problem = std::string("chpasswd could not set the password of ") + SocksUser;
        }
    }
    ::close(lock);
    if (!problem.empty()) {
        throw std::runtime_error(problem);
    }
}

}  // namespace

TztTempFolder::TztTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ratewell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    FPath = pattern;
}

TztTempFolder::~TztTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TztTempFolder::WriteFile(const std::string& AName, const std::string& AText) const {
    const std::string path = FPath + "/" + AName;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << AText;
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

TztChildProcess::TztChildProcess(const std::vector<std::string>& AArguments,
                                 const std::string& ALog) {
    std::vector<char*> argv = ArgumentVector(AArguments);
    // Helpers the server forks come back to this program when the server ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
        // A server must not outlive a test program that crashed or was killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ExecWithLog(argv, ALog);
    }
    if (FPid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
}

TztChildProcess::~TztChildProcess() {
    if (FPid <= 0 || !Running()) {
        return;
    }
    // Servers that fork (dante's helpers, sshd's sessions) end theirs when they end; the
    // teardown waits for them too, so that nothing of a fixture outlives it.
    const std::vector<pid_t> children = ChildrenOf(FPid);
    ::kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + StopLimit;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (Running()) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    // The test program is their subreaper: they are reaped here, not left as zombies.
    for (const pid_t child : children) {
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = ::waitpid(child, nullptr, WNOHANG);
            if (reaped == child || (reaped < 0 && !Alive(child))) {
                break;
            }
            std::this_thread::sleep_for(PollInterval);
        }
    }
}

bool TztChildProcess::Running() {
    if (FReaped) {
        return false;
    }
    FReaped = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
    return !FReaped;
}

std::string FindProgram(const std::string& AProgram, const std::string& APackage) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + AProgram;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(AProgram + " is not installed: scripts/install-deps installs it " +
                             "(Debian package " + APackage + ")");
}

namespace {

// The loopback address of AFamily with APort, and its length.
std::pair<sockaddr_storage, socklen_t> LoopbackAddress(TztLoopbackFamily AFamily, int APort) {
    sockaddr_storage storage{};
    if (AFamily == lfIpv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(APort));
        address.sin6_addr = in6addr_loopback;
        return {storage, sizeof(sockaddr_in6)};
    }
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {storage, sizeof(sockaddr_in)};
}

int PortOf(const sockaddr_storage& AAddress) {
    return AAddress.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(AAddress).sin_port);
}

}  // namespace

const char* LoopbackHost(TztLoopbackFamily AFamily) {
    return AFamily == lfIpv6 ? "::1" : "127.0.0.1";
}

int FreeLoopbackPort(TztLoopbackFamily AFamily) {
    auto [address, length] = LoopbackAddress(AFamily, 0);
    const int descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(descriptor);
        throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
    }
    ::close(descriptor);
    return PortOf(address);
}

std::string ReadFileText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int RunProgram(const std::vector<std::string>& AArguments, const std::string& AInput,
               std::string* AOutput) {
    int input[2];
    int output[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) {
        return -1;
    }
    if (AOutput != nullptr && ::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return -1;
    }
    std::vector<char*> argv = ArgumentVector(AArguments);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(input[0], 0);
        ::dup2(AOutput != nullptr ? output[1] : null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    if (pid > 0 && !AInput.empty()) {
        (void)!::write(input[1], AInput.data(), AInput.size());
    }
    ::close(input[1]);
    if (AOutput != nullptr) {
        ::close(output[1]);
        AOutput->clear();
        char buffer[4096];
        ssize_t read = 0;
        while ((read = ::read(output[0], buffer, sizeof buffer)) > 0) {
            AOutput->append(buffer, static_cast<std::size_t>(read));
        }
        ::close(output[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunLoggedProgram(const std::vector<std::string>& AArguments, const std::string& ALog) {
    std::vector<char*> argv = ArgumentVector(AArguments);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ExecWithLog(argv, ALog);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LoopbackAccepts(int APort, TztLoopbackFamily AFamily) {
    const auto [address, length] = LoopbackAddress(AFamily, APort);
    const int descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected =
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    // A port of the ephemeral range that nobody listens on yet can be given to this very socket
    // as its own end: the connection to itself succeeds without any server behind it.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (connected &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        PortOf(local) == APort) {
        connected = false;
    }
    ::close(descriptor);
    return connected;
}

TztServerStart AwaitAccepting(const std::vector<int>& APorts, TztChildProcess& AProcess,
                              std::chrono::steady_clock::duration ALimit,
                              TztLoopbackFamily AFamily) {
    const auto deadline = std::chrono::steady_clock::now() + ALimit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (const int port : APorts) {
            all = all && LoopbackAccepts(port, AFamily);
        }
        // A port that accepts for a server that has ended belongs to someone else.
        if (!AProcess.Running()) {
            return ssEnded;
        }
        if (all) {
            return ssAccepting;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return ssTimedOut;
}

std::string LogsText(const std::vector<std::string>& ALogs) {
    std::string text;
    for (const std::string& log : ALogs) {
        text += "--- " + log + "\n" + ReadFileText(log);
    }
    return text;
}

namespace {

// What a server that did not come up wrote: one log as it is, several each under its name.
std::string StartLogsText(const std::vector<std::string>& ALogs) {
    return ALogs.size() == 1 ? "its log:\n" + ReadFileText(ALogs.front())
                             : "its logs:\n" + LogsText(ALogs);
}

}  // namespace

namespace {

// Ranges are taken below the kernel's ephemeral range, so that connections of other tests do
// not sit on them.
constexpr int FreeRangeLow = 20000;
constexpr int FreeRangeHigh = 30000;

// A port both loopback addresses can bind: a passive range serves listeners on each.
bool Bindable(int APort) {
    for (const TztLoopbackFamily family : {lfIpv4, lfIpv6}) {
        const auto [address, length] = LoopbackAddress(family, APort);
        const int descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound =
            ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(descriptor);
        if (!bound) {
            return false;
        }
    }
    return true;
}

}  // namespace

TztLoopbackPorts FreeLoopbackPortRange(int AWidth) {
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, (FreeRangeHigh - FreeRangeLow) / AWidth - 1);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int first = FreeRangeLow + pick(device) * AWidth;
        bool free = true;
        for (int port = first; free && port < first + AWidth; ++port) {
            free = Bindable(port);
        }
        if (free) {
            return {first, first + AWidth - 1};
        }
    }
    throw std::runtime_error("no free range of " + std::to_string(AWidth) +
                             " ports on 127.0.0.1 and ::1");
}

std::unique_ptr<TztChildProcess> StartOnFreePorts(
    const std::string& AWhat, const std::string& AOutput, const std::vector<std::string>& ALogs,
    std::vector<int>& APorts, const std::function<std::vector<std::string>()>& ACommand,
    std::chrono::steady_clock::duration ALimit, TztLoopbackFamily AFamily) {
    for (int attempt = 1;; ++attempt) {
        for (int& port : APorts) {
            port = FreeLoopbackPort(AFamily);
        }
        auto process = std::make_unique<TztChildProcess>(ACommand(), AOutput);
        const TztServerStart start = AwaitAccepting(APorts, *process, ALimit, AFamily);
        if (start == ssAccepting) {
            return process;
        }
        if (start == ssTimedOut) {
            const std::string where = APorts.size() == 1
                                          ? " on port " + std::to_string(APorts.front())
                                          : std::string(" connections");
            throw std::runtime_error(AWhat + " did not accept" + where + "; " +
                                     StartLogsText(ALogs));
        }
        if (attempt == ServerStartAttempts) {
            throw std::runtime_error(AWhat + " ended before accepting connections; " +
                                     StartLogsText(ALogs));
        }
    }
}

std::unique_ptr<TztChildProcess> StartOnFreePort(
    const std::string& AWhat, const std::string& ALog, int& APort,
    const std::function<std::vector<std::string>(int)>& ACommand,
    std::chrono::steady_clock::duration ALimit) {
    std::vector<int> ports{0};
    auto process = StartOnFreePorts(
        AWhat, ALog, {ALog}, ports, [&] { return ACommand(ports.front()); }, ALimit);
    APort = ports.front();
    return process;
}

// ---------------------------------------------------------------------------------------------

TztDanteServer::TztDanteServer() {
    const std::string danted = FindProgram("danted", "dante-server");
    EnsureSocksUser();
    const std::string log = FFolder.Path() + "/danted.log";
    FServer = StartOnFreePort("danted", log, FPort, [&](int APort) {
        // "username none": a SOCKS 5 client that offers user/password must authenticate, one
        // that offers no authentication goes without; SOCKS 4 has no methods.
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
                               "  command: connect\n}\n"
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
    for (const char* key : {"host_key", "client_key"}) {
        if (RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-f", folder + "/" + key}) != 0) {
            throw std::runtime_error("ssh-keygen could not make " + folder + "/" + key);
        }
    }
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
    const std::string login = user->pw_name;
    const std::string sshdLog = folder + "/sshd.log";
    int sshdPort = 0;
    FDaemon = StartOnFreePort("sshd", sshdLog, sshdPort, [&](int APort) {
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
        return std::vector<std::string>{sshd, "-D", "-e", "-f", config};
    });
    FClient = StartOnFreePort("ssh -D", folder + "/ssh.log", FPort, [&](int APort) {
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
    FClient.reset();
    FDaemon.reset();
}

// ---------------------------------------------------------------------------------------------

std::string HexBytes(const std::string& AText) {
    std::string bytes;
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
    FPeer.Join();
    return FReceived;
}

void TztScriptedSocksFirewall::Play(int ADescriptor, std::size_t APayload) {
    for (std::size_t e = 0; e < FExchanges.size(); ++e) {
        const std::string expected = HexBytes(FExchanges[e].Request);
        const std::string request = TztLoopbackPeer::ReceiveExactly(ADescriptor, expected.size());
        FReceived += request;
        if (request != expected) {
            return;
        }
        const std::vector<std::string>& reply = FExchanges[e].Reply;
        for (std::size_t s = 0; s < reply.size(); ++s) {
            const bool last = e + 1 == FExchanges.size() && s + 1 == reply.size();
            TztLoopbackPeer::SendAll(ADescriptor, HexBytes(reply[s]) + (last ? FGreeting : ""));
            if (s + 1 < reply.size() && !FPartParsed.try_acquire_for(5s)) {
                return;
            }
        }
    }
    if (APayload > 0) {
        const std::string payload = TztLoopbackPeer::ReceiveExactly(ADescriptor, APayload);
        FReceived += payload;
        TztLoopbackPeer::SendAll(ADescriptor, std::string(payload.rbegin(), payload.rend()));
    } else {
        FReceived += TztLoopbackPeer::ReceiveAll(ADescriptor);
    }
}

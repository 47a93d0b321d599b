#include "tests/support/ztFtpServers.h"

#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztTlsPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

// The system user the servers hand sessions to and that owns every tree. vsftpd checks its
// logins through PAM against the system's users, so for vsftpd this user also has a password;
// proftpd and pure-ftpd check their own virtual-user files, which map to this user.
constexpr const char* FtpUser = "ratewell-ftp";
constexpr const char* UserLockFile = "/tmp/ratewell-ftp-user.lock";
constexpr const char* UserLiveFile = "/tmp/ratewell-ftp-user.live";
constexpr const char* UserPasswordFile = "/tmp/ratewell-ftp-user.password";
// A PAM service without a file of its own: PAM then uses "other" (pam_unix), which, unlike the
// vsftpd service, does not insist on a login shell that a system user lacks.
constexpr const char* VsftpdPamService = "ratewell-ftp";

constexpr const char* PeersFolder = "/opt/ratewell-peers";

// A passive range holds enough ports for a few transfers at once.
constexpr int PassiveRangeWidth = 16;

constexpr std::uint64_t TreeSeed = 20261222;
constexpr std::size_t TreeDataSize = 100000;

std::string RandomPassword() {
    constexpr std::string_view Letters =
        "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, Letters.size() - 1);
    std::string password = "Rw-";
    for (int i = 0; i < 20; ++i) {
        password += Letters[pick(device)];
    }
    return password;
}

// A file of a package that scripts/install-ftp-servers unpacks.
std::string PeerFile(const std::string& APackage, const std::string& APath) {
    const std::string path = std::string(PeersFolder) + "/" + APackage + "/" + APath;
    if (::access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error(path + " is missing: scripts/install-ftp-servers unpacks it " +
                                 "(Debian package " + APackage + ")");
    }
    return path;
}

class TLock {
public:
    TLock(const char* APath, int AMode) {
        FDescriptor = ::open(APath, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (FDescriptor < 0 || ::flock(FDescriptor, AMode) != 0) {
            throw std::runtime_error(std::string("cannot lock ") + APath);
        }
    }
    ~TLock() {
        if (FDescriptor >= 0) {
            ::close(FDescriptor);
        }
    }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;
    int Release() { return std::exchange(FDescriptor, -1); }

private:
    int FDescriptor = -1;
};

// The system user exists once per machine (test programs run in parallel: the lock serialises
// them). Returns its passwd entry.
passwd EnsureFtpUser() {
    if (::geteuid() != 0) {
        throw std::runtime_error(std::string("the FTP fixtures need root to create the system ") +
                                 "user " + FtpUser + " and to run the servers");
    }
    const TLock lock(UserLockFile, LOCK_EX);
    // The home "/" exists: vsftpd enters the home before the configured root.
    if (::getpwnam(FtpUser) == nullptr &&
        RunProgram({FindProgram("useradd", "passwd"), "--system", "--no-create-home", "--home-dir",
                    "/", "--shell", "/usr/sbin/nologin", FtpUser},
                   {}) != 0) {
        throw std::runtime_error(std::string("useradd could not create the system user ") +
                                 FtpUser);
    }
    const passwd* entry = ::getpwnam(FtpUser);
    if (entry == nullptr) {
        throw std::runtime_error(std::string("no system user ") + FtpUser);
    }
    return *entry;
}

// The system user's password is made at random when no other fixture of any test program is
// running, and shared with those that start while one runs: every running fixture holds a shared
// lock on the live file, so an exclusive lock on it succeeds only when none runs. Returns the
// password and the descriptor that holds the shared lock.
std::pair<std::string, int> SystemUserPassword() {
    const TLock lock(UserLockFile, LOCK_EX);
    const int live = ::open(UserLiveFile, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (live < 0) {
        throw std::runtime_error(std::string("cannot open ") + UserLiveFile);
    }
    std::string password;
    if (::flock(live, LOCK_EX | LOCK_NB) == 0) {
        password = RandomPassword();
        if (RunProgram({FindProgram("chpasswd", "passwd")},
                       std::string(FtpUser) + ":" + password + "\n") != 0) {
            ::close(live);
            throw std::runtime_error(std::string("chpasswd could not set the password of ") +
                                     FtpUser);
        }
        const int file = ::open(UserPasswordFile, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        (void)!::write(file, password.data(), password.size());
        ::close(file);
    } else {
        password = ReadFileText(UserPasswordFile);
    }
    ::flock(live, LOCK_SH);
    return {password, live};
}

std::string CryptHash(const std::string& APassword) {
    std::string hash;
    if (RunProgram({FindProgram("openssl", "openssl"), "passwd", "-6", "-stdin"}, APassword + "\n",
                   &hash) != 0 ||
        hash.rfind("$6$", 0) != 0) {
        throw std::runtime_error("openssl passwd could not hash a password");
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    return hash;
}

std::uint64_t SplitMix(std::uint64_t AValue) {
    AValue += 0x9E3779B97F4A7C15ULL;
    AValue = (AValue ^ (AValue >> 30)) * 0xBF58476D1CE4E5B9ULL;
    AValue = (AValue ^ (AValue >> 27)) * 0x94D049BB133111EBULL;
    return AValue ^ (AValue >> 31);
}

std::string Generated(std::uint64_t ASeed, std::size_t ACount) {
    std::string bytes(ACount, '\0');
    GeneratedBytes(ASeed, 0, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

void GeneratedBytes(std::uint64_t ASeed, std::int64_t AOffset, char* ABuffer, std::size_t ACount) {
    // Word i of the sequence is SplitMix(seed + i), so any offset is reached without the bytes
    // before it.
    const std::uint64_t seed = SplitMix(ASeed);
    std::uint64_t word = static_cast<std::uint64_t>(AOffset) / 8;
    std::size_t skip = static_cast<std::size_t>(AOffset % 8);
    std::size_t done = 0;
    while (done < ACount) {
        std::uint64_t value = SplitMix(seed + word++);
        char bytes[8];
        std::memcpy(bytes, &value, sizeof bytes);
        const std::size_t take = std::min<std::size_t>(8 - skip, ACount - done);
        std::memcpy(ABuffer + done, bytes + skip, take);
        done += take;
        skip = 0;
    }
}

const char* FtpServerName(TztFtpServerKind AKind) {
    switch (AKind) {
        case fsVsftpd:
            return "vsftpd";
        case fsProftpd:
            return "proftpd";
        case fsPureFtpd:
            return "pure-ftpd";
    }
    return "?";
}

const std::vector<std::string>& TztFtpServer::Folders() {
    static const std::vector<std::string> List = {"sub", "sub/deeper"};
    return List;
}

const std::vector<TztFtpTreeFile>& TztFtpServer::Files() {
    static const std::vector<TztFtpTreeFile> List = {
        {"readme.txt", "Ratewell test tree\r\nsecond line\r\n"},
        {"small.txt", "tiny"},
        {"gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC.txt",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus dem Baum\n"},
        {"sub/data.bin", Generated(TreeSeed, TreeDataSize)},
        {"sub/deeper/note.txt", "deep down\n"},
    };
    return List;
}

const TztFtpTreeFile& TztFtpServer::Utf8File() {
    return Files()[2];
}

TztFtpServer::TztFtpServer(TztFtpServerKind AKind) : FKind(AKind), FUser(FtpUser) {}

TztFtpServer::~TztFtpServer() {
    FProcesses.clear();
    if (FUserLock >= 0) {
        ::close(FUserLock);
    }
}

std::unique_ptr<TztFtpServer> TztFtpServer::Start(TztFtpServerKind AKind,
                                                  const TztFtpServerOptions& AOptions) {
    if (AOptions.WithoutEpsv && AKind != fsProftpd) {
        throw std::runtime_error(std::string(FtpServerName(AKind)) +
                                 " cannot switch EPSV and EPRT off");
    }
    if ((AOptions.IdleSessionTimeout != 0 || AOptions.MaxPerIp != 0) && AKind != fsVsftpd) {
        throw std::runtime_error(std::string(FtpServerName(AKind)) +
                                 " takes no idle session timeout or session limit here");
    }
    std::unique_ptr<TztFtpServer> server(new TztFtpServer(AKind));
    server->MakeTree();
    switch (AKind) {
        case fsVsftpd:
            server->StartVsftpd(AOptions);
            break;
        case fsProftpd:
            server->StartProftpd(AOptions);
            break;
        case fsPureFtpd:
            server->StartPureFtpd(AOptions);
            break;
    }
    return server;
}

std::string TztFtpServer::Url(const std::string& APath) const {
    return "ftp://" + FUser + ":" + FPassword + "@" + Host() + ":" + std::to_string(FPort) + "/" +
           APath;
}

TztFtpServer& SharedFtpServer(TztFtpServerKind AKind) {
    static std::map<TztFtpServerKind, std::unique_ptr<TztFtpServer>> Servers;
    std::unique_ptr<TztFtpServer>& server = Servers[AKind];
    if (!server) {
        server = TztFtpServer::Start(AKind);
    }
    return *server;
}

std::string TztFtpServer::Log() const {
    return LogsText(FLogs);
}

int TztFtpServer::DownloadsLogged(const std::string& APath) const {
    std::string file;
    std::string marker;
    std::string ending;
    std::string opening;
    switch (FKind) {
        case fsVsftpd:
            // OK DOWNLOAD: Client "::1", "/small.txt", 4 bytes, 3.53Kbyte/sec
            file = "vsftpd.log";
            marker = "\", \"/" + APath + "\", ";
            opening = "OK DOWNLOAD: Client \"";
            break;
        case fsProftpd:
            // The transfer log's last field is "c" for a completed transfer, "i" for one cut.
            file = "xfer.log";
            marker = " " + FRoot + "/" + APath + " b _ o r ";
            ending = " c";
            break;
        case fsPureFtpd:
            file = "transfers.log";
            marker = "\"GET " + FRoot + "/" + APath + "\" 200 ";
            break;
    }
    std::ifstream log(FFolder.Path() + "/" + file);
    int count = 0;
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(marker) != std::string::npos && line.find(opening) != std::string::npos &&
            (ending.empty() || line.ends_with(ending))) {
            ++count;
        }
    }
    return count;
}

// vsftpd's sessions outlive the listener that forked them: they go first, each with the
// process it forked for itself. All are stopped before any is killed, since either half of a
// session that sees the other die answers "500 OOPS" before it goes, where a server that goes
// down says nothing.
void TztFtpServer::Restart() {
    if (FRestartCommand.empty()) {
        throw std::runtime_error(std::string(Name()) + " cannot be restarted by the fixture");
    }
    std::vector<pid_t> sessions;
    for (const pid_t session : ChildrenOf(FProcesses.front()->Pid())) {
        sessions.push_back(session);
        const std::vector<pid_t> helpers = ChildrenOf(session);
        sessions.insert(sessions.end(), helpers.begin(), helpers.end());
    }
    for (const int signal : {SIGSTOP, SIGKILL}) {
        for (const pid_t process : sessions) {
            ::kill(process, signal);
        }
    }
    // The listener's port stays claimed from other test programs while it is down.
    std::vector<TztSharedLock> claims = FProcesses.front()->TakeHeldLocks();
    FProcesses.front().reset();
    auto process =
        std::make_unique<TztChildProcess>(FRestartCommand, FFolder.Path() + "/vsftpd.out");
    process->HoldWhileRunning(std::move(claims));
    if (AwaitAccepting({FPort}, *process) != ssAccepting) {
        throw std::runtime_error("vsftpd did not come up again on port " + std::to_string(FPort) +
                                 "; " + Log());
    }
    FProcesses.front() = std::move(process);
}

void TztFtpServer::MakeTree() {
    const passwd user = EnsureFtpUser();
    // The servers reach the root as the user.
    ::chmod(FFolder.Path().c_str(), 0755);
    FRoot = FFolder.Path() + "/root";
    std::filesystem::create_directory(FRoot);
    ::chown(FRoot.c_str(), user.pw_uid, user.pw_gid);
    for (const std::string& folder : Folders()) {
        const std::string path = FRoot + "/" + folder;
        std::filesystem::create_directory(path);
        ::chown(path.c_str(), user.pw_uid, user.pw_gid);
    }
    for (const TztFtpTreeFile& file : Files()) {
        const std::string path = FFolder.WriteFile("root/" + file.Path, file.Content);
        ::chown(path.c_str(), user.pw_uid, user.pw_gid);
    }
}

std::string TztFtpServer::WriteGeneratedFile(const std::string& APath, std::int64_t ASize,
                                             std::uint64_t ASeed) const {
    const std::string path = FRoot + "/" + APath;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t done = 0; done < ASize;) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::int64_t>(ASize - done, buffer.size()));
        GeneratedBytes(ASeed, done, buffer.data(), part);
        file.write(buffer.data(), static_cast<std::streamsize>(part));
        done += static_cast<std::int64_t>(part);
    }
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    const passwd* user = ::getpwnam(FtpUser);
    ::chown(path.c_str(), user->pw_uid, user->pw_gid);
    return path;
}

// A passwd-style line for the virtual user: the crypt hash of the password, the system user's
// ids, and the root as home. AFormat holds {hash} {uid} {gid} {home}.
void TztFtpServer::WriteVirtualPassword(const std::string& AFile, const std::string& AFormat) {
    FPassword = RandomPassword();
    const passwd* user = ::getpwnam(FtpUser);
    std::string line = AFormat;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"{hash}", CryptHash(FPassword)},
        {"{uid}", std::to_string(user->pw_uid)},
        {"{gid}", std::to_string(user->pw_gid)},
        {"{home}", FRoot}};
    for (const auto& [name, value] : fields) {
        line.replace(line.find(name), name.size(), value);
    }
    // proftpd refuses a password file that others can read.
    ::chmod(FFolder.WriteFile(AFile, line).c_str(), 0600);
}

void TztFtpServer::StartVsftpd(const TztFtpServerOptions& AOptions) {
    const std::string vsftpd = FindProgram("vsftpd", "vsftpd");
    const TztTestCertificates& certificates = TztTestCertificates::Get();
    std::tie(FPassword, FUserLock) = SystemUserPassword();
    const std::string folder = FFolder.Path();
    std::filesystem::create_directory(folder + "/empty");
    FPassivePorts = FreeLoopbackPortRange(PassiveRangeWidth);
    // Not a structured binding: clang 14 cannot capture one in the lambdas below.
    const TztLoopbackPorts& passive = FPassivePorts;
    // vsftpd listens on one address family per process; every process logs to vsftpd.log.
    const auto config = [&](const std::string& AName, int APort, bool AImplicit,
                            TztLoopbackFamily AFamily) {
        const std::string log = folder + "/vsftpd.log";
        const std::string listen =
            AFamily == lfIpv6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
                              // The passive address is IPv4 text: an IPv6 session has none.
                              : "listen=YES\nlisten_address=127.0.0.1\npasv_address=127.0.0.1\n";
        return FFolder.WriteFile(
            AName + ".conf",
            listen + "listen_port=" + std::to_string(APort) +
                "\n"
                "background=NO\n"
                "anonymous_enable=NO\n"
                "local_enable=YES\n"
                "write_enable=YES\n"
                "local_umask=022\n"
                "chroot_local_user=YES\n"
                "allow_writeable_chroot=YES\n"
                "local_root=" +
                FRoot + "\nsecure_chroot_dir=" + folder +
                "/empty\npam_service_name=" + VsftpdPamService +
                "\n"
                "pasv_enable=YES\n"
                "pasv_min_port=" +
                std::to_string(passive.First) + "\npasv_max_port=" + std::to_string(passive.Last) +
                "\n"
                "port_enable=YES\n"
                "connect_from_port_20=NO\n"
                "utf8_filesystem=YES\n"
                "ssl_enable=YES\n"
                "allow_anon_ssl=NO\n"
                "force_local_logins_ssl=NO\n"
                "force_local_data_ssl=NO\n"
                // vsftpd's own default allows only DES-CBC3-SHA in TLS 1.2, which neither
                // the EC certificate nor a current client can use.
                "ssl_ciphers=HIGH\n"
                "implicit_ssl=" +
                (AImplicit ? "YES" : "NO") + "\nrsa_cert_file=" + certificates.Leaf.Cert +
                "\nrsa_private_key_file=" + certificates.Leaf.Key +
                "\n"
                "xferlog_enable=YES\n"
                "vsftpd_log_file=" +
                log +
                "\n"
                "log_ftp_protocol=YES\n"
                "debug_ssl=YES\n"
                "seccomp_sandbox=NO\n"
                "max_per_ip=" +
                std::to_string(AOptions.MaxPerIp) +
                "\n"
                "max_clients=0\n" +
                (AOptions.IdleSessionTimeout != 0
                     ? "idle_session_timeout=" + std::to_string(AOptions.IdleSessionTimeout) + "\n"
                     : std::string()));
    };
    FLogs = {folder + "/vsftpd.log", folder + "/vsftpd.out"};
    const auto start = [&](const std::string& AName, bool AImplicit, TztLoopbackFamily AFamily) {
        std::vector<int> ports(1);
        FProcesses.push_back(StartOnFreePorts(
            AName, folder + "/vsftpd.out", FLogs, ports,
            [&] {
                return std::vector<std::string>{vsftpd,
                                                config(AName, ports[0], AImplicit, AFamily)};
            },
            DefaultStartLimit, AFamily));
        return ports[0];
    };
    FPort = start("vsftpd", false, lfIpv4);
    FRestartCommand = {vsftpd, folder + "/vsftpd.conf"};
    if (AOptions.ImplicitTls) {
        FImplicitPort = start("vsftpd-implicit", true, lfIpv4);
    }
    if (AOptions.Ipv6) {
        FIpv6Port = start("vsftpd-ipv6", false, lfIpv6);
    }
}

void TztFtpServer::StartProftpd(const TztFtpServerOptions& AOptions) {
    const std::string proftpd = PeerFile("proftpd-core", "usr/sbin/proftpd");
    const std::string modules = std::string(PeersFolder) + "/proftpd-mod-crypto/usr/lib/proftpd";
    PeerFile("proftpd-mod-crypto", "usr/lib/proftpd/mod_tls.so");
    const TztTestCertificates& certificates = TztTestCertificates::Get();
    const std::string folder = FFolder.Path();
    WriteVirtualPassword("ftpd.passwd",
                         std::string(FtpUser) + ":{hash}:{uid}:{gid}::{home}:/usr/sbin/nologin\n");
    const passwd* user = ::getpwnam(FtpUser);
    FFolder.WriteFile("ftpd.group", std::string(FtpUser) + ":x:" + std::to_string(user->pw_gid) +
                                        ":" + FtpUser + "\n");
    FLogs = {folder + "/proftpd.log", folder + "/tls.log", folder + "/xfer.log",
             folder + "/proftpd.out"};
    // The settings every listener shares; the implicit one adds UseImplicitSSL.
    const std::string server =
        "  Umask 022\n"
        "  AllowOverwrite on\n"
        // Uploads may be resumed (REST before STOR, and APPE), which proftpd refuses by default.
        "  AllowStoreRestart on\n"
        "  RequireValidShell off\n"
        "  AuthOrder mod_auth_file.c\n"
        "  AuthUserFile " +
        folder + "/ftpd.passwd\n  AuthGroupFile " + folder +
        "/ftpd.group\n"
        "  AuthPAM off\n"
        "  DefaultRoot ~\n"
        // No PassivePorts: sessions of one proftpd that ask at the same moment often pick the
        // same port of a range, however wide; both bind it (reusing addresses) and the second
        // one's listen fails with "425 PASV: Address already in use". The system's own choice
        // of port never collides.
        "  TLSEngine on\n"
        "  TLSLog " +
        folder + "/tls.log\n  TLSProtocol TLSv1.2 TLSv1.3\n  TLSECCertificateFile " +
        certificates.Leaf.Cert + "\n  TLSECCertificateKeyFile " + certificates.Leaf.Key +
        "\n"
        "  TLSVerifyClient off\n"
        "  TLSRequired off\n"
        "  TLSRenegotiate none\n";
    const std::string settings =
        server + (AOptions.WithoutEpsv ? "  <Limit EPSV EPRT>\n    DenyAll\n  </Limit>\n" : "");
    // One process per address family, each with its own pid and scoreboard files and the
    // logs of both.
    const auto text = [&](TztLoopbackFamily AFamily, const std::vector<int>& APorts) {
        const std::string name = AFamily == lfIpv6 ? "proftpd-ipv6" : "proftpd";
        std::string config =
            "ServerType standalone\n"
            "ServerName \"Ratewell test proftpd\"\n"
            "DefaultServer on\n"
            "DefaultAddress " +
            std::string(LoopbackHost(AFamily)) +
            "\n"
            "SocketBindTight on\n"
            "UseIPv6 " +
            (AFamily == lfIpv6 ? "on" : "off") + "\nPort " + std::to_string(APorts[0]) + "\nUser " +
            FtpUser + "\nGroup " + FtpUser + "\nPidFile " + folder + "/" + name +
            ".pid\nScoreboardFile " + folder + "/" + name +
            ".scoreboard\nDelayEngine off\n"
            "WtmpLog off\n"
            "UseReverseDNS off\n"
            // After a download proftpd waits this long for the client to close its end before
            // it logs the transfer as done.
            "TimeoutLinger 1\n"
            "MaxInstances 100\n"
            "SystemLog " +
            folder + "/proftpd.log\nTransferLog " + folder + "/xfer.log\nModulePath " + modules +
            "\n"
            "LoadModule mod_tls.c\n" +
            settings;
        if (APorts.size() > 1) {
            config += "<VirtualHost 127.0.0.1>\n  Port " + std::to_string(APorts[1]) +
                      "\n  TLSOptions UseImplicitSSL\n" + settings + "</VirtualHost>\n";
        }
        return std::vector<std::string>{proftpd, "-n", "-q", "-c",
                                        FFolder.WriteFile(name + ".conf", config)};
    };
    std::vector<int> ports(AOptions.ImplicitTls ? 2 : 1);
    FProcesses.push_back(StartOnFreePorts("proftpd", folder + "/proftpd.out", FLogs, ports,
                                          [&] { return text(lfIpv4, ports); }));
    FPort = ports[0];
    FImplicitPort = AOptions.ImplicitTls ? ports[1] : 0;
    if (AOptions.Ipv6) {
        std::vector<int> ipv6(1);
        FProcesses.push_back(StartOnFreePorts(
            "proftpd on ::1", folder + "/proftpd.out", FLogs, ipv6,
            [&] { return text(lfIpv6, ipv6); }, DefaultStartLimit, lfIpv6));
        FIpv6Port = ipv6[0];
    }
}

void TztFtpServer::StartPureFtpd(const TztFtpServerOptions& AOptions) {
    if (AOptions.ImplicitTls) {
        throw std::runtime_error("pure-ftpd has no implicit TLS");
    }
    const std::string pureFtpd = PeerFile("pure-ftpd", "usr/sbin/pure-ftpd");
    const std::string purePw = PeerFile("pure-ftpd", "usr/bin/pure-pw");
    const TztTestCertificates& certificates = TztTestCertificates::Get();
    const std::string folder = FFolder.Path();
    // "/./" at the end of the home confines the user to it.
    WriteVirtualPassword("pureftpd.passwd",
                         std::string(FtpUser) + ":{hash}:{uid}:{gid}::{home}/./::::::::::::\n");
    const std::string database = folder + "/pureftpd.pdb";
    if (RunProgram({purePw, "mkdb", database, "-f", folder + "/pureftpd.passwd"}, {}) != 0) {
        throw std::runtime_error("pure-pw could not make " + database);
    }
    FLogs = {folder + "/pure-ftpd.out", folder + "/transfers.log"};
    // One process per address family, both logging their transfers to one file.
    const auto start = [&](TztLoopbackFamily AFamily) {
        const std::string name = AFamily == lfIpv6 ? "pure-ftpd-ipv6" : "pure-ftpd";
        std::vector<int> ports(1);
        FProcesses.push_back(StartOnFreePorts(
            name, folder + "/pure-ftpd.out", FLogs, ports,
            [&] {
                // No --passiveportrange, as for proftpd: sessions that ask at the same moment
                // pick the same port of a range and the second fails with "425 ... Address
                // already in use"; the ports the system picks never collide.
                std::vector<std::string> command = {
                    pureFtpd,
                    "--bind",
                    std::string(LoopbackHost(AFamily)) + "," + std::to_string(ports[0]),
                    "--login",
                    "puredb:" + database,
                    "--noanonymous",
                    "--dontresolve",
                    "--tls",
                    "1",
                    "--certfile",
                    certificates.Leaf.Cert + "," + certificates.Leaf.Key,
                    "--pidfile",
                    folder + "/" + name + ".pid",
                    "--altlog",
                    "clf:" + folder + "/transfers.log",
                    "--maxclientsnumber",
                    "100",
                    "--maxclientsperip",
                    "100",
                    "--umask",
                    "133:022"};
                if (AFamily == lfIpv4) {
                    // The passive address is IPv4 text: an IPv6 session has none.
                    command.insert(command.end(), {"--forcepassiveip", "127.0.0.1"});
                }
                return command;
            },
            DefaultStartLimit, AFamily));
        return ports[0];
    };
    FPort = start(lfIpv4);
    if (AOptions.Ipv6) {
        FIpv6Port = start(lfIpv6);
    }
}

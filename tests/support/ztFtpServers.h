// ztFtpServers: real FTP servers for tests (vsftpd, proftpd, pure-ftpd), each started in the
// foreground with its own configuration in a temporary folder, on free loopback ports, and
// stopped by its pid when the object goes. Every server offers plain FTP and explicit TLS
// (AUTH TLS) on Port(), and on ::1 at Ipv6Port() when asked for, implicit TLS on ImplicitPort()
// where the server has it, passive data connections on a loopback port range, active data
// connections, one test user with a password made at random, and a root folder with a known
// tree. A server that is not installed, or that does not come up, throws std::runtime_error
// with the reason and the server's log.
#pragma once

#include <cstdint>

#include <memory>
#include <string>
#include <vector>
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztProcesses.h"

enum TztFtpServerKind : std::uint8_t {
    fsVsftpd,
    fsProftpd,
    fsPureFtpd
};

/// "vsftpd", "proftpd" or "pure-ftpd".
const char* FtpServerName(TztFtpServerKind AKind);

struct TztFtpServerOptions {
    /// Also listen for implicit TLS (TLS from the first byte) on ImplicitPort(); pure-ftpd has
    /// no implicit TLS, so it throws there.
    bool ImplicitTls = false;
    /// Also listen on ::1 at Ipv6Port(): a second listener (on vsftpd and pure-ftpd a second
    /// process) with the same tree, user and logs, plain FTP and explicit TLS.
    bool Ipv6 = false;
    /// Refuse EPSV and EPRT (proftpd only, which answers them 501 "Operation not permitted"
    /// and still lists them in FEAT; the others cannot switch them off, so they throw).
    bool WithoutEpsv = false;
    /// Seconds a session may wait for its next command before the server ends it (vsftpd only,
    /// the others throw); 0 keeps the server's own (vsftpd: 300).
    int IdleSessionTimeout = 0;
    /// The most sessions from one address at once (vsftpd only, the others throw; it greets
    /// one more with 421); 0: no limit.
    int MaxPerIp = 0;
};

/// The files every server's root holds when it starts (paths relative to the root).
struct TztFtpTreeFile {
    std::string Path;
    std::string Content;
};

class TztFtpServer {
public:
    /// Starts the server; throws std::runtime_error when it cannot.
    static std::unique_ptr<TztFtpServer> Start(TztFtpServerKind AKind,
                                               const TztFtpServerOptions& AOptions = {});
    ~TztFtpServer();
    TztFtpServer(const TztFtpServer&) = delete;
    TztFtpServer& operator=(const TztFtpServer&) = delete;

    TztFtpServerKind Kind() const { return FKind; }
    const char* Name() const { return FtpServerName(FKind); }
    std::string Host() const { return "127.0.0.1"; }
    /// Plain FTP; AUTH TLS switches to TLS.
    int Port() const { return FPort; }
    /// "::1".
    std::string Ipv6Host() const { return "::1"; }
    /// Plain FTP and AUTH TLS on ::1; 0 unless asked for in the options.
    int Ipv6Port() const { return FIpv6Port; }
    /// Implicit TLS; 0 unless asked for in the options.
    int ImplicitPort() const { return FImplicitPort; }
    const std::string& User() const { return FUser; }
    const std::string& Password() const { return FPassword; }
    /// The address of APath (below the root) on Port() with the user and the password, as
    /// ratewell-ftp takes it: ftp://USER:PASSWORD@127.0.0.1:PORT/APath.
    std::string Url(const std::string& APath) const;
    /// The folder the user sees as "/" (the user is confined to it), owned by the user.
    const std::string& Root() const { return FRoot; }
    /// The server's own log (commands, replies, TLS notes), for failure messages.
    std::string Log() const;
    /// How many completed downloads of APath (below the root, without a leading "/") the
    /// server's transfer log holds; the server writes the entry once it has sent everything.
    int DownloadsLogged(const std::string& APath) const;

    /// Stops the plain listener on Port() with every session it runs, as a server that goes
    /// down does, and starts it again on the same port with the same settings; vsftpd only
    /// (throws std::runtime_error otherwise, or when it does not come up again).
    void Restart();

    /// The folders and files the root holds at start: folders "sub" and "sub/deeper", the
    /// files of Files(), among them a name with non-ASCII UTF-8 letters.
    static const std::vector<std::string>& Folders();
    static const std::vector<TztFtpTreeFile>& Files();
    /// The file of Files() with the non-ASCII name.
    static const TztFtpTreeFile& Utf8File();

    /// Writes ASize pseudo-random bytes of GeneratedByte(ASeed, …) to the file APath below the
    /// root, owned by the user, without holding the content in memory; returns its full path.
    std::string WriteGeneratedFile(const std::string& APath, std::int64_t ASize,
                                   std::uint64_t ASeed) const;

private:
    explicit TztFtpServer(TztFtpServerKind AKind);
    void StartVsftpd(const TztFtpServerOptions& AOptions);
    void StartProftpd(const TztFtpServerOptions& AOptions);
    void StartPureFtpd(const TztFtpServerOptions& AOptions);
    void MakeTree();
    void WriteVirtualPassword(const std::string& AFile, const std::string& AFormat);

    TztFtpServerKind FKind;
    TztTempFolder FFolder;
    std::string FRoot;
    std::string FUser;
    std::string FPassword;
    int FPort = 0;
    int FImplicitPort = 0;
    int FIpv6Port = 0;
    int FUserLock = -1;  // shared lock that keeps the system user's password while we run
    std::vector<std::string> FLogs;
    TztLoopbackPorts FPassivePorts;  // claimed until the processes below have been stopped
    std::vector<std::unique_ptr<TztChildProcess>> FProcesses;
    std::vector<std::string> FRestartCommand;  // the plain listener's, FProcesses.front()
};

/// One server of AKind for the whole test program, with the default options, started on first
/// use.
TztFtpServer& SharedFtpServer(TztFtpServerKind AKind);

/// Pseudo-random content, fast enough for files of hundreds of MiB under sanitizers: ACount
/// bytes of the sequence of ASeed, starting AOffset bytes into it, written to ABuffer.
void GeneratedBytes(std::uint64_t ASeed, std::int64_t AOffset, char* ABuffer, std::size_t ACount);

// ztCliSettings: what a command line of ratewell-ftp asks for, as the parser (ztCliOptions)
// leaves it for the run: the command, its addresses and local files, and the value of every
// option.
#pragma once

#include "cli/ztCliUrl.h"
#include "cli/ztCliValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum TztCliCommand : std::uint8_t {
    ccNone,  ///< --help or --version only
    ccList,
    ccGet,
    ccPut,
    ccDelete,           ///< rm
    ccMakeDirectory,    ///< mkdir
    ccRemoveDirectory,  ///< rmdir
    ccRename            ///< mv
};

enum TztCliTlsChoice : std::uint8_t {
    tcNone,
    tcExplicit,
    tcImplicit,
    tcAuto
};

enum TztCliProxyKind : std::uint8_t {
    pkNone,
    pkSocks4,
    pkSocks4a,
    pkSocks5
};

enum TztCliUtf8Choice : std::uint8_t {
    ucAuto,
    ucOn,
    ucOff
};

/// How ls lists: MLSD where the server has it, or always LIST, or always MLSD.
enum TztCliListChoice : std::uint8_t {
    lsAuto,
    lsList,
    lsMlsd
};

struct TztCliOptions {
    TztCliCommand Command = ccNone;
    bool Help = false;
    bool Version = false;
    std::string Url;    ///< as written, for messages; get: the first of Urls
    TztFtpUrl Address;  ///< get: the first of Addresses
    /// get: every address given, all on the server of Address; put: Address alone.
    std::vector<TztFtpUrl> Addresses;
    std::string LocalFile;                ///< put: the first file sent; get: the -o name
    std::vector<std::string> LocalFiles;  ///< put: every file sent, in order
    std::string NewPath;                  ///< mv: the path the file or folder gets, percent-decoded
    bool HasOutput = false;               ///< get: -o was given
    bool NamesOnly = false;               ///< ls --names: bare names of the entries
    bool Json = false;                    ///< ls --json: one JSON object per entry, one a line
    TztCliListChoice ListCommand = lsAuto;

    std::int64_t Limit = 0;       ///< bits per second of each transfer, 0 unlimited
    std::int64_t LimitTotal = 0;  ///< bits per second of all transfers together, 0 unlimited
    bool Background = false;      ///< the transfers yield to other traffic on the path
    std::optional<std::int32_t> BatchSize;  ///< none: chosen for the cap (ChooseBatchSize)
    bool Active = false;
    bool Extended = false;  ///< --epsv: EPSV and EPRT first over IPv4 too
    std::optional<TztPortRange> DataPorts;
    std::string DataHost;
    bool FollowPasvAddress = false;  ///< connect to the host a PASV reply names
    TztCliTlsChoice Tls = tcNone;
    std::optional<bool> ProtectData;  ///< none: TLS's default, protected
    std::string CaFile;
    std::string ClientCert;
    std::string ClientKey;
    bool Insecure = false;
    TztCliProxyKind SocksKind = pkNone;
    TztEndpoint Socks;
    std::optional<TztEndpoint> HttpProxy;
    bool ProxyAuthBasic = false;          ///< --proxy-auth basic; auto otherwise
    std::optional<TztEndpoint> FtpProxy;  ///< Scheme is the FTP proxy's type name
    /// The environment variable the proxy came from; empty for an option.
    std::string ProxyVariable;
    TztCliUtf8Choice Utf8 = ucAuto;
    std::string CharSet;
    std::optional<std::int32_t> TimeOut;         ///< milliseconds
    std::optional<std::int32_t> ConnectTimeOut;  ///< milliseconds
    std::optional<std::int32_t> MaxTime;         ///< milliseconds for the whole run
    std::int32_t SpeedLimit = 0;                 ///< bytes per second, 0 none
    std::int32_t SpeedTime = 30;                 ///< seconds the speed limit is judged over
    bool IpV6 = false;
    bool Continue = false;    ///< get: resume the download; put: resume the upload
    bool Recursive = false;   ///< get -r, put -r: the whole tree under a folder
    std::string LocalFolder;  ///< get -r: the local folder of the tree; put -r: the one sent
    bool Newer = false;       ///< -r: only files whose size or time differ move
    bool Delete = false;      ///< -r: what the source no longer has is removed from the target
    bool DryRun = false;      ///< -r: what would move or be removed is shown, nothing changes
    std::int32_t Jobs = 1;    ///< -j: transfers at once, each over a session of its own
    std::optional<std::int32_t> MaxEntries;  ///< -r: entries a remote tree may list; none: 1e6
    std::optional<std::int32_t> MaxFolders;  ///< -r: folders of a remote tree; none: 100000
    std::int32_t Retries = 0;                ///< get, put: attempts after a failed one
    std::optional<std::int32_t> RetryDelay;  ///< milliseconds before each retry; none: 1 s
    bool Verbose = false;
    bool Quiet = false;
    bool NoNetrc = false;
};

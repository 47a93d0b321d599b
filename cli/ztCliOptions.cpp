#include "cli/ztCliOptions.h"

#include <ratewell/rtl/ztText.h>
#include "cli/ztCliLocalFile.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr int DefaultSocksPort = 1080;
constexpr int DefaultHttpProxyPort = 8080;
constexpr int DefaultFtpProxyPort = 21;
constexpr std::int32_t MaxBatchSize = 64 * 1024 * 1024;
// A day: a span longer than that judges no transfer worth the name.
constexpr std::int32_t MaxSpeedTime = 86400;
// Sessions at once: more than a server lets one user open is no use to anyone.
constexpr std::int32_t MaxJobs = 64;
constexpr std::int32_t MaxRetries = 1000;
// A bound of a tree's walk may be as large as the count can hold.
constexpr std::int32_t MaxWalkBound = std::numeric_limits<std::int32_t>::max();

constexpr std::array<std::string_view, 6> FtpProxyTypeNames = {
    "usersite", "site", "open", "userpass", "transparent", "account"};

// The schemes a proxy variable may name. socks5h is curl's name for SOCKS 5 with the name
// resolved by the proxy, which is what SOCKS 5 does here anyway; ftp is lftp's FTP proxy, which
// takes "USER user@host".
enum TProxyRoute : std::uint8_t {
    prSocks,
    prHttp,
    prFtp
};

struct TProxyScheme {
    std::string_view Scheme;
    TProxyRoute Route;
    TztCliProxyKind Socks;
    std::int32_t DefaultPort;
};

constexpr std::array<TProxyScheme, 7> ProxySchemes = {
    {{"socks5", prSocks, pkSocks5, DefaultSocksPort},
     {"socks5h", prSocks, pkSocks5, DefaultSocksPort},
     {"socks4a", prSocks, pkSocks4a, DefaultSocksPort},
     {"socks4", prSocks, pkSocks4, DefaultSocksPort},
     {"http", prHttp, pkNone, DefaultHttpProxyPort},
     {"", prHttp, pkNone, DefaultHttpProxyPort},
     {"ftp", prFtp, pkNone, DefaultFtpProxyPort}}};

struct TCommandWord {
    const char* Name;
    TztCliCommand Command;
};

constexpr std::array<TCommandWord, 7> CommandWords = {{{"ls", ccList},
                                                       {"get", ccGet},
                                                       {"put", ccPut},
                                                       {"rm", ccDelete},
                                                       {"mkdir", ccMakeDirectory},
                                                       {"rmdir", ccRemoveDirectory},
                                                       {"mv", ccRename}}};
constexpr const char* CommandList = "ls, get, put, rm, mkdir, rmdir or mv";

// One option of the table: its name, whether it takes a value, and what it does.
struct TOption {
    std::string_view Name;
    bool TakesValue;
    std::function<void(TztCliOptions&, const std::string&)> Apply;
};

TztCliTlsChoice TlsChoice(const std::string& AValue) {
    if (AValue == "explicit") {
        return tcExplicit;
    }
    if (AValue == "implicit") {
        return tcImplicit;
    }
    if (AValue == "auto") {
        return tcAuto;
    }
    RaiseUsageError("--tls: \"" + AValue + "\" is not explicit, implicit or auto");
}

TztCliUtf8Choice Utf8Choice(const std::string& AValue) {
    if (AValue == "auto") {
        return ucAuto;
    }
    if (AValue == "on") {
        return ucOn;
    }
    if (AValue == "off") {
        return ucOff;
    }
    RaiseUsageError("--utf8: \"" + AValue + "\" is not auto, on or off");
}

TztCliListChoice ListChoice(const std::string& AValue) {
    if (AValue == "list") {
        return lsList;
    }
    if (AValue == "mlsd") {
        return lsMlsd;
    }
    RaiseUsageError("--list-command: \"" + AValue + "\" is not list or mlsd");
}

void SetSocks(TztCliOptions& AOptions, TztCliProxyKind AKind, const std::string& AValue,
              std::string_view AOption) {
    if (AOptions.SocksKind != pkNone) {
        RaiseUsageError("only one of --socks4, --socks4a and --socks5 can be given");
    }
    AOptions.SocksKind = AKind;
    AOptions.Socks = ParseEndpoint(AValue, DefaultSocksPort, AOption);
    if (!AOptions.Socks.Scheme.empty()) {
        RaiseUsageError(std::string(AOption) + ": write the address as [user:pass@]host:port");
    }
}

const std::vector<TOption>& Options() {
    static const std::vector<TOption> Table = {
        {"--help", false,
         [](TztCliOptions& o, const std::string&) {
             o.Help = true;
         }},
        {"-h", false,
         [](TztCliOptions& o, const std::string&) {
             o.Help = true;
         }},
        {"--version", false,
         [](TztCliOptions& o, const std::string&) {
             o.Version = true;
         }},
        {"-o", true,
         [](TztCliOptions& o, const std::string& v) {
             o.LocalFile = v;
             o.HasOutput = true;
         }},
        {"--output", true,
         [](TztCliOptions& o, const std::string& v) {
             o.LocalFile = v;
             o.HasOutput = true;
         }},
        {"--names", false,
         [](TztCliOptions& o, const std::string&) {
             o.NamesOnly = true;
         }},
        {"--json", false,
         [](TztCliOptions& o, const std::string&) {
             o.Json = true;
         }},
        {"--list-command", true,
         [](TztCliOptions& o, const std::string& v) {
             o.ListCommand = ListChoice(v);
         }},
        {"--limit", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Limit = ParseRate(v, "--limit");
         }},
        {"--limit-total", true,
         [](TztCliOptions& o, const std::string& v) {
             o.LimitTotal = ParseRate(v, "--limit-total");
         }},
        {"--background", false,
         [](TztCliOptions& o, const std::string&) {
             o.Background = true;
         }},
        {"--batch-size", true,
         [](TztCliOptions& o, const std::string& v) {
             o.BatchSize = ParseInteger(v, 1, MaxBatchSize, "--batch-size");
         }},
        {"--active", false,
         [](TztCliOptions& o, const std::string&) {
             o.Active = true;
         }},
        {"--epsv", false,
         [](TztCliOptions& o, const std::string&) {
             o.Extended = true;
         }},
        {"--data-ports", true,
         [](TztCliOptions& o, const std::string& v) {
             o.DataPorts = ParsePortRange(v);
         }},
        {"--data-host", true,
         [](TztCliOptions& o, const std::string& v) {
             o.DataHost = v;
         }},
        {"--follow-pasv-address", false,
         [](TztCliOptions& o, const std::string&) {
             o.FollowPasvAddress = true;
         }},
        {"--tls", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Tls = TlsChoice(v);
         }},
        {"--protect-data", false,
         [](TztCliOptions& o, const std::string&) {
             o.ProtectData = true;
         }},
        {"--clear-data", false,
         [](TztCliOptions& o, const std::string&) {
             o.ProtectData = false;
         }},
        {"--ca-file", true,
         [](TztCliOptions& o, const std::string& v) {
             o.CaFile = v;
         }},
        {"--client-cert", true,
         [](TztCliOptions& o, const std::string& v) {
             o.ClientCert = v;
         }},
        {"--client-key", true,
         [](TztCliOptions& o, const std::string& v) {
             o.ClientKey = v;
         }},
        {"--insecure", false,
         [](TztCliOptions& o, const std::string&) {
             o.Insecure = true;
         }},
        {"-k", false,
         [](TztCliOptions& o, const std::string&) {
             o.Insecure = true;
         }},
        {"--socks4", true,
         [](TztCliOptions& o, const std::string& v) {
             SetSocks(o, pkSocks4, v, "--socks4");
         }},
        {"--socks4a", true,
         [](TztCliOptions& o, const std::string& v) {
             SetSocks(o, pkSocks4a, v, "--socks4a");
         }},
        {"--socks5", true,
         [](TztCliOptions& o, const std::string& v) {
             SetSocks(o, pkSocks5, v, "--socks5");
         }},
        {"--http-proxy", true,
         [](TztCliOptions& o, const std::string& v) {
             TztEndpoint proxy = ParseEndpoint(v, DefaultHttpProxyPort, "--http-proxy");
             if (proxy.Scheme != "http" && !proxy.Scheme.empty()) {
                 RaiseUsageError("--http-proxy: write the proxy as http://[user:pass@]host:port");
             }
             o.HttpProxy = proxy;
         }},
        {"--proxy-auth", true,
         [](TztCliOptions& o, const std::string& v) {
             if (v != "basic" && v != "auto") {
                 RaiseUsageError("--proxy-auth: \"" + v + "\" is not basic or auto");
             }
             o.ProxyAuthBasic = v == "basic";
         }},
        {"--ftp-proxy", true,
         [](TztCliOptions& o, const std::string& v) {
             TztEndpoint proxy = ParseEndpoint(v, DefaultFtpProxyPort, "--ftp-proxy");
             if (!IsFtpProxyTypeName(proxy.Scheme)) {
                 RaiseUsageError(
                     "--ftp-proxy: write the proxy as TYPE://[user:pass@]host:port with TYPE one "
                     "of usersite, site, open, userpass, transparent, account");
             }
             o.FtpProxy = proxy;
         }},
        {"--utf8", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Utf8 = Utf8Choice(v);
         }},
        {"--charset", true,
         [](TztCliOptions& o, const std::string& v) {
             o.CharSet = v;
         }},
        {"--timeout", true,
         [](TztCliOptions& o, const std::string& v) {
             o.TimeOut = ParseSeconds(v, "--timeout");
         }},
        {"--connect-timeout", true,
         [](TztCliOptions& o, const std::string& v) {
             o.ConnectTimeOut = ParseSeconds(v, "--connect-timeout");
         }},
        {"--max-time", true,
         [](TztCliOptions& o, const std::string& v) {
             o.MaxTime = ParseSeconds(v, "--max-time");
         }},
        {"--speed-limit", true,
         [](TztCliOptions& o, const std::string& v) {
             o.SpeedLimit =
                 ParseInteger(v, 1, std::numeric_limits<std::int32_t>::max(), "--speed-limit");
         }},
        {"--speed-time", true,
         [](TztCliOptions& o, const std::string& v) {
             o.SpeedTime = ParseInteger(v, 1, MaxSpeedTime, "--speed-time");
         }},
        {"--ipv6", false,
         [](TztCliOptions& o, const std::string&) {
             o.IpV6 = true;
         }},
        {"-6", false,
         [](TztCliOptions& o, const std::string&) {
             o.IpV6 = true;
         }},
        {"--continue", false,
         [](TztCliOptions& o, const std::string&) {
             o.Continue = true;
         }},
        {"-c", false,
         [](TztCliOptions& o, const std::string&) {
             o.Continue = true;
         }},
        {"--recursive", false,
         [](TztCliOptions& o, const std::string&) {
             o.Recursive = true;
         }},
        {"-r", false,
         [](TztCliOptions& o, const std::string&) {
             o.Recursive = true;
         }},
        {"--newer", false,
         [](TztCliOptions& o, const std::string&) {
             o.Newer = true;
         }},
        {"--delete", false,
         [](TztCliOptions& o, const std::string&) {
             o.Delete = true;
         }},
        {"--dry-run", false,
         [](TztCliOptions& o, const std::string&) {
             o.DryRun = true;
         }},
        {"--jobs", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Jobs = ParseInteger(v, 1, MaxJobs, "--jobs");
         }},
        {"-j", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Jobs = ParseInteger(v, 1, MaxJobs, "-j");
         }},
        {"--max-entries", true,
         [](TztCliOptions& o, const std::string& v) {
             o.MaxEntries = ParseInteger(v, 1, MaxWalkBound, "--max-entries");
         }},
        {"--max-folders", true,
         [](TztCliOptions& o, const std::string& v) {
             o.MaxFolders = ParseInteger(v, 1, MaxWalkBound, "--max-folders");
         }},
        {"--retry", true,
         [](TztCliOptions& o, const std::string& v) {
             o.Retries = ParseInteger(v, 0, MaxRetries, "--retry");
         }},
        {"--retry-delay", true,
         [](TztCliOptions& o, const std::string& v) {
             o.RetryDelay = ParseSeconds(v, "--retry-delay");
         }},
        {"--verbose", false,
         [](TztCliOptions& o, const std::string&) {
             o.Verbose = true;
         }},
        {"-v", false,
         [](TztCliOptions& o, const std::string&) {
             o.Verbose = true;
         }},
        {"--quiet", false,
         [](TztCliOptions& o, const std::string&) {
             o.Quiet = true;
         }},
        {"-q", false,
         [](TztCliOptions& o, const std::string&) {
             o.Quiet = true;
         }},
        {"--no-netrc", false,
         [](TztCliOptions& o, const std::string&) {
             o.NoNetrc = true;
         }},
    };
    return Table;
}

TztCliCommand CommandNamed(const std::string& AWord) {
    for (const TCommandWord& word : CommandWords) {
        if (AWord == word.Name) {
            return word.Command;
        }
    }
    RaiseUsageError("unknown command \"" + AWord + "\" (" + std::string(CommandList) + ")");
}

// What each command needs its address (and mv its new path) to name.
void CheckAddress(const TztCliOptions& AOptions) {
    const TztFtpUrl& address = AOptions.Address;
    const std::string name = CommandName(AOptions.Command);
    const auto folder = [](const TztFtpUrl& AUrl) {
        return AUrl.NamesDirectory();
    };
    if ((AOptions.Command == ccGet && !AOptions.Recursive &&
         std::any_of(AOptions.Addresses.begin(), AOptions.Addresses.end(), folder)) ||
        (AOptions.Command == ccDelete && address.NamesDirectory())) {
        RaiseUsageError(name + " needs the address of a file, not of a folder");
    }
    const bool folderOrEither = AOptions.Command == ccMakeDirectory ||
                                AOptions.Command == ccRemoveDirectory ||
                                AOptions.Command == ccRename;
    if (folderOrEither && (address.Path.empty() || address.Path == "/")) {
        RaiseUsageError(name + " needs a path in the address");
    }
    if (AOptions.Command == ccRename && AOptions.NewPath.empty()) {
        RaiseUsageError("mv needs a new path");
    }
}

const TOption* FindOption(std::string_view AName) {
    for (const TOption& option : Options()) {
        if (option.Name == AName) {
            return &option;
        }
    }
    return nullptr;
}

// The options of recursive and parallel transfers belong to get and put.
void CheckTreeOptions(const TztCliOptions& AOptions) {
    const bool transfer = AOptions.Command == ccGet || AOptions.Command == ccPut;
    if (!transfer && (AOptions.Recursive || AOptions.Jobs > 1)) {
        RaiseUsageError("-r and -j belong to get and put");
    }
    if (!AOptions.Recursive && (AOptions.Newer || AOptions.Delete || AOptions.DryRun)) {
        RaiseUsageError("--newer, --delete and --dry-run need -r");
    }
    if (!AOptions.Recursive && (AOptions.MaxEntries || AOptions.MaxFolders)) {
        RaiseUsageError("--max-entries and --max-folders need -r");
    }
    if (AOptions.Recursive && AOptions.HasOutput) {
        RaiseUsageError("-o cannot be used with -r: the tree goes into a folder");
    }
}

// The rules between options and commands that no single option can check.
void CheckCombinations(const TztCliOptions& AOptions) {
    if (AOptions.Active && AOptions.HttpProxy) {
        const std::string proxy = AOptions.ProxyVariable.empty()
                                      ? std::string("--http-proxy")
                                      : "the HTTP proxy of " + AOptions.ProxyVariable;
        RaiseUsageError("--active cannot be used with " + proxy +
                        ": a tunnel carries passive data connections only");
    }
    if ((AOptions.DataPorts || !AOptions.DataHost.empty()) && !AOptions.Active) {
        RaiseUsageError("--data-ports and --data-host need --active");
    }
    if (AOptions.HttpProxy && AOptions.FtpProxy) {
        RaiseUsageError("--http-proxy and --ftp-proxy cannot be used together");
    }
    if (AOptions.Verbose && AOptions.Quiet) {
        RaiseUsageError("--verbose and --quiet cannot be used together");
    }
    if (AOptions.Command == ccGet && AOptions.Continue && AOptions.HasOutput &&
        AOptions.LocalFile == "-") {
        RaiseUsageError("--continue needs a file, not standard output");
    }
    if (AOptions.Command != ccGet && AOptions.HasOutput) {
        RaiseUsageError("-o belongs to get");
    }
    if (AOptions.HasOutput && AOptions.Addresses.size() > 1) {
        RaiseUsageError("-o takes one file; several addresses go into the current folder");
    }
    if (AOptions.Command != ccGet && AOptions.Command != ccPut && AOptions.Continue) {
        RaiseUsageError("--continue belongs to get and put");
    }
    if (AOptions.Command != ccGet && AOptions.Command != ccPut &&
        (AOptions.Retries > 0 || AOptions.RetryDelay)) {
        RaiseUsageError("--retry and --retry-delay belong to get and put");
    }
    if (AOptions.RetryDelay && AOptions.Retries == 0) {
        RaiseUsageError("--retry-delay needs --retry");
    }
    if (AOptions.Command != ccList &&
        (AOptions.NamesOnly || AOptions.Json || AOptions.ListCommand != lsAuto)) {
        RaiseUsageError("--names, --json and --list-command belong to ls");
    }
    CheckTreeOptions(AOptions);
    if (AOptions.NamesOnly && AOptions.Json) {
        RaiseUsageError("--names and --json cannot be used together");
    }
    if (!AOptions.ClientKey.empty() && AOptions.ClientCert.empty()) {
        RaiseUsageError("--client-key needs --client-cert");
    }
    const bool tls = AOptions.Tls != tcNone || AOptions.Address.ImplicitTls;
    if (!tls && (AOptions.ProtectData || !AOptions.CaFile.empty() || !AOptions.ClientCert.empty() ||
                 AOptions.Insecure)) {
        RaiseUsageError("the TLS options need --tls or an ftps:// address");
    }
    if (AOptions.Address.ImplicitTls && AOptions.Tls != tcNone && AOptions.Tls != tcImplicit) {
        RaiseUsageError("an ftps:// address is implicit TLS; --tls cannot ask for another mode");
    }
}

// The variable named AName, else its upper-case spelling, with the name found; none when
// both are unset or empty.
std::optional<std::pair<std::string, std::string>> FindVariable(
    const TztEnvironmentLookup& AEnvironment, const std::string& AName) {
    for (const std::string& name : {AName, UpperCase(AName)}) {
        std::optional<std::string> value = AEnvironment(name);
        if (value && !value->empty()) {
            return std::pair(name, std::move(*value));
        }
    }
    return std::nullopt;
}

// A host without its brackets, in lower case.
std::string HostKey(std::string_view AHost) {
    if (AHost.size() >= 2 && AHost.front() == '[' && AHost.back() == ']') {
        AHost = AHost.substr(1, AHost.size() - 2);
    }
    return LowerCase(AHost);
}

// ANoProxy as curl reads it: "*" alone, or hosts and domains separated by commas and blanks;
// a domain matches itself and every name below it, with or without a leading dot.
bool NoProxyNames(std::string_view ANoProxy, const std::string& AHost) {
    const std::string host = HostKey(AHost);
    constexpr std::string_view Separators = ", \t";
    std::size_t start = ANoProxy.find_first_not_of(Separators);
    while (start != std::string_view::npos) {
        const std::size_t end =
            std::min(ANoProxy.find_first_of(Separators, start), ANoProxy.size());
        std::string_view entry = ANoProxy.substr(start, end - start);
        if (entry == "*") {
            return true;
        }
        if (entry.starts_with('.')) {
            entry.remove_prefix(1);
        }
        const std::string domain = HostKey(entry);
        if (!domain.empty() && (host == domain || host.ends_with("." + domain))) {
            return true;
        }
        start = ANoProxy.find_first_not_of(Separators, end);
    }
    return false;
}

const TProxyScheme& ProxySchemeOf(const TztEndpoint& AProxy, const std::string& AVariable) {
    for (const TProxyScheme& scheme : ProxySchemes) {
        if (scheme.Scheme == AProxy.Scheme) {
            return scheme;
        }
    }
    RaiseUsageError(AVariable + ": the proxy's scheme \"" + AProxy.Scheme +
                    "\" is not socks5, socks5h, socks4a, socks4, http or ftp");
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& AName) {
    const char* value = std::getenv(AName.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ApplyProxyEnvironment(TztCliOptions& AOptions, const TztEnvironmentLookup& AEnvironment) {
    if (AOptions.SocksKind != pkNone || AOptions.HttpProxy || AOptions.FtpProxy) {
        return;
    }
    std::optional<std::pair<std::string, std::string>> variable =
        FindVariable(AEnvironment, "ftp_proxy");
    if (!variable) {
        variable = FindVariable(AEnvironment, "all_proxy");
    }
    if (!variable) {
        return;
    }
    const std::optional<std::pair<std::string, std::string>> noProxy =
        FindVariable(AEnvironment, "no_proxy");
    if (noProxy && NoProxyNames(noProxy->second, AOptions.Address.Host)) {
        return;
    }
    const std::string& name = variable->first;
    TztEndpoint proxy = ParseEndpoint(variable->second, 0, name);
    const TProxyScheme& scheme = ProxySchemeOf(proxy, name);
    if (proxy.Port == 0) {
        proxy.Port = scheme.DefaultPort;
    }
    AOptions.ProxyVariable = name;
    switch (scheme.Route) {
        case prSocks:
            proxy.Scheme.clear();
            AOptions.SocksKind = scheme.Socks;
            AOptions.Socks = proxy;
            break;
        case prHttp:
            proxy.Scheme = "http";
            AOptions.HttpProxy = proxy;
            break;
        case prFtp:
            proxy.Scheme = "usersite";
            AOptions.FtpProxy = proxy;
            break;
    }
}

bool IsFtpProxyTypeName(const std::string& AName) {
    for (const std::string_view name : FtpProxyTypeNames) {
        if (name == AName) {
            return true;
        }
    }
    return false;
}

namespace {

// Several addresses of one get share the session of the first: the same server, port, login
// and TLS.
void CheckSameServer(const TztFtpUrl& AFirst, const TztFtpUrl& AOther, const std::string& AUrl) {
    if (AOther.Host != AFirst.Host || AOther.Port != AFirst.Port ||
        AOther.UserName != AFirst.UserName || AOther.Password != AFirst.Password ||
        AOther.ImplicitTls != AFirst.ImplicitTls) {
        RaiseUsageError("get takes addresses on one server with one login: " +
                        UrlWithoutPassword(AUrl) + " is on another");
    }
}

// get -r URL [LOCALDIR] and put -r LOCALDIR URL: a folder on each side. Without LOCALDIR
// the tree lands in a folder named as the remote one; the login folder has no name to give,
// and the current folder is never taken unasked (--delete would empty it of everything else).
void ReadTreeWords(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    const bool put = AOptions.Command == ccPut;
    if (put ? AWords.size() != 3 : AWords.size() < 2 || AWords.size() > 3) {
        RaiseUsageError(put ? "put -r takes a local folder and an address"
                            : "get -r takes an address and, if wanted, a local folder");
    }
    AOptions.Url = put ? AWords[2] : AWords[1];
    AOptions.Address = ParseFtpUrl(AOptions.Url);
    std::string& path = AOptions.Address.Path;
    if (!AOptions.Address.NamesDirectory()) {
        path += '/';
    }
    AOptions.Addresses.push_back(AOptions.Address);
    if (AWords.size() == 3) {
        AOptions.LocalFolder = put ? AWords[1] : AWords[2];
    } else {
        const std::string folder = path.substr(0, path.size() - (path.empty() ? 0 : 1));
        if (folder.empty() || folder == "/") {
            RaiseUsageError("get -r of the login folder needs a local folder (\".\" for this one)");
        }
        AOptions.LocalFolder = SafeLocalName(folder);
    }
}

// The words after the command: get's addresses, put's local files and folder address, mv's
// address and new path, or the one address of the others.
void ReadCommandWords(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    const std::string& command = AWords.front();
    if (AOptions.Recursive && (AOptions.Command == ccGet || AOptions.Command == ccPut)) {
        ReadTreeWords(AWords, AOptions);
        return;
    }
    const bool several = AOptions.Command == ccGet || AOptions.Command == ccPut;
    const std::size_t expected = AOptions.Command == ccPut || AOptions.Command == ccRename ? 3 : 2;
    if (several ? AWords.size() < expected : AWords.size() != expected) {
        RaiseUsageError(AOptions.Command == ccPut      ? "put takes local files and an address"
                        : AOptions.Command == ccRename ? "mv takes an address and a new path"
                        : AOptions.Command == ccGet    ? "get takes one or more addresses"
                                                       : command + " takes one address");
    }
    const bool put = AOptions.Command == ccPut;
    AOptions.Url = put ? AWords.back() : AWords[1];
    AOptions.Address = ParseFtpUrl(AOptions.Url);
    if (put) {
        AOptions.LocalFiles.assign(AWords.begin() + 1, AWords.end() - 1);
        AOptions.LocalFile = AOptions.LocalFiles.front();
        if (AOptions.LocalFiles.size() > 1 && !AOptions.Address.NamesDirectory()) {
            RaiseUsageError("put with several files needs the address of a folder, ending in /");
        }
    }
    AOptions.Addresses.push_back(AOptions.Address);
    for (std::size_t i = 2; AOptions.Command == ccGet && i < AWords.size(); ++i) {
        AOptions.Addresses.push_back(ParseFtpUrl(AWords[i]));
        CheckSameServer(AOptions.Address, AOptions.Addresses.back(), AWords[i]);
    }
}

}  // namespace

TztCliOptions ParseCommandLine(const std::vector<std::string>& AArguments,
                               const TztEnvironmentLookup& AEnvironment) {
    TztCliOptions options;
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < AArguments.size(); ++i) {
        const std::string& argument = AArguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);  // "-" alone is a word too
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const bool inlineValue = argument.starts_with("--") && equals != std::string::npos;
        const std::string name = inlineValue ? argument.substr(0, equals) : argument;
        const TOption* option = FindOption(name);
        if (option == nullptr) {
            RaiseUsageError("unknown option " + name);
        }
        std::string value;
        if (option->TakesValue) {
            if (inlineValue) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < AArguments.size()) {
                value = AArguments[++i];
            } else {
                RaiseUsageError(name + " needs a value");
            }
        } else if (inlineValue) {
            RaiseUsageError(name + " takes no value");
        }
        option->Apply(options, value);
    }
    if (options.Help || options.Version) {
        return options;
    }
    if (words.empty()) {
        RaiseUsageError("no command given (" + std::string(CommandList) + ")");
    }
    const std::string& command = words.front();
    options.Command = CommandNamed(command);
    ReadCommandWords(words, options);
    if (options.Command == ccRename) {
        options.NewPath = DecodeUrlPart(words[2], "new path");
    }
    CheckAddress(options);
    if (AEnvironment) {
        ApplyProxyEnvironment(options, AEnvironment);
    }
    CheckCombinations(options);
    return options;
}

const char* CommandName(TztCliCommand ACommand) {
    for (const TCommandWord& word : CommandWords) {
        if (word.Command == ACommand) {
            return word.Name;
        }
    }
    return "";
}

std::vector<std::string> OptionNames() {
    std::vector<std::string> names;
    for (const TOption& option : Options()) {
        names.emplace_back(option.Name);
    }
    return names;
}

std::string VersionText() {
    return "ratewell-ftp 0.1.0\n";
}

std::string HelpText() {
    return R"(Usage: ratewell-ftp [options] ls  ftp://[user[:password]@]host[:port]/[path/]
       ratewell-ftp [options] get ftp://host/path/file... [-o FILE | -o -]
       ratewell-ftp [options] put FILE... ftp://host/path/[name]
       ratewell-ftp [options] get -r ftp://host/path/ [LOCALDIR]
       ratewell-ftp [options] put -r LOCALDIR ftp://host/path/
       ratewell-ftp [options] rm|mkdir|rmdir ftp://host/path
       ratewell-ftp [options] mv ftp://host/path NEWPATH

An ftps:// address is FTP over implicit TLS (port 990); an IPv6 host is written in brackets
(ftp://[::1]:2121/). Address parts are percent-decoded; the path is relative to the login
folder (%2F at its start makes it absolute). Credentials come
from the address, else from ~/.netrc (or $NETRC), else a prompt on the terminal asks for the
password; without a user name the login is anonymous.

Commands:
  ls URL                 list a folder: MLSD's fact lines where the server has MLSD, else the
                         LIST lines; the folder itself and its parent are left out of MLSD's
    --names              the entries' names only, one a line, as they are (blanks kept)
    --json               one JSON object a line per entry: name, type, size, modified
                         (ISO 8601; "Z" only for MLSD's UTC times), link, permissions, perm
    --list-command list|mlsd  list with LIST or with MLSD whatever the server announces
  get URL...             download into the file named as the remote one, in the current folder;
                         an existing file is never overwritten without -o or --continue; *, ?
                         and [...] in the last component match the files of the folder's
                         listing; several files move in one session, each failure is reported
                         and the rest still move, and a summary line ends the run
    -o FILE, -o -        write the one file to FILE (replacing it) or to standard output
                         (also --output FILE)
    -c, --continue       resume: append to the local file from its current size
  put FILE... URL        upload FILE; a URL ending in "/" takes the local file's name, and
                         is needed for several files
    -c, --continue       resume: send the rest of FILE after the remote file's size
  get -r URL [LOCALDIR], put -r LOCALDIR URL
    -r, --recursive      mirror the whole tree of the folder: folders made, files replaced,
                         symbolic links skipped; LOCALDIR defaults to the remote folder's name
    --newer              only files whose size or modification time differ
    -c, --continue       resume each shorter file, leave each complete one
    --delete             remove from the target what the source no longer has
    --dry-run            show what would move or be removed, change nothing
    --max-entries N      end the walk of a remote tree that lists more than N entries
                         (default 1000000)
    --max-folders N      ...or that has more than N folders to list (default 100000)
  -j N, --jobs N         get and put: up to N files at once, each over a session of its own
                         (1 to 64; default 1)
  rm URL                 delete the file (DELE)
  mkdir URL              make the folder (MKD)
  rmdir URL              remove the folder, which must be empty (RMD)
  mv URL NEWPATH         rename or move the file or folder to NEWPATH (RNFR, RNTO),
                         percent-decoded and relative to the login folder as the URL's path

Transfer:
  --limit RATE           cap each transfer at RATE bits per second; k, M, G, T = 10^3, 10^6,
                         10^9, 10^12 (0: none)
  --limit-total RATE     cap all transfers of the run together at RATE, shared fairly
  --background           yield to other traffic: the transfers together move at the rate the
                         path has free, found from the delay their data adds, and never above
                         --limit or --limit-total
  --batch-size BYTES     bytes per socket read or write (default: chosen for the cap)
  --active               active data connections (the server connects back); passive otherwise
  --epsv                 EPSV and EPRT first over IPv4 as well, PASV and PORT when the server
                         lacks them (over IPv6 they are always used)
  --data-ports A-B       local ports for active data connections
  --data-host HOST       address announced in PORT
  --follow-pasv-address  connect passive data connections to the host the server names,
                         not to the server's own address
  --timeout SECONDS      time every wait may last
  --connect-timeout SECONDS  time connecting may last
  --max-time SECONDS     time the whole run may last
  --speed-limit BYTES    fail a transfer that moves fewer bytes per second than this...
  --speed-time SECONDS   ...over each span of this many seconds (default 30)
  --retry N              get, put: after a broken or timed-out connection or a 4xx reply,
                         connect again and resume where the transfer stopped, up to N times
                         (never after a 5xx reply, a refused login, TLS or local failures)
  --retry-delay SECONDS  the wait before each retry (default 1)
  -6, --ipv6             resolve and connect over IPv6
  --utf8 auto|on|off     UTF-8 file names when the server offers them (default auto)
  --charset NAME         character set of file names otherwise

TLS:
  --tls explicit|implicit|auto  AUTH TLS on the control connection, TLS from the first byte,
                         or implicit away from port 21 and explicit on it
  --protect-data, --clear-data  PROT P (the default with TLS) or PROT C
  --ca-file FILE         trust the PEM certificates of FILE as well as the system's
  --client-cert FILE     present this certificate (PEM with its key, or PKCS#12)
  --client-key FILE      the certificate's key, when not in FILE
  -k, --insecure         go on when the server's certificate fails verification (warns)

Proxies:
  --socks4|--socks4a|--socks5 [user:pass@]host:port   through a SOCKS firewall
  --http-proxy http://[user:pass@]host:port           through an HTTP CONNECT proxy
  --proxy-auth basic|auto  send Basic credentials at once, or only when asked (default)
  --ftp-proxy TYPE://[user:pass@]host:port            through an FTP proxy; TYPE is usersite
                         (USER user@host), site (SITE host), open (OPEN host), userpass
                         (USER user@proxyuser@host), transparent, account (ACCT)
  Without these options the proxy comes from ftp_proxy, else all_proxy (also in upper case):
  socks5:// (socks5h://), socks4a://, socks4://, http:// or ftp:// (an FTP proxy taking
  USER user@host), then [user:pass@]host[:port]; no_proxy ("*" or a comma list of hosts and
  domains) names the servers reached without it.

Output:
  -v, --verbose          the control dialogue on standard error (passwords masked)
  -q, --quiet            no progress bar and no warnings
  --no-netrc             do not read ~/.netrc
  -h, --help             this text
  --version              the version

A progress bar is drawn on standard error when it is a terminal (with -j: the total and a
line per running transfer). While a transfer runs with the bar shown and standard input on
the terminal, "+" doubles the cap, "-" halves it (without a cap: half the rate so far), "0"
lifts it; the cap is --limit-total's where it is given, else --limit's, and the bar ends with
the cap in force (not with -j).

Exit codes:
  0  success
  1  another failure
  2  wrong command line
  3  local file: cannot be read or written, or would be overwritten
  4  connection: the server cannot be reached, or the connection broke or timed out
  5  login refused
  6  TLS: the server's certificate failed verification
  7  TLS could not be negotiated
  8  proxy: the SOCKS, HTTP or FTP proxy refused or failed
  9  transfer: the server refused a command, the data connection failed, or a download
     was cut short, went past its size, or would resume past the remote end
  10 interrupted by a signal; a running transfer or listing was aborted
     (a second Ctrl-C ends the program at once, with the signal's status 130)
  11 the run took longer than --max-time
)";
}

/*
 * Turns the words of a command line into one TztCliOptions and builds the help text from the same
 * tables. ParseCommandLine looks each option up in the table of Options(), stores its value, then
 * lets the command's form read the remaining words, fills in a proxy from the environment and last
 * runs the combination rules over the finished result. The order matters: the form is chosen by
 * --recursive, no_proxy is matched against the address, and the rules must also see a proxy that
 * came from a variable. HelpText walks the option table and the command forms part by part.
 */
#include "cli/ztCliOptions.h"

#include <ratewell/ftp/ztFtpUtils.h>
#include <ratewell/rtl/ztText.h>
#include "cli/ztCliCommands.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

// The three default ports serve both the proxy options and the schemes of the proxy variables, so
// a proxy written without a port gets the same one either way.
constexpr int DefaultSocksPort = 1080;
constexpr int DefaultHttpProxyPort = 8080;
constexpr int DefaultFtpProxyPort = 21;
// 67108864 bytes, which still fits the 32-bit member that --batch-size fills.
constexpr std::int32_t MaxBatchSize = 64 * 1024 * 1024;
// A day: a span longer than that judges no transfer worth the name.
constexpr std::int32_t MaxSpeedTime = 86400;
// Sessions at once: more than a server lets one user open is no use to anyone.
constexpr std::int32_t MaxJobs = 64;
// Upper bound of --retry; its lower bound is 0, which equals the default and so counts as not
// given for the combination rules.
constexpr std::int32_t MaxRetries = 1000;
// A bound of a tree's walk may be as large as the count can hold.
constexpr std::int32_t MaxWalkBound = std::numeric_limits<std::int32_t>::max();

// The FTP proxy types --ftp-proxy's scheme names, and the kind of proxy each one is.
struct TFtpProxyTypeName {
    // Compared exactly, so "UserSite" is not found. It is also the text that stays in the
    // endpoint's Scheme and is turned into Type by FtpProxyTypeOf later.
    std::string_view Name;
    TztFtpProxyType Type;
};

// The names are written out again in FtpProxy's error message and in the help line of --ftp-proxy;
// a type added here has to be added there by hand.
constexpr std::array<TFtpProxyTypeName, 6> FtpProxyTypes = {{{"usersite", ptUserSite},
                                                             {"site", ptSite},
                                                             {"open", ptOpen},
                                                             {"userpass", ptUserPass},
                                                             {"transparent", ptTransparent},
                                                             {"account", ptAccount}}};

// Gives null for an unknown name. The pointer leads into the constant table, so it stays valid for
// the whole run.
const TFtpProxyTypeName* FindFtpProxyType(std::string_view AName) {
    const auto found = std::ranges::find(FtpProxyTypes, AName, &TFtpProxyTypeName::Name);
    return found == FtpProxyTypes.end() ? nullptr : &*found;
}

// The schemes a proxy variable may name. socks5h is curl's name for SOCKS 5 with the name
// resolved by the proxy, which is what SOCKS 5 does here anyway; ftp is lftp's FTP proxy, which
// takes "USER user@host".
enum TProxyRoute : std::uint8_t {
    prSocks,
    prHttp,
    prFtp
};

// Socks has a meaning for the prSocks rows alone; the others carry pkNone. DefaultPort is filled
// in by ApplyProxyEnvironment when the variable names no port.
struct TProxyScheme {
    std::string_view Scheme;
    TProxyRoute Route;
    TztCliProxyKind Socks;
    std::int32_t DefaultPort;
};

// The empty scheme is a row of its own: a variable that holds just host and port means an HTTP
// proxy on port 8080 by default. ProxySchemeOf's error message repeats the names and has to follow
// a change here.
constexpr std::array<TProxyScheme, 7> ProxySchemes = {
    {{"socks5", prSocks, pkSocks5, DefaultSocksPort},
     {"socks5h", prSocks, pkSocks5, DefaultSocksPort},
     {"socks4a", prSocks, pkSocks4a, DefaultSocksPort},
     {"socks4", prSocks, pkSocks4, DefaultSocksPort},
     {"http", prHttp, pkNone, DefaultHttpProxyPort},
     {"", prHttp, pkNone, DefaultHttpProxyPort},
     {"ftp", prFtp, pkNone, DefaultFtpProxyPort}}};

// A line of the help text: under APart, ATerm in the left column, the description's lines
// (separated by '\n') beside it.
struct THelpLine {
    TztCliHelpPart Part;
    std::string_view Term;
    std::string_view Text;
};

using TSetter = void (*)(TztCliOptions& AOptions, const std::string& AValue,
                         const std::string& AName);
using TSetting = bool (*)(const TztCliOptions& AOptions);

// One option of the table with every spelling of it. A switch turns on one member; any other
// option has a setter (given the value and the spelling written, for messages) and, where a
// combination rule names it, the test of whether what it set is in effect (Changed).
struct TOption {
    // Every spelling is matched in full, dashes included. The table fills these members by
    // designated initializers, which C++ accepts only in the order of declaration, so moving a
    // member means reordering the entries of Options().
    std::vector<std::string_view> Names;
    std::vector<THelpLine> Help = {};  // none: described on the line of another option
    // When this is null, Set must be there, because ParseCommandLine then calls Set without a
    // test. An option without a value can have a setter too: --clear-data gets an empty value and
    // stores false.
    bool TztCliOptions::*Switch = nullptr;
    bool TakesValue = false;
    TSetter Set = nullptr;
    // May stay null for an option with a setter as long as no combination rule names it; the
    // constructor of TNamedOptions throws otherwise. A switch needs none, since its member is the
    // test.
    TSetting InEffect = nullptr;
};

// tcNone cannot be asked for by a value: it is what the rules on TLS take as "no --tls given". The
// comparison is exact, so "Explicit" is refused.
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

// The value is matched exactly, and anything else ends in a usage error that quotes it.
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

// Shared by the three SOCKS options, which differ in AKind alone. AOption is the spelling the user
// wrote, so that messages name it.
void SetSocks(TztCliOptions& AOptions, TztCliProxyKind AKind, const std::string& AValue,
              std::string_view AOption) {
    // Options are set before the environment is looked at, so a kind already present comes from an
    // earlier option on the line. That also refuses the same option given twice, while most other
    // options simply let the last value win.
    if (AOptions.SocksKind != pkNone) {
        RaiseUsageError("only one of --socks4, --socks4a and --socks5 can be given");
    }
    AOptions.SocksKind = AKind;
    AOptions.Socks = ParseEndpoint(AValue, DefaultSocksPort, AOption);
    if (!AOptions.Socks.Scheme.empty()) {
        RaiseUsageError(std::string(AOption) + ": write the address as [user:pass@]host:port");
    }
}

// The scheme may be left out, and an empty one is returned as it is. Any scheme other than "http"
// is a usage error.
TztEndpoint HttpProxy(const std::string& AValue, const std::string& AOption) {
    TztEndpoint proxy = ParseEndpoint(AValue, DefaultHttpProxyPort, AOption);
    if (proxy.Scheme != "http" && !proxy.Scheme.empty()) {
        RaiseUsageError(AOption + ": write the proxy as http://[user:pass@]host:port");
    }
    return proxy;
}

// True means that credentials go out with the first request, false that they wait until the proxy
// asks for them.
bool ProxyAuthBasic(const std::string& AValue) {
    if (AValue != "basic" && AValue != "auto") {
        RaiseUsageError("--proxy-auth: \"" + AValue + "\" is not basic or auto");
    }
    return AValue == "basic";
}

TztEndpoint FtpProxy(const std::string& AValue, const std::string& AOption) {
    TztEndpoint proxy = ParseEndpoint(AValue, DefaultFtpProxyPort, AOption);
    if (!IsFtpProxyTypeName(proxy.Scheme)) {
        RaiseUsageError(AOption +
                        ": write the proxy as TYPE://[user:pass@]host:port with TYPE one of "
                        "usersite, site, open, userpass, transparent, account");
    }
    return proxy;
}

// What an option sets is in effect when it differs from the default: "-j 1" and "--retry 0"
// change nothing, and neither does an empty file name.
template <auto AMember>
bool Changed(const TztCliOptions& AOptions) {
    // One default-constructed object for each member the template is used with, built at the first
    // test. A changed default in TztCliOptions therefore changes what counts as given without any
    // edit here.
    static const TztCliOptions Defaults;
    return AOptions.*AMember != Defaults.*AMember;
}

// In the order of the help text.
const std::vector<TOption>& Options() {
    using O = TztCliOptions;
    using S = const std::string&;
    // Built once and never changed, so the pointers handed out by FindOption stay valid and can be
    // compared to tell options apart. The order of entries is also the order of lines within a
    // part of the help. A new option that belongs to certain commands must also be listed in their
    // command forms, which is where Belong looks.
    static const std::vector<TOption> Table = {
        {.Names = {"--names"},
         .Help = {{hpList, "--names",
                   "the entries' names only, one a line, as they are (blanks kept)"}},
         .Switch = &O::NamesOnly},
        {.Names = {"--json"},
         .Help = {{hpList, "--json",
                   "one JSON object a line per entry: name, type, size, modified\n"
                   "(ISO 8601; \"Z\" only for MLSD's UTC times), link, permissions, perm"}},
         .Switch = &O::Json},
        {.Names = {"--list-command"},
         .Help = {{hpList, "--list-command list|mlsd",
                   "list with LIST or with MLSD whatever the server announces"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.ListCommand = ListChoice(v); },
         .InEffect = Changed<&O::ListCommand>},
        {.Names = {"--output", "-o"},
         .Help = {{hpGet, "-o FILE, -o -",
                   "write the one file to FILE (replacing it) or to standard output\n"
                   "(also --output FILE)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S) {
                 o.LocalFile = v;
                 // The rules test this flag and not the file name, so that -o with an empty name
                 // still counts as given.
                 o.HasOutput = true;
             },
         .InEffect = Changed<&O::HasOutput>},
        {.Names = {"--recursive", "-r"},
         .Help = {{hpTree, "-r, --recursive",
                   "mirror the whole tree of the folder: folders made, files replaced,\n"
                   "symbolic links skipped; LOCALDIR defaults to the remote folder's name"}},
         .Switch = &O::Recursive},
        {.Names = {"--newer"},
         .Help = {{hpTree, "--newer", "only files whose size or modification time differ"}},
         .Switch = &O::Newer},
        {.Names = {"--continue", "-c"},
         .Help = {{hpGet, "-c, --continue",
                   "resume: append to the local file from its current size"},
                  {hpPut, "-c, --continue",
                   "resume: send the rest of FILE after the remote file's size"},
                  {hpTree, "-c, --continue", "resume each shorter file, leave each complete one"}},
         .Switch = &O::Continue},
        {.Names = {"--delete"},
         .Help = {{hpTree, "--delete", "remove from the target what the source no longer has"}},
         .Switch = &O::Delete},
        {.Names = {"--dry-run"},
         .Help = {{hpTree, "--dry-run", "show what would move or be removed, change nothing"}},
         .Switch = &O::DryRun},
        {.Names = {"--max-entries"},
         .Help = {{hpTree, "--max-entries N",
                   "end the walk of a remote tree that lists more than N entries\n"
                   "(default 1000000)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.MaxEntries = ParseInteger(v, 1, MaxWalkBound, n); },
         .InEffect = Changed<&O::MaxEntries>},
        {.Names = {"--max-folders"},
         .Help = {{hpTree, "--max-folders N",
                   "...or that has more than N folders to list (default 100000)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.MaxFolders = ParseInteger(v, 1, MaxWalkBound, n); },
         .InEffect = Changed<&O::MaxFolders>},
        {.Names = {"--jobs", "-j"},
         .Help = {{hpGetAndPut, "-j N, --jobs N",
                   "get and put: up to N files at once, each over a session of its own\n"
                   "(1 to 64; default 1)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.Jobs = ParseInteger(v, 1, MaxJobs, n); },
         .InEffect = Changed<&O::Jobs>},
        {.Names = {"--limit"},
         .Help = {{hpTransfer, "--limit RATE",
                   "cap each transfer at RATE bits per second; k, M, G, T = 10^3, 10^6,\n"
                   "10^9, 10^12 (0: none)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 // No InEffect here: no combination rule names --limit, and one that did would
                 // make TNamedOptions throw until a test is added.
                 o.Limit = ParseRate(v, n);
             }},
        {.Names = {"--limit-total"},
         .Help = {{hpTransfer, "--limit-total RATE",
                   "cap all transfers of the run together at RATE, shared fairly"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 o.LimitTotal = ParseRate(v, n);
             }},
        {.Names = {"--background"},
         .Help = {{hpTransfer, "--background",
                   "yield to other traffic: the transfers together move at the rate the\n"
                   "path has free, found from the delay their data adds, and never above\n"
                   "--limit or --limit-total"}},
         .Switch = &O::Background},
        {.Names = {"--batch-size"},
         .Help = {{hpTransfer, "--batch-size BYTES",
                   "bytes per socket read or write (default: chosen for the cap)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 // The lower bound is 1, so 0 cannot be written to mean the default; leaving the
                 // option out is the way to get a size chosen for the cap.
                 o.BatchSize = ParseInteger(v, 1, MaxBatchSize, n);
             }},
        {.Names = {"--active"},
         .Help = {{hpTransfer, "--active",
                   "active data connections (the server connects back); passive otherwise"}},
         .Switch = &O::Active},
        {.Names = {"--epsv"},
         .Help = {{hpTransfer, "--epsv",
                   "EPSV and EPRT first over IPv4 as well, PASV and PORT when the server\n"
                   "lacks them (over IPv6 they are always used)"}},
         .Switch = &O::Extended},
        {.Names = {"--data-ports"},
         .Help = {{hpTransfer, "--data-ports A-B", "local ports for active data connections"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.DataPorts = ParsePortRange(v); },
         .InEffect = Changed<&O::DataPorts>},
        {.Names = {"--data-host"},
         .Help = {{hpTransfer, "--data-host HOST", "address announced in PORT"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.DataHost = v; },
         .InEffect = Changed<&O::DataHost>},
        {.Names = {"--follow-pasv-address"},
         .Help = {{hpTransfer, "--follow-pasv-address",
                   "connect passive data connections to the host the server names,\n"
                   "not to the server's own address"}},
         .Switch = &O::FollowPasvAddress},
        {.Names = {"--timeout"},
         .Help = {{hpTransfer, "--timeout SECONDS", "time every wait may last"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 o.TimeOut = ParseSeconds(v, n);
             }},
        {.Names = {"--connect-timeout"},
         .Help = {{hpTransfer, "--connect-timeout SECONDS", "time connecting may last"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 o.ConnectTimeOut = ParseSeconds(v, n);
             }},
        {.Names = {"--max-time"},
         .Help = {{hpTransfer, "--max-time SECONDS", "time the whole run may last"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 o.MaxTime = ParseSeconds(v, n);
             }},
        {.Names = {"--speed-limit"},
         .Help = {{hpTransfer, "--speed-limit BYTES",
                   "fail a transfer that moves fewer bytes per second than this..."}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 // Starts at 1, unlike --limit, where 0 stands for no cap.
                 o.SpeedLimit = ParseInteger(v, 1, std::numeric_limits<std::int32_t>::max(), n);
             }},
        {.Names = {"--speed-time"},
         .Help = {{hpTransfer, "--speed-time SECONDS",
                   "...over each span of this many seconds (default 30)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 // At most 86400 seconds, the day of MaxSpeedTime.
                 o.SpeedTime = ParseInteger(v, 1, MaxSpeedTime, n);
             }},
        {.Names = {"--retry"},
         .Help = {{hpTransfer, "--retry N",
                   "get, put: after a broken or timed-out connection or a 4xx reply,\n"
                   "connect again and resume where the transfer stopped, up to N times\n"
                   "(never after a 5xx reply, a refused login, TLS or local failures)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.Retries = ParseInteger(v, 0, MaxRetries, n); },
         .InEffect = Changed<&O::Retries>},
        {.Names = {"--retry-delay"},
         .Help = {{hpTransfer, "--retry-delay SECONDS", "the wait before each retry (default 1)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.RetryDelay = ParseSeconds(v, n); },
         .InEffect = Changed<&O::RetryDelay>},
        {.Names = {"--ipv6", "-6"},
         .Help = {{hpTransfer, "-6, --ipv6", "resolve and connect over IPv6"}},
         .Switch = &O::IpV6},
        {.Names = {"--utf8"},
         .Help = {{hpTransfer, "--utf8 auto|on|off",
                   "UTF-8 file names when the server offers them (default auto)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S) {
                 o.Utf8 = Utf8Choice(v);
             }},
        {.Names = {"--charset"},
         .Help = {{hpTransfer, "--charset NAME", "character set of file names otherwise"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S) {
                 o.CharSet = v;
             }},
        {.Names = {"--tls"},
         .Help = {{hpTls, "--tls explicit|implicit|auto",
                   "AUTH TLS on the control connection, TLS from the first byte,\n"
                   "or implicit away from port 21 and explicit on it"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S) {
                 o.Tls = TlsChoice(v);
             }},
        {.Names = {"--protect-data"},
         .Help = {{hpTls, "--protect-data, --clear-data",
                   "PROT P (the default with TLS) or PROT C"}},
         .Set = [](O& o, S, S) { o.ProtectData = true; },
         .InEffect = Changed<&O::ProtectData>},
        {.Names = {"--clear-data"},
         .Set = [](O& o, S, S) { o.ProtectData = false; },
         .InEffect = Changed<&O::ProtectData>},
        {.Names = {"--ca-file"},
         .Help = {{hpTls, "--ca-file FILE",
                   "trust the PEM certificates of FILE as well as the system's"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.CaFile = v; },
         .InEffect = Changed<&O::CaFile>},
        {.Names = {"--client-cert"},
         .Help = {{hpTls, "--client-cert FILE",
                   "present this certificate (PEM with its key, or PKCS#12)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.ClientCert = v; },
         .InEffect = Changed<&O::ClientCert>},
        {.Names = {"--client-key"},
         .Help = {{hpTls, "--client-key FILE", "the certificate's key, when not in FILE"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S) { o.ClientKey = v; },
         .InEffect = Changed<&O::ClientKey>},
        {.Names = {"--insecure", "-k"},
         .Help = {{hpTls, "-k, --insecure",
                   "go on when the server's certificate fails verification (warns)"}},
         .Switch = &O::Insecure},
        // The three proxy addresses line their descriptions up with each other.
        {.Names = {"--socks4"},
         .Help = {{hpProxies, "--socks4|--socks4a|--socks5 [user:pass@]host:port",
                   " through a SOCKS firewall"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 // The second parameter of the setter is the value and the third the spelling,
                 // passed on for the messages of SetSocks and ParseEndpoint.
                 SetSocks(o, pkSocks4, v, n);
             }},
        {.Names = {"--socks4a"},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 SetSocks(o, pkSocks4a, v, n);
             }},
        {.Names = {"--socks5"},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S n) {
                 SetSocks(o, pkSocks5, v, n);
             }},
        {.Names = {"--http-proxy"},
         .Help = {{hpProxies, "--http-proxy http://[user:pass@]host:port",
                   "         through an HTTP CONNECT proxy"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.HttpProxy = HttpProxy(v, n); },
         .InEffect = Changed<&O::HttpProxy>},
        {.Names = {"--proxy-auth"},
         .Help = {{hpProxies, "--proxy-auth basic|auto",
                   "send Basic credentials at once, or only when asked (default)"}},
         .TakesValue = true,
         .Set =
             [](O& o, S v, S) {
                 o.ProxyAuthBasic = ProxyAuthBasic(v);
             }},
        {.Names = {"--ftp-proxy"},
         .Help = {{hpProxies, "--ftp-proxy TYPE://[user:pass@]host:port",
                   "          through an FTP proxy; TYPE is usersite\n"
                   "(USER user@host), site (SITE host), open (OPEN host), userpass\n"
                   "(USER user@proxyuser@host), transparent, account (ACCT)"}},
         .TakesValue = true,
         .Set = [](O& o, S v, S n) { o.FtpProxy = FtpProxy(v, n); },
         .InEffect = Changed<&O::FtpProxy>},
        {.Names = {"--verbose", "-v"},
         .Help = {{hpOutput, "-v, --verbose",
                   "the control dialogue on standard error (passwords masked)"}},
         .Switch = &O::Verbose},
        {.Names = {"--quiet", "-q"},
         .Help = {{hpOutput, "-q, --quiet", "no progress bar and no warnings"}},
         .Switch = &O::Quiet},
        {.Names = {"--no-netrc"},
         .Help = {{hpOutput, "--no-netrc", "do not read ~/.netrc"}},
         .Switch = &O::NoNetrc},
        {.Names = {"--help", "-h"},
         .Help = {{hpOutput, "-h, --help", "this text"}},
         .Switch = &O::Help},
        {.Names = {"--version"},
         .Help = {{hpOutput, "--version", "the version"}},
         .Switch = &O::Version},
    };
    return Table;
}

// Finds an option by any of its spellings, so "-o" and "--output" give the same pointer. There is
// no matching of shortened names: "--recur" gives null.
const TOption* FindOption(std::string_view AName) {
    for (const TOption& option : Options()) {
        if (std::find(option.Names.begin(), option.Names.end(), AName) != option.Names.end()) {
            return &option;
        }
    }
    return nullptr;
}

// A rule between options, or between options and the command, that no single option checks.
struct TCombination {
    // True means the line is refused. Message is called only after that, and gets the options
    // because one rule words its text by where the proxy came from.
    std::function<bool(const TztCliOptions&)> Refuses;
    std::function<std::string(const TztCliOptions&)> Message;
};

// Whether what AOption set is in effect in AOptions.
bool InEffect(const TOption& AOption, const TztCliOptions& AOptions) {
    // For an option without a switch this calls InEffect unchecked; the constructor of
    // TNamedOptions has made sure that it is there.
    return AOption.Switch != nullptr ? AOptions.*AOption.Switch : AOption.InEffect(AOptions);
}

// The options a rule names, as its message names them.
class TNamedOptions {
public:
    // Looks the names up once, when the rules are built. A misspelt name or an option without a
    // test throws logic_error at the first command line that reaches the rules, whatever options
    // it has, so a mistake in the rules shows at once and not just when the rule would apply.
    explicit TNamedOptions(std::vector<std::string> ANames) : FNames(std::move(ANames)) {
        for (const std::string& name : FNames) {
            const TOption* option = FindOption(name);
            if (option == nullptr || (option->Switch == nullptr && option->InEffect == nullptr)) {
                throw std::logic_error("a combination rule names " + name +
                                       ", which shows no setting");
            }
            FOptions.push_back(option);
        }
    }

    // Looks at the resulting settings and not at what was typed: an option given with its default
    // value does not count.
    bool AnyInEffect(const TztCliOptions& AOptions) const {
        return std::any_of(FOptions.begin(), FOptions.end(),
                           [&](const TOption* AOption) { return InEffect(*AOption, AOptions); });
    }

    // "--newer, --delete and --dry-run need", "--retry-delay needs".
    std::string Subject(std::string_view AVerb) const {
        // One name takes the verb with an "s", several take it bare; callers therefore pass the
        // plain form, such as "need" or "belong".
        return ListOf(FNames) + " " + std::string(AVerb) + (FNames.size() == 1 ? "s" : "");
    }

private:
    std::vector<std::string> FNames;
    std::vector<const TOption*> FOptions;
};

// Makes a rule whose text does not depend on the options. The message is moved into the closure,
// so the caller's string need not outlive the call.
TCombination Fixed(std::function<bool(const TztCliOptions&)> ARefuses, std::string AMessage) {
    return {std::move(ARefuses), [message = std::move(AMessage)](const TztCliOptions&) {
                return message;
            }};
}

// The commands that take AOption: those with a form that lists it.
std::vector<TztCliCommand> CommandsTaking(const TOption* AOption) {
    // Commands are collected in the order of CommandForms() and each once, even when two forms of
    // a command list the option. That fixed order is what lets Belong compare two results with a
    // plain !=.
    std::vector<TztCliCommand> commands;
    for (const TztCliCommandForm& form : CommandForms()) {
        for (const std::string_view name : form.Options) {
            const TOption* option = FindOption(name);
            // Names in the forms are checked on each pass, also those that are not AOption, so a
            // form listing an unknown option is found as soon as one Belong rule is built.
            if (option == nullptr) {
                throw std::logic_error(form.Written() + " takes " + std::string(name) +
                                       ", which is no option");
            }
            // Comparing pointers makes the spelling in the form irrelevant: a form that lists "-o"
            // matches a rule written with "--output".
            if (option == AOption &&
                std::find(commands.begin(), commands.end(), form.Command) == commands.end()) {
                commands.push_back(form.Command);
            }
        }
    }
    return commands;
}

// ANames belong to the commands that take them, which must be the same for each.
TCombination Belong(std::vector<std::string> ANames) {
    // The list comes from the command forms and is not repeated in the rule, so allowing an option
    // for a further command is done in the form alone, and the message follows.
    const std::vector<TztCliCommand> commands = CommandsTaking(FindOption(ANames.front()));
    for (const std::string& name : ANames) {
        // One message names a single list of commands for all of ANames, so options taken by
        // different commands need rules of their own.
        if (CommandsTaking(FindOption(name)) != commands) {
            throw std::logic_error(name + " belongs to other commands than " + ANames.front());
        }
    }
    std::vector<std::string> names;
    for (const TztCliCommand command : commands) {
        names.emplace_back(CommandName(command));
    }
    // ANames is moved from here and must not be read below; the loop above was its last use.
    const TNamedOptions options(std::move(ANames));
    return Fixed(
        [options, commands](const TztCliOptions& AOptions) {
            // Refused when the command is not in the list and at least one option has an effect.
            // "-j 1" with a command that takes no -j passes, because 1 is the default and changes
            // nothing.
            return std::find(commands.begin(), commands.end(), AOptions.Command) ==
                       commands.end() &&
                   options.AnyInEffect(AOptions);
        },
        options.Subject("belong") + " to " + ListOf(names));
}

// ANames need ANeeded given as well.
TCombination Need(std::vector<std::string> ANames, const std::string& ANeeded) {
    // Captured by value below, because the rule lives on in the static list after this function
    // has returned.
    const TNamedOptions options(std::move(ANames));
    const TNamedOptions needed({ANeeded});
    return Fixed(
        [options, needed](const TztCliOptions& AOptions) {
            // Both sides are judged by effect: "--retry 0 --retry-delay 5" is refused, since 0
            // retries is the default and so does not count as --retry given, while "--retry-delay
            // 1" alone passes as the default.
            return options.AnyInEffect(AOptions) && !needed.AnyInEffect(AOptions);
        },
        options.Subject("need") + " " + ANeeded);
}

// Refuses two options that both have an effect. The message uses the spellings passed in here,
// whichever the user typed.
TCombination Exclusive(const std::string& AOne, const std::string& AOther) {
    const TNamedOptions options({AOne}), other({AOther});
    return Fixed(
        [options, other](const TztCliOptions& AOptions) {
            return options.AnyInEffect(AOptions) && other.AnyInEffect(AOptions);
        },
        AOne + " and " + AOther + " cannot be used together");
}

// In the order they are checked: a line with several faults is told the first.
const std::vector<TCombination>& Combinations() {
    // Static, so that the lambda further down can use it without a capture. --protect-data stands
    // for --clear-data as well: the two write the same member and share one test.
    static const TNamedOptions TlsOptions({"--protect-data", "--ca-file", "--client-cert", "-k"});
    static const std::vector<TCombination> Rules = {
        {[](const TztCliOptions& o) { return o.Active && o.HttpProxy; },
         [](const TztCliOptions& o) {
             // ProxyVariable is filled only when the proxy came from the environment. Naming the
             // variable then tells a user who never typed --http-proxy where the conflict lies.
             const std::string proxy = o.ProxyVariable.empty()
                                           ? std::string("--http-proxy")
                                           : "the HTTP proxy of " + o.ProxyVariable;
             return "--active cannot be used with " + proxy +
                    ": a tunnel carries passive data connections only";
         }},
        Need({"--data-ports", "--data-host"}, "--active"),
        Exclusive("--http-proxy", "--ftp-proxy"),
        Exclusive("--verbose", "--quiet"),
        Fixed(
            [](const TztCliOptions& o) {
                // For get, a LocalFile of "-" set by -o is standard output, which has no current
                // size to resume from.
                return o.Command == ccGet && o.Continue && o.HasOutput && o.LocalFile == "-";
            },
            "--continue needs a file, not standard output"),
        Belong({"-o"}),
        Fixed([](const TztCliOptions& o) { return o.HasOutput && o.Addresses.size() > 1; },
              "-o takes one file; several addresses go into the current folder"),
        Belong({"--continue"}),
        Belong({"--retry", "--retry-delay"}),
        Need({"--retry-delay"}, "--retry"),
        Belong({"--names", "--json", "--list-command"}),
        Belong({"-r", "-j"}),
        Need({"--newer", "--delete", "--dry-run"}, "-r"),
        Need({"--max-entries", "--max-folders"}, "-r"),
        Fixed([](const TztCliOptions& o) { return o.Recursive && o.HasOutput; },
              "-o cannot be used with -r: the tree goes into a folder"),
        Exclusive("--names", "--json"),
        Need({"--client-key"}, "--client-cert"),
        Fixed(
            [](const TztCliOptions& o) {
                return o.Tls == tcNone && !o.Address.ImplicitTls && TlsOptions.AnyInEffect(o);
            },
            "the TLS options need --tls or an ftps:// address"),
        Fixed(
            [](const TztCliOptions& o) {
                return o.Address.ImplicitTls && o.Tls != tcNone && o.Tls != tcImplicit;
            },
            "an ftps:// address is implicit TLS; --tls cannot ask for another mode"),
    };
    return Rules;
}

// The first rule that refuses raises the error and ends the check, so a more specific message has
// to stand before a more general one in Combinations().
void CheckCombinations(const TztCliOptions& AOptions) {
    for (const TCombination& rule : Combinations()) {
        if (rule.Refuses(AOptions)) {
            RaiseUsageError(rule.Message(AOptions));
        }
    }
}

// The variable named AName, else its upper-case spelling, with the name found; none when
// both are unset or empty.
std::optional<std::pair<std::string, std::string>> FindVariable(
    const TztEnvironmentLookup& AEnvironment, const std::string& AName) {
    // The lower-case spelling wins when both are set. An empty value counts as unset, so an empty
    // ftp_proxy falls through to FTP_PROXY and, in ApplyProxyEnvironment, on to all_proxy.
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
    // "[::1]" and "::1" get the same key, so an IPv6 host matches however either side wrote it.
    // The size test keeps the substr below from a length under zero for a lone bracket.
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
    // Skips leading separators, and the same call at the end of the loop skips runs of them, so
    // "a, ,b" yields the entries "a" and "b" and no empty one.
    std::size_t start = ANoProxy.find_first_not_of(Separators);
    while (start != std::string_view::npos) {
        // The last entry has no separator after it: find_first_of gives npos, and min turns that
        // into the end of the text.
        const std::size_t end =
            std::min(ANoProxy.find_first_of(Separators, start), ANoProxy.size());
        std::string_view entry = ANoProxy.substr(start, end - start);
        if (entry == "*") {
            return true;
        }
        // Removing the dot makes ".example.com" and "example.com" the same entry. An entry of a
        // single dot becomes empty and is passed over below.
        if (entry.starts_with('.')) {
            entry.remove_prefix(1);
        }
        const std::string domain = HostKey(entry);
        // The dot put before the domain keeps the match to whole labels: with "example.com",
        // "ftp.example.com" matches and "myexample.com" does not.
        if (!domain.empty() && (host == domain || host.ends_with("." + domain))) {
            return true;
        }
        start = ANoProxy.find_first_not_of(Separators, end);
    }
    return false;
}

// Returns a row of the constant table. AVariable is the spelling that was found in the
// environment, so the message points to the variable the user has to correct.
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
    // getenv gives null for an unset variable, and building a string from null is not allowed,
    // hence the test. A variable that is set but empty is returned as an empty string;
    // FindVariable is what treats it as unset.
    const char* value = std::getenv(AName.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Fills in the proxy from the environment in the same members the options use, so later code need
// not ask where it came from. Needs the address to be read already, for no_proxy.
void ApplyProxyEnvironment(TztCliOptions& AOptions, const TztEnvironmentLookup& AEnvironment) {
    // Any proxy option on the line switches the variables off altogether; the two sources are
    // never mixed.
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
    // The proxy's own text is parsed only after this test, so a malformed variable does not stop a
    // run to a host that no_proxy lists.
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
            // The version now sits in SocksKind, and SetSocks leaves no scheme in the address
            // either, so both ways give the same kind of endpoint.
            proxy.Scheme.clear();
            AOptions.SocksKind = scheme.Socks;
            AOptions.Socks = proxy;
            break;
        case prHttp:
            // Writes the scheme out also when the variable had none.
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
    return FindFtpProxyType(AName) != nullptr;
}

// An unknown name gives ptAccount and no error, so a caller that must tell the difference asks
// IsFtpProxyTypeName first. The schemes this code stores in FtpProxy are names from the table.
TztFtpProxyType FtpProxyTypeOf(const std::string& AName) {
    const TFtpProxyTypeName* found = FindFtpProxyType(AName);
    return found != nullptr ? found->Type : ptAccount;
}

// Options and words may be mixed in any order; the words are gathered first and given a meaning
// after the last option was read. Raises a usage error for the first fault found.
TztCliOptions ParseCommandLine(const std::vector<std::string>& AArguments,
                               const TztEnvironmentLookup& AEnvironment) {
    TztCliOptions options;
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < AArguments.size(); ++i) {
        const std::string& argument = AArguments[i];
        // The size test lets "-" and the empty argument through as words and guards the look at
        // the first character. After "--" everything is a word, a second "--" included.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);  // "-" alone is a word too
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        // "=" splits only the long form: "--output=x" is name and value, while "-o=x" is looked up
        // whole and is unknown. Short options cannot be run together either, so "-rc" is unknown
        // too.
        const bool inlineValue = argument.starts_with("--") && equals != std::string::npos;
        const std::string name = inlineValue ? argument.substr(0, equals) : argument;
        const TOption* option = FindOption(name);
        if (option == nullptr) {
            RaiseUsageError("unknown option " + name);
        }
        std::string value;
        if (option->TakesValue) {
            if (inlineValue) {
                // Cut at the first "=", so a value may hold more of them: "--ca-file=a=b" gives
                // "a=b". "--ca-file=" gives an empty value and does not take the next argument.
                value = argument.substr(equals + 1);
            } else if (i + 1 < AArguments.size()) {
                // Takes the next argument whatever it looks like, which is how "-o -" works; "--"
                // here is a value and does not end the options. Advancing i keeps it from being
                // read again.
                value = AArguments[++i];
            } else {
                RaiseUsageError(name + " needs a value");
            }
        } else if (inlineValue) {
            RaiseUsageError(name + " takes no value");
        }
        if (option->Switch != nullptr) {
            options.*option->Switch = true;
        } else {
            option->Set(options, value, name);
        }
    }
    // Before the test for a command, so that --help works alone. The loop has run to its end by
    // now, so an unknown option beside --help is still an error. Command, address and environment
    // are left unread.
    if (options.Help || options.Version) {
        return options;
    }
    if (words.empty()) {
        RaiseUsageError("no command given (" + CommandList() + ")");
    }
    // A command can have one form with -r and another without, so the lookup has to wait until all
    // options are parsed; "get -r" and "-r get" then mean the same.
    const TztCliCommandForm& form = CommandFormNamed(words.front(), options.Recursive);
    options.Command = form.Command;
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    // Checked before Read, which may thus count on a number of words within the form's bounds. The
    // command word itself is not counted.
    if (arguments.size() < form.MinWords || arguments.size() > form.MaxWords) {
        RaiseUsageError(form.Written() + " takes " + form.Wanted);
    }
    form.Read(arguments, options);
    if (form.CheckAddress != nullptr) {
        form.CheckAddress(options);
    }
    // An empty lookup function means that no proxy variables are read. This step must come after
    // Read, which supplies the address, and before the rules, so that --active is also refused
    // with an HTTP proxy from a variable.
    if (AEnvironment) {
        ApplyProxyEnvironment(options, AEnvironment);
    }
    CheckCombinations(options);
    return options;
}

// Gives each spelling of each option, long and short, in the order of the table.
std::vector<std::string> OptionNames() {
    std::vector<std::string> names;
    for (const TOption& option : Options()) {
        names.insert(names.end(), option.Names.begin(), option.Names.end());
    }
    return names;
}

std::string VersionText() {
    return "ratewell-ftp 0.1.0\n";
}

namespace {

// Where the descriptions of the help text begin.
constexpr std::size_t HelpColumn = 25;

void AddHelpLine(std::string& AText, std::size_t AIndent, std::string_view ATerm,
                 std::string_view ADescription) {
    // Remembered because AText already holds earlier lines: the width of the left column is
    // counted from here, indent included.
    const std::size_t start = AText.size();
    AText.append(AIndent, ' ').append(ATerm);
    if (!ADescription.empty()) {
        const std::size_t width = AText.size() - start;
        // "-q, --quiet" indented by 2 is 13 wide and gets 12 blanks to reach column 25. A term too
        // wide for that gets 2 blanks and pushes its text right: the --http-proxy line at indent 2
        // is 43 wide, so its text starts at 45, and the 9 blanks at its head bring the words to
        // column 54, level with the other proxy addresses.
        AText.append(width + 2 <= HelpColumn ? HelpColumn - width : 2, ' ');
        for (const char c : ADescription) {
            AText += c;
            // Later lines of a description go back to column 25, also when a wide term moved the
            // first one further right.
            if (c == '\n') {
                AText.append(HelpColumn, ' ');
            }
        }
    }
    AText += '\n';
}

// One line a form, forms in a row with the same arguments on one: "rm|mkdir|rmdir".
std::string UsageLines() {
    std::string text;
    const std::vector<TztCliCommandForm>& forms = CommandForms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        std::string names = forms[i].Written();
        // Compares the texts and not the pointers. Only neighbours are joined, so forms with the
        // same arguments must stand side by side in CommandForms() to share a line. The inner loop
        // moves i on; forms[i] is then the last of the group, whose Usage equals the first's.
        while (i + 1 < forms.size() && std::string_view(forms[i + 1].Usage) == forms[i].Usage) {
            names += "|" + forms[++i].Written();
        }
        // The seven blanks are as wide as "Usage: ", so the further lines stand under the first.
        text += (text.empty() ? "Usage: " : "       ") + std::string("ratewell-ftp [options] ") +
                names + " " + forms[i].Usage + "\n";
    }
    return text;
}

// A part's commands, then its options: indented under a heading, beside the headings without.
void AddHelpPart(std::string& AText, TztCliHelpPart APart) {
    std::vector<std::string> shared;  // forms described together on one heading
    bool headed = false;
    for (const TztCliCommandForm& form : CommandForms()) {
        if (form.HelpPart != APart) {
            continue;
        }
        // Set by any form of the part, described or not. It decides the indent of the options
        // below: 4 under a command, 2 in a part that has options alone.
        headed = true;
        // An empty HelpText marks a form that has no description of its own; its term waits for
        // the joint heading, which comes after the described forms of the part.
        if (*form.HelpText == '\0') {
            shared.emplace_back(form.HelpTerm);
        } else {
            AddHelpLine(AText, 2, form.HelpTerm, form.HelpText);
        }
    }
    if (!shared.empty()) {
        std::string heading = shared.front();
        for (std::size_t i = 1; i < shared.size(); ++i) {
            heading += ", " + shared[i];
        }
        AddHelpLine(AText, 2, heading, "");
    }
    for (const TOption& option : Options()) {
        // An option can have lines in several parts, as --continue has for get, put and trees, and
        // each part picks out its own. Options without Help, such as --socks4a, print nothing
        // because another option's line covers them.
        for (const THelpLine& line : option.Help) {
            if (line.Part == APart) {
                AddHelpLine(AText, headed ? 4 : 2, line.Term, line.Text);
            }
        }
    }
}

// A titled section covers the parts from First to Last, both included, in the order of the enum's
// values. Moving or adding a value of TztCliHelpPart can therefore change what a section shows.
struct THelpSection {
    const char* Title;
    TztCliHelpPart First;
    TztCliHelpPart Last;
    const char* Closing;  // text below the section's lines
};

// The raw string starts with a line break, which sets the paragraph off from the usage lines by a
// blank line.
constexpr const char* HelpAddresses = R"(
An ftps:// address is FTP over implicit TLS (port 990); an IPv6 host is written in brackets
(ftp://[::1]:2121/). Address parts are percent-decoded; the path is relative to the login
folder (%2F at its start makes it absolute). Credentials come
from the address, else from ~/.netrc (or $NETRC), else a prompt on the terminal asks for the
password; without a user name the login is anonymous.
)";

// No leading line break, unlike the other two texts: it follows directly on the option lines of
// its section.
constexpr const char* HelpProxyEnvironment =
    R"(  Without these options the proxy comes from ftp_proxy, else all_proxy (also in upper case):
  socks5:// (socks5h://), socks4a://, socks4://, http:// or ftp:// (an FTP proxy taking
  USER user@host), then [user:pass@]host[:port]; no_proxy ("*" or a comma list of hosts and
  domains) names the servers reached without it.
)";

// Fixed text: the key bindings and exit codes are described here by hand, so a change to either in
// the program needs the same change here.
constexpr const char* HelpKeysAndExitCodes = R"(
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

// Sections print in this order. A help part outside all five ranges would not appear in the help,
// so a new part has to fall within one of them or get a row.
constexpr std::array<THelpSection, 5> HelpSections = {{
    {"Commands", hpList, hpManagement, ""},
    {"Transfer", hpTransfer, hpTransfer, ""},
    {"TLS", hpTls, hpTls, ""},
    {"Proxies", hpProxies, hpProxies, HelpProxyEnvironment},
    {"Output", hpOutput, hpOutput, ""},
}};

}  // namespace

// Assembled anew on each call from the tables and the fixed texts, in the order usage, addresses,
// sections, keys and exit codes.
std::string HelpText() {
    std::string text = UsageLines() + HelpAddresses;
    for (const THelpSection& section : HelpSections) {
        text += "\n" + std::string(section.Title) + ":\n";
        // Counts in int because an enum has no ++ of its own; the cast below turns the number back
        // into a part. This relies on the values between First and Last having no gaps.
        for (int part = section.First; part <= section.Last; ++part) {
            AddHelpPart(text, static_cast<TztCliHelpPart>(part));
        }
        text += section.Closing;
    }
    return text + HelpKeysAndExitCodes;
}

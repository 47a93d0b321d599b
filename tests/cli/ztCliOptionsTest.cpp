/*
 * Checks the command-line parser by handing it word lists and comparing the settings it returns,
 * or the usage error it throws, with expected values. Most tests are tables: a loop parses each
 * row and a trace names the row in any failure. Proxy settings can also come from a lookup
 * function passed to the parser, so those tests feed it a map and never touch the real
 * environment. The last part of the first namespace compares the help text and the manual on disk
 * with the parser's own lists of options and commands, which needs RATEWELL_SOURCE_DIR to point at
 * the source tree.
 */
#include "cli/ztCliOptions.h"

#include "cli/ztCliCommands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Parses without an environment lookup and returns the text of the usage error. The exit code is
// checked here, so callers compare only the message. An accepted line records a failure and
// returns an empty string, which then also differs from the message the caller expects. An
// exception of another type is not caught and ends the calling test.
std::string UsageMessage(const std::vector<std::string>& AArguments) {
    try {
        (void)ParseCommandLine(AArguments);
    } catch (const EztCliError& e) {
        EXPECT_EQ(e.ExitCode(), ecUsage);
        return e.Message();
    }
    ADD_FAILURE() << "accepted";
    return {};
}

// One options object is assigned again and again. Each parse replaces it as a whole, so a setting
// seen after one line cannot be left over from the line before.
TEST(ztCliOptions, CommandsAndTheirArguments) {
    TztCliOptions options = ParseCommandLine({"ls", "ftp://h/pub/"});
    EXPECT_EQ(options.Command, ccList);
    // The slash after the host only separates it from the path, so the path is relative to the
    // login folder. An absolute path has to be written with %2F, as the rmdir row further down
    // shows.
    EXPECT_EQ(options.Address.Path, "pub/");
    EXPECT_EQ(options.ListCommand, lsAuto);
    EXPECT_FALSE(options.NamesOnly);
    // Both pairs deduce to the same type, a C string with an enumerator, which the braced list
    // needs in order to be iterated.
    for (const auto& [word, choice] : {std::pair{"list", lsList}, std::pair{"mlsd", lsMlsd}}) {
        options = ParseCommandLine({"ls", "--names", "--list-command", word, "ftp://h/"});
        EXPECT_EQ(options.ListCommand, choice);
        EXPECT_TRUE(options.NamesOnly);
    }

    // An option may stand before the command, and a lone "-" is accepted as the value of -o rather
    // than read as an option. The limit shows the other way to attach a value, with an equals
    // sign.
    options = ParseCommandLine({"-o", "-", "get", "ftp://h/f", "--limit=2M"});
    EXPECT_EQ(options.Command, ccGet);
    EXPECT_TRUE(options.HasOutput);
    EXPECT_EQ(options.LocalFile, "-");
    // The suffixes are decimal: 2M is 2 * 1000000, not 2 * 1048576.
    EXPECT_EQ(options.Limit, 2000000);
    EXPECT_EQ(options.LimitTotal, 0);
    // An option that was not given stays distinguishable from one given with a number, so code
    // that uses the batch size must test for a value first.
    EXPECT_FALSE(options.BatchSize.has_value());

    options = ParseCommandLine({"get", "--limit", "10G", "--limit-total", "3M", "ftp://h/f"});
    // 10G is 10000000000, more than 32 bits can hold, so this line also guards the width of the
    // field and of the arithmetic behind the suffix.
    EXPECT_EQ(options.Limit, 10000000000);
    EXPECT_EQ(options.LimitTotal, 3000000);
    // One option name begins with the other, so the check looks for the longer name: a message
    // blaming --limit alone would not contain it.
    EXPECT_NE(UsageMessage({"get", "--limit-total", "fast", "ftp://h/f"}).find("--limit-total"),
              std::string::npos);

    // After "--" the words are operands even when they begin with a dash. Without it "-local-"
    // would be parsed as an option.
    options = ParseCommandLine({"put", "--", "-local-", "ftp://h/d/"});
    EXPECT_EQ(options.Command, ccPut);
    EXPECT_EQ(options.LocalFile, "-local-");
    // Url keeps the address as it was typed, next to the parsed form in Address.
    EXPECT_EQ(options.Url, "ftp://h/d/");

    // The flag takes no value, so the word after it must remain the local file.
    options = ParseCommandLine({"put", "-c", "local", "ftp://h/d/"});
    EXPECT_EQ(options.Command, ccPut);
    EXPECT_TRUE(options.Continue);

    // Options may be mixed in among the operands. For put the last operand is the address and
    // those before it are the files, in the order given; LocalFile repeats the first of them.
    options = ParseCommandLine({"put", "a", "-q", "b", "c", "ftp://h/d/"});
    EXPECT_EQ(options.LocalFiles, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(options.LocalFile, "a");
    EXPECT_EQ(options.Address.Path, "d/");

    // Address repeats the first entry of Addresses. Paths are percent-decoded, so b%20c becomes "b
    // c", while the star of a pattern is kept as it is.
    options = ParseCommandLine({"get", "ftp://h/a", "ftp://h/d/b%20c", "ftp://h/*.txt"});
    // This has to be fatal: the lines below index the vector up to 2, which would be out of bounds
    // if fewer addresses were parsed.
    ASSERT_EQ(options.Addresses.size(), 3U);
    EXPECT_EQ(options.Address.Path, "a");
    EXPECT_EQ(options.Addresses[1].Path, "d/b c");
    EXPECT_EQ(options.Addresses[2].Path, "*.txt");

    // Expected paths are in decoded form. The second operand of mv is a bare path and not an
    // address, yet it is decoded by the same rule: sub/b%20c becomes "sub/b c". Rows for the other
    // commands expect NewPath to stay empty.
    const struct {
        std::vector<std::string> Arguments;
        TztCliCommand Command;
        std::string Path;
        std::string NewPath;
    } management[] = {
        {{"rm", "ftp://h/a%20b"}, ccDelete, "a b", ""},
        {{"mkdir", "ftp://[::1]:2121/new/"}, ccMakeDirectory, "new/", ""},
        {{"rmdir", "ftp://h/%2Fold"}, ccRemoveDirectory, "/old", ""},
        {{"mv", "ftp://h/a", "sub/b%20c"}, ccRename, "a", "sub/b c"},
    };
    for (const auto& row : management) {
        SCOPED_TRACE(row.Arguments.front());
        options = ParseCommandLine(row.Arguments);
        EXPECT_EQ(options.Command, row.Command);
        // Takes the command back to its word, which must be the one typed. This works because each
        // row starts with the command, so a new row must not put an option first.
        EXPECT_EQ(CommandName(options.Command), row.Arguments.front());
        EXPECT_EQ(options.Address.Path, row.Path);
        EXPECT_EQ(options.NewPath, row.NewPath);
    }
    // The brackets only keep the colons of an IPv6 address apart from the port; the host is stored
    // without them.
    EXPECT_EQ(ParseCommandLine({"rm", "ftp://[::1]:2121/f"}).Address.Host, "::1");

    // With --help the command is not judged: an unknown word raises no error and Command stays at
    // ccNone.
    options = ParseCommandLine({"--help", "whatever"});
    EXPECT_TRUE(options.Help);
    EXPECT_EQ(options.Command, ccNone);
}

// A single line sets nearly everything, so it also proves that these options can be combined. An
// option added here must fit the rest: --data-ports and --data-host need --active, --client-key
// needs --client-cert and --retry-delay needs --retry. An HTTP proxy could not join them, as it is
// refused together with --active and with --ftp-proxy.
TEST(ztCliOptions, OptionsMapToSettings) {
    const TztCliOptions options = ParseCommandLine({"get",
                                                    "ftp://h/f",
                                                    "--batch-size",
                                                    "4096",
                                                    "--active",
                                                    "--epsv",
                                                    "--data-ports",
                                                    "50000-50100",
                                                    "--data-host",
                                                    "192.0.2.7",
                                                    "--follow-pasv-address",
                                                    "--tls",
                                                    "explicit",
                                                    "--clear-data",
                                                    "--ca-file",
                                                    "ca.pem",
                                                    "--client-cert",
                                                    "c.pem",
                                                    "--client-key",
                                                    "k.pem",
                                                    "-k",
                                                    "--socks5",
                                                    "u:p@127.0.0.1:1085",
                                                    "--ftp-proxy",
                                                    "userpass://pu:pp@gw:2121",
                                                    "--utf8",
                                                    "off",
                                                    "--charset",
                                                    "iso-8859-1",
                                                    "--timeout",
                                                    "7",
                                                    "--connect-timeout",
                                                    "1.5",
                                                    "--max-time",
                                                    "90",
                                                    "--speed-limit",
                                                    "1000",
                                                    "--speed-time",
                                                    "5",
                                                    "-6",
                                                    "-c",
                                                    "--retry",
                                                    "3",
                                                    "--retry-delay",
                                                    "0.25",
                                                    "-v",
                                                    "--no-netrc"});
    EXPECT_EQ(options.BatchSize, 4096);
    EXPECT_TRUE(options.Active);
    EXPECT_TRUE(options.Extended);
    // Fatal, because the next two lines read through the optional and must not run when it is
    // empty.
    ASSERT_TRUE(options.DataPorts);
    EXPECT_EQ(options.DataPorts->First, 50000);
    EXPECT_EQ(options.DataPorts->Last, 50100);
    EXPECT_EQ(options.DataHost, "192.0.2.7");
    EXPECT_TRUE(options.FollowPasvAddress);
    EXPECT_EQ(options.Tls, tcExplicit);
    // There is no separate field for --clear-data; it turns ProtectData off.
    EXPECT_EQ(options.ProtectData, false);
    EXPECT_EQ(options.CaFile, "ca.pem");
    EXPECT_EQ(options.ClientCert, "c.pem");
    EXPECT_EQ(options.ClientKey, "k.pem");
    EXPECT_TRUE(options.Insecure);
    EXPECT_EQ(options.SocksKind, pkSocks5);
    EXPECT_EQ(options.Socks.UserName, "u");
    EXPECT_EQ(options.Socks.Port, 1085);
    ASSERT_TRUE(options.FtpProxy);
    // For an FTP proxy the scheme of the value is not a protocol but the way to log in through the
    // proxy, so it is kept as text.
    EXPECT_EQ(options.FtpProxy->Scheme, "userpass");
    EXPECT_EQ(options.FtpProxy->Password, "pp");
    EXPECT_EQ(options.FtpProxy->Port, 2121);
    EXPECT_EQ(options.Utf8, ucOff);
    EXPECT_EQ(options.CharSet, "iso-8859-1");
    // Times are typed in seconds and stored in milliseconds, and fractions are allowed: 7 gives
    // 7000 and 1.5 gives 1500. The retry delay below follows the same rule, 0.25 giving 250.
    EXPECT_EQ(options.TimeOut, 7000);
    EXPECT_EQ(options.ConnectTimeOut, 1500);
    EXPECT_EQ(options.MaxTime, 90000);
    EXPECT_EQ(options.SpeedLimit, 1000);
    // Unlike the timeouts, this one is stored just as typed, so 5 stays 5. Code that compares the
    // two kinds has to convert.
    EXPECT_EQ(options.SpeedTime, 5);
    EXPECT_TRUE(options.IpV6);
    EXPECT_TRUE(options.Continue);
    EXPECT_EQ(options.Retries, 3);
    EXPECT_EQ(options.RetryDelay, 250);
    EXPECT_TRUE(options.Verbose);
    EXPECT_TRUE(options.NoNetrc);
}

TEST(ztCliOptions, HttpProxyWithAuthorization) {
    const TztCliOptions options = ParseCommandLine(
        {"ls", "ftp://h/", "--http-proxy", "http://a:b@proxy:3128", "--proxy-auth", "basic"});
    ASSERT_TRUE(options.HttpProxy);
    EXPECT_EQ(options.HttpProxy->Host, "proxy");
    EXPECT_EQ(options.HttpProxy->Port, 3128);
    EXPECT_EQ(options.HttpProxy->UserName, "a");
    EXPECT_TRUE(options.ProxyAuthBasic);
    // Both the scheme and the port may be left out of an HTTP proxy; the port is then 8080.
    EXPECT_EQ(ParseCommandLine({"ls", "ftp://h/", "--http-proxy", "p"}).HttpProxy->Port, 8080);
}

// The messages are compared in full, so rewording one in the parser means changing it here too.
// Several rows hold a password and expect stars in its place, which keeps it out of the printed
// error.
TEST(ztCliOptions, WrongCommandLinesAreUsageErrors) {
    const struct {
        std::vector<std::string> Arguments;
        const char* Message;
    } rows[] = {
        {{}, "no command given (ls, get, put, rm, mkdir, rmdir or mv)"},
        {{"fetch", "ftp://h/f"},
         "unknown command \"fetch\" (ls, get, put, rm, mkdir, rmdir or mv)"},
        {{"get"}, "get takes one or more addresses"},
        {{"put", "ftp://h/"}, "put takes local files and an address"},
        {{"put", "a", "b", "ftp://h/f"},
         "put with several files needs the address of a folder, ending in /"},
        {{"get", "ftp://h/a", "ftp://h/b", "-o", "x"},
         "-o takes one file; several addresses go into the current folder"},
        {{"get", "ftp://h/a", "ftp://h/d/"}, "get needs the address of a file, not of a folder"},
        {{"get", "-r", "ftp://h/d/", "a", "b"},
         "get -r takes an address and, if wanted, a local folder"},
        {{"put", "-r", "a", "b", "ftp://h/d/"}, "put -r takes a local folder and an address"},
        {{"get", "-r", "ftp://h/"},
         "get -r of the login folder needs a local folder (\".\" for this one)"},
        {{"ls", "-r", "ftp://h/d/"}, "-r and -j belong to get and put"},
        {{"rm", "-j", "2", "ftp://h/f"}, "-r and -j belong to get and put"},
        {{"get", "--newer", "ftp://h/f"}, "--newer, --delete and --dry-run need -r"},
        {{"put", "--delete", "f", "ftp://h/"}, "--newer, --delete and --dry-run need -r"},
        {{"get", "-r", "-o", "x", "ftp://h/d/"},
         "-o cannot be used with -r: the tree goes into a folder"},
        {{"get", "-j", "0", "ftp://h/f"}, "-j: \"0\" is not a number from 1 to 64"},
        {{"get", "--max-entries", "10", "ftp://h/f"}, "--max-entries and --max-folders need -r"},
        {{"get", "-r", "--max-folders", "0", "ftp://h/d/"},
         "--max-folders: \"0\" is not a number from 1 to 2147483647"},
        {{"get", "ftp://u:secret@h/a", "ftp://v:secret@h/b"},
         "get takes addresses on one server with one login: ftp://v:***@h/b is on another"},
        {{"get", "ftp://h/a", "ftp://h:2121/b"},
         "get takes addresses on one server with one login: ftp://h:2121/b is on another"},
        {{"rm", "ftp://h/a", "ftp://h/b"}, "rm takes one address"},
        {{"mv", "ftp://h/a"}, "mv takes an address and a new path"},
        {{"rm", "ftp://h/dir/"}, "rm needs the address of a file, not of a folder"},
        {{"mkdir", "ftp://h/"}, "mkdir needs a path in the address"},
        {{"rmdir", "ftp://h//"}, "rmdir needs a path in the address"},
        {{"mv", "ftp://h/", "b"}, "mv needs a path in the address"},
        {{"mv", "ftp://h/a", ""}, "mv needs a new path"},
        {{"mv", "ftp://h/a", "b%0D%0ADELE%20c"}, "the new path holds a control character"},
        {{"rm", "ftp://h/a", "-c"}, "--continue belongs to get and put"},
        {{"ls", "ftp://h/", "--bogus"}, "unknown option --bogus"},
        {{"ls", "ftp://h/", "--limit"}, "--limit needs a value"},
        {{"ls", "ftp://h/", "--active=yes"}, "--active takes no value"},
        {{"get", "ftp://h/dir/"}, "get needs the address of a file, not of a folder"},
        {{"ls", "ftp://h/", "-o", "x"}, "-o belongs to get"},
        {{"put", "f", "ftp://h/", "-o", "x"}, "-o belongs to get"},
        {{"ls", "ftp://h/", "-c"}, "--continue belongs to get and put"},
        {{"get", "ftp://h/f", "--names"}, "--names, --json and --list-command belong to ls"},
        {{"get", "ftp://h/f", "--json"}, "--names, --json and --list-command belong to ls"},
        {{"put", "f", "ftp://h/", "--list-command", "list"},
         "--names, --json and --list-command belong to ls"},
        {{"ls", "ftp://h/", "--names", "--json"}, "--names and --json cannot be used together"},
        {{"ls", "ftp://h/", "--list-command", "nlst"},
         "--list-command: \"nlst\" is not list or mlsd"},
        {{"get", "ftp://h/f", "-c", "-o", "-"}, "--continue needs a file, not standard output"},
        {{"ls", "ftp://h/", "--data-ports", "1-2"}, "--data-ports and --data-host need --active"},
        {{"ls", "ftp://h/", "--insecure"}, "the TLS options need --tls or an ftps:// address"},
        {{"ls", "ftps://h/", "--tls", "explicit"},
         "an ftps:// address is implicit TLS; --tls cannot ask for another mode"},
        {{"ls", "ftp://h/", "--tls", "yes"}, "--tls: \"yes\" is not explicit, implicit or auto"},
        {{"ls", "ftp://h/", "--utf8", "maybe"}, "--utf8: \"maybe\" is not auto, on or off"},
        {{"ls", "ftp://h/", "--proxy-auth", "ntlm"}, "--proxy-auth: \"ntlm\" is not basic or auto"},
        {{"ls", "ftp://h/", "--socks4", "a:1", "--socks5", "b:2"},
         "only one of --socks4, --socks4a and --socks5 can be given"},
        {{"ls", "ftp://h/", "--http-proxy", "p:1", "--active"},
         "--active cannot be used with --http-proxy: a tunnel carries passive data connections "
         "only"},
        {{"ls", "ftp://h/", "--http-proxy", "https://p:1"},
         "--http-proxy: write the proxy as http://[user:pass@]host:port"},
        {{"ls", "ftp://h/", "--ftp-proxy", "gw:21"},
         "--ftp-proxy: write the proxy as TYPE://[user:pass@]host:port with TYPE one of usersite, "
         "site, open, userpass, transparent, account"},
        {{"ls", "ftp://h/", "-v", "-q"}, "--verbose and --quiet cannot be used together"},
        {{"ls", "ftp://h/", "--socks5", "u:secret@:1"}, "--socks5: \"u:****@:1\" names no host"},
        {{"ls", "ftp://h/", "--client-key", "k"}, "--client-key needs --client-cert"},
        {{"ls", "ftp://h/", "--speed-time", "0"},
         "--speed-time: \"0\" is not a number from 1 to 86400"},
        {{"ls", "ftp://h/", "--retry", "2"}, "--retry and --retry-delay belong to get and put"},
        {{"get", "ftp://h/f", "--retry-delay", "2"}, "--retry-delay needs --retry"},
        {{"get", "ftp://h/f", "--retry", "-1"}, "--retry: \"-1\" is not a number from 0 to 1000"},
    };
    // Errors about a value quote the spelling that was typed, as in "-j: ...", while errors about
    // a combination use one fixed spelling: -c is reported as --continue.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        EXPECT_EQ(UsageMessage(row.Arguments), row.Message);
    }
}

// The proxy settings the environment AVariables gives "ls ftp://ftp.example.com/" with
// AArguments before its command.
TztCliOptions WithEnvironment(const std::map<std::string, std::string>& AVariables,
                              std::vector<std::string> AArguments = {}) {
    // The command goes to the end, so the extra words must be options with their values; an
    // operand among them would be read as the command.
    AArguments.insert(AArguments.end(), {"ls", "ftp://ftp.example.com/"});
    return ParseCommandLine(AArguments, [&](const std::string& AName) {
        const auto found = AVariables.find(AName);
        // A variable that is present but empty yields an empty string, not nullopt. The row "empty
        // counts as unset" depends on that difference, because it is the parser that has to skip
        // the empty value.
        return found != AVariables.end() ? std::optional(found->second) : std::nullopt;
    });
}

// The host is ftp.example.com throughout, and the no_proxy rows depend on it. "example.COM" and
// ".example.com" both cover it, regardless of case and of the blank after a comma. "ample.com"
// does not, although the host ends in those letters, because a match has to begin at a dot.
TEST(ztCliOptions, ProxiesComeFromTheEnvironment) {
    // A row without a port shows the default: 1080 for SOCKS and 8080 for HTTP. Credentials are
    // percent-decoded, so p%40ss is the password "p@ss".
    const struct {
        const char* Name;
        std::map<std::string, std::string> Variables;
        TztCliProxyKind Socks;  // pkNone: an HTTP proxy, or none when Host is empty
        const char* Host;
        int Port;
        const char* UserName;
        const char* Password;
    } rows[] = {
        {"socks5 with credentials",
         {{"all_proxy", "socks5://u:p%40ss@gw:1081"}},
         pkSocks5,
         "gw",
         1081,
         "u",
         "p@ss"},
        {"socks5h", {{"ALL_PROXY", "socks5h://gw"}}, pkSocks5, "gw", 1080, "", ""},
        {"socks4a", {{"all_proxy", "socks4a://gw:9"}}, pkSocks4a, "gw", 9, "", ""},
        {"socks4", {{"all_proxy", "socks4://[::1]:9"}}, pkSocks4, "::1", 9, "", ""},
        {"http", {{"ftp_proxy", "http://u:p@squid:3128/"}}, pkNone, "squid", 3128, "u", "p"},
        {"no scheme is http", {{"FTP_PROXY", "squid"}}, pkNone, "squid", 8080, "", ""},
        {"ftp_proxy before all_proxy",
         {{"ftp_proxy", "http://squid:1"}, {"all_proxy", "socks5://gw:2"}},
         pkNone,
         "squid",
         1,
         "",
         ""},
        {"lower case before upper",
         {{"all_proxy", "socks5://a:1"}, {"ALL_PROXY", "socks5://b:2"}},
         pkSocks5,
         "a",
         1,
         "",
         ""},
        {"empty counts as unset",
         {{"ftp_proxy", ""}, {"all_proxy", "socks4://gw:2"}},
         pkSocks4,
         "gw",
         2,
         "",
         ""},
        {"no_proxy names the domain",
         {{"all_proxy", "socks5://gw"}, {"no_proxy", "x, example.COM"}},
         pkNone,
         "",
         0,
         "",
         ""},
        {"no_proxy with a dot",
         {{"all_proxy", "socks5://gw"}, {"NO_PROXY", ".example.com"}},
         pkNone,
         "",
         0,
         "",
         ""},
        {"no_proxy star", {{"all_proxy", "socks5://gw"}, {"no_proxy", "*"}}, pkNone, "", 0, "", ""},
        {"no_proxy names another host",
         {{"all_proxy", "socks5://gw"}, {"no_proxy", "ample.com,*.example.com.org,localhost"}},
         pkSocks5,
         "gw",
         1080,
         "",
         ""},
        {"nothing set", {}, pkNone, "", 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztCliOptions options = WithEnvironment(row.Variables);
        EXPECT_EQ(options.SocksKind, row.Socks);
        // A row describes at most one proxy. With pkNone, a host means that an HTTP proxy is
        // expected, and an empty host means none at all.
        EXPECT_EQ(options.HttpProxy.has_value(), row.Socks == pkNone && *row.Host != '\0');
        // Takes whichever endpoint was set, so the same four checks serve both kinds. When there
        // is no proxy this is the untouched SOCKS endpoint, whose host is empty and whose port is
        // 0, just as those rows expect.
        const TztEndpoint proxy = options.HttpProxy ? *options.HttpProxy : options.Socks;
        EXPECT_EQ(proxy.Host, row.Host);
        EXPECT_EQ(proxy.Port, row.Port);
        EXPECT_EQ(proxy.UserName, row.UserName);
        EXPECT_EQ(proxy.Password, row.Password);
        EXPECT_FALSE(options.FtpProxy.has_value());
    }
    // lftp's ftp:// proxy is an FTP proxy that takes USER user@host.
    const TztCliOptions ftp = WithEnvironment({{"ftp_proxy", "ftp://u:p@gw"}});
    // Fatal, since the lines below read through the optional.
    ASSERT_TRUE(ftp.FtpProxy.has_value());
    EXPECT_EQ(ftp.FtpProxy->Scheme, "usersite");
    EXPECT_EQ(ftp.FtpProxy->Host, "gw");
    // No port was written in the variable, so this is the default of an FTP proxy, which differs
    // from the defaults of the other two kinds.
    EXPECT_EQ(ftp.FtpProxy->Port, 21);
    EXPECT_EQ(ftp.FtpProxy->UserName, "u");
    EXPECT_EQ(ftp.FtpProxy->Password, "p");
    EXPECT_EQ(ftp.SocksKind, pkNone);
    EXPECT_FALSE(ftp.HttpProxy.has_value());
}

// Both variables are set for each of the three lines. A proxy option of one kind must silence the
// variables of the other kinds as well, otherwise two proxies would be active at once.
TEST(ztCliOptions, ProxyOptionsWinOverTheEnvironment) {
    const std::map<std::string, std::string> variables = {{"all_proxy", "socks5://gw:2"},
                                                          {"ftp_proxy", "http://squid:1"}};
    TztCliOptions options = WithEnvironment(variables, {"--socks4", "other:3"});
    EXPECT_EQ(options.SocksKind, pkSocks4);
    EXPECT_EQ(options.Socks.Host, "other");
    EXPECT_FALSE(options.HttpProxy.has_value());
    // The FTP proxy option fills neither of the two fields checked here, so a value in them could
    // only have come from the variables.
    options = WithEnvironment(variables, {"--ftp-proxy", "site://fp:21"});
    EXPECT_EQ(options.SocksKind, pkNone);
    EXPECT_FALSE(options.HttpProxy.has_value());
    options = WithEnvironment(variables, {"--http-proxy", "h:4"});
    EXPECT_EQ(options.HttpProxy->Host, "h");
    EXPECT_EQ(options.SocksKind, pkNone);
    // Without a lookup the environment is not read.
    EXPECT_FALSE(ParseCommandLine({"ls", "ftp://h/"}).HttpProxy.has_value());
}

// The error names the variable in the case in which it was set, FTP_PROXY or ftp_proxy, so that
// the user can find it. A proxy taken from a variable is also held to the rules on combinations:
// the last row is refused for --active just as --http-proxy would be, but with the variable named
// as the source.
TEST(ztCliOptions, UnusableProxyVariablesAreUsageErrors) {
    const struct {
        std::map<std::string, std::string> Variables;
        std::vector<std::string> Arguments;
        const char* Message;
    } rows[] = {
        {{{"all_proxy", "https://u:secret@p:1"}},
         {},
         "all_proxy: the proxy's scheme \"https\" is not socks5, socks5h, socks4a, socks4, "
         "http or ftp"},
        {{{"FTP_PROXY", "http://u:secret@:1"}},
         {},
         "FTP_PROXY: \"http://u:****@:1\" names no host"},
        {{{"ftp_proxy", "socks5://u:secret@gw:99999"}},
         {},
         "ftp_proxy port: \"99999\" is not a number from 1 to 65535"},
        {{{"ftp_proxy", "http://squid:1"}},
         {"--active"},
         "--active cannot be used with the HTTP proxy of ftp_proxy: a tunnel carries passive "
         "data connections only"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        // UsageMessage cannot be used here because it parses without a lookup, so the same check
        // of exception and exit code is written out again.
        try {
            (void)WithEnvironment(row.Variables, row.Arguments);
            ADD_FAILURE() << "accepted";
        } catch (const EztCliError& e) {
            EXPECT_EQ(e.ExitCode(), ecUsage);
            EXPECT_EQ(e.Message(), row.Message);
        }
    }
}

// Reads the whole manual into a string. A file that cannot be opened gives an empty string and no
// error here, so callers must assert that the result is not empty before they search it.
std::string Manual() {
    const char* source = std::getenv("RATEWELL_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    // EXPECT_NE does not stop the function, so a null pointer can still arrive here. Building a
    // std::string from it would be undefined, hence the fallback to the current folder.
    std::ifstream file(std::string(source != nullptr ? source : ".") + "/docs/CLI.md");
    return {std::istreambuf_iterator<char>(file), {}};
}

// The manual names each option in backticks, alone or with its value or its other spelling.
TEST(ztCliOptions, HelpAndManualNameEveryOption) {
    const std::string manual = Manual();
    ASSERT_FALSE(manual.empty());
    const std::string help = HelpText();
    // The names come from the parser's own list, so a new option fails this test until both the
    // help and the manual mention it.
    for (const std::string& option : OptionNames()) {
        SCOPED_TRACE(option);
        // The character after the name is part of the pattern so that a longer name does not
        // count: "--retry-delay" must not pass for "--retry", nor "--socks4a" for "--socks4". The
        // name goes into the pattern unescaped, which works as long as names consist of letters,
        // digits and dashes.
        const std::regex named("(^|[\\s,|])" + option + "[\\s,=|]");
        EXPECT_TRUE(std::regex_search(help, named));
        // In the manual the opening backtick has to stand directly before the name. A spelling
        // that comes second therefore needs backticks of its own.
        EXPECT_TRUE(std::regex_search(manual, std::regex("`" + option + "[` ,=]")));
    }
}

// Every form of a command has its usage line and its heading in the help, and the manual
// describes it.
TEST(ztCliOptions, HelpAndManualNameEveryCommand) {
    const std::string manual = Manual();
    ASSERT_FALSE(manual.empty());
    const std::string help = HelpText();
    for (const TztCliCommandForm& form : CommandForms()) {
        SCOPED_TRACE(form.Written());
        // The optional group lets several commands share one usage line, separated by bars: a form
        // may stand first, or after others as in "a|b|form". The blank or bar at the end keeps a
        // command from matching the start of a longer word.
        const std::regex usage("ratewell-ftp \\[options\\] ([a-z|]+\\|)?" + form.Written() +
                               "[ |]");
        EXPECT_TRUE(std::regex_search(help, usage));
        const std::string term = form.HelpTerm;  // a heading of its own, or shared
        // A heading of its own starts a line after two blanks. A shared one is accepted only as
        // the last term of its line, after a comma and directly before the line break.
        EXPECT_TRUE(help.find("\n  " + term) != std::string::npos ||
                    help.find(", " + term + "\n") != std::string::npos);
        // The blank after the form means that the manual has to show it with something following
        // inside the same backticks, not as a bare word.
        EXPECT_NE(manual.find("`" + form.Written() + " "), std::string::npos);
    }
}

// This list is written by hand and not taken from OptionNames(), so an option that vanishes from
// the parser's list is still looked for here. It also covers the proxy variables and the operands
// of the management commands, which are not options.
TEST(ztCliOptions, HelpListsEveryOptionAndExitCode) {
    const std::string help = HelpText();
    for (const char* option : {"--limit",
                               "--batch-size",
                               "--active",
                               "--data-ports",
                               "--data-host",
                               "--tls",
                               "--protect-data",
                               "--ca-file",
                               "--client-cert",
                               "--insecure",
                               "--socks4",
                               "--socks4a",
                               "--socks5",
                               "--http-proxy",
                               "--proxy-auth",
                               "--ftp-proxy",
                               "--utf8",
                               "--charset",
                               "--timeout",
                               "--connect-timeout",
                               "--ipv6",
                               "--continue",
                               "--verbose",
                               "--quiet",
                               "--help",
                               "--version",
                               "--follow-pasv-address",
                               "--max-time",
                               "--speed-limit",
                               "--speed-time",
                               "--recursive",
                               "--newer",
                               "--delete",
                               "--dry-run",
                               "--jobs",
                               "--retry",
                               "--retry-delay",
                               "--epsv",
                               "--json",
                               "ftp_proxy",
                               "all_proxy",
                               "no_proxy",
                               "--json",
                               "ftp_proxy",
                               "all_proxy",
                               "no_proxy",
                               "rm URL",
                               "mkdir URL",
                               "rmdir URL",
                               "mv URL NEWPATH"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(help.find(option), std::string::npos);
    }
    // Walks the numbers from the first code to the last, so a code added between them needs its
    // line in the help, while one added after ecTimeLimit is reached only if this bound is moved.
    for (int code = ecSuccess; code <= ecTimeLimit; ++code) {
        SCOPED_TRACE(code);
        // The codes form a column two characters wide: a single digit is followed by two blanks
        // and a number of two digits by one. The blanks also stop code 1 from matching the line of
        // code 10.
        EXPECT_NE(help.find("\n  " + std::to_string(code) + (code < 10 ? "  " : " ")),
                  std::string::npos);
    }
}

}  // namespace

namespace {

// With -r the address always means a folder, so "pub/data" gains a slash at its end. If get is
// given no local folder, the last part of the path names it, here "data". The path of the login
// folder stays empty instead of becoming "/", which would be the root of the server, and as it
// offers no name the local folder must be given.
TEST(ztCliOptions, TreesNameAFolderOnEachSide) {
    const struct {
        std::vector<std::string> Arguments;
        const char* Path;
        const char* LocalFolder;
    } rows[] = {
        {{"get", "-r", "ftp://h/pub/data/", "here"}, "pub/data/", "here"},
        {{"get", "-r", "ftp://h/pub/data"}, "pub/data/", "data"},
        {{"get", "--recursive", "ftp://h/", "."}, "", "."},
        {{"put", "-r", "-j", "4", "local", "ftp://h/in"}, "in/", "local"},
    };
    for (const auto& row : rows) {
        // These rows have no name or message to identify them, so the words of the line itself are
        // printed on failure.
        SCOPED_TRACE(testing::PrintToString(row.Arguments));
        const TztCliOptions options = ParseCommandLine(row.Arguments);
        EXPECT_TRUE(options.Recursive);
        EXPECT_EQ(options.Address.Path, row.Path);
        EXPECT_EQ(options.LocalFolder, row.LocalFolder);
    }
    EXPECT_EQ(ParseCommandLine({"put", "-r", "-j", "4", "l", "ftp://h/"}).Jobs, 4);
    const TztCliOptions bounded =
        ParseCommandLine({"get", "-r", "--max-entries", "500", "--max-folders=20", "ftp://h/d/"});
    EXPECT_EQ(bounded.MaxEntries, 500);
    EXPECT_EQ(bounded.MaxFolders, 20);
}

}  // namespace

namespace {

// A line with two faults reports the one checked first: words, then the address, then the
// combinations in a fixed order. Each row holds two faults that can meet, the first named.
TEST(ztCliOptions, TheFirstFaultOfALineIsTheOneReported) {
    // The order is finer than words, address, combinations. For mv, a control character in the new
    // path is reported before a missing path in the address, but an empty new path only after it.
    // For get, addresses on different servers are reported before one that names a folder. The
    // last three rows hold a single fault each; "-o=x" shows that a short option does not take its
    // value after an equals sign.
    const struct {
        std::vector<std::string> Arguments;
        const char* Message;
    } rows[] = {
        {{"--help", "--bogus"}, "unknown option --bogus"},
        {{"ls", "--tls", "yes", "--utf8", "maybe", "ftp://h/"},
         "--tls: \"yes\" is not explicit, implicit or auto"},
        {{"ls", "-o", "x", "ftp://h/a", "ftp://h/b"}, "ls takes one address"},
        {{"get", "ftp://h/d/", "ftp://h:2121/b"},
         "get takes addresses on one server with one login: ftp://h:2121/b is on another"},
        {{"rm", "-c", "ftp://h/d/"}, "rm needs the address of a file, not of a folder"},
        {{"mv", "ftp://h/", "b%0D"}, "the new path holds a control character"},
        {{"mv", "ftp://h/", ""}, "mv needs a path in the address"},
        {{"ls", "ftp://h/", "--active", "--http-proxy", "p:1", "--ftp-proxy", "site://g:21"},
         "--active cannot be used with --http-proxy: a tunnel carries passive data connections "
         "only"},
        {{"ls", "ftp://h/", "--data-host", "x", "--http-proxy", "p:1", "--ftp-proxy",
          "site://g:21"},
         "--data-ports and --data-host need --active"},
        {{"ls", "ftp://h/", "-v", "-q", "--http-proxy", "p:1", "--ftp-proxy", "site://g:21"},
         "--http-proxy and --ftp-proxy cannot be used together"},
        {{"get", "ftp://h/f", "-v", "-q", "-c", "-o", "-"},
         "--verbose and --quiet cannot be used together"},
        {{"get", "ftp://h/a", "ftp://h/b", "-c", "-o", "-"},
         "--continue needs a file, not standard output"},
        {{"ls", "ftp://h/", "-o", "x", "-c"}, "-o belongs to get"},
        {{"get", "ftp://h/a", "ftp://h/b", "-o", "x", "--retry-delay", "1", "--names",
          "--client-key", "k"},
         "-o takes one file; several addresses go into the current folder"},
        {{"ls", "ftp://h/", "-c", "--retry", "1"}, "--continue belongs to get and put"},
        {{"ls", "ftp://h/", "--retry-delay", "1"},
         "--retry and --retry-delay belong to get and put"},
        {{"get", "ftp://h/f", "--retry-delay", "1", "--json"}, "--retry-delay needs --retry"},
        {{"rm", "ftp://h/f", "--json", "-j", "2"},
         "--names, --json and --list-command belong to ls"},
        {{"ls", "ftp://h/", "-j", "2", "--newer"}, "-r and -j belong to get and put"},
        {{"get", "ftp://h/f", "--newer", "--max-entries", "5"},
         "--newer, --delete and --dry-run need -r"},
        {{"ls", "ftp://h/", "--max-entries", "5", "--names", "--json"},
         "--max-entries and --max-folders need -r"},
        {{"get", "-r", "ftp://h/d/", "-o", "x", "--client-key", "k"},
         "-o cannot be used with -r: the tree goes into a folder"},
        {{"ls", "ftp://h/", "--names", "--json", "--client-key", "k"},
         "--names and --json cannot be used together"},
        {{"ls", "ftp://h/", "--client-key", "k", "--ca-file", "c"},
         "--client-key needs --client-cert"},
        {{"ls", "ftp://h/", "--clear-data"}, "the TLS options need --tls or an ftps:// address"},
        {{"get", "ftp://h/f", "--jobs", "0"}, "--jobs: \"0\" is not a number from 1 to 64"},
        {{"get", "ftp://h/f", "-o=x"}, "unknown option -o=x"},
    };
    // Moving a check in the parser changes which message wins, and the row that fails then names
    // the pair whose order was swapped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        EXPECT_EQ(UsageMessage(row.Arguments), row.Message);
    }
}

// The combinations are judged on what the options set, not on which were written: an option
// that leaves its setting as it was is no fault.
TEST(ztCliOptions, OptionsThatChangeNothingAreNoFault) {
    // One job, no retries and empty strings are the values these settings have anyway, so the
    // rules that would refuse the options elsewhere do not apply. The later rows are harmless for
    // other reasons: --help leaves the command unjudged, --continue has a real file to work with,
    // and "--tls implicit" agrees with the ftps address, which also permits -k.
    const std::vector<std::string> lines[] = {
        {"ls", "ftp://h/", "-j", "1"},
        {"rm", "ftp://h/f", "--retry", "0"},
        {"ls", "ftp://h/", "--ca-file", ""},
        {"ls", "ftp://h/", "--client-cert", ""},
        {"ls", "ftp://h/", "--data-host", ""},
        {"ls", "ftp://h/", "--client-key", ""},
        {"get", "-r", "ftp://h/d/", "-j", "1"},
        {"--help", "fetch"},
        {"get", "ftp://h/f", "-c", "--output=x"},
        {"ls", "ftps://h/", "--tls", "implicit", "-k"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        // Only acceptance is tested here; the resulting settings are not looked at.
        EXPECT_NO_THROW((void)ParseCommandLine(line));
    }
}

// Each other spelling of an option sets what the option sets.
TEST(ztCliOptions, EverySpellingOfAnOptionSetsTheSame) {
    const struct {
        std::vector<std::string> Spellings;
        const char* Value;              // nullptr: the option takes none
        std::vector<std::string> Line;  // the option goes after the command
        std::function<bool(const TztCliOptions&)> Set;
    } rows[] = {
        {{"-h", "--help"},
         nullptr,
         {"ls", "ftp://h/"},
         [](const TztCliOptions& o) {
             return o.Help;
         }},
        {{"-o", "--output"},
         "x",
         {"get", "ftp://h/f"},
         [](const TztCliOptions& o) {
             return o.HasOutput && o.LocalFile == "x";
         }},
        {{"-c", "--continue"},
         nullptr,
         {"get", "ftp://h/f"},
         [](const TztCliOptions& o) {
             return o.Continue;
         }},
        {{"-r", "--recursive"},
         nullptr,
         {"get", "ftp://h/d"},
         [](const TztCliOptions& o) {
             // Checks the effect along with the flag: the local folder is taken from the address
             // only when a tree is fetched.
             return o.Recursive && o.LocalFolder == "d";
         }},
        {{"-j", "--jobs"},
         "3",
         {"get", "ftp://h/f"},
         [](const TztCliOptions& o) {
             return o.Jobs == 3;
         }},
        {{"-k", "--insecure"},
         nullptr,
         {"ls", "ftps://h/"},
         [](const TztCliOptions& o) {
             return o.Insecure;
         }},
        {{"-6", "--ipv6"},
         nullptr,
         {"ls", "ftp://h/"},
         [](const TztCliOptions& o) {
             return o.IpV6;
         }},
        {{"-v", "--verbose"},
         nullptr,
         {"ls", "ftp://h/"},
         [](const TztCliOptions& o) {
             return o.Verbose;
         }},
        {{"-q", "--quiet"},
         nullptr,
         {"ls", "ftp://h/"},
         [](const TztCliOptions& o) {
             return o.Quiet;
         }},
    };
    for (const auto& row : rows) {
        // The condition must be false before the option is added. Otherwise a setting that is on
        // by default would make the checks below pass without proving anything.
        EXPECT_FALSE(row.Set(ParseCommandLine(row.Line))) << row.Spellings.front();
        for (const std::string& spelling : row.Spellings) {
            SCOPED_TRACE(spelling);
            // A fresh copy for each spelling, so that the words inserted for one do not remain in
            // the line of the next.
            std::vector<std::string> line = row.Line;
            if (row.Value != nullptr) {
                line.insert(line.begin() + 1, row.Value);
            }
            line.insert(line.begin() + 1, spelling);
            EXPECT_TRUE(row.Set(ParseCommandLine(line)));
        }
    }
}

}  // namespace

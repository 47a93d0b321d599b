// ztCliOptions: the command line of ratewell-ftp: the table of its options (every spelling,
// the value, the help line, the setting it makes), the rules that combine them with each other
// and with the commands (ztCliCommands), the proxy from the environment, and the help text
// generated from both tables.
#pragma once

#include "cli/ztCliSettings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum TztFtpProxyType : std::uint8_t;

/// The value of the environment variable named AName, or none when it is not set.
using TztEnvironmentLookup = std::function<std::optional<std::string>(const std::string& AName)>;

/// The process's own environment.
std::optional<std::string> ProcessEnvironment(const std::string& AName);

/// Parses the arguments after the program name. Without a proxy option, the proxy comes from
/// AEnvironment as curl and lftp read it (ApplyProxyEnvironment). Throws a usage error
/// (EztCliError, ecUsage) with one line saying what is wrong.
TztCliOptions ParseCommandLine(const std::vector<std::string>& AArguments,
                               const TztEnvironmentLookup& AEnvironment = {});

/// Sets the proxy of AOptions from ftp_proxy, else all_proxy (either also in upper case; an
/// empty value counts as unset): socks5:// (or socks5h://), socks4a://, socks4://, http://
/// (also without a scheme) or ftp:// (lftp's FTP proxy: usersite) with an optional
/// user:password@, unless
/// no_proxy (or NO_PROXY) names AOptions' host: "*", or a comma list of hosts and domains
/// (".example.com" and "example.com" both match "ftp.example.com"). Nothing when AOptions
/// already has a proxy from an option. A usage error naming the variable for a value it cannot
/// use; the value is never shown with its password.
void ApplyProxyEnvironment(TztCliOptions& AOptions, const TztEnvironmentLookup& AEnvironment);

/// AName is one of the FTP proxy types --ftp-proxy accepts (usersite, site, open, userpass,
/// transparent, account).
bool IsFtpProxyTypeName(const std::string& AName);

/// The kind of FTP proxy --ftp-proxy's scheme AName names: "usersite", "site", "open",
/// "userpass", "transparent", else an account proxy.
TztFtpProxyType FtpProxyTypeOf(const std::string& AName);

/// Every option the command line takes, as it is written ("--limit", "-o").
std::vector<std::string> OptionNames();

std::string HelpText();
std::string VersionText();

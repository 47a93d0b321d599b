// ztCliUrl: the FTP address of a ratewell-ftp command, ftp://[user[:password]@]host[:port]/path
// or ftps:// for implicit TLS, split and percent-decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TztFtpUrl {
    bool ImplicitTls = false;  ///< ftps://
    bool HasUserName = false;
    bool HasPassword = false;  ///< a ":" after the user name, also before an empty password
    std::string UserName;
    std::string Password;
    std::string Host;  ///< an IPv6 address without its brackets
    std::int32_t Port = 0;
    /// The path relative to the login directory: the URL's path without its first "/", so
    /// "ftp://h/a/b" names "a/b" and "ftp://h/%2Fa" the absolute "/a". "?" and "#" are part of
    /// FTP names, not a query or a fragment.
    std::string Path;

    /// The path names a directory: empty, or ending in "/".
    bool NamesDirectory() const { return Path.empty() || Path.back() == '/'; }
};

/// Throws a usage error for another scheme, a missing host, a port that is not 1 to 65535 and
/// control characters (decoded line breaks would end an FTP command early).
TztFtpUrl ParseFtpUrl(std::string_view AText);

/// AUrl with its password replaced by "***", for messages.
std::string UrlWithoutPassword(std::string_view AUrl);

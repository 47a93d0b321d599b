#include "cli/ztCliUrl.h"

#include <ratewell/rtl/ztText.h>
#include "cli/ztCliValues.h"

namespace {

constexpr int FtpsPort = 990;

// The authority of a URL: the text between "://" and the first "/" after it.
std::string_view Authority(std::string_view AUrl) {
    const std::size_t start = AUrl.find("://");
    if (start == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = AUrl.substr(start + 3);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

TztFtpUrl ParseFtpUrl(std::string_view AText) {
    const std::string text(AText);
    const std::size_t separator = text.find("://");
    const std::string scheme =
        separator == std::string::npos ? std::string() : LowerCase(text.substr(0, separator));
    if (scheme != "ftp" && scheme != "ftps") {
        RaiseUsageError("\"" + UrlWithoutPassword(AText) +
                        "\" is not an ftp:// or ftps:// address");
    }
    // The pack's URL parser is not used here: it ends the credentials at the first "@", takes
    // "?" and "#" as a query and a fragment and reads a malformed port as the default one; in
    // an FTP address a password may hold "@", names may hold "?" and "#", and a wrong port is
    // an error.
    const std::string_view all = Authority(text);
    const TztEndpoint authority = ParseEndpoint(all, 0, "the address");
    TztFtpUrl url;
    url.ImplicitTls = scheme == "ftps";
    const std::size_t at = all.rfind('@');
    const std::string_view credentials =
        at == std::string_view::npos ? std::string_view() : all.substr(0, at);
    url.HasUserName = !authority.UserName.empty();
    url.HasPassword = credentials.find(':') != std::string_view::npos;
    url.UserName = authority.UserName;
    url.Password = authority.Password;
    url.Host = authority.Host;
    url.Port = authority.Port != 0 ? authority.Port : (url.ImplicitTls ? FtpsPort : 21);

    std::string path = text.substr(separator + 3 + all.size());
    if (!path.empty() && path.front() == '/') {
        path.erase(0, 1);
    }
    url.Path = DecodeUrlPart(path, "path");
    return url;
}

std::string UrlWithoutPassword(std::string_view AUrl) {
    const std::string_view authority = Authority(AUrl);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(AUrl);
    }
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(AUrl);
    }
    const std::size_t start = AUrl.find("://") + 3;
    return std::string(AUrl.substr(0, start + colon + 1)) + "***" +
           std::string(AUrl.substr(start + at));
}

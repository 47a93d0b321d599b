#include <ratewell/proxy/ztUriUtils.h>

#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztText.h>

#include <algorithm>

namespace {

// "?", "/", "&" and "=" are left out, so a path and its query can be encoded in one call and keep
// their separators.
constexpr std::string_view UrlUnsafeChars = " <>\"#%{}|\\^~[]`";

int DecimalOrZero(std::string_view AText) {
    // TryStrToInt alone would also take blanks, a sign or hexadecimal: "$50" would become port 80.
    // Digits too large for 32 bits give 0 as well.
    const bool digits = !AText.empty() && std::all_of(AText.begin(), AText.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    return digits ? TryStrToInt(AText).value_or(0) : 0;
}

}  // namespace

TztUrlEncoder::TztUrlEncoder() {
    SetUnsafeChars(std::string(UrlUnsafeChars));
    // "%" is itself in the unsafe set; without this, "%20" in a URL would become "%2520".
    SetKeepEscapes(true);
}

std::string TztUrlEncoder::Encode(std::string_view AText, std::string_view ACharSet) const {
    std::string result = TztPercentEncoder::Encode(AText, ACharSet);
    if (!AText.empty() && result.empty()) {
        for (const char c : Trim(AText)) {
            if (c == ' ') {
                result += "%20";
            } else {
                result += c;
            }
        }
    }
    return result;
}

std::string TztUrlEncoder::UrlEncode(std::string_view AText, std::string_view ACharSet) {
    const TztUrlEncoder encoder;
    return encoder.Encode(AText, ACharSet);
}

TztUrlParser::TztUrlParser(std::string ACharSet) : FCharSet(std::move(ACharSet)) {}

// Copies field by field, so a field added to the class has to be added here and in Clear.
void TztUrlParser::Assign(const TztUrlParser& ASource) {
    FScheme = ASource.FScheme;
    FPath = ASource.FPath;
    FUser = ASource.FUser;
    FQuery = ASource.FQuery;
    FHost = ASource.FHost;
    FPassword = ASource.FPassword;
    FPort = ASource.FPort;
    FFragment = ASource.FFragment;
}

// The parts are cut off one after another: fragment, query, scheme, path, user part, port;
// what remains is the host.
void TztUrlParser::Parse(std::string_view AUrl) {
    Clear();
    std::string text;
    for (const char c : Trim(AUrl)) {
        if (c != '\t' && c != '\r' && c != '\n') {
            text += c;
        }
    }
    if (const std::size_t hash = text.find('#'); hash != std::string::npos) {
        FFragment = text.substr(hash);
        text.erase(hash);
    }
    if (const std::size_t question = text.find('?'); question != std::string::npos) {
        FQuery = text.substr(question);
        text.erase(question);
    }
    if (const std::size_t separator = text.find("://"); separator != std::string::npos) {
        FScheme = LowerCase(std::string_view(text).substr(0, separator));
        text.erase(0, separator + 3);
    } else if (text.size() > 6 && SameText(std::string_view(text).substr(0, 7), "mailto:")) {
        FScheme = "mailto";
        text.erase(0, 7);
    }
    if (std::size_t slash = text.find('/'); slash != std::string::npos) {
        // A relative path keeps the one or two dots it begins with.
        for (int dots = 0; dots < 2 && slash > 0 && text[slash - 1] == '.'; ++dots) {
            --slash;
        }
        FPath = text.substr(slash);
        text.erase(slash);
    }
    // A host never holds "@", so the user part runs to the last one: a password may hold "@".
    if (const std::size_t at = text.rfind('@'); at != std::string::npos) {
        const std::string userPart = text.substr(0, at);
        text.erase(0, at + 1);
        // The first colon ends the user, so "bob:a:b" gives user "bob" and password "a:b". Without
        // a colon the whole part is the user.
        const std::size_t colon = userPart.find(':');
        FUser = userPart.substr(0, colon);
        if (colon != std::string::npos) {
            FPassword = userPart.substr(colon + 1);
        }
    }
    SplitHostAndPort(text);
    // Must precede the port default, which depends on the scheme: "example.org/x" becomes "http"
    // and then port 80. "../a" has no host, so its scheme stays empty and its port 0.
    if (FScheme.empty() && !FHost.empty()) {
        FScheme = "http";
    }
    if (FPort == 0) {
        FPort = GetDefaultPort(FScheme);
    }
}

int TztUrlParser::GetDefaultPort(std::string_view AScheme) {
    if (AScheme == "ftp") {
        return 21;
    }
    if (AScheme == "gopher") {
        return 70;
    }
    if (AScheme == "http") {
        return 80;
    }
    if (AScheme == "https") {
        return 443;
    }
    if (AScheme == "mailto") {
        return 25;
    }
    return 0;
}

std::string TztUrlParser::GetEncodedPath() const {
    std::string path;
    if ((!FHost.empty() && FPath.empty() && LowerCase(FScheme) != "mailto") ||
        (!FPath.empty() && FPath.front() != '/')) {
        path += '/';
    }
    path += FPath;
    if (!FQuery.empty() && FQuery.front() != '?') {
        path += '?';
    }
    path += FQuery;
    std::string result = TztUrlEncoder::UrlEncode(path, FCharSet);
    if (!FFragment.empty()) {
        const std::string_view fragment =
            std::string_view(FFragment).substr(FFragment.front() == '#' ? 1 : 0);
        result += '#';
        result += TztUrlEncoder::UrlEncode(fragment, FCharSet);
    }
    return result;
}

std::string TztUrlParser::GetRequestUri() const {
    return FHost == "*" ? std::string("*") : GetEncodedPath();
}

void TztUrlParser::Clear() {
    FScheme.clear();
    FPath.clear();
    FUser.clear();
    FQuery.clear();
    FHost.clear();
    FPassword.clear();
    FPort = 0;
    FFragment.clear();
}

// An IPv6 address is written in brackets, and its port follows the closing bracket; the
// colons inside the brackets are not port separators. An address of several colons without
// brackets cannot carry a port, so it is taken whole as the host.
void TztUrlParser::SplitHostAndPort(std::string_view AText) {
    std::size_t colon = std::string_view::npos;
    if (!AText.empty() && AText.front() == '[') {
        const std::size_t close = AText.find(']');
        if (close != std::string_view::npos && close + 1 < AText.size() &&
            AText[close + 1] == ':') {
            colon = close + 1;
        }
    } else if (std::count(AText.begin(), AText.end(), ':') == 1) {
        colon = AText.find(':');
    }
    // "[::1]:8080" gives host "[::1]" and port 8080. Without a separator FPort keeps the 0 from
    // Clear, which Parse replaces with the default port.
    if (colon != std::string_view::npos) {
        FPort = DecimalOrZero(AText.substr(colon + 1));
        AText = AText.substr(0, colon);
    }
    FHost = std::string(AText);
}

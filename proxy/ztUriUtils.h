// ztUriUtils: URL text for the HTTP proxy and its authorization schemes: TztUrlParser splits a
// URL into scheme, user, password, host, port, path, query and fragment and gives the encoded
// request URI back; TztUrlEncoder percent-encodes URL text.
#pragma once

#include <ratewell/proxy/ztPercentEncoder.h>
#include <ratewell/rtl/ztObject.h>

#include <string>
#include <string_view>

/// Encodes blanks, the delimiters and the characters URLs must not carry literally, the control
/// bytes and every byte of 127 and above; existing escapes are kept.
class TztUrlEncoder : public TztPercentEncoder {
public:
    TztUrlEncoder();

    /// The inherited Encode; when that gives nothing for a non-empty text, the text trimmed
    /// with its blanks written as "%20".
    [[nodiscard]] std::string Encode(std::string_view AText,
                                     std::string_view ACharSet) const override;

    /// Encode of a temporary encoder.
    [[nodiscard]] static std::string UrlEncode(std::string_view AText,
                                               std::string_view ACharSet = {});
};

class TztUrlParser : public TztObject {
public:
    /// ACharSet is the character set path, query and fragment are encoded in; empty: the
    /// translator's default (the bytes of the text as they are).
    explicit TztUrlParser(std::string ACharSet = {});

    /// Lower case; "http" when the URL has a host but names no scheme.
    const std::string& Scheme() const { return FScheme; }
    void SetScheme(std::string AValue) { FScheme = std::move(AValue); }
    /// From the first "/" after the host on; empty when there is none.
    const std::string& Path() const { return FPath; }
    void SetPath(std::string AValue) { FPath = std::move(AValue); }
    const std::string& User() const { return FUser; }
    void SetUser(std::string AValue) { FUser = std::move(AValue); }
    /// From the first "?" on, "?" included.
    const std::string& Query() const { return FQuery; }
    void SetQuery(std::string AValue) { FQuery = std::move(AValue); }
    /// A host name, a numeric IPv4 address, or an IPv6 address in brackets ("[::1]").
    const std::string& Host() const { return FHost; }
    void SetHost(std::string AValue) { FHost = std::move(AValue); }
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string AValue) { FPassword = std::move(AValue); }
    /// The port written after the host, or the scheme's default port.
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
    /// From the first "#" on, "#" included.
    const std::string& Fragment() const { return FFragment; }
    void SetFragment(std::string AValue) { FFragment = std::move(AValue); }

    /// Copies every field but CharSet.
    virtual void Assign(const TztUrlParser& ASource);

    /// Clears the fields (CharSet stays) and splits AUrl. Tabs and line breaks are removed
    /// from the URL first, and control characters and blanks at its ends, so none of them
    /// reaches a host or path that goes into a request. Never raises: missing parts stay
    /// empty, a port that is not a number leaves the default port.
    void Parse(std::string_view AUrl);
    /// ftp 21, gopher 70, http 80, https 443, mailto 25, anything else 0 (case-sensitive).
    [[nodiscard]] static int GetDefaultPort(std::string_view AScheme);
    /// Path, query and fragment URL-encoded as they go into a request; "/" for a URL that
    /// names a host only.
    [[nodiscard]] std::string GetEncodedPath() const;
    /// "*" for the host "*", otherwise GetEncodedPath.
    [[nodiscard]] std::string GetRequestUri() const;

private:
    void Clear();
    void SplitHostAndPort(std::string_view AText);

    std::string FScheme;
    std::string FPath;
    std::string FUser;
    std::string FQuery;
    std::string FHost;
    std::string FPassword;
    int FPort = 0;
    std::string FCharSet;
    std::string FFragment;
};

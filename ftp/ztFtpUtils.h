// ztFtpUtils: what the FTP component shares with its users and its transfer code: the transfer
// and proxy enumerations, the FTP proxy settings, the host-and-port text of PORT and PASV, and
// the time values of MDTM and MFMT.
#pragma once

#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/rtl/ztPersistent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The transfer mode MODE sends: B, C, S or Z (deflate).
enum TztFtpTransferMode : std::uint8_t {
    tmBlock,
    tmCompressed,
    tmStream,
    tmDeflate
};

/// The file structure STRU sends: F, R or P.
enum TztFtpTransferStructure : std::uint8_t {
    tsFile,
    tsRecord,
    tsPage
};

/// The representation type TYPE sends: A (ASCII) or I (binary).
enum TztFtpTransferType : std::uint8_t {
    ttAscii,
    ttBinary
};

/// How the control connection reaches the FTP server: directly, through one of the FTP
/// proxies' login dialogues, or through an HTTP CONNECT tunnel.
enum TztFtpProxyType : std::uint8_t {
    ptNone,
    ptUserSite,
    ptSite,
    ptOpen,
    ptUserPass,
    ptTransparent,
    ptCustomProxy,
    ptAccount,
    ptHttpConnect
};

/// The FTP component's proxy settings: a persisted group of values, read and written directly
/// (no change notification).
class TztFtpProxySettings : public TztPersistent {
public:
    TztFtpProxySettings() = default;

    /// Which proxy dialogue or tunnel the control connection goes through; ptNone by default.
    TztFtpProxyType ProxyType() const { return FProxyType; }
    void SetProxyType(TztFtpProxyType AValue) { FProxyType = AValue; }
    /// User name at the proxy.
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue) { FUserName = AValue; }
    /// Password at the proxy; for ptAccount the account text sent with ACCT.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    /// Host of the FTP proxy or of the HTTP proxy.
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue) { FServer = AValue; }
    /// Port of the FTP proxy or of the HTTP proxy; 21 by default.
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t AValue) { FPort = AValue; }

    /// Copies the five values from another TztFtpProxySettings; any other kind of source
    /// raises EztAssignError.
    void Assign(const TztPersistent& ASource) override;

private:
    TztFtpProxyType FProxyType = ptNone;
    std::string FUserName;
    std::string FPassword;
    std::string FServer;
    std::int32_t FPort = 21;
};

/// A host as numeric text and a port, as a PASV reply names them.
struct TztFtpHostPort {
    std::string Host;       ///< numeric IPv4 text
    std::int32_t Port = 0;  ///< 0 to 65535
};

/// The argument of PORT for AHost and APort: the host's IPv4 address with commas for dots,
/// then the port's high and low byte ("192,168,1,2,19,137"). A name is looked up (waiting
/// as the resolver does); lookup failures propagate as EztSocketError. Throws EztSocketError
/// -2 "Invalid host address" when the host has no IPv4 address (PORT cannot carry IPv6) and
/// -3 "Invalid port number" for a port outside 0 to 65535.
std::string FormatPortArgument(const std::string& AHost, std::int32_t APort);

/// The six comma-separated numbers of a PASV reply as host and port: the first four joined
/// by dots, the port from the fifth (high byte) and sixth (low byte); runs of commas count
/// as one, blanks around a number are dropped, and missing numbers give empty parts and 0.
/// Host numbers are written in plain decimal ("010" as 10). Never throws: a port byte that is
/// not a number from 0 to 255 gives the port -1 and a host number above 255 stays as it is,
/// so that opening the data connection fails instead of reaching a wrong address; other text
/// in a host part is kept as it came.
TztFtpHostPort ParsePassiveAddress(std::string_view AText);

/// The part of a PASV reply's text that holds the address numbers: what follows the first
/// "(" (or, without one, the last blank), at most 1000 characters, cut at the first ")".
std::string PassiveAddressText(std::string_view AReplyText);

/// The byte count a transfer's preliminary reply announces as "(N bytes)" (vsftpd, proftpd),
/// looked for in at most 1000 characters; -1 when there is none.
std::int64_t AnnouncedByteCount(std::string_view AReplyText);

/// The argument of EPRT (RFC 2428) for AHost and APort: "|1|192.168.1.2|5001|" for IPv4,
/// "|2|2001:db8::1|5001|" for IPv6. A name is looked up for IPv6 when AUseIpV6 is set, else for
/// IPv4 (waiting as the resolver does); lookup failures propagate as EztSocketError. Throws
/// EztSocketError -2 "Invalid host address" for text that is no address and -3 "Invalid port
/// number" for a port outside 0 to 65535.
std::string FormatExtendedPortArgument(const std::string& AHost, std::int32_t APort, bool AUseIpV6);

/// The port of an EPSV reply's text (RFC 2428): "229 Entering Extended Passive Mode
/// (|||6446|)", where "|" may be any printable character but a digit, the same four times.
/// -1 when the text holds no such part or its port is not a number from 0 to 65535.
std::int32_t ParseExtendedPassivePort(std::string_view AReplyText);

/// A time value of MDTM or MFMT (RFC 3659), which is UTC: YYYYMMDDHHMMSS with an optional
/// fraction of a second ("20261225170102.5"), nothing else. Empty for any other text or a
/// date or time that does not exist.
std::optional<TztDateTime> ParseFtpTime(std::string_view AText);

/// AUtcTime as YYYYMMDDHHMMSS, to the second (a fraction is dropped).
std::string FormatFtpTime(TztDateTime AUtcTime);

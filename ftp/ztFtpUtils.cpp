#include <ratewell/ftp/ztFtpUtils.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztUtils.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// Some servers pad the numbers of a PASV reply with blanks or zeros; blanks are dropped here.
constexpr std::string_view Blanks = " \t";
constexpr std::size_t MaxAddressText = 1000;
constexpr std::int32_t UnusablePort = -1;

std::string_view StripBlanks(std::string_view AText) {
    const std::size_t first = AText.find_first_not_of(Blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return AText.substr(first, AText.find_last_not_of(Blanks) - first + 1);
}

bool IsDigits(std::string_view AText) {
    return !AText.empty() &&
           std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host number in plain decimal. Leading zeros go, because the address parser would read
// "010" as octal 8 and "0300" as 192; a number above 255 then fails as an address instead.
// Whatever is not all digits stays as it came.
std::string HostPart(std::string_view AWord) {
    const std::string_view word = StripBlanks(AWord);
    if (!IsDigits(word)) {
        return std::string(AWord);
    }
    const std::size_t first = word.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(word.substr(first));
}

// One byte of the port: 0 when the reply has no such number, none when the number is not
// one from 0 to 255 (a port made of it would be a different port, not an invalid one).
std::optional<std::int32_t> PortByte(const std::string& AWord, bool APresent) {
    if (!APresent) {
        return 0;
    }
    const std::string_view word = StripBlanks(AWord);
    if (!IsDigits(word) || word.size() > 3) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (const char c : word) {
        value = value * 10 + (c - '0');
    }
    if (value > 255) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

void TztFtpProxySettings::Assign(const TztPersistent& ASource) {
    const auto* source = dynamic_cast<const TztFtpProxySettings*>(&ASource);
    if (source == nullptr) {
        TztPersistent::Assign(ASource);
        return;
    }
    FProxyType = source->FProxyType;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
    FServer = source->FServer;
    FPort = source->FPort;
}

std::string FormatPortArgument(const std::string& AHost, std::int32_t APort) {
    if (APort < 0 || APort > 65535) {
        RaiseSocketError(ztInvalidPort);
    }
    // A literal IPv4 address comes back unchanged and a name is looked up for IPv4; an IPv6
    // literal, or a name with IPv6 addresses only, would come back as IPv6 text, which PORT
    // cannot carry. Writing the parsed address back also turns the short forms the address
    // parser takes ("127.1") into the four numbers PORT needs.
    const std::string resolved = TztHostResolver::Resolve(AHost, false);
    TztIPAddress4 address;
    if (!address.Parse(resolved)) {
        RaiseSocketError(ztInvalidHostAddress);
    }
    std::string text = address.GetIPText();
    std::replace(text.begin(), text.end(), '.', ',');
    return text + ',' + std::to_string(APort / 256) + ',' + std::to_string(APort % 256);
}

TztFtpHostPort ParsePassiveAddress(std::string_view AText) {
    const TztCharSet comma(",");
    const int count = CountWords(AText, comma);
    TztFtpHostPort result;
    for (int n = 1; n <= 4; ++n) {
        if (n > 1) {
            result.Host += '.';
        }
        result.Host += HostPart(WordAt(n, AText, comma));
    }
    const std::optional<std::int32_t> high = PortByte(WordAt(5, AText, comma), count >= 5);
    const std::optional<std::int32_t> low = PortByte(WordAt(6, AText, comma), count >= 6);
    result.Port = high && low ? *high * 256 + *low : UnusablePort;
    return result;
}

std::string PassiveAddressText(std::string_view AReplyText) {
    const std::string text = Trim(AReplyText);
    std::size_t start = text.find('(');
    if (start == std::string::npos) {
        start = text.rfind(' ');
    }
    // Without "(" and without a blank the text is taken from its beginning.
    start = start == std::string::npos ? 0 : start + 1;
    std::string address = text.substr(start, MaxAddressText);
    const std::size_t close = address.find(')');
    if (close != std::string::npos) {
        address.resize(close);
    }
    return address;
}

std::int64_t AnnouncedByteCount(std::string_view AReplyText) {
    const std::string text = UpperCase(AReplyText.substr(0, MaxAddressText));
    constexpr std::string_view Unit = " BYTES)";
    for (std::size_t end = text.find(Unit); end != std::string::npos;
         end = text.find(Unit, end + 1)) {
        const std::size_t open = text.rfind('(', end);
        if (open == std::string::npos) {
            continue;
        }
        const std::string digits = text.substr(open + 1, end - open - 1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            if (const std::optional<std::int64_t> count = TryStrToInt64(digits)) {
                return *count;
            }
        }
    }
    return -1;
}

namespace {

// The number of the ACount digits at AOffset of AText, which holds only digits.
int DigitsAt(std::string_view AText, std::size_t AOffset, std::size_t ACount) {
    int value = 0;
    for (const char c : AText.substr(AOffset, ACount)) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string FormatExtendedPortArgument(const std::string& AHost, std::int32_t APort,
                                       bool AUseIpV6) {
    if (APort < 0 || APort > 65535) {
        RaiseSocketError(ztInvalidPort);
    }
    const std::string resolved = TztHostResolver::Resolve(AHost, AUseIpV6);
    const std::unique_ptr<TztIPAddress> address = TztIPAddress::CreateFromText(resolved);
    return std::string("|") + (address->IsIPv6() ? "2" : "1") + "|" + address->GetIPText() + "|" +
           std::to_string(APort) + "|";
}

std::int32_t ParseExtendedPassivePort(std::string_view AReplyText) {
    const std::size_t open = AReplyText.find('(');
    if (open == std::string_view::npos) {
        return UnusablePort;
    }
    const std::string_view rest = AReplyText.substr(open + 1, MaxAddressText);
    // (<d><d><d><port><d>): the delimiter three times, the port, the delimiter once more.
    if (rest.size() < 5) {
        return UnusablePort;
    }
    const char delimiter = rest[0];
    if (delimiter < '!' || delimiter > '~' || (delimiter >= '0' && delimiter <= '9') ||
        rest[1] != delimiter || rest[2] != delimiter) {
        return UnusablePort;
    }
    const std::size_t end = rest.find(delimiter, 3);
    if (end == std::string_view::npos) {
        return UnusablePort;
    }
    const std::string_view port = rest.substr(3, end - 3);
    if (!IsDigits(port) || port.size() > 5) {
        return UnusablePort;
    }
    const int value = DigitsAt(port, 0, port.size());
    return value <= 65535 ? value : UnusablePort;
}

std::optional<TztDateTime> ParseFtpTime(std::string_view AText) {
    constexpr std::size_t WholeSeconds = 14;
    const std::string_view whole = AText.substr(0, WholeSeconds);
    if (whole.size() != WholeSeconds || !IsDigits(whole)) {
        return std::nullopt;
    }
    int millisecond = 0;
    if (AText.size() > WholeSeconds) {
        const std::string_view fraction = AText.substr(WholeSeconds + 1);
        if (AText[WholeSeconds] != '.' || !IsDigits(fraction)) {
            return std::nullopt;
        }
        // Digits past the millisecond are dropped, as the day count cannot hold them anyway.
        const std::string milliseconds = std::string(fraction.substr(0, 3)) + "00";
        millisecond = DigitsAt(milliseconds, 0, 3);
    }
    const std::optional<TztDateTime> date =
        TryEncodeDate(DigitsAt(whole, 0, 4), DigitsAt(whole, 4, 2), DigitsAt(whole, 6, 2));
    const std::optional<TztDateTime> time = TryEncodeTime(
        DigitsAt(whole, 8, 2), DigitsAt(whole, 10, 2), DigitsAt(whole, 12, 2), millisecond);
    if (!date || !time) {
        return std::nullopt;
    }
    return CombineDateTime(*date, *time);
}

std::string FormatFtpTime(TztDateTime AUtcTime) {
    const TztDate date = DecodeDate(AUtcTime);
    const TztTime time = DecodeTime(AUtcTime);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", date.Year, date.Month, date.Day,
                  time.Hour, time.Minute, time.Second);
    return text;
}

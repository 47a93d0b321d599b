#include "cli/ztCliValues.h"

#include <ratewell/net/ztThrottle.h>
#include <ratewell/proxy/ztPercentEncoder.h>
#include <ratewell/rtl/ztText.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr std::int32_t MaxPort = 65535;

// Empty text is not a number here; ParseDecimal, which allows one side of the dot to be empty,
// tests for that itself.
bool IsDigits(std::string_view AText) {
    return !AText.empty() &&
           std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasControlCharacter(std::string_view AText) {
    return std::any_of(AText.begin(), AText.end(), [](char c) {
        // Without the cast, UTF-8 bytes could be negative where char is signed and would be taken
        // for control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

// A non-negative decimal number with an optional fraction, as a double; none for other text.
bool ParseDecimal(std::string_view AText, double& AValue) {
    // Without a dot, substr(0, npos) takes the whole text. A second dot lands in the fraction and
    // fails the digit test there.
    const std::size_t dot = AText.find('.');
    const std::string_view whole = AText.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : AText.substr(dot + 1);
    const bool wholeValid = whole.empty() || IsDigits(whole);
    const bool fractionValid = fraction.empty() || IsDigits(fraction);
    // "5." and ".5" pass, while "" and "." do not. AValue is left untouched on failure.
    if (!wholeValid || !fractionValid || (whole.empty() && fraction.empty())) {
        return false;
    }
    double value = 0;
    for (const char c : whole) {
        value = value * 10 + (c - '0');
    }
    // For "2.5" the loop above gives 2, then 5 * 0.1 is added. Results are approximate, so callers
    // round after scaling.
    double scale = 0.1;
    for (const char c : fraction) {
        value += (c - '0') * scale;
        scale /= 10;
    }
    AValue = value;
    return true;
}

// AText as an error may show it: a password replaced by "****".
std::string MaskedEndpoint(std::string_view AText) {
    const std::size_t scheme = AText.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = AText.rfind('@');
    const std::size_t colon = AText.find(':', start);
    // With no "@", or with the first colon after it, the colon belongs to the host and port, and
    // the text is shown as it is.
    if (at == std::string_view::npos || at < start || colon == std::string_view::npos ||
        colon > at) {
        return std::string(AText);
    }
    return std::string(AText.substr(0, colon + 1)) + "****" + std::string(AText.substr(at));
}

}  // namespace

void RaiseUsageError(const std::string& AMessage) {
    throw EztCliError(AMessage, ecUsage);
}

std::int64_t ParseRate(std::string_view AText, std::string_view AOption) {
    // The multiplier also records whether a suffix was found: it stays 1 without one, and then no
    // character is cut off. A lone "k" leaves empty text, which ParseDecimal refuses.
    double multiplier = 1;
    std::string_view number = AText;
    if (!number.empty()) {
        switch (number.back()) {
            case 'k':
            case 'K':
                multiplier = 1e3;
                break;
            case 'm':
            case 'M':
                multiplier = 1e6;
                break;
            case 'g':
            case 'G':
                multiplier = 1e9;
                break;
            case 't':
            case 'T':
                multiplier = 1e12;
                break;
            default:
                break;
        }
        if (multiplier != 1) {
            number.remove_suffix(1);
        }
    }
    const std::string option(AOption);
    double value = 0;
    if (!ParseDecimal(number, value)) {
        RaiseUsageError(option + ": \"" + std::string(AText) +
                        "\" is not a rate in bits per second (e.g. 800k, 2.5M)");
    }
    // Rounded after scaling: "2.5M" gives 2500000, and "0.0015k" gives 2.
    const double bits = std::round(value * multiplier);
    // Compared as a double before the cast, since a very long number would not fit the integer
    // type.
    if (bits > static_cast<double>(MaxRate)) {
        RaiseUsageError(option + ": " + std::string(AText) +
                        " is above the largest rate, 1T bits per second");
    }
    // A tiny rate such as "0.4" would round to 0 and so mean unlimited, the opposite of what was
    // asked. A written zero has value 0 and passes.
    if (bits < 1 && value > 0) {
        RaiseUsageError(option + ": " + std::string(AText) + " is below 1 bit per second");
    }
    return static_cast<std::int64_t>(bits);
}

std::int32_t ChooseBatchSize(std::int64_t ABitsPerSec, bool ABackground) {
    return ThrottledBatchSize(ABackground ? BackgroundBatchSize : UnthrottledBatchSize,
                              ABitsPerSec);
}

std::int32_t ParseInteger(std::string_view AText, std::int32_t AMinimum, std::int32_t AMaximum,
                          std::string_view AOption) {
    std::int64_t value = 0;
    // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum. Leading zeros
    // count towards the ten.
    bool valid = IsDigits(AText) && AText.size() <= 10;
    if (valid) {
        for (const char c : AText) {
            value = value * 10 + (c - '0');
        }
        valid = value >= AMinimum && value <= AMaximum;
    }
    if (!valid) {
        RaiseUsageError(std::string(AOption) + ": \"" + std::string(AText) +
                        "\" is not a number from " + std::to_string(AMinimum) + " to " +
                        std::to_string(AMaximum));
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t ParseSeconds(std::string_view AText, std::string_view AOption) {
    double seconds = 0;
    const bool valid = ParseDecimal(AText, seconds);
    // On a failed parse seconds is still 0, so this is harmless and the test below reports the
    // error. "2.5" gives 2500.
    const double milliseconds = std::round(seconds * 1000);
    if (!valid || milliseconds < 1 || milliseconds > std::numeric_limits<std::int32_t>::max()) {
        RaiseUsageError(std::string(AOption) + ": \"" + std::string(AText) +
                        "\" is not a number of seconds from 0.001 to 2147483");
    }
    return static_cast<std::int32_t>(milliseconds);
}

TztPortRange ParsePortRange(std::string_view AText) {
    // The first dash splits the range; in "1-2-3" the second part is "2-3", which ParseInteger
    // refuses. A missing bound is empty text and fails likewise.
    const std::size_t dash = AText.find('-');
    if (dash == std::string_view::npos) {
        RaiseUsageError("--data-ports: \"" + std::string(AText) + "\" is not a range A-B");
    }
    TztPortRange range;
    range.First = ParseInteger(AText.substr(0, dash), 1, MaxPort, "--data-ports");
    range.Last = ParseInteger(AText.substr(dash + 1), 1, MaxPort, "--data-ports");
    if (range.First > range.Last) {
        RaiseUsageError("--data-ports: the range " + std::string(AText) + " is empty");
    }
    return range;
}

std::string DecodeUrlPart(std::string_view AText, std::string_view AWhat) {
    const TztPercentEncoder decoder;
    const TztByteArray bytes = decoder.DecodeBytes(AText);
    std::string text(bytes.begin(), bytes.end());
    // Checked after decoding, since "%0D%0A" looks harmless until it has become a line break.
    if (HasControlCharacter(text)) {
        RaiseUsageError("the " + std::string(AWhat) + " holds a control character");
    }
    return text;
}

TztEndpoint ParseEndpoint(std::string_view AText, std::int32_t ADefaultPort,
                          std::string_view AOption) {
    const std::string option(AOption);
    TztEndpoint endpoint;
    std::string_view rest = AText;
    if (const std::size_t separator = rest.find("://"); separator != std::string_view::npos) {
        endpoint.Scheme = LowerCase(rest.substr(0, separator));
        rest.remove_prefix(separator + 3);
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    // The last "@" ends the credentials: a host never holds one, a password may.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        // Split before decoding, so an encoded "%3A" stays in the user name. The first colon ends
        // the name, and later ones belong to the password.
        const std::string_view credentials = rest.substr(0, at);
        const std::size_t colon = credentials.find(':');
        endpoint.UserName = DecodeUrlPart(credentials.substr(0, colon), option + " user name");
        if (colon != std::string_view::npos) {
            endpoint.Password = DecodeUrlPart(credentials.substr(colon + 1), option + " password");
        }
        rest.remove_prefix(at + 1);
    }
    std::string_view host = rest;
    std::string_view port;
    bool hasPort = false;
    // Brackets are handled first because an IPv6 address is full of colons, which the plain branch
    // would take for the start of a port.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // After the closing bracket only the end or a colon may follow; "[::1]80" is refused.
        if (close == std::string_view::npos ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            RaiseUsageError(option + ": \"" + MaskedEndpoint(AText) + "\" is not host:port");
        }
        host = rest.substr(1, close - 1);
        // True for "[::1]:" too, so a colon with nothing after it fails as a bad port instead of
        // falling back to the default.
        hasPort = close + 1 < rest.size();
        if (hasPort) {
            port = rest.substr(close + 2);
        }
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        hasPort = true;
    }
    // The host is not percent-decoded, so it has not been through DecodeUrlPart and needs its own
    // check. A slash means a path was left on the address.
    if (host.empty() || HasControlCharacter(host) || host.find('/') != std::string_view::npos) {
        RaiseUsageError(option + ": \"" + MaskedEndpoint(AText) + "\" names no host");
    }
    endpoint.Host = std::string(host);
    // The default is not range-checked: ParseFtpUrl passes 0 and, as a written port is at least 1,
    // reads 0 back as no port given.
    endpoint.Port = hasPort ? ParseInteger(port, 1, MaxPort, option + " port") : ADefaultPort;
    return endpoint;
}

std::string ListOf(const std::vector<std::string>& AItems, std::string_view AConjunction) {
    std::string list;
    for (std::size_t i = 0; i < AItems.size(); ++i) {
        if (i + 1 == AItems.size() && i > 0) {
            list.append(" ").append(AConjunction).append(" ");
        } else if (i > 0) {
            list += ", ";
        }
        list += AItems[i];
    }
    return list;
}

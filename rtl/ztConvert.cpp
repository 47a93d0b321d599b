/*
 * Converts between integers and text, with ParseInteger as the single parser behind the reading
 * functions. The Try functions report bad text as an empty optional, the StrTo functions turn that
 * into an exception or a default, and the 32-bit forms narrow the 64-bit result after a range
 * check.
 */
#include <ratewell/rtl/ztConvert.h>

#include <charconv>
#include <limits>

namespace {

// Parses into 64 bits with the range checked by the caller; the magnitude is read unsigned so
// that the most negative value converts too.
std::optional<std::int64_t> ParseInteger(std::string_view AText) {
    std::size_t i = 0;
    while (i < AText.size() && (AText[i] == ' ' || AText[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) {
        negative = AText[i] == '-';
        ++i;
    }
    // The prefix follows the sign, so "-$10" is -16. It is skipped by hand because from_chars
    // accepts no "0x" in base 16.
    int base = 10;
    if (i < AText.size() && AText[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < AText.size() && AText[i] == '0' &&
               (AText[i + 1] == 'x' || AText[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    const char* first = AText.data() + i;
    const char* last = AText.data() + AText.size();
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first, last, magnitude, base);
    // Rejects trailing characters ("12a"), a bare prefix ("$") and a second sign ("--5"), which
    // from_chars does not read into an unsigned value.
    if (error != std::errc() || end != last || first == last) {
        return std::nullopt;
    }
    constexpr auto Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > Max + 1) {
            return std::nullopt;
        }
        // The magnitude 9223372036854775808 does not fit a signed 64-bit value, so the minimum is
        // returned directly instead of by negation.
        return magnitude == Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > Max) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

[[noreturn]] void RaiseNotInteger(std::string_view AText) {
    throw EztConvertError("'" + std::string(AText) + "' is not a valid integer value");
}

}  // namespace

std::string IntToStr(std::int64_t AValue) {
    return std::to_string(AValue);
}

std::string IntToHex(std::uint64_t AValue, int ADigits) {
    // 64 bits need at most 16 hexadecimal digits, so to_chars cannot run out of room here.
    char digits[16];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), AValue, 16);
    std::string result(digits, end);
    for (char& c : result) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // Pads but never cuts: 255 with ADigits 4 gives "00FF", with ADigits 1 "FF".
    if (static_cast<int>(result.size()) < ADigits) {
        result.insert(0, static_cast<std::size_t>(ADigits) - result.size(), '0');
    }
    return result;
}

std::optional<std::int32_t> TryStrToInt(std::string_view AText) {
    const auto value = ParseInteger(AText);
    // "$FFFFFFFF" is 4294967295 and therefore out of range, not -1.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> TryStrToInt64(std::string_view AText) {
    return ParseInteger(AText);
}

std::int32_t StrToInt(std::string_view AText) {
    const auto value = TryStrToInt(AText);
    if (!value) {
        RaiseNotInteger(AText);
    }
    return *value;
}

std::int64_t StrToInt64(std::string_view AText) {
    const auto value = TryStrToInt64(AText);
    if (!value) {
        RaiseNotInteger(AText);
    }
    return *value;
}

std::int32_t StrToIntDef(std::string_view AText, std::int32_t ADefault) {
    // Text out of the 32-bit range gives the default just as malformed text does.
    return TryStrToInt(AText).value_or(ADefault);
}

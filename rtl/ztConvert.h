// ztConvert: number <-> text conversions and the conversion error that text which is not a
// number raises.
#pragma once

#include <ratewell/rtl/ztException.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// A value that cannot be converted to the asked kind: text that is not a number ("'abc' is
/// not a valid integer value"), or a date-time the system clock cannot hold.
class EztConvertError : public EztException {
public:
    using EztException::EztException;
};

std::string IntToStr(std::int64_t AValue);
/// Upper-case hexadecimal digits, at least ADigits of them.
std::string IntToHex(std::uint64_t AValue, int ADigits);

/// A decimal number with an optional sign, or hexadecimal after "$" or "0x"; leading blanks
/// are allowed, nothing may follow. Empty when the text is no such number or out of range.
std::optional<std::int32_t> TryStrToInt(std::string_view AText);
std::optional<std::int64_t> TryStrToInt64(std::string_view AText);
/// As TryStrToInt; throws EztConvertError when the text is not a 32-bit integer.
std::int32_t StrToInt(std::string_view AText);
std::int64_t StrToInt64(std::string_view AText);
std::int32_t StrToIntDef(std::string_view AText, std::int32_t ADefault);

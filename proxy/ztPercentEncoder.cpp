/*
 * Converts between text and percent-escaped text in two stages, with bytes in between: encoding
 * turns text into bytes and then escapes them, decoding undoes the escapes and then reads the
 * bytes as text. Both directions share one hexadecimal digit test. The unsafe characters are kept
 * as text and turned into bytes when a byte is first tested, then reused until the list changes.
 */
#include <ratewell/proxy/ztPercentEncoder.h>

#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <optional>

namespace {

// An empty result marks a non-digit, which keeps it apart from the digit 0.
std::optional<std::uint8_t> HexDigitValue(char AChar) {
    if (AChar >= '0' && AChar <= '9') {
        return static_cast<std::uint8_t>(AChar - '0');
    }
    if (AChar >= 'A' && AChar <= 'F') {
        return static_cast<std::uint8_t>(AChar - 'A' + 10);
    }
    if (AChar >= 'a' && AChar <= 'f') {
        return static_cast<std::uint8_t>(AChar - 'a' + 10);
    }
    return std::nullopt;
}

}  // namespace

void TztPercentEncoder::SetUnsafeChars(std::string AValue) {
    if (AValue != FUnsafeChars) {
        FUnsafeChars = std::move(AValue);
        FUnsafeBytes.clear();
        FUnsafeBytesBuilt = false;
    }
}

bool TztPercentEncoder::IsUnsafeByte(std::uint8_t AByte) const {
    const TztByteArray& unsafe = UnsafeBytes();
    if (unsafe.empty()) {
        return false;
    }
    return AByte < 32 || AByte >= 127 ||
           std::find(unsafe.begin(), unsafe.end(), AByte) != unsafe.end();
}

// An escape is "%" and two hexadecimal digits. Anything else that starts with "%" (a "%" at
// the end, "%4", "%G1", "%%41") is taken literally, "%" included, and decoding goes on with
// the character after the "%", which may begin an escape of its own. Dropping such characters
// would lose text the user wrote.
TztByteArray TztPercentEncoder::DecodeBytes(std::string_view AText) const {
    TztByteArray bytes;
    bytes.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '%' && i + 2 < AText.size()) {
            const auto high = HexDigitValue(AText[i + 1]);
            const auto low = HexDigitValue(AText[i + 2]);
            if (high && low) {
                // For "%4a", high is 4 and low is 10, giving 74. The byte skips DecodeByte, so a
                // descendant's mapping touches literal characters only.
                bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(DecodeByte(static_cast<std::uint8_t>(AText[i])));
    }
    return bytes;
}

std::string TztPercentEncoder::EncodeBytes(const TztByteArray& ABytes) const {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(ABytes.size());
    for (std::size_t i = 0; i < ABytes.size(); ++i) {
        const std::uint8_t b = ABytes[i];
        // Keeps the digits' case: "%2f" stays "%2f". With the flag off and "%" in the unsafe list
        // it becomes "%252f".
        if (FKeepEscapes && b == '%' && i + 2 < ABytes.size() &&
            HexDigitValue(static_cast<char>(ABytes[i + 1])) &&
            HexDigitValue(static_cast<char>(ABytes[i + 2]))) {
            text += {'%', static_cast<char>(ABytes[i + 1]), static_cast<char>(ABytes[i + 2])};
            i += 2;
        } else if (IsUnsafeByte(b)) {
            text += '%';
            // Byte 233 gives digits 14 and 9, written "%E9".
            text += Digits[b >> 4];
            text += Digits[b & 15];
        } else {
            text += static_cast<char>(EncodeByte(b));
        }
    }
    return text;
}

std::string TztPercentEncoder::Encode(std::string_view AText, std::string_view ACharSet) const {
    const TztByteArray bytes = TztTranslator::TextToBytes(AText, ACharSet);
    return bytes.empty() ? std::string() : EncodeBytes(bytes);
}

std::string TztPercentEncoder::Decode(std::string_view AText, std::string_view ACharSet) const {
    // All escapes are resolved before the conversion, because one character may be spread over
    // several of them.
    const TztByteArray bytes = DecodeBytes(AText);
    return bytes.empty() ? std::string() : TztTranslator::BytesToText(bytes, ACharSet);
}

const TztByteArray& TztPercentEncoder::UnsafeBytes() const {
    // The flag is needed because an empty array is also a valid built result. This const method
    // writes the cache, so threads sharing an encoder need their own locking.
    if (!FUnsafeBytesBuilt) {
        FUnsafeBytes = TztTranslator::TextToBytes(FUnsafeChars, "us-ascii");
        FUnsafeBytesBuilt = true;
    }
    return FUnsafeBytes;
}

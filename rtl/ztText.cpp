/*
 * Folds, compares and trims text byte by byte with ASCII tests of its own, so results do not
 * depend on the locale. MaskSecret searches a lower-cased copy and lets StandsAlone decide whether
 * a hit counts. EscapedForDisplay walks its text by the lengths Utf8SequenceLength returns and
 * spells out what must not be shown raw.
 */
#include <ratewell/rtl/ztText.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

char UpperChar(char AChar) {
    return AChar >= 'a' && AChar <= 'z' ? char(AChar - 'a' + 'A') : AChar;
}
char LowerChar(char AChar) {
    return AChar >= 'A' && AChar <= 'Z' ? char(AChar - 'A' + 'a') : AChar;
}
bool IsBlank(char AChar) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // trimmed as blanks.
    return static_cast<unsigned char>(AChar) <= ' ';
}

std::uint8_t ByteAt(std::string_view AText, std::size_t AIndex) {
    return static_cast<std::uint8_t>(AText[AIndex]);
}

void AppendEscaped(std::string& AResult, std::uint8_t AByte) {
    constexpr std::string_view Digits = "0123456789abcdef";
    AResult += "\\x";
    // The high half comes first: 0x1B gives digits 1 and b.
    AResult += Digits[AByte >> 4];
    AResult += Digits[AByte & 0x0F];
}

}  // namespace

std::string UpperCase(std::string_view AText) {
    std::string result(AText);
    std::transform(result.begin(), result.end(), result.begin(), UpperChar);
    return result;
}

std::string LowerCase(std::string_view AText) {
    std::string result(AText);
    std::transform(result.begin(), result.end(), result.begin(), LowerChar);
    return result;
}

int CompareText(std::string_view A, std::string_view B) {
    const std::size_t common = std::min(A.size(), B.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Comparing as unsigned puts UTF-8 bytes after ASCII. Folding to upper case also places
        // "_" (0x5F) after the letters, so "ab" sorts before "a_".
        const auto a = static_cast<unsigned char>(UpperChar(A[i]));
        const auto b = static_cast<unsigned char>(UpperChar(B[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    // When the common part is equal, the shorter text comes first.
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(std::string_view A, std::string_view B) {
    return A.size() == B.size() && CompareText(A, B) == 0;
}

std::string Trim(std::string_view AText) {
    return TrimLeft(TrimRight(AText));
}

std::string TrimLeft(std::string_view AText) {
    const auto first = std::find_if_not(AText.begin(), AText.end(), IsBlank);
    return std::string(first, AText.end());
}

std::string TrimRight(std::string_view AText) {
    const auto last = std::find_if_not(AText.rbegin(), AText.rend(), IsBlank);
    // The base of a reverse iterator lies one past the character it refers to, so the last
    // non-blank is kept. Text of blanks alone yields an empty string.
    return std::string(AText.begin(), last.base());
}

namespace {

// Letters, digits and the bytes of UTF-8 characters: what a word is made of.
bool IsWordChar(char AChar) {
    const auto c = static_cast<unsigned char>(AChar);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c >= 0x80;
}

// Whether ASecret stands at AText[AAt] as a word of its own: an edge of the secret that is a
// word character must not touch another one.
bool StandsAlone(std::string_view AText, std::size_t AAt, std::string_view ASecret) {
    // ASecret must not be empty, since front and back are read; MaskSecret returns early for that
    // case. The tests for the text's edges come before the neighbouring bytes are read.
    const std::size_t end = AAt + ASecret.size();
    const bool startFree = !IsWordChar(ASecret.front()) || AAt == 0 || !IsWordChar(AText[AAt - 1]);
    const bool endFree =
        !IsWordChar(ASecret.back()) || end == AText.size() || !IsWordChar(AText[end]);
    return startFree && endFree;
}

}  // namespace

// Matching words rather than substrings: a short or common password ("e", "4") must not turn
// the rest of a message into asterisks, and a server that echoes it in another case must not
// show it.
std::string MaskSecret(std::string AText, std::string_view ASecret) {
    if (ASecret.empty()) {
        return AText;
    }
    const std::string secret = LowerCase(ASecret);
    // Folding keeps every byte's place, so an offset found in the folded copy is valid in AText.
    // Both strings get the same replacement to stay aligned.
    std::string folded = LowerCase(AText);
    for (std::size_t at = folded.find(secret); at != std::string::npos;
         at = folded.find(secret, at)) {
        if (!StandsAlone(folded, at, secret)) {
            // Moves on by one byte, so an overlapping occurrence is still tried. For the secret
            // "e" in "the e", the hit at 2 touches "h" and is passed over; the one at 4 is masked,
            // giving "the ***".
            ++at;
            continue;
        }
        AText.replace(at, secret.size(), SecretMask);
        folded.replace(at, secret.size(), SecretMask);
        // Resuming behind the mask matters for a secret such as "*", which would otherwise be
        // found in its own replacement forever.
        at += SecretMask.size();
    }
    return AText;
}

std::size_t Utf8SequenceLength(std::string_view AText) {
    if (AText.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t AIndex) {
        return ByteAt(AText, AIndex);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The second byte's range depends on the lead byte. E0 needs at least A0 and F0 at least 90,
    // or the form is overlong; ED stops at 9F before the surrogates, and F4 at 8F, which ends at
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a cut sequence is refused before its missing bytes are read.
    if (AText.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::string EscapedForDisplay(std::string_view AText) {
    std::string result;
    result.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size();) {
        const std::uint8_t byte = ByteAt(AText, i);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
                AppendEscaped(result, byte);
            } else {
                result += AText[i];
            }
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(AText.substr(i));
        // C2 80 to C2 9F encode U+0080 to U+009F. A length of 2 guarantees that the byte at i + 1
        // exists.
        const bool c1 = length == 2 && byte == 0xC2 && ByteAt(AText, i + 1) <= 0x9F;
        if (length == 0 || c1) {
            // A C1 control shows both of its bytes; a stray byte shows alone, and the bytes
            // after it are looked at afresh.
            const std::size_t shown = c1 ? 2 : 1;
            for (std::size_t k = 0; k < shown; ++k) {
                AppendEscaped(result, ByteAt(AText, i + k));
            }
            i += shown;
            continue;
        }
        // A whole character is copied at once, so its continuation bytes are not examined as
        // strays.
        result.append(AText.substr(i, length));
        i += length;
    }
    return result;
}

#include <ratewell/rtl/ztText.h>

#include <algorithm>

namespace {

char UpperChar(char AChar) {
    return AChar >= 'a' && AChar <= 'z' ? char(AChar - 'a' + 'A') : AChar;
}
char LowerChar(char AChar) {
    return AChar >= 'A' && AChar <= 'Z' ? char(AChar - 'A' + 'a') : AChar;
}
bool IsBlank(char AChar) {
    return static_cast<unsigned char>(AChar) <= ' ';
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
        const auto a = static_cast<unsigned char>(UpperChar(A[i]));
        const auto b = static_cast<unsigned char>(UpperChar(B[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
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
    std::string folded = LowerCase(AText);
    for (std::size_t at = folded.find(secret); at != std::string::npos;
         at = folded.find(secret, at)) {
        if (!StandsAlone(folded, at, secret)) {
            ++at;
            continue;
        }
        AText.replace(at, secret.size(), SecretMask);
        folded.replace(at, secret.size(), SecretMask);
        at += SecretMask.size();
    }
    return AText;
}

#include "rtl/ztText.h"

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

std::string MaskSecret(std::string AText, std::string_view ASecret) {
    if (ASecret.empty()) {
        return AText;
    }
    for (std::size_t at = AText.find(ASecret); at != std::string::npos;
         at = AText.find(ASecret, at + SecretMask.size())) {
        AText.replace(at, ASecret.size(), SecretMask);
    }
    return AText;
}

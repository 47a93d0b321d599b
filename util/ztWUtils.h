// ztWUtils: conversions between the string kinds of the pack and the character-set test. All
// text is UTF-8 in std::string, so the string conversions are plain copies.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

/// A set of single-byte characters, such as the delimiters of a word search.
class TztCharSet {
public:
    TztCharSet() = default;
    /// The set of the characters of AChars.
    explicit TztCharSet(std::string_view AChars) {
        for (const char c : AChars) {
            FBits.set(static_cast<unsigned char>(c));
        }
    }

    bool Contains(char AChar) const { return FBits.test(static_cast<unsigned char>(AChar)); }

private:
    std::bitset<256> FBits;
};

inline bool CharInSet(char AChar, const TztCharSet& ASet) {
    return ASet.Contains(AChar);
}

inline std::string WideStringToString(std::string_view AText) {
    return std::string(AText);
}
inline std::string StringToWideString(std::string_view AText) {
    return std::string(AText);
}

// ztText: case and blank handling of text as the protocols need it: ASCII-only case folding
// (protocol keywords and field names are ASCII; UTF-8 bytes above 127 are left alone) and
// trimming of control characters and blanks; masking of secrets in texts meant for people.
#pragma once

#include <string>
#include <string_view>

std::string UpperCase(std::string_view AText);
std::string LowerCase(std::string_view AText);
/// Compares ignoring ASCII case: < 0, 0 or > 0.
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);
/// Removes the characters up to and including the blank (codes 0 to 32) at the ends.
std::string Trim(std::string_view AText);
std::string TrimLeft(std::string_view AText);
std::string TrimRight(std::string_view AText);

/// What a secret is shown as.
inline constexpr std::string_view SecretMask = "***";
/// AText with every occurrence of ASecret that stands as a word of its own (no letter, digit or
/// "_" touches it where the secret itself begins or ends with one), in any ASCII letter case,
/// replaced by SecretMask; AText itself when ASecret is empty. Peers may echo what they were
/// sent, and a password must not reach an error message.
std::string MaskSecret(std::string AText, std::string_view ASecret);

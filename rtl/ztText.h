// ztText: case and blank handling of text as the protocols need it: ASCII-only case folding
// (protocol keywords and field names are ASCII; UTF-8 bytes above 127 are left alone) and
// trimming of control characters and blanks; masking of secrets and escaping of control bytes in
// texts meant for people.
#pragma once

#include <cstddef>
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

/// The length of the well-formed UTF-8 character at the start of AText: 1 for ASCII, 0 when
/// none starts there (an overlong form, a surrogate, a code point past U+10FFFF, a cut one).
std::size_t Utf8SequenceLength(std::string_view AText);
/// AText as a message or a terminal may show it: every byte a terminal would obey, and every
/// byte that is no part of a UTF-8 character, written out as "\\x1b" (lower-case hex): the C0
/// codes but the tab, DEL, the C1 codes as UTF-8 encodes them ("\\xc2\\x9b"), and bytes such as
/// the Latin-1 "\\xe9" that no UTF-8 sequence holds. A name may hold any byte but "/" and NUL
/// on disk and any byte at all in a listing; shown this way it cannot clear a screen, forge a
/// line or cut a message short at a NUL, and the bytes it has stay readable.
std::string EscapedForDisplay(std::string_view AText);

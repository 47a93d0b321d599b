// ztIdnTranslator: the constants of internationalised domain names: the prefix of an encoded
// label and the separators put before a label (none before the first). Nothing in the pack
// translates names yet; host names go to the resolver as they are written.
#pragma once

#include <array>
#include <string_view>

/// Begins every label of a host name that holds an encoded international name.
inline constexpr std::string_view IdnPrefix = "xn--";
/// Written before a label: nothing before the first, "." before each further one.
inline constexpr std::array<std::string_view, 2> IdnLabelSeparators = {"", "."};

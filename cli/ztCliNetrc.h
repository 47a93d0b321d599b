// ztCliNetrc: credentials from a ~/.netrc file, as ftp(1) and curl read it: "machine NAME"
// entries with login, password and account, one "default" entry, "macdef" macros skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct TztNetrcEntry {
    std::string Login;
    std::string Password;
    bool HasPassword = false;
    std::string Account;
};

/// The entry of AText for AHost (compared ignoring case): the first "machine" entry of that
/// host, and when ALogin is not empty the first whose login is ALogin; failing that the
/// "default" entry under the same condition. Tokens are separated by blanks and line breaks;
/// a token in double quotes may hold blanks and backslash escapes.
std::optional<TztNetrcEntry> FindNetrcEntry(std::string_view AText, std::string_view AHost,
                                            std::string_view ALogin = {});

/// $NETRC when set, else $HOME/.netrc; empty when neither is known.
std::string NetrcFileName();

/*
 * Looks up the credentials for a host in netrc text and names the file that text should come from.
 * The text is first cut into a flat list of tokens with macro bodies already removed; the search
 * then walks that list once, building one entry at a time and testing it against the host and the
 * wanted login. Nothing here opens a file: the caller passes the text in.
 */
#include "cli/ztCliNetrc.h"

#include <ratewell/rtl/ztText.h>

#include <cstdlib>
#include <vector>

namespace {

bool IsBlank(char AChar) {
    return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n' || AChar == '\f' ||
           AChar == '\v';
}

// Splits AText into tokens, and drops the body of every macro: a "macdef NAME" runs to the
// next empty line.
std::vector<std::string> Tokens(std::string_view AText) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < AText.size()) {
        if (IsBlank(AText[i])) {
            ++i;
            continue;
        }
        std::string token;
        if (AText[i] == '"') {
            ++i;
            while (i < AText.size() && AText[i] != '"') {
                if (AText[i] == '\\' && i + 1 < AText.size()) {
                    ++i;
                }
                token += AText[i++];
            }
            ++i;  // the closing quote
        } else {
            while (i < AText.size() && !IsBlank(AText[i])) {
                token += AText[i++];
            }
        }
        // Asked before the push, since afterwards back() would be this token and not the one
        // before it. The word macdef and the macro's name both stay in the list; only the body
        // goes.
        const bool macro = !tokens.empty() && tokens.back() == "macdef";
        tokens.push_back(std::move(token));
        if (macro) {
            // The macro's name ends its first line; its body ends at an empty line.
            const std::size_t lineEnd = AText.find('\n', i);
            const std::size_t bodyEnd =
                lineEnd == std::string_view::npos ? lineEnd : AText.find("\n\n", lineEnd);
            i = bodyEnd == std::string_view::npos ? AText.size() : bodyEnd + 2;
        }
    }
    return tokens;
}

}  // namespace

std::optional<TztNetrcEntry> FindNetrcEntry(std::string_view AText, std::string_view AHost,
                                            std::string_view ALogin) {
    const std::vector<std::string> tokens = Tokens(AText);
    std::optional<TztNetrcEntry> fallback;
    std::size_t i = 0;
    while (i < tokens.size()) {
        const bool isDefault = tokens[i] == "default";
        if (tokens[i] != "machine" && !isDefault) {
            ++i;
            continue;
        }
        bool matches = isDefault;
        ++i;
        if (!isDefault && i < tokens.size()) {
            matches = SameText(tokens[i], AHost);
            ++i;
        }
        TztNetrcEntry entry;
        while (i < tokens.size() && tokens[i] != "machine" && tokens[i] != "default") {
            const std::string& key = tokens[i];
            const bool hasValue = i + 1 < tokens.size();
            // The next token is the value whatever it says, so "login machine" sets a login and
            // starts no new entry.
            if (key == "login" && hasValue) {
                entry.Login = tokens[++i];
            } else if (key == "password" && hasValue) {
                entry.Password = tokens[++i];
                // Tells an empty password, written as "", from an entry that has none.
                entry.HasPassword = true;
            } else if (key == "account" && hasValue) {
                entry.Account = tokens[++i];
            } else if (key == "macdef" && hasValue) {
                // Steps over the macro's name, so that a macro called login is not read as a key.
                ++i;
            }
            ++i;
        }
        if (!matches || (!ALogin.empty() && entry.Login != ALogin)) {
            continue;
        }
        // A machine entry wins at once; a default one is only kept, as a machine entry may still
        // follow it.
        if (!isDefault) {
            return entry;
        }
        if (!fallback) {
            fallback = entry;
        }
    }
    return fallback;
}

std::string NetrcFileName() {
    // A variable set to an empty string counts as unset.
    if (const char* netrc = std::getenv("NETRC"); netrc != nullptr && *netrc != '\0') {
        return netrc;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.netrc";
    }
    return {};
}

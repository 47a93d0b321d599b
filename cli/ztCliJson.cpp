/*
 * Builds the JSON text of a listing entry by plain concatenation. EntryAsJson passes the strings
 * that come from the listing through JsonString, which walks them one UTF-8 sequence at a time and
 * asks Escape about each. Optional values travel as std::optional until JsonOrNull turns a missing
 * one into null. No state is kept between calls.
 */
#include "cli/ztCliJson.h"

#include <ratewell/ftp/ztFtpFileInfo.h>
#include <ratewell/rtl/ztText.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string UnicodeEscape(unsigned ACodePoint) {
    std::array<char, 8> text{};
    (void)std::snprintf(text.data(), text.size(), "\\u%04x", ACodePoint);
    return text.data();
}

// The escape of the character ASequence encodes, or none when it goes as it is.
std::optional<std::string> Escape(std::string_view ASequence) {
    // ASequence must be one whole, non-empty sequence, as JsonString cuts it; the bytes are
    // indexed without a check.
    const auto lead = static_cast<unsigned char>(ASequence[0]);
    if (ASequence.size() == 1) {
        switch (lead) {
            case '"':
                return "\\\"";
            case '\\':
                return "\\\\";
            case '\b':
                return "\\b";
            case '\f':
                return "\\f";
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default:
                break;
        }
        return lead < 0x20 || lead == 0x7F ? std::optional(UnicodeEscape(lead)) : std::nullopt;
    }
    const auto second = static_cast<unsigned char>(ASequence[1]);
    if (lead == 0xC2 && second <= 0x9F) {  // C1 controls
        return UnicodeEscape(second);
    }
    // Line and paragraph separators end a line in JavaScript.
    if (ASequence == "\xE2\x80\xA8" || ASequence == "\xE2\x80\xA9") {
        return UnicodeEscape(ASequence[2] == '\xA8' ? 0x2028 : 0x2029);
    }
    return std::nullopt;
}

const char* KindName(TztFtpFileKind AKind) {
    switch (AKind) {
        case fkFile:
            return "file";
        case fkFolder:
            return "dir";
        case fkSymLink:
            return "link";
        case fkCharDevice:
            return "chardev";
        case fkBlockDevice:
            return "blockdev";
        case fkFifo:
            return "fifo";
        case fkSocket:
            return "socket";
        case fkOther:
            break;
    }
    return "other";
}

// Returns a finished JSON value, either the quoted date or the bare word null, so the caller must
// not quote it again. A Modified() of 0 stands for no date.
std::string Iso8601(const TztFtpFileInfo& AEntry) {
    if (AEntry.Modified() == 0) {
        return "null";
    }
    const TztDate date = DecodeDate(AEntry.Modified());
    const TztTime time = DecodeTime(AEntry.Modified());
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "\"%04d-%02d-%02dT%02d:%02d:%02d%s\"", date.Year,
                        date.Month, date.Day, time.Hour, time.Minute, time.Second,
                        AEntry.ModifiedInUtc() ? "Z" : "");
    return text.data();
}

// A Unix listing line begins with the type letter and nine permission letters.
bool ShowsUnixPermissions(std::string_view ASource) {
    // The length check comes first because the type letter and the nine letters after it are read
    // without another one. "-rw-r--r-- 1 ..." passes, while a line that starts with a digit fails
    // on its first character.
    constexpr std::string_view Types = "-dlcbps";
    constexpr std::string_view Allowed = "rwxsStTl-";
    if (ASource.size() < 10 || Types.find(ASource[0]) == std::string_view::npos) {
        return false;
    }
    return ASource.substr(1, 9).find_first_not_of(Allowed) == std::string_view::npos;
}

std::string AccessLetters(TztFtpAccessSet ARights) {
    return {ARights.Contains(faRead) ? 'r' : '-', ARights.Contains(faWrite) ? 'w' : '-',
            ARights.Contains(faExecute) ? 'x' : '-'};
}

// LIST lines show the letters themselves (set-id and sticky bits included); MLSD's unix.mode
// gives the three sets.
std::optional<std::string> Permissions(const TztFtpFileInfo& AEntry, std::string_view ASource) {
    // An entry with facts is judged by them alone, and its source line is never searched for
    // letters. Without unix.mode the answer is none, so that empty access sets are not shown as
    // "---------".
    if (!AEntry.Facts().empty()) {
        if (!AEntry.FactValue("unix.mode")) {
            return std::nullopt;
        }
        return AccessLetters(AEntry.OwnerAccess()) + AccessLetters(AEntry.GroupAccess()) +
               AccessLetters(AEntry.OthersAccess());
    }
    if (!ShowsUnixPermissions(ASource)) {
        return std::nullopt;
    }
    // Drops the type letter: "drwxr-xr-x 2 ..." gives "rwxr-xr-x".
    return std::string(ASource.substr(1, 9));
}

// A missing value becomes null without quotes, which a reader can tell from an empty string.
std::string JsonOrNull(const std::optional<std::string>& AText) {
    return AText ? JsonString(*AText) : "null";
}

}  // namespace

std::string JsonString(std::string_view AText) {
    std::string result = "\"";
    result.reserve(AText.size() + 2);
    while (!AText.empty()) {
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and
        // the scan resumes at the next, so "a", FF, "b" keeps both letters around one U+FFFD, and
        // two bad bytes in a row give two.
        const std::size_t length = Utf8SequenceLength(AText);
        if (length == 0) {
            result += Replacement;
            AText.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = AText.substr(0, length);
        const std::optional<std::string> escaped = Escape(sequence);
        // The view points into escaped, which lives until the end of this pass, so the text is
        // appended before it goes.
        result += escaped ? std::string_view(*escaped) : sequence;
        AText.remove_prefix(length);
    }
    return result + "\"";
}

// An empty link target counts as no link. Type, size and date are inserted without escaping, as
// they are fixed words, numbers or already finished JSON; ASource serves only the permissions.
std::string EntryAsJson(const TztFtpFileInfo& AEntry, std::string_view ASource) {
    const std::optional<std::string> link =
        AEntry.LinkTarget().empty() ? std::nullopt : std::optional(AEntry.LinkTarget());
    return "{\"name\":" + JsonString(AEntry.EntryName()) + ",\"type\":\"" +
           KindName(AEntry.Kind()) +
           "\",\"size\":" + (AEntry.IsFolder() ? "null" : std::to_string(AEntry.ByteCount())) +
           ",\"modified\":" + Iso8601(AEntry) + ",\"link\":" + JsonOrNull(link) +
           ",\"permissions\":" + JsonOrNull(Permissions(AEntry, ASource)) +
           ",\"perm\":" + JsonOrNull(AEntry.FactValue("perm")) + "}";
}

// ztCliJson: the entries of a listing as JSON Lines for scripts (ls --json): one object per
// entry, its strings escaped so that any name a server sends gives valid JSON.
#pragma once

#include <string>
#include <string_view>

class TztFtpFileInfo;

/// AText as a JSON string with its quotes. Quotes, backslashes, control characters (C0, DEL
/// and C1) and U+2028/U+2029 are escaped; a byte sequence that is no UTF-8 becomes U+FFFD, so
/// that every result is valid UTF-8 and shows nothing a terminal would obey.
std::string JsonString(std::string_view AText);

/// AEntry as one JSON object without a line break: name, type, size (null for a folder),
/// modified (ISO 8601; with "Z" only where the listing gives UTC, as MLSD does, otherwise the
/// server's local time without a zone; null without a date), link (the target of a symbolic
/// link, or null), permissions (the Unix "rwxr-xr-x" where the listing shows them, or null)
/// and perm (MLSD's perm fact as given, or null). ASource is the listing line AEntry came from.
std::string EntryAsJson(const TztFtpFileInfo& AEntry, std::string_view ASource);

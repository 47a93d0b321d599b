// ztHttpUtils: the HTTP enumerations and TztHttpUtils, stateless operations that cut a status
// line out of raw bytes and edit header lines held in a string list. Used by the HTTP proxy
// to read its peer's answer and to build its requests.
#pragma once

#include <ratewell/util/ztUtils.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class TztStream;
class TztStringList;

enum TztAuthorizationType : std::uint8_t {
    atBasic,
    atAutoDetect
};

enum TztHttpVersion : std::uint8_t {
    hvHttp1_0,
    hvHttp1_1
};

/// The text of each version as it stands in a request or status line.
inline constexpr std::array<std::string_view, 2> HttpVersionTexts = {"HTTP/1.0", "HTTP/1.1"};

/// Class-level operations; never instantiated. Indexes into byte arrays count from 0, and no
/// operation reads outside the array or raises for malformed input.
class TztHttpUtils {
public:
    TztHttpUtils() = delete;

    /// The version written from AIndex up to the next blank (case and surrounding blanks
    /// ignored); AIndex moves to that blank. Without a blank: ADefault, AIndex unchanged; an
    /// unknown version gives ADefault.
    [[nodiscard]] static TztHttpVersion ParseHttpVersion(const TztByteArray& ABytes,
                                                         std::int64_t& AIndex,
                                                         TztHttpVersion ADefault);
    /// The decimal number from AIndex up to the next blank or line break, where AIndex moves;
    /// 0 when there is no such end or the text is not a number of decimal digits.
    [[nodiscard]] static int ParseStatusCode(const TztByteArray& ABytes, std::int64_t& AIndex);
    /// The trimmed text from AIndex up to the next LF (or the end of the bytes), where AIndex
    /// moves.
    [[nodiscard]] static std::string ParseStatusText(const TztByteArray& ABytes,
                                                     std::int64_t& AIndex);
    /// The whole content of the stream; its position is restored.
    [[nodiscard]] static TztByteArray StreamToBytes(TztStream& AStream);
    /// Reads up to ACount bytes from the stream's position and sets them, as "us-ascii" text,
    /// as the lines of ALines.
    static void ReadHeaderLines(TztStream& AStream, std::int64_t ACount, TztStringList& ALines);
    static void RemoveTrailingEmptyLines(TztStringList& ALines);
    /// Deletes the first line when it is a request or status line rather than a field: it has
    /// a blank and no colon, or its first blank comes before its first colon.
    static void RemoveRequestLine(TztStringList& ALines);
    /// Replaces the first field AName of the header in ALines by one with AValue at the end of
    /// the header block (only removes it when AValue is empty).
    static void SetHeaderField(std::string_view AName, std::string_view AValue,
                               TztStringList& ALines);
};

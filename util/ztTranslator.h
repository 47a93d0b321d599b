// ztTranslator: converts text between the system's code page (UTF-8 on this system: text is a
// std::string of UTF-8) and the bytes of a named character set: "utf-8", twelve single-byte
// sets with built-in tables, or, for any other name, no translation. Used by everything that
// puts text onto the network or takes it off.
#pragma once

#include <ratewell/util/ztByteArray.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class TztStream;

/// A built-in single-byte character set: its name and the byte tables between it and the
/// local code page of its script (Windows-1250, Windows-1251 or ISO-8859-1).
struct TztCharSetTable {
    std::string_view Name;
    /// The local code page whose bytes Decode produces and Encode takes.
    int CodePage;
    /// Byte in the named set -> byte of the same character (or an approximation) in CodePage.
    std::array<std::uint8_t, 256> Decode;
    /// Byte in CodePage -> byte of the same character (or an approximation) in the named set.
    std::array<std::uint8_t, 256> Encode;
};

/// The built-in sets in the order they are searched.
extern const std::array<TztCharSetTable, 12> CharSetTable;

/// Class-level conversions; never instantiated. No operation throws for bad input: unknown
/// character sets mean no translation, malformed UTF-8 gives replacement units, characters a
/// code page lacks become DefaultChar.
class TztTranslator {
public:
    TztTranslator() = delete;

    static constexpr int Utf8CodePage = 65001;
    static constexpr int Windows1250CodePage = 1250;
    static constexpr int Windows1251CodePage = 1251;
    static constexpr int Latin1CodePage = 28591;
    /// The code page of text inside the system.
    static constexpr int SystemCodePage = Utf8CodePage;
    /// Stands for a character that a single-byte code page lacks.
    static constexpr char DefaultChar = '?';

    /// The text's bytes unchanged.
    [[nodiscard]] static TztByteArray TextToBytes(std::string_view AText);
    /// The text's bytes in ACharSet.
    [[nodiscard]] static TztByteArray TextToBytes(std::string_view AText,
                                                  std::string_view ACharSet);
    /// The number of bytes TextToBytes gives for the same arguments.
    [[nodiscard]] static std::int64_t ByteCountOf(std::string_view AText,
                                                  std::string_view ACharSet);

    /// Converts ACount bytes of ABytes from AStartIndex (NUL bytes included); bytes outside
    /// the array are not read, and 0 or fewer bytes give the empty text.
    [[nodiscard]] static std::string BytesToText(const TztByteArray& ABytes,
                                                 std::int64_t AStartIndex,
                                                 std::string_view ACharSet, std::int64_t ACount);
    [[nodiscard]] static std::string BytesToText(const TztByteArray& ABytes,
                                                 std::string_view ACharSet);
    /// Converts ACount bytes at AData (nothing when AData is null).
    [[nodiscard]] static std::string BytesToText(const std::uint8_t* AData, std::int64_t ACount,
                                                 std::string_view ACharSet);

    /// Whether the bytes from the stream's position to its end are UTF-8 holding at least one
    /// non-ASCII character; the position is restored.
    [[nodiscard]] static bool IsValidUtf8(TztStream& AStream);
    /// Whether the bytes are UTF-8 holding at least one non-ASCII character (false when empty
    /// or pure ASCII). Encoded surrogates (ED A0..BF) pass like the other E1..EF leads.
    [[nodiscard]] static bool IsValidUtf8(const TztByteArray& ABytes);

    /// UTF-8 of 16-bit text: a surrogate pair becomes one four-byte sequence, a lone
    /// surrogate U+FFFD.
    [[nodiscard]] static TztByteArray WideToUtf8(std::u16string_view AText);
    /// 16-bit text of UTF-8 bytes, decoded leniently: a byte that should continue a sequence
    /// but does not gives unit 128 (32 when it is a blank) and is consumed; so does the end
    /// of the bytes inside a sequence; F0..F4 leads give surrogate pairs.
    [[nodiscard]] static std::u16string Utf8ToWide(const std::uint8_t* AData, std::int64_t ACount);
    [[nodiscard]] static std::u16string Utf8ToWide(const TztByteArray& ABytes);

    /// 16-bit text of text in a code page. UTF-8 is decoded strictly (each ill-formed part
    /// becomes U+FFFD); Windows-1250 and -1251 map their undefined bytes to the C1 control of
    /// the same value; ISO-8859-1 and any code page not listed above take byte b as code point b.
    [[nodiscard]] static std::u16string AnsiToWide(std::string_view AText, int ACodePage);
    /// Text in a code page of 16-bit text; a character the code page lacks (a surrogate pair
    /// counts as one) becomes DefaultChar. Lossless for UTF-8 except lone surrogates.
    [[nodiscard]] static std::string WideToAnsi(std::u16string_view AText, int ACodePage);

    /// The bytes of the text in the table's set: the text goes to the table's code page,
    /// then each byte b becomes Encode[b].
    [[nodiscard]] static TztByteArray EncodeWithTable(const TztCharSetTable& ATable,
                                                      std::string_view AText);
    /// The text of bytes in the table's set: each byte b becomes Decode[b], and the result
    /// goes from the table's code page to the system's.
    [[nodiscard]] static std::string DecodeWithTable(const TztCharSetTable& ATable,
                                                     const std::uint8_t* AData,
                                                     std::int64_t ACount);
    /// The built-in set of that name (ASCII case ignored), or nullptr.
    [[nodiscard]] static const TztCharSetTable* FindCharSetTable(std::string_view AName);
};

// utf8Fuzz: arbitrary bytes through the UTF-8 and single-byte conversions of ztTranslator,
// checking what must hold for every input. The first byte picks the built-in character set
// and a sub-range; the rest are the bytes.
#include <ratewell/util/ztTranslator.h>

#include <ratewell/rtl/ztMemoryStream.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

TztByteArray Bytes(std::string_view AText) {
    return TztByteArray(AText.begin(), AText.end());
}

bool IsAscii(const TztByteArray& ABytes) {
    return std::all_of(ABytes.begin(), ABytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// ED A0..BF: a surrogate encoded on its own, which IsValidUtf8 lets through like E1..EF.
bool HasEncodedSurrogate(const TztByteArray& ABytes) {
    for (std::size_t i = 0; i + 1 < ABytes.size(); ++i) {
        if (ABytes[i] == 0xED && ABytes[i + 1] >= 0xA0 && ABytes[i + 1] <= 0xBF) {
            return true;
        }
    }
    return false;
}

// Text that the UTF-8 path writes out byte for byte is well-formed UTF-8.
bool IsWellFormed(const std::string& AText) {
    return TztTranslator::TextToBytes(AText, "utf-8") == Bytes(AText);
}

void CheckUtf8(const TztByteArray& ABytes) {
    const std::string text = TztTranslator::BytesToText(ABytes, "utf-8");
    Check(IsWellFormed(text));
    Check(TztTranslator::ByteCountOf(text, "utf-8") == static_cast<std::int64_t>(text.size()));

    const bool valid = TztTranslator::IsValidUtf8(ABytes);
    Check(!valid || !IsAscii(ABytes));
    TztMemoryStream stream;
    stream.Write("\xFF", 1);
    stream.Write(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    stream.SetPosition(1);
    Check(TztTranslator::IsValidUtf8(stream) == valid);
    Check(stream.Position() == 1);

    // Well-formed UTF-8 comes back unchanged; the strict decoding of the system's conversion
    // agrees with the validity test.
    const bool wellFormed = IsAscii(ABytes) || (valid && !HasEncodedSurrogate(ABytes));
    if (wellFormed) {
        Check(TztTranslator::TextToBytes(text, "utf-8") == ABytes);
    }
    const std::string raw(ABytes.begin(), ABytes.end());
    Check(IsWellFormed(raw) == wellFormed);

    // The lenient decoding takes at least one byte per unit, agrees with the strict one on
    // well-formed input, and its UTF-8 is stable.
    const std::u16string units = TztTranslator::Utf8ToWide(ABytes);
    if (wellFormed) {
        Check(units == TztTranslator::AnsiToWide(raw, TztTranslator::Utf8CodePage));
    }
    Check(units.size() <= ABytes.size());
    const TztByteArray encoded = TztTranslator::WideToUtf8(units);
    Check(encoded.size() <= units.size() * 3);
    Check(TztTranslator::WideToUtf8(TztTranslator::Utf8ToWide(encoded)) == encoded);
}

void CheckTable(const TztCharSetTable& ATable, const TztByteArray& ABytes) {
    const std::string_view name = ATable.Name;
    bool identity = true;
    for (std::size_t b = 0; b < ATable.Decode.size(); ++b) {
        identity = identity && ATable.Decode[b] == b && ATable.Encode[b] == b;
    }

    // Bytes read from the set are UTF-8, one character per byte, and reading what they write
    // gives the same text again.
    const std::string decoded = TztTranslator::BytesToText(ABytes, name);
    Check(IsWellFormed(decoded));
    const TztByteArray encoded = TztTranslator::TextToBytes(decoded, name);
    Check(encoded.size() == ABytes.size());
    Check(TztTranslator::BytesToText(encoded, name) == decoded);
    if (identity) {
        Check(encoded == ABytes);
    }

    // The input taken as text: at most one byte per byte of UTF-8, and what it writes reads
    // back as text that writes the same bytes.
    const std::string text(ABytes.begin(), ABytes.end());
    const TztByteArray written = TztTranslator::TextToBytes(text, name);
    Check(TztTranslator::ByteCountOf(text, name) == static_cast<std::int64_t>(written.size()));
    Check(written.size() <= text.size());
    Check(TztTranslator::TextToBytes(TztTranslator::BytesToText(written, name), name) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (!AData || ASize == 0) {
        Check(TztTranslator::BytesToText(nullptr, 0, "utf-8").empty());
        Check(!TztTranslator::IsValidUtf8(TztByteArray{}));
        return 0;
    }
    const std::uint8_t selector = AData[0];
    const TztByteArray bytes(AData + 1, AData + ASize);
    CheckUtf8(bytes);
    CheckTable(CharSetTable[selector % CharSetTable.size()], bytes);

    // A sub-range converts as the same bytes copied out.
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::int64_t start = size > 0 ? (selector >> 4) % size : 0;
    const std::int64_t count = selector & 0x0F;
    const std::int64_t end = std::min(size, start + count);
    const TztByteArray part(bytes.begin() + start, bytes.begin() + std::max(start, end));
    Check(TztTranslator::BytesToText(bytes, start, "utf-8", count) ==
          TztTranslator::BytesToText(part, "utf-8"));
    return 0;
}

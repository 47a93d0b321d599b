// ztPercentEncoder: percent-encoding of bytes and text: each unsafe byte becomes "%" and two
// hexadecimal digits, and escapes are turned back into bytes. Descendants choose the unsafe
// characters and may map single bytes; the URL encoder of ztUriUtils is one.
#pragma once

#include <ratewell/rtl/ztObject.h>
#include <ratewell/util/ztUtils.h>

#include <cstdint>
#include <string>
#include <string_view>

class TztPercentEncoder : public TztObject {
public:
    TztPercentEncoder() = default;

    /// When set, "%" followed by two hexadecimal digits is copied as it is rather than encoded
    /// again.
    bool KeepEscapes() const { return FKeepEscapes; }
    void SetKeepEscapes(bool AValue) { FKeepEscapes = AValue; }
    /// The characters that are always encoded; with none, nothing is encoded at all.
    const std::string& UnsafeChars() const { return FUnsafeChars; }
    void SetUnsafeChars(std::string AValue);

    /// With an empty unsafe list false; otherwise true for the unsafe characters, the bytes
    /// below 32 and those of 127 and above.
    virtual bool IsUnsafeByte(std::uint8_t AByte) const;
    /// The byte a literal (not escaped) character stands for when decoding; itself here.
    virtual std::uint8_t DecodeByte(std::uint8_t AByte) const { return AByte; }
    /// The character written for a safe byte when encoding; itself here.
    virtual std::uint8_t EncodeByte(std::uint8_t AByte) const { return AByte; }
    /// The bytes of AText with its escapes decoded. A "%" that does not begin an escape of two
    /// hexadecimal digits is an ordinary character, so nothing of the text is lost.
    [[nodiscard]] virtual TztByteArray DecodeBytes(std::string_view AText) const;
    /// The bytes with each unsafe one written as "%" and two upper-case hexadecimal digits.
    [[nodiscard]] virtual std::string EncodeBytes(const TztByteArray& ABytes) const;
    /// AText converted to ACharSet, then EncodeBytes; empty when there are no bytes.
    [[nodiscard]] virtual std::string Encode(std::string_view AText,
                                             std::string_view ACharSet) const;
    /// DecodeBytes, then the bytes read as text in ACharSet.
    [[nodiscard]] virtual std::string Decode(std::string_view AText,
                                             std::string_view ACharSet) const;

private:
    const TztByteArray& UnsafeBytes() const;

    bool FKeepEscapes = false;
    mutable TztByteArray FUnsafeBytes;  // built from FUnsafeChars on first use
    mutable bool FUnsafeBytesBuilt = false;
    std::string FUnsafeChars;
};

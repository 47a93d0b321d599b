// ztEncoder: the content encoder of the text and data utilities: Base64, quoted-printable and
// uuencode over byte streams, plus a pass-through for unencoded and 8-bit content, with string
// conveniences that go through the character-set translator.
#pragma once

#include <ratewell/rtl/ztComponent.h>
#include <ratewell/rtl/ztException.h>
#include <ratewell/util/ztUtils.h>

#include <cstdint>
#include <string>

class TztStream;

enum TztEncodeMethod : std::uint8_t {
    cmNone,
    cmQuotedPrintable,
    cmBase64,
    cmUUEncode,
    cm8Bit
};

enum TztEncodeErrorProcessing : std::uint8_t {
    epStop,
    epContinue
};

/// A conversion that cannot be done: "Unsupported format." (-1) for an unknown method,
/// "Wrong symbols in source stream." (-2) for a byte outside the Base64 alphabet.
class EztEncoderError : public EztCodedException {
public:
    using EztCodedException::EztCodedException;
};

class TztEncoder : public TztComponent {
public:
    explicit TztEncoder(TztComponent* AOwner = nullptr);

    /// The requested output line length; each method normalises it to its own range.
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
    TztEncodeMethod EncodeMethod() const { return FEncodeMethod; }
    void SetEncodeMethod(TztEncodeMethod AValue) { FEncodeMethod = AValue; }
    /// Encodes without line breaks.
    bool SuppressCrlf() const { return FSuppressCrlf; }
    void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
    /// The chunk size of Base64 decoding; 0 or less decodes in chunks of the default 8192.
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int AValue) { FBatchSize = AValue; }
    /// Stored with the component; no conversion consults it.
    bool AllowESC() const { return FAllowESC; }
    void SetAllowESC(bool AValue) { FAllowESC = AValue; }
    /// The character set of the string operations; empty means one byte per character.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
    /// What Base64 decoding does with a byte outside the alphabet: raise, or end quietly.
    TztEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
    void SetErrorProcessing(TztEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }

    /// Encodes the bytes from ASource's position to its end and appends the result to
    /// ADestination; nothing happens when ASource has no bytes left. Both streams stay the
    /// caller's. Throws EztEncoderError "Unsupported format." for an unknown EncodeMethod.
    void Encode(TztStream& ASource, TztStream& ADestination);
    /// The inverse of Encode. Base64 with epStop throws EztEncoderError "Wrong symbols in
    /// source stream." at a byte outside the alphabet; what was decoded before stays written.
    void Decode(TztStream& ASource, TztStream& ADestination);
    /// AText's bytes in CharSet, encoded, and the result read back in CharSet.
    std::string EncodeString(const std::string& AText);
    /// The encoding of ASource's remaining bytes as text in CharSet.
    std::string EncodeStream(TztStream& ASource);
    /// Decodes AText's bytes in CharSet into ADestination.
    void DecodeString(const std::string& AText, TztStream& ADestination);
    /// AText encoded with AMethod in one line (no line breaks), without a charset.
    static std::string EncodeText(const std::string& AText, TztEncodeMethod AMethod);

    const TztProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TztProgressEvent AValue) { FOnProgress = std::move(AValue); }

protected:
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

private:
    std::int64_t LineLength() const;
    using TConverter = void (TztEncoder::*)(TztStream& ASource, TztStream& ADestination);
    struct TConverters {
        TConverter QuotedPrintable;
        TConverter Base64;
        TConverter UU;
    };

    void Convert(TztStream& ASource, TztStream& ADestination, const TConverters& AConverters);
    void CopyStream(TztStream& ASource, TztStream& ADestination);
    void EncodeBase64(TztStream& ASource, TztStream& ADestination);
    void DecodeBase64(TztStream& ASource, TztStream& ADestination);
    void EncodeQuotedPrintable(TztStream& ASource, TztStream& ADestination);
    void DecodeQuotedPrintable(TztStream& ASource, TztStream& ADestination);
    void EncodeUU(TztStream& ASource, TztStream& ADestination);
    void DecodeUU(TztStream& ASource, TztStream& ADestination);

    int FCharsPerLine = 76;
    TztEncodeMethod FEncodeMethod = cmBase64;
    bool FSuppressCrlf = false;
    int FBatchSize = 8192;
    bool FAllowESC = false;
    std::string FCharSet;
    TztEncodeErrorProcessing FErrorProcessing = epStop;
    TztProgressEvent FOnProgress;
    bool FDecodeStopped = false;  // Base64 decoding met an invalid byte under epContinue
};

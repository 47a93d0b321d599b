// Feeds arbitrary bytes to the Base64, quoted-printable and uu decoders, under both reactions to
// a wrong Base64 symbol, and checks the round trips that must hold: Base64, quoted-printable
// and (with line breaks) uuencoding give the bytes back after encoding. The first two bytes
// choose the settings: line length, line breaks, error processing and Base64 batch size.
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/util/ztEncoder.h>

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

// Progress must stay within the total it names, and the total must be the bytes there were.
void TrackProgress(TztEncoder& AEncoder, std::int64_t ATotal) {
    AEncoder.SetOnProgress([ATotal](TztObject*, std::int64_t AProceed, std::int64_t ATotalBytes) {
        Check(ATotalBytes == ATotal);
        Check(AProceed >= 0 && AProceed <= ATotalBytes);
    });
}

std::string Convert(TztEncoder& AEncoder, std::string_view AInput, bool ADecode) {
    TztMemoryStream source;
    source.Write(AInput.data(), static_cast<std::int64_t>(AInput.size()));
    source.SetPosition(0);
    TrackProgress(AEncoder, static_cast<std::int64_t>(AInput.size()));
    TztMemoryStream destination;
    if (ADecode) {
        AEncoder.Decode(source, destination);
    } else {
        AEncoder.Encode(source, destination);
    }
    return std::string(destination.AsText());
}

void DecodeAnything(TztEncoder& AEncoder, std::string_view AInput) {
    for (const TztEncodeMethod method : {cmBase64, cmQuotedPrintable, cmUUEncode}) {
        AEncoder.SetEncodeMethod(method);
        try {
            const std::string decoded = Convert(AEncoder, AInput, true);
            if (method == cmBase64) {
                Check(decoded.size() <= AInput.size() * 3 / 4);
            }
        } catch (const EztEncoderError& error) {
            Check(method == cmBase64 && AEncoder.ErrorProcessing() == epStop &&
                  error.ErrorCode() == -2);
        }
    }
}

void RoundTrip(TztEncoder& AEncoder, TztEncodeMethod AMethod, std::string_view AInput) {
    AEncoder.SetEncodeMethod(AMethod);
    const std::string encoded = Convert(AEncoder, AInput, false);
    Check(Convert(AEncoder, encoded, true) == AInput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const std::uint8_t settings = ASize > 0 ? AData[0] : 0;
    const std::uint8_t batch = ASize > 1 ? AData[1] : 0;
    const std::string_view input =
        ASize > 2 ? std::string_view(reinterpret_cast<const char*>(AData) + 2, ASize - 2)
                  : std::string_view();

    TztEncoder encoder;
    encoder.SetErrorProcessing((settings & 1) != 0 ? epContinue : epStop);
    encoder.SetSuppressCrlf((settings & 2) != 0);
    encoder.SetCharsPerLine((settings >> 2) * 3 - 10);
    encoder.SetBatchSize(batch - 4);

    DecodeAnything(encoder, input);
    RoundTrip(encoder, cmBase64, input);
    RoundTrip(encoder, cmQuotedPrintable, input);
    if (!encoder.SuppressCrlf()) {
        RoundTrip(encoder, cmUUEncode, input);
    }
    return 0;
}

// urlFuzz: arbitrary text as a URL and as percent-encoded text. The parts of a parsed URL carry
// no line breaks, the request URI is plain printable ASCII with well-formed escapes, the parts
// put together again parse to the same parts, and decoding undoes encoding.
#include <ratewell/proxy/ztPercentEncoder.h>
#include <ratewell/proxy/ztUriUtils.h>

#include <ratewell/rtl/ztConvert.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborts instead of using assert, so a broken property still stops the run when NDEBUG is defined.
void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

bool IsHex(char AChar) {
    return (AChar >= '0' && AChar <= '9') || (AChar >= 'A' && AChar <= 'F') ||
           (AChar >= 'a' && AChar <= 'f');
}

// Accepts only characters from '!' to '~' outside the Unsafe set. Bytes from 0x80 up fail whether
// char is signed (negative, so not above ' ') or unsigned (not below 127). '#' passes here, so
// callers count it themselves.
void CheckEncoded(std::string_view AText) {
    constexpr std::string_view Unsafe = " <>\"{}|\\^~[]`";
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const char c = AText[i];
        Check(c > ' ' && c < 127 && Unsafe.find(c) == std::string_view::npos);
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes at i = 0 because 2 < 3, while
            // "%4" at the end fails before either digit is read.
            Check(i + 2 < AText.size() && IsHex(AText[i + 1]) && IsHex(AText[i + 2]));
        }
    }
}

// A tab is refused as well as CR and LF.
bool NoLineBreaks(const std::string& AText) {
    return AText.find_first_of("\t\r\n") == std::string::npos;
}

// A host that reads back unchanged when ":port" is written after it.
bool HostTakesAPort(const std::string& AHost) {
    if (!AHost.empty() && AHost.front() == '[') {
        // The first ']' must be the last character: "[::1]" gives 4 == 4, while "[::1" gives npos
        // and fails.
        return AHost.find(']') == AHost.size() - 1;
    }
    // With a bare "::1", the colon before an added port could not be told from the host's own.
    return AHost.find(':') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(AData), ASize);

    TztUrlParser url;
    url.Parse(text);
    for (const std::string* part : {&url.Scheme(), &url.User(), &url.Password(), &url.Host(),
                                    &url.Path(), &url.Query(), &url.Fragment()}) {
        Check(NoLineBreaks(*part));
    }
    Check(url.Port() >= 0);
    const std::string uri = url.GetRequestUri();
    const std::size_t hash = uri.find('#');
    // At most one '#' may remain, the one that starts the fragment.
    Check(hash == std::string::npos || uri.find('#', hash + 1) == std::string::npos);
    if (uri != "*") {
        CheckEncoded(hash == std::string::npos ? std::string_view(uri)
                                               : std::string_view(uri).substr(0, hash));
        if (hash != std::string::npos) {
            CheckEncoded(std::string_view(uri).substr(hash + 1));
        }
    }

    if (!url.Scheme().empty() && !url.Host().empty() && HostTakesAPort(url.Host())) {
        std::string again = url.Scheme() + "://";
        // Either part alone brings in both separators, so an empty user with password "p" is
        // written ":p@".
        if (!url.User().empty() || !url.Password().empty()) {
            again += url.User() + ":" + url.Password() + "@";
        }
        // Path, query and fragment are joined with nothing between them, so each must carry its
        // own leading delimiter to be split off again.
        again +=
            url.Host() + ":" + IntToStr(url.Port()) + url.Path() + url.Query() + url.Fragment();
        TztUrlParser reparsed;
        reparsed.Parse(again);
        Check(reparsed.Scheme() == url.Scheme());
        Check(reparsed.User() == url.User());
        Check(reparsed.Password() == url.Password());
        Check(reparsed.Host() == url.Host());
        Check(reparsed.Port() == url.Port());
        Check(reparsed.Path() == url.Path());
        Check(reparsed.Query() == url.Query());
        Check(reparsed.Fragment() == url.Fragment());
        Check(reparsed.GetRequestUri() == uri);
    }

    const TztByteArray bytes(AData, AData + ASize);
    TztUrlEncoder encoder;
    const std::string kept = encoder.EncodeBytes(bytes);
    CheckEncoded(kept);
    // Escapes already in the input are kept in this mode, so the result is compared with the
    // decoded input, not the raw bytes: "%41" decodes to "A" on both sides.
    Check(encoder.DecodeBytes(kept) == encoder.DecodeBytes(text));
    // From here '%' is escaped too: "%41" becomes "%2541" and decodes to the original three bytes.
    // The setting also holds for the text round trip at the end.
    encoder.SetKeepEscapes(false);
    const std::string escaped = encoder.EncodeBytes(bytes);
    CheckEncoded(escaped);
    Check(encoder.DecodeBytes(escaped) == bytes);
    (void)encoder.Decode(encoder.Encode(text, "utf-8"), "utf-8");
    return 0;
}

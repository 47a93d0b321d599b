// httpProxyReplyFuzz: hostile HTTP proxy answers (status lines, headers, interim blocks, bodies
// by length, chunked, gzip or until the close) through TztHttpProxy's reading path over a real
// loopback connection. The first byte picks the request version, MaxAuthRetries, credentials
// and preemptive Basic; the rest is split at the bytes 00 FE 00 into what the proxy sends on its
// first, second, ... connection, each after the first request on it, followed by its close.
// Connections beyond the pieces are closed at once.
#include <ratewell/proxy/ztHttpProxy.h>

#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztEncoder.h>
#include "tests/fuzz/ztFuzzPeer.h"

#include <sys/socket.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

constexpr std::string_view Separator("\x00\xFE\x00", 3);
constexpr std::size_t MaxConnections = 4;

std::vector<std::string> SplitPieces(std::string_view AText) {
    std::vector<std::string> pieces;
    while (pieces.size() + 1 < MaxConnections) {
        const std::size_t at = AText.find(Separator);
        if (at == std::string_view::npos) {
            break;
        }
        pieces.emplace_back(AText.substr(0, at));
        AText.remove_prefix(at + Separator.size());
    }
    pieces.emplace_back(AText);
    return pieces;
}

// The NTLM and Negotiate schemes hand their tokens to the platform's GSS-API, which is not the
// code under test here: their names are masked so that their challenges match no scheme.
void MaskPlatformSchemes(std::string& AText) {
    for (const std::string_view name : {std::string_view("ntlm"), std::string_view("negotiate")}) {
        std::string lower = AText;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (std::size_t at = lower.find(name); at != std::string::npos;
             at = lower.find(name, at + 1)) {
            AText[at] = 'x';
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize < 1) {
        return 0;
    }
    const std::uint8_t options = AData[0];
    std::string text(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    MaskPlatformSchemes(text);
    const std::vector<std::string> pieces = SplitPieces(text);

    // Each piece goes out after the first request on its connection; further requests on it
    // are read and dropped until the client closes.
    const TztFuzzPeer peer([&](TztFuzzPeer& APeer, int AConnection, std::size_t AIndex) {
        if (AIndex >= pieces.size()) {
            return;
        }
        std::string request;
        char c = 0;
        while (!request.ends_with("\r\n\r\n") && APeer.WaitReadable(AConnection) &&
               ::recv(AConnection, &c, 1, 0) == 1) {
            request += c;
        }
        TztFuzzPeer::SendAll(AConnection, pieces[AIndex]);
    });

    const int maxAuthRetries = 1 + ((options >> 1) & 3);
    int requests = 0;
    std::string statusLine;
    {
        TztHttpProxy proxy;
        proxy.SetServer("127.0.0.1");
        proxy.SetPort(peer.Port());
        proxy.SetTimeOut(5000);
        proxy.SetRequestVersion((options & 1) != 0 ? hvHttp1_1 : hvHttp1_0);
        proxy.SetMaxAuthRetries(maxAuthRetries);
        if ((options & 8) == 0) {
            proxy.SetUserName("fuzz");
            proxy.SetPassword("Fuzz-secret");
        }
        proxy.SetAuthorizationType((options & 16) != 0 ? atBasic : atAutoDetect);
        proxy.SetOnSendRequest([&](TztObject*, const std::string&, int, TztStringList& AHeader) {
            ++requests;
            Check(AHeader.Count() >= 3 && AHeader[AHeader.Count() - 1].empty());
            Check(AHeader[0] == "CONNECT fuzz.example:21 HTTP/1.0" ||
                  AHeader[0] == "CONNECT fuzz.example:21 HTTP/1.1");
        });
        proxy.SetOnReceiveResponse(
            [&](TztObject*, const std::string&, int, TztStringList& AHeader, TztStringList&) {
                statusLine = AHeader.Count() > 0 ? AHeader[0] : std::string();
            });
        try {
            proxy.OpenTunnel("fuzz.example", 21);
            const int status = proxy.StatusCode();
            Check(status < 300 || status == 304 || status == 305);
        } catch (const EztHttpProxyError& e) {
            const int status = e.ErrorCode();
            Check(status == proxy.StatusCode());
            Check(status == 401 || status == 407 ||
                  (status >= 300 && status != 304 && status != 305));
            // The status line as received, the credentials masked; the password never shows as
            // a word of its own.
            const bool credentials = (options & 8) == 0;
            const std::string expected =
                credentials ? MaskSecret(MaskSecret(statusLine, TztEncoder::EncodeText(
                                                                    "fuzz:Fuzz-secret", cmBase64)),
                                         "Fuzz-secret")
                            : statusLine;
            Check(e.Message() == expected);
            Check(!credentials ||
                  (MaskSecret(e.Message(), "Fuzz-secret") == e.Message() &&
                   MaskSecret(e.ResponseText(), "Fuzz-secret") == e.ResponseText()));
            Check(e.ResponseText().empty() || e.ResponseText().ends_with("\r\n"));
        } catch (const EztException&) {
            // Transport failures and bodies that do not decode are the pack's own errors.
        }
        // A pass per 407 answered, and at most one more for each kept connection found closed.
        Check(requests >= 1 && requests <= 2 * (maxAuthRetries + 1));
    }
    return 0;
}

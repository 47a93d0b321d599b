// digestChallengeFuzz: hostile WWW-Authenticate / Proxy-Authenticate lines through the Digest
// and Basic schemes. The input is a user name, a NUL, a password, a NUL and then the challenge
// lines (without the two NULs, the whole input is the lines and fixed credentials are used).
// Every answer must be one line whose items read back as exactly the texts that were hashed.
#include <ratewell/proxy/ztHttpAuth.h>

#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/proxy/ztUriUtils.h>
#include <ratewell/rtl/ztStringList.h>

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

bool IsLowerHex(const std::string& AText) {
    return AText.size() == 32 && AText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A header line cannot carry line breaks: the field list writes them as blanks.
std::string OneLine(std::string AText) {
    std::replace_if(
        AText.begin(), AText.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return AText;
}

void CheckAnswer(const TztDigestChallenge& AChallenge, const std::string& AValue) {
    Check(AValue.rfind("Digest ", 0) == 0);
    Check(AValue.find_first_of("\r\n") == std::string::npos);
    const TztHeaderFieldList items;
    const auto item = [&](const char* AName) {
        return items.GetFieldValueItem(AValue, AName);
    };
    Check(item("username") == OneLine(AChallenge.UserName()));
    Check(item("realm") == AChallenge.Realm());
    Check(item("uri") == AChallenge.Uri());
    Check(item("nonce") == AChallenge.Nonce());
    Check(item("opaque") == AChallenge.Opaque());
    Check(item("response") == AChallenge.Response());
    if (!AChallenge.QopOptions().empty()) {
        Check(item("cnonce") == AChallenge.ClientNonce());
        Check(item("qop") == AChallenge.QopOptions());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const std::string_view input =
        AData != nullptr ? std::string_view(reinterpret_cast<const char*>(AData), ASize)
                         : std::string_view();
    std::string user = "alice";
    std::string password = "secret";
    std::string_view text = input;
    if (const std::size_t first = input.find('\0'); first != std::string_view::npos) {
        if (const std::size_t second = input.find('\0', first + 1);
            second != std::string_view::npos) {
            user = std::string(input.substr(0, first));
            password = std::string(input.substr(first + 1, second - first - 1));
            text = input.substr(second + 1);
        }
    }
    TztStringList challenges;
    challenges.SetText(text);

    for (int i = 0; i < challenges.Count(); ++i) {
        TztDigestChallenge challenge;
        challenge.ParseChallenge(challenges[i]);
        challenge.SetUserName(user);
        challenge.SetMethod("CONNECT");
        challenge.SetUri("/");
        if (challenge.ClientNonce().empty()) {
            challenge.SetClientNonce("ab0102030405000600000007000000008");
        }
        const std::string response = challenge.ComputeResponse(password);
        Check(response.empty() || IsLowerHex(response));
        if (!response.empty()) {
            CheckAnswer(challenge, challenge.BuildAuthorization());
        }
    }

    TztUrlParser url;
    url.Parse("http://proxy.ratewell.test:3128");
    TztHttpDigestAuthorization digest;
    digest.Authenticate(url, "CONNECT", user, password, challenges, nullptr);
    if (!digest.AuthorizationValue().empty()) {
        Check(digest.AuthorizationValue().rfind("Digest ", 0) == 0);
        Check(digest.AuthorizationValue().find_first_of("\r\n") == std::string::npos);
        Check(!digest.StartNewConnection());
    }
    TztHttpBasicAuthorization basic;
    basic.Authenticate(url, "CONNECT", user, password, challenges, nullptr);
    if (!basic.AuthorizationValue().empty()) {
        Check(basic.AuthorizationValue().rfind("Basic ", 0) == 0);
        Check(basic.StartNewConnection());
    }
    return 0;
}

#include <ratewell/proxy/ztHttpAuth.h>

#include <ratewell/platform/ztWait.h>
#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/proxy/ztUriUtils.h>
#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCryptHash.h>
#include <ratewell/tls/ztSspi.h>
#include <ratewell/tls/ztSspiAuth.h>
#include <ratewell/util/ztEncoder.h>

#include <mutex>
#include <vector>

namespace {

// The registry is filled with the three schemes when it is first used, so a scheme registered
// later comes after them and is asked first.
struct TRegistry {
    // The NTLM scheme's contexts give their security library back when the registry goes at
    // program end. Loading the library once while the registry is made lets the platform's
    // library table, made then at the latest, outlive the registry.
    TRegistry() {
        try {
            (void)Security.GetFunctionTable();
        } catch (const EztSSPIError&) {
            // A missing library fails again, and is reported, where a scheme needs it.
        }
    }
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;
    // The NTLM scheme's remaining contexts are released under the lock.
    ~TRegistry() {
        const std::lock_guard lock(Lock);
        Schemes.clear();
    }

    TztSspi Security;
    std::mutex Lock;
    std::vector<std::unique_ptr<TztHttpAuthorization>> Schemes;
    bool Filled = false;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

// Called under the lock.
std::vector<std::unique_ptr<TztHttpAuthorization>>& Schemes(TRegistry& ARegistry) {
    if (!ARegistry.Filled) {
        ARegistry.Filled = true;
        ARegistry.Schemes.push_back(std::make_unique<TztHttpBasicAuthorization>());
        ARegistry.Schemes.push_back(std::make_unique<TztHttpDigestAuthorization>());
        ARegistry.Schemes.push_back(std::make_unique<TztHttpNtlmAuthorization>());
    }
    return ARegistry.Schemes;
}

std::string Hex8(std::uint32_t AValue) {
    return IntToHex(AValue, 8);
}

// Reads hexadecimal digits; anything else (or nothing) gives 0.
std::uint32_t HexValue(const std::string& AText) {
    if (AText.empty() || AText.size() > 8) {
        return 0;
    }
    std::uint32_t value = 0;
    for (const char c : AText) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return 0;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The qop options of a challenge are a comma-separated token list; the answer takes "auth"
// when offered, else "auth-int" (the tunnel request has no body, so its body digest is the
// digest of nothing), else nothing this client can answer.
std::string ChooseQop(const std::string& AOptions) {
    bool authInt = false;
    const std::string options = LowerCase(AOptions);
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) {
            end = options.size();
        }
        const std::string item = Trim(std::string_view(options).substr(start, end - start));
        if (item == "auth") {
            return item;
        }
        authInt = authInt || item == "auth-int";
        start = end + 1;
    }
    return authInt ? "auth-int" : std::string();
}

// The fields hold plain texts (a challenge's quoted strings are unquoted when parsed), so every
// value is quoted afresh, its own quotes and backslashes escaped: a value cannot end the string
// early and add items of its own, and the server reads back exactly the text that was hashed.
std::string Quoted(const std::string& AText) {
    std::string result = "\"";
    for (const char c : AText) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result + '"';
}

// The MD5 digest of nothing, which GetMd5Hex leaves empty.
constexpr const char* EmptyBodyDigest = "d41d8cd98f00b204e9800998ecf8427e";

}  // namespace

bool TztHttpAuthorization::Authorize(const TztUrlParser& AUrl, const std::string& AMethod,
                                     const std::string& AUserName, const std::string& APassword,
                                     const TztStringList& AChallenges, const TztObject* AOwner,
                                     bool& AStartNewConnection, std::string& AAuthorization) {
    AStartNewConnection = false;
    AAuthorization.clear();
    TRegistry& registry = Registry();
    const std::lock_guard lock(registry.Lock);
    auto& schemes = Schemes(registry);
    for (auto scheme = schemes.rbegin(); scheme != schemes.rend(); ++scheme) {
        (*scheme)->Authenticate(AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
        if (!(*scheme)->AuthorizationValue().empty()) {
            AAuthorization = (*scheme)->AuthorizationValue();
            AStartNewConnection = (*scheme)->StartNewConnection();
            return true;
        }
    }
    return false;
}

void TztHttpAuthorization::RegisterAuthorization(
    std::unique_ptr<TztHttpAuthorization> AAuthorization) {
    if (!AAuthorization) {
        return;
    }
    TRegistry& registry = Registry();
    const std::lock_guard lock(registry.Lock);
    Schemes(registry).push_back(std::move(AAuthorization));
}

namespace {

bool IsTokenEnd(std::string_view AText, std::size_t APosition) {
    return APosition == AText.size() || AText[APosition] == ' ' || AText[APosition] == '\t' ||
           AText[APosition] == ',';
}

// True when ALine (lower case) offers the scheme AScheme (lower case): the scheme's name as the
// first token of the line or of a challenge after a comma outside quotes, never as text inside
// a parameter such as a realm.
bool OffersScheme(std::string_view ALine, std::string_view AScheme) {
    bool quoted = false;
    bool atStart = true;
    for (std::size_t i = 0; i < ALine.size(); ++i) {
        const char c = ALine[i];
        if (atStart && c != ' ' && c != '\t') {
            atStart = false;
            if (ALine.substr(i, AScheme.size()) == AScheme &&
                IsTokenEnd(ALine, i + AScheme.size())) {
                return true;
            }
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted) {
            ++i;
        } else if (c == ',' && !quoted) {
            atStart = true;
        }
    }
    return false;
}

}  // namespace

std::string TztHttpAuthorization::FindChallenge(const TztStringList& AChallenges,
                                                const std::string& AScheme) {
    const std::string scheme = LowerCase(AScheme);
    for (int i = 0; i < AChallenges.Count(); ++i) {
        if (OffersScheme(LowerCase(AChallenges[i]), scheme)) {
            return AChallenges[i];
        }
    }
    return {};
}

void TztHttpBasicAuthorization::Authenticate(const TztUrlParser&, const std::string&,
                                             const std::string& AUserName,
                                             const std::string& APassword,
                                             const TztStringList& AChallenges, const TztObject*) {
    SetAuthorizationValue({});
    if (FindChallenge(AChallenges, "basic").empty()) {
        return;
    }
    SetStartNewConnection(true);
    if (AUserName.empty() && APassword.empty()) {
        return;
    }
    const std::string text = AUserName.empty() ? APassword : AUserName + ":" + APassword;
    SetAuthorizationValue("Basic " + TztEncoder::EncodeText(text, cmBase64));
}

void TztHttpDigestAuthorization::Authenticate(const TztUrlParser& AUrl, const std::string& AMethod,
                                              const std::string& AUserName,
                                              const std::string& APassword,
                                              const TztStringList& AChallenges, const TztObject*) {
    SetAuthorizationValue({});
    const std::string line = FindChallenge(AChallenges, "digest");
    if (line.empty() || AUserName.empty()) {
        return;
    }
    TztDigestChallenge challenge;
    challenge.ParseChallenge(line);
    if (!challenge.QopOptions().empty()) {
        if (challenge.ClientNonce().empty() || challenge.Stale()) {
            challenge.SetClientNonce(TztDigestChallenge::NewClientNonce());
            challenge.SetNonceCount(1);
        } else {
            challenge.SetNonceCount(challenge.NonceCount() + 1);
        }
    }
    challenge.SetMethod(AMethod);
    challenge.SetUserName(AUserName);
    challenge.SetUri(AUrl.GetRequestUri());
    if (challenge.ComputeResponse(APassword).empty()) {
        return;
    }
    SetAuthorizationValue(challenge.BuildAuthorization());
}

TztHttpNtlmAuthorization::TztHttpNtlmAuthorization() = default;

// The remaining contexts go with the scheme object (the registry releases it under its lock).
TztHttpNtlmAuthorization::~TztHttpNtlmAuthorization() = default;

void TztHttpNtlmAuthorization::Authenticate(const TztUrlParser& AUrl, const std::string&,
                                            const std::string& AUserName,
                                            const std::string& APassword,
                                            const TztStringList& AChallenges,
                                            const TztObject* AOwner) {
    SetAuthorizationValue({});
    std::string scheme = "Negotiate";
    std::string line = FindChallenge(AChallenges, scheme);
    if (line.empty()) {
        scheme = "NTLM";
        line = FindChallenge(AChallenges, scheme);
    }
    if (line.empty()) {
        return;
    }
    const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(AOwner));
    auto found = FContexts.find(key);
    if (found == FContexts.end()) {
        found = FContexts.emplace(key, std::make_unique<TztNtAuthClientSspi>()).first;
    }
    if (ProduceToken(*found->second, scheme, line, AUrl, AUserName, APassword)) {
        FContexts.erase(found);
    }
}

bool TztHttpNtlmAuthorization::ProduceToken(TztNtAuthClientSspi& AContext,
                                            const std::string& AScheme, const std::string& ALine,
                                            const TztUrlParser& AUrl, const std::string& AUserName,
                                            const std::string& APassword) {
    const std::string line = Trim(ALine);
    if (UpperCase(line).rfind(UpperCase(AScheme), 0) != 0) {
        return true;
    }
    const std::string serverToken = Trim(std::string_view(line).substr(AScheme.size()));
    SetStartNewConnection(serverToken.empty());
    TztEncoder encoder;
    encoder.SetEncodeMethod(cmBase64);
    encoder.SetSuppressCrlf(true);
    TztMemoryStream tokens;
    encoder.DecodeString(serverToken, tokens);
    tokens.Seek(0, soBeginning);
    std::unique_ptr<TztAuthIdentity> identity;
    if (!AUserName.empty()) {
        identity = std::make_unique<TztAuthIdentity>(AUserName, APassword);
    }
    // A step that produced no token leaves the stream at its end, so nothing is encoded.
    const bool done =
        AContext.GenerateToken(AScheme, tokens, "HTTP/" + AUrl.Host(), identity.get());
    SetAuthorizationValue(AScheme + " " + encoder.EncodeStream(tokens));
    return done;
}

void TztDigestChallenge::ParseChallenge(const std::string& ALine) {
    TztHeaderFieldList fields;
    const auto item = [&](const char* AName) {
        return fields.GetFieldValueItem(ALine, AName);
    };
    FCharSet = item("charset");
    FRealm = item("realm");
    FDomain = item("domain");
    FNonce = item("nonce");
    FOpaque = item("opaque");
    FStale = SameText(item("stale"), "true");
    FAlgorithm = item("algorithm");
    FQopOptions = item("qop");
    FUserName = item("username");
    FUri = item("uri");
    FClientNonce = item("cnonce");
    FNonceCount = HexValue(item("nc"));
    FResponse = item("response");
}

std::string TztDigestChallenge::ComputeResponse(const std::string& APassword) {
    FResponse.clear();
    std::string a1;
    if (FAlgorithm.empty() || SameText(FAlgorithm, "md5")) {
        a1 = FUserName + ":" + FRealm + ":" + APassword;
    } else if (SameText(FAlgorithm, "md5-sess")) {
        a1 = GetMd5Hex(FUserName + ":" + FRealm + ":" + APassword) + ":" + FNonce + ":" +
             FClientNonce;
    }
    std::string a2 = FMethod + ":" + FUri;
    if (!FQopOptions.empty()) {
        FQopOptions = ChooseQop(FQopOptions);
        if (FQopOptions.empty()) {
            return {};
        }
        if (FQopOptions == "auth-int") {
            a2 += std::string(":") + EmptyBodyDigest;
        }
    }
    if (a1.empty()) {
        return {};
    }
    std::string digest = FNonce + ":";
    if (!FQopOptions.empty()) {
        digest += Hex8(FNonceCount) + ":" + FClientNonce + ":" + FQopOptions + ":";
    }
    digest += GetMd5Hex(a2);
    FResponse = GetMd5Hex(GetMd5Hex(a1) + ":" + digest);
    return FResponse;
}

std::string TztDigestChallenge::BuildAuthorization() const {
    // One working field collects the items, joined by commas.
    TztStringList lines;
    lines.Add("Authorization:");
    TztHeaderFieldList field;
    field.SetCharsPerLine(0);
    field.SetItemDelimiter(',');
    field.Parse(0, lines);
    const bool qop = !FQopOptions.empty();
    field.AddFieldItem(0, "username", Quoted(FUserName));
    field.AddFieldItem(0, "realm", Quoted(FRealm));
    if (qop) {
        field.AddFieldItem(0, "qop", Quoted(FQopOptions));
        // No algorithm in the challenge means MD5, and the answer then names none: servers
        // refuse an empty algorithm item as an unknown algorithm.
        if (!FAlgorithm.empty()) {
            field.AddFieldItem(0, "algorithm", Quoted(FAlgorithm));
        }
    }
    field.AddFieldItem(0, "uri", Quoted(FUri));
    field.AddFieldItem(0, "nonce", Quoted(FNonce));
    if (qop) {
        field.AddFieldItem(0, "nc", Hex8(FNonceCount));
        field.AddFieldItem(0, "cnonce", Quoted(FClientNonce));
    }
    field.AddFieldItem(0, "opaque", Quoted(FOpaque));
    field.AddFieldItem(0, "response", Quoted(FResponse));
    return "Digest " + field.GetFieldValueTrimmed(0);
}

std::string TztDigestChallenge::NewClientNonce() {
    const std::uint32_t first = winapi::GetTickCount();
    const std::uint32_t second = winapi::GetTickCount() + 1;
    return FormatClientNonce(Now(), first, second);
}

std::string TztDigestChallenge::FormatClientNonce(TztDateTime ANow, std::uint32_t AFirstTick,
                                                  std::uint32_t ASecondTick) {
    const TztDate date = DecodeDate(ANow);
    const TztTime time = DecodeTime(ANow);
    const auto hex = [](int AValue, int ADigits) {
        return IntToHex(static_cast<std::uint64_t>(AValue), ADigits);
    };
    return "ab" + LowerCase(hex(date.Month, 2) + hex(date.Day, 2) + hex(time.Hour, 2) +
                            hex(time.Minute, 2) + hex(time.Second, 2) + hex(time.Millisecond, 4) +
                            Hex8(AFirstTick) + Hex8(ASecondTick));
}

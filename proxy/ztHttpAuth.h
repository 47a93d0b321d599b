// ztHttpAuth: turns the challenge lines of an HTTP 401/407 answer into the value of an
// Authorization or Proxy-Authorization field. A process-wide registry of scheme objects (Basic,
// Digest, NTLM/Negotiate) is asked in turn by Authorize; the HTTP CONNECT proxy is its caller.
#pragma once

#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/rtl/ztObject.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class TztStringList;
class TztUrlParser;
class TztNtAuthClientSspi;

/// Base of the authorization schemes. The per-call results live in fields, so a scheme object
/// is only used inside Authorize, under the registry's lock.
class TztHttpAuthorization : public TztObject {
public:
    TztHttpAuthorization() = default;

    /// True when the request that carries the value should go over a new connection.
    bool StartNewConnection() const { return FStartNewConnection; }
    void SetStartNewConnection(bool AValue) { FStartNewConnection = AValue; }
    /// The value of the last Authenticate; empty when the scheme does not apply.
    const std::string& AuthorizationValue() const { return FAuthorizationValue; }
    void SetAuthorizationValue(std::string AValue) { FAuthorizationValue = std::move(AValue); }

    /// Asks the registered schemes from the last registered to the first (NTLM/Negotiate,
    /// Digest, Basic) and returns true with the first value produced and that scheme's
    /// StartNewConnection; false with both outputs cleared when none produced one. AChallenges
    /// holds one challenge per line; AOwner names the component on whose behalf it asks (the
    /// NTLM/Negotiate handshakes are kept per owner). Serialised by one process-wide lock.
    /// Throws EztSSPIError for a failure of the security package and EztEncoderError for a
    /// server token that is not Base64.
    static bool Authorize(const TztUrlParser& AUrl, const std::string& AMethod,
                          const std::string& AUserName, const std::string& APassword,
                          const TztStringList& AChallenges, const TztObject* AOwner,
                          bool& AStartNewConnection, std::string& AAuthorization);
    /// Appends a scheme to the registry, which owns it from then on.
    static void RegisterAuthorization(std::unique_ptr<TztHttpAuthorization> AAuthorization);

    /// Sets AuthorizationValue (and possibly StartNewConnection) for the challenges.
    virtual void Authenticate(const TztUrlParser& AUrl, const std::string& AMethod,
                              const std::string& AUserName, const std::string& APassword,
                              const TztStringList& AChallenges, const TztObject* AOwner) = 0;

    /// The first challenge line that offers AScheme (its name as a challenge's first token,
    /// ignoring case; a realm or other parameter that merely contains the name does not count,
    /// so credentials never go to a scheme the peer did not offer); empty when none.
    [[nodiscard]] static std::string FindChallenge(const TztStringList& AChallenges,
                                                   const std::string& AScheme);

private:
    bool FStartNewConnection = false;
    std::string FAuthorizationValue;
};

class TztHttpBasicAuthorization : public TztHttpAuthorization {
public:
    void Authenticate(const TztUrlParser& AUrl, const std::string& AMethod,
                      const std::string& AUserName, const std::string& APassword,
                      const TztStringList& AChallenges, const TztObject* AOwner) override;
};

class TztHttpDigestAuthorization : public TztHttpAuthorization {
public:
    void Authenticate(const TztUrlParser& AUrl, const std::string& AMethod,
                      const std::string& AUserName, const std::string& APassword,
                      const TztStringList& AChallenges, const TztObject* AOwner) override;
};

/// NTLM and Negotiate: one security context per owner, from the first challenge of a
/// handshake until the context reports completion.
class TztHttpNtlmAuthorization : public TztHttpAuthorization {
public:
    TztHttpNtlmAuthorization();
    ~TztHttpNtlmAuthorization() override;

    void Authenticate(const TztUrlParser& AUrl, const std::string& AMethod,
                      const std::string& AUserName, const std::string& APassword,
                      const TztStringList& AChallenges, const TztObject* AOwner) override;

    /// The unfinished handshakes, by owner key (the owner's address in decimal).
    const std::map<std::string, std::unique_ptr<TztNtAuthClientSspi>>& Contexts() const {
        return FContexts;
    }

private:
    /// Answers the challenge line of AScheme with AContext; returns true when the context has
    /// finished its exchange.
    bool ProduceToken(TztNtAuthClientSspi& AContext, const std::string& AScheme,
                      const std::string& ALine, const TztUrlParser& AUrl,
                      const std::string& AUserName, const std::string& APassword);

    std::map<std::string, std::unique_ptr<TztNtAuthClientSspi>> FContexts;
};

/// One parsed Digest challenge and the values of the answer.
class TztDigestChallenge : public TztObject {
public:
    TztDigestChallenge() = default;

    bool Stale() const { return FStale; }
    void SetStale(bool AValue) { FStale = AValue; }
    const std::string& Realm() const { return FRealm; }
    void SetRealm(std::string AValue) { FRealm = std::move(AValue); }
    /// Empty, "md5" or "md5-sess" are understood, ignoring case.
    const std::string& Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(std::string AValue) { FAlgorithm = std::move(AValue); }
    /// The qop item; reduced to the option the answer uses when the response is computed.
    const std::string& QopOptions() const { return FQopOptions; }
    void SetQopOptions(std::string AValue) { FQopOptions = std::move(AValue); }
    const std::string& Nonce() const { return FNonce; }
    void SetNonce(std::string AValue) { FNonce = std::move(AValue); }
    const std::string& Domain() const { return FDomain; }
    void SetDomain(std::string AValue) { FDomain = std::move(AValue); }
    const std::string& Opaque() const { return FOpaque; }
    void SetOpaque(std::string AValue) { FOpaque = std::move(AValue); }
    std::uint32_t NonceCount() const { return FNonceCount; }
    void SetNonceCount(std::uint32_t AValue) { FNonceCount = AValue; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
    const std::string& ClientNonce() const { return FClientNonce; }
    void SetClientNonce(std::string AValue) { FClientNonce = std::move(AValue); }
    const std::string& Response() const { return FResponse; }
    void SetResponse(std::string AValue) { FResponse = std::move(AValue); }
    const std::string& Uri() const { return FUri; }
    void SetUri(std::string AValue) { FUri = std::move(AValue); }
    const std::string& Method() const { return FMethod; }
    void SetMethod(std::string AValue) { FMethod = std::move(AValue); }
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }

    /// Fills the fields from the items of a challenge line ("Digest realm=..., nonce=...");
    /// absent items leave their fields empty, an "nc" that is not hexadecimal gives 0.
    void ParseChallenge(const std::string& ALine);
    /// Sets Response from the fields and APassword and returns it; empty for an algorithm
    /// other than MD5 and MD5-sess or a qop list without an option this client can answer.
    std::string ComputeResponse(const std::string& APassword);
    /// The Authorization value "Digest username=..., ..., response=..." from the fields.
    [[nodiscard]] std::string BuildAuthorization() const;

    /// A fresh client nonce: "ab" and 30 lower-case hexadecimal digits from the local time
    /// and the tick count.
    [[nodiscard]] static std::string NewClientNonce();
    /// The client nonce for a local date-time and two tick-count readings.
    [[nodiscard]] static std::string FormatClientNonce(TztDateTime ANow, std::uint32_t AFirstTick,
                                                       std::uint32_t ASecondTick);

private:
    bool FStale = false;
    std::string FRealm;
    std::string FAlgorithm;
    std::string FQopOptions;
    std::string FNonce;
    std::string FDomain;
    std::string FOpaque;
    std::uint32_t FNonceCount = 0;
    std::string FUserName;
    std::string FClientNonce;
    std::string FResponse;
    std::string FUri;
    std::string FMethod;
    std::string FCharSet;
};

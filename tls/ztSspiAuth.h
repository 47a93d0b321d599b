// ztSspiAuth: the client side of the NTLM and Negotiate exchanges through the platform's
// security package. The HTTP authorization keeps one TztNtAuthClientSspi per owner, feeds it
// the server's token and sends back the token it produces until the exchange is complete.
#pragma once

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/tls/ztSspi.h>

#include <memory>
#include <string>

class TztStream;

/// Explicit credentials: a user text "DOMAIN\user" (or "DOMAIN/user", or just "user") and a
/// password, and the platform's ANSI identity record built from them on demand.
class TztAuthIdentity {
public:
    TztAuthIdentity(const std::string& AUserName, const std::string& APassword);
    ~TztAuthIdentity();
    TztAuthIdentity(const TztAuthIdentity&) = delete;
    TztAuthIdentity& operator=(const TztAuthIdentity&) = delete;

    const std::string& LogonUser() const { return FLogonUser; }
    const std::string& LogonPassword() const { return FLogonPassword; }
    /// Empty when the user text names no domain.
    const std::string& LogonDomain() const { return FLogonDomain; }
    const sspi::SEC_WINNT_AUTH_IDENTITY_A& IdentityRecord() const { return FIdentityRecord; }

    /// Frees the copies in the record, zeroes its texts and lengths, flags ANSI.
    void ClearIdentity();
    /// The record rebuilt: a zero-terminated copy of each non-empty string with its length in
    /// characters; an empty string gives a null text and length 0. Owned by this object.
    const sspi::SEC_WINNT_AUTH_IDENTITY_A* GetIdentityRecord();

private:
    std::string FLogonUser;
    std::string FLogonPassword;
    std::string FLogonDomain;
    sspi::SEC_WINNT_AUTH_IDENTITY_A FIdentityRecord;
    std::unique_ptr<char[]> FUserCopy;
    std::unique_ptr<char[]> FDomainCopy;
    std::unique_ptr<char[]> FPasswordCopy;
};

/// A credential and a context handle of the security package; both zero when absent.
class TztNtAuthSspi : public TztSspi {
public:
    TztNtAuthSspi();
    ~TztNtAuthSspi() override;

    const sspi::CredHandle& Credentials() const { return FCredentials; }
    const sspi::CtxtHandle& Context() const { return FContext; }

    /// Deletes the context and frees the credentials when they are set; both zeroed.
    void FreeHandles();
    /// Acquires Credentials for APackage ("NTLM", "Negotiate") and ADirection, with the
    /// identity's record or, without one, the logged-on user's credentials. Throws
    /// EztSSPIError with the platform status.
    void AcquireLogonCredentials(const std::string& APackage, std::uint32_t ADirection,
                                 TztAuthIdentity* AIdentity);

protected:
    sspi::CredHandle FCredentials;
    sspi::CtxtHandle FContext;
};

class TztNtAuthClientSspi : public TztNtAuthSspi {
public:
    /// The context requirements of each step: delegation, mutual authentication, replay and
    /// sequence detection, confidentiality, allocated output, connection, integrity.
    static constexpr std::uint32_t RequestFlags = 0x1091F;

    /// One step of the exchange. ATokens holds the server's token from its position to its
    /// end; none starts a new exchange (the old handles are dropped and credentials acquired
    /// for APackage with AIdentity, or the logged-on user's without one). On return ATokens
    /// holds the token to send from position 0 when the package produced one. Returns true
    /// when the exchange is complete. Throws EztSSPIError with the platform status.
    bool GenerateToken(const std::string& APackage, TztStream& ATokens,
                       const std::string& ATargetName, TztAuthIdentity* AIdentity);
};

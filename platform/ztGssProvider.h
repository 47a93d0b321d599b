// ztGssProvider: the authentication packages of the security provider on GSS-API (MIT
// Kerberos): "Negotiate" is SPNEGO, "NTLM" the NTLMSSP mechanism of gss-ntlmssp. The provider's
// function table routes these packages' credentials and contexts here; handles, statuses and
// token buffers are those of the platform interface, and a failure leaves GSS-API's own words
// as the detail of its status text.
#pragma once

#include <ratewell/platform/ztSspiTypes.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ztplatform {

/// True for the package names "NTLM" and "Negotiate" (case-insensitive, as the platform).
bool IsGssPackage(std::string_view APackage);
bool IsGssCredential(const sspi::CredHandle* AHandle);
bool IsGssContext(const sspi::CtxtHandle* AHandle);

/// Outbound credentials for the package: with an identity, its user, domain and password
/// (gss_acquire_cred_with_password); without one, the default credentials of the logged-on
/// user (the Kerberos ticket cache, the NTLMSSP user settings).
sspi::SECURITY_STATUS GssAcquireCredentials(std::string_view APackage, std::uint32_t ACredentialUse,
                                            const sspi::SEC_WINNT_AUTH_IDENTITY_A* AIdentity,
                                            sspi::CredHandle* ACredential,
                                            sspi::TimeStamp* AExpiry);
sspi::SECURITY_STATUS GssFreeCredentials(sspi::CredHandle* ACredential);
/// One client step: without a context (AContext null or zero) a new context for ATargetName
/// ("HTTP/host", a service and a host) and its opening token; with one, AInput is the peer's
/// token. AToken receives the token to send (possibly none). SEC_E_OK when the context is
/// established, SEC_I_CONTINUE_NEEDED when the peer must answer first.
sspi::SECURITY_STATUS GssInitializeContext(
    sspi::CredHandle* ACredential, sspi::CtxtHandle* AContext, const char* ATargetName,
    std::uint32_t AContextReq, std::span<const std::uint8_t> AInput, sspi::CtxtHandle* ANewContext,
    std::vector<std::uint8_t>& AToken, std::uint32_t* AContextAttr);
sspi::SECURITY_STATUS GssDeleteContext(sspi::CtxtHandle* AContext);

/// The GSS-API texts of a major and minor status ("major text: minor text"), as the provider
/// puts them into its status details.
std::string GssStatusText(std::uint32_t AMajor, std::uint32_t AMinor);

/// While one lives, the allocations of the calling thread are not counted as leaks in
/// sanitized builds. gss-ntlmssp 1.2 leaks the digest methods it fetches from OpenSSL whenever
/// it derives keys from a password (acquiring credentials, each step of a context); calls into
/// GSS-API are wrapped in one, and the handles they return are released by their owners.
class TztGssLeaksIgnored {
public:
    TztGssLeaksIgnored();
    ~TztGssLeaksIgnored();
    TztGssLeaksIgnored(const TztGssLeaksIgnored&) = delete;
    TztGssLeaksIgnored& operator=(const TztGssLeaksIgnored&) = delete;
};

}  // namespace ztplatform

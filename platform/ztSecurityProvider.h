// ztSecurityProvider: the platform's security support provider with the TLS packages, on
// OpenSSL 3: credential and context handles, token exchanges through security buffers, record
// protection, control tokens and context attributes (the interface's statuses, buffer types
// and records are in ztSspiTypes). OpenSSL reads records straight from the caller's buffers
// and, where they have room, writes records into them, through BIOs of the provider's own
// rather than memory BIOs. Records are fed to OpenSSL one at a time, so a call consumes whole
// records and reports the rest as EXTRA, a short record as MISSING or SEC_E_INCOMPLETE_MESSAGE.
// Client sessions are kept per thread by target name and resumed by that thread's next context for
// the same target.
#pragma once

#include <ratewell/platform/ztSspiTypes.h>
#include <ratewell/platform/ztX509.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sspi {

SECURITY_STATUS EnumerateSecurityPackagesA(std::uint32_t* APackages, SecPkgInfoA** APackageInfo);
SECURITY_STATUS AcquireCredentialsHandleA(const char* APrincipal, const char* APackage,
                                          std::uint32_t ACredentialUse, const void* ALogonId,
                                          TSecAuthData AAuthData, const void* AGetKeyFn,
                                          const void* AGetKeyArgument, CredHandle* ACredential,
                                          TimeStamp* AExpiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* ACredential);
/// The client's step. Without a context: a new context and its opening token. With one: the
/// TOKEN input buffer's whole records are consumed until the negotiation produces output or
/// ends; the second input buffer becomes EXTRA with the unconsumed bytes (or MISSING when a
/// record is short). SEC_E_OK may come with a final token that must still be sent. A failure
/// that produced an alert returns it as the token with ISC_RET_EXTENDED_ERROR set.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* ACredential, CtxtHandle* AContext,
                                           const char* ATargetName, std::uint32_t AContextReq,
                                           std::uint32_t AReserved1, std::uint32_t ATargetDataRep,
                                           SecBufferDesc* AInput, std::uint32_t AReserved2,
                                           CtxtHandle* ANewContext, SecBufferDesc* AOutput,
                                           std::uint32_t* AContextAttr, TimeStamp* AExpiry);
/// The server's step, with the same input and output rules as the client's.
SECURITY_STATUS AcceptSecurityContext(CredHandle* ACredential, CtxtHandle* AContext,
                                      SecBufferDesc* AInput, std::uint32_t AContextReq,
                                      std::uint32_t ATargetDataRep, CtxtHandle* ANewContext,
                                      SecBufferDesc* AOutput, std::uint32_t* AContextAttr,
                                      TimeStamp* AExpiry);
SECURITY_STATUS CompleteAuthToken(CtxtHandle* AContext, SecBufferDesc* AToken);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* AContext);
/// SCHANNEL_SHUTDOWN as a 4-byte TOKEN: the next step of the context produces close_notify.
SECURITY_STATUS ApplyControlToken(CtxtHandle* AContext, SecBufferDesc* AInput);
SECURITY_STATUS QueryContextAttributesA(CtxtHandle* AContext, std::uint32_t AAttribute,
                                        TSecAttributeBuffer ABuffer);
SECURITY_STATUS FreeContextBuffer(const void* ABuffer);
/// Protects the DATA buffer into one record laid out over the STREAM_HEADER, DATA and
/// STREAM_TRAILER buffers (the trailer count is what the record used).
SECURITY_STATUS EncryptMessage(CtxtHandle* AContext, std::uint32_t AQop, SecBufferDesc* AMessage,
                               std::uint32_t ASequence);
/// Unprotects the first record of the DATA buffer in place: STREAM_HEADER, DATA (the plain
/// bytes, possibly none), STREAM_TRAILER and EXTRA for the bytes after the record. A short
/// record: SEC_E_INCOMPLETE_MESSAGE with a MISSING buffer. close_notify: SEC_I_CONTEXT_EXPIRED;
/// a HelloRequest (TLS 1.2): SEC_I_RENEGOTIATE, and the next step answers it.
SECURITY_STATUS DecryptMessage(CtxtHandle* AContext, SecBufferDesc* AMessage,
                               std::uint32_t ASequence, std::uint32_t* AQop);

/// The function table the security library's initialisation entry returns.
struct SecurityFunctionTableA {
    std::uint32_t dwVersion = 1;
    decltype(&sspi::EnumerateSecurityPackagesA) EnumerateSecurityPackagesA = nullptr;
    decltype(&sspi::AcquireCredentialsHandleA) AcquireCredentialsHandleA = nullptr;
    decltype(&sspi::FreeCredentialsHandle) FreeCredentialsHandle = nullptr;
    decltype(&sspi::InitializeSecurityContextA) InitializeSecurityContextA = nullptr;
    decltype(&sspi::AcceptSecurityContext) AcceptSecurityContext = nullptr;
    decltype(&sspi::CompleteAuthToken) CompleteAuthToken = nullptr;
    decltype(&sspi::DeleteSecurityContext) DeleteSecurityContext = nullptr;
    decltype(&sspi::ApplyControlToken) ApplyControlToken = nullptr;
    decltype(&sspi::QueryContextAttributesA) QueryContextAttributesA = nullptr;
    decltype(&sspi::FreeContextBuffer) FreeContextBuffer = nullptr;
    decltype(&sspi::EncryptMessage) EncryptMessage = nullptr;
    decltype(&sspi::DecryptMessage) DecryptMessage = nullptr;
};

/// The initialisation entry of the security libraries ("InitSecurityInterfaceA").
const SecurityFunctionTableA* InitSecurityInterfaceA();

/// The platform's text for a status, FormatMessage style (ending in ".\r\n"), or empty.
std::string SecurityStatusText(SECURITY_STATUS AStatus);

}  // namespace sspi

namespace ztplatform {

// Meant for tests: a provider that lists no package of that name, or whose initialisation
// entry returns no table; and forgetting the client sessions the calling thread keeps for
// resumption.
void SetSecurityPackageAvailable(const std::string& AName, bool AAvailable);
void SetSecurityInterfaceAvailable(bool AAvailable);
void ClearSessionCache();

}  // namespace ztplatform

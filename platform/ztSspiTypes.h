// ztSspiTypes: the statuses, buffer types, flags, handles and records of the platform's security
// support provider interface, shared by the provider (ztSecurityProvider) and the packages it
// routes to GSS-API (ztGssProvider).
#pragma once

#include <ratewell/platform/ztX509.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sspi {

using SECURITY_STATUS = std::int32_t;

constexpr SECURITY_STATUS Status(std::uint32_t AValue) {
    return static_cast<SECURITY_STATUS>(AValue);
}

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = Status(0x00090312);
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = Status(0x00090313);
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = Status(0x00090314);
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = Status(0x00090317);
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = Status(0x00090320);
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = Status(0x00090321);
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = Status(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = Status(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = Status(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = Status(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = Status(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = Status(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = Status(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = Status(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = Status(0x8009030D);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = Status(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = Status(0x8009030F);
inline constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = Status(0x80090311);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = Status(0x80090317);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = Status(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = Status(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = Status(0x80090322);
inline constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = Status(0x80090325);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = Status(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = Status(0x80090327);
inline constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = Status(0x80090328);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = Status(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = Status(0x80090331);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = Status(0x8009035D);

// Buffer types.
inline constexpr std::uint32_t SECBUFFER_EMPTY = 0;
inline constexpr std::uint32_t SECBUFFER_DATA = 1;
inline constexpr std::uint32_t SECBUFFER_TOKEN = 2;
inline constexpr std::uint32_t SECBUFFER_MISSING = 4;
inline constexpr std::uint32_t SECBUFFER_EXTRA = 5;
inline constexpr std::uint32_t SECBUFFER_STREAM_TRAILER = 6;
inline constexpr std::uint32_t SECBUFFER_STREAM_HEADER = 7;
inline constexpr std::uint32_t SECBUFFER_ALERT = 17;
inline constexpr std::uint32_t SECBUFFER_VERSION = 0;

// Credential use.
inline constexpr std::uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;

// Context requirements and the attributes returned (client and server numbering differ).
inline constexpr std::uint32_t ISC_REQ_DELEGATE = 0x1;
inline constexpr std::uint32_t ISC_REQ_MUTUAL_AUTH = 0x2;
inline constexpr std::uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr std::uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr std::uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr std::uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr std::uint32_t ISC_REQ_CONNECTION = 0x800;
inline constexpr std::uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
inline constexpr std::uint32_t ISC_REQ_STREAM = 0x8000;
inline constexpr std::uint32_t ISC_REQ_INTEGRITY = 0x10000;
inline constexpr std::uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;
inline constexpr std::uint32_t ASC_REQ_MUTUAL_AUTH = 0x2;
inline constexpr std::uint32_t ASC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr std::uint32_t ASC_REQ_EXTENDED_ERROR = 0x8000;
inline constexpr std::uint32_t ASC_REQ_STREAM = 0x10000;
inline constexpr std::uint32_t ASC_RET_EXTENDED_ERROR = 0x8000;

// Context attributes that QueryContextAttributesA answers.
inline constexpr std::uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr std::uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr std::uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;
inline constexpr std::uint32_t SECPKG_ATTR_SESSION_INFO = 0x5D;
inline constexpr std::uint32_t SSL_SESSION_RECONNECT = 1;

// The channel credential record.
inline constexpr std::uint32_t SCHANNEL_CRED_VERSION = 4;
inline constexpr std::uint32_t SCHANNEL_SHUTDOWN = 1;
inline constexpr std::uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr std::uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr std::uint32_t SCH_SEND_ROOT_CERT = 0x40000;
inline constexpr std::uint32_t SCH_USE_STRONG_CRYPTO = 0x400000;

// Enabled protocols. SSL 2 and 3 are known but not offered by this platform; a mask of 0 means
// the platform's default, TLS 1.2 and TLS 1.3.
inline constexpr std::uint32_t SP_PROT_SSL2_SERVER = 0x4;
inline constexpr std::uint32_t SP_PROT_SSL2_CLIENT = 0x8;
inline constexpr std::uint32_t SP_PROT_SSL3_SERVER = 0x10;
inline constexpr std::uint32_t SP_PROT_SSL3_CLIENT = 0x20;
inline constexpr std::uint32_t SP_PROT_TLS1_SERVER = 0x40;
inline constexpr std::uint32_t SP_PROT_TLS1_CLIENT = 0x80;
inline constexpr std::uint32_t SP_PROT_TLS1_1_SERVER = 0x100;
inline constexpr std::uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr std::uint32_t SP_PROT_TLS1_2_SERVER = 0x400;
inline constexpr std::uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr std::uint32_t SP_PROT_TLS1_3_SERVER = 0x1000;
inline constexpr std::uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;

/// The package names the provider offers, in its order.
inline constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";
inline constexpr const char* SCHANNEL_NAME_A = "Schannel";
/// The authentication packages, on GSS-API: the NTLMSSP mechanism and SPNEGO.
inline constexpr const char* NTLMSP_NAME_A = "NTLM";
inline constexpr const char* NEGOSSP_NAME_A = "Negotiate";

/// A credential or context handle; both words zero means none.
struct SecHandle {
    std::uintptr_t dwLower = 0;
    std::uintptr_t dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct TimeStamp {
    std::int64_t QuadPart = 0;
};

/// One buffer of a description: pvBuffer is the caller's memory, or with ALLOCATE_MEMORY
/// requests memory of the provider that FreeContextBuffer gives back.
struct SecBuffer {
    std::uint32_t cbBuffer = 0;
    std::uint32_t BufferType = SECBUFFER_EMPTY;
    std::uint8_t* pvBuffer = nullptr;
};

struct SecBufferDesc {
    std::uint32_t ulVersion = SECBUFFER_VERSION;
    std::uint32_t cBuffers = 0;
    SecBuffer* pBuffers = nullptr;
};

struct SecPkgInfoA {
    std::uint32_t fCapabilities = 0;
    std::uint16_t wVersion = 1;
    std::uint16_t wRPCID = 0;
    std::uint32_t cbMaxToken = 0;
    const char* Name = nullptr;
    const char* Comment = nullptr;
};

struct SCHANNEL_CRED {
    std::uint32_t dwVersion = 0;
    std::uint32_t cCreds = 0;
    const cryptoapi::PCCERT_CONTEXT* paCred = nullptr;
    std::uint32_t grbitEnabledProtocols = 0;
    std::uint32_t dwMinimumCipherStrength = 0;
    std::uint32_t dwMaximumCipherStrength = 0;
    std::uint32_t dwSessionLifespan = 0;
    std::uint32_t dwFlags = 0;
};

struct SecPkgContext_StreamSizes {
    std::uint32_t cbHeader = 0;
    std::uint32_t cbTrailer = 0;
    std::uint32_t cbMaximumMessage = 0;
    std::uint32_t cBuffers = 0;
    std::uint32_t cbBlockSize = 0;
};

struct SecPkgContext_ConnectionInfo {
    std::uint32_t dwProtocol = 0;  ///< one SP_PROT_* bit
    std::uint32_t dwCipherStrength = 0;
    std::string CipherSuite;  ///< the suite's standard name
};

struct SecPkgContext_SessionInfo {
    std::uint32_t dwFlags = 0;  ///< SSL_SESSION_RECONNECT when the session was resumed
    std::vector<std::uint8_t> SessionId;
};

/// Explicit credentials of the authentication packages, one byte per character.
inline constexpr std::uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
struct SEC_WINNT_AUTH_IDENTITY_A {
    const char* User = nullptr;
    std::uint32_t UserLength = 0;
    const char* Domain = nullptr;
    std::uint32_t DomainLength = 0;
    const char* Password = nullptr;
    std::uint32_t PasswordLength = 0;
    std::uint32_t Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
};

/// What a credential is acquired with: nothing, a channel credential record, or the explicit
/// identity of an authentication package.
using TSecAuthData =
    std::variant<std::monostate, const SCHANNEL_CRED*, const SEC_WINNT_AUTH_IDENTITY_A*>;
/// Where QueryContextAttributesA puts its answer; the type must suit the attribute. A remote
/// certificate context belongs to the caller, who frees it.
using TSecAttributeBuffer = std::variant<SecPkgContext_StreamSizes*, cryptoapi::PCCERT_CONTEXT*,
                                         SecPkgContext_ConnectionInfo*, SecPkgContext_SessionInfo*>;

}  // namespace sspi

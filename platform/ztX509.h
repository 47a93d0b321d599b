// ztX509: the platform's certificate services on OpenSSL's X.509 objects: certificate contexts
// with the fields and properties the certificate classes decode, the decoders of names,
// alternative names and key identifiers, chain building against the system trust store, the
// SSL chain policy with the platform's error codes, and a loader of certificates with their
// private keys (PEM or PKCS#12). Failing calls leave their code in ztplatform::GetLastError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's objects behind a context, for the security provider of this layer only.
struct x509_st;
struct evp_pkey_st;

namespace cryptoapi {

constexpr std::int32_t Code(std::uint32_t AValue) {
    return static_cast<std::int32_t>(AValue);
}

// Error codes of the certificate services, as the platform numbers them.
inline constexpr std::int32_t CRYPT_E_BAD_ENCODE = Code(0x80092002);
inline constexpr std::int32_t CRYPT_E_FILE_ERROR = Code(0x80092003);
inline constexpr std::int32_t CRYPT_E_NOT_FOUND = Code(0x80092004);
inline constexpr std::int32_t CRYPT_E_REVOKED = Code(0x80092010);
inline constexpr std::int32_t CRYPT_E_NO_REVOCATION_CHECK = Code(0x80092012);
inline constexpr std::int32_t CRYPT_E_ASN1_BADTAG = Code(0x8009310B);
inline constexpr std::int32_t CERT_E_EXPIRED = Code(0x800B0101);
inline constexpr std::int32_t CERT_E_UNTRUSTEDROOT = Code(0x800B0109);
inline constexpr std::int32_t CERT_E_CHAINING = Code(0x800B010A);
inline constexpr std::int32_t CERT_E_CN_NO_MATCH = Code(0x800B010F);
inline constexpr std::int32_t CERT_E_WRONG_USAGE = Code(0x800B0110);
inline constexpr std::int32_t TRUST_E_CERT_SIGNATURE = Code(0x80096004);
inline constexpr std::int32_t E_INVALIDARG = Code(0x80070057);
inline constexpr std::int32_t ERROR_INVALID_PASSWORD = Code(0x80070056);

inline constexpr std::uint32_t X509_ASN_ENCODING = 0x1;
inline constexpr std::uint32_t PKCS_7_ASN_ENCODING = 0x10000;

// CertGetNameStringW.
inline constexpr std::uint32_t CERT_NAME_EMAIL_TYPE = 1;
inline constexpr std::uint32_t CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr std::uint32_t CERT_NAME_DNS_TYPE = 6;
inline constexpr std::uint32_t CERT_NAME_ISSUER_FLAG = 0x1;

// Context properties.
inline constexpr std::uint32_t CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr std::uint32_t CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr std::uint32_t CERT_FRIENDLY_NAME_PROP_ID = 11;

// Alternative-name choices and the object identifiers the certificate classes look for.
inline constexpr std::uint32_t CERT_ALT_NAME_RFC822_NAME = 2;
inline constexpr std::uint32_t CERT_ALT_NAME_DNS_NAME = 3;
inline constexpr std::uint32_t CERT_ALT_NAME_IP_ADDRESS = 8;
inline constexpr std::string_view szOID_SUBJECT_ALT_NAME2 = "2.5.29.17";
inline constexpr std::string_view szOID_SUBJECT_KEY_IDENTIFIER = "2.5.29.14";
inline constexpr std::string_view szOID_RSA_emailAddr = "1.2.840.113549.1.9.1";
inline constexpr std::uint32_t CRYPT_OID_INFO_OID_KEY = 1;

// Chain building: revocation checks and the options without effect on this platform (no URL
// retrieval, no root auto-update, one process-wide cache).
inline constexpr std::uint32_t CERT_CHAIN_CACHE_END_CERT = 0x1;
inline constexpr std::uint32_t CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x4;
inline constexpr std::uint32_t CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x100;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT = 0x08000000;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

// Trust status of a chain: the problems found, one bit per class.
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr std::uint32_t CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr std::uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr std::uint32_t CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr std::uint32_t CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
inline constexpr std::uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

// The SSL chain policy: who is checked, which checks are skipped, which error classes the
// policy flags ignore.
inline constexpr std::uint32_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr std::uint32_t AUTHTYPE_CLIENT = 1;
inline constexpr std::uint32_t AUTHTYPE_SERVER = 2;
inline constexpr std::uint32_t SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
inline constexpr std::uint32_t SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
inline constexpr std::uint32_t SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x200;
inline constexpr std::uint32_t SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
inline constexpr std::uint32_t SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x1;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x8;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x10;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x20;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS = 0xF00;

struct CERT_EXTENSION {
    std::string pszObjId;
    bool fCritical = false;
    std::vector<std::uint8_t> Value;  ///< the extension's DER value
};

struct CERT_INFO {
    std::uint32_t dwVersion = 0;  ///< 0, 1, 2 for versions 1 to 3
    /// The serial number's bytes, least significant first, as the platform stores integers.
    std::vector<std::uint8_t> SerialNumber;
    std::string SignatureAlgorithm;                   ///< object identifier
    std::vector<std::uint8_t> Issuer;                 ///< DER of the name
    std::chrono::system_clock::time_point NotBefore;  ///< UTC
    std::chrono::system_clock::time_point NotAfter;   ///< UTC
    std::vector<std::uint8_t> Subject;                ///< DER of the name
    std::string SubjectPublicKeyAlgorithm;            ///< object identifier
    std::vector<CERT_EXTENSION> rgExtension;
};

/// The certificates that came with a certificate: the peer's chain, the rest of a PKCS#12 file.
struct CERT_STORE;
using HCERTSTORE = const CERT_STORE*;

/// A certificate and what the platform keeps with it. Contexts are made and counted by this
/// layer: Duplicate adds a reference, Free drops one.
struct CERT_CONTEXT {
    std::uint32_t dwCertEncodingType = X509_ASN_ENCODING;
    std::vector<std::uint8_t> pbCertEncoded;  ///< DER
    CERT_INFO pCertInfo;
    HCERTSTORE hCertStore = nullptr;

protected:
    CERT_CONTEXT() = default;
    ~CERT_CONTEXT() = default;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_RDN_ATTR {
    std::string pszObjId;
    std::vector<std::uint8_t> Value;  ///< the attribute's string bytes as encoded
};
struct CERT_RDN {
    std::vector<CERT_RDN_ATTR> rgRDNAttr;
};
struct CERT_NAME_INFO {
    std::vector<CERT_RDN> rgRDN;
};

struct CERT_ALT_NAME_ENTRY {
    std::uint32_t dwAltNameChoice = 0;
    std::u16string Text;              ///< RFC 822 and DNS names
    std::vector<std::uint8_t> Bytes;  ///< IP addresses
};
struct CERT_ALT_NAME_INFO {
    std::vector<CERT_ALT_NAME_ENTRY> rgAltEntry;
};

struct CRYPT_OID_INFO {
    std::string pszOID;
    std::u16string pwszName;
};

struct CERT_CHAIN_PARA {
    std::uint32_t dwUrlRetrievalTimeout = 0;  ///< ms; nothing is retrieved on this platform
};

/// A chain built for a certificate: its elements from the certificate up, and the problems.
struct CERT_CHAIN_CONTEXT {
    std::uint32_t dwErrorStatus = 0;  ///< CERT_TRUST_* bits of the whole chain
    std::vector<PCCERT_CONTEXT> rgpElement;
    std::string ErrorDetail;  ///< what the chain check said about the first problem

protected:
    CERT_CHAIN_CONTEXT() = default;
    ~CERT_CHAIN_CONTEXT() = default;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    std::uint32_t dwAuthType = AUTHTYPE_SERVER;
    std::uint32_t fdwChecks = 0;    ///< SECURITY_FLAG_IGNORE_* checks to skip
    std::u16string pwszServerName;  ///< host name or address text; empty: no name check
};
struct CERT_CHAIN_POLICY_PARA {
    std::uint32_t dwFlags = 0;  ///< CERT_CHAIN_POLICY_* error classes to ignore
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* pvExtraPolicyPara = nullptr;
};
struct CERT_CHAIN_POLICY_STATUS {
    std::int32_t dwError = 0;  ///< 0, or the first problem the policy does not ignore
    std::int32_t lChainIndex = -1;
    std::int32_t lElementIndex = -1;
};

/// A context for DER or PEM certificate bytes; nullptr when they are no certificate.
PCCERT_CONTEXT CertCreateCertificateContext(std::uint32_t AEncoding, const std::uint8_t* AData,
                                            std::size_t ASize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext);
bool CertFreeCertificateContext(PCCERT_CONTEXT AContext);

/// Writes the name of the subject (or with CERT_NAME_ISSUER_FLAG the issuer) as zero-terminated
/// 16-bit text into ABuffer of AChars units and returns the units including the terminator; with
/// no buffer returns the units needed. The simple display name is the first common name,
/// organisational unit, organisation or e-mail attribute, else the first alternative name.
std::uint32_t CertGetNameStringW(PCCERT_CONTEXT AContext, std::uint32_t AType, std::uint32_t AFlags,
                                 char16_t* ABuffer, std::uint32_t AChars);

/// Decoders of an X.509 name, the subject alternative name and the subject key identifier
/// extensions; false (and CRYPT_E_ASN1_BADTAG) for bytes that do not decode.
bool CryptDecodeNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                         CERT_NAME_INFO& AInfo);
bool CryptDecodeAltNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                            CERT_ALT_NAME_INFO& AInfo);
bool CryptDecodeKeyIdentifier(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                              std::vector<std::uint8_t>& AKeyIdentifier);
/// The extension of that object identifier, or nullptr.
const CERT_EXTENSION* CertFindExtension(std::string_view AObjId,
                                        const std::vector<CERT_EXTENSION>& AExtensions);

/// The bits of the certificate's public key.
std::uint32_t CertGetPublicKeyLength(std::uint32_t AEncoding, PCCERT_CONTEXT AContext);
/// A property into AData of *ASize bytes (no buffer: *ASize receives the size): the SHA-1 hash,
/// the friendly name as zero-terminated 16-bit text, or for the key-provider property the
/// container of the private key (the file it was read from) as zero-terminated 16-bit text.
/// False with CRYPT_E_NOT_FOUND when the context has no such property.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT AContext, std::uint32_t APropId,
                                       std::uint8_t* AData, std::uint32_t* ASize);
/// The name the platform gives an object identifier (key type CRYPT_OID_INFO_OID_KEY), or
/// nullptr when it has none.
const CRYPT_OID_INFO* CryptFindOIDInfo(std::uint32_t AKeyType, std::string_view AKey,
                                       std::uint32_t AGroupId);
/// The enhanced key usage identifiers; false with CRYPT_E_NOT_FOUND when the certificate has
/// none (it is valid for every use), with CRYPT_E_ASN1_BADTAG when the extension is damaged.
bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT AContext, std::uint32_t AFlags,
                             std::vector<std::string>& AUsage);

/// Builds the chain of AContext from the certificates of AAdditionalStore and the trusted roots
/// (the system's and those added by CertAddTrustedRoot), at ATime or now. The chain's status
/// records every problem; false only when no chain can be made at all.
bool CertGetCertificateChain(PCCERT_CONTEXT AContext,
                             const std::chrono::system_clock::time_point* ATime,
                             HCERTSTORE AAdditionalStore, const CERT_CHAIN_PARA& APara,
                             std::uint32_t AFlags, PCCERT_CHAIN_CONTEXT* AChain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChain);
/// Checks a chain against a policy (CERT_CHAIN_POLICY_SSL only): the status receives the first
/// problem that neither the checks to skip nor the policy flags ignore, in the order signature,
/// revocation, authority, validity period, usage, revocation status, name.
bool CertVerifyCertificateChainPolicy(std::uint32_t APolicy, PCCERT_CHAIN_CONTEXT AChain,
                                      const CERT_CHAIN_POLICY_PARA& APara,
                                      CERT_CHAIN_POLICY_STATUS& AStatus);

/// Trusts AContext as a root for this process, beside the system's roots.
bool CertAddTrustedRoot(PCCERT_CONTEXT AContext);

/// Reads a certificate with its private key: a PKCS#12 file, opened with APassword, or PEM
/// holding the certificate, further certificates of its chain and the key; AKeyFile, when not
/// empty, holds the key instead. nullptr when the files cannot be read, the password is wrong
/// (ERROR_INVALID_PASSWORD) or the key does not belong to the certificate.
PCCERT_CONTEXT CertLoadWithPrivateKey(const std::string& ACertificateFile,
                                      const std::string& AKeyFile, const std::string& APassword);

/// The platform's text of a certificate-service code, FormatMessage style (ending in ".\r\n"),
/// or empty.
std::string CryptStatusText(std::int32_t ACode);

}  // namespace cryptoapi

namespace ztplatform {

// For the security provider: the OpenSSL objects of a context (borrowed), and a context made
// for a certificate and the chain that came with it (the objects are shared, not taken).
x509_st* CertX509(cryptoapi::PCCERT_CONTEXT AContext);
evp_pkey_st* CertPrivateKey(cryptoapi::PCCERT_CONTEXT AContext);
std::vector<x509_st*> CertStoreX509(cryptoapi::HCERTSTORE AStore);
cryptoapi::PCCERT_CONTEXT CertFromX509(x509_st* ACertificate, const std::vector<x509_st*>& AStore);

}  // namespace ztplatform

// ztCryptAPI: the certificate and hash services of the platform, bound at run time so that the
// program starts where a library or function is missing. Each wrapper takes the platform
// function's parameters and returns its result; the libraries ("crypt32.dll", "advapi32.dll")
// are loaded on the first call of any wrapper, under one process-wide lock, and each function
// is looked up on its own first call. A missing library or function raises EztException with
// the system's text, except CertGetNameStringW, which is optional: without it the wrapper
// returns 0 and names stay empty.
#pragma once

#include <ratewell/platform/ztCryptProv.h>
#include <ratewell/platform/ztX509.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ztcryptapi {

using namespace cryptoapi;

PCCERT_CONTEXT CertCreateCertificateContext(std::uint32_t AEncoding, const std::uint8_t* AData,
                                            std::size_t ASize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext);
bool CertFreeCertificateContext(PCCERT_CONTEXT AContext);
std::uint32_t CertGetNameStringW(PCCERT_CONTEXT AContext, std::uint32_t AType, std::uint32_t AFlags,
                                 char16_t* ABuffer, std::uint32_t AChars);
bool CryptDecodeNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                         CERT_NAME_INFO& AInfo);
bool CryptDecodeAltNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                            CERT_ALT_NAME_INFO& AInfo);
bool CryptDecodeKeyIdentifier(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                              std::vector<std::uint8_t>& AKeyIdentifier);
const CERT_EXTENSION* CertFindExtension(std::string_view AObjId,
                                        const std::vector<CERT_EXTENSION>& AExtensions);
std::uint32_t CertGetPublicKeyLength(std::uint32_t AEncoding, PCCERT_CONTEXT AContext);
bool CertGetCertificateContextProperty(PCCERT_CONTEXT AContext, std::uint32_t APropId,
                                       std::uint8_t* AData, std::uint32_t* ASize);
const CRYPT_OID_INFO* CryptFindOIDInfo(std::uint32_t AKeyType, std::string_view AKey,
                                       std::uint32_t AGroupId);
bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT AContext, std::uint32_t AFlags,
                             std::vector<std::string>& AUsage);
bool CertGetCertificateChain(PCCERT_CONTEXT AContext,
                             const std::chrono::system_clock::time_point* ATime,
                             HCERTSTORE AAdditionalStore, const CERT_CHAIN_PARA& APara,
                             std::uint32_t AFlags, PCCERT_CHAIN_CONTEXT* AChain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChain);
bool CertVerifyCertificateChainPolicy(std::uint32_t APolicy, PCCERT_CHAIN_CONTEXT AChain,
                                      const CERT_CHAIN_POLICY_PARA& APara,
                                      CERT_CHAIN_POLICY_STATUS& AStatus);
bool CertAddTrustedRoot(PCCERT_CONTEXT AContext);
PCCERT_CONTEXT CertLoadWithPrivateKey(const std::string& ACertificateFile,
                                      const std::string& AKeyFile, const std::string& APassword);

bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags);
bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t AFlags);
bool CryptCreateHash(HCRYPTPROV AProv, std::uint32_t AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash);
bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ALength,
                   std::uint32_t AFlags);
bool CryptDestroyHash(HCRYPTHASH AHash);
bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData,
                       std::uint32_t* ALength, std::uint32_t AFlags);

/// Frees both libraries and forgets every function looked up, as at the end of the program;
/// the next wrapper call binds again. Meant for tests that change what the platform offers.
void UnbindCryptApi();

}  // namespace ztcryptapi

// ztCryptProv: the platform's cryptographic service provider for message digests, on OpenSSL's
// EVP interface: a provider handle from CryptAcquireContextA, hash objects made from it, data
// hashed into them and the value and size read back. Failing calls return false and leave
// their code in ztplatform::GetLastError.
#pragma once

#include <cstdint>
#include <string>

namespace cryptoapi {

using HCRYPTPROV = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;

inline constexpr std::uint32_t PROV_RSA_FULL = 1;
inline constexpr std::uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr std::uint32_t CALG_MD5 = 0x8003;
inline constexpr std::uint32_t CALG_SHA1 = 0x8004;
inline constexpr std::uint32_t CALG_SHA_256 = 0x800C;
inline constexpr std::uint32_t HP_HASHVAL = 2;
inline constexpr std::uint32_t HP_HASHSIZE = 4;
/// The provider the platform offers for PROV_RSA_FULL.
inline constexpr const char* MS_DEF_PROV_A = "Microsoft Base Cryptographic Provider v1.0";

inline constexpr std::int32_t NTE_BAD_HASH = static_cast<std::int32_t>(0x80090002);
inline constexpr std::int32_t NTE_BAD_ALGID = static_cast<std::int32_t>(0x80090008);
inline constexpr std::int32_t NTE_BAD_HASH_STATE = static_cast<std::int32_t>(0x8009000B);
inline constexpr std::int32_t NTE_BAD_FLAGS = static_cast<std::int32_t>(0x80090009);
inline constexpr std::int32_t NTE_BAD_UID = static_cast<std::int32_t>(0x80090001);
inline constexpr std::int32_t NTE_BAD_KEYSET = static_cast<std::int32_t>(0x80090016);
inline constexpr std::int32_t NTE_KEYSET_NOT_DEF = static_cast<std::int32_t>(0x80090019);
inline constexpr std::int32_t NTE_FAIL = static_cast<std::int32_t>(0x80090020);

/// A provider handle. AProvider names the provider (nullptr: the type's default); only
/// verify contexts (no key container) exist here.
bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags);
bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t AFlags);
/// A hash object of algorithm AAlgId (MD5, SHA-1, SHA-256); keys are not supported.
bool CryptCreateHash(HCRYPTPROV AProv, std::uint32_t AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash);
bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ALength,
                   std::uint32_t AFlags);
bool CryptDestroyHash(HCRYPTHASH AHash);
/// HP_HASHSIZE: the digest size as 4 bytes; HP_HASHVAL: the digest, which finishes the hash
/// (no more data may be added). No buffer: *ALength receives the size needed.
bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData,
                       std::uint32_t* ALength, std::uint32_t AFlags);

}  // namespace cryptoapi

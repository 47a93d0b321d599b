/*
 * Imitates the platform's hash calls with OpenSSL digests. A caller acquires a provider, creates a
 * hash under it, feeds data in, reads the value and destroys the hash; each step finds its object
 * by handle number in one of two tables. One mutex guards the tables, the handle counter and the
 * hash objects, and is held for the whole of a digest operation. A hash is open until its value is
 * first read into a buffer, then finished for good.
 */
#include <ratewell/platform/ztCryptProv.h>

#include <ratewell/platform/ztLastError.h>
#include <ratewell/platform/ztOpenSsl.h>
#include <ratewell/platform/ztX509.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

using ztplatform::SetLastError;

namespace {

// The digest is kept in Value because an EVP context can be finalised only once; with Finished
// set, later reads are served from the copy.
struct THash {
    cryptoapi::HCRYPTPROV Provider = 0;
    ztplatform::TSslPtr<EVP_MD_CTX> Context;
    std::uint32_t Size = 0;
    bool Finished = false;
    std::uint8_t Value[EVP_MAX_MD_SIZE] = {};
};

// Handles are numbers into these tables, as the platform hands them out.
std::mutex Lock;
// Providers and hashes draw from the same counter, so a provider's number is not also given to a
// hash. Guarded by Lock.
std::uintptr_t NextHandle = 0x1000;
std::unordered_map<cryptoapi::HCRYPTPROV, int> Providers;
std::unordered_map<cryptoapi::HCRYPTHASH, THash> Hashes;

const EVP_MD* DigestOf(std::uint32_t AAlgId) {
    switch (AAlgId) {
        case cryptoapi::CALG_MD5:
            return EVP_md5();
        case cryptoapi::CALG_SHA1:
            return EVP_sha1();
        case cryptoapi::CALG_SHA_256:
            return EVP_sha256();
        default:
            return nullptr;
    }
}

// The caller must hold Lock and use the pointer only while holding it, since CryptDestroyHash may
// erase the entry. The error code is already set when this returns nullptr.
THash* FindHash(cryptoapi::HCRYPTHASH AHash) {
    const auto found = Hashes.find(AHash);
    if (found == Hashes.end()) {
        SetLastError(cryptoapi::NTE_BAD_HASH);
        return nullptr;
    }
    return &found->second;
}

}  // namespace

namespace cryptoapi {

bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags) {
    if (AProv == nullptr) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    if (AProvType != PROV_RSA_FULL) {
        SetLastError(static_cast<std::int32_t>(0x80090014));  // invalid provider type
        return false;
    }
    if (AProvider != nullptr && std::strcmp(AProvider, MS_DEF_PROV_A) != 0) {
        SetLastError(NTE_KEYSET_NOT_DEF);
        return false;
    }
    // Both conditions must be met: no container name, and CRYPT_VERIFYCONTEXT among the flags.
    if (AContainer != nullptr || (AFlags & CRYPT_VERIFYCONTEXT) == 0) {
        SetLastError(NTE_BAD_KEYSET);  // key containers are not kept on this platform
        return false;
    }
    const std::lock_guard lock(Lock);
    *AProv = NextHandle++;
    Providers.emplace(*AProv, 0);
    return true;
}

bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t) {
    const std::lock_guard lock(Lock);
    // Only the provider's entry goes; hashes made under it stay in their table until
    // CryptDestroyHash.
    if (Providers.erase(AProv) == 0) {
        SetLastError(NTE_BAD_UID);
        return false;
    }
    return true;
}

bool CryptCreateHash(HCRYPTPROV AProv, std::uint32_t AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash) {
    if (AHash == nullptr) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    const std::lock_guard lock(Lock);
    if (Providers.find(AProv) == Providers.end()) {
        SetLastError(NTE_BAD_UID);
        return false;
    }
    const EVP_MD* digest = DigestOf(AAlgId);
    // A non-zero key is refused with the same code as an unknown algorithm.
    if (digest == nullptr || AKey != 0) {
        SetLastError(NTE_BAD_ALGID);
        return false;
    }
    if (AFlags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return false;
    }
    // Built as a local first: if OpenSSL fails, its destructor frees the context, no handle number
    // is used up and *AHash stays as it was.
    THash hash;
    hash.Provider = AProv;
    hash.Context.reset(EVP_MD_CTX_new());
    if (!hash.Context || EVP_DigestInit_ex(hash.Context.get(), digest, nullptr) != 1) {
        // OpenSSL queues errors per thread; emptying the queue keeps this failure from being taken
        // for that of a later OpenSSL call.
        ERR_clear_error();
        SetLastError(NTE_FAIL);
        return false;
    }
    hash.Size = static_cast<std::uint32_t>(EVP_MD_get_size(digest));
    *AHash = NextHandle++;
    Hashes.emplace(*AHash, std::move(hash));
    return true;
}

bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ALength,
                   std::uint32_t AFlags) {
    const std::lock_guard lock(Lock);
    THash* hash = FindHash(AHash);
    if (hash == nullptr) {
        return false;
    }
    if (AFlags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return false;
    }
    if (hash->Finished) {
        SetLastError(NTE_BAD_HASH_STATE);
        return false;
    }
    // A length of 0 succeeds and adds nothing, even with a null AData, but only after the handle,
    // the flags and the open state have passed their checks.
    if (ALength > 0 &&
        (AData == nullptr || EVP_DigestUpdate(hash->Context.get(), AData, ALength) != 1)) {
        ERR_clear_error();
        SetLastError(E_INVALIDARG);
        return false;
    }
    return true;
}

bool CryptDestroyHash(HCRYPTHASH AHash) {
    const std::lock_guard lock(Lock);
    if (Hashes.erase(AHash) == 0) {
        SetLastError(NTE_BAD_HASH);
        return false;
    }
    return true;
}

bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData,
                       std::uint32_t* ALength, std::uint32_t AFlags) {
    const std::lock_guard lock(Lock);
    THash* hash = FindHash(AHash);
    if (hash == nullptr) {
        return false;
    }
    if (ALength == nullptr || AFlags != 0) {
        // When both are wrong, the flags decide the code.
        SetLastError(AFlags != 0 ? NTE_BAD_FLAGS : E_INVALIDARG);
        return false;
    }
    std::uint8_t size[4];
    const std::uint8_t* value = nullptr;
    std::uint32_t count = 0;
    if (AParam == HP_HASHSIZE) {
        std::memcpy(size, &hash->Size, sizeof size);  // the platform's byte order is little-endian
        value = size;
        count = sizeof size;
    } else if (AParam == HP_HASHVAL) {
        // A size query, with AData null, skips this block and leaves the hash open for more data.
        if (AData != nullptr && !hash->Finished) {
            // The buffer is measured before the digest is finalised, so a short one costs nothing:
            // 10 bytes for SHA-1 fail with *ALength set to 20, and the hash can still take data or
            // be read again.
            if (*ALength < hash->Size) {
                *ALength = hash->Size;
                SetLastError(static_cast<std::int32_t>(0x800700EA));
                return false;
            }
            unsigned int length = 0;
            EVP_DigestFinal_ex(hash->Context.get(), hash->Value, &length);
            hash->Finished = true;
        }
        // For a size query on an open hash Value is not filled yet, but then only count is used.
        value = hash->Value;
        count = hash->Size;
    } else {
        SetLastError(static_cast<std::int32_t>(0x80090027));  // invalid parameter
        return false;
    }
    if (AData == nullptr) {
        *ALength = count;
        return true;
    }
    // Catches short buffers for the size and for a hash that was already finished.
    if (*ALength < count) {
        *ALength = count;
        SetLastError(static_cast<std::int32_t>(0x800700EA));  // more data is available
        return false;
    }
    std::memcpy(AData, value, count);
    *ALength = count;
    return true;
}

}  // namespace cryptoapi

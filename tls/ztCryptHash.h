// ztCryptHash: message digests through the platform's cryptographic service provider: the
// abstract hash, the provider-backed hash whose classes only name the algorithm and the
// provider, MD5, and the lower-case hexadecimal MD5 of a text that Digest authorization needs.
#pragma once

#include <ratewell/platform/ztCryptProv.h>
#include <ratewell/tls/ztConfig.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/util/ztUtils.h>

#include <cstdint>
#include <string>

class TztHash : public TztConfigObject {
public:
    /// Prepares a new digest; called before the first Update.
    virtual void Init() = 0;
    /// The digest size in bytes, valid after Init.
    virtual std::int32_t GetHashSize() = 0;
    /// Adds ACount bytes of ABytes from AStart.
    virtual void Update(const TztByteArray& ABytes, std::size_t AStart, std::size_t ACount) = 0;
    /// The digest; the object is ready for a new one at once.
    virtual void Final(TztByteArray& ADigest) = 0;
};

/// A hash computed by the platform's provider; the operations throw EztCryptError with the
/// function's name when the provider fails.
class TztCryptApiHash : public TztHash {
public:
    ~TztCryptApiHash() override;

    void Init() override;
    std::int32_t GetHashSize() override { return FHashSize; }
    void Update(const TztByteArray& ABytes, std::size_t AStart, std::size_t ACount) override;
    void Final(TztByteArray& ADigest) override;
    /// Destroys the hash, releases the provider and drops the cached provider name.
    void ReleaseHandles();

    virtual std::uint32_t GetAlgorithmId() = 0;
    virtual std::string GetProviderName() = 0;
    virtual std::uint32_t GetProviderType() = 0;

private:
    cryptoapi::HCRYPTPROV FProvider = 0;
    cryptoapi::HCRYPTHASH FHashHandle = 0;
    std::int32_t FHashSize = 0;
    std::string FProviderName;  // the name given to the provider, once it is not blank
    bool FHasProviderName = false;
};

class TztMd5 : public TztCryptApiHash {
public:
    std::uint32_t GetAlgorithmId() override { return cryptoapi::CALG_MD5; }
    std::string GetProviderName() override { return cryptoapi::MS_DEF_PROV_A; }
    std::uint32_t GetProviderType() override { return cryptoapi::PROV_RSA_FULL; }
};

/// The MD5 digest of AText's bytes in lower-case hexadecimal; empty for an empty text.
std::string GetMd5Hex(const std::string& AText);

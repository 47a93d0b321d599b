/*
 * Computes digests through CryptoAPI handles that live from one Init to the next. Init opens a
 * provider context and a hash object in it, Update feeds bytes to that object, and Final reads the
 * digest and calls Init again, so that the next digest starts on fresh handles. Init has to run
 * before the first Update, because the handles start at zero. GetMd5Hex runs the whole sequence
 * once for a text.
 */
#include <ratewell/tls/ztCryptHash.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCryptAPI.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/util/ztTranslator.h>

TztCryptApiHash::~TztCryptApiHash() {
    try {
        ReleaseHandles();
    } catch (const EztException&) {
        // a binding that went away cannot release; nothing more to do
    }
}

// The hash is destroyed before the provider context it was created in. Each handle is zeroed once
// it is released, so a repeated call from Init or the destructor finds nothing left to release.
void TztCryptApiHash::ReleaseHandles() {
    if (FHashHandle != 0) {
        ztcryptapi::CryptDestroyHash(FHashHandle);
        FHashHandle = 0;
    }
    if (FProvider != 0) {
        ztcryptapi::CryptReleaseContext(FProvider, 0);
        FProvider = 0;
    }
    FProviderName.clear();
    FHasProviderName = false;
}

void TztCryptApiHash::Init() {
    ReleaseHandles();
    if (!FHasProviderName) {
        const std::string name = GetProviderName();
        if (!Trim(name).empty()) {
            FProviderName = name;
            FHasProviderName = true;
        }
    }
    if (!ztcryptapi::CryptAcquireContextA(&FProvider, nullptr,
                                          FHasProviderName ? FProviderName.c_str() : nullptr,
                                          GetProviderType(), cryptoapi::CRYPT_VERIFYCONTEXT)) {
        FProvider = 0;
        RaiseCryptError("CryptAcquireContext");
    }
    if (!ztcryptapi::CryptCreateHash(FProvider, GetAlgorithmId(), 0, 0, &FHashHandle)) {
        FHashHandle = 0;
        RaiseCryptError("CryptCreateHash");
    }
    // The size arrives as four bytes, lowest first: 16, 0, 0, 0 gives 16, the length of an MD5
    // digest.
    std::uint8_t size[4] = {};
    std::uint32_t length = sizeof size;
    if (!ztcryptapi::CryptGetHashParam(FHashHandle, cryptoapi::HP_HASHSIZE, size, &length, 0)) {
        RaiseCryptError("CryptGetHashParam");
    }
    FHashSize = static_cast<std::int32_t>(size[0] | (size[1] << 8) | (size[2] << 16) |
                                          (std::uint32_t{size[3]} << 24));
}

void TztCryptApiHash::Update(const TztByteArray& ABytes, std::size_t AStart, std::size_t ACount) {
    const std::uint8_t* data = AStart < ABytes.size() ? ABytes.data() + AStart : nullptr;
    if (ACount > 0 && (data == nullptr || AStart + ACount > ABytes.size())) {
        // RaiseCryptError reads the last error, so the code has to be set before it is called.
        // With 10 bytes, start 8 and count 3 end up here because 11 > 10.
        ztplatform::SetLastError(cryptoapi::E_INVALIDARG);
        RaiseCryptError("CryptHashData");
    }
    if (!ztcryptapi::CryptHashData(FHashHandle, data, static_cast<std::uint32_t>(ACount), 0)) {
        RaiseCryptError("CryptHashData");
    }
}

void TztCryptApiHash::Final(TztByteArray& ADigest) {
    TztCryptData value(static_cast<std::size_t>(FHashSize));
    std::uint32_t length = static_cast<std::uint32_t>(value.Size());
    if (!ztcryptapi::CryptGetHashParam(FHashHandle, cryptoapi::HP_HASHVAL, value.Data(), &length,
                                       0)) {
        RaiseCryptError("CryptGetHashParam");
    }
    ADigest.assign(value.Data(), value.Data() + value.Size());
    // CryptoAPI takes no more data into a hash whose value was read, so a new one is made. ADigest
    // is already filled if this throws.
    Init();
}

std::string GetMd5Hex(const std::string& AText) {
    if (AText.empty()) {
        return {};
    }
    TztMd5 hash;
    hash.Init();
    const TztByteArray bytes = TztTranslator::TextToBytes(AText);
    hash.Update(bytes, 0, bytes.size());
    TztByteArray digest;
    hash.Final(digest);
    return LowerCase(BytesToHex(digest));
}

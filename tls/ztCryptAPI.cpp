/*
 * Forwards certificate and hash calls to functions found by name in two libraries. Each wrapper
 * asks Bound for a typed pointer, through Crypt32 or Advapi32 or directly for the optional
 * function, and then calls it with its own arguments. Bound holds the lock while it loads the
 * libraries and searches or extends the table of pointers, and releases it before the platform
 * function runs. Handles and pointers live in one TBinding, made on first use and emptied by
 * UnbindCryptApi or at program end.
 */
#include <ratewell/tls/ztCryptAPI.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztException.h>

#include <any>
#include <map>
#include <mutex>

namespace {

using ztplatform::TztModuleHandle;

// A module handle up to this value means that loading failed; 0 also marks a library not loaded
// yet.
constexpr TztModuleHandle HighestFailure = 32;

// The handles and the pointers taken from them, kept together because the pointers are valid only
// while their library is loaded.
struct TBinding {
    TztModuleHandle Crypt32 = 0;
    TztModuleHandle Advapi32 = 0;
    bool Loaded = false;
    // The function types differ, hence std::any; std::less<> lets a string_view be looked up
    // without building a string.
    std::map<std::string, std::any, std::less<>> Functions;

    // The platform's library table must outlive this binding, which frees its libraries when
    // the program ends: touching it first makes it be destroyed after.
    TBinding() { (void)ztplatform::FreeLibrary(0); }
    TBinding(const TBinding&) = delete;
    TBinding& operator=(const TBinding&) = delete;
    ~TBinding() { Unload(); }

    // Tests each handle and not Loaded, so a library left from a half-finished load is freed too.
    // The pointers are dropped with the libraries, or a later call would jump into unloaded code.
    void Unload() {
        if (Crypt32 > HighestFailure) {
            ztplatform::FreeLibrary(Crypt32);
        }
        if (Advapi32 > HighestFailure) {
            ztplatform::FreeLibrary(Advapi32);
        }
        Crypt32 = 0;
        Advapi32 = 0;
        Loaded = false;
        Functions.clear();
    }
};

// Guards everything in TBinding. It is not recursive, so code running under it must not call a
// wrapper.
std::mutex BindingLock;

TBinding& Binding() {
    static TBinding Instance;
    return Instance;
}

// Line ends, blanks and full stops are cut from the end of the system's message, so "Not
// found.\r\n" becomes "Not found". The cast to unsigned keeps bytes above 127 from counting as
// negative and being cut as well.
[[noreturn]] void RaiseLastSystemError() {
    std::string text = ztplatform::FormatMessage(ztplatform::GetLastError());
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
        text.pop_back();
    }
    throw EztException(text);
}

// Loads both libraries once; the mark is set only when both are there, so that a failed
// attempt is made again on the next call.
void LoadLibraries(TBinding& ABinding) {
    if (ABinding.Loaded) {
        return;
    }
    // Each handle is tested by itself, so a retry after the second library failed does not load
    // the first one again.
    if (ABinding.Crypt32 <= HighestFailure) {
        ABinding.Crypt32 = ztplatform::LoadLibrary("crypt32.dll");
        if (ABinding.Crypt32 <= HighestFailure) {
            RaiseLastSystemError();
        }
    }
    if (ABinding.Advapi32 <= HighestFailure) {
        ABinding.Advapi32 = ztplatform::LoadLibrary("advapi32.dll");
        if (ABinding.Advapi32 <= HighestFailure) {
            RaiseLastSystemError();
        }
    }
    ABinding.Loaded = true;
}

// Gives the function AName from one of the two libraries, from the table when it was found before.
// The table is keyed by name alone, so a name must be asked for with the same TFunction each time;
// std::any_cast throws on another type.
template <typename TFunction>
TFunction Bound(bool AAdvapi, std::string_view AName, bool AOptional = false) {
    const std::lock_guard lock(BindingLock);
    TBinding& binding = Binding();
    LoadLibraries(binding);
    const auto found = binding.Functions.find(AName);
    if (found != binding.Functions.end()) {
        return std::any_cast<TFunction>(found->second);
    }
    const TFunction function =
        ztplatform::GetProcAddress<TFunction>(AAdvapi ? binding.Advapi32 : binding.Crypt32, AName);
    if (function == nullptr) {
        // A missing function is not remembered, so the next call looks for it again.
        if (AOptional) {
            return nullptr;
        }
        RaiseLastSystemError();
    }
    binding.Functions.emplace(std::string(AName), function);
    return function;
}

// For functions that must exist: the result is never null, as a failed lookup raises.
template <typename TFunction>
TFunction Crypt32(std::string_view AName) {
    return Bound<TFunction>(false, AName);
}

template <typename TFunction>
TFunction Advapi32(std::string_view AName) {
    return Bound<TFunction>(true, AName);
}

}  // namespace

namespace ztcryptapi {

// Here as in the wrappers below, decltype takes the pointer type from the platform's declaration,
// while the name string must be kept equal to it by hand.
PCCERT_CONTEXT CertCreateCertificateContext(std::uint32_t AEncoding, const std::uint8_t* AData,
                                            std::size_t ASize) {
    return Crypt32<decltype(&cryptoapi::CertCreateCertificateContext)>(
        "CertCreateCertificateContext")(AEncoding, AData, ASize);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext) {
    return Crypt32<decltype(&cryptoapi::CertDuplicateCertificateContext)>(
        "CertDuplicateCertificateContext")(AContext);
}

// May raise like the other wrappers, so a caller in a destructor or deleter has to catch it, as
// TztCertificate::TContextFree does.
bool CertFreeCertificateContext(PCCERT_CONTEXT AContext) {
    return Crypt32<decltype(&cryptoapi::CertFreeCertificateContext)>("CertFreeCertificateContext")(
        AContext);
}

std::uint32_t CertGetNameStringW(PCCERT_CONTEXT AContext, std::uint32_t AType, std::uint32_t AFlags,
                                 char16_t* ABuffer, std::uint32_t AChars) {
    // Only the function is optional; a library that cannot be loaded still raises. The 0 returned
    // without it reads as "no name" in TztCertificate::Name.
    const auto function =
        Bound<decltype(&cryptoapi::CertGetNameStringW)>(false, "CertGetNameStringW", true);
    return function != nullptr ? function(AContext, AType, AFlags, ABuffer, AChars) : 0;
}

bool CryptDecodeNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                         CERT_NAME_INFO& AInfo) {
    return Crypt32<decltype(&cryptoapi::CryptDecodeNameInfo)>("CryptDecodeNameInfo")(
        AEncoding, AEncoded, AInfo);
}

bool CryptDecodeAltNameInfo(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                            CERT_ALT_NAME_INFO& AInfo) {
    return Crypt32<decltype(&cryptoapi::CryptDecodeAltNameInfo)>("CryptDecodeAltNameInfo")(
        AEncoding, AEncoded, AInfo);
}

bool CryptDecodeKeyIdentifier(std::uint32_t AEncoding, const std::vector<std::uint8_t>& AEncoded,
                              std::vector<std::uint8_t>& AKeyIdentifier) {
    return Crypt32<decltype(&cryptoapi::CryptDecodeKeyIdentifier)>("CryptDecodeKeyIdentifier")(
        AEncoding, AEncoded, AKeyIdentifier);
}

// The result is a pointer, not a copy, so keep AExtensions alive and unchanged while using it.
const CERT_EXTENSION* CertFindExtension(std::string_view AObjId,
                                        const std::vector<CERT_EXTENSION>& AExtensions) {
    return Crypt32<decltype(&cryptoapi::CertFindExtension)>("CertFindExtension")(AObjId,
                                                                                 AExtensions);
}

std::uint32_t CertGetPublicKeyLength(std::uint32_t AEncoding, PCCERT_CONTEXT AContext) {
    return Crypt32<decltype(&cryptoapi::CertGetPublicKeyLength)>("CertGetPublicKeyLength")(
        AEncoding, AContext);
}

// With a null AData only the size is written to ASize; TztCertificate::Property calls it once for
// the size and again for the data.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT AContext, std::uint32_t APropId,
                                       std::uint8_t* AData, std::uint32_t* ASize) {
    return Crypt32<decltype(&cryptoapi::CertGetCertificateContextProperty)>(
        "CertGetCertificateContextProperty")(AContext, APropId, AData, ASize);
}

const CRYPT_OID_INFO* CryptFindOIDInfo(std::uint32_t AKeyType, std::string_view AKey,
                                       std::uint32_t AGroupId) {
    return Crypt32<decltype(&cryptoapi::CryptFindOIDInfo)>("CryptFindOIDInfo")(AKeyType, AKey,
                                                                               AGroupId);
}

// Nothing runs after the platform call, so a caller that gets false can still read its reason from
// GetLastError.
bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT AContext, std::uint32_t AFlags,
                             std::vector<std::string>& AUsage) {
    return Crypt32<decltype(&cryptoapi::CertGetEnhancedKeyUsage)>("CertGetEnhancedKeyUsage")(
        AContext, AFlags, AUsage);
}

// A null ATime means the current time. The chain written to AChain is the caller's to release with
// CertFreeCertificateChain.
bool CertGetCertificateChain(PCCERT_CONTEXT AContext,
                             const std::chrono::system_clock::time_point* ATime,
                             HCERTSTORE AAdditionalStore, const CERT_CHAIN_PARA& APara,
                             std::uint32_t AFlags, PCCERT_CHAIN_CONTEXT* AChain) {
    return Crypt32<decltype(&cryptoapi::CertGetCertificateChain)>("CertGetCertificateChain")(
        AContext, ATime, AAdditionalStore, APara, AFlags, AChain);
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChain) {
    Crypt32<decltype(&cryptoapi::CertFreeCertificateChain)>("CertFreeCertificateChain")(AChain);
}

// True says only that the policy could be checked; whether the chain passed stands in the error
// field of AStatus, which the caller must read as well.
bool CertVerifyCertificateChainPolicy(std::uint32_t APolicy, PCCERT_CHAIN_CONTEXT AChain,
                                      const CERT_CHAIN_POLICY_PARA& APara,
                                      CERT_CHAIN_POLICY_STATUS& AStatus) {
    return Crypt32<decltype(&cryptoapi::CertVerifyCertificateChainPolicy)>(
        "CertVerifyCertificateChainPolicy")(APolicy, AChain, APara, AStatus);
}

bool CertAddTrustedRoot(PCCERT_CONTEXT AContext) {
    return Crypt32<decltype(&cryptoapi::CertAddTrustedRoot)>("CertAddTrustedRoot")(AContext);
}

// TztCertificate::LoadFromFile takes null as failure; any other result carries a reference that
// the caller must free.
PCCERT_CONTEXT CertLoadWithPrivateKey(const std::string& ACertificateFile,
                                      const std::string& AKeyFile, const std::string& APassword) {
    return Crypt32<decltype(&cryptoapi::CertLoadWithPrivateKey)>("CertLoadWithPrivateKey")(
        ACertificateFile, AKeyFile, APassword);
}

// The hash calls go in order: acquire a provider, create a hash, feed it data, read the result,
// destroy the hash, release the provider.
bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags) {
    return Advapi32<decltype(&cryptoapi::CryptAcquireContextA)>("CryptAcquireContextA")(
        AProv, AContainer, AProvider, AProvType, AFlags);
}

bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t AFlags) {
    return Advapi32<decltype(&cryptoapi::CryptReleaseContext)>("CryptReleaseContext")(AProv,
                                                                                      AFlags);
}

bool CryptCreateHash(HCRYPTPROV AProv, std::uint32_t AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash) {
    return Advapi32<decltype(&cryptoapi::CryptCreateHash)>("CryptCreateHash")(AProv, AAlgId, AKey,
                                                                              AFlags, AHash);
}

bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ALength,
                   std::uint32_t AFlags) {
    return Advapi32<decltype(&cryptoapi::CryptHashData)>("CryptHashData")(AHash, AData, ALength,
                                                                          AFlags);
}

bool CryptDestroyHash(HCRYPTHASH AHash) {
    return Advapi32<decltype(&cryptoapi::CryptDestroyHash)>("CryptDestroyHash")(AHash);
}

// Reading the hash value finishes the hash, so CryptHashData can add nothing to it afterwards.
bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData,
                       std::uint32_t* ALength, std::uint32_t AFlags) {
    return Advapi32<decltype(&cryptoapi::CryptGetHashParam)>("CryptGetHashParam")(
        AHash, AParam, AData, ALength, AFlags);
}

// Call it only while no other thread is inside a wrapper: the lock covers the lookup, not the
// platform call that follows.
void UnbindCryptApi() {
    const std::lock_guard lock(BindingLock);
    Binding().Unload();
}

}  // namespace ztcryptapi

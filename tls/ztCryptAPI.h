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

#include <any>
#include <cstdint>
#include <string_view>
#include <utility>

namespace ztcryptapi {

using namespace cryptoapi;

/// The library a wrapped function is bound from.
enum TztCryptLibrary : std::uint8_t {
    clCrypt32,
    clAdvapi32
};

/// The function AName of ALibrary as the platform stores it, bound on its first call; empty
/// when it is optional and missing.
std::any BoundFunction(TztCryptLibrary ALibrary, std::string_view AName, bool AOptional);

/// The wrapper of the platform function whose pointer type is TFunction: called with that
/// function's parameters, it calls the function bound by that name and returns its result (an
/// optional function that is missing gives a value-initialised result).
template <typename TFunction>
class TztBoundFunction;

template <typename TResult, typename... TArgs>
class TztBoundFunction<TResult (*)(TArgs...)> {
public:
    constexpr TztBoundFunction(TztCryptLibrary ALibrary, std::string_view AName,
                               bool AOptional = false)
        : FLibrary(ALibrary), FName(AName), FOptional(AOptional) {}

    TResult operator()(TArgs... AArgs) const {
        const std::any function = BoundFunction(FLibrary, FName, FOptional);
        if (!function.has_value()) {
            return TResult();
        }
        return std::any_cast<TResult (*)(TArgs...)>(function)(std::forward<TArgs>(AArgs)...);
    }

private:
    TztCryptLibrary FLibrary;
    std::string_view FName;
    bool FOptional;
};

// The wrappers, each named and typed as the function of platform/ztX509.h or
// platform/ztCryptProv.h that it binds.
template <auto& AFunction>
using TztBound = TztBoundFunction<decltype(&AFunction)>;

inline constexpr TztBound<cryptoapi::CertCreateCertificateContext> CertCreateCertificateContext{
    clCrypt32, "CertCreateCertificateContext"};
inline constexpr TztBound<cryptoapi::CertDuplicateCertificateContext>
    CertDuplicateCertificateContext{clCrypt32, "CertDuplicateCertificateContext"};
inline constexpr TztBound<cryptoapi::CertFreeCertificateContext> CertFreeCertificateContext{
    clCrypt32, "CertFreeCertificateContext"};
inline constexpr TztBound<cryptoapi::CertGetNameStringW> CertGetNameStringW{
    clCrypt32, "CertGetNameStringW", true};
inline constexpr TztBound<cryptoapi::CryptDecodeNameInfo> CryptDecodeNameInfo{
    clCrypt32, "CryptDecodeNameInfo"};
inline constexpr TztBound<cryptoapi::CryptDecodeAltNameInfo> CryptDecodeAltNameInfo{
    clCrypt32, "CryptDecodeAltNameInfo"};
inline constexpr TztBound<cryptoapi::CryptDecodeKeyIdentifier> CryptDecodeKeyIdentifier{
    clCrypt32, "CryptDecodeKeyIdentifier"};
inline constexpr TztBound<cryptoapi::CertFindExtension> CertFindExtension{clCrypt32,
                                                                          "CertFindExtension"};
inline constexpr TztBound<cryptoapi::CertGetPublicKeyLength> CertGetPublicKeyLength{
    clCrypt32, "CertGetPublicKeyLength"};
inline constexpr TztBound<cryptoapi::CertGetCertificateContextProperty>
    CertGetCertificateContextProperty{clCrypt32, "CertGetCertificateContextProperty"};
inline constexpr TztBound<cryptoapi::CryptFindOIDInfo> CryptFindOIDInfo{clCrypt32,
                                                                        "CryptFindOIDInfo"};
inline constexpr TztBound<cryptoapi::CertGetEnhancedKeyUsage> CertGetEnhancedKeyUsage{
    clCrypt32, "CertGetEnhancedKeyUsage"};
inline constexpr TztBound<cryptoapi::CertGetCertificateChain> CertGetCertificateChain{
    clCrypt32, "CertGetCertificateChain"};
inline constexpr TztBound<cryptoapi::CertFreeCertificateChain> CertFreeCertificateChain{
    clCrypt32, "CertFreeCertificateChain"};
inline constexpr TztBound<cryptoapi::CertVerifyCertificateChainPolicy>
    CertVerifyCertificateChainPolicy{clCrypt32, "CertVerifyCertificateChainPolicy"};
inline constexpr TztBound<cryptoapi::CertAddTrustedRoot> CertAddTrustedRoot{clCrypt32,
                                                                            "CertAddTrustedRoot"};
inline constexpr TztBound<cryptoapi::CertLoadWithPrivateKey> CertLoadWithPrivateKey{
    clCrypt32, "CertLoadWithPrivateKey"};

inline constexpr TztBound<cryptoapi::CryptAcquireContextA> CryptAcquireContextA{
    clAdvapi32, "CryptAcquireContextA"};
inline constexpr TztBound<cryptoapi::CryptReleaseContext> CryptReleaseContext{
    clAdvapi32, "CryptReleaseContext"};
inline constexpr TztBound<cryptoapi::CryptCreateHash> CryptCreateHash{clAdvapi32,
                                                                      "CryptCreateHash"};
inline constexpr TztBound<cryptoapi::CryptHashData> CryptHashData{clAdvapi32, "CryptHashData"};
inline constexpr TztBound<cryptoapi::CryptDestroyHash> CryptDestroyHash{clAdvapi32,
                                                                        "CryptDestroyHash"};
inline constexpr TztBound<cryptoapi::CryptGetHashParam> CryptGetHashParam{clAdvapi32,
                                                                          "CryptGetHashParam"};

/// Frees both libraries and forgets every function looked up, as at the end of the program;
/// the next wrapper call binds again. Meant for tests that change what the platform offers.
void UnbindCryptApi();

}  // namespace ztcryptapi

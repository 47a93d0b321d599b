// ztOpenSsl: owning handles for the OpenSSL objects of the platform layer, and the reading of
// OpenSSL's error queue. For implementation files and test code; no public header outside
// platform/ includes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace ztplatform {

struct TSslFree {
    void operator()(SSL* AHandle) const noexcept { SSL_free(AHandle); }
    void operator()(SSL_CTX* AHandle) const noexcept { SSL_CTX_free(AHandle); }
    void operator()(SSL_SESSION* AHandle) const noexcept { SSL_SESSION_free(AHandle); }
    void operator()(BIO* AHandle) const noexcept { BIO_free_all(AHandle); }
    void operator()(X509* AHandle) const noexcept { X509_free(AHandle); }
    void operator()(X509_NAME* AHandle) const noexcept { X509_NAME_free(AHandle); }
    void operator()(X509_STORE* AHandle) const noexcept { X509_STORE_free(AHandle); }
    void operator()(X509_STORE_CTX* AHandle) const noexcept { X509_STORE_CTX_free(AHandle); }
    void operator()(EVP_PKEY* AHandle) const noexcept { EVP_PKEY_free(AHandle); }
    void operator()(EVP_MD_CTX* AHandle) const noexcept { EVP_MD_CTX_free(AHandle); }
    void operator()(PKCS12* AHandle) const noexcept { PKCS12_free(AHandle); }
    void operator()(GENERAL_NAMES* AHandle) const noexcept { GENERAL_NAMES_free(AHandle); }
    void operator()(ASN1_OCTET_STRING* AHandle) const noexcept { ASN1_OCTET_STRING_free(AHandle); }
    void operator()(EXTENDED_KEY_USAGE* AHandle) const noexcept {
        EXTENDED_KEY_USAGE_free(AHandle);
    }
    void operator()(STACK_OF(X509) * AHandle) const noexcept {
        sk_X509_pop_free(AHandle, X509_free);
    }
};

template <typename T>
using TSslPtr = std::unique_ptr<T, TSslFree>;

/// A new reference to ACertificate (nullptr stays nullptr).
inline TSslPtr<X509> ShareX509(X509* ACertificate) {
    if (ACertificate != nullptr) {
        X509_up_ref(ACertificate);
    }
    return TSslPtr<X509>(ACertificate);
}

inline TSslPtr<EVP_PKEY> ShareKey(EVP_PKEY* AKey) {
    if (AKey != nullptr) {
        EVP_PKEY_up_ref(AKey);
    }
    return TSslPtr<EVP_PKEY>(AKey);
}

/// OpenSSL's reason for the oldest error in the calling thread's queue ("wrong version
/// number"), which is the cause the later entries report on; empties the queue.
inline std::string TakeOpenSslReason() {
    std::string reason;
    while (const unsigned long error = ERR_get_error()) {
        if (reason.empty()) {
            const char* text = ERR_reason_error_string(error);
            reason = text != nullptr ? text : "error " + std::to_string(ERR_GET_REASON(error));
        }
    }
    return reason;
}

}  // namespace ztplatform

// ztSelfSignedServer: one OpenSSL server context for the whole program, with a self-signed
// certificate for "localhost" made at first use, for peers that need TLS but no checks.
#pragma once

#include <ratewell/platform/ztOpenSsl.h>

inline SSL_CTX* SelfSignedServerContext() {
    using ztplatform::TSslPtr;
    static const TSslPtr<SSL_CTX> Context = [] {
        const TSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
        const TSslPtr<X509> certificate(X509_new());
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
        X509_set_pubkey(certificate.get(), key.get());
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), name);
        X509_sign(certificate.get(), key.get(), EVP_sha256());
        TSslPtr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(context.get(), certificate.get());
        SSL_CTX_use_PrivateKey(context.get(), key.get());
        SSL_CTX_set_num_tickets(context.get(), 0);
        return context;
    }();
    return Context.get();
}

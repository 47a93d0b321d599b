// ztCertificateStore: the options of building a certificate chain when a TLS client checks its
// server, and their translation into the platform's chain-building flags.
#pragma once

#include <ratewell/tls/ztConfig.h>

#include <cstdint>

enum TztCertificateChainVerifyFlag : std::uint8_t {
    rfCheckEndOnly,
    rfCheckAll,
    rfExcludeRoot,
    rfCacheEndCert,
    rfCheckCacheOnly,
    rfUseCacheOnlyUrlRetrieval,
    rfDisableRootAutoUpdate,
    rfAccumulativeTimeout
};

using TztCertificateChainVerifyFlags = TztSet<TztCertificateChainVerifyFlag, std::uint8_t>;

/// The platform's chain flags for AFlags: one revocation scope (the end certificate, else the
/// whole chain, else the chain without its root) and the other options as given.
std::uint32_t ChainFlagBits(TztCertificateChainVerifyFlags AFlags);

/*
 * Maps a set of chain options to one word of platform flags, taking at most one revocation scope
 * and adding the remaining options bit by bit.
 */
#include <ratewell/tls/ztCertificateStore.h>

#include <ratewell/platform/ztX509.h>

std::uint32_t ChainFlagBits(TztCertificateChainVerifyFlags AFlags) {
    using namespace cryptoapi;
    std::uint32_t bits = 0;
    // The first scope found wins: {rfCheckAll, rfExcludeRoot} gives only the whole-chain bit, and
    // without a scope option no revocation scope bit is set.
    if (AFlags.Contains(rfCheckEndOnly)) {
        bits |= CERT_CHAIN_REVOCATION_CHECK_END_CERT;
    } else if (AFlags.Contains(rfCheckAll)) {
        bits |= CERT_CHAIN_REVOCATION_CHECK_CHAIN;
    } else if (AFlags.Contains(rfExcludeRoot)) {
        bits |= CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    }
    // These combine freely; a further independent option needs only a row here.
    const struct {
        TztCertificateChainVerifyFlag Flag;
        std::uint32_t Bit;
    } independent[] = {
        {rfCacheEndCert, CERT_CHAIN_CACHE_END_CERT},
        {rfCheckCacheOnly, CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY},
        {rfUseCacheOnlyUrlRetrieval, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL},
        {rfDisableRootAutoUpdate, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE},
        {rfAccumulativeTimeout, CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT},
    };
    for (const auto& entry : independent) {
        if (AFlags.Contains(entry.Flag)) {
            bits |= entry.Bit;
        }
    }
    return bits;
}

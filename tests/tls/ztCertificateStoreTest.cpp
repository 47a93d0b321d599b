/*
 * Turns sets of chain verify flags into bit masks and compares each whole mask, so a stray extra
 * bit fails a row as surely as a missing one.
 */
#include <ratewell/tls/ztCertificateStore.h>

#include <gtest/gtest.h>

TEST(ztCertificateStore, ChainFlagsTakeOneRevocationScopeAndTheRestAsGiven) {
    struct Row {
        const char* Name;
        TztCertificateChainVerifyFlags Flags;
        std::uint32_t Bits;
    };
    // Where several scopes are set, end only beats all, and all beats excluding the root; the
    // options are then or-ed in: 0x40000000, 0x1 and 0x08000000 give 0x48000001.
    const Row rows[] = {
        {"none", {}, 0},
        {"end only", {rfCheckEndOnly}, 0x10000000},
        {"end only wins", {rfCheckEndOnly, rfCheckAll, rfExcludeRoot}, 0x10000000},
        {"all before excluding the root", {rfCheckAll, rfExcludeRoot}, 0x20000000},
        {"excluding the root", {rfExcludeRoot}, 0x40000000},
        {"cache end certificate", {rfCacheEndCert}, 0x1},
        {"cache only", {rfCheckCacheOnly}, 0x80000000},
        {"cached URL retrieval", {rfUseCacheOnlyUrlRetrieval}, 0x4},
        {"no root auto-update", {rfDisableRootAutoUpdate}, 0x100},
        {"accumulative time-out", {rfAccumulativeTimeout}, 0x08000000},
        {"scope and options", {rfExcludeRoot, rfCacheEndCert, rfAccumulativeTimeout}, 0x48000001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ChainFlagBits(row.Flags), row.Bits);
    }
}

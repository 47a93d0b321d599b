/*
 * Drives the hashing calls of the platform layer through provider and hash handles, from acquiring
 * a context to releasing it, and compares the results with the published digests of "abc". Calls
 * report success as a boolean, and a test reads the reason for a refusal from
 * ztplatform::GetLastError directly after the call that failed. The second test walks through
 * requests that must be refused.
 */
#include <ratewell/platform/ztCryptProv.h>

#include <ratewell/platform/ztLibrary.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cryptoapi;

namespace {

// Lower-case digits with the high half of the byte first, to match the table: 0x90 gives "90".
std::string Hex(const std::vector<std::uint8_t>& ABytes) {
    static const char Digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : ABytes) {
        text += Digits[b >> 4];
        text += Digits[b & 15];
    }
    return text;
}

}  // namespace

TEST(ztCryptProv, DigestsThroughHandles) {
    struct Row {
        std::uint32_t Algorithm;
        std::uint32_t Size;
        const char* Digest;  // of "abc"
    };
    const Row rows[] = {
        {CALG_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
        {CALG_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA_256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Digest);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(provider, row.Algorithm, 0, 0, &hash));
        std::uint8_t size[4];
        std::uint32_t length = sizeof size;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, size, &length, 0));
        // The size comes back as bytes, lowest first. Two of the four are enough here: 0x20 |
        // (0x00 << 8) is 32.
        EXPECT_EQ(size[0] | (size[1] << 8), static_cast<int>(row.Size));
        const std::uint8_t a[] = {'a'};
        const std::uint8_t bc[] = {'b', 'c'};
        // Feeding "abc" in two pieces shows that the hash carries its state from one call to the
        // next.
        ASSERT_TRUE(CryptHashData(hash, a, 1, 0));
        ASSERT_TRUE(CryptHashData(hash, bc, 2, 0));
        // A null buffer asks for the length alone, and the second call fills a vector of that
        // length.
        length = 0;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0));
        EXPECT_EQ(length, row.Size);
        std::vector<std::uint8_t> digest(length);
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0));
        EXPECT_EQ(Hex(digest), row.Digest);
        // Reading the value has finished the hash, so it takes no more data, though its handle
        // still has to be destroyed.
        EXPECT_FALSE(CryptHashData(hash, a, 1, 0)) << "data added to a finished hash";
        EXPECT_EQ(ztplatform::GetLastError(), NTE_BAD_HASH_STATE);
        EXPECT_TRUE(CryptDestroyHash(hash));
        EXPECT_FALSE(CryptDestroyHash(hash));
        EXPECT_EQ(ztplatform::GetLastError(), NTE_BAD_HASH);
    }
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

TEST(ztCryptProv, RefusesWhatItDoesNotOffer) {
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextA(&provider, nullptr, "Another Provider", PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(ztplatform::GetLastError(), NTE_KEYSET_NOT_DEF);
    EXPECT_FALSE(CryptAcquireContextA(&provider, "container", nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(ztplatform::GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(provider, 0x6610, 0, 0, &hash));
    EXPECT_EQ(ztplatform::GetLastError(), NTE_BAD_ALGID);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    // The algorithm is one the provider does offer, so the refusal can come from the released
    // handle alone.
    EXPECT_FALSE(CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) << "a released provider";
    EXPECT_EQ(ztplatform::GetLastError(), NTE_BAD_UID);
}

/*
 * Compares MD5 digests with published values, both through the one-call GetMd5Hex and through a
 * hash object driven by hand. The object needs Init first, then takes ranges of bytes through
 * Update, and Final writes the digest.
 */
#include <ratewell/tls/ztCryptHash.h>

#include <ratewell/rtl/ztText.h>

#include <gtest/gtest.h>

namespace {

TztByteArray Bytes(const std::string& AText) {
    return TztByteArray(AText.begin(), AText.end());
}

std::string Hex(const TztByteArray& ADigest) {
    return LowerCase(BytesToHex(ADigest));
}

}  // namespace

TEST(ztCryptHash, Md5OfTheTestSuiteOfRfc1321) {
    struct Row {
        const char* Text;
        const char* Digest;
    };
    const Row rows[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(GetMd5Hex(row.Text), row.Digest);
    }
    EXPECT_EQ(GetMd5Hex(""), "") << "the empty text has no digest here";
    // The object, unlike the one-call function, does digest empty input: Init and Final with no
    // Update between them.
    TztMd5 hash;
    hash.Init();
    TztByteArray digest;
    hash.Final(digest);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");  // the suite's empty string
}

TEST(ztCryptHash, FinalStartsANewDigestAndUpdateTakesARange) {
    TztMd5 hash;
    hash.Init();
    EXPECT_EQ(hash.GetHashSize(), 16);
    // Offset 2 and count 3 pick "abc" out of "xxabcyy".
    hash.Update(Bytes("xxabcyy"), 2, 3);
    TztByteArray first;
    hash.Final(first);
    EXPECT_EQ(Hex(first), "900150983cd24fb0d6963f7d28e17f72");
    TztByteArray second;
    // No Init in between: the first Final has already started a new digest, so this one is of
    // empty input.
    hash.Final(second);
    EXPECT_EQ(Hex(second), "d41d8cd98f00b204e9800998ecf8427e");
    // Offset 2 plus count 5 reaches 7, past the 3 bytes given.
    EXPECT_THROW(hash.Update(Bytes("abc"), 2, 5), EztCryptError);
}

TEST(ztCryptHash, MadeFromItsClassReference) {
    const TztConfigClass md5 = CreateConfigObject<TztMd5>;
    const std::unique_ptr<TztConfigObject> object = md5();
    // The factory returns the base type, so the hash interface has to be asked for by a cast; null
    // means the class is no TztHash.
    auto* hash = dynamic_cast<TztHash*>(object.get());
    ASSERT_NE(hash, nullptr);
    hash->Init();
    hash->Update(Bytes("a"), 0, 1);
    TztByteArray digest;
    hash->Final(digest);
    EXPECT_EQ(Hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(ztCryptHash, AProviderThePlatformLacksFailsWithTheFunctionsError) {
    struct TUnknownProvider : TztMd5 {
        // Only the provider name differs from TztMd5, so the failure must come from asking for
        // that provider in Init.
        std::string GetProviderName() override { return "Ratewell Provider"; }
    };
    TUnknownProvider hash;
    try {
        hash.Init();
        FAIL();
    } catch (const EztCryptError& e) {
        EXPECT_EQ(e.ErrorCode(), cryptoapi::NTE_KEYSET_NOT_DEF);
        EXPECT_EQ(e.Message(), "The keyset is not defined");
    }
}

/*
 * Checks the text made for a platform error code and the exception raised from the last error.
 */
#include <ratewell/tls/ztCryptUtils.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/platform/ztX509.h>

#include <gtest/gtest.h>

TEST(ztCryptUtils, ErrorTextIsThePlatformsOrNamesTheFunction) {
    struct Row {
        int Code;
        const char* Function;
        const char* Text;
    };
    // A code the platform knows gives its own text and ignores the function name; others give the
    // function name and the code as a signed decimal, 0x1234567 as 19088743.
    const Row rows[] = {
        {cryptoapi::CRYPT_E_NOT_FOUND, "CertGetEnhancedKeyUsage", "Cannot find object or property"},
        {cryptoapi::CERT_E_EXPIRED, "CertGetCertificateChain",
         "A required certificate is not within its validity period when verifying against the "
         "current system clock or the timestamp in the signed file"},
        {0x1234567, "CryptHashData", "CryptHashData error - 19088743"},
        {-77, "CryptAcquireContext", "CryptAcquireContext error - -77"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(GetCryptErrorText(row.Code, row.Function), row.Text);
    }
}

TEST(ztCryptUtils, RaiseTakesTheLastError) {
    // Set right before the call, because RaiseCryptError takes no code and reads this one.
    ztplatform::SetLastError(cryptoapi::CRYPT_E_ASN1_BADTAG);
    try {
        RaiseCryptError("CryptDecodeObject");
        FAIL();
    } catch (const EztCryptError& e) {
        EXPECT_EQ(e.ErrorCode(), cryptoapi::CRYPT_E_ASN1_BADTAG);
        EXPECT_EQ(e.Message(), "ASN1 bad tag value met");
    }
}

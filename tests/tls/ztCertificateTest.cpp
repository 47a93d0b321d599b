/*
 * Decodes test certificates through the certificate class and compares names, hashes, key data and
 * usages with known values and with OpenSSL's own results. Open takes a PEM file to an object by
 * way of a platform context, whereas LoadFromFile can also bring in a private key. The tests share
 * one certificate set, made on first use.
 */
#include <ratewell/tls/ztCertificate.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/tls/ztCryptAPI.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/util/ztUtils.h>
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

namespace {

// The PEM text is passed on as read, so CertCreateCertificateContext has to accept PEM here. An
// exception from the TztCertificate constructor goes through to the caller.
std::unique_ptr<TztCertificate> Open(const TztTestCertificate& ACertificate) {
    std::ifstream file(ACertificate.Cert, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), {});
    const cryptoapi::PCCERT_CONTEXT context = ztcryptapi::CertCreateCertificateContext(
        cryptoapi::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(pem.data()),
        pem.size());
    auto certificate = std::make_unique<TztCertificate>(context);
    ztcryptapi::CertFreeCertificateContext(context);  // the object holds its own reference
    return certificate;
}

// The hashes as OpenSSL computes them from the file, in the certificate's notation.
struct TExpected {
    // Works straight on OpenSSL, independently of the class under test. Needs a readable PEM file
    // whose certificate carries a subject key identifier.
    explicit TExpected(const std::string& APath) {
        BIO* bio = BIO_new_file(APath.c_str(), "r");
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(x, EVP_sha1(), digest, &length);
        Sha1 = BytesToHex(digest, length);
        // The get0 call hands out a pointer into x, so the bytes are turned to hex before x is
        // freed.
        const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
        KeyId =
            BytesToHex(ASN1_STRING_get0_data(id), static_cast<std::size_t>(ASN1_STRING_length(id)));
        X509_free(x);
    }
    std::string Sha1;
    std::string KeyId;
};

}  // namespace

TEST(ztCertificate, DecodesEveryField) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    const auto leaf = Open(set.Leaf);
    EXPECT_EQ(leaf->SubjectName(), "localhost");
    EXPECT_EQ(leaf->IssuerName(), "Ratewell Test CA");
    EXPECT_EQ(leaf->EmailAddress(), "leaf@ratewell.test");  // from the alternative name
    EXPECT_EQ(leaf->SerialHex(), "010203");  // stored 03 02 01, shown most significant first
    // The difference is in days: 366, give or take 1/24, which is one hour.
    EXPECT_NEAR(leaf->NotAfter() - leaf->NotBefore(), 366.0, 1.0 / 24);
    // The encoded version counts from zero, so 2 means X.509 v3.
    EXPECT_EQ(leaf->FormatVersion(), 2);
    EXPECT_EQ(leaf->SignatureOid(), "1.2.840.10045.4.3.2");
    EXPECT_EQ(leaf->SignatureAlgorithmText(), "ecdsa-with-SHA256");
    EXPECT_EQ(leaf->PublicKeyOid(), "1.2.840.10045.2.1");
    EXPECT_EQ(leaf->PublicKeyAlgorithmText(), "id-ecPublicKey");
    EXPECT_EQ(leaf->PublicKeyBits(), 256);
    EXPECT_EQ(leaf->EnhancedKeyUsage(), "1.3.6.1.5.5.7.3.1");
    const TExpected expected(set.Leaf.Cert);
    EXPECT_EQ(leaf->Sha1Hex(), expected.Sha1);
    EXPECT_EQ(leaf->Sha1Hex().size(), 40u);
    EXPECT_EQ(leaf->KeyIdentifierHex(), expected.KeyId);
    // Opened from the certificate alone, it has neither a friendly name nor a key container.
    EXPECT_EQ(leaf->DisplayName(), "");
    EXPECT_EQ(leaf->KeyContainerName(), "");
}

TEST(ztCertificate, EmailAddressAndUsagePerCertificate) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    struct Row {
        const char* Name;
        const TztTestCertificate* Certificate;
        const char* Email;
        const char* Usage;
    };
    // An e-mail attribute in the subject wins over the alternative name; several usages come
    // joined by commas without spaces, and a certificate lacking the data gives an empty string,
    // not an error.
    const Row rows[] = {
        {"subject attribute before alternative name", &set.SubjectMail, "subject@ratewell.test",
         "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2"},
        {"alternative name only", &set.Client, "client@ratewell.test", "1.3.6.1.5.5.7.3.2"},
        {"neither", &set.SelfSigned, "", "1.3.6.1.5.5.7.3.1"},
        {"no usage extension", &set.Ca, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto certificate = Open(*row.Certificate);
        EXPECT_EQ(certificate->EmailAddress(), row.Email);
        EXPECT_EQ(certificate->EnhancedKeyUsage(), row.Usage);
    }
}

TEST(ztCertificate, ADamagedUsageExtensionFailsTheConstructor) {
    try {
        // The usages are decoded while the object is built, so Open itself throws and no accessor
        // is needed.
        Open(TztTestCertificates::Get().BadUsage);
        FAIL();
    } catch (const EztCryptError& e) {
        EXPECT_EQ(e.ErrorCode(), cryptoapi::CRYPT_E_ASN1_BADTAG);
        EXPECT_EQ(e.Message(), "ASN1 bad tag value met");
    }
}

TEST(ztCertificate, LoadsWithItsPrivateKey) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    const auto bundle = TztCertificate::LoadFromFile(set.Client.Pkcs12, set.Password);
    EXPECT_EQ(bundle->SubjectName(), "Ratewell Client");
    EXPECT_EQ(bundle->DisplayName(), "client");  // the PKCS#12 friendly name
    // The container name is the path of the file that supplied the key: the PKCS#12 file here, the
    // separate key file below.
    EXPECT_EQ(bundle->KeyContainerName(), set.Client.Pkcs12);
    const auto pem = TztCertificate::LoadFromFile(set.Client.Cert, "", set.Client.Key);
    EXPECT_EQ(pem->KeyContainerName(), set.Client.Key);
    EXPECT_EQ(pem->Sha1Hex(), bundle->Sha1Hex());
    try {
        TztCertificate::LoadFromFile(set.Client.Pkcs12, "wrong");
        FAIL();
    } catch (const EztCryptError& e) {
        EXPECT_EQ(e.ErrorCode(), cryptoapi::ERROR_INVALID_PASSWORD);
        EXPECT_EQ(e.Message(), "The specified network password is not correct");
    }
}

TEST(ztCertificate, WithoutTheOptionalNameFunctionNamesStayEmpty) {
    ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", false);
    // Functions already looked up are kept, so they are dropped to make the next call see the
    // changed availability.
    ztcryptapi::UnbindCryptApi();
    const auto certificate = Open(TztTestCertificates::Get().Leaf);
    // The function comes back before the checks: the object opened without it keeps its empty
    // names, and one opened afterwards has its name again.
    ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", true);
    ztcryptapi::UnbindCryptApi();
    EXPECT_EQ(certificate->SubjectName(), "");
    EXPECT_EQ(certificate->IssuerName(), "");
    EXPECT_EQ(certificate->SerialHex(), "010203");
    EXPECT_EQ(Open(TztTestCertificates::Get().Leaf)->SubjectName(), "localhost");
}

TEST(ztCertificateList, KeepsOrHoldsItsItems) {
    const auto certificate = Open(TztTestCertificates::Get().Leaf);
    TztCertificateList borrowed(false);
    borrowed.Add(certificate.get());
    ASSERT_EQ(borrowed.Count(), 1);
    EXPECT_EQ(borrowed.Items(0), certificate.get());
    borrowed.Clear();
    EXPECT_EQ(borrowed.Count(), 0);
    EXPECT_EQ(certificate->SubjectName(), "localhost");  // still the caller's, still alive
    // A list that does not own refuses a unique_ptr, as nothing would be left to free the
    // certificate; an index past the end throws the same error.
    EXPECT_THROW(borrowed.Add(Open(TztTestCertificates::Get().Ca)), EztListError);
    EXPECT_THROW(borrowed.Items(0), EztListError);

    TztCertificateList owning(true);
    owning.Add(Open(TztTestCertificates::Get().Ca));
    // An owning list also takes a bare pointer. The certificate still belongs to the local
    // unique_ptr, which is declared before the list and so outlives it.
    owning.Add(certificate.get());
    EXPECT_EQ(owning.Count(), 2);
    EXPECT_EQ(owning.Items(0)->SubjectName(), "Ratewell Test CA");
    EXPECT_EQ(owning.Items(1), certificate.get());
}

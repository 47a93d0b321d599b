/*
 * Checks a CryptoAPI-style certificate layer against a shared set of test certificates, using
 * OpenSSL's own reading of the same file as the reference for the digest and the key identifier.
 * Files become contexts through Open, or through CertLoadWithPrivateKey where a key belongs to
 * them, and the contexts are then queried or handed to chain building and the SSL policy. Calls
 * that fill a buffer are made twice, first for the size and then for the data. Failures are told
 * apart by the last error, which is read straight after the failing call. Contexts free
 * themselves, while chains are freed by hand.
 */
#include <ratewell/platform/ztX509.h>

#include <ratewell/platform/ztLibrary.h>
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace cryptoapi;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which shows up as a failure in the caller.
std::string ReadText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The smart pointer does not call its deleter for null, so the null result of a failed load can be
// held like any other context.
struct TContextFree {
    void operator()(PCCERT_CONTEXT AContext) const { CertFreeCertificateContext(AContext); }
};
using TContext = std::unique_ptr<const CERT_CONTEXT, TContextFree>;

// The text goes in as PEM although the flag names the ASN.1 encoding, so the tests that use this
// also rely on the layer recognising PEM. Callers test the result for null where a failure would
// matter.
TContext Open(const TztTestCertificate& ACertificate) {
    const std::string pem = ReadText(ACertificate.Cert);
    return TContext(CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
}

// Gives the subject's display name for flags 0 and the issuer's for CERT_NAME_ISSUER_FLAG. The
// first call returns the length with its terminator, so "localhost" needs 10 characters, and the
// second must fill exactly as many. The terminator is checked and then cut, leaving 9.
std::u16string NameOf(PCCERT_CONTEXT AContext, std::uint32_t AFlags) {
    const std::uint32_t needed =
        CertGetNameStringW(AContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, AFlags, nullptr, 0);
    // Filled with question marks so that characters the call fails to write, the terminator
    // included, show up in the comparison.
    std::u16string text(needed, u'?');
    EXPECT_EQ(
        CertGetNameStringW(AContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, AFlags, text.data(), needed),
        needed);
    EXPECT_EQ(text.back(), u'\0');
    text.pop_back();
    return text;
}

// What OpenSSL says of the same certificate, read on its own.
struct TOpenSslView {
    // The certificate is parsed into an object of its own, so the BIO can be freed at once. The
    // path must name a readable PEM file, since the methods use the result without a null check.
    explicit TOpenSslView(const std::string& APath) {
        BIO* bio = BIO_new_file(APath.c_str(), "r");
        Certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ~TOpenSslView() { X509_free(Certificate); }
    // A copy would hold the same raw pointer and free the certificate twice.
    TOpenSslView(const TOpenSslView&) = delete;
    TOpenSslView& operator=(const TOpenSslView&) = delete;

    std::vector<std::uint8_t> Sha1() const {
        // EVP_MAX_MD_SIZE has room for any digest OpenSSL offers; the call reports the length
        // really used, 20 bytes for SHA-1.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(Certificate, EVP_sha1(), digest, &length);
        return std::vector<std::uint8_t>(digest, digest + length);
    }
    // The identifier still belongs to the certificate, so it is copied here and not freed. The
    // certificate must carry this extension.
    std::vector<std::uint8_t> KeyIdentifier() const {
        const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(Certificate);
        return std::vector<std::uint8_t>(ASN1_STRING_get0_data(id),
                                         ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
    }
    X509* Certificate;
};

}  // namespace

TEST(ztX509, DecodesTheFieldsOfACertificate) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    const TContext leaf = Open(set.Leaf);
    ASSERT_TRUE(leaf);
    const CERT_INFO& info = leaf->pCertInfo;
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    EXPECT_EQ(info.dwVersion, 2u);
    // The serial number is 0x010203, or 66051, stored here in reverse of its order in the
    // encoding.
    EXPECT_EQ(info.SerialNumber, (std::vector<std::uint8_t>{3, 2, 1}));  // least significant first
    // These two identifiers are ECDSA with SHA-256 for the signature and an elliptic curve key for
    // the subject, which fits the key length of 256 bits below.
    EXPECT_EQ(info.SignatureAlgorithm, "1.2.840.10045.4.3.2");
    EXPECT_EQ(info.SubjectPublicKeyAlgorithm, "1.2.840.10045.2.1");
    EXPECT_LT(info.NotBefore, info.NotAfter);
    EXPECT_EQ(NameOf(leaf.get(), 0), u"localhost");
    EXPECT_EQ(NameOf(leaf.get(), CERT_NAME_ISSUER_FLAG), u"Ratewell Test CA");
    EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, leaf.get()), 256u);

    CERT_NAME_INFO subject;
    ASSERT_TRUE(CryptDecodeNameInfo(X509_ASN_ENCODING, info.Subject, subject));
    ASSERT_EQ(subject.rgRDN.size(), 2u);
    EXPECT_EQ(subject.rgRDN[0].rgRDNAttr[0].pszObjId, "2.5.4.10");
    EXPECT_EQ(subject.rgRDN[1].rgRDNAttr[0].pszObjId, "2.5.4.3");
    const std::string commonName(subject.rgRDN[1].rgRDNAttr[0].Value.begin(),
                                 subject.rgRDN[1].rgRDNAttr[0].Value.end());
    EXPECT_EQ(commonName, "localhost");

    const CERT_EXTENSION* alternative =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.rgExtension);
    ASSERT_NE(alternative, nullptr);
    CERT_ALT_NAME_INFO names;
    ASSERT_TRUE(CryptDecodeAltNameInfo(X509_ASN_ENCODING, alternative->Value, names));
    // The entries also come in encoded order. Names and mail addresses are delivered as Text, IP
    // addresses as Bytes in network order, 4 for IPv4 and 16 for IPv6.
    ASSERT_EQ(names.rgAltEntry.size(), 4u);
    EXPECT_EQ(names.rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_DNS_NAME);
    EXPECT_EQ(names.rgAltEntry[0].Text, u"localhost");
    EXPECT_EQ(names.rgAltEntry[1].dwAltNameChoice, CERT_ALT_NAME_IP_ADDRESS);
    EXPECT_EQ(names.rgAltEntry[1].Bytes, (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(names.rgAltEntry[2].dwAltNameChoice, CERT_ALT_NAME_IP_ADDRESS);
    // The IPv6 loopback address ::1 is fifteen zero bytes followed by a one.
    std::vector<std::uint8_t> ipv6Loopback(16, 0);
    ipv6Loopback.back() = 1;
    EXPECT_EQ(names.rgAltEntry[2].Bytes, ipv6Loopback);
    EXPECT_EQ(names.rgAltEntry[3].dwAltNameChoice, CERT_ALT_NAME_RFC822_NAME);
    EXPECT_EQ(names.rgAltEntry[3].Text, u"leaf@ratewell.test");

    const TOpenSslView view(set.Leaf.Cert);
    const CERT_EXTENSION* keyId = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info.rgExtension);
    ASSERT_NE(keyId, nullptr);
    std::vector<std::uint8_t> identifier;
    // The extension's value is itself an encoded octet string, so it has to be decoded before it
    // can equal the bare bytes from OpenSSL.
    ASSERT_TRUE(CryptDecodeKeyIdentifier(X509_ASN_ENCODING, keyId->Value, identifier));
    EXPECT_EQ(identifier, view.KeyIdentifier());
    EXPECT_EQ(CertFindExtension("1.2.3.4", info.rgExtension), nullptr);
    EXPECT_EQ(ztplatform::GetLastError(), CRYPT_E_NOT_FOUND);

    std::uint32_t size = 0;
    // A null buffer asks for the size alone; the second call then fills a buffer of that size.
    ASSERT_TRUE(
        CertGetCertificateContextProperty(leaf.get(), CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    std::vector<std::uint8_t> sha1(size);
    ASSERT_TRUE(
        CertGetCertificateContextProperty(leaf.get(), CERT_SHA1_HASH_PROP_ID, sha1.data(), &size));
    EXPECT_EQ(sha1, view.Sha1());
    // A context made from a certificate alone has neither a friendly name nor a key. The test that
    // loads certificates with their keys checks the opposite case.
    for (const std::uint32_t absent : {CERT_FRIENDLY_NAME_PROP_ID, CERT_KEY_PROV_INFO_PROP_ID}) {
        EXPECT_FALSE(CertGetCertificateContextProperty(leaf.get(), absent, nullptr, &size));
        EXPECT_EQ(ztplatform::GetLastError(), CRYPT_E_NOT_FOUND);
    }

    const CRYPT_OID_INFO* named =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.840.10045.4.3.2", 0);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->pwszName, u"ecdsa-with-SHA256");
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.3.4.5.6.7.8.9", 0), nullptr);
}

TEST(ztX509, ContextsAreCountedAndRejectNonsense) {
    const TContext leaf = Open(TztTestCertificates::Get().Leaf);
    // Duplicating returns the same pointer with one more reference, so each of the two needs its
    // own free: this one by hand, the first by its smart pointer.
    PCCERT_CONTEXT second = CertDuplicateCertificateContext(leaf.get());
    EXPECT_EQ(second, leaf.get());
    EXPECT_TRUE(CertFreeCertificateContext(second));
    EXPECT_EQ(NameOf(leaf.get(), 0), u"localhost");  // still alive: one reference left
    // A certificate must start with the sequence tag 0x30, so a leading 1 fails at the very first
    // byte.
    const std::uint8_t junk[] = {1, 2, 3};
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk), nullptr);
    EXPECT_EQ(ztplatform::GetLastError(), CRYPT_E_ASN1_BADTAG);
}

// A certificate without the extension and one with a damaged extension both return false and an
// empty list. The last error alone tells the caller which it was, and the first case means that
// the certificate is good for every use.
TEST(ztX509, EnhancedKeyUsage) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    struct Row {
        const char* Name;
        const TztTestCertificate* Certificate;
        bool Result;
        std::vector<std::string> Usage;
        // Compared when Result is false; a successful call is not expected to set the last error.
        std::int32_t Error;
    };
    const Row rows[] = {
        {"server", &set.Leaf, true, {"1.3.6.1.5.5.7.3.1"}, 0},
        {"two usages", &set.SubjectMail, true, {"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}, 0},
        {"none: valid for all", &set.Ca, false, {}, CRYPT_E_NOT_FOUND},
        {"damaged", &set.BadUsage, false, {}, CRYPT_E_ASN1_BADTAG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TContext context = Open(*row.Certificate);
        // A new list for each row, so usages left by the row before cannot make the next one pass.
        std::vector<std::string> usage;
        EXPECT_EQ(CertGetEnhancedKeyUsage(context.get(), 0, usage), row.Result);
        EXPECT_EQ(usage, row.Usage);
        if (!row.Result) {
            EXPECT_EQ(ztplatform::GetLastError(), row.Error);
        }
    }
}

TEST(ztX509, LoadsACertificateWithItsKey) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    struct Row {
        const char* Name;
        std::string Certificate;
        std::string Key;
        std::string Password;
        std::int32_t Error;  // 0: loaded
        // Number of certificates in the store attached to the context: 1 for the bundle and for
        // PKCS#12, 0 for a bare certificate file.
        std::size_t ChainLength;
        std::u16string FriendlyName;
    };
    // Each failure has a code of its own, so a caller can tell a wrong password from a missing
    // key, a missing file or a readable key that belongs to another certificate.
    const Row rows[] = {
        {"PEM bundle", set.Client.Bundle, "", "", 0, 1, u""},
        {"PEM with its key apart", set.Client.Cert, set.Client.Key, "", 0, 0, u""},
        {"PKCS#12", set.Client.Pkcs12, "", "secret", 0, 1, u"client"},
        {"PKCS#12, wrong password", set.Client.Pkcs12, "", "guess", ERROR_INVALID_PASSWORD, 0, u""},
        {"encrypted key", set.Client.Cert, set.EncryptedKey, "secret", 0, 0, u""},
        {"encrypted key, wrong password", set.Client.Cert, set.EncryptedKey, "guess",
         ERROR_INVALID_PASSWORD, 0, u""},
        {"another certificate's key", set.Client.Cert, set.Leaf.Key, "", Code(0x80090003), 0, u""},
        {"no key at all", set.Client.Cert, "", "", CRYPT_E_NOT_FOUND, 0, u""},
        {"no such file", set.Folder + "/absent.pem", "", "", CRYPT_E_FILE_ERROR, 0, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TContext context(CertLoadWithPrivateKey(row.Certificate, row.Key, row.Password));
        // The last error is read before another call can replace it, and the checks below are
        // skipped because they would use a null context.
        if (row.Error != 0) {
            EXPECT_FALSE(context);
            EXPECT_EQ(ztplatform::GetLastError(), row.Error);
            continue;
        }
        ASSERT_TRUE(context);
        EXPECT_EQ(NameOf(context.get(), 0), u"Ratewell Client");
        EXPECT_NE(ztplatform::CertPrivateKey(context.get()), nullptr);
        EXPECT_EQ(ztplatform::CertStoreX509(context->hCertStore).size(), row.ChainLength);
        std::uint32_t size = 0;
        // This property stands for an attached private key, so it must be present however the key
        // was supplied.
        EXPECT_TRUE(CertGetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                      nullptr, &size));
        const bool named = CertGetCertificateContextProperty(
            context.get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size);
        EXPECT_EQ(named, !row.FriendlyName.empty());
        if (named) {
            std::vector<std::uint8_t> bytes(size);
            CertGetCertificateContextProperty(context.get(), CERT_FRIENDLY_NAME_PROP_ID,
                                              bytes.data(), &size);
            std::u16string text;
            // The property holds UTF-16 with the low byte first. "client" and its terminator are 7
            // characters in 14 bytes, and its first pair 0x63, 0x00 becomes 'c'. The bound i + 1
            // keeps an odd last byte from being read as half a pair.
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
            }
            EXPECT_EQ(text, row.FriendlyName + u'\0');
        }
    }
}

// The system's roots are those of OpenSSL's default file and folder; a chain is judged in a
// fresh process (each row its own), set to a file and a folder that hold the test CA or not.
// The file's certificates are read only when a chain may need them.
TEST(ztX509, TheSystemRootsAreTheDefaultFileAndFolder) {
    // In this style each child runs the test binary anew and repeats this test up to its own
    // EXPECT_EXIT, so no roots loaded earlier are inherited. The preparation below therefore has
    // to stand being repeated: existing folders are accepted and files are overwritten.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TztTestCertificates& set = TztTestCertificates::Get();
    const std::filesystem::path empty = std::filesystem::path(set.Folder) / "no-roots";
    const std::filesystem::path hashed = std::filesystem::path(set.Folder) / "hashed-roots";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(hashed);
    {
        const TOpenSslView ca(set.Ca.Cert);
        char name[16];
        // OpenSSL looks up a root in a folder by file name: the subject hash as eight hex digits,
        // then ".0" for the first certificate with that hash. A CA stored under another name would
        // not be found.
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.Certificate));
        std::filesystem::copy_file(set.Ca.Cert, hashed / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Nothing creates this file, so the rows that use it get no roots from a file.
    const std::string missing = (std::filesystem::path(set.Folder) / "missing.pem").string();
    const std::string bundle = (std::filesystem::path(set.Folder) / "bundle.pem").string();
    // The CA stands between two other certificates, so reading just the first one would not find
    // it. The temporary stream closes at the end of the statement, and the file is complete before
    // a child reads it.
    std::ofstream(bundle, std::ios::binary)
        << ReadText(set.SelfSigned.Cert) << ReadText(set.Ca.Cert) << ReadText(set.Untrusted.Cert);
    struct Row {
        const char* Name;
        std::string File;
        std::string Folder;
        bool Trusted;
    };
    const Row rows[] = {
        {"the CA in the file, among others", bundle, empty.string(), true},
        {"the CA in the folder", missing, hashed.string(), true},
        {"the CA in neither", missing, empty.string(), false},
    };
    // Runs in the child and answers through the exit code: 0 for trusted, 1 for not trusted, 2
    // when no chain could be built. No row expects 2, so that case fails the test whichever answer
    // was due.
    const auto trusted = [&set] {
        const TContext context = Open(set.Leaf);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(context.get(), nullptr, context->hCertStore, {}, 0, &chain)) {
            std::_Exit(2);
        }
        // Two elements are the leaf and the CA; a leaf alone would mean that the root was not
        // found.
        const bool result = chain->dwErrorStatus == 0 && chain->rgpElement.size() == 2;
        CertFreeCertificateChain(chain);
        std::_Exit(result ? 0 : 1);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The variables are set inside the statement, so they change the child's environment and
        // not that of the tests that follow. They must be in place before the chain is built.
        EXPECT_EXIT(
            {
                ::setenv("SSL_CERT_FILE", row.File.c_str(), 1);
                ::setenv("SSL_CERT_DIR", row.Folder.c_str(), 1);
                trusted();
            },
            ::testing::ExitedWithCode(row.Trusted ? 0 : 1), "");
    }
}

// A chain may have several problems at once, but the policy reports a single one. The rows fix the
// precedence: authority before date, and date and usage each before name. Skipping one problem
// brings up the next, or 0 when none is left.
TEST(ztX509, SslPolicyReportsTheFirstProblemItDoesNotIgnore) {
    TrustTestCa();
    const TztTestCertificates& set = TztTestCertificates::Get();
    // 24 * 365 * 20 hours is about twenty years, past the end of the certificates judged with it.
    // The rows keep a pointer to this variable, and a null pointer there means the current time.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20);
    struct Row {
        const char* Name;
        const TztTestCertificate* Certificate;
        const std::chrono::system_clock::time_point* Time;
        const char16_t* Server;
        std::uint32_t Checks;
        std::uint32_t Policy;
        std::int32_t Expected;
    };
    // An expired date can be excused in two places, by a security flag in the SSL parameters or by
    // a flag of the policy itself, and both are tried.
    const Row rows[] = {
        {"valid", &set.Leaf, nullptr, u"localhost", 0, 0, 0},
        {"valid, no name asked", &set.OtherName, nullptr, u"", 0, 0, 0},
        {"checked years later", &set.Leaf, &later, u"localhost", 0, 0, CERT_E_EXPIRED},
        {"authority before date", &set.SelfSigned, &later, u"localhost", 0, 0,
         CERT_E_UNTRUSTEDROOT},
        {"date before name", &set.Expired, nullptr, u"elsewhere", 0, 0, CERT_E_EXPIRED},
        {"name once the date is skipped", &set.Expired, nullptr, u"elsewhere",
         SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0, CERT_E_CN_NO_MATCH},
        {"policy flag for the date", &set.Expired, nullptr, u"localhost", 0,
         CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, 0},
        {"policy flag for the authority", &set.Untrusted, nullptr, u"localhost", 0,
         CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, 0},
        {"usage before name", &set.WrongUsage, nullptr, u"elsewhere", 0, 0, CERT_E_WRONG_USAGE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TContext context = Open(*row.Certificate);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // Building succeeds for bad certificates too; what is wrong with them is recorded in the
        // chain, not in the return value.
        ASSERT_TRUE(
            CertGetCertificateChain(context.get(), row.Time, context->hCertStore, {}, 0, &chain));
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
        ssl.fdwChecks = row.Checks;
        ssl.pwszServerName = row.Server;
        CERT_CHAIN_POLICY_PARA policy;
        policy.dwFlags = row.Policy;
        // The policy keeps a bare pointer, so the SSL parameters must live until the verification
        // below has returned.
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status;
        // True says just that the policy could be evaluated. The verdict is in dwError.
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, policy, status));
        EXPECT_EQ(status.dwError, row.Expected);
        if (row.Certificate == &set.Leaf && row.Time == nullptr) {
            EXPECT_EQ(chain->rgpElement.size(), 2u);  // the leaf and the trusted CA
            EXPECT_EQ(chain->dwErrorStatus, 0u);
        }
        CertFreeCertificateChain(chain);
    }
    EXPECT_EQ(CryptStatusText(CERT_E_CN_NO_MATCH),
              "The certificate's CN name does not match the passed value.\r\n");
}

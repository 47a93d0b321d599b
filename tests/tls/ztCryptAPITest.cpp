/*
 * Checks how the API wrappers find their functions, by hiding libraries or functions from the
 * platform and reading the error that comes back. Bindings outlive a test, so each one unbinds
 * before its first call and leaves everything available and unbound through TRestore.
 */
#include <ratewell/tls/ztCryptAPI.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztException.h>

#include <gtest/gtest.h>

namespace {

// Puts the platform back and binds afresh, whatever the test did.
struct TRestore {
    // Unbinding belongs here too: a function pointer that was kept would otherwise carry over into
    // the next test.
    ~TRestore() {
        ztplatform::SetLibraryAvailable("crypt32.dll", true);
        ztplatform::SetLibraryAvailable("advapi32.dll", true);
        ztplatform::SetProcAvailable("crypt32.dll", "CryptFindOIDInfo", true);
        ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", true);
        ztcryptapi::UnbindCryptApi();
    }
};

// Turns the outcome into a text to compare; an exception that is not an EztException passes
// through.
std::string FailureOf(const std::function<void()>& ACall) {
    try {
        ACall();
    } catch (const EztException& e) {
        return e.Message();
    }
    return "no failure";
}

}  // namespace

TEST(ztCryptAPI, BothLibrariesLoadOnTheFirstCallAndAFailureIsTriedAgain) {
    const TRestore restore;
    ztcryptapi::UnbindCryptApi();
    const auto call = [] {
        (void)ztcryptapi::CryptFindOIDInfo(cryptoapi::CRYPT_OID_INFO_OID_KEY, "2.5.4.3", 0);
    };
    for (const char* library : {"crypt32.dll", "advapi32.dll"}) {
        SCOPED_TRACE(library);
        ztplatform::SetLibraryAvailable(library, false);
        EXPECT_EQ(FailureOf(call), "The specified module could not be found");
        // No unbinding comes between the failure and the second call, so success shows that a
        // failed load is not remembered.
        ztplatform::SetLibraryAvailable(library, true);
        EXPECT_EQ(FailureOf(call), "no failure");
        ztcryptapi::UnbindCryptApi();
    }
}

TEST(ztCryptAPI, AMissingFunctionFailsExceptTheOptionalNameFunction) {
    const TRestore restore;
    ztplatform::SetProcAvailable("crypt32.dll", "CryptFindOIDInfo", false);
    ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", false);
    ztcryptapi::UnbindCryptApi();
    EXPECT_EQ(FailureOf([] {
                  (void)ztcryptapi::CryptFindOIDInfo(cryptoapi::CRYPT_OID_INFO_OID_KEY, "2.5.4.3",
                                                     0);
              }),
              "The specified procedure could not be found");
    // Without the optional function the wrapper returns length 0 instead of throwing.
    EXPECT_EQ(ztcryptapi::CertGetNameStringW(nullptr, cryptoapi::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                             nullptr, 0),
              0u);
    // A function looked up once is kept.
    ztplatform::SetProcAvailable("crypt32.dll", "CryptFindOIDInfo", true);
    // Succeeds without unbinding, since the failed lookup above was not kept; hiding the function
    // again then changes nothing.
    EXPECT_NE(ztcryptapi::CryptFindOIDInfo(cryptoapi::CRYPT_OID_INFO_OID_KEY, "2.5.4.3", 0),
              nullptr);
    ztplatform::SetProcAvailable("crypt32.dll", "CryptFindOIDInfo", false);
    EXPECT_NE(ztcryptapi::CryptFindOIDInfo(cryptoapi::CRYPT_OID_INFO_OID_KEY, "2.5.4.3", 0),
              nullptr);
}

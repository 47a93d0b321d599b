/*
 * Loads libraries by name, looks up entries by name and type, and turns error codes into message
 * text. A failed load gives handle 0 and a failed lookup a null pointer, with the reason left in
 * GetLastError. The switches that hide a library or an entry act beyond one handle, so the test
 * that uses them turns them back on before it ends.
 */
#include <ratewell/platform/ztLibrary.h>

#include <ratewell/platform/ztSecurityProvider.h>

#include <gtest/gtest.h>

using ztplatform::TztModuleHandle;

TEST(ztLibrary, LoadsThePlatformsLibrariesByName) {
    // The name is written in mixed case on purpose.
    const TztModuleHandle security = ztplatform::LoadLibrary("Security.DLL");
    EXPECT_GT(security, 32u);
    EXPECT_EQ(ztplatform::LoadLibrary("ratewell.dll"), 0u);
    EXPECT_EQ(ztplatform::GetLastError(), 126);
    EXPECT_EQ(ztplatform::FormatMessage(126), "The specified module could not be found.\r\n");

    using TInit = const sspi::SecurityFunctionTableA* (*)();
    EXPECT_EQ(ztplatform::GetProcAddress<TInit>(security, "InitSecurityInterfaceA"),
              &sspi::InitSecurityInterfaceA);
    // The requested type is part of the lookup, so a wrong signature yields null instead of a
    // pointer that would be called wrongly.
    EXPECT_EQ(ztplatform::GetProcAddress<int (*)()>(security, "InitSecurityInterfaceA"), nullptr)
        << "an entry of another type";
    EXPECT_EQ(ztplatform::GetProcAddress<TInit>(security, "InitSecurityInterfaceW"), nullptr);
    EXPECT_EQ(ztplatform::GetLastError(), 127);
    EXPECT_TRUE(ztplatform::FreeLibrary(security));
    EXPECT_EQ(ztplatform::GetProcAddress<TInit>(security, "InitSecurityInterfaceA"), nullptr)
        << "an entry of a library no longer loaded";
    EXPECT_FALSE(ztplatform::FreeLibrary(security));
}

TEST(ztLibrary, TestsCanTakeLibrariesAndEntriesAway) {
    // Other tests in the process may have loaded the library already, so the count is compared
    // with its earlier value. The refused load below must not add to it.
    const int before = ztplatform::LoadCount("crypt32.dll");
    ztplatform::SetLibraryAvailable("crypt32.dll", false);
    EXPECT_EQ(ztplatform::LoadLibrary("crypt32.dll"), 0u);
    ztplatform::SetLibraryAvailable("crypt32.dll", true);
    const TztModuleHandle crypt32 = ztplatform::LoadLibrary("crypt32.dll");
    ASSERT_GT(crypt32, 32u);
    EXPECT_EQ(ztplatform::LoadCount("crypt32.dll"), before + 1);
    // Hiding an entry takes effect on a handle that is already open.
    ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", false);
    EXPECT_EQ(ztplatform::FindProcAddress(crypt32, "CertGetNameStringW"), nullptr);
    ztplatform::SetProcAvailable("crypt32.dll", "CertGetNameStringW", true);
    EXPECT_NE(ztplatform::FindProcAddress(crypt32, "CertGetNameStringW"), nullptr);
    ztplatform::FreeLibrary(crypt32);
}

TEST(ztLibrary, MessagesCarryTheLatestDetailOfTheirCode) {
    const std::int32_t token = sspi::SEC_E_INVALID_TOKEN;
    EXPECT_EQ(ztplatform::FormatMessage(token),
              "The token supplied to the function is invalid.\r\n");
    // The detail is placed in brackets before the full stop of the standard text.
    ztplatform::SetStatusDetail(token, "OpenSSL: bad record");
    EXPECT_EQ(ztplatform::FormatMessage(token),
              "The token supplied to the function is invalid (OpenSSL: bad record).\r\n");
    EXPECT_EQ(ztplatform::FormatMessage(sspi::SEC_E_INVALID_HANDLE),
              "The handle specified is invalid.\r\n");
    // Setting a detail for another code displaces the one held for the token, whose message
    // returns to its plain text.
    ztplatform::SetStatusDetail(sspi::SEC_E_INVALID_HANDLE, "");
    EXPECT_EQ(ztplatform::FormatMessage(token),
              "The token supplied to the function is invalid.\r\n");
    EXPECT_EQ(ztplatform::FormatMessage(0x12345678), "");
}

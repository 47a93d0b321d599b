/*
 * Checks how error codes become texts and how the security function table is fetched on first use.
 * The text tests are plain lookups. The loading tests turn libraries, entry points or the table
 * off through platform switches, then ask a fresh TztSspi for its table by way of CodeOf, which
 * turns the exception into a code and a message. The switches are shared by the whole process, so
 * both loading tests hold a TRestorePlatform from their first line.
 */
#include <ratewell/tls/ztSspi.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/platform/ztSecurityProvider.h>

#include <gtest/gtest.h>

#include <array>

namespace {

// The order counts: it is the order in which loading is expected to try the names, and Missing and
// LoadedIndex below are positions in it. The error text lists the same names in another order.
constexpr std::array<const char*, 3> Libraries = {"security.dll", "schannel.dll", "secur32.dll"};

// Puts every switch back, whatever the test did.
struct TRestorePlatform {
    // Runs on an early return or an exception as well, so the next test starts with everything
    // available.
    ~TRestorePlatform() {
        for (const char* name : Libraries) {
            ztplatform::SetLibraryAvailable(name, true);
            ztplatform::SetProcAvailable(name, "InitSecurityInterfaceA", true);
        }
        ztplatform::SetSecurityInterfaceAvailable(true);
    }
};

// Gives 0 when the table was obtained. AMessage is then left as it was, so a string used for
// several calls can still hold an older text.
int CodeOf(TztSspi& ASspi, std::string& AMessage) {
    try {
        ASspi.GetFunctionTable();
    } catch (const EztSSPIError& e) {
        AMessage = e.Message();
        return e.ErrorCode();
    }
    return 0;
}

}  // namespace

TEST(ztSspi, ThePacksOwnCodesHaveFixedTexts) {
    struct Row {
        int Code;
        const char* Text;
    };
    const Row rows[] = {
        {ztSspiLibraryNotLoaded,
         "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
        {ztSspiNoInitRoutine, "Could not get security initialization routine"},
        {ztSspiInitFailed, "Could not initialize the security package"},
        {ztSspiAcquireCredentialsFailed, "AcquireCredentials failed"},
        {ztSspiNoPackage, "None of needed security package was found"},
        {ztSspiQueryPackageFailed, "Could not query package information"},
        {ztSspiLocalCertificateError, "Error querying local certificate"},
        {-11, "Error occured when authenticating server credentials"},
        {-12, "Not supported"},
        {20, "Out of memory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Code);
        // Starts as the opposite of what is expected, so a lookup that left it alone would fail
        // the test.
        bool found = false;
        EXPECT_EQ(GetSspiErrorText(row.Code, found), row.Text);
        EXPECT_TRUE(found);
    }
}

TEST(ztSspi, PlatformTextsLoseTheirLineBreakAndPeriodAndUnknownCodesShowTheirDigits) {
    struct Row {
        int Code;
        const char* Text;
        bool Found;
    };
    // The period inside the second text stays while the one at its end goes. Unknown codes appear
    // as upper-case hexadecimal digits of the 32-bit pattern: 0xDEADBEEF is negative as an int,
    // yet no minus sign is shown.
    const Row rows[] = {
        {sspi::SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid", true},
        {sspi::SEC_E_INCOMPLETE_MESSAGE,
         "The supplied message is incomplete. The signature was not verified", true},
        {0x12345678, "The unknown error was occured: 12345678", false},
        {static_cast<int>(0xDEADBEEF), "The unknown error was occured: DEADBEEF", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        bool found = !row.Found;
        EXPECT_EQ(GetSspiErrorText(row.Code, found), row.Text);
        EXPECT_EQ(found, row.Found);
    }
}

TEST(ztSspi, RaiseKeepsTheCodeAndTakesTheFallbacksTextOnlyWhenNeeded) {
    struct Row {
        int Code;
        int Fallback;
        const char* Text;
    };
    // In the first row the code has no text, so the text of -4 is used. In the second the code has
    // its own and -4 is ignored. The last row has two unknown codes: the message shows 1234, the
    // fallback's digits, while ErrorCode stays 0x12345678.
    const Row rows[] = {
        {0x12345678, -4, "AcquireCredentials failed"},
        {sspi::SEC_E_INVALID_TOKEN, -4, "The token supplied to the function is invalid"},
        {0x12345678, 0x12345678, "The unknown error was occured: 12345678"},
        {0x12345678, 0x1234, "The unknown error was occured: 1234"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        try {
            RaiseSspiError(row.Code, row.Fallback);
            FAIL();
        } catch (const EztSSPIError& e) {
            EXPECT_EQ(e.ErrorCode(), row.Code);
            EXPECT_EQ(e.Message(), row.Text);
        }
    }
}

TEST(ztSspi, LoadsTheFirstSecurityLibraryThatIsThere) {
    const TRestorePlatform restore;
    struct Row {
        const char* Name;
        int Missing;      // how many of the libraries, in order, are not there
        int LoadedIndex;  // -1: none
    };
    const Row rows[] = {{"all there", 0, 0},
                        {"no security.dll", 1, 1},
                        {"only secur32.dll", 2, 2},
                        {"none", 3, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        for (int i = 0; i < 3; ++i) {
            // With Missing at 2, positions 0 and 1 are off and 2 is on. Setting all three in each
            // row wipes out the row before.
            ztplatform::SetLibraryAvailable(Libraries[static_cast<std::size_t>(i)],
                                            i >= row.Missing);
        }
        // Load counts run on through the process, so the test compares differences and not totals.
        std::array<int, 3> before{};
        for (int i = 0; i < 3; ++i) {
            before[static_cast<std::size_t>(i)] =
                ztplatform::LoadCount(Libraries[static_cast<std::size_t>(i)]);
        }
        TztSspi sspi;
        std::string message;
        const int code = CodeOf(sspi, message);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ztplatform::LoadCount(Libraries[static_cast<std::size_t>(i)]) -
                          before[static_cast<std::size_t>(i)],
                      i == row.LoadedIndex ? 1 : 0)
                << Libraries[static_cast<std::size_t>(i)];
        }
        if (row.LoadedIndex < 0) {
            EXPECT_EQ(code, ztSspiLibraryNotLoaded);
            EXPECT_EQ(message,
                      "Could not load the dll (schannel.dll, security.dll or secur32.dll)");
            // A failed object tries again on its next use.
            ztplatform::SetLibraryAvailable("secur32.dll", true);
            EXPECT_EQ(CodeOf(sspi, message), 0);
        } else {
            EXPECT_EQ(code, 0) << message;
            EXPECT_GT(sspi.LibraryHandle(), 32u);
            // Compares addresses: the caller gets the platform's own table and not a copy.
            EXPECT_EQ(&sspi.GetFunctionTable(), sspi::InitSecurityInterfaceA());
        }
    }
}

TEST(ztSspi, MissingEntryOrTableFailsWithItsCode) {
    const TRestorePlatform restore;
    std::string message;
    // The libraries themselves can still be loaded; the failure comes one step later, at the entry
    // point.
    for (const char* name : Libraries) {
        ztplatform::SetProcAvailable(name, "InitSecurityInterfaceA", false);
    }
    TztSspi noEntry;
    EXPECT_EQ(CodeOf(noEntry, message), ztSspiNoInitRoutine);
    EXPECT_EQ(message, "Could not get security initialization routine");
    EXPECT_EQ(noEntry.LibraryHandle(), 0u) << "a failed object keeps no library";
    for (const char* name : Libraries) {
        ztplatform::SetProcAvailable(name, "InitSecurityInterfaceA", true);
    }
    // The entry points are back by now, so this failure comes from calling the routine, which
    // yields no table.
    ztplatform::SetSecurityInterfaceAvailable(false);
    TztSspi noTable;
    EXPECT_EQ(CodeOf(noTable, message), ztSspiInitFailed);
    EXPECT_EQ(message, "Could not initialize the security package");
    ztplatform::SetSecurityInterfaceAvailable(true);
    // The same object succeeds once the table is back: a failure is not remembered.
    EXPECT_EQ(CodeOf(noTable, message), 0);
}

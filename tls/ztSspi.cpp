/*
 * Loads the platform's security library on demand and turns status codes into exceptions.
 * GetFunctionTable calls LoadSecurityLibrary until a table is held and then returns the stored
 * pointer. Failures leave through RaiseSspiError, whose text comes from the pack's own list, then
 * from the platform, then from a generic line with the code.
 */
#include <ratewell/tls/ztSspi.h>

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztUtils.h>

#include <cstdio>

namespace {

// The system loader reports failure with a handle of 32 or less.
constexpr ztplatform::TztModuleHandle HighestFailure = 32;

// Null means that the code is not one of the pack's, and sends GetSspiErrorText on to the
// platform's messages.
const char* PackText(int ACode) {
    switch (ACode) {
        case ztSspiLibraryNotLoaded:
            return "Could not load the dll (schannel.dll, security.dll or secur32.dll)";
        case ztSspiNoInitRoutine:
            return "Could not get security initialization routine";
        case ztSspiInitFailed:
            return "Could not initialize the security package";
        case ztSspiAcquireCredentialsFailed:
            return "AcquireCredentials failed";
        case ztSspiNoPackage:
            return "None of needed security package was found";
        case ztSspiQueryPackageFailed:
            return "Could not query package information";
        case ztSspiLocalCertificateError:
            return "Error querying local certificate";
        case ztSspiServerCredentialsError:
            return "Error occured when authenticating server credentials";
        case ztSspiNotSupported:
            return "Not supported";
        case ztSspiOutOfMemory:
            return "Out of memory";
        default:
            return nullptr;
    }
}

// Message texts end in a line break and a period; both go.
std::string CutTrailing(std::string AText) {
    while (!AText.empty() &&
           (static_cast<unsigned char>(AText.back()) <= 32 || AText.back() == '.')) {
        AText.pop_back();
    }
    return AText;
}

}  // namespace

std::string GetSspiErrorText(int ACode, bool& AFound) {
    AFound = true;
    if (const char* text = PackText(ACode)) {
        return text;
    }
    std::string message = ztplatform::FormatMessage(ACode);
    if (message.empty()) {
        message = SystemErrorText(ACode);
    }
    message = CutTrailing(std::move(message));
    if (!Trim(message).empty()) {
        return message;
    }
    AFound = false;
    // The longest result fits: 31 characters of text, 8 hexadecimal digits and the terminator make
    // 40. A code of -7 without a platform text ends in FFFFFFF9.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "The unknown error was occured: %X",
                  static_cast<unsigned>(ACode));
    return buffer;
}

std::string GetSspiErrorText(int ACode) {
    bool found = false;
    return GetSspiErrorText(ACode, found);
}

void RaiseSspiError(int ACode, int AFallback) {
    bool found = false;
    std::string text = GetSspiErrorText(ACode, found);
    if (!found) {
        text = GetSspiErrorText(AFallback, found);
    }
    // The exception carries ACode even when the text is that of AFallback, so a handler still sees
    // the real status.
    throw EztSSPIError(std::move(text), ACode);
}

void RaiseSspiError(int ACode) {
    RaiseSspiError(ACode, ACode);
}

TztSspi::TztSspi() = default;

TztSspi::~TztSspi() {
    // The function table lies in the library's memory, so handles obtained through it have to be
    // released before this runs; a derived class does that in its own destructor.
    if (FLibraryHandle > HighestFailure) {
        ztplatform::FreeLibrary(FLibraryHandle);
    }
}

const sspi::SecurityFunctionTableA& TztSspi::GetFunctionTable() {
    if (FFunctionTable == nullptr) {
        LoadSecurityLibrary();
    }
    return *FFunctionTable;
}

void TztSspi::LoadSecurityLibrary() {
    // The first name that loads wins. When none does, FLibraryHandle keeps the last failure value,
    // which the destructor also takes for no library.
    for (const char* name : {"security.dll", "schannel.dll", "secur32.dll"}) {
        FLibraryHandle = ztplatform::LoadLibrary(name);
        if (FLibraryHandle > HighestFailure) {
            break;
        }
    }
    if (FLibraryHandle <= HighestFailure) {
        RaiseSspiError(ztSspiLibraryNotLoaded);
    }
    // A failed object keeps no library, so that the next attempt does not add a reference.
    const auto release = [this] {
        ztplatform::FreeLibrary(FLibraryHandle);
        FLibraryHandle = 0;
    };
    using TInit = const sspi::SecurityFunctionTableA* (*)();
    const auto init = ztplatform::GetProcAddress<TInit>(FLibraryHandle, "InitSecurityInterfaceA");
    if (init == nullptr) {
        release();
        RaiseSspiError(ztSspiNoInitRoutine);
    }
    // A null result leaves FFunctionTable null, which is what makes the next GetFunctionTable call
    // load the library again.
    FFunctionTable = init();
    if (FFunctionTable == nullptr) {
        release();
        RaiseSspiError(ztSspiInitFailed);
    }
}

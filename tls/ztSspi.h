// ztSspi: access to the platform's security support provider without a load-time dependency:
// each TztSspi loads the security library on first use, asks it for its function table and
// frees it when the object dies. EztSSPIError is the exception of every failure of that
// interface; the two unit routines turn a code into its text and raise.
#pragma once

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztException.h>

#include <cstdint>
#include <string>

namespace sspi {
struct SecurityFunctionTableA;
}

/// A failure of the security interface: a platform status, or one of the pack's codes below.
class EztSSPIError : public EztCodedException {
public:
    using EztCodedException::EztCodedException;
};

// The pack's own codes; their texts are in GetSspiErrorText.
inline constexpr int ztSspiLibraryNotLoaded = -1;
inline constexpr int ztSspiNoInitRoutine = -2;
inline constexpr int ztSspiInitFailed = -3;
inline constexpr int ztSspiAcquireCredentialsFailed = -4;
inline constexpr int ztSspiNoPackage = -5;
inline constexpr int ztSspiQueryPackageFailed = -6;
inline constexpr int ztSspiLocalCertificateError = -9;
inline constexpr int ztSspiServerCredentialsError = -11;
inline constexpr int ztSspiNotSupported = -12;
inline constexpr int ztSspiOutOfMemory = 20;

/// The text of a code: the pack's message, else the platform's message without its trailing
/// line break and period (AFound true), else "The unknown error was occured: %x" with the
/// code in upper-case hexadecimal (AFound false).
std::string GetSspiErrorText(int ACode, bool& AFound);
std::string GetSspiErrorText(int ACode);
/// Throws EztSSPIError with ErrorCode ACode and the text of ACode, or, when ACode has no text
/// of its own, the text of AFallback.
[[noreturn]] void RaiseSspiError(int ACode, int AFallback);
[[noreturn]] void RaiseSspiError(int ACode);

class TztSspi {
public:
    TztSspi();
    virtual ~TztSspi();
    TztSspi(const TztSspi&) = delete;
    TztSspi& operator=(const TztSspi&) = delete;

    /// The provider's function table, loading the library on the first call. Throws
    /// EztSSPIError -1, -2 or -3 when the library, its entry or its table is missing; a failed
    /// object tries again on its next use.
    const sspi::SecurityFunctionTableA& GetFunctionTable();
    ztplatform::TztModuleHandle LibraryHandle() const { return FLibraryHandle; }

private:
    void LoadSecurityLibrary();

    ztplatform::TztModuleHandle FLibraryHandle = 0;
    const sspi::SecurityFunctionTableA* FFunctionTable = nullptr;
};

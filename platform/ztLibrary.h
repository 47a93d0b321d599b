// ztLibrary: the platform's libraries that the pack binds at run time (the security provider's
// "security.dll", "schannel.dll", "secur32.dll", the certificate services' "crypt32.dll" and
// "advapi32.dll"). Each library is a table of named entry points; loading counts references per
// handle, and a handle of 32 or less means failure, as the system loader reports it.
#pragma once

#include <ratewell/platform/ztLastError.h>

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

namespace ztplatform {

using TztModuleHandle = std::uintptr_t;

/// Loads the library of that name (ASCII case ignored): a handle above 32, or 0 when the
/// platform has no such library. Every successful call must be matched by FreeLibrary.
TztModuleHandle LoadLibrary(std::string_view AName);
/// Releases one reference taken by LoadLibrary; false for a handle that is not loaded.
bool FreeLibrary(TztModuleHandle AModule);

/// The entry point AName of a loaded library, as the stored type; nullptr when the library or
/// the entry is missing.
const std::any* FindProcAddress(TztModuleHandle AModule, std::string_view AName);

/// The entry point AName of a loaded library as a function pointer of type TFunction, or
/// nullptr when it is missing or has another type.
template <typename TFunction>
TFunction GetProcAddress(TztModuleHandle AModule, std::string_view AName) {
    const std::any* entry = FindProcAddress(AModule, AName);
    if (entry == nullptr) {
        return nullptr;
    }
    const TFunction* function = std::any_cast<TFunction>(entry);
    return function != nullptr ? *function : nullptr;
}

/// The system's text for a code of the platform's services (loader, security provider,
/// certificate and hash services), as FormatMessage gives it: a sentence ending in ".\r\n".
/// When the latest failure with that code on the calling thread left a detail (OpenSSL's
/// reason, the chain check's words), the detail follows in parentheses before the period.
/// Empty for a code the platform does not know.
std::string FormatMessage(std::int32_t ACode);

// Meant for tests: a system without a library, or whose library lacks an entry point. The
// settings are process-wide; LoadCount counts successful loads of a library name.
void SetLibraryAvailable(std::string_view AName, bool AAvailable);
void SetProcAvailable(std::string_view ALibrary, std::string_view AName, bool AAvailable);
int LoadCount(std::string_view AName);

}  // namespace ztplatform

/*
 * Keeps one process-wide table of two library handles and the functions already found in them. A
 * lookup takes the lock, makes sure both libraries are loaded, then answers from the table or asks
 * the platform and stores the result. Unbinding empties the table under the same lock, so the next
 * lookup loads again.
 */
#include <ratewell/tls/ztCryptAPI.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztException.h>

#include <any>
#include <map>
#include <mutex>

namespace {

using ztplatform::TztModuleHandle;

// Handles from 0 to 32 count as not loaded, so 33 is the first one that gets freed.
constexpr TztModuleHandle HighestFailure = 32;

struct TBinding {
    TztModuleHandle Crypt32 = 0;
    TztModuleHandle Advapi32 = 0;
    bool Loaded = false;
    std::map<std::string, std::any, std::less<>> Functions;

    // The platform's library table must outlive this binding, which frees its libraries when
    // the program ends: touching it first makes it be destroyed after.
    TBinding() { (void)ztplatform::FreeLibrary(0); }
    TBinding(const TBinding&) = delete;
    TBinding& operator=(const TBinding&) = delete;
    ~TBinding() { Unload(); }

    // Zeroing the handles makes a repeated call free nothing, as when the destructor runs after
    // UnbindCryptApi.
    void Unload() {
        if (Crypt32 > HighestFailure) {
            ztplatform::FreeLibrary(Crypt32);
        }
        if (Advapi32 > HighestFailure) {
            ztplatform::FreeLibrary(Advapi32);
        }
        Crypt32 = 0;
        Advapi32 = 0;
        Loaded = false;
        Functions.clear();
    }
};

std::mutex BindingLock;

TBinding& Binding() {
    static TBinding Instance;
    return Instance;
}

[[noreturn]] void RaiseLastSystemError() {
    std::string text = ztplatform::FormatMessage(ztplatform::GetLastError());
    // Turns "Not found.\r\n" into "Not found"; the cast keeps bytes above 127 from comparing as
    // negative and being cut.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
        text.pop_back();
    }
    throw EztException(text);
}

// Loads both libraries once; the mark is set only when both are there, so that a failed
// attempt is made again on the next call.
void LoadLibraries(TBinding& ABinding) {
    if (ABinding.Loaded) {
        return;
    }
    // A handle kept from a half-failed attempt is reused, so a retry loads only the missing
    // library.
    if (ABinding.Crypt32 <= HighestFailure) {
        ABinding.Crypt32 = ztplatform::LoadLibrary("crypt32.dll");
        if (ABinding.Crypt32 <= HighestFailure) {
            RaiseLastSystemError();
        }
    }
    if (ABinding.Advapi32 <= HighestFailure) {
        ABinding.Advapi32 = ztplatform::LoadLibrary("advapi32.dll");
        if (ABinding.Advapi32 <= HighestFailure) {
            RaiseLastSystemError();
        }
    }
    ABinding.Loaded = true;
}

}  // namespace

namespace ztcryptapi {

std::any BoundFunction(TztCryptLibrary ALibrary, std::string_view AName, bool AOptional) {
    const std::lock_guard lock(BindingLock);
    TBinding& binding = Binding();
    LoadLibraries(binding);
    // The name alone is the key, whichever library is asked for.
    const auto found = binding.Functions.find(AName);
    if (found != binding.Functions.end()) {
        return found->second;
    }
    const std::any* function = ztplatform::FindProcAddress(
        ALibrary == clAdvapi32 ? binding.Advapi32 : binding.Crypt32, AName);
    if (function == nullptr) {
        // A miss is not stored, so the next call searches again.
        if (AOptional) {
            return {};
        }
        RaiseLastSystemError();
    }
    binding.Functions.emplace(std::string(AName), *function);
    return *function;
}

void UnbindCryptApi() {
    const std::lock_guard lock(BindingLock);
    Binding().Unload();
}

}  // namespace ztcryptapi

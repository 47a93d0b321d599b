/*
 * Plays the system loader over a fixed table of libraries whose entry points are functions linked
 * into the program. LoadLibrary finds a library by its lower-cased name and takes a reference,
 * FindProcAddress serves entries only while a reference is held, and FreeLibrary gives one back.
 * One mutex guards the table, the switched-off sets and the load counts, which all threads share,
 * while error codes go to the calling thread. FormatMessage turns those codes, and the codes of
 * the security and certificate services, into text.
 */
#include <ratewell/platform/ztLibrary.h>

#include <ratewell/platform/ztCryptProv.h>
#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/platform/ztX509.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr std::int32_t ErrorModNotFound = 126;
constexpr std::int32_t ErrorProcNotFound = 127;

// Each entry keeps its function pointer in a std::any under its exact type, which is what lets
// GetProcAddress detect a mismatched signature. The transparent std::less<> allows a search by
// string_view without building a string.
struct TLibrary {
    std::string Name;
    ztplatform::TztModuleHandle Handle;
    std::map<std::string, std::any, std::less<>> Entries;
    int References = 0;
};

std::string Lower(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// The libraries of the platform and their entry points, as the pack's bindings look them up.
std::vector<TLibrary> MakeLibraries() {
    std::vector<TLibrary> libraries;
    // Handles rise in steps of 0x10000: security.dll gets 0x10000, schannel.dll 0x20000 and so on
    // up to 0x50000 for advapi32.dll, so each is unique and above the failure range.
    ztplatform::TztModuleHandle next = 0x10000;
    const auto add = [&](std::string AName, std::map<std::string, std::any, std::less<>> AEntries) {
        libraries.push_back(TLibrary{std::move(AName), next, std::move(AEntries), 0});
        next += 0x10000;
    };
    for (const char* name : {"security.dll", "schannel.dll", "secur32.dll"}) {
        add(name, {{"InitSecurityInterfaceA", &sspi::InitSecurityInterfaceA}});
    }
    using namespace cryptoapi;
    add("crypt32.dll",
        {
            {"CertCreateCertificateContext", &CertCreateCertificateContext},
            {"CertDuplicateCertificateContext", &CertDuplicateCertificateContext},
            {"CertFreeCertificateContext", &CertFreeCertificateContext},
            {"CertGetNameStringW", &CertGetNameStringW},
            {"CryptDecodeNameInfo", &CryptDecodeNameInfo},
            {"CryptDecodeAltNameInfo", &CryptDecodeAltNameInfo},
            {"CryptDecodeKeyIdentifier", &CryptDecodeKeyIdentifier},
            {"CertFindExtension", &CertFindExtension},
            {"CertGetPublicKeyLength", &CertGetPublicKeyLength},
            {"CertGetCertificateContextProperty", &CertGetCertificateContextProperty},
            {"CryptFindOIDInfo", &CryptFindOIDInfo},
            {"CertGetEnhancedKeyUsage", &CertGetEnhancedKeyUsage},
            {"CertGetCertificateChain", &CertGetCertificateChain},
            {"CertFreeCertificateChain", &CertFreeCertificateChain},
            {"CertVerifyCertificateChainPolicy", &CertVerifyCertificateChainPolicy},
            {"CertAddTrustedRoot", &CertAddTrustedRoot},
            {"CertLoadWithPrivateKey", &CertLoadWithPrivateKey},
        });
    add("advapi32.dll", {
                            {"CryptAcquireContextA", &CryptAcquireContextA},
                            {"CryptReleaseContext", &CryptReleaseContext},
                            {"CryptCreateHash", &CryptCreateHash},
                            {"CryptHashData", &CryptHashData},
                            {"CryptDestroyHash", &CryptDestroyHash},
                            {"CryptGetHashParam", &CryptGetHashParam},
                        });
    return libraries;
}

std::mutex Lock;

// Built on the first call. The list neither grows nor shrinks afterwards, so the entry pointers
// that FindProcAddress returns stay valid once the lock is released, even after FreeLibrary.
std::vector<TLibrary>& Libraries() {
    static std::vector<TLibrary> List = MakeLibraries();
    return List;
}
std::set<std::string> Missing;                               // libraries switched off
std::set<std::pair<std::string, std::string>> MissingProcs;  // entries switched off
std::map<std::string, int> Loads;

}  // namespace

namespace ztplatform {

TztModuleHandle LoadLibrary(std::string_view AName) {
    const std::string name = Lower(AName);
    const std::lock_guard lock(Lock);
    for (TLibrary& library : Libraries()) {
        // Switching a library off affects new loads only. Handles taken earlier keep working,
        // because FindProcAddress does not consult Missing.
        if (library.Name == name && Missing.find(name) == Missing.end()) {
            ++library.References;
            ++Loads[name];
            return library.Handle;
        }
    }
    ztplatform::SetLastError(ErrorModNotFound);
    return 0;
}

bool FreeLibrary(TztModuleHandle AModule) {
    const std::lock_guard lock(Lock);
    for (TLibrary& library : Libraries()) {
        // The check keeps the count from going below zero, so a surplus call returns false and
        // cannot use up a reference taken later.
        if (library.Handle == AModule && library.References > 0) {
            --library.References;
            return true;
        }
    }
    return false;
}

const std::any* FindProcAddress(TztModuleHandle AModule, std::string_view AName) {
    const std::lock_guard lock(Lock);
    for (const TLibrary& library : Libraries()) {
        if (library.Handle != AModule || library.References == 0) {
            continue;
        }
        const auto found = library.Entries.find(AName);
        // An entry that is switched off is reported just like one that was never in the table.
        // Entry names are compared with their case, unlike library names.
        if (found != library.Entries.end() &&
            MissingProcs.find({library.Name, std::string(AName)}) == MissingProcs.end()) {
            return &found->second;
        }
        break;
    }
    SetLastError(ErrorProcNotFound);
    return nullptr;
}

std::string FormatMessage(std::int32_t ACode) {
    std::string text;
    if (ACode == ErrorModNotFound) {
        text = "The specified module could not be found.\r\n";
    } else if (ACode == ErrorProcNotFound) {
        text = "The specified procedure could not be found.\r\n";
    } else {
        text = sspi::SecurityStatusText(ACode);
        if (text.empty()) {
            text = cryptoapi::CryptStatusText(ACode);
        }
    }
    const std::string detail = StatusDetail(ACode);
    if (text.empty() || detail.empty()) {
        return text;
    }
    // The closing period and line break are cut so that the detail fits inside the sentence: "The
    // specified module could not be found.\r\n" with the detail "x" becomes "The specified module
    // could not be found (x).\r\n".
    const std::size_t end = text.find_last_not_of(".\r\n");
    return text.substr(0, end + 1) + " (" + detail + ").\r\n";
}

void SetLibraryAvailable(std::string_view AName, bool AAvailable) {
    const std::lock_guard lock(Lock);
    if (AAvailable) {
        Missing.erase(Lower(AName));
    } else {
        Missing.insert(Lower(AName));
    }
}

void SetProcAvailable(std::string_view ALibrary, std::string_view AName, bool AAvailable) {
    const std::lock_guard lock(Lock);
    // The library part is lower-cased to match the names in the table, but the entry part is kept
    // as given: "crypthashdata" would not switch off "CryptHashData".
    const std::pair<std::string, std::string> key{Lower(ALibrary), std::string(AName)};
    if (AAvailable) {
        MissingProcs.erase(key);
    } else {
        MissingProcs.insert(key);
    }
}

// The count only grows: FreeLibrary does not lower it, and failed loads are not included.
int LoadCount(std::string_view AName) {
    const std::lock_guard lock(Lock);
    const auto found = Loads.find(Lower(AName));
    return found != Loads.end() ? found->second : 0;
}

}  // namespace ztplatform

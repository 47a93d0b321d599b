/*
 * Carries the platform's client-side authentication calls for the NTLM and Negotiate packages over
 * to GSS-API. GssAcquireCredentials stores a credential and hands out a handle;
 * GssInitializeContext then runs once for each token exchanged, making the context in the first
 * round and finding it by handle in later ones. Credentials and contexts live in two tables under
 * one lock and are shared by pointer, so an object in use outlasts its removal. GSS-API failures
 * become platform status codes, with the readable reason recorded beside them.
 */
#include <ratewell/platform/ztGssProvider.h>

#include <ratewell/platform/ztLastError.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

using namespace sspi;

namespace {

// The tag tells handles made here from others without a look into the tables, and keeps a context
// handle from being accepted as a credential.
constexpr std::uintptr_t CredentialTag = 0x47435244;  // the second word of a GSS credential
constexpr std::uintptr_t ContextTag = 0x47435458;     // and of a GSS context

// The mechanisms by their object identifiers: SPNEGO 1.3.6.1.5.5.2 and NTLMSSP
// 1.3.6.1.4.1.311.2.2.10.
unsigned char SpnegoOidBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
unsigned char NtlmsspOidBytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
gss_OID_desc SpnegoOid = {sizeof SpnegoOidBytes, SpnegoOidBytes};
gss_OID_desc NtlmsspOid = {sizeof NtlmsspOidBytes, NtlmsspOidBytes};

// GSS-API wants the address of the handle so that it can clear it; here that is the parameter's
// own copy. The unique_ptr does not call this for an empty handle.
struct TNameFree {
    void operator()(gss_name_t AName) const noexcept {
        OM_uint32 minor = 0;
        gss_release_name(&minor, &AName);
    }
};
using TNamePtr = std::unique_ptr<std::remove_pointer_t<gss_name_t>, TNameFree>;

struct TCredFree {
    void operator()(gss_cred_id_t ACred) const noexcept {
        OM_uint32 minor = 0;
        gss_release_cred(&minor, &ACred);
    }
};
using TCredPtr = std::unique_ptr<std::remove_pointer_t<gss_cred_id_t>, TCredFree>;

struct TContextFree {
    void operator()(gss_ctx_id_t AContext) const noexcept {
        OM_uint32 minor = 0;
        // GSS_C_NO_BUFFER: no closing token for the peer is asked for.
        gss_delete_sec_context(&minor, &AContext, GSS_C_NO_BUFFER);
    }
};
using TContextPtr = std::unique_ptr<std::remove_pointer_t<gss_ctx_id_t>, TContextFree>;

// A buffer GSS-API allocated, given back when it goes out of scope.
struct TGssBuffer {
    TGssBuffer() = default;
    TGssBuffer(const TGssBuffer&) = delete;
    TGssBuffer& operator=(const TGssBuffer&) = delete;
    ~TGssBuffer() {
        OM_uint32 minor = 0;
        gss_release_buffer(&minor, &Value);
    }
    // Starts empty, and releasing an empty buffer does nothing, so the destructor is right whether
    // or not a call filled it.
    gss_buffer_desc Value{0, nullptr};
};

struct TCredential {
    // Points at one of the static identifiers above, so it is not freed.
    gss_OID Mech = GSS_C_NO_OID;
    TCredPtr Handle;
};

// The context shares its credential, which therefore stays usable for further rounds after
// GssFreeCredentials. Members are destroyed in reverse order: the GSS context goes first, then the
// name, then the share in the credential.
struct TContext {
    std::shared_ptr<TCredential> Credential;
    TNamePtr Target;
    TContextPtr Handle;
};

// Namespace-scope tables outlive every object made after start-up that still holds handles
// (process-wide registries of the layers above are destroyed before them).
std::mutex Lock;
// Starts at 1, which leaves 0 free: GssInitializeContext reads an all-zero context handle as "no
// context yet". Both tables draw from it, under Lock.
std::uintptr_t NextHandle = 1;
std::unordered_map<std::uintptr_t, std::shared_ptr<TCredential>> Credentials;
std::unordered_map<std::uintptr_t, std::shared_ptr<TContext>> Contexts;

// One status can carry several messages. GSS-API keeps its place in context and sets it to 0 after
// the last; the parts are joined with "; ". If a call fails, the text gathered so far is returned,
// which may be empty.
std::string DisplayStatus(OM_uint32 AStatus, int AType) {
    std::string text;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        TGssBuffer part;
        if (gss_display_status(&minor, AStatus, AType, GSS_C_NO_OID, &context, &part.Value) !=
            GSS_S_COMPLETE) {
            break;
        }
        if (!text.empty()) {
            text += "; ";
        }
        // Taken by length, as the buffer need not end in a zero byte.
        text.append(static_cast<const char*>(part.Value.value), part.Value.length);
    } while (context != 0);
    return text;
}

// The platform status for a GSS-API failure. ADefault is what a general failure means for
// the call: no credentials when acquiring them, an internal error in a step.
SECURITY_STATUS StatusOf(OM_uint32 AMajor, OM_uint32 AMinor, SECURITY_STATUS ADefault,
                         SECURITY_STATUS ABadName) {
    // The macro keeps only the routine error, without the calling-error and supplementary bits. A
    // general failure matches no case and goes on to the mechanism's own words below.
    switch (GSS_ROUTINE_ERROR(AMajor)) {
        case GSS_S_BAD_MECH:
        case GSS_S_UNAVAILABLE:
            return SEC_E_SECPKG_NOT_FOUND;
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE:
            return ABadName;
        case GSS_S_NO_CRED:
        case GSS_S_CREDENTIALS_EXPIRED:
            return SEC_E_NO_CREDENTIALS;
        case GSS_S_DEFECTIVE_CREDENTIAL:
            return SEC_E_UNKNOWN_CREDENTIALS;
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_BAD_BINDINGS:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_BAD_SIG:
            return SEC_E_MESSAGE_ALTERED;
        case GSS_S_NO_CONTEXT:
            return SEC_E_INVALID_HANDLE;
        case GSS_S_CONTEXT_EXPIRED:
            return SEC_E_CONTEXT_EXPIRED;
        default:
            break;
    }
    // Kerberos says more in its minor status, whose numbers the mechanism glue renumbers;
    // its words are stable.
    struct TReason {
        const char* Words;
        SECURITY_STATUS Status;
    };
    // Tried from the top, and the first phrase contained in the message decides.
    static constexpr TReason Reasons[] = {
        {"Preauthentication failed", SEC_E_LOGON_DENIED},
        {"Decrypt integrity check failed", SEC_E_LOGON_DENIED},
        {"Password incorrect", SEC_E_LOGON_DENIED},
        {"Cannot contact any KDC", SEC_E_NO_AUTHENTICATING_AUTHORITY},
        {"Cannot find KDC", SEC_E_NO_AUTHENTICATING_AUTHORITY},
        {"No Kerberos credentials available", SEC_E_NO_CREDENTIALS},
        {"No credentials cache found", SEC_E_NO_CREDENTIALS},
    };
    const std::string minor = DisplayStatus(AMinor, GSS_C_MECH_CODE);
    // Handled apart from the table because the same phrase stands for two cases: an unknown
    // service is a wrong target, an unknown client a refused logon.
    if (minor.find("not found in Kerberos database") != std::string::npos) {
        // "Server HTTP/host@REALM not found ..." or "Client 'user@REALM' not found ..."
        return minor.find("Server ") != std::string::npos ? SEC_E_TARGET_UNKNOWN
                                                          : SEC_E_LOGON_DENIED;
    }
    for (const TReason& reason : Reasons) {
        if (minor.find(reason.Words) != std::string::npos) {
            return reason.Status;
        }
    }
    return ADefault;
}

// Maps a GSS-API failure and records both of its texts with the resulting status. ADefault and
// ABadName let each caller say what a general failure and a bad name mean at that point.
SECURITY_STATUS Fail(OM_uint32 AMajor, OM_uint32 AMinor, SECURITY_STATUS ADefault,
                     SECURITY_STATUS ABadName) {
    const SECURITY_STATUS status = StatusOf(AMajor, AMinor, ADefault, ABadName);
    ztplatform::SetStatusDetail(status, "GSS-API: " + ztplatform::GssStatusText(AMajor, AMinor));
    return status;
}

// For failures found here rather than by GSS-API; the status is passed through so that a caller
// can return the call itself.
SECURITY_STATUS Fail(SECURITY_STATUS AStatus, std::string ADetail) {
    ztplatform::SetStatusDetail(AStatus, std::move(ADetail));
    return AStatus;
}

// The outcome is in AMajor: on failure the returned pointer is empty and AMinor holds the
// mechanism's code. The cast only satisfies the non-const buffer type; gss_import_name reads the
// text.
TNamePtr ImportName(const std::string& AText, gss_OID AType, OM_uint32& AMajor, OM_uint32& AMinor) {
    gss_buffer_desc text{AText.size(), const_cast<char*>(AText.data())};
    gss_name_t name = GSS_C_NO_NAME;
    AMajor = gss_import_name(&AMinor, &text, AType, &name);
    return TNamePtr(AMajor == GSS_S_COMPLETE ? name : GSS_C_NO_NAME);
}

// Identity fields come as pointer and length. A null pointer gives an empty string whatever the
// length says.
std::string Text(const char* AText, std::uint32_t ALength) {
    return AText != nullptr ? std::string(AText, ALength) : std::string();
}

// The user's name as each mechanism reads it: NTLMSSP takes "DOMAIN\user", Kerberos (the
// first choice of SPNEGO) "user@REALM", where a Windows domain is the realm in capitals.
std::string UserName(bool ANtlm, const SEC_WINNT_AUTH_IDENTITY_A& AIdentity) {
    const std::string user = Text(AIdentity.User, AIdentity.UserLength);
    std::string domain = Text(AIdentity.Domain, AIdentity.DomainLength);
    // Without a domain the name goes on unchanged, so a user given as "user@REALM" keeps that
    // form.
    if (domain.empty()) {
        return user;
    }
    if (ANtlm) {
        return domain + "\\" + user;
    }
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return user + "@" + domain;
}

// "service/host" as a host-based service name "service@host"; a text without a slash is
// taken as a host-based name as it is.
std::string ServiceName(std::string_view ATarget) {
    std::string name(ATarget);
    // Only the first slash is replaced: "HTTP/proxy" becomes "HTTP@proxy".
    if (const std::size_t slash = name.find('/'); slash != std::string::npos) {
        name[slash] = '@';
    }
    return name;
}

// Translates request bits one by one; a bit without a line here is dropped and does not reach
// GSS-API.
std::uint32_t RequestFlags(std::uint32_t AContextReq) {
    std::uint32_t flags = 0;
    // Delegation as the platform grants it: only to a service the realm marks as trusted for
    // delegation (ok-as-delegate), never the user's ticket to any proxy that asks.
    if ((AContextReq & ISC_REQ_DELEGATE) != 0) {
        flags |= GSS_C_DELEG_POLICY_FLAG;
    }
    if ((AContextReq & ISC_REQ_MUTUAL_AUTH) != 0) {
        flags |= GSS_C_MUTUAL_FLAG;
    }
    if ((AContextReq & ISC_REQ_REPLAY_DETECT) != 0) {
        flags |= GSS_C_REPLAY_FLAG;
    }
    if ((AContextReq & ISC_REQ_SEQUENCE_DETECT) != 0) {
        flags |= GSS_C_SEQUENCE_FLAG;
    }
    if ((AContextReq & ISC_REQ_CONFIDENTIALITY) != 0) {
        flags |= GSS_C_CONF_FLAG;
    }
    if ((AContextReq & ISC_REQ_INTEGRITY) != 0) {
        flags |= GSS_C_INTEG_FLAG;
    }
    return flags;
}

std::uint32_t ReturnedAttributes(std::uint32_t AContextReq, OM_uint32 AFlags) {
    // These two bits have no counterpart in GSS-API and are echoed from the request. The others
    // come from what GSS-API reports, so a caller who asked for mutual authentication and did not
    // get it sees that bit missing.
    std::uint32_t attributes = AContextReq & (ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION);
    const std::pair<OM_uint32, std::uint32_t> map[] = {
        {GSS_C_DELEG_FLAG, ISC_REQ_DELEGATE},       {GSS_C_MUTUAL_FLAG, ISC_REQ_MUTUAL_AUTH},
        {GSS_C_REPLAY_FLAG, ISC_REQ_REPLAY_DETECT}, {GSS_C_SEQUENCE_FLAG, ISC_REQ_SEQUENCE_DETECT},
        {GSS_C_CONF_FLAG, ISC_REQ_CONFIDENTIALITY}, {GSS_C_INTEG_FLAG, ISC_REQ_INTEGRITY},
    };
    for (const auto& [gss, platform] : map) {
        if ((AFlags & gss) != 0) {
            attributes |= platform;
        }
    }
    return attributes;
}

// Package names compare as the platform compares them, ignoring case.
bool SameName(std::string_view A, std::string_view B) {
    // The sizes are compared first because std::equal reads as many characters of B as A has.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a share of the credential, so it stays alive after the lock is dropped even if another
// thread frees its handle meanwhile. A null handle, a foreign tag and an unknown number all give
// nullptr.
std::shared_ptr<TCredential> FindCredential(const CredHandle* AHandle) {
    if (AHandle == nullptr || AHandle->dwUpper != CredentialTag) {
        return nullptr;
    }
    const std::lock_guard lock(Lock);
    const auto found = Credentials.find(AHandle->dwLower);
    return found != Credentials.end() ? found->second : nullptr;
}

// The same lookup for contexts, under the other tag.
std::shared_ptr<TContext> FindContext(const CtxtHandle* AHandle) {
    if (AHandle == nullptr || AHandle->dwUpper != ContextTag) {
        return nullptr;
    }
    const std::lock_guard lock(Lock);
    const auto found = Contexts.find(AHandle->dwLower);
    return found != Contexts.end() ? found->second : nullptr;
}

}  // namespace

namespace ztplatform {

bool IsGssPackage(std::string_view APackage) {
    return SameName(APackage, NTLMSP_NAME_A) || SameName(APackage, NEGOSSP_NAME_A);
}

// Looks at the tag alone: a handle that has already been freed still gives true, and the table
// lookup finds out later.
bool IsGssCredential(const CredHandle* AHandle) {
    return AHandle != nullptr && AHandle->dwUpper == CredentialTag;
}

bool IsGssContext(const CtxtHandle* AHandle) {
    return AHandle != nullptr && AHandle->dwUpper == ContextTag;
}

SECURITY_STATUS GssAcquireCredentials(std::string_view APackage, std::uint32_t ACredentialUse,
                                      const SEC_WINNT_AUTH_IDENTITY_A* AIdentity,
                                      CredHandle* ACredential, TimeStamp* AExpiry) {
    if (ACredential == nullptr) {
        return Fail(SEC_E_INVALID_PARAMETER, {});
    }
    // Checked before anything is allocated; inbound and two-way use are refused.
    if (ACredentialUse != SECPKG_CRED_OUTBOUND) {
        return Fail(SEC_E_UNSUPPORTED_FUNCTION, "the authentication packages act as clients only");
    }
    const bool ntlm = SameName(APackage, NTLMSP_NAME_A);  // otherwise "Negotiate"
    auto credential = std::make_shared<TCredential>();
    credential->Mech = ntlm ? &NtlmsspOid : &SpnegoOid;
    // A set of one, so the credential is good for the chosen mechanism only, the same one that
    // GssInitializeContext passes with it.
    gss_OID_set_desc mechs{1, credential->Mech};
    OM_uint32 minor = 0;
    OM_uint32 major = GSS_S_COMPLETE;
    gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
    OM_uint32 lifetime = 0;
    // With an identity the credential is made from name and password; without one GSS-API picks
    // the default credential of the current user.
    if (AIdentity != nullptr) {
        const TNamePtr name =
            ImportName(UserName(ntlm, *AIdentity), GSS_C_NT_USER_NAME, major, minor);
        // A bad name and a general failure both mean unknown credentials here.
        if (major != GSS_S_COMPLETE) {
            return Fail(major, minor, SEC_E_UNKNOWN_CREDENTIALS, SEC_E_UNKNOWN_CREDENTIALS);
        }
        std::string password = Text(AIdentity->Password, AIdentity->PasswordLength);
        gss_buffer_desc secret{password.size(), password.data()};
        const TztGssLeaksIgnored ignored;
        major = gss_acquire_cred_with_password(&minor, name.get(), &secret, GSS_C_INDEFINITE,
                                               &mechs, GSS_C_INITIATE, &handle, nullptr, &lifetime);
        std::fill(password.begin(), password.end(), '\0');
    } else {
        const TztGssLeaksIgnored ignored;
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                 &handle, nullptr, &lifetime);
    }
    // GSS_ERROR ignores supplementary bits, so a status that only carries information passes.
    if (GSS_ERROR(major)) {
        return Fail(major, minor, SEC_E_NO_CREDENTIALS, SEC_E_UNKNOWN_CREDENTIALS);
    }
    credential->Handle.reset(handle);
    if (AExpiry != nullptr) {
        // The caller is told the latest time a signed 64-bit value can hold, not the lifetime
        // GSS-API reported.
        AExpiry->QuadPart = 0x7FFFFFFFFFFFFFFF;
    }
    // Locked only now, so the acquisition above, which may take long, does not hold up other
    // threads.
    const std::lock_guard lock(Lock);
    const std::uintptr_t id = NextHandle++;
    Credentials.emplace(id, std::move(credential));
    *ACredential = CredHandle{id, CredentialTag};
    return SEC_E_OK;
}

SECURITY_STATUS GssFreeCredentials(CredHandle* ACredential) {
    // Declared before the lock and so destroyed after it: if this is the last share, GSS-API
    // releases the credential with the tables already unlocked. Keep this order.
    std::shared_ptr<TCredential> released;  // contexts may still hold it
    const std::lock_guard lock(Lock);
    const auto found = ACredential != nullptr && ACredential->dwUpper == CredentialTag
                           ? Credentials.find(ACredential->dwLower)
                           : Credentials.end();
    // Also the answer to a second release of the same handle, whose entry is gone.
    if (found == Credentials.end()) {
        return SEC_E_INVALID_HANDLE;
    }
    released = std::move(found->second);
    Credentials.erase(found);
    return SEC_E_OK;
}

SECURITY_STATUS GssInitializeContext(CredHandle* ACredential, CtxtHandle* AContext,
                                     const char* ATargetName, std::uint32_t AContextReq,
                                     std::span<const std::uint8_t> AInput, CtxtHandle* ANewContext,
                                     std::vector<std::uint8_t>& AToken,
                                     std::uint32_t* AContextAttr) {
    // Cleared first, so that an early failure cannot leave the previous round's token behind.
    AToken.clear();
    std::shared_ptr<TContext> context;
    bool created = false;
    // A null or all-zero context handle marks the first round. ACredential is used only then;
    // later rounds work with the credential the context holds.
    if (AContext == nullptr || (AContext->dwLower == 0 && AContext->dwUpper == 0)) {
        std::shared_ptr<TCredential> credential = FindCredential(ACredential);
        // A new context needs ANewContext, as its handle could not be handed back otherwise.
        if (!credential || ANewContext == nullptr) {
            return Fail(SEC_E_INVALID_HANDLE, "no outbound credential for a new context");
        }
        context = std::make_shared<TContext>();
        context->Credential = std::move(credential);
        OM_uint32 major = GSS_S_COMPLETE;
        OM_uint32 minor = 0;
        context->Target = ImportName(ServiceName(ATargetName != nullptr ? ATargetName : ""),
                                     GSS_C_NT_HOSTBASED_SERVICE, major, minor);
        if (major != GSS_S_COMPLETE) {
            // The target is the only name in play, so any failure to import it is reported as an
            // unknown target.
            return Fail(major, minor, SEC_E_TARGET_UNKNOWN, SEC_E_TARGET_UNKNOWN);
        }
        created = true;
    } else {
        context = FindContext(AContext);
        if (!context) {
            return Fail(SEC_E_INVALID_HANDLE, "the context is not an authentication context");
        }
    }
    gss_buffer_desc input{AInput.size(),
                          const_cast<std::uint8_t*>(AInput.empty() ? nullptr : AInput.data())};
    // GSS-API may create, replace or clear the handle during the step, so ownership is given up
    // here and whatever comes back is taken over right after the call. A return between the two
    // would leak the context. Lock is not held, so the rounds of one context must follow one
    // another.
    gss_ctx_id_t handle = context->Handle.release();
    TGssBuffer output;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    const TztGssLeaksIgnored ignored;
    const OM_uint32 major = gss_init_sec_context(
        &minor, context->Credential->Handle.get(), &handle, context->Target.get(),
        context->Credential->Mech, RequestFlags(AContextReq), GSS_C_INDEFINITE,
        GSS_C_NO_CHANNEL_BINDINGS, AInput.empty() ? GSS_C_NO_BUFFER : &input, nullptr,
        &output.Value, &flags, nullptr);
    context->Handle.reset(handle);
    // Copied before the error check: a failing step may still produce a token that tells the peer
    // why.
    if (output.Value.length != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(output.Value.value);
        AToken.assign(bytes, bytes + output.Value.length);
    }
    if (AContextAttr != nullptr) {
        *AContextAttr = ReturnedAttributes(AContextReq, flags);
    }
    // A context that fails in its first round was not entered in the table and is destroyed on
    // return. One that fails later keeps its entry until GssDeleteContext.
    if (GSS_ERROR(major)) {
        return Fail(major, minor, SEC_E_INTERNAL_ERROR, SEC_E_TARGET_UNKNOWN);
    }
    // Only a first round that succeeded gets a number; in later rounds the handle stays the same
    // and is merely copied.
    if (created) {
        const std::lock_guard lock(Lock);
        const std::uintptr_t id = NextHandle++;
        Contexts.emplace(id, std::move(context));
        *ANewContext = CtxtHandle{id, ContextTag};
    } else if (ANewContext != nullptr) {
        *ANewContext = *AContext;
    }
    // The continue bit means the peer's answer must be passed to another call. With SEC_E_OK,
    // AToken may still hold a last token to send.
    return (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

SECURITY_STATUS GssDeleteContext(CtxtHandle* AContext) {
    // As in GssFreeCredentials, declared ahead of the lock so that the context is deleted after
    // unlocking. That may also drop the last share of a credential already freed by its handle.
    std::shared_ptr<TContext> released;
    const std::lock_guard lock(Lock);
    const auto found = AContext != nullptr && AContext->dwUpper == ContextTag
                           ? Contexts.find(AContext->dwLower)
                           : Contexts.end();
    if (found == Contexts.end()) {
        return SEC_E_INVALID_HANDLE;
    }
    released = std::move(found->second);
    Contexts.erase(found);
    return SEC_E_OK;
}

// While the object lives, LeakSanitizer ignores what this thread allocates, so it should span the
// GSS-API call and little else. Constructor and destructor must stay paired; without
// AddressSanitizer both do nothing.
TztGssLeaksIgnored::TztGssLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

TztGssLeaksIgnored::~TztGssLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

std::string GssStatusText(std::uint32_t AMajor, std::uint32_t AMinor) {
    std::string text = DisplayStatus(AMajor, GSS_C_GSS_CODE);
    // A minor status of 0 has nothing to add. Otherwise the result reads "major text: minor text",
    // and the colon is left out when the major status gave no text.
    if (AMinor != 0) {
        const std::string minor = DisplayStatus(AMinor, GSS_C_MECH_CODE);
        if (!minor.empty()) {
            text += (text.empty() ? "" : ": ") + minor;
        }
    }
    return text;
}

}  // namespace ztplatform

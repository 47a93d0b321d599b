/*
 * Carries TLS sessions over the platform's security package: a shared base keeps credentials,
 * context and record protection, while a client and a server class run the handshake. The caller
 * repeats HandshakeStep with the peer's bytes in AData and gets back, through the same stream, a
 * token to send, or a request for more input or a certificate. Input that arrived behind a flight
 * is set aside for the next step, and the final flight waits in the pending token. EncryptData and
 * DecryptData need the finished context, and Shutdown ends it. FLastStatus links the steps: the
 * client's loop and its certificate retry depend on it.
 */
#include <ratewell/tls/ztSspiTls.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCryptAPI.h>
#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

using namespace sspi;

namespace {

// Ordered by preference: FindPackage returns the lowest index that is installed, and PackageName
// turns that index back into the name. Reordering the list changes which package is chosen.
constexpr std::array<const char*, 4> KnownPackages = {
    "Microsoft Unified Security Protocol Provider", "Microsoft SSL 3.0", "NTLM", "Negotiate"};

// The context requirements of each role: replay and sequence detection, confidentiality,
// provider-allocated tokens, extended errors (alerts as tokens) and stream mode.
constexpr std::uint32_t ClientRequest = 0xC11C;
constexpr std::uint32_t ServerRequest = 0x1811C;

constexpr std::uint32_t CredentialVersion = 4;
// Goes into the client's credential record. The provider then does not validate the server's
// certificate itself, which leaves that to VerifyServer, and it does not pick a client certificate
// on its own, so a server's request for one surfaces as SEC_I_INCOMPLETE_CREDENTIALS in
// Continuation.
constexpr std::uint32_t ManualValidationNoDefaultCreds = 0x18;
constexpr std::uint32_t SendRootCertFlag = 0x40000;
constexpr std::uint32_t StrongCryptoFlag = 0x400000;

// Gives a provider token back however the step ends.
class TTokenGuard {
public:
    // Holds references, not copies: the buffer is usually still empty when the guard is made, and
    // the destructor looks at whatever pointer the provider has stored by then. The SecBuffer must
    // therefore outlive the guard, and its bytes must be copied out (TakeToken, KeepPendingToken)
    // before the scope ends.
    TTokenGuard(const SecurityFunctionTableA& ATable, SecBuffer& AToken)
        : FTable(ATable), FToken(AToken) {}
    ~TTokenGuard() {
        if (FToken.pvBuffer != nullptr) {
            FTable.FreeContextBuffer(FToken.pvBuffer);
        }
    }
    TTokenGuard(const TTokenGuard&) = delete;
    TTokenGuard& operator=(const TTokenGuard&) = delete;

private:
    const SecurityFunctionTableA& FTable;
    SecBuffer& FToken;
};

// Deleter for unique_ptr. The call is caught because an EztException leaving a noexcept function
// would end the program, and this can run while another exception is already unwinding.
struct TContextFree {
    void operator()(cryptoapi::PCCERT_CONTEXT AContext) const noexcept {
        try {
            ztcryptapi::CertFreeCertificateContext(AContext);
        } catch (const EztException&) {
        }
    }
};
struct TChainFree {
    void operator()(cryptoapi::PCCERT_CHAIN_CONTEXT AChain) const noexcept {
        try {
            ztcryptapi::CertFreeCertificateChain(AChain);
        } catch (const EztException&) {
        }
    }
};

// Copies the bytes from the position to the end and leaves the position where it was, so the same
// input can be offered again. A position past the end counts as nothing left. With a size of 500
// and a position of 380 the copy has 120 bytes.
std::vector<std::uint8_t> Remaining(TztMemoryStream& AData) {
    const std::int64_t position = AData.Position();
    const std::int64_t left = std::max<std::int64_t>(0, AData.Size() - position);
    return std::vector<std::uint8_t>(AData.Memory() + position, AData.Memory() + position + left);
}

// Call it directly after the failed platform function, since another platform call in between
// could replace the last error. AFallback supplies the text when that code has none of its own.
[[noreturn]] void RaiseLastError(int AFallback) {
    RaiseSspiError(ztplatform::GetLastError(), AFallback);
}

}  // namespace

// Translates the chosen versions into the provider's protocol mask for one side of the connection.
// SSL 2 is left out as soon as TLS 1.2 is chosen: a client with tfUseSSL2 and tfUseTLS12 gets just
// SP_PROT_TLS1_2_CLIENT. With none of these flags the mask is 0.
std::uint32_t ProtocolBits(TztTlsFlags AFlags, bool AServer) {
    std::uint32_t bits = 0;
    const auto add = [&](TztTlsFlag AFlag, std::uint32_t AClient, std::uint32_t AServerBit) {
        if (AFlags.Contains(AFlag)) {
            bits |= AServer ? AServerBit : AClient;
        }
    };
    if (!AFlags.Contains(tfUseTLS12)) {
        add(tfUseSSL2, SP_PROT_SSL2_CLIENT, SP_PROT_SSL2_SERVER);
    }
    add(tfUseSSL3, SP_PROT_SSL3_CLIENT, SP_PROT_SSL3_SERVER);
    add(tfUseTLS, SP_PROT_TLS1_CLIENT, SP_PROT_TLS1_SERVER);
    add(tfUseTLS11, SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_1_SERVER);
    add(tfUseTLS12, SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_2_SERVER);
    add(tfUseTLS13, SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_3_SERVER);
    return bits;
}

// These bits go into fdwChecks of the SSL policy parameters and so relax single checks of the
// chain policy. They are separate from IgnoredPolicyErrors, whose mask goes into the general
// policy's dwFlags; VerifyServer sets both.
std::uint32_t IgnoredChecks(TztCertificateVerifyFlags AFlags) {
    const struct {
        TztCertificateVerifyFlag Flag;
        std::uint32_t Check;
    } checks[] = {
        {cfIgnoreCommonNameInvalid, cryptoapi::SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
        {cfIgnoreDateInvalid, cryptoapi::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
        {cfIgnoreUnknownAuthority, cryptoapi::SECURITY_FLAG_IGNORE_UNKNOWN_CA},
        {cfIgnoreRevocation, cryptoapi::SECURITY_FLAG_IGNORE_REVOCATION},
        {cfIgnoreWrongUsage, cryptoapi::SECURITY_FLAG_IGNORE_WRONG_USAGE},
    };
    std::uint32_t bits = 0;
    for (const auto& check : checks) {
        if (AFlags.Contains(check.Flag)) {
            bits |= check.Check;
        }
    }
    return bits;
}

std::uint32_t IgnoredPolicyErrors(TztCertificateVerifyFlags AFlags) {
    return AFlags.Contains(cfIgnoreChainPolicyErrors) ? 0xFFFF : 0;
}

// Sorts a status into a result the caller can act on or an exception. SEC_E_INCOMPLETE_MESSAGE is
// an error code by its sign but returns trIncomplete, because more input cures it. A status
// missing from the list raises even when it is not negative; SEC_I_INCOMPLETE_CREDENTIALS is one,
// which is why Continuation handles it before calling here.
TztTlsResult CheckStatus(std::int32_t AStatus, int AFallback) {
    switch (AStatus) {
        case SEC_E_OK:
            return trOk;
        case SEC_I_CONTINUE_NEEDED:
            return trContinueNeeded;
        case SEC_I_COMPLETE_NEEDED:
            return trCompleteNeeded;
        case SEC_I_CONTEXT_EXPIRED:
            return trClosed;
        case SEC_I_RENEGOTIATE:
            return trRenegotiate;
        case SEC_E_INCOMPLETE_MESSAGE:
            return trIncomplete;
        default:
            RaiseSspiError(AStatus, AFallback);
    }
}

TztTlsResult CheckStatus(std::int32_t AStatus) {
    return CheckStatus(AStatus, AStatus);
}

// Prints the current time as a number with up to 15 significant digits; "%.15g" needs at most 22
// characters, so 40 bytes hold it. The client's constructor starts with this text as its target
// name, which is used both for opening the context and as the server name in VerifyServer.
std::string DefaultTargetName() {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", Now());
    return buffer;
}

// ---------------------------------------------------------------------------------------------

TztTlsSspi::TztTlsSspi() : FPendingToken(std::make_unique<TztMemoryStream>()) {
    FPackageIndex = FindPackage();
}

// The context goes before the credentials it was made with, and both need the function table, so
// they are released here, before the base part of the object goes. No closing token is made; a
// session that should end with one needs Shutdown first.
TztTlsSspi::~TztTlsSspi() {
    FreePeerCertificate();
    DeleteContext();
    FreeCredentials();
}

// Returns the index in KnownPackages of the most preferred installed package. The inner loop stops
// at the best rank so far, so a later match can only improve it: if the platform lists
// "Negotiate", "NTLM" and then the unified provider, best goes 3, 2, 0. A value still equal to the
// list's size means no match and raises ztSspiNoPackage. This runs in the constructor, so the
// failure surfaces there.
int TztTlsSspi::FindPackage() {
    const SecurityFunctionTableA& table = GetFunctionTable();
    std::uint32_t count = 0;
    SecPkgInfoA* packages = nullptr;
    const SECURITY_STATUS status = table.EnumerateSecurityPackagesA(&count, &packages);
    if (status < 0) {
        CheckStatus(status, ztSspiQueryPackageFailed);
    }
    int best = static_cast<int>(KnownPackages.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int k = 0; k < best; ++k) {
            if (std::string_view(packages[i].Name) == KnownPackages[static_cast<std::size_t>(k)]) {
                best = k;
                break;
            }
        }
    }
    // The provider allocated the array, so it must go back through the provider's own function,
    // and before the raise below, which would otherwise leak it.
    table.FreeContextBuffer(packages);
    if (best == static_cast<int>(KnownPackages.size())) {
        RaiseSspiError(ztSspiNoPackage);
    }
    return best;
}

// A configured package name wins unless it is empty or blank; it is passed on untrimmed. Otherwise
// the name found at construction is used.
std::string TztTlsSspi::PackageName() const {
    if (!Trim(SecurityPackage()).empty()) {
        return SecurityPackage();
    }
    return KnownPackages[static_cast<std::size_t>(FPackageIndex)];
}

// The two options are independent bits: with both on the result is 0x440000. The client adds its
// own flags to this value, the server uses it as it is.
std::uint32_t TztTlsSspi::BaseCredentialFlags() const {
    return (SendRootCertificate() ? SendRootCertFlag : 0) |
           (UseStrongCryptoAlgorithms() ? StrongCryptoFlag : 0);
}

// Replaces the credentials with ones that offer the given certificates. Returns false, with the
// old credentials already freed, when the list is empty and AForce is not set; the handshake steps
// report that as trNeedCertificate. With AForce an empty list is accepted and credentials without
// a certificate are requested.
bool TztTlsSspi::AcquireCredentials(TztCertificateList& ACertificates, bool AForce,
                                    std::uint32_t ADirection, TCredentialRecord& ARecord) {
    FreeCredentials();
    if (!AForce && ACertificates.Count() == 0) {
        return false;
    }
    ARecord.Certificates.clear();
    for (int i = 0; i < ACertificates.Count(); ++i) {
        ARecord.Certificates.push_back(ACertificates.Items(i)->CertHandle());
    }
    ARecord.Record.cCreds = static_cast<std::uint32_t>(ARecord.Certificates.size());
    // The record points into ARecord.Certificates, so the vector must be complete before this line
    // and stay unchanged until the acquire call returns. Adding a certificate later could move its
    // storage.
    ARecord.Record.paCred = ARecord.Certificates.data();
    TimeStamp expiry;
    const std::string package = PackageName();
    FLastStatus = GetFunctionTable().AcquireCredentialsHandleA(nullptr, package.c_str(), ADirection,
                                                               nullptr, &ARecord.Record, nullptr,
                                                               nullptr, &FCredentials, &expiry);
    if (FLastStatus < 0) {
        // Zeroed before CheckStatus can throw, so that HasCredentials does not take the failed
        // call's handle for a live one and free it.
        FCredentials = {};
        CheckStatus(FLastStatus, ztSspiAcquireCredentialsFailed);
    }
    return true;
}

void TztTlsSspi::FreeCredentials() {
    if (HasCredentials()) {
        GetFunctionTable().FreeCredentialsHandle(&FCredentials);
    }
    FCredentials = {};
}

// Safe to repeat, since the handle is zeroed after its deletion. The stream sizes belong to the
// context and are cleared with it; otherwise GetStreamSizes would serve the old session's sizes to
// the next one.
void TztTlsSspi::DeleteContext() {
    if (HasContext()) {
        GetFunctionTable().DeleteSecurityContext(&FContext);
    }
    FContext = {};
    FStreamSizes = {};
}

void TztTlsSspi::FreePeerCertificate() {
    FPeerCertificate.reset();
}

// Replaces the input in AData with the token and rewinds, so the caller sends from position 0. The
// bytes are copied, which lets TTokenGuard free the provider's buffer afterwards. An empty token
// leaves AData empty.
void TztTlsSspi::TakeToken(TztMemoryStream& AData, SecBuffer& AToken) {
    AData.Clear();
    if (AToken.cbBuffer > 0) {
        AData.WriteBuffer(AToken.pvBuffer, AToken.cbBuffer);
    }
    AData.SetPosition(0);
}

// Stores the input the provider did not use, replacing what was stored before. A buffer of another
// type or without bytes just clears the store, which is how KeepInput({}) drops leftovers when a
// new handshake begins.
void TztTlsSspi::KeepInput(const SecBuffer& AExtra) {
    FKeptInput.clear();
    if (AExtra.BufferType == SECBUFFER_EXTRA && AExtra.cbBuffer > 0) {
        FKeptInput.assign(AExtra.pvBuffer, AExtra.pvBuffer + AExtra.cbBuffer);
    }
}

// Puts the stored bytes in front of the unread part of AData, because they arrived earlier. With 6
// bytes stored and 200 unread, AData ends up with 206 bytes at position 0; what lay before its old
// position is dropped. With nothing stored, AData and its position stay untouched.
void TztTlsSspi::TakeKeptInput(TztMemoryStream& AData) {
    if (FKeptInput.empty()) {
        return;
    }
    std::vector<std::uint8_t> input = std::move(FKeptInput);
    FKeptInput.clear();
    const std::vector<std::uint8_t> fresh = Remaining(AData);
    input.insert(input.end(), fresh.begin(), fresh.end());
    AData.Clear();
    AData.WriteBuffer(input.data(), static_cast<std::int64_t>(input.size()));
    AData.SetPosition(0);
}

// Appends behind a token that may still be waiting instead of overwriting it, then rewinds so that
// reading starts with the oldest byte.
void TztTlsSspi::KeepPendingToken(SecBuffer& AToken) {
    FPendingToken->Seek(0, soEnd);
    if (AToken.cbBuffer > 0) {
        FPendingToken->WriteBuffer(AToken.pvBuffer, AToken.cbBuffer);
    }
    FPendingToken->SetPosition(0);
}

// Raises the failure that Continuation put off while an alert was still to be sent. The status is
// cleared before the throw, so one failure is reported once and a second call does nothing.
void TztTlsSspi::RaiseDeferredError() {
    if (FDeferredStatus != 0) {
        const std::int32_t status = FDeferredStatus;
        FDeferredStatus = 0;
        RaiseSspiError(status);
    }
}

// Ends the session and makes the object ready for a new handshake. Returns trCompleteNeeded when
// AData holds a closing token that must still be sent, and trOk without a context, where no token
// is made but the credentials are freed all the same.
TztTlsResult TztTlsSspi::Shutdown(TztMemoryStream& AData) {
    FFirstStep = true;
    FVerified = false;
    FPendingToken->Clear();
    if (!HasContext()) {
        DeleteContext();
        FreeCredentials();
        return trOk;
    }
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    const SecurityFunctionTableA& table = GetFunctionTable();
    TztTlsResult result = trOk;
    // Registered before the provider calls, since CheckStatus may throw: the context and
    // credentials are released on both ways out. The inner block ends first, so the token is
    // copied and given back while the context still exists.
    const TztScopeExit release([this] {
        DeleteContext();
        FreeCredentials();
    });
    {
        const TTokenGuard guard(table, token);
        std::uint32_t control = SCHANNEL_SHUTDOWN;
        SecBuffer controlBuffer{sizeof control, SECBUFFER_TOKEN,
                                reinterpret_cast<std::uint8_t*>(&control)};
        SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &controlBuffer};
        // Closing takes two calls in this order: the control token tells the provider that the
        // context is shutting down, and CloseContext then asks it for the message to the peer.
        FLastStatus = table.ApplyControlToken(&FContext, &controlDescription);
        CheckStatus(FLastStatus);
        SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        FLastStatus = CloseContext(output);
        result = CheckStatus(FLastStatus);
        if (token.cbBuffer > 0) {
            TakeToken(AData, token);
            result = trCompleteNeeded;
        }
    }
    return result;
}

// Returns the provider's protocol bit for the session, or 0 when there is no context or the query
// fails; it does not raise for a refused query.
std::uint32_t TztTlsSspi::NegotiatedProtocol() {
    SecPkgContext_ConnectionInfo info;
    if (!HasContext() || GetFunctionTable().QueryContextAttributesA(
                             &FContext, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
        return 0;
    }
    return info.dwProtocol;
}

bool TztTlsSspi::SessionReused() {
    SecPkgContext_SessionInfo info;
    return HasContext() &&
           GetFunctionTable().QueryContextAttributesA(&FContext, SECPKG_ATTR_SESSION_INFO, &info) ==
               SEC_E_OK &&
           (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
}

// ---------------------------------------------------------------------------------------------

const SecPkgContext_StreamSizes& TztTlsSspi::GetStreamSizes() {
    // A header size of 0 marks the sizes as not fetched yet. They are queried once per context,
    // and a failed query resets them so that the next call asks again rather than using partly
    // filled values.
    if (FStreamSizes.cbHeader == 0) {
        const SECURITY_STATUS status = GetFunctionTable().QueryContextAttributesA(
            &FContext, SECPKG_ATTR_STREAM_SIZES, &FStreamSizes);
        if (status != SEC_E_OK) {
            FStreamSizes = {};
            CheckStatus(status, ztSspiQueryPackageFailed);
        }
    }
    return FStreamSizes;
}

// Appends ACount bytes of ASource to ADest as protected records. On return ASource is back where
// the reading began and ADest stands at the first new record, ready to be sent; the caller has to
// advance ASource itself. After a failure the records already finished stay in ADest and the one
// in progress is cut off. A count of 0 or less does nothing and returns trOk.
TztTlsResult TztTlsSspi::EncryptData(TztStream& ASource, TztMemoryStream& ADest,
                                     std::int32_t ACount) {
    const std::int64_t start = ADest.Size();
    std::int64_t end = start;  // after the last whole record
    std::int64_t processed = 0;
    const TztScopeExit restore([&] {
        ASource.Seek(-processed, soCurrent);
        ADest.SetPosition(start);
    });
    // A record that could not be made leaves nothing behind, its plain bytes least of all.
    const TztScopeFailure cut([&] { ADest.SetSize(end); });
    TztTlsResult result = trOk;
    if (ACount <= 0) {
        return result;
    }
    const SecPkgContext_StreamSizes sizes = GetStreamSizes();
    const SecurityFunctionTableA& table = GetFunctionTable();
    // One record per turn, at most cbMaximumMessage plain bytes. With a limit of 16384, an ACount
    // of 40000 gives records of 16384, 16384 and 7232 bytes.
    while (processed < ACount) {
        // Each record is made in place at ADest's end: the plain bytes are read into its data
        // part, and header, data and trailer then lie back to back from the first set pointer
        // (the trailer may come back shorter).
        const auto count = static_cast<std::uint32_t>(
            std::min<std::int64_t>(ACount - processed, sizes.cbMaximumMessage));
        // Makes room for the largest form of this record. The record pointer is taken after this
        // line because growing the stream may move its memory, and for that reason it is not kept
        // from one turn to the next.
        ADest.SetSize(end + sizes.cbHeader + count + sizes.cbTrailer);
        std::uint8_t* const record = ADest.Memory() + end;
        SecBuffer buffers[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {count, SECBUFFER_DATA, record + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + count},
            {0, SECBUFFER_EMPTY, nullptr}};
        ASource.ReadBuffer(buffers[1].pvBuffer, count);
        processed += count;
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        FLastStatus = table.EncryptMessage(&FContext, 0, &description, 0);
        result = CheckStatus(FLastStatus);
        std::uint32_t total = 0;
        std::uint8_t* first = nullptr;
        // Adds up the lengths as the provider returned them. With a 13-byte header, 100 data bytes
        // and a trailer cut from 16 to 10, total is 123 instead of the 129 reserved, and the
        // SetSize below removes the 6 spare bytes.
        for (int i = 0; i < 3; ++i) {
            if (buffers[i].pvBuffer != nullptr) {
                first = first != nullptr ? first : buffers[i].pvBuffer;
                total += buffers[i].cbBuffer;
            }
        }
        if (first != nullptr && first != record && total > 0) {
            std::memmove(record, first, total);
        }
        // Advanced after the record is whole: the failure guard cuts ADest back to this point, and
        // the next record starts here.
        end += total;
        ADest.SetSize(end);
    }
    return result;
}

// Unprotects the records from ASource's position onward and writes their plain bytes to APlain.
// trIncomplete asks for more input, while trPartial says that a remainder was stored in AExtra, at
// position 0, for the next call. ASource's contents are overwritten in the process, so records
// already handled cannot be presented again.
TztTlsResult TztTlsSspi::DecryptData(TztMemoryStream& ASource, TztStream& APlain,
                                     TztMemoryStream& AExtra) {
    // The records are unprotected in place, in ASource's memory; an unfinished record that
    // stays in ASource (AExtra is ASource) moves to its front.
    const std::int64_t position = ASource.Position();
    const auto size =
        static_cast<std::size_t>(std::max<std::int64_t>(0, ASource.Size() - position));
    std::uint8_t* current = ASource.Memory() + position;
    std::size_t remaining = size;
    bool plainWritten = false;
    TztTlsResult result = trOk;
    const auto keep = [&ASource, &AExtra](const std::uint8_t* AData, std::size_t ACount) {
        if (&AExtra == &ASource) {
            // Source and target lie in the same memory and may overlap, which memmove allows. The
            // size is reduced after the move, while the bytes are still within the stream.
            std::memmove(ASource.Memory(), AData, ACount);
            ASource.SetSize(static_cast<std::int64_t>(ACount));
        } else {
            AExtra.Clear();
            AExtra.Write(AData, static_cast<std::int64_t>(ACount));
        }
        AExtra.SetPosition(0);
    };
    const SecurityFunctionTableA& table = GetFunctionTable();
    while (true) {
        // Too short a rest is not shown to the provider. If earlier records already gave plain
        // bytes, the rest is stored and the result is trPartial; otherwise ASource is left
        // untouched and the result is trIncomplete.
        if (remaining < 6) {
            if (plainWritten) {
                keep(current, remaining);
                result = trPartial;
            } else {
                result = trIncomplete;
            }
            break;
        }
        SecBuffer buffers[4] = {
            {static_cast<std::uint32_t>(remaining), SECBUFFER_DATA, current}, {}, {}, {}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        FLastStatus = table.DecryptMessage(&FContext, &description, 0, nullptr);
        result = CheckStatus(FLastStatus);
        if (result == trRenegotiate) {
            // The new negotiation may bring another certificate: the peer is checked anew.
            FVerified = false;
        }
        bool again = false;
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA) {
                if (result == trIncomplete || result == trClosed) {
                    keep(buffer.pvBuffer, buffer.cbBuffer);
                    if (result == trIncomplete) {
                        result = trPartial;
                    }
                } else {
                    // Set even for a record without plain bytes: it has been consumed, so a later
                    // unfinished record must be stored separately.
                    plainWritten = true;
                    if (buffer.cbBuffer > 0) {
                        APlain.WriteBuffer(buffer.pvBuffer, buffer.cbBuffer);
                    }
                }
                again = false;
            } else if (buffer.BufferType == SECBUFFER_MISSING) {
                if (plainWritten) {
                    keep(current, remaining);
                    result = trPartial;
                } else {
                    result = trIncomplete;
                }
                again = false;
                break;
            } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                // Bytes behind the finished record become the next turn's input. If 160 bytes hold
                // records of 100 and 60, the first call reports 60 extra bytes and the loop runs
                // again on those.
                current = buffer.pvBuffer;
                remaining = buffer.cbBuffer;
                again = true;
            }
        }
        if (!again) {
            break;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

TztTlsClientSspi::TztTlsClientSspi() : FTargetName(DefaultTargetName()) {}

TztTlsSspi::TCredentialRecord TztTlsClientSspi::FillCredentialRecord() const {
    TCredentialRecord record;
    record.Record.dwVersion = CredentialVersion;
    record.Record.grbitEnabledProtocols = ProtocolBits(TLSFlags(), false);
    record.Record.dwFlags = ManualValidationNoDefaultCreds | BaseCredentialFlags();
    return record;
}

// Performs one client step, with the first one opening the context and later ones feeding it the
// server's bytes. A server that fails the chain policy does not change the result: FVerified stays
// false and FLastStatus holds the policy's error, so the result alone does not tell whether the
// server was accepted.
TztTlsResult TztTlsClientSspi::HandshakeStep(TztMemoryStream& AData,
                                             TztCertificateList& ACertificates, bool AForce) {
    TCredentialRecord record = FillCredentialRecord();
    // True when the previous step ended with trNeedCertificate. The credentials are acquired again
    // with the certificates the caller has since supplied, and the open context goes on with them.
    if (FLastStatus == SEC_I_INCOMPLETE_CREDENTIALS &&
        !AcquireCredentials(ACertificates, AForce, SECPKG_CRED_OUTBOUND, record)) {
        return trNeedCertificate;
    }
    // Continuation's loop runs while FLastStatus says that the exchange is unfinished. Without
    // this reset, a status left by an earlier call could keep it from running at all.
    FLastStatus = SEC_I_CONTINUE_NEEDED;
    TztTlsResult result;
    if (FFirstStep) {
        FFirstStep = false;
        result = OpeningStep(AData, record);
    } else {
        result = Continuation(AData, ACertificates, AForce, record);
    }
    if (!FVerified && (result == trOk || result == trDoneWithData)) {
        FVerified = VerifyServer();
    }
    return result;
}

// Starts from clean credentials, pending token and stored input, then makes the first message
// without any server input. The certificates are not consulted here: they enter the record later,
// if the server asks for one. What AData held is replaced by the token.
TztTlsResult TztTlsClientSspi::OpeningStep(TztMemoryStream& AData, TCredentialRecord& ARecord) {
    FreeCredentials();
    PendingToken().Clear();
    KeepInput({});
    const SecurityFunctionTableA& table = GetFunctionTable();
    TimeStamp expiry;
    const std::string package = PackageName();
    FLastStatus =
        table.AcquireCredentialsHandleA(nullptr, package.c_str(), SECPKG_CRED_OUTBOUND, nullptr,
                                        &ARecord.Record, nullptr, nullptr, &FCredentials, &expiry);
    if (FLastStatus < 0) {
        FCredentials = {};
        CheckStatus(FLastStatus, ztSspiAcquireCredentialsFailed);
    }
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    const TTokenGuard guard(table, token);
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    std::uint32_t attributes = 0;
    FLastStatus = table.InitializeSecurityContextA(&FCredentials, nullptr, FTargetName.c_str(),
                                                   ClientRequest, 0, 0, nullptr, 0, &FContext,
                                                   &output, &attributes, &expiry);
    CheckStatus(FLastStatus);
    TakeToken(AData, token);
    return trSendToken;
}

// Feeds the server's bytes to the provider until it makes a token to send, needs more input or a
// certificate, or finishes. On trNeedMore after an unfinished message and on trNeedCertificate,
// AData still holds the unused input, which has to be there in the next step.
TztTlsResult TztTlsClientSspi::Continuation(TztMemoryStream& AData,
                                            TztCertificateList& ACertificates, bool AForce,
                                            TCredentialRecord& ARecord) {
    const SecurityFunctionTableA& table = GetFunctionTable();
    TakeKeptInput(AData);
    TztTlsResult result = trFailed;
    bool tried = false;
    while (FLastStatus == SEC_I_CONTINUE_NEEDED || FLastStatus == SEC_E_INCOMPLETE_MESSAGE ||
           FLastStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The provider sees an empty input at most once per step.
        if (AData.Position() >= AData.Size() || FLastStatus == SEC_E_INCOMPLETE_MESSAGE) {
            if (tried) {
                result = trNeedMore;
                break;
            }
            tried = true;
        }
        // A fresh copy for each turn, because the position may have moved. AData itself is not
        // changed by the call, which makes the retry with new credentials possible.
        std::vector<std::uint8_t> input = Remaining(AData);
        SecBuffer in[2] = {
            {static_cast<std::uint32_t>(input.size()), SECBUFFER_TOKEN, input.data()},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 2, out};
        std::uint32_t attributes = 0;
        TimeStamp expiry;
        const TTokenGuard guard(table, out[0]);
        FLastStatus = table.InitializeSecurityContextA(
            &FCredentials, &FContext, FTargetName.c_str(), ClientRequest, 0, 0, &inDescription, 0,
            &FContext, &outDescription, &attributes, &expiry);
        // Kept apart from FLastStatus, which AcquireCredentials overwrites further down.
        const SECURITY_STATUS status = FLastStatus;
        const bool alert = status < 0 && (attributes & ISC_RET_EXTENDED_ERROR) != 0;
        if ((status == SEC_I_CONTINUE_NEEDED || alert) && out[0].cbBuffer > 0) {
            // A token made in the middle of the server's flight (a HelloRetryRequest with a
            // record behind it): the rest of the flight is the next step's input.
            KeepInput(in[1]);
            TakeToken(AData, out[0]);
            // The alert goes to the peer first; the failure is raised once it is sent.
            FDeferredStatus = alert ? status : 0;
            return trSendToken;
        }
        if (status == SEC_E_OK && out[0].cbBuffer > 0) {
            // The flight that finishes the negotiation: it waits until the server has been
            // accepted, and what followed the server's last flight is still reported.
            KeepPendingToken(out[0]);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            result = trNeedMore;
            break;
        }
        if (status == SEC_E_OK) {
            result = trOk;
            if (in[1].BufferType == SECBUFFER_EXTRA) {
                // The provider reports how many bytes at the end it did not use, so the position
                // is counted back from the end: with 500 bytes in AData and 120 extra, it becomes
                // 380. trDoneWithData tells the caller that protected data already waits there.
                AData.SetPosition(AData.Size() - in[1].cbBuffer);
                result = trDoneWithData;
            } else {
                AData.Clear();
            }
            break;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            if (!AcquireCredentials(ACertificates, AForce, SECPKG_CRED_OUTBOUND, ARecord)) {
                result = trNeedCertificate;
            }
            tried = false;
            // AcquireCredentials has stored its own status, so the value is put back. It keeps the
            // loop running for the retry, and after trNeedCertificate it is what the next
            // HandshakeStep recognises.
            FLastStatus = SEC_I_INCOMPLETE_CREDENTIALS;
            if (result == trNeedCertificate) {
                break;
            }
            continue;  // the same input again
        }
        CheckStatus(status);
        if (in[1].BufferType == SECBUFFER_EXTRA) {
            AData.SetPosition(AData.Size() - in[1].cbBuffer);
        } else {
            AData.Clear();
        }
    }
    return result;
}

// Fetches the server's certificate, builds its chain and tests it against the SSL policy for
// FTargetName. Returns false when the policy rejects the chain, with the reason in FLastStatus; it
// raises when the certificate, the chain or the policy check itself cannot be obtained. The
// certificate stays in FPeerCertificate even after a rejection.
bool TztTlsClientSspi::VerifyServer() {
    FreePeerCertificate();
    bool result = true;
    const std::u16string serverName =
        TztTranslator::AnsiToWide(FTargetName, TztTranslator::SystemCodePage);
    cryptoapi::PCCERT_CONTEXT remote = nullptr;
    FLastStatus = GetFunctionTable().QueryContextAttributesA(
        &FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    CheckStatus(FLastStatus);
    const std::unique_ptr<const cryptoapi::CERT_CONTEXT, TContextFree> remoteGuard(remote);
    FPeerCertificate = std::make_unique<TztCertificate>(remote);

    cryptoapi::CERT_CHAIN_PARA parameters;
    parameters.dwUrlRetrievalTimeout = static_cast<std::uint32_t>(CertChainRetrievalTimeout());
    cryptoapi::PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The store that came with the remote certificate is passed along, so intermediate
    // certificates sent by the server can be used to build the chain.
    if (!ztcryptapi::CertGetCertificateChain(remote, nullptr, remote->hCertStore, parameters,
                                             ChainFlagBits(CertChainFlags()), &chain)) {
        RaiseLastError(ztSspiServerCredentialsError);
    }
    const std::unique_ptr<const cryptoapi::CERT_CHAIN_CONTEXT, TChainFree> chainGuard(chain);
    cryptoapi::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    ssl.dwAuthType = cryptoapi::AUTHTYPE_SERVER;
    ssl.fdwChecks = IgnoredChecks(CertificateFlags());
    ssl.pwszServerName = serverName;
    cryptoapi::CERT_CHAIN_POLICY_PARA policy;
    policy.dwFlags = IgnoredPolicyErrors(CertificateFlags());
    policy.pvExtraPolicyPara = &ssl;
    cryptoapi::CERT_CHAIN_POLICY_STATUS status;
    if (!ztcryptapi::CertVerifyCertificateChainPolicy(cryptoapi::CERT_CHAIN_POLICY_SSL, chain,
                                                      policy, status)) {
        RaiseLastError(ztSspiServerCredentialsError);
    }
    // The call above succeeds when the check could be carried out, whatever its verdict; the
    // verdict is in dwError, so both have to be tested.
    if (status.dwError != 0) {
        FLastStatus = status.dwError;
        result = false;
    }
    return result;
}

// The client's half of Shutdown: called after the control token was applied, it takes no input and
// lets the provider write the closing message to AOutput. Its status goes back unchecked, and
// Shutdown evaluates it.
std::int32_t TztTlsClientSspi::CloseContext(SecBufferDesc& AOutput) {
    std::uint32_t attributes = 0;
    TimeStamp expiry;
    return GetFunctionTable().InitializeSecurityContextA(&FCredentials, &FContext, nullptr,
                                                         ClientRequest, 0, 0, nullptr, 0, &FContext,
                                                         &AOutput, &attributes, &expiry);
}

// ---------------------------------------------------------------------------------------------

TztTlsServerSspi::TztTlsServerSspi() = default;

TztTlsSspi::TCredentialRecord TztTlsServerSspi::FillCredentialRecord() const {
    TCredentialRecord record;
    record.Record.dwVersion = CredentialVersion;
    record.Record.grbitEnabledProtocols = ProtocolBits(TLSFlags(), true);
    record.Record.dwFlags = BaseCredentialFlags();
    return record;
}

// Used for the handshake and again in CloseContext, so both calls state the same requirements. A
// client certificate is requested only with FMutualAuthentication.
std::uint32_t TztTlsServerSspi::RequestFlags() const {
    return ServerRequest | (FMutualAuthentication ? ASC_REQ_MUTUAL_AUTH : 0);
}

// Performs one server step on the whole of AData, whatever its position. Unlike the client, the
// server acquires its certificates before the first message. Both trNeedCertificate and trNeedMore
// on the first message leave FFirstStep set, so the next call begins again with fresh credentials
// and no context; the input must then still be in AData.
TztTlsResult TztTlsServerSspi::HandshakeStep(TztMemoryStream& AData,
                                             TztCertificateList& ACertificates, bool AForce) {
    TCredentialRecord record = FillCredentialRecord();
    if (FFirstStep) {
        if (!AcquireCredentials(ACertificates, AForce, SECPKG_CRED_INBOUND, record)) {
            return trNeedCertificate;
        }
        PendingToken().Clear();
        KeepInput({});
    }
    FLastStatus = SEC_I_CONTINUE_NEEDED;
    const SecurityFunctionTableA& table = GetFunctionTable();
    AData.SetPosition(0);
    TakeKeptInput(AData);
    std::vector<std::uint8_t> input = Remaining(AData);
    // A second input buffer receives what followed the client's last flight, which is
    // protected data and must not be dropped.
    SecBuffer in[2] = {{static_cast<std::uint32_t>(input.size()), SECBUFFER_TOKEN, input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &token};
    std::uint32_t attributes = 0;
    TimeStamp expiry;
    const TTokenGuard guard(table, token);
    FLastStatus = table.AcceptSecurityContext(&FCredentials, FFirstStep ? nullptr : &FContext,
                                              &inDescription, RequestFlags(), 0, &FContext,
                                              &outDescription, &attributes, &expiry);
    CheckStatus(FLastStatus);
    if (FLastStatus == SEC_E_INCOMPLETE_MESSAGE) {
        return trNeedMore;
    }
    if (FLastStatus == SEC_I_COMPLETE_NEEDED) {
        // Some packages want the token finished before it is sent. The status of this call
        // replaces the earlier one, so the tests below judge the completed token.
        FLastStatus = table.CompleteAuthToken(&FContext, &outDescription);
        CheckStatus(FLastStatus);
    }
    // Cleared after the provider has accepted a first message, because from here on FContext is a
    // context to continue.
    FFirstStep = false;
    if (FLastStatus == SEC_I_CONTINUE_NEEDED) {
        // A client may send a record right behind its first hello (a change_cipher_spec).
        KeepInput(in[1]);
        TakeToken(AData, token);
        return trSendToken;
    }
    KeepPendingToken(token);
    // DecryptData clears FVerified when the peer renegotiates, so the client's certificate is then
    // fetched again instead of keeping the earlier one.
    if (FMutualAuthentication && !FVerified) {
        FetchPeerCertificate();
    }
    FVerified = true;
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        AData.SetPosition(AData.Size() - in[1].cbBuffer);
        return trDoneWithData;
    }
    AData.Clear();
    return trOk;
}

// The context is put under its guard before the status is checked, so it is released if
// CheckStatus raises; a null pointer is ignored by unique_ptr. A failed query ends the handshake
// step with an exception.
void TztTlsServerSspi::FetchPeerCertificate() {
    cryptoapi::PCCERT_CONTEXT remote = nullptr;
    FLastStatus = GetFunctionTable().QueryContextAttributesA(
        &FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    const std::unique_ptr<const cryptoapi::CERT_CONTEXT, TContextFree> remoteGuard(remote);
    CheckStatus(FLastStatus);
    FPeerCertificate = std::make_unique<TztCertificate>(remote);
}

// The server's counterpart for Shutdown: no input, the existing context, and the closing message
// in AOutput.
std::int32_t TztTlsServerSspi::CloseContext(SecBufferDesc& AOutput) {
    std::uint32_t attributes = 0;
    TimeStamp expiry;
    return GetFunctionTable().AcceptSecurityContext(&FCredentials, &FContext, nullptr,
                                                    RequestFlags(), 0, nullptr, &AOutput,
                                                    &attributes, &expiry);
}

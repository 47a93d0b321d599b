#include <ratewell/platform/ztSecurityProvider.h>

#include <ratewell/platform/ztGssProvider.h>
#include <ratewell/platform/ztLastError.h>
#include <ratewell/platform/ztOpenSsl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

using namespace sspi;
using cryptoapi::PCCERT_CONTEXT;
using ztplatform::TSslPtr;

namespace {

// One type byte, two version bytes and a two-byte length: the bytes RecordLength needs before it
// can tell where a record ends.
constexpr std::size_t RecordHeaderSize = 5;
// The longest record body TLS allows: 2^14 plain bytes and 2048 bytes of protection.
constexpr std::size_t MaxRecordBody = 16384 + 2048;
// The most plain bytes one record carries. StreamSizesOf announces it and EncryptMessage refuses
// more, so that one call makes one data record.
constexpr std::uint32_t MaxPlainRecord = 16384;
// Room after a TLS 1.3 record for the key update OpenSSL may put in front of it, when the peer
// asked for one, so the pair still fits the record buffers the caller lays out.
constexpr std::uint32_t KeyUpdateRoom = 32;

// Both kinds of handle draw their number from NextHandle; the tag lets a lookup turn down a handle
// of the other kind before it takes Lock.
constexpr std::uintptr_t CredentialTag = 0x43524544;  // the second word of a credential handle
constexpr std::uintptr_t ContextTag = 0x43545854;     // and of a context handle

// What one acquired credential stands for. It is held by shared_ptr from the handle table and from
// each context made with it, so freeing the handle does not end the connections in use. It must
// not be copied, because the destructor gives back each certificate reference once.
struct TCredential {
    TCredential() = default;
    TCredential(const TCredential&) = delete;
    TCredential& operator=(const TCredential&) = delete;
    // Also cleans up after NewCredential when that stops halfway: the certificates taken so far
    // are already in the list.
    ~TCredential() {
        for (PCCERT_CONTEXT certificate : Certificates) {
            cryptoapi::CertFreeCertificateContext(certificate);
        }
    }

    // The side this credential serves. It selects the OpenSSL method and decides whether
    // InitializeSecurityContextA or AcceptSecurityContext takes the credential.
    bool Inbound = false;
    // The record's dwFlags, kept because some are read long after the acquisition: whether to send
    // the root, whether to stop for a certificate, and whether the caller checks the server
    // itself.
    std::uint32_t Flags = 0;
    TSslPtr<SSL_CTX> Context;
    // The first one is the certificate that gets sent; NewCredential requires a private key of
    // every entry, not just of that one.
    std::vector<PCCERT_CONTEXT> Certificates;  // references of their own
};

// OpenSSL writes what it sends through this sink: kept until it is drained or, while a record
// is made in place (EncryptMessage), straight into the caller's buffers as long as they have
// room; a memory BIO would copy every record once more on the way out.
struct TRecordSink {
    // Bytes in the order OpenSSL wrote them. Once something is in here, later writes are appended
    // here too, even if Window has room, since they would otherwise overtake it.
    std::vector<std::uint8_t> Kept;
    // Shrinks from the front as SinkWrite fills it. It is non-empty only during the SSL_write of
    // EncryptMessage, as it refers to memory of that caller.
    std::span<std::uint8_t> Window;  // the room left in the caller's buffers
};

struct TContext {
    TContext() = default;
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;
    // OpenSSL drops the session of a connection freed without a shutdown; the platform keeps
    // it (a data connection resumes the session of a control connection closed abruptly), so
    // an established context counts as shut down. A fatal alert has dropped it already.
    ~TContext() {
        if (Ssl && Established) {
            // The flag is added to those already set, so a close_notify received before stays
            // recorded.
            SSL_set_shutdown(Ssl.get(), SSL_get_shutdown(Ssl.get()) | SSL_SENT_SHUTDOWN);
        }
    }

    std::shared_ptr<TCredential> Credential;
    TRecordSink Sink;  // Output's bytes, outliving Ssl
    TSslPtr<SSL> Ssl;
    BIO* Input = nullptr;  // both owned by Ssl
    BIO* Output = nullptr;
    std::span<const std::uint8_t> Source;  // the record Input hands to OpenSSL next
    std::string Target;
    bool Established = false;
    bool AskedForCertificate = false;   // the client stopped once for a certificate
    bool RenegotiationPending = false;  // the peer asked; the answer waits in Output
    bool ShutdownRequested = false;
    bool ShutDown = false;
    bool Expired = false;      // the peer's close_notify arrived
    bool KeptSession = false;  // a session of this connection is in the session cache
    // Input a step consumed before it stopped for credentials: the caller hands the same input
    // again, and these bytes must not reach OpenSSL twice.
    std::vector<std::uint8_t> Replay;
};

std::mutex Lock;  // guards the handle tables, the allocations and the availability switches
// Starts at 1, so that no handle given out is all zeros: a context handle with both words 0 means
// "no context yet" to the negotiation calls.
std::uintptr_t NextHandle = 1;
std::unordered_map<std::uintptr_t, std::shared_ptr<TCredential>> Credentials;
std::unordered_map<std::uintptr_t, std::unique_ptr<TContext>> Contexts;
// Keyed by the address the caller received. A shared_ptr<void> remembers how to destroy what it
// was made from, so byte blocks and package lists can share this one table.
std::unordered_map<const void*, std::shared_ptr<void>> Allocations;
// The transparent comparison lets a string_view be looked up without building a string. Names must
// match exactly, case included.
std::set<std::string, std::less<>> HiddenPackages;
bool InterfaceAvailable = true;

// Sessions of finished client handshakes by target name, so that the next context for the
// same target resumes: FTP servers refuse data connections that do not. One cache per thread:
// a component and its connections live on one thread, and components on other threads (the
// parallel sessions of a client) hold sessions of their own with the same server, which a
// data connection of this thread must not resume instead of its control connection's.
//
// A TLS 1.3 ticket is used once, as the protocol asks of clients: vsftpd takes each ticket once
// and refuses a second resumption with it, and an upload, which reads nothing, may end before
// the ticket of its own connection is in. So every ticket a connection gets is kept (the newest
// few), and a connection takes the newest out; the last one left stays, as a TLS 1.2 session
// does, so that there is always one to try. proftpd takes a ticket any number of times but
// sends none on a data connection it only reads from, so there every upload after the first
// resumes with that last ticket. A ticket tried so stays only until a fresh one comes, and the
// first session of a connection that did not resume replaces all kept before it: they are of
// another server on the same host or of a session the server no longer takes, and proftpd
// refuses a data connection that resumes a ticket of an earlier control connection.
struct TKeptSession {
    TSslPtr<SSL_SESSION> Session;
    bool Tried = false;  // offered already as the last one left
};
constexpr std::size_t MaxSessionsPerTarget = 8;
thread_local std::map<std::string, std::deque<TKeptSession>, std::less<>> Sessions;

// The session a new connection to ATarget resumes (none: nullptr), taken out when it is a
// ticket to be used once and others are left. The last ticket goes out as a copy: OpenSSL marks
// the TLS 1.3 session a client resumed not resumable when the handshake ends, and the kept one
// marked so would be dropped here, leaving the next connection nothing to offer.
TSslPtr<SSL_SESSION> TakeSession(const std::string& ATarget) {
    const auto found = Sessions.find(ATarget);
    if (found == Sessions.end()) {
        return nullptr;
    }
    std::deque<TKeptSession>& kept = found->second;
    while (!kept.empty() && SSL_SESSION_is_resumable(kept.back().Session.get()) != 1) {
        kept.pop_back();
    }
    if (kept.empty()) {
        return nullptr;
    }
    SSL_SESSION* newest = kept.back().Session.get();
    if (SSL_SESSION_get_protocol_version(newest) == TLS1_3_VERSION) {
        if (kept.size() == 1) {
            kept.back().Tried = true;
            return TSslPtr<SSL_SESSION>(SSL_SESSION_dup(newest));
        }
        TSslPtr<SSL_SESSION> session = std::move(kept.back().Session);
        kept.pop_back();
        return session;
    }
    SSL_SESSION_up_ref(newest);
    return TSslPtr<SSL_SESSION>(newest);
}

// The slot under which an SSL stores its TContext. The static makes the process register one slot
// on first use, whichever thread comes first.
int ContextIndex() {
    static const int Index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return Index;
}

// The way back from OpenSSL's callbacks to our state. It is null for an SSL that NewContext has
// not yet tied to a context, which is why both callbacks test for it.
TContext* ContextOf(SSL* ASsl) {
    return static_cast<TContext*>(SSL_get_ex_data(ASsl, ContextIndex()));
}

// Returns a share rather than a pointer, so the credential stays alive for the caller even if
// another thread frees the handle meanwhile.
std::shared_ptr<TCredential> FindCredential(const CredHandle* AHandle) {
    if (AHandle == nullptr || AHandle->dwUpper != CredentialTag) {
        return nullptr;
    }
    const std::lock_guard lock(Lock);
    const auto found = Credentials.find(AHandle->dwLower);
    return found != Credentials.end() ? found->second : nullptr;
}

// Returns a bare pointer that is good until DeleteSecurityContext. Lock covers the lookup and not
// the use, so a context must not be used on one thread while another uses or deletes it.
TContext* FindContext(const CtxtHandle* AHandle) {
    if (AHandle == nullptr || AHandle->dwUpper != ContextTag) {
        return nullptr;
    }
    const std::lock_guard lock(Lock);
    const auto found = Contexts.find(AHandle->dwLower);
    return found != Contexts.end() ? found->second.get() : nullptr;
}

// Gives bytes to the caller as provider memory, to be returned through FreeContextBuffer. No bytes
// give a null pointer and no table entry, which FreeContextBuffer accepts as well.
std::uint8_t* Allocate(std::vector<std::uint8_t> ABytes) {
    if (ABytes.empty()) {
        return nullptr;
    }
    auto block = std::make_shared<std::vector<std::uint8_t>>(std::move(ABytes));
    // Moving the vector into the shared block keeps its storage, and moving the shared_ptr into
    // the table does not touch it either, so this address holds until the entry is erased.
    std::uint8_t* data = block->data();
    const std::lock_guard lock(Lock);
    Allocations.emplace(data, std::move(block));
    return data;
}

SECURITY_STATUS Fail(SECURITY_STATUS AStatus, std::string ADetail) {
    ztplatform::SetStatusDetail(AStatus, std::move(ADetail));
    return AStatus;
}

// The first buffer whose type equals AType exactly. A missing descriptor counts as one without
// such a buffer, so callers may pass optional descriptors straight on.
SecBuffer* FindBuffer(SecBufferDesc* ADescription, std::uint32_t AType) {
    if (ADescription == nullptr) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < ADescription->cBuffers; ++i) {
        if (ADescription->pBuffers[i].BufferType == AType) {
            return &ADescription->pBuffers[i];
        }
    }
    return nullptr;
}

// Takes all that is pending and leaves the BIO empty. The vector is sized from BIO_ctrl_pending,
// which for the sink counts the bytes in Kept.
std::vector<std::uint8_t> Drain(BIO* ABio) {
    std::vector<std::uint8_t> bytes(BIO_ctrl_pending(ABio));
    if (!bytes.empty()) {
        const int read = BIO_read(ABio, bytes.data(), static_cast<int>(bytes.size()));
        bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    return bytes;
}

// The length of the record at the start of AData with its header, when the header is whole;
// a header that is no TLS record (or announces more than TLS allows) counts as whole, so that
// OpenSSL sees it and reports what is wrong.
std::size_t RecordLength(std::span<const std::uint8_t> AData, bool& AValidHeader) {
    AValidHeader = false;
    // With less than a header the answer is the header's size, so that the difference to the bytes
    // at hand tells how many to fetch next: with 2 bytes present, 3 are missing.
    if (AData.size() < RecordHeaderSize) {
        return RecordHeaderSize;
    }
    // The length is big-endian: the header 17 03 03 01 2C (hex) announces 0x012C = 300 body bytes,
    // which makes a record of 305.
    const std::size_t body = (static_cast<std::size_t>(AData[3]) << 8) | AData[4];
    const bool knownType = AData[0] >= 20 && AData[0] <= 23;
    // The first version byte is 3 in TLS 1.0 to 1.3 alike, so the second one is not tested.
    AValidHeader = knownType && AData[1] == 3 && body <= MaxRecordBody;
    return AValidHeader ? RecordHeaderSize + body : RecordHeaderSize;
}

// Lets the cause be taken from the error queue first and reported later, after other calls that
// might disturb the queue, as Step does while it fetches the alert.
struct TFailure {
    SECURITY_STATUS Status;
    std::string Detail;
};

// Maps an alert the peer sent to the status a caller of SSPI expects. Alerts that are not listed
// end up as an illegal message.
SECURITY_STATUS StatusOfAlert(int AAlert) {
    switch (AAlert) {
        case SSL_AD_HANDSHAKE_FAILURE:
        case SSL_AD_PROTOCOL_VERSION:
        case SSL_AD_INSUFFICIENT_SECURITY:
            return SEC_E_ALGORITHM_MISMATCH;
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_CERTIFICATE_REQUIRED:
            return SEC_E_CERT_UNKNOWN;
        case SSL_AD_CERTIFICATE_EXPIRED:
            return SEC_E_CERT_EXPIRED;
        case SSL_AD_UNKNOWN_CA:
            return SEC_E_UNTRUSTED_ROOT;
        case SSL_AD_BAD_RECORD_MAC:
        case SSL_AD_DECRYPT_ERROR:
            return SEC_E_DECRYPT_FAILURE;
        default:
            return SEC_E_ILLEGAL_MESSAGE;
    }
}

// The status of a failed OpenSSL call, from the oldest entry of the error queue (the cause),
// and OpenSSL's words for it; the queue is emptied.
TFailure TakeFailure(int ASslError) {
    // Peeked before the reason is taken, because TakeOpenSslReason empties the queue and returns
    // only text, while the mapping below needs the code.
    const unsigned long error = ERR_peek_error();
    std::string reason = ztplatform::TakeOpenSslReason();
    // An empty queue leaves nothing but the number from SSL_get_error to report.
    if (error == 0) {
        return {SEC_E_INTERNAL_ERROR, "OpenSSL: error " + std::to_string(ASslError)};
    }
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    // Only reasons of the SSL library are mapped. An error of another library keeps the
    // internal-error status, but its text still reaches the caller.
    if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
        const int code = ERR_GET_REASON(error);
        // OpenSSL reports a received fatal alert as its number plus this offset of 1000: reason
        // 1040 is alert 40, handshake failure, and becomes an algorithm mismatch.
        if (code >= SSL_AD_REASON_OFFSET && code < SSL_AD_REASON_OFFSET + 256) {
            status = StatusOfAlert(code - SSL_AD_REASON_OFFSET);
        } else {
            switch (code) {
                case SSL_R_UNSUPPORTED_PROTOCOL:
                case SSL_R_NO_PROTOCOLS_AVAILABLE:
                case SSL_R_NO_SHARED_CIPHER:
                case SSL_R_NO_CIPHERS_AVAILABLE:
                case SSL_R_VERSION_TOO_LOW:
                case SSL_R_VERSION_TOO_HIGH:
                case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
                case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
                case SSL_R_WRONG_SSL_VERSION:
                    status = SEC_E_ALGORITHM_MISMATCH;
                    break;
                case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
                    status = SEC_E_DECRYPT_FAILURE;
                    break;
                case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
                    status = SEC_E_CERT_UNKNOWN;
                    break;
                default:
                    status = SEC_E_ILLEGAL_MESSAGE;
                    break;
            }
        }
    }
    return {status, "OpenSSL: " + reason};
}

SECURITY_STATUS Fail(const TFailure& AFailure) {
    return Fail(AFailure.Status, AFailure.Detail);
}

// The chain a certificate is sent with; the self-signed root only when asked for.
TSslPtr<STACK_OF(X509)> SentChain(PCCERT_CONTEXT ACertificate, bool ASendRoot) {
    // The stack owns what it holds: each certificate goes in with a new reference, and the
    // handle's deleter frees the certificates along with the stack.
    TSslPtr<STACK_OF(X509)> chain(sk_X509_new_null());
    for (X509* extra : ztplatform::CertStoreX509(ACertificate->hCertStore)) {
        // A certificate that counts as its own issuer is a root; intermediates fail this test and
        // are sent in any case.
        if (ASendRoot || X509_check_issued(extra, extra) != X509_V_OK) {
            sk_X509_push(chain.get(), ztplatform::ShareX509(extra).release());
        }
    }
    return chain;
}

// Every server credential gets its own OpenSSL context; they share the keys that protect
// session tickets, so that a client resumes with any server context of this process, as with
// the platform's process-wide server cache.
void ShareTicketKeys(SSL_CTX* AContext) {
    static std::mutex KeyLock;
    static std::vector<unsigned char> Keys;
    const std::lock_guard lock(KeyLock);
    // The first server credential donates the keys OpenSSL generated for it, and each later one
    // has its own overwritten with them. A call without a buffer asks for the length.
    if (Keys.empty()) {
        const long length = SSL_CTX_get_tlsext_ticket_keys(AContext, nullptr, 0);
        Keys.resize(static_cast<std::size_t>(std::max(0L, length)));
        SSL_CTX_get_tlsext_ticket_keys(AContext, Keys.data(), static_cast<long>(Keys.size()));
    } else {
        SSL_CTX_set_tlsext_ticket_keys(AContext, Keys.data(), static_cast<long>(Keys.size()));
    }
}

// The client's answer when the server asks for a certificate: the credential's certificate,
// or, when the credential forbids a default, one stop (WANT_X509_LOOKUP, reported as
// SEC_I_INCOMPLETE_CREDENTIALS) so that the caller can supply one; after that stop the client
// goes on without a certificate.
int ClientCertificate(SSL* ASsl, void*) {
    TContext* context = ContextOf(ASsl);
    // The return values steer the handshake: 1 goes on, with or without a certificate set, 0 fails
    // it and a negative value suspends it.
    if (context == nullptr || !context->Credential) {
        return 1;
    }
    const TCredential& credential = *context->Credential;
    if (!credential.Certificates.empty()) {
        PCCERT_CONTEXT certificate = credential.Certificates.front();
        const TSslPtr<STACK_OF(X509)> chain =
            SentChain(certificate, (credential.Flags & SCH_SEND_ROOT_CERT) != 0);
        // OpenSSL takes references of its own, so the chain may be freed on return. The final 1
        // allows a certificate set earlier to be replaced, as when the server asks again in a
        // renegotiation.
        const int used =
            SSL_use_cert_and_key(ASsl, ztplatform::CertX509(certificate),
                                 ztplatform::CertPrivateKey(certificate), chain.get(), 1);
        return used == 1 ? 1 : 0;
    }
    if ((credential.Flags & SCH_CRED_NO_DEFAULT_CREDS) != 0 && !context->AskedForCertificate) {
        // Set before the stop, so that the repeated call passes this test. If the caller has
        // supplied a certificate by then, the branch above finds it through the exchanged
        // credential.
        context->AskedForCertificate = true;
        return -1;
    }
    return 1;
}

int KeepSession(SSL* ASsl, SSL_SESSION* ASession) {
    TContext* context = ContextOf(ASsl);
    if (context == nullptr || context->Target.empty()) {
        return 0;
    }
    std::deque<TKeptSession>& kept = Sessions[context->Target];
    if (!context->KeptSession && SSL_session_reused(ASsl) != 1) {
        kept.clear();
    }
    context->KeptSession = true;
    std::erase_if(kept, [](const TKeptSession& AKept) { return AKept.Tried; });
    kept.push_back({TSslPtr<SSL_SESSION>(ASession)});
    if (kept.size() > MaxSessionsPerTarget) {
        kept.pop_front();
    }
    return 1;  // the cache holds the reference OpenSSL handed over
}

// Ties an OpenSSL version number to its protocol bits for either side; SetProtocols reads it one
// way and ProtocolBit the other.
struct TVersionBit {
    int Version;
    std::uint32_t Client;
    std::uint32_t Server;
};
// Must stay in ascending order: SetProtocols takes the first match as the lowest version and the
// last as the highest, and its Off table goes by the same positions.
constexpr std::array<TVersionBit, 4> VersionBits = {{
    {TLS1_VERSION, SP_PROT_TLS1_CLIENT, SP_PROT_TLS1_SERVER},
    {TLS1_1_VERSION, SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_1_SERVER},
    {TLS1_2_VERSION, SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_2_SERVER},
    {TLS1_3_VERSION, SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_3_SERVER},
}};

// Limits the context to the enabled protocols: the lowest to the highest, with the ones in
// between that are not enabled switched off. False when none of them is available here.
bool SetProtocols(SSL_CTX* AContext, std::uint32_t AMask, bool AInbound) {
    // No choice by the caller means TLS 1.2 and 1.3; the older versions have to be asked for by
    // their bits.
    if (AMask == 0) {
        AMask = AInbound ? SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER
                         : SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    }
    int lowest = 0;
    int highest = 0;
    for (const TVersionBit& bit : VersionBits) {
        if ((AMask & (AInbound ? bit.Server : bit.Client)) != 0) {
            lowest = lowest == 0 ? bit.Version : lowest;
            highest = bit.Version;
        }
    }
    // Zero here means that no bit of this side matched, for instance when the mask names just
    // protocols outside the table or only bits of the opposite side.
    if (lowest == 0) {
        return false;
    }
    SSL_CTX_set_min_proto_version(AContext, lowest);
    SSL_CTX_set_max_proto_version(AContext, highest);
    // Parallel to VersionBits, entry by entry.
    constexpr std::array<std::uint64_t, 4> Off = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1,
                                                  SSL_OP_NO_TLSv1_2, SSL_OP_NO_TLSv1_3};
    for (std::size_t i = 0; i < VersionBits.size(); ++i) {
        const TVersionBit& bit = VersionBits[i];
        // OpenSSL takes a range, so gaps must be closed one by one. With TLS 1.0 and 1.3 enabled
        // the range is 1.0 to 1.3, and 1.1 and 1.2 are switched off here; the two ends need no
        // option.
        if (bit.Version > lowest && bit.Version < highest &&
            (AMask & (AInbound ? bit.Server : bit.Client)) == 0) {
            SSL_CTX_set_options(AContext, Off[i]);
        }
    }
    return true;
}

// Builds the credential in a local variable and hands it over in the last step, so each early
// return releases what was made and leaves ACredential as it was.
SECURITY_STATUS NewCredential(bool AInbound, const SCHANNEL_CRED* ARecord,
                              std::shared_ptr<TCredential>& ACredential) {
    // Stands in when the caller passes no record, so that the rest of the function need not tell
    // the two cases apart.
    const SCHANNEL_CRED empty;
    const SCHANNEL_CRED& record = ARecord != nullptr ? *ARecord : empty;
    if (ARecord != nullptr && record.dwVersion != SCHANNEL_CRED_VERSION) {
        return Fail(SEC_E_UNKNOWN_CREDENTIALS, "the credential record is not of version 4");
    }
    auto credential = std::make_shared<TCredential>();
    credential->Inbound = AInbound;
    credential->Flags = record.dwFlags;
    for (std::uint32_t i = 0; i < record.cCreds; ++i) {
        PCCERT_CONTEXT certificate = cryptoapi::CertDuplicateCertificateContext(record.paCred[i]);
        if (certificate == nullptr) {
            return Fail(SEC_E_UNKNOWN_CREDENTIALS, "a certificate of the record is not valid");
        }
        // Stored before the key is looked at: from here on the credential's destructor gives the
        // reference back, also when the next test fails.
        credential->Certificates.push_back(certificate);
        if (ztplatform::CertPrivateKey(certificate) == nullptr) {
            return Fail(SEC_E_NO_CREDENTIALS, "the certificate has no private key");
        }
    }
    // A client may come without one; ClientCertificate deals with that if a server asks.
    if (AInbound && credential->Certificates.empty()) {
        return Fail(SEC_E_NO_CREDENTIALS, "a server needs a certificate with its private key");
    }
    credential->Context.reset(SSL_CTX_new(AInbound ? TLS_server_method() : TLS_client_method()));
    SSL_CTX* context = credential->Context.get();
    if (context == nullptr) {
        return Fail(TakeFailure(0));
    }
    if (!SetProtocols(context, record.grbitEnabledProtocols, AInbound)) {
        return Fail(SEC_E_ALGORITHM_MISMATCH,
                    "none of the enabled protocols is offered (SSL 2.0 and 3.0 are not)");
    }
    // Without the second option OpenSSL would put an empty record before the data of CBC suites
    // under TLS 1.0, for which StreamSizesOf counts no room.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // OpenSSL's own verdict on the chain is not to end the handshake. On the client the check
    // follows in Step through ValidateServer, unless the caller has claimed it by flag; a server
    // that wants a client certificate changes this setting on its SSL.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if ((record.dwFlags & SCH_USE_STRONG_CRYPTO) != 0) {
        // The level is raised to 2 at least and a higher system setting is kept. The cipher list
        // governs TLS 1.2 and below, since OpenSSL configures the TLS 1.3 suites separately.
        SSL_CTX_set_security_level(context, std::max(2, SSL_CTX_get_security_level(context)));
        SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20");
    }
    // A server's certificate is the same for each connection and goes into the SSL_CTX now. A
    // client's is chosen during the handshake, as its credential may still be exchanged.
    if (AInbound) {
        PCCERT_CONTEXT certificate = credential->Certificates.front();
        const TSslPtr<STACK_OF(X509)> chain =
            SentChain(certificate, (record.dwFlags & SCH_SEND_ROOT_CERT) != 0);
        if (SSL_CTX_use_cert_and_key(context, ztplatform::CertX509(certificate),
                                     ztplatform::CertPrivateKey(certificate), chain.get(),
                                     1) != 1) {
            return Fail(TakeFailure(0));
        }
        // OpenSSL resumes a session only under the same session id context. One fixed value for
        // all server contexts is therefore needed besides the shared ticket keys. The length
        // leaves out the terminating zero.
        static constexpr unsigned char SessionContext[] = "ratewell";
        SSL_CTX_set_session_id_context(context, SessionContext, sizeof SessionContext - 1);
        ShareTicketKeys(context);
    } else {
        // OpenSSL is to report new sessions but not store them itself: lookup by target, the limit
        // and the single use of tickets are handled by Sessions, and a second store would go
        // unused.
        SSL_CTX_set_session_cache_mode(context,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context, KeepSession);
        SSL_CTX_set_cert_cb(context, ClientCertificate, nullptr);
    }
    ERR_clear_error();
    ACredential = std::move(credential);
    return SEC_E_OK;
}

int SinkWrite(BIO* ABio, const char* ABuffer, int ALength) {
    auto* sink = static_cast<TRecordSink*>(BIO_get_data(ABio));
    BIO_clear_retry_flags(ABio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(ABuffer);
    auto count = static_cast<std::size_t>(std::max(ALength, 0));
    // Straight into the caller's buffers only while nothing is kept, or these bytes would end up
    // ahead of older ones. With 100 bytes of room, a write of 120 puts 100 there and the last 20
    // into Kept.
    if (sink->Kept.empty() && !sink->Window.empty()) {
        const std::size_t direct = std::min(count, sink->Window.size());
        std::memcpy(sink->Window.data(), bytes, direct);
        // The next write continues where this one ended, and EncryptMessage later works out from
        // the remaining size how much was written directly.
        sink->Window = sink->Window.subspan(direct);
        bytes += direct;
        count -= direct;
    }
    sink->Kept.insert(sink->Kept.end(), bytes, bytes + count);
    // Everything is taken in one go, so OpenSSL never has to wait for the output. Step can thus
    // treat wanting to read as the one harmless reason for an unfinished handshake.
    return std::max(ALength, 0);
}

int SinkRead(BIO* ABio, char* ABuffer, int ALength) {
    auto* sink = static_cast<TRecordSink*>(BIO_get_data(ABio));
    BIO_clear_retry_flags(ABio);
    // An empty sink reports "try again" instead of an end of stream.
    if (sink->Kept.empty()) {
        BIO_set_retry_read(ABio);
        return -1;
    }
    const std::size_t count = std::min(sink->Kept.size(), static_cast<std::size_t>(ALength));
    std::memcpy(ABuffer, sink->Kept.data(), count);
    sink->Kept.erase(sink->Kept.begin(), sink->Kept.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<int>(count);
}

// BIO_ctrl_pending arrives here and learns of the kept bytes only; what went into Window is not
// included. The flush must report success, because OpenSSL flushes its output after a flight and
// would take a refusal as a blocked write.
long SinkControl(BIO* ABio, int ACommand, long, void*) {
    auto* sink = static_cast<TRecordSink*>(BIO_get_data(ABio));
    switch (ACommand) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(sink->Kept.size());
        case BIO_CTRL_RESET:
            sink->Kept.clear();
            return 1;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

// A BIO of AMethod over AData, ready for use.
BIO* NewBio(const BIO_METHOD* AMethod, void* AData) {
    // The BIO points to AData without owning it, so AData must outlive it. Unless it is marked as
    // initialized, OpenSSL refuses to read or write through it.
    BIO* bio = BIO_new(AMethod);
    if (bio != nullptr) {
        BIO_set_data(bio, AData);
        BIO_set_init(bio, 1);
    }
    return bio;
}

BIO* NewSinkBio(TRecordSink& ASink) {
    // The method table is built on first use and serves the sinks of all contexts; what differs
    // between them is the data pointer.
    static BIO_METHOD* const Method = [] {
        BIO_METHOD* method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record sink");
        BIO_meth_set_write(method, SinkWrite);
        BIO_meth_set_read(method, SinkRead);
        BIO_meth_set_ctrl(method, SinkControl);
        return method;
    }();
    return NewBio(Method, &ASink);
}

// OpenSSL reads each record straight from the caller's buffer through this source: a memory
// BIO would copy every byte once more on the way in.
int SourceRead(BIO* ABio, char* ABuffer, int ALength) {
    auto* source = static_cast<std::span<const std::uint8_t>*>(BIO_get_data(ABio));
    BIO_clear_retry_flags(ABio);
    // "Try again" makes the SSL call end with SSL_ERROR_WANT_READ, which Step and DecryptMessage
    // take as "the next record is needed". An end of stream would look like a broken connection.
    if (source->empty()) {
        BIO_set_retry_read(ABio);
        return -1;
    }
    // OpenSSL may fetch one record in several reads, such as header first and body next; the front
    // of the span moves on each time.
    const std::size_t count = std::min(source->size(), static_cast<std::size_t>(ALength));
    std::memcpy(ABuffer, source->data(), count);
    *source = source->subspan(count);
    return static_cast<int>(count);
}

long SourceControl(BIO* ABio, int ACommand, long, void*) {
    auto* source = static_cast<std::span<const std::uint8_t>*>(BIO_get_data(ABio));
    switch (ACommand) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(source->size());
        case BIO_CTRL_RESET:
            *source = {};
            return 1;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

BIO* NewSourceBio(std::span<const std::uint8_t>& ASource) {
    // No write function is set, since OpenSSL sends through Output alone.
    static BIO_METHOD* const Method = [] {
        BIO_METHOD* method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record source");
        BIO_meth_set_read(method, SourceRead);
        BIO_meth_set_ctrl(method, SourceControl);
        return method;
    }();
    return NewBio(Method, &ASource);
}

// The server name extension of TLS carries host names and not addresses, so NewContext leaves it
// out for both address families. The parsed bytes are not used; 16 is the size of an IPv6 address.
bool IsAddress(const std::string& AText) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, AText.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, AText.c_str(), buffer) == 1;
}

// Sets up an SSL with its BIOs, enters it into the table and fills in the caller's handle.
// AContext receives the bare pointer for the step that follows; it stays good after the move into
// the table, because only the unique_ptr moves.
SECURITY_STATUS NewContext(const std::shared_ptr<TCredential>& ACredential, const char* ATargetName,
                           CtxtHandle* ANewContext, TContext*& AContext) {
    auto context = std::make_unique<TContext>();
    context->Credential = ACredential;
    context->Ssl.reset(SSL_new(ACredential->Context.get()));
    context->Input = NewSourceBio(context->Source);
    context->Output = NewSinkBio(context->Sink);
    if (!context->Ssl || context->Input == nullptr || context->Output == nullptr) {
        // Up to SSL_set_bio nobody else owns the BIOs, so they are freed by hand here. BIO_free
        // accepts a null pointer, which covers the one that could not be made.
        BIO_free(context->Input);
        BIO_free(context->Output);
        return Fail(SEC_E_INSUFFICIENT_MEMORY, "OpenSSL: " + ztplatform::TakeOpenSslReason());
    }
    SSL* ssl = context->Ssl.get();
    // Passes both BIOs to the SSL; from now on they must not be freed separately.
    SSL_set_bio(ssl, context->Input, context->Output);
    // Has to precede the handshake, whose callbacks look the context up through this slot.
    SSL_set_ex_data(ssl, ContextIndex(), context.get());
    if (ACredential->Inbound) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        context->Target = ATargetName != nullptr ? ATargetName : "";
        if (!context->Target.empty() && !IsAddress(context->Target)) {
            SSL_set_tlsext_host_name(ssl, context->Target.c_str());
        }
        // This must come before the ClientHello is written, since that is where resumption is
        // offered. An unnamed target finds nothing, as KeepSession stores no session without a
        // name.
        if (const TSslPtr<SSL_SESSION> session = TakeSession(context->Target)) {
            SSL_set_session(ssl, session.get());  // holds a reference of its own
        }
    }
    ERR_clear_error();
    AContext = context.get();
    const std::lock_guard lock(Lock);
    const std::uintptr_t id = NextHandle++;
    Contexts.emplace(id, std::move(context));
    *ANewContext = CtxtHandle{id, ContextTag};
    return SEC_E_OK;
}

// Hands a token to the caller: in provider memory when it asked for that, else in its buffer.
SECURITY_STATUS PutToken(SecBufferDesc* AOutput, std::vector<std::uint8_t> AToken, bool AAllocate) {
    SecBuffer* token = FindBuffer(AOutput, SECBUFFER_TOKEN);
    if (token == nullptr) {
        // Having nothing to deliver is no error when there is no place for it; losing a token
        // would be.
        return AToken.empty() ? SEC_E_OK
                              : Fail(SEC_E_INVALID_TOKEN, "there is no buffer for the token");
    }
    if (AAllocate) {
        // The size is read before the move, which leaves AToken empty.
        token->cbBuffer = static_cast<std::uint32_t>(AToken.size());
        token->pvBuffer = Allocate(std::move(AToken));
        return SEC_E_OK;
    }
    // On entry cbBuffer is the room the caller offers, on return the length of the token. A token
    // that does not fit is not written in part.
    if (token->pvBuffer == nullptr || token->cbBuffer < AToken.size()) {
        return Fail(SEC_E_BUFFER_TOO_SMALL, "the token buffer is too small");
    }
    std::copy(AToken.begin(), AToken.end(), token->pvBuffer);
    token->cbBuffer = static_cast<std::uint32_t>(AToken.size());
    return SEC_E_OK;
}

// Reports the unconsumed input in the second input buffer: EXTRA with the bytes left, MISSING
// with the bytes a short record still lacks, or nothing.
void ReportRest(SecBufferDesc* AInput, std::span<std::uint8_t> AData, std::size_t AUsed,
                bool AComplete) {
    // The second buffer is overwritten whatever its type was. A caller who passes fewer than two
    // learns nothing about leftover input.
    if (AInput == nullptr || AInput->cBuffers < 2) {
        return;
    }
    SecBuffer& second = AInput->pBuffers[1];
    const std::size_t rest = AData.size() - AUsed;
    if (rest == 0) {
        second = SecBuffer{};
        return;
    }
    bool valid = false;
    const std::size_t length = RecordLength(AData.subspan(AUsed), valid);
    // MISSING is reported only if this call could use nothing: 100 bytes of a 305-byte record give
    // MISSING with 205. If a record was consumed before the short one, the tail is returned as
    // EXTRA, and the caller puts the next bytes behind it.
    if (!AComplete && AUsed == 0 && length > rest) {
        second.BufferType = SECBUFFER_MISSING;
        second.cbBuffer = static_cast<std::uint32_t>(length - rest);
        second.pvBuffer = nullptr;
        return;
    }
    second.BufferType = SECBUFFER_EXTRA;
    second.cbBuffer = static_cast<std::uint32_t>(rest);
    // Points into the caller's own input; nothing is copied.
    second.pvBuffer = AData.data() + AUsed;
}

// Checks the server as the platform does when the caller has not taken the check over.
SECURITY_STATUS ValidateServer(TContext& AContext) {
    X509* peer = SSL_get0_peer_certificate(AContext.Ssl.get());
    std::vector<X509*> others;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(AContext.Ssl.get())) {
        // On the client side OpenSSL's chain starts with the server's own certificate, already at
        // hand as peer, so the others begin at 1.
        for (int i = 1; i < sk_X509_num(chain); ++i) {
            others.push_back(sk_X509_value(chain, i));
        }
    }
    PCCERT_CONTEXT certificate = ztplatform::CertFromX509(peer, others);
    if (certificate == nullptr) {
        return Fail(SEC_E_CERT_UNKNOWN, "the server sent no certificate");
    }
    cryptoapi::PCCERT_CHAIN_CONTEXT chain = nullptr;
    cryptoapi::CERT_CHAIN_POLICY_STATUS status;
    cryptoapi::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    for (const char c : AContext.Target) {
        // Each byte becomes one UTF-16 unit. The step through unsigned char keeps bytes from 0x80
        // up from being sign-extended into other characters.
        ssl.pwszServerName.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    cryptoapi::CERT_CHAIN_POLICY_PARA policy;
    policy.pvExtraPolicyPara = &ssl;
    if (cryptoapi::CertGetCertificateChain(certificate, nullptr, certificate->hCertStore, {}, 0,
                                           &chain)) {
        cryptoapi::CertVerifyCertificateChainPolicy(cryptoapi::CERT_CHAIN_POLICY_SSL, chain, policy,
                                                    status);
        cryptoapi::CertFreeCertificateChain(chain);
    }
    cryptoapi::CertFreeCertificateContext(certificate);
    // Expiry and a wrong name have statuses of their own. Any other policy error is reported as an
    // untrusted root, with the text still telling the actual cause.
    switch (status.dwError) {
        case 0:
            return SEC_E_OK;
        case cryptoapi::CERT_E_EXPIRED:
            return Fail(SEC_E_CERT_EXPIRED, cryptoapi::CryptStatusText(status.dwError));
        case cryptoapi::CERT_E_CN_NO_MATCH:
            return Fail(SEC_E_WRONG_PRINCIPAL, cryptoapi::CryptStatusText(status.dwError));
        default:
            return Fail(SEC_E_UNTRUSTED_ROOT, cryptoapi::CryptStatusText(status.dwError));
    }
}

// One negotiation step of either side. Whole records are fed to OpenSSL one at a time until it
// has a flight to send, stops for a certificate, or finishes; the rest of the input is reported
// back (EXTRA, MISSING) rather than swallowed, since after the last flight it is protected data.
SECURITY_STATUS Step(TContext& AContext, SecBufferDesc* AInput, SecBufferDesc* AOutput,
                     std::uint32_t* AAttributes, bool AAllocate, std::uint32_t AExtendedError) {
    SSL* ssl = AContext.Ssl.get();
    ERR_clear_error();
    // Runs once per context, as ShutDown is set first; later calls end in the branch for nothing
    // to negotiate. SSL_shutdown writes the close_notify to Output, and that is what the caller
    // receives as token. Before the handshake has finished there is none to send and the token is
    // empty.
    if (AContext.ShutdownRequested && !AContext.ShutDown) {
        AContext.ShutDown = true;
        if (AContext.Established) {
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        return PutToken(AOutput, Drain(AContext.Output), AAllocate);
    }
    SecBuffer* tokenIn = FindBuffer(AInput, SECBUFFER_TOKEN);
    std::span<std::uint8_t> data;
    // The first call of a client usually has no input; data then stays empty and the handshake
    // below starts from nothing.
    if (tokenIn != nullptr && tokenIn->pvBuffer != nullptr) {
        data = std::span(tokenIn->pvBuffer, tokenIn->cbBuffer);
    }
    // The last condition lets an established connection back in when OpenSSL is in the middle of a
    // handshake again, after a renegotiation was reported or begun.
    if (AContext.ShutDown || AContext.Expired ||
        (AContext.Established && !AContext.RenegotiationPending && SSL_in_init(ssl) == 0)) {
        // Nothing to negotiate: whatever came is protected data for the record operations.
        ReportRest(AInput, data, 0, true);
        return SEC_E_OK;
    }
    // This step drains Output and thereby delivers the waiting answer, so DecryptMessage may stop
    // reporting the renegotiation.
    AContext.RenegotiationPending = false;

    std::size_t skipped = 0;
    // Skips only if the input really begins with the very bytes consumed before. If 900 bytes were
    // used up before the stop and the same 900 come again, fresh is empty; a caller that passes
    // different input gets all of it processed.
    if (!AContext.Replay.empty() && data.size() >= AContext.Replay.size() &&
        std::equal(AContext.Replay.begin(), AContext.Replay.end(), data.begin())) {
        skipped = AContext.Replay.size();
    }
    AContext.Replay.clear();
    const std::span<std::uint8_t> fresh = data.subspan(skipped);

    std::size_t used = 0;
    // Called before any input is fed: a client writes its ClientHello here, and a handshake that
    // stopped for a certificate continues from where it was. If OpenSSL needs the peer's bytes
    // first, it says so and the loop supplies them.
    int result = SSL_do_handshake(ssl);
    while (result != 1) {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_X509_LOOKUP) {
            // Counts from the start of data, so bytes that were already skipped in this call are
            // remembered again along with the newly used ones.
            AContext.Replay.assign(data.begin(),
                                   data.begin() + static_cast<std::ptrdiff_t>(skipped + used));
            return SEC_I_INCOMPLETE_CREDENTIALS;
        }
        if (error != SSL_ERROR_WANT_READ) {
            // Taken before the alert is fetched, so that the cause is secured first.
            const TFailure failure = TakeFailure(error);
            std::vector<std::uint8_t> alert = Drain(AContext.Output);
            // The alert for the peer is handed out only if the caller asked for extended errors.
            // The attribute then tells it that there is a token to send although the status is a
            // failure.
            if (!alert.empty() && AExtendedError != 0 &&
                PutToken(AOutput, std::move(alert), AAllocate) == SEC_E_OK && AAttributes) {
                *AAttributes |= AExtendedError;
            }
            return Fail(failure);
        }
        if (BIO_ctrl_pending(AContext.Output) > 0) {
            break;  // a flight to send before the peer says more
        }
        bool valid = false;
        const std::size_t length = RecordLength(fresh.subspan(used), valid);
        // A partial record is not fed. Nothing of it is counted as used, so ReportRest returns it
        // to the caller.
        if (fresh.size() - used < length) {
            break;
        }
        // Exactly one record is visible to OpenSSL, which keeps it from reading ahead into
        // protected data behind the last flight.
        AContext.Source = fresh.subspan(used, length);
        used += length;
        result = SSL_do_handshake(ssl);
        AContext.Source = {};
        // Of a header that is no TLS record just its five bytes were fed. OpenSSL normally rejects
        // them, which the next round of the loop reports; if it asks for more instead, there is no
        // known length to go by and the step ends here.
        if (!valid && result != 1 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return Fail(SEC_E_ILLEGAL_MESSAGE, "OpenSSL: the peer sent no TLS record");
        }
    }
    const bool complete = result == 1;
    // Done before the status is settled, so the leftover input is reported even if the server
    // check or the token's delivery fails.
    ReportRest(AInput, data, skipped + used, complete);
    std::vector<std::uint8_t> token = Drain(AContext.Output);
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    if (complete) {
        // Set ahead of the check, so the caller can still query the certificate that the check
        // turned down. In that case the drained token is not handed over and the client's last
        // flight is not sent.
        AContext.Established = true;
        status = SEC_E_OK;
        if (!AContext.Credential->Inbound &&
            (AContext.Credential->Flags & SCH_CRED_MANUAL_CRED_VALIDATION) == 0) {
            const SECURITY_STATUS checked = ValidateServer(AContext);
            if (checked != SEC_E_OK) {
                return checked;
            }
        }
    } else if (token.empty() && used == 0) {
        // Incomplete means that this call neither used a new record nor produced output. If a
        // record was used but the peer's flight is not finished, the status stays "continue" with
        // an empty token.
        status = SEC_E_INCOMPLETE_MESSAGE;
    }
    const SECURITY_STATUS put = PutToken(AOutput, std::move(token), AAllocate);
    return put != SEC_E_OK ? put : status;
}

std::uint32_t TagLength(const SSL_CIPHER* ACipher) {
    const std::string name = SSL_CIPHER_standard_name(ACipher);
    // The CCM_8 suites shorten the authentication tag to 8 bytes; the other AEAD suites of TLS use
    // 16.
    return name.find("CCM_8") != std::string::npos ? 8 : 16;
}

// Works out how much room around the plain bytes the largest record needs. EncryptMessage lets the
// record run across the three buffers, so what counts is the sum and not where the header or
// trailer of the record really lies.
SecPkgContext_StreamSizes StreamSizesOf(SSL* ASsl) {
    SecPkgContext_StreamSizes sizes;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ASsl);
    const EVP_CIPHER* evp =
        cipher != nullptr ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher)) : nullptr;
    // OpenSSL gives block size 1 for GCM and other stream-like modes and 16 for AES in CBC mode.
    // If the cipher is unknown, 16 is assumed to stay on the large side.
    const std::uint32_t block =
        evp != nullptr ? static_cast<std::uint32_t>(EVP_CIPHER_get_block_size(evp)) : 16;
    sizes.cbHeader = RecordHeaderSize;
    if (SSL_version(ASsl) == TLS1_3_VERSION) {
        // One byte for the inner content type, the tag and the reserve: with a 16-byte tag that
        // makes 1 + 16 + 32 = 49.
        sizes.cbTrailer = 1 + TagLength(cipher) + KeyUpdateRoom;
    } else if (cipher != nullptr && SSL_CIPHER_is_aead(cipher) == 1) {
        const bool chacha = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
        // Under TLS 1.2 a GCM suite gets a header of 5 + 8 = 13 and a trailer of 16. ChaCha20
        // derives its nonce without sending it and stays at 5.
        sizes.cbHeader += chacha ? 0 : 8;  // the explicit nonce
        sizes.cbTrailer = TagLength(cipher);
    } else {
        const EVP_MD* digest =
            cipher != nullptr ? EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher)) : nullptr;
        // An unknown digest is counted with 64 bytes, the size of SHA-512. AES-128-CBC with SHA-1
        // under TLS 1.2 gives a header of 5 + 16 = 21 and a trailer of 20 + 16 = 36.
        const std::uint32_t mac =
            digest != nullptr ? static_cast<std::uint32_t>(EVP_MD_get_size(digest)) : 64;
        // TLS 1.0 continues the chain from the previous record and sends no IV.
        sizes.cbHeader += SSL_version(ASsl) >= TLS1_1_VERSION ? block : 0;  // the explicit IV
        sizes.cbTrailer = mac + block;  // the MAC and at most one block of padding
    }
    sizes.cbMaximumMessage = MaxPlainRecord;
    sizes.cBuffers = 4;
    sizes.cbBlockSize = block;
    return sizes;
}

std::uint32_t ProtocolBit(SSL* ASsl, bool AInbound) {
    const int version = SSL_version(ASsl);
    for (const TVersionBit& bit : VersionBits) {
        if (bit.Version == version) {
            return AInbound ? bit.Server : bit.Client;
        }
    }
    return 0;
}

}  // namespace

namespace sspi {

SECURITY_STATUS EnumerateSecurityPackagesA(std::uint32_t* APackages, SecPkgInfoA** APackageInfo) {
    if (APackages == nullptr || APackageInfo == nullptr) {
        return Fail(SEC_E_INVALID_PARAMETER, {});
    }
    auto list = std::make_shared<std::vector<SecPkgInfoA>>();
    const std::lock_guard lock(Lock);
    // Two names for the same provider, each hidden on its own. The GSS packages are not listed,
    // although AcquireCredentialsHandleA accepts them.
    for (const char* name : {UNISP_NAME_A, SCHANNEL_NAME_A}) {
        if (HiddenPackages.find(std::string_view(name)) == HiddenPackages.end()) {
            SecPkgInfoA info;
            info.fCapabilities = 0x107B3;
            info.wRPCID = 14;
            info.cbMaxToken = 24576;
            info.Name = name;
            info.Comment = "TLS on OpenSSL";
            list->push_back(info);
        }
    }
    *APackages = static_cast<std::uint32_t>(list->size());
    *APackageInfo = list->empty() ? nullptr : list->data();
    // The caller frees the array by the address of its first element, so that address is the key.
    // The table gets a share of the same vector, which keeps the address valid; an empty list
    // gives a null pointer and needs no entry.
    if (!list->empty()) {
        Allocations.emplace(list->data(), list);
    }
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleA(const char*, const char* APackage,
                                          std::uint32_t ACredentialUse, const void*,
                                          TSecAuthData AAuthData, const void*, const void*,
                                          CredHandle* ACredential, TimeStamp* AExpiry) {
    if (ACredential == nullptr || APackage == nullptr) {
        return Fail(SEC_E_INVALID_PARAMETER, {});
    }
    // Asked first, because the test for the TLS names further down would reject these packages.
    if (ztplatform::IsGssPackage(APackage)) {
        {
            const std::lock_guard lock(Lock);
            if (HiddenPackages.find(std::string_view(APackage)) != HiddenPackages.end()) {
                return Fail(SEC_E_SECPKG_NOT_FOUND,
                            "the provider has no package \"" + std::string(APackage) + "\"");
            }
        }
        // Null unless the caller passed this kind of identity; the GSS provider is then called
        // with no identity.
        const SEC_WINNT_AUTH_IDENTITY_A* const* identity =
            std::get_if<const SEC_WINNT_AUTH_IDENTITY_A*>(&AAuthData);
        return ztplatform::GssAcquireCredentials(APackage, ACredentialUse,
                                                 identity != nullptr ? *identity : nullptr,
                                                 ACredential, AExpiry);
    }
    {
        // The block ends the lock before NewCredential does its slow work with keys. It must also
        // be released before the table is locked again below, as std::mutex cannot be taken twice
        // by one thread.
        const std::lock_guard lock(Lock);
        const std::string_view package = APackage;
        if ((package != UNISP_NAME_A && package != SCHANNEL_NAME_A) ||
            HiddenPackages.find(package) != HiddenPackages.end()) {
            return Fail(SEC_E_SECPKG_NOT_FOUND,
                        "the provider has no package \"" + std::string(package) + "\"");
        }
    }
    if (ACredentialUse != SECPKG_CRED_INBOUND && ACredentialUse != SECPKG_CRED_OUTBOUND) {
        return Fail(SEC_E_UNKNOWN_CREDENTIALS, "the credential use is neither in nor out");
    }
    // Any other kind of authentication data counts as no record, and NewCredential uses its
    // defaults.
    const SCHANNEL_CRED* const* record = std::get_if<const SCHANNEL_CRED*>(&AAuthData);
    std::shared_ptr<TCredential> credential;
    const SECURITY_STATUS status = NewCredential(ACredentialUse == SECPKG_CRED_INBOUND,
                                                 record != nullptr ? *record : nullptr, credential);
    if (status != SEC_E_OK) {
        return status;
    }
    if (AExpiry != nullptr) {
        // The largest signed 64-bit value, meaning that the credential has no expiry of its own.
        AExpiry->QuadPart = 0x7FFFFFFFFFFFFFFF;
    }
    const std::lock_guard lock(Lock);
    const std::uintptr_t id = NextHandle++;
    Credentials.emplace(id, std::move(credential));
    *ACredential = CredHandle{id, CredentialTag};
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* ACredential) {
    if (ztplatform::IsGssCredential(ACredential)) {
        return ztplatform::GssFreeCredentials(ACredential);
    }
    if (ACredential == nullptr || ACredential->dwUpper != CredentialTag) {
        return SEC_E_INVALID_HANDLE;
    }
    // Declared before the lock and therefore destroyed after it: if this was the last share, the
    // SSL_CTX and the certificates are freed with Lock already released.
    std::shared_ptr<TCredential> released;  // contexts may still hold it
    const std::lock_guard lock(Lock);
    const auto found = Credentials.find(ACredential->dwLower);
    if (found == Credentials.end()) {
        return SEC_E_INVALID_HANDLE;
    }
    released = std::move(found->second);
    Credentials.erase(found);
    return SEC_E_OK;
}

// One call is one negotiation step. A null or all-zero AContext starts a new connection and any
// other continues one. Whichever it is, the TLS work is left to Step and only the choice of
// context happens here.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* ACredential, CtxtHandle* AContext,
                                           const char* ATargetName, std::uint32_t AContextReq,
                                           std::uint32_t, std::uint32_t, SecBufferDesc* AInput,
                                           std::uint32_t, CtxtHandle* ANewContext,
                                           SecBufferDesc* AOutput, std::uint32_t* AContextAttr,
                                           TimeStamp* AExpiry) {
    // Requested attributes are echoed as granted, except for the extended error, which Step adds
    // when there really is an alert to send.
    if (AContextAttr != nullptr) {
        *AContextAttr = AContextReq & ~ISC_RET_EXTENDED_ERROR;
    }
    if (AExpiry != nullptr) {
        AExpiry->QuadPart = 0x7FFFFFFFFFFFFFFF;
    }
    // A continued negotiation is recognized by its context and a new one by its credential, since
    // it has no context yet.
    if (ztplatform::IsGssContext(AContext) ||
        ((AContext == nullptr || (AContext->dwLower == 0 && AContext->dwUpper == 0)) &&
         ztplatform::IsGssCredential(ACredential))) {
        const SecBuffer* input = FindBuffer(AInput, SECBUFFER_TOKEN);
        std::span<const std::uint8_t> token;
        if (input != nullptr && input->pvBuffer != nullptr) {
            token = std::span<const std::uint8_t>(input->pvBuffer, input->cbBuffer);
        }
        std::vector<std::uint8_t> output;
        const SECURITY_STATUS status =
            ztplatform::GssInitializeContext(ACredential, AContext, ATargetName, AContextReq, token,
                                             ANewContext, output, AContextAttr);
        // On failure no token is delivered, even if the provider has filled output.
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            return status;
        }
        const SECURITY_STATUS put =
            PutToken(AOutput, std::move(output), (AContextReq & ISC_REQ_ALLOCATE_MEMORY) != 0);
        return put != SEC_E_OK ? put : status;
    }
    // May be null when a negotiation continues; the context then goes on with the credential it
    // has.
    const std::shared_ptr<TCredential> credential = FindCredential(ACredential);
    TContext* context = nullptr;
    if (AContext == nullptr || (AContext->dwLower == 0 && AContext->dwUpper == 0)) {
        if (!credential || credential->Inbound || ANewContext == nullptr) {
            return Fail(SEC_E_INVALID_HANDLE, "no outbound credential for a new context");
        }
        // Fills in ANewContext before the first step. The caller has a handle to delete even if
        // that step fails.
        const SECURITY_STATUS status = NewContext(credential, ATargetName, ANewContext, context);
        if (status != SEC_E_OK) {
            return status;
        }
    } else {
        context = FindContext(AContext);
        if (context == nullptr || context->Credential->Inbound) {
            return Fail(SEC_E_INVALID_HANDLE, "the context is not a client context");
        }
        // This is how a caller answers SEC_I_INCOMPLETE_CREDENTIALS. The SSL keeps its SSL_CTX, so
        // protocol and cipher settings of the new credential have no effect; its certificates and
        // flags do.
        if (credential && credential != context->Credential) {
            context->Credential = credential;  // credentials acquired again, with a certificate
        }
        if (ANewContext != nullptr) {
            *ANewContext = *AContext;
        }
    }
    return Step(*context, AInput, AOutput, AContextAttr,
                (AContextReq & ISC_REQ_ALLOCATE_MEMORY) != 0, AContextReq & ISC_REQ_EXTENDED_ERROR);
}

SECURITY_STATUS AcceptSecurityContext(CredHandle* ACredential, CtxtHandle* AContext,
                                      SecBufferDesc* AInput, std::uint32_t AContextReq,
                                      std::uint32_t, CtxtHandle* ANewContext,
                                      SecBufferDesc* AOutput, std::uint32_t* AContextAttr,
                                      TimeStamp* AExpiry) {
    if (AContextAttr != nullptr) {
        *AContextAttr = AContextReq & ~ASC_RET_EXTENDED_ERROR;
    }
    if (AExpiry != nullptr) {
        AExpiry->QuadPart = 0x7FFFFFFFFFFFFFFF;
    }
    TContext* context = nullptr;
    if (AContext == nullptr || (AContext->dwLower == 0 && AContext->dwUpper == 0)) {
        // Looked up for a new context only: later calls of a server work with the credential
        // stored in the context and ignore ACredential.
        const std::shared_ptr<TCredential> credential = FindCredential(ACredential);
        if (!credential || !credential->Inbound || ANewContext == nullptr) {
            return Fail(SEC_E_INVALID_HANDLE, "no inbound credential for a new context");
        }
        const SECURITY_STATUS status = NewContext(credential, nullptr, ANewContext, context);
        if (status != SEC_E_OK) {
            return status;
        }
        // Decided when the context is made, since the request for a certificate is part of the
        // server's first flight. A client that sends none is let through too, and asking for its
        // certificate later gives SEC_E_NO_CREDENTIALS.
        if ((AContextReq & ASC_REQ_MUTUAL_AUTH) != 0) {
            // The certificate is asked for and handed to the caller; judging it is the
            // caller's part, so every chain is let through here.
            SSL_set_verify(context->Ssl.get(), SSL_VERIFY_PEER,
                           [](int, X509_STORE_CTX*) { return 1; });
        }
    } else {
        context = FindContext(AContext);
        if (context == nullptr || !context->Credential->Inbound) {
            return Fail(SEC_E_INVALID_HANDLE, "the context is not a server context");
        }
        if (ANewContext != nullptr) {
            *ANewContext = *AContext;
        }
    }
    return Step(*context, AInput, AOutput, AContextAttr,
                (AContextReq & ASC_REQ_ALLOCATE_MEMORY) != 0, AContextReq & ASC_REQ_EXTENDED_ERROR);
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle* AContext, SecBufferDesc*) {
    if (ztplatform::IsGssContext(AContext)) {
        return SEC_E_OK;  // GSS-API tokens need no completion
    }
    // The tokens from Step are ready to send, so only the handle is checked.
    return FindContext(AContext) != nullptr ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* AContext) {
    if (ztplatform::IsGssContext(AContext)) {
        return ztplatform::GssDeleteContext(AContext);
    }
    if (AContext == nullptr || AContext->dwUpper != ContextTag) {
        return SEC_E_INVALID_HANDLE;
    }
    // Outlives the lock as in FreeCredentialsHandle, so the SSL is torn down after Lock has been
    // released.
    std::unique_ptr<TContext> released;
    const std::lock_guard lock(Lock);
    const auto found = Contexts.find(AContext->dwLower);
    if (found == Contexts.end()) {
        return SEC_E_INVALID_HANDLE;
    }
    released = std::move(found->second);
    Contexts.erase(found);
    return SEC_E_OK;
}

// Only notes the wish to close. The close_notify comes out as the token of the next
// InitializeSecurityContextA or AcceptSecurityContext call on this context, so both calls are
// needed, in this order.
SECURITY_STATUS ApplyControlToken(CtxtHandle* AContext, SecBufferDesc* AInput) {
    TContext* context = FindContext(AContext);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    const SecBuffer* token = FindBuffer(AInput, SECBUFFER_TOKEN);
    std::uint32_t control = 0;
    if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer < sizeof control) {
        return Fail(SEC_E_INVALID_TOKEN, "the control token is missing");
    }
    // Copied bytewise, because a byte pointer of the caller need not be aligned for a 32-bit
    // value.
    std::memcpy(&control, token->pvBuffer, sizeof control);
    if (control != SCHANNEL_SHUTDOWN) {
        return Fail(SEC_E_UNSUPPORTED_FUNCTION, "only the shutdown control token is known");
    }
    context->ShutdownRequested = true;
    return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesA(CtxtHandle* AContext, std::uint32_t AAttribute,
                                        TSecAttributeBuffer ABuffer) {
    TContext* context = FindContext(AContext);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    SSL* ssl = context->Ssl.get();
    if (!context->Established) {
        return Fail(SEC_E_INVALID_HANDLE, "the negotiation has not finished");
    }
    switch (AAttribute) {
        case SECPKG_ATTR_STREAM_SIZES:
            // The attribute number and the pointer type in ABuffer must agree. If they do not, the
            // case is left by its break and ends in the same failure as an unknown attribute.
            if (auto* sizes = std::get_if<SecPkgContext_StreamSizes*>(&ABuffer)) {
                **sizes = StreamSizesOf(ssl);
                return SEC_E_OK;
            }
            break;
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
            if (auto* certificate = std::get_if<PCCERT_CONTEXT*>(&ABuffer)) {
                X509* peer = SSL_get0_peer_certificate(ssl);
                if (peer == nullptr) {
                    return Fail(SEC_E_NO_CREDENTIALS, "the peer sent no certificate");
                }
                std::vector<X509*> others;
                if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
                    for (int i = 0; i < sk_X509_num(chain); ++i) {
                        // OpenSSL's chain contains the peer's own certificate on the client side
                        // but not on the server side. Comparing pointers serves both, where a
                        // fixed start index would drop an intermediate on the server.
                        if (sk_X509_value(chain, i) != peer) {
                            others.push_back(sk_X509_value(chain, i));
                        }
                    }
                }
                **certificate = ztplatform::CertFromX509(peer, others);
                return SEC_E_OK;
            }
            break;
        case SECPKG_ATTR_CONNECTION_INFO:
            if (auto* info = std::get_if<SecPkgContext_ConnectionInfo*>(&ABuffer)) {
                const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
                (*info)->dwProtocol = ProtocolBit(ssl, context->Credential->Inbound);
                (*info)->dwCipherStrength =
                    cipher != nullptr
                        ? static_cast<std::uint32_t>(SSL_CIPHER_get_bits(cipher, nullptr))
                        : 0;
                (*info)->CipherSuite = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : "";
                return SEC_E_OK;
            }
            break;
        case SECPKG_ATTR_SESSION_INFO:
            if (auto* info = std::get_if<SecPkgContext_SessionInfo*>(&ABuffer)) {
                (*info)->dwFlags = SSL_session_reused(ssl) == 1 ? SSL_SESSION_RECONNECT : 0;
                unsigned int length = 0;
                const SSL_SESSION* session = SSL_get_session(ssl);
                // Without a session the pointer is null and the length 0, so the assignment below
                // gets an empty range and the id becomes empty.
                const unsigned char* id =
                    session != nullptr ? SSL_SESSION_get_id(session, &length) : nullptr;
                (*info)->SessionId.assign(id, id + length);
                return SEC_E_OK;
            }
            break;
        default:
            break;
    }
    return Fail(SEC_E_UNSUPPORTED_FUNCTION, "the attribute is not known");
}

// Accepts exactly the addresses given out by Allocate and the package list. A pointer into the
// middle of a block or one already freed is not in the table and gives SEC_E_INVALID_HANDLE.
SECURITY_STATUS FreeContextBuffer(const void* ABuffer) {
    if (ABuffer == nullptr) {
        return SEC_E_OK;
    }
    std::shared_ptr<void> released;
    const std::lock_guard lock(Lock);
    const auto found = Allocations.find(ABuffer);
    if (found == Allocations.end()) {
        return SEC_E_INVALID_HANDLE;
    }
    released = std::move(found->second);
    Allocations.erase(found);
    return SEC_E_OK;
}

// Protects up to one record of plain bytes and spreads the result over the header, data and
// trailer buffers. Their sizes are room on entry and lengths on return, so the caller has to
// restore them before the next call.
SECURITY_STATUS EncryptMessage(CtxtHandle* AContext, std::uint32_t, SecBufferDesc* AMessage,
                               std::uint32_t) {
    TContext* context = FindContext(AContext);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (context->ShutDown || !context->Established) {
        return Fail(SEC_E_CONTEXT_EXPIRED, "the channel is not open");
    }
    SecBuffer* header = FindBuffer(AMessage, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = FindBuffer(AMessage, SECBUFFER_DATA);
    SecBuffer* trailer = FindBuffer(AMessage, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr ||
        (data->cbBuffer > 0 && data->pvBuffer == nullptr)) {
        return Fail(SEC_E_INVALID_TOKEN, "the message lacks its header, data or trailer");
    }
    if (data->cbBuffer > MaxPlainRecord) {
        return Fail(SEC_E_INVALID_PARAMETER, "the message is longer than one record");
    }
    const std::size_t plain = data->cbBuffer;
    // Empty data makes no record at all: with all three lengths at zero there is nothing to send.
    if (plain == 0) {
        header->cbBuffer = 0;
        trailer->cbBuffer = 0;
        return SEC_E_OK;
    }
    if ((header->cbBuffer > 0 && header->pvBuffer == nullptr) ||
        (trailer->cbBuffer > 0 && trailer->pvBuffer == nullptr)) {
        return Fail(SEC_E_BUFFER_TOO_SMALL, "the record does not fit the buffers");
    }
    // With the caller's buffers back to back, OpenSSL writes the record straight over them: it
    // has taken all of the plain bytes by then. Otherwise the record is kept and copied over.
    const std::size_t room = std::size_t{header->cbBuffer} + plain + std::size_t{trailer->cbBuffer};
    TRecordSink& sink = context->Sink;
    // Kept must be empty, since bytes waiting there, such as an answer to the peer, have to go out
    // before this record. The other conditions make sure that the three buffers form one stretch
    // of memory without gaps.
    const bool inPlace = sink.Kept.empty() && header->pvBuffer != nullptr &&
                         header->pvBuffer + header->cbBuffer == data->pvBuffer &&
                         data->pvBuffer + plain == trailer->pvBuffer;
    if (inPlace) {
        sink.Window = {header->pvBuffer, room};
    }
    ERR_clear_error();
    const int written = SSL_write(context->Ssl.get(), data->pvBuffer, static_cast<int>(plain));
    // What Window has lost is what was written. With buffers of 13, 100 and 16 bytes the room is
    // 129, and a record that fills it leaves Window empty, so direct is 129.
    const std::size_t direct = inPlace ? room - sink.Window.size() : 0;
    // Later writes, for example those of a Step, must not reach the caller's buffers any more.
    sink.Window = {};
    if (written <= 0) {
        return Fail(TakeFailure(SSL_get_error(context->Ssl.get(), written)));
    }
    // Includes bytes that had been waiting in Kept before this call, as well as any part of the
    // record that did not fit into Window.
    std::size_t left = direct + BIO_ctrl_pending(context->Output);
    if (left > room) {
        Drain(context->Output);
        return Fail(SEC_E_BUFFER_TOO_SMALL, "the record does not fit the buffers");
    }
    // The record goes over the three buffers in order.
    for (SecBuffer* part : {header, data, trailer}) {
        // Data is filled completely and the trailer takes the remainder. For 1000 bytes under TLS
        // 1.3 with a 16-byte tag the record has 5 + 1000 + 1 + 16 = 1022 bytes: 5 and 1000 go to
        // the first two buffers, and the trailer shrinks from 49 to 17.
        const std::size_t count =
            std::min<std::size_t>(part == data ? plain : part->cbBuffer, left);
        // In place the bytes are already where they belong and only the lengths are set; otherwise
        // each part is read from the sink.
        if (!inPlace && count > 0 &&
            BIO_read(context->Output, part->pvBuffer, static_cast<int>(count)) !=
                static_cast<int>(count)) {
            return Fail(SEC_E_INTERNAL_ERROR, "the record could not be read out");
        }
        part->cbBuffer = static_cast<std::uint32_t>(count);
        left -= count;
    }
    return SEC_E_OK;
}

// Opens one record in the caller's buffer and rewrites the first four buffers to describe it:
// header, plain data, trailer and whatever follows. The caller repeats the call with the EXTRA
// part to get at the next record.
SECURITY_STATUS DecryptMessage(CtxtHandle* AContext, SecBufferDesc* AMessage, std::uint32_t,
                               std::uint32_t* AQop) {
    if (AQop != nullptr) {
        *AQop = 0;
    }
    TContext* context = FindContext(AContext);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (AMessage == nullptr || AMessage->cBuffers < 4) {
        return Fail(SEC_E_INVALID_TOKEN, "the message needs four buffers");
    }
    SecBuffer* buffers = AMessage->pBuffers;
    SecBuffer* data = FindBuffer(AMessage, SECBUFFER_DATA);
    if (data == nullptr || (data->cbBuffer > 0 && data->pvBuffer == nullptr)) {
        return Fail(SEC_E_INVALID_TOKEN, "the message has no data buffer");
    }
    // Address and length are copied out first, because the results overwrite the buffers, the one
    // data points to included.
    std::uint8_t* bytes = data->pvBuffer;
    const std::size_t count = data->cbBuffer;
    // After the peer's close_notify nothing more is decrypted, whatever the buffer holds; each
    // further call reports the same end.
    if (context->Expired) {
        *data = SecBuffer{0, SECBUFFER_DATA, bytes};
        return SEC_I_CONTEXT_EXPIRED;
    }
    if (!context->Established) {
        return Fail(SEC_E_INVALID_HANDLE, "the negotiation has not finished");
    }
    bool valid = false;
    const std::size_t length = RecordLength(std::span(bytes, count), valid);
    // Nothing has been fed to OpenSSL yet, so the caller can append bytes and pass the whole
    // record again. With 3 bytes present the answer is 2 missing; once the header is complete, it
    // is the rest of the body.
    if (count < length) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            buffers[i] = SecBuffer{};
        }
        buffers[0] =
            SecBuffer{static_cast<std::uint32_t>(length - count), SECBUFFER_MISSING, nullptr};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    SSL* ssl = context->Ssl.get();
    ERR_clear_error();
    context->Source = std::span<const std::uint8_t>(bytes, length);
    // The record is in OpenSSL's input now, so its plain bytes may go in place, after the
    // header: a record's plain text is never longer than its body.
    const std::size_t room = length - RecordHeaderSize;
    // A record with an empty body leaves no room behind its header, while SSL_read needs a buffer
    // of at least one byte.
    std::array<std::uint8_t, 1> spare{};
    std::uint8_t* target = room > 0 ? bytes + RecordHeaderSize : spare.data();
    const int read = SSL_read(ssl, target, static_cast<int>(room > 0 ? room : spare.size()));
    context->Source = {};
    std::size_t plainCount = 0;
    SECURITY_STATUS status = SEC_E_OK;
    if (read > 0) {
        plainCount = static_cast<std::size_t>(read);
    } else {
        // Only a failed read gets here, and the reason decides: the peer has closed, the record
        // carried no data for the caller, or the connection is broken.
        const int error = SSL_get_error(ssl, read);
        if (error == SSL_ERROR_ZERO_RETURN) {
            context->Expired = true;
            status = SEC_I_CONTEXT_EXPIRED;
        } else if (error == SSL_ERROR_WANT_READ && !valid) {
            ERR_clear_error();
            return Fail(SEC_E_ILLEGAL_MESSAGE, "OpenSSL: the peer sent no TLS record");
        } else if (error == SSL_ERROR_WANT_READ) {
            // A record without data: a ticket, a key update, a warning, or a HelloRequest,
            // which OpenSSL answers at once with a ClientHello that the next step sends.
            if (SSL_in_init(ssl) != 0) {
                context->RenegotiationPending = true;
            }
        } else {
            return Fail(TakeFailure(error));
        }
    }
    // Whatever was read then went to spare and not into the caller's memory, so it must not be
    // announced.
    if (room == 0) {
        plainCount = 0;
    }
    if (status == SEC_E_OK && context->RenegotiationPending) {
        // Until the answer has been taken by the next step, every record reports the
        // renegotiation, so that it is not lost behind the records that follow.
        status = SEC_I_RENEGOTIATE;
    }
    const std::size_t body = length - RecordHeaderSize;
    // The three parts cover the record without a gap. A 305-byte record of a GCM suite under TLS
    // 1.2 has 276 plain bytes: header 5, data 276 from offset 5, trailer 24 from offset 281. The
    // trailer is just the unused rest, not the tag at its original place.
    buffers[0] =
        SecBuffer{static_cast<std::uint32_t>(RecordHeaderSize), SECBUFFER_STREAM_HEADER, bytes};
    buffers[1] =
        SecBuffer{static_cast<std::uint32_t>(plainCount), SECBUFFER_DATA, bytes + RecordHeaderSize};
    buffers[2] = SecBuffer{static_cast<std::uint32_t>(body - plainCount), SECBUFFER_STREAM_TRAILER,
                           bytes + RecordHeaderSize + plainCount};
    buffers[3] = SecBuffer{};
    // Bytes behind the record are returned untouched. After a close_notify they are not mentioned,
    // as no further record would be opened.
    if (count > length && status != SEC_I_CONTEXT_EXPIRED) {
        buffers[3] =
            SecBuffer{static_cast<std::uint32_t>(count - length), SECBUFFER_EXTRA, bytes + length};
    }
    return status;
}

// The table is built once and lives until the process ends, so callers may keep the pointer. The
// availability switch affects what this call returns and not pointers fetched earlier.
const SecurityFunctionTableA* InitSecurityInterfaceA() {
    static const SecurityFunctionTableA Table = [] {
        SecurityFunctionTableA table;
        table.EnumerateSecurityPackagesA = EnumerateSecurityPackagesA;
        table.AcquireCredentialsHandleA = AcquireCredentialsHandleA;
        table.FreeCredentialsHandle = FreeCredentialsHandle;
        table.InitializeSecurityContextA = InitializeSecurityContextA;
        table.AcceptSecurityContext = AcceptSecurityContext;
        table.CompleteAuthToken = CompleteAuthToken;
        table.DeleteSecurityContext = DeleteSecurityContext;
        table.ApplyControlToken = ApplyControlToken;
        table.QueryContextAttributesA = QueryContextAttributesA;
        table.FreeContextBuffer = FreeContextBuffer;
        table.EncryptMessage = EncryptMessage;
        table.DecryptMessage = DecryptMessage;
        return table;
    }();
    const std::lock_guard lock(Lock);
    return InterfaceAvailable ? &Table : nullptr;
}

std::string SecurityStatusText(SECURITY_STATUS AStatus) {
    static const std::map<SECURITY_STATUS, std::string_view> Texts = {
        {SEC_E_OK, "The operation completed successfully."},
        {SEC_I_CONTINUE_NEEDED,
         "The function completed successfully, but must be called again to complete the "
         "context."},
        {SEC_I_COMPLETE_NEEDED,
         "The function completed successfully, but CompleteToken must be "
         "called."},
        {SEC_I_COMPLETE_AND_CONTINUE,
         "The function completed successfully, but both CompleteToken and this function must be "
         "called to complete the context."},
        {SEC_I_CONTEXT_EXPIRED, "The context has expired and can no longer be used."},
        {SEC_I_INCOMPLETE_CREDENTIALS,
         "The credentials supplied were not complete, and could not be verified. Additional "
         "information can be returned from the context."},
        {SEC_I_RENEGOTIATE, "The context data must be renegotiated with the peer."},
        {SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request."},
        {SEC_E_INVALID_HANDLE, "The handle specified is invalid."},
        {SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported."},
        {SEC_E_TARGET_UNKNOWN, "The specified target is unknown or unreachable."},
        {SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted."},
        {SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist."},
        {SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid."},
        {SEC_E_LOGON_DENIED, "The logon attempt failed."},
        {SEC_E_UNKNOWN_CREDENTIALS, "The credentials supplied to the package were not recognized."},
        {SEC_E_NO_CREDENTIALS, "No credentials are available in the security package."},
        {SEC_E_MESSAGE_ALTERED,
         "The message or signature supplied for verification has been altered."},
        {SEC_E_NO_AUTHENTICATING_AUTHORITY, "No authority could be contacted for authentication."},
        {SEC_E_CONTEXT_EXPIRED, "The context has expired and can no longer be used."},
        {SEC_E_INCOMPLETE_MESSAGE,
         "The supplied message is incomplete. The signature was not verified."},
        {SEC_E_BUFFER_TOO_SMALL, "The buffers supplied to a function was too small."},
        {SEC_E_WRONG_PRINCIPAL, "The target principal name is incorrect."},
        {SEC_E_UNTRUSTED_ROOT,
         "The certificate chain was issued by an authority that is not trusted."},
        {SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted."},
        {SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate."},
        {SEC_E_CERT_EXPIRED, "The received certificate has expired."},
        {SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted."},
        {SEC_E_ALGORITHM_MISMATCH,
         "The client and server cannot communicate, because they do not possess a common "
         "algorithm."},
        {SEC_E_INVALID_PARAMETER,
         "One or more of the parameters passed to the function was invalid."},
    };
    // Known statuses get their text with a line end behind it; an unknown one gives an empty
    // string, which the caller can test for.
    const auto found = Texts.find(AStatus);
    return found != Texts.end() ? std::string(found->second) + "\r\n" : std::string();
}

}  // namespace sspi

namespace ztplatform {

// Affects the package list and new credentials. Credentials and contexts that already exist go on
// working when their package is hidden.
void SetSecurityPackageAvailable(const std::string& AName, bool AAvailable) {
    const std::lock_guard lock(Lock);
    if (AAvailable) {
        HiddenPackages.erase(AName);
    } else {
        HiddenPackages.insert(AName);
    }
}

void SetSecurityInterfaceAvailable(bool AAvailable) {
    const std::lock_guard lock(Lock);
    InterfaceAvailable = AAvailable;
}

void ClearSessionCache() {
    // Empties the calling thread's cache only, as Sessions is thread_local. A connection that is
    // resuming one of these sessions holds its own reference and is not disturbed.
    Sessions.clear();
}

}  // namespace ztplatform

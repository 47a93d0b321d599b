/*
 * Offers certificate calls in the style of the Windows crypto API on top of OpenSSL. Certificates
 * become TCertContext objects and verified chains TChainContext objects; both live in registries
 * guarded by RegistryLock, while callers hold plain pointers that they give back through the
 * matching free call. CertGetCertificateChain verifies against the process-wide TrustStore and
 * only records the problems it meets; CertVerifyCertificateChainPolicy then turns that record into
 * one verdict, so the two are called in that order. The functions in ztplatform lend the OpenSSL
 * objects behind a context to other code.
 */
#include <ratewell/platform/ztX509.h>

#include <ratewell/platform/ztLastError.h>
#include <ratewell/platform/ztOpenSsl.h>

#include <openssl/pem.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

using namespace cryptoapi;
using ztplatform::SetLastError;
using ztplatform::TSslPtr;

// The certificates that travel with a certificate; shared by every context made from them.
struct cryptoapi::CERT_STORE {
    // Each entry owns its own reference, so the store does not depend on the objects it was built
    // from.
    std::vector<TSslPtr<X509>> Certificates;
};

namespace {

// The address of the CERT_CONTEXT base is the handle callers hold and the key in Contexts. The
// derived part keeps the OpenSSL objects out of their sight.
struct TCertContext : CERT_CONTEXT {
    TSslPtr<X509> Certificate;
    TSslPtr<EVP_PKEY> Key;
    // Keeps the object behind hCertStore alive. That handle is a plain pointer, good only while
    // some context sharing the store exists.
    std::shared_ptr<const CERT_STORE> Store;
    std::u16string FriendlyName;
    // The file the key was loaded from; CertGetCertificateContextProperty gives it out as the
    // key's provider information.
    std::u16string KeyContainer;
    // Starts at 1 for the caller who receives the new context. Changed only under RegistryLock.
    int References = 1;
};

// The base carries the status bits and the elements. Each element holds one reference on its
// context, which CertFreeCertificateChain gives back.
struct TChainContext : CERT_CHAIN_CONTEXT {
    std::map<std::uint32_t, std::string> Details;  // the check's words for each problem class
};

// Contexts and chains are handed out as plain pointers and counted here, as the platform does.
std::mutex RegistryLock;
std::unordered_map<PCCERT_CONTEXT, std::unique_ptr<TCertContext>> Contexts;
std::unordered_map<PCCERT_CHAIN_CONTEXT, std::unique_ptr<TChainContext>> Chains;

// The lock covers only the lookup, so the result stays valid just as long as the caller's own
// reference on the context does. A null or unknown handle gives null without touching the last
// error.
TCertContext* Find(PCCERT_CONTEXT AContext) {
    const std::lock_guard lock(RegistryLock);
    const auto found = Contexts.find(AContext);
    return found != Contexts.end() ? found->second.get() : nullptr;
}

const TCertContext* Checked(PCCERT_CONTEXT AContext) {
    const TCertContext* context = Find(AContext);
    if (context == nullptr) {
        SetLastError(E_INVALIDARG);
    }
    return context;
}

// Decodes one code point per round. For E2 82 AC the lead byte gives length 3 and code 2, the next
// two bytes make it 0x82 and then 0x20AC, the euro sign. A byte from 0x80 to 0xBF in lead position
// is taken as the code point of the same number.
std::u16string Utf8ToUtf16(std::string_view AText) {
    std::u16string result;
    for (std::size_t i = 0; i < AText.size();) {
        const auto lead = static_cast<unsigned char>(AText[i]);
        std::uint32_t code = lead;
        std::size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else if (lead >= 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        }
        // A sequence cut off by the end of the text becomes U+FFFD and uses up one byte only, so
        // the bytes after it are looked at on their own.
        if (i + length > AText.size()) {
            length = 1;
            code = 0xFFFD;
        } else {
            for (std::size_t k = 1; k < length; ++k) {
                code = (code << 6) | (static_cast<unsigned char>(AText[i + k]) & 0x3Fu);
            }
        }
        i += length;
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
    std::string result;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        std::uint32_t code = AText[i];
        // A high surrogate is joined only with a low one right behind it, and the extra step of i
        // skips that second unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
        // below as F0 9F 98 80.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
            AText[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (AText[i + 1] - 0xDC00u);
            ++i;
        }
        if (code < 0x80) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code >> 6)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (code >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return result;
}

// The last argument of OBJ_obj2txt asks for the dotted number even when OpenSSL knows a name, as
// in 2.5.29.17. The call returns the full length even if the buffer was too small, hence the limit
// of 127 characters.
std::string ObjectId(const ASN1_OBJECT* AObject) {
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, AObject, 1);
    return length > 0 ? std::string(buffer, std::min<std::size_t>(length, sizeof buffer - 1))
                      : std::string();
}

// Runs an i2d function twice: with null it only reports the length, then it writes. An object that
// cannot be encoded gives an empty vector.
template <typename T, typename TEncode>
std::vector<std::uint8_t> Encode(const T* AObject, TEncode AEncode) {
    const int length = AEncode(AObject, nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<std::uint8_t> result(static_cast<std::size_t>(length));
    // The encoder moves the pointer it is given past what it wrote, so it gets a copy and not the
    // vector's own.
    unsigned char* out = result.data();
    AEncode(AObject, &out);
    return result;
}

// A missing or unreadable time gives the clock's epoch, 1970, rather than an error.
std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* ATime) {
    std::tm parts{};
    if (ATime == nullptr || ASN1_TIME_to_tm(ATime, &parts) != 1) {
        return {};
    }
    // ASN.1 times are broken down in UTC; timegm reads them so, where mktime would apply the local
    // time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// The integer's content bytes as DER has them (a leading zero kept for positive numbers whose
// top bit is set), least significant first.
std::vector<std::uint8_t> SerialBytes(const ASN1_INTEGER* ASerial) {
    // Encoding first and then cutting off the header keeps the leading zero that OpenSSL's number
    // itself does not store. Serial 128 encodes as 02 02 00 80, its content is 00 80, and the
    // result is 80 00.
    std::vector<std::uint8_t> der = Encode(ASerial, i2d_ASN1_INTEGER);
    if (der.size() < 2) {
        return {};
    }
    std::size_t header = 2;
    // With the top bit set, the length byte tells how many further length bytes follow: 81 makes
    // the header 3 bytes long instead of 2.
    if ((der[1] & 0x80) != 0) {
        header += der[1] & 0x7Fu;
    }
    std::vector<std::uint8_t> content(
        der.begin() + static_cast<std::ptrdiff_t>(std::min(header, der.size())), der.end());
    std::reverse(content.begin(), content.end());
    return content;
}

// Copies what callers read from CERT_CONTEXT out of the OpenSSL object, so that later reads need
// neither OpenSSL nor the lock. Names and extension values stay DER encoded, for the CryptDecode
// functions to take apart.
void FillInfo(TCertContext& AContext) {
    X509* x = AContext.Certificate.get();
    AContext.pbCertEncoded = Encode(x, i2d_X509);
    CERT_INFO& info = AContext.pCertInfo;
    const long version = X509_get_version(x);
    // The field counts from zero, so 2 stands for a version 3 certificate. Numbers outside 0 to 2
    // are shown as 0.
    info.dwVersion = version >= 0 && version <= 2 ? static_cast<std::uint32_t>(version) : 0;
    info.SerialNumber = SerialBytes(X509_get0_serialNumber(x));
    const ASN1_OBJECT* signature = nullptr;
    X509_ALGOR_get0(&signature, nullptr, nullptr, X509_get0_tbs_sigalg(x));
    info.SignatureAlgorithm = ObjectId(signature);
    info.Issuer = Encode(X509_get_issuer_name(x), i2d_X509_NAME);
    info.Subject = Encode(X509_get_subject_name(x), i2d_X509_NAME);
    info.NotBefore = TimeOf(X509_get0_notBefore(x));
    info.NotAfter = TimeOf(X509_get0_notAfter(x));
    ASN1_OBJECT* keyAlgorithm = nullptr;
    if (X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x)) ==
        1) {
        info.SubjectPublicKeyAlgorithm = ObjectId(keyAlgorithm);
    }
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        CERT_EXTENSION entry;
        entry.pszObjId = ObjectId(X509_EXTENSION_get_object(extension));
        entry.fCritical = X509_EXTENSION_get_critical(extension) != 0;
        // These are the bytes inside the extension's octet string, without its own tag and length,
        // which is the form the CryptDecode functions take.
        entry.Value.assign(ASN1_STRING_get0_data(value),
                           ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
        info.rgExtension.push_back(std::move(entry));
    }
}

// Takes ownership and publishes the context. It is filled in before it enters the registry, so
// other threads cannot find it half done, and the parsing happens outside the lock. Store must be
// set by then, since hCertStore is taken from it.
PCCERT_CONTEXT Register(std::unique_ptr<TCertContext> AContext) {
    AContext->hCertStore = AContext->Store.get();
    FillInfo(*AContext);
    const std::lock_guard lock(RegistryLock);
    // Taken before the move, after which AContext is null. The object itself does not move, so the
    // pointer stays valid as key and as handle.
    PCCERT_CONTEXT handle = AContext.get();
    Contexts.emplace(handle, std::move(AContext));
    return handle;
}

// The pointers passed in are only borrowed: ShareX509 gives each entry an owner of its own, so the
// caller may release its list afterwards.
std::shared_ptr<const CERT_STORE> MakeStore(const std::vector<X509*>& ACertificates) {
    auto store = std::make_shared<CERT_STORE>();
    for (X509* certificate : ACertificates) {
        store->Certificates.push_back(ztplatform::ShareX509(certificate));
    }
    return store;
}

PCCERT_CONTEXT NewContext(TSslPtr<X509> ACertificate, TSslPtr<EVP_PKEY> AKey,
                          std::shared_ptr<const CERT_STORE> AStore) {
    auto context = std::make_unique<TCertContext>();
    context->Certificate = std::move(ACertificate);
    context->Key = std::move(AKey);
    // A context made without a store gets an empty one, so Store and hCertStore are not null in a
    // registered context.
    context->Store = AStore ? std::move(AStore) : std::make_shared<CERT_STORE>();
    return Register(std::move(context));
}

std::string Utf8Of(const ASN1_STRING* AValue) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, AValue);
    // A negative length means that nothing was allocated. In the other case OpenSSL allocated the
    // text, and it goes back through OPENSSL_free once copied.
    if (length < 0) {
        return {};
    }
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return result;
}

std::string NameAttribute(const X509_NAME* AName, int ANid) {
    // Searching from -1 starts at the front, so of several attributes of the same kind the first
    // in the name is taken.
    const int index = X509_NAME_get_index_by_NID(AName, ANid, -1);
    if (index < 0) {
        return {};
    }
    return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, index)));
}

// A negative AType accepts the first e-mail, DNS or URI entry, whichever comes earlier. Otherwise
// AType must be one of the kinds held as an IA5 string, because the value is read through d.ia5;
// the callers pass GEN_EMAIL and GEN_DNS.
std::string FirstAltName(X509* ACertificate, int AType) {
    const TSslPtr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(ACertificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        return {};
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (AType < 0 &&
            (name->type == GEN_EMAIL || name->type == GEN_DNS || name->type == GEN_URI)) {
            return Utf8Of(name->d.ia5);
        }
        if (name->type == AType) {
            return Utf8Of(name->d.ia5);
        }
    }
    return {};
}

// Picks the text for CertGetNameStringW; an empty result means that the certificate has no such
// name. Alternative names are used for the subject only, since the extension read by FirstAltName
// describes the subject and not the issuer.
std::string NameString(const TCertContext& AContext, std::uint32_t AType, std::uint32_t AFlags) {
    X509* x = AContext.Certificate.get();
    const bool issuer = (AFlags & CERT_NAME_ISSUER_FLAG) != 0;
    const X509_NAME* name = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
    switch (AType) {
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
            // Tried in this order: a name with O=Example and CN=Example Root gives "Example Root",
            // and one without a common name or unit gives "Example".
            for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                  NID_pkcs9_emailAddress}) {
                std::string text = NameAttribute(name, nid);
                if (!text.empty()) {
                    return text;
                }
            }
            return issuer ? std::string() : FirstAltName(x, -1);
        case CERT_NAME_EMAIL_TYPE: {
            std::string text = NameAttribute(name, NID_pkcs9_emailAddress);
            // An e-mail attribute in the name wins over the extension. For an issuer the text is
            // returned even when empty.
            return !text.empty() || issuer ? text : FirstAltName(x, GEN_EMAIL);
        }
        case CERT_NAME_DNS_TYPE: {
            // The reverse of the e-mail case: the extension comes first and the common name only
            // fills in when it has no DNS entry.
            std::string text = issuer ? std::string() : FirstAltName(x, GEN_DNS);
            return !text.empty() ? text : NameAttribute(name, NID_commonName);
        }
        default:
            return {};
    }
}

// The subject of a DER certificate, read without decoding the rest of it (decoding its key is
// what makes reading a whole bundle slow): Certificate and TBSCertificate are entered, and the
// version (optional), serial, signature algorithm, issuer and validity stepped over.
TSslPtr<X509_NAME> SubjectOf(const unsigned char* ADer, long ASize) {
    const unsigned char* cursor = ADer;
    const unsigned char* const end = ADer + ASize;
    long length = 0;
    // Past the element's header when it is whole and of AClass and ATag.
    const auto header = [&](int AClass, int ATag) {
        // ASN1_get_object moves cursor and sets length even for an element of another kind.
        // Putting cursor back on a mismatch is what lets the optional version be tested for and
        // then left alone.
        const unsigned char* start = cursor;
        int tag = 0;
        int cls = 0;
        if ((ASN1_get_object(&cursor, &length, &tag, &cls, end - cursor) & 0x80) == 0 &&
            cls == AClass && tag == ATag) {
            return true;
        }
        cursor = start;
        return false;
    };
    // Both headers are entered, not stepped over: cursor ends up at the first field inside
    // TBSCertificate.
    if (!header(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE) || !header(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE)) {
        return nullptr;
    }
    // Version 1 certificates leave this field out. Then cursor is still at the serial and the loop
    // below starts there.
    if (header(V_ASN1_CONTEXT_SPECIFIC, 0)) {
        cursor += length;
    }
    for (const int tag : {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}) {
        if (!header(V_ASN1_UNIVERSAL, tag)) {
            return nullptr;
        }
        cursor += length;
    }
    // The subject comes right after the validity. The decoder reads a single name and ignores what
    // follows it, so the rest of the certificate may be passed as the limit.
    return TSslPtr<X509_NAME>(d2i_X509_NAME(nullptr, &cursor, end - cursor));
}

// The system's bundle of roots, OpenSSL's default file (SSL_CERT_FILE may move it), read once and
// indexed by the hash of each certificate's subject. A certificate is decoded and trusted when a
// chain may need it as an issuer: decoding all of a system's bundle costs some 40 ms a process.
class TRootBundle {
public:
    // Splits the file into PEM blocks and files each certificate under its subject's hash with its
    // DER bytes only. Blocks of other kinds, and certificates whose subject cannot be read, are
    // left out. If the file does not open, the loop is not entered and the bundle is empty.
    TRootBundle() {
        const char* path = std::getenv(X509_get_default_cert_file_env());
        const TSslPtr<BIO> file(
            BIO_new_file(path != nullptr ? path : X509_get_default_cert_file(), "r"));
        while (file) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long size = 0;
            // Fails at the end of the file, which is the normal way out. Each successful read
            // allocates three buffers that are freed at the end of the round, also for blocks that
            // were not kept.
            if (PEM_read_bio(file.get(), &name, &header, &data, &size) != 1) {
                break;
            }
            const std::string kind = name;
            if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD ||
                kind == PEM_STRING_X509_TRUSTED) {
                if (const TSslPtr<X509_NAME> subject = SubjectOf(data, size)) {
                    FBySubject.emplace(X509_NAME_hash_ex(subject.get(), nullptr, nullptr, nullptr),
                                       TEntry{std::vector<unsigned char>(data, data + size),
                                              kind == PEM_STRING_X509_TRUSTED, nullptr});
                }
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        ERR_clear_error();  // a missing default file is no error here
    }

    /// Trusts in AStore every certificate of the bundle that may issue one of AChain's, and
    /// those that may issue them in turn.
    void AddIssuers(X509_STORE* AStore, std::vector<X509*> AChain) {
        const std::lock_guard lock(FLock);
        // Hashes already looked up in this call. A self-signed root names itself as issuer, so
        // without this set the same entries would be searched again.
        std::set<unsigned long> asked;
        while (!AChain.empty()) {
            X509* certificate = AChain.back();
            AChain.pop_back();
            const unsigned long issuer = X509_issuer_name_hash(certificate);
            if (!asked.insert(issuer).second) {
                continue;
            }
            // Different subjects may share a hash, and a CA may appear with several certificates,
            // so the whole range is added. A wrong candidate does no harm: OpenSSL compares names
            // and signatures when it builds the chain.
            const auto [first, last] = FBySubject.equal_range(issuer);
            for (auto entry = first; entry != last; ++entry) {
                // Only newly added certificates are followed further. For one added earlier Add
                // returns null, as its own issuers were looked up when it was added.
                if (X509* added = Add(AStore, entry->second)) {
                    AChain.push_back(added);
                }
            }
        }
        ERR_clear_error();
    }

private:
    struct TEntry {
        std::vector<unsigned char> Der;
        bool Auxiliary;             // a TRUSTED CERTIFICATE, with OpenSSL's trust settings after it
        // Also the mark that the entry is already in the store. It belongs to the entry and not to
        // a store, so one bundle serves one store only.
        TSslPtr<X509> Certificate;  // once decoded and trusted
    };

    // Decodes an entry on first use and trusts it. Returns null when there is nothing new to
    // follow: the entry was added before or does not decode. The caller must hold FLock, since the
    // entry is changed here.
    static X509* Add(X509_STORE* AStore, TEntry& AEntry) {
        if (AEntry.Certificate) {
            return nullptr;
        }
        const unsigned char* cursor = AEntry.Der.data();
        const auto size = static_cast<long>(AEntry.Der.size());
        AEntry.Certificate.reset(AEntry.Auxiliary ? d2i_X509_AUX(nullptr, &cursor, size)
                                                  : d2i_X509(nullptr, &cursor, size));
        if (!AEntry.Certificate) {
            return nullptr;
        }
        // The store takes its own reference, so the entry can keep the certificate as well.
        X509_STORE_add_cert(AStore, AEntry.Certificate.get());
        return AEntry.Certificate.get();
    }

    std::mutex FLock;
    std::unordered_multimap<unsigned long, TEntry> FBySubject;
};

// The trusted roots of the process, as OpenSSL's default file and folder hold them, and those
// added at run time: the folder is looked up by subject hash, and the file's certificates join
// when a chain may need them.
class TTrustStore {
public:
    TTrustStore() : FStore(X509_STORE_new()) {
        X509_LOOKUP* folder = X509_STORE_add_lookup(FStore.get(), X509_LOOKUP_hash_dir());
        if (folder != nullptr) {
            // With a null path and the default type, OpenSSL takes the folder from SSL_CERT_DIR or
            // its built-in setting. Files there are read when a chain asks for their subject.
            X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
        }
        ERR_clear_error();  // a missing default folder is no error here
    }

    /// The store, with what the bundle holds for the issuers of ALeaf and AUntrusted.
    X509_STORE* For(X509* ALeaf, STACK_OF(X509) * AUntrusted) {
        std::vector<X509*> chain{ALeaf};
        for (int i = 0; i < sk_X509_num(AUntrusted); ++i) {
            chain.push_back(sk_X509_value(AUntrusted, i));
        }
        // The store only grows: roots added for one chain stay for later ones, so a repeated check
        // of the same issuers decodes nothing again.
        FBundle.AddIssuers(FStore.get(), std::move(chain));
        return FStore.get();
    }

    void Add(X509* ARoot) {
        // The store takes its own reference on the certificate, so the caller's context may be
        // freed afterwards.
        X509_STORE_add_cert(FStore.get(), ARoot);
        ERR_clear_error();  // a root added twice is still trusted
    }

private:
    TSslPtr<X509_STORE> FStore;
    TRootBundle FBundle;
};

TTrustStore& TrustStore() {
    // Built on first use, which is when the bundle file is read. C++ makes other threads wait
    // until that is done, and later changes to the environment variables have no effect on the
    // file chosen.
    static TTrustStore Store;
    return Store;
}

// Groups OpenSSL's many verification errors into the few status bits that the policy call can
// weigh one by one.
std::uint32_t TrustBitOf(int AError) {
    switch (AError) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_TRUST_IS_PARTIAL_CHAIN;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_CERT_REVOKED:
            return CERT_TRUST_IS_REVOKED;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        default:
            // The policy call has no flag to ignore this bit, so an error without a case of its
            // own makes the chain fail.
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;  // anything else breaks the chain too
    }
}

// Records every problem of the chain instead of stopping at the first, so that the policy can
// ignore the classes it is told to and still see the others.
int RecordProblem(int AOk, X509_STORE_CTX* AStoreContext) {
    if (AOk == 0) {
        auto* chain = static_cast<TChainContext*>(X509_STORE_CTX_get_app_data(AStoreContext));
        const int error = X509_STORE_CTX_get_error(AStoreContext);
        const std::uint32_t bit = TrustBitOf(error);
        chain->dwErrorStatus |= bit;
        // emplace keeps the first text for a bit, while later errors of the same class only repeat
        // the bit. With a missing issuer, for instance, OpenSSL may report two errors that both
        // map to a partial chain, and the first one is the text shown.
        chain->Details.emplace(bit, X509_verify_cert_error_string(error));
    }
    // Returning 1 tells OpenSSL to go on as if the problem were accepted. The verdict therefore
    // lies in dwErrorStatus and not in the result of X509_verify_cert.
    return 1;
}

bool IsAddress(const std::string& AText) {
    // Sixteen bytes hold an IPv6 address, the larger of the two. Only whether the text parses
    // matters; the bytes are dropped.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, AText.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, AText.c_str(), buffer) == 1;
}

std::string ReadFile(const std::string& APath, bool& AOk) {
    std::ifstream file(APath, std::ios::binary);
    // Reports whether the file could be opened. An empty file is therefore a success with an empty
    // string, which the parsers then reject.
    AOk = file.good();
    return AOk ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string();
}

// OpenSSL calls this for an encrypted key. It expects the length as the result and needs no
// terminating zero. A password longer than the buffer is cut to ASize.
int PasswordCallback(char* ABuffer, int ASize, int, void* APassword) {
    const auto* password = static_cast<const std::string*>(APassword);
    const int length = std::min<int>(ASize, static_cast<int>(password->size()));
    std::memcpy(ABuffer, password->data(), static_cast<std::size_t>(length));
    return length;
}

TSslPtr<BIO> MemoryBio(const std::string& AData) {
    // The BIO reads straight from AData without copying it, so the string has to outlive the BIO.
    return TSslPtr<BIO>(BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size())));
}

}  // namespace

namespace cryptoapi {

PCCERT_CONTEXT CertCreateCertificateContext(std::uint32_t, const std::uint8_t* AData,
                                            std::size_t ASize) {
    if (AData == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    const unsigned char* cursor = AData;
    // DER is tried first and PEM second, so callers need not say which they have. The PEM attempt
    // starts again from AData, not from cursor.
    TSslPtr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(ASize)));
    if (!certificate) {
        const TSslPtr<BIO> bio(BIO_new_mem_buf(AData, static_cast<int>(ASize)));
        certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    // A failed DER attempt leaves entries in OpenSSL's per-thread error queue even if PEM then
    // works. Left there, they could be taken for the error of a later, unrelated OpenSSL call.
    ERR_clear_error();
    if (!certificate) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return NewContext(std::move(certificate), nullptr, nullptr);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext) {
    const std::lock_guard lock(RegistryLock);
    const auto found = Contexts.find(AContext);
    if (found == Contexts.end()) {
        return nullptr;
    }
    // Counted under the same lock as the lookup, so a concurrent free cannot remove the context in
    // between. The result is the same pointer, and each duplicate needs its own free.
    ++found->second->References;
    return AContext;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT AContext) {
    // Declared outside the locked block, so the OpenSSL objects are destroyed after the lock is
    // released and other threads do not wait for it.
    std::unique_ptr<TCertContext> released;
    {
        const std::lock_guard lock(RegistryLock);
        const auto found = Contexts.find(AContext);
        if (found == Contexts.end()) {
            // Freeing null counts as success; an unknown handle does not.
            return AContext == nullptr;
        }
        if (--found->second->References == 0) {
            released = std::move(found->second);
            Contexts.erase(found);
        }
    }
    return true;
}

std::uint32_t CertGetNameStringW(PCCERT_CONTEXT AContext, std::uint32_t AType, std::uint32_t AFlags,
                                 char16_t* ABuffer, std::uint32_t AChars) {
    const TCertContext* context = Checked(AContext);
    const std::u16string text =
        context != nullptr ? Utf8ToUtf16(NameString(*context, AType, AFlags)) : std::u16string();
    // Counts UTF-16 units with the terminating zero. An unknown context or a missing name
    // therefore gives 1, not 0. A null buffer or zero size asks for this number only.
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    if (ABuffer == nullptr || AChars == 0) {
        return needed;
    }
    // A small buffer gets a shortened text that is still terminated: "abc" needs 4 units, and with
    // AChars of 3 the buffer receives "ab" and a zero, and the result is 3.
    const std::uint32_t count = std::min<std::uint32_t>(needed - 1, AChars - 1);
    std::copy_n(text.begin(), count, ABuffer);
    ABuffer[count] = u'\0';
    return count + 1;
}

bool CryptDecodeNameInfo(std::uint32_t, const std::vector<std::uint8_t>& AEncoded,
                         CERT_NAME_INFO& AInfo) {
    const unsigned char* cursor = AEncoded.data();
    const TSslPtr<X509_NAME> name(
        d2i_X509_NAME(nullptr, &cursor, static_cast<long>(AEncoded.size())));
    ERR_clear_error();
    if (!name) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    // Cleared only after the name has been decoded, so AInfo keeps its old content on failure.
    AInfo.rgRDN.clear();
    int currentSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
        // OpenSSL stores a name as a flat list in which each entry carries the number of its set.
        // Entries with the same number form one RDN: sets 0, 1, 1, 2 give three RDNs, the second
        // with two attributes.
        if (X509_NAME_ENTRY_set(entry) != currentSet || AInfo.rgRDN.empty()) {
            currentSet = X509_NAME_ENTRY_set(entry);
            AInfo.rgRDN.emplace_back();
        }
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        CERT_RDN_ATTR attribute;
        attribute.pszObjId = ObjectId(X509_NAME_ENTRY_get_object(entry));
        // The raw bytes in the encoding the certificate used for this attribute; they are not
        // converted to UTF-8 or UTF-16.
        attribute.Value.assign(ASN1_STRING_get0_data(value),
                               ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
        AInfo.rgRDN.back().rgRDNAttr.push_back(std::move(attribute));
    }
    return true;
}

bool CryptDecodeAltNameInfo(std::uint32_t, const std::vector<std::uint8_t>& AEncoded,
                            CERT_ALT_NAME_INFO& AInfo) {
    const unsigned char* cursor = AEncoded.data();
    const TSslPtr<GENERAL_NAMES> names(
        d2i_GENERAL_NAMES(nullptr, &cursor, static_cast<long>(AEncoded.size())));
    ERR_clear_error();
    if (!names) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    AInfo.rgAltEntry.clear();
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        CERT_ALT_NAME_ENTRY entry;
        // The platform numbers the choices from 1 in the order of the ASN.1 type.
        entry.dwAltNameChoice = static_cast<std::uint32_t>(name->type) + 1;
        // Text fills Text and an address fills Bytes, 4 bytes for IPv4 and 16 for IPv6. Entries of
        // other kinds are still listed, with their choice number alone, so the positions match the
        // certificate's.
        if (name->type == GEN_EMAIL || name->type == GEN_DNS || name->type == GEN_URI) {
            entry.Text = Utf8ToUtf16(Utf8Of(name->d.ia5));
        } else if (name->type == GEN_IPADD) {
            entry.Bytes.assign(ASN1_STRING_get0_data(name->d.ip),
                               ASN1_STRING_get0_data(name->d.ip) + ASN1_STRING_length(name->d.ip));
        }
        AInfo.rgAltEntry.push_back(std::move(entry));
    }
    return true;
}

bool CryptDecodeKeyIdentifier(std::uint32_t, const std::vector<std::uint8_t>& AEncoded,
                              std::vector<std::uint8_t>& AKeyIdentifier) {
    const unsigned char* cursor = AEncoded.data();
    // The extension's value is itself an encoded octet string: 04 02 AB CD gives the identifier AB
    // CD.
    const TSslPtr<ASN1_OCTET_STRING> value(
        d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(AEncoded.size())));
    ERR_clear_error();
    if (!value) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    AKeyIdentifier.assign(ASN1_STRING_get0_data(value.get()),
                          ASN1_STRING_get0_data(value.get()) + ASN1_STRING_length(value.get()));
    return true;
}

// Returns a pointer into the caller's vector, valid only until that vector changes or goes away.
// If an identifier occurs twice, the first one is found.
const CERT_EXTENSION* CertFindExtension(std::string_view AObjId,
                                        const std::vector<CERT_EXTENSION>& AExtensions) {
    for (const CERT_EXTENSION& extension : AExtensions) {
        if (extension.pszObjId == AObjId) {
            return &extension;
        }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

std::uint32_t CertGetPublicKeyLength(std::uint32_t, PCCERT_CONTEXT AContext) {
    const TCertContext* context = Checked(AContext);
    if (context == nullptr) {
        return 0;
    }
    const EVP_PKEY* key = X509_get0_pubkey(context->Certificate.get());
    // The key's size in bits as OpenSSL counts it, for example 2048 for RSA. A key that OpenSSL
    // cannot decode gives 0.
    return key != nullptr ? static_cast<std::uint32_t>(EVP_PKEY_get_bits(key)) : 0;
}

// Works in two steps: with a null AData it only reports the size in ASize, then a second call with
// a large enough buffer copies the value. On a buffer too small, ASize is set to the size needed
// and nothing is copied.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT AContext, std::uint32_t APropId,
                                       std::uint8_t* AData, std::uint32_t* ASize) {
    const TCertContext* context = Checked(AContext);
    if (context == nullptr || ASize == nullptr) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    std::vector<std::uint8_t> value;
    // Writes each unit low byte first and ends with a zero unit, whatever the byte order of the
    // machine: "A" becomes 41 00 00 00. The terminator is part of the reported size.
    const auto text = [&](const std::u16string& AText) {
        for (const char16_t unit : AText) {
            value.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            value.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        value.push_back(0);
        value.push_back(0);
    };
    switch (APropId) {
        case CERT_SHA1_HASH_PROP_ID: {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            X509_digest(context->Certificate.get(), EVP_sha1(), digest, &length);
            value.assign(digest, digest + length);
            break;
        }
        case CERT_FRIENDLY_NAME_PROP_ID:
            if (context->FriendlyName.empty()) {
                SetLastError(CRYPT_E_NOT_FOUND);
                return false;
            }
            text(context->FriendlyName);
            break;
        case CERT_KEY_PROV_INFO_PROP_ID:
            // The presence of a key decides, not the container's name, so callers can use this
            // property to ask whether a context has a private key.
            if (!context->Key) {
                SetLastError(CRYPT_E_NOT_FOUND);
                return false;
            }
            text(context->KeyContainer);
            break;
        default:
            SetLastError(CRYPT_E_NOT_FOUND);
            return false;
    }
    const auto size = static_cast<std::uint32_t>(value.size());
    if (AData == nullptr) {
        *ASize = size;
        return true;
    }
    if (*ASize < size) {
        *ASize = size;
        SetLastError(Code(0x800700EA));  // more data is available
        return false;
    }
    std::copy(value.begin(), value.end(), AData);
    *ASize = size;
    return true;
}

const CRYPT_OID_INFO* CryptFindOIDInfo(std::uint32_t AKeyType, std::string_view AKey,
                                       std::uint32_t) {
    if (AKeyType != CRYPT_OID_INFO_OID_KEY) {
        return nullptr;
    }
    static std::mutex Lock;
    // Entries are not removed, and a std::map does not move its nodes, so the returned pointers
    // stay valid for the rest of the process while other threads add entries. std::less<> allows
    // the search by string_view without building a string.
    static std::map<std::string, CRYPT_OID_INFO, std::less<>> Known;
    const std::lock_guard lock(Lock);
    const auto found = Known.find(AKey);
    if (found != Known.end()) {
        return &found->second;
    }
    const std::string key(AKey);
    // Unknown identifiers are not remembered, so each request for one asks OpenSSL again.
    const int nid = OBJ_txt2nid(key.c_str());
    ERR_clear_error();
    if (nid == NID_undef) {
        return nullptr;
    }
    CRYPT_OID_INFO info;
    info.pszOID = key;
    info.pwszName = Utf8ToUtf16(OBJ_nid2ln(nid));
    return &Known.emplace(key, std::move(info)).first->second;
}

bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT AContext, std::uint32_t,
                             std::vector<std::string>& AUsage) {
    const TCertContext* context = Checked(AContext);
    if (context == nullptr) {
        return false;
    }
    // Emptied before the search, so a false result for a certificate without the extension also
    // leaves an empty list. CRYPT_E_NOT_FOUND tells that case from an extension that does not
    // decode.
    AUsage.clear();
    X509* x = context->Certificate.get();
    const int index = X509_get_ext_by_NID(x, NID_ext_key_usage, -1);
    if (index < 0) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x, index));
    const unsigned char* cursor = ASN1_STRING_get0_data(value);
    const TSslPtr<EXTENDED_KEY_USAGE> usage(
        d2i_EXTENDED_KEY_USAGE(nullptr, &cursor, ASN1_STRING_length(value)));
    ERR_clear_error();
    if (!usage) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        AUsage.push_back(ObjectId(sk_ASN1_OBJECT_value(usage.get(), i)));
    }
    return true;
}

// Builds and checks the chain of AContext, with the certificates of AAdditionalStore as untrusted
// helpers. True means that a chain object was made, not that the chain is good: the problems are
// in its status bits. The caller frees the result with CertFreeCertificateChain.
bool CertGetCertificateChain(PCCERT_CONTEXT AContext,
                             const std::chrono::system_clock::time_point* ATime,
                             HCERTSTORE AAdditionalStore, const CERT_CHAIN_PARA&,
                             std::uint32_t AFlags, PCCERT_CHAIN_CONTEXT* AChain) {
    const TCertContext* context = Checked(AContext);
    if (context == nullptr || AChain == nullptr) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    const TSslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    for (X509* certificate : ztplatform::CertStoreX509(AAdditionalStore)) {
        // The stack frees its certificates together with itself, so each one is pushed with a
        // reference of its own, released from its smart pointer.
        sk_X509_push(untrusted.get(), ztplatform::ShareX509(certificate).release());
    }
    auto chain = std::make_unique<TChainContext>();
    // Must come before the verification, since it adds the bundle's possible issuers of these
    // certificates to the shared store.
    X509_STORE* trusted = TrustStore().For(context->Certificate.get(), untrusted.get());
    const TSslPtr<X509_STORE_CTX> check(X509_STORE_CTX_new());
    if (!check || X509_STORE_CTX_init(check.get(), trusted, context->Certificate.get(),
                                      untrusted.get()) != 1) {
        ERR_clear_error();
        SetLastError(Code(0x8007000E));  // out of memory
        return false;
    }
    // Without a time given, OpenSSL checks the validity periods against the current clock.
    if (ATime != nullptr) {
        X509_STORE_CTX_set_time(check.get(), 0, std::chrono::system_clock::to_time_t(*ATime));
    }
    // Both must be set before X509_verify_cert runs: RecordProblem takes the chain object from the
    // app data and writes the problems into it.
    X509_STORE_CTX_set_app_data(check.get(), chain.get());
    X509_STORE_CTX_set_verify_cb(check.get(), RecordProblem);
    X509_verify_cert(check.get());
    ERR_clear_error();

    // This chain has references of its own and may be incomplete, because the checks go on after
    // errors.
    const TSslPtr<STACK_OF(X509)> built(X509_STORE_CTX_get1_chain(check.get()));
    const std::shared_ptr<const CERT_STORE> store = context->Store;
    const int count = built ? sk_X509_num(built.get()) : 0;
    for (int i = 0; i < count; ++i) {
        X509* element = sk_X509_value(built.get(), i);
        // The first element is the caller's own context with one more reference, so its private
        // key and friendly name stay reachable. The others are new contexts without a key that
        // share the leaf's store.
        chain->rgpElement.push_back(
            i == 0 ? CertDuplicateCertificateContext(AContext)
                   : NewContext(ztplatform::ShareX509(element), nullptr, store));
    }
    // The policy call refuses a chain without elements and reads the leaf from the front, so at
    // least the leaf is put there.
    if (chain->rgpElement.empty()) {
        chain->rgpElement.push_back(CertDuplicateCertificateContext(AContext));
    }

    // Nothing is fetched on this platform: a revocation check finds no lists to consult.
    const std::uint32_t revocation =
        AFlags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                  CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    // Callers who ask for a revocation check get the unknown bit, which the policy reports unless
    // it is told to ignore it. Without the flags the question is not raised.
    if (revocation != 0) {
        chain->dwErrorStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        chain->Details.emplace(CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
                               "no revocation list is available for the certificate");
    }
    // Locked only now, because NewContext and CertDuplicateCertificateContext above take the same
    // lock, which is not recursive.
    const std::lock_guard lock(RegistryLock);
    *AChain = chain.get();
    // The plain pointer is read before emplace moves the ownership: std::move is only a cast and
    // leaves chain intact until the map builds its entry.
    Chains.emplace(chain.get(), std::move(chain));
    return true;
}

// Removes the chain under the lock and releases its elements after it, since
// CertFreeCertificateContext locks again. Null and unknown chains are ignored. An element that the
// caller has duplicated outlives the chain.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChain) {
    std::unique_ptr<TChainContext> released;
    {
        const std::lock_guard lock(RegistryLock);
        const auto found = Chains.find(AChain);
        if (found == Chains.end()) {
            return;
        }
        released = std::move(found->second);
        Chains.erase(found);
    }
    for (PCCERT_CONTEXT element : released->rgpElement) {
        CertFreeCertificateContext(element);
    }
}

// Weighs the recorded problems against what the caller chose to ignore. The return value only
// tells whether the check could be made; the verdict is AStatus.dwError. The chain is used after
// the lock is released, so the caller must not free it during the call.
bool CertVerifyCertificateChainPolicy(std::uint32_t APolicy, PCCERT_CHAIN_CONTEXT AChain,
                                      const CERT_CHAIN_POLICY_PARA& APara,
                                      CERT_CHAIN_POLICY_STATUS& AStatus) {
    const TChainContext* chain = nullptr;
    {
        const std::lock_guard lock(RegistryLock);
        const auto found = Chains.find(AChain);
        chain = found != Chains.end() ? found->second.get() : nullptr;
    }
    if (APolicy != CERT_CHAIN_POLICY_SSL || chain == nullptr || chain->rgpElement.empty()) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA defaults;
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA& ssl =
        APara.pvExtraPolicyPara != nullptr ? *APara.pvExtraPolicyPara : defaults;
    X509* leaf = ztplatform::CertX509(chain->rgpElement.front());
    const std::uint32_t status = chain->dwErrorStatus;
    const auto has = [&](std::uint32_t ABit) {
        return (status & ABit) != 0;
    };
    // A check can be switched off in two places, by the TLS settings' fdwChecks or by the policy's
    // dwFlags. Either one is enough.
    const auto skipped = [&](std::uint32_t ACheck, std::uint32_t APolicyFlag) {
        return (ssl.fdwChecks & ACheck) != 0 || (APara.dwFlags & APolicyFlag) != 0;
    };

    struct TProblem {
        std::int32_t Code;
        std::string Detail;
    };
    // Collected in order of weight, as only the first is reported: a chain that is both expired
    // and from an unknown root gives CERT_E_UNTRUSTEDROOT. Once the root is ignored, the same
    // chain gives CERT_E_EXPIRED. Moving a check changes which error callers see.
    std::vector<TProblem> problems;
    const auto detail = [&](std::uint32_t ABit) {
        const auto found = chain->Details.find(ABit);
        return found != chain->Details.end() ? found->second : std::string();
    };
    // This and the revoked case consult no flag, so callers cannot ignore them.
    if (has(CERT_TRUST_IS_NOT_SIGNATURE_VALID)) {
        problems.push_back({TRUST_E_CERT_SIGNATURE, detail(CERT_TRUST_IS_NOT_SIGNATURE_VALID)});
    }
    if (has(CERT_TRUST_IS_REVOKED)) {
        problems.push_back({CRYPT_E_REVOKED, detail(CERT_TRUST_IS_REVOKED)});
    }
    if (!skipped(SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG)) {
        // One flag covers both an untrusted root and a chain that ends early, and of the two only
        // the root is reported.
        if (has(CERT_TRUST_IS_UNTRUSTED_ROOT)) {
            problems.push_back({CERT_E_UNTRUSTEDROOT, detail(CERT_TRUST_IS_UNTRUSTED_ROOT)});
        } else if (has(CERT_TRUST_IS_PARTIAL_CHAIN)) {
            problems.push_back({CERT_E_CHAINING, detail(CERT_TRUST_IS_PARTIAL_CHAIN)});
        }
    }
    if (has(CERT_TRUST_INVALID_BASIC_CONSTRAINTS) &&
        (APara.dwFlags & CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG) == 0) {
        problems.push_back({Code(0x80096019), detail(CERT_TRUST_INVALID_BASIC_CONSTRAINTS)});
    }
    if (has(CERT_TRUST_IS_NOT_TIME_VALID) &&
        !skipped(SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
                 CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG)) {
        problems.push_back({CERT_E_EXPIRED, detail(CERT_TRUST_IS_NOT_TIME_VALID)});
    }
    // The purpose follows the side being checked: a server checking its client's certificate
    // passes AUTHTYPE_CLIENT. It is tested on the leaf here and does not depend on the bits
    // recorded while the chain was built.
    const int purpose =
        ssl.dwAuthType == AUTHTYPE_CLIENT ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
    if (X509_check_purpose(leaf, purpose, 0) != 1 &&
        !skipped(SECURITY_FLAG_IGNORE_WRONG_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG)) {
        problems.push_back(
            {CERT_E_WRONG_USAGE, ssl.dwAuthType == AUTHTYPE_CLIENT
                                     ? "the certificate is not meant for TLS clients"
                                     : "the certificate is not meant for TLS servers"});
    }
    if (has(CERT_TRUST_REVOCATION_STATUS_UNKNOWN) &&
        !skipped(SECURITY_FLAG_IGNORE_REVOCATION, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS)) {
        problems.push_back(
            {CRYPT_E_NO_REVOCATION_CHECK, detail(CERT_TRUST_REVOCATION_STATUS_UNKNOWN)});
    }
    const std::string serverName = Utf16ToUtf8(ssl.pwszServerName);
    // The name is compared only for a server's certificate and only when the caller gave one. An
    // empty name means no comparison, not a mismatch.
    if (ssl.dwAuthType == AUTHTYPE_SERVER && !serverName.empty() &&
        (ssl.fdwChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0) {
        const bool matches =
            IsAddress(serverName)
                ? X509_check_ip_asc(leaf, serverName.c_str(), 0) == 1
                : X509_check_host(leaf, serverName.data(), serverName.size(), 0, nullptr) == 1;
        ERR_clear_error();
        if (!matches) {
            problems.push_back(
                {CERT_E_CN_NO_MATCH, "the certificate is not issued for \"" + serverName + "\""});
        }
    }
    // Reset first, so a chain without remaining problems leaves no error from an earlier use of
    // the structure.
    AStatus = CERT_CHAIN_POLICY_STATUS{};
    if (!problems.empty()) {
        AStatus.dwError = problems.front().Code;
        AStatus.lChainIndex = 0;
        AStatus.lElementIndex = 0;
        ztplatform::SetStatusDetail(problems.front().Code, problems.front().Detail);
    }
    return true;
}

bool CertAddTrustedRoot(PCCERT_CONTEXT AContext) {
    const TCertContext* context = Checked(AContext);
    if (context == nullptr) {
        return false;
    }
    // Applies to the whole process: chains built later accept this root, and no call here takes it
    // back.
    TrustStore().Add(context->Certificate.get());
    return true;
}

// Accepts a PKCS#12 file, or PEM with the key in the same file or in AKeyFile. The leaf, its key
// and the accompanying certificates end up in one context. Null is returned, with a last error,
// when a part is missing, the password is wrong or the key does not match.
PCCERT_CONTEXT CertLoadWithPrivateKey(const std::string& ACertificateFile,
                                      const std::string& AKeyFile, const std::string& APassword) {
    bool ok = false;
    const std::string data = ReadFile(ACertificateFile, ok);
    if (!ok) {
        SetLastError(CRYPT_E_FILE_ERROR);
        return nullptr;
    }
    TSslPtr<X509> certificate;
    TSslPtr<EVP_PKEY> key;
    std::vector<X509*> extra;
    TSslPtr<STACK_OF(X509)> chain;
    std::u16string friendlyName;

    const auto* cursor = reinterpret_cast<const unsigned char*>(data.data());
    // The content decides, not the file's extension: what does not decode as PKCS#12 is read as
    // PEM.
    const TSslPtr<PKCS12> bundle(d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())));
    ERR_clear_error();
    if (bundle) {
        EVP_PKEY* parsedKey = nullptr;
        X509* parsedCertificate = nullptr;
        STACK_OF(X509)* parsedChain = nullptr;
        if (PKCS12_parse(bundle.get(), APassword.c_str(), &parsedKey, &parsedCertificate,
                         &parsedChain) != 1) {
            // The parse failure alone does not say why. The file's checksum is keyed with the
            // password, so a checksum that does not verify is reported as a wrong password and the
            // rest as bad data.
            const bool wrongPassword = PKCS12_verify_mac(bundle.get(), APassword.c_str(),
                                                         static_cast<int>(APassword.size())) != 1;
            ERR_clear_error();
            SetLastError(wrongPassword ? ERROR_INVALID_PASSWORD : CRYPT_E_BAD_ENCODE);
            return nullptr;
        }
        // The parse hands over ownership of all three results, so they go into smart pointers at
        // once and are released on the later error paths.
        key.reset(parsedKey);
        certificate.reset(parsedCertificate);
        chain.reset(parsedChain);
        int aliasLength = 0;
        if (certificate) {
            // PKCS12_parse stores the bundle's friendly name as the certificate's alias. The text
            // is not zero-terminated by contract, so it is copied by length.
            if (const unsigned char* alias = X509_alias_get0(certificate.get(), &aliasLength)) {
                friendlyName = Utf8ToUtf16(std::string(reinterpret_cast<const char*>(alias),
                                                       static_cast<std::size_t>(aliasLength)));
            }
        }
    } else {
        const TSslPtr<BIO> bio = MemoryBio(data);
        // The first certificate in the file is the leaf, and those behind it become the store. The
        // same BIO goes on where the first read stopped, so the order in the file matters.
        certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        chain.reset(sk_X509_new_null());
        while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            sk_X509_push(chain.get(), more);
        }
        ERR_clear_error();
        bool keyOk = true;
        // Without a key file the whole text is read again from the start, so the key may stand
        // before or after the certificates.
        const std::string keyData = AKeyFile.empty() ? data : ReadFile(AKeyFile, keyOk);
        if (!keyOk) {
            SetLastError(CRYPT_E_FILE_ERROR);
            return nullptr;
        }
        const TSslPtr<BIO> keyBio = MemoryBio(keyData);
        std::string password = APassword;
        key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, PasswordCallback, &password));
        ERR_clear_error();
        // An encrypted key that does not open: OpenSSL's reason differs by key format.
        const bool encrypted = keyData.find("ENCRYPTED") != std::string::npos;
        // The word appears both in the header of a PKCS#8 key and in the Proc-Type line of the
        // older format. A key that is absent or damaged without that word falls through to
        // CRYPT_E_NOT_FOUND below.
        if (!key && encrypted) {
            SetLastError(ERROR_INVALID_PASSWORD);
            return nullptr;
        }
    }
    if (!certificate || !key) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    // Compares the public half of the key with the one in the certificate. Without this, a
    // mixed-up pair of files would show only later, when the key is used.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        SetLastError(Code(0x80090003));  // bad key: the key is not the certificate's
        return nullptr;
    }
    if (chain) {
        for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
            // Borrowed pointers: chain still owns them, and MakeStore gives the store its own
            // references before chain is released on return.
            extra.push_back(sk_X509_value(chain.get(), i));
        }
    }
    auto context = std::make_unique<TCertContext>();
    context->Certificate = std::move(certificate);
    context->Key = std::move(key);
    context->Store = MakeStore(extra);
    context->FriendlyName = friendlyName;
    context->KeyContainer = Utf8ToUtf16(AKeyFile.empty() ? ACertificateFile : AKeyFile);
    return Register(std::move(context));
}

// Returns the English message for a code, or an empty string for a code not in the table, so
// callers can tell that they need a text of their own.
std::string CryptStatusText(std::int32_t ACode) {
    static const std::map<std::int32_t, std::string_view> Texts = {
        {CRYPT_E_BAD_ENCODE, "An error occurred during encode or decode operation."},
        {CRYPT_E_FILE_ERROR, "An error occurred while reading or writing to a file."},
        {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
        {CRYPT_E_REVOKED, "The certificate is revoked."},
        {CRYPT_E_NO_REVOCATION_CHECK,
         "The revocation function was unable to check revocation for the certificate."},
        {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
        {CERT_E_EXPIRED,
         "A required certificate is not within its validity period when verifying against the "
         "current system clock or the timestamp in the signed file."},
        {CERT_E_UNTRUSTEDROOT,
         "A certificate chain processed, but terminated in a root certificate which is not "
         "trusted by the trust provider."},
        {CERT_E_CHAINING, "A certificate chain could not be built to a trusted root authority."},
        {CERT_E_CN_NO_MATCH, "The certificate's CN name does not match the passed value."},
        {CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."},
        {TRUST_E_CERT_SIGNATURE, "The signature of the certificate cannot be verified."},
        {Code(0x80096019), "A certificate's basic constraint extension has not been observed."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
        {Code(0x8007000E), "Not enough memory resources are available to complete this operation."},
        {Code(0x800700EA), "More data is available."},
        {Code(0x80090003), "Bad Key."},
        {Code(0x80090008), "Invalid algorithm specified."},
        {Code(0x80090009), "Invalid flags specified."},
        {Code(0x80090016), "Keyset does not exist."},
        {Code(0x80090019), "The keyset is not defined."},
        {Code(0x80090020), "An internal error occurred."},
        {Code(0x80090005), "Bad Data."},
        {Code(0x80090001), "Bad UID."},
        {Code(0x8009000B), "Hash not valid for use in specified state."},
        {Code(0x80090014), "Invalid provider type specified."},
        {Code(0x80090027), "The parameter is incorrect."},
        {Code(0x80090002), "Bad Hash."},
    };
    const auto found = Texts.find(ACode);
    // The line end is added here, as Windows ends its system messages with one; callers who join
    // the text to others have to strip it.
    return found != Texts.end() ? std::string(found->second) + "\r\n" : std::string();
}

}  // namespace cryptoapi

namespace ztplatform {

// Lends the certificate without adding a reference: the pointer is good while the caller's context
// lives and must not be freed.
x509_st* CertX509(cryptoapi::PCCERT_CONTEXT AContext) {
    TCertContext* context = Find(AContext);
    return context != nullptr ? context->Certificate.get() : nullptr;
}

// Lent in the same way. Null stands both for an unknown context and for one without a private key.
evp_pkey_st* CertPrivateKey(cryptoapi::PCCERT_CONTEXT AContext) {
    TCertContext* context = Find(AContext);
    return context != nullptr ? context->Key.get() : nullptr;
}

// The list is new but its entries are borrowed from the store, so a context that shares the store
// has to stay alive while they are used. A null store gives an empty list.
std::vector<x509_st*> CertStoreX509(cryptoapi::HCERTSTORE AStore) {
    std::vector<x509_st*> result;
    if (AStore != nullptr) {
        for (const TSslPtr<X509>& certificate : AStore->Certificates) {
            result.push_back(certificate.get());
        }
    }
    return result;
}

// Wraps a certificate OpenSSL already holds, such as a peer's. The caller keeps its own
// references, and the new context has no private key and must be freed like the others.
cryptoapi::PCCERT_CONTEXT CertFromX509(x509_st* ACertificate, const std::vector<x509_st*>& AStore) {
    if (ACertificate == nullptr) {
        return nullptr;
    }
    return NewContext(ShareX509(ACertificate), nullptr, MakeStore(AStore));
}

}  // namespace ztplatform

/*
 * Turns a platform certificate context into an object whose text and number fields are all filled
 * in by the constructor, so the getters read stored values and make no platform call. The
 * constructor takes its reference first, because the private helpers that decode names, properties
 * and extensions read through that handle. LoadFromFile is the other way in: it loads a context,
 * lets the constructor take a second reference and drops the loader's. The list keeps raw pointers
 * for order and lookup, and a parallel set of owning pointers only for the items handed over to
 * it.
 */
#include <ratewell/tls/ztCertificate.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCryptAPI.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/util/ztTranslator.h>
#include <ratewell/util/ztUtils.h>

#include <algorithm>

namespace {

// Goes with each decode call below and with the key length query.
constexpr std::uint32_t Encoding = cryptoapi::X509_ASN_ENCODING | cryptoapi::PKCS_7_ASN_ENCODING;

// The result is in the system code page, so a character that page lacks cannot come through
// unchanged.
std::string WideToText(std::u16string_view AText) {
    return TztTranslator::WideToAnsi(AText, TztTranslator::SystemCodePage);
}

std::string AlgorithmText(const std::string& AOid) {
    const cryptoapi::CRYPT_OID_INFO* info =
        ztcryptapi::CryptFindOIDInfo(cryptoapi::CRYPT_OID_INFO_OID_KEY, AOid, 0);
    return info != nullptr ? WideToText(info->pwszName) : AOid;
}

}  // namespace

// The wrapper looks its function up by name and may raise; an exception leaving this noexcept
// operator would end the program.
void TztCertificate::TContextFree::operator()(cryptoapi::PCCERT_CONTEXT AContext) const noexcept {
    try {
        ztcryptapi::CertFreeCertificateContext(AContext);
    } catch (const EztException&) {
        // a binding that went away cannot free; the platform keeps the reference
    }
}

TztCertificate::TztCertificate(cryptoapi::PCCERT_CONTEXT AContext)
    : FCertHandle(ztcryptapi::CertDuplicateCertificateContext(AContext)) {
    if (!FCertHandle) {
        RaiseCryptError("CertDuplicateCertificateContext");
    }
    // Refers into the context and is valid because FCertHandle already holds a reference.
    const cryptoapi::CERT_INFO& info = FCertHandle->pCertInfo;
    FSubjectName = Name(0);
    FIssuerName = Name(cryptoapi::CERT_NAME_ISSUER_FLAG);
    FEmailAddress = FindEmailAddress();
    // The platform stores the number least significant byte first, so it is reversed before
    // printing: stored bytes A0 01 give "01A0".
    std::vector<std::uint8_t> serial(info.SerialNumber.rbegin(), info.SerialNumber.rend());
    FSerialHex = BytesToHex(serial);
    FNotBefore = FileTimeToDateTime(info.NotBefore);
    FNotAfter = FileTimeToDateTime(info.NotAfter);
    FDisplayName = Property(cryptoapi::CERT_FRIENDLY_NAME_PROP_ID, true);
    // May throw on a certificate that is otherwise readable. FCertHandle is complete by then, so
    // its reference is still released.
    FEnhancedKeyUsage = FindEnhancedKeyUsage();
    // A version above 2 leaves FFormatVersion at 0, the same value as version 1.
    if (info.dwVersion <= 2) {
        FFormatVersion = static_cast<std::uint8_t>(info.dwVersion);
    }
    FSignatureOid = info.SignatureAlgorithm;
    FSignatureAlgorithmText = AlgorithmText(FSignatureOid);
    FPublicKeyOid = info.SubjectPublicKeyAlgorithm;
    FPublicKeyAlgorithmText = AlgorithmText(FPublicKeyOid);
    FPublicKeyBits =
        static_cast<std::int32_t>(ztcryptapi::CertGetPublicKeyLength(Encoding, CertHandle()));
    FKeyContainerName = Property(cryptoapi::CERT_KEY_PROV_INFO_PROP_ID, true);
    FSha1Hex = Property(cryptoapi::CERT_SHA1_HASH_PROP_ID, false);
    FKeyIdentifierHex = FindKeyIdentifier();
}

TztCertificate::~TztCertificate() = default;

std::unique_ptr<TztCertificate> TztCertificate::LoadFromFile(const std::string& ACertificateFile,
                                                             const std::string& APassword,
                                                             const std::string& AKeyFile) {
    // The key file comes before the password here, the reverse of this method's own parameters;
    // all three are strings, so a swap would still compile.
    const cryptoapi::PCCERT_CONTEXT context =
        ztcryptapi::CertLoadWithPrivateKey(ACertificateFile, AKeyFile, APassword);
    if (context == nullptr) {
        RaiseCryptError("CertLoadWithPrivateKey");
    }
    // The loader's reference goes when this function ends; the object holds its own.
    const std::unique_ptr<const cryptoapi::CERT_CONTEXT, TContextFree> loaded(context);
    // If the constructor throws, loaded still gives back the loader's reference.
    return std::make_unique<TztCertificate>(context);
}

// Asks for the length first, then fills a buffer of that size. The length counts the closing null:
// "Root" reports 5, and the text is cut back to 4. A length of 0 also covers a platform without
// the function.
std::string TztCertificate::Name(std::uint32_t AFlags) const {
    const std::uint32_t length = ztcryptapi::CertGetNameStringW(
        CertHandle(), cryptoapi::CERT_NAME_SIMPLE_DISPLAY_TYPE, AFlags, nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::u16string text(length, u'\0');
    ztcryptapi::CertGetNameStringW(CertHandle(), cryptoapi::CERT_NAME_SIMPLE_DISPLAY_TYPE, AFlags,
                                   text.data(), length);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return WideToText(text);
}

// The subject's e-mail attribute wins over the alternative names. Within one RDN only the first
// such attribute counts, and if it is empty the search goes on with the next RDN.
std::string TztCertificate::FindEmailAddress() const {
    cryptoapi::CERT_NAME_INFO name;
    if (ztcryptapi::CryptDecodeNameInfo(Encoding, FCertHandle->pCertInfo.Subject, name)) {
        for (const cryptoapi::CERT_RDN& rdn : name.rgRDN) {
            std::string address;
            for (const cryptoapi::CERT_RDN_ATTR& attribute : rdn.rgRDNAttr) {
                if (SameText(attribute.pszObjId, cryptoapi::szOID_RSA_emailAddr)) {
                    address = TztTranslator::BytesToText(attribute.Value, "us-ascii");
                    break;
                }
            }
            if (!address.empty()) {
                return address;
            }
        }
    }
    const cryptoapi::CERT_EXTENSION* extension = ztcryptapi::CertFindExtension(
        cryptoapi::szOID_SUBJECT_ALT_NAME2, FCertHandle->pCertInfo.rgExtension);
    cryptoapi::CERT_ALT_NAME_INFO alternatives;
    if (extension != nullptr &&
        ztcryptapi::CryptDecodeAltNameInfo(Encoding, extension->Value, alternatives)) {
        for (const cryptoapi::CERT_ALT_NAME_ENTRY& entry : alternatives.rgAltEntry) {
            if (entry.dwAltNameChoice == cryptoapi::CERT_ALT_NAME_RFC822_NAME) {
                return WideToText(entry.Text);
            }
        }
    }
    return {};
}

// The first call, with no buffer, only asks for the size. An absent, empty or unreadable property
// gives an empty string, so callers cannot tell these apart.
std::string TztCertificate::Property(std::uint32_t APropId, bool AText) const {
    std::uint32_t size = 0;
    if (!ztcryptapi::CertGetCertificateContextProperty(CertHandle(), APropId, nullptr, &size) ||
        size == 0) {
        return {};
    }
    TztCryptData data(size);
    if (!ztcryptapi::CertGetCertificateContextProperty(CertHandle(), APropId, data.Data(), &size)) {
        return {};
    }
    return AText ? WideToText(data.ToWideText()) : BytesToHex(data.Data(), size);
}

std::string TztCertificate::FindEnhancedKeyUsage() const {
    std::vector<std::string> usage;
    if (!ztcryptapi::CertGetEnhancedKeyUsage(CertHandle(), 0, usage)) {
        // The error code must be read straight after the failed call, before another platform call
        // can replace it. Not found means the certificate has no usage list, which is no error.
        if (ztplatform::GetLastError() == cryptoapi::CRYPT_E_NOT_FOUND) {
            return {};
        }
        RaiseCryptError("CertGetEnhancedKeyUsage");
    }
    std::string result;
    for (const std::string& identifier : usage) {
        if (!identifier.empty()) {
            const TztByteArray bytes(identifier.begin(), identifier.end());
            result += TztTranslator::BytesToText(bytes, "us-ascii") + ",";
        }
    }
    // Each identifier added its own comma, so the last one is removed: "1.2,1.3," becomes
    // "1.2,1.3".
    if (!result.empty()) {
        result.pop_back();
    }
    return result;
}

std::string TztCertificate::FindKeyIdentifier() const {
    const cryptoapi::CERT_EXTENSION* extension = ztcryptapi::CertFindExtension(
        cryptoapi::szOID_SUBJECT_KEY_IDENTIFIER, FCertHandle->pCertInfo.rgExtension);
    std::vector<std::uint8_t> identifier;
    if (extension == nullptr ||
        !ztcryptapi::CryptDecodeKeyIdentifier(Encoding, extension->Value, identifier)) {
        return {};
    }
    return BytesToHex(identifier);
}

// ---------------------------------------------------------------------------------------------

TztCertificateList::TztCertificateList(bool AOwnsItems) : FOwnsItems(AOwnsItems) {}

TztCertificateList::~TztCertificateList() {
    Clear();
}

// AItem never enters FOwned, so even an owning list does not free it; it must outlive its stay in
// the list.
void TztCertificateList::Add(TztCertificate* AItem) {
    FItems.push_back(AItem);
}

void TztCertificateList::Add(std::unique_ptr<TztCertificate> AItem) {
    if (!FOwnsItems) {
        throw EztListError("The list does not own its items");
    }
    // The raw pointer is taken before the move, which leaves AItem null. Both vectors then refer
    // to the same object.
    FItems.push_back(AItem.get());
    FOwned.push_back(std::move(AItem));
}

TztCertificate* TztCertificateList::Items(int AIndex) const {
    // Negative values are refused before the cast, which would turn -1 into a huge index.
    if (AIndex < 0 || AIndex >= Count()) {
        throw EztListError("List index out of bounds (" + std::to_string(AIndex) + ")");
    }
    return FItems[static_cast<std::size_t>(AIndex)];
}

void TztCertificateList::Clear() {
    // The plain pointers go first, so FItems holds none to a freed certificate while FOwned
    // destroys its objects.
    FItems.clear();
    FOwned.clear();
}

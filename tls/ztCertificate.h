// ztCertificate: a platform certificate with its fields decoded once, when the object is made
// (names, e-mail address, serial number, validity, algorithms, key data, hashes, enhanced key
// usage), the list that carries certificates to credential acquisition and verification, and
// the loader of a certificate with its private key for answering OnGetCertificate.
#pragma once

#include <ratewell/platform/ztX509.h>
#include <ratewell/rtl/ztDateTime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TztCertificate {
public:
    /// Takes a reference of its own to AContext. Throws EztCryptError when the enhanced key
    /// usage cannot be read for a reason other than its absence.
    explicit TztCertificate(cryptoapi::PCCERT_CONTEXT AContext);
    ~TztCertificate();
    TztCertificate(const TztCertificate&) = delete;
    TztCertificate& operator=(const TztCertificate&) = delete;

    /// Reads a certificate with its private key: a PKCS#12 file opened with APassword, or PEM
    /// holding the certificate (and its chain) and the key, or the key in AKeyFile. Throws
    /// EztCryptError when the files cannot be read, the password is wrong or the key is not
    /// the certificate's.
    static std::unique_ptr<TztCertificate> LoadFromFile(const std::string& ACertificateFile,
                                                        const std::string& APassword = {},
                                                        const std::string& AKeyFile = {});

    cryptoapi::PCCERT_CONTEXT CertHandle() const { return FCertHandle.get(); }
    const std::string& SubjectName() const { return FSubjectName; }
    const std::string& EmailAddress() const { return FEmailAddress; }
    const std::string& IssuerName() const { return FIssuerName; }
    TztDateTime NotAfter() const { return FNotAfter; }
    TztDateTime NotBefore() const { return FNotBefore; }
    /// The serial number in the usual order, most significant byte first, upper-case hex.
    const std::string& SerialHex() const { return FSerialHex; }
    const std::string& DisplayName() const { return FDisplayName; }
    /// 0, 1 or 2 for versions 1 to 3.
    std::uint8_t FormatVersion() const { return FFormatVersion; }
    const std::string& KeyContainerName() const { return FKeyContainerName; }
    const std::string& PublicKeyOid() const { return FPublicKeyOid; }
    const std::string& PublicKeyAlgorithmText() const { return FPublicKeyAlgorithmText; }
    const std::string& SignatureOid() const { return FSignatureOid; }
    const std::string& SignatureAlgorithmText() const { return FSignatureAlgorithmText; }
    /// The usage identifiers joined by ",", empty when the certificate names none.
    const std::string& EnhancedKeyUsage() const { return FEnhancedKeyUsage; }
    const std::string& Sha1Hex() const { return FSha1Hex; }
    const std::string& KeyIdentifierHex() const { return FKeyIdentifierHex; }
    std::int32_t PublicKeyBits() const { return FPublicKeyBits; }

private:
    struct TContextFree {
        void operator()(cryptoapi::PCCERT_CONTEXT AContext) const noexcept;
    };

    std::string Name(std::uint32_t AFlags) const;
    std::string FindEmailAddress() const;
    std::string Property(std::uint32_t APropId, bool AText) const;
    std::string FindEnhancedKeyUsage() const;
    std::string FindKeyIdentifier() const;

    std::unique_ptr<const cryptoapi::CERT_CONTEXT, TContextFree> FCertHandle;
    std::string FSubjectName;
    std::string FEmailAddress;
    std::string FIssuerName;
    TztDateTime FNotAfter = 0;
    TztDateTime FNotBefore = 0;
    std::string FSerialHex;
    std::string FDisplayName;
    std::uint8_t FFormatVersion = 0;
    std::string FKeyContainerName;
    std::string FPublicKeyOid;
    std::string FPublicKeyAlgorithmText;
    std::string FSignatureOid;
    std::string FSignatureAlgorithmText;
    std::string FEnhancedKeyUsage;
    std::string FSha1Hex;
    std::string FKeyIdentifierHex;
    std::int32_t FPublicKeyBits = 0;
};

/// An ordered list of certificates. A list that owns its items frees the ones it was given by
/// ownership when it is cleared; certificates added by reference stay their owner's.
class TztCertificateList {
public:
    explicit TztCertificateList(bool AOwnsItems);
    ~TztCertificateList();
    TztCertificateList(const TztCertificateList&) = delete;
    TztCertificateList& operator=(const TztCertificateList&) = delete;

    bool OwnsItems() const { return FOwnsItems; }
    /// Adds a certificate that stays the caller's.
    void Add(TztCertificate* AItem);
    /// Adds a certificate the list takes over; throws EztListError on a list that does not
    /// own its items.
    void Add(std::unique_ptr<TztCertificate> AItem);
    int Count() const { return static_cast<int>(FItems.size()); }
    /// The certificate at AIndex (from 0); throws EztListError outside the list.
    TztCertificate* Items(int AIndex) const;
    void Clear();

private:
    bool FOwnsItems;
    std::vector<TztCertificate*> FItems;
    std::vector<std::unique_ptr<TztCertificate>> FOwned;
};

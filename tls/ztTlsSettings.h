// ztTlsSettings: the TLS settings as one value, and the getters and setters of each setting
// that the TLS client, the TLS stream and the negotiation object share. A client hands its
// value to the streams it builds, a stream to each negotiation object it makes, whole.
#pragma once

#include <ratewell/tls/ztCertificateStore.h>
#include <ratewell/tls/ztConfig.h>

#include <cstdint>
#include <string>

enum TztTlsFlag : std::uint8_t {
    tfUseSSL2,
    tfUseSSL3,
    tfUseTLS,
    tfUseTLS11,
    tfUseTLS12,
    tfUseTLS13
};
using TztTlsFlags = TztSet<TztTlsFlag, std::uint8_t>;

enum TztCertificateVerifyFlag : std::uint8_t {
    cfIgnoreCommonNameInvalid,
    cfIgnoreDateInvalid,
    cfIgnoreUnknownAuthority,
    cfIgnoreRevocation,
    cfIgnoreWrongUsage,
    cfIgnoreChainPolicyErrors
};
using TztCertificateVerifyFlags = TztSet<TztCertificateVerifyFlag, std::uint8_t>;

/// TLS 1.0 to 1.3: a component left at its defaults meets a server in the newest protocol both
/// have.
inline constexpr TztTlsFlags DefaultTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};

/// What a TLS channel is set up with, whichever role it plays. Each field is the property of
/// the same name of TztTlsSettingsHolder, which says what it does.
struct TztTlsSettings {
    TztCertificateVerifyFlags CertificateFlags;     ///< problems to ignore
    TztCertificateChainVerifyFlags CertChainFlags;  ///< how the chain is built
    std::int32_t CertChainRetrievalTimeout = 0;     ///< in milliseconds
    TztTlsFlags TLSFlags = DefaultTlsFlags;         ///< the versions offered
    bool UseSystemTLSFlags = true;                  ///< stored only
    bool SendRootCertificate = false;               ///< a chain goes with its root
    bool UseStrongCryptoAlgorithms = false;         ///< forward-secret AEAD suites only
    std::string SecurityPackage;                    ///< empty: the platform's choice

    bool operator==(const TztTlsSettings&) const = default;
};

/// The TLS settings of a class that holds them, each as a property. A setter stores only a
/// change and then calls TlsSettingsChanged, which the holder overrides to pass it on.
class TztTlsSettingsHolder {
public:
    /// All the settings as one value; setting it stores only a change.
    const TztTlsSettings& TlsSettings() const { return FTlsSettings; }
    void SetTlsSettings(const TztTlsSettings& AValue) { Store(FTlsSettings, AValue); }

    /// Certificate problems to ignore when verifying the server.
    TztCertificateVerifyFlags CertificateFlags() const { return FTlsSettings.CertificateFlags; }
    void SetCertificateFlags(TztCertificateVerifyFlags AValue) {
        Store(FTlsSettings.CertificateFlags, AValue);
    }
    /// How the server's certificate chain is built: the revocation scope and the cache and
    /// retrieval options.
    TztCertificateChainVerifyFlags CertChainFlags() const { return FTlsSettings.CertChainFlags; }
    void SetCertChainFlags(TztCertificateChainVerifyFlags AValue) {
        Store(FTlsSettings.CertChainFlags, AValue);
    }
    /// Milliseconds the chain building may spend retrieving certificates from the network;
    /// stored only, since nothing is retrieved on this platform.
    std::int32_t CertChainRetrievalTimeout() const {
        return FTlsSettings.CertChainRetrievalTimeout;
    }
    void SetCertChainRetrievalTimeout(std::int32_t AValue) {
        Store(FTlsSettings.CertChainRetrievalTimeout, AValue);
    }
    /// The protocol versions offered.
    TztTlsFlags TLSFlags() const { return FTlsSettings.TLSFlags; }
    void SetTLSFlags(TztTlsFlags AValue) { Store(FTlsSettings.TLSFlags, AValue); }
    /// Stored and handed on; the versions offered are always TLSFlags.
    bool UseSystemTLSFlags() const { return FTlsSettings.UseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue) { Store(FTlsSettings.UseSystemTLSFlags, AValue); }
    /// A client certificate's chain is sent with its root.
    bool SendRootCertificate() const { return FTlsSettings.SendRootCertificate; }
    void SetSendRootCertificate(bool AValue) { Store(FTlsSettings.SendRootCertificate, AValue); }
    /// Offers only forward-secret AEAD cipher suites, at OpenSSL's security level 2 or above.
    bool UseStrongCryptoAlgorithms() const { return FTlsSettings.UseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue) {
        Store(FTlsSettings.UseStrongCryptoAlgorithms, AValue);
    }
    /// Empty: the platform's default choice.
    const std::string& SecurityPackage() const { return FTlsSettings.SecurityPackage; }
    void SetSecurityPackage(const std::string& AValue) {
        Store(FTlsSettings.SecurityPackage, AValue);
    }

protected:
    TztTlsSettingsHolder() = default;
    ~TztTlsSettingsHolder() = default;

    /// Called after a setting took a new value.
    virtual void TlsSettingsChanged() {}

private:
    template <typename T>
    void Store(T& AField, const T& AValue) {
        if (AValue != AField) {
            AField = AValue;
            TlsSettingsChanged();
        }
    }

    TztTlsSettings FTlsSettings;
};

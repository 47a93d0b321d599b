// ztSspiTls: one TLS channel driven through the platform's security provider: the package is
// chosen, credentials are acquired from the TLS settings, the negotiation runs one step at a
// time over a memory stream of tokens, the server's chain and SSL policy are checked, records
// are protected and unprotected, and the closing token is made. The client and server classes
// give the two roles; the TLS network stream owns one object and moves the bytes.
#pragma once

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/tls/ztCertificate.h>
#include <ratewell/tls/ztCertificateStore.h>
#include <ratewell/tls/ztConfig.h>
#include <ratewell/tls/ztSspi.h>
#include <ratewell/tls/ztTlsSettings.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TztMemoryStream;
class TztObject;
class TztStream;

/// The outcome of a negotiation step or a record operation.
enum TztTlsResult : std::uint8_t {
    trOk,
    trFailed,
    trRenegotiate,
    trSendToken,
    trAwaitPeer,
    trNeedMore,
    trCompleteNeeded,
    trContinueNeeded,
    trClosed,
    trIncomplete,
    trDoneWithData,
    trPartial,
    trNeedCertificate
};

/// Asked when the peer wants a local certificate: the handler may supply ACertificate (it
/// stays the handler's) and further certificates of its chain in AExtraCerts.
using TztGetCertificateEvent = std::function<void(TztObject* ASender, TztCertificate*& ACertificate,
                                                  TztCertificateList& AExtraCerts, bool& AHandled)>;
/// Asked once per negotiation: the peer's certificate (none for a server that did not ask the
/// client for one), what the checks said, and the verdict to give.
using TztVerifyPeerEvent =
    std::function<void(TztObject* ASender, TztCertificate* ACertificate,
                       const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

/// The enabled-protocol mask of the credential record. tfUseSSL2 counts only without
/// tfUseTLS12; tfUseTLS13 enables the platform's TLS 1.3 bit.
std::uint32_t ProtocolBits(TztTlsFlags AFlags, bool AServer);
/// The SSL policy's checks to ignore, and its policy flags (every error class for
/// cfIgnoreChainPolicyErrors).
std::uint32_t IgnoredChecks(TztCertificateVerifyFlags AFlags);
std::uint32_t IgnoredPolicyErrors(TztCertificateVerifyFlags AFlags);

/// The result for a platform status: the six statuses of a step map to their results, every
/// other status raises EztSSPIError (its text, or AFallback's when it has none).
TztTlsResult CheckStatus(std::int32_t AStatus, int AFallback);
TztTlsResult CheckStatus(std::int32_t AStatus);

class TztTlsSspi : public TztSspi, public TztTlsSettingsHolder {
public:
    /// Chooses the package at once, which binds the security library.
    TztTlsSspi();
    ~TztTlsSspi() override;

    /// Shuts the channel down: trCompleteNeeded with the closing token in AData (position 0),
    /// the mapped status of the closing call, or trOk when there was no context. Afterwards the
    /// object can negotiate again.
    virtual TztTlsResult Shutdown(TztMemoryStream& AData);
    /// One negotiation step on the peer's bytes in AData (from its position; empty for the
    /// client's first step). trSendToken: AData holds the token to send. trNeedMore: AData
    /// keeps the input. trDoneWithData: AData's position is at the protected data that came
    /// with the peer's last flight. ACertificates are local certificates offered (not owned);
    /// AForce acquires credentials without any. A flight that finishes the negotiation is left
    /// in PendingToken, to go out once the peer has been accepted.
    virtual TztTlsResult HandshakeStep(TztMemoryStream& AData, TztCertificateList& ACertificates,
                                       bool AForce) = 0;

    /// The record geometry of the established context, asked once.
    const sspi::SecPkgContext_StreamSizes& GetStreamSizes();
    /// Protects ACount bytes from ASource's position into records appended to ADest. Both
    /// positions come back: ASource's where it was, ADest's at the first record byte.
    TztTlsResult EncryptData(TztStream& ASource, TztMemoryStream& ADest, std::int32_t ACount);
    /// Unprotects the records from ASource's position to its end into APlain; an unfinished
    /// record (or what followed a close) replaces AExtra's content. The records are unprotected
    /// in ASource's memory, which holds no records from its position on afterwards; its position
    /// comes back. AExtra may be ASource.
    TztTlsResult DecryptData(TztMemoryStream& ASource, TztStream& APlain, TztMemoryStream& AExtra);

    /// The channel credential record of one step, with the certificate array it points to.
    struct TCredentialRecord {
        sspi::SCHANNEL_CRED Record;
        std::vector<cryptoapi::PCCERT_CONTEXT> Certificates;
    };
    /// Acquires credentials for ADirection (1 inbound, 2 outbound) with ACertificates; false,
    /// acquiring nothing, when the list is empty and AForce is not set.
    bool AcquireCredentials(TztCertificateList& ACertificates, bool AForce,
                            std::uint32_t ADirection, TCredentialRecord& ARecord);
    void FreeCredentials();
    void DeleteContext();
    void FreePeerCertificate();
    /// The lowest index of the known package names the provider offers; throws EztSSPIError
    /// -5 when it offers none, -6 (or the status's text) when it cannot list them.
    int FindPackage();
    std::string PackageName() const;

    /// The negotiated protocol (one SP_PROT_* bit), and whether a kept session was resumed.
    std::uint32_t NegotiatedProtocol();
    bool SessionReused();
    /// The flight that finished the negotiation, still to be sent; the caller empties it.
    TztMemoryStream& PendingToken() { return *FPendingToken; }
    /// When the last step sent an alert for a failure, raises that failure now.
    void RaiseDeferredError();

    int PackageIndex() const { return FPackageIndex; }
    std::int32_t LastStatus() const { return FLastStatus; }
    TztCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
    bool Verified() const { return FVerified; }
    bool HasContext() const { return FContext.dwLower != 0 || FContext.dwUpper != 0; }
    bool HasCredentials() const { return FCredentials.dwLower != 0 || FCredentials.dwUpper != 0; }
    bool FirstStep() const { return FFirstStep; }

protected:
    /// The record of this role for one step.
    virtual TCredentialRecord FillCredentialRecord() const = 0;
    /// The role's closing call after the shutdown control token.
    virtual std::int32_t CloseContext(sspi::SecBufferDesc& AOutput) = 0;
    /// AData := the provider's token (position 0); the token is given back.
    void TakeToken(TztMemoryStream& AData, sspi::SecBuffer& AToken);
    /// Keeps the peer's bytes that an EXTRA buffer reports after a step that made a token in
    /// the middle of the peer's flight: they go in front of the next step's input.
    void KeepInput(const sspi::SecBuffer& AExtra);
    /// Puts the bytes kept by KeepInput in front of AData's bytes from its position; AData
    /// then holds the step's whole input from position 0.
    void TakeKeptInput(TztMemoryStream& AData);
    void KeepPendingToken(sspi::SecBuffer& AToken);
    std::uint32_t BaseCredentialFlags() const;

    sspi::CredHandle FCredentials;
    sspi::CtxtHandle FContext;
    std::int32_t FLastStatus = 0;
    std::int32_t FDeferredStatus = 0;
    std::unique_ptr<TztCertificate> FPeerCertificate;
    bool FVerified = false;
    bool FFirstStep = true;

private:
    int FPackageIndex = 0;
    sspi::SecPkgContext_StreamSizes FStreamSizes;
    std::unique_ptr<TztMemoryStream> FPendingToken;
    std::vector<std::uint8_t> FKeptInput;  // the peer's bytes after a token made mid-flight
};

class TztTlsClientSspi : public TztTlsSspi {
public:
    TztTlsClientSspi();

    TztTlsResult HandshakeStep(TztMemoryStream& AData, TztCertificateList& ACertificates,
                               bool AForce) override;
    /// Checks the server's certificate chain against the trusted roots and the SSL policy for
    /// TargetName; false with LastStatus holding the policy error when a check fails.
    bool VerifyServer();

    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& AValue) { FTargetName = AValue; }

protected:
    TCredentialRecord FillCredentialRecord() const override;
    std::int32_t CloseContext(sspi::SecBufferDesc& AOutput) override;

private:
    TztTlsResult OpeningStep(TztMemoryStream& AData, TCredentialRecord& ARecord);
    TztTlsResult Continuation(TztMemoryStream& AData, TztCertificateList& ACertificates,
                              bool AForce, TCredentialRecord& ARecord);

    std::string FTargetName;
};

class TztTlsServerSspi : public TztTlsSspi {
public:
    TztTlsServerSspi();

    TztTlsResult HandshakeStep(TztMemoryStream& AData, TztCertificateList& ACertificates,
                               bool AForce) override;
    /// The client's certificate after a negotiation that asked for one.
    void FetchPeerCertificate();

    bool MutualAuthentication() const { return FMutualAuthentication; }
    void SetMutualAuthentication(bool AValue) { FMutualAuthentication = AValue; }

protected:
    TCredentialRecord FillCredentialRecord() const override;
    std::int32_t CloseContext(sspi::SecBufferDesc& AOutput) override;

private:
    std::uint32_t RequestFlags() const;

    bool FMutualAuthentication = false;
};

/// The default TargetName: the current local date-time as a day count, in text.
std::string DefaultTargetName();

// ztGssPeers: real GSS-API peers for the NTLM and Negotiate tests. A Kerberos realm made in a
// temporary folder (its own database, krb5kdc in the foreground on a free loopback port, a user
// and the service HTTP/localhost with a keytab, the user's ticket cache from kinit), an NTLMSSP
// user file, and an in-process acceptor (gss_accept_sec_context) that checks a client's tokens
// for real. The environment the GSS-API libraries read (KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME,
// NTLM_USER_FILE) is set before the realm is created, so call Instance() before the first
// GSS-API call of the test program. A missing program throws std::runtime_error saying so.
#pragma once

#include <memory>
#include <string>

class TztTempFolder;
class TztChildProcess;

class TztKerberosRealm {
public:
    /// The one realm of the test program, made on first use and stopped at program end.
    static TztKerberosRealm& Instance();
    ~TztKerberosRealm();
    TztKerberosRealm(const TztKerberosRealm&) = delete;
    TztKerberosRealm& operator=(const TztKerberosRealm&) = delete;

    static const char* Realm();     ///< "RATEWELL.TEST"
    static const char* UserName();  ///< the Kerberos and NTLM user, without realm or domain
    static const char* Password();
    static const char* NtlmDomain();   ///< the domain of the NTLMSSP user file
    static const char* ServiceHost();  ///< "localhost": the service is HTTP/localhost
    int KdcPort() const { return FKdcPort; }
    const std::string& Folder() const;
    /// Fills the user's ticket cache again (kinit from the user's keytab).
    void Kinit();
    /// Empties the user's ticket cache (kdestroy).
    void Kdestroy();

private:
    TztKerberosRealm();

    std::unique_ptr<TztTempFolder> FFolder;
    int FKdcPort = 0;
    std::unique_ptr<TztChildProcess> FKdc;
};

/// The server side of one NTLM or Negotiate exchange, checked by GSS-API itself. Usable from a
/// scripted proxy: hand it the Base64 token of each Authorization line and send back the
/// Base64 answer, until Done.
class TztGssAcceptor {
public:
    struct TStep {
        std::string Token;  ///< Base64 answer; empty when the acceptor has nothing to send
        bool Done = false;  ///< the client is authenticated
    };

    /// APackage "NTLM" (the NTLMSSP mechanism, users from the NTLMSSP user file) or
    /// "Negotiate" (SPNEGO, the service's keytab).
    explicit TztGssAcceptor(const std::string& APackage);
    ~TztGssAcceptor();
    TztGssAcceptor(const TztGssAcceptor&) = delete;
    TztGssAcceptor& operator=(const TztGssAcceptor&) = delete;

    /// One step with the client's Base64 token. Throws std::runtime_error with GSS-API's
    /// reason when the token is refused.
    TStep Accept(const std::string& ABase64Token);
    /// The authenticated client's name as GSS-API displays it ("user@REALM",
    /// "DOMAIN\user"); empty before Done.
    std::string ClientName() const;
    /// The mechanism that SPNEGO (or NTLM) settled on, as a dotted object identifier.
    std::string MechOid() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

/// Base64 without line breaks, as HTTP authorization lines carry tokens.
std::string GssBase64Encode(const std::string& ABytes);
std::string GssBase64Decode(const std::string& AText);

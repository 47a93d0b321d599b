/*
 * Sets up a private Kerberos realm and an NTLM user file for the test program, and runs the
 * accepting side of a GSS-API exchange in the same process. The realm's constructor points the
 * environment at its temporary folder, creates the database and keytabs, starts the KDC and
 * fetches a ticket. An acceptor first asks for that realm, so the environment is in place before
 * it acquires credentials. Each client token is then decoded from Base64, given to GSS-API and
 * answered in Base64, with the security context kept between calls. The client's name and the
 * mechanism are read from what those calls left behind.
 */
#include "tests/support/ztGssPeers.h"
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztProcesses.h"

#include <ratewell/platform/ztGssProvider.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* RealmName = "RATEWELL.TEST";
constexpr const char* User = "rwuser";
constexpr const char* UserPassword = "Rw-Kerberos-1";
constexpr const char* Domain = "RATEWELL";
// Part of the service principal HTTP/localhost. The domain_realm section of krb5.conf spells the
// host out again, so the two must change together.
constexpr const char* Host = "localhost";
constexpr const char* MasterPassword = "Rw-master-key";

// Not const, because gss_OID_desc points to its bytes through a plain void pointer. The
// descriptors below keep that pointer, so the arrays need static storage.
unsigned char SpnegoOidBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
unsigned char NtlmsspOidBytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
gss_OID_desc SpnegoOid = {sizeof SpnegoOidBytes, SpnegoOidBytes};
gss_OID_desc NtlmsspOid = {sizeof NtlmsspOidBytes, NtlmsspOidBytes};

// Runs a tool to its end with its output in ALog; throws with the log when it fails.
void RunTool(const std::vector<std::string>& AArguments, const std::string& ALog) {
    if (RunLoggedProgram(AArguments, ALog) != 0) {
        throw std::runtime_error(AArguments.front() + " failed; its output:\n" +
                                 ReadFileText(ALog));
    }
}

// Joins the texts of the major status and of the mechanism's minor status with "; ". One status
// can have several messages: gss_display_status gives one per call and leaves context non-zero
// while more remain.
std::string GssText(OM_uint32 AMajor, OM_uint32 AMinor) {
    std::string text;
    for (const auto& [code, type] :
         {std::pair{AMajor, GSS_C_GSS_CODE}, std::pair{AMinor, GSS_C_MECH_CODE}}) {
        OM_uint32 context = 0;
        do {
            OM_uint32 minor = 0;
            gss_buffer_desc part{0, nullptr};
            if (gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &part) !=
                GSS_S_COMPLETE) {
                // Leaves only the inner loop, so a major status without a text does not hide the
                // minor one.
                break;
            }
            // The buffer is copied by its length, as GSS-API buffers need no terminator, and
            // before the release below frees it.
            text += (text.empty() ? "" : "; ") +
                    std::string(static_cast<const char*>(part.value), part.length);
            gss_release_buffer(&minor, &part);
        } while (context != 0);
    }
    return text;
}

}  // namespace

// The static is built on the first call, even with several threads calling. If the constructor
// throws, it counts as not built and the next call tries again.
TztKerberosRealm& TztKerberosRealm::Instance() {
    static TztKerberosRealm realm;
    return realm;
}

TztKerberosRealm::TztKerberosRealm() : FFolder(std::make_unique<TztTempFolder>()) {
    const std::string kdb5Util = FindProgram("kdb5_util", "krb5-kdc");
    const std::string kadmin = FindProgram("kadmin.local", "krb5-admin-server");
    const std::string kdc = FindProgram("krb5kdc", "krb5-kdc");
    // The path is not used here, since Kinit() looks it up again. Asking now reports a missing
    // kinit before a database is created and a KDC started.
    FindProgram("kinit", "krb5-user");
    const std::string& folder = FFolder->Path();
    const std::string log = folder + "/tools.log";
    ::setenv("KRB5_CONFIG", (folder + "/krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (folder + "/kdc.conf").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + folder + "/ccache").c_str(), 1);
    ::setenv("KRB5_KTNAME", ("FILE:" + folder + "/http.keytab").c_str(), 1);
    ::setenv("KRB5RCACHETYPE", "none", 1);
    ::setenv(
        "NTLM_USER_FILE",
        FFolder
            ->WriteFile("ntlm-users", std::string(Domain) + ":" + User + ":" + UserPassword + "\n")
            .c_str(),
        1);
    // A port that was free when chosen can be taken before krb5kdc binds it. Each attempt
    // therefore picks a port and writes both configuration files again; the loop ends only by the
    // break or a throw.
    for (int attempt = 1;; ++attempt) {
        FKdcPort = FreeLoopbackPort();
        const std::string port = std::to_string(FKdcPort);
        // This file is for the Kerberos libraries. With DNS lookups and name canonicalization off,
        // localhost keeps its name and matches the service principal. A udp_preference_limit of 1
        // makes the libraries try TCP first.
        FFolder->WriteFile("krb5.conf",
                           "[libdefaults]\n"
                           " default_realm = " +
                               std::string(RealmName) +
                               "\n"
                               " dns_lookup_realm = false\n"
                               " dns_lookup_kdc = false\n"
                               " dns_canonicalize_hostname = false\n"
                               " rdns = false\n"
                               " udp_preference_limit = 1\n"
                               " forwardable = true\n"
                               "[realms]\n " +
                               RealmName + " = {\n  kdc = 127.0.0.1:" + port +
                               "\n }\n"
                               "[domain_realm]\n localhost = " +
                               RealmName + "\n");
        // The KDC must listen on the port that krb5.conf names. The database and stash paths do
        // not depend on the attempt, so a second KDC opens what the first attempt created.
        FFolder->WriteFile("kdc.conf",
                           "[kdcdefaults]\n"
                           " kdc_listen = 127.0.0.1:" +
                               port + "\n kdc_tcp_listen = 127.0.0.1:" + port + "\n[realms]\n " +
                               RealmName +
                               " = {\n"
                               "  database_name = " +
                               folder + "/principal\n  key_stash_file = " + folder +
                               "/stash\n  acl_file = " + folder +
                               "/kadm5.acl\n }\n"
                               "[logging]\n kdc = FILE:" +
                               folder + "/kdc.log\n");
        // The database does not depend on the port, so it is made once, but only after kdc.conf
        // has told the tools where it belongs. The -s option stashes the master key, which lets
        // krb5kdc start without asking for the password.
        if (attempt == 1) {
            FFolder->WriteFile("kadm5.acl", "");
            RunTool({kdb5Util, "create", "-s", "-r", RealmName, "-P", MasterPassword}, log);
            const std::string userPrincipal = std::string(User) + "@" + RealmName;
            // The order matters: a principal must exist before its keys go to a keytab. For the
            // service, ktadd may choose new random keys. For the user, -norandkey keeps the keys
            // made from the password, so the password and the keytab both stay valid.
            for (const std::string& query :
                 {"addprinc -pw " + std::string(UserPassword) + " " + userPrincipal,
                  "addprinc -randkey HTTP/" + std::string(Host) + "@" + RealmName,
                  "ktadd -k " + folder + "/http.keytab HTTP/" + Host + "@" + RealmName,
                  "ktadd -k " + folder + "/user.keytab -norandkey " + userPrincipal}) {
                RunTool({kadmin, "-r", RealmName, "-q", query}, log);
            }
        }
        // With -n krb5kdc stays in the foreground, so the child process held here is the KDC
        // itself.
        FKdc = std::make_unique<TztChildProcess>(
            std::vector<std::string>{kdc, "-n", "-r", RealmName}, folder + "/krb5kdc.log");
        if (AwaitAccepting({FKdcPort}, *FKdc) == ssAccepting) {
            break;
        }
        if (attempt == ServerStartAttempts) {
            throw std::runtime_error("krb5kdc did not come up; its log:\n" +
                                     ReadFileText(folder + "/krb5kdc.log") +
                                     ReadFileText(folder + "/kdc.log"));
        }
    }
    // Needs a KDC that answers, so it comes after the loop.
    Kinit();
}

// Defined here because the header only declares the folder and process types, and unique_ptr needs
// them complete to delete them. Members go in reverse order, so the KDC's object is destroyed
// before the folder its files are in.
TztKerberosRealm::~TztKerberosRealm() = default;

const char* TztKerberosRealm::Realm() {
    return RealmName;
}

const char* TztKerberosRealm::UserName() {
    return User;
}

const char* TztKerberosRealm::Password() {
    return UserPassword;
}

const char* TztKerberosRealm::NtlmDomain() {
    return Domain;
}

const char* TztKerberosRealm::ServiceHost() {
    return Host;
}

const std::string& TztKerberosRealm::Folder() const {
    return FFolder->Path();
}

// The keytab replaces the password prompt. The ticket goes to the cache that KRB5CCNAME names, the
// same one the client side of a test reads.
void TztKerberosRealm::Kinit() {
    RunTool({FindProgram("kinit", "krb5-user"), "-k", "-t", Folder() + "/user.keytab",
             std::string(User) + "@" + RealmName},
            Folder() + "/tools.log");
}

// Only the cached tickets go. The KDC and the user's keytab stay, so Kinit() can bring the tickets
// back.
void TztKerberosRealm::Kdestroy() {
    RunTool({FindProgram("kdestroy", "krb5-user"), "-q"}, Folder() + "/tools.log");
}

// Owns the GSS-API handles of one exchange and keeps their types out of the header. Copying is off
// because each handle may be released only once.
struct TztGssAcceptor::TImpl {
    TImpl() = default;
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;
    // Each handle is checked because an exchange can stop at any stage. This also runs when the
    // acceptor's constructor throws, since FImpl is complete by then.
    ~TImpl() {
        OM_uint32 minor = 0;
        if (Context != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &Context, GSS_C_NO_BUFFER);
        }
        if (Source != GSS_C_NO_NAME) {
            gss_release_name(&minor, &Source);
        }
        if (Credential != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&minor, &Credential);
        }
    }

    gss_cred_id_t Credential = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t Context = GSS_C_NO_CONTEXT;
    gss_name_t Source = GSS_C_NO_NAME;
    // Points to storage that belongs to the GSS-API library, so the destructor does not release
    // it.
    gss_OID Mech = GSS_C_NO_OID;
    bool Done = false;
};

TztGssAcceptor::TztGssAcceptor(const std::string& APackage) : FImpl(std::make_unique<TImpl>()) {
    TztKerberosRealm::Instance();
    // Any package other than "NTLM" selects SPNEGO. The set of one limits the credential to that
    // mechanism.
    gss_OID_set_desc mechs{1, APackage == "NTLM" ? &NtlmsspOid : &SpnegoOid};
    OM_uint32 minor = 0;
    const ztplatform::TztGssLeaksIgnored leaksIgnored;
    // No name is given, so the mechanism uses its default acceptor identity; Kerberos takes its
    // keys from the keytab in KRB5_KTNAME.
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                             GSS_C_ACCEPT, &FImpl->Credential, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        throw std::runtime_error("the acceptor has no credentials: " + GssText(major, minor));
    }
}

TztGssAcceptor::~TztGssAcceptor() = default;

TztGssAcceptor::TStep TztGssAcceptor::Accept(const std::string& ABase64Token) {
    // A named local, because input only points into it and it has to live through the call below.
    std::string token = GssBase64Decode(ABase64Token);
    gss_buffer_desc input{token.size(), token.data()};
    gss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    const ztplatform::TztGssLeaksIgnored leaksIgnored;
    // The first call creates the context and later ones continue it through the same handle. The
    // client's name is requested only while none is held, as a second result would overwrite the
    // first handle and leak it.
    const OM_uint32 major = gss_accept_sec_context(
        &minor, &FImpl->Context, FImpl->Credential, &input, GSS_C_NO_CHANNEL_BINDINGS,
        FImpl->Source == GSS_C_NO_NAME ? &FImpl->Source : nullptr, &FImpl->Mech, &output, nullptr,
        nullptr, nullptr);
    TStep step;
    if (output.length != 0) {
        step.Token =
            GssBase64Encode(std::string(static_cast<const char*>(output.value), output.length));
    }
    // Released before the status is checked, so that a refused token does not leak the output
    // buffer when the throw leaves the method.
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) {
        throw std::runtime_error("the acceptor refused the token: " + GssText(major, minor));
    }
    // GSS_S_COMPLETE is 0, which gives Done; GSS_S_CONTINUE_NEEDED is the bit 1, which means that
    // another client token must follow.
    step.Done = (major & GSS_S_CONTINUE_NEEDED) == 0;
    FImpl->Done = step.Done;
    return step;
}

std::string TztGssAcceptor::ClientName() const {
    // GSS-API may supply a name before the exchange is complete, so having one does not yet prove
    // who the client is.
    if (!FImpl->Done || FImpl->Source == GSS_C_NO_NAME) {
        return {};
    }
    OM_uint32 minor = 0;
    gss_buffer_desc text{0, nullptr};
    if (gss_display_name(&minor, FImpl->Source, &text, nullptr) != GSS_S_COMPLETE) {
        return {};
    }
    std::string name(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return name.substr(0, name.find('\0'));  // some mechanisms count the terminator
}

// Unlike ClientName(), this does not wait for Done: it gives the mechanism reported so far, or an
// empty string before there is one.
std::string TztGssAcceptor::MechOid() const {
    if (FImpl->Mech == GSS_C_NO_OID) {
        return {};
    }
    OM_uint32 minor = 0;
    gss_buffer_desc text{0, nullptr};
    if (gss_oid_to_str(&minor, FImpl->Mech, &text) != GSS_S_COMPLETE) {
        return {};
    }
    std::string oid(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return oid.substr(0, oid.find('\0'));
}

std::string GssBase64Encode(const std::string& ABytes) {
    // Every started group of 3 bytes becomes 4 characters, plus one for the terminator that
    // EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
    // drops the terminator.
    std::string text(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(ABytes.data()),
                                       static_cast<int>(ABytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string GssBase64Decode(const std::string& AText) {
    if (AText.empty()) {
        return {};
    }
    // Room for 3 bytes from every 4 characters: 8 characters need 6 bytes. EVP_DecodeBlock returns
    // -1 for invalid characters or a length that is not a multiple of 4.
    std::string bytes(3 * ((AText.size() + 3) / 4), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(AText.data()),
                                       static_cast<int>(AText.size()));
    if (length < 0) {
        throw std::runtime_error("not Base64: " + AText);
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // For 5 bytes encoded as 8 characters with one "=" at the end, the decoder reports 6 and the
    // count here brings it back to 5.
    for (std::size_t i = AText.size(); i > 0 && AText[i - 1] == '='; --i) {
        ++padding;
    }
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

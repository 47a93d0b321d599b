/*
 * Makes one set of test certificates per process in a temporary folder, and gives TLS clients two
 * kinds of peer that use it. One is the openssl command as a child process, whose output a reader
 * thread collects under a lock for waiting callers; the s_server wrapper reads its port from that
 * output. The other is a TLS server session inside the test, joined to its socket through memory
 * buffers, so a test decides when the produced bytes go out and which of them share a send. Its
 * handshake has to succeed before plain text is queued or read.
 */
#include "tests/support/ztTlsPeers.h"

#include <ratewell/platform/ztX509.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; the child process is started with this
// environment.
extern char** environ;

namespace {

// Two overloads let one deleter serve the smart pointers for both keys and certificates.
struct TKeyFree {
    void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
    void operator()(X509* ACertificate) const { X509_free(ACertificate); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TKeyFree>;

// An issuer is needed with both parts: the certificate gives the name and key identifier, the key
// makes the signature.
struct TMade {
    TKey Key;
    TCert Cert;
};

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before the
// first call.
void AddExtension(X509* ACertificate, X509* AIssuer, int ANid, const char* AValue) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, AIssuer, ACertificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, ANid, AValue);
    if (extension == nullptr) {
        throw std::runtime_error(std::string("bad extension ") + AValue);
    }
    // X509_add_ext stores a copy at the end of the list (-1), so the local extension still has to
    // be freed.
    X509_add_ext(ACertificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Describes a certificate for Make. The texts are kept as bare pointers, so they must outlive the
// plan; string literals do.
struct TPlan {
    TPlan(const char* ACommonName, std::vector<std::pair<int, const char*>> AExtensions)
        : CommonName(ACommonName), Extensions(std::move(AExtensions)) {}

    const char* CommonName;
    std::vector<std::pair<int, const char*>> Extensions;
    // Both limits are days relative to now. The defaults run from yesterday, which tolerates small
    // clock differences, to a year ahead.
    long ValidFromDays = -1;
    long ValidToDays = 365;
    // Big-endian bytes of the serial number; when empty, Make takes the next value of its counter.
    std::vector<std::uint8_t> Serial;
    const char* SubjectEmail = nullptr;
    bool BrokenUsage = false;
};

// Builds and signs a certificate with a fresh P-256 key. A null AIssuer makes it self-signed: it
// is its own issuer and signs with its own key.
TMade Make(const TPlan& ASpec, const TMade* AIssuer) {
    TMade made;
    made.Key.reset(EVP_EC_gen("P-256"));
    made.Cert.reset(X509_new());
    X509* x = made.Cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    // Shared by successive calls, so generated serials differ: the first certificate without its
    // own serial gets 100, the next 101. A plan with its own serial does not advance the counter.
    static long NextSerial = 100;
    BIGNUM* serial =
        ASpec.Serial.empty()
            ? BN_new()
            : BN_bin2bn(ASpec.Serial.data(), static_cast<int>(ASpec.Serial.size()), nullptr);
    if (ASpec.Serial.empty()) {
        BN_set_word(serial, static_cast<BN_ULONG>(NextSerial++));
    }
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
    BN_free(serial);
    // X509_gmtime_adj takes seconds from the current time. The expired plan, -30 to -1 days, gives
    // a period that ended 86400 seconds ago.
    X509_gmtime_adj(X509_getm_notBefore(x), ASpec.ValidFromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), ASpec.ValidToDays * 86400);
    X509_set_pubkey(x, made.Key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Ratewell Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ASpec.CommonName), -1, -1, 0);
    if (ASpec.SubjectEmail != nullptr) {
        X509_NAME_add_entry_by_txt(name, "emailAddress", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(ASpec.SubjectEmail), -1,
                                   -1, 0);
    }
    // For a self-signed certificate the issuer name is copied from its own subject, so the subject
    // has to be complete by now.
    X509* issuer = AIssuer != nullptr ? AIssuer->Cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    // Added to each certificate made here, because the "keyid:always" of a certificate issued
    // later copies this identifier from its issuer.
    AddExtension(x, issuer, NID_subject_key_identifier, "hash");
    for (const auto& [nid, value] : ASpec.Extensions) {
        AddExtension(x, issuer, nid, value);
    }
    if (ASpec.BrokenUsage) {
        // AddExtension encodes values from text and so cannot produce a malformed one; the raw
        // bytes are wrapped by hand instead. The extension copies them, so both objects are freed
        // here.
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        const unsigned char broken[] = {0x04, 0x01, 0x00};  // an OCTET STRING, no OID list
        ASN1_OCTET_STRING_set(value, broken, sizeof broken);
        X509_EXTENSION* extension =
            X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, value);
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
        ASN1_OCTET_STRING_free(value);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(x, AIssuer != nullptr ? AIssuer->Key.get() : made.Key.get(), EVP_sha256());
    return made;
}

// Certificates are written in the given order, then the key, unencrypted. An empty list gives a
// file with just the key, a null key one with just certificates.
void WritePem(const std::string& APath, const std::vector<X509*>& ACertificates, EVP_PKEY* AKey) {
    BIO* bio = BIO_new_file(APath.c_str(), "w");
    for (X509* certificate : ACertificates) {
        PEM_write_bio_X509(bio, certificate);
    }
    if (AKey != nullptr) {
        PEM_write_bio_PrivateKey(bio, AKey, nullptr, nullptr, 0, nullptr, nullptr);
    }
    BIO_free(bio);
}

// Writes a certificate in four forms: certificate, key, PEM bundle with chain and key, and
// PKCS#12. A null AIssuer leaves the chain with the certificate alone.
TztTestCertificate Save(const std::string& AFolder, const std::string& AName, const TMade& AMade,
                        const TMade* AIssuer) {
    TztTestCertificate files;
    files.Cert = AFolder + "/" + AName + ".pem";
    files.Key = AFolder + "/" + AName + ".key";
    files.Bundle = AFolder + "/" + AName + "-bundle.pem";
    files.Pkcs12 = AFolder + "/" + AName + ".p12";
    WritePem(files.Cert, {AMade.Cert.get()}, nullptr);
    WritePem(files.Key, {}, AMade.Key.get());
    std::vector<X509*> chain = {AMade.Cert.get()};
    // The stack borrows the issuer's certificate without taking a reference, so sk_X509_free below
    // releases the stack and leaves the certificate to its owner.
    STACK_OF(X509)* others = sk_X509_new_null();
    if (AIssuer != nullptr && AIssuer != &AMade) {
        chain.push_back(AIssuer->Cert.get());
        sk_X509_push(others, AIssuer->Cert.get());
    }
    WritePem(files.Bundle, chain, AMade.Key.get());
    // The zeros select the library's default algorithms and iteration counts.
    PKCS12* bundle = PKCS12_create("secret", AName.c_str(), AMade.Key.get(), AMade.Cert.get(),
                                   others, 0, 0, 0, 0, 0);
    sk_X509_free(others);
    BIO* bio = BIO_new_file(files.Pkcs12.c_str(), "wb");
    i2d_PKCS12_bio(bio, bundle);
    BIO_free(bio);
    PKCS12_free(bundle);
    return files;
}

// Makes the two CAs first, as the others are signed by them, and then saves everything. The keys
// and certificates in memory are released on return; the files remain.
TztTestCertificates MakeSet() {
    TztTestCertificates set;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/ratewell-tls-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("no temporary folder");
    }
    set.Folder = folder;
    const char* serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1,email:leaf@ratewell.test";
    const TMade ca =
        Make(TPlan("Ratewell Test CA", {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"}}),
             nullptr);
    const TMade otherCa =
        Make(TPlan("Ratewell Other CA", {{NID_basic_constraints, "critical,CA:TRUE"},
                                         {NID_key_usage, "critical,keyCertSign,cRLSign"}}),
             nullptr);
    // The shared form of issued certificates; name, alternative names and extended usage vary, so
    // a variant can differ from the good leaf in a single respect.
    const auto leafSpec = [&](const char* AName, const char* AAlt, const char* AUsage) {
        return TPlan(AName, {{NID_basic_constraints, "CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, AUsage},
                             {NID_subject_alt_name, AAlt},
                             {NID_authority_key_identifier, "keyid:always"}});
    };
    TPlan leaf = leafSpec("localhost", serverNames, "serverAuth");
    // A fixed serial gives a known value to compare with, independent of how many certificates
    // were made before.
    leaf.Serial = {0x01, 0x02, 0x03};
    const TMade leafMade = Make(leaf, &ca);
    TPlan expired = leafSpec("localhost", serverNames, "serverAuth");
    expired.ValidFromDays = -30;
    expired.ValidToDays = -1;
    const TMade expiredMade = Make(expired, &ca);
    const TMade otherMade = Make(leafSpec("other.example", "DNS:other.example", "serverAuth"), &ca);
    // It carries no authority key identifier, since there is no separate issuer to point to.
    const TPlan self("localhost", {{NID_basic_constraints, "CA:FALSE"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}});
    const TMade selfMade = Make(self, nullptr);
    const TMade clientMade =
        Make(leafSpec("Ratewell Client", "email:client@ratewell.test", "clientAuth"), &ca);
    // Names, dates and issuer match the good leaf; just the extended usage differs, so a server
    // check can fail on that alone.
    const TMade wrongMade = Make(leafSpec("localhost", serverNames, "clientAuth"), &ca);
    // The same content as the good leaf but signed by the second CA, which TrustTestCa does not
    // add to the trusted roots.
    const TMade untrustedMade = Make(leafSpec("localhost", serverNames, "serverAuth"), &otherCa);
    TPlan mail = leafSpec("Mail Person", "email:alt@ratewell.test", "serverAuth,clientAuth");
    // The subject address differs from the alternative name's address, so a test can tell which of
    // the two was used.
    mail.SubjectEmail = "subject@ratewell.test";
    const TMade mailMade = Make(mail, &ca);
    TPlan bad("Broken Usage", {{NID_basic_constraints, "CA:FALSE"}});
    bad.BrokenUsage = true;
    const TMade badMade = Make(bad, &ca);

    set.Ca = Save(set.Folder, "ca", ca, nullptr);
    set.Leaf = Save(set.Folder, "leaf", leafMade, &ca);
    set.Expired = Save(set.Folder, "expired", expiredMade, &ca);
    set.OtherName = Save(set.Folder, "other", otherMade, &ca);
    set.SelfSigned = Save(set.Folder, "self", selfMade, nullptr);
    set.Client = Save(set.Folder, "client", clientMade, &ca);
    set.WrongUsage = Save(set.Folder, "wrongusage", wrongMade, &ca);
    set.Untrusted = Save(set.Folder, "untrusted", untrustedMade, &otherCa);
    set.SubjectMail = Save(set.Folder, "mail", mailMade, &ca);
    set.BadUsage = Save(set.Folder, "badusage", badMade, &ca);
    set.EncryptedKey = set.Folder + "/client-encrypted.key";
    BIO* bio = BIO_new_file(set.EncryptedKey.c_str(), "w");
    // The client's key again, this time encrypted. With no callback, OpenSSL takes the last
    // argument as a null-terminated passphrase; the cast is there because that parameter is a
    // plain void pointer.
    PEM_write_bio_PrivateKey(bio, clientMade.Key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    BIO_free(bio);
    return set;
}

// Removes the folder when the process ends.
struct TFolderRemover {
    std::string Folder;
    ~TFolderRemover() {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor that runs at process exit.
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
};

}  // namespace

// The set is made on the first call, and concurrent first callers wait for it. If making it
// throws, a later call tries again. The returned reference holds until static objects are
// destroyed, when the files go too.
const TztTestCertificates& TztTestCertificates::Get() {
    static const TztTestCertificates Set = MakeSet();
    static const TFolderRemover Remover{Set.Folder};
    return Set;
}

// The CA is added on the first call and the outcome is remembered: later calls return at once
// after a success and throw again after a refusal.
void TrustTestCa() {
    static const bool Trusted = [] {
        std::ifstream file(TztTestCertificates::Get().Ca.Cert, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(file)), {});
        const cryptoapi::PCCERT_CONTEXT ca = cryptoapi::CertCreateCertificateContext(
            cryptoapi::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(pem.data()),
            pem.size());
        const bool added = cryptoapi::CertAddTrustedRoot(ca);
        cryptoapi::CertFreeCertificateContext(ca);
        return added;
    }();
    if (!Trusted) {
        throw std::runtime_error("the test CA could not be trusted");
    }
}

// ---------------------------------------------------------------------------------------------

TztOpenSslProcess::TztOpenSslProcess(std::vector<std::string> AArguments) {
    // For both pipes, index 0 is the read end and index 1 the write end.
    int input[2];
    int output[2];
    // Close-on-exec keeps these ends out of other child processes, where a stray copy would hold
    // back end of file. The dup2 actions below give this child descriptors 0, 1 and 2 without that
    // flag.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for openssl");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // Error output joins standard output, so WaitFor can find messages from either.
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    // Inserted before the pointers are gathered, since it becomes argv[0] and the insertion moves
    // the strings.
    AArguments.insert(AArguments.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& argument : AArguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&FPid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The parent keeps just its own ends. With its copies of the child's ends closed, the reader
    // sees end of file once the child is gone.
    FInput = input[1];
    FOutput = output[0];
    // A constructor that throws gets no destructor call, so the two remaining ends are closed
    // here.
    if (spawned != 0) {
        ::close(FInput);
        ::close(FOutput);
        throw std::runtime_error("openssl could not be started: the scripts install it");
    }
    // Started last, because Collect reads FOutput straight away.
    FReader = std::thread([this] { Collect(); });
}

// The child is ended and reaped first, which brings the reader to end of file so that the join
// returns. FOutput is closed after that, while no thread reads it.
TztOpenSslProcess::~TztOpenSslProcess() {
    // Wait sets the pid to -1 once it has reaped the child, so a number the system may have reused
    // is not signalled.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    CloseInput();
    if (FReader.joinable()) {
        FReader.join();
    }
    ::close(FOutput);
}

void TztOpenSslProcess::Collect() {
    char buffer[4096];
    while (true) {
        // Read without the lock, so that WaitFor and Output can proceed while this blocks.
        const ssize_t read = ::read(FOutput, buffer, sizeof buffer);
        if (read <= 0) {
            break;
        }
        const std::lock_guard lock(FLock);
        FText.append(buffer, static_cast<std::size_t>(read));
        FChanged.notify_all();
    }
    const std::lock_guard lock(FLock);
    // Wakes waiters whose text can no longer arrive, sparing them the rest of their time-out.
    FEnded = true;
    FChanged.notify_all();
}

// Searches the whole output since the start, so text printed before the call counts, as does an
// earlier occurrence of a repeated message. The second search tells a match from output that
// merely ended.
bool TztOpenSslProcess::WaitFor(const std::string& AText, int ATimeOutMs) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(ATimeOutMs), [&] {
        return FText.find(AText) != std::string::npos || FEnded;
    }) && FText.find(AText) != std::string::npos;
}

std::string TztOpenSslProcess::Output() {
    const std::lock_guard lock(FLock);
    return FText;
}

// Repeats after partial writes and gives up silently on an error, including after CloseInput, when
// the descriptor is -1.
void TztOpenSslProcess::Write(const std::string& AText) {
    std::size_t done = 0;
    while (done < AText.size()) {
        const ssize_t written = ::write(FInput, AText.data() + done, AText.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// Gives the child end of file on its standard input. The -1 makes a repeated call, such as the
// destructor's, do nothing.
void TztOpenSslProcess::CloseInput() {
    if (FInput >= 0) {
        ::close(FInput);
        FInput = -1;
    }
}

// Polls until the deadline. Returns the exit code, 128 for a child ended by a signal, or -1 if it
// is still running.
int TztOpenSslProcess::Wait(int ATimeOutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeOutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

TztSslServer::TztSslServer(const std::vector<std::string>& AExtra,
                           const TztTestCertificate* ACertificate) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    const TztTestCertificate& certificate = ACertificate != nullptr ? *ACertificate : set.Leaf;
    // Port 0 lets the system choose a free port, so servers running side by side do not collide.
    std::vector<std::string> arguments = {"s_server",      "-accept",        "127.0.0.1:0",
                                          "-cert",         certificate.Cert, "-key",
                                          certificate.Key, "-CAfile",        set.Ca.Cert};
    arguments.insert(arguments.end(), AExtra.begin(), AExtra.end());
    FProcess = std::make_unique<TztOpenSslProcess>(arguments);
    if (!FProcess->WaitFor("ACCEPT 127.0.0.1:")) {
        throw std::runtime_error("openssl s_server did not start: " + FProcess->Output());
    }
    const std::string text = FProcess->Output();
    // The searched prefix has 17 characters, so atoi starts at the first digit of the port and
    // stops at the line's end.
    FPort = std::atoi(text.c_str() + text.find("ACCEPT 127.0.0.1:") + 17);
}

// ---------------------------------------------------------------------------------------------

TztTlsPeerSession::TztTlsPeerSession(int ADescriptor, const TOptions& AOptions)
    : FDescriptor(ADescriptor) {
    // Pieces sent one after the other must not wait for the client's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(ADescriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const TztTestCertificates& set = TztTestCertificates::Get();
    const TztTestCertificate& certificate =
        AOptions.Certificate != nullptr ? *AOptions.Certificate : set.Leaf;
    FContext = SSL_CTX_new(TLS_server_method());
    // Setting both limits to one version leaves no other to negotiate; 0 keeps the library's
    // range.
    if (AOptions.Version != 0) {
        SSL_CTX_set_min_proto_version(FContext, AOptions.Version);
        SSL_CTX_set_max_proto_version(FContext, AOptions.Version);
    }
    SSL_CTX_use_certificate_file(FContext, certificate.Cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FContext, certificate.Key.c_str(), SSL_FILETYPE_PEM);
    // Without this, a TLS 1.3 server sends session tickets after the handshake, which would mix
    // with the bytes a test queues.
    SSL_CTX_set_num_tickets(FContext, 0);
    if (AOptions.RequestClientCertificate) {
        // The callback accepts whichever certificate the client presents, and SSL_VERIFY_PEER by
        // itself also lets a client without one continue.
        SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    FSsl = SSL_new(FContext);
    // OpenSSL reads from FIn and writes to FOut, never the socket. An empty FIn shows up as
    // SSL_ERROR_WANT_READ, the cue to call Receive.
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_accept_state(FSsl);
}

TztTlsPeerSession::~TztTlsPeerSession() {
    // SSL_set_bio handed both buffers to the session, so they are freed with it. The descriptor is
    // not closed here.
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
}

// Moves one portion of encrypted bytes from the socket to FIn; false means that the peer closed or
// the read failed.
bool TztTlsPeerSession::Receive() {
    char buffer[16384];
    const ssize_t received = ::recv(FDescriptor, buffer, sizeof buffer, 0);
    if (received <= 0) {
        return false;
    }
    BIO_write(FIn, buffer, static_cast<int>(received));
    return true;
}

// Returns the bytes held in FQueued followed by newer output from FOut, and leaves both empty.
// Keeping that order matters, as TLS records must arrive in sequence.
std::string TztTlsPeerSession::TakeQueued() {
    char buffer[16384];
    int read;
    while ((read = BIO_read(FOut, buffer, sizeof buffer)) > 0) {
        FQueued.append(buffer, static_cast<std::size_t>(read));
    }
    std::string queued;
    queued.swap(FQueued);
    return queued;
}

// Sends bytes exactly as given, without encryption. MSG_NOSIGNAL turns a closed connection into an
// error, which ends the loop silently, instead of a signal that would end the process.
void TztTlsPeerSession::SendRaw(const std::string& ABytes) {
    std::size_t done = 0;
    while (done < ABytes.size()) {
        const ssize_t sent =
            ::send(FDescriptor, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}

void TztTlsPeerSession::Flush() {
    SendRaw(TakeQueued());
}

// Runs the server side until it completes or fails. AHoldLastFlight leaves the final output in
// FQueued, so it can leave together with data queued afterwards.
bool TztTlsPeerSession::Handshake(bool AHoldLastFlight) {
    while (true) {
        const int result = SSL_do_handshake(FSsl);
        if (result == 1) {
            // TakeQueued empties FQueued and returns its old bytes with the new ones, so this puts
            // them back without duplicates.
            FQueued += TakeQueued();
            if (!AHoldLastFlight) {
                Flush();
            }
            return true;
        }
        if (SSL_get_error(FSsl, result) != SSL_ERROR_WANT_READ) {
            Flush();  // the alert
            // SSL_get_error consults the thread's error queue, so a leftover entry could distort
            // the result of a later call.
            ERR_clear_error();
            return false;
        }
        // Must precede Receive: the client answers only after it has this flight, and both sides
        // would wait otherwise.
        Flush();
        if (!Receive()) {
            return false;
        }
    }
}

void TztTlsPeerSession::Queue(const std::string& APlain) {
    for (std::size_t done = 0; done < APlain.size();) {
        // 16384 bytes is the most plain text a TLS record holds. For example, 40000 bytes are
        // written as 16384, 16384 and 7232.
        const std::size_t part = std::min<std::size_t>(16384, APlain.size() - done);
        SSL_write(FSsl, APlain.data() + done, static_cast<int>(part));
        done += part;
    }
    // The encrypted bytes stay here until something flushes, so several calls can go out in one
    // send.
    FQueued += TakeQueued();
}

// Gathers at least ACount bytes unless the connection ends or fails first. The result can be
// longer: with ACount 10 and a record of 100 bytes, it holds 100.
std::string TztTlsPeerSession::Read(std::size_t ACount) {
    std::string plain;
    char buffer[16384];
    while (plain.size() < ACount) {
        const int read = SSL_read(FSsl, buffer, sizeof buffer);
        if (read > 0) {
            plain.append(buffer, static_cast<std::size_t>(read));
            continue;
        }
        // Asked before Flush, because SSL_get_error has to follow the read it explains with no
        // other OpenSSL call between them.
        const int error = SSL_get_error(FSsl, read);
        Flush();  // answers the read may have produced (a handshake, a key update)
        if (error != SSL_ERROR_WANT_READ || !Receive()) {
            break;
        }
    }
    return plain;
}

// AClean becomes true just when the client's close_notify arrives; a bare connection close leaves
// it false. The text received up to then is returned either way.
std::string TztTlsPeerSession::ReadToClose(bool& AClean) {
    std::string plain;
    char buffer[16384];
    AClean = false;
    while (true) {
        const int read = SSL_read(FSsl, buffer, sizeof buffer);
        if (read > 0) {
            plain.append(buffer, static_cast<std::size_t>(read));
            continue;
        }
        const int error = SSL_get_error(FSsl, read);
        if (error == SSL_ERROR_ZERO_RETURN) {
            AClean = true;
            break;
        }
        Flush();
        if (error != SSL_ERROR_WANT_READ || !Receive()) {
            break;
        }
    }
    ERR_clear_error();
    return plain;
}

// Sends anything still queued and then close_notify, without waiting for the client's own. The
// socket stays open.
void TztTlsPeerSession::Shutdown() {
    SSL_shutdown(FSsl);
    Flush();
}

// True means that the request went out, not that a new handshake finished; later reads process the
// client's answer. TLS 1.3 has no renegotiation, so there it returns false.
bool TztTlsPeerSession::Renegotiate() {
    if (SSL_renegotiate(FSsl) != 1) {
        return false;
    }
    SSL_do_handshake(FSsl);  // sends the HelloRequest
    Flush();
    return true;
}

// Polls until the receive buffer of ADescriptor, the reader's end, is empty. It also returns when
// the query fails or after 10000 rounds of 1 ms, roughly ten seconds, and does not tell these
// cases apart.
void TztTlsPeerSession::WaitUntilRead(int ADescriptor) {
    // Bounded, so that a client that never reads cannot hang the suite.
    for (int i = 0; i < 10000; ++i) {
        int pending = 0;
        if (::ioctl(ADescriptor, FIONREAD, &pending) != 0 || pending == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

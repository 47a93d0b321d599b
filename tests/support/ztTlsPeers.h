// ztTlsPeers: TLS peers for the tests. Certificates made once per process in a temporary
// folder (an own CA, leaves for localhost and 127.0.0.1, an expired one, one for another name,
// a self-signed one, a client certificate, one not meant for servers); `openssl s_server` and
// `openssl s_client` processes on loopback, stopped by pid; and an in-process TLS peer on
// OpenSSL memory BIOs whose script decides exactly which bytes go out in which send.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

/// One certificate of the test set: its PEM file, its key's PEM file, a PEM file with the
/// certificate, its CA and the key together, and a PKCS#12 file (password "secret").
struct TztTestCertificate {
    std::string Cert;
    std::string Key;
    std::string Bundle;
    std::string Pkcs12;
};

class TztTestCertificates {
public:
    /// The set of this process, made on first use; the folder goes when the process ends.
    static const TztTestCertificates& Get();

    std::string Folder;
    TztTestCertificate Ca;           ///< "Ratewell Test CA", self-signed, trusted by the tests
    TztTestCertificate Leaf;         ///< localhost, 127.0.0.1, serial 01 02 03, e-mail alt name
    TztTestCertificate Expired;      ///< as Leaf, but its validity ended yesterday
    TztTestCertificate OtherName;    ///< other.example only
    TztTestCertificate SelfSigned;   ///< localhost, 127.0.0.1, issued by itself
    TztTestCertificate Client;       ///< "Ratewell Client", client authentication only
    TztTestCertificate WrongUsage;   ///< localhost, 127.0.0.1, client authentication only
    TztTestCertificate Untrusted;    ///< localhost, 127.0.0.1, issued by a CA nobody trusts
    TztTestCertificate SubjectMail;  ///< an e-mail attribute in the subject, two usages
    TztTestCertificate BadUsage;     ///< an enhanced-key-usage extension that does not decode
    std::string EncryptedKey;        ///< Client's key as PEM encrypted with "secret"
    std::string Password = "secret";
};

/// An `openssl` command on its own process with its standard input on a pipe and its output
/// (stdout and stderr) collected by a thread. Stopped by pid when destroyed.
class TztOpenSslProcess {
public:
    explicit TztOpenSslProcess(std::vector<std::string> AArguments);
    ~TztOpenSslProcess();
    TztOpenSslProcess(const TztOpenSslProcess&) = delete;
    TztOpenSslProcess& operator=(const TztOpenSslProcess&) = delete;

    /// Waits until the output holds AText (at most ATimeOutMs); false when it did not come.
    bool WaitFor(const std::string& AText, int ATimeOutMs = 10000);
    std::string Output();
    void Write(const std::string& AText);
    void CloseInput();
    /// Waits for the process to end by itself; its exit status, or -1 after the time-out.
    int Wait(int ATimeOutMs = 10000);

private:
    void Collect();

    int FPid = -1;
    int FInput = -1;
    int FOutput = -1;
    std::thread FReader;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::string FText;
    bool FEnded = false;
};

/// `openssl s_server` on 127.0.0.1 with a free port: Leaf's certificate unless told otherwise,
/// plus AExtra arguments ("-tls1_2", "-Verify", "1", "-rev", …).
class TztSslServer {
public:
    explicit TztSslServer(const std::vector<std::string>& AExtra,
                          const TztTestCertificate* ACertificate = nullptr);
    int Port() const { return FPort; }
    TztOpenSslProcess& Process() { return *FProcess; }

private:
    std::unique_ptr<TztOpenSslProcess> FProcess;
    int FPort = 0;
};

/// The TLS server side of one accepted connection, on OpenSSL with memory BIOs over a blocking
/// descriptor: nothing is sent before the script says so.
class TztTlsPeerSession {
public:
    struct TOptions {
        int Version = 0;  ///< TLS1_2_VERSION, TLS1_3_VERSION, or 0 for both
        const TztTestCertificate* Certificate = nullptr;  ///< Leaf when none
        bool RequestClientCertificate = false;
    };

    TztTlsPeerSession(int ADescriptor, const TOptions& AOptions);
    ~TztTlsPeerSession();
    TztTlsPeerSession(const TztTlsPeerSession&) = delete;
    TztTlsPeerSession& operator=(const TztTlsPeerSession&) = delete;

    /// Runs the server's handshake. With AHoldLastFlight the final flight is kept queued, so
    /// that records queued next go out in the same send. False when the handshake failed.
    bool Handshake(bool AHoldLastFlight = false);
    /// Protects APlain as records (at most 16384 bytes each) and queues them without sending.
    void Queue(const std::string& APlain);
    /// The queued bytes, taken out of the queue.
    std::string TakeQueued();
    void SendRaw(const std::string& ABytes);
    /// Sends everything queued in one send.
    void Flush();
    /// Reads until ACount plain bytes have come (fewer when the client closes).
    std::string Read(std::size_t ACount);
    /// Reads until the client's close; AClean tells whether close_notify came first.
    std::string ReadToClose(bool& AClean);
    /// Sends close_notify.
    void Shutdown();
    /// Sends a HelloRequest (TLS 1.2) and runs the new handshake when the client answers.
    bool Renegotiate();
    ssl_st* Ssl() const { return FSsl; }
    int Descriptor() const { return FDescriptor; }

    /// Waits until the socket ADescriptor (the client's end) has nothing left to read, so the
    /// client has taken in everything sent so far.
    static void WaitUntilRead(int ADescriptor);

private:
    bool Receive();

    int FDescriptor;
    ssl_ctx_st* FContext = nullptr;
    ssl_st* FSsl = nullptr;
    bio_st* FIn = nullptr;
    bio_st* FOut = nullptr;
    std::string FQueued;
};

/// The certificate set's CA trusted by the platform for this process, once.
void TrustTestCa();

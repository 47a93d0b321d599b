#include "tests/support/ztScriptedFtpPeer.h"

#include <ratewell/platform/ztOpenSsl.h>
#include "tests/support/ztSelfSignedServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

namespace {

// Bounds every wait of the peer, so that a client that never comes cannot hang the suite.
constexpr int PeerWaitMilliseconds = 20000;

// Thrown by a step to end the script.
struct TScriptEnd {};

// True means that the next accept or recv will not block, not that there is data: poll also
// reports a hang-up or an error as one ready entry. A timeout and a failed poll both give false.
bool WaitReadable(int ADescriptor) {
    // poll ignores a negative descriptor, so waiting on a connection that was never opened lasts
    // the full 20 seconds and then gives false.
    pollfd entry{ADescriptor, POLLIN, 0};
    return ::poll(&entry, 1, PeerWaitMilliseconds) == 1;
}

}  // namespace

// Control and Data are empty while their connection is plain, and the send and receive methods
// take that as the sign to use the bare socket. Both are made from Context, which is what lets a
// data connection resume the control connection's session.
struct TztScriptedFtpPeer::TTls {
    ztplatform::TSslPtr<SSL_CTX> Context;
    ztplatform::TSslPtr<SSL> Control;
    ztplatform::TSslPtr<SSL> Data;

    // The server side of TLS on ADescriptor; the problem text on failure.
    std::string Accept(int ADescriptor, ztplatform::TSslPtr<SSL>& AInto) {
        // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves the socket
        // open, and it has to be closed separately.
        AInto.reset(SSL_new(Context.get()));
        SSL_set_fd(AInto.get(), ADescriptor);
        if (SSL_accept(AInto.get()) != 1) {
            char text[256] = {};
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            // After a failed handshake the connection must count as plain again, or
            // CloseDataDescriptor would call SSL_shutdown on a session that never came up.
            AInto.reset();
            return std::string("TLS handshake failed: ") + text;
        }
        return {};
    }
};

// One context for all connections of the peer, with the server's session cache and ticket
// keys, so that a client can resume the control connection's session on a data connection.
TztScriptedFtpPeer::TztScriptedFtpPeer(TztScriptedTlsVersion ATlsVersion)
    : FPassive(std::make_unique<TztLoopbackPeer>(nullptr, false, 0)),
      FTls(std::make_unique<TTls>()) {
    FTls->Context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = FTls->Context.get();
    // Only the certificate and the key are borrowed. The shared context is set to issue no TLS 1.3
    // tickets, so the peer needs a context of its own for clients to have something to resume
    // with.
    SSL_CTX* shared = SelfSignedServerContext();
    SSL_CTX_use_certificate(context, SSL_CTX_get0_certificate(shared));
    SSL_CTX_use_PrivateKey(context, SSL_CTX_get0_privatekey(shared));
    static constexpr unsigned char SessionContext[] = "scripted-ftp";
    // OpenSSL resumes a session only under the session id context it was made in. The length
    // leaves out the terminating zero, which gives 12 bytes, within the limit of 32.
    SSL_CTX_set_session_id_context(context, SessionContext, sizeof SessionContext - 1);
    // svTls12 fixes both ends of the range, svTls13 needs only the lower one to shut out 1.2, and
    // svAny keeps the library's defaults.
    if (ATlsVersion == svTls12) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    } else if (ATlsVersion == svTls13) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    }
}

// Members are destroyed in reverse order, so FSteps and FTls would go before FControl while its
// thread may still use them. Joining first rules that out.
TztScriptedFtpPeer::~TztScriptedFtpPeer() {
    Join();
}

TztScriptedFtpPeer& TztScriptedFtpPeer::Reply(const std::string& AText) {
    return Send(AText + "\r\n");
}

TztScriptedFtpPeer& TztScriptedFtpPeer::Send(const std::string& ABytes) {
    // The bytes are captured by value because the step runs later on another thread, when the
    // caller's string may be gone.
    FSteps.emplace_back([this, ABytes] { SendControl(ABytes); });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::Expect(const std::string& ACommand) {
    FSteps.emplace_back([this, ACommand] {
        const std::string line = ReadLine();
        // ReadLine returns an empty string both for a blank line and for a closed connection;
        // FClientGone tells them apart.
        if (FClientGone) {
            Problem("expected \"" + ACommand + "\", the client closed");
            throw TScriptEnd{};
        }
        // Recorded before the comparison, so that Commands also shows the line that broke the
        // script.
        Record(line);
        // "USER *" is cut to "USER " and accepts any line starting with it; "*" alone leaves an
        // empty prefix, which every line matches.
        const bool prefix = !ACommand.empty() && ACommand.back() == '*';
        const bool matches =
            prefix ? line.rfind(ACommand.substr(0, ACommand.size() - 1), 0) == 0 : line == ACommand;
        if (!matches) {
            Problem("expected \"" + ACommand + "\", got \"" + line + "\"");
            throw TScriptEnd{};
        }
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::On(const std::string& ACommand, const std::string& AReply) {
    return Expect(ACommand).Reply(AReply);
}

TztScriptedFtpPeer& TztScriptedFtpPeer::Pause() {
    FSteps.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::AcceptData() {
    FSteps.emplace_back([this] {
        const int listener = FPassive->ListenDescriptor();
        if (!WaitReadable(listener)) {
            Problem("no data connection came");
            throw TScriptEnd{};
        }
        // Drops an earlier data connection first; overwriting its descriptor would leave that
        // socket open.
        CloseDataDescriptor();
        FDataDescriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::ConnectData() {
    FSteps.emplace_back([this] {
        CloseDataDescriptor();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The address is read when the step runs, not when it is queued, so the PORT command must
        // have been taken by an Expect before this step.
        address.sin_port = htons(static_cast<std::uint16_t>(PortPort()));
        if (::inet_pton(AF_INET, PortHost().c_str(), &address.sin_addr) != 1) {
            Problem("no PORT address to connect to");
            throw TScriptEnd{};
        }
        // Stored before connect is tried, so that the clean-up in Play also closes a socket whose
        // connect failed.
        FDataDescriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(FDataDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0) {
            Problem(std::string("data connect failed: ") + std::strerror(errno));
            throw TScriptEnd{};
        }
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::SendData(const std::string& ABytes) {
    FSteps.emplace_back([this, ABytes] { SendDataBytes(ABytes); });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::ReceiveData() {
    FSteps.emplace_back([this] {
        std::string data;
        char buffer[65536];
        // Ends when the client closes, on an error, or after 20 seconds without input. The bytes
        // are gathered locally, so FLock is not held during the waits, and then added to those of
        // earlier transfers.
        for (long done = ReceiveSome(true, buffer, sizeof buffer); done > 0;
             done = ReceiveSome(true, buffer, sizeof buffer)) {
            data.append(buffer, static_cast<std::size_t>(done));
        }
        const std::lock_guard lock(FLock);
        FDataReceived += data;
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::CloseData() {
    FSteps.emplace_back([this] { CloseDataDescriptor(); });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::FinishData() {
    FSteps.emplace_back([this] {
        ::shutdown(FDataDescriptor, SHUT_WR);
        // The shutdown above ends only the sending direction. What still arrives is thrown away
        // until the client closes its end, and only then is the descriptor closed.
        char buffer[4096];
        while (ReceiveSome(true, buffer, sizeof buffer) > 0) {
        }
        CloseDataDescriptor();
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::CutData() {
    FSteps.emplace_back([this] {
        // With the SSL object gone, CloseDataDescriptor finds nothing to shut down and closes the
        // bare socket, so no close_notify is sent.
        FTls->Data.reset();
        CloseDataDescriptor();
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::CloseControl() {
    // Play catches this and closes the connections; steps queued after this one do not run, and no
    // problem is recorded.
    FSteps.emplace_back([] { throw TScriptEnd{}; });
    return *this;
}

// The first control connection is closed by the loopback peer after the script, so it is
// only shut down here; a later one is closed here or at the end of the script.
TztScriptedFtpPeer& TztScriptedFtpPeer::AcceptControl() {
    FSteps.emplace_back([this] {
        ::shutdown(FControlDescriptor, SHUT_RDWR);
        if (FControlDescriptor != FFirstControl) {
            ::close(FControlDescriptor);
        }
        // If no new connection comes, the clean-up in Play must not close the old descriptor a
        // second time.
        FControlDescriptor = -1;
        // Bytes left over from the old connection must not be read as commands of the new one.
        FPending.clear();
        CloseDataDescriptor();
        const int listener = FControl->ListenDescriptor();
        const int connection =
            WaitReadable(listener) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (connection < 0) {
            Problem("the client did not connect again");
            throw TScriptEnd{};
        }
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        FControlDescriptor = connection;
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::StartTls() {
    FSteps.emplace_back([this] {
        // The handshake reads the socket directly and does not see FPending, so this step belongs
        // right after the reply that agrees to TLS, or first in the script for a client that
        // starts with TLS.
        const std::string problem = FTls->Accept(FControlDescriptor, FTls->Control);
        if (!problem.empty()) {
            Problem("control: " + problem);
            throw TScriptEnd{};
        }
        const std::lock_guard lock(FLock);
        FTlsProtocol = SSL_get_version(FTls->Control.get());
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::ProtectData() {
    FSteps.emplace_back([this] {
        const std::string problem = FTls->Accept(FDataDescriptor, FTls->Data);
        if (!problem.empty()) {
            Problem("data: " + problem);
            throw TScriptEnd{};
        }
        // Locked only after the handshake, which can block. Each successful handshake adds one
        // entry, so the entries follow the order of the ProtectData steps.
        const std::lock_guard lock(FLock);
        FTlsProtocol = SSL_get_version(FTls->Data.get());
        FDataSessionsReused.push_back(SSL_session_reused(FTls->Data.get()) == 1);
    });
    return *this;
}

TztScriptedFtpPeer& TztScriptedFtpPeer::Run(std::function<void()> AAction) {
    FSteps.emplace_back(std::move(AAction));
    return *this;
}

void TztScriptedFtpPeer::Start() {
    // All steps must be queued before this, since Play walks FSteps without a lock.
    FControl = std::make_unique<TztLoopbackPeer>([this](int AControl) { Play(AControl); });
}

void TztScriptedFtpPeer::Join() {
    if (FControl) {
        FControl->Join();
    }
    // The script's thread has ended by now, so its descriptor can be touched here. Closing twice
    // does nothing, which lets the destructor repeat an explicit Join.
    CloseDataDescriptor();
}

int TztScriptedFtpPeer::Port() const {
    return FControl ? FControl->Port() : 0;
}

std::string TztScriptedFtpPeer::PassiveNumbers() const {
    const int port = PassivePort();
    // Port 50000 gives "127,0,0,1,195,80", since 195 * 256 + 80 = 50000.
    return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

std::string TztScriptedFtpPeer::PassiveReply() const {
    return "227 Entering Passive Mode (" + PassiveNumbers() + ")";
}

std::vector<std::string> TztScriptedFtpPeer::Commands() const {
    const std::lock_guard lock(FLock);
    return FCommands;
}

std::vector<std::string> TztScriptedFtpPeer::Problems() const {
    const std::lock_guard lock(FLock);
    return FProblems;
}

std::string TztScriptedFtpPeer::DataReceived() const {
    const std::lock_guard lock(FLock);
    return FDataReceived;
}

std::vector<bool> TztScriptedFtpPeer::DataSessionsReused() const {
    const std::lock_guard lock(FLock);
    return FDataSessionsReused;
}

std::string TztScriptedFtpPeer::TlsProtocol() const {
    const std::lock_guard lock(FLock);
    return FTlsProtocol;
}

std::string TztScriptedFtpPeer::PortHost() const {
    const std::lock_guard lock(FLock);
    return FPortHost;
}

int TztScriptedFtpPeer::PortPort() const {
    const std::lock_guard lock(FLock);
    return FPortPort;
}

void TztScriptedFtpPeer::Play(int AControl) {
    // TLS writes go through write(), which raises SIGPIPE on a connection the client has
    // closed; blocked on this thread, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    FControlDescriptor = AControl;
    FFirstControl = AControl;
    // Replies go out as they are written: the client's delayed acknowledgements would hold a
    // second small write back otherwise.
    const int on = 1;
    ::setsockopt(AControl, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        for (const TStep& step : FSteps) {
            step();
        }
        // The script is over: what the client still sends is recorded, QUIT ends the dialogue.
        while (true) {
            const std::string line = ReadLine();
            if (FClientGone) {
                break;
            }
            Record(line);
            if (line == "QUIT") {
                SendControl("221 Goodbye\r\n");
                break;
            }
            SendControl("502 Not scripted\r\n");
        }
    } catch (const TScriptEnd&) {
    }
    // Reached both after a complete script and after TScriptEnd, so every step may leave its
    // connections open.
    CloseDataDescriptor();
    FTls->Control.reset();
    // AControl is left to the loopback peer; only a connection taken by AcceptControl is closed
    // here.
    if (FControlDescriptor >= 0 && FControlDescriptor != AControl) {
        ::close(FControlDescriptor);
    }
    FControlDescriptor = -1;
}

std::string TztScriptedFtpPeer::ReadLine() {
    while (true) {
        if (std::optional<std::string> line = TztLoopbackPeer::TakeLine(FPending)) {
            return *line;
        }
        char buffer[4096];
        const long done = ReceiveSome(false, buffer, sizeof buffer);
        if (done <= 0) {
            FClientGone = true;
            return {};
        }
        FPending.append(buffer, static_cast<std::size_t>(done));
    }
}

void TztScriptedFtpPeer::Record(const std::string& ACommand) {
    const std::lock_guard lock(FLock);
    FCommands.push_back(ACommand);
    if (ACommand.rfind("PORT ", 0) == 0) {
        std::istringstream numbers(ACommand.substr(5));
        std::string part;
        std::vector<int> values;
        while (std::getline(numbers, part, ',')) {
            values.push_back(std::atoi(part.c_str()));
        }
        if (values.size() == 6) {
            FPortHost = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." +
                        std::to_string(values[2]) + "." + std::to_string(values[3]);
            FPortPort = values[4] * 256 + values[5];
        }
    }
}

void TztScriptedFtpPeer::Problem(const std::string& AText) {
    const std::lock_guard lock(FLock);
    FProblems.push_back(AText);
}

void TztScriptedFtpPeer::CloseDataDescriptor() {
    if (FTls->Data) {
        SSL_shutdown(FTls->Data.get());  // close_notify: the end of the data is no truncation
        FTls->Data.reset();
    }
    if (FDataDescriptor >= 0) {
        ::close(FDataDescriptor);
        FDataDescriptor = -1;
    }
}

void TztScriptedFtpPeer::SendControl(const std::string& ABytes) {
    if (!FTls->Control) {
        TztLoopbackPeer::SendAll(FControlDescriptor, ABytes);
        return;
    }
    // SSL_write should not be called with a length of zero, so empty text sends nothing.
    if (!ABytes.empty()) {
        SSL_write(FTls->Control.get(), ABytes.data(), static_cast<int>(ABytes.size()));
    }
}

// A client that goes away ends the sending quietly: what it has not read is lost anyway.
void TztScriptedFtpPeer::SendDataBytes(const std::string& ABytes) {
    if (!FTls->Data) {
        TztLoopbackPeer::SendAll(FDataDescriptor, ABytes);
        return;
    }
    std::size_t sent = 0;
    while (sent < ABytes.size()) {
        // 16384 bytes is the most one TLS record carries, and the limit also keeps the length
        // within an int. 40000 bytes go out as 16384, 16384 and 7232.
        const int chunk = static_cast<int>(std::min<std::size_t>(ABytes.size() - sent, 16384));
        const int done = SSL_write(FTls->Data.get(), ABytes.data() + sent, chunk);
        if (done <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(done);
    }
}

long TztScriptedFtpPeer::ReceiveSome(bool AData, char* ABuffer, std::size_t ASize) {
    const int descriptor = AData ? FDataDescriptor : FControlDescriptor;
    SSL* ssl = AData ? FTls->Data.get() : FTls->Control.get();
    // poll sees only the socket, not bytes OpenSSL has already decrypted. If a 5000-byte record is
    // read into a 4096-byte buffer, 904 bytes remain inside the SSL object, and waiting on the
    // socket for them could run into the timeout.
    if ((ssl == nullptr || SSL_pending(ssl) == 0) && !WaitReadable(descriptor)) {
        return 0;
    }
    if (ssl == nullptr) {
        const ssize_t done = ::recv(descriptor, ABuffer, ASize, 0);
        return done > 0 ? static_cast<long>(done) : 0;
    }
    const int done = SSL_read(ssl, ABuffer, static_cast<int>(ASize));
    return done > 0 ? done : 0;
}

namespace {

// ACommand answered with AData over a passive data connection; ABefore runs once it has come.
void ScriptSending(TztScriptedFtpPeer& APeer, const std::string& ACommand, const std::string& AData,
                   std::function<void()> ABefore) {
    APeer.Expect(ACommand)
        .Run(std::move(ABefore))
        .AcceptData()
        .Reply("150 Here it comes")
        .SendData(AData)
        .FinishData()
        .Reply("226 Done");
}

}  // namespace

void ScriptUserLogin(TztScriptedFtpPeer& APeer) {
    APeer.Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in")
        .On("FEAT", "500 Unknown command");
}

void ScriptFirstPassive(TztScriptedFtpPeer& APeer) {
    APeer.On("PASV", APeer.PassiveReply()).On("TYPE I", "200 OK");
}

void ScriptPassiveSending(TztScriptedFtpPeer& APeer, const std::string& ACommand,
                          const std::string& AData, bool AFirst) {
    if (AFirst) {
        ScriptFirstPassive(APeer);
    } else {
        APeer.On("PASV", APeer.PassiveReply());
    }
    ScriptSending(APeer, ACommand, AData, [] {});
}

void ScriptTreeDownload(TztScriptedFtpPeer& APeer, const std::string& AName,
                        const std::string& AData, const std::string& ATimeReply,
                        std::function<void()> ABefore, bool AFirst) {
    APeer.Expect("MDTM " + AName).Expect("PASV").Reply(ATimeReply + "\r\n" + APeer.PassiveReply());
    if (AFirst) {
        APeer.On("TYPE I", "200 OK");
    }
    ScriptSending(APeer, "RETR " + AName, AData, std::move(ABefore));
}

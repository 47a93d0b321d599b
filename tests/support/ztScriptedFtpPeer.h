// ztScriptedFtpPeer: an FTP server on loopback that plays a script, for what no real server
// sends: odd greetings, split or stray replies, proxy dialogues, hostile listings, data
// connections that close early or stall. It serves one control connection on its own thread
// with plain blocking sockets, records every command line it receives, and offers one passive
// data listener and connections back to the address of the last PORT command. It can take the
// server side of TLS on the control connection (after AUTH TLS, or from the first byte) and on
// data connections, with a session cache, so that clients can resume sessions there.
#pragma once

#include "tests/support/ztLoopbackPeer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// The TLS protocol versions the peer accepts.
enum TztScriptedTlsVersion : std::uint8_t {
    svAny,
    svTls12,
    svTls13
};

class TztScriptedFtpPeer {
public:
    /// Opens the passive data listener; the control listener opens with Start.
    explicit TztScriptedFtpPeer(TztScriptedTlsVersion ATlsVersion = svAny);
    /// Joins the script.
    ~TztScriptedFtpPeer();
    TztScriptedFtpPeer(const TztScriptedFtpPeer&) = delete;
    TztScriptedFtpPeer& operator=(const TztScriptedFtpPeer&) = delete;

    // Script steps, run in order once the client connects.
    /// Sends AText and CR LF; AText may hold several lines separated by CR LF.
    TztScriptedFtpPeer& Reply(const std::string& AText);
    /// Sends the bytes as they are (no line break added).
    TztScriptedFtpPeer& Send(const std::string& ABytes);
    /// Reads one command line and records it; any other line than ACommand ends the script
    /// with a mismatch and closes the control connection. A trailing "*" matches any rest.
    TztScriptedFtpPeer& Expect(const std::string& ACommand);
    /// Expect, then Reply.
    TztScriptedFtpPeer& On(const std::string& ACommand, const std::string& AReply);
    /// Waits a little, so that what is sent next most likely arrives in another read. Nothing
    /// depends on it: it only makes the client meet a split reply.
    TztScriptedFtpPeer& Pause();
    /// Accepts one data connection on the passive listener.
    TztScriptedFtpPeer& AcceptData();
    /// Connects a data connection to the host and port of the last PORT command.
    TztScriptedFtpPeer& ConnectData();
    /// Sends ABytes on the data connection; a client that goes away ends the sending quietly.
    TztScriptedFtpPeer& SendData(const std::string& ABytes);
    /// Reads the data connection until the client closes it; see DataReceived.
    TztScriptedFtpPeer& ReceiveData();
    TztScriptedFtpPeer& CloseData();
    /// Ends the sending on a plain data connection and waits until the client has closed its
    /// end: the client has then read everything.
    TztScriptedFtpPeer& FinishData();
    /// Closes the data connection without TLS close_notify, as a connection cut by someone
    /// else looks.
    TztScriptedFtpPeer& CutData();
    /// Closes the control connection at once; the script ends.
    TztScriptedFtpPeer& CloseControl();
    /// Closes the control connection and accepts the client's next one on the same port (a
    /// client that connects again); the script goes on there. Plain control connections only.
    TztScriptedFtpPeer& AcceptControl();
    /// Takes the server side of TLS on the control connection; what follows goes through it.
    TztScriptedFtpPeer& StartTls();
    /// Takes the server side of TLS on the current data connection.
    TztScriptedFtpPeer& ProtectData();
    /// Runs AAction on the peer's thread (for a step no other one covers).
    TztScriptedFtpPeer& Run(std::function<void()> AAction);

    /// Listens for the control connection and starts the script on the peer's thread. After
    /// the script's last step the peer answers QUIT with 221 and any other command with 502,
    /// recording them, until the client closes.
    void Start();
    /// Waits until the script and the client's connection have ended.
    void Join();

    const std::string& Host() const { return FHost; }
    /// The control port; valid after Start.
    int Port() const;
    int PassivePort() const { return FPassive->Port(); }
    /// The six numbers of the passive listener's address: "127,0,0,1,h,l".
    std::string PassiveNumbers() const;
    /// "227 Entering Passive Mode (127,0,0,1,h,l)".
    std::string PassiveReply() const;

    // Results; read them after Join.
    std::vector<std::string> Commands() const;
    /// What went wrong in the script: an unexpected command, a data connection that failed.
    std::vector<std::string> Problems() const;
    std::string DataReceived() const;
    /// For each protected data connection: whether it resumed an earlier session.
    std::vector<bool> DataSessionsReused() const;
    /// The protocol of the last TLS handshake ("TLSv1.3"), empty before one.
    std::string TlsProtocol() const;
    /// The host and port of the last PORT command ("" and 0 before one).
    std::string PortHost() const;
    int PortPort() const;

private:
    using TStep = std::function<void()>;
    struct TTls;

    void Play(int AControl);
    std::string ReadLine();
    void Record(const std::string& ACommand);
    void Problem(const std::string& AText);
    void CloseDataDescriptor();
    void SendControl(const std::string& ABytes);
    void SendDataBytes(const std::string& ABytes);
    /// One read of the control (AData false) or data connection; 0 at its end.
    long ReceiveSome(bool AData, char* ABuffer, std::size_t ASize);

    std::string FHost = "127.0.0.1";
    std::unique_ptr<TztLoopbackPeer> FPassive;  // listening only: its port and descriptor
    std::unique_ptr<TztLoopbackPeer> FControl;
    std::unique_ptr<TTls> FTls;
    std::vector<TStep> FSteps;
    int FControlDescriptor = -1;
    int FDataDescriptor = -1;
    int FFirstControl = -1;  // the connection the loopback peer closes itself
    std::string FPending;    // bytes of the control connection after the last line read
    bool FClientGone = false;
    mutable std::mutex FLock;  // the results, read by the test's thread
    std::vector<std::string> FCommands;
    std::vector<std::string> FProblems;
    std::string FDataReceived;
    std::vector<bool> FDataSessionsReused;
    std::string FTlsProtocol;
    std::string FPortHost;
    int FPortPort = 0;
};

/// The login of user u (password p) on a scripted server that knows no FEAT.
void ScriptUserLogin(TztScriptedFtpPeer& APeer);

/// PASV and the TYPE I of a session's first transfer, which the client sends after PASV: its
/// data connection connects while TYPE is answered.
void ScriptFirstPassive(TztScriptedFtpPeer& APeer);

/// PASV (ScriptFirstPassive for the session's first transfer, AFirst), then ACommand answered
/// with AData over the data connection.
void ScriptPassiveSending(TztScriptedFtpPeer& APeer, const std::string& ACommand,
                          const std::string& AData, bool AFirst = false);

/// A tree's download of AName: its MDTM asked ahead of the PASV, the two answered (ATimeReply)
/// only once both have come (then the TYPE I of the session's first transfer, AFirst), then
/// RETR AName answered with AData; ABefore runs once RETR has come, before any byte goes.
void ScriptTreeDownload(
    TztScriptedFtpPeer& APeer, const std::string& AName, const std::string& AData,
    const std::string& ATimeReply = "213 20010105120000", std::function<void()> ABefore = [] {},
    bool AFirst = false);

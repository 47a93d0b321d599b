// FTP servers that break or turn hostile: control connections that close in the middle of a
// reply, a listing or a download, data connections that are reset or fall silent, servers that
// accept and never answer, endless replies and listings, and servers that echo secrets back.
// Each must end with an error that says what happened, a component that is usable or closed,
// and what had arrived of a file kept.
#include <ratewell/ftp/ztFtp.h>

#include <ratewell/rtl/ztFileStream.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztProcesses.h"
#include "tests/support/ztScriptedFtpPeer.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using TPeer = TztLoopbackPeer;

namespace {

constexpr const char* User = "user";
constexpr const char* Secret = "s3cret-Pa55";
constexpr const char* ProxySecret = "pr0xy-Pa55";

template <typename TAction>
std::optional<TztFailure> FailureOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztFtpError& e) {
        return TztFailure{"ftp", e.Message(), e.ErrorCode()};
    } catch (const EztTcpClientError& e) {
        return TztFailure{"client", e.Message(), e.ErrorCode()};
    } catch (const EztSocketError& e) {
        return TztFailure{"socket", e.Message(), e.ErrorCode()};
    }
    return std::nullopt;
}

const TztFailure TooLong{"client", "The server's reply is too long", ztReplyTooLong};

void ScriptLogin(TztScriptedFtpPeer& APeer) {
    APeer.Reply("220 Scripted FTP ready")
        .On(std::string("USER ") + User, "331 Password required")
        .On(std::string("PASS ") + Secret, "230 Logged in")
        .On("FEAT", "500 Unknown command");
}

// PASV, then TYPE I, answered while the data connection connects.
void ScriptPassiveStart(TztScriptedFtpPeer& APeer) {
    APeer.On("PASV", APeer.PassiveReply()).On("TYPE I", "200 OK");
}

void Aim(TztFtp& AFtp, const std::string& AHost, int APort,
         std::int32_t ATimeOut = FaultLongTimeOut) {
    AFtp.SetServer(AHost);
    AFtp.SetPort(APort);
    AFtp.SetUserName(User);
    AFtp.SetPassword(Secret);
    AFtp.SetPassiveMode(true);
    AFtp.SetTimeOut(ATimeOut);
}

// Starts APeer with the script it has and logs AFtp in to it.
void OpenOn(TztScriptedFtpPeer& APeer, TztFtp& AFtp) {
    APeer.Start();
    Aim(AFtp, APeer.Host(), APeer.Port());
    AFtp.Open();
}

std::string FileContent(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string ReceiveLine(int ADescriptor) {
    std::string line;
    char c = 0;
    while (::recv(ADescriptor, &c, 1, 0) == 1) {
        if (c == '\n') {
            break;
        }
        if (c != '\r') {
            line += c;
        }
    }
    return line;
}

// Waits until the client has acknowledged everything sent on ADescriptor (bounded, so that a
// client that stopped reading cannot hang the suite).
void WaitUntilAcknowledged(int ADescriptor) {
    for (int i = 0; i < 10000; ++i) {
        int unacknowledged = 0;
        if (::ioctl(ADescriptor, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ResetOnClose(int ADescriptor) {
    const linger reset{1, 0};
    ::setsockopt(ADescriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// A bare FTP server for what the data side of the scripted peer cannot do (reset a data
// connection, send without end): the control side greets and answers each command from a
// table (an unknown one with 502; PASV with the data listener's address; the transfer command
// with 150, and 226 once the data script has run; ABOR with 226), the data side runs its own
// script.
class TRawFtpServer {
public:
    TRawFtpServer(std::string ATransferCommand, TPeer::TScript AData)
        : FTransferCommand(std::move(ATransferCommand)),
          FData(
              [this, AData](int ADescriptor) {
                  AData(ADescriptor);
                  const std::lock_guard<std::mutex> lock(FLock);
                  FDataDone = true;
                  FDataChanged.notify_all();
              },
              false, 1),
          FControl([this](int ADescriptor) { Serve(ADescriptor); }, false, 1) {}

    int Port() const { return FControl.Port(); }

private:
    void Serve(int ADescriptor) {
        const std::map<std::string, std::string> answers = {
            {std::string("USER ") + User, "331 Password required"},
            {std::string("PASS ") + Secret, "230 Logged in"},
            {"TYPE I", "200 OK"},
            {"QUIT", "221 Bye"},
            {"ABOR", "226 Abort successful"},
            {"NOOP", "200 NOOP ok"},
            {"PASV", "227 Entering Passive Mode (127,0,0,1," + std::to_string(FData.Port() / 256) +
                         "," + std::to_string(FData.Port() % 256) + ")"},
        };
        TPeer::SendAll(ADescriptor, "220 Raw FTP ready\r\n");
        for (std::string line = ReceiveLine(ADescriptor); !line.empty();
             line = ReceiveLine(ADescriptor)) {
            if (line == FTransferCommand) {
                TPeer::SendAll(ADescriptor, "150 Here it comes\r\n");
                // Bounded, so that a client that never connects cannot hang the suite.
                std::unique_lock<std::mutex> lock(FLock);
                FDataChanged.wait_for(lock, std::chrono::seconds(30), [this] { return FDataDone; });
                lock.unlock();
                TPeer::SendAll(ADescriptor, "226 Done\r\n");
                continue;
            }
            const auto answer = answers.find(line);
            TPeer::SendAll(ADescriptor,
                           (answer == answers.end() ? "502 Not here" : answer->second) + "\r\n");
            if (line == "QUIT") {
                return;
            }
        }
    }

    std::string FTransferCommand;
    std::mutex FLock;
    std::condition_variable FDataChanged;
    bool FDataDone = false;
    TPeer FData;
    TPeer FControl;  // last: it serves once everything above is ready
};

// Logs in with AProxyType against a server that answers ACommand with a refusal quoting
// ASecret; the error must carry the code and the rest of the text, but not the secret.
void ExpectSecretMasked(TztFtpProxyType AProxyType, const std::string& ACommand,
                        const std::string& ASecret) {
    TztScriptedFtpPeer peer;
    peer.Reply("220 ready");
    if (AProxyType == ptUserSite) {
        peer.On("USER proxyuser", "331 Proxy password");
    } else {
        peer.On(std::string("USER ") + User, "331 Password required");
    }
    if (ACommand.rfind("ACCT", 0) == 0) {
        peer.On(std::string("PASS ") + Secret, "332 Account needed");
    }
    peer.On(ACommand, "530 Login incorrect: " + ACommand);
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer.Host(), peer.Port());
    ftp.ProxySettings().SetProxyType(AProxyType);
    ftp.ProxySettings().SetPassword(ProxySecret);
    if (AProxyType == ptUserSite) {
        ftp.ProxySettings().SetServer(peer.Host());
        ftp.ProxySettings().SetPort(peer.Port());
        ftp.ProxySettings().SetUserName("proxyuser");
    }
    const auto failure = FailureOf([&] { ftp.Open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Code, 530);
    EXPECT_EQ(failure->Message.find(ASecret), std::string::npos) << failure->Message;
    EXPECT_NE(failure->Message.find("530 Login incorrect"), std::string::npos) << failure->Message;
    EXPECT_FALSE(ftp.Active());
    peer.Join();
}

class ztFtpFault : public ::testing::Test {
protected:
    TztTempFolder Folder;
};

}  // namespace

TEST_F(ztFtpFault, ControlClosedInTheMiddleOfADownloadKeepsThePartialFile) {
    const std::string part = RandomBytes(70000, 21);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    ScriptPassiveStart(peer);
    peer.On("RETR big.bin", "150 Opening").AcceptData().SendData(part).CloseData().CloseControl();
    TztFtp ftp;
    OpenOn(peer, ftp);
    const std::string path = Folder.Path() + "/big.bin";
    {
        TztFileStream file(path, fmCreate);
        const auto failure = FailureOf([&] { ftp.Download("big.bin", file); });
        ASSERT_TRUE(failure.has_value()) << "a download without its final reply succeeded";
        EXPECT_EQ(failure->Family, "socket");
        EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(part.size()));
    }
    EXPECT_EQ(FileContent(path), part) << "seed 21";
    EXPECT_FALSE(ftp.InTransfer());
    EXPECT_FALSE(ftp.Active());
    peer.Join();
}

TEST_F(ztFtpFault, ControlClosedInTheMiddleOfAListingLeavesTheListAsItWas) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    ScriptPassiveStart(peer);
    peer.On("LIST", "150 Here it comes")
        .AcceptData()
        .SendData("-rw-r--r-- 1 u g 5 Jan 5 12:00 a\r\n-rw-r--r-- 1 u g 5 Jan 5 12:00 b")
        .CloseData()
        .CloseControl();
    TztFtp ftp;
    OpenOn(peer, ftp);
    TztStringList list;
    list.Add("the earlier listing");
    const auto failure = FailureOf([&] { ftp.ListDirectory(list, "", true); });
    ASSERT_TRUE(failure.has_value()) << "a listing without its final reply succeeded";
    EXPECT_EQ(failure->Family, "socket");
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0], "the earlier listing");
    EXPECT_FALSE(ftp.InTransfer());
    EXPECT_FALSE(ftp.Active());
    peer.Join();
}

// A reply wait on a control connection that the server closed says that the connection is
// gone (ztConnectionNotActive), not what a read on a closed socket would say (WSAENOTSOCK).
TEST_F(ztFtpFault, ControlClosedInTheMiddleOfAReplyListingOrDownloadSaysItIsGone) {
    const struct Row {
        const char* Name;
        std::function<void(TztScriptedFtpPeer&)> Script;  // after the login
        std::function<void(TztFtp&)> Action;
    } rows[] = {
        {"in the middle of a multi-line reply",
         [](TztScriptedFtpPeer& APeer) {
             APeer.Expect("PWD").Send("257-\"/\" is\r\n257-the").CloseControl();
         },
         [](TztFtp& AFtp) {
             (void)AFtp.QueryCurrentDirectory();
         }},
        {"in the middle of a listing",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("LIST", "150 Here it comes")
                 .AcceptData()
                 .SendData("-rw-r--r-- 1 u g 5 Jan 5 12:00 a\r\n-rw-r")
                 .CloseData()
                 .CloseControl();
         },
         [](TztFtp& AFtp) {
             TztStringList list;
             AFtp.ListDirectory(list, "", true);
         }},
        {"in the middle of a download",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("RETR f", "150 Opening")
                 .AcceptData()
                 .SendData(RandomBytes(5000, 23))
                 .CloseData()
                 .CloseControl();
         },
         [](TztFtp& AFtp) {
             TztMemoryStream data;
             AFtp.Download("f", data);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        row.Script(peer);
        TztFtp ftp;
        OpenOn(peer, ftp);
        ExpectFailure(FailureOf([&] { row.Action(ftp); }), SocketNotActive);
        EXPECT_FALSE(ftp.Active());
        peer.Join();
    }
}

TEST_F(ztFtpFault, SilentOrFloodingServerEndsTheLogin) {
    const struct Row {
        const char* Name;
        TPeer::TScript Script;  // null: accepts in the kernel and never answers
        TztFailure Expected;
    } rows[] = {
        {"never greets", nullptr, SocketTimedOut},
        {"greets, then never answers USER",
         [](int ADescriptor) {
             TPeer::SendAll(ADescriptor, "220 ready\r\n");
             (void)TPeer::ReceiveAll(ADescriptor);
         },
         SocketTimedOut},
        // Each byte comes well within the time-out, the whole line does not.
        {"a greeting that trickles in",
         [](int ADescriptor) {
             TPeer::Trickle(ADescriptor, "220 " + std::string(60, 'x') + "\r\n", 50);
         },
         SocketTimedOut},
        {"a reply to USER that trickles in",
         [](int ADescriptor) {
             TPeer::SendAll(ADescriptor, "220 ready\r\n");
             (void)ReceiveLine(ADescriptor);
             TPeer::Trickle(ADescriptor, "331 " + std::string(60, 'x') + "\r\n", 50);
         },
         SocketTimedOut},
        {"an endless greeting line",
         [](int ADescriptor) {
             // Bounded: the client stops reading (and closes) long before this is all sent.
             const std::string block(65536, 'x');
             TPeer::SendAll(ADescriptor, "220 ");
             for (int i = 0; i < 64; ++i) {
                 if (::send(ADescriptor, block.data(), block.size(), MSG_NOSIGNAL) <= 0) {
                     return;
                 }
             }
         },
         TooLong},
        {"an endless multi-line greeting",
         [](int ADescriptor) {
             std::string block;
             while (block.size() < 65536) {
                 block += "220-and more\r\n";
             }
             for (int i = 0; i < 64; ++i) {
                 if (::send(ADescriptor, block.data(), block.size(), MSG_NOSIGNAL) <= 0) {
                     return;
                 }
             }
         },
         TooLong},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TPeer server(row.Script, false, row.Script ? 1 : 0);
        TztFtp ftp;
        Aim(ftp, server.Host(), server.Port(), FaultTimeOutFor(row.Expected));
        ExpectFailure(FailureOf([&] { ftp.Open(); }), row.Expected);
        EXPECT_FALSE(ftp.Active());
    }
}

// A listing is gathered in memory, so a server that lists without end must not exhaust it:
// past 64 MiB the listing fails with EztFtpError "The directory listing is too long", code
// -203, and the data connection is closed.
TEST_F(ztFtpFault, EndlessListingStopsAtABound) {
    constexpr int Blocks = 80;  // MiB sent at most, more than the bound
    TRawFtpServer server("LIST", [](int ADescriptor) {
        std::string block;
        while (block.size() < (1 << 20)) {
            block += "-rw-r--r-- 1 owner group 1234 Jan 05 12:00 endless-listing-entry\r\n";
        }
        for (int i = 0; i < Blocks; ++i) {
            if (::send(ADescriptor, block.data(), block.size(), MSG_NOSIGNAL) <= 0) {
                return;
            }
        }
    });
    TztFtp ftp;
    Aim(ftp, "127.0.0.1", server.Port());
    ftp.Open();
    TztStringList list;
    ExpectFailure(FailureOf([&] { ftp.ListDirectory(list, "", true); }),
                  {"ftp", "The directory listing is too long", ztFtpListingTooLong});
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(ftp.InTransfer());
}

TEST_F(ztFtpFault, DataConnectionResetOrSilentEndsTheDownloadWithWhatCame) {
    const std::string part = RandomBytes(40000, 22);
    const struct Row {
        const char* Name;
        TPeer::TScript Data;
        TztFailure Expected;
        bool AllKept;  // a reset may throw away what the client had not read yet
    } rows[] = {
        {"reset after part of the file",
         [&](int ADescriptor) {
             TPeer::SendAll(ADescriptor, part);
             WaitUntilAcknowledged(ADescriptor);
             ResetOnClose(ADescriptor);
         },
         SocketReset, false},
        {"silent after part of the file",
         [&](int ADescriptor) {
             TPeer::SendAll(ADescriptor, part);
             (void)TPeer::ReceiveAll(ADescriptor);
         },
         SocketTimedOut, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawFtpServer server("RETR part.bin", row.Data);
        TztFtp ftp;
        Aim(ftp, "127.0.0.1", server.Port(), FaultTimeOutFor(row.Expected));
        ftp.Open();
        const std::string path = Folder.Path() + "/part.bin";
        {
            TztFileStream file(path, fmCreate);
            ExpectFailure(FailureOf([&] { ftp.Download("part.bin", file); }), row.Expected);
        }
        const std::string kept = FileContent(path);
        EXPECT_EQ(kept, part.substr(0, kept.size())) << "seed 22";
        if (row.AllKept) {
            EXPECT_EQ(kept.size(), part.size());
        }
        EXPECT_FALSE(ftp.InTransfer());
        ftp.Close();
    }
}

// The minimum speed holds for the data connection: a download that trickles in fails with
// ztTransferTooSlow, and the ABOR sent after it brings the dialogue back in step.
TEST_F(ztFtpFault, DownloadBelowTheMinimumSpeedFailsAndTheDialogueGoesOn) {
    TRawFtpServer server("RETR slow.bin", [](int ADescriptor) {
        TPeer::Trickle(ADescriptor, std::string(100, 's'), 20);
    });
    TztFtp ftp;
    Aim(ftp, "127.0.0.1", server.Port());
    ftp.SetLowSpeedLimit(1000);
    ftp.SetLowSpeedTime(1);
    ftp.Open();
    TztMemoryStream data;
    ExpectFailure(FailureOf([&] { ftp.Download("slow.bin", data); }),
                  {"socket", "The transfer was slower than 1000 bytes per second for 1 seconds",
                   ztTransferTooSlow});
    EXPECT_FALSE(ftp.InTransfer());
    EXPECT_TRUE(ftp.Active());
    ftp.SendNoop();
    EXPECT_EQ(ftp.LastReplyCode(), 200);
    ftp.Close();
}

// A server that stops answering in the middle of a download: the data connection's time-out
// ends the transfer, ABOR goes out, its replies get their short wait, and since none come the
// control connection is closed rather than left out of step (and waited on again by QUIT).
TEST_F(ztFtpFault, ServerThatStopsAnsweringMidTransferIsLeftAfterABoundedAbort) {
    const std::string part = RandomBytes(1000, 23);
    TPeer data(
        [&](int ADescriptor) {
            TPeer::SendAll(ADescriptor, part);
            (void)TPeer::ReceiveAll(ADescriptor);
        },
        false, 1);
    std::string afterTransfer;
    TPeer control(
        [&](int ADescriptor) {
            TPeer::SendAll(ADescriptor, "220 ready\r\n");
            for (std::string line = ReceiveLine(ADescriptor); !line.empty();
                 line = ReceiveLine(ADescriptor)) {
                if (line == "RETR part.bin") {
                    TPeer::SendAll(ADescriptor, "150 Here it comes\r\n");
                    afterTransfer = TPeer::ReceiveAll(ADescriptor);  // silent from here on
                    return;
                }
                const std::string reply = line == "PASV"
                                              ? "227 Entering Passive Mode (127,0,0,1," +
                                                    std::to_string(data.Port() / 256) + "," +
                                                    std::to_string(data.Port() % 256) + ")"
                                          : line.rfind("USER", 0) == 0 ? "331 Password required"
                                          : line.rfind("PASS", 0) == 0 ? "230 Logged in"
                                          : line == "FEAT"             ? "502 Not here"
                                                                       : "200 OK";
                TPeer::SendAll(ADescriptor, reply + "\r\n");
            }
        },
        false, 1);
    TztFtp ftp;
    Aim(ftp, "127.0.0.1", control.Port(), FaultShortTimeOut);
    ftp.Open();
    TztMemoryStream file;
    ExpectFailure(FailureOf([&] { ftp.Download("part.bin", file); }), SocketTimedOut);
    EXPECT_EQ(file.Size(), static_cast<std::int64_t>(part.size()));
    EXPECT_FALSE(ftp.InTransfer());
    EXPECT_FALSE(ftp.Active());
    ftp.Close();
    control.Join();
    EXPECT_EQ(afterTransfer, "ABOR\r\n");
}

TEST_F(ztFtpFault, EchoedPasswordsStayOutOfErrorMessages) {
    const struct Row {
        const char* Name;
        TztFtpProxyType ProxyType;
        std::string Command;  // the command whose reply echoes it
        std::string Echoed;
    } rows[] = {
        {"the user's password", ptNone, std::string("PASS ") + Secret, Secret},
        {"the proxy password of USER@site", ptUserSite, std::string("PASS ") + ProxySecret,
         ProxySecret},
        {"the proxy password as ACCT", ptAccount, std::string("ACCT ") + ProxySecret, ProxySecret},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectSecretMasked(row.ProxyType, row.Command, row.Echoed);
    }
}

// Masking goes by whole words in any case: a one-letter password leaves the words that contain
// its letter alone, and the password echoed in capitals is masked all the same.
TEST_F(ztFtpFault, PasswordMaskingTakesWholeWordsInAnyCase) {
    const struct Row {
        const char* Name;
        const char* Password;
        const char* Refusal;
        const char* Message;
    } rows[] = {
        {"a password that is one letter of the text", "e", "550 Failed to change directory.",
         "550 Failed to change directory."},
        {"the password echoed in capitals", "s3cret", "550 S3CRET is not a directory.",
         "550 *** is not a directory."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        peer.Reply("220 ready")
            .On(std::string("USER ") + User, "331 Password required")
            .On(std::string("PASS ") + row.Password, "230 Logged in")
            .On("FEAT", "500 Unknown command")
            .On("CWD x", row.Refusal);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer.Host(), peer.Port());
        ftp.SetPassword(row.Password);
        ftp.Open();
        ExpectFailure(FailureOf([&] { ftp.ChangeDirectory("x"); }), {"client", row.Message, 550});
        ftp.Close();
        peer.Join();
    }
}

// A name with a line break would send its second half to the server as a command of its own:
// a command line holding CR or LF is refused before anything is sent, with EztTcpClientError
// "The command contains a line break", ztCommandHasLineBreak.
TEST_F(ztFtpFault, NamesWithALineBreakAreRefusedBeforeAnythingIsSent) {
    const struct Row {
        const char* Name;
        std::function<void(TztScriptedFtpPeer&)> Script;  // what comes before the command
        std::function<void(TztFtp&)> Action;
    } rows[] = {
        {"CWD", [](TztScriptedFtpPeer&) {},
         [](TztFtp& AFtp) {
             AFtp.ChangeDirectory("pub\r\nDELE victim");
         }},
        {"SIZE", [](TztScriptedFtpPeer& APeer) { APeer.On("TYPE I", "200 OK"); },
         [](TztFtp& AFtp) {
             (void)AFtp.QueryFileSize("a\nDELE victim");
         }},
        {"RETR", ScriptPassiveStart,
         [](TztFtp& AFtp) {
             TztMemoryStream data;
             AFtp.Download("a\rDELE victim", data);
         }},
        {"STOR", ScriptPassiveStart,
         [](TztFtp& AFtp) {
             TztMemoryStream data;
             AFtp.Upload(data, "a\r\nDELE victim");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        row.Script(peer);
        TztFtp ftp;
        OpenOn(peer, ftp);
        ExpectFailure(FailureOf([&] { row.Action(ftp); }),
                      {"client", "The command contains a line break", ztCommandHasLineBreak});
        ftp.Close();
        peer.Join();
        for (const std::string& command : peer.Commands()) {
            EXPECT_EQ(command.find("DELE"), std::string::npos) << command;
        }
    }
}

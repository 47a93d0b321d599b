#include "cli/ztCliRetry.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/tls/ztSspi.h>
#include "tests/cli/ztCliRunner.h"
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztScriptedFtpPeer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file on the server and the expected content are both generated from this number, so a file
// that arrived in pieces can be compared byte for byte without a stored sample.
constexpr unsigned Seed = 20261225;

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// up in the comparison with the expected content.
std::string ReadLocal(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The percentage of the last progress line a terminal shows; -1 before the first.
int ShownPercent(const std::string& AShown) {
    // The percentage takes three columns in front of the sign, as in " 50% [". The last hit is the
    // newest drawing, because each redraw is appended to the collected text.
    const std::size_t bar = AShown.rfind("% [");
    // Fewer than three characters in front would make the start of the substring wrap round.
    // std::stoi skips the leading blanks, so " 50" gives 50.
    return bar == std::string::npos || bar < 3 ? -1 : std::stoi(AShown.substr(bar - 3, 3));
}

TEST(ztCliRetry, IsRetryableOnlyForWhatAnotherAttemptMayPass) {
    const TztFailureContext transfer{phCommand, false, false};
    const TztFailureContext login{phLogin, false, false};
    const TztFailureContext proxied{phConnect, true, false};
    const struct {
        const char* Name;
        // A reference keeps the derived type of the error, which a copy into a std::exception
        // would lose. The errors made in the rows live as long as the array, because brace
        // initialization of an aggregate extends the life of what its reference members bind to.
        const std::exception& Error;
        TztFailureContext Context;
        bool Retryable;
    } rows[] = {
        {"refused", EztSocketError("Connection refused", 111), {phConnect, false, false}, true},
        {"reset", EztSocketError("Connection reset by peer", 104), transfer, true},
        {"closed", EztSocketError("Connection not active", ztConnectionNotActive), transfer, true},
        {"timed out", EztSocketError("Timeout error occured", ztTimeoutError), transfer, true},
        {"too slow", EztSocketError("too slow", ztTransferTooSlow), transfer, true},
        {"proxy unreachable", EztSocketError("Connection refused", 111), proxied, true},
        {"421", EztTcpClientError("421 Service not available", 421), transfer, true},
        {"450", EztTcpClientError("450 File busy", 450), transfer, true},
        {"421 at login", EztTcpClientError("421 Too many users", 421), login, true},
        {"download short",
         EztFtpError("The download ended after 1000 of 60000 bytes", ztFtpSizeMismatch), transfer,
         true},
        {"data cut", EztFtpError("truncated", ztFtpDataTruncated), transfer, true},
        {"upload short", EztFtpError("differs", ztFtpUploadSizeMismatch), transfer, true},
        {"550", EztTcpClientError("550 No such file", 550), transfer, false},
        {"530", EztTcpClientError("530 Login incorrect.", 530), login, false},
        {"reply out of turn", EztTcpClientError("226 Done", 226), transfer, false},
        {"untrusted certificate",
         EztSocketError("not trusted", static_cast<int>(0x800B0109U)),
         {phTls, false, true},
         false},
        {"security status", EztSocketError("bad record", static_cast<int>(0x80090326U)), transfer,
         false},
        {"verification failed", EztSocketError("reset", 104), {phTls, false, true}, false},
        {"security package", EztSSPIError("no package", -5), transfer, false},
        {"resume past the end", EztFtpError("Offset", ztFtpOffsetBeyondSize), transfer, false},
        {"remote larger", EztFtpError("larger", ztFtpRemoteFileLarger), transfer, false},
        {"passive needed", EztFtpError("passive", ztFtpPassiveModeRequired), transfer, false},
        {"bad host",
         EztSocketError("Invalid host address", ztInvalidHostAddress),
         {phConnect, false, false},
         false},
        {"line break in a name", EztTcpClientError("line break", ztCommandHasLineBreak), transfer,
         false},
        {"socks refusal", EztSocksFirewallError("refused", 91), proxied, false},
        {"http proxy refusal", EztHttpProxyError("HTTP/1.1 503", 503, ""), proxied, false},
        {"local file", EztStreamError("Stream write error"), transfer, false},
        {"own error", EztCliError("exists", ecLocalFile), transfer, false},
        {"anything else", std::runtime_error("x"), transfer, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Error and context count together: code 104 is worth another attempt during a transfer,
        // but final in the row whose context reports a failed verification.
        EXPECT_EQ(IsRetryable(row.Error, row.Context), row.Retryable);
    }
}

TEST(ztCliRetry, RunWithRetriesStopsAtSuccessAFinalErrorOrTheLastRetry) {
    const struct {
        const char* Name;
        // Retries come on top of the first attempt: with 2 retries and 5 failing attempts the loop
        // gives up after attempt 3.
        int Retries;
        int FailingAttempts;  // the attempts that fail before one succeeds
        bool Retryable;
        bool Proceed;  // what BeforeRetry answers
        int Attempts;
        bool Fails;
    } rows[] = {
        {"success at once", 3, 0, true, true, 1, false},
        {"success at the third attempt", 3, 2, true, true, 3, false},
        {"no retries", 0, 1, true, true, 1, true},
        {"retries run out", 2, 5, true, true, 3, true},
        {"final error", 3, 1, false, true, 1, true},
        {"stopped while waiting", 3, 1, true, false, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        int attempts = 0;
        std::vector<int> retries;
        TztRetrySteps steps;
        steps.Attempt = [&](int AAttempt) {
            // Attempts are numbered from 0, while the retries handed to BeforeRetry are numbered
            // from 1.
            EXPECT_EQ(AAttempt, attempts);
            // Compares before it counts: with 2 failing attempts, numbers 0 and 1 throw and number
            // 2 succeeds.
            if (attempts++ < row.FailingAttempts) {
                throw EztSocketError("Connection reset by peer", 104);
            }
        };
        steps.Retryable = [&](const std::exception&) {
            return row.Retryable;
        };
        steps.BeforeRetry = [&](const std::exception&, int ARetry) {
            retries.push_back(ARetry);
            return row.Proceed;
        };
        bool failed = false;
        try {
            // The last error has to come out with its own type; an exception of another type is
            // not caught here and fails the test.
            RunWithRetries(row.Retries, steps);
        } catch (const EztSocketError&) {
            failed = true;
        }
        EXPECT_EQ(attempts, row.Attempts);
        EXPECT_EQ(failed, row.Fails);
        std::vector<int> expected;
        // Each attempt after the first is announced by one call of BeforeRetry, so 3 attempts give
        // the retries 1 and 2.
        for (int retry = 1; retry < row.Attempts; ++retry) {
            expected.push_back(retry);
        }
        // BeforeRetry was asked once and declined, so a retry was announced although no second
        // attempt followed.
        if (!row.Proceed) {
            expected = {1};
        }
        EXPECT_EQ(retries, expected);
    }
}

// The login and the start of a download of "f.bin" of ASize bytes on a scripted peer, up to
// its RETR, with SIZE and REST ARestAt before it when that is above 0 (a run without a
// progress line asks SIZE only to resume).
TztScriptedFtpPeer& ScriptDownloadStart(TztScriptedFtpPeer& APeer, std::size_t ASize = 4,
                                        std::size_t ARestAt = 0) {
    APeer.Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in");
    // No FEAT: a download of an ASCII name needs nothing it lists. TYPE I goes before SIZE, else
    // after PASV, while the data connection connects.
    if (ARestAt > 0) {
        APeer.On("TYPE I", "200 OK").On("SIZE f.bin", "213 " + std::to_string(ASize));
        APeer.On("PASV", APeer.PassiveReply());
    } else {
        APeer.On("PASV", APeer.PassiveReply()).On("TYPE I", "200 OK");
    }
    if (ARestAt > 0) {
        APeer.On("REST " + std::to_string(ARestAt), "350 Restarting at " + std::to_string(ARestAt));
    }
    return APeer.Expect("RETR f.bin").AcceptData();
}

std::string Url(const TztScriptedFtpPeer& APeer) {
    return "ftp://u:p@127.0.0.1:" + std::to_string(APeer.Port()) + "/f.bin";
}

// The stages of a download a reply can refuse.
enum TStage : std::uint8_t {
    stGreeting,
    stUser,
    stPass,
    stSetUp,     // PASV
    stTransfer,  // RETR, before any data
    stEnd        // the final reply, after two of the four bytes
};

// A download of the four bytes of "f.bin" that AReply refuses at AStage; AResumed: the attempt
// after one refused at its final reply, which resumes at byte 2.
void ScriptRefusalAt(TztScriptedFtpPeer& APeer, TStage AStage, const std::string& AReply,
                     bool AResumed) {
    if (AStage == stGreeting) {
        APeer.Reply(AReply);
        return;
    }
    APeer.Reply("220 Scripted FTP ready");
    APeer.On("USER u", AStage == stUser ? AReply : "331 Password required");
    if (AStage == stUser) {
        return;
    }
    APeer.On("PASS p", AStage == stPass ? AReply : "230 Logged in");
    if (AStage == stPass) {
        return;
    }
    // No FEAT: a download of an ASCII name needs nothing it lists. TYPE I goes before SIZE, else
    // after PASV, while the data connection connects.
    if (AResumed) {
        APeer.On("TYPE I", "200 OK").On("SIZE f.bin", "213 4");
    }
    APeer.On("PASV", AStage == stSetUp ? AReply : APeer.PassiveReply());
    if (AStage == stSetUp) {
        return;
    }
    if (!AResumed) {
        APeer.On("TYPE I", "200 OK");
    }
    if (AResumed) {
        APeer.On("REST 2", "350 Restarting at 2");
    }
    APeer.Expect("RETR f.bin").AcceptData();
    if (AStage == stEnd) {
        APeer.Reply("150 Here it comes").SendData(AResumed ? "ta" : "da").FinishData();
    }
    APeer.Reply(AReply);
}

// The wait runs the thread's timers, as the run's ticker is one: a stop that a timer notes ends
// the wait at once (a wait that ran no timers would last its whole minute and succeed).
TEST(ztCliRetry, WaitBeforeRetryRunsTimersAndEndsWhenStopped) {
    EXPECT_TRUE(WaitBeforeRetry(0.01, [] { return false; }));
    bool stopped = false;
    int ticks = 0;
    const TztWindowHandle window = winapi::CreateMessageWindow([&](const TztMessage& AMessage) {
        if (AMessage.Message == WM_TIMER && ++ticks == 3) {
            stopped = true;
        }
    });
    winapi::SetTimer(window, 1, 1);
    EXPECT_FALSE(WaitBeforeRetry(60, [&] { return stopped; }));
    EXPECT_EQ(ticks, 3);
    winapi::DestroyMessageWindow(window);
}

// Every reply class at every stage of a download with --retry 1: a 4xx (421 and the others)
// is tried again on a new connection, at the greeting and at login as in the transfer, and a
// 5xx ends the run at once; the exit code is the stage's.
TEST(ztCliRetry, EveryReplyClassAtEveryStageRetriesOnlyWhenTransient) {
    const std::string classes[] = {"421 Service not available, closing control connection",
                                   "451 Local error", "550 Not available"};
    const struct {
        const char* Name;
        TStage Stage;
        int ExitCode;
    } stages[] = {
        {"greeting", stGreeting, ecConnection},
        {"USER", stUser, ecLogin},
        {"PASS", stPass, ecLogin},
        {"PASV", stSetUp, ecTransfer},
        {"RETR", stTransfer, ecTransfer},
        {"final reply", stEnd, ecTransfer},
    };
    for (const auto& stage : stages) {
        for (const std::string& reply : classes) {
            SCOPED_TRACE(std::string(stage.Name) + ": " + reply);
            const bool retried = reply.front() == '4';
            const TztTempFolder folder;
            TztScriptedFtpPeer peer;
            ScriptRefusalAt(peer, stage.Stage, reply, false);
            if (retried) {
                ScriptRefusalAt(peer.AcceptControl(), stage.Stage, reply, stage.Stage == stEnd);
            }
            peer.Start();
            const TztCliRun run =
                RunCli({"--retry", "1", "--retry-delay", "0.01", "get", Url(peer)}, folder.Path());
            peer.Join();
            EXPECT_EQ(run.ExitCode, stage.ExitCode) << run.Errors;
            EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
            EXPECT_EQ(Occurrences(run.Errors, "retry 1 of 1"), retried ? 1U : 0U) << run.Errors;
            EXPECT_NE(run.Errors.find(reply + " (code " + reply.substr(0, 3) + ")"),
                      std::string::npos)
                << run.Errors;
        }
    }
}

// A resumption at byte 100 of a file of 60,000 that comes out wrong: a server that answers REST
// 350 and sends the whole file from byte 0, or one that sends too little after REST. The file
// is cut back to its 100 bytes; with --retry it starts again from byte 0 without REST and
// comes whole. Never a file of two offsets.
TEST(ztCliRetry, AWrongResumptionIsCutBackAndStartsAgainWithoutRest) {
    constexpr std::size_t Size = 60000;
    const std::string content = [] {
        std::string bytes(Size, '\0');
        GeneratedBytes(Seed, 0, bytes.data(), Size);
        return bytes;
    }();
    const struct {
        const char* Name;
        bool IgnoresRest;  // else: 50 bytes after REST, then 226
        int Retries;
    } rows[] = {
        {"REST ignored", true, 0},
        {"REST ignored, retried", true, 1},
        {"short after REST, retried", false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        const std::string local = folder.Path() + "/f.bin";
        {
            std::ofstream file(local, std::ios::binary);
            file.write(content.data(), 100);
        }
        TztScriptedFtpPeer peer;
        ScriptDownloadStart(peer, Size, 100).Reply("150 Here it comes");
        if (row.IgnoresRest) {
            peer.SendData(content)  // open: only the client's bound ends the read
                .Expect("ABOR")
                .CloseData()
                .Reply("426 Transfer aborted")
                .Reply("226 Abort successful");
        } else {
            peer.SendData(content.substr(100, 50)).FinishData().Reply("226 Done");
        }
        if (row.Retries > 0) {
            ScriptDownloadStart(peer.AcceptControl(), Size)
                .Reply("150 Here it comes")
                .SendData(content)
                .FinishData()
                .Reply("226 Done");
        }
        peer.Start();
        std::vector<std::string> arguments = {"get", "-c", Url(peer)};
        if (row.Retries > 0) {
            arguments.insert(arguments.begin(), {"--retry", "1", "--retry-delay", "0.01"});
        }
        const TztCliRun run = RunCli(arguments, folder.Path());
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        if (row.Retries == 0) {
            EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
            EXPECT_TRUE(ReadLocal(local) == content.substr(0, 100));
            continue;
        }
        EXPECT_EQ(run.ExitCode, ecSuccess) << run.Errors;
        EXPECT_TRUE(ReadLocal(local) == content) << ReadLocal(local).size() << " bytes";
        EXPECT_NE(run.Errors.find("ratewell-ftp: warning: the resumed download did not end at "
                                  "the file's size; it starts again from byte 0, without REST"),
                  std::string::npos)
            << run.Errors;
    }
}

// A first resumption that broke after 50 bytes (from the file's start: the server ignores
// REST), then a second one whose count shows it: the file goes back to its 100 bytes from
// before the first, not to the 150 the second began at.
TEST(ztCliRetry, AWrongResumptionCutsBackWhatEarlierResumptionsAdded) {
    constexpr std::size_t Size = 60000;
    std::string content(Size, '\0');
    GeneratedBytes(Seed, 0, content.data(), Size);
    const TztTempFolder folder;
    const std::string local = folder.Path() + "/f.bin";
    std::ofstream(local, std::ios::binary) << content.substr(0, 100);
    TztScriptedFtpPeer peer;
    ScriptDownloadStart(peer, Size, 100)
        .Reply("150 Here it comes")
        .SendData(content.substr(0, 50))
        .FinishData();
    ScriptDownloadStart(peer.AcceptControl(), Size, 150)  // no final reply: the control broke
        .Reply("150 Here it comes")
        .SendData(content)
        .Expect("ABOR")
        .CloseData()
        .Reply("426 Transfer aborted")
        .Reply("226 Abort successful");
    peer.Start();
    const TztCliRun run =
        RunCli({"--retry", "1", "--retry-delay", "0.01", "get", "-c", Url(peer)}, folder.Path());
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
    EXPECT_TRUE(ReadLocal(local) == content.substr(0, 100)) << ReadLocal(local).size() << " bytes";
}

// Standard output cannot be cut back: a retry that resumed it at byte 2 and met a server that
// ignored REST ends the run (exit 9) with retries left, saying what the output holds.
TEST(ztCliRetry, AWrongResumptionOfStandardOutputEndsTheRun) {
    TztScriptedFtpPeer peer;
    ScriptDownloadStart(peer)
        .Reply("150 Opening f.bin (4 bytes)")
        .SendData("da")
        .FinishData()
        .Reply("226 Done");
    ScriptDownloadStart(peer.AcceptControl(), 4, 2)
        .Reply("150 Here it comes")
        .SendData("data")
        .Expect("ABOR")
        .CloseData()
        .Reply("426 Transfer aborted")
        .Reply("226 Abort successful");
    peer.Start();
    const TztTempFolder folder;
    const TztCliRun run = RunCli(
        {"--retry", "3", "--retry-delay", "0.01", "get", "-o", "-", Url(peer)}, folder.Path());
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
    EXPECT_EQ(run.Output, "dada");
    EXPECT_EQ(Occurrences(run.Errors, "; retry "), 1U) << run.Errors;
    EXPECT_NE(run.Errors.find("standard output holds 4 bytes, those after byte 2 perhaps from "
                              "another offset"),
              std::string::npos)
        << run.Errors;
}

// A resumed upload after which the server's SIZE is not the local file's: the run fails with
// exit 9 and says so, also when the retry that follows finds the remote file larger.
TEST(ztCliRetry, AResumedUploadWhoseRemoteSizeDiffersFails) {
    for (const int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        const TztTempFolder folder;
        const std::string local = folder.Path() + "/up.bin";
        std::ofstream(local, std::ios::binary) << "data";
        TztScriptedFtpPeer peer;
        ScriptUserLogin(peer);
        peer.On("TYPE I", "200 OK")
            .On("SIZE up.bin", "213 2")
            .On("PASV", peer.PassiveReply())
            .Expect("APPE up.bin")
            .AcceptData()
            .Reply("150 Go ahead")
            .ReceiveData()
            .CloseData()
            .Reply("226 Done")
            .On("SIZE up.bin", "213 5");
        if (retries > 0) {
            peer.AcceptControl();
            ScriptUserLogin(peer);
            peer.On("TYPE I", "200 OK").On("SIZE up.bin", "213 5");
        }
        peer.Start();
        std::vector<std::string> arguments = {
            "put", "-c", local, "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/up.bin"};
        if (retries > 0) {
            arguments.insert(arguments.begin(), {"--retry", "1", "--retry-delay", "0.01"});
        }
        const TztCliRun run = RunCli(arguments, folder.Path());
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        EXPECT_EQ(peer.DataReceived(), "ta");
        EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
        EXPECT_NE(run.Errors.find("The remote file's size differs from the local one's (code "
                                  "-214)"),
                  std::string::npos)
            << run.Errors;
        if (retries > 0) {
            EXPECT_NE(run.Errors.find("The remote file is larger than the local one (code -213)"),
                      std::string::npos)
                << run.Errors;
        }
    }
}

// A server that ends the data early (2 of the 4 bytes its 150 reply announced) and still says
// 226: the retry resumes with REST where standard output stopped, so the bytes come once each.
TEST(ztCliRetry, ShortDownloadResumesWhereStandardOutputStopped) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptDownloadStart(peer)
        .Reply("150 Opening f.bin (4 bytes)")
        .SendData("da")
        .FinishData()
        .Reply("226 Done")
        .AcceptControl()
        .Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in")
        .On("TYPE I", "200 OK")
        .On("SIZE f.bin", "213 4")
        .On("PASV", peer.PassiveReply())
        .On("REST 2", "350 Restarting at 2")
        .Expect("RETR f.bin")
        .AcceptData()
        .Reply("150 Here it comes")
        .SendData("ta")
        .FinishData()
        .Reply("226 Done");
    peer.Start();
    const TztCliRun run = RunCli({"--retry", "1", "--retry-delay", "0.01", "get", "-o", "-",
                                  "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/f.bin"},
                                 folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, ecSuccess) << run.Errors;
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(run.Output, "data");
    EXPECT_NE(run.Errors.find("; retry 1 of 1 in 0.01 s\n"), std::string::npos) << run.Errors;
}

// vsftpd stopped and started again in the middle of a throttled transfer: the run connects
// again and resumes where the transfer stopped (REST for a download, SIZE and the rest for an
// upload), and the file is complete and exact.
class ztCliRetryServer : public testing::Test {
protected:
    // The server is a member and not shared, so its restart and its log belong to the one test
    // that uses it.
    void SetUp() override {
        RecordProperty("seed", static_cast<int>(Seed));
        FServer = TztFtpServer::Start(fsVsftpd);
    }

    /// The bytes of a file of ASize that WriteGeneratedFile writes too.
    static std::string Content(std::size_t ASize) {
        std::string content(ASize, '\0');
        GeneratedBytes(Seed, 0, content.data(), ASize);
        return content;
    }

    std::string Url(const std::string& APath) const { return FServer->Url(APath); }

    /// Runs AArguments on a terminal and restarts the server once the progress bar shows
    /// that part of the file has moved.
    TztCliRun RunWithRestart(const std::vector<std::string>& AArguments) {
        bool restarted = false;
        const TztCliRun run = RunCliOnTerminal(AArguments, FFolder.Path(),
                                               [&](const std::string& AShown, int) -> std::string {
                                                   // At 10 percent or more there is a part to resume
                                                   // from. The flag matters because this runs again
                                                   // after each further piece of terminal output and
                                                   // would otherwise restart the server again and
                                                   // again.
                                                   if (!restarted && ShownPercent(AShown) >= 10) {
                                                       restarted = true;
                                                       // Runs inside the reading loop of the runner, so
                                                       // nothing more of the terminal is read until the
                                                       // restart has returned.
                                                       FServer->Restart();
                                                   }
                                                   return {};
                                               });
        // Fails a run that was over before the bar reached the mark; without this check it would
        // pass although nothing had been resumed.
        EXPECT_TRUE(restarted);
        return run;
    }

    std::unique_ptr<TztFtpServer> FServer;
    TztTempFolder FFolder;
};

// The server writes ahead of a throttled reader into the socket buffers (megabytes on
// loopback), so the download must be larger than they are for the server to be cut while
// it still sends; an upload is paced by the client and may be small.
TEST_F(ztCliRetryServer, DownloadResumesAfterTheServerRestarts) {
    // At 32 Mbit/s the 16 MB take 16000000 * 8 / 32000000 = 4 s, which leaves time for the restart
    // in between.
    constexpr std::size_t Size = 16'000'000;
    FServer->WriteGeneratedFile("data.bin", Size, Seed);
    const TztCliRun run = RunWithRestart(
        {"--retry", "5", "--retry-delay", "0.2", "--limit", "32M", "get", Url("data.bin")});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("; retry 1 of 5 in 0.2 s"), std::string::npos) << run.Errors;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data when they
    // differ.
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == Content(Size));
    EXPECT_NE(FServer->Log().find("\"REST "), std::string::npos);  // resumed, not started over
}

TEST_F(ztCliRetryServer, UploadResumesAfterTheServerRestarts) {
    const std::string local = FFolder.Path() + "/up.bin";
    // 100000 bytes at 400 kbit/s take 2 s, so the upload is still under way when the bar reaches
    // 10 percent.
    const std::string content = Content(100'000);
    {
        // The block ends the stream's life, which flushes and closes the file before the program
        // opens it.
        std::ofstream file(local, std::ios::binary);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const TztCliRun run = RunWithRestart(
        {"--retry", "5", "--retry-delay", "0.2", "--limit", "400k", "put", local, Url("")});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("; retry 1 of 5 in 0.2 s"), std::string::npos) << run.Errors;
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/up.bin") == content);
    // The size of the remote part tells the client where to go on, so the question for it must be
    // in the log.
    EXPECT_NE(FServer->Log().find("\"SIZE up.bin\""), std::string::npos);
}

}  // namespace

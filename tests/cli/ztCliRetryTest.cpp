#include "cli/ztCliRetry.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/net/ztSocketUtils.h>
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

constexpr unsigned Seed = 20261225;

std::string ReadLocal(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The percentage of the last progress line a terminal shows; -1 before the first.
int ShownPercent(const std::string& AShown) {
    const std::size_t bar = AShown.rfind("% [");
    return bar == std::string::npos || bar < 3 ? -1 : std::stoi(AShown.substr(bar - 3, 3));
}

TEST(ztCliRetry, IsRetryableOnlyForWhatAnotherAttemptMayPass) {
    const TztFailureContext transfer{phCommand, false, false};
    const TztFailureContext login{phLogin, false, false};
    const TztFailureContext proxied{phConnect, true, false};
    const struct {
        const char* Name;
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
        EXPECT_EQ(IsRetryable(row.Error, row.Context), row.Retryable);
    }
}

TEST(ztCliRetry, RunWithRetriesStopsAtSuccessAFinalErrorOrTheLastRetry) {
    const struct {
        const char* Name;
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
            EXPECT_EQ(AAttempt, attempts);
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
            RunWithRetries(row.Retries, steps);
        } catch (const EztSocketError&) {
            failed = true;
        }
        EXPECT_EQ(attempts, row.Attempts);
        EXPECT_EQ(failed, row.Fails);
        std::vector<int> expected;
        for (int retry = 1; retry < row.Attempts; ++retry) {
            expected.push_back(retry);
        }
        if (!row.Proceed) {
            expected = {1};
        }
        EXPECT_EQ(retries, expected);
    }
}

// The login and the start of a download of "f.bin" on a scripted peer, up to its RETR.
TztScriptedFtpPeer& ScriptDownloadStart(TztScriptedFtpPeer& APeer) {
    return APeer.Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in")
        .On("FEAT", "500 Unknown command")
        .On("TYPE I", "200 OK")
        .On("SIZE f.bin", "213 4")
        .On("PASV", APeer.PassiveReply())
        .Expect("RETR f.bin")
        .AcceptData();
}

// Which replies a retry follows: a transient refusal (4xx) is tried again on a new connection,
// which then succeeds; a final one (5xx), and a refused login, end the run at once.
TEST(ztCliRetry, ScriptedRefusalsRetryOnlyWhenTransient) {
    const struct {
        const char* Name;
        std::string Reply;
        bool AtLogin;
        int ExitCode;
    } rows[] = {
        {"421 closes the service", "421 Service not available, closing control connection", false,
         ecSuccess},
        {"450 file busy", "450 Requested file action not taken", false, ecSuccess},
        {"550 no such file", "550 Failed to open file", false, ecTransfer},
        {"530 login refused", "530 Login incorrect", true, ecLogin},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        TztScriptedFtpPeer peer;
        if (row.AtLogin) {
            peer.Reply("220 Scripted FTP ready")
                .On("USER u", "331 Password required")
                .On("PASS p", row.Reply);
        } else {
            ScriptDownloadStart(peer).Reply(row.Reply);
        }
        if (row.ExitCode == ecSuccess) {
            ScriptDownloadStart(peer.AcceptControl())
                .Reply("150 Here it comes")
                .SendData("data")
                .FinishData()
                .Reply("226 Done");
        }
        peer.Start();
        const TztCliRun run =
            RunCli({"--retry", "2", "--retry-delay", "0.01", "get",
                    "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/f.bin"},
                   folder.Path());
        peer.Join();
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        const std::string code = row.Reply.substr(0, 3);
        if (row.ExitCode == ecSuccess) {
            EXPECT_EQ(ReadLocal(folder.Path() + "/f.bin"), "data");
            EXPECT_EQ(run.Errors, "ratewell-ftp: " + row.Reply + " (code " + code +
                                      "); retry 1 of 2 in 0.01 s\n");
        } else {
            EXPECT_EQ(Occurrences(run.Errors, "retry"), 0U) << run.Errors;
            EXPECT_NE(run.Errors.find("(code " + code + ")"), std::string::npos) << run.Errors;
        }
    }
}

// A server that ends the data early (2 of the 4 bytes SIZE announced) and still says 226: the
// retry resumes with REST where standard output stopped, so the bytes come once each.
TEST(ztCliRetry, ShortDownloadResumesWhereStandardOutputStopped) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptDownloadStart(peer)
        .Reply("150 Here it comes")
        .SendData("da")
        .FinishData()
        .Reply("226 Done")
        .AcceptControl()
        .Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in")
        .On("FEAT", "500 Unknown command")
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
                                                   if (!restarted && ShownPercent(AShown) >= 10) {
                                                       restarted = true;
                                                       FServer->Restart();
                                                   }
                                                   return {};
                                               });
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
    constexpr std::size_t Size = 16'000'000;
    FServer->WriteGeneratedFile("data.bin", Size, Seed);
    const TztCliRun run = RunWithRestart(
        {"--retry", "5", "--retry-delay", "0.2", "--limit", "32M", "get", Url("data.bin")});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("; retry 1 of 5 in 0.2 s"), std::string::npos) << run.Errors;
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == Content(Size));
    EXPECT_NE(FServer->Log().find("\"REST "), std::string::npos);  // resumed, not started over
}

TEST_F(ztCliRetryServer, UploadResumesAfterTheServerRestarts) {
    const std::string local = FFolder.Path() + "/up.bin";
    const std::string content = Content(100'000);
    {
        std::ofstream file(local, std::ios::binary);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const TztCliRun run = RunWithRestart(
        {"--retry", "5", "--retry-delay", "0.2", "--limit", "400k", "put", local, Url("")});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("; retry 1 of 5 in 0.2 s"), std::string::npos) << run.Errors;
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/up.bin") == content);
    EXPECT_NE(FServer->Log().find("\"SIZE up.bin\""), std::string::npos);
}

}  // namespace

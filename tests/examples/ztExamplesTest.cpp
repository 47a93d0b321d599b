// The example programs run as a user runs them, with host, port, user, password and paths on
// the command line, against vsftpd on loopback (and dante as the SOCKS 5 proxy). The programs
// are the build's own, or those of RATEWELL_EXAMPLES_DIR (the package check's builds against
// the installed tree).
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztSocksServers.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t Seed = 0x5EED'E8A3;
constexpr std::int64_t DownloadSize = 300'000;
constexpr std::int64_t UploadSize = 200'000;
// Bounds a run, so that a program that hangs fails its test; no test measures time.
constexpr auto RunLimit = std::chrono::seconds(60);

std::string ExamplePath(const std::string& AName) {
    const char* folder = std::getenv("RATEWELL_EXAMPLES_DIR");
    return std::string(folder != nullptr ? folder : RATEWELL_EXAMPLES_BUILD_DIR) + "/" + AName;
}

struct TExampleRun {
    int ExitCode = -1;   ///< 128 + the signal when one ended it
    std::string Output;  ///< standard output and standard error together
};

// Runs example AName with AArguments. AOnOutput sees the output so far each time more
// arrives and returns text for the program's standard input; without it the input is empty.
TExampleRun RunExample(const std::string& AName, const std::vector<std::string>& AArguments,
                       const std::function<std::string(const std::string&)>& AOnOutput = {}) {
    std::vector<std::string> arguments{ExamplePath(AName)};
    arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (!AOnOutput) {
        ::close(input[1]);
        input[1] = -1;
    }
    TExampleRun run;
    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    for (;;) {
        pollfd ready{output[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            run.Output += "\n[the test stopped the program: it ran too long]";
            break;
        }
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        run.Output.append(buffer, static_cast<std::size_t>(count));
        if (input[1] >= 0) {
            const std::string text = AOnOutput(run.Output);
            (void)!::write(input[1], text.data(), text.size());
        }
    }
    if (input[1] >= 0) {
        ::close(input[1]);
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class ztExamples : public testing::Test {
protected:
    // The servers start in the first test's SetUp, so that one that does not come up fails
    // that test with its reason.
    void SetUp() override {
        RecordProperty("seed", static_cast<int>(Seed));
        if (!FServer) {
            FServer = TztFtpServer::Start(fsVsftpd);
            FServer->WriteGeneratedFile("download.bin", DownloadSize, Seed);
        }
    }
    static void TearDownTestSuite() {
        FServer.reset();
        FSocks.reset();
    }

    // Host, port, user and password: the first arguments of every example.
    static std::vector<std::string> Login(std::vector<std::string> AMore = {}) {
        std::vector<std::string> arguments{FServer->Host(), std::to_string(FServer->Port()),
                                           FServer->User(), FServer->Password()};
        arguments.insert(arguments.end(), AMore.begin(), AMore.end());
        return arguments;
    }
    static std::string Generated(std::int64_t ASize, std::uint64_t ASeed) {
        std::string bytes(static_cast<std::size_t>(ASize), '\0');
        GeneratedBytes(ASeed, 0, bytes.data(), bytes.size());
        return bytes;
    }

    static std::unique_ptr<TztFtpServer> FServer;
    static std::unique_ptr<TztDanteServer> FSocks;
    TztTempFolder FFolder;
};

std::unique_ptr<TztFtpServer> ztExamples::FServer;
std::unique_ptr<TztDanteServer> ztExamples::FSocks;

TEST_F(ztExamples, ThrottledDownloadWritesTheFileAndReportsItsProgress) {
    const std::string local = FFolder.Path() + "/download.bin";
    const TExampleRun run =
        RunExample("throttled_download", Login({"download.bin", local, "20000000"}));
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(ReadFileText(local), Generated(DownloadSize, Seed));
    EXPECT_NE(run.Output.find("\r300000 of 300000 bytes (100%)"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("done: 300000 bytes in " + local), std::string::npos) << run.Output;
}

TEST_F(ztExamples, ThrottledDownloadOfAMissingFileFailsWithTheServersReply) {
    const TExampleRun run =
        RunExample("throttled_download", Login({"missing.bin", FFolder.Path() + "/missing"}));
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("error: 550 Failed to open file."), std::string::npos) << run.Output;
}

// Every entry of the folder is one row: its kind and size at the start, its name at the end
// (the time between is the server's).
TEST_F(ztExamples, ListingTableShowsEveryEntryOfTheFolder) {
    struct TRow {
        const char* Folder;
        std::vector<std::pair<std::string, std::string>> Entries;  // start and end of a line
    };
    const auto file = [](std::size_t ASize, const std::string& AName) {
        char start[32];
        std::snprintf(start, sizeof start, "file   %12zu  ", ASize);
        return std::pair<std::string, std::string>(start, "  " + AName);
    };
    const std::pair<std::string, std::string> heading{"kind           size  modified", "  name"};
    std::vector<TRow> rows = {
        {"", {heading, {"folder ", "  sub"}}},
        {"sub/deeper", {heading}},
    };
    for (const TztFtpTreeFile& tree : TztFtpServer::Files()) {
        const std::size_t slash = tree.Path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : tree.Path.substr(0, slash);
        for (TRow& row : rows) {
            if (folder == row.Folder) {
                row.Entries.push_back(file(tree.Content.size(), tree.Path.substr(slash + 1)));
            }
        }
    }
    rows[0].Entries.push_back(file(DownloadSize, "download.bin"));
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Folder);
        const TExampleRun run = RunExample(
            "listing_table", Login(row.Folder[0] != 0 ? std::vector<std::string>{row.Folder}
                                                      : std::vector<std::string>{}));
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        std::vector<std::string> lines;
        for (std::size_t start = 0, end = 0; start < run.Output.size(); start = end + 1) {
            end = run.Output.find('\n', start);
            end = end == std::string::npos ? run.Output.size() : end;
            lines.push_back(run.Output.substr(start, end - start));
        }
        EXPECT_EQ(lines.size(), row.Entries.size()) << run.Output;
        for (const auto& [start, end] : row.Entries) {
            const bool found =
                std::any_of(lines.begin(), lines.end(), [&](const std::string& ALine) {
                    return ALine.starts_with(start) && ALine.ends_with(end);
                });
            EXPECT_TRUE(found) << "no line \"" << start << "...\" ending \"" << end << "\"\n"
                               << run.Output;
        }
    }
}

TEST_F(ztExamples, SocksTlsUploadStoresTheFileThroughTheProxyOverTls) {
    if (!FSocks) {
        FSocks = std::make_unique<TztDanteServer>();
    }
    const std::string local = FFolder.WriteFile("upload.bin", Generated(UploadSize, Seed + 1));
    const std::string ca = TztTestCertificates::Get().Ca.Cert;
    struct TRow {
        const char* Name;
        int SocksPort;
        std::vector<std::string> Trust;
        int ExitCode;
        const char* Output;
    };
    const std::vector<TRow> rows = {
        {"trusted", FSocks->Port(), {ca}, 0, "uploaded 200000 bytes to upload-trusted.bin"},
        // The server's certificate is issued by the test CA, which the system does not trust.
        {"untrusted",
         FSocks->Port(),
         {},
         1,
         "error: A certificate chain could not be built to a trusted root authority"},
        // Nothing listens on the proxy's port: the program really goes through the proxy.
        {"no proxy", FreeLoopbackPort(), {ca}, 1, "error: Connection refused"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string remote = std::string("upload-") + row.Name + ".bin";
        std::vector<std::string> arguments =
            Login({local, remote, "127.0.0.1", std::to_string(row.SocksPort)});
        arguments.insert(arguments.end(), row.Trust.begin(), row.Trust.end());
        const TExampleRun run = RunExample("socks_tls_upload", arguments);
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Output;
        EXPECT_NE(run.Output.find(row.Output), std::string::npos) << run.Output;
        EXPECT_EQ(ReadFileText(FServer->Root() + "/" + remote),
                  row.ExitCode == 0 ? Generated(UploadSize, Seed + 1) : "");
    }
    EXPECT_NE(FServer->Log().find("\"AUTH TLS\""), std::string::npos);
}

// The program waits for its input while the keep-alive timer sends NOOP; only once the server
// has seen one does the test type its commands.
TEST_F(ztExamples, KeepAliveSendsNoopWhileItWaitsForInput) {
    bool typed = false;
    const TExampleRun run =
        RunExample("keep_alive", Login({"50"}), [&](const std::string& AOutput) {
            if (typed || AOutput.find("keep-alive: NOOP sent") == std::string::npos) {
                return std::string();
            }
            typed = true;
            return std::string("pwd\nsize download.bin\ncd nowhere\nquit\n");
        });
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(typed) << run.Output;
    EXPECT_NE(run.Output.find("\n/\n"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("\n300000\n"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("refused: 550 Failed to change directory."), std::string::npos)
        << run.Output;
    EXPECT_NE(FServer->Log().find("\"NOOP\""), std::string::npos);
}

}  // namespace

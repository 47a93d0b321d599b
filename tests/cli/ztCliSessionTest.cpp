#include "cli/ztCliSession.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/tls/ztSspi.h>
#include "cli/ztCliTerminal.h"
#include "tests/cli/ztCliRunner.h"
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztHttpProxies.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztProcesses.h"
#include "tests/support/ztScriptedFtpPeer.h"
#include "tests/support/ztSocksServers.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <regex>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Tests that need content different from the shared file add a small number to this, so that a
// mix-up between files shows in the comparison.
constexpr unsigned Seed = 20261222;

// A file that cannot be opened gives an empty string. The tests rely on that where they poll
// /proc, and elsewhere a missing file fails the comparison of its content.
std::string ReadLocal(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Waits, for 10 s at the most, until the process AChild is stopped.
bool WaitUntilStopped(int AChild) {
    // 10000 rounds with a sleep of 1 ms each make the 10 s, a little more with the time spent on
    // reading.
    for (int i = 0; i < 10000; ++i) {
        const std::string stat = ReadLocal("/proc/" + std::to_string(AChild) + "/stat");
        // The process name stands in brackets and may itself hold blanks and brackets, so the
        // state is looked up behind the last closing one: in "12 (a) b) T 1" it is the T, two
        // characters further on. A process that has gone gives an empty text and no match.
        const std::size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') {
            return true;
        }
        ::usleep(1000);
    }
    return false;
}

// The run's standard error is one line beginning with the program's name, and says AText.
void ExpectOneErrorLine(const TztCliRun& ARun, const std::string& AText) {
    // rfind from position 0 can match there and nowhere else, so this asks whether the text begins
    // with the program's name.
    EXPECT_EQ(ARun.Errors.rfind("ratewell-ftp: ", 0), 0U) << ARun.Errors;
    // The first line feed has to be the last character, which allows one line and no more. On
    // empty text npos equals size() - 1 and this check would pass; the one above fails then.
    EXPECT_EQ(ARun.Errors.find('\n'), ARun.Errors.size() - 1) << ARun.Errors;
    EXPECT_NE(ARun.Errors.find(AText), std::string::npos) << ARun.Errors;
}

// A bare FTP server that answers by the command's verb: the login, 227 with APassiveHost and
// its data port, LIST with 150, AListing on the data connection and 226; RETR with 150 and then
// silence (it reads whatever comes, ABOR included, and never answers); anything else with 200.
class THostileFtpServer {
public:
    // Both handlers hold a pointer to this object, so it must stay where it was built. The control
    // handler announces the port of the data listener, which therefore has to exist before the
    // first client is served.
    explicit THostileFtpServer(std::string AListing, std::string APassiveHost = "127,0,0,1")
        : FListing(std::move(AListing)),
          FPassiveHost(std::move(APassiveHost)),
          FData([this](int ADescriptor) { Data(ADescriptor); }, false, 1),
          FControl([this](int ADescriptor) { Serve(ADescriptor); }, false, 1) {}

    std::string Url(const std::string& APath) const {
        return "ftp://u:p@127.0.0.1:" + std::to_string(FControl.Port()) + "/" + APath;
    }
    int DataPort() const { return FData.Port(); }
    /// What the client sent after RETR, once it has gone.
    std::string AfterTransfer() {
        // Waiting for the control handler first makes sure that the text is complete and no longer
        // being written when it is returned. The wait ends once the client has closed its
        // connection.
        FControl.Join();
        return FAfterTransfer;
    }

private:
    // Reads byte by byte so that nothing behind the line feed is taken: what follows RETR must be
    // left for the ReceiveAll in Serve. At the end of the connection the line is empty, which ends
    // the loop there.
    static std::string ReadLine(int ADescriptor) {
        std::string line;
        char c = 0;
        while (::recv(ADescriptor, &c, 1, 0) == 1 && c != '\n') {
            if (c != '\r') {
                line += c;
            }
        }
        return line;
    }
    void Data(int ADescriptor) {
        if (!FSilent) {
            TztLoopbackPeer::SendAll(ADescriptor, FListing);
            return;
        }
        (void)TztLoopbackPeer::ReceiveAll(ADescriptor);
    }
    void Serve(int ADescriptor) {
        // The greeting carries an escape sequence that would set a window title, so that the test
        // of the -v dialogue has something to find written out.
        TztLoopbackPeer::SendAll(ADescriptor, "220 \x1b]0;owned\x07 ready\r\n");
        for (std::string line = ReadLine(ADescriptor); !line.empty();
             line = ReadLine(ADescriptor)) {
            // A command without an argument has no blank; find then gives npos and the whole line
            // is the verb.
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "RETR") {
                FSilent = true;
                TztLoopbackPeer::SendAll(ADescriptor, "150 Here it comes\r\n");
                // Returns when the client closes the connection, so the text holds whatever was
                // sent after RETR. No command is answered from here on.
                FAfterTransfer = TztLoopbackPeer::ReceiveAll(ADescriptor);
                return;
            }
            // PASV sends the port as two numbers: 40000 becomes 156 and 64, since 156 * 256 + 64 =
            // 40000. LIST gets its preliminary and its final reply in one piece, so the client may
            // hold both before it has read the listing.
            const std::string reply = verb == "USER"   ? "331 Password required"
                                      : verb == "PASS" ? "230 Logged in"
                                      : verb == "PASV"
                                          ? "227 Entering Passive Mode (" + FPassiveHost + "," +
                                                std::to_string(FData.Port() / 256) + "," +
                                                std::to_string(FData.Port() % 256) + ")"
                                      : verb == "LIST" ? "150 Here it comes\r\n226 Done"
                                      : verb == "QUIT" ? "221 Bye"
                                                       : "200 OK";
            TztLoopbackPeer::SendAll(ADescriptor, reply + "\r\n");
        }
    }

    std::string FListing;
    std::string FPassiveHost;
    // Atomic because the control handler sets it and the data handler reads it, each on a
    // connection of its own.
    std::atomic<bool> FSilent{false};
    std::string FAfterTransfer;
    TztLoopbackPeer FData;
    TztLoopbackPeer FControl;  // last: it serves once everything above is ready
};

// The login of user u and a LIST up to the accepted data connection, on a scripted server.
TztScriptedFtpPeer& ScriptListingStart(TztScriptedFtpPeer& APeer) {
    ScriptUserLogin(APeer);
    ScriptFirstPassive(APeer);
    return APeer.Expect("LIST").AcceptData();
}

// The lone CR would start a forged line on a terminal.
constexpr const char* HostileListing =
    "-rw-r--r-- 1 0 0 5 Jan 05  2001 \x1b[2J\x1b]52;c;eA==\x07name\b\rforged\r\n";

// A terminal sees the server's text with its control characters written out, in the listing,
// the -v dialogue and the error line; a pipe gets the listing byte for byte.
TEST(ztCliSession, ServerTextReachesATerminalEscaped) {
    TztTempFolder folder;
    {
        // The block ends this server before the next one starts; each run gets a fresh one.
        THostileFtpServer server(HostileListing);
        const TztCliRun piped = RunCli({"ls", server.Url("")}, folder.Path());
        ASSERT_EQ(piped.ExitCode, 0) << piped.Errors;
        // Its bytes as they came, the lone CR too; only the line's end is a plain LF.
        EXPECT_EQ(piped.Output,
                  "-rw-r--r-- 1 0 0 5 Jan 05  2001 "
                  "\x1b[2J\x1b]52;c;eA==\x07name\b\rforged\n");
    }
    THostileFtpServer server(HostileListing);
    // The last argument puts standard output on the terminal as well, so the listing ends up in
    // Errors together with the dialogue, and the checks below look there for both.
    const TztCliRun shown = RunCliOnTerminal(
        {"-v", "ls", server.Url("")}, folder.Path(),
        [](const std::string&, int) { return std::string(); }, true);
    ASSERT_EQ(shown.ExitCode, 0) << shown.Errors;
    // Raw control bytes must be gone, and the checks further down want them written out instead. A
    // carriage return is not looked for, because the terminal itself puts one in front of each
    // line feed.
    EXPECT_EQ(shown.Errors.find('\x1b'), std::string::npos) << shown.Errors;
    EXPECT_EQ(shown.Errors.find('\x07'), std::string::npos) << shown.Errors;
    EXPECT_EQ(shown.Errors.find('\b'), std::string::npos) << shown.Errors;
    EXPECT_NE(shown.Errors.find("< 220 \\x1b]0;owned\\x07 ready"), std::string::npos)
        << shown.Errors;
    EXPECT_NE(shown.Errors.find("\\x1b[2J\\x1b]52;c;eA==\\x07name\\x08\\x0dforged"),
              std::string::npos)
        << shown.Errors;
}

// A glob is matched against the listing, and a listed name is used only as a plain name of the
// current folder: one that would climb out of it is refused, and the next file follows.
TEST(ztCliSession, GlobRefusesListedNamesOutsideTheFolder) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    const std::string listing =
        "-rw-r--r-- 1 0 0 4 Jan 05  2001 sub/../../evil.txt\r\n"
        "-rw-r--r-- 1 0 0 4 Jan 05  2001 good.txt\r\n";
    ScriptListingStart(peer)
        .Reply("150 Here it comes")
        .SendData(listing)
        .FinishData()
        .Reply("226 Done")
        .On("PASV", peer.PassiveReply())
        .Expect("RETR good.txt")
        .AcceptData()
        .Reply("150 Here it comes")
        .SendData("good")
        .FinishData()
        .Reply("226 Done");
    peer.Start();
    const TztCliRun run = RunCli(
        {"get", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/*.txt"}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, ecLocalFile) << run.Errors;
    EXPECT_EQ(run.Errors,
              "ratewell-ftp: sub/../../evil.txt: \"sub/../../evil.txt\" from the listing is no "
              "safe local file name\n"
              "ratewell-ftp: 1 file, 4 bytes, 1 failure\n");
    EXPECT_EQ(ReadLocal(folder.Path() + "/good.txt"), "good");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// A server that announces UTF8 and lists a Latin-1 name beside a UTF-8 one.
const std::string Latin1Name = "caf\xe9.txt";
const std::string Utf8Name = "caf\xc3\xa9.txt";

std::string UnixLine(const std::string& AName, int ASize) {
    return "-rw-r--r-- 1 0 0 " + std::to_string(ASize) + " Jan 05  2001 " + AName + "\r\n";
}

// The login with UTF8 announced and switched on, then a LIST of AListing.
TztScriptedFtpPeer& ScriptUtf8Listing(TztScriptedFtpPeer& APeer, const std::string& AListing) {
    return APeer.Reply("220 Scripted FTP ready")
        .On("USER u", "331 Password required")
        .On("PASS p", "230 Logged in")
        .On("FEAT", "211-Features:\r\n UTF8\r\n211 End")
        .On("OPTS UTF8 ON", "200 UTF8 set to on")
        .On("PASV", APeer.PassiveReply())
        .On("TYPE I", "200 OK")
        .On("LIST", "150 Here it comes")
        .AcceptData()
        .SendData(AListing)
        .FinishData()
        .Reply("226 Done");
}

std::string LoginFolderUrl(const TztScriptedFtpPeer& APeer) {
    return "ftp://u:p@127.0.0.1:" + std::to_string(APeer.Port()) + "/";
}

// On a terminal a tree's progress line shows each file's total from the listing: no SIZE per
// file, the MDTM that LIST's minutes call for asked ahead of the PASV.
TEST(ztCliSession, ATreeOnATerminalTakesTheTotalFromTheListing) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptUtf8Listing(peer, UnixLine("a.txt", 5));
    ScriptTreeDownload(peer, "a.txt", "abcde");
    peer.Start();
    const TztCliRun run =
        RunCliOnTerminal({"get", "-r", LoginFolderUrl(peer), "down"}, folder.Path(),
                         [](const std::string&, int) { return std::string(); });
    peer.Join();
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER u", "PASS p", "FEAT", "OPTS UTF8 ON",
                                                         "PASV", "TYPE I", "LIST", "MDTM a.txt",
                                                         "PASV", "RETR a.txt", "QUIT"}));
    EXPECT_NE(run.Errors.find("100%"), std::string::npos) << run.Errors;
    EXPECT_EQ(ReadLocal(folder.Path() + "/down/a.txt"), "abcde");
}

// A listed name is its bytes: it is fetched with them though they are no UTF-8, and the local
// file bears them, beside the file whose name is the UTF-8 spelling of the same word. Two
// Latin-1 names that the forced UTF-8 decoding makes one are two files all the same.
TEST(ztCliSession, GetTreeFetchesAndNamesListedFilesByTheirBytes) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    const std::string grave = "caf\xe8.txt";
    ScriptUtf8Listing(peer, UnixLine(Latin1Name, 6) + UnixLine(grave, 5) + UnixLine(Utf8Name, 5));
    ScriptTreeDownload(peer, Utf8Name, "utf-8");
    ScriptTreeDownload(peer, grave, "grave");
    ScriptTreeDownload(peer, Latin1Name, "latin1");
    peer.Start();
    const TztCliRun run =
        RunCli({"--utf8", "on", "get", "-r", LoginFolderUrl(peer), "."}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(ReadLocal(folder.Path() + "/" + Latin1Name), "latin1");
    EXPECT_EQ(ReadLocal(folder.Path() + "/" + grave), "grave");
    EXPECT_EQ(ReadLocal(folder.Path() + "/" + Utf8Name), "utf-8");
}

// --names prints a name as the server listed it, whatever the character set makes of it.
TEST(ztCliSession, NamesArePrintedAsListedWhateverTheCharacterSet) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptUtf8Listing(peer, UnixLine(Latin1Name, 6));
    peer.Start();
    const TztCliRun run =
        RunCli({"--utf8", "on", "ls", "--names", LoginFolderUrl(peer)}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Output, Latin1Name + "\n");
}

// put -r --delete removes only what the listing named, by the bytes it named it with, and
// nothing at all when a name of the listing was refused; the refused name is shown escaped.
TEST(ztCliSession, PutTreeDeletesOnlyListedNamesAndNothingAfterARefusal) {
    const struct {
        const char* Name;
        std::string Listing;
        bool Deletes;
    } rows[] = {
        {"every name read", UnixLine(Latin1Name, 3), true},
        {"a name refused", UnixLine(Latin1Name, 3) + UnixLine("bad\x1b[2Jname", 3), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        std::filesystem::create_directory(folder.Path() + "/tree");
        folder.WriteFile("tree/new.txt", "new");
        TztScriptedFtpPeer peer;
        ScriptUtf8Listing(peer, row.Listing)
            .On("PASV", peer.PassiveReply())
            .On("STOR new.txt", "150 Go ahead")
            .AcceptData()
            .ReceiveData()
            .Reply("226 Done");
        if (row.Deletes) {
            peer.On("DELE " + Latin1Name, "250 Deleted");
        }
        peer.Start();
        const TztCliRun run =
            RunCli({"put", "-r", "--delete", "tree", LoginFolderUrl(peer)}, folder.Path());
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        EXPECT_EQ(peer.DataReceived(), "new");
        const std::vector<std::string> commands = peer.Commands();
        const auto deletions =
            std::count_if(commands.begin(), commands.end(),
                          [](const std::string& A) { return A.starts_with("DELE"); });
        EXPECT_EQ(deletions, row.Deletes ? 1 : 0);
        if (row.Deletes) {
            EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        } else {
            EXPECT_EQ(run.ExitCode, ecLocalFile) << run.Errors;
            EXPECT_NE(run.Errors.find("ratewell-ftp: bad\\x1b[2Jname: the listing names no safe "
                                      "file name here\n"),
                      std::string::npos)
                << run.Errors;
            EXPECT_NE(run.Errors.find("--delete removes nothing"), std::string::npos) << run.Errors;
            EXPECT_EQ(run.Errors.find('\x1b'), std::string::npos) << run.Errors;
        }
    }
}

// A folder on a file system that holds every date (tmpfs): ext4 itself keeps 1901 to 2446.
class TWideDateFolder {
public:
    TWideDateFolder() {
        std::string pattern = "/dev/shm/ratewell-dates-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("/dev/shm is needed for the dates test and cannot be used");
        }
        FPath = pattern;
    }
    ~TWideDateFolder() {
        std::error_code error;
        std::filesystem::remove_all(FPath, error);
    }
    TWideDateFolder(const TWideDateFolder&) = delete;
    TWideDateFolder& operator=(const TWideDateFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

std::int64_t LocalTime(const std::string& AFileName) {
    struct stat status {};
    return ::stat(AFileName.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

// The dates a server may give: what the system holds is kept exactly, what no calendar has is
// an unknown time with a warning, and --newer then goes by the sizes.
TEST(ztCliSession, ServerDatesOfAnyYearNeverFailAMirror) {
    const struct {
        const char* Name;
        std::string Reply;
        std::int64_t Local;  // -1: no time to keep
    } rows[] = {
        {"a1900", "213 19000101000000", -2208988800},
        {"b9999", "213 99991231235959", 253402300799},
        {"c13th-month", "213 20231301000000", -1},
    };
    const TWideDateFolder folder;
    std::string listing;
    for (const auto& row : rows) {
        listing += UnixLine(row.Name, 1);
    }
    {
        TztScriptedFtpPeer peer;
        ScriptUtf8Listing(peer, listing);
        for (const auto& row : rows) {
            ScriptTreeDownload(peer, row.Name, "x", row.Reply);
        }
        peer.Start();
        const TztCliRun run = RunCli({"get", "-r", LoginFolderUrl(peer), "."}, folder.Path());
        peer.Join();
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        EXPECT_NE(run.Errors.find("warning: c13th-month: the server gives no valid time "
                                  "(213 20231301000000); its size decides"),
                  std::string::npos)
            << run.Errors;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            EXPECT_EQ(ReadLocal(folder.Path() + "/" + row.Name), "x");
            if (row.Local != -1) {
                EXPECT_EQ(LocalTime(folder.Path() + "/" + row.Name), row.Local);
            }
        }
    }
    TztScriptedFtpPeer peer;
    ScriptUtf8Listing(peer, listing);
    for (const auto& row : rows) {
        peer.Expect("MDTM " + std::string(row.Name)).Reply(row.Reply);
    }
    peer.Start();
    const TztCliRun again =
        RunCli({"get", "-r", "--newer", LoginFolderUrl(peer), "."}, folder.Path());
    peer.Join();
    EXPECT_EQ(again.ExitCode, 0) << again.Errors;
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    const std::vector<std::string> commands = peer.Commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& A) { return A.starts_with("RETR"); }),
              0);
}

// -v shows every reply line, the refusal of FEAT by a server that has none included.
TEST(ztCliSession, VerboseShowsARefusedFeat) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptListingStart(peer).Reply("150 Here it comes").SendData("").FinishData().Reply("226 Done");
    peer.Start();
    const TztCliRun run = RunCli(
        {"-v", "ls", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/"}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("> FEAT\n< 500 Unknown command\n> "), std::string::npos)
        << run.Errors;
}

// The run ends when its QUIT has gone out: the server's goodbye is not waited for.
TEST(ztCliSession, RunEndsWithoutAwaitingTheQuitReply) {
    // How long the peer holds its goodbye; a run that waited for it would end only after.
    constexpr auto HoldReply = std::chrono::seconds(10);
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    std::promise<void> ended;
    std::future<void> endSeen = ended.get_future();
    bool endedBeforeReply = false;
    ScriptListingStart(peer)
        .Reply("150 Here it comes")
        .SendData("a\r\n")
        .FinishData()
        .Reply("226 Done")
        .Expect("QUIT")
        .Run([&] { endedBeforeReply = endSeen.wait_for(HoldReply) == std::future_status::ready; })
        .Reply("221 Goodbye");
    peer.Start();
    const TztCliRun run =
        RunCli({"ls", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/"}, folder.Path());
    ended.set_value();
    peer.Join();
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Output, "a\n");
    EXPECT_TRUE(endedBeforeReply);
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// A PASV reply naming another host (where nothing listens) is followed only when asked for.
TEST(ztCliSession, PassiveDataGoesToTheServerUnlessFollowingIsAskedFor) {
    TztTempFolder folder;
    {
        // The reply names another loopback address while the data listener is on the first one, so
        // this run succeeds by going to the host of the control connection instead.
        THostileFtpServer server("a\r\n", "127,0,0,2");
        const TztCliRun run = RunCli({"ls", server.Url("")}, folder.Path());
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Output, "a\n");
    }
    THostileFtpServer server("a\r\n", "127,0,0,2");
    const TztCliRun run = RunCli({"--follow-pasv-address", "ls", server.Url("")}, folder.Path());
    // The control connection stands, so a data connection that cannot be made counts as a failed
    // transfer and not as a failed connection to the server.
    EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
    EXPECT_EQ(run.Output, "");
    // The data listener waits for the connection that did not come: it is given one.
    TztTcpClientConnection release;
    release.SetNetworkStream(std::make_unique<TztNetworkStream>());
    release.Open("127.0.0.1", server.DataPort());
}

// A server that goes silent in the middle of a download, and does not answer ABOR either: an
// interrupt still aborts the transfer at once (rather than after the time-out, with no ABOR),
// and --max-time ends a run that nothing else would end before the time-out.
TEST(ztCliSession, InterruptAndMaxTimeEndARunWhateverTheServerDoes) {
    TztTempFolder folder;
    {
        THostileFtpServer server("");
        bool signalled = false;
        const TztCliRun run = RunCliOnTerminal(
            {"-v", "--timeout", "30", "get", server.Url("file.bin")}, folder.Path(),
            [&](const std::string& AShown, int AChild) -> std::string {
                // With -v the 150 reply appears on the terminal, which shows that the transfer has
                // begun. The flag keeps it to one signal, as this runs again for each further
                // piece of output.
                if (!signalled && AShown.find("< 150") != std::string::npos) {
                    signalled = true;
                    ::kill(AChild, SIGINT);
                }
                return {};
            });
        EXPECT_TRUE(signalled);
        EXPECT_EQ(run.ExitCode, ecInterrupted) << run.Errors;
        EXPECT_NE(run.Errors.find("interrupted; the transfer was aborted"), std::string::npos)
            << run.Errors;
        // The run did not wait for the time-out of the silent data connection.
        EXPECT_EQ(run.Errors.find("Timeout error occured"), std::string::npos) << run.Errors;
        // The exact text shows that ABOR was sent once and that nothing, not even QUIT, followed
        // it to the silent server.
        EXPECT_EQ(server.AfterTransfer(), "ABOR\r\n");
    }
    THostileFtpServer server("");
    // The time-out of 30 s is far beyond the limit of 0.5 s, so the limit is what ends this run,
    // and it has an exit code of its own.
    const TztCliRun run =
        RunCli({"--timeout", "30", "--max-time", "0.5", "get", server.Url("file.bin"), "-o", "-"},
               folder.Path());
    EXPECT_EQ(run.ExitCode, ecTimeLimit) << run.Errors;
    ExpectOneErrorLine(run, "stopped after --max-time 0.5 s");
}

// A server that sends two listing lines and half of a third, then holds the data connection
// open until the client aborts: the first interrupt ends ls like a transfer, with exit 10 and
// the complete lines that arrived, whether they are shown as they came or as entries.
TEST(ztCliSession, InterruptDuringLsShowsWhatArrived) {
    const std::string listing =
        "-rw-r--r-- 1 u g 5 Jan 05  2001 a\r\n-rw-r--r-- 1 u g 7 Jan 05  2001 b\r\n-rw-r--r-- "
        "1 u";
    const struct {
        const char* Name;
        std::vector<std::string> Options;
        std::string Output;
    } rows[] = {
        {"as they came",
         {},
         "-rw-r--r-- 1 u g 5 Jan 05  2001 a\n-rw-r--r-- 1 u g 7 Jan 05  2001 b\n"},
        {"names", {"--names"}, "a\nb\n"},
        {"json",
         {"--json"},
         "{\"name\":\"a\",\"type\":\"file\",\"size\":5,\"modified\":\"2001-01-05T00:00:00\","
         "\"link\":null,\"permissions\":\"rw-r--r--\",\"perm\":null}\n"
         "{\"name\":\"b\",\"type\":\"file\",\"size\":7,\"modified\":\"2001-01-05T00:00:00\","
         "\"link\":null,\"permissions\":\"rw-r--r--\",\"perm\":null}\n"},
    };
    // The server answers ABOR, or ignores it and keeps the data connection open: then the run
    // stops the control connection too, and the lines that came are still shown.
    for (const bool answered : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            SCOPED_TRACE(answered ? "ABOR answered" : "ABOR ignored");
            const TztTempFolder folder;
            TztScriptedFtpPeer peer;
            ScriptListingStart(peer)
                .SendData(listing)
                .Pause()
                .Reply("150 Here it comes")
                .Expect("ABOR");
            if (answered) {
                peer.CloseData().Reply("426 Transfer aborted\r\n226 Abort successful");
            }
            peer.Start();
            std::vector<std::string> arguments = {"-v", "ls"};
            arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
            arguments.push_back("ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/");
            bool signalled = false;
            const TztCliRun run =
                RunCliOnTerminal(arguments, folder.Path(),
                                 [&](const std::string& AShown, int AChild) -> std::string {
                                     if (!signalled && AShown.find("< 150") != std::string::npos) {
                                         signalled = true;
                                         ::kill(AChild, SIGINT);
                                     }
                                     return {};
                                 });
            peer.Join();
            EXPECT_TRUE(signalled);
            EXPECT_EQ(run.ExitCode, ecInterrupted) << run.Errors;
            EXPECT_NE(
                run.Errors.find(std::string("ratewell-ftp: interrupted; the listing was aborted") +
                                (answered ? "\r\n" : ": ")),
                std::string::npos)
                << run.Errors;
            EXPECT_EQ(run.Output, row.Output);
            EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        }
    }
}

// A listing is read up to its bound (64 MiB): past it ls fails with exit 9, after the complete
// lines that came before it.
TEST(ztCliSession, ALsPastItsBoundShowsWhatCameAndFails) {
    std::string line(1022, 'x');
    line.replace(0, 32, "-rw-r--r-- 1 u g 5 Jan 05  2001 ");
    const std::size_t shown = (std::size_t{64} << 20) / (line.size() + 2);
    std::string listing;
    for (std::size_t i = 0; i < shown + 1024; ++i) {
        listing += line + "\r\n";
    }
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    ScriptListingStart(peer)
        .Reply("150 Here it comes")
        .SendData(listing)
        .Expect("ABOR")
        .CloseData()
        .Reply("426 Transfer aborted\r\n226 Abort successful");
    peer.Start();
    const TztCliRun run =
        RunCli({"ls", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/"}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, ecTransfer) << run.Errors;
    ExpectOneErrorLine(run, "listing failed: The directory listing is too long (code -203)");
    EXPECT_EQ(run.Output.size(), shown * (line.size() + 1));
    std::string expected;
    for (std::size_t i = 0; i < shown; ++i) {
        expected += line + "\n";
    }
    EXPECT_TRUE(run.Output == expected);
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// A line of a listing that names no entry is shown escaped in its warning; a folder whose
// listing holds nothing else is an error (exit 9), not an empty folder: it is most often the
// server's message about a path it could not list.
TEST(ztCliSession, ALsOfOnlyUnreadableLinesFails) {
    const std::string unreadable = "ls: d: No such file or directory\x1b[2J\r\n";
    const struct {
        const char* Name;
        std::string Listing;
        int ExitCode;
        std::string Output;
    } rows[] = {
        {"nothing but unreadable lines", unreadable, ecTransfer, ""},
        {"an entry beside them", unreadable + "-rw-r--r-- 1 u g 5 Jan 05  2001 a\r\n", 0, "a\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        TztScriptedFtpPeer peer;
        ScriptListingStart(peer)
            .Reply("150 Here it comes")
            .SendData(row.Listing)
            .FinishData()
            .Reply("226 Done");
        peer.Start();
        const TztCliRun run =
            RunCli({"ls", "--names", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/"},
                   folder.Path());
        peer.Join();
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_EQ(run.Output, row.Output);
        std::string errors =
            "ratewell-ftp: warning: a line of the listing names no entry that can be read: ls: "
            "d: No such file or directory\\x1b[2J\n";
        if (row.ExitCode != 0) {
            errors += "ratewell-ftp: listing failed: the listing names no entry that can be read\n";
        }
        EXPECT_EQ(run.Errors, errors);
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

// The program against vsftpd with its test user: one server for the suite (plain and explicit
// TLS on Port, implicit TLS on ImplicitPort), a fresh folder for every run.
class ztCliProgram : public testing::Test {
protected:
    // The server starts in the first test's SetUp rather than once per suite: a server that
    // does not come up then fails that test instead of leaving the suite skipped.
    void SetUp() override {
        RecordProperty("seed", static_cast<int>(Seed));
        // Runs before each test but does its work once. The property above is recorded first, so
        // that tests which leave here have it too.
        if (FServer) {
            return;
        }
        TztFtpServerOptions options;
        options.ImplicitTls = true;
        options.Ipv6 = true;
        FServer = TztFtpServer::Start(fsVsftpd, options);
        // A folder of these tests, owned by the test user as the root is.
        const std::string folder = FServer->Root() + "/cli";
        // The root already belongs to the test user, so its owner and group are copied to the new
        // folder; without them the server could not write there on the user's behalf.
        struct stat root {};
        if (::stat(FServer->Root().c_str(), &root) != 0 || ::mkdir(folder.c_str(), 0755) != 0 ||
            ::chown(folder.c_str(), root.st_uid, root.st_gid) != 0) {
            throw std::runtime_error("cannot make " + folder);
        }
        // The same seed and size as for FContent below, so both hold the same bytes and downloads
        // can be compared without reading the server's file.
        FServer->WriteGeneratedFile("cli/data.bin", DataSize, Seed);
        FContent = std::make_unique<std::string>(DataSize, '\0');
        GeneratedBytes(Seed, 0, FContent->data(), DataSize);
    }
    static void TearDownTestSuite() {
        // The static pointers outlive the suite, so they are released here rather than when the
        // test program exits.
        FServer.reset();
        FContent.reset();
    }

    // Port 0 stands for the plain port of the shared server; tests of implicit TLS pass the other
    // one.
    static std::string HostPort(int APort = 0) {
        return "127.0.0.1:" + std::to_string(APort != 0 ? APort : FServer->Port());
    }
    /// The address of APath with the user and the password.
    static std::string Url(const std::string& APath, const std::string& AScheme = "ftp",
                           int APort = 0) {
        return AScheme + "://" + FServer->User() + ":" + FServer->Password() + "@" +
               HostPort(APort) + "/" + APath;
    }

    /// Gets cli/data.bin with the proxy options AOptions and the environment's AVariables into
    /// a folder of its own: it must end with AExitCode and, on success, leave the file, on
    /// failure one line saying the proxy failed.
    static void ExpectProxiedGet(const std::vector<std::string>& AOptions, int AExitCode,
                                 const std::vector<std::string>& AVariables = {}) {
        // A folder for each call, because the file has the same name each time and get does not
        // overwrite an existing one. The options are put behind the address, which the program has
        // to accept too.
        const TztTempFolder folder;
        std::vector<std::string> arguments = {"get", Url("cli/data.bin")};
        arguments.insert(arguments.end(), AOptions.begin(), AOptions.end());
        const TztCliRun run = RunCli(arguments, folder.Path(), AVariables);
        EXPECT_EQ(run.ExitCode, AExitCode) << run.Errors;
        if (AExitCode == 0) {
            EXPECT_TRUE(ReadLocal(folder.Path() + "/data.bin") == *FContent);
        } else {
            ExpectOneErrorLine(run, "proxy failed: ");
        }
    }

    // Other tests count on this size: the progress bar must show "300 kB", and at 64 kbit/s the
    // file takes 300000 * 8 / 64000 = 37.5 s.
    static constexpr std::size_t DataSize = 300000;
    static std::unique_ptr<TztFtpServer> FServer;
    static std::unique_ptr<std::string> FContent;
    TztTempFolder FFolder;
};

std::unique_ptr<TztFtpServer> ztCliProgram::FServer;
std::unique_ptr<std::string> ztCliProgram::FContent;

TEST_F(ztCliProgram, ListShowsTheFolder) {
    const TztCliRun run = RunCli({"ls", Url("")}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Errors, "");
    // The blank in front and the line feed behind make sure that a whole name at the end of its
    // line is found, not a part of a longer one.
    for (const char* name : {" readme.txt\n", " small.txt\n", " sub\n", " cli\n"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(run.Output.find(name), std::string::npos) << run.Output;
    }
    EXPECT_EQ(run.Output.find('\r'), std::string::npos);

    const TztCliRun names = RunCli({"ls", "--names", Url("cli/")}, FFolder.Path());
    ASSERT_EQ(names.ExitCode, 0) << names.Errors;
    // Holds while data.bin is alone in the folder. By default gtest runs the tests of a suite in
    // the order they are written, and the tests that upload into this folder come later.
    EXPECT_EQ(names.Output, "data.bin\n");
}

TEST_F(ztCliProgram, GetWritesTheFileByEveryRoute) {
    const struct {
        const char* Name;
        std::vector<std::string> Options;
        const char* LocalFile;  // nullptr: standard output
    } rows[] = {
        {"name of the remote file", {}, "data.bin"},
        {"named with -o", {"-o", "copy.bin"}, "copy.bin"},
        {"standard output", {"-o", "-"}, nullptr},
        {"active with a port range", {"--active", "--data-ports", "40000-40100"}, "data.bin"},
        {"EPSV first", {"--epsv"}, "data.bin"},
        {"EPRT first", {"--epsv", "--active"}, "data.bin"},
        {"throttled, small batches", {"--limit", "1G", "--batch-size", "1000"}, "data.bin"},
        {"short time-outs", {"--timeout", "10", "--connect-timeout", "5"}, "data.bin"},
        {"character set, no UTF-8", {"--utf8", "off", "--charset", "iso-8859-1"}, "data.bin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Several rows write data.bin, and an existing file would be refused, so each row needs an
        // empty folder.
        const TztTempFolder folder;
        std::vector<std::string> arguments = {"get", Url("cli/data.bin")};
        arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
        const TztCliRun run = RunCli(arguments, folder.Path());
        ASSERT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Errors, "");  // no progress bar on a pipe
        if (row.LocalFile == nullptr) {
            // Compared with == inside EXPECT_TRUE, so that a difference does not print 300000
            // bytes of binary data.
            EXPECT_TRUE(run.Output == *FContent);
        } else {
            EXPECT_TRUE(ReadLocal(folder.Path() + "/" + row.LocalFile) == *FContent);
            EXPECT_EQ(run.Output, "");
        }
    }
}

TEST_F(ztCliProgram, GetNeverOverwritesUnasked) {
    const std::string local = FFolder.Path() + "/data.bin";
    const struct {
        const char* Name;
        // What the local file holds before the run. The resuming rows start from a true beginning
        // of the content, 123456 bytes or a single one, so the result is right only if the program
        // goes on exactly behind it.
        std::string Before;
        std::vector<std::string> Options;
        int ExitCode;
        std::string After;
    } rows[] = {
        {"an existing file stays", "mine", {}, 3, "mine"},
        {"--continue resumes", FContent->substr(0, 123456), {"--continue"}, 0, *FContent},
        {"-o replaces", "mine", {"-o", "data.bin"}, 0, *FContent},
        {"-o with --continue resumes",
         FContent->substr(0, 1),
         {"-c", "-o", "data.bin"},
         0,
         *FContent},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before the program runs. Truncating clears what the previous row has left.
        std::ofstream(local, std::ios::binary | std::ios::trunc) << row.Before;
        std::vector<std::string> arguments = {"get", Url("cli/data.bin")};
        arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
        const TztCliRun run = RunCli(arguments, FFolder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_TRUE(ReadLocal(local) == row.After);
        if (row.ExitCode != 0) {
            ExpectOneErrorLine(run, "\"data.bin\" exists; not overwritten");
        }
    }
}

TEST_F(ztCliProgram, LocalNamesComeFromTheLastComponentOnly) {
    // The address may climb about on the server; the local name never leaves the folder.
    const TztCliRun run = RunCli({"get", Url("sub/../cli/data.bin")}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == *FContent);
    // The escapes are decoded before the name is judged: "%2E%2E" is "..", and "sub%2F..%5C" holds
    // a slash and a backslash that are not visible in the address.
    for (const char* path : {"sub/..", "sub/%2E%2E", "sub/.", "sub%2F..%5C"}) {
        SCOPED_TRACE(path);
        const TztCliRun refused = RunCli({"get", Url(path)}, FFolder.Path());
        EXPECT_EQ(refused.ExitCode, 3);
        ExpectOneErrorLine(refused, "gives no safe local file name");
    }
    // The one entry is data.bin from the first run, so none of the refused addresses has created
    // anything.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ztCliProgram, PutSendsTheWholeFile) {
    const std::string content = RandomBytes(100000, Seed + 1);
    const std::string file = FFolder.WriteFile("up.bin", content);
    // Runs in the root folder with the full path of the file, so the file is found by that path
    // and not by the working folder. The address gives the remote name.
    const TztCliRun named = RunCli({"put", file, Url("cli/named.bin")}, "/");
    ASSERT_EQ(named.ExitCode, 0) << named.Errors;
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/cli/named.bin") == content);

    // The address ends in a slash and names a folder, so the remote file takes the name of the
    // local one.
    const TztCliRun folder = RunCli({"put", "up.bin", Url("cli/")}, FFolder.Path());
    ASSERT_EQ(folder.ExitCode, 0) << folder.Errors;
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/cli/up.bin") == content);
}

// Several files in one session: a failure is reported with its file, the others still move,
// and the run ends with the first failure's code and a summary.
TEST_F(ztCliProgram, SeveralFilesMoveInOneSession) {
    const std::string one = RandomBytes(70000, Seed + 2);
    const std::string two = RandomBytes(30000, Seed + 3);
    FFolder.WriteFile("one.bin", one);
    FFolder.WriteFile("two.bin", two);
    // The missing file stands in the middle, so the file behind it shows that the session goes on
    // after a failure.
    const TztCliRun put =
        RunCli({"-v", "put", "one.bin", "missing.bin", "two.bin", Url("cli/")}, FFolder.Path());
    EXPECT_EQ(put.ExitCode, ecLocalFile) << put.Errors;
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/cli/one.bin") == one);
    EXPECT_TRUE(ReadLocal(FServer->Root() + "/cli/two.bin") == two);
    EXPECT_NE(put.Errors.find("ratewell-ftp: missing.bin: Cannot open file"), std::string::npos)
        << put.Errors;
    // 70000 + 30000 bytes; the missing file counts as a failure and adds nothing to the files or
    // the bytes.
    EXPECT_NE(put.Errors.find("ratewell-ftp: 2 files, 100000 bytes, 1 failure\n"),
              std::string::npos)
        << put.Errors;
    // Searches again from behind the first login; finding no second one means that all files went
    // through one session.
    EXPECT_EQ(put.Errors.find("> USER", put.Errors.find("> USER") + 1), std::string::npos)
        << "one login for all files";

    // FFolder still holds the originals under the same names, and get would refuse to overwrite
    // them.
    const TztTempFolder down;
    const TztCliRun get =
        RunCli({"get", Url("cli/one.bin"), Url("cli/absent.bin"), Url("cli/two.bin")}, down.Path());
    // The exit code belongs to the file that the server refused, although the one after it was
    // fetched. The message is expected at the very start of standard error, in front of the
    // summary.
    EXPECT_EQ(get.ExitCode, ecTransfer) << get.Errors;
    EXPECT_TRUE(ReadLocal(down.Path() + "/one.bin") == one);
    EXPECT_TRUE(ReadLocal(down.Path() + "/two.bin") == two);
    EXPECT_EQ(get.Errors.rfind("ratewell-ftp: cli/absent.bin: transfer failed: ", 0), 0U)
        << get.Errors;
    EXPECT_NE(get.Errors.find("\nratewell-ftp: 2 files, 100000 bytes, 1 failure\n"),
              std::string::npos)
        << get.Errors;
    EXPECT_FALSE(std::filesystem::exists(down.Path() + "/absent.bin"));
}

TEST_F(ztCliProgram, GlobsAreMatchedAgainstTheListing) {
    // Rebuilds what file AIndex holds on the server: size and seed both depend on the index, as in
    // the loop that writes the files, so a file saved under a wrong name is noticed by its length
    // or its bytes.
    const auto content = [](int AIndex) {
        std::string bytes(1000 + AIndex, '\0');
        GeneratedBytes(Seed + 10 + AIndex, 0, bytes.data(), bytes.size());
        return bytes;
    };
    const std::string glob = FServer->Root() + "/cli/glob";
    struct stat root {};
    ASSERT_EQ(::stat(FServer->Root().c_str(), &root), 0);
    std::filesystem::create_directories(glob + "/file_009.txt");  // a folder is not matched
    ASSERT_EQ(::chown(glob.c_str(), root.st_uid, root.st_gid), 0);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "cli/glob/file_00" + std::to_string(i) + ".txt";
        // The three sizes are 1000, 1001 and 1002, which gives the sums in the table: 3003 for all
        // three, and 2002 for the first and the last.
        FServer->WriteGeneratedFile(name, 1000 + i, Seed + 10 + i);
    }
    FServer->WriteGeneratedFile("cli/glob/other.bin", 10, Seed);
    const struct {
        const char* Pattern;
        std::vector<std::string> Options;
        int ExitCode;
        // Empty for the rows with -o too, since their file arrives under another name and is
        // checked on its own below.
        std::vector<int> Files;  // the file_00N.txt that arrive
        const char* Errors;
    } rows[] = {
        {"file_00*.txt", {}, 0, {0, 1, 2}, "ratewell-ftp: 3 files, 3003 bytes, 0 failures\n"},
        {"file_00[02].txt", {}, 0, {0, 2}, "ratewell-ftp: 2 files, 2002 bytes, 0 failures\n"},
        {"file_00?.txt", {"-q"}, 0, {0, 1, 2}, ""},
        {"*_001.*", {"-o", "mine.txt"}, 0, {}, ""},
        {"*.none",
         {},
         9,
         {},
         "ratewell-ftp: transfer failed: no file matches \"*.none\" in \"cli/glob/\"\n"},
        {"file_*",
         {"-o", "mine.txt"},
         2,
         {},
         "ratewell-ftp: -o takes one file; \"file_*\" matches 3\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Pattern);
        const TztTempFolder folder;
        std::vector<std::string> arguments = {"get", Url(std::string("cli/glob/") + row.Pattern)};
        arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
        const TztCliRun run = RunCli(arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        // Compared as a whole: with more than one match a summary follows, while a single match,
        // or -q, leaves standard error empty.
        EXPECT_EQ(run.Errors, row.Errors);
        for (const int i : row.Files) {
            EXPECT_TRUE(ReadLocal(folder.Path() + "/file_00" + std::to_string(i) + ".txt") ==
                        content(i));
        }
        // -o names the one file a pattern matches.
        const std::size_t named = row.Options.size() == 2 && row.ExitCode == 0 ? 1 : 0;
        if (named != 0) {
            // The pattern of that row fits file_001.txt and no other, hence the content with index
            // 1.
            EXPECT_TRUE(ReadLocal(folder.Path() + "/mine.txt") == content(1));
        }
        // The exact number of entries also catches a folder that was matched or a file left behind
        // by a refused run.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                                std::filesystem::directory_iterator()),
                  row.Files.size() + named);
    }
}

TEST_F(ztCliProgram, Ipv6AddressesJustWork) {
    // The brackets keep the colons of the IPv6 address apart from the one in front of the port.
    const std::string address = "ftp://" + FServer->User() + ":" + FServer->Password() +
                                "@[::1]:" + std::to_string(FServer->Ipv6Port()) + "/";
    const std::string content = RandomBytes(50000, Seed + 3);
    const std::string file = FFolder.WriteFile("six.bin", content);
    // The rows build on each other and must keep their order: the folder is made, filled, emptied
    // by mv and only then removable, and the last row deletes the file that mv moved out.
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
    } rows[] = {
        {"ls", {"ls", address + "cli/"}},
        {"get", {"get", address + "cli/data.bin", "-o", "six-data.bin"}},
        {"get, active, TLS",
         {"get", address + "cli/data.bin", "-o", "six-tls.bin", "--active", "--tls", "explicit",
          "--ca-file", TztTestCertificates::Get().Ca.Cert}},
        {"mkdir", {"mkdir", address + "cli/six"}},
        {"put", {"put", file, address + "cli/six/"}},
        {"put -c of a complete file", {"put", "-c", file, address + "cli/six/"}},
        {"mv", {"mv", address + "cli/six/six.bin", "cli/six.bin"}},
        {"rmdir", {"rmdir", address + "cli/six/"}},
        {"rm", {"rm", address + "cli/six.bin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztCliRun run = RunCli(row.Arguments, FFolder.Path());
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Errors, "");
        if (row.Arguments.front() == "ls") {
            EXPECT_NE(run.Output.find(" data.bin\n"), std::string::npos) << run.Output;
        }
        // Covers both uploads: the second finds the file complete and must leave it as it is.
        if (row.Arguments.front() == "put") {
            EXPECT_TRUE(ReadLocal(FServer->Root() + "/cli/six/six.bin") == content);
        }
    }
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/six-data.bin") == *FContent);
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/six-tls.bin") == *FContent);
    // The folder and the moved file are both gone, so rmdir and rm did on the server what their
    // exit codes claim.
    EXPECT_FALSE(std::filesystem::exists(FServer->Root() + "/cli/six"));
    EXPECT_FALSE(std::filesystem::exists(FServer->Root() + "/cli/six.bin"));
}

TEST_F(ztCliProgram, PutContinuesAnUploadFromTheRemoteSize) {
    constexpr std::size_t Size = 200000;
    const std::uint64_t seed = Seed + 2;
    // Generation starts at offset 0, so a shorter text is the beginning of a longer one. A part on
    // the server therefore fits the local file, as it would after an upload that was cut.
    const auto generated = [&](std::size_t ASize) {
        std::string bytes(ASize, '\0');
        GeneratedBytes(seed, 0, bytes.data(), ASize);
        return bytes;
    };
    const std::string file = FFolder.WriteFile("resume.bin", generated(Size));
    const struct {
        const char* Name;
        std::size_t Present;  // bytes of the same content on the server
        int ExitCode;
    } rows[] = {
        {"a part there", 77777, 0},
        {"all there", Size, 0},
        {"a larger file there", Size + 4, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Sets the remote file anew for each row, so no row depends on what the one before has
        // uploaded.
        const std::string remote = FServer->WriteGeneratedFile(
            "cli/resume.bin", static_cast<std::int64_t>(row.Present), seed);
        const TztCliRun run = RunCli({"put", "-c", file, Url("cli/")}, FFolder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        // The larger size is right in all three cases: the part and the complete file end at
        // 200000 bytes, and the larger file keeps its 200004, since it must not be touched.
        EXPECT_TRUE(ReadLocal(remote) == generated(std::max(Size, row.Present)))
            << ReadLocal(remote).size() << " bytes";
        if (row.ExitCode != 0) {
            ExpectOneErrorLine(run,
                               "transfer failed: The remote file is larger than the local one");
        }
    }
}

TEST_F(ztCliProgram, ManagesFilesAndFolders) {
    const std::string root = FServer->Root() + "/cli";
    // The rows form one story and must keep their order: each starts from the folder and the files
    // that the rows before it have left on the server.
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode;
        // Looks directly into the server's folder after the run, so a command that claims success
        // without having done its work is noticed. Failing rows use it to show that nothing
        // changed.
        std::function<bool()> Done;
        std::string Error;
    } rows[] = {
        {"mkdir",
         {"mkdir", Url("cli/made/")},
         0,
         [&] { return std::filesystem::is_directory(root + "/made"); },
         ""},
        {"mkdir of a folder that exists",
         {"mkdir", Url("cli/made")},
         9,
         [&] { return std::filesystem::is_directory(root + "/made"); },
         "mkdir failed: 550 "},
        {"put into it",
         {"put", FFolder.WriteFile("a b.txt", "note"), Url("cli/made/")},
         0,
         [&] { return ReadLocal(root + "/made/a b.txt") == "note"; },
         ""},
        {"mv with a decoded new path",
         {"mv", Url("cli/made/a%20b.txt"), "cli/made/c%25d.txt"},
         0,
         [&] { return ReadLocal(root + "/made/c%d.txt") == "note"; },
         ""},
        {"mv of a missing file",
         {"mv", Url("cli/made/a%20b.txt"), "cli/x.txt"},
         9,
         [&] { return !std::filesystem::exists(root + "/x.txt"); },
         "mv failed: 550 "},
        {"rmdir of a folder with a file",
         {"rmdir", Url("cli/made/")},
         9,
         [&] { return std::filesystem::is_directory(root + "/made"); },
         "rmdir failed: 550 "},
        {"rm",
         {"rm", Url("cli/made/c%25d.txt")},
         0,
         [&] { return !std::filesystem::exists(root + "/made/c%d.txt"); },
         ""},
        {"rm of a missing file",
         {"rm", Url("cli/made/c%25d.txt")},
         9,
         [] { return true; },
         "rm failed: 550 "},
        {"rmdir",
         {"rmdir", Url("cli/made")},
         0,
         [&] { return !std::filesystem::exists(root + "/made"); },
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The address is percent-decoded, and so is the new path of mv: "a%20b.txt" means "a
        // b.txt", and "c%25d.txt" means "c%d.txt". The files on the server are looked up by the
        // decoded names.
        const TztCliRun run = RunCli(row.Arguments, FFolder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_TRUE(row.Done());
        EXPECT_EQ(run.Output, "");
        if (row.ExitCode == 0) {
            EXPECT_EQ(run.Errors, "");
        } else {
            ExpectOneErrorLine(run, row.Error);
        }
    }
}

TEST_F(ztCliProgram, FailuresEndWithTheirExitCodeAndOneLine) {
    // Nothing listens on a port that was just found free, so the connection is refused at once
    // instead of running into a time-out.
    const std::string closed = "ftp://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode;
        std::string Text;
    } rows[] = {
        {"usage", {"get", Url("f"), "--limit", "fast"}, 2, "--limit: \"fast\""},
        {"local file", {"put", "missing.bin", Url("cli/")}, 3, "missing.bin"},
        {"connection", {"ls", closed}, 4, "connection to 127.0.0.1:"},
        {"wrong password",
         {"ls", "ftp://" + FServer->User() + ":wrong@" + HostPort() + "/"},
         5,
         "login refused: 530 "},
        {"anonymous refused", {"ls", "ftp://" + HostPort() + "/"}, 5, "login refused: 530 "},
        {"transfer", {"get", Url("no-such-file")}, 9, "transfer failed: 550 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztCliRun run = RunCli(row.Arguments, FFolder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        // A usage error adds a line that points to the help, so it cannot be held to the single
        // line of the other failures.
        if (row.ExitCode == 2) {
            EXPECT_NE(run.Errors.find(row.Text), std::string::npos) << run.Errors;
            EXPECT_NE(run.Errors.find("Try 'ratewell-ftp --help'."), std::string::npos);
        } else {
            ExpectOneErrorLine(run, row.Text);
        }
        // Holds for the usage error too, where the address with the password was among the
        // arguments and could easily be quoted back.
        EXPECT_EQ(run.Errors.find(FServer->Password()), std::string::npos);
    }
    // A failed download leaves no empty file behind.
    EXPECT_FALSE(std::filesystem::exists(FFolder.Path() + "/no-such-file"));
}

TEST_F(ztCliProgram, HelpAndVersionNeedNoServer) {
    const TztCliRun help = RunCli({"--help"}, FFolder.Path());
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Output, HelpText());
    // A lone "ls" would be incomplete, yet --version wins and the command is not looked at.
    const TztCliRun version = RunCli({"--version", "ls"}, FFolder.Path());
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Output, VersionText());
    EXPECT_EQ(help.Errors + version.Errors, "");
}

TEST_F(ztCliProgram, FullDiskIsALocalFileError) {
    // On Linux each write to this device fails with "no space left", while opening it succeeds.
    // Naming it with -o lets the program write to something that exists already.
    const TztCliRun run = RunCli({"get", Url("cli/data.bin"), "-o", "/dev/full"}, FFolder.Path());
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    ExpectOneErrorLine(run, "ratewell-ftp: ");
}

TEST_F(ztCliProgram, VerboseShowsTheDialogueWithoutThePassword) {
    // Sending the file to standard output shows that the dialogue keeps to standard error: "tiny"
    // must arrive with nothing around it.
    const TztCliRun run = RunCli({"-v", "get", Url("small.txt"), "-o", "-"}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Output, "tiny");
    const std::string user = "> USER " + FServer->User() + "\n";
    for (const std::string& line :
         {std::string("< 220 "), user, std::string("> PASS ****\n"), std::string("< 230 "),
          std::string("> PASV\n"), std::string("> RETR small.txt\n"), std::string("< 226 "),
          std::string("> QUIT\n")}) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.Errors.find(line), std::string::npos) << run.Errors;
    }
    EXPECT_EQ(run.Errors.find(FServer->Password()), std::string::npos);
    // Two line feeds in a row would mean that the line end of a reply or a command was printed
    // along with the program's own.
    EXPECT_EQ(run.Errors.find("\n\n"), std::string::npos);
    // Each reply line once, also where a preliminary reply came before the final one.
    EXPECT_EQ(std::count(run.Errors.begin(), run.Errors.end(), '\n'),
              std::count(run.Errors.begin(), run.Errors.end(), '<') +
                  std::count(run.Errors.begin(), run.Errors.end(), '>'));
    // A single transfer has one 150 reply. It must not turn up a second time together with the
    // final 226.
    const std::size_t first150 = run.Errors.find("< 150 ");
    ASSERT_NE(first150, std::string::npos);
    EXPECT_EQ(run.Errors.find("< 150 ", first150 + 1), std::string::npos);
}

// A refusal is shown where it came, after its command and before the error line.
TEST_F(ztCliProgram, VerboseShowsARefusedReplyAfterItsCommand) {
    const TztCliRun run = RunCli({"-v", "rm", Url("cli/absent.bin")}, FFolder.Path());
    EXPECT_NE(run.ExitCode, 0) << run.Errors;
    const std::size_t command = run.Errors.find("> DELE ");
    ASSERT_NE(command, std::string::npos) << run.Errors;
    const std::size_t reply = run.Errors.find('\n', command) + 1;
    EXPECT_EQ(run.Errors.compare(reply, 6, "< 550 "), 0) << run.Errors;
    const std::size_t error = run.Errors.find("ratewell-ftp: ", command);
    ASSERT_NE(error, std::string::npos) << run.Errors;
    EXPECT_LT(reply, error) << run.Errors;
}

TEST_F(ztCliProgram, CredentialsComeFromNetrc) {
    // No user in the address, so the login has to come from the file or fall back to the anonymous
    // one, which this server refuses with exit code 5.
    const std::string address = "ftp://" + HostPort() + "/small.txt";
    const struct {
        const char* Name;
        std::string Netrc;
        std::vector<std::string> Options;
        int ExitCode;
    } rows[] = {
        {"machine entry",
         "machine 127.0.0.1 login " + FServer->User() + " password " + FServer->Password() + "\n",
         {},
         0},
        {"default entry",
         "default login " + FServer->User() + " password " + FServer->Password(),
         {},
         0},
        {"wrong password", "machine 127.0.0.1 login " + FServer->User() + " password no\n", {}, 5},
        {"--no-netrc",
         "machine 127.0.0.1 login " + FServer->User() + " password " + FServer->Password() + "\n",
         {"--no-netrc"},
         5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // RunCli makes the folder of the run its HOME, so a .netrc written here is the one that
        // the program finds.
        const TztTempFolder home;
        home.WriteFile(".netrc", row.Netrc);
        // With -v the login is shown, so the search for the password below covers the dialogue as
        // well as the error messages.
        std::vector<std::string> arguments = {"-v", "get", address, "-o", "-"};
        arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
        const TztCliRun run = RunCli(arguments, home.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_EQ(run.Output, row.ExitCode == 0 ? "tiny" : "");
        EXPECT_EQ(run.Errors.find(FServer->Password()), std::string::npos);
    }
}

TEST_F(ztCliProgram, TerminalGetsPromptAndProgressBar) {
    // The address has a user but no password, which makes the program ask for it on the terminal.
    const std::string url = "ftp://" + FServer->User() + "@" + HostPort() + "/cli/data.bin";
    const std::string prompt = "Password for " + FServer->User() + "@127.0.0.1: ";
    bool typed = false;
    const TztCliRun run = RunCliOnTerminal(
        {"get", url}, FFolder.Path(), [&](const std::string& AShown, int) -> std::string {
            // Answers once, and not before the whole prompt is there: text typed ahead of it might
            // be echoed, as the terminal echoes until the program turns that off.
            if (typed || AShown.find(prompt) == std::string::npos) {
                return {};
            }
            typed = true;
            return FServer->Password() + "\n";
        });
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(typed);
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == *FContent);
    // The terminal's text would contain the password if the echo had been left on.
    EXPECT_EQ(run.Errors.find(FServer->Password()), std::string::npos) << run.Errors;
    // The bar is redrawn in place and ends complete: "100%", the size, a rate, no time left.
    ASSERT_GE(run.Errors.size(), 3U);
    // The text ends with a carriage return and a line feed. Starting the search three characters
    // from the end skips that carriage return and finds the one that began the last drawing.
    const std::size_t last = run.Errors.rfind('\r', run.Errors.size() - 3);
    ASSERT_NE(last, std::string::npos) << run.Errors;
    const std::string line = run.Errors.substr(last + 1);
    EXPECT_EQ(line.rfind("100% [", 0), 0U) << line;
    EXPECT_NE(line.find("]  300 kB  "), std::string::npos) << line;
    EXPECT_NE(line.find("bit/s  ETA 0:00"), std::string::npos) << line;
    // The position of the line end is also the length of the line, so this checks its width.
    EXPECT_EQ(line.find_first_of("\r\n"), 99U);  // 100 columns less one
}

// "+" and "0" typed on the terminal reach the running downloads, through each one's own cap or
// the common one of --limit-total, on one session or on the two of -j 2: the line (with -j the
// block's total line) shows each new cap, the keys are not echoed, and the files, which at the
// first cap would take 37 s or more, arrive before --max-time would end the run.
TEST_F(ztCliProgram, RateKeysChangeTheCapOfTheRunningTransfers) {
    FServer->WriteGeneratedFile("cli/keys-two.bin", DataSize, Seed + 1);
    std::string second(DataSize, '\0');
    GeneratedBytes(Seed + 1, 0, second.data(), DataSize);
    const std::map<std::string, const std::string*> contents = {{"data.bin", FContent.get()},
                                                                {"keys-two.bin", &second}};
    struct TRow {
        const char* Name;
        std::vector<std::string> Jobs;
        std::vector<std::string> Files;
        std::string Lead;  // what comes before the cap on the line
    };
    const TRow rows[] = {
        {"one session", {}, {"data.bin"}, "  "},
        {"-j 2", {"-j", "2"}, {"data.bin", "keys-two.bin"}, ", "},
    };
    for (const TRow& row : rows) {
        for (const char* option : {"--limit", "--limit-total"}) {
            SCOPED_TRACE(std::string(row.Name) + " " + option);
            const TztTempFolder folder;
            std::vector<std::string> arguments = {"--max-time", "20", option, "64k", "get"};
            arguments.insert(arguments.end(), row.Jobs.begin(), row.Jobs.end());
            for (const std::string& file : row.Files) {
                arguments.push_back(Url("cli/" + file));
            }
            std::string typed;
            const TztCliRun run = RunCliOnTerminal(
                arguments, folder.Path(), [&](const std::string& AShown, int) -> std::string {
                    if (typed.empty() &&
                        AShown.find(row.Lead + "cap 64.0 kbit/s") != std::string::npos) {
                        typed = "+";
                        return "+";
                    }
                    if (typed == "+" &&
                        AShown.find(row.Lead + "cap 128 kbit/s") != std::string::npos) {
                        typed = "+0";
                        return "0";
                    }
                    return {};
                });
            ASSERT_EQ(run.ExitCode, 0) << run.Errors;
            EXPECT_EQ(typed, "+0");
            EXPECT_NE(run.Errors.find(row.Lead + "no cap"), std::string::npos) << run.Errors;
            EXPECT_EQ(run.Errors.find('+'), std::string::npos) << run.Errors;
            for (const std::string& file : row.Files) {
                SCOPED_TRACE(file);
                EXPECT_TRUE(ReadLocal(folder.Path() + "/" + file) == *contents.at(file));
            }
        }
    }
}

// Ctrl-Z stops the program and the shell puts its own mode (lines, echo) on the terminal;
// after fg the keys work again: "0" lifts the cap, and the file, which at the cap would take
// 37 s, arrives before --max-time would end the run.
TEST_F(ztCliProgram, RateKeysWorkAgainAfterAStop) {
    bool stopped = false;
    const TztCliRun run = RunCliOnTerminal(
        {"--max-time", "20", "--limit", "64k", "get", Url("cli/data.bin")}, FFolder.Path(),
        [&](const std::string& AShown, int AChild) -> std::string {
            // Once the line shows the cap, the transfer is running and the keys are being read; a
            // stop before that would test less.
            if (stopped || AShown.find("  cap 64.0 kbit/s") == std::string::npos) {
                return {};
            }
            stopped = true;
            // SIGSTOP, not SIGTSTP: the child leads a session of its own, so its group is
            // orphaned, which SIGTSTP does not stop.
            ::kill(AChild, SIGSTOP);
            // The signal takes effect at some later moment. Changing the terminal before the
            // program has stopped could let the program change it as well, and the new mode would
            // be lost.
            EXPECT_TRUE(WaitUntilStopped(AChild));
            const std::string terminal = "/proc/" + std::to_string(AChild) + "/fd/0";
            // Opens the child's terminal by way of its standard input. O_NOCTTY keeps it from
            // becoming the controlling terminal of the test program.
            const int descriptor = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios mode{};
            EXPECT_EQ(::tcgetattr(descriptor, &mode), 0);
            EXPECT_EQ(mode.c_lflag & ICANON, 0U);  // the keys' mode while it runs
            // Puts lines and echo back, as a shell does when a job stops.
            mode.c_lflag |= ICANON | ECHO;
            ::tcsetattr(descriptor, TCSANOW, &mode);
            ::close(descriptor);
            ::kill(AChild, SIGCONT);
            // Typed without Enter: in line mode the key would wait in the terminal, so it arrives
            // only if the program has set its own mode again after going on.
            return "0";
        });
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(stopped);
    EXPECT_NE(run.Errors.find("  no cap"), std::string::npos) << run.Errors;
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == *FContent);
}

TEST_F(ztCliProgram, InterruptAbortsTheTransfer) {
    bool signalled = false;
    const TztCliRun run =
        RunCliOnTerminal({"get", Url("cli/data.bin"), "--limit", "200k"}, FFolder.Path(),
                         [&](const std::string& AShown, int AChild) -> std::string {
                             if (!signalled && AShown.find("% [") != std::string::npos) {
                                 signalled = true;
                                 ::kill(AChild, SIGINT);
                             }
                             return {};
                         });
    EXPECT_TRUE(signalled);
    EXPECT_EQ(run.ExitCode, 10) << run.Errors;
    EXPECT_NE(run.Errors.find("interrupted; the transfer was aborted"), std::string::npos);
    const std::string partial = ReadLocal(FFolder.Path() + "/data.bin");
    EXPECT_LT(partial.size(), FContent->size());
    // What is left must be a true beginning of the file, with no gap or foreign bytes, as a later
    // --continue goes on behind its last byte.
    EXPECT_TRUE(FContent->compare(0, partial.size(), partial) == 0);
}

TEST_F(ztCliProgram, SocksFirewallCarriesBothConnections) {
    const TztMicrosocksServer socks("rw-socks", "rw-pass");
    const std::string port = std::to_string(socks.Port());
    const struct {
        const char* Name;
        std::string Socks;
        int ExitCode;
    } rows[] = {
        {"right credentials", "rw-socks:rw-pass@127.0.0.1:" + port, 0},
        {"wrong password", "rw-socks:wrong@127.0.0.1:" + port, 8},
    };
    // The wrong password shows that the proxy is really used: a run that went directly to the
    // server would succeed in that row too.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectProxiedGet({"--socks5", row.Socks}, row.ExitCode);
    }
}

TEST_F(ztCliProgram, FtpProxyCarriesTheLogin) {
    // vsftpd stands in for a transparent FTP proxy: the control connection goes to it and the
    // plain login follows, whatever host the address names.
    const std::string address =
        "ftp://" + FServer->User() + ":" + FServer->Password() + "@ftp.invalid/cli/data.bin";
    // The host in the address cannot be resolved, as its top-level name is reserved for that
    // purpose. The run can succeed only if the program connects to the proxy and leaves the name
    // alone.
    const TztCliRun run =
        RunCli({"get", address, "--ftp-proxy", "transparent://" + HostPort()}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(ReadLocal(FFolder.Path() + "/data.bin") == *FContent);
}

TEST_F(ztCliProgram, HttpProxyTunnelsBothConnections) {
    // One proxy lets everybody through and the other wants basic authorization, so the same
    // download goes through without credentials, with credentials sent after a refusal, and with
    // credentials sent at once.
    const TztSquidProxy open(saNone);
    const TztSquidProxy basic(saBasic);
    const std::string credentials = std::string(ProxyUserName) + ":" + ProxyPassword + "@";
    const struct {
        const char* Name;
        std::vector<std::string> Options;
        int ExitCode;
    } rows[] = {
        {"no authorization",
         {"--http-proxy", "http://127.0.0.1:" + std::to_string(open.Port())},
         0},
        {"basic when asked",
         {"--http-proxy", "http://" + credentials + "127.0.0.1:" + std::to_string(basic.Port())},
         0},
        {"basic at once",
         {"--proxy-auth", "basic", "--http-proxy",
          "http://" + credentials + "127.0.0.1:" + std::to_string(basic.Port())},
         0},
        {"wrong password",
         {"--http-proxy",
          "http://" + std::string(ProxyUserName) + ":no@127.0.0.1:" + std::to_string(basic.Port())},
         8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectProxiedGet(row.Options, row.ExitCode);
    }
}

// The proxies of the environment, proved used by the rows that a wrong password or a dead
// proxy fails.
TEST_F(ztCliProgram, ProxiesComeFromTheEnvironment) {
    const TztMicrosocksServer socks("rw-socks", "rw-pass");
    const TztSquidProxy squid(saBasic);
    const std::string socksAt = "@127.0.0.1:" + std::to_string(socks.Port());
    const std::string squidAt = "@127.0.0.1:" + std::to_string(squid.Port());
    const std::string credentials = std::string(ProxyUserName) + ":" + ProxyPassword;
    // Nothing listens on this port. A row that names it and still succeeds must have gone another
    // way: directly because of no_proxy, or through the proxy given as an option.
    const std::string dead = "socks5://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const struct {
        const char* Name;
        std::vector<std::string> Variables;
        std::vector<std::string> Options;
        int ExitCode;
    } rows[] = {
        {"all_proxy, socks5", {"all_proxy=socks5://rw-socks:rw-pass" + socksAt}, {}, 0},
        {"ALL_PROXY, wrong password",
         {"ALL_PROXY=socks5h://rw-socks:wrong-secret" + socksAt},
         {},
         8},
        {"ftp_proxy, http", {"ftp_proxy=http://" + credentials + squidAt}, {}, 0},
        {"ftp_proxy before all_proxy",
         {"ftp_proxy=http://" + std::string(ProxyUserName) + ":wrong-secret" + squidAt,
          "all_proxy=socks5://rw-socks:rw-pass" + socksAt},
         {},
         8},
        {"dead proxy", {"all_proxy=" + dead}, {}, 8},
        {"no_proxy names the server", {"all_proxy=" + dead, "no_proxy=localhost,127.0.0.1"}, {}, 0},
        {"an option wins", {"all_proxy=" + dead}, {"--socks5", "rw-socks:rw-pass" + socksAt}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The precedence of ftp_proxy shows in a failure: it carries a wrong password while
        // all_proxy has the right one, so exit code 8 means that ftp_proxy was taken.
        ExpectProxiedGet(row.Options, row.ExitCode, row.Variables);
    }
    // The password of the variable is never shown.
    const TztCliRun run = RunCli({"get", Url("cli/data.bin"), "-o", "-"}, FFolder.Path(),
                                 {"all_proxy=socks5://rw-socks:wrong-secret" + socksAt});
    EXPECT_EQ(run.ExitCode, ecProxy) << run.Errors;
    // The password stands in an environment variable here and not in the arguments, and the
    // message about the failed proxy must not quote it either.
    EXPECT_EQ(run.Errors.find("wrong-secret"), std::string::npos) << run.Errors;
}

TEST_F(ztCliProgram, TlsVerifiesTheServer) {
    const std::string ca = TztTestCertificates::Get().Ca.Cert;
    // A certificate authority that did not issue the server's certificate: trusting this one has
    // to fail just as trusting none of the test's own does.
    const std::string untrusted = TztTestCertificates::Get().Untrusted.Cert;
    const int implicitPort = FServer->ImplicitPort();
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* Errors;  // a part of standard error; "" for none at all
    } rows[] = {
        {"explicit, trusted", {"--tls", "explicit", "--ca-file", ca, Url("small.txt")}, 0, ""},
        {"explicit, clear data",
         {"--tls", "explicit", "--clear-data", "--ca-file", ca, Url("small.txt")},
         0,
         ""},
        {"explicit, active",
         {"--tls", "explicit", "--active", "--ca-file", ca, Url("small.txt")},
         0,
         ""},
        {"auto away from port 21 is implicit",
         {"--tls", "auto", "--ca-file", ca, Url("small.txt", "ftp", implicitPort)},
         0,
         ""},
        {"implicit by address", {"--ca-file", ca, Url("small.txt", "ftps", implicitPort)}, 0, ""},
        {"unknown issuer",
         {"--tls", "explicit", Url("small.txt")},
         6,
         "ratewell-ftp: the server's certificate failed verification: "},
        {"implicit, another CA",
         {"--ca-file", untrusted, Url("small.txt", "ftps", implicitPort)},
         6,
         "ratewell-ftp: the server's certificate failed verification: "},
        {"insecure goes on and warns",
         {"-k", "--tls", "explicit", Url("small.txt")},
         0,
         "ratewell-ftp: warning: the server's certificate failed verification ("},
        {"with a client certificate",
         {"--tls", "explicit", "--ca-file", ca, "--client-cert",
          TztTestCertificates::Get().Client.Cert, "--client-key",
          TztTestCertificates::Get().Client.Key, Url("small.txt")},
         0,
         ""},
        {"client certificate without its key",
         {"--tls", "explicit", "--ca-file", ca, "--client-cert",
          TztTestCertificates::Get().Client.Cert, Url("small.txt")},
         3,
         "ratewell-ftp: --client-cert: "},
        {"implicit TLS on a plain port",
         {"--tls", "implicit", "--ca-file", ca, Url("small.txt")},
         7,
         "ratewell-ftp: TLS failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        // The content goes to standard output, so an empty output also shows that no byte of the
        // file was passed on after a failed verification.
        std::vector<std::string> arguments = {"get", "-o", "-"};
        arguments.insert(arguments.end(), row.Arguments.begin(), row.Arguments.end());
        const TztCliRun run = RunCli(arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Errors;
        EXPECT_EQ(run.Output, row.ExitCode == 0 ? "tiny" : "");
        if (std::string(row.Errors).empty()) {
            EXPECT_EQ(run.Errors, "");
        } else {
            // Checks the beginning, because the rest of the message is the reason for the failure
            // and may vary. With -k the same reason becomes a warning, and the download still
            // succeeds.
            EXPECT_EQ(run.Errors.rfind(row.Errors, 0), 0U) << run.Errors;
            EXPECT_EQ(std::count(run.Errors.begin(), run.Errors.end(), '\n'), 1) << run.Errors;
        }
    }
}

// ls against each server: MLSD where the server has it, LIST otherwise or when asked for,
// and --names printing the bare names (no "folder/", no "." or "..").
class ztCliListing : public testing::TestWithParam<TztFtpServerKind> {
protected:
    void SetUp() override {
        FServer = &SharedFtpServer(GetParam());
        const std::string folder = FServer->Root() + "/names";
        std::ofstream(FServer->Root() + "/plain.txt") << "plain";
        if (std::filesystem::exists(folder)) {
            return;
        }
        const passwd* user = ::getpwnam(FServer->User().c_str());
        std::filesystem::create_directories(folder + "/sub folder");
        for (const char* name : {" lead.txt", "semi;colon; b=c.txt"}) {
            std::ofstream(folder + "/" + name) << name;
        }
        for (const char* name : {"", "/sub folder", "/ lead.txt", "/semi;colon; b=c.txt"}) {
            ::chown((folder + name).c_str(), user->pw_uid, user->pw_gid);
        }
    }

    // Takes the options by value, because the command is put in front of them and the address
    // behind them.
    TztCliRun Ls(std::vector<std::string> AOptions) const {
        AOptions.insert(AOptions.begin(), "ls");
        AOptions.push_back(FServer->Url("names/"));
        return RunCli(AOptions, FFolder.Path());
    }

    bool HasMlsd() const { return FServer->Kind() != fsVsftpd; }

    TztFtpServer* FServer = nullptr;
    TztTempFolder FFolder;
};

std::vector<std::string> SortedLines(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text behind the last line feed is not returned, so an output that lacks its final line end
    // comes out one line short.
    for (std::size_t end; (end = AText.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(AText.substr(start, end - start));
    }
    // Servers list in different orders; sorting gives the tests one order to compare with, in
    // which the name with the leading blank comes first.
    std::sort(lines.begin(), lines.end());
    return lines;
}

INSTANTIATE_TEST_SUITE_P(Servers, ztCliListing, testing::Values(fsVsftpd, fsProftpd, fsPureFtpd),
                         [](const testing::TestParamInfo<TztFtpServerKind>& AInfo) {
                             std::string name = FtpServerName(AInfo.param);
                             // gtest allows letters, digits and underscores in such a name, so the
                             // hyphen has to go.
                             std::erase(name, '-');
                             return name;
                         });

TEST_P(ztCliListing, NamesAreBare) {
    const std::vector<std::string> expected = {" lead.txt", "semi;colon; b=c.txt", "sub folder"};
    // The first round leaves the choice of the command to the program and the second insists on
    // LIST. The names have to come out the same, although the two formats separate a name from
    // what precedes it in different ways.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--names"}, {"--names", "--list-command", "list"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        const TztCliRun run = Ls(options);
        ASSERT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Errors, "");
        EXPECT_EQ(SortedLines(run.Output), expected) << run.Output;
    }
}

TEST_P(ztCliListing, JsonHasOneObjectPerEntry) {
    const TztCliRun run = Ls({"--json"});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Errors, "");
    const std::vector<std::string> lines = SortedLines(run.Output);
    const std::vector<std::string> starts = {
        R"({"name":" lead.txt","type":"file","size":9,"modified":")",
        R"({"name":"semi;colon; b=c.txt","type":"file","size":19,"modified":")",
        R"({"name":"sub folder","type":"dir","size":null,"modified":")"};
    // The loop below reaches into both lists with one index, so the test has to stop here when
    // their lengths differ.
    ASSERT_EQ(lines.size(), starts.size()) << run.Output;
    // MLSD's times are UTC and say so; LIST's are the server's local time, without a zone.
    const std::regex rest(HasMlsd() ? R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","link":null,.*)"
                                    : R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","link":null,.*)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // Asserted because the next line cuts off the text of this length; a line shorter than
        // that would make substr throw.
        ASSERT_EQ(lines[i].rfind(starts[i], 0), 0U);
        EXPECT_TRUE(std::regex_match(lines[i].substr(starts[i].size()), rest));
        EXPECT_EQ(lines[i].back(), '}');
    }
}

// A single download of an ASCII name needs nothing FEAT lists: the run goes without it.
TEST_P(ztCliListing, APlainGetSendsNoFeat) {
    const TztCliRun run =
        RunCli({"-v", "get", FServer->Url("plain.txt"), "-o", "-"}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(run.Output, "plain");
    EXPECT_NE(run.Errors.find("> RETR plain.txt\n"), std::string::npos) << run.Errors;
    EXPECT_EQ(run.Errors.find("> FEAT"), std::string::npos) << run.Errors;
}

// The automatic listing asks FEAT first: whether the server has MLSD is what it lists.
TEST_P(ztCliListing, LsUsesMlsdWhereTheServerHasIt) {
    const TztCliRun automatic = Ls({"-v"});
    ASSERT_EQ(automatic.ExitCode, 0) << automatic.Errors;
    const std::size_t listing =
        automatic.Errors.find(HasMlsd() ? "> MLSD names/\n" : "> LIST names/\n");
    EXPECT_NE(listing, std::string::npos) << automatic.Errors;
    EXPECT_LT(automatic.Errors.find("> FEAT\n"), listing) << automatic.Errors;
    const std::vector<std::string> lines = SortedLines(automatic.Output);
    ASSERT_EQ(lines.size(), 3U) << automatic.Output;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // MLSD's fact lines as the server sent them, the folder itself and its parent left
        // out; LIST's lines as they came.
        EXPECT_EQ(line.find("type=") != std::string::npos, HasMlsd());
        EXPECT_EQ(line.find("type=cdir;"), std::string::npos);
        EXPECT_EQ(line.find("type=pdir;"), std::string::npos);
    }

    const TztCliRun list = Ls({"-v", "--list-command", "list"});
    ASSERT_EQ(list.ExitCode, 0) << list.Errors;
    EXPECT_NE(list.Errors.find("> LIST names/\n"), std::string::npos) << list.Errors;
    // The separating blank and the name's own.
    EXPECT_NE(list.Output.find("  lead.txt\n"), std::string::npos) << list.Output;

    // vsftpd does not know MLSD: asked for anyway, the refusal is a transfer failure.
    const TztCliRun mlsd = Ls({"--list-command", "mlsd"});
    EXPECT_EQ(mlsd.ExitCode, HasMlsd() ? 0 : 9) << mlsd.Errors;
}

// A glob is matched against MLSD's entries where the server has them, LIST's otherwise: odd
// names arrive byte for byte, and a folder is never matched.
TEST_P(ztCliListing, GlobsMatchFilesOfTheListing) {
    const std::string folder = FServer->Url("names/");
    // The pattern asks for a t or a d anywhere in the name. "sub folder" fits it too, so the
    // folder is left out because of its type and not because of its name.
    const TztCliRun run = RunCli({"-v", "get", folder + "*[td]*"}, FFolder.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find(HasMlsd() ? "> MLSD names/\n" : "> LIST names/\n"), std::string::npos)
        << run.Errors;
    EXPECT_NE(run.Errors.find("ratewell-ftp: 2 files, 28 bytes, 0 failures\n"), std::string::npos)
        << run.Errors;
    for (const char* name : {" lead.txt", "semi;colon; b=c.txt"}) {
        SCOPED_TRACE(name);
        // The files hold their own names, so this checks at once that each name was kept exactly
        // and that it belongs to the right content.
        EXPECT_EQ(ReadLocal(FFolder.Path() + "/" + name), name);
    }
    EXPECT_FALSE(std::filesystem::exists(FFolder.Path() + "/sub folder"));
}

}  // namespace

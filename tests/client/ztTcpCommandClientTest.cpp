/*
 * Drives the command client through whole conversations with a scripted peer on loopback and
 * checks what it sends, stores, raises and throws. A test gives the peer a lambda that reads
 * commands and writes canned replies on the accepted connection, while the test body acts as the
 * client. TTestClient supplies the reply rule and an optional login, and a gate can pace the peer
 * by the client's reads. Variables a script writes are declared before the peer and read only
 * after Join. A script's final ReceiveLine keeps it running until the client sends again or
 * closes.
 */
#include <ratewell/client/ztTcpCommandClient.h>

#include <ratewell/rtl/ztConvert.h>
#include <ratewell/tls/ztSspi.h>
#include "tests/support/ztLoopbackPeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TPeer = TztLoopbackPeer;

namespace {

// The reply rule of the usual numbered protocols, supplied through the event: "DDD text" and
// "DDD" carry code DDD, "DDD-text" opens or continues a multi-line reply.
void NumberedReplyRule(TztObject*, const std::string& AResponse, int& AResponseCode) {
    // Does no length check of its own: the size test below runs first and short-circuits. The cast
    // matters because replies hold bytes above 0x7F, and a negative char is undefined input for
    // isdigit.
    const auto digit = [&](std::size_t AAt) {
        return std::isdigit(static_cast<unsigned char>(AResponse[AAt])) != 0;
    };
    const bool digits = AResponse.size() >= 3 && digit(0) && digit(1) && digit(2);
    // Any other line leaves AResponseCode as it came in. "250 Fin" gives 250, while "250-Zweite"
    // and " 250 no code here" change nothing, which the client takes as a line without a final
    // code.
    if (digits && (AResponse.size() == 3 || AResponse[3] == ' ')) {
        AResponseCode = std::stoi(AResponse.substr(0, 3));
    }
}

// Takes one byte per recv so that nothing after the newline is consumed and the next call starts
// at the next line. The result keeps its line end. When the connection closes or fails, it returns
// what has arrived so far, which is empty if there was nothing.
std::string ReceiveLine(int ADescriptor) {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::recv(ADescriptor, &c, 1, 0) == 1) {
        line += c;
    }
    return line;
}

// Lets the peer wait until the client has processed a number of reads. Opened wide when the
// test ends, so that a failing test never leaves the peer waiting.
class TGate {
public:
    void Arrive() {
        FCount.fetch_add(1);
        FCount.notify_all();
    }
    // wait(seen) returns at once if the count has already moved on from seen, so an Arrive between
    // the load and the wait is not lost. The loop then loads again, because one arrival may not be
    // enough to reach ACount.
    void WaitFor(int ACount) {
        for (int seen = FCount.load(); seen < ACount; seen = FCount.load()) {
            FCount.wait(seen);
        }
    }
    void OpenWide() {
        // Half the range satisfies every wait in these tests and leaves room for later Arrive
        // calls. Starting from INT_MAX, the next one would wrap to a negative count and WaitFor
        // would block again.
        FCount.store(INT_MAX / 2);
        FCount.notify_all();
    }
    int Count() const { return FCount.load(); }

private:
    std::atomic<int> FCount{0};
};

// Must be declared after the peer: locals are destroyed in reverse order, so the gate opens before
// the peer's destructor runs, even when an exception or a failed assertion leaves the test early.
class TGateOpener {
public:
    explicit TGateOpener(TGate& AGate) : FGate(AGate) {}
    ~TGateOpener() { FGate.OpenWide(); }
    TGateOpener(const TGateOpener&) = delete;
    TGateOpener& operator=(const TGateOpener&) = delete;

private:
    TGate& FGate;
};

// A protocol on the command client: the greeting and a USER/PASS login, QUIT as goodbye. Each
// network read of a reply passes the gate.
class TTestClient : public TztTcpCommandClient {
public:
    // Without arguments the client neither counts reads nor logs in, so the peer's script can
    // start with the first command instead of a greeting.
    explicit TTestClient(TGate* AGate = nullptr, bool ALogin = false)
        : FGate(AGate), FLogin(ALogin) {
        // A test may replace this handler later; the dialogue test does so and calls the same rule
        // from its own.
        SetOnGetResponseCode(NumberedReplyRule);
    }
    // Closes here, not in the base destructor, because the Logout override can be reached only
    // while this class's part still exists. Whatever Close throws is swallowed, since an exception
    // leaving a destructor ends the process.
    ~TTestClient() override {
        try {
            Close();
        } catch (...) {
        }
    }

    // Open runs Login before it returns, so with ALogin set the script must have served 220, 331
    // and 230 by then.
    void Connect(const TPeer& APeer) {
        SetServer(APeer.Host());
        SetPort(APeer.Port());
        Open();
    }

    // Makes Logout throw after the server has accepted QUIT, so the peer still sees a complete
    // goodbye.
    bool LogoutFails = false;
    using TztTcpCommandClient::SuppressLogout;

protected:
    void Login() override {
        if (FLogin) {
            // The greeting arrives unprompted and has to be read before USER goes out; otherwise
            // the 220 would be taken as the answer to USER and refused, as only 331 is accepted
            // there.
            AwaitReply({220});
            ExecuteFormatted("USER %s", {331}, UserName());
            ExecuteFormatted("PASS %s", {230}, Password());
        }
    }
    void Logout() override {
        if (FLogin) {
            ExecuteCommand("QUIT", {221});
            if (LogoutFails) {
                throw std::runtime_error("logout failed");
            }
        }
    }
    // Used only as a place to count: the base class still chooses the character set, so decoding
    // is the same with and without a gate.
    std::string GetReplyCharSet(TztStream& AData) override {
        if (FGate != nullptr) {
            FGate->Arrive();
        }
        return TztTcpCommandClient::GetReplyCharSet(AData);
    }

private:
    // Not owned and may be null; a gate that is given must outlive the client.
    TGate* FGate;
    bool FLogin;
};

// Gives the message and code of an EztTcpClientError, or nothing if AAction succeeds. Exceptions
// of other families pass through and fail the calling test. The text is copied because the
// exception object ends with the handler.
template <typename TAction>
std::optional<std::pair<std::string, int>> TcpClientErrorOf(TAction AAction) {
    try {
        AAction();
    } catch (const EztTcpClientError& e) {
        return std::make_pair(std::string(e.what()), e.ErrorCode());
    }
    return std::nullopt;
}

// The bytes of a literal, NUL characters included.
template <std::size_t N>
std::string Bytes(const char (&AText)[N]) {
    // The explicit length keeps embedded NUL characters, where a construction from the pointer
    // alone would stop at the first one; minus one drops the literal's own terminator.
    return std::string(AText, N - 1);
}

std::vector<std::string> LinesOf(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

}  // namespace

TEST(ztTcpCommandClient, ReplySplitAtAnyByteIsJoinedAndDecoded) {
    // The same four lines in two character sets; the NUL reads as a blank, the line that
    // starts with a blank carries no code, and the UTF-8 characters are cut by some splits.
    const std::vector<std::string> expected = {"250-Première ligne", "250-Zweite € ist da",
                                               " 250 no code here", "250 Fin"};
    // Reply holds the raw bytes as the server sends them, Lines the decoded text in UTF-8: the
    // single byte E8 of the second row and the pair C3 A8 of the first must both come out as "è".
    struct TRow {
        const char* CharSet;
        std::string Reply;
        std::vector<std::string> Lines;
    };
    const TRow rows[] = {
        {"utf-8",
         Bytes("250-Premi\xC3\xA8re ligne\r\n250-Zweite\0\xE2\x82\xAC ist da\r\n"
               " 250 no code here\r\n250 Fin\r\n"),
         expected},
        {"ISO-8859-1",
         Bytes("250-Premi\xE8re ligne\r\n250-Zweite\0euro ist da\n"
               " 250 no code here\r250 Fin\r\n"),
         {"250-Première ligne", "250-Zweite euro ist da", " 250 no code here", "250 Fin"}},
    };
    for (const TRow& row : rows) {
        // Starts at 1 and ends before size(), so both parts hold at least one byte and each causes
        // a read.
        for (std::size_t split = 1; split < row.Reply.size(); ++split) {
            SCOPED_TRACE(std::string(row.CharSet) + " split at " + std::to_string(split));
            // A lone CR as the last byte of the first read cannot be told from the first half
            // of a CR LF, so that split joins the two lines; the server's CR LF never does.
            if (row.Reply[split - 1] == '\r' && row.Reply[split] != '\n') {
                // Skips a single split, the one in the ISO-8859-1 row between the CR after "here"
                // and "250 Fin".
                continue;
            }
            TGate gate;
            std::string command;
            TPeer peer([&](int ADescriptor) {
                command = ReceiveLine(ADescriptor);
                TPeer::SendAll(ADescriptor, row.Reply.substr(0, split));
                // Holds back the second part until the client has read the first. Sent back to
                // back, the two could arrive in one read and the split would test nothing.
                gate.WaitFor(1);
                TPeer::SendAll(ADescriptor, row.Reply.substr(split));
                ReceiveLine(ADescriptor);
            });
            TGateOpener opener(gate);
            TTestClient client(&gate);
            client.SetCharSet(row.CharSet);
            client.Connect(peer);
            // Only the last line ends the reply: the first two have a hyphen after the code and
            // the third starts with a blank, so the client has to read on to "250 Fin".
            client.ExecuteCommand("STAT", {250});
            EXPECT_EQ(LinesOf(client.ReplyLines()), row.Lines);
            EXPECT_EQ(client.LastReplyCode(), 250);
            // Confirms that the reply really took two reads or more.
            EXPECT_GE(gate.Count(), 2);
            client.Close();
            // The script fills command on its own thread; joining first makes the comparison below
            // free of a race.
            peer.Join();
            EXPECT_EQ(command, "STAT\r\n");
        }
    }
}

// Reads replies through ReadReplyLines directly, so that the returned line index can be checked as
// well as the error.
TEST(ztTcpCommandClient, ReplyLinesAcceptOrRejectByCodeList) {
    struct TRow {
        const char* Name;
        std::string Reply;
        TztIntArray Codes;
        int Index;            // -1: rejected
        std::string Message;  // of the rejection
        int LastCode;
        int LineCount;
    };
    const TRow rows[] = {
        {"first reply of several in one read",
         "200 one\r\n201-two\r\n201 end\r\n",
         {200},
         0,
         "",
         200,
         3},
        {"later reply of several in one read",
         "200 one\r\n201-two\r\n201 end\r\n",
         {201},
         2,
         "",
         201,
         3},
        {"code outside the list",
         "550-No such\r\n550 file.\r\n",
         {250, 226},
         -1,
         "550-No such\r\n550 file.",
         550,
         2},
        {"code after the terminating 0", "550 denied\r\n", {200, 0, 550}, -1, "550 denied", 550, 1},
        {"code before the terminating 0", "200 fine\r\n", {200, 0, 550}, 0, "", 200, 1},
        {"empty list accepts nothing", "200 fine\r\n", {}, -1, "200 fine", 200, 1},
        {"blanks and control characters trimmed",
         " \t\r\n550 x \x01\r\n",
         {250},
         -1,
         "550 x",
         550,
         2},
        {"echoed password masked",
         "530 PASS s3cret is s3cret\r\n",
         {230},
         -1,
         "530 PASS *** is ***",
         530,
         1},
        {"echoed password masked in any case, words that hold it kept",
         "530 S3cret, not s3crets\r\n",
         {230},
         -1,
         "530 ***, not s3crets",
         530,
         1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TPeer peer([&](int ADescriptor) {
            ReceiveLine(ADescriptor);
            TPeer::SendAll(ADescriptor, row.Reply);
            ReceiveLine(ADescriptor);
        });
        TTestClient client;
        // Matters for the two masking rows: the error text must hide the password as a whole word
        // in any case, so "S3cret," becomes "***," while "s3crets" stays.
        client.SetPassword("s3cret");
        client.Connect(peer);
        client.PostCommand("CMD");
        int index = -1;
        // index keeps its -1 if the call throws, so a result is checked only in the accepted rows.
        const auto error = TcpClientErrorOf([&] { index = client.ReadReplyLines(0, row.Codes); });
        if (row.Index >= 0) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(index, row.Index);
        } else {
            // Has to be an ASSERT: the next lines dereference the optional, which is undefined
            // when it is empty.
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->first, row.Message);
            EXPECT_EQ(error->second, row.LastCode);
        }
        // Checked for both outcomes: a refusal still leaves its code and lines on the client for
        // the caller to inspect.
        EXPECT_EQ(client.LastReplyCode(), row.LastCode);
        EXPECT_EQ(client.ReplyLines().Count(), row.LineCount);
        EXPECT_FALSE(client.ReplyLines().Text().empty());
    }
}

TEST(ztTcpCommandClient, ARefusedReplyReachesTheReplyEventBeforeTheError) {
    TPeer peer([&](int ADescriptor) {
        ReceiveLine(ADescriptor);
        TPeer::SendAll(ADescriptor, "550-No such\r\n550 file.\r\n");
        ReceiveLine(ADescriptor);
    });
    TTestClient client;
    client.Connect(peer);
    std::vector<std::string> log;
    client.SetOnReceiveResponse(
        [&](TztObject*, TztStringList& AList) { log.push_back("reply " + AList.Text()); });
    try {
        client.ExecuteCommand("DELE x", {250});
        // Leaves a trace if nothing is thrown, so that a missing error shows up in the log
        // comparison.
        log.emplace_back("no error");
    } catch (const EztTcpClientError& e) {
        log.push_back("error " + std::to_string(e.ErrorCode()));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"reply 550-No such\r\n550 file.\r\n", "error 550"}));
}

TEST(ztTcpCommandClient, QuietCommandsIgnoreOnlyReplyNetworkAndSecurityErrors) {
    enum TOutcome : std::uint8_t {
        oIgnored,
        oNotConnected,
        oOther
    };
    struct TRow {
        const char* Name;
        bool Connect;
        bool DropConnection;  // the peer closes instead of answering
        const char* Throw;    // thrown by OnReceiveResponse: "sspi", "runtime" or none
        // Decides where the error comes from. The peer answers 550, so {250} makes the reply
        // itself the error, while {550} accepts it and leaves the handler's exception as the only
        // one.
        TztIntArray Codes;
        TOutcome Outcome;
    };
    const TRow rows[] = {
        {"negative reply", true, false, nullptr, {250}, oIgnored},
        {"dropped connection", true, true, nullptr, {250}, oIgnored},
        {"security error", true, false, "sspi", {550}, oIgnored},
        {"other family propagates", true, false, "runtime", {550}, oOther},
        {"not connected", false, false, nullptr, {250}, oNotConnected},
    };
    for (const bool formatted : {false, true}) {
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(row.Name) + (formatted ? " (formatted)" : ""));
            TPeer peer(
                [&](int ADescriptor) {
                    ReceiveLine(ADescriptor);
                    // On a drop the script returns right after the command, so the client finds
                    // the connection closed where it expects a reply.
                    if (!row.DropConnection) {
                        TPeer::SendAll(ADescriptor, "550 not allowed\r\n");
                        ReceiveLine(ADescriptor);
                    }
                },
                false, row.Connect ? 1 : 0);
            TTestClient client;
            if (row.Connect) {
                client.Connect(peer);
            }
            if (row.Throw != nullptr) {
                const std::string kind = row.Throw;
                // Takes kind by value, so the handler doesn't depend on this block's local, which
                // is gone when the command runs.
                client.SetOnReceiveResponse([kind](TztObject*, TztStringList&) {
                    if (kind == "sspi") {
                        throw EztSSPIError("security failure", ztSspiInitFailed);
                    }
                    throw std::runtime_error("handler failure");
                });
            }
            const auto run = [&] {
                if (formatted) {
                    client.ExecuteFormattedQuietly("DELE %s", row.Codes, "file");
                } else {
                    client.ExecuteQuietly("DELE file", row.Codes);
                }
            };
            switch (row.Outcome) {
                case oIgnored:
                    EXPECT_NO_THROW(run());
                    break;
                case oNotConnected:
                    // Caught by hand because both the code and the text of the exception are
                    // checked.
                    try {
                        run();
                        ADD_FAILURE() << "no error";
                    } catch (const EztSocketError& e) {
                        EXPECT_EQ(e.ErrorCode(), ztConnectionNotActive);
                        EXPECT_STREQ(e.what(), "The connection to the server is not active");
                    }
                    break;
                case oOther:
                    EXPECT_THROW(run(), std::runtime_error);
                    break;
            }
            // Must hold after every outcome, including the rows whose exception propagates; a flag
            // left set would make a later Close skip the goodbye.
            EXPECT_FALSE(client.SuppressLogout());
            // Ignoring an error doesn't hide the reply: the code and the text stay readable, which
            // is how a caller can still find out that a quiet command was refused.
            if (row.Connect && !row.DropConnection) {
                EXPECT_EQ(client.LastReplyCode(), 550);
                EXPECT_EQ(LinesOf(client.ReplyLines()),
                          std::vector<std::string>{"550 not allowed"});
            }
            if (row.DropConnection) {
                EXPECT_FALSE(client.Active());
            }
        }
    }
}

TEST(ztTcpCommandClient, DialogueRaisesEventsInOrderWithTheirArguments) {
    std::vector<std::string> received;
    TPeer peer([&](int ADescriptor) {
        TPeer::SendAll(ADescriptor, "220 hello\r\n");
        received.push_back(ReceiveLine(ADescriptor));
        TPeer::SendAll(ADescriptor, "331 password please\r\n");
        received.push_back(ReceiveLine(ADescriptor));
        TPeer::SendAll(ADescriptor, "230-Welcome\r\n230 in\r\n");
        received.push_back(ReceiveLine(ADescriptor));
        TPeer::SendAll(ADescriptor, "221 bye\r\n");
        // The client sends nothing after QUIT, so this returns an empty string once it closes, the
        // fourth entry expected in received.
        received.push_back(ReceiveLine(ADescriptor));
    });
    TTestClient client(nullptr, true);
    std::vector<std::string> log;
    client.SetOnSendCommand([&](TztObject* ASender, const std::string& AText) {
        EXPECT_EQ(ASender, &client);
        log.push_back("send " + AText);
    });
    client.SetOnGetResponseCode([&](TztObject* ASender, const std::string& AResponse, int& ACode) {
        EXPECT_EQ(ASender, &client);
        // The code arrives as 0, so a rule that recognises nothing can simply leave it alone.
        EXPECT_EQ(ACode, 0);
        NumberedReplyRule(ASender, AResponse, ACode);
        log.push_back("code " + AResponse + " " + std::to_string(ACode));
    });
    client.SetOnReceiveResponse([&](TztObject* ASender, TztStringList& AList) {
        EXPECT_EQ(ASender, &client);
        // Compares addresses: the handler gets the client's own list, not a copy.
        EXPECT_EQ(&AList, &client.ReplyLines());
        log.push_back("reply " + std::to_string(AList.Count()) + " " + AList[AList.Count() - 1]);
    });
    client.SetOnOpen([&](TztObject*) { log.push_back("open"); });
    client.SetOnClose([&](TztObject*) { log.push_back("close"); });
    client.SetUserName("bob");
    client.SetPassword("pw");
    client.Connect(peer);
    EXPECT_EQ(client.LastReplyCode(), 230);
    client.Close();
    peer.Join();
    // The code event comes once per line, the reply event once per reply: "230-Welcome" yields 0,
    // so "230 in" is read before one reply event reports two lines. "open" follows the whole
    // login, and "close" follows the answer to QUIT.
    const std::vector<std::string> expected = {"code 220 hello 220",
                                               "reply 1 220 hello",
                                               "send USER bob\r\n",
                                               "code 331 password please 331",
                                               "reply 1 331 password please",
                                               "send PASS pw\r\n",
                                               "code 230-Welcome 0",
                                               "code 230 in 230",
                                               "reply 2 230 in",
                                               "open",
                                               "send QUIT\r\n",
                                               "code 221 bye 221",
                                               "reply 1 221 bye",
                                               "close"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(received, (std::vector<std::string>{"USER bob\r\n", "PASS pw\r\n", "QUIT\r\n", ""}));
}

TEST(ztTcpCommandClient, LogoutIsSkippedDuringACommandAndItsFailureStillCloses) {
    struct TRow {
        const char* Name;
        bool CloseInsideCommand;
        bool LogoutFails;
        const char* ExpectedLast;  // the peer's last received line
    };
    const TRow rows[] = {
        {"close from a handler inside a command", true, false, ""},
        {"failing logout", false, true, "QUIT\r\n"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Starts as "none" to tell a script that never got this far from one that read an empty
        // line because the client closed.
        std::string last = "none";
        TPeer peer([&](int ADescriptor) {
            TPeer::SendAll(ADescriptor, "220 hello\r\n");
            ReceiveLine(ADescriptor);
            TPeer::SendAll(ADescriptor, "331 ok\r\n");
            ReceiveLine(ADescriptor);
            TPeer::SendAll(ADescriptor, "230 in\r\n");
            ReceiveLine(ADescriptor);
            TPeer::SendAll(ADescriptor, "200 noop\r\n");
            last = ReceiveLine(ADescriptor);
            TPeer::SendAll(ADescriptor, "221 bye\r\n");
        });
        TTestClient client(nullptr, true);
        client.Connect(peer);
        client.LogoutFails = row.LogoutFails;
        if (row.CloseInsideCommand) {
            // Set only after Connect; during the login the handler would already close the client
            // at the greeting. Here it closes inside NOOP, where a QUIT would start a second
            // command within the first, so the peer must read nothing more.
            client.SetOnReceiveResponse([&](TztObject*, TztStringList&) { client.Close(); });
            client.ExecuteCommand("NOOP", {200});
        } else {
            client.ExecuteCommand("NOOP", {200});
            // The logout error reaches the caller, yet the client must be inactive afterwards, as
            // checked below.
            EXPECT_THROW(client.Close(), std::runtime_error);
        }
        EXPECT_FALSE(client.Active());
        peer.Join();
        EXPECT_EQ(last, row.ExpectedLast);
    }
}

TEST(ztTcpCommandClient, EndlessReplyStopsAtTheBoundAndCloses) {
    struct TRow {
        const char* Name;
        std::string Block;  // sent again and again
    };
    const TRow rows[] = {
        {"line without end", std::string(4096, 'x')},
        {"multi-line reply without final line", "220-more of the same greeting\r\n"},
        {"empty lines", "\r\n"},
        {"lines without code", "hello\n"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        std::int64_t sent = 0;
        TPeer peer([&](int ADescriptor) {
            // Opens a multi-line reply that no row ever finishes. In the first row even this line
            // has no end, since only "x" follows it.
            TPeer::SendAll(ADescriptor, "220-");
            std::string block;
            // Repeats short blocks up to at least 64 KiB, so the limits are reached in few sends;
            // "\\r\\n" alone is repeated 32768 times.
            while (block.size() < 65536) {
                block += row.Block;
            }
            ssize_t done = 0;
            // Ends only when send fails because the client has closed. MSG_NOSIGNAL turns that
            // into an error return; a SIGPIPE would end the test program.
            while ((done = ::send(ADescriptor, block.data(), block.size(), MSG_NOSIGNAL)) > 0) {
                sent += done;
            }
        });
        TTestClient client;
        client.Connect(peer);
        const auto error = TcpClientErrorOf([&] { client.AwaitReply({220}); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->first, "The server's reply is too long");
        EXPECT_EQ(error->second, ztReplyTooLong);
        EXPECT_FALSE(client.Active());
        // The stored text may pass the limit by some slack, but must not grow with what the peer
        // sends. The second term allows two bytes of line end for each line permitted below.
        EXPECT_LE(client.ReplyLines().Text().size(),
                  static_cast<std::size_t>(MaxReplyTextSize + 2 * (MaxReplyLineCount + 65536)));
        EXPECT_LE(client.ReplyLines().Count(), MaxReplyLineCount + 65536);
        // sent is a plain integer that the script's thread writes, so it may be read only after
        // the join.
        peer.Join();
        EXPECT_GT(sent, 0);
    }
}

TEST(ztTcpCommandClient, SettersStoreOnlyChanges) {
    using TSetter = void (TztTcpCommandClient::*)(const std::string&);
    using TGetter = const std::string& (TztTcpCommandClient::*)() const;
    struct TRow {
        const char* Name;
        TSetter Set;
        TGetter Get;
    };
    const TRow rows[] = {
        {"UserName", &TztTcpCommandClient::SetUserName, &TztTcpCommandClient::UserName},
        {"Password", &TztTcpCommandClient::SetPassword, &TztTcpCommandClient::Password},
        {"Authorization", &TztTcpCommandClient::SetAuthorization,
         &TztTcpCommandClient::Authorization},
        {"CharSet", &TztTcpCommandClient::SetCharSet, &TztTcpCommandClient::CharSet},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A fresh client for each row, so that the value starts empty and the change count at 0.
        TztTcpCommandClient client;
        int changes = 0;
        client.SetOnChanged([&](TztObject*) { ++changes; });
        EXPECT_EQ((client.*row.Get)(), "");
        (client.*row.Set)("");
        EXPECT_EQ(changes, 0);
        (client.*row.Set)("value");
        (client.*row.Set)("value");
        // Two calls with the same value count as one change; the earlier call with "" counted as
        // none, since the value was already empty.
        EXPECT_EQ(changes, 1);
        EXPECT_EQ((client.*row.Get)(), "value");
    }
}

TEST(ztTcpCommandClient, CommandsAreFormattedAndSentInTheCharSet) {
    EXPECT_EQ(FormatCommand("PORT %d,%d %s 100%%", {127, 0, "x"}), "PORT 127,0 x 100%");
    // Inserted text is not scanned again: the "%d" inside the argument is sent as it stands and
    // asks for no further value.
    EXPECT_EQ(FormatCommand("SIZE %s", {std::string("a %d b")}), "SIZE a %d b");
    // With one text argument these are, in order, a number wanted but text given, a second value
    // missing, an unknown conversion and a lone percent sign at the end.
    for (const char* bad : {"%d", "%s %s", "%x", "trailing %"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)FormatCommand(bad, {"text"}), EztConvertError);
    }

    std::string received;
    TPeer peer([&](int ADescriptor) {
        received = ReceiveLine(ADescriptor);
        TPeer::SendAll(ADescriptor, "250 ok\r\n");
        ReceiveLine(ADescriptor);
    });
    TTestClient client;
    client.SetCharSet("ISO-8859-1");
    client.Connect(peer);
    // The argument is UTF-8, where "é" is C3 A9; in the client's ISO-8859-1 it has to leave as the
    // single byte E9.
    client.ExecuteFormatted("CWD %s", {250}, "caf\xC3\xA9");
    client.Close();
    peer.Join();
    EXPECT_EQ(received, "CWD caf\xE9\r\n");
}

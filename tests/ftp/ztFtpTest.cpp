#include <ratewell/ftp/ztFtp.h>

#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/util/ztUtils.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztLoopbackPorts.h"
#include "tests/support/ztScriptedFtpPeer.h"
#include "tests/support/ztSocksServers.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using TDialogue = std::vector<std::pair<std::string, std::string>>;  // command, reply

constexpr const char* User = "user";
constexpr const char* Secret = "secret";

// Byte strings compared without printing them: sizes and the first differing offset.
::testing::AssertionResult SameBytes(std::string_view AActual, std::string_view AExpected) {
    if (AActual == AExpected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < AActual.size() && at < AExpected.size() && AActual[at] == AExpected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << AActual.size() << " bytes instead of "
                                         << AExpected.size() << ", first difference at " << at;
}

// The greeting and a plain login, without FEAT support unless AFeat says otherwise.
void ScriptLogin(TztScriptedFtpPeer& APeer, const std::string& AFeat = "500 Unknown command") {
    APeer.Reply("220 Scripted FTP ready")
        .On(std::string("USER ") + User, "331 Password required")
        .On(std::string("PASS ") + Secret, "230 Logged in")
        .On("FEAT", AFeat);
}

// AUtf8: the FEAT reply listed UTF8, so the client switched it on.
std::vector<std::string> LoginCommands(bool AUtf8 = false) {
    std::vector<std::string> commands = {std::string("USER ") + User, std::string("PASS ") + Secret,
                                         "FEAT"};
    if (AUtf8) {
        commands.push_back("OPTS UTF8 ON");
    }
    return commands;
}

void Aim(TztFtp& AFtp, const TztScriptedFtpPeer& APeer) {
    AFtp.SetServer(APeer.Host());
    AFtp.SetPort(APeer.Port());
    AFtp.SetUserName(User);
    AFtp.SetPassword(Secret);
    AFtp.SetTimeOut(FaultLongTimeOut);
}

std::vector<std::string> Joined(std::vector<std::string> AFirst,
                                const std::vector<std::string>& AThen) {
    AFirst.insert(AFirst.end(), AThen.begin(), AThen.end());
    return AFirst;
}

// Aim, with explicit TLS and the peer's certificate trusted.
void AimWithExplicitTls(TztFtp& AFtp, const TztScriptedFtpPeer& APeer) {
    Aim(AFtp, APeer);
    AFtp.SetUseTLS(ctExplicit);
    AFtp.SetOnVerifyServer([](TztObject*, TztCertificate*, const std::string&, int,
                              bool& AVerified) { AVerified = true; });
}

void ExpectDialogue(TztScriptedFtpPeer& APeer, const std::vector<std::string>& ACommands) {
    APeer.Join();
    EXPECT_EQ(APeer.Problems(), std::vector<std::string>{});
    EXPECT_EQ(APeer.Commands(), ACommands);
}

// The transfer parameters of the first transfer after login with the defaults: stream mode
// and file structure are the server's own, only the type differs.
void ScriptTransferParameters(TztScriptedFtpPeer& APeer) {
    APeer.On("TYPE I", "200 Type set");
}

const std::vector<std::string> TransferParameters = {"TYPE I"};

// PASV, then the transfer parameters with the defaults: a plain data connection connects
// while TYPE is answered.
void ScriptPassiveStart(TztScriptedFtpPeer& APeer) {
    APeer.On("PASV", APeer.PassiveReply());
    ScriptTransferParameters(APeer);
}

const std::vector<std::string> PassiveStart = Joined({"PASV"}, TransferParameters);

// A passive listing of ALines, answered 150 and 226.
void ScriptPassiveListing(TztScriptedFtpPeer& APeer, const std::string& ACommand,
                          const std::string& ALines) {
    ScriptPassiveStart(APeer);
    APeer.On(ACommand, "150 Here it comes")
        .AcceptData()
        .SendData(ALines)
        .CloseData()
        .Reply("226 Transfer complete");
}

// The server's side of the client's ABOR: the data connection closed, then 426 and 226.
TztScriptedFtpPeer& AnswerAbort(TztScriptedFtpPeer& APeer) {
    return APeer.Expect("ABOR")
        .CloseData()
        .Reply("426 Transfer aborted")
        .Reply("226 Abort successful");
}

// A proxy whose "tunnel" is a plain connection to the target: it shows which connection the
// component hands it and which targets it asks for.
class TDirectTunnel : public TztTcpProxy {
public:
    using TztTcpProxy::TztTcpProxy;

    void OpenTunnel(const std::string& AServer, int APort) override {
        OpenTunnelOn(GetConnection(), AServer, APort);
    }
    TztTcpClientConnection& OpenTunnelOn(TztTcpClientConnection& AConnection,
                                         const std::string& AServer, int APort) override {
        Targets.emplace_back(AServer, APort);
        AConnection.Open(TztHostResolver::Resolve(AServer, false), APort);
        return AConnection;
    }

    std::vector<std::pair<std::string, int>> Targets;
};

}  // namespace

TEST(ztFtp, NewComponentHasTheDefaults) {
    TztFtp ftp;
    EXPECT_EQ(ftp.Port(), 21);
    EXPECT_EQ(ftp.TransferMode(), tmStream);
    EXPECT_EQ(ftp.TransferStructure(), tsFile);
    EXPECT_FALSE(ftp.PassiveMode());
    EXPECT_EQ(ftp.TransferType(), ttBinary);
    EXPECT_EQ(ftp.ProxySettings().ProxyType(), ptNone);
    EXPECT_EQ(ftp.ProxySettings().Port(), 21);
    EXPECT_FALSE(ftp.DataProtection());
    EXPECT_EQ(ftp.DataPortBegin(), 0);
    EXPECT_EQ(ftp.DataPortEnd(), 0);
    EXPECT_EQ(ftp.FileNameEncoding(), feAutoDetect);
    EXPECT_FALSE(ftp.FeaturesOnDemand());
    EXPECT_FALSE(ftp.Utf8Supported());
    EXPECT_FALSE(ftp.InTransfer());
    // The transport settings of the inherited constructor reached the control connection.
    EXPECT_EQ(ftp.BatchSize(), 8192);
    EXPECT_EQ(ftp.TimeOut(), 60000);
}

TEST(ztFtp, SettersRaiseOnChangedOnlyForAChange) {
    TztFtp ftp;
    int changes = 0;
    ftp.SetOnChanged([&](TztObject*) { ++changes; });
    const std::vector<std::pair<const char*, std::function<void()>>> rows = {
        {"TransferMode",
         [&] {
             ftp.SetTransferMode(tmBlock);
         }},
        {"TransferStructure",
         [&] {
             ftp.SetTransferStructure(tsRecord);
         }},
        {"PassiveMode",
         [&] {
             ftp.SetPassiveMode(true);
         }},
        {"TransferType",
         [&] {
             ftp.SetTransferType(ttAscii);
         }},
        {"DataProtection",
         [&] {
             ftp.SetDataProtection(true);
         }},
        {"DataPortBegin",
         [&] {
             ftp.SetDataPortBegin(5000);
         }},
        {"DataPortEnd",
         [&] {
             ftp.SetDataPortEnd(5010);
         }},
        {"DataHost",
         [&] {
             ftp.SetDataHost("192.0.2.1");
         }},
        {"FileNameEncoding",
         [&] {
             ftp.SetFileNameEncoding(feUseCharSet);
         }},
        {"FeaturesOnDemand",
         [&] {
             ftp.SetFeaturesOnDemand(true);
         }},
    };
    for (const auto& [name, set] : rows) {
        SCOPED_TRACE(name);
        changes = 0;
        set();
        EXPECT_EQ(changes, 1);
        set();
        EXPECT_EQ(changes, 1);
    }
}

TEST(ztFtp, UseTlsAtRunTimeTurnsOnPassiveModeAndDataProtection) {
    struct TRow {
        const char* Name;
        TztClientTlsMode Mode;
        bool Loading;
        bool Expected;
    };
    const TRow rows[] = {
        {"explicit at run time", ctExplicit, false, true},
        {"implicit at run time", ctImplicit, false, true},
        {"explicit while loading", ctExplicit, true, false},
        {"none at run time", ctNone, false, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztFtp ftp;
        if (row.Loading) {
            ftp.BeginLoading();
        }
        ftp.SetUseTLS(row.Mode);
        if (row.Loading) {
            ftp.EndLoading();
        }
        EXPECT_EQ(ftp.UseTLS(), row.Mode);
        EXPECT_EQ(ftp.PassiveMode(), row.Expected);
        EXPECT_EQ(ftp.DataProtection(), row.Expected);
    }
}

TEST(ztFtp, OperationsNeedAnOpenConnection) {
    TztFtp ftp;
    TztStringList list;
    TztMemoryStream stream;
    const std::vector<std::pair<const char*, std::function<void()>>> rows = {
        {"ChangeDirectory",
         [&] {
             ftp.ChangeDirectory("/pub");
         }},
        {"ChangeToParent",
         [&] {
             ftp.ChangeToParent();
         }},
        {"QueryCurrentDirectory",
         [&] {
             (void)ftp.QueryCurrentDirectory();
         }},
        {"QueryFileSize",
         [&] {
             (void)ftp.QueryFileSize("a");
         }},
        {"SendNoop",
         [&] {
             ftp.SendNoop();
         }},
        {"ListDirectory",
         [&] {
             ftp.ListDirectory(list, "", true);
         }},
        {"ReportDirectory",
         [&] {
             ftp.ReportDirectory("");
         }},
        {"Download",
         [&] {
             ftp.Download("a", stream);
         }},
        {"Upload",
         [&] {
             ftp.Upload(stream, "a");
         }},
        {"ResumeUpload",
         [&] {
             ftp.ResumeUpload(stream, "a");
         }},
        {"DeleteFile",
         [&] {
             ftp.DeleteFile("a");
         }},
        {"MakeDirectory",
         [&] {
             ftp.MakeDirectory("a");
         }},
        {"RemoveDirectory",
         [&] {
             ftp.RemoveDirectory("a");
         }},
        {"Rename",
         [&] {
             ftp.Rename("a", "b");
         }},
        {"QueryModificationTime",
         [&] {
             (void)ftp.QueryModificationTime("a");
         }},
        {"SetModificationTime",
         [&] {
             ftp.SetModificationTime("a", 40000.0);
         }},
    };
    for (const auto& [name, run] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorCodeOf(run), ztConnectionNotActive);
    }
    EXPECT_NO_THROW(ftp.AbortTransfer());
}

TEST(ztFtp, ReplyCodeOfOneLine) {
    struct TProbe : TztFtp {
        int Code(const std::string& ALine) { return ExtractReplyCode(ALine); }
    } ftp;
    const std::pair<const char*, int> rows[] = {
        {"230 Logged in", 230},    {"230", 230},     {"230-Welcome", 0},
        {" 230 indented", 0},      {"23", 0},        {"2a0 text", 0},
        {"-23 sign", 0},           {"\t230 tab", 0}, {"550-", 0},
        {"550 No such file", 550},
    };
    for (const auto& [line, code] : rows) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ftp.Code(line), code);
    }
    ftp.SetOnGetResponseCode([](TztObject*, const std::string&, int& ACode) { ACode = 999; });
    EXPECT_EQ(ftp.Code("230-Welcome"), 999);
}

TEST(ztFtp, GreetingsAreFramedAcrossLinesReadsAndOddBytes) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Pieces;  // sent with a pause between them
        int ErrorCode;
    };
    const TRow rows[] = {
        {"multi-line",
         {"220-Welcome\r\n220-to the server\r\n 220 indented text\r\n220 Ready\r\n"},
         0},
        {"split inside the code", {"22", "0 Ready\r\n"}, 0},
        {"split inside the line break", {"220-Hello\r", "\n220 Ready\r\n"}, 0},
        {"NUL bytes", {std::string("220 Re\0ady\r\n", 12)}, 0},
        {"bare line feeds", {"220-Hello\n220 Ready\n"}, 0},
        {"120 is not the greeting", {"120 Ready in 5 minutes\r\n"}, 120},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        for (std::size_t i = 0; i < row.Pieces.size(); ++i) {
            if (i > 0) {
                peer.Pause();
            }
            peer.Send(row.Pieces[i]);
        }
        if (row.ErrorCode == 0) {
            peer.On(std::string("USER ") + User, "230 Logged in").On("FEAT", "500 No");
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Open(); }), row.ErrorCode);
        EXPECT_EQ(ftp.Active(), row.ErrorCode == 0);
        ftp.Close();
        ExpectDialogue(peer, row.ErrorCode == 0
                                 ? std::vector<std::string>{"USER user", "FEAT", "QUIT"}
                                 : std::vector<std::string>{});
    }
}

TEST(ztFtp, CommandRepliesAreFramedFromTheReplyPosition) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Pieces;
        std::string Path;
        int ErrorCode;
    };
    const TRow rows[] = {
        {"plain", {"257 \"/pub\" is current\r\n"}, "/pub", 0},
        {"stray 225 first", {"225 ABOR command successful\r\n257 \"/pub\"\r\n"}, "/pub", 0},
        {"stray 225 in its own read", {"225 Done\r\n", "257 \"/pub\"\r\n"}, "/pub", 0},
        {"stray 226 fails", {"226 Transfer complete\r\n257 \"/pub\"\r\n"}, "", 226},
        {"reply split across reads", {"25", "7 \"/p", "ub\" ok\r\n"}, "/pub", 0},
        {"multi-line reply", {"257-Current:\r\n257 \"/a b\"\r\n"}, "/a b", 0},
        {"NUL bytes in the text", {std::string("257 \"/pub\"\0\r\n", 13)}, "/pub", 0},
        {"200 then 257 in one read", {"200 Fine\r\n257 \"/pub\"\r\n"}, "/pub", 0},
        {"200 then 257 later", {"200 Fine\r\n", "257 \"/pub\"\r\n"}, "/pub", 0},
        {"no quotes", {"257 somewhere\r\n"}, "", 0},
        {"one quote", {"257 \"/pub\r\n"}, "", 0},
        {"refused", {"550 No\r\n"}, "", 550},
        {"closed mid-reply", {"257 \"/pu"}, "", -1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        peer.Expect("PWD");
        for (std::size_t i = 0; i < row.Pieces.size(); ++i) {
            if (i > 0) {
                peer.Pause();
            }
            peer.Send(row.Pieces[i]);
        }
        if (row.ErrorCode == -1) {
            peer.CloseControl();
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.Open();
        std::string path;
        const int code = ErrorCodeOf([&] { path = ftp.QueryCurrentDirectory(); });
        if (row.ErrorCode == -1) {
            EXPECT_NE(code, 0);
        } else {
            EXPECT_EQ(code, row.ErrorCode);
            EXPECT_EQ(path, row.Path);
        }
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

TEST(ztFtp, ControlCommandsSendTheirTextAndReadTheirReplies) {
    struct TRow {
        const char* Name;
        std::function<std::string(TztFtp&)> Run;
        TDialogue Dialogue;
        std::string Result;
        int ErrorCode;
    };
    const auto size = [](TztFtp& AFtp) {
        return std::to_string(AFtp.QueryFileSize("a b.txt"));
    };
    const auto done = [](std::function<void(TztFtp&)> AAction) {
        return [AAction](TztFtp& AFtp) {
            AAction(AFtp);
            return std::string();
        };
    };
    const auto modified = [](TztFtp& AFtp) {
        const TztDateTime time = AFtp.QueryModificationTime("a b.txt");
        return FormatFtpTime(time) + "." + std::to_string(DecodeTime(time).Millisecond);
    };
    const TRow rows[] = {
        {"CWD",
         [](TztFtp& AFtp) {
             AFtp.ChangeDirectory("/pub/x y");
             return std::string();
         },
         {{"CWD /pub/x y", "250 OK"}},
         "",
         0},
        {"CWD refused",
         [](TztFtp& AFtp) {
             AFtp.ChangeDirectory("nope");
             return std::string();
         },
         {{"CWD nope", "550 No such directory"}},
         "",
         550},
        {"CDUP",
         [](TztFtp& AFtp) {
             AFtp.ChangeToParent();
             return std::string();
         },
         {{"CDUP", "200 OK"}},
         "",
         0},
        {"NOOP",
         [](TztFtp& AFtp) {
             AFtp.SendNoop();
             return std::string();
         },
         {{"NOOP", "200 OK"}},
         "",
         0},
        {"SIZE", size, {{"TYPE I", "200 OK"}, {"SIZE a b.txt", "213 1234"}}, "1234", 0},
        {"SIZE bare", size, {{"TYPE I", "200 OK"}, {"SIZE a b.txt", "213"}}, "-1", 0},
        {"SIZE large",
         size,
         {{"TYPE I", "200 OK"}, {"SIZE a b.txt", "213 8589934592"}},
         "8589934592",
         0},
        {"SIZE refused", size, {{"TYPE I", "200 OK"}, {"SIZE a b.txt", "550 No"}}, "", 550},
        {"TYPE for SIZE is not quiet", size, {{"TYPE I", "504 No"}}, "", 504},
        {"DELE",
         done([](TztFtp& AFtp) { AFtp.DeleteFile("old file"); }),
         {{"DELE old file", "250 Deleted"}},
         "",
         0},
        {"DELE refused",
         done([](TztFtp& AFtp) { AFtp.DeleteFile("x"); }),
         {{"DELE x", "550 Permission denied"}},
         "",
         550},
        {"DELE takes only 250",
         done([](TztFtp& AFtp) { AFtp.DeleteFile("x"); }),
         {{"DELE x", "350 Hmm"}},
         "",
         350},
        {"MKD",
         done([](TztFtp& AFtp) { AFtp.MakeDirectory("new dir"); }),
         {{"MKD new dir", "257 \"/new dir\" created"}},
         "",
         0},
        {"MKD answered 250",
         done([](TztFtp& AFtp) { AFtp.MakeDirectory("d"); }),
         {{"MKD d", "250 Created"}},
         "",
         0},
        {"MKD refused",
         done([](TztFtp& AFtp) { AFtp.MakeDirectory("d"); }),
         {{"MKD d", "550 Exists"}},
         "",
         550},
        {"RMD",
         done([](TztFtp& AFtp) { AFtp.RemoveDirectory("d"); }),
         {{"RMD d", "250 Removed"}},
         "",
         0},
        {"RMD refused",
         done([](TztFtp& AFtp) { AFtp.RemoveDirectory("d"); }),
         {{"RMD d", "550 Not empty"}},
         "",
         550},
        {"rename",
         done([](TztFtp& AFtp) { AFtp.Rename("a b", "c d"); }),
         {{"RNFR a b", "350 Ready"}, {"RNTO c d", "250 Renamed"}},
         "",
         0},
        {"RNFR refused: no RNTO",
         done([](TztFtp& AFtp) { AFtp.Rename("a", "b"); }),
         {{"RNFR a", "550 No such file"}},
         "",
         550},
        {"RNFR answered 250 is no go-ahead",
         done([](TztFtp& AFtp) { AFtp.Rename("a", "b"); }),
         {{"RNFR a", "250 OK"}},
         "",
         250},
        {"RNTO refused",
         done([](TztFtp& AFtp) { AFtp.Rename("a", "b"); }),
         {{"RNFR a", "350 Ready"}, {"RNTO b", "553 Not allowed"}},
         "",
         553},
        {"MDTM", modified, {{"MDTM a b.txt", "213 20261225170102"}}, "20261225170102.0", 0},
        {"MDTM with a fraction",
         modified,
         {{"MDTM a b.txt", "213 19991231235959.25"}},
         "19991231235959.250",
         0},
        {"MDTM without a time",
         modified,
         {{"MDTM a b.txt", "213 yesterday"}},
         "",
         ztFtpInvalidTime},
        {"MDTM bare", modified, {{"MDTM a b.txt", "213"}}, "", ztFtpInvalidTime},
        {"MDTM refused", modified, {{"MDTM a b.txt", "550 No"}}, "", 550},
        {"MFMT unless FEAT lists it: nothing sent",
         done([](TztFtp& AFtp) { AFtp.SetModificationTime("a", 40000.0); }),
         {},
         "",
         ztFtpMfmtNotOffered},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        std::vector<std::string> commands = LoginCommands();
        for (const auto& [command, reply] : row.Dialogue) {
            peer.On(command, reply);
            commands.push_back(command);
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.Open();
        std::string result;
        EXPECT_EQ(ErrorCodeOf([&] { result = row.Run(ftp); }), row.ErrorCode);
        EXPECT_EQ(result, row.Result);
        EXPECT_TRUE(ftp.Active()) << "a refused command leaves the connection open";
        ftp.Close();
        commands.push_back("QUIT");
        ExpectDialogue(peer, commands);
    }
}

// The login asks for no OPTS UTF8 ON: it goes before the first command it can change.
TEST(ztFtp, FeatureListDecidesUtf8) {
    struct TRow {
        const char* Name;
        std::string Reply;
        std::vector<std::string> Features;
        bool Utf8;
    };
    const TRow rows[] = {
        {"UTF8", "211-Features:\r\n UTF8\r\n MDTM\r\n211 End", {"UTF8", "MDTM"}, true},
        {"lower case", "211-Features:\r\n utf8\r\n211 End", {"utf8"}, true},
        {"UTF8 ON is not UTF8", "211-Features:\r\n UTF8 ON\r\n211 End", {"UTF8 ON"}, false},
        {"a feature with END stops the list",
         "211-Features:\r\n MDTM\r\n APPEND\r\n UTF8\r\n211 End",
         {"MDTM"},
         false},
        {"no FEAT", "500 Unknown command", {}, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Reply);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.Open();
        std::vector<std::string> features;
        for (int i = 0; i < ftp.FeatureList().Count(); ++i) {
            features.push_back(ftp.FeatureList()[i]);
        }
        EXPECT_EQ(features, row.Features);
        EXPECT_EQ(ftp.Utf8Supported(), row.Utf8);
        ftp.Close();
        EXPECT_FALSE(ftp.Utf8Supported());
        EXPECT_EQ(ftp.FeatureList().Count(), 0);
        ExpectDialogue(peer, Joined(LoginCommands(), {"QUIT"}));
    }
}

// OPTS UTF8 ON goes once per login, right before the first command whose meaning it can
// change: a transfer of a file with an ASCII name and the commands without names never need
// it. Its reply reaches the reply event as its own, before the next command goes out.
TEST(ztFtp, OptsUtf8GoesBeforeTheFirstCommandItCanChange) {
    const std::string data = "payload";
    const std::string name = "caf\xC3\xA9.bin";
    const auto sending = [&](TztScriptedFtpPeer& APeer, const std::string& ACommand) {
        ScriptPassiveStart(APeer);
        APeer.Expect(ACommand)
            .AcceptData()
            .Reply("150 Here it comes")
            .SendData(data)
            .FinishData()
            .Reply("226 Done");
    };
    struct TRow {
        const char* Name;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::function<void(TztFtp&)> Run;
        std::vector<std::string> Dialogue;  // after the login
    };
    const TRow rows[] = {
        {"download of an ASCII name",
         [&](TztScriptedFtpPeer& APeer) { sending(APeer, "RETR a.bin"); },
         [](TztFtp& AFtp) {
             TztMemoryStream sink;
             AFtp.Download("a.bin", sink);
         },
         {"> PASV", "< 227", "> TYPE I", "< 200 Type set", "> RETR a.bin", "< 150 Here it comes",
          "< 226 Done"}},
        {"download of a name beyond ASCII",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("OPTS UTF8 ON", "200 UTF8 on");
             sending(APeer, "RETR " + name);
         },
         [&](TztFtp& AFtp) {
             TztMemoryStream sink;
             AFtp.Download(name, sink);
         },
         {"> OPTS UTF8 ON", "< 200 UTF8 on", "> PASV", "< 227", "> TYPE I", "< 200 Type set",
          "> RETR " + name, "< 150 Here it comes", "< 226 Done"}},
        {"commands with names, refused",
         [](TztScriptedFtpPeer& APeer) {
             APeer.On("NOOP", "200 OK")
                 .On("OPTS UTF8 ON", "504 Unknown command")
                 .On("CWD a", "250 OK")
                 .On("PWD", "257 \"/a\"");
         },
         [](TztFtp& AFtp) {
             AFtp.SendNoop();
             AFtp.ChangeDirectory("a");
             EXPECT_EQ(AFtp.QueryCurrentDirectory(), "/a");
         },
         {"> NOOP", "< 200 OK", "> OPTS UTF8 ON", "< 504 Unknown command", "> CWD a", "< 250 OK",
          "> PWD", "< 257 \"/a\""}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, "211-Features:\r\n UTF8\r\n211 End");
        row.Script(peer);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        std::vector<std::string> dialogue;
        ftp.SetOnSendCommand([&](TztObject*, const std::string& AText) {
            dialogue.push_back("> " + AText.substr(0, AText.find("\r\n")));
        });
        ftp.SetOnReceiveResponse([&](TztObject*, TztStringList& AReply) {
            const std::string line = AReply[AReply.Count() - 1];
            dialogue.push_back("< " + line.substr(0, line.rfind("227", 0) == 0 ? 3 : line.size()));
        });
        row.Run(ftp);
        EXPECT_EQ(dialogue, row.Dialogue);
        ftp.Close();
    }
}

// With FeaturesOnDemand the login sends no FEAT: it goes out once, before the set-up of the
// first operation that needs what it lists (never between PASV and the transfer's command),
// and a single transfer of an ASCII name goes without it. Without, FEAT ends the login.
TEST(ztFtp, FeaturesOnDemandAskFeatOnceBeforeTheFirstNeed) {
    const std::string features =
        "211-Features:\r\n UTF8\r\n MLST type*;size*;\r\n MFMT\r\n REST STREAM\r\n211 End";
    const std::string name = "caf\xC3\xA9.bin";
    const auto feat = [&](TztScriptedFtpPeer& APeer) {
        APeer.On("FEAT", features).On("OPTS UTF8 ON", "200 UTF8 on");
    };
    const auto download = [](TztScriptedFtpPeer& APeer, const std::string& ACommand) {
        ScriptPassiveStart(APeer);
        APeer.Expect(ACommand)
            .AcceptData()
            .Reply("150 Here it comes")
            .SendData("payload")
            .FinishData()
            .Reply("226 Done");
    };
    const auto downloading = [](const std::string& AName) {
        return [AName](TztFtp& AFtp) {
            TztMemoryStream sink;
            AFtp.Download(AName, sink);
        };
    };
    const auto setTime = [](TztScriptedFtpPeer& APeer) {
        APeer.On("MFMT 20090706000000 a.bin", "213 Modify=20090706000000; a.bin");
    };
    const TztDateTime time = 40000.0;
    const std::vector<std::string> utf8On = {"FEAT", "OPTS UTF8 ON"};
    const std::vector<std::string> retr = Joined(PassiveStart, {"RETR a.bin"});
    struct TRow {
        const char* Name;
        bool OnDemand;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::function<void(TztFtp&)> Run;
        std::vector<std::string> Commands;  // after USER and PASS
    };
    const TRow rows[] = {
        {"on: a download of an ASCII name", true,
         [&](TztScriptedFtpPeer& APeer) { download(APeer, "RETR a.bin"); }, downloading("a.bin"),
         retr},
        {"off: FEAT ends the login", false,
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("FEAT", features);
             download(APeer, "RETR a.bin");
         },
         downloading("a.bin"), Joined({"FEAT"}, retr)},
        {"on: a download of a name beyond ASCII", true,
         [&](TztScriptedFtpPeer& APeer) {
             feat(APeer);
             download(APeer, "RETR " + name);
         },
         downloading(name), Joined(utf8On, Joined(PassiveStart, {"RETR " + name}))},
        {"on: an automatic listing", true,
         [&](TztScriptedFtpPeer& APeer) {
             feat(APeer);
             ScriptPassiveListing(APeer, "MLSD", "type=file;size=2; a.bin\r\n");
         },
         [](TztFtp& AFtp) { EXPECT_EQ(AFtp.ListEntries("", lcAutomatic).size(), 1U); },
         Joined(utf8On, Joined(PassiveStart, {"MLSD"}))},
        {"on: MFMT twice", true,
         [&](TztScriptedFtpPeer& APeer) {
             feat(APeer);
             setTime(APeer);
             setTime(APeer);
         },
         [&](TztFtp& AFtp) {
             AFtp.SetModificationTime("a.bin", time);
             AFtp.SetModificationTime("a.bin", time);
         },
         Joined(utf8On, {"MFMT 20090706000000 a.bin", "MFMT 20090706000000 a.bin"})},
        {"on: a resumed upload",
         true,
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("FEAT", features);
             ScriptTransferParameters(APeer);
             APeer.On("SIZE a.bin", "213 3")
                 .On("PASV", APeer.PassiveReply())
                 .On("REST 3", "350 Restarting at 3")
                 .On("STOR a.bin", "150 Ok")
                 .AcceptData()
                 .ReceiveData()
                 .Reply("226 Done")
                 .On("SIZE a.bin", "213 7");
         },
         [](TztFtp& AFtp) {
             TztMemoryStream source;
             source.WriteBuffer("payload", 7);
             AFtp.ResumeUpload(source, "a.bin");
         },
         {"FEAT", "TYPE I", "SIZE a.bin", "PASV", "REST 3", "STOR a.bin", "SIZE a.bin"}},
        {"on: the readers of the features",
         true,
         [&](TztScriptedFtpPeer& APeer) { APeer.On("FEAT", features); },
         [](TztFtp& AFtp) {
             EXPECT_TRUE(AFtp.Utf8Supported());
             EXPECT_TRUE(AFtp.MlstSupported());
             EXPECT_EQ(AFtp.FeatureList().Count(), 4);
         },
         {"FEAT"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        peer.Reply("220 Scripted FTP ready")
            .On(std::string("USER ") + User, "331 Password required")
            .On(std::string("PASS ") + Secret, "230 Logged in");
        row.Script(peer);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetFeaturesOnDemand(row.OnDemand);
        ftp.Open();
        row.Run(ftp);
        ftp.Close();
        ExpectDialogue(peer,
                       Joined(Joined({std::string("USER ") + User, std::string("PASS ") + Secret},
                                     row.Commands),
                              {"QUIT"}));
    }
}

// A server without FEAT refuses it: the refusal is part of the dialogue that OnReceiveResponse
// shows, though the login goes on without features.
TEST(ztFtp, ARefusedFeatReachesTheReplyEvent) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer, "502 FEAT not implemented");
    peer.Start();
    std::vector<std::string> replies;
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetOnReceiveResponse(
        [&](TztObject*, TztStringList& AReply) { replies.push_back(AReply.Text()); });
    ftp.Open();
    EXPECT_EQ(ftp.LastReplyCode(), 502);
    EXPECT_EQ(replies,
              (std::vector<std::string>{"220 Scripted FTP ready\r\n", "331 Password required\r\n",
                                        "230 Logged in\r\n", "502 FEAT not implemented\r\n"}));
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), {"QUIT"}));
}

TEST(ztFtp, CommandsAreEncodedByTheFileNameChoice) {
    // "é" as UTF-8 and as ISO-8859-1 on the wire.
    const std::string utf8 = "CWD caf\xC3\xA9";
    const std::string latin1 = "CWD caf\xE9";
    struct TRow {
        const char* Name;
        TztFtpFileNameEncoding Encoding;
        bool Utf8Feature;
        std::string Expected;
        const char* OptsReply = nullptr;  // the client's OPTS UTF8 ON is answered so
    };
    // A refused OPTS UTF8 ON changes nothing: the server listed UTF8, so names go as UTF-8.
    const TRow rows[] = {
        {"auto with UTF8", feAutoDetect, true, utf8, "200 OK"},
        {"auto with UTF8, OPTS UTF8 ON refused", feAutoDetect, true, utf8, "504 Unknown command"},
        {"auto without UTF8", feAutoDetect, false, latin1},
        {"UTF-8 with UTF8", feUseUtf8, true, utf8, "200 OK"},
        {"UTF-8 with UTF8, OPTS UTF8 ON refused", feUseUtf8, true, utf8, "502 Not implemented"},
        {"CharSet with UTF8 asks for no UTF-8", feUseCharSet, true, latin1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Utf8Feature ? "211-Features:\r\n UTF8\r\n211 End" : "500 No");
        if (row.OptsReply != nullptr) {
            peer.On("OPTS UTF8 ON", row.OptsReply);
        }
        peer.On(row.Expected, "250 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetCharSet("ISO-8859-1");
        ftp.SetFileNameEncoding(row.Encoding);
        ftp.Open();
        EXPECT_EQ(ErrorCodeOf([&] { ftp.ChangeDirectory("caf\xC3\xA9"); }), 0);
        ftp.Close();
        ExpectDialogue(peer,
                       Joined(LoginCommands(row.OptsReply != nullptr), {row.Expected, "QUIT"}));
    }
}

TEST(ztFtp, EveryProxyTypeRunsItsDialogue) {
    struct TRow {
        const char* Name;
        TztFtpProxyType Type;
        std::string ProxyUser;
        std::string ProxyPassword;
        int Port;
        TDialogue Dialogue;
        bool WithHandler = false;
        int ErrorCode = 0;
    };
    const TRow rows[] = {
        {"none", ptNone, "", "", 2121, {{"USER user", "331 Pw"}, {"PASS secret", "230 In"}}},
        {"none, 232 needs no PASS", ptNone, "", "", 21, {{"USER user", "232 In"}}},
        {"user@site",
         ptUserSite,
         "puser",
         "ppass",
         2121,
         {{"USER puser", "331 Pw"},
          {"PASS ppass", "230 Proxy ok"},
          {"USER user@target.example:2121", "331 Pw"},
          {"PASS secret", "230 In"}}},
        {"user@site on port 21, no proxy login",
         ptUserSite,
         "",
         "",
         21,
         {{"USER user@target.example", "230 In"}}},
        {"site",
         ptSite,
         "puser",
         "ppass",
         2121,
         {{"USER puser", "230 Proxy ok"},
          {"SITE target.example:2121", "220 Connected"},
          {"USER user", "331 Pw"},
          {"PASS secret", "230 In"}}},
        {"open sends the own password to the proxy",
         ptOpen,
         "puser",
         "ppass",
         21,
         {{"USER puser", "331 Pw"},
          {"PASS secret", "230 Proxy ok"},
          {"OPEN target.example", "220 Connected"},
          {"USER user", "331 Pw"},
          {"PASS secret", "230 In"}}},
        {"user@proxyuser@site with both passwords",
         ptUserPass,
         "puser",
         "ppass",
         2121,
         {{"USER user@puser@target.example:2121", "331 Pw"}, {"PASS secret@ppass", "230 In"}}},
        {"user@proxyuser@site with one password",
         ptUserPass,
         "puser",
         "",
         2121,
         {{"USER user@puser@target.example:2121", "331 Pw"}, {"PASS secret", "230 In"}}},
        {"transparent with a proxy login",
         ptTransparent,
         "puser",
         "ppass",
         2121,
         {{"USER puser", "331 Pw"},
          {"PASS ppass", "230 Proxy ok"},
          {"USER user", "331 Pw"},
          {"PASS secret", "230 In"}}},
        {"transparent without",
         ptTransparent,
         "",
         "",
         2121,
         {{"USER user", "331 Pw"}, {"PASS secret", "230 In"}}},
        {"account after 230",
         ptAccount,
         "",
         "acct",
         2121,
         {{"USER user", "230 In"}, {"ACCT acct", "230 Account ok"}}},
        {"account after 332",
         ptAccount,
         "",
         "acct",
         2121,
         {{"USER user", "331 Pw"}, {"PASS secret", "332 Need account"}, {"ACCT acct", "230 In"}}},
        {"account without one",
         ptAccount,
         "",
         "",
         2121,
         {{"USER user", "331 Pw"}, {"PASS secret", "230 In"}}},
        {"custom with a handler",
         ptCustomProxy,
         "",
         "",
         2121,
         {{"USER custom@target.example", "230 In"}},
         true},
        {"custom without a handler",
         ptCustomProxy,
         "",
         "",
         2121,
         {},
         false,
         ztFtpCustomProxyRequired},
        {"refused proxy login",
         ptSite,
         "puser",
         "ppass",
         2121,
         {{"USER puser", "331 Pw"}, {"PASS ppass", "530 Denied"}},
         false,
         530},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        peer.Reply("220 Proxy ready");
        std::vector<std::string> commands;
        for (const auto& [command, reply] : row.Dialogue) {
            peer.On(command, reply);
            commands.push_back(command);
        }
        if (row.ErrorCode == 0) {
            peer.On("FEAT", "500 No");
            commands.insert(commands.end(), {"FEAT", "QUIT"});
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        if (row.Type != ptNone && row.Type != ptHttpConnect) {
            // The proxy is connected to; the target is only named in the dialogue.
            ftp.SetServer("target.example");
            ftp.SetPort(row.Port);
            ftp.ProxySettings().SetServer(peer.Host());
            ftp.ProxySettings().SetPort(peer.Port());
        }
        ftp.ProxySettings().SetProxyType(row.Type);
        ftp.ProxySettings().SetUserName(row.ProxyUser);
        ftp.ProxySettings().SetPassword(row.ProxyPassword);
        if (row.WithHandler) {
            ftp.SetOnCustomFtpProxy([&](TztObject* ASender) {
                EXPECT_EQ(ASender, &ftp);
                ftp.ExecuteFormatted("USER %s@%s", {230}, "custom", ftp.Server());
            });
        }
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Open(); }), row.ErrorCode);
        EXPECT_EQ(ftp.Active(), row.ErrorCode == 0);
        ftp.Close();
        ExpectDialogue(peer, commands);
    }
}

TEST(ztFtp, CustomProxyWithoutHandlerNamesTheEvent) {
    TztScriptedFtpPeer peer;
    peer.Reply("220 Ready");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.ProxySettings().SetProxyType(ptCustomProxy);
    try {
        ftp.Open();
        ADD_FAILURE() << "no error";
    } catch (const EztFtpError& e) {
        EXPECT_STREQ(e.what(), "The OnCustomFtpProxy event handler required");
        EXPECT_EQ(e.ErrorCode(), ztFtpCustomProxyRequired);
    }
    peer.Join();
}

TEST(ztFtp, ListingsOfEachStyleAreParsedAndReported) {
    struct TEntry {
        std::string Name;
        bool IsFolder;
        std::int64_t Size;
    };
    struct TRow {
        const char* Name;
        std::string Listing;
        std::string CharSet;
        std::string Feat;
        std::vector<TEntry> Entries;
    };
    const TRow rows[] = {
        {"MS-DOS",
         "12-31-99  11:59PM       <DIR>          docs\r\n"
         "01-02-03  10:00AM                 1234 file name.txt\r\n",
         "",
         "500 No",
         {{"docs", true, 0}, {"file name.txt", false, 1234}}},
        {"AS/400",
         "QSYS           77824 02/23/00 15:09:55 *FILE      QOpenSys\r\n"
         "OWNER           1234 31/12/99 23:59:00 *STMF      data.txt\r\n",
         "",
         "500 No",
         {{"QOpenSys", true, 77824}, {"data.txt", false, 1234}}},
        {"Unix with a total line",
         "total 8\r\n"
         "drwxr-xr-x    2 0        0            4096 Jan 05  2001 pub\r\n"
         "-rw-r--r--    1 0        0              42 Jan 05  2001 read me\r\n",
         "",
         "500 No",
         {{"", false, 0}, {"pub", true, 4096}, {"read me", false, 42}}},
        {"valid UTF-8 under auto-detection",
         "-rw-r--r--    1 0        0               5 Jan 05  2001 caf\xC3\xA9\r\n",
         "ISO-8859-1",
         "211-Features:\r\n UTF8\r\n211 End",
         {{"caf\xC3\xA9", false, 5}}},
        {"invalid UTF-8 under auto-detection falls back to CharSet",
         "-rw-r--r--    1 0        0               5 Jan 05  2001 caf\xE9\r\n",
         "ISO-8859-1",
         "211-Features:\r\n UTF8\r\n211 End",
         {{"caf\xC3\xA9", false, 5}}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        const bool utf8 = row.Feat.find("UTF8") != std::string::npos;
        ScriptLogin(peer, row.Feat);
        if (utf8) {
            peer.On("OPTS UTF8 ON", "200 OK");
        }
        ScriptPassiveListing(peer, "LIST", row.Listing);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetCharSet(row.CharSet);
        std::vector<TEntry> entries;
        std::vector<std::string> sources;
        ftp.SetOnDirectoryListing(
            [&](TztObject*, const TztFtpFileInfo& AInfo, const std::string& ASource) {
                entries.push_back({AInfo.EntryName(), AInfo.IsFolder(), AInfo.ByteCount()});
                sources.push_back(ASource);
            });
        ftp.Open();
        ftp.ReportDirectory("");
        ASSERT_EQ(entries.size(), row.Entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(sources[i]);
            EXPECT_EQ(entries[i].Name, row.Entries[i].Name);
            EXPECT_EQ(entries[i].IsFolder, row.Entries[i].IsFolder);
            EXPECT_EQ(entries[i].Size, row.Entries[i].Size);
        }
        EXPECT_FALSE(ftp.InTransfer());
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(utf8), Joined(PassiveStart, {"LIST", "QUIT"})));
    }
}

// A refused listing command: the client has connected its data connection before it reads
// the refusal, so the peer takes that connection and closes it.
void ScriptRefusedListing(TztScriptedFtpPeer& APeer, const std::string& ACommand,
                          const std::string& AReply) {
    ScriptPassiveStart(APeer);
    APeer.On(ACommand, AReply).AcceptData().CloseData();
}

// MLSD where FEAT lists MLST (or where asked for), LIST otherwise or when MLSD is unknown;
// either way one entry per object of the folder, not the folder itself, its parent or a
// "total" line, and a line that cannot be read reported as such.
TEST(ztFtp, ReportEntriesListsWithMlsdOrList) {
    const std::string mlst = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End";
    const std::string facts =
        "type=cdir;modify=20261225165409; /pub\r\n"
        "type=pdir;modify=20261225165409; /\r\n"
        "type=file;size=2;modify=20261225165409; a;b c.txt\r\n"
        "type=dir;modify=20261225165409; sub\r\n"
        "type=file;size=7;\r\n";
    const std::string lines =
        "total 8\r\n"
        "drwxr-xr-x    3 0        0            4096 Jan 05  2001 .\r\n"
        "drwxr-xr-x    3 0        0            4096 Jan 05  2001 ..\r\n"
        "-rw-r--r--    1 0        0               2 Jan 05  2001  a;b c.txt\r\n"
        "some line of no known format\r\n";
    struct TSeen {
        std::string Name;
        bool Unreadable;
        bool FromFacts;
        bool operator==(const TSeen&) const = default;
    };
    const std::vector<TSeen> fromFacts = {
        {"a;b c.txt", false, true}, {"sub", false, true}, {"", true, false}};
    const std::vector<TSeen> fromLines = {{" a;b c.txt", false, false}, {"", true, false}};
    struct TRow {
        const char* Name;
        std::string Feat;
        TztFtpListingCommand Command;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::vector<std::string> Sent;
        std::vector<TSeen> Entries;
        int ErrorCode = 0;
    };
    const auto listing = [](const std::string& ACommand, const std::string& ALines) {
        return [=](TztScriptedFtpPeer& APeer) {
            ScriptPassiveListing(APeer, ACommand, ALines);
        };
    };
    const TRow rows[] = {
        {"MLST in FEAT: MLSD", mlst, lcAutomatic, listing("MLSD", facts),
         Joined(PassiveStart, {"MLSD"}), fromFacts},
        {"no MLST in FEAT: LIST", "500 Unknown command", lcAutomatic, listing("LIST", lines),
         Joined(PassiveStart, {"LIST"}), fromLines},
        {"MLSD unknown after all: LIST", mlst, lcAutomatic,
         [&](TztScriptedFtpPeer& APeer) {
             ScriptRefusedListing(APeer, "MLSD", "500 Unknown command");
             // TYPE I is in force already: the second transfer goes straight to PASV.
             APeer.On("PASV", APeer.PassiveReply());
             APeer.On("LIST", "150 Here it comes")
                 .AcceptData()
                 .SendData(lines)
                 .CloseData()
                 .Reply("226 Transfer complete");
         },
         Joined(Joined(PassiveStart, {"MLSD"}), {"PASV", "LIST"}), fromLines},
        {"LIST asked for", mlst, lcList, listing("LIST", lines), Joined(PassiveStart, {"LIST"}),
         fromLines},
        {"MLSD asked for without MLST in FEAT", "500 Unknown command", lcMlsd,
         listing("MLSD", facts), Joined(PassiveStart, {"MLSD"}), fromFacts},
        {"MLSD asked for and unknown: the refusal",
         mlst,
         lcMlsd,
         [](TztScriptedFtpPeer& APeer) { ScriptRefusedListing(APeer, "MLSD", "502 No"); },
         Joined(PassiveStart, {"MLSD"}),
         {},
         502},
        {"a missing folder is no reason for LIST",
         mlst,
         lcAutomatic,
         [](TztScriptedFtpPeer& APeer) { ScriptRefusedListing(APeer, "MLSD", "550 No such"); },
         Joined(PassiveStart, {"MLSD"}),
         {},
         550},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Feat);
        row.Script(peer);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        std::vector<TSeen> seen;
        ftp.SetOnDirectoryListing(
            [&](TztObject*, const TztFtpFileInfo& AInfo, const std::string& ASource) {
                seen.push_back({AInfo.EntryName(), AInfo.Unreadable(), !AInfo.Facts().empty()});
                EXPECT_FALSE(ASource.empty());
            });
        ftp.Open();
        EXPECT_EQ(ftp.MlstSupported(), row.Feat == mlst);
        EXPECT_EQ(ErrorCodeOf([&] { ftp.ReportEntries("", row.Command); }), row.ErrorCode);
        EXPECT_EQ(seen, row.Entries);
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(row.Sent, {"QUIT"})));
    }
}

// MLST answers on the control connection; its facts line begins with a blank.
TEST(ztFtp, QueryEntryReadsTheFactsLineOfMlst) {
    struct TRow {
        const char* Name;
        std::string Path;
        std::string Command;
        std::string Reply;
        std::string EntryName;
        std::int64_t ByteCount;
        bool Unreadable;
        int ErrorCode = 0;
    };
    const TRow rows[] = {
        {"proftpd's reply", "cases/link to file", "MLST cases/link to file",
         "250-Start of list for cases/link to file\r\n"
         " modify=20261225165409;perm=adfrw;size=22;type=file;unique=FE00UA72567;"
         "UNIX.mode=0777; /cases/link to file\r\n"
         "250 End of list",
         "/cases/link to file", 22, false},
        {"the current folder", " ", "MLST",
         "250-Begin\r\n type=cdir;sizd=4096;modify=20261225165410; /\r\n250 End.", "/", 0, false},
        {"a reply without facts line", "x", "MLST x", "250 Nothing here", "", 0, true},
        {"refused", "missing", "MLST missing", "550 No such file", "stale", 0, false, 550},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        peer.On(row.Command, row.Reply);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.Open();
        TztFtpFileInfo entry;
        entry.SetEntryName("stale");
        EXPECT_EQ(ErrorCodeOf([&] { ftp.QueryEntry(row.Path, entry); }), row.ErrorCode);
        EXPECT_EQ(entry.EntryName(), row.EntryName);
        EXPECT_EQ(entry.ByteCount(), row.ByteCount);
        EXPECT_EQ(entry.Unreadable(), row.Unreadable);
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), {row.Command, "QUIT"}));
    }
}

TEST(ztFtp, ListDirectorySendsTheTrimmedPathAndReplacesTheLines) {
    struct TRow {
        const char* Name;
        std::string Path;
        bool Details;
        std::string Command;
    };
    const TRow rows[] = {
        {"detailed with blanks", "  /pub  ", true, "LIST /pub"},
        {"detailed without a path", "", true, "LIST"},
        {"names only", "/pub", false, "NLST /pub"},
        {"names only, blank path", "   ", false, "NLST"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        // Lines end at LF or CR LF; a lone CR stays inside its line, as in a name.
        ScriptPassiveListing(peer, row.Command, "a\r\nb c\nd\re\r\n");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        TztStringList list;
        list.Add("old line");
        ftp.ListDirectory(list, row.Path, row.Details);
        ASSERT_EQ(list.Count(), 3);
        EXPECT_EQ(list[0], "a");
        EXPECT_EQ(list[1], "b c");
        EXPECT_EQ(list[2], "d\re");
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(PassiveStart, {row.Command, "QUIT"})));
    }
}

TEST(ztFtp, PassiveAddressIsTakenFromTheReply) {
    struct TRow {
        const char* Name;
        std::function<std::string(const TztScriptedFtpPeer&)> Reply;
    };
    const TRow rows[] = {
        {"in parentheses",
         [](const TztScriptedFtpPeer& APeer) {
             return APeer.PassiveReply();
         }},
        {"without parentheses",
         [](const TztScriptedFtpPeer& APeer) {
             return "227 Entering Passive Mode " + APeer.PassiveNumbers();
         }},
        {"multi-line",
         [](const TztScriptedFtpPeer& APeer) {
             return "227-Passive\r\n227 Entering Passive Mode (" + APeer.PassiveNumbers() + ").";
         }},
        // The server names a private address; its own name resolves to a reachable one.
        {"private address of a public server",
         [](const TztScriptedFtpPeer& APeer) {
             const int port = APeer.PassivePort();
             return "227 Entering Passive Mode (10,0,0,5," + std::to_string(port / 256) + "," +
                    std::to_string(port % 256) + ")";
         }},
    };
    const std::string payload = RandomBytes(20000, 7);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        peer.On("PASV", row.Reply(peer));
        ScriptTransferParameters(peer);
        peer.On("RETR f.bin", "150 Opening")
            .AcceptData()
            .SendData(payload)
            .CloseData()
            .Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        TztMemoryStream destination;
        ftp.Download("f.bin", destination);
        EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 7";
        EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(payload.size()));
        EXPECT_FALSE(ftp.TransferAborted());
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(PassiveStart, {"RETR f.bin", "QUIT"})));
    }
}

TEST(ztFtp, DownloadResumesAtTheStreamPositionAndReportsProgressFromThere) {
    const std::string earlier(1000, 'x');
    const std::string rest = RandomBytes(50000, 11);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("TYPE I", "200 OK").On("SIZE part.bin", "213 51000");
    peer.On("PASV", peer.PassiveReply());
    peer.On("REST 1000", "350 Restarting at 1000")
        .On("RETR part.bin", "150 Opening")
        .AcceptData()
        .SendData(rest)
        .CloseData()
        .Reply("226 Done");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    ftp.SetOnProgress([&](TztObject* ASender, std::int64_t ABytes, std::int64_t ATotal) {
        EXPECT_EQ(ASender, &ftp);
        progress.emplace_back(ABytes, ATotal);
    });
    ftp.Open();
    TztMemoryStream destination;
    destination.WriteBuffer(earlier.data(), static_cast<std::int64_t>(earlier.size()));
    ftp.Download("part.bin", destination);
    EXPECT_TRUE(SameBytes(destination.AsText(), earlier + rest)) << "seed 11";
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 1000);
    EXPECT_EQ(progress.back().first, 51000);
    for (const auto& [bytes, total] : progress) {
        EXPECT_EQ(total, 51000);
    }
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), {"TYPE I", "SIZE part.bin", "PASV", "REST 1000",
                                                  "RETR part.bin", "QUIT"}));
}

TEST(ztFtp, DownloadWithoutProgressAsksNoSizeAndSendsOnlyChangedParameters) {
    const std::string payload = RandomBytes(3000, 5);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("MODE Z", "200 OK")
        .On("STRU R", "200 OK")
        .On("PASV", peer.PassiveReply())
        .On("RETR a.txt", "150 Opening")
        .AcceptData()
        .SendData(payload)
        .CloseData()
        .Reply("226 Done");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.SetTransferMode(tmDeflate);
    ftp.SetTransferStructure(tsRecord);
    ftp.SetTransferType(ttAscii);  // the server's own after login: not sent
    ftp.Open();
    TztMemoryStream destination;
    ftp.Download("a.txt", destination);
    EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 5";
    ftp.Close();
    ExpectDialogue(peer,
                   Joined(LoginCommands(), {"MODE Z", "STRU R", "PASV", "RETR a.txt", "QUIT"}));
}

// The peer reads the MDTM and the command after it before it answers either: a client that
// waited for the 213 would wait until its time-out and fail.
TEST(ztFtp, AModificationTimeAskedAheadSharesTheRoundTripOfTheNextCommand) {
    const std::string first = RandomBytes(3000, 21);
    const std::string second = RandomBytes(100, 22);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    // The first transfer's TYPE I goes after its PASV, while its data connection connects.
    ScriptTreeDownload(
        peer, "a.txt", first, "213 20261225170102", [] {}, true);
    ScriptTreeDownload(peer, "b.txt", second, "550 No time");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    const auto fetch = [&](const std::string& AName, const std::string& AContent) {
        TztMemoryStream destination;
        ftp.AskModificationTime(AName);
        ftp.Download(AName, destination);
        EXPECT_TRUE(SameBytes(destination.AsText(), AContent)) << AName << ", seeds 21 and 22";
        const std::optional<TztFtpTimeReply> reply = ftp.AskedModificationTime();
        EXPECT_TRUE(reply.has_value()) << AName;
        return reply.value_or(TztFtpTimeReply{});
    };
    const TztFtpTimeReply time = fetch("a.txt", first);
    EXPECT_EQ(time.Code, 213);
    ASSERT_TRUE(time.Time.has_value());
    EXPECT_EQ(FormatFtpTime(*time.Time), "20261225170102");
    EXPECT_FALSE(ftp.AskedModificationTime().has_value()) << "a reply is given once";
    const TztFtpTimeReply refused = fetch("b.txt", second);
    EXPECT_EQ(refused.Code, 550);
    EXPECT_EQ(refused.Text, "No time");
    EXPECT_FALSE(refused.Time.has_value());
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), {"MDTM a.txt", "PASV", "TYPE I", "RETR a.txt",
                                                  "MDTM b.txt", "PASV", "RETR b.txt", "QUIT"}));
}

// With no command after it, the reply is read when it is asked for; a 225 left over from an
// earlier ABOR comes before it.
TEST(ztFtp, AModificationTimeAskedAheadIsReadWhenNoCommandFollows) {
    struct TRow {
        const char* Name;
        std::string Replies;
        int Code;
        std::string Text;
        std::optional<std::string> Time;
    };
    const TRow rows[] = {
        {"a time", "213 20260102030405", 213, "20260102030405", "20260102030405"},
        {"no valid time", "213 soon", 213, "soon", std::nullopt},
        {"a refusal", "550 No such file", 550, "No such file", std::nullopt},
        {"after an ABOR's 225", "225 Aborted\r\n213 20260102030405", 213, "20260102030405",
         "20260102030405"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        peer.On("MDTM a.txt", row.Replies);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.Open();
        ftp.AskModificationTime("a.txt");
        const std::optional<TztFtpTimeReply> reply = ftp.AskedModificationTime();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Code, row.Code);
        EXPECT_EQ(reply->Text, row.Text);
        EXPECT_EQ(reply->Time ? std::optional(FormatFtpTime(*reply->Time)) : std::nullopt,
                  row.Time);
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), {"MDTM a.txt", "QUIT"}));
    }
}

TEST(ztFtp, TransferRepliesAndDataInAnyOrderLeaveTheConnectionUsable) {
    const TztRefusingPort refusing;
    struct TRow {
        const char* Name;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::vector<std::string> Commands;
        int ErrorCode;
        std::string Data;
        int NoopCode = 0;
        TztFtpTransferType Type = ttBinary;
    };
    const TRow rows[] = {
        {"PASV refused",
         [](TztScriptedFtpPeer& APeer) { APeer.On("PASV", "500 No passive"); },
         {"PASV"},
         500,
         ""},
        {"RETR refused",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("RETR f", "550 No such file");
         },
         Joined(PassiveStart, {"RETR f"}), 550, ""},
        {"data and its end before the 150",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.Expect("RETR f").AcceptData().SendData("small").CloseData().Pause();
             APeer.Reply("150 Opening").Reply("226 Done");
         },
         Joined(PassiveStart, {"RETR f"}), 0, "small"},
        {"150 and 226 in one read",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.Expect("RETR f").AcceptData().SendData("abc").CloseData();
             APeer.Send("150 Opening\r\n226 Done\r\n");
         },
         Joined(PassiveStart, {"RETR f"}), 0, "abc"},
        // A failed transfer, and no second reply follows: waiting for one would last the
        // time-out.
        {"final 450 fails",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("RETR f", "150 Opening").AcceptData().SendData("abc").FinishData();
             APeer.Reply("450 Transfer failed");
         },
         Joined(PassiveStart, {"RETR f"}), 450, "abc"},
        {"final 451 fails",
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("RETR f", "150 Opening").AcceptData().CloseData();
             APeer.Reply("451 Local error");
         },
         Joined(PassiveStart, {"RETR f"}), 451, ""},
        // The failed connect ends the transfer at once. While TYPE is answered it comes before
        // the transfer command, and TYPE's reply is read before the next command.
        {"connect refused while TYPE is answered",
         [&](TztScriptedFtpPeer& APeer) {
             const int port = refusing.Port();
             APeer.On("PASV", "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) +
                                  "," + std::to_string(port % 256) + ")");
             APeer.Expect("TYPE I").Pause().Reply("200 Type set");
         },
         PassiveStart, winsock::WSAECONNREFUSED, "", 0},
        // After the transfer command ABOR stops the server's side of it, and the server's 425
        // and its answer to ABOR are read before the next command (ASCII: no TYPE).
        {"connect refused, 425",
         [&](TztScriptedFtpPeer& APeer) {
             const int port = refusing.Port();
             APeer.On("PASV", "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) +
                                  "," + std::to_string(port % 256) + ")");
             APeer.On("RETR f", "425 Cannot open data connection");
             APeer.On("ABOR", "225 No transfer to ABOR");
         },
         {"PASV", "RETR f", "ABOR"},
         winsock::WSAECONNREFUSED,
         "",
         0,
         ttAscii},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        row.Script(peer);
        peer.On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetTransferType(row.Type);
        ftp.Open();
        TztMemoryStream destination;
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), row.ErrorCode);
        EXPECT_EQ(destination.AsText(), row.Data);
        EXPECT_FALSE(ftp.InTransfer());
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), row.NoopCode);
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(row.Commands, {"NOOP", "QUIT"})));
    }
}

TEST(ztFtp, KeepAliveWaitsWhileACommandOrTransferRuns) {
    struct TProbe : TztFtp {
        void Tick() { DoKeepAlive(); }
    } ftp;
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("NOOP", "200 OK");
    ScriptPassiveListing(peer, "LIST", "a\r\n");
    peer.Start();
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    ftp.Tick();
    int ticks = 0;
    ftp.SetOnProgress([&](TztObject*, std::int64_t, std::int64_t) {
        ++ticks;
        ftp.Tick();
    });
    ftp.SetOnReceiveResponse([&](TztObject*, TztStringList&) {
        ++ticks;
        ftp.Tick();
    });
    TztStringList list;
    ftp.ListDirectory(list, "", true);
    EXPECT_GT(ticks, 0);
    ftp.SetOnReceiveResponse({});
    ftp.Close();
    ExpectDialogue(
        peer, Joined(LoginCommands(), Joined({"NOOP"}, Joined(PassiveStart, {"LIST", "QUIT"}))));
}

// The data goes out without waiting for the 150 reply, which cost a round trip: a server that
// reads the whole file before it answers still gets it.
TEST(ztFtp, UploadSendsTheWholeStreamFromItsStart) {
    const std::string payload = RandomBytes(70000, 3);
    struct TRow {
        const char* Name;
        std::int64_t Position;
        bool ReplyAfterData = false;  // the server reads the file before its 150
    };
    const TRow rows[] = {{"at the end", static_cast<std::int64_t>(payload.size())},
                         {"in the middle", 123},
                         {"at the start", 0},
                         {"150 after the data", 0, true}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        ScriptPassiveStart(peer);
        peer.Expect("STOR up load.bin");
        if (row.ReplyAfterData) {
            peer.AcceptData().ReceiveData().Reply("150 Ok to send");
        } else {
            peer.Reply("150 Ok to send").AcceptData().ReceiveData();
        }
        peer.Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        std::int64_t lastTotal = 0;
        ftp.SetOnProgress(
            [&](TztObject*, std::int64_t, std::int64_t ATotal) { lastTotal = ATotal; });
        ftp.Open();
        TztMemoryStream source;
        source.WriteBuffer(payload.data(), static_cast<std::int64_t>(payload.size()));
        source.SetPosition(row.Position);
        ftp.Upload(source, "up load.bin");
        EXPECT_EQ(lastTotal, static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(payload.size()));
        ftp.Close();
        ExpectDialogue(peer,
                       Joined(LoginCommands(), Joined(PassiveStart, {"STOR up load.bin", "QUIT"})));
        EXPECT_TRUE(SameBytes(peer.DataReceived(), payload)) << "seed 3";
    }
}

// The data went out before the server refused the file: the refusal is the upload's error,
// however the server treats the data connection, and no ABOR follows a final reply.
TEST(ztFtp, AnUploadRefusedAfterItsDataFailsWithTheRefusal) {
    struct TRow {
        const char* Name;
        std::int64_t Size;
        std::function<void(TztScriptedFtpPeer&)> Data;
    };
    const TRow rows[] = {
        {"small, data connection left alone", 1000,
         [](TztScriptedFtpPeer&) {
         }},
        {"larger than the buffers, data connection left alone", 8 << 20,
         [](TztScriptedFtpPeer&) {
         }},
        {"larger than the buffers, data connection closed unread", 8 << 20,
         [](TztScriptedFtpPeer& APeer) {
             APeer.AcceptData().CloseData();
         }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        ScriptPassiveStart(peer);
        peer.Expect("STOR a.bin");
        row.Data(peer);
        peer.Reply("553 Could not create file.");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        const std::string payload = RandomBytes(static_cast<std::size_t>(row.Size), 7);
        TztMemoryStream source;
        source.WriteBuffer(payload.data(), row.Size);
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Upload(source, "a.bin"); }), 553);
        EXPECT_TRUE(ftp.Active());
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(PassiveStart, {"STOR a.bin", "QUIT"})));
    }
}

// A socket bound to APort on 127.0.0.1 and listening while the object lives.
class THeldPort {
public:
    explicit THeldPort(int APort) : FDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(APort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Held = ::bind(FDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(FDescriptor, 1) == 0;
    }
    ~THeldPort() { ::close(FDescriptor); }
    THeldPort(const THeldPort&) = delete;
    THeldPort& operator=(const THeldPort&) = delete;

    bool Held = false;

private:
    int FDescriptor;
};

// Resumed uploads where the real servers of the fixtures do not go: one without REST STREAM,
// one that lists it and refuses REST before STOR, and replies that cannot be trusted.
TEST(ztFtp, ResumedUploadChoosesItsCommandAndChecksTheSize) {
    const std::string payload = RandomBytes(70000, 4);
    const std::string restStream = "211-Features:\r\n REST STREAM\r\n SIZE\r\n211 End";
    // The first SIZE of a session switches to TYPE I; the server keeps it from then on.
    const auto firstSizeIs = [](const std::string& AReply) {
        return [AReply](TztScriptedFtpPeer& APeer) {
            APeer.On("TYPE I", "200 OK").On("SIZE up.bin", AReply);
        };
    };
    const auto sizeIs = [](const std::string& AReply) {
        return [AReply](TztScriptedFtpPeer& APeer) {
            APeer.On("SIZE up.bin", AReply);
        };
    };
    const auto store = [](const std::string& ACommand) {
        return [ACommand](TztScriptedFtpPeer& APeer) {
            APeer.On("PASV", APeer.PassiveReply())
                .On(ACommand, "150 Ok to send")
                .AcceptData()
                .ReceiveData()
                .Reply("226 Done");
        };
    };
    const auto restart = [](TztScriptedFtpPeer& APeer) {
        APeer.On("REST 1000", "350 Restarting at 1000");
    };
    // The client connects before it reads the refusal; that connection is taken and closed.
    const auto refuseStore = [](TztScriptedFtpPeer& APeer) {
        APeer.On("PASV", APeer.PassiveReply())
            .On("REST 1000", "350 Restarting at 1000")
            .On("STOR up.bin", "451 up.bin: Append/Restart not permitted")
            .AcceptData()
            .CloseData();
    };
    const std::vector<std::string> firstSize = {"TYPE I", "SIZE up.bin"};
    const std::vector<std::string> size = {"SIZE up.bin"};
    const std::vector<std::string> start = Joined(firstSize, {"PASV"});
    using TScript = std::function<void(TztScriptedFtpPeer&)>;
    struct TRow {
        const char* Name;
        std::string Feat;
        std::vector<TScript> Script;
        std::vector<std::string> Commands;
        std::optional<std::size_t> SentFrom;  // where the bytes received begin; none: nothing
        int ErrorCode;
    };
    const TRow rows[] = {
        {"APPE without REST STREAM",
         "500 Unknown command",
         {firstSizeIs("213 1000"), store("APPE up.bin"), sizeIs("213 70000")},
         Joined(start, Joined({"APPE up.bin"}, size)),
         1000,
         0},
        {"REST and STOR with REST STREAM",
         restStream,
         {firstSizeIs("213 1000"),
          [&](TztScriptedFtpPeer& APeer) {
              APeer.On("PASV", APeer.PassiveReply());
              restart(APeer);
              APeer.On("STOR up.bin", "150 Ok").AcceptData().ReceiveData().Reply("226 Done");
          },
          sizeIs("213 70000")},
         Joined(start, Joined({"REST 1000", "STOR up.bin"}, size)),
         1000,
         0},
        {"REST before STOR refused: APPE from the size as it is now",
         restStream,
         {firstSizeIs("213 1000"), refuseStore, sizeIs("213 1200"), store("APPE up.bin"),
          sizeIs("213 70000")},
         Joined(Joined(start, {"REST 1000", "STOR up.bin"}),
                Joined(size, Joined({"PASV", "APPE up.bin"}, size))),
         1200,
         0},
        {"a missing remote file is stored whole",
         "500 Unknown command",
         {firstSizeIs("550 No such file"), store("STOR up.bin"), sizeIs("213 70000")},
         Joined(start, Joined({"STOR up.bin"}, size)),
         0,
         0},
        {"a remote file as large as the local one is left alone",
         restStream,
         {firstSizeIs("213 70000"), sizeIs("213 70000")},
         Joined(firstSize, size),
         std::nullopt,
         0},
        {"the size afterwards differs",
         "500 Unknown command",
         {firstSizeIs("213 1000"), store("APPE up.bin"), sizeIs("213 69999")},
         Joined(start, Joined({"APPE up.bin"}, size)),
         1000,
         ztFtpUploadSizeMismatch},
        {"a remote file larger than the local one",
         restStream,
         {firstSizeIs("213 70001")},
         firstSize,
         std::nullopt,
         ztFtpRemoteFileLarger},
        {"SIZE without a number",
         restStream,
         {firstSizeIs("213 unknown")},
         firstSize,
         std::nullopt,
         ztFtpNoFileSize},
        {"SIZE refused otherwise",
         restStream,
         {firstSizeIs("502 No SIZE")},
         firstSize,
         std::nullopt,
         502},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Feat);
        for (const TScript& step : row.Script) {
            step(peer);
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        TztMemoryStream source;
        source.WriteBuffer(payload.data(), static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(ErrorCodeOf([&] { ftp.ResumeUpload(source, "up.bin"); }), row.ErrorCode);
        EXPECT_TRUE(ftp.Active());
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(row.Commands, {"QUIT"})));
        EXPECT_TRUE(SameBytes(peer.DataReceived(),
                              row.SentFrom ? payload.substr(*row.SentFrom) : std::string()))
            << "seed 4";
    }
}

// Over IPv4 with ExtendedDataCommands: EPSV or EPRT first; a server that answers 500 or 502
// gets PASV or PORT then and for the rest of the session, and EPSV again after a new login.
TEST(ztFtp, ExtendedDataCommandsFallBackForTheSession) {
    const std::string listing = "-rw-r--r--    1 0        0               5 Jan 05  2001 a\r\n";
    struct TRow {
        const char* Name;
        bool Passive;
        std::string Refusal;
    };
    const TRow rows[] = {
        {"EPSV answered 500", true, "500 Unknown command"},
        {"EPSV answered 502", true, "502 Not implemented"},
        {"EPRT answered 500", false, "500 Unknown command"},
        {"EPRT answered 502", false, "502 Not implemented"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string extended = row.Passive ? "EPSV" : "EPRT |1|127.0.0.1|*";
        const std::string classic = row.Passive ? "PASV" : "PORT 127,0,0,1,*";
        TztScriptedFtpPeer peer;
        // The first transfer of the session switches to TYPE I (in passive mode while the data
        // connection connects) and tries the extended command.
        const auto listingOver = [&](const std::string& ACommand, const std::string& AReply) {
            if (!ACommand.empty()) {
                if (!row.Passive) {
                    ScriptTransferParameters(peer);
                }
                peer.On(ACommand, AReply);
            }
            peer.On(classic, row.Passive ? peer.PassiveReply() : "200 PORT ok");
            if (!ACommand.empty() && row.Passive) {
                ScriptTransferParameters(peer);
            }
            peer.On("LIST", "150 Here it comes");
            if (row.Passive) {
                peer.AcceptData();
            } else {
                peer.ConnectData();
            }
            peer.SendData(listing).CloseData().Reply("226 Done");
        };
        ScriptLogin(peer);
        listingOver(extended, row.Refusal);
        listingOver("", "");  // remembered: the old command at once
        peer.On("QUIT", "221 Bye");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(row.Passive);
        ftp.SetExtendedDataCommands(true);
        ftp.Open();
        for (int round = 0; round < 2; ++round) {
            TztStringList list;
            ftp.ListDirectory(list, "", true);
            EXPECT_EQ(list.Text(), listing);
        }
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});

        // A new session asks again.
        TztScriptedFtpPeer next;
        ScriptLogin(next);
        if (!row.Passive) {
            ScriptTransferParameters(next);
        }
        next.On(extended, "500 Still unknown");
        next.Start();
        Aim(ftp, next);
        ftp.Open();
        TztStringList list;
        // Past its script the peer answers 502: here to the PASV or PORT of the fallback.
        EXPECT_EQ(ErrorCodeOf([&] { ftp.ListDirectory(list, "", true); }), 502);
        ftp.Close();
        next.Join();
        EXPECT_EQ(next.Problems(), std::vector<std::string>{});
    }
}

TEST(ztFtp, ExtendedPassiveGoesToTheControlPeerWithTheRepliesPort) {
    const std::string listing = "-rw-r--r--    1 0        0               5 Jan 05  2001 a\r\n";
    for (const bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "a port" : "a port above 65535");
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        if (valid) {
            peer.On("EPSV", "229 Entering Extended Passive Mode (|||" +
                                std::to_string(peer.PassivePort()) + "|)");
            ScriptTransferParameters(peer);
            peer.On("LIST", "150 Here it comes")
                .AcceptData()
                .SendData(listing)
                .CloseData()
                .Reply("226 Done");
        } else {
            peer.On("EPSV", "229 Entering Extended Passive Mode (|||70000|)");
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetExtendedDataCommands(true);
        ftp.Open();
        TztStringList list;
        if (valid) {
            ftp.ListDirectory(list, "", true);
            EXPECT_EQ(list.Text(), listing);
        } else {
            EXPECT_EQ(ErrorCodeOf([&] { ftp.ListDirectory(list, "", true); }), ztInvalidPort);
        }
        ftp.Close();
        ExpectDialogue(peer,
                       Joined(LoginCommands(),
                              valid ? Joined(Joined({"EPSV"}, TransferParameters), {"LIST", "QUIT"})
                                    : std::vector<std::string>{"EPSV", "QUIT"}));
    }
}

TEST(ztFtp, ActiveModeAnnouncesItsPortAndAcceptsTheServer) {
    // Ports that were all free a moment ago for a plain bind, as the component binds them; the
    // first one is held here, so the range's search has to pass over a port in use.
    const TztLoopbackPorts range = FreeLoopbackPortRange(4, pbPlain);
    const THeldPort held(range.First);
    ASSERT_TRUE(held.Held);
    const int rangeBegin = range.First;
    struct TRow {
        const char* Name;
        std::string DataHost;
        int Begin;
        int End;
        bool InRange;
    };
    const TRow rows[] = {
        {"the system's port", "", 0, 0, false},
        {"a range and a DataHost name", "localhost", rangeBegin, rangeBegin + 3, true},
        {"a range without its start is ignored", "127.0.0.1", 0, 5000, false},
    };
    const std::string listing = "-rw-r--r--    1 0        0               5 Jan 05  2001 a\r\n";
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        ScriptTransferParameters(peer);
        peer.On("PORT *", "200 PORT ok")
            .On("LIST", "150 Here it comes")
            .ConnectData()
            .SendData(listing)
            .CloseData()
            .Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetDataHost(row.DataHost);
        ftp.SetDataPortBegin(row.Begin);
        ftp.SetDataPortEnd(row.End);
        ftp.Open();
        TztStringList list;
        ftp.ListDirectory(list, "", true);
        EXPECT_EQ(list.Text(), "-rw-r--r--    1 0        0               5 Jan 05  2001 a\r\n");
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        EXPECT_EQ(peer.PortHost(), "127.0.0.1");
        if (row.InRange) {
            EXPECT_GT(peer.PortPort(), row.Begin);
            EXPECT_LE(peer.PortPort(), row.End);
        } else {
            EXPECT_GT(peer.PortPort(), 0);
        }
    }
}

TEST(ztFtp, AbortFromInsideAThrottledDownloadKeepsWhatCame) {
    struct TRow {
        const char* Name;
        bool ByMessage;
        bool Protected;
    };
    const TRow rows[] = {{"from the progress event", false, false},
                         {"from a posted message", true, false},
                         {"from the progress event, TLS", false, true},
                         {"from a posted message, TLS", true, true}};
    const std::string payload = RandomBytes(4 << 20, 17);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        std::vector<std::string> commands;
        const auto on = [&](const std::string& ACommand, const std::string& AReply) {
            peer.On(ACommand, AReply);
            commands.push_back(ACommand);
        };
        peer.Reply("220 Ready");
        if (row.Protected) {
            on("AUTH TLS", "234 Proceed");
            peer.StartTls();
        }
        on("USER user", "331 Pw");
        on("PASS secret", "230 In");
        on("FEAT", "500 No");
        on("TYPE I", "200 OK");
        on("SIZE big.bin", "500 Unknown command");
        if (row.Protected) {
            on("PBSZ 0", "200 OK");
            on("PROT P", "200 OK");
        }
        on("PASV", peer.PassiveReply());
        on("RETR big.bin", "150 Opening");
        peer.AcceptData();
        if (row.Protected) {
            peer.ProtectData();
        }
        // The peer's sending ends when the client drops the connection; then it answers ABOR
        // as servers do after a broken transfer.
        peer.SendData(payload)
            .CloseData()
            .Expect("ABOR")
            .Reply("426 Connection closed; transfer aborted")
            .Reply("226 Abort successful")
            .On("NOOP", "200 OK");
        commands.insert(commands.end(), {"ABOR", "NOOP", "QUIT"});
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        if (row.Protected) {
            ftp.SetUseTLS(ctExplicit);
            ftp.SetOnVerifyServer([](TztObject*, TztCertificate*, const std::string&, int,
                                     bool& AVerified) { AVerified = true; });
        }
        ftp.SetBatchSize(8192);
        ftp.SetBitsPerSec(8192 * 8 * 100);  // a pause after each batch
        bool aborted = false;
        const TztWindowHandle window = AllocateMessageWindow([&](const TztMessage& AMessage) {
            if (AMessage.Message == WM_USER) {
                ftp.AbortTransfer();
            }
        });
        ftp.SetOnProgress([&](TztObject*, std::int64_t, std::int64_t) {
            if (aborted) {
                return;
            }
            aborted = true;
            if (row.ByMessage) {
                winapi::PostMessage(window, WM_USER, 0, 0);
            } else {
                ftp.AbortTransfer();
            }
        });
        ftp.Open();
        TztMemoryStream destination;
        // Without SIZE support the total is 0.
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("big.bin", destination); }), 0);
        ReleaseMessageWindow(window);
        EXPECT_TRUE(aborted);
        EXPECT_FALSE(ftp.InTransfer());
        const std::string received(destination.AsText());
        EXPECT_GT(received.size(), 0U);
        EXPECT_LT(received.size(), payload.size());
        EXPECT_TRUE(SameBytes(received, std::string_view(payload).substr(0, received.size())))
            << "seed 17";
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "both replies were consumed";
        ftp.Close();
        ExpectDialogue(peer, commands);
    }
}

TEST(ztFtp, ProxyTunnelsTheControlAndPassiveDataOverOwnConnections) {
    const std::string payload = RandomBytes(10000, 23);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    // Through a tunnel TYPE goes before PASV: the tunnel needs the transfer command first.
    ScriptTransferParameters(peer);
    peer.On("PASV", peer.PassiveReply());
    peer.On("RETR f", "150 Opening").AcceptData().SendData(payload).CloseData().Reply("226 Done");
    peer.Start();
    TDirectTunnel tunnel;
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetProxy(&tunnel);
    ftp.Open();
    TztMemoryStream destination;
    // Active data connections cannot go through a tunnel: refused before anything is sent.
    EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), ztFtpPassiveModeRequired);
    ftp.SetPassiveMode(true);
    ftp.Download("f", destination);
    EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 23";
    EXPECT_FALSE(tunnel.GetConnection().Active()) << "the proxy's own connection stays unused";
    ftp.Close();
    ExpectDialogue(peer,
                   Joined(LoginCommands(), Joined(TransferParameters, {"PASV", "RETR f", "QUIT"})));
    const std::vector<std::pair<std::string, int>> targets = {{"127.0.0.1", peer.Port()},
                                                              {"127.0.0.1", peer.PassivePort()}};
    EXPECT_EQ(tunnel.Targets, targets);
}

TEST(ztFtp, SocksFirewallCarriesTheControlAndPassiveData) {
    TztMicrosocksServer firewall("fwuser", "fwpass");
    struct TRow {
        const char* Name;
        TztFtpProxyType Type;
        std::string Server;
        std::string User;  // sent with USER
    };
    // The PASV reply names another host, where nothing listens: the firewall is asked for the
    // control connection's target instead, the FTP proxy when there is one (the target
    // server's name, which does not resolve, is only named in its dialogue).
    const TRow rows[] = {
        {"the server", ptNone, "127.0.0.1", User},
        {"an FTP proxy", ptUserSite, "target.invalid", std::string(User) + "@target.invalid"},
    };
    const std::string payload = RandomBytes(30000, 29);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        peer.Reply("220 Ready")
            .On("USER " + row.User, "331 Pw")
            .On(std::string("PASS ") + Secret, "230 In")
            .On("FEAT", "500 No");
        ScriptTransferParameters(peer);
        const int port = peer.PassivePort();
        peer.On("PASV", "227 Entering Passive Mode (127,0,0,2," + std::to_string(port / 256) + "," +
                            std::to_string(port % 256) + ")");
        peer.On("RETR f", "150 Opening")
            .AcceptData()
            .SendData(payload)
            .CloseData()
            .Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        if (row.Type != ptNone) {
            ftp.SetServer(row.Server);
            ftp.SetPort(21);
            ftp.ProxySettings().SetProxyType(row.Type);
            ftp.ProxySettings().SetServer(peer.Host());
            ftp.ProxySettings().SetPort(peer.Port());
        }
        ftp.SetPassiveMode(true);
        ftp.FirewallSettings().SetFirewallType(ftSocks5);
        ftp.FirewallSettings().SetServer("127.0.0.1");
        ftp.FirewallSettings().SetPort(firewall.Port());
        ftp.FirewallSettings().SetUserName("fwuser");
        ftp.FirewallSettings().SetPassword("fwpass");
        ftp.Open();
        EXPECT_EQ(ftp.GetConnection().RemotePort(), firewall.Port());
        TztMemoryStream destination;
        ftp.Download("f", destination);
        EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 29";
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

// 64 KiB at 8 kbit/s would take 65 s; a rate raised from the first progress report reaches the
// running download within one pause (1024 bytes: 1 s).
TEST(ztFtp, ARunningDownloadMovesAtARateSetDuringIt) {
    const std::string payload = RandomBytes(64 * 1024, 37);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("TYPE I", "200 OK").On("SIZE f", "213 65536").On("PASV", peer.PassiveReply());
    peer.On("RETR f", "150 Opening").AcceptData().SendData(payload).CloseData().Reply("226 Done");
    peer.Start();
    TztFtp ftp;  // closed before the peer goes
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.SetBatchSize(1024);
    ftp.Open();
    ftp.SetBitsPerSec(8000);
    ftp.SetOnProgress([&](TztObject*, std::int64_t ABytes, std::int64_t) {
        if (ABytes > 0) {
            ftp.SetBitsPerSec(100000000);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    TztMemoryStream destination;
    ftp.Download("f", destination);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the download kept its first rate";
    EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 37";
}

TEST(ztFtp, DataConnectionTakesTheSettingsOfItsStartAndFollowsTheRate) {
    struct TProbe : TztFtp {
        void InitPassiveDataConnection(TztTcpClientConnection& AConnection,
                                       const std::string& AHost, int APort,
                                       std::int64_t ATotalBytes) override {
            TztFtp::InitPassiveDataConnection(AConnection, AHost, APort, ATotalBytes);
            Data = &AConnection;
        }
        TztTcpClientConnection* Data = nullptr;
    } ftp;
    const std::string payload = RandomBytes(100000, 31);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("TYPE I", "200 OK").On("SIZE f", "213 100000").On("PASV", peer.PassiveReply());
    peer.On("RETR f", "150 Opening").AcceptData().SendData(payload).CloseData().Reply("226 Done");
    peer.Start();
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.SetBatchSize(4096);
    ftp.SetBitsPerSec(800000000);
    ftp.SetTimeOut(12345);
    const auto firstGroup = std::make_shared<TztBandwidthGroup>();
    const auto secondGroup = std::make_shared<TztBandwidthGroup>();
    ftp.SetBandwidthGroup(firstGroup);
    int reports = 0;
    ftp.SetOnProgress([&](TztObject*, std::int64_t, std::int64_t) {
        ++reports;
        ASSERT_NE(ftp.Data, nullptr);
        EXPECT_EQ(ftp.Data->BandwidthGroup(), reports == 1 ? firstGroup : secondGroup);
        // A new rate and group reach the control connection and the running transfer at once.
        ftp.SetBitsPerSec(900000000 + reports);
        ftp.SetBandwidthGroup(secondGroup);
        EXPECT_EQ(ftp.GetConnection().BitsPerSec(), 900000000 + reports);
        EXPECT_EQ(ftp.Data->BitsPerSec(), 900000000 + reports);
        EXPECT_EQ(ftp.Data->BandwidthGroup(), secondGroup);
        EXPECT_EQ(ftp.Data->BatchSize(), 4096);
        EXPECT_EQ(ftp.Data->TimeOut(), 12345);
        EXPECT_TRUE(ftp.Data->ReadToEnd());
        EXPECT_TRUE(ftp.Data->KeepOpenOnPeerClose());
        EXPECT_EQ(ftp.Data->LocalBinding(), ftp.GetConnection().LocalIP());
    });
    ftp.Open();
    TztMemoryStream destination;
    ftp.Download("f", destination);
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 31";
    ftp.Close();
}

TEST(ztFtp, ProtectedDataConnectionsResumeTheControlSessionAsTheTlsClient) {
    struct TRow {
        const char* Name;
        TztScriptedTlsVersion Version;
        TztClientTlsMode Mode;
        bool Passive;
        const char* Protocol;
    };
    const TRow rows[] = {
        {"explicit TLS 1.2, passive", svTls12, ctExplicit, true, "TLSv1.2"},
        {"explicit TLS 1.2, active", svTls12, ctExplicit, false, "TLSv1.2"},
        {"explicit TLS 1.3, passive", svTls13, ctExplicit, true, "TLSv1.3"},
        {"explicit TLS 1.3, active", svTls13, ctExplicit, false, "TLSv1.3"},
        {"implicit TLS 1.3, passive", svTls13, ctImplicit, true, "TLSv1.3"},
        {"automatic away from port 21 is implicit", svTls12, ctAutomatic, false, "TLSv1.2"},
    };
    const std::string download = RandomBytes(200000, 37);
    const std::string upload = RandomBytes(150000, 41);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ztplatform::ClearSessionCache();
        TztScriptedFtpPeer peer(row.Version);
        if (row.Mode != ctExplicit) {
            peer.StartTls().Reply("220 Ready");
        } else {
            peer.Reply("220 Ready").On("AUTH TLS", "234 Proceed").StartTls();
        }
        peer.On("USER user", "331 Pw").On("PASS secret", "230 In").On("FEAT", "500 No");
        bool first = true;  // the type and the protection are sent once per session
        const auto openData = [&](const std::string& ACommand, const std::string& AReply) {
            if (first) {
                ScriptTransferParameters(peer);
                peer.On("PBSZ 0", "200 OK").On("PROT P", "200 OK");
                first = false;
            }
            if (row.Passive) {
                peer.On("PASV", peer.PassiveReply()).On(ACommand, AReply).AcceptData();
            } else {
                peer.On("PORT *", "200 OK").On(ACommand, AReply).ConnectData();
            }
            peer.ProtectData();
        };
        openData("RETR f", "150 Opening");
        peer.SendData(download).CloseData().Reply("226 Done");
        openData("STOR g", "150 Send");
        peer.ReceiveData().CloseData().Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetUseTLS(row.Mode);
        ftp.SetPassiveMode(row.Passive);
        ftp.SetUseSystemTLSFlags(false);
        ftp.SetTLSFlags(TztTlsFlags{tfUseTLS12, tfUseTLS13});
        ftp.SetOnVerifyServer([](TztObject*, TztCertificate*, const std::string&, int,
                                 bool& AVerified) { AVerified = true; });
        ftp.Open();
        EXPECT_TRUE(ftp.DataProtection());
        TztMemoryStream destination;
        ftp.Download("f", destination);
        EXPECT_TRUE(SameBytes(destination.AsText(), download)) << "seed 37";
        TztMemoryStream source;
        source.WriteBuffer(upload.data(), static_cast<std::int64_t>(upload.size()));
        ftp.Upload(source, "g");
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        EXPECT_TRUE(SameBytes(peer.DataReceived(), upload)) << "seed 41";
        EXPECT_EQ(peer.DataSessionsReused(), (std::vector<bool>{true, true}));
        EXPECT_EQ(peer.TlsProtocol(), row.Protocol);
    }
}

TEST(ztFtp, AbortBeforeTheDataFlowsConsumesBothReplies) {
    struct TRow {
        const char* Name;
        bool Passive;
        std::string TransferReply;
    };
    // The transfer's reply is whatever the abort made of it; the reply to ABOR follows.
    const TRow rows[] = {
        {"passive, transfer aborted", true, "426 Transfer aborted"},
        {"active, no connection came", false, "425 Unable to build data connection"},
        {"active, transfer done before ABOR", false, "226 Transfer complete"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        if (row.Passive) {
            ScriptPassiveStart(peer);
            peer.On("RETR f", "150 Opening").AcceptData();
        } else {
            ScriptTransferParameters(peer);
            peer.On("PORT *", "200 OK").On("RETR f", "150 Opening");
        }
        peer.Expect("ABOR").Reply(row.TransferReply).Reply("226 Abort successful");
        peer.CloseData().On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(row.Passive);
        // Right when the preliminary reply has come, before any data is read.
        ftp.SetOnReceiveResponse([&](TztObject*, TztStringList& AReply) {
            if (AReply.Count() > 0 && AReply[AReply.Count() - 1].rfind("150", 0) == 0) {
                ftp.AbortTransfer();
            }
        });
        ftp.Open();
        TztMemoryStream destination;
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), 0);
        EXPECT_EQ(destination.Size(), 0);
        EXPECT_TRUE(ftp.TransferAborted());
        EXPECT_FALSE(ftp.InTransfer());
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "both replies were consumed";
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        const std::vector<std::string> sent = peer.Commands();
        ASSERT_GE(sent.size(), 5U);
        EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
                  (std::vector<std::string>{"ABOR", "NOOP", "QUIT"}));
    }
}

TEST(ztFtp, AbortBeforeTheTransferCommandStartsNoTransfer) {
    struct TRow {
        const char* Name;
        bool Passive;
        std::int64_t Position;
        std::string Trigger;  // the reply during whose wait the abort comes
        std::string AborReply;
        std::vector<std::string> Commands;
    };
    const TRow rows[] = {
        {"during PASV", true, 0, "227", "225 No transfer to ABOR", {"PASV", "ABOR"}},
        {"during PORT", false, 0, "200 PORT", "226 Abort successful", {"PORT", "ABOR"}},
        {"during REST", true, 1000, "350", "225 No transfer to ABOR", {"PASV", "REST", "ABOR"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        // A resumption asks the size first, to refuse one from past the end.
        const std::vector<std::string> sizeAsked =
            row.Position > 0 ? std::vector<std::string>{"SIZE"} : std::vector<std::string>{};
        // A passive download sends TYPE after PASV, unless SIZE needed it first; the abort
        // during PASV comes before it.
        const std::vector<std::string> typeFirst = !row.Passive || row.Position > 0
                                                       ? std::vector<std::string>{"TYPE"}
                                                       : std::vector<std::string>{};
        if (!typeFirst.empty()) {
            ScriptTransferParameters(peer);
        }
        if (row.Position > 0) {
            peer.On("SIZE f", "213 5000");
        }
        if (row.Passive) {
            peer.On("PASV", peer.PassiveReply());
        } else {
            peer.On("PORT *", "200 PORT ok");
        }
        if (row.Position > 0) {
            peer.On("REST " + std::to_string(row.Position), "350 Restarting");
        }
        peer.Expect("ABOR").Reply(row.AborReply).On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(row.Passive);
        ftp.SetOnReceiveResponse([&](TztObject*, TztStringList& AReply) {
            if (AReply.Count() > 0 && AReply[AReply.Count() - 1].rfind(row.Trigger, 0) == 0) {
                ftp.AbortTransfer();
            }
        });
        ftp.Open();
        TztMemoryStream destination;
        destination.SetSize(row.Position);
        destination.SetPosition(row.Position);
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), 0);
        EXPECT_EQ(destination.Size(), row.Position);
        EXPECT_FALSE(ftp.InTransfer());
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "the reply to ABOR was consumed";
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        std::vector<std::string> sent = peer.Commands();
        for (std::string& command : sent) {
            command = command.substr(0, command.find(' '));
        }
        EXPECT_EQ(sent, Joined(Joined(Joined({"USER", "PASS", "FEAT"}, typeFirst), sizeAsked),
                               Joined(row.Commands, {"NOOP", "QUIT"})));
        EXPECT_TRUE(ftp.TransferAborted());
    }
}

TEST(ztFtp, ReplyErrorsMaskTheUsersAndTheProxysPasswords) {
    struct TRow {
        const char* Name;
        TztFtpProxyType Type;
        TDialogue Dialogue;
        std::string Expected;
    };
    const TRow rows[] = {
        {"the user's password",
         ptNone,
         {{"USER user", "331 Pw"}, {"PASS secret", "530 Wrong password secret"}},
         "530 Wrong password ***"},
        {"the account sent with ACCT",
         ptAccount,
         {{"USER user", "230 In"}, {"ACCT acct-secret", "530 Unknown account acct-secret"}},
         "530 Unknown account ***"},
        {"both in one PASS",
         ptUserPass,
         {{"USER user@puser@target.example", "331 Pw"},
          {"PASS secret@proxy-secret", "530 Refused secret@proxy-secret"}},
         "530 Refused ***@***"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        peer.Reply("220 Ready");
        for (const auto& [command, reply] : row.Dialogue) {
            peer.On(command, reply);
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        if (row.Type != ptNone) {
            ftp.SetServer("target.example");
            ftp.SetPort(21);
            ftp.ProxySettings().SetServer(peer.Host());
            ftp.ProxySettings().SetPort(peer.Port());
        }
        ftp.ProxySettings().SetProxyType(row.Type);
        ftp.ProxySettings().SetUserName("puser");
        ftp.ProxySettings().SetPassword(row.Type == ptAccount ? "acct-secret" : "proxy-secret");
        try {
            ftp.Open();
            ADD_FAILURE() << "no error";
        } catch (const EztTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), 530);
            EXPECT_EQ(std::string(e.what()), row.Expected);
        }
        peer.Join();
    }
}

TEST(ztFtp, NamesWithALineBreakAreRefusedBeforeTheyAreSent) {
    TztStringList list;
    TztMemoryStream stream;
    struct TRow {
        const char* Name;
        std::function<void(TztFtp&)> Run;
        std::vector<std::string> Sent;  // what goes out before the refusal
    };
    const TRow rows[] = {
        {"CWD", [](TztFtp& AFtp) { AFtp.ChangeDirectory("pub\r\nDELE victim"); }, {}},
        {"SIZE", [](TztFtp& AFtp) { (void)AFtp.QueryFileSize("a\nDELE victim"); }, {"TYPE I"}},
        {"LIST", [&](TztFtp& AFtp) { AFtp.ListDirectory(list, "a\rDELE victim", true); }, {}},
        {"RETR", [&](TztFtp& AFtp) { AFtp.Download("a\rDELE victim", stream); }, {}},
        {"STOR", [&](TztFtp& AFtp) { AFtp.Upload(stream, "a\r\nDELE victim"); }, {}},
        {"resumed STOR", [&](TztFtp& AFtp) { AFtp.ResumeUpload(stream, "a\nDELE victim"); }, {}},
        {"DELE", [](TztFtp& AFtp) { AFtp.DeleteFile("a\r\nRMD victim"); }, {}},
        {"MKD", [](TztFtp& AFtp) { AFtp.MakeDirectory("a\nDELE victim"); }, {}},
        {"RMD", [](TztFtp& AFtp) { AFtp.RemoveDirectory("a\rDELE victim"); }, {}},
        {"RNFR", [](TztFtp& AFtp) { AFtp.Rename("a\r\nDELE victim", "b"); }, {}},
        {"RNTO: not even RNFR goes out",
         [](TztFtp& AFtp) { AFtp.Rename("a", "b\r\nDELE victim"); },
         {}},
        {"MDTM", [](TztFtp& AFtp) { (void)AFtp.QueryModificationTime("a\nDELE victim"); }, {}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        for (const std::string& command : row.Sent) {
            peer.On(command, "200 OK");
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        EXPECT_EQ(ErrorCodeOf([&] { row.Run(ftp); }), ztCommandHasLineBreak);
        EXPECT_TRUE(ftp.Active());
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(row.Sent, {"QUIT"})));
    }
}

TEST(ztFtp, ListingPastItsBoundFailsAndKeepsTheDialogueInStep) {
    std::string endless;
    const std::string line = "-rw-r--r-- 1 owner group 1234 Jan 05 12:00 endless-entry\r\n";
    while (endless.size() <= (std::size_t{64} << 20)) {
        endless += line;
    }
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    ScriptPassiveStart(peer);
    AnswerAbort(peer.On("LIST", "150 Here it comes").AcceptData().SendData(endless))
        .On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    TztStringList list;
    list.Add("as it was");
    try {
        ftp.ListDirectory(list, "", true);
        ADD_FAILURE() << "no error";
    } catch (const EztFtpError& e) {
        EXPECT_STREQ(e.what(), "The directory listing is too long");
        EXPECT_EQ(e.ErrorCode(), ztFtpListingTooLong);
    }
    EXPECT_EQ(list.Text(), "as it was\r\n");
    EXPECT_FALSE(ftp.InTransfer());
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
    ftp.Close();
    ExpectDialogue(peer,
                   Joined(LoginCommands(), Joined(PassiveStart, {"LIST", "ABOR", "NOOP", "QUIT"})));
}

TEST(ztFtp, PassiveDataGoesToTheControlPeerUnlessTheNamedHostIsFollowed) {
    struct TRow {
        const char* Name;
        bool Follow;
        int Code;  // of the download's error; 0: it completes
    };
    // 127.0.0.2 is loopback too, but nothing listens there: only a connection to the named host
    // fails.
    const TRow rows[] = {
        {"another host named, the server's own address taken", false, 0},
        {"another host named and followed", true, winsock::WSAECONNREFUSED},
    };
    const std::string payload = RandomBytes(5000, 43);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        const int port = peer.PassivePort();
        peer.On("PASV", "227 Entering Passive Mode (127,0,0,2," + std::to_string(port / 256) + "," +
                            std::to_string(port % 256) + ")");
        ScriptTransferParameters(peer);
        // A connection that cannot be made ends the transfer before its command.
        if (row.Code == 0) {
            peer.On("RETR f", "150 Opening")
                .AcceptData()
                .SendData(payload)
                .CloseData()
                .Reply("226 Done");
        }
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetFollowPasvAddress(row.Follow);
        ftp.Open();
        TztMemoryStream destination;
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), row.Code);
        if (row.Code == 0) {
            EXPECT_TRUE(SameBytes(destination.AsText(), payload)) << "seed 43";
        }
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

TEST(ztFtp, TunnelledDataGoesToTheControlTargetNeverToTheProxy) {
    struct TRow {
        const char* Name;
        std::string Host;  // in the PASV reply
        bool Follow;
        std::string Target;
    };
    // localhost is the control target; 10.0.0.5 is private, so following it resolves the
    // control target (not the proxy's name) instead.
    const TRow rows[] = {
        {"another host named", "192,0,2,9", false, "localhost"},
        {"a private address followed", "10,0,0,5", true, "127.0.0.1"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        const int port = peer.PassivePort();
        ScriptTransferParameters(peer);
        peer.On("PASV", "227 Entering Passive Mode (" + row.Host + "," +
                            std::to_string(port / 256) + "," + std::to_string(port % 256) + ")")
            .On("NLST", "150 Opening")
            .AcceptData()
            .SendData("a\r\n")
            .CloseData()
            .Reply("226 Done");
        peer.Start();
        TDirectTunnel tunnel;
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetServer("localhost");
        ftp.SetProxy(&tunnel);
        ftp.ProxySettings().SetProxyType(ptHttpConnect);
        ftp.SetPassiveMode(true);
        ftp.SetFollowPasvAddress(row.Follow);
        ftp.Open();
        TztStringList list;
        ftp.ListDirectory(list, "", false);
        EXPECT_EQ(list.Text(), "a\r\n");
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        const std::vector<std::pair<std::string, int>> targets = {{"localhost", peer.Port()},
                                                                  {row.Target, port}};
        EXPECT_EQ(tunnel.Targets, targets);
    }
}

TEST(ztFtp, ActiveModeAcceptsOnlyTheServersAddressUnlessTheCheckIsOff) {
    struct TRow {
        const char* Name;
        bool Check;
        std::string Listing;
    };
    const TRow rows[] = {
        {"the third party is turned away", true, "from the server\r\n"},
        {"without the check the first comer is taken", false, "injected\r\n"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        ScriptTransferParameters(peer);
        peer.On("PORT *", "200 OK").On("NLST", "150 Here it comes");
        // A third party on the client's network, quicker than the server.
        peer.Run([&] {
            TztLoopbackPeer::SendFrom("127.0.0.2", peer.PortHost(), peer.PortPort(),
                                      "injected\r\n");
        });
        if (row.Check) {
            peer.ConnectData().SendData("from the server\r\n").CloseData();
        }
        peer.Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetCheckActivePeer(row.Check);
        ftp.Open();
        TztStringList list;
        ftp.ListDirectory(list, "", false);
        EXPECT_EQ(list.Text(), row.Listing);
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

TEST(ztFtp, PassivePortOutOfRangeIsRefusedBeforeTheTransferCommand) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("PASV", "227 Entering Passive Mode (127,0,0,1,256,1)").On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    TztMemoryStream destination;
    EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("f", destination); }), ztInvalidPort);
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), std::vector<std::string>{"PASV", "NOOP", "QUIT"}));
}

TEST(ztFtp, LogoutAwaitsTheQuitReplyOnlyWhenAsked) {
    // How long the peer holds its reply to QUIT for a client that closes without it; a
    // client that waits for the reply meets it after this.
    constexpr auto HoldReply = std::chrono::seconds(10);
    for (const bool await : {true, false}) {
        SCOPED_TRACE(await ? "awaited" : "not awaited");
        TztScriptedFtpPeer peer;
        std::promise<void> closed;
        std::future<void> closedSeen = closed.get_future();
        bool closedBeforeReply = false;
        ScriptLogin(peer);
        peer.Expect("QUIT")
            .Run([&] {
                closedBeforeReply =
                    !await && closedSeen.wait_for(HoldReply) == std::future_status::ready;
            })
            .Reply("221 Goodbye");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        EXPECT_TRUE(ftp.AwaitQuitReply());
        ftp.SetAwaitQuitReply(await);
        ftp.Open();
        ftp.Close();
        closed.set_value();
        EXPECT_FALSE(ftp.Active());
        ExpectDialogue(peer, Joined(LoginCommands(), {"QUIT"}));
        EXPECT_EQ(closedBeforeReply, !await);
    }
}

// A size the caller has from a listing is the progress's total, and SIZE is not asked then.
TEST(ztFtp, ProgressAsksSizeOnlyWhenItsTotalIsWanted) {
    const std::string file = RandomBytes(2000, 59);
    struct TRow {
        const char* Name;
        bool Query;
        std::optional<std::int64_t> Listed;
        bool AsksSize;
        std::int64_t Total;
    };
    const TRow rows[] = {
        {"size for progress", true, std::nullopt, true, 2000},
        {"no size for progress", false, std::nullopt, false, 0},
        {"the listing's size", true, 2000, false, 2000},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        // TYPE I goes before SIZE, else after PASV while the data connection connects.
        if (row.AsksSize) {
            ScriptTransferParameters(peer);
            peer.On("SIZE f", "213 2000");
            peer.On("PASV", peer.PassiveReply());
        } else {
            ScriptPassiveStart(peer);
        }
        peer.On("RETR f", "150 Opening").AcceptData().SendData(file).CloseData().Reply("226 Done");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        EXPECT_TRUE(ftp.QuerySizeForProgress());
        ftp.SetQuerySizeForProgress(row.Query);
        std::int64_t total = -1;
        ftp.SetOnProgress([&](TztObject*, std::int64_t, std::int64_t ATotal) { total = ATotal; });
        ftp.Open();
        TztMemoryStream destination;
        ftp.Download("f", destination, row.Listed);
        ftp.Close();
        EXPECT_TRUE(SameBytes(destination.AsText(), file)) << "seed 59";
        EXPECT_EQ(total, row.Total);
        const std::vector<std::string> transfer =
            row.AsksSize ? Joined(TransferParameters, {"SIZE f", "PASV"}) : PassiveStart;
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(transfer, {"RETR f", "QUIT"})));
    }
}

TEST(ztFtp, ProtectionIsAgreedOncePerSecurityState) {
    struct TRow {
        const char* Name;
        std::function<void(TztFtp&)> Between;       // what the caller does between two downloads
        std::vector<std::string> BetweenDialogue;   // its commands, answered 200 (REIN 220)
        std::vector<std::string> SecondParameters;  // sent before the second PASV
    };
    const TRow rows[] = {
        {"nothing", [](TztFtp&) {}, {}, {}},
        {"protection lifted", [](TztFtp& AFtp) { AFtp.SetDataProtection(false); }, {}, {"PROT C"}},
        {"REIN and a new USER",
         [](TztFtp& AFtp) {
             AFtp.ExecuteCommand("REIN", {220});
             AFtp.ExecuteCommand("USER user", {230});
         },
         {"REIN", "USER user"},
         {"TYPE I", "PBSZ 0", "PROT P"}},
        {"CCC refused",
         [](TztFtp& AFtp) {
             EXPECT_NE(ErrorCodeOf([&] { AFtp.ExecuteCommand("CCC", {200}); }), 0);
         },
         {"CCC"},
         {"PBSZ 0", "PROT P"}},
    };
    const std::string file = RandomBytes(3000, 53);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ztplatform::ClearSessionCache();
        TztScriptedFtpPeer peer;
        peer.Reply("220 Ready").On("AUTH TLS", "234 Proceed").StartTls();
        peer.On("USER user", "331 Pw").On("PASS secret", "230 In").On("FEAT", "500 No");
        const auto download = [&](const std::vector<std::string>& AParameters, bool AProtected) {
            for (const std::string& command : AParameters) {
                peer.On(command, "200 OK");
            }
            peer.On("PASV", peer.PassiveReply()).On("RETR f", "150 Opening").AcceptData();
            if (AProtected) {
                peer.ProtectData();
            }
            peer.SendData(file).CloseData().Reply("226 Done");
        };
        const std::vector<std::string> first = {"TYPE I", "PBSZ 0", "PROT P"};
        download(first, true);
        for (const std::string& command : row.BetweenDialogue) {
            peer.On(command, command == "REIN"  ? "220 Ready"
                             : command == "CCC" ? "534 Not now"
                                                : "230 In");
        }
        download(row.SecondParameters, row.SecondParameters != std::vector<std::string>{"PROT C"});
        peer.Start();
        TztFtp ftp;
        AimWithExplicitTls(ftp, peer);
        ftp.Open();
        for (int transfer = 0; transfer < 2; ++transfer) {
            TztMemoryStream destination;
            ftp.Download("f", destination);
            EXPECT_TRUE(SameBytes(destination.AsText(), file)) << "seed 53";
            if (transfer == 0) {
                row.Between(ftp);
            }
        }
        ftp.Close();
        std::vector<std::string> expected = Joined({"AUTH TLS"}, LoginCommands());
        expected = Joined(expected, Joined(first, {"PASV", "RETR f"}));
        expected = Joined(expected, row.BetweenDialogue);
        expected = Joined(expected, Joined(row.SecondParameters, {"PASV", "RETR f", "QUIT"}));
        ExpectDialogue(peer, expected);
    }
}

TEST(ztFtp, RefusedDataProtectionFailsWithTheServersReply) {
    TztScriptedFtpPeer peer;
    peer.Reply("220 Ready").On("AUTH TLS", "234 Proceed").StartTls();
    peer.On("USER user", "331 Pw").On("PASS secret", "230 In").On("FEAT", "500 No");
    ScriptTransferParameters(peer);
    peer.On("PBSZ 0", "200 OK").On("PROT P", "534 Protection level refused").On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    AimWithExplicitTls(ftp, peer);
    ftp.Open();
    TztMemoryStream destination;
    try {
        ftp.Download("f", destination);
        ADD_FAILURE() << "no error";
    } catch (const EztTcpClientError& e) {
        EXPECT_STREQ(e.what(), "534 Protection level refused");
        EXPECT_EQ(e.ErrorCode(), 534);
    }
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
    ftp.Close();
    ExpectDialogue(peer, Joined(Joined({"AUTH TLS"}, LoginCommands()),
                                Joined(TransferParameters, {"PBSZ 0", "PROT P", "NOOP", "QUIT"})));
}

TEST(ztFtp, ProtectedDownloadCutWithoutCloseNotifyFailsAndKeepsWhatCame) {
    const std::string part = RandomBytes(1000, 47);
    TztScriptedFtpPeer peer;
    peer.Reply("220 Ready").On("AUTH TLS", "234 Proceed").StartTls();
    peer.On("USER user", "331 Pw").On("PASS secret", "230 In").On("FEAT", "500 No");
    ScriptTransferParameters(peer);
    peer.On("PBSZ 0", "200 OK")
        .On("PROT P", "200 OK")
        .On("PASV", peer.PassiveReply())
        .On("RETR f", "150 Opening")
        .AcceptData()
        .ProtectData()
        .SendData(part)
        .Pause()  // the cut comes alone, after the data has been read
        .CutData()
        .Reply("226 Done")
        .On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    AimWithExplicitTls(ftp, peer);
    ftp.Open();
    TztMemoryStream destination;
    try {
        ftp.Download("f", destination);
        ADD_FAILURE() << "no error";
    } catch (const EztFtpError& e) {
        EXPECT_STREQ(e.what(),
                     "The protected data connection ended without close_notify after 1000 bytes");
        EXPECT_EQ(e.ErrorCode(), ztFtpDataTruncated);
    }
    EXPECT_TRUE(SameBytes(destination.AsText(), part)) << "seed 47";
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "the final reply was read";
    ftp.Close();
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

TEST(ztFtp, BinaryDownloadsAreCheckedAgainstTheAnnouncedSize) {
    struct TRow {
        const char* Name;
        bool Progress;            // OnProgress assigned: SIZE is asked
        std::int64_t Resume;      // bytes already in the stream
        std::string Preliminary;  // the 150 reply
        std::size_t Sent;         // bytes the server sends, from the resumption's offset on
        TztFtpTransferType Type;
        bool Check;
        std::string Error;  // empty: the download succeeds
        bool CutBack;       // the stream holds only what it held before
    };
    const TRow rows[] = {
        {"short of SIZE", true, 0, "150 Opening", 1000, ttBinary, true,
         "The download ended after 1000 of 6000 bytes", false},
        {"short of the 150's count", false, 0, "150 Opening f (6000 bytes)", 1000, ttBinary, true,
         "The download ended after 1000 of 6000 bytes", false},
        {"short after a resumption", false, 1000, "150 Opening", 2000, ttBinary, true,
         "The download ended after 3000 of 6000 bytes", true},
        {"the rest after a resumption", false, 1000, "150 Opening", 5000, ttBinary, true, "",
         false},
        {"the whole file", true, 0, "150 Opening f (6000 bytes)", 6000, ttBinary, true, "", false},
        {"the check off", true, 0, "150 Opening", 1000, ttBinary, false, "", false},
        {"ASCII is not checked", false, 0, "150 Opening f (6000 bytes)", 1000, ttAscii, true, "",
         false},
    };
    const std::string file = RandomBytes(6000, 53);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        // ASCII is the server's type after login: never sent. TYPE I goes before SIZE, else
        // after PASV, while the data connection connects.
        const bool sized = row.Progress || row.Resume > 0;
        if (row.Type == ttBinary && sized) {
            peer.On("TYPE I", "200 OK");
        }
        if (sized) {
            peer.On("SIZE f", "213 6000");
        }
        peer.On("PASV", peer.PassiveReply());
        if (row.Type == ttBinary && !sized) {
            peer.On("TYPE I", "200 OK");
        }
        if (row.Resume > 0) {
            peer.On("REST " + std::to_string(row.Resume), "350 Restarting");
        }
        peer.On("RETR f", row.Preliminary)
            .AcceptData()
            .SendData(file.substr(static_cast<std::size_t>(row.Resume), row.Sent))
            .CloseData()
            .Reply("226 Done")
            .On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetTransferType(row.Type);
        ftp.SetCheckTransferSize(row.Check);
        if (row.Progress) {
            ftp.SetOnProgress([](TztObject*, std::int64_t, std::int64_t) {});
        }
        ftp.Open();
        TztMemoryStream destination;
        const std::string earlier(static_cast<std::size_t>(row.Resume), 'x');
        destination.WriteBuffer(earlier.data(), row.Resume);
        std::string error;
        try {
            ftp.Download("f", destination);
        } catch (const EztFtpError& e) {
            error = e.what();
            EXPECT_EQ(e.ErrorCode(), ztFtpSizeMismatch);
        }
        EXPECT_EQ(error, row.Error);
        const std::string kept =
            row.CutBack ? earlier
                        : earlier + file.substr(static_cast<std::size_t>(row.Resume), row.Sent);
        EXPECT_TRUE(SameBytes(destination.AsText(), kept)) << "seed 53";
        EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(kept.size()));
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

// A server that answers REST 350 and sends the file from its start: the resumption stops
// where the size ends (ABOR), the stream is never longer than the file, and it is cut back to
// what it held before.
TEST(ztFtp, ResumptionFromAServerThatIgnoresRestStopsAtTheSizeAndIsCutBack) {
    const std::string file = RandomBytes(60000, 59);
    const std::string earlier = file.substr(0, 100);
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("TYPE I", "200 OK").On("SIZE f", "213 60000");
    peer.On("PASV", peer.PassiveReply())
        .On("REST 100", "350 Restarting at 100")
        .On("RETR f", "150 Opening")
        .AcceptData()
        .SendData(file);  // kept open: only the client's bound ends the read
    AnswerAbort(peer).On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    // The largest the stream ever was: a bound that only cut back afterwards shows too.
    class TWatchedStream : public TztMemoryStream {
    public:
        std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
            const std::int64_t written = TztMemoryStream::Write(ABuffer, ACount);
            Largest = std::max(Largest, Position());
            return written;
        }
        std::int64_t Largest = 0;
    } destination;
    destination.WriteBuffer(earlier.data(), 100);
    try {
        ftp.Download("f", destination);
        ADD_FAILURE() << "no error";
    } catch (const EztFtpError& e) {
        EXPECT_STREQ(e.what(), "The download has more than the 60000 bytes announced");
        EXPECT_EQ(e.ErrorCode(), ztFtpSizeMismatch);
    }
    EXPECT_LE(destination.Largest, 60000);
    EXPECT_EQ(destination.AsText(), earlier);
    EXPECT_EQ(ftp.RestartPosition(), 100);
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), {"TYPE I", "SIZE f", "PASV", "REST 100", "RETR f",
                                                  "ABOR", "NOOP", "QUIT"}));
}

TEST(ztFtp, ResumptionFromPastTheRemoteEndIsRefusedBeforeRest) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    peer.On("TYPE I", "200 OK").On("SIZE f", "213 12").On("NOOP", "200 OK");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    const std::string local(200, 'x');
    TztMemoryStream destination;
    destination.WriteBuffer(local.data(), 200);
    try {
        ftp.Download("f", destination);
        ADD_FAILURE() << "no error";
    } catch (const EztFtpError& e) {
        EXPECT_STREQ(e.what(), "Offset (200) was beyond file size (12)");
        EXPECT_EQ(e.ErrorCode(), ztFtpOffsetBeyondSize);
    }
    EXPECT_EQ(destination.AsText(), local);
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), {"TYPE I", "SIZE f", "NOOP", "QUIT"}));
}

TEST(ztFtp, AbortWhileTheFinalReplyIsAwaitedReadsTheReplyToAbor) {
    TztScriptedFtpPeer peer;
    TztFtp ftp;
    // Posted by the peer once the data is all sent: the click of an Abort button that the
    // final reply's wait dispatches.
    const TztWindowHandle button =
        winapi::CreateMessageWindow([&](const TztMessage&) { ftp.AbortTransfer(); });
    ScriptLogin(peer);
    ScriptPassiveStart(peer);
    peer.On("RETR f", "150 Opening")
        .AcceptData()
        .SendData("all of it")
        .FinishData()
        .Run([&] { winapi::PostMessage(button, WM_USER, 0, 0); })
        .Expect("ABOR")
        .Reply("226 Transfer complete")
        .Pause()
        .Reply("226 Abort successful")
        .On("NOOP", "200 OK");
    peer.Start();
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    TztMemoryStream destination;
    ftp.Download("f", destination);
    EXPECT_EQ(destination.AsText(), "all of it");
    EXPECT_FALSE(ftp.TransferAborted()) << "the data had all come";
    EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "the reply to ABOR was read";
    ftp.Close();
    winapi::DestroyMessageWindow(button);
    ExpectDialogue(
        peer, Joined(LoginCommands(), Joined(PassiveStart, {"RETR f", "ABOR", "NOOP", "QUIT"})));
}

TEST(ztFtp, TransferParametersAreSentOnlyWhenTheServerHasOthers) {
    // Each listing's parameter commands and their replies, then PASV and NLST unless one was
    // refused; TYPE comes after PASV, answered while the data connection connects.
    const auto listings = [](TztScriptedFtpPeer& APeer, const std::vector<TDialogue>& AListings) {
        std::vector<std::string> commands;
        for (const TDialogue& parameters : AListings) {
            TDialogue types;
            for (const auto& [command, reply] : parameters) {
                if (command.starts_with("TYPE")) {
                    types.emplace_back(command, reply);
                    continue;
                }
                APeer.On(command, reply);
                commands.push_back(command);
            }
            if (!parameters.empty() && parameters.back().second.starts_with('5')) {
                continue;
            }
            APeer.On("PASV", APeer.PassiveReply());
            commands.push_back("PASV");
            for (const auto& [command, reply] : types) {
                APeer.On(command, reply);
                commands.push_back(command);
            }
            APeer.On("NLST", "150 Here it comes")
                .AcceptData()
                .SendData("a\r\n")
                .CloseData()
                .Reply("226 Done");
            commands.push_back("NLST");
        }
        return commands;
    };
    TztScriptedFtpPeer first;
    ScriptLogin(first);
    const std::vector<std::string> firstCommands = listings(
        first,
        {{{"TYPE I", "200 OK"}}, {}, {{"MODE B", "504 Not now"}}, {{"MODE B", "200 OK"}}, {}});
    first.Start();
    TztFtp ftp;
    Aim(ftp, first);
    ftp.SetPassiveMode(true);
    ftp.Open();
    TztStringList list;
    ftp.ListDirectory(list, "", false);
    ftp.ListDirectory(list, "", false);
    ftp.SetTransferMode(tmBlock);
    // Refused: the listing fails with the refusal, and the server keeps stream mode.
    EXPECT_EQ(ErrorCodeOf([&] { ftp.ListDirectory(list, "", false); }), 504);
    ftp.ListDirectory(list, "", false);
    ftp.ListDirectory(list, "", false);
    ftp.Close();
    ExpectDialogue(first, Joined(LoginCommands(), Joined(firstCommands, {"QUIT"})));
    // A new login starts from the server's defaults again.
    TztScriptedFtpPeer second;
    ScriptLogin(second);
    const std::vector<std::string> secondCommands =
        listings(second, {{{"MODE B", "200 OK"}, {"TYPE I", "200 OK"}}});
    second.Start();
    Aim(ftp, second);
    ftp.Open();
    ftp.ListDirectory(list, "", false);
    ftp.Close();
    ExpectDialogue(second, Joined(LoginCommands(), Joined(secondCommands, {"QUIT"})));
}

TEST(ztFtp, ARefusalWhileTheDataConnectionWaitsEndsTheTransferAtOnce) {
    struct TRow {
        const char* Name;
        bool Passive;
        std::function<void(TztScriptedFtpPeer&)> Script;  // after the transfer parameters
        std::string Error;  // the reply lines since the command; empty: the listing completes
    };
    const TRow rows[] = {
        {"active: no connection comes", false,
         [](TztScriptedFtpPeer& APeer) {
             ScriptTransferParameters(APeer);
             APeer.On("PORT *", "200 OK")
                 .On("LIST", "150 Opening")
                 .Reply("425 Cannot open data connection");
         },
         "150 Opening\r\n425 Cannot open data connection"},
        {"passive: the server fails with the data connection open", true,
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("LIST", "150 Opening")
                 .AcceptData()
                 .Reply("450 nodir/: No such file or directory");
         },
         "150 Opening\r\n450 nodir/: No such file or directory"},
        {"passive: the final reply before the data's end", true,
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveStart(APeer);
             APeer.On("LIST", "150 Opening")
                 .AcceptData()
                 .SendData("a\r\n")
                 .Reply("226 Done")
                 .Pause()
                 .CloseData();
         },
         ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer);
        row.Script(peer);
        peer.On("NOOP", "200 OK").CloseData();
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(row.Passive);
        ftp.Open();
        TztStringList list;
        std::string error;
        try {
            ftp.ListDirectory(list, "", true);
            EXPECT_EQ(list.Text(), "a\r\n");
        } catch (const EztTcpClientError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.Error);
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0) << "every reply was read";
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

TEST(ztFtp, ListingsAreNotCheckedAgainstACountInThePreliminaryReply) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer);
    ScriptPassiveStart(peer);
    peer.On("NLST", "150 Opening BINARY mode data connection for file list (999 bytes)")
        .AcceptData()
        .SendData("a\r\n")
        .CloseData()
        .Reply("226 Done");
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    TztStringList list;
    ftp.ListDirectory(list, "", false);
    EXPECT_EQ(list.Text(), "a\r\n");
    ftp.Close();
    ExpectDialogue(peer, Joined(LoginCommands(), Joined(PassiveStart, {"NLST", "QUIT"})));
}

// Every command that sets a transfer up is answered before the data connection exists: a
// refusal there is the transfer's error at once, with the server's reply, and nothing more is
// sent for that transfer (no transfer command, no ABOR). The time-out is long, so that a wait
// for a data connection that cannot come would show in the dialogue (ABOR) and the error.
TEST(ztFtp, ARefusedSetUpCommandEndsTheTransferAtOnceWithItsReply) {
    struct TRow {
        const char* Name;
        std::function<void(TztFtp&)> Configure;
        std::function<void(TztScriptedFtpPeer&)> Script;  // up to the refused command
        std::string Refusal;
        std::vector<std::string> Commands;  // after the login, up to the refused command
        bool Tls = false;
    };
    const auto passive = [](TztFtp& AFtp) {
        AFtp.SetPassiveMode(true);
    };
    const TRow rows[] = {
        {"REST",
         passive,
         [](TztScriptedFtpPeer& APeer) {
             APeer.On("TYPE I", "200 OK").On("SIZE f", "213 5000");
             APeer.On("PASV", APeer.PassiveReply()).Expect("REST 1000");
         },
         "502 Command not implemented",
         {"TYPE I", "SIZE f", "PASV", "REST 1000"}},
        // TYPE is answered while the data connection connects.
        {"TYPE",
         passive,
         [](TztScriptedFtpPeer& APeer) { APeer.On("PASV", APeer.PassiveReply()).Expect("TYPE I"); },
         "504 Type not supported",
         {"PASV", "TYPE I"}},
        {"TYPE not implemented",
         passive,
         [](TztScriptedFtpPeer& APeer) { APeer.On("PASV", APeer.PassiveReply()).Expect("TYPE I"); },
         "502 Not implemented",
         {"PASV", "TYPE I"}},
        {"TYPE in active mode",
         [](TztFtp&) {},
         [](TztScriptedFtpPeer& APeer) { APeer.Expect("TYPE I"); },
         "504 Type not supported",
         {"TYPE I"}},
        {"MODE",
         [](TztFtp& AFtp) {
             AFtp.SetPassiveMode(true);
             AFtp.SetTransferMode(tmDeflate);
         },
         [](TztScriptedFtpPeer& APeer) { APeer.Expect("MODE Z"); },
         "504 Not implemented",
         {"MODE Z"}},
        {"STRU",
         [](TztFtp& AFtp) {
             AFtp.SetPassiveMode(true);
             AFtp.SetTransferStructure(tsRecord);
         },
         [](TztScriptedFtpPeer& APeer) { APeer.Expect("STRU R"); },
         "502 No",
         {"STRU R"}},
        {"PASV",
         passive,
         [](TztScriptedFtpPeer& APeer) { APeer.Expect("PASV"); },
         "425 Cannot open passive connection",
         {"PASV"}},
        {"EPSV",
         [](TztFtp& AFtp) {
             AFtp.SetPassiveMode(true);
             AFtp.SetExtendedDataCommands(true);
         },
         [](TztScriptedFtpPeer& APeer) { APeer.Expect("EPSV"); },
         "425 Cannot open passive connection",
         {"EPSV"}},
        {"PORT",
         [](TztFtp&) {},
         [](TztScriptedFtpPeer& APeer) { APeer.On("TYPE I", "200 OK").Expect("PORT *"); },
         "500 Illegal PORT command",
         {"TYPE I", "PORT"}},
        {"EPRT",
         [](TztFtp& AFtp) { AFtp.SetExtendedDataCommands(true); },
         [](TztScriptedFtpPeer& APeer) { APeer.On("TYPE I", "200 OK").Expect("EPRT *"); },
         "522 Network protocol not supported",
         {"TYPE I", "EPRT"}},
        {"PROT C",
         [](TztFtp& AFtp) {
             AFtp.SetUseTLS(ctExplicit);
             AFtp.SetDataProtection(false);
         },
         [](TztScriptedFtpPeer& APeer) { APeer.On("PBSZ 0", "200 OK").Expect("PROT C"); },
         "534 Protection level refused",
         {"PBSZ 0", "PROT C"},
         true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        if (row.Tls) {
            peer.Reply("220 Ready").On("AUTH TLS", "234 Proceed").StartTls();
            peer.On("USER user", "331 Pw").On("PASS secret", "230 In").On("FEAT", "500 No");
        } else {
            ScriptLogin(peer);
        }
        row.Script(peer);
        peer.Reply(row.Refusal).On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetTimeOut(30000);
        row.Configure(ftp);
        ftp.SetOnVerifyServer([](TztObject*, TztCertificate*, const std::string&, int,
                                 bool& AVerified) { AVerified = true; });
        ftp.Open();
        TztMemoryStream destination;
        if (row.Commands.back() == "REST 1000") {
            const std::string earlier(1000, 'x');
            destination.WriteBuffer(earlier.data(), static_cast<std::int64_t>(earlier.size()));
        }
        std::string error;
        int code = 0;
        try {
            ftp.Download("f", destination);
        } catch (const EztSocketError& e) {
            error = e.what();
            code = e.ErrorCode();
        }
        EXPECT_EQ(error, row.Refusal);
        EXPECT_EQ(code, std::stoi(row.Refusal.substr(0, 3)));
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
        std::vector<std::string> commands = peer.Commands();
        const std::size_t login = row.Tls ? 4 : 3;
        ASSERT_GE(commands.size(), login);
        commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(login));
        for (std::string& command : commands) {
            if (command.starts_with("PORT ") || command.starts_with("EPRT ")) {
                command.resize(4);
            }
        }
        EXPECT_EQ(commands, Joined(row.Commands, {"NOOP", "QUIT"}));
    }
}

// Servers that hand LIST's argument to ls split "tree/sub dir/" at its blank. A path with a
// blank is therefore listed from inside: CWD into it, LIST alone, CWD back to the folder PWD
// named. A path without one, and MLSD (whose argument is one path), are sent as they are.
TEST(ztFtp, APathWithABlankIsListedFromInsideTheFolder) {
    const std::string mlst = "211-Features:\r\n MLST type*;size*;\r\n211 End";
    const std::string lines = "-rw-r--r--    1 0        0               2 Jan 05  2001 a b\r\n";
    const auto listing = [&](TztScriptedFtpPeer& APeer, const std::string& ACommand) {
        ScriptPassiveListing(APeer, ACommand, lines);
    };
    struct TRow {
        const char* Name;
        std::string Path;
        std::string Feat;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::vector<std::string> Sent;
        std::string Error = {};  // empty: the entry "a b" is listed
        int ErrorCode = 0;
    };
    const TRow rows[] = {
        {"entered, listed and left", "tree/sub dir/", "500 No",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("PWD", "257 \"/home/u\" is the current directory")
                 .On("CWD tree/sub dir/", "250 OK");
             listing(APeer, "LIST");
             APeer.On("CWD /home/u", "250 OK");
         },
         Joined(Joined({"PWD", "CWD tree/sub dir/"}, PassiveStart), {"LIST", "CWD /home/u"})},
        {"a doubled quote in the current folder's name", "sub dir", "500 No",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("PWD", "257 \"/a\"\"b c\" is current").On("CWD sub dir", "250 OK");
             listing(APeer, "LIST");
             APeer.On("CWD /a\"b c", "250 OK");
         },
         Joined(Joined({"PWD", "CWD sub dir"}, PassiveStart), {"LIST", "CWD /a\"b c"})},
        {"a folder that cannot be entered",
         "sub dir",
         "500 No",
         [](TztScriptedFtpPeer& APeer) {
             APeer.On("PWD", "257 \"/\"").On("CWD sub dir", "550 Permission denied");
         },
         {"PWD", "CWD sub dir"},
         "550 Permission denied",
         550},
        {"a refusal inside: the folder is left all the same", "sub dir", "500 No",
         [](TztScriptedFtpPeer& APeer) {
             APeer.On("PWD", "257 \"/\"").On("CWD sub dir", "250 OK");
             ScriptRefusedListing(APeer, "LIST", "451 Cannot list");
             APeer.On("CWD /", "250 OK");
         },
         Joined(Joined({"PWD", "CWD sub dir"}, PassiveStart), {"LIST", "CWD /"}), "451 Cannot list",
         451},
        {"no current folder named: nothing entered",
         "sub dir",
         "500 No",
         [](TztScriptedFtpPeer& APeer) { APeer.On("PWD", "257 somewhere"); },
         {"PWD"},
         "The server named no current folder to return to",
         ztFtpNoCurrentFolder},
        {"without a blank: LIST with the path", "tree/sub", "500 No",
         [&](TztScriptedFtpPeer& APeer) { listing(APeer, "LIST tree/sub"); },
         Joined(PassiveStart, {"LIST tree/sub"})},
        {"options for the server's ls: LIST with them", "-la sub dir", "500 No",
         [&](TztScriptedFtpPeer& APeer) { listing(APeer, "LIST -la sub dir"); },
         Joined(PassiveStart, {"LIST -la sub dir"})},
        {"MLSD takes the path whole", "sub dir", mlst,
         [](TztScriptedFtpPeer& APeer) {
             ScriptPassiveListing(APeer, "MLSD sub dir", "type=file;size=2; a b\r\n");
         },
         Joined(PassiveStart, {"MLSD sub dir"})},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Feat);
        row.Script(peer);
        peer.On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        std::vector<std::string> names;
        std::string error;
        int code = 0;
        try {
            for (const TztFtpFileInfo& entry : ftp.ListEntries(row.Path)) {
                names.push_back(entry.EntryName());
            }
        } catch (const EztSocketError& e) {
            error = e.what();
            code = e.ErrorCode();
        }
        EXPECT_EQ(error, row.Error);
        EXPECT_EQ(code, row.ErrorCode);
        EXPECT_EQ(names,
                  row.Error.empty() ? std::vector<std::string>{"a b"} : std::vector<std::string>{});
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
        ftp.Close();
        ExpectDialogue(peer, Joined(LoginCommands(), Joined(row.Sent, {"NOOP", "QUIT"})));
    }
}

// A resumption needs the remote size, or a server that ignores REST would append the whole
// file unnoticed. Where SIZE does not give it, MLST or the folder's listing does; without
// either the download fails before REST.
TEST(ztFtp, AResumptionTakesTheSizeFromTheListingWhereSizeGivesNone) {
    const std::string mlst = "211-Features:\r\n MLST type*;size*;\r\n211 End";
    const std::string rest = RandomBytes(4000, 17);
    const auto download = [&](TztScriptedFtpPeer& APeer) {
        APeer.On("PASV", APeer.PassiveReply())
            .On("REST 1000", "350 Restarting")
            .On("RETR d/f", "150 Opening")
            .AcceptData()
            .SendData(rest)
            .CloseData()
            .Reply("226 Done");
    };
    const auto folderListing = [](const std::string& ALines) {
        return [=](TztScriptedFtpPeer& APeer) {
            APeer.On("PASV", APeer.PassiveReply())
                .On("LIST d/", "150 Here it comes")
                .AcceptData()
                .SendData(ALines)
                .CloseData()
                .Reply("226 Done");
        };
    };
    const std::string fileLine = "-rw-r--r-- 1 0 0 5000 Jan 05  2001 f\r\n";
    const std::string otherLine = "-rw-r--r-- 1 0 0 5000 Jan 05  2001 g\r\n";
    struct TRow {
        const char* Name;
        std::string Feat;
        std::string SizeReply;
        std::function<void(TztScriptedFtpPeer&)> Script;  // after SIZE
        std::vector<std::string> Sent;                    // after TYPE I and SIZE
        int ErrorCode;                                    // 0: the download completes
    };
    const TRow rows[] = {
        {"MLST's size fact",
         mlst,
         "502 Not implemented",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("MLST d/f", "250-Listing d/f\r\n type=file;size=5000; /d/f\r\n250 End");
             download(APeer);
         },
         {"MLST d/f", "PASV", "REST 1000", "RETR d/f"},
         0},
        {"the folder's listing",
         "500 No",
         "500 Unknown command",
         [&](TztScriptedFtpPeer& APeer) {
             folderListing(otherLine + fileLine)(APeer);
             download(APeer);
         },
         {"PASV", "LIST d/", "PASV", "REST 1000", "RETR d/f"},
         0},
        {"a SIZE reply without a number",
         "500 No",
         "213 ",
         [&](TztScriptedFtpPeer& APeer) {
             folderListing(fileLine)(APeer);
             download(APeer);
         },
         {"PASV", "LIST d/", "PASV", "REST 1000", "RETR d/f"},
         0},
        {"no size anywhere",
         "500 No",
         "502 Not implemented",
         folderListing(otherLine),
         {"PASV", "LIST d/"},
         ztFtpNoResumeSize},
        {"no such file",
         "500 No",
         "550 No such file",
         folderListing(otherLine),
         {"PASV", "LIST d/"},
         550},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, row.Feat);
        peer.On("TYPE I", "200 OK").On("SIZE d/f", row.SizeReply);
        row.Script(peer);
        peer.On("NOOP", "200 OK");
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.Open();
        const std::string earlier(1000, 'x');
        TztMemoryStream destination;
        destination.WriteBuffer(earlier.data(), static_cast<std::int64_t>(earlier.size()));
        EXPECT_EQ(ErrorCodeOf([&] { ftp.Download("d/f", destination); }), row.ErrorCode);
        EXPECT_TRUE(SameBytes(destination.AsText(), row.ErrorCode == 0 ? earlier + rest : earlier))
            << "seed 17";
        EXPECT_EQ(ErrorCodeOf([&] { ftp.SendNoop(); }), 0);
        ftp.Close();
        ExpectDialogue(peer,
                       Joined(LoginCommands(),
                              Joined(Joined({"TYPE I", "SIZE d/f"}, row.Sent), {"NOOP", "QUIT"})));
    }
}

namespace {

// A Latin-1 name in a listing of a server that announced UTF8: no UTF-8 decoding can carry
// its bytes back, so they are sent as listed.
const std::string Latin1Name = "caf\xe9.txt";
const std::string Latin1Line =
    "-rw-r--r--   1 ftp      ftp             3 Jan 05  2020 " + Latin1Name;
const std::string Utf8Features = "211-Features:\r\n UTF8\r\n MFMT\r\n MLST type*;size*;\r\n211 End";

// Logs AFtp in to a peer that announces UTF8 and lists Latin1Line, then hands the listed entry
// to AAction with RawFileNames set; the commands after the listing are returned.
std::vector<std::string> CommandsAfterListing(
    const std::function<void(TztScriptedFtpPeer&)>& AScript,
    const std::function<void(TztFtp&, const TztFtpFileInfo&)>& AAction) {
    TztScriptedFtpPeer peer;
    ScriptLogin(peer, Utf8Features);
    peer.On("OPTS UTF8 ON", "200 UTF8 set to on");
    ScriptPassiveListing(peer, "LIST", Latin1Line + "\r\n");
    AScript(peer);
    peer.Start();
    TztFtp ftp;
    Aim(ftp, peer);
    ftp.SetPassiveMode(true);
    ftp.Open();
    const std::vector<TztFtpFileInfo> entries = ftp.ListEntries({}, lcList);
    EXPECT_EQ(entries.size(), 1U);
    if (entries.size() == 1) {
        ftp.SetRawFileNames(true);
        AAction(ftp, entries.front());
    }
    ftp.Close();
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    std::vector<std::string> commands = peer.Commands();
    const auto listing = std::find(commands.begin(), commands.end(), "LIST");
    return listing == commands.end() ? std::vector<std::string>{}
                                     : std::vector<std::string>(listing + 1, commands.end());
}

void ScriptRetrieve(TztScriptedFtpPeer& APeer, const std::string& ACommand) {
    APeer.On("PASV", APeer.PassiveReply())
        .On(ACommand, "150 Opening")
        .AcceptData()
        .SendData("abc")
        .CloseData()
        .Reply("226 Done");
}

}  // namespace

// Every command that carries a name sends a listed entry's RawName byte for byte under
// RawFileNames, though the server announced UTF8 and the bytes are no UTF-8.
TEST(ztFtp, ListedNamesGoBackAsTheBytesTheyWereListedWith) {
    const std::string& raw = Latin1Name;
    // A listing command answered with no entries.
    const auto emptyListing = [](const std::string& ACommand) {
        return [ACommand](TztScriptedFtpPeer& APeer) {
            APeer.On("PASV", APeer.PassiveReply())
                .On(ACommand, "150 Here")
                .AcceptData()
                .CloseData()
                .Reply("226 Done");
        };
    };
    const struct {
        const char* Name;
        std::function<void(TztScriptedFtpPeer&)> Script;
        std::function<void(TztFtp&, const TztFtpFileInfo&)> Action;
        std::vector<std::string> Sent;
    } rows[] = {
        {"RETR",
         [&](TztScriptedFtpPeer& APeer) { ScriptRetrieve(APeer, "RETR " + raw); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             TztMemoryStream data;
             AFtp.Download(AEntry.RawName(), data);
         },
         {"PASV", "RETR " + raw}},
        {"STOR",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("PASV", APeer.PassiveReply())
                 .On("STOR " + raw, "150 Go ahead")
                 .AcceptData()
                 .ReceiveData()
                 .Reply("226 Done");
         },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             TztMemoryStream data;
             data.WriteBuffer("xyz", 3);
             AFtp.Upload(data, AEntry.RawName());
         },
         {"PASV", "STOR " + raw}},
        {"DELE",
         [&](TztScriptedFtpPeer& APeer) { APeer.On("DELE " + raw, "250 Deleted"); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) { AFtp.DeleteFile(AEntry.RawName()); },
         {"DELE " + raw}},
        {"RMD",
         [&](TztScriptedFtpPeer& APeer) { APeer.On("RMD " + raw, "250 Removed"); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) { AFtp.RemoveDirectory(AEntry.RawName()); },
         {"RMD " + raw}},
        {"CWD",
         [&](TztScriptedFtpPeer& APeer) { APeer.On("CWD " + raw, "250 OK"); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) { AFtp.ChangeDirectory(AEntry.RawName()); },
         {"CWD " + raw}},
        {"LIST",
         emptyListing("LIST " + raw + "/"),
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             (void)AFtp.ListEntries(AEntry.RawName() + "/", lcList);
         },
         {"PASV", "LIST " + raw + "/"}},
        {"MLSD",
         emptyListing("MLSD " + raw),
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             (void)AFtp.ListEntries(AEntry.RawName(), lcMlsd);
         },
         {"PASV", "MLSD " + raw}},
        {"MDTM",
         [&](TztScriptedFtpPeer& APeer) { APeer.On("MDTM " + raw, "213 20200105000000"); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             (void)AFtp.QueryModificationTime(AEntry.RawName());
         },
         {"MDTM " + raw}},
        {"SIZE",
         [&](TztScriptedFtpPeer& APeer) { APeer.On("SIZE " + raw, "213 3"); },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             EXPECT_EQ(AFtp.QueryFileSize(AEntry.RawName()), 3);
         },
         {"SIZE " + raw}},
        {"MFMT",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("MFMT 20200105000000 " + raw, "213 Modify=20200105000000; " + raw);
         },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             AFtp.SetModificationTime(AEntry.RawName(), AEntry.Modified());
         },
         {"MFMT 20200105000000 " + raw}},
        {"RNFR and RNTO",
         [&](TztScriptedFtpPeer& APeer) {
             APeer.On("RNFR " + raw, "350 Ready").On("RNTO " + raw + ".old", "250 Renamed");
         },
         [](TztFtp& AFtp, const TztFtpFileInfo& AEntry) {
             AFtp.Rename(AEntry.RawName(), AEntry.RawName() + ".old");
         },
         {"RNFR " + raw, "RNTO " + raw + ".old"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(CommandsAfterListing(row.Script, row.Action), Joined(row.Sent, {"QUIT"}));
    }
}

// The translated name is for people; the raw one keeps the listed bytes, whatever the
// character set says. Without RawFileNames a name is text and is translated as before.
TEST(ztFtp, ListingEntriesGiveTheirRawBytesNextToTheTranslatedName) {
    const struct {
        const char* Name;
        TztFtpFileNameEncoding Encoding;
        const char* CharSet;
        std::string EntryName;
    } rows[] = {
        {"auto: the listing is no UTF-8, so CharSet (none) decodes it", feAutoDetect, "",
         Latin1Name},
        // The lenient decoder of listings takes the byte after a broken lead into U+0080.
        {"UTF-8 forced", feUseUtf8, "", "caf\xc2\x80txt"},
        {"a single-byte set", feUseCharSet, "koi8-r", "caf\xd0\x98.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TztScriptedFtpPeer peer;
        ScriptLogin(peer, Utf8Features);
        if (row.Encoding != feUseCharSet) {
            peer.On("OPTS UTF8 ON", "200 UTF8 set to on");
        }
        ScriptPassiveListing(peer, "LIST", Latin1Line + "\r\n");
        ScriptRetrieve(peer, "RETR " + Latin1Name);
        peer.Start();
        TztFtp ftp;
        Aim(ftp, peer);
        ftp.SetPassiveMode(true);
        ftp.SetFileNameEncoding(row.Encoding);
        ftp.SetCharSet(row.CharSet);
        ftp.Open();
        std::vector<TztFtpFileInfo> entries;
        ftp.SetOnDirectoryListing([&](TztObject*, const TztFtpFileInfo& AEntry,
                                      const std::string&) { entries.push_back(AEntry); });
        ftp.ReportDirectory("");
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].EntryName(), row.EntryName);
        EXPECT_EQ(entries[0].RawName(), Latin1Name);
        EXPECT_EQ(ftp.ServerFileName(entries[0].EntryName()) == Latin1Name,
                  row.Encoding == feAutoDetect ? false : row.Encoding == feUseCharSet);
        ftp.SetRawFileNames(true);
        TztMemoryStream data;
        ftp.Download(entries[0].RawName(), data);
        EXPECT_EQ(data.AsText(), "abc");
        ftp.Close();
        peer.Join();
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
}

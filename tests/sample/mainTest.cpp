/*
 * Drives the demo window as a user would, with mouse clicks on its real widgets, and checks lists,
 * messages, titles and transferred files. Most tests talk to one demo FTP server shared by the
 * suite; a few use a scripted or silent peer for answers that server does not give. The test form
 * replaces dialogs by prepared answers and records messages, and the counting pump shows how the
 * waits went. A click returns when its handler has finished, so results are checked right after
 * it, and actions during a transfer are started from the progress callback.
 */
#include "sample/main.h"

#include "sample/ztQtMessagePump.h"
#include "tests/sample/ztDemoFtpServer.h"
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztScriptedFtpPeer.h"

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QStyle>

#include <poll.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string SmallText = "Ratewell demo tree\r\n";
// 300000 bytes are 2.4 million bits, so at the window's default of 3000000 bits per second a
// download takes about 0.8 s, long enough to act in.
constexpr std::size_t DataSize = 300000;
// At the default rate this takes about 22 s, so an abort comes well before the end.
constexpr std::size_t LargeSize = 8 * 1024 * 1024;
// Latin-1 names, no UTF-8: the list shows each of their bytes as U+FFFD.
const std::string Latin1File = "caf\xe9.bin";
const std::string Latin1Folder = "d\xe9p\xf4t";
const std::string Latin1Inner = "r\xe9sum\xe9";
// The three UTF-8 bytes of U+FFFD, for comparison with text converted from Qt.
const std::string Replacement = "\xef\xbf\xbd";

// The pump of the program, counting how the waits went: how often a wait blocked in Qt, and how
// often one ended by its time limit (a throttling pause) rather than a ready descriptor.
class TCountingPump : public TztQtMessagePump {
public:
    bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                         std::optional<std::chrono::nanoseconds> ATimeout) override {
        // Counted before the wait, so a handler dispatched inside it already sees this call.
        ++Calls;
        const bool input = TztQtMessagePump::WaitAndDispatch(ADescriptors, ATimeout);
        // A false result alone does not say why the wait ended. Asking the descriptors again
        // without waiting settles it: only when none of them is ready does the wait count as ended
        // by time.
        if (!input && ::poll(ADescriptors.data(), ADescriptors.size(), 0) == 0) {
            ++TimedOut;
        }
        return input;
    }

    int Calls = 0;
    int TimedOut = 0;
};

// The window with its message boxes and file dialogs answered by the test.
class TTestForm : public TMainForm {
public:
    void ztFTPProgress(TztObject* ASender, std::int64_t ABytesProceed,
                       std::int64_t ATotalBytes) override {
        // The window updates its bar first, so the callback sees the state a user would see.
        TMainForm::ztFTPProgress(ASender, ABytesProceed, ATotalBytes);
        if (OnProgress) {
            OnProgress(ABytesProceed);
        }
    }

    std::vector<std::string> Messages;
    std::vector<std::string> Errors;
    std::string SaveName;  ///< the save dialog's answer; empty: cancelled
    std::string OpenName;  ///< the open dialog's answer; empty: cancelled
    std::string ProposedName;
    // Runs in the middle of a transfer, on its call stack. It may click on controls directly or
    // queue an action for the next wait; when empty, nothing is called.
    std::function<void(std::int64_t)> OnProgress;
    std::pair<int, int> ProgressAtMessage;  ///< the bar's position and maximum at the last message

protected:
    void ShowMessage(const QString& AText) override {
        Messages.push_back(AText.toStdString());
        // Taken while the message is shown, so what happens to the bar afterwards does not matter
        // to a test.
        ProgressAtMessage = {ProgressBar.value(), ProgressBar.maximum()};
    }
    void ShowError(const QString& AText) override { Errors.push_back(AText.toStdString()); }
    std::optional<QString> AskSaveFileName(const QString& AFileName) override {
        // Recorded before the answer is chosen, so a test can tell that the dialog was asked even
        // when it is cancelled.
        ProposedName = AFileName.toStdString();
        return SaveName.empty() ? std::nullopt : std::optional(QString::fromStdString(SaveName));
    }
    std::optional<QString> AskOpenFileName() override {
        return OpenName.empty() ? std::nullopt : std::optional(QString::fromStdString(OpenName));
    }
};

// Reads in binary, so line ends stay as they were sent. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadLocal(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The server is created once and shared, while each test gets its own window, pump and local
// folder. What a test leaves on the server is seen by the tests after it, so the listings they
// compare must not be disturbed.
class ztMainForm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The account comes from the window's own default fields, so server and window agree
        // without the password being written down here.
        const TTestForm defaults;
        FServer = std::make_unique<TztDemoFtpServer>(defaults.edtUser.text().toStdString(),
                                                     defaults.edtPassword.text().toStdString());
        FServer->PutFile("small.txt", SmallText);
        FServer->PutFile("pub/data.bin", PatternBytes(DataSize, 1));
        FServer->PutFile("pub/deeper/note.txt", SmallText);
        FServer->PutFile("docs/readme.txt", SmallText);
        FServer->PutFile("large.bin", PatternBytes(LargeSize, 2));
        FServer->PutFile("names/" + Latin1File, PatternBytes(DataSize, 4));
        FServer->PutFile("names/" + Latin1Folder + "/" + Latin1Inner + "/note.txt", SmallText);
    }
    static void TearDownTestSuite() { FServer.reset(); }

    void SetUp() override {
        // A server that did not start has failed SetUpTestSuite with its reason.
        ASSERT_NE(FServer, nullptr);
        // The server's port is known only once it runs, so it replaces the window's default.
        FForm.edtPort.setText(QString::number(FServer->Port()));
        FForm.show();
    }

    // Reads the texts as shown, in list order: folders carry a leading slash, and names that are
    // no UTF-8 already hold replacement characters.
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        for (int i = 0; i < FForm.lbList.count(); ++i) {
            entries.push_back(FForm.lbList.item(i)->text().toStdString());
        }
        return entries;
    }

    // A real mouse event rather than a call of the handler, so a disabled button does not react.
    // It returns after the handler is done, for a download after the whole transfer.
    void Click(QPushButton& AButton) { QTest::mouseClick(&AButton, Qt::LeftButton); }

    void Login() {
        Click(FForm.btnLogin);
        // A failed assertion leaves only this helper; the test that called it goes on and reports
        // its own failures as well.
        ASSERT_TRUE(FForm.ztFTP.Active()) << ::testing::PrintToString(FForm.Errors);
    }

    void Select(const std::string& AEntry) {
        const auto found = FForm.lbList.findItems(QString::fromStdString(AEntry), Qt::MatchExactly);
        // Demands exactly one match, so the entry made current below is certain. As in Login, a
        // failure ends only this helper.
        ASSERT_EQ(found.size(), 1) << AEntry;
        FForm.lbList.setCurrentItem(found.front());
    }

    void DoubleClick(const std::string& AEntry) {
        Select(AEntry);
        // The click needs a place inside the list's viewport, so the centre of the entry's
        // rectangle is used.
        const QRect place = FForm.lbList.visualItemRect(FForm.lbList.currentItem());
        // What the system sends for a double-click: a click, then the double-click.
        QTest::mouseClick(FForm.lbList.viewport(), Qt::LeftButton, {}, place.center());
        QTest::mouseDClick(FForm.lbList.viewport(), Qt::LeftButton, {}, place.center());
    }

    // A scripted server's greeting and its answers to the demo account's login and to FEAT.
    TztScriptedFtpPeer& ScriptLogin(TztScriptedFtpPeer& APeer, const std::string& AFeatures) const {
        // Returns the peer, so that a test can append its own steps to the chain.
        return APeer.Reply("220 Scripted FTP ready")
            .On("USER " + FForm.edtUser.text().toStdString(), "331 Password required")
            .On("PASS " + FForm.edtPassword.text().toStdString(), "230 Logged in")
            .On("FEAT", AFeatures);
    }

    // Starts the script and logs in to it in passive mode.
    void LoginTo(TztScriptedFtpPeer& APeer) {
        APeer.Start();
        // Replaces the port of the shared server that SetUp entered. Passive mode is needed
        // because the scripts answer PASV.
        FForm.edtPort.setText(QString::number(APeer.Port()));
        FForm.cbPassiveMode.setChecked(true);
        Login();
    }

    std::string LocalPath(const std::string& AName) const { return FLocal.Path() + "/" + AName; }

    static std::unique_ptr<TztDemoFtpServer> FServer;
    // Members are built in this order and destroyed in reverse, so the pump and the local folder
    // are there before the window and outlast it.
    TCountingPump FPump;
    TztTempFolder FLocal;
    TTestForm FForm;
};

std::unique_ptr<TztDemoFtpServer> ztMainForm::FServer;

// The order of the list: folders first, marked by a slash, then files.
const std::vector<std::string> RootEntries = {"/docs", "/incoming", "/names",
                                              "/pub",  "large.bin", "small.txt"};

TEST_F(ztMainForm, StartsNotConnectedWithTheDemoAccount) {
    EXPECT_EQ(FForm.windowTitle().toStdString(), "Ratewell");
    EXPECT_EQ(FForm.edtServer.text().toStdString(), "localhost");
    EXPECT_EQ(FForm.edtBitsPerSec.text().toStdString(), "3000000");
    EXPECT_FALSE(FForm.edtUser.text().isEmpty());
    EXPECT_FALSE(FForm.edtPassword.text().isEmpty());
    EXPECT_EQ(FForm.edtPassword.echoMode(), QLineEdit::Password);
    // The style hint is checked for this field, since the character that hides a password
    // otherwise depends on the platform's style.
    EXPECT_EQ(FForm.edtPassword.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                   &FForm.edtPassword),
              '*');
    for (const QPushButton* button : {&FForm.btnOpenDir, &FForm.btnGoUp, &FForm.btnDownload,
                                      &FForm.btnUpload, &FForm.btnAbort}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
    EXPECT_TRUE(FForm.btnLogin.isEnabled());
}

TEST_F(ztMainForm, LoginWithAnEmptyStartDirFillsItAndLists) {
    Login();
    EXPECT_EQ(FForm.edtStartDir.text().toStdString(), "/");
    EXPECT_EQ(Entries(), RootEntries);
    EXPECT_EQ(FForm.windowTitle().toStdString(), "Ratewell - Connected");
    EXPECT_TRUE(FForm.btnDownload.isEnabled());
    // The rate typed in the window has reached the client as a number by the time the login is
    // done.
    EXPECT_EQ(FForm.ztFTP.BitsPerSec(), 3000000);
    EXPECT_TRUE(FForm.Errors.empty());
}

TEST_F(ztMainForm, LoginWithAStartDirListsItUnlessItIsRelative) {
    struct TCase {
        const char* StartDir;
        std::vector<std::string> Expected;
    };
    // A doubled slash lists the same folder as a single one. For the relative name the login
    // itself still succeeds, but the list stays empty.
    const TCase cases[] = {
        {"/pub", {"/deeper", "data.bin"}},
        {"//pub", {"/deeper", "data.bin"}},
        {"pub", {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.StartDir);
        FForm.edtStartDir.setText(QString::fromLatin1(row.StartDir));
        Login();
        EXPECT_EQ(Entries(), row.Expected);
        // The typed text is left alone; only an empty field is filled in by a login.
        EXPECT_EQ(FForm.edtStartDir.text().toStdString(), row.StartDir);
        // Needed before the next row, because a login while connected would only show a message.
        Click(FForm.btnLogout);
    }
}

TEST_F(ztMainForm, AFailedLoginShowsTheReplyAndLeavesTheWindowClosed) {
    FForm.edtPassword.setText(QStringLiteral("not-the-demo-password"));
    Click(FForm.btnLogin);
    ASSERT_EQ(FForm.Errors.size(), 1U);
    // The server's reply is shown with its code; 530 is FTP's answer to a refused login.
    EXPECT_TRUE(FForm.Errors.front().starts_with("530")) << FForm.Errors.front();
    EXPECT_FALSE(FForm.ztFTP.Active());
    EXPECT_EQ(FForm.windowTitle().toStdString(), "Ratewell");
    EXPECT_TRUE(FForm.edtStartDir.text().isEmpty());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(ztMainForm, LoginWhileConnectedOnlySaysSo) {
    Login();
    // A different rate is typed so that a login that wrongly went ahead would show: the client has
    // to stay at 3000000.
    FForm.edtBitsPerSec.setText(QStringLiteral("1000"));
    Click(FForm.btnLogin);
    EXPECT_EQ(FForm.Messages, std::vector<std::string>{
                                  "You are already connected. Please click Logout to disconnect."});
    EXPECT_TRUE(FForm.Errors.empty());
    EXPECT_EQ(FForm.ztFTP.BitsPerSec(), 3000000);
    EXPECT_EQ(Entries(), RootEntries);
}

TEST_F(ztMainForm, TextThatIsNoNumberShowsTheConversionErrorAndChangesNothing) {
    struct TCase {
        const char* Name;
        bool Connected;
        bool Apply;  // Apply, else Login
        const char* BitsPerSec;
        const char* Port;  // empty: the server's
        const char* Error;
    };
    const TCase cases[] = {
        {"Login, bits/sec", false, false, "3 Mbit", "", "'3 Mbit' is not a valid integer value"},
        {"Login, port", false, false, "1000", "twenty-one",
         "'twenty-one' is not a valid integer value"},
        {"Apply while connected", true, true, "fast", "", "'fast' is not a valid integer value"},
        {"Apply, empty text", false, true, "", "", "'' is not a valid integer value"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // A window of its own for each row, so no text or connection carries over from the row
        // before.
        TTestForm form;
        form.edtPort.setText(*row.Port != 0 ? QString::fromLatin1(row.Port)
                                            : QString::number(FServer->Port()));
        if (row.Connected) {
            QTest::mouseClick(&form.btnLogin, Qt::LeftButton);
            ASSERT_TRUE(form.ztFTP.Active());
        }
        // Read after the optional login and before the bad text is entered, as the state that must
        // survive.
        const std::int32_t bitsPerSec = form.ztFTP.BitsPerSec();
        const std::int32_t port = form.ztFTP.Port();
        form.edtBitsPerSec.setText(QString::fromLatin1(row.BitsPerSec));
        QTest::mouseClick(row.Apply ? &form.btnApply : &form.btnLogin, Qt::LeftButton);
        EXPECT_EQ(form.Errors, std::vector<std::string>{row.Error});
        // In the row with the bad port the rate of 1000 is valid, yet it must not be kept either:
        // all fields have to be converted before the first one is applied.
        EXPECT_EQ(form.ztFTP.BitsPerSec(), bitsPerSec);
        EXPECT_EQ(form.ztFTP.Port(), port);
        EXPECT_EQ(form.ztFTP.Active(), row.Connected);
    }
}

TEST_F(ztMainForm, OpenDirGoUpAndDoubleClicks) {
    Login();
    Select("/pub");
    Click(FForm.btnOpenDir);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"/deeper", "data.bin"}));

    // Goes into the folder below the current one; the full path is checked with the server's own
    // answer.
    DoubleClick("/deeper");
    EXPECT_EQ(Entries(), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(FForm.ztFTP.QueryCurrentDirectory(), "/pub/deeper");

    // A file entry is not a folder: nothing happens.
    DoubleClick("note.txt");
    // The file is still selected after the double-click, so the button is tried on a file too.
    Click(FForm.btnOpenDir);
    EXPECT_EQ(Entries(), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(FForm.ztFTP.QueryCurrentDirectory(), "/pub/deeper");

    Click(FForm.btnGoUp);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"/deeper", "data.bin"}));
    Click(FForm.btnGoUp);
    EXPECT_EQ(Entries(), RootEntries);

    // Nothing selected: Open Dir does nothing.
    FForm.lbList.clearSelection();
    Click(FForm.btnOpenDir);
    EXPECT_EQ(FForm.ztFTP.QueryCurrentDirectory(), "/");
    // The text after the arrows is evaluated only if the check fails, so front is not called on an
    // empty list.
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
}

// vsftpd sends no "total" line, as ls -l and other servers do: a scripted server lists one.
TEST_F(ztMainForm, TheTotalLineOfAListingIsNoEntry) {
    TztScriptedFtpPeer peer;
    // The window changes to "/" first and then to the start folder. Here they are the same, so the
    // script expects the command twice. With FEAT refused, no UTF8 option is expected, and with a
    // start folder given, no PWD.
    ScriptLogin(peer, "500 Unknown command")
        .On("CWD /", "250 OK")
        .On("CWD /", "250 OK")
        .On("PASV", peer.PassiveReply())
        .On("TYPE I", "200 OK")
        .On("LIST", "150 Here it comes")
        .AcceptData()
        .SendData(
            "total 8\r\n"
            "drwxr-xr-x 2 0 0 4096 Jan 05  2001 pub\r\n"
            "-rw-r--r-- 1 0 0 20 Jan 05  2001 small.txt\r\n"
            "\r\n"
            "?? a line no parser reads\r\n")
        .FinishData()
        .Reply("226 Done");
    FForm.edtStartDir.setText(QStringLiteral("/"));
    LoginTo(peer);
    // Of the five lines sent, the total line is gone and two become the folder and the file. The
    // blank line and the unreadable one together leave a single entry with empty text, shown
    // first.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"", "/pub", "small.txt"}));
    // Logging out ends the session before the test waits for the peer's thread; the peer then
    // reports any command that did not follow the script.
    Click(FForm.btnLogout);
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

TEST_F(ztMainForm, DownloadFillsTheProgressBarAndSaysDone) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FForm.cbPassiveMode.setChecked(passive);
        // A rate of 0 means no cap, so these transfers run at full speed.
        FForm.edtBitsPerSec.setText(QStringLiteral("0"));
        FForm.edtStartDir.setText(QStringLiteral("/pub"));
        Login();
        FForm.SaveName = LocalPath("data.bin");
        Select("data.bin");
        int sizeAsked = 0;
        // Set after login and listing, so only commands of the download are counted. The callback
        // refers to a local variable of the loop body and is therefore taken off again right after
        // the click.
        FForm.ztFTP.SetOnSendCommand([&](TztObject*, const std::string& ACommand) {
            sizeAsked += ACommand.starts_with("SIZE ") ? 1 : 0;
        });
        Click(FForm.btnDownload);
        FForm.ztFTP.SetOnSendCommand({});
        // The size is asked for once, although both the bar's maximum and the transfer depend on
        // it.
        EXPECT_EQ(sizeAsked, 1);
        EXPECT_EQ(FForm.ProposedName, "data.bin");
        EXPECT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
        EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
        // At the moment of the message the bar is full: 300000 of 300000.
        EXPECT_EQ(FForm.ProgressAtMessage, std::pair(int{DataSize}, int{DataSize}));
        // Compared inside a truth check, so a failure does not print 300000 bytes of binary data.
        EXPECT_TRUE(ReadLocal(FForm.SaveName) == FServer->FileContent("pub/data.bin"));
        // The second pass again expects a single message, so the first one is removed.
        FForm.Messages.clear();
        Click(FForm.btnLogout);
    }
}

// A name whose bytes are not valid in the session's character set is shown with replacement
// characters, and downloaded and opened by the bytes the server listed.
TEST_F(ztMainForm, NamesThatAreNoUtf8AreDownloadedAndOpenedAsListed) {
    FForm.edtStartDir.setText(QStringLiteral("/names"));
    Login();
    // The names as the window shows them, with one replacement character for each byte that is not
    // valid.
    const std::string shownFile = "caf" + Replacement + ".bin";
    const std::string shownFolder = "/d" + Replacement + "p" + Replacement + "t";
    const std::string shownInner = "/r" + Replacement + "sum" + Replacement;
    EXPECT_EQ(Entries(), (std::vector<std::string>{shownFolder, shownFile}));
    FForm.SaveName = LocalPath("cafe.bin");
    Select(shownFile);
    Click(FForm.btnDownload);
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
    // The dialog proposes the shown name, while the download below has to ask for the listed
    // bytes; the replacement characters would name a file the server does not have.
    EXPECT_EQ(FForm.ProposedName, shownFile);
    EXPECT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    EXPECT_TRUE(ReadLocal(FForm.SaveName) == FServer->FileContent("names/" + Latin1File));

    // The folder's path is built from the current one, which has such a name too.
    DoubleClick(shownFolder);
    EXPECT_EQ(Entries(), std::vector<std::string>{shownInner});
    Select(shownInner);
    Click(FForm.btnOpenDir);
    EXPECT_EQ(Entries(), std::vector<std::string>{"note.txt"});
    // The client's answer holds the original bytes of both folders, not the characters shown.
    EXPECT_EQ(FForm.ztFTP.QueryCurrentDirectory(), "/names/" + Latin1Folder + "/" + Latin1Inner);
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
}

// vsftpd's anonymous sessions start at "/": a scripted server starts the session in a folder
// whose name is no UTF-8, which the window fills in and opens by PWD's bytes.
TEST_F(ztMainForm, AStartFolderWhoseNameIsNoUtf8IsOpenedAsPwdNamesIt) {
    TztScriptedFtpPeer peer;
    // The feature list offers UTF8, so the option command follows. The start field is empty, so
    // PWD is asked, and its answer must come back byte for byte in the second change of folder.
    ScriptLogin(peer, "211-Features:\r\n UTF8\r\n211 End")
        .On("OPTS UTF8 ON", "200 OK")
        .On("PWD", "257 \"/" + Latin1Folder + "\" is the current directory")
        .On("CWD /", "250 OK")
        .On("CWD /" + Latin1Folder, "250 OK")
        .On("PASV", peer.PassiveReply())
        .On("TYPE I", "200 OK")
        .On("LIST", "150 Here it comes")
        .AcceptData()
        .SendData("-rw-r--r-- 1 0 0 20 Jan 05  2001 " + Latin1File + "\r\n")
        .FinishData()
        .Reply("226 Done");
    LoginTo(peer);
    // The field can show only replacement characters, so its text cannot be the source of the path
    // sent to the server.
    EXPECT_EQ(FForm.edtStartDir.text().toStdString(), "/d" + Replacement + "p" + Replacement + "t");
    EXPECT_EQ(Entries(), std::vector<std::string>{"caf" + Replacement + ".bin"});
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
    Click(FForm.btnLogout);
    peer.Join();
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

TEST(ztMainFormProgress, TheBarScalesSizesOf2GiBAndMore) {
    struct TRow {
        const char* Name;
        std::int64_t Proceed;
        std::int64_t Total;
        std::pair<int, int> Position;
    };
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    // A progress bar takes int values, so larger totals are scaled down together with the
    // position. 3 GiB is 0xC0000000 and too large; halved it is 0x60000000, and half of that file,
    // 0x60000000 bytes, becomes 0x30000000. A total of zero or less gives an empty bar whatever
    // the position.
    const TRow rows[] = {
        {"small", 500, 1000, {500, 1000}},
        {"the largest int", 7, 0x7FFFFFFF, {7, 0x7FFFFFFF}},
        {"3 GiB, half way", GiB * 3 / 2, GiB * 3, {0x30000000, 0x60000000}},
        {"the largest file", INT64_MAX, INT64_MAX, {0x7FFFFFFF, 0x7FFFFFFF}},
        {"no total", 5 * GiB, 0, {0, 0}},
        {"negative counts", -1, -1, {0, 0}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ProgressBarPosition(row.Proceed, row.Total), row.Position);
    }
}

TEST_F(ztMainForm, DownloadDoesNothingForAFolderOrACancelledDialog) {
    Login();
    Select("/pub");
    // A name is prepared for the folder as well, so a download that wrongly started would leave a
    // file in the local folder checked at the end.
    FForm.SaveName = LocalPath("pub");
    Click(FForm.btnDownload);
    Select("small.txt");
    // An empty name cancels the dialog. The proposed name below shows that the dialog was reached
    // for the file.
    FForm.SaveName.clear();
    Click(FForm.btnDownload);
    EXPECT_EQ(FForm.ProposedName, "small.txt");
    EXPECT_TRUE(FForm.Messages.empty());
    EXPECT_TRUE(std::filesystem::is_empty(FLocal.Path()));
}

TEST_F(ztMainForm, ADownloadTheServerRefusesShowsTheReplyAndLeavesAnEmptyFile) {
    // Put into the shared server and removed again within this test, so /incoming is left as it
    // was found.
    FServer->PutFile("incoming/gone.txt", SmallText);
    FForm.edtStartDir.setText(QStringLiteral("/incoming"));
    Login();
    // Deleted behind the window's back after the listing, so the entry can still be selected but
    // the server refuses to send it.
    std::filesystem::remove(FServer->Root() + "/incoming/gone.txt");
    FForm.SaveName = LocalPath("gone.txt");
    Select("gone.txt");
    Click(FForm.btnDownload);
    ASSERT_EQ(FForm.Errors.size(), 1U);
    EXPECT_TRUE(FForm.Errors.front().starts_with("550")) << FForm.Errors.front();
    EXPECT_TRUE(FForm.Messages.empty());
    EXPECT_TRUE(std::filesystem::exists(FForm.SaveName));
    // The local file is created before the server's refusal arrives, and it stays with nothing in
    // it.
    EXPECT_EQ(std::filesystem::file_size(FForm.SaveName), 0U);
    // A refused transfer does not end the session.
    EXPECT_TRUE(FForm.ztFTP.Active());
}

TEST_F(ztMainForm, UploadThenTheListShowsTheFile) {
    FForm.edtStartDir.setText(QStringLiteral("/incoming"));
    Login();
    const std::string content = PatternBytes(70000, 3);
    FForm.OpenName = FLocal.WriteFile("uploaded.bin", content);
    Click(FForm.btnUpload);
    EXPECT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
    EXPECT_EQ(FForm.ProgressAtMessage, std::pair(70000, 70000));
    // No folder was opened again by hand: the upload itself has to refresh the list. The
    // comparison needs /incoming to hold nothing else, so other tests must clean up there.
    EXPECT_EQ(Entries(), std::vector<std::string>{"uploaded.bin"});
    EXPECT_TRUE(FServer->FileContent("incoming/uploaded.bin") == content);
}

TEST_F(ztMainForm, AbortDuringAThrottledDownloadSaysDoneAndKeepsThePart) {
    Login();
    FForm.SaveName = LocalPath("large.bin");
    // The click is queued: the download's wait has to dispatch it.
    bool clicked = false;
    FForm.OnProgress = [&](std::int64_t AProceed) {
        // Waits for the first bytes, so that a part is there to keep, and reacts once only.
        if (AProceed > 0 && !clicked) {
            clicked = true;
            QTimer::singleShot(0, &FForm, [this] { Click(FForm.btnAbort); });
        }
    };
    Select("large.bin");
    Click(FForm.btnDownload);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
    const std::string part = ReadLocal(FForm.SaveName);
    // Neither empty nor complete: the abort hit the transfer in the middle.
    EXPECT_GT(part.size(), 0U);
    EXPECT_LT(part.size(), LargeSize);
    // What was kept must be the beginning of the file without a gap, not merely some of its bytes.
    EXPECT_TRUE(FServer->FileContent("large.bin").starts_with(part));
    // The connection goes on.
    EXPECT_TRUE(FForm.ztFTP.Active());
    // The callback refers to local variables of this test, so it is taken off when it is no longer
    // needed.
    FForm.OnProgress = {};
    // Going up from the root stays there and lists it again, which shows that commands and data
    // connections still work after the abort.
    Click(FForm.btnGoUp);
    EXPECT_EQ(Entries(), RootEntries);
    EXPECT_TRUE(FForm.Errors.empty()) << FForm.Errors.front();
}

TEST_F(ztMainForm, ApplyDuringATransferChangesTheRunningTransfer) {
    FForm.edtStartDir.setText(QStringLiteral("/pub"));
    Login();
    FForm.SaveName = LocalPath("data.bin");
    Select("data.bin");
    bool applied = false;
    std::int64_t seenAfterApply = -1;
    // Starts below zero, so a click that was never dispatched can be told from one that came
    // before any pause.
    int pausesAfterApply = -1;
    FForm.OnProgress = [&](std::int64_t AProceed) {
        if (!applied && AProceed > 0) {
            applied = true;
            // Changing the text alone has no effect on the transfer; the new rate counts when
            // Apply is clicked.
            FForm.edtBitsPerSec.setText(QStringLiteral("0"));
            // Queued instead of clicked here, so the click is handled inside a throttling pause of
            // the transfer, which is the case to be tested.
            QTimer::singleShot(0, &FForm, [this, &seenAfterApply, &pausesAfterApply] {
                Click(FForm.btnApply);
                seenAfterApply = FForm.ztFTP.BitsPerSec();
                // Taken right after Apply; the count at the end of the download is compared with
                // it.
                pausesAfterApply = FPump.TimedOut;
            });
        }
    };
    Click(FForm.btnDownload);
    ASSERT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    EXPECT_EQ(seenAfterApply, 0);
    // Ends the test if the queued click never ran, since the comparison that follows would mean
    // nothing.
    ASSERT_GE(pausesAfterApply, 0);
    // The running transfer lost its cap at once: no throttling pause ended by its time after
    // Apply, not even the one Apply was clicked in.
    EXPECT_EQ(FPump.TimedOut, pausesAfterApply);
    EXPECT_TRUE(ReadLocal(FForm.SaveName) == FServer->FileContent("pub/data.bin"));
}

// The plot is fed the rate of the running transfer a few times a second, with the fixed cap as
// its line; the text beside the bar follows it.
TEST_F(ztMainForm, TheRatePlotIsFedTheTransferAndItsCap) {
    FForm.edtStartDir.setText(QStringLiteral("/pub"));
    FForm.edtBitsPerSec.setText(QStringLiteral("1000000"));  // 300 kB: 2.4 s
    Login();
    FForm.SaveName = LocalPath("plotted.bin");
    Select("data.bin");
    Click(FForm.btnDownload);
    ASSERT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    // Read after the download has ended, so the history has to outlive the transfer it shows.
    const auto& samples = FForm.RatePlot.History().Samples();
    ASSERT_GE(samples.size(), 3U);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].Cap, 1000000);
        EXPECT_GT(samples[i].BitsPerSec, 0);
        if (i > 0) {
            // Samples may come later than the interval but not sooner, however often progress is
            // reported.
            EXPECT_GE(samples[i].Seconds - samples[i - 1].Seconds, TztRateHistory::SampleInterval);
        }
    }
    EXPECT_TRUE(FForm.lblTransfer.text().contains(QStringLiteral("bit/s")))
        << FForm.lblTransfer.text().toStdString();
}

// The check box works as Apply does: it reaches the running transfer at once, whose plot then
// draws background mode's rate as the cap line, though no fixed cap is set.
TEST_F(ztMainForm, YieldToOtherTrafficReachesTheRunningTransfer) {
    FForm.edtStartDir.setText(QStringLiteral("/pub"));
    FForm.edtBitsPerSec.setText(QStringLiteral("0"));
    Login();
    EXPECT_FALSE(FForm.ztFTP.Background());
    FForm.SaveName = LocalPath("yielding.bin");
    Select("data.bin");
    bool checked = false;
    // Below zero until the first progress report after the check box took effect, so one reading
    // is kept and later ones do not overwrite it.
    std::int64_t rateAfterCheck = -1;
    FForm.OnProgress = [&](std::int64_t AProceed) {
        if (!checked && AProceed > 0) {
            checked = true;
            FForm.cbBackground.click();  // unthrottled on loopback, no wait would come first
        } else if (checked && FForm.ztFTP.Background() && rateAfterCheck < 0) {
            rateAfterCheck = FForm.ztFTP.CurrentBitsPerSec();
        }
    };
    Click(FForm.btnDownload);
    ASSERT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    EXPECT_TRUE(FForm.ztFTP.Background());
    // Background mode picks its own rate, so only its lower limit can be expected, not a fixed
    // number.
    EXPECT_GE(rateAfterCheck, BackgroundMinRate);
    const auto& samples = FForm.RatePlot.History().Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(samples.back().Cap, BackgroundMinRate);
    EXPECT_TRUE(ReadLocal(FForm.SaveName) == FServer->FileContent("pub/data.bin"));
    // The second click takes the check mark off and must reach the client with no transfer
    // running, too.
    FForm.cbBackground.click();
    EXPECT_FALSE(FForm.ztFTP.Background());
}

TEST_F(ztMainForm, AThrottledDownloadWaitsWithoutSpinning) {
    FForm.edtStartDir.setText(QStringLiteral("/pub"));
    Login();
    FForm.SaveName = LocalPath("data.bin");
    Select("data.bin");
    // Both counts are taken after the login, so its waits and those of the first listing are left
    // out.
    const int callsBefore = FPump.Calls;
    const int pausesBefore = FPump.TimedOut;
    Click(FForm.btnDownload);
    ASSERT_EQ(FForm.Messages, std::vector<std::string>{"Done"});
    // Every receive of at most BatchSize bytes is followed by a throttling pause, which the
    // pump sleeps in Qt's timer; a wait that spun would call the pump thousands of times.
    const int receives = static_cast<int>(DataSize / FForm.ztFTP.BatchSize());
    const int pauses = FPump.TimedOut - pausesBefore;
    // Half of the expected number is enough, because a pause may end without being counted when
    // data is already waiting.
    EXPECT_GE(pauses, receives / 2);
    // Allows four waits for each counted pause and 60 more for commands and the data connection. A
    // loop that polls without sleeping would go far beyond that.
    EXPECT_LE(FPump.Calls - callsBefore, 4 * pauses + 60);
}

TEST_F(ztMainForm, WaitsRunInQtUnlessGuiProcessingIsDisabled) {
    Login();
    // Disabled comes first, so the last pass also shows that processing can be switched on again.
    for (const bool disabled : {true, false}) {
        SCOPED_TRACE(disabled ? "disabled" : "enabled");
        FForm.ztFTP.SetDisableGuiProcessing(disabled);
        const int before = FPump.Calls;
        // At the root this only lists the folder again, which needs answers from the server and so
        // has to wait in one way or the other.
        Click(FForm.btnGoUp);
        EXPECT_EQ(Entries(), RootEntries);
        // With processing disabled the listing still works, but not one wait may pass through the
        // pump.
        EXPECT_EQ(FPump.Calls > before, !disabled);
    }
}

TEST_F(ztMainForm, LogoutClearsTheList) {
    Login();
    ASSERT_FALSE(Entries().empty());
    Click(FForm.btnLogout);
    EXPECT_TRUE(Entries().empty());
    EXPECT_FALSE(FForm.ztFTP.Active());
    EXPECT_EQ(FForm.windowTitle().toStdString(), "Ratewell");
    // Logout puts the buttons back as well, not just the list and the title.
    EXPECT_FALSE(FForm.btnGoUp.isEnabled());
    EXPECT_TRUE(FForm.Errors.empty());
}

// A server that accepts and never greets: the login waits until the time-out ends it, and the
// window keeps handling its events all the while.
TEST_F(ztMainForm, ASilentServerTimesOutWhileTheWindowStaysLive) {
    // Reads whatever comes and sends nothing, so the client waits for a greeting that never
    // arrives.
    TztLoopbackPeer silent([](int ADescriptor) { TztLoopbackPeer::ReceiveAll(ADescriptor); });
    FForm.edtPort.setText(QString::number(silent.Port()));
    // Shortens the wait so that the test ends soon, yet leaves room for a good number of timer
    // ticks.
    FForm.ztFTP.SetTimeOut(1500);
    int ticks = 0;
    QTimer timer;
    // The callback refers to ticks, which is declared before the timer and therefore outlives it.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(100);
    Click(FForm.btnLogin);
    timer.stop();
    EXPECT_FALSE(FForm.ztFTP.Active());
    EXPECT_EQ(FForm.Errors, std::vector<std::string>{"Timeout error occured"});
    // The timer fires every 100 ms, so five ticks stand for about half a second in which events
    // were handled during the login. The low number leaves room for a slow machine.
    EXPECT_GE(ticks, 5) << "the window's timer did not run during the wait";
    EXPECT_EQ(FForm.windowTitle().toStdString(), "Ratewell");
}

}  // namespace

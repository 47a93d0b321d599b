/*
 * Checks that transfers and tree operations leave alone what lies behind a symbolic link in the
 * local tree, and that two equal remote names do not end up in one local file. The first two tests
 * call TztLocalTree directly; the others run the command line in a temporary folder, against a
 * shared FTP server or a peer that follows a script. A peer is scripted first, then started, and
 * joined after the run, before its record of problems and commands is read. Results are judged by
 * exit code, error text and a snapshot of the folders, so a write in the wrong place shows even
 * when the messages are right.
 */
#include "cli/ztCliLocalTree.h"

#include <ratewell/rtl/ztStream.h>
#include "tests/cli/ztCliRunner.h"
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztProcesses.h"
#include "tests/support/ztScriptedFtpPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string ReadLocal(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// next step sees its content. An existing file is truncated; the parent folder has to exist.
void WriteLocal(const std::string& AFileName, const std::string& AContent) {
    std::ofstream(AFileName, std::ios::binary) << AContent;
}

// Every entry under ARoot, links not followed: files with their contents, folders as "path/",
// links as "path -> target".
std::map<std::string, std::string> Entries(const std::string& ARoot) {
    std::map<std::string, std::string> entries;
    // The iterator does not descend into linked folders unless told to, so what lies outside ARoot
    // stays out of the snapshot.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ARoot)) {
        const std::string path = entry.path().lexically_relative(ARoot).string();
        // The link test has to come first: is_directory follows links and would report a link to a
        // folder as a plain folder.
        if (entry.is_symlink()) {
            // The target is part of the key, so a link that was replaced by a folder or now points
            // elsewhere makes the comparison fail. Reading the target also works for a dangling
            // link.
            entries[path + " -> " + std::filesystem::read_symlink(entry.path()).string()] = "";
        } else if (entry.is_directory()) {
            entries[path + "/"] = "";
        } else {
            entries[path] = ReadLocal(entry.path().string());
        }
    }
    return entries;
}

// The line end is included, so a count of this text matches the whole message and not the start of
// a longer one: the line for "d" is not found in the line for "a/b".
std::string InTheWay(const std::string& APath) {
    return "ratewell-ftp: " + APath + ": another kind of entry is in the way in the target\n";
}

// The user in the URL is the one whose login ScriptLoginAndListing scripts. APath follows the
// slash directly, so "t/" names a folder and "*.txt" a pattern in the login folder.
std::string ScriptedUrl(const TztScriptedFtpPeer& APeer, const std::string& APath) {
    return "ftp://u:p@127.0.0.1:" + std::to_string(APeer.Port()) + "/" + APath;
}

// The login of user u on a server without FEAT, and a LIST of AFolder answered with AListing.
TztScriptedFtpPeer& ScriptLoginAndListing(TztScriptedFtpPeer& APeer, const std::string& AFolder,
                                          const std::string& AListing) {
    ScriptUserLogin(APeer);
    // An empty folder gives a bare LIST, as for a pattern in the login folder; "t/" gives "LIST
    // t/".
    ScriptPassiveSending(APeer, AFolder.empty() ? "LIST" : "LIST " + AFolder, AListing, true);
    return APeer;
}

// Another listing on the same login.
TztScriptedFtpPeer& ScriptListing(TztScriptedFtpPeer& APeer, const std::string& AFolder,
                                  const std::string& AListing) {
    ScriptPassiveSending(APeer, "LIST " + AFolder, AListing);
    return APeer;
}

// The download of AFile with AContent.
void ScriptDownload(TztScriptedFtpPeer& APeer, const std::string& AFile,
                    const std::string& AContent) {
    ScriptPassiveSending(APeer, "RETR " + AFile, AContent);
}

// The line ends in CRLF, so calls can be joined with + into a whole listing. ASize should equal
// the length of the content scripted for the download: one.txt is listed with 3 and sent as "one".
std::string ListedFile(const std::string& AName, std::size_t ASize) {
    return "-rw-r--r-- 1 0 0 " + std::to_string(ASize) + " Jan 05  2001 " + AName + "\r\n";
}

// The leading d is what marks the entry as a folder.
std::string ListedFolder(const std::string& AName) {
    return "drwxr-xr-x 2 0 0 0 Jan 05  2001 " + AName + "\r\n";
}

// A folder of the target swapped for a link while the run goes on.
void SwapForLink(const std::string& AFolder, const std::string& ATarget) {
    // The rename frees the name, without which the link could not be created, and keeps the old
    // content under ".moved" for later checks. A relative ATarget is resolved from the folder that
    // holds the link, not from the current one.
    std::filesystem::rename(AFolder, AFolder + ".moved");
    std::filesystem::create_directory_symlink(ATarget, AFolder);
}

// Each operation of the tree, on an entry that is a link or lies below one: it throws
// EztEntryInTheWay naming the link, and what the link leads to stays as it was.
TEST(ztCliLocalTree, NoOperationGoesThroughALink) {
    const TztTempFolder folder;
    const std::string outside = folder.Path() + "/outside";
    std::filesystem::create_directories(outside + "/sub");
    WriteLocal(outside + "/f.txt", "keep");
    std::filesystem::create_directories(folder.Path() + "/root/a");
    // Seen from root/a, two steps up is the temporary folder, so both links lead to the real
    // "outside" and an operation that followed them would find something to change.
    std::filesystem::create_directory_symlink("../../outside", folder.Path() + "/root/a/link");
    std::filesystem::create_symlink("../../outside/f.txt", folder.Path() + "/root/a/file");
    const std::map<std::string, std::string> before = Entries(outside);
    const TztLocalTree tree(folder.Path() + "/root");
    bool created = false;
    // The last column is the link itself, not the path asked for: "a/link/f.txt" is refused with
    // "a/link". Paths are relative to the root of the tree.
    const struct {
        const char* Name;
        std::function<void()> Operation;
        const char* InTheWay;
    } rows[] = {
        {"a new file below a link", [&] { (void)tree.OpenDownload("a/link/n", lmNew, created); },
         "a/link"},
        {"a file replaced below a link",
         [&] { (void)tree.OpenDownload("a/link/f.txt", lmExplicit, created); }, "a/link"},
        {"a linked file replaced", [&] { (void)tree.OpenDownload("a/file", lmExplicit, created); },
         "a/file"},
        {"a linked file resumed", [&] { (void)tree.OpenDownload("a/file", lmContinue, created); },
         "a/file"},
        {"a linked file read", [&] { (void)tree.OpenUpload("a/file"); }, "a/file"},
        {"a file read below a link", [&] { (void)tree.OpenUpload("a/link/f.txt"); }, "a/link"},
        {"a folder made below a link", [&] { tree.MakeFolder("a/link/new"); }, "a/link"},
        {"a folder made where a link is", [&] { tree.MakeFolder("a/link"); }, "a/link"},
        {"a file removed below a link", [&] { tree.Remove("a/link/f.txt", false); }, "a/link"},
        {"a folder removed below a link", [&] { tree.Remove("a/link/sub", true); }, "a/link"},
        {"a link removed as a folder", [&] { tree.Remove("a/link", true); }, "a/link"},
        {"a kind asked below a link", [&] { (void)tree.KindOf("a/link/f.txt"); }, "a/link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        try {
            row.Operation();
            // Reached when the operation returned normally. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "no refusal";
        } catch (const EztEntryInTheWay& e) {
            EXPECT_EQ(e.Path(), row.InTheWay);
            EXPECT_EQ(e.ExitCode(), ecLocalFile);
        }
        // Compared after each row, so the trace names the operation that changed something
        // outside.
        EXPECT_EQ(Entries(outside), before);
    }
    // These two stand apart from the table because they report the refusal by their result, false
    // or an empty optional, and do not throw.
    EXPECT_FALSE(tree.SetModified("a/link/f.txt", 0));
    EXPECT_EQ(tree.Modified("a/file"), std::nullopt);
    // A link itself may go: nothing it leads to goes with it.
    tree.Remove("a/file", false);
    EXPECT_EQ(Entries(outside), before);
}

// The tree as read lists links as other entries and never enters them.
TEST(ztCliLocalTree, ReadNeverEntersALink) {
    const TztTempFolder folder;
    std::filesystem::create_directories(folder.Path() + "/outside");
    WriteLocal(folder.Path() + "/outside/secret.txt", "secret");
    std::filesystem::create_directories(folder.Path() + "/root/a");
    WriteLocal(folder.Path() + "/root/a/f.txt", "12345");
    std::filesystem::create_directory_symlink("../../outside", folder.Path() + "/root/a/link");
    const TztLocalTree tree(folder.Path() + "/root");
    std::vector<std::string> refused;
    // The callback collects paths that the reading reports. The list has to stay empty: a link is
    // an entry of its own kind, not an error.
    const TztTree read =
        tree.Read([&](const std::string& APath, const std::string&) { refused.push_back(APath); });
    std::vector<std::string> entries;
    for (const auto& [path, entry] : read) {
        // Path, kind and size in one string make the expected list easy to read: "a/f.txt:0:5" is
        // a file of five bytes, "a:1:0" a folder and "a/link:2:0" the link. An entry below a/link
        // would show as an extra element.
        entries.push_back(path + ":" + std::to_string(entry.Kind) + ":" +
                          std::to_string(entry.Size));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"a:1:0", "a/f.txt:0:5", "a/link:2:0"}));
    EXPECT_EQ(refused, std::vector<std::string>{});
}

// A target that already holds links to a folder outside it, at the top and deeper down: the
// tree below each link is not written, whichever way the run moves files, each link is named
// once, and the rest of the tree still moves.
TEST(ztCliLocalTree, GetTreeWritesNothingThroughALinkInTheTarget) {
    const TztFtpServer& server = SharedFtpServer(fsVsftpd);
    const std::string remote = server.Root() + "/links-get";
    std::filesystem::create_directories(remote + "/d");
    std::filesystem::create_directories(remote + "/a/b/c");
    WriteLocal(remote + "/d/x.txt", "x");
    WriteLocal(remote + "/a/b/c/y.txt", "y");
    WriteLocal(remote + "/top.txt", "top");
    // The remote tree is made once, while each set of options gets a fresh local folder, so no run
    // finds files left by the one before.
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-c"}, {"--newer", "--delete"}}) {
        SCOPED_TRACE(options.empty() ? "" : options.front());
        const TztTempFolder folder;
        const std::string outside = folder.Path() + "/outside";
        std::filesystem::create_directories(outside);
        WriteLocal(outside + "/keep.txt", "keep");
        std::filesystem::create_directories(folder.Path() + "/dl/a");
        // The links differ in depth: one step up from dl for "d", two from dl/a for "a/b". Both
        // reach the same outside folder.
        std::filesystem::create_directory_symlink("../outside", folder.Path() + "/dl/d");
        std::filesystem::create_directory_symlink("../../outside", folder.Path() + "/dl/a/b");
        std::vector<std::string> arguments = {"get", "-r"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {server.Url("links-get/"), "dl"});

        const TztCliRun run = RunCli(arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, 3) << run.Errors;
        EXPECT_EQ(Occurrences(run.Errors, InTheWay("d")), 1U) << run.Errors;
        // Below a/b the server has both the folder c and c/y.txt, yet one message is expected, for
        // the link that blocks them.
        EXPECT_EQ(Occurrences(run.Errors, InTheWay("a/b")), 1U) << run.Errors;
        EXPECT_NE(run.Errors.find("ratewell-ftp: 1 file, 3 bytes, "), std::string::npos)
            << run.Errors;
        // One failure for each link, not for each file behind it. The leading space keeps a number
        // such as 12 from matching.
        EXPECT_NE(run.Errors.find(" 2 failures, "), std::string::npos) << run.Errors;
        // keep.txt does not exist on the server, so with --delete a run that entered either link
        // would remove it, and one that downloaded through it would add x.txt or c/y.txt.
        EXPECT_EQ(Entries(outside), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
        EXPECT_EQ(Entries(folder.Path() + "/dl"),
                  (std::map<std::string, std::string>{{"a/", ""},
                                                      {"a/b -> ../../outside", ""},
                                                      {"d -> ../outside", ""},
                                                      {"top.txt", "top"}}));
    }
}

// get of one file (by name or by pattern) into the current folder never creates, writes or
// appends through a link that stands under the file's name there.
TEST(ztCliLocalTree, GetWritesNothingThroughALinkInTheCurrentFolder) {
    const TztFtpServer& server = SharedFtpServer(fsVsftpd);
    std::filesystem::create_directories(server.Root() + "/links-one");
    WriteLocal(server.Root() + "/links-one/x.txt", "remote");
    // Without -c an existing name is refused, and a link counts as one even if its target is
    // missing. With -c an existing file is accepted, so there the refusal has to come from the
    // entry being a link.
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        bool OutsideExists;  // the link's target exists before the run
        const char* Message;
    } rows[] = {
        {"a dangling link is an existing name",
         {"get", server.Url("links-one/x.txt")},
         false,
         "ratewell-ftp: \"x.txt\" exists; not overwritten (name it with -o, or resume with "
         "--continue)\n"},
        {"a pattern's file likewise",
         {"get", server.Url("links-one/x.*")},
         false,
         "ratewell-ftp: \"x.txt\" exists; not overwritten (name it with -o, or resume with "
         "--continue)\n"},
        {"-c resumes no file through a link",
         {"get", "-c", server.Url("links-one/x.txt")},
         true,
         "ratewell-ftp: x.txt: another kind of entry is in the way in the target\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        std::filesystem::create_directories(folder.Path() + "/outside");
        if (row.OutsideExists) {
            WriteLocal(folder.Path() + "/outside/x.txt", "keep");
        }
        // Without the target file the link dangles: a check that follows links would find nothing
        // there, and opening the name for writing would then create outside/x.txt.
        std::filesystem::create_symlink("outside/x.txt", folder.Path() + "/x.txt");
        const TztCliRun run = RunCli(row.Arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, 3) << run.Errors;
        // The whole error output is compared, so a further message would fail the row too.
        EXPECT_EQ(run.Errors, row.Message);
        // For a dangling link the outside folder has to stay empty, which shows that no file came
        // into being through it.
        const std::map<std::string, std::string> untouched =
            row.OutsideExists ? std::map<std::string, std::string>{{"x.txt", "keep"}}
                              : std::map<std::string, std::string>{};
        EXPECT_EQ(Entries(folder.Path() + "/outside"), untouched);
    }
}

// A folder of the target that becomes a link while the run goes on (here while the first file
// arrives): nothing below it is created, truncated or deleted, and it is named once.
TEST(ztCliLocalTree, AFolderSwappedForALinkMidRunStopsWhatIsBelowIt) {
    const TztTempFolder folder;
    const std::string outside = folder.Path() + "/outside";
    std::filesystem::create_directories(outside);
    // Both names are bait. x.txt is listed by the server and would overwrite the sentinel; old.txt
    // is not listed, so --delete would remove it through the link.
    WriteLocal(outside + "/x.txt", "sentinel");
    WriteLocal(outside + "/old.txt", "keep");
    std::filesystem::create_directories(folder.Path() + "/dl/d");
    WriteLocal(folder.Path() + "/dl/d/old.txt", "old");
    TztScriptedFtpPeer peer;
    ScriptLoginAndListing(peer, "t/", ListedFile("a.txt", 1) + ListedFolder("d"));
    // The swap happens during the first download, when the listing of t/ has been sent but d has
    // not been handled yet. The callback refers to folder, which therefore has to outlive the
    // peer's Join.
    ScriptTreeDownload(peer, "t/a.txt", "a", "213 20010105120000",
                       [&] { SwapForLink(folder.Path() + "/dl/d", "../outside"); });
    // The remote folder is still listed after the swap, but the script has no download of x.txt,
    // because none should be asked for.
    ScriptListing(peer, "t/d/", ListedFile("x.txt", 4));
    peer.Start();
    const TztCliRun run =
        RunCli({"get", "-r", "--delete", ScriptedUrl(peer, "t/"), "dl"}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_EQ(Occurrences(run.Errors, InTheWay("d")), 1U) << run.Errors;
    EXPECT_EQ(Entries(outside),
              (std::map<std::string, std::string>{{"old.txt", "keep"}, {"x.txt", "sentinel"}}));
    // The folder that was moved away keeps its file as well, so the deletion reached neither the
    // new place nor the old one.
    EXPECT_EQ(ReadLocal(folder.Path() + "/dl/d.moved/old.txt"), "old");
    EXPECT_EQ(ReadLocal(folder.Path() + "/dl/a.txt"), "a");
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// put -r reads no file through a folder of its tree that becomes a link while it runs.
TEST(ztCliLocalTree, PutTreeReadsNothingThroughALinkMadeMidRun) {
    const TztTempFolder folder;
    std::filesystem::create_directories(folder.Path() + "/up/d");
    std::filesystem::create_directories(folder.Path() + "/secret");
    WriteLocal(folder.Path() + "/up/a.txt", "a");
    WriteLocal(folder.Path() + "/up/d/x.txt", "x");
    WriteLocal(folder.Path() + "/secret/x.txt", "secret");
    TztScriptedFtpPeer peer;
    // The swap runs after STOR arrives and before the final 226, so it is done before the client
    // can turn to d/x.txt. The folder d is already in the remote listing.
    ScriptLoginAndListing(peer, "t/", ListedFolder("d"))
        .On("PASV", peer.PassiveReply())
        .Expect("STOR t/a.txt")
        .Run([&] { SwapForLink(folder.Path() + "/up/d", "../secret"); })
        .AcceptData()
        .Reply("150 Go ahead")
        .ReceiveData()
        .Reply("226 Done");
    peer.Start();
    const TztCliRun run = RunCli({"put", "-r", "up", ScriptedUrl(peer, "t/")}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_EQ(Occurrences(run.Errors, InTheWay("d")), 1U) << run.Errors;
    // Holds what came over the data connection: "x" or "secret" here would mean that a file below
    // d was read and sent.
    EXPECT_EQ(peer.DataReceived(), "a");
    const std::vector<std::string> commands = peer.Commands();
    // A fatal check, since back() on an empty list is undefined.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "QUIT");
    // STOR has to be the last command but one: two steps on from it, past QUIT, is the end of the
    // list.
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "STOR t/a.txt") + 2, commands.end())
        << "nothing follows the first upload but QUIT";
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// A listing that names one file twice: the name is reported, the local file of that name stays
// as it was, and the other files still move; for a tree as for a pattern.
TEST(ztCliLocalTree, TwoListedNamesNeverBecomeOneLocalFile) {
    // The first twice.txt comes before one.txt and its double after it, so the clash shows only
    // once the whole listing is known. The sizes 3 and 5 differ, yet neither entry may win.
    const std::string listing =
        ListedFile("twice.txt", 3) + ListedFile("one.txt", 3) + ListedFile("twice.txt", 5);
    const std::string collision =
        "ratewell-ftp: twice.txt: two remote names become this one local name; neither is "
        "written\n";
    {
        // The block ends the first run's folder and peer before the second run declares its own
        // under the same names.
        const TztTempFolder folder;
        std::filesystem::create_directories(folder.Path() + "/dl");
        WriteLocal(folder.Path() + "/dl/twice.txt", "old");
        TztScriptedFtpPeer peer;
        ScriptLoginAndListing(peer, "t/", listing);
        // one.txt is the sole download in the script, so a request for twice.txt would not fit it.
        ScriptTreeDownload(peer, "t/one.txt", "one");
        peer.Start();
        const TztCliRun run = RunCli({"get", "-r", ScriptedUrl(peer, "t/"), "dl"}, folder.Path());
        peer.Join();
        EXPECT_EQ(run.ExitCode, 3) << run.Errors;
        EXPECT_EQ(Occurrences(run.Errors, collision), 1U) << run.Errors;
        EXPECT_EQ(Entries(folder.Path() + "/dl"),
                  (std::map<std::string, std::string>{{"one.txt", "one"}, {"twice.txt", "old"}}));
        EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
    }
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    // The pattern has no folder part, hence the empty folder and a bare LIST.
    ScriptLoginAndListing(peer, "", listing);
    ScriptDownload(peer, "one.txt", "one");
    peer.Start();
    const TztCliRun run = RunCli({"get", "-c", ScriptedUrl(peer, "*.txt")}, folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_EQ(Occurrences(run.Errors, collision), 1U) << run.Errors;
    // No twice.txt existed before this run, so here the check is that none is created, where the
    // tree run checked that the old one is kept.
    EXPECT_EQ(Entries(folder.Path()), (std::map<std::string, std::string>{{"one.txt", "one"}}));
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

}  // namespace

#include "cli/ztCliMirror.h"

#include <ratewell/ftp/ztFtpFileInfo.h>
#include <ratewell/net/ztBandwidthGroup.h>
#include "cli/ztCliOptions.h"
#include "cli/ztCliParallel.h"
#include "cli/ztCliSession.h"
#include "tests/cli/ztCliRunner.h"
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztProcesses.h"
#include "tests/support/ztScriptedFtpPeer.h"
#include "tests/support/ztTreeFtpPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The time is in Unix seconds and is always known here. Entries of another kind, or without a
// time, are spelled out where they are needed.
TztTreeEntry File(const std::string& APath, std::int64_t ASize, std::int64_t ATime) {
    return {APath, tkFile, ASize, ATime};
}

TztTree Tree(const std::vector<TztTreeEntry>& AEntries) {
    TztTree tree;
    for (const TztTreeEntry& entry : AEntries) {
        // The tree is keyed by the entry's own path, and emplace keeps the first entry if a path
        // comes twice.
        tree.emplace(entry.Path, entry);
    }
    return tree;
}

// "step path" for each action, in order.
std::vector<std::string> Steps(const std::vector<TztMirrorAction>& APlan) {
    static const std::map<TztMirrorStep, std::string> Names = {
        {msMakeFolder, "mkdir"},  {msCopy, "copy"},      {msResume, "resume"},
        {msSkipOther, "skip"},    {msConflict, "clash"}, {msDeleteFile, "rm"},
        {msDeleteFolder, "rmdir"}};
    std::vector<std::string> steps;
    for (const TztMirrorAction& action : APlan) {
        // A step that is absent from Names makes at() throw, so a new TztMirrorStep needs its word
        // here before plans holding it can be compared.
        steps.push_back(Names.at(action.Step) + " " + action.Entry.Path);
    }
    return steps;
}

TEST(ztCliMirror, SafeNamesStayInTheirFolder) {
    for (const char* name : {"a.txt", " lead", "-dash", "gr\xc3\xbc\xc3\x9f", "a b;c"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(IsSafeTreeName(name));
    }
    // Strings with their own length, because "a\0b" as a C string would end after "a" and count as
    // a safe name.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", "/", "a\\b", std::string("a\0b", 3),
                                  "a\rb", "\x1b[2J"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsSafeTreeName(name));
    }
}

TEST(ztCliMirror, TimesConvertToUnixSecondsAndBack) {
    // The 600 milliseconds push the result up: noon is 978696000, and 0.6 seconds later rounds to
    // 978696001.
    const TztDateTime time = *TryEncodeDate(2001, 1, 5) + *TryEncodeTime(12, 0, 0, 600);
    EXPECT_EQ(UnixSeconds(time), 978696001);  // rounded to the second
    EXPECT_EQ(UnixSeconds(FromUnixSeconds(978696000)), 978696000);
}

// Every date a listing or MDTM can give: the system clock's points end in 1678 and 2262, and
// going through them failed a mirror on year 9999.
TEST(ztCliMirror, DatesOfEveryYearConvertExactly) {
    const struct {
        const char* Name;
        int Year, Month, Day, Hour, Minute, Second;
        std::int64_t Unix;
    } rows[] = {
        {"1900", 1900, 1, 1, 0, 0, 0, -2208988800},
        {"before 1970, in the day", 1969, 12, 31, 23, 59, 59, -1},
        {"the epoch", 1970, 1, 1, 0, 0, 0, 0},
        {"past the clock's end", 2300, 6, 1, 12, 30, 15, 10426883415},
        {"9999", 9999, 12, 31, 23, 59, 59, 253402300799},
        {"year 1", 1, 1, 1, 0, 0, 0, -62135596800},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztDateTime time =
            CombineDateTime(*TryEncodeDate(row.Year, row.Month, row.Day),
                            *TryEncodeTime(row.Hour, row.Minute, row.Second, 0));
        EXPECT_EQ(UnixSeconds(time), row.Unix);
        EXPECT_EQ(UnixSeconds(FromUnixSeconds(row.Unix)), row.Unix);
        EXPECT_EQ(FromUnixSeconds(row.Unix), time);
    }
}

// Paths are the listed bytes and messages get the translated names: two names that the
// translation makes one stay two entries.
TEST(ztCliMirror, RemoteTreePathsAreTheListedBytes) {
    const auto entry = [](const std::string& AShown, const std::string& ARaw, bool AFolder) {
        TztFtpFileInfo info;
        info.ParseFactsLine(std::string(AFolder ? "type=dir;" : "type=file;size=1;") + " " +
                            AShown);
        info.SetRawName(ARaw);
        return info;
    };
    std::vector<std::string> listed;
    const TztFolderLister lister = [&](const std::string& AFolder,
                                       const std::function<void(const TztFtpFileInfo&)>& AOnEntry) {
        listed.push_back(AFolder);
        if (AFolder == "root/") {
            AOnEntry(entry("d\xc3\xa9", "d\xe9", true));
        } else {
            AOnEntry(entry("caf\xc2\x80", "caf\xe9", false));
            AOnEntry(entry("caf\xc2\x80", "caf\xe8", false));
        }
    };
    std::vector<std::string> refused;
    TztWalkGuard guard{TztWalkBounds{}};
    const TztTree tree = ReadRemoteTree("root/", lister, guard,
                                        [&](const std::string& APath, const std::string& AReason) {
                                            refused.push_back(APath + ": " + AReason);
                                        });
    EXPECT_EQ(listed, (std::vector<std::string>{"root/", "root/d\xe9/"}));
    ASSERT_EQ(tree.size(), 3U);
    EXPECT_EQ(tree.at("d\xe9").Shown, "d\xc3\xa9");
    EXPECT_EQ(tree.at("d\xe9/caf\xe9").Shown, "d\xc3\xa9/caf\xc2\x80");
    EXPECT_EQ(tree.at("d\xe9/caf\xe8").Shown, "d\xc3\xa9/caf\xc2\x80");
    EXPECT_EQ(refused, std::vector<std::string>{});
}

TEST(ztCliMirror, PlanMakesTheTargetLikeTheSource) {
    const TztTree source = Tree({{"d", tkFolder, 0, std::nullopt},
                                 File("d/new.txt", 5, 100),
                                 File("same.txt", 3, 100),
                                 File("grown.txt", 9, 200),
                                 File("touched.txt", 4, 300),
                                 {"link", tkOther, 0, std::nullopt},
                                 File("clash", 1, 1)});
    const TztTree target = Tree({File("same.txt", 3, 100),
                                 File("grown.txt", 4, 150),
                                 File("touched.txt", 4, 301),
                                 {"clash", tkFolder, 0, std::nullopt},
                                 {"old", tkFolder, 0, std::nullopt},
                                 File("old/gone.txt", 1, 1)});
    const auto noTime = [](const TztTreeEntry&, bool) -> std::optional<std::int64_t> {
        return std::nullopt;
    };
    const struct {
        const char* Name;
        TztMirrorRules Rules;
        std::vector<std::string> Steps;
    } rows[] = {
        {"everything moves",
         {},
         {"mkdir d", "clash clash", "copy d/new.txt", "copy grown.txt", "skip link",
          "copy same.txt", "copy touched.txt"}},
        {"--newer: size or time differ",
         {true, false, false, true},
         {"mkdir d", "clash clash", "copy d/new.txt", "copy grown.txt", "skip link",
          "copy touched.txt"}},
        {"--newer where the target's times are its own: only older files",
         {true, false, false, false},
         {"mkdir d", "clash clash", "copy d/new.txt", "copy grown.txt", "skip link"}},
        {"-c resumes the shorter file and leaves the complete ones",
         {false, true, false, true},
         {"mkdir d", "clash clash", "copy d/new.txt", "resume grown.txt", "skip link"}},
        {"--delete: what a folder holds goes first",
         {true, false, true, true},
         {"mkdir d", "clash clash", "copy d/new.txt", "copy grown.txt", "skip link",
          "copy touched.txt", "rm old/gone.txt", "rmdir old"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Steps(PlanMirror(source, target, row.Rules, noTime)), row.Steps);
    }
    // An unknown time is asked for; a file whose time cannot be had is judged by its size.
    const TztTree untimed = Tree({{"same.txt", tkFile, 3, std::nullopt}});
    for (const std::optional<std::int64_t> time :
         {std::optional<std::int64_t>(100), std::optional<std::int64_t>()}) {
        SCOPED_TRACE(time.value_or(-1));
        int asked = 0;
        const auto lookup = [&](const TztTreeEntry&, bool ASource) {
            ++asked;
            EXPECT_TRUE(ASource);
            return time;
        };
        EXPECT_EQ(Steps(PlanMirror(untimed, target, {true, false, false, true}, lookup)),
                  std::vector<std::string>{});
        EXPECT_EQ(asked, 1);
    }
}

// An entry in the way stops everything below it, on both sides: nothing is made, copied or
// deleted there, and the entry itself is the one failure.
TEST(ztCliMirror, PlanStopsBelowAnEntryInTheWay) {
    const TztTree source = Tree({{"d", tkFolder, 0, std::nullopt},
                                 File("d/x.txt", 1, 1),
                                 {"d/sub", tkFolder, 0, std::nullopt},
                                 File("d/sub/y.txt", 1, 1),
                                 File("d x.txt", 1, 1),
                                 File("f", 1, 1)});
    const TztTree target = Tree({{"d", tkOther, 0, std::nullopt},
                                 {"f", tkFolder, 0, std::nullopt},
                                 File("f/old.txt", 1, 1)});
    const auto noTime = [](const TztTreeEntry&, bool) -> std::optional<std::int64_t> {
        return std::nullopt;
    };
    EXPECT_EQ(Steps(PlanMirror(source, target, {false, false, true, true}, noTime)),
              (std::vector<std::string>{"clash d", "copy d x.txt", "clash f"}));
}

std::string ReadLocal(const std::string& AFileName) {
    // A missing file reads as empty, so callers compare with non-empty content or check the names
    // through Contents.
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

void WriteLocal(const std::string& AFileName, const std::string& AContent) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the next step runs. An existing file is replaced, but a missing parent folder is not
    // created.
    std::ofstream(AFileName, std::ios::binary) << AContent;
}

// Every file and folder under ARoot with the files' contents; folders as "path/".
std::map<std::string, std::string> Contents(const std::string& ARoot) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ARoot)) {
        const std::string path = std::filesystem::relative(entry.path(), ARoot).string();
        // The trailing slash keeps an empty folder apart from an empty file of the same name, as
        // both have "" for content.
        contents[entry.is_directory() ? path + "/" : path] =
            entry.is_directory() ? "" : ReadLocal(entry.path().string());
    }
    return contents;
}

// The tree of odd names the mirror tests move: blanks, UTF-8, a leading dash, nested folders,
// an empty folder, and a file of a few hundred kilobytes.
void MakeOddTree(const std::string& ARoot) {
    // Folders come first because WriteLocal does not create them. The four files below hold 3, 4,
    // 4 and 300000 bytes, which gives the 300011 that the upload's summary must show.
    for (const char* folder : {"a b", "a b/-dash", "gr\xc3\xbc\xc3\x9f", "empty"}) {
        std::filesystem::create_directories(ARoot + "/" + folder);
    }
    WriteLocal(ARoot + "/top.txt", "top");
    WriteLocal(ARoot + "/a b/ lead space.txt", "lead");
    WriteLocal(ARoot + "/a b/-dash/-file", "dash");
    WriteLocal(ARoot + "/gr\xc3\xbc\xc3\x9f/\xc3\xa9t\xc3\xa9.bin", std::string(300000, 'x'));
}

// Mirrors against each server of the fixtures: a tree up and down again, --newer, --delete.
class ztCliMirrorProgram : public testing::TestWithParam<TztFtpServerKind> {
protected:
    // The fixture only points at the server and does not own it. Each test uses a remote folder
    // name of its own, such as "mirror-up", so that files left by one test cannot change another's
    // result.
    void SetUp() override { FServer = &SharedFtpServer(GetParam()); }

    std::string Url(const std::string& APath) const { return FServer->Url(APath); }
    /// The server's copy of APath, below its root.
    std::string OnServer(const std::string& APath) const { return FServer->Root() + "/" + APath; }
    TztCliRun Run(const std::vector<std::string>& AArguments) const {
        // The temporary folder is the working folder of the run, which is why the tests can pass
        // plain names such as "up" and "dst".
        return RunCli(AArguments, FFolder.Path());
    }

    TztFtpServer* FServer = nullptr;
    TztTempFolder FFolder;
};

INSTANTIATE_TEST_SUITE_P(Servers, ztCliMirrorProgram,
                         testing::Values(fsVsftpd, fsProftpd, fsPureFtpd),
                         [](const testing::TestParamInfo<TztFtpServerKind>& AInfo) {
                             std::string name = FtpServerName(AInfo.param);
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so the dashes have to go.
                             std::erase(name, '-');
                             return name;
                         });

TEST_P(ztCliMirrorProgram, TreeGoesUpAndComesBackByteForByte) {
    const std::string up = FFolder.Path() + "/up";
    MakeOddTree(up);
    // Names that are no UTF-8 (Latin-1) travel as their bytes, though the servers announce UTF8.
    std::filesystem::create_directory(up + "/d\xe9j\xe0");
    WriteLocal(up + "/d\xe9j\xe0/caf\xe9.txt", "latin1");
    WriteLocal(up + "/\xe9t\xe9", "x");
    const TztCliRun put = Run({"put", "-r", "up", Url("mirror-up/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    EXPECT_NE(put.Errors.find("ratewell-ftp: 6 files, 300018 bytes, 0 failures, "),
              std::string::npos)
        << put.Errors;
    EXPECT_EQ(Contents(OnServer("mirror-up")), Contents(up));

    const TztCliRun get = Run({"get", "-r", Url("mirror-up/"), "down"});
    ASSERT_EQ(get.ExitCode, 0) << get.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/down"), Contents(up));
    // Without a local folder the tree lands in one named as the remote folder.
    const TztCliRun named = Run({"get", "-r", Url("mirror-up")});
    ASSERT_EQ(named.ExitCode, 0) << named.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/mirror-up"), Contents(up));
}

// Servers that hand LIST's argument to ls would split these paths at their blanks: the tree
// goes up into a new folder whose name holds one and comes back (each folder listed from
// inside, the session back in its folder for the next), and its folders list by name with
// LIST as with MLSD.
TEST_P(ztCliMirrorProgram, FoldersWithBlanksAreListedWhole) {
    const std::string up = FFolder.Path() + "/up";
    MakeOddTree(up);
    const TztCliRun put = Run({"put", "-r", "up", Url("blank tree/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    EXPECT_EQ(Contents(OnServer("blank tree")), Contents(up));
    const TztCliRun get = Run({"get", "-r", Url("blank tree/"), "down"});
    ASSERT_EQ(get.ExitCode, 0) << get.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/down"), Contents(up));
    for (const char* command : {"list", "mlsd"}) {
        SCOPED_TRACE(command);
        if (std::string(command) == "mlsd" && GetParam() == fsVsftpd) {
            continue;  // vsftpd has no MLSD
        }
        const TztCliRun names =
            Run({"ls", "--names", "--list-command", command, Url("blank tree/a b/")});
        ASSERT_EQ(names.ExitCode, 0) << names.Errors;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < names.Output.size();) {
            const std::size_t end = names.Output.find('\n', at);
            lines.push_back(names.Output.substr(at, end - at));
            at = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{" lead space.txt", "-dash"}));
    }
    // The server's own lines, as ls shows them without --names.
    const TztCliRun shown = Run({"ls", "--list-command", "list", Url("blank tree/a b/")});
    ASSERT_EQ(shown.ExitCode, 0) << shown.Errors;
    EXPECT_NE(shown.Output.find(" lead space.txt\n"), std::string::npos) << shown.Output;
    EXPECT_NE(shown.Output.find(" -dash\n"), std::string::npos) << shown.Output;
}

TEST_P(ztCliMirrorProgram, NewerMovesOnlyChangedFiles) {
    const std::string up = FFolder.Path() + "/src";
    MakeOddTree(up);
    ASSERT_EQ(Run({"put", "-r", "src", Url("mirror-newer/")}).ExitCode, 0);
    ASSERT_EQ(Run({"get", "-r", Url("mirror-newer/"), "dst"}).ExitCode, 0);

    // With -v the commands sent appear in the error output as "> ...", so the absence of "> RETR"
    // proves that no file was fetched again.
    const TztCliRun again = Run({"-v", "get", "-r", "--newer", Url("mirror-newer/"), "dst"});
    ASSERT_EQ(again.ExitCode, 0) << again.Errors;
    EXPECT_EQ(again.Errors.find("> RETR"), std::string::npos) << again.Errors;
    EXPECT_NE(again.Errors.find("ratewell-ftp: 0 files, 0 bytes, 0 failures"), std::string::npos)
        << again.Errors;

    // The new content has 7 bytes where "lead" had 4, so the size alone marks the file as changed,
    // however close together the two writes are. The 7 also appears in the expected summary.
    WriteLocal(OnServer("mirror-newer/a b/ lead space.txt"), "changed");
    const TztCliRun changed = Run({"-v", "get", "-r", "--newer", Url("mirror-newer/"), "dst"});
    ASSERT_EQ(changed.ExitCode, 0) << changed.Errors;
    EXPECT_NE(changed.Errors.find("> RETR mirror-newer/a b/ lead space.txt\n"), std::string::npos)
        << changed.Errors;
    EXPECT_NE(changed.Errors.find("ratewell-ftp: 1 file, 7 bytes, 0 failures"), std::string::npos)
        << changed.Errors;
    EXPECT_EQ(ReadLocal(FFolder.Path() + "/dst/a b/ lead space.txt"), "changed");

    // Up the other way: the server's copies are as new as the local files.
    const TztCliRun put = Run({"put", "-r", "--newer", "dst", Url("mirror-newer/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    EXPECT_NE(put.Errors.find("ratewell-ftp: 0 files, 0 bytes, 0 failures"), std::string::npos)
        << put.Errors;
}

TEST_P(ztCliMirrorProgram, DeleteRemovesOnlyWhatTheSourceLacks) {
    MakeOddTree(FFolder.Path() + "/src");
    ASSERT_EQ(Run({"put", "-r", "src", Url("mirror-delete/")}).ExitCode, 0);
    ASSERT_EQ(Run({"get", "-r", Url("mirror-delete/"), "dst"}).ExitCode, 0);
    // Removed behind the client's back, this subtree is two files and two folders, which makes the
    // "4 deleted" expected further down.
    std::filesystem::remove_all(OnServer("mirror-delete/a b"));
    const std::map<std::string, std::string> before = Contents(FFolder.Path() + "/dst");

    const TztCliRun dry =
        Run({"get", "-r", "--newer", "--delete", "--dry-run", Url("mirror-delete/"), "dst"});
    ASSERT_EQ(dry.ExitCode, 0) << dry.Errors;
    // The dry run prints its steps in the order of the plan, the contents of a folder before the
    // folder itself, and folders with a trailing slash.
    EXPECT_EQ(dry.Output,
              "rm a b/-dash/-file\nrmdir a b/-dash/\nrm a b/ lead space.txt\nrmdir a b/\n");
    EXPECT_EQ(Contents(FFolder.Path() + "/dst"), before);

    // The same run without --delete has to leave the surplus entries alone.
    const TztCliRun kept = Run({"get", "-r", "--newer", Url("mirror-delete/"), "dst"});
    ASSERT_EQ(kept.ExitCode, 0) << kept.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/dst"), before);

    const TztCliRun removed =
        Run({"get", "-r", "--newer", "--delete", Url("mirror-delete/"), "dst"});
    ASSERT_EQ(removed.ExitCode, 0) << removed.Errors;
    EXPECT_NE(removed.Errors.find("0 files, 0 bytes, 4 deleted, 0 failures"), std::string::npos)
        << removed.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/dst"), Contents(OnServer("mirror-delete")));

    // A source that lists nothing removes nothing: vsftpd lists a missing folder as an empty
    // one, the others refuse it.
    const std::map<std::string, std::string> mirrored = Contents(FFolder.Path() + "/dst");
    const TztCliRun missing = Run({"get", "-r", "--delete", Url("mirror-missing/"), "dst"});
    // This must hold for all servers, whichever way they answer for the missing folder; only the
    // exit code and the message depend on the server.
    EXPECT_EQ(Contents(FFolder.Path() + "/dst"), mirrored);
    if (GetParam() == fsVsftpd) {
        EXPECT_EQ(missing.ExitCode, 0) << missing.Errors;
        EXPECT_NE(missing.Errors.find("warning: --delete removes nothing: the source lists no "
                                      "entry\n"),
                  std::string::npos)
            << missing.Errors;
    } else {
        EXPECT_EQ(missing.ExitCode, 9) << missing.Errors;
    }

    // And on the server: a file only the server has goes.
    WriteLocal(OnServer("mirror-delete/extra.txt"), "extra");
    const TztCliRun up = Run({"put", "-r", "--newer", "--delete", "dst", Url("mirror-delete/")});
    ASSERT_EQ(up.ExitCode, 0) << up.Errors;
    EXPECT_FALSE(std::filesystem::exists(OnServer("mirror-delete/extra.txt")));
    EXPECT_EQ(Contents(FFolder.Path() + "/dst"), Contents(OnServer("mirror-delete")));
}

// -j 4 moves the files over four sessions, both ways; on a pipe no progress is drawn, only the
// summary line.
TEST_P(ztCliMirrorProgram, ParallelSessionsMoveTheTree) {
    const std::string up = FFolder.Path() + "/up";
    MakeOddTree(up);
    for (int i = 0; i < 8; ++i) {
        // The sizes run from 1000 to 1007 bytes, 8028 in all. Together with the odd tree's four
        // files and 300011 bytes that makes the 12 files and 308039 bytes of the summary.
        // Different letters and lengths would reveal content that ended up in the wrong file.
        WriteLocal(up + "/empty/f" + std::to_string(i), std::string(1000 + i, 'a' + i));
    }
    const TztCliRun put = Run({"put", "-r", "-j", "4", "up", Url("mirror-parallel/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    EXPECT_EQ(Contents(OnServer("mirror-parallel")), Contents(up));
    const TztCliRun get = Run({"get", "-r", "-j", "4", Url("mirror-parallel/"), "down"});
    ASSERT_EQ(get.ExitCode, 0) << get.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/down"), Contents(up));
    for (const TztCliRun* run : {&put, &get}) {
        // rfind with position 0 tests for a prefix, so nothing may come before the summary line;
        // the next check allows no second line.
        EXPECT_EQ(run->Errors.rfind("ratewell-ftp: 12 files, 308039 bytes, 0 failures, ", 0), 0U)
            << run->Errors;
        EXPECT_EQ(std::count(run->Errors.begin(), run->Errors.end(), '\n'), 1) << run->Errors;
        EXPECT_EQ(run->Errors.find_first_of("\r\x1b"), std::string::npos) << run->Errors;
    }
    // Several files and a pattern go over the sessions as well.
    const TztCliRun glob =
        Run({"get", "-j", "3", Url("mirror-parallel/empty/f*"), Url("mirror-parallel/top.txt")});
    ASSERT_EQ(glob.ExitCode, 0) << glob.Errors;
    // The pattern matches the eight files of 8028 bytes and "top.txt" adds 3, hence 9 files and
    // 8031 bytes.
    EXPECT_EQ(glob.Errors, "ratewell-ftp: 9 files, 8031 bytes, 0 failures\n");
    EXPECT_EQ(ReadLocal(FFolder.Path() + "/f7"), std::string(1007, 'h'));
}

// Over TLS every session of -j negotiates its own control connection, and its data
// connections resume that session's TLS session, as vsftpd and proftpd require.
TEST_P(ztCliMirrorProgram, ParallelDownloadsWorkOverTls) {
    const std::string up = FFolder.Path() + "/up";
    std::filesystem::create_directories(up);
    for (int i = 0; i < 8; ++i) {
        WriteLocal(up + "/f" + std::to_string(i), std::string(30000 + i, 'a' + i));
    }
    // The upload runs without TLS and only fills the folder; what is tested is the download that
    // follows.
    const TztCliRun put = Run({"-q", "put", "-r", "up", Url("mirror-tls/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    const TztCliRun get =
        Run({"--tls", "explicit", "-k", "get", "-r", "-j", "4", Url("mirror-tls/"), "down"});
    ASSERT_EQ(get.ExitCode, 0) << get.Errors;
    EXPECT_EQ(Contents(FFolder.Path() + "/down"), Contents(up));
    // The certificate's warning comes once, from the run's own session.
    const std::string warning = "failed verification";
    // Both searches end at the same position unless the text occurs more than once.
    EXPECT_EQ(get.Errors.find(warning), get.Errors.rfind(warning)) << get.Errors;
}

// Links of the source are skipped with a note; -c resumes a partial file and leaves a
// complete one alone.
TEST_P(ztCliMirrorProgram, LinksAreSkippedAndPartialFilesResumed) {
    const std::string up = FFolder.Path() + "/up";
    MakeOddTree(up);
    // One link points to a file inside the tree and the other to a folder outside it; both are
    // skipped with the same warning, and neither name may appear on the server.
    std::filesystem::create_symlink("top.txt", up + "/link.txt");
    std::filesystem::create_directory_symlink("/etc", up + "/etc");
    const TztCliRun put = Run({"put", "-r", "up", Url("mirror-links/")});
    ASSERT_EQ(put.ExitCode, 0) << put.Errors;
    for (const char* link : {"link.txt", "etc"}) {
        SCOPED_TRACE(link);
        EXPECT_NE(put.Errors.find(std::string("ratewell-ftp: warning: ") + link +
                                  ": a symbolic link or special file; skipped\n"),
                  std::string::npos)
            << put.Errors;
        EXPECT_FALSE(std::filesystem::exists(OnServer("mirror-links/") + link));
    }
    ASSERT_EQ(Run({"get", "-r", Url("mirror-links/"), "down"}).ExitCode, 0);
    const std::string big = FFolder.Path() + "/down/gr\xc3\xbc\xc3\x9f/\xc3\xa9t\xc3\xa9.bin";
    // Cutting the file to 1000 bytes imitates a broken download. The next run has to ask for the
    // rest with REST 1000, while the other files are complete and stay untouched.
    std::filesystem::resize_file(big, 1000);
    const TztCliRun resumed = Run({"-v", "get", "-r", "-c", Url("mirror-links/"), "down"});
    ASSERT_EQ(resumed.ExitCode, 0) << resumed.Errors;
    EXPECT_NE(resumed.Errors.find("> REST 1000\n"), std::string::npos) << resumed.Errors;
    // The summary counts the full 300000 bytes of the resumed file, not just the 299000 that were
    // still to come.
    EXPECT_NE(resumed.Errors.find("ratewell-ftp: 1 file, 300000 bytes, 0 failures"),
              std::string::npos)
        << resumed.Errors;
    EXPECT_EQ(ReadLocal(big), std::string(300000, 'x'));
}

// On a terminal the sessions of -j share one progress block: the total and a line per running
// transfer. A Ctrl-C aborts every transfer, keeps what arrived and ends the run with 10.
TEST_P(ztCliMirrorProgram, TerminalShowsEveryTransferAndCtrlCAbortsThemAll) {
    std::filesystem::create_directories(OnServer("mirror-terminal"));
    // Two files of 60000 bytes are 960000 bits, about 4.8 seconds at the shared 200k bit/s, which
    // leaves time to interrupt both while they run.
    const std::string content(60000, 'x');
    for (const char* name : {"one.bin", "two.bin"}) {
        WriteLocal(OnServer("mirror-terminal/") + name, content);
    }
    bool signalled = false;
    const TztCliRun run = RunCliOnTerminal(
        {"get", "-r", "-j", "2", "--limit-total", "200k", Url("mirror-terminal/"), "down"},
        FFolder.Path(), [&](const std::string& AShown, int AChild) -> std::string {
            // The signal waits until the display reports both transfers as running, and the flag
            // makes sure that it is sent only once, as the callback can see the same text again.
            if (!signalled && AShown.find("2 running") != std::string::npos) {
                signalled = true;
                ::kill(AChild, SIGINT);
            }
            return {};
        });
    ASSERT_TRUE(signalled) << run.Errors;
    EXPECT_EQ(run.ExitCode, 10) << run.Errors;
    EXPECT_NE(run.Errors.find("files done, "), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find("one.bin "), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find("two.bin "), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find("interrupted; the transfer was aborted"), std::string::npos)
        << run.Errors;
    for (const char* name : {"one.bin", "two.bin"}) {
        SCOPED_TRACE(name);
        // What arrived has to be shorter than the original and equal to its beginning, so the
        // abort keeps the partial files.
        const std::string partial = ReadLocal(FFolder.Path() + "/down/" + name);
        EXPECT_LT(partial.size(), content.size());
        EXPECT_EQ(partial, content.substr(0, partial.size()));
    }
}

// --limit-total makes one bandwidth group that every data connection of every session of -j
// joins; how the group shares its cap is the group's own matter.
TEST_P(ztCliMirrorProgram, LimitTotalReachesEverySession) {
    const std::string up = FFolder.Path() + "/up";
    std::filesystem::create_directories(up);
    for (int i = 0; i < 6; ++i) {
        WriteLocal(up + "/f" + std::to_string(i), std::string(20000, 'a' + i));
    }
    // The upload has to come first, since the download fetches what it left in "mirror-group".
    for (const char* command : {"put", "get"}) {
        SCOPED_TRACE(command);
        const bool put = std::string(command) == "put";
        const TztCliOptions options = ParseCommandLine(
            put ? std::vector<std::string>{"put", "-r", "-j", "4", "--limit-total", "400M", up,
                                           Url("mirror-group/")}
                : std::vector<std::string>{"get", "-r", "-j", "4", "--limit-total", "400M",
                                           Url("mirror-group/"), FFolder.Path() + "/down"});
        std::ostringstream errors;
        // The session runs inside the test process instead of through RunCli, because only here
        // can the hook see the group objects themselves.
        TztCliSession session(options, errors, STDOUT_FILENO, 0);
        std::mutex lock;
        std::vector<std::shared_ptr<TztBandwidthGroup>> groups;
        session.SetOnDataCapped([&](const std::shared_ptr<TztBandwidthGroup>& AGroup) {
            // Parallel sessions may call the hook at the same time, so the vector is guarded.
            const std::lock_guard guard(lock);
            groups.push_back(AGroup);
        });
        ASSERT_EQ(session.Run(), ecSuccess) << errors.str();
        // A data connection per file, and the listings'.
        ASSERT_GE(groups.size(), 6U);
        // Without this check a run whose connections all reported a null group would still pass
        // the count below.
        ASSERT_NE(groups.front(), nullptr);
        EXPECT_EQ(groups.front()->BitsPerSec(), 400000000);
        // Shared pointers compare by address, so every connection must have joined the very same
        // group; separate groups with equal caps would not do.
        EXPECT_EQ(std::count(groups.begin(), groups.end(), groups.front()),
                  static_cast<std::ptrdiff_t>(groups.size()));
    }
    EXPECT_EQ(Contents(FFolder.Path() + "/down"), Contents(up));
}

// A new folder AName in AServer's root, of the server's user as its root is; its path.
std::string ServerFolder(const TztFtpServer& AServer, const std::string& AName) {
    const std::string folder = AServer.Root() + "/" + AName;
    struct stat root {};
    EXPECT_EQ(::stat(AServer.Root().c_str(), &root), 0);
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(::chown(folder.c_str(), root.st_uid, root.st_gid), 0);
    return folder;
}

// The run's own connection waits while the sessions of -j move the files; a server that ends
// idle sessions meanwhile does not keep the deletions that follow from being made.
TEST(ztCliMirrorIdle, DeletionsAfterParallelCopiesOutlastTheServersIdleTime) {
    TztFtpServerOptions options;
    options.IdleSessionTimeout = 2;
    const std::unique_ptr<TztFtpServer> server = TztFtpServer::Start(fsVsftpd, options);
    // With a file that only the server has.
    const std::string remote = ServerFolder(*server, "idle");
    WriteLocal(remote + "/extra.txt", "extra");
    const TztTempFolder folder;
    const std::string up = folder.Path() + "/up";
    std::filesystem::create_directories(up);
    // 320000 bits each at 100 kbit/s: the copies take more than the idle time.
    for (const char* name : {"one.bin", "two.bin"}) {
        WriteLocal(up + "/" + name, std::string(40000, name[0]));
    }
    const TztCliRun run =
        RunCli({"put", "-r", "-j", "2", "--delete", "--limit", "100k", "up", server->Url("idle/")},
               folder.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("2 files, 80000 bytes, 1 deleted, 0 failures"), std::string::npos)
        << run.Errors;
    EXPECT_FALSE(std::filesystem::exists(remote + "/extra.txt"));
    EXPECT_TRUE(Contents(remote) == Contents(up));
}

// A tree's sessions of -j log in beside the run's own, but only once the server has taken its
// connection: a server that allows two sessions from one address refuses sessions of -j (a
// warning each), never the one that walks the tree. Several runs, since the sessions race.
TEST(ztCliMirrorSessions, ALimitOfSessionsRefusesSessionsOfJNeverTheWalk) {
    TztFtpServerOptions options;
    options.MaxPerIp = 2;
    const std::unique_ptr<TztFtpServer> server = TztFtpServer::Start(fsVsftpd, options);
    const std::string remote = ServerFolder(*server, "limit");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        WriteLocal(remote + "/" + name, std::string(1000, name[0]));
    }
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const TztTempFolder folder;
        const TztCliRun result =
            RunCli({"get", "-r", "-j", "4", server->Url("limit/"), "down"}, folder.Path());
        EXPECT_EQ(result.ExitCode, 0) << result.Errors;
        EXPECT_NE(result.Errors.find("warning: a session of -j could not log in"),
                  std::string::npos)
            << result.Errors;
        EXPECT_TRUE(Contents(folder.Path() + "/down") == Contents(remote));
    }
}

TEST(ztCliParallel, CombinedProgressHasTheTotalAndALinePerTransfer) {
    const std::vector<std::string> lines = CombinedProgressLines(
        3, 1500000, 8e6, {{"a/long folder name/file.bin", 500000, 1000000, 4e6}, {"b", 10, 0, 80}},
        60);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "3 files done, 1.50 MB, 8.00 Mbit/s, 2 running");
    EXPECT_EQ(lines[1].rfind("a/long folder name/f  50%  500 kB", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2].rfind(std::string("b").append(19, ' ') + "   10 B", 0), 0U) << lines[2];
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 60U) << line;
    }
    // The cap in force ends the total's line: a rate, none, or nothing to show.
    for (const auto& [cap, ending] : std::vector<std::pair<std::int64_t, std::string>>{
             {128000, "2 running, cap 128 kbit/s"}, {0, "2 running, no cap"}, {-1, "2 running"}}) {
        SCOPED_TRACE(cap);
        const std::string total =
            CombinedProgressLines(3, 1500000, 8e6, {{"a", 1, 0, 8}, {"b", 1, 0, 8}}, 80, cap)[0];
        EXPECT_EQ(total.substr(total.size() - ending.size()), ending) << total;
    }
    // In background mode it is the rate the mode has found.
    const std::string yielding =
        CombinedProgressLines(3, 1500000, 8e6, {{"a", 1, 0, 8}}, 80, 128000, true)[0];
    EXPECT_TRUE(yielding.ends_with("1 running, yield 128 kbit/s")) << yielding;
}

// What a "-" halves where no cap is set: the run's rate since it started, or the mean rate of
// the transfers running.
TEST(ztCliParallel, DisplayMeasuresTheRunAndTheMeanTransfer) {
    double now = 0;
    std::ostringstream shown;
    TztParallelDisplay display(
        shown, [&] { return now; }, 80, 2);
    now = 1;
    display.Update(0, "a", 0, 0);
    display.Update(1, "b", 0, 0);
    now = 2;
    display.Update(0, "a", 1000, 0);  // 8000 bit/s since 1
    now = 3;
    display.Update(1, "b", 3000, 0);  // 12000 bit/s since 1
    EXPECT_DOUBLE_EQ(display.MeasuredRate(true), 10000);
    EXPECT_DOUBLE_EQ(display.MeasuredRate(false), 4000 * 8 / 3.0);
    display.Done(0, true);
    display.Done(1, true);
    EXPECT_DOUBLE_EQ(display.MeasuredRate(true), 0);
}

TEST(ztCliParallel, JobsLeaveFromBothEndsBySize) {
    TztJobQueue<int> queue;
    for (const auto& [job, size] : {std::pair{0, 10}, {1, 5000}, {2, 7}, {3, 5000}, {4, 300}}) {
        queue.Push(job, size);
    }
    EXPECT_EQ(queue.Next(true), 1);  // the first of the largest
    EXPECT_EQ(queue.Next(false), 2);
    EXPECT_EQ(queue.Next(true), 3);
    EXPECT_EQ(queue.TakeRemaining(), (std::vector<int>{0, 4}));
    queue.Push(5, 1);
    EXPECT_EQ(queue.Next(false), 5);
}

// A session waits for the jobs a walk still finds, and for none once the walk has ended.
TEST(ztCliParallel, SessionsWaitForJobsUntilTheQueueCloses) {
    TztJobQueue<int> queue;
    std::vector<int> taken;
    std::thread session([&] {
        for (std::optional<int> job = queue.Next(true); job; job = queue.Next(true)) {
            taken.push_back(*job);
        }
    });
    queue.Push(7, 0);
    queue.Push(8, 0);
    queue.Close();
    session.join();
    EXPECT_EQ(taken, (std::vector<int>{7, 8}));
    EXPECT_EQ(queue.Next(false), std::nullopt);
}

// Local problems end the run before the network: put -r of no folder, get -r onto a file.
TEST(ztCliMirrorLocal, FolderProblemsComeFirst) {
    const TztTempFolder folder;
    WriteLocal(folder.Path() + "/file", "x");
    const struct {
        std::vector<std::string> Arguments;
        const char* Message;
    } rows[] = {
        {{"put", "-r", "missing", "ftp://127.0.0.1:1/d/"}, "\"missing\" is no folder"},
        {{"put", "-r", "file", "ftp://127.0.0.1:1/d/"}, "\"file\" is no folder"},
        {{"get", "-r", "ftp://127.0.0.1:1/d/", "file"}, "\"file\" is no folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        const TztCliRun run = RunCli(row.Arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, 3) << run.Errors;
        // The whole error output is compared, so a further message, such as one about a failed
        // connection, would fail the test.
        EXPECT_EQ(run.Errors, std::string("ratewell-ftp: ") + row.Message + "\n");
    }
}

// The download of d/good.txt ("good") and its time.
void ScriptGoodFile(TztScriptedFtpPeer& APeer) {
    ScriptTreeDownload(APeer, "d/good.txt", "good");
}

// A listing that names entries outside the tree: each is refused, the good file still moves,
// and nothing is written outside the target folder.
TEST(ztCliMirrorHostile, ListedNamesNeverLeaveTheTarget) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    const std::string listing =
        "-rw-r--r-- 1 0 0 4 Jan 05  2001 ../x\r\n"
        "drwxr-xr-x 1 0 0 0 Jan 05  2001 ..\r\n"
        "-rw-r--r-- 1 0 0 4 Jan 05  2001 a\x1b[2Jb\r\n"
        "-rw-r--r-- 1 0 0 4 Jan 05  2001 good.txt\r\n";
    ScriptUserLogin(peer);
    ScriptPassiveSending(peer, "LIST d/", listing, true);
    ScriptGoodFile(peer);
    peer.Start();
    const TztCliRun run =
        RunCli({"get", "-r", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/d/", "out"},
               folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_NE(run.Errors.find("ratewell-ftp: ../x: the listing names no safe file name here\n"),
              std::string::npos)
        << run.Errors;
    EXPECT_NE(run.Errors.find("ratewell-ftp: 1 file, 4 bytes, 2 failures"), std::string::npos)
        << run.Errors;
    EXPECT_EQ(Contents(folder.Path()),
              (std::map<std::string, std::string>{{"out/", ""}, {"out/good.txt", "good"}}));
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// A folder whose listing holds only lines that name no entry (a server's message about a
// path it could not list) is a failure of that folder, its lines shown escaped, and the rest
// of the tree still moves.
TEST(ztCliMirrorHostile, AFolderListedAsOnlyUnreadableLinesFails) {
    const TztTempFolder folder;
    TztScriptedFtpPeer peer;
    const std::string listing =
        "drwxr-xr-x 1 0 0 0 Jan 05  2001 sub\r\n-rw-r--r-- 1 0 0 4 Jan 05  2001 good.txt\r\n";
    ScriptUserLogin(peer);
    ScriptPassiveSending(peer, "LIST d/", listing, true);
    ScriptGoodFile(peer);
    ScriptPassiveSending(peer, "LIST d/sub/", "sub: No such file or directory\x07\r\n");
    peer.Start();
    const TztCliRun run =
        RunCli({"get", "-r", "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/d/", "out"},
               folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_EQ(run.Errors.rfind(
                  "ratewell-ftp: d/sub/: a line of the listing names no entry: sub: No such file "
                  "or directory\\x07\n"
                  "ratewell-ftp: d/sub/: transfer failed: the listing names no entry that can be "
                  "read\n"
                  "ratewell-ftp: 1 file, 4 bytes, 2 failures",
                  0),
              0U)
        << run.Errors;
    EXPECT_EQ(ReadLocal(folder.Path() + "/out/good.txt"), "good");
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// --delete reads what a folder it would remove holds only at the end of the walk: a name
// refused there is a part of the target the plan cannot see, so nothing at all is removed.
TEST(ztCliMirrorHostile, ARefusalInAFolderToRemoveStopsTheDeletions) {
    const TztTempFolder folder;
    std::filesystem::create_directory(folder.Path() + "/tree");
    WriteLocal(folder.Path() + "/tree/new.txt", "new");
    TztScriptedFtpPeer peer;
    ScriptUserLogin(peer);
    ScriptPassiveSending(peer, "LIST d/", "drwxr-xr-x 1 0 0 0 Jan 05  2001 old\r\n", true);
    peer.On("PASV", peer.PassiveReply())
        .On("STOR d/new.txt", "150 Go ahead")
        .AcceptData()
        .ReceiveData()
        .Reply("226 Done");
    ScriptPassiveSending(peer, "LIST d/old/",
                         "-rw-r--r-- 1 0 0 4 Jan 05  2001 gone.txt\r\n"
                         "-rw-r--r-- 1 0 0 4 Jan 05  2001 bad\x1b[2Jname\r\n");
    peer.Start();
    const TztCliRun run = RunCli({"put", "-r", "--delete", "tree",
                                  "ftp://u:p@127.0.0.1:" + std::to_string(peer.Port()) + "/d/"},
                                 folder.Path());
    peer.Join();
    EXPECT_EQ(run.ExitCode, 3) << run.Errors;
    EXPECT_EQ(peer.DataReceived(), "new");
    EXPECT_NE(run.Errors.find("ratewell-ftp: old/bad\\x1b[2Jname: the listing names no safe "
                              "file name here\n"),
              std::string::npos)
        << run.Errors;
    EXPECT_NE(run.Errors.find("--delete removes nothing: the target could not be read whole"),
              std::string::npos)
        << run.Errors;
    for (const std::string& command : peer.Commands()) {
        EXPECT_FALSE(command.starts_with("DELE") || command.starts_with("RMD")) << command;
    }
    EXPECT_EQ(peer.Problems(), std::vector<std::string>{});
}

// The LIST and MLSD commands a server saw, in order.
std::vector<std::string> Listings(const TztTreeFtpPeer& APeer) {
    std::vector<std::string> listings;
    for (const std::string& command : APeer.Commands()) {
        if (command.starts_with("LIST") || command.starts_with("MLSD")) {
            listings.push_back(command);
        }
    }
    return listings;
}

// Generous: a walk that ends at its bound takes a fraction of a second; without one it would
// run until this ends it with exit 11.
const std::string WalkGuardTime = "120";

// An endless tree (every folder holds two more) and a tree larger than --max-entries: the
// walk ends at its bound with the bound's error, exit 9, and removes nothing with --delete.
TEST(ztCliMirrorWalk, EndlessAndLargeTreesEndAtTheirBound) {
    const TztTreeFtpPeer endless([](const std::string&, const auto& AEntry) {
        AEntry({"a", true, 0, ""});
        AEntry({"b", true, 0, ""});
    });
    const TztTreeFtpPeer large([](const std::string& APath, const auto& AEntry) {
        for (int i = 0; i < 40; ++i) {
            AEntry({std::string(APath.empty() ? "d" : "f").append(std::to_string(i)), APath.empty(),
                    1, ""});
        }
    });
    const struct {
        const char* Name;
        const TztTreeFtpPeer& Peer;
        std::vector<std::string> Options;
        const char* Error;
        std::size_t Listed;
    } rows[] = {
        {"endless",
         endless,
         {"--max-folders", "50"},
         "the remote tree has more than 50 folders; the walk ends there (--max-folders)",
         50},
        {"large",
         large,
         {"--max-entries", "100", "--delete", "--dry-run"},
         "the remote tree lists more than 100 entries; the walk ends there (--max-entries)",
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        std::vector<std::string> arguments = {"get", "-r", "--max-time", WalkGuardTime};
        arguments.insert(arguments.end(), row.Options.begin(), row.Options.end());
        arguments.insert(arguments.end(), {row.Peer.Url(""), "out"});
        const TztCliRun run = RunCli(arguments, folder.Path());
        EXPECT_EQ(run.ExitCode, 9) << run.Errors;
        EXPECT_NE(
            run.Errors.find(std::string("ratewell-ftp: transfer failed: ") + row.Error + "\n"),
            std::string::npos)
            << run.Errors;
        EXPECT_EQ(Listings(row.Peer).size(), row.Listed);
        if (std::find(row.Options.begin(), row.Options.end(), "--delete") != row.Options.end()) {
            EXPECT_NE(run.Errors.find("--delete removes nothing: the source could not be read "
                                      "whole"),
                      std::string::npos)
                << run.Errors;
        }
    }
}

// A folder that lists itself under MLSD's unique fact is not walked again, and a folder a
// listing names twice not at all; the rest of the tree moves.
TEST(ztCliMirrorWalk, FolderSeenBeforeIsNotEnteredAgain) {
    const TztTreeFtpPeer self(
        [](const std::string&, const auto& AEntry) {
            AEntry({"self", true, 0, "fd01"});
            AEntry({"f", false, 1, ""});
        },
        true);
    const TztTreeFtpPeer twice([](const std::string& APath, const auto& AEntry) {
        if (APath.empty()) {
            AEntry({"d", true, 0, ""});
            AEntry({"d", true, 0, ""});
        }
        AEntry({"f", false, 1, ""});
    });
    const struct {
        const char* Name;
        const TztTreeFtpPeer& Peer;
        const char* Error;
        std::vector<std::string> Listed;
        std::map<std::string, std::string> Tree;
    } rows[] = {
        {"the same unique fact",
         self,
         "ratewell-ftp: self/self: the server lists a folder seen before (its unique fact); a "
         "loop is not entered\n",
         {"MLSD", "MLSD self/"},
         {{"out/", ""}, {"out/f", "x"}, {"out/self/", ""}, {"out/self/f", "x"}}},
        {"the same path twice",
         twice,
         "ratewell-ftp: d: two remote names become this one local name; neither is written\n",
         {"LIST"},
         {{"out/", ""}, {"out/f", "x"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TztTempFolder folder;
        const TztCliRun run = RunCli(
            {"get", "-r", "--max-time", WalkGuardTime, row.Peer.Url(""), "out"}, folder.Path());
        EXPECT_EQ(run.ExitCode, 3) << run.Errors;
        EXPECT_NE(run.Errors.find(row.Error), std::string::npos) << run.Errors;
        EXPECT_EQ(Listings(row.Peer), row.Listed);
        EXPECT_EQ(Contents(folder.Path()), row.Tree);
    }
}

// The first file moves before the walk has read the last folder, on the run's own session and
// over the sessions of -j: the server holds the last folder's listing until a RETR has come,
// so a walk that lists everything first meets the hold's time-out instead.
TEST(ztCliMirrorWalk, FilesMoveWhileTheWalkGoesOn) {
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        TztTreeFtpPeer peer([](const std::string& APath, const auto& AEntry) {
            if (APath.empty()) {
                AEntry({"a", true, 0, ""});
                AEntry({"b", true, 0, ""});
            } else {
                AEntry({APath + ".txt", false, 3, ""});
            }
        });
        peer.HoldListing("b");
        const TztTempFolder folder;
        const TztCliRun run = RunCli({"get", "-r", "-j", jobs, peer.Url(""), "out"}, folder.Path());
        ASSERT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_TRUE(peer.HoldsEndedByRetr());
        const std::vector<std::string> commands = peer.Commands();
        EXPECT_NE(std::find(commands.begin(), commands.end(), "LIST b/"), commands.end());
        EXPECT_EQ(Contents(folder.Path() + "/out"),
                  (std::map<std::string, std::string>{
                      {"a/", ""}, {"a/a.txt", "xxx"}, {"b/", ""}, {"b/b.txt", "xxx"}}));
    }
}

}  // namespace

/*
 * Checks the local side of a transfer: turning a remote path into a local file name, opening files
 * for download and upload, and writing to a bare descriptor. Failures are compared by exit code
 * through FailureOf, and file contents are read back with ReadAll. Each test that touches the disk
 * works in its own temporary folder.
 */
#include "cli/ztCliLocalFile.h"

#include "tests/support/ztProcesses.h"

#include "cli/ztCliValues.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& AFileName) {
    // A file that cannot be opened reads as an empty string, so an expected "" alone does not
    // prove that the file exists.
    std::ifstream file(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Only EztCliError is turned into its exit code; another exception passes through and fails the
// test. ecSuccess means that the action returned normally.
TztCliExitCode FailureOf(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EztCliError& e) {
        return e.ExitCode();
    }
    return ecSuccess;
}

TEST(ztCliLocalFile, SafeLocalNameKeepsTheLastComponentOnly) {
    const struct {
        const char* Remote;
        const char* Local;
    } rows[] = {
        {"file.bin", "file.bin"},     {"dir/sub/file.bin", "file.bin"}, {"/etc/passwd", "passwd"},
        {"../../.bashrc", ".bashrc"}, {"..\\..\\boot.ini", "boot.ini"}, {"a b?#.txt", "a b?#.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Remote);
        EXPECT_EQ(SafeLocalName(row.Remote), row.Local);
    }
    // Refused are paths whose last component is empty, "." or "..", or holds a control character.
    // The backslash separates as well, so "a\\" ends in an empty name.
    for (const char* remote : {"", "dir/", "..", "a/..", ".", "x/.", "a\\", "bad\x01name"}) {
        SCOPED_TRACE(remote);
        EXPECT_EQ(FailureOf([&] { (void)SafeLocalName(remote); }), ecLocalFile);
    }
}

TEST(ztCliLocalFile, OpenDownloadFileFollowsTheOverwriteRules) {
    const TztTempFolder folder;
    const std::string existing = folder.WriteFile("existing", "12345");
    const std::string fresh = folder.Path() + "/fresh";
    // The order of the rows matters, as three of them share one file: it must still hold "12345"
    // when it is refused and continued, and the explicit row then empties it.
    const struct {
        const char* Name;
        std::string File;
        TztLocalFileMode Mode;
        TztCliExitCode Failure;
        std::int64_t Position;
        const char* Content;
    } rows[] = {
        {"a new name is created", fresh, lmNew, ecSuccess, 0, ""},
        {"a taken name is refused", existing, lmNew, ecLocalFile, 0, "12345"},
        {"continue opens at the end", existing, lmContinue, ecSuccess, 5, "12345"},
        {"an explicit name truncates", existing, lmExplicit, ecSuccess, 0, ""},
        {"continue creates a missing file", folder.Path() + "/later", lmContinue, ecSuccess, 0, ""},
        {"a folder is refused", folder.Path(), lmExplicit, ecLocalFile, 0, nullptr},
        {"a missing folder is reported", folder.Path() + "/no/such", lmExplicit, ecLocalFile, 0,
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::int64_t position = -1;
        const TztCliExitCode failure = FailureOf([&] {
            // The stream lives only inside the lambda, so it is gone before the content is read
            // back below.
            const std::unique_ptr<TztStream> stream = OpenDownloadFile(row.File, row.Mode);
            position = stream->Position();
        });
        EXPECT_EQ(failure, row.Failure);
        if (row.Failure == ecSuccess) {
            EXPECT_EQ(position, row.Position);
        }
        // Null marks the rows whose path is no readable file: a folder, and a name below a missing
        // folder.
        if (row.Content != nullptr) {
            EXPECT_EQ(ReadAll(row.File), row.Content);
        }
    }
}

TEST(ztCliLocalFile, OpenUploadFileReportsMissingFiles) {
    const TztTempFolder folder;
    const std::unique_ptr<TztStream> stream = OpenUploadFile(folder.WriteFile("up", "abc"));
    EXPECT_EQ(stream->Size(), 3);
    EXPECT_EQ(FailureOf([&] { (void)OpenUploadFile(folder.Path() + "/none"); }), ecLocalFile);
    EXPECT_EQ(FailureOf([&] { (void)OpenUploadFile(folder.Path()); }), ecLocalFile);
}

TEST(ztCliLocalFile, DescriptorStreamWritesInOrderAndSeeksNowhere) {
    const TztTempFolder folder;
    const std::string name = folder.Path() + "/out";
    const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    {
        TztDescriptorStream stream(descriptor);
        // Setting the position is accepted where it equals the bytes written so far, 0 here and 6
        // after "hello ". Going back to 0 after 11 bytes throws, as does reading.
        stream.SetPosition(0);
        stream.WriteBuffer("hello ", 6);
        stream.SetPosition(6);
        stream.WriteBuffer("world", 5);
        EXPECT_EQ(stream.Position(), 11);
        EXPECT_EQ(stream.Size(), 11);
        EXPECT_THROW(stream.SetPosition(0), EztStreamError);
        char buffer[4];
        EXPECT_THROW((void)stream.Read(buffer, 4), EztStreamError);
    }
    ::close(descriptor);
    EXPECT_EQ(ReadAll(name), "hello world");
}

}  // namespace

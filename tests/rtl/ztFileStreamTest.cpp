/*
 * Checks the file stream on real files in the temporary folder: creating, cutting, seeking,
 * reading at the end, taking over an open descriptor, and the messages when a file cannot be
 * opened. One test copies between two streams. Files are reopened after an inner block has closed
 * the first stream, and each test that creates files removes them at its end.
 */
#include <ratewell/rtl/ztFileStream.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The process number keeps test runs that go on at the same time from sharing a file; within one
// run the same name gives the same path.
std::string TempPath(const char* AName) {
    return (std::filesystem::temp_directory_path() /
            (std::string("ratewell-") + std::to_string(::getpid()) + "-" + AName))
        .string();
}

}  // namespace

TEST(ztFileStream, CreateWriteReopenAndRead) {
    const std::string path = TempPath("stream");
    {
        // The block ends the stream, and so closes the file, before it is opened again for
        // reading.
        TztFileStream file(path, fmCreate);
        file.WriteBuffer("0123456789", 10);
        EXPECT_EQ(file.Position(), 10);
        // The position was 10 and the file is cut to 6 bytes, so the position follows to 6.
        file.SetSize(6);
        EXPECT_EQ(file.Size(), 6);
        EXPECT_EQ(file.Position(), 6) << "a cut moves a position past the end back to it";
    }
    TztFileStream file(path, fmOpenRead);
    EXPECT_EQ(file.Seek(2, soBeginning), 2);
    char buffer[8] = {};
    // Six bytes less the two skipped leave four, so a request for eight returns 4 and is no error.
    // The zeroed buffer supplies the end of the string for the comparison.
    EXPECT_EQ(file.Read(buffer, 8), 4);
    EXPECT_STREQ(buffer, "2345");
    EXPECT_EQ(file.Position(), 6);
    // Counted from position 6, where the short read stopped: 6 - 3 = 3.
    EXPECT_EQ(file.Seek(-3, soCurrent), 3);
    EXPECT_EQ(file.Read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], '3');
    EXPECT_EQ(file.Position(), 4);
    EXPECT_THROW(file.Write("x", 1), EztStreamError) << "a read-only file refuses writes";
    std::filesystem::remove(path);
}

TEST(ztFileStream, TakesOverAnOpenDescriptorAtItsOffset) {
    const std::string path = TempPath("adopted");
    {
        TztFileStream file(path, fmCreate);
        file.WriteBuffer("0123456789", 10);
    }
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // The offset is set on the bare descriptor, to show that the stream goes on from there instead
    // of rewinding.
    ASSERT_EQ(::lseek(descriptor, 4, SEEK_SET), 4);
    {
        TztFileStream file(descriptor, path);
        EXPECT_EQ(file.Position(), 4);
        EXPECT_EQ(file.Size(), 10);
        char buffer[3] = {};
        EXPECT_EQ(file.Read(buffer, 2), 2);
        EXPECT_STREQ(buffer, "45");
    }
    // Asking for the flags of a closed descriptor fails with -1. Nothing is opened in between that
    // could have been given the same number.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the stream closed the descriptor";
    std::filesystem::remove(path);
}

TEST(ztFileStream, MissingFileRaisesWithTheSystemReason) {
    try {
        TztFileStream file("/nonexistent-dir/file", fmOpenRead);
        FAIL();
    } catch (const EztStreamError& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot open file \"/nonexistent-dir/file\". No such file or directory");
    }
}

TEST(ztStream, CopyFromCopiesTheWholeSourceForCountZero) {
    const std::string path = TempPath("copy");
    TztFileStream source(path, fmCreate);
    std::string data(200000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats after 256 bytes, so a block that is lost or shifted by any other
        // distance changes the content.
        data[i] = static_cast<char>(i * 7);
    }
    source.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    TztFileStream target(path + ".copy", fmCreate);
    // Writing left the source at its end. A count of 0 therefore has to rewind it first; copying
    // from the current position would yield nothing.
    EXPECT_EQ(target.CopyFrom(source, 0), static_cast<std::int64_t>(data.size()));
    // The copy left the target at its end, so it is rewound before reading back.
    target.SetPosition(0);
    std::string back(data.size(), '\0');
    target.ReadBuffer(back.data(), static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(back, data);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".copy");
}

// A path opens the file as its text does, also one with blanks and non-ASCII characters; an
// error names the path.
TEST(ztFileStream, OpensFromAFilesystemPath) {
    const std::filesystem::path folder = TempPath("path folder");
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "n\xC3\xA4me with blanks.bin";
    {
        TztFileStream file(path, fmCreate);
        file.WriteBuffer("abc", 3);
        // The stream keeps the path's own bytes, with blanks and non-ASCII characters unchanged.
        EXPECT_EQ(file.FileName(), path.native());
    }
    EXPECT_EQ(std::filesystem::file_size(path), 3U);
    TztFileStream file(path, fmOpenRead);
    char buffer[4] = {};
    EXPECT_EQ(file.Read(buffer, 4), 3);
    EXPECT_STREQ(buffer, "abc");
    try {
        TztFileStream missing(folder / "missing", fmOpenRead);
        FAIL();
    } catch (const EztStreamError& AError) {
        EXPECT_EQ(AError.Message(), "Cannot open file \"" + (folder / "missing").string() +
                                        "\". No such file or directory");
    }
    std::filesystem::remove_all(folder);
}

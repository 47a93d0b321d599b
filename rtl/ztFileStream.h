// ztFileStream: a byte stream on a file of the local file system.
#pragma once

#include <ratewell/rtl/ztStream.h>

#include <cstdint>
#include <filesystem>
#include <string>

enum TztFileMode : std::uint8_t {
    fmCreate,         ///< create or truncate, read and write
    fmOpenRead,       ///< an existing file, read only
    fmOpenWrite,      ///< an existing file, write only
    fmOpenReadWrite,  ///< an existing file, read and write
};

class TztFileStream : public TztStream {
public:
    /// Opens AFileName, a path or any text a path is made of (std::string, a literal), so that
    /// an operation that takes a TztStream (TztFtp's Download and Upload) takes a file as
    /// TztFileStream(path, mode); fmCreate makes a new file or empties an existing one. Throws
    /// EztStreamError with the system's reason when it cannot.
    TztFileStream(const std::filesystem::path& AFileName, TztFileMode AMode);
    /// Takes over ADescriptor, a file the caller has opened itself (with openat, say) for what
    /// it will do with the stream, at its current offset; the stream closes it. AFileName names
    /// the file in errors.
    TztFileStream(int ADescriptor, std::string AFileName);
    ~TztFileStream() override;

    [[nodiscard]] std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    /// Asking for the position (a seek of 0 from the current one) makes no system call.
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override;
    /// A regular file's size is asked of the system in one call.
    std::int64_t Size() override;
    void SetSize(std::int64_t ASize) override;

    /// The path as it was opened, in the system's encoding.
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
    std::int64_t FPosition = 0;  // the handle's offset, which only this stream moves
};

/*
 * Wraps a POSIX descriptor as a stream and keeps the kernel's file offset mirrored in FPosition.
 * Read, Write and Seek each update that copy after a successful call, so asking for the position
 * needs no system call. Opening, reading and writing are repeated when a signal interrupts them,
 * and other failures become an EztStreamError carrying the system's text.
 */
#include <ratewell/rtl/ztFileStream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

int OpenFlags(TztFileMode AMode) {
    switch (AMode) {
        case fmCreate:
            return O_RDWR | O_CREAT | O_TRUNC;
        case fmOpenRead:
            return O_RDONLY;
        case fmOpenWrite:
            return O_WRONLY;
        case fmOpenReadWrite:
            return O_RDWR;
    }
    return O_RDONLY;
}

[[noreturn]] void RaiseFileError(const char* AWhat, const std::string& AFileName, int AErrno) {
    throw EztStreamError(std::string(AWhat) + " \"" + AFileName + "\". " + std::strerror(AErrno));
}

}  // namespace

TztFileStream::TztFileStream(const std::filesystem::path& AFileName, TztFileMode AMode)
    : FFileName(AFileName.native()) {
    // The mode 0666 is narrowed by the process's umask. O_CLOEXEC keeps the descriptor from
    // leaking into programs started through exec.
    do {
        FHandle = ::open(FFileName.c_str(), OpenFlags(AMode) | O_CLOEXEC, 0666);
    } while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0) {
        RaiseFileError(AMode == fmCreate ? "Cannot create file" : "Cannot open file", FFileName,
                       errno);
    }
}

TztFileStream::TztFileStream(int ADescriptor, std::string AFileName)
    : FFileName(std::move(AFileName)), FHandle(ADescriptor) {
    // A pipe or socket cannot seek, so lseek fails there and counting starts at 0.
    const off_t position = ::lseek(FHandle, 0, SEEK_CUR);
    FPosition = position < 0 ? 0 : position;
}

TztFileStream::~TztFileStream() {
    ::close(FHandle);
}

std::int64_t TztFileStream::Read(void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) {
        return 0;
    }
    ssize_t done;
    do {
        done = ::read(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        RaiseFileError("Cannot read file", FFileName, errno);
    }
    // The count may be short, and 0 means the end, so the offset advances by what was transferred,
    // not by ACount.
    FPosition += done;
    return done;
}

std::int64_t TztFileStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) {
        return 0;
    }
    ssize_t done;
    do {
        done = ::write(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        RaiseFileError("Cannot write file", FFileName, errno);
    }
    FPosition += done;
    return done;
}

std::int64_t TztFileStream::Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) {
    if (AOffset == 0 && AOrigin == soCurrent) {
        return FPosition;
    }
    // Indexed by TztSeekOrigin, so the order must match soBeginning, soCurrent, soEnd.
    constexpr int Whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t position = ::lseek(FHandle, AOffset, Whence[AOrigin]);
    if (position < 0) {
        RaiseFileError("Cannot seek in file", FFileName, errno);
    }
    FPosition = position;
    return position;
}

std::int64_t TztFileStream::Size() {
    struct stat status {};
    if (::fstat(FHandle, &status) == 0 && S_ISREG(status.st_mode)) {
        return status.st_size;
    }
    return TztStream::Size();
}

void TztFileStream::SetSize(std::int64_t ASize) {
    if (::ftruncate(FHandle, ASize) != 0) {
        RaiseFileError("Cannot resize file", FFileName, errno);
    }
    // ftruncate leaves the offset alone. Shrinking to 40 bytes with the position at 100 moves it
    // to 40; growing to 200 leaves it at 100.
    if (Seek(0, soCurrent) > ASize) {
        Seek(0, soEnd);
    }
}

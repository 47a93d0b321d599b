/*
 * Checks remote names, opens the local files of a transfer and writes bytes to a descriptor that
 * is already open. The file functions report failure as EztCliError with ecLocalFile; where
 * TztFileStream throws its own EztStreamError, they catch it and pass its message on in that form.
 * TztDescriptorStream throws EztStreamError itself and keeps a count of the bytes written, which
 * Write advances and Seek answers from.
 */
#include "cli/ztCliLocalFile.h"

#include <ratewell/rtl/ztFileStream.h>
#include "cli/ztCliValues.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace {

[[noreturn]] void RaiseLocalFileError(const std::string& AMessage) {
    throw EztCliError(AMessage, ecLocalFile);
}

}  // namespace

std::string SafeLocalName(std::string_view ARemoteName) {
    // Cutting at the last separator of either kind turns "pub/a\\b.txt" into "b.txt", while "pub/"
    // leaves an empty name, which is refused below.
    const std::size_t slash = ARemoteName.find_last_of("/\\");
    const std::string_view name =
        slash == std::string_view::npos ? ARemoteName : ARemoteName.substr(slash + 1);
    // Without the cast, bytes above 127 (such as those of UTF-8 letters) would be negative where
    // char is signed, and so be taken for control characters.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 || c == 127;
    });
    if (name.empty() || name == "." || name == ".." || control) {
        RaiseLocalFileError(std::string("\"").append(ARemoteName) +
                            "\" gives no safe local file name; name one with -o");
    }
    return std::string(name);
}

void RaiseExistingFile(const std::string& AFileName) {
    RaiseLocalFileError("\"" + AFileName +
                        "\" exists; not overwritten (name it with -o, or resume with --continue)");
}

std::unique_ptr<TztStream> OpenDownloadFile(const std::string& AFileName, TztLocalFileMode AMode) {
    // With an error code the checks do not throw; a path that cannot be examined counts as absent,
    // and opening it then gives the reason.
    std::error_code error;
    const bool exists = std::filesystem::exists(AFileName, error);
    if (AMode == lmNew && exists) {
        RaiseExistingFile(AFileName);
    }
    if (exists && std::filesystem::is_directory(AFileName, error)) {
        RaiseLocalFileError("\"" + AFileName + "\" is a folder");
    }
    try {
        // Only a file that is there and is to be continued keeps its content; otherwise fmCreate
        // starts an empty one, whose end is position 0.
        std::unique_ptr<TztStream> stream = std::make_unique<TztFileStream>(
            AFileName, AMode == lmContinue && exists ? fmOpenReadWrite : fmCreate);
        stream->Seek(0, soEnd);
        return stream;
    } catch (const EztStreamError& e) {
        RaiseLocalFileError(e.Message());
    }
}

std::unique_ptr<TztStream> OpenUploadFile(const std::string& AFileName) {
    std::error_code error;
    if (std::filesystem::is_directory(AFileName, error)) {
        RaiseLocalFileError("\"" + AFileName + "\" is a folder");
    }
    try {
        return std::make_unique<TztFileStream>(AFileName, fmOpenRead);
    } catch (const EztStreamError& e) {
        RaiseLocalFileError(e.Message());
    }
}

std::int64_t TztDescriptorStream::Read(void*, std::int64_t) {
    throw EztStreamError("Stream read error");
}

std::int64_t TztDescriptorStream::Write(const void* ABuffer, std::int64_t ACount) {
    const auto* bytes = static_cast<const char*>(ABuffer);
    std::int64_t written = 0;
    // A write may take only part: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
    // left. EINTR means that nothing was taken, so the same range is tried again.
    while (written < ACount) {
        const ssize_t result =
            ::write(FDescriptor, bytes + written, static_cast<std::size_t>(ACount - written));
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            throw EztStreamError(std::string("Cannot write to the output: ") +
                                 std::strerror(errno));
        }
        written += result;
    }
    FPosition += written;
    return written;
}

// After 10 bytes, offset 10 from the beginning, or offset 0 from another origin, returns 10;
// offset 0 from the beginning throws.
std::int64_t TztDescriptorStream::Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) {
    // The stream's end is its position: what was written is all there is.
    const bool stays = (AOrigin == soBeginning && AOffset == FPosition) ||
                       (AOrigin != soBeginning && AOffset == 0);
    if (!stays) {
        throw EztStreamError("The output cannot seek");
    }
    return FPosition;
}

std::string ReadLocalFile(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    if (!file) {
        throw EztCliError("cannot read \"" + AFileName + "\"", ecLocalFile);
    }
    return {std::istreambuf_iterator<char>(file), {}};
}

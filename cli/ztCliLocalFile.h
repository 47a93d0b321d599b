// ztCliLocalFile: the local side of a ratewell-ftp transfer: the safe local name for a remote
// one, the rules for creating, resuming or refusing a download's file, and a byte stream on a
// descriptor for "-o -" (standard output).
#pragma once

#include <ratewell/rtl/ztStream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// The last path component of ARemoteName ("/" and "\\" both separate), so a file lands in
/// the current folder whatever the server or the address names. Throws EztCliError
/// (ecLocalFile) when that component is empty, "." or "..", or holds a control character.
std::string SafeLocalName(std::string_view ARemoteName);

/// How a download's local file is opened.
enum TztLocalFileMode : std::uint8_t {
    lmNew,       ///< a name taken from the remote one: an existing file is never overwritten
    lmExplicit,  ///< named with -o: created or truncated
    lmContinue   ///< --continue: opened at its end (created when missing), the transfer resumes
};

/// Throws EztCliError (ecLocalFile): AFileName exists, and a download under a name taken from
/// the remote one never overwrites a file.
[[noreturn]] void RaiseExistingFile(const std::string& AFileName);

/// The file AFileName opened for a download by AMode; positioned at its end for lmContinue.
/// Throws EztCliError (ecLocalFile) with the reason.
std::unique_ptr<TztStream> OpenDownloadFile(const std::string& AFileName, TztLocalFileMode AMode);

/// The whole of the file AFileName; EztCliError (ecLocalFile) when it cannot be read.
std::string ReadLocalFile(const std::string& AFileName);

/// AFileName opened for reading; EztCliError (ecLocalFile) with the reason when it cannot be.
std::unique_ptr<TztStream> OpenUploadFile(const std::string& AFileName);

/// A stream on a descriptor that stays open (standard output), written in order: it knows its
/// position, and a seek to that position is the only seek it takes.
class TztDescriptorStream : public TztStream {
public:
    explicit TztDescriptorStream(int ADescriptor) : FDescriptor(ADescriptor) {}

    /// Reading is not supported: throws EztStreamError.
    [[nodiscard]] std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    /// Writes all of ABuffer, retrying short writes; throws EztStreamError when it cannot.
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    /// Returns the position; throws EztStreamError for a seek anywhere else.
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override;

private:
    int FDescriptor;
    std::int64_t FPosition = 0;
};

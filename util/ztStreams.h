// ztStreams: the decoding stream of the HTTP chunked transfer coding, between the connection
// that receives a chunked body and the stream that takes the body's data.
#pragma once

#include <ratewell/rtl/ztStream.h>

#include <cstdint>
#include <string>

/// A write-only stream that takes a chunked body in pieces of any size and writes only the
/// chunk data (no sizes, extensions or line ends) to a destination it does not own.
class TztChunkedStream : public TztStream {
public:
    /// ADestination stays the caller's and must outlive this stream.
    explicit TztChunkedStream(TztStream& ADestination);

    /// Always 0: nothing can be read back.
    [[nodiscard]] std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    /// Decodes ACount raw bytes, writing chunk data to the destination as it arrives; always
    /// takes the whole count, also bytes after the end of the body, which are ignored.
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    /// Returns the raw bytes written so far when that is the target (from the beginning, or
    /// relative to the current position or the end); any other target throws EztStreamError
    /// "Invalid Stream operation".
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override;
    /// Ignored.
    void SetSize(std::int64_t ASize) override;

    /// The last chunk (size 0) and the line end after it have been seen.
    bool Finished() const { return FFinished; }

private:
    [[nodiscard]] bool ReadSizeLine(const std::uint8_t* ABuffer, std::int64_t ACount,
                                    std::int64_t& AIndex);
    [[nodiscard]] bool CopyChunk(const std::uint8_t* ABuffer, std::int64_t ACount,
                                 std::int64_t& AIndex);
    void CollectSizeDigits(const std::uint8_t* AFirst, const std::uint8_t* ALast);

    std::string FSizeText;
    bool FSizeDigitsEnded = false;  // a character other than a digit ended the size digits
    bool FInChunk = false;
    std::int32_t FChunkSize = 0;
    std::int32_t FChunkWritten = 0;
    bool FFinished = false;
    TztStream& FDestination;
    std::int64_t FTotalWritten = 0;
};

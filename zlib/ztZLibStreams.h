// ztZLibStreams: the gzip inflate stream (RFC 1952), which sits in front of the stream that
// collects a gzip-encoded body and decompresses the body as its pieces are written.
#pragma once

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/zlib/ztChecksum.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class TztInflater;

/// A write-only stream that takes a gzip file in pieces of any size and writes the decompressed
/// bytes to a destination as soon as they are produced, checking each member's CRC-32 and size.
/// Members written one after another decompress one after another.
class TztGZipInflateStream : public TztStream {
public:
    /// ADestination stays the caller's and must outlive this stream.
    explicit TztGZipInflateStream(TztStream& ADestination);
    ~TztGZipInflateStream() override;

    /// Always 0: nothing can be read back.
    [[nodiscard]] std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    /// Takes all ACount bytes: header bytes are collected until the header is complete, a lone
    /// compressed byte is held back until the next write, trailer bytes are collected until all
    /// 8 are there. Throws EztZLibError for corrupt data (the inflater's codes), "Uncompressing
    /// error - invalid crc" (-103) and "Uncompressing error - invalid data size" (-104) for a
    /// trailer that does not match, after all output has been written. Output goes to the
    /// destination with WriteBuffer, so its errors pass through.
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    /// Returns the count of bytes written so far when that is the target (from the beginning,
    /// or relative to the current position or the end); any other target throws EztZLibError
    /// "Invalid Stream operation" (-102). So position and size both report that count.
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override;

    /// Forgets the gzip framing state (header, CRC, size, collected and held bytes); the
    /// inflater is kept.
    void Reset();

private:
    void Process(const std::uint8_t* AData, std::int64_t ACount);
    [[nodiscard]] bool ParseHeader(std::int64_t& AHeaderLength) const;
    [[nodiscard]] bool InflateFrom(const std::uint8_t* AData, std::int64_t ACount,
                                   std::int64_t& APosition);
    [[nodiscard]] bool InflateHeld();
    [[nodiscard]] bool InflateRange(const std::uint8_t* AData, std::int64_t AStart,
                                    std::int64_t AEnd);
    [[nodiscard]] bool CheckTrailer(const std::uint8_t* AData, std::int64_t ACount,
                                    std::int64_t APosition);
    void AppendRawData(const std::uint8_t* AData, std::int64_t ACount);

    std::unique_ptr<TztInflater> FInflater;
    TztStream& FDestination;
    TztCrc32 FFileCrc;
    std::uint32_t FFileSize = 0;  // modulo 2^32, as the trailer's ISIZE
    TztMemoryStream FRawData;
    bool FHeaderDone = false;
    bool FContentDone = false;
    std::int64_t FTotalWritten = 0;
    std::array<std::uint8_t, 10> FHeldBytes{};
    int FHeldCount = 0;
    std::vector<std::uint8_t> FOutput;
};

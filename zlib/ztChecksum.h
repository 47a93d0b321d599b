// ztChecksum: the running checksums of the decoder: CRC-32 of gzip files and Adler-32 of zlib
// streams, behind one small interface.
#pragma once

#include <cstdint>

/// A running checksum over bytes; Value() is the checksum of every byte folded in so far.
class TztCheckSum {
public:
    TztCheckSum() = default;
    virtual ~TztCheckSum() = default;
    TztCheckSum(const TztCheckSum&) = delete;
    TztCheckSum& operator=(const TztCheckSum&) = delete;

    /// Back to the checksum of no bytes.
    virtual void Reset() = 0;
    virtual void Update(std::uint8_t AByte) = 0;
    /// Folds ACount bytes from ABuffer in; a count of 0 or less changes nothing.
    virtual void Update(const std::uint8_t* ABuffer, int ACount) = 0;

    std::uint32_t Value() const { return FValue; }

protected:
    std::uint32_t FValue = 0;
};

/// CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320, inverted before and after). The value
/// is always the finished CRC, so updates may be split anywhere.
class TztCrc32 final : public TztCheckSum {
public:
    TztCrc32() { TztCrc32::Reset(); }

    void Reset() override;
    void Update(std::uint8_t AByte) override;
    void Update(const std::uint8_t* ABuffer, int ACount) override;
};

/// Adler-32 of RFC 1950: sum A in the low 16 bits, sum B in the high 16 bits.
class TztAdler32 final : public TztCheckSum {
public:
    TztAdler32() { TztAdler32::Reset(); }

    void Reset() override;
    void Update(std::uint8_t AByte) override;
    void Update(const std::uint8_t* ABuffer, int ACount) override;
};

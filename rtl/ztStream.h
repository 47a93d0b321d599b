// ztStream: the abstract byte stream every reader and writer of the pack works on, and its
// error. Memory and file streams derive from it, and so do the pack's decoding streams.
#pragma once

#include <ratewell/rtl/ztException.h>

#include <cstddef>
#include <cstdint>

enum TztSeekOrigin : std::uint8_t {
    soBeginning,
    soCurrent,
    soEnd
};

/// A stream operation that cannot be done: a failed read or write of a fixed size, a refused
/// seek, a file that cannot be opened.
class EztStreamError : public EztException {
public:
    using EztException::EztException;
};

class TztStream {
public:
    TztStream() = default;
    virtual ~TztStream() = default;
    TztStream(const TztStream&) = delete;
    TztStream& operator=(const TztStream&) = delete;

    /// Reads up to ACount bytes into ABuffer; returns how many were read (0 at the end).
    [[nodiscard]] virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
    /// Writes up to ACount bytes; returns how many were taken.
    virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
    /// Moves the position; returns the new position from the beginning.
    virtual std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) = 0;

    /// The size, found by seeking to the end and back.
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t ASize);
    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t APosition) { Seek(APosition, soBeginning); }

    /// Reads exactly ACount bytes or throws EztStreamError "Stream read error".
    void ReadBuffer(void* ABuffer, std::int64_t ACount);
    /// Writes exactly ACount bytes or throws EztStreamError "Stream write error".
    void WriteBuffer(const void* ABuffer, std::int64_t ACount);
    /// Copies ACount bytes from ASource's position into this stream; 0 copies the whole of
    /// ASource from its beginning. Returns the bytes copied.
    std::int64_t CopyFrom(TztStream& ASource, std::int64_t ACount);
};

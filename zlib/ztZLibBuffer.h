// ztZLibBuffer: the input bit buffer of the inflater: the caller's current input range and the
// bits taken from it, least significant bit first.
#pragma once

#include <cstdint>

/// The buffer's whole state, for a decoding loop that keeps it in locals and hands it back.
struct TztInflateBufferState {
    const std::uint8_t* Input;
    int Position;
    int End;
    std::uint64_t Bits;
    int BitCount;
};

/// Takes input two bytes at a time, so a range holds an even number of unread bytes: an odd
/// first byte goes straight into the bit buffer when the range is handed over (unless the bit
/// buffer is full; then the range's last byte is read alone).
class TztInflateBuffer {
public:
    TztInflateBuffer() = default;
    TztInflateBuffer(const TztInflateBuffer&) = delete;
    TztInflateBuffer& operator=(const TztInflateBuffer&) = delete;

    /// Takes ABuffer[AOffset .. AOffset + ACount) as the next input; the bytes stay the caller's
    /// and must stay unchanged until used up. Throws EztZLibError "Old input was not completely
    /// processed" (-101) while the previous range has unread bytes, and "Argument out of
    /// range" (-106) for a negative offset or count.
    void FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount);

    /// The next ACount bits (at most 16) without consuming them, or -1 when the buffer holds
    /// fewer and the range is used up.
    [[nodiscard]] int LookBits(int ACount);
    /// Drops ACount buffered bits.
    void SkipBits(int ACount);
    /// Drops the bits up to the next byte boundary.
    void AlignToByte();
    /// Copies up to ALength whole bytes to ABuffer[AOffset]: first those in the bit buffer, then
    /// those of the range. Throws EztZLibError "Argument out of range" (-106) for a negative
    /// length and "Bit buffer is not byte aligned" (-105). Returns the count copied.
    int CopyInputBytes(std::uint8_t* ABuffer, int AOffset, int ALength);

    /// The range has no unread byte left (bits may still wait in the bit buffer).
    bool NeedsInput() const { return FPosition == FEnd; }
    /// Unread bytes of the range plus the whole bytes in the bit buffer.
    int BytesAvailable() const { return FEnd - FPosition + FBitCount / 8; }
    /// Bits waiting in the bit buffer.
    int BitCount() const { return FBitCount; }
    /// Forgets the range and every buffered bit.
    void Reset();

    TztInflateBufferState State() const { return {FInput, FPosition, FEnd, FBits, FBitCount}; }
    /// Takes back a state got from State() and advanced by the same rules.
    void SetState(const TztInflateBufferState& AState);

private:
    const std::uint8_t* FInput = nullptr;
    int FPosition = 0;
    int FEnd = 0;
    std::uint64_t FBits = 0;
    int FBitCount = 0;
};

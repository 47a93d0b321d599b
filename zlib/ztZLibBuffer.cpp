#include <ratewell/zlib/ztZLibBuffer.h>

#include <ratewell/zlib/ztZLibBase.h>

#include <algorithm>
#include <cstring>

namespace {

// The bit buffer is 64 bits wide: at most 31 bits wait after a refill, plus the odd first byte
// of a new range. A caller that keeps feeding odd ranges while it takes little output could
// still fill it; such a range keeps its odd byte, so NeedsInput() holds the caller back until
// the decoder reaches it, and its last byte is then read alone.
constexpr int BitBufferCapacity = 64;

}  // namespace

void TztInflateBuffer::FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount) {
    if (FPosition < FEnd) {
        RaiseZLibError(zeOldInputNotProcessed);
    }
    const std::int64_t end = static_cast<std::int64_t>(AOffset) + ACount;
    if (AOffset < 0 || end < AOffset) {
        RaiseZLibError(zeArgumentOutOfRange);
    }
    int position = AOffset;
    if ((ACount & 1) != 0 && FBitCount + 8 <= BitBufferCapacity) {
        FBits |= static_cast<std::uint64_t>(ABuffer[position]) << FBitCount;
        FBitCount += 8;
        ++position;
    }
    FInput = ABuffer;
    FPosition = position;
    FEnd = static_cast<int>(end);
}

int TztInflateBuffer::LookBits(int ACount) {
    if (FBitCount < ACount) {
        const int left = FEnd - FPosition;
        if (left <= 0) {
            return -1;
        }
        // Two bytes at a time; only a range that kept its odd byte ends in a lone one.
        std::uint64_t value = FInput[FPosition];
        int taken = 8;
        if (left >= 2) {
            value |= static_cast<std::uint64_t>(FInput[FPosition + 1]) << 8;
            taken = 16;
        }
        FBits |= value << FBitCount;
        FPosition += taken / 8;
        FBitCount += taken;
        if (FBitCount < ACount) {
            return -1;
        }
    }
    return static_cast<int>(FBits & ((std::uint64_t{1} << ACount) - 1));
}

void TztInflateBuffer::SkipBits(int ACount) {
    FBits >>= ACount;
    FBitCount -= ACount;
}

void TztInflateBuffer::AlignToByte() {
    SkipBits(FBitCount & 7);
}

int TztInflateBuffer::CopyInputBytes(std::uint8_t* ABuffer, int AOffset, int ALength) {
    if (ALength < 0) {
        RaiseZLibError(zeArgumentOutOfRange);
    }
    if ((FBitCount & 7) != 0) {
        RaiseZLibError(zeBitBufferNotAligned);
    }
    int count = 0;
    while (FBitCount > 0 && ALength > 0) {
        ABuffer[AOffset++] = static_cast<std::uint8_t>(FBits);
        FBits >>= 8;
        FBitCount -= 8;
        --ALength;
        ++count;
    }
    if (ALength == 0) {
        return count;
    }
    const int length = std::min(ALength, FEnd - FPosition);
    if (length > 0) {
        std::memcpy(ABuffer + AOffset, FInput + FPosition, static_cast<std::size_t>(length));
        FPosition += length;
    }
    if (((FEnd - FPosition) & 1) != 0) {
        // The bit buffer is empty here; its next byte keeps the rest of the range even.
        FBits = FInput[FPosition++];
        FBitCount = 8;
    }
    return count + length;
}

void TztInflateBuffer::Reset() {
    FInput = nullptr;
    FPosition = 0;
    FEnd = 0;
    FBits = 0;
    FBitCount = 0;
}

void TztInflateBuffer::SetState(const TztInflateBufferState& AState) {
    FInput = AState.Input;
    FPosition = AState.Position;
    FEnd = AState.End;
    FBits = AState.Bits;
    FBitCount = AState.BitCount;
}

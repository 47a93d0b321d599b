#include <ratewell/util/ztStreams.h>

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint8_t LF = 10;

// A size with more than eight significant hexadecimal digits is beyond the 32-bit signed
// range whatever the digits are, so nine are enough to tell; keeping no more bounds what a
// peer can make the stream hold with a size line that never ends.
constexpr std::size_t MaxSizeDigits = 9;

bool IsHexDigit(std::uint8_t AChar) {
    return (AChar >= '0' && AChar <= '9') || (AChar >= 'A' && AChar <= 'F') ||
           (AChar >= 'a' && AChar <= 'f');
}

int HexValue(char AChar) {
    if (AChar >= '0' && AChar <= '9') {
        return AChar - '0';
    }
    if (AChar >= 'A' && AChar <= 'F') {
        return AChar - 'A' + 10;
    }
    return AChar - 'a' + 10;
}

}  // namespace

TztChunkedStream::TztChunkedStream(TztStream& ADestination) : FDestination(ADestination) {}

std::int64_t TztChunkedStream::Read(void*, std::int64_t) {
    return 0;
}

// Alternates between the size line and the chunk data after it, for as long as the buffer
// lasts. Either step stops only at the end of the buffer or at the end of what it reads, so
// every round moves on. Once the body has ended nothing more is decoded: what follows the
// final line feed belongs to whatever comes after the body.
std::int64_t TztChunkedStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) {
        return 0;
    }
    FTotalWritten += ACount;
    if (FFinished) {
        return ACount;
    }
    const auto* buffer = static_cast<const std::uint8_t*>(ABuffer);
    std::int64_t index = 0;
    do {
        if (!FInChunk) {
            FInChunk = ReadSizeLine(buffer, ACount, index);
        }
        if (FInChunk) {
            FInChunk = !CopyChunk(buffer, ACount, index);
        }
    } while (index < ACount && !FFinished);
    return ACount;
}

std::int64_t TztChunkedStream::Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) {
    bool atEnd = false;
    switch (AOrigin) {
        case soBeginning:
            atEnd = AOffset == FTotalWritten;
            break;
        case soCurrent:
        case soEnd:
            atEnd = AOffset == 0;
            break;
        default:
            atEnd = FTotalWritten == 0;
            break;
    }
    if (!atEnd) {
        throw EztStreamError("Invalid Stream operation");
    }
    return FTotalWritten;
}

void TztChunkedStream::SetSize(std::int64_t) {}

// The size is the run of hexadecimal digits at the start of the line; a carriage return, an
// extension after ";" or a blank ends it. The line may arrive in several writes, so the digits
// are collected until its line feed comes. A line without digits, or with a number beyond the
// 32-bit signed range, counts as size 0: the last chunk.
bool TztChunkedStream::ReadSizeLine(const std::uint8_t* ABuffer, std::int64_t ACount,
                                    std::int64_t& AIndex) {
    const std::int64_t start = AIndex;
    while (AIndex < ACount && ABuffer[AIndex] != LF) {
        ++AIndex;
    }
    CollectSizeDigits(ABuffer + start, ABuffer + AIndex);
    if (AIndex == ACount) {
        return false;
    }
    ++AIndex;
    std::int64_t size = 0;
    if (FSizeText.size() < MaxSizeDigits) {
        for (const char digit : FSizeText) {
            size = size * 16 + HexValue(digit);
        }
    }
    FChunkSize =
        size <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(size) : 0;
    FSizeText.clear();
    FSizeDigitsEnded = false;
    FChunkWritten = 0;
    return true;
}

// Leading zeros do not change the number and are not kept, so that the bound on the digits
// kept applies to significant digits only.
void TztChunkedStream::CollectSizeDigits(const std::uint8_t* AFirst, const std::uint8_t* ALast) {
    for (const std::uint8_t* each = AFirst; each != ALast && !FSizeDigitsEnded; ++each) {
        if (!IsHexDigit(*each)) {
            FSizeDigitsEnded = true;
        } else if (FSizeText.size() < MaxSizeDigits && !(FSizeText.empty() && *each == '0')) {
            FSizeText.push_back(static_cast<char>(*each));
        }
    }
}

// Copies what the buffer holds of the current chunk, then skips the line end after the data.
// Returns true when the chunk and its line end are complete.
bool TztChunkedStream::CopyChunk(const std::uint8_t* ABuffer, std::int64_t ACount,
                                 std::int64_t& AIndex) {
    if (FChunkSize > 0) {
        const std::int64_t count =
            std::min<std::int64_t>(FChunkSize - FChunkWritten, ACount - AIndex);
        if (count > 0) {
            FDestination.WriteBuffer(ABuffer + AIndex, count);
            AIndex += count;
            FChunkWritten += static_cast<std::int32_t>(count);
        }
    }
    if (FChunkWritten != FChunkSize) {
        return false;
    }
    while (AIndex < ACount && ABuffer[AIndex] != LF) {
        ++AIndex;
    }
    if (AIndex == ACount) {
        return false;
    }
    ++AIndex;
    if (FChunkSize == 0) {
        FFinished = true;
    }
    return true;
}

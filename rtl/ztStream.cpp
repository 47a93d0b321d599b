/*
 * Builds the fixed-size transfers, the copy and a default Size on the virtual Read, Write and Seek
 * that derived streams supply. CopyFrom goes through ReadBuffer and WriteBuffer, so a short
 * transfer is continued and a stalled one throws.
 */
#include <ratewell/rtl/ztStream.h>

#include <algorithm>
#include <vector>

std::int64_t TztStream::Size() {
    const std::int64_t position = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

// Does nothing unless a derived stream overrides it.
void TztStream::SetSize(std::int64_t) {}

void TztStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
    auto* target = static_cast<std::byte*>(ABuffer);
    while (ACount > 0) {
        const std::int64_t done = Read(target, ACount);
        // No progress before ACount is met is an error; bytes already read stay consumed.
        if (done <= 0) {
            throw EztStreamError("Stream read error");
        }
        target += done;
        ACount -= done;
    }
}

void TztStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
    const auto* source = static_cast<const std::byte*>(ABuffer);
    while (ACount > 0) {
        const std::int64_t done = Write(source, ACount);
        if (done <= 0) {
            throw EztStreamError("Stream write error");
        }
        source += done;
        ACount -= done;
    }
}

std::int64_t TztStream::CopyFrom(TztStream& ASource, std::int64_t ACount) {
    if (ACount == 0) {
        ASource.SetPosition(0);
        ACount = ASource.Size();
    }
    // 150000 bytes go as 65536, 65536 and 18928; a small copy allocates only its own size.
    constexpr std::int64_t ChunkSize = 64 * 1024;
    std::vector<std::byte> chunk(static_cast<std::size_t>(std::min(ACount, ChunkSize)));
    std::int64_t copied = 0;
    while (copied < ACount) {
        const std::int64_t piece = std::min(ACount - copied, ChunkSize);
        ASource.ReadBuffer(chunk.data(), piece);
        WriteBuffer(chunk.data(), piece);
        copied += piece;
    }
    return copied;
}

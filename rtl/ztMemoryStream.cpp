/*
 * Keeps the stream's bytes in a vector with a separate position that reads and writes advance.
 * Seeking only sets that position, even past the end; storage grows when a write or SetSize needs
 * it.
 */
#include <ratewell/rtl/ztMemoryStream.h>

#include <algorithm>
#include <cstring>

std::int64_t TztMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
    // With 10 bytes and position 8, a request for 5 yields 2; at position 12 the difference is -2
    // and the clamp makes it 0.
    const std::int64_t count =
        std::clamp<std::int64_t>(Size() - FPosition, 0, std::max<std::int64_t>(ACount, 0));
    if (count > 0) {
        std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(count));
        FPosition += count;
    }
    return count;
}

std::int64_t TztMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0 || FPosition < 0) {
        return 0;
    }
    // Bytes that overwrite are copied in place; bytes past the end are appended without being
    // zeroed first (a gap before the position is zeroed, as a seek past the end leaves it).
    const auto* bytes = static_cast<const std::uint8_t*>(ABuffer);
    if (FPosition > Size()) {
        FData.resize(static_cast<std::size_t>(FPosition));
    }
    // With 10 bytes and position 8, writing 5 overwrites 2 and appends 3. After a gap was filled,
    // this is 0 and all bytes are appended.
    const std::int64_t inside = std::min(ACount, Size() - FPosition);
    if (inside > 0) {
        std::memcpy(FData.data() + FPosition, bytes, static_cast<std::size_t>(inside));
    }
    FData.insert(FData.end(), bytes + inside, bytes + ACount);
    FPosition += ACount;
    return ACount;
}

std::int64_t TztMemoryStream::Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) {
    switch (AOrigin) {
        case soBeginning:
            FPosition = AOffset;
            break;
        case soCurrent:
            FPosition += AOffset;
            break;
        case soEnd:
            FPosition = Size() + AOffset;
            break;
    }
    return FPosition;
}

void TztMemoryStream::SetSize(std::int64_t ASize) {
    // A negative size counts as 0, and added bytes are zero.
    FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(ASize, 0)));
    FPosition = std::min(FPosition, Size());
}

void TztMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

std::string_view TztMemoryStream::AsText() const {
    return {reinterpret_cast<const char*>(FData.data()), FData.size()};
}

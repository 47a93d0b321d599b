#include "rtl/ztMemoryStream.h"

#include <algorithm>
#include <cstring>

std::int64_t TztMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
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
    const std::int64_t end = FPosition + ACount;
    if (end > Size()) {
        FData.resize(static_cast<std::size_t>(end));
    }
    std::memcpy(FData.data() + FPosition, ABuffer, static_cast<std::size_t>(ACount));
    FPosition = end;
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

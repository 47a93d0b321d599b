// ztMemoryStream: a byte stream held in memory, growing as it is written.
#pragma once

#include <ratewell/rtl/ztStream.h>

#include <cstdint>
#include <string_view>
#include <vector>

class TztMemoryStream : public TztStream {
public:
    TztMemoryStream() = default;

    [[nodiscard]] std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
    void SetSize(std::int64_t ASize) override;

    /// Empties the stream and sets the position to 0.
    void Clear();
    /// The stream's bytes; valid until the next write or resize.
    const std::uint8_t* Memory() const { return FData.data(); }
    std::uint8_t* Memory() { return FData.data(); }
    const std::vector<std::uint8_t>& Bytes() const { return FData; }
    /// The bytes as text, one character per byte.
    std::string_view AsText() const;

private:
    std::vector<std::uint8_t> FData;
    std::int64_t FPosition = 0;
};

#include <ratewell/zlib/ztZLibStreams.h>

#include <ratewell/zlib/ztInflate.h>
#include <ratewell/zlib/ztZLibBase.h>

#include <algorithm>

namespace {

constexpr std::int64_t FixedHeaderSize = 10;
constexpr std::int64_t TrailerSize = 8;
constexpr std::uint8_t FlagHeaderCrc = 2;
constexpr std::uint8_t FlagExtra = 4;
constexpr std::uint8_t FlagName = 8;
constexpr std::uint8_t FlagComment = 16;
constexpr int OutputSize = 16384;
// The inflater takes ranges of 32-bit size; a longer write is handed over in pieces.
constexpr std::int64_t MaxInputPiece = std::int64_t{1} << 30;

std::uint32_t LoadLittleEndian32(const std::uint8_t* AData) {
    return static_cast<std::uint32_t>(AData[0]) | static_cast<std::uint32_t>(AData[1]) << 8 |
           static_cast<std::uint32_t>(AData[2]) << 16 | static_cast<std::uint32_t>(AData[3]) << 24;
}

}  // namespace

TztGZipInflateStream::TztGZipInflateStream(TztStream& ADestination)
    : FInflater(std::make_unique<TztInflater>(true)),
      FDestination(ADestination),
      FOutput(OutputSize) {
    Reset();
}

TztGZipInflateStream::~TztGZipInflateStream() = default;

std::int64_t TztGZipInflateStream::Read(void*, std::int64_t) {
    return 0;
}

std::int64_t TztGZipInflateStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) {
        return 0;
    }
    FTotalWritten += ACount;
    Process(static_cast<const std::uint8_t*>(ABuffer), ACount);
    return ACount;
}

std::int64_t TztGZipInflateStream::Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) {
    std::int64_t target = 0;
    switch (AOrigin) {
        case soBeginning:
            target = AOffset;
            break;
        case soCurrent:
        case soEnd:
            target = AOffset + FTotalWritten;
            break;
    }
    if (target != FTotalWritten) {
        RaiseZLibError(zeInvalidStreamOperation);
    }
    return target;
}

void TztGZipInflateStream::Reset() {
    FFileCrc.Reset();
    FFileSize = 0;
    FRawData.Clear();
    FHeldCount = 0;
    FHeaderDone = false;
    FContentDone = false;
}

// Header, compressed data, trailer. After a verified trailer the bytes that follow are the
// next member's, so they start over with a fresh inflater.
void TztGZipInflateStream::Process(const std::uint8_t* AData, std::int64_t ACount) {
    std::vector<std::uint8_t> following;
    for (;;) {
        std::int64_t position = 0;
        if (!FHeaderDone) {
            AppendRawData(AData, ACount);
            std::int64_t headerLength = 0;
            if (!ParseHeader(headerLength)) {
                return;
            }
            position = ACount - (FRawData.Size() - headerLength);
            FRawData.Clear();
            FHeaderDone = true;
        }
        if (!FContentDone) {
            FContentDone = InflateFrom(AData, ACount, position);
        }
        if (!FContentDone || !CheckTrailer(AData, ACount, position)) {
            return;
        }
        std::vector<std::uint8_t> next(FRawData.Memory() + TrailerSize,
                                       FRawData.Memory() + FRawData.Size());
        Reset();
        FInflater = std::make_unique<TztInflater>(true);
        if (next.empty()) {
            return;
        }
        following.swap(next);
        AData = following.data();
        ACount = static_cast<std::int64_t>(following.size());
    }
}

// Only the flag byte is read: magic, method, time, XFL and OS are taken as they come, and the
// header CRC is skipped unverified.
bool TztGZipInflateStream::ParseHeader(std::int64_t& AHeaderLength) const {
    const std::uint8_t* data = FRawData.Memory();
    const auto size = static_cast<std::int64_t>(FRawData.Bytes().size());
    if (size < FixedHeaderSize) {
        return false;
    }
    const std::uint8_t flags = data[3];
    std::int64_t position = FixedHeaderSize;
    if ((flags & FlagExtra) != 0) {
        if (size < position + 2) {
            return false;
        }
        position += 2 + (data[position] | data[position + 1] << 8);
        if (size < position) {
            return false;
        }
    }
    for (const std::uint8_t flag : {FlagName, FlagComment}) {
        if ((flags & flag) != 0) {
            const std::uint8_t* end = std::find(data + position, data + size, 0);
            if (end == data + size) {
                return false;
            }
            position = end - data + 1;
        }
    }
    if ((flags & FlagHeaderCrc) != 0) {
        if (size < position + 2) {
            return false;
        }
        position += 2;
    }
    AHeaderLength = position;
    return true;
}

// A single compressed byte is held back until the next write, and held bytes are inflated on
// their own before the rest of a write.
bool TztGZipInflateStream::InflateFrom(const std::uint8_t* AData, std::int64_t ACount,
                                       std::int64_t& APosition) {
    if (APosition >= ACount) {
        return false;
    }
    const std::int64_t left = ACount - APosition;
    if (left == 1) {
        FHeldBytes[static_cast<std::size_t>(FHeldCount++)] = AData[APosition++];
        return FHeldCount == 1 ? false : InflateHeld();
    }
    if (left == 2 && FHeldCount > 0) {
        FHeldBytes[static_cast<std::size_t>(FHeldCount++)] = AData[APosition++];
        FHeldBytes[static_cast<std::size_t>(FHeldCount++)] = AData[APosition++];
        return InflateHeld();
    }
    if (left > 2 && FHeldCount > 0) {
        FHeldBytes[static_cast<std::size_t>(FHeldCount++)] = AData[APosition++];
        if (InflateHeld()) {
            // The data ended inside the held bytes: the rest of this write is trailer.
            return true;
        }
    }
    const bool finished = InflateRange(AData, APosition, ACount);
    APosition = ACount;
    return finished;
}

bool TztGZipInflateStream::InflateHeld() {
    const int count = FHeldCount;
    FHeldCount = 0;
    return InflateRange(FHeldBytes.data(), 0, count);
}

// Feeds AData[AStart .. AEnd) to the inflater and writes out what it produces. Once the
// compressed data ends, whatever input follows it (also bytes of an earlier write still
// waiting in the inflater's bit buffer) is the start of the trailer and goes to the raw data.
bool TztGZipInflateStream::InflateRange(const std::uint8_t* AData, std::int64_t AStart,
                                        std::int64_t AEnd) {
    std::int64_t start = AStart;
    while (start < AEnd) {
        const int piece = static_cast<int>(std::min(AEnd - start, MaxInputPiece));
        FInflater->FeedInput(AData + start, 0, piece);
        start += piece;
        while (FInflater->RemainingInput() > 0 && !FInflater->NeedsInput() &&
               !FInflater->IsFinished()) {
            const int produced = FInflater->Inflate(FOutput.data(), 0, OutputSize);
            if (produced > 0) {
                FDestination.WriteBuffer(FOutput.data(), produced);
                FFileCrc.Update(FOutput.data(), produced);
                FFileSize += static_cast<std::uint32_t>(produced);
            }
            if (FInflater->NeedsDictionary()) {
                RaiseZLibError(zeNeedDictionary);
            }
        }
        if (FInflater->IsFinished()) {
            std::vector<std::uint8_t> rest(static_cast<std::size_t>(FInflater->RemainingInput()));
            const int taken =
                FInflater->TakeRemainingInput(rest.data(), static_cast<int>(rest.size()));
            AppendRawData(rest.data(), taken);
            AppendRawData(AData + start, AEnd - start);
            return true;
        }
    }
    return false;
}

bool TztGZipInflateStream::CheckTrailer(const std::uint8_t* AData, std::int64_t ACount,
                                        std::int64_t APosition) {
    if (APosition < ACount) {
        AppendRawData(AData + APosition, ACount - APosition);
    }
    if (FRawData.Size() < TrailerSize) {
        return false;
    }
    const std::uint8_t* trailer = FRawData.Memory();
    if (LoadLittleEndian32(trailer) != FFileCrc.Value()) {
        RaiseZLibError(zeInvalidCrc);
    }
    if (LoadLittleEndian32(trailer + 4) != FFileSize) {
        RaiseZLibError(zeInvalidDataSize);
    }
    return true;
}

void TztGZipInflateStream::AppendRawData(const std::uint8_t* AData, std::int64_t ACount) {
    if (ACount > 0) {
        FRawData.Seek(0, soEnd);
        FRawData.WriteBuffer(AData, ACount);
    }
}

// Writes arbitrary bytes into the gzip inflate stream, once in one write and once split into
// writes at positions the input chooses. Checks that only EztZLibError escapes, that every write
// takes its whole count and the stream's size and position report the bytes written, and that
// the split does not matter: what each run wrote to its destination is the same data as far as
// both got, and both runs fail alike when both fail. Layout: a count c (low four bits of the
// first byte), c piece lengths used in turn (0 is an empty write), then the gzip data.
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/zlib/ztZLibBase.h>
#include <ratewell/zlib/ztZLibStreams.h>
#include "tests/fuzz/ztFuzzPieces.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Writing stops there: a small input can stand for far more output than is worth checking.
constexpr std::int64_t OutputCap = 1 << 20;

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

struct TOutputFull {};

// Collects what the stream writes, up to OutputCap bytes.
class TCappedStream : public TztStream {
public:
    [[nodiscard]] std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        Check(ACount > 0);
        const auto* bytes = static_cast<const std::uint8_t*>(ABuffer);
        FBytes.insert(FBytes.end(), bytes, bytes + ACount);
        if (static_cast<std::int64_t>(FBytes.size()) >= OutputCap) {
            throw TOutputFull{};
        }
        return ACount;
    }
    std::int64_t Seek(std::int64_t, TztSeekOrigin) override {
        return static_cast<std::int64_t>(FBytes.size());
    }
    const std::vector<std::uint8_t>& Bytes() const { return FBytes; }

private:
    std::vector<std::uint8_t> FBytes;
};

struct TRun {
    std::vector<std::uint8_t> Output;
    std::optional<int> ErrorCode;
    bool Full = false;
};

TRun WriteAll(const std::uint8_t* AData, std::size_t ASize,
              const std::vector<std::size_t>& APieces) {
    TCappedStream destination;
    TztGZipInflateStream stream(destination);
    TRun run;
    std::size_t offset = 0;
    std::size_t idle = 0;
    try {
        for (std::size_t turn = 0; offset < ASize; ++turn) {
            std::size_t length = APieces.empty() ? ASize : APieces[turn % APieces.size()];
            length = std::min(length, ASize - offset);
            if (length > 0) {
                idle = 0;
            } else if (++idle > APieces.size()) {
                length = ASize - offset;  // only empty pieces: write the rest at once
            }
            const auto count = static_cast<std::int64_t>(length);
            Check(stream.Write(AData + offset, count) == count);
            offset += length;
            Check(stream.Position() == static_cast<std::int64_t>(offset));
            Check(stream.Size() == static_cast<std::int64_t>(offset));
        }
    } catch (const EztZLibError& error) {
        run.ErrorCode = error.ErrorCode();
        Check(error.ErrorCode() <= zeOldInputNotProcessed && error.ErrorCode() >= zeNeedDictionary);
    } catch (const TOutputFull&) {
        run.Full = true;
    }
    run.Output = destination.Bytes();
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const TztFuzzPieces input = SplitFuzzInput(AData, ASize);
    const std::vector<std::size_t>& pieces = input.Sizes;
    const std::uint8_t* body = input.Body;
    const std::size_t bodySize = input.BodySize;

    const TRun whole = WriteAll(body, bodySize, {});
    const TRun split = WriteAll(body, bodySize, pieces);
    const std::size_t common = std::min(whole.Output.size(), split.Output.size());
    Check(std::equal(whole.Output.begin(),
                     whole.Output.begin() + static_cast<std::ptrdiff_t>(common),
                     split.Output.begin()));
    if (whole.ErrorCode && split.ErrorCode) {
        Check(*whole.ErrorCode == *split.ErrorCode);
    }
    return 0;
}

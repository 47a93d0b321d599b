// Feeds arbitrary bytes to the inflater, raw or zlib-wrapped, once whole and once in pieces the
// input chooses, pulling output in requests of changing sizes. Checks that only EztZLibError
// escapes, that TotalOut counts exactly the bytes handed out, that RemainingInput never claims
// more than was fed, that a finished inflater stays finished, and that the feeding does not
// matter: both runs end with the same error (or none), and what each handed out is the same
// data as far as both got. Layout: the first byte's bit 0 picks raw DEFLATE, bits 1-4 a count c;
// c piece lengths used in turn (0 is an empty piece), then the compressed data.
#include <ratewell/zlib/ztInflate.h>
#include <ratewell/zlib/ztZLibBase.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Decoding stops there: a small input can stand for far more output than is worth checking.
constexpr std::size_t OutputCap = 1 << 20;

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

struct TRun {
    std::vector<std::uint8_t> Output;
    std::optional<int> ErrorCode;
};

TRun Inflate(bool ANoHeader, const std::uint8_t* AData, std::size_t ASize,
             const std::vector<std::size_t>& APieces) {
    TztInflater inflater(ANoHeader);
    TRun run;
    std::vector<std::uint8_t> buffer(70000);
    std::size_t fed = 0;
    std::size_t turn = 0;
    std::size_t idle = 0;
    try {
        while (run.Output.size() < OutputCap) {
            if (inflater.NeedsInput() && fed < ASize) {
                std::size_t piece = APieces.empty() ? ASize : APieces[turn % APieces.size()];
                piece = std::min(piece, ASize - fed);
                if (piece == 0 && ++idle > APieces.size()) {
                    piece = ASize - fed;  // only empty pieces: feed the rest at once
                } else if (piece > 0) {
                    idle = 0;
                }
                inflater.FeedInput(AData, static_cast<int>(fed), static_cast<int>(piece));
                fed += piece;
                Check(inflater.TotalIn() == static_cast<std::int64_t>(fed));
            }
            const int request =
                APieces.empty() ? 65536 : static_cast<int>(APieces[turn % APieces.size()] * 97 + 1);
            ++turn;
            const int got = inflater.Inflate(buffer.data(), 0, request);
            Check(got >= 0 && got <= request);
            run.Output.insert(run.Output.end(), buffer.begin(), buffer.begin() + got);
            Check(inflater.TotalOut() == static_cast<std::int64_t>(run.Output.size()));
            Check(inflater.RemainingInput() >= 0);
            Check(inflater.RemainingInput() <= static_cast<int>(fed));
            if (inflater.IsFinished()) {
                Check(inflater.Inflate(buffer.data(), 0, request) == 0);
                Check(inflater.IsFinished());
                break;
            }
            if (got == 0 && (!inflater.NeedsInput() || fed == ASize)) {
                break;
            }
        }
    } catch (const EztZLibError& error) {
        // Bytes handed out by the failing call are counted in TotalOut.
        const auto pending = static_cast<std::size_t>(inflater.TotalOut()) - run.Output.size();
        Check(pending <= buffer.size());
        run.Output.insert(run.Output.end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(pending));
        run.ErrorCode = error.ErrorCode();
        Check(error.ErrorCode() <= zeOldInputNotProcessed && error.ErrorCode() >= zeNeedDictionary);
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const bool noHeader = ASize > 0 && (AData[0] & 1U) != 0;
    const std::size_t pieceCount = ASize > 0 ? ((AData[0] >> 1) & 15U) : 0;
    const std::size_t header = std::min(ASize, 1 + pieceCount);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i < header; ++i) {
        pieces.push_back(AData[i]);
    }
    const std::uint8_t* body = ASize > header ? AData + header : nullptr;
    const std::size_t bodySize = ASize - header;

    const TRun whole = Inflate(noHeader, body, bodySize, {});
    const TRun split = Inflate(noHeader, body, bodySize, pieces);
    const std::size_t common = std::min(whole.Output.size(), split.Output.size());
    Check(std::equal(whole.Output.begin(),
                     whole.Output.begin() + static_cast<std::ptrdiff_t>(common),
                     split.Output.begin()));
    const bool capped = whole.Output.size() >= OutputCap || split.Output.size() >= OutputCap;
    if (!capped) {
        Check(whole.ErrorCode == split.ErrorCode);
        if (!whole.ErrorCode) {
            Check(whole.Output == split.Output);
        }
    }
    return 0;
}

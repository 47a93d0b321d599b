// Writes arbitrary bytes into the chunked decoder, split into writes at positions the input
// chooses, and checks that every write takes its whole count, that no more bytes come out than
// went in, and that the split does not matter: the same bytes in one write give the same data
// and the same end. Layout: a count c (low four bits of the first byte), c piece lengths used
// in turn (0 is an empty write), then the body.
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/util/ztStreams.h>
#include "tests/fuzz/ztFuzzPieces.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const TztFuzzPieces input = SplitFuzzInput(AData, ASize);
    const std::vector<std::size_t>& pieces = input.Sizes;
    const std::uint8_t* body = input.Body;
    const std::size_t bodySize = input.BodySize;

    TztMemoryStream split;
    TztChunkedStream splitStream(split);
    std::size_t offset = 0;
    std::size_t emptyWrites = 0;
    for (std::size_t turn = 0; offset < bodySize; ++turn) {
        std::size_t length = pieces.empty() ? bodySize : pieces[turn % pieces.size()];
        length = std::min(length, bodySize - offset);
        if (length > 0) {
            emptyWrites = 0;
        } else if (++emptyWrites > pieces.size()) {
            length = bodySize - offset;  // only empty pieces: write the rest at once
        }
        const auto count = static_cast<std::int64_t>(length);
        Check(splitStream.Write(body + offset, count) == count);
        offset += length;
        Check(split.Size() <= static_cast<std::int64_t>(offset));
        Check(splitStream.Seek(0, soCurrent) == static_cast<std::int64_t>(offset));
    }

    TztMemoryStream whole;
    TztChunkedStream wholeStream(whole);
    if (bodySize > 0) {
        const auto count = static_cast<std::int64_t>(bodySize);
        Check(wholeStream.Write(body, count) == count);
    }
    Check(whole.Bytes() == split.Bytes());
    Check(wholeStream.Finished() == splitStream.Finished());
    std::uint8_t buffer[4];
    Check(splitStream.Read(buffer, sizeof buffer) == 0);
    return 0;
}

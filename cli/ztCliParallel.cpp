#include "cli/ztCliParallel.h"

#include "cli/ztCliKeys.h"
#include "cli/ztCliProgress.h"

#include <algorithm>
#include <utility>

namespace {

// A name takes at most this share of a transfer's line; the numbers get the rest.
constexpr int NameShare = 3;

std::string Clipped(std::string AText, int AWidth) {
    if (static_cast<int>(AText.size()) > AWidth) {
        AText.resize(static_cast<std::size_t>(std::max(AWidth, 0)));
    }
    return AText;
}

double RateOf(std::int64_t ABytes, double ASeconds) {
    return ASeconds > 0 ? static_cast<double>(ABytes) * 8 / ASeconds : 0;
}

}  // namespace

std::vector<std::string> CombinedProgressLines(int AFiles, std::int64_t ABytes, double ARate,
                                               const std::vector<TztTransferState>& ARunning,
                                               int AWidth, std::int64_t ACap, bool ABackground) {
    std::vector<std::string> lines = {Clipped(
        std::to_string(AFiles) + (AFiles == 1 ? " file done, " : " files done, ") +
            FormatBytes(ABytes) + ", " + FormatRate(ARate) + ", " +
            std::to_string(ARunning.size()) + " running" + FormatCap(ACap, ", ", ABackground),
        AWidth)};
    const int nameWidth = AWidth / NameShare;
    for (const TztTransferState& state : ARunning) {
        std::string name = Clipped(state.Name, nameWidth);
        name.append(static_cast<std::size_t>(nameWidth - static_cast<int>(name.size())), ' ');
        const double left = state.Total > 0 && state.Rate > 0
                                ? static_cast<double>(state.Total - state.Bytes) * 8 / state.Rate
                                : -1;
        lines.push_back(
            name + " " +
            FormatProgressLine(state.Bytes, state.Total, state.Rate, left, AWidth - nameWidth - 1));
    }
    return lines;
}

std::int64_t TztSharedCap::Poll(double AMeasured) {
    const std::lock_guard lock(FLock);
    if (FKeys != nullptr) {
        for (const char key : FKeys->ReadKeys()) {
            FCap = CapAfterKey(key, FCap, AMeasured);
        }
    }
    return FCap;
}

TztParallelDisplay::TztParallelDisplay(std::ostream& AOutput, TClock AClock, int AWidth, int ASlots,
                                       double ADrawInterval)
    : FOutput(AOutput),
      FClock(std::move(AClock)),
      FWidth(AWidth),
      FDrawInterval(ADrawInterval),
      FStarted(FClock()),
      FSlots(static_cast<std::size_t>(ASlots)) {}

void TztParallelDisplay::Write(const std::string& AText) {
    if (AText.empty()) {
        return;
    }
    const std::lock_guard lock(FLock);
    Erase();
    FOutput << AText;
    FOutput.flush();
    FLastDraw = -1;  // the block comes back at the next report
}

void TztParallelDisplay::Update(int ASlot, const std::string& AName, std::int64_t ABytes,
                                std::int64_t ATotal) {
    if (FWidth <= 0) {
        return;
    }
    const std::lock_guard lock(FLock);
    const double now = FClock();
    TSlot& slot = FSlots.at(static_cast<std::size_t>(ASlot));
    if (!slot.Running) {
        slot = {{AName, ABytes, ATotal, 0}, true, now};
    }
    slot.State.Bytes = ABytes;
    slot.State.Total = ATotal;
    slot.State.Rate = RateOf(ABytes, now - slot.Started);
    if (FLastDraw < 0 || now - FLastDraw >= FDrawInterval) {
        Draw(now);
    }
}

void TztParallelDisplay::Done(int ASlot, bool ASucceeded) {
    const std::lock_guard lock(FLock);
    TSlot& slot = FSlots.at(static_cast<std::size_t>(ASlot));
    if (ASucceeded) {
        ++FFiles;
        FDoneBytes += slot.State.Bytes;
    }
    slot = {};
}

void TztParallelDisplay::Finish() {
    const std::lock_guard lock(FLock);
    Erase();
    FOutput.flush();
}

void TztParallelDisplay::SetCap(std::int64_t ACap, bool ABackground) {
    const std::lock_guard lock(FLock);
    if (ACap != FCap || ABackground != FBackground) {
        FCap = ACap;
        FBackground = ABackground;
        FLastDraw = -1;  // shown at the next report
    }
}

double TztParallelDisplay::MeasuredRate(bool APerTransfer) {
    const std::lock_guard lock(FLock);
    const double now = FClock();
    std::int64_t bytes = FDoneBytes;
    double rates = 0;
    int running = 0;
    for (const TSlot& slot : FSlots) {
        if (slot.Running) {
            bytes += slot.State.Bytes;
            rates += slot.State.Rate;
            ++running;
        }
    }
    if (APerTransfer) {
        return running > 0 ? rates / running : 0;
    }
    return RateOf(bytes, now - FStarted);
}

// The block is drawn with the cursor left at the end of its last line, so that it can be
// found again: up by its lines but one, then cleared to the end of the screen.
void TztParallelDisplay::Erase() {
    if (FDrawnLines == 0) {
        return;
    }
    FOutput << '\r';
    if (FDrawnLines > 1) {
        FOutput << "\x1b[" << FDrawnLines - 1 << 'A';
    }
    FOutput << "\x1b[J";
    FDrawnLines = 0;
}

void TztParallelDisplay::Draw(double ANow) {
    std::vector<TztTransferState> running;
    std::int64_t bytes = FDoneBytes;
    for (const TSlot& slot : FSlots) {
        if (slot.Running) {
            running.push_back(slot.State);
            bytes += slot.State.Bytes;
        }
    }
    const std::vector<std::string> lines = CombinedProgressLines(
        FFiles, bytes, RateOf(bytes, ANow - FStarted), running, FWidth, FCap, FBackground);
    Erase();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FOutput << (i == 0 ? "" : "\n") << lines[i];
    }
    FOutput.flush();
    FDrawnLines = static_cast<int>(lines.size());
    FLastDraw = ANow;
}

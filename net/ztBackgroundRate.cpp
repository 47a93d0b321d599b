#include <ratewell/net/ztBackgroundRate.h>

#include <algorithm>
#include <cmath>

void TztBaseDelay::Note(std::chrono::microseconds ADelay, TTime ANow) {
    if (ADelay <= std::chrono::microseconds::zero()) {
        return;
    }
    std::erase_if(FBuckets,
                  [&](const TBucket& AEach) { return AEach.Start + BaseDelayWindow <= ANow; });
    if (FBuckets.empty() || FBuckets.back().Start + BaseDelayBucket <= ANow) {
        FBuckets.push_back({ANow, ADelay});
    } else {
        FBuckets.back().Least = std::min(FBuckets.back().Least, ADelay);
    }
}

std::chrono::microseconds TztBaseDelay::Base() const {
    if (FBuckets.empty()) {
        return std::chrono::microseconds::zero();
    }
    return std::min_element(FBuckets.begin(), FBuckets.end(),
                            [](const TBucket& A, const TBucket& B) { return A.Least < B.Least; })
        ->Least;
}

namespace {

// A gap between samples longer than this (the transfer stalled, or waited for the disk) counts
// as this long, so that one late sample cannot swing the rate from end to end.
constexpr std::chrono::milliseconds LongestStep{100};

double Clamped(double ARate, std::int64_t ACap) {
    const double ceiling = ACap > 0 ? static_cast<double>(ACap) : ARate;
    return std::max(std::min(ARate, ceiling), static_cast<double>(BackgroundMinRate));
}

}  // namespace

TztBackgroundRate::TztBackgroundRate(std::int64_t AStartRate)
    : FRate(static_cast<double>(std::max(AStartRate, BackgroundMinRate))) {}

void TztBackgroundRate::NoteQueuingDelay(std::chrono::microseconds AQueuing, std::int64_t ACap,
                                         TTime ANow) {
    const auto queuing = std::max(AQueuing, std::chrono::microseconds::zero());
    if (!FStarted) {
        FStarted = true;
        FIntervalStart = ANow;
        FLeastQueuing = queuing;
        FMovedBytes = 0;
        FRate = Clamped(FRate, ACap);
        return;
    }
    FLeastQueuing = std::min(FLeastQueuing, queuing);
    if (ANow - FIntervalStart < UpdateInterval) {
        return;
    }
    Update(ANow - FIntervalStart, ACap);
    FIntervalStart = ANow;
    FLeastQueuing = queuing;
    FMovedBytes = 0;
}

// Multiplicative in both directions, in proportion to how far the delay lies from the target:
// the change per second does not depend on the rate, so the controller takes a 10 Mbit/s path
// back as fast as a 1 Gbit/s one. Below the target it grows (only while the rate is used): fast
// far from the rate at which the delay last rose, slowly near it, as cubic does around its
// last window. Above the target it shrinks by BackOffGain per second for each target of excess,
// so that the queue it built drains within a few round trips; the rate at which a back-off
// begins is the one to approach slowly next time.
void TztBackgroundRate::Update(std::chrono::nanoseconds AElapsed, std::int64_t ACap) {
    const double elapsed = std::chrono::duration<double>(AElapsed).count();
    const double step =
        std::chrono::duration<double>(std::min<std::chrono::nanoseconds>(AElapsed, LongestStep))
            .count();
    const double target = std::chrono::duration<double>(BackgroundTarget).count();
    const double queuing = std::chrono::duration<double>(FLeastQueuing).count();
    if (queuing <= target) {
        FBackingOff = false;
        const double used = static_cast<double>(FMovedBytes) * 8.0 / elapsed;
        if (used >= UsedFraction * FRate) {
            const bool near = FCeiling > 0 && FRate >= FCeiling * (1 - ApproachBand) &&
                              FRate <= FCeiling * (1 + ApproachBand);
            const double gain = near ? ApproachGain : GrowthGain;
            FRate *= std::exp(gain * (target - queuing) / target * step);
        }
    } else {
        if (!FBackingOff) {
            FBackingOff = true;
            FCeiling = FRate;
        }
        const double excess = std::min((queuing - target) / target, MaxExcess);
        FRate *= std::exp(-BackOffGain * excess * step);
    }
    FRate = Clamped(FRate, ACap);
}

std::optional<std::chrono::microseconds> TztPathDelay::Queuing(
    const ztplatform::TztTcpPathInfo& AInfo, TTime ANow) {
    const std::uint64_t sent = AInfo.BytesAcked - (FSeen ? FAcked : 0);
    const std::uint64_t received = AInfo.BytesReceived - (FSeen ? FReceived : 0);
    FSeen = true;
    FAcked = AInfo.BytesAcked;
    FReceived = AInfo.BytesReceived;
    if (sent != received && (received > sent) != FReceiving) {
        FReceiving = received > sent;
        FBase.Reset();
    }
    const std::chrono::microseconds delay =
        FReceiving ? AInfo.ReceiveRoundTrip : AInfo.SendRoundTrip;
    if (delay <= std::chrono::microseconds::zero()) {
        return std::nullopt;
    }
    FBase.Note(delay, ANow);
    return delay - FBase.Base();
}

void TztPathDelay::Reset() {
    FBase.Reset();
    FReceiving = false;
    FSeen = false;
    FAcked = 0;
    FReceived = 0;
}

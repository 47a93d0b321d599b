/*
 * Turns byte counts sampled over time into rates: over a whole command, over its single seconds,
 * or over a sliding window in search of the moment a given rate is reached. The per-second figures
 * treat the count as a step at each sample, while the window search draws a straight line between
 * samples. Both find their place by binary search, so samples must be in time order.
 */
#include "bench/support/ztRateFigures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NotMeasured = std::numeric_limits<double>::quiet_NaN();
constexpr double SettleStep = 0.005;

// Bytes of the samples taken before ASeconds: a step, as the bytes were seen.
std::int64_t BytesBefore(const std::vector<TztRateSample>& ASamples, double ASeconds) {
    const auto after = std::lower_bound(
        ASamples.begin(), ASamples.end(), ASeconds,
        [](const TztRateSample& ASample, double AValue) { return ASample.Seconds < AValue; });
    // A sample exactly at ASeconds is left out: with 100 bytes at 0 s and 300 at 1 s, the count
    // before 1 s is 100.
    return after == ASamples.begin() ? 0 : std::prev(after)->Bytes;
}

double Share(double ABitsPerSec, double ACap) {
    return ACap > 0 ? ABitsPerSec / ACap : ABitsPerSec;
}

}  // namespace

TztRateFigures RateFigures(const std::vector<TztRateSample>& ASamples, double ACommandSeconds,
                           std::int64_t ABytes, double ACap) {
    TztRateFigures figures;
    figures.Seconds = ACommandSeconds;
    figures.Whole = ACommandSeconds > 0 ? Share(double(ABytes) * 8 / ACommandSeconds, ACap) : 0;
    figures.Data = figures.FirstSecond = figures.MaxSecond = figures.MinSecond = NotMeasured;
    if (ASamples.size() < 2) {
        return figures;
    }
    const double first = ASamples.front().Seconds;
    const double last = ASamples.back().Seconds;
    if (last >= first + 1) {
        figures.Data = Share(
            double(ASamples.back().Bytes - ASamples.front().Bytes) * 8 / (last - first), ACap);
    }
    // Nothing lies before the first sample, so FirstSecond includes that sample's bytes, which
    // Data subtracts.
    const auto secondRate = [&](double AStart) {
        return Share(double(BytesBefore(ASamples, AStart + 1) - BytesBefore(ASamples, AStart)) * 8,
                     ACap);
    };
    if (last >= first + 1) {
        figures.FirstSecond = secondRate(first);
    }
    // Only complete seconds count: samples from 0 to 3.5 s give starts 1 and 2, and the last half
    // second is dropped.
    for (double start = first + 1; start + 1 <= last; start += 1) {
        const double rate = secondRate(start);
        figures.MaxSecond =
            std::isnan(figures.MaxSecond) ? rate : std::max(figures.MaxSecond, rate);
        figures.MinSecond =
            std::isnan(figures.MinSecond) ? rate : std::min(figures.MinSecond, rate);
    }
    return figures;
}

double BytesAt(const std::vector<TztRateSample>& ASamples, double ASeconds) {
    const auto after = std::lower_bound(
        ASamples.begin(), ASamples.end(), ASeconds,
        [](const TztRateSample& ASample, double AValue) { return ASample.Seconds < AValue; });
    if (after == ASamples.end()) {
        return ASamples.empty() ? 0 : double(ASamples.back().Bytes);
    }
    // Before the first sample the count is 0; after the last it stays at the final value.
    if (after == ASamples.begin()) {
        return after->Seconds <= ASeconds ? double(after->Bytes) : 0;
    }
    const TztRateSample& before = *std::prev(after);
    const double span = after->Seconds - before.Seconds;
    const double part = span > 0 ? (ASeconds - before.Seconds) / span : 1;
    return double(before.Bytes) + part * double(after->Bytes - before.Bytes);
}

double SecondsUntilRate(const std::vector<TztRateSample>& ASamples, double AFrom, double AUntil,
                        double ARate, double AWindow, double ATolerance) {
    // The window must end by AUntil. If either bound is NaN the comparison fails at once and the
    // result is NaN.
    for (double start = AFrom; start + AWindow <= AUntil; start += SettleStep) {
        const double rate =
            (BytesAt(ASamples, start + AWindow) - BytesAt(ASamples, start)) * 8 / AWindow;
        // ARate must not be zero. At 4.3 against 4 Mbit/s the deviation is 0.075, within a
        // tolerance of 0.1.
        if (std::abs(rate / ARate - 1) <= ATolerance) {
            return start - AFrom;
        }
    }
    return NotMeasured;
}

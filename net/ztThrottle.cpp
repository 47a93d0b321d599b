/*
 * Turns a bandwidth cap into pauses and call sizes, and keeps the deadline they add up to. A
 * payment normally extends the previous deadline, so time spent between calls counts towards the
 * pause. Lag beyond the slack restarts the schedule and becomes credit.
 */
#include <ratewell/net/ztThrottle.h>

#include <algorithm>
#include <limits>

std::chrono::nanoseconds ThrottlePause(std::int64_t ABytes, std::int64_t ABitsPerSec) {
    if (ABitsPerSec <= 0 || ABytes <= 0) {
        return std::chrono::nanoseconds::zero();
    }
    // A socket call moves at most 2^31 bytes, and 2^31 × 8 × 10^9 fits 64 unsigned bits.
    const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(ABytes),
                                                        std::numeric_limits<std::int32_t>::max());
    const std::uint64_t ns = bytes * 8'000'000'000ULL / static_cast<std::uint64_t>(ABitsPerSec);
    // At 1 bit/s the largest count gives about 1.7 × 10^19 ns, too much for the signed result,
    // hence the limit before the cast.
    constexpr auto Longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, Longest)));
}

std::chrono::nanoseconds ThrottleSlack(std::int32_t ABatchSize, std::int64_t ABitsPerSec) {
    return std::max(ThrottlePause(ABatchSize, ABitsPerSec), MinThrottleSlack);
}

std::int32_t ThrottledBatchSize(std::int32_t ABatchSize, std::int64_t ABitsPerSec) {
    if (ABitsPerSec <= 0 || ABatchSize <= 1) {
        return ABatchSize;
    }
    constexpr std::int64_t CallsPerSecond = std::chrono::seconds(1) / MaxThrottledCall;
    // At 1,000,000 bit/s, 125,000 bytes a second over 500 calls make 250 bytes each; the floor of
    // 1 keeps a tiny cap from yielding 0.
    const std::int64_t bytes = std::max<std::int64_t>(1, ABitsPerSec / 8 / CallsPerSecond);
    return static_cast<std::int32_t>(std::min<std::int64_t>(ABatchSize, bytes));
}

void TztThrottleSchedule::Pay(std::int64_t ABytes, std::int64_t ABitsPerSec,
                              std::chrono::nanoseconds ASlack, TTime ANow) {
    if (ABitsPerSec <= 0) {
        Reset();
        return;
    }
    if (ABytes <= 0) {
        return;
    }
    const bool keepsUp = FScheduled && FDeadline + ASlack >= ANow;
    if (FScheduled && !keepsUp) {
        FCredit = std::min(FCredit + (ANow - FDeadline), MaxThrottleCredit);
    }
    const std::chrono::nanoseconds pause = ThrottlePause(ABytes, ABitsPerSec);
    // A pause of 333 µs repays at most 1 µs, so credit shortens a pause but never cancels it.
    const std::chrono::nanoseconds repaid = std::min(FCredit, pause / ThrottleRepayShare);
    FCredit -= repaid;
    FDeadline = (keepsUp ? FDeadline : ANow) + pause - repaid;
    FScheduled = true;
}

void TztThrottleSchedule::Begin(TTime ANow) {
    // A deadline already set stays, so a pause still owed is not lost.
    if (!FScheduled) {
        FDeadline = ANow;
        FScheduled = true;
    }
}

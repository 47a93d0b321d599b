// ztThrottle: the arithmetic of the bandwidth cap. A connection pays for the bytes each socket
// call moved by moving its deadline on; the next socket call waits for that deadline. Pure
// arithmetic on times handed in, so that the rules can be checked without a clock.
#pragma once

#include <chrono>
#include <cstdint>

using TztThrottleClock = std::chrono::steady_clock;

/// The time ABytes take at ABitsPerSec: ABytes × 8 / ABitsPerSec seconds, to the nanosecond;
/// zero when the rate or the count is 0 or below. Counts above 2^31 (more than one socket call
/// moves) are taken as 2^31.
std::chrono::nanoseconds ThrottlePause(std::int64_t ABytes, std::int64_t ABitsPerSec);

/// How far a connection may fall behind its schedule and still catch up: the time of one batch
/// of ABatchSize bytes at ABitsPerSec, and never less than MinThrottleSlack.
std::chrono::nanoseconds ThrottleSlack(std::int32_t ABatchSize, std::int64_t ABitsPerSec);

/// The least slack: a wake-up a little late, or a write to a slow disk, is made up for rather
/// than lost, and what a connection may catch up on stays under 1 % of any second.
inline constexpr std::chrono::nanoseconds MinThrottleSlack = std::chrono::milliseconds(5);

/// The most lag a connection keeps as credit: time it spent behind its schedule, beyond the
/// slack, that it may still catch up on (the connect before a download's first byte, a TCP
/// ramp that delivered less than the cap).
inline constexpr std::chrono::nanoseconds MaxThrottleCredit = std::chrono::milliseconds(100);

/// Credit is repaid as 1/ThrottleRepayShare of each pause: a connection with credit runs at
/// most 0.3 % above its cap, so that with a call's 0.2 % and the slack's 0.5 % no second
/// carries more than 1 % above the cap. A stall is never followed by a burst.
inline constexpr std::int64_t ThrottleRepayShare = 333;

/// The longest a socket call under a cap moves: the bytes of this time at the cap. A call's
/// bytes reach the caller before the pause they cost, so a second that begins with a call can
/// hold one call more than the cap allows; a call of 2 ms keeps that to 0.2 % of the cap,
/// where a batch of 8 KiB at 1 Mbit/s was 6.6 %.
inline constexpr std::chrono::nanoseconds MaxThrottledCall = std::chrono::milliseconds(2);

/// The bytes a socket call asks for under a cap of ABitsPerSec: ABatchSize, lowered to what
/// MaxThrottledCall moves at the cap, and at least 1; ABatchSize itself without a cap.
std::int32_t ThrottledBatchSize(std::int32_t ABatchSize, std::int64_t ABitsPerSec);

/// The shortest pause worth a wait: a shorter one is owed on to the next socket call, whose
/// deadline comes later by the same time, so nothing of the cap is lost and no system call is
/// spent on a pause shorter than waking up from it takes.
inline constexpr std::chrono::nanoseconds MinThrottleWait = std::chrono::microseconds(100);

/// The deadline schedule of one connection.
class TztThrottleSchedule {
public:
    using TTime = TztThrottleClock::time_point;

    /// ABytes moved at ANow under a cap of ABitsPerSec: the deadline advances by their time
    /// from the previous deadline, so that time spent outside the pauses is not added to them.
    /// A connection more than ASlack behind its deadline (it was idle, or stalled) starts
    /// afresh from ANow, keeping the time it fell behind as credit (at most MaxThrottleCredit),
    /// which shortens each later pause by its ThrottleRepayShare until it is spent. Nothing
    /// moved changes nothing; no cap forgets the schedule.
    void Pay(std::int64_t ABytes, std::int64_t ABitsPerSec, std::chrono::nanoseconds ASlack,
             TTime ANow);
    /// Starts the schedule at ANow when it has none, before anything moved: the time until the
    /// first bytes (a download's request to the server) counts as falling behind.
    void Begin(TTime ANow);
    /// A deadline is set: the connection has paid since it was last reset.
    bool Scheduled() const { return FScheduled; }
    /// When the next socket call may start; meaningful only while Scheduled.
    TTime Deadline() const { return FDeadline; }
    /// The credit not yet repaid.
    std::chrono::nanoseconds Credit() const { return FCredit; }
    /// Forgets the schedule and its credit (a new socket, an abort, a cap lifted).
    void Reset() {
        FScheduled = false;
        FCredit = {};
    }

private:
    TTime FDeadline{};
    std::chrono::nanoseconds FCredit{};
    bool FScheduled = false;
};

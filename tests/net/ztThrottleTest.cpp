#include <ratewell/net/ztThrottle.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using TTime = TztThrottleSchedule::TTime;

const TTime Start = TTime{} + 1000s;

TEST(ztThrottle, PauseIsExactToTheNanosecond) {
    struct Row {
        std::int64_t Bytes;
        std::int64_t BitsPerSec;
        std::int64_t Nanoseconds;
    };
    const Row rows[] = {
        {8192, 3000000, 21845333},  // the window's default: 21.85 ms, not 21
        {8192, 64000, 1024000000},
        {1024, 8000, 1024000000},
        {2, 64000, 250000},             // a whole-millisecond pause would be 0
        {8192, 100000000, 655360},      // 100 Mbit/s still has a pause
        {268436, 1000, 2147488000000},  // past the 32-bit bytes × 8000 of whole milliseconds
        {262144, 10000000000, 209715},  // 10 Gbit/s: a rate past 32 bits
        {2147483647, 1, std::numeric_limits<std::int64_t>::max()},  // saturates
        {8192, 0, 0},
        {8192, -5, 0},
        {0, 3000000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.Bytes) + " bytes at " + std::to_string(row.BitsPerSec));
        EXPECT_EQ(ThrottlePause(row.Bytes, row.BitsPerSec).count(), row.Nanoseconds);
    }
}

TEST(ztThrottle, SlackIsOneBatchAndNeverBelowTheFloor) {
    EXPECT_EQ(ThrottleSlack(8192, 64000), 1024ms);
    EXPECT_EQ(ThrottleSlack(8192, 1000000000), MinThrottleSlack);
}

// Each row pays for Bytes at Rate when the clock reads Start + At; Deadline is the schedule's
// deadline afterwards, relative to Start (none: not scheduled).
TEST(ztThrottle, ScheduleRules) {
    struct TPayment {
        std::chrono::nanoseconds At;
        std::int64_t Bytes;
        std::int64_t Rate;
    };
    struct Row {
        const char* Name;
        std::vector<TPayment> Payments;
        std::optional<std::chrono::nanoseconds> Deadline;
    };
    constexpr std::chrono::nanoseconds Slack = 10ms;
    const Row rows[] = {
        {"pays for what moved", {{0ms, 1000, 8000}}, 1s},
        {"nothing moved pays nothing", {{0ms, 0, 8000}}, std::nullopt},
        {"nothing moved keeps the deadline", {{0ms, 1000, 8000}, {1s, 0, 8000}}, 1s},
        // The second call came 3 ms after the first deadline: its time is not added.
        {"deadline advances from the deadline", {{0ms, 1000, 8000}, {1003ms, 500, 8000}}, 1500ms},
        // Called before its deadline (an abort cut the wait short): still counted in order.
        {"early call queues behind", {{0ms, 1000, 8000}, {10ms, 1000, 8000}}, 2s},
        // 50 ms behind with 10 ms of slack: the schedule starts afresh, and the 50 ms become
        // credit, repaid as a share of each later pause; never as a burst.
        {"restart after idle",
         {{0ms, 1000, 8000}, {1050ms, 1000, 8000}},
         2050ms - ThrottlePause(1000, 8000) / ThrottleRepayShare},
        {"within the slack it catches up", {{0ms, 1000, 8000}, {1010ms, 1000, 8000}}, 2s},
        {"a new rate applies to the next bytes", {{0ms, 1000, 8000}, {1s, 1000, 16000}}, 1500ms},
        {"no cap forgets the schedule", {{0ms, 1000, 8000}, {1s, 1000, 0}}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztThrottleSchedule schedule;
        for (const TPayment& payment : row.Payments) {
            schedule.Pay(payment.Bytes, payment.Rate, Slack, Start + payment.At);
        }
        ASSERT_EQ(schedule.Scheduled(), row.Deadline.has_value());
        if (row.Deadline) {
            EXPECT_EQ(schedule.Deadline() - Start, *row.Deadline);
        }
    }
}

// A schedule begun before anything moved counts the wait for the first bytes as falling
// behind: a download's request, the server's answer and the first data are credit, repaid at
// 0.3 % of the cap and never more than MaxThrottleCredit in all.
TEST(ztThrottle, TheWaitBeforeTheFirstBytesIsRepaidAtMostAShareAboveTheCap) {
    constexpr std::int64_t Rate = 1000000;
    constexpr std::int32_t Call = 250;  // 2 ms at 1 Mbit/s
    const auto slack = ThrottleSlack(Call, Rate);
    for (const std::chrono::milliseconds wait : {40ms, 10000ms}) {
        SCOPED_TRACE(wait.count());
        TztThrottleSchedule schedule;
        schedule.Begin(Start);
        schedule.Begin(Start + 5ms);  // begun once: a second Begin changes nothing
        const TTime first = Start + wait;
        TTime now = first;
        std::vector<TTime> calls;
        while (now < first + 60s) {
            calls.push_back(now);
            schedule.Pay(Call, Rate, slack, now);
            now = schedule.Deadline();
        }
        const auto credit = std::min<std::chrono::nanoseconds>(wait, MaxThrottleCredit);
        EXPECT_EQ(schedule.Credit(), 0ns);
        // Without credit the calls would end one pause after the last call's start.
        const auto unpaid = ThrottlePause(Call * static_cast<std::int64_t>(calls.size()), Rate);
        EXPECT_NEAR(static_cast<double>((unpaid - (now - first)).count()),
                    static_cast<double>(credit.count()), 1e6);
        // No second from any call on carries more than 1 % above the cap.
        std::size_t end = 0;
        for (std::size_t begin = 0; begin < calls.size(); ++begin) {
            while (end < calls.size() && calls[end] < calls[begin] + 1s) {
                ++end;
            }
            ASSERT_LE(static_cast<double>((end - begin) * Call) * 8, Rate * 1.01) << begin;
        }
    }
}

TEST(ztThrottle, ACallUnderACapMovesAtMostTwoMilliseconds) {
    const struct {
        std::int32_t Batch;
        std::int64_t Rate;
        std::int32_t Expected;
    } rows[] = {
        {8192, 0, 8192},           // no cap: the batch
        {8192, 1000000, 250},      // 2 ms at 1 Mbit/s
        {8192, 8000, 2},           // 2 ms at 8 kbit/s
        {8192, 100, 1},            // never below a byte
        {8192, 1000000000, 8192},  // the batch takes less than 2 ms
        {100, 1000000, 100},       // a smaller batch stays
        {1, 1000000, 1},          {1 << 30, 1LL << 40, 274877906},  // 2 ms at 2^40 bit/s
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.Batch) + " at " + std::to_string(row.Rate));
        EXPECT_EQ(ThrottledBatchSize(row.Batch, row.Rate), row.Expected);
    }
}

// Each call's bytes reach the caller before its pause: a second that begins with a call holds
// one call more than the cap allows, and the calls are sized so that this stays within 1 % at
// the default batch of 8 KiB (a whole batch was 1.049 times the cap at 1 Mbit/s).
TEST(ztThrottle, NoSecondCarriesMoreThanOnePercentAboveTheCap) {
    constexpr std::int32_t DefaultBatch = 8192;
    for (const std::int64_t rate : {64000LL, 1000000LL, 3000000LL, 10000000LL, 100000000LL}) {
        SCOPED_TRACE(rate);
        const std::int32_t call = ThrottledBatchSize(DefaultBatch, rate);
        TztThrottleSchedule schedule;
        TTime now = Start;
        std::int64_t firstSecond = 0;
        while (now < Start + 1s) {
            firstSecond += call;
            schedule.Pay(call, rate, ThrottleSlack(call, rate), now);
            now = schedule.Deadline();  // the next call starts when the pause is over
        }
        EXPECT_LE(static_cast<double>(firstSecond) * 8, static_cast<double>(rate) * 1.01);
    }
}

// At a rate where every pause is shorter than the wake-up delay, the schedule still averages
// the cap: each late start is made up for by the next deadline, which is already due.
TEST(ztThrottle, LateWakeUpsDoNotLowerTheRate) {
    TztThrottleSchedule schedule;
    TTime now = Start;
    constexpr std::int64_t Batch = 8192;
    constexpr std::int64_t Rate = 1000000000;
    for (int call = 0; call < 10000; ++call) {
        schedule.Pay(Batch, Rate, ThrottleSlack(Batch, Rate), now);
        // The caller waits for the deadline and wakes 40 µs late, or runs on when it is due.
        now = std::max(now + 10us, schedule.Deadline() + 40us);
    }
    const auto expected = ThrottlePause(Batch * 10000, Rate);
    EXPECT_LT(now - Start, expected + 1ms);
}

}  // namespace

#include <ratewell/net/ztBackgroundRate.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

using TTime = TztBackgroundRate::TTime;

const TTime Start = TTime{} + 1000s;

// A stretch of a transfer: for Duration, every UpdateInterval the connection sees Queuing and
// has moved Used × the rate's bytes of that interval; Cap is the fixed cap.
struct TStretch {
    std::chrono::milliseconds Duration;
    std::chrono::microseconds Queuing;
    double Used;
    std::int64_t Cap;
};

// Runs the stretches from Start on a controller started at AStartRate; the rate at the end.
std::int64_t RunStretches(const std::vector<TStretch>& AStretches, std::int64_t AStartRate) {
    TztBackgroundRate controller(AStartRate);
    TTime now = Start;
    controller.NoteQueuingDelay(AStretches.front().Queuing, 0, now);
    for (const TStretch& stretch : AStretches) {
        const TTime end = now + stretch.Duration;
        while (now < end) {
            const double seconds =
                std::chrono::duration<double>(TztBackgroundRate::UpdateInterval).count();
            controller.NoteMoved(std::llround(
                stretch.Used * static_cast<double>(controller.Rate()) * seconds / 8.0));
            now += TztBackgroundRate::UpdateInterval;
            controller.NoteQueuingDelay(stretch.Queuing, stretch.Cap, now);
        }
    }
    return controller.Rate();
}

TEST(ztBackgroundRate, RateRules) {
    struct Row {
        const char* Name;
        std::vector<TStretch> Stretches;
        std::int64_t StartRate;
        std::int64_t Expected;
    };
    constexpr std::chrono::microseconds Target = BackgroundTarget;
    // e⁴ of growth in a second at no queue, e^-0.75 in half a second at twice the target.
    const Row rows[] = {
        {"grows on steady low delay", {{1000ms, 0us, 1.0, 0}}, 1'000'000, 54'598'150},
        {"grows at half the pace halfway to the target",
         {{1000ms, Target / 2, 1.0, 0}},
         1'000'000,
         7'389'056},
        {"holds at the target", {{1000ms, Target, 1.0, 0}}, 1'000'000, 1'000'000},
        {"backs off on rising delay", {{500ms, Target * 2, 1.0, 0}}, 1'000'000, 472'366},
        {"backs off harder the higher the delay",
         {{100ms, Target * 3, 1.0, 0}},
         1'000'000,
         740'818},
        {"a full queue counts as four targets", {{100ms, Target * 40, 1.0, 0}}, 1'000'000, 548'811},
        // The delay rose at 1 Mbit/s: near that rate it grows by a sixth of the pace.
        {"creeps up on the rate that filled the queue",
         {{20ms, Target * 2, 1.0, 0}, {300ms, 0us, 1.0, 0}},
         1'000'000,
         1'127'496},
        {"grows back fast below it",
         {{500ms, Target * 2, 1.0, 0}, {500ms, 0us, 1.0, 0}},
         1'000'000,
         1'061'836},
        {"does not grow while unused", {{1000ms, 0us, 0.4, 0}}, 1'000'000, 1'000'000},
        {"grows while half used", {{1000ms, 0us, 0.6, 0}}, 1'000'000, 54'598'150},
        {"respects a fixed cap", {{2000ms, 0us, 1.0, 2'000'000}}, 1'000'000, 2'000'000},
        {"starts no higher than the cap", {{20ms, Target, 1.0, 300'000}}, 1'000'000, 300'000},
        {"backs off below a cap", {{500ms, Target * 2, 1.0, 2'000'000}}, 2'000'000, 944'733},
        {"never below the floor", {{5000ms, Target * 40, 1.0, 0}}, 1'000'000, BackgroundMinRate},
        {"takes a freed path back",
         {{5000ms, Target * 40, 1.0, 0}, {2000ms, 0us, 1.0, 0}},
         1'000'000,
         33'152'820},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::int64_t rate = RunStretches(row.Stretches, row.StartRate);
        EXPECT_NEAR(static_cast<double>(rate), static_cast<double>(row.Expected),
                    static_cast<double>(row.Expected) * 0.001);
    }
}

// One late sample among steady ones does not move the rate: each interval counts its least.
TEST(ztBackgroundRate, AnIntervalCountsItsLeastDelay) {
    TztBackgroundRate controller(1'000'000);
    controller.NoteQueuingDelay(0us, 0, Start);
    controller.NoteQueuingDelay(BackgroundTarget * 40, 0, Start + 10ms);
    controller.NoteQueuingDelay(BackgroundTarget, 0, Start + 20ms);
    EXPECT_EQ(controller.Rate(), 1'000'000);
    // The sample that ends an interval opens the next one: 40 ms still counts the target.
    controller.NoteQueuingDelay(BackgroundTarget * 40, 0, Start + 30ms);
    controller.NoteQueuingDelay(BackgroundTarget * 40, 0, Start + 40ms);
    EXPECT_EQ(controller.Rate(), 1'000'000);
    controller.NoteQueuingDelay(BackgroundTarget * 40, 0, Start + 60ms);
    EXPECT_LT(controller.Rate(), 1'000'000);
}

TEST(ztBaseDelay, LowestDelayWithinTheWindow) {
    struct TSample {
        std::chrono::seconds At;
        std::chrono::milliseconds Delay;
    };
    struct Row {
        const char* Name;
        std::vector<TSample> Samples;
        std::chrono::milliseconds Base;
    };
    const Row rows[] = {
        {"none yet", {}, 0ms},
        {"no estimate is no sample", {{0s, 0ms}}, 0ms},
        {"one sample", {{0s, 40ms}}, 40ms},
        {"the lowest holds", {{0s, 40ms}, {5s, 300ms}, {30s, 90ms}}, 40ms},
        {"a lower one replaces it", {{0s, 40ms}, {5s, 30ms}}, 30ms},
        // The 40 ms bucket started at 0 s and leaves the window at 60 s.
        {"an old minimum ages out", {{0s, 40ms}, {15s, 90ms}, {60s, 95ms}}, 90ms},
        {"a longer path is learned within the window",
         {{0s, 40ms}, {59s, 80ms}, {125s, 85ms}},
         85ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztBaseDelay base;
        for (const TSample& sample : row.Samples) {
            base.Note(sample.Delay, Start + sample.At);
        }
        EXPECT_EQ(base.Base(), row.Base);
    }
}

// Each row hands the figures in order, a millisecond apart; the last one's reading.
TEST(ztPathDelay, FollowsTheWayTheDataGoes) {
    using ztplatform::TztTcpPathInfo;
    struct Row {
        const char* Name;
        std::vector<TztTcpPathInfo> Figures;
        bool Receiving;
        std::optional<std::chrono::microseconds> Queuing;
    };
    const Row rows[] = {
        {"a sender reads its own round trip",
         {{40ms, 0us, 1000, 0, 0}, {55ms, 0us, 9000, 0, 0}},
         false,
         15ms},
        {"a receiver reads the kernel's receive estimate",
         {{1ms, 42ms, 0, 1000, 0}, {1ms, 50ms, 0, 9000, 0}},
         true,
         8ms},
        {"no estimate yet", {{1ms, 0us, 0, 1000, 0}, {1ms, 0us, 0, 9000, 0}}, true, std::nullopt},
        {"nothing moved keeps the way",
         {{1ms, 42ms, 0, 1000, 0}, {1ms, 50ms, 0, 1000, 0}},
         true,
         8ms},
        // The base of the receive way does not hold for the send way.
        {"a new way starts a new base",
         {{1ms, 42ms, 0, 1000, 0}, {60ms, 42ms, 5000, 1000, 0}, {70ms, 42ms, 9000, 1000, 0}},
         false,
         10ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztPathDelay path;
        std::optional<std::chrono::microseconds> queuing;
        TTime now = Start;
        for (const TztTcpPathInfo& figures : row.Figures) {
            queuing = path.Queuing(figures, now);
            now += 1ms;
        }
        EXPECT_EQ(path.Receiving(), row.Receiving);
        EXPECT_EQ(queuing, row.Queuing);
    }
}

}  // namespace

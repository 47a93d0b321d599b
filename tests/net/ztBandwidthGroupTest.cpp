#include <ratewell/net/ztBandwidthGroup.h>

#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

using TTime = TztBandwidthGroup::TTime;

const TTime Start = TTime{} + 1000s;

TEST(ztBandwidthGroup, FairShareSplitsAmongMembersAndHonoursTheirOwnCaps) {
    struct Row {
        const char* Name;
        std::int64_t Total;
        std::vector<std::int64_t> Caps;
        std::vector<std::int64_t> Shares;
    };
    const Row rows[] = {
        {"one member takes all", 9000, {0}, {9000}},
        {"two split evenly", 9000, {0, 0}, {4500, 4500}},
        {"three split evenly", 9000, {0, 0, 0}, {3000, 3000, 3000}},
        {"own cap below its share leaves the rest", 9000, {1000, 0, 0}, {1000, 4000, 4000}},
        {"own caps below every share", 9000, {1000, 2000}, {1000, 2000}},
        {"own cap above its share", 9000, {8000, 0}, {4500, 4500}},
        {"served from the smallest cap up", 9000, {0, 2000, 2500}, {4500, 2000, 2500}},
        {"no group cap", 0, {0, 0}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        for (std::size_t i = 0; i < row.Caps.size(); ++i) {
            EXPECT_EQ(FairShare(row.Total, row.Caps, i), row.Shares[i]) << "member " << i;
        }
    }
}

// Members are the schedules of connections; the group sees them only through these calls.
TEST(ztBandwidthGroup, SharesAmongTheMembersMovingData) {
    TztBandwidthGroup group(9000);
    TztThrottleSchedule a;
    TztThrottleSchedule b;
    TztThrottleSchedule c;
    for (const TztThrottleSchedule* each : {&a, &b, &c}) {
        group.Join(*each);
    }
    EXPECT_EQ(group.MemberCount(), 3U);
    // Only a has moved data: it has the whole rate.
    EXPECT_EQ(group.RateFor(a, 0, Start), 9000);
    // b moves too, busy until 1 s from now: the two split.
    EXPECT_EQ(group.RateFor(b, 0, Start), 4500);
    group.NoteBusyUntil(b, Start + 1s);
    EXPECT_EQ(group.RateFor(a, 0, Start + 500ms), 4500);
    // A member's own cap holds, and its unused share goes to the other.
    EXPECT_EQ(group.RateFor(c, 1000, Start + 500ms), 1000);
    EXPECT_EQ(group.RateFor(a, 0, Start + 500ms), 4000);
    // b's pauses ended and it has been idle past the window; c's too: a is alone again.
    const TTime later = Start + 1s + TztBandwidthGroup::ActivityWindow + 1ms;
    EXPECT_EQ(group.RateFor(a, 0, later), 9000);
    // A lower group rate applies to the next call; a member that left no longer counts.
    group.SetBitsPerSec(3000);
    EXPECT_EQ(group.RateFor(b, 0, later), 1500);
    group.Leave(b);
    EXPECT_EQ(group.RateFor(a, 0, later), 3000);
    EXPECT_EQ(group.MemberCount(), 2U);
}

// Every member's bytes are paid on one common schedule at the group's rate: a member past its
// share goes on as soon as that schedule has room (the share of a member between two files is
// used at once), one within its share waits only for the members together to come within
// CommonAllowance of the rate.
TEST(ztBandwidthGroup, TheCommonScheduleLetsMembersUseWhatTheOthersLeave) {
    TztBandwidthGroup group(8000);  // 1000 bytes a second
    const auto allowance =
        std::chrono::duration_cast<TTime::duration>(TztBandwidthGroup::CommonAllowance);
    // Nothing paid yet: a member's own share decides.
    EXPECT_EQ(group.NextCall(Start + 3s), Start + 3s);
    group.PayCommon(1000, Start);
    // A share paid until 3 s from now: the group's rate is free after 1 s.
    EXPECT_EQ(group.NextCall(Start + 3s), Start + 1s);
    // A share paid until 100 ms from now: not before the group is within the allowance.
    EXPECT_EQ(group.NextCall(Start + 100ms), Start + 1s - allowance);
    EXPECT_EQ(group.NextCall(Start + 1s - allowance / 2), Start + 1s - allowance / 2);
    // A member that comes a little late (a wake-up) keeps the schedule; the group's unused
    // time beyond that is not made up.
    group.PayCommon(500, Start + 1s + 1ms);
    EXPECT_EQ(group.NextCall(Start + 9s), Start + 1500ms);
    group.PayCommon(500, Start + 2s);
    EXPECT_EQ(group.NextCall(Start + 9s), Start + 2500ms);
    // Without a group cap the common schedule does not apply.
    group.SetBitsPerSec(0);
    EXPECT_EQ(group.NextCall(Start + 9s), Start + 9s);
}

TEST(ztBandwidthGroup, WithoutAGroupCapAMemberKeepsItsOwn) {
    TztBandwidthGroup group;
    TztThrottleSchedule a;
    group.Join(a);
    EXPECT_EQ(group.RateFor(a, 64000, Start), 64000);
    EXPECT_EQ(group.RateFor(a, 0, Start), 0);
}

// In background mode the group's rate is the controller's, fed by every member, and is split
// among the members moving data as a fixed rate is.
TEST(ztBandwidthGroup, MembersSplitTheBackgroundRateFairly) {
    TztBandwidthGroup group;
    TztThrottleSchedule a;
    TztThrottleSchedule b;
    group.Join(a);
    group.Join(b);
    EXPECT_FALSE(group.Background());
    EXPECT_EQ(group.RateFor(a, 0, Start), 0);
    group.SetBackground(true);
    EXPECT_EQ(group.CurrentBitsPerSec(), BackgroundStartRate);
    EXPECT_EQ(group.RateFor(a, 0, Start), BackgroundStartRate);
    EXPECT_EQ(group.RateFor(b, 0, Start), BackgroundStartRate / 2);
    EXPECT_EQ(group.RateFor(b, 100'000, Start), 100'000);
    EXPECT_EQ(group.RateFor(a, 0, Start), BackgroundStartRate - 100'000);
    // A second of no queuing delay, the members using the whole rate between them.
    TTime now = Start;
    group.NoteQueuingDelay(0us, now);
    for (int i = 0; i < 50; ++i) {
        group.NoteMoved(group.CurrentBitsPerSec() / 8 / 100);
        group.NoteMoved(group.CurrentBitsPerSec() / 8 / 100);
        now += TztBackgroundRate::UpdateInterval;
        group.NoteQueuingDelay(0us, now);
    }
    const double grown =
        static_cast<double>(BackgroundStartRate) * std::exp(TztBackgroundRate::GrowthGain);
    EXPECT_NEAR(static_cast<double>(group.CurrentBitsPerSec()), grown, grown * 0.001);
    EXPECT_EQ(group.RateFor(b, 0, now), group.CurrentBitsPerSec());  // a idle for a second
    EXPECT_EQ(group.RateFor(a, 0, now), group.CurrentBitsPerSec() / 2);
    // A fixed cap below it binds; without background mode the cap alone is left.
    group.SetBitsPerSec(3'000'000);
    EXPECT_EQ(group.CurrentBitsPerSec(), 3'000'000);
    EXPECT_EQ(group.RateFor(b, 0, now), 1'500'000);
    group.SetBackground(false);
    EXPECT_EQ(group.CurrentBitsPerSec(), 3'000'000);
    group.SetBitsPerSec(0);
    EXPECT_EQ(group.RateFor(a, 0, now), 0);
}

}  // namespace

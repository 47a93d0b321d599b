// ztBandwidthGroup: one cap shared by any number of connections, of one component or of
// several. The group's rate is split fairly among the members that are moving data at the
// moment; a member's own BitsPerSec still caps it, and what it leaves of its share goes to the
// others: at once, since every member's bytes are also paid on one common schedule at the
// group's rate, and a member may go on past its share while that schedule has room. Members join
// through their connection (TztConnection::SetBandwidthGroup) or their component
// (TztTcpClient::SetBandwidthGroup). In background mode the group's rate yields to other traffic on
// the members' path (ztBackgroundRate). Thread-safe: members may run on several threads.
#pragma once

#include <ratewell/net/ztBackgroundRate.h>
#include <ratewell/net/ztThrottle.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

/// The share of ATotal bits per second that member AIndex of the members capped by ACaps may
/// use: an equal split, where a member capped below its share keeps its cap and leaves the rest
/// to the others (max-min fairness). A cap of 0 or below is no cap.
std::int64_t FairShare(std::int64_t ATotal, std::span<const std::int64_t> ACaps,
                       std::size_t AIndex);

class TztBandwidthGroup {
public:
    using TTime = TztThrottleClock::time_point;

    /// ABitsPerSec: the rate all members together may reach; 0 or below: no common cap.
    explicit TztBandwidthGroup(std::int64_t ABitsPerSec = 0) : FBitsPerSec(ABitsPerSec) {}
    TztBandwidthGroup(const TztBandwidthGroup&) = delete;
    TztBandwidthGroup& operator=(const TztBandwidthGroup&) = delete;

    std::int64_t BitsPerSec() const { return FBitsPerSec.load(std::memory_order_relaxed); }
    /// Takes effect at each member's next socket call.
    void SetBitsPerSec(std::int64_t AValue) {
        FBitsPerSec.store(AValue, std::memory_order_relaxed);
    }

    /// Background mode (off by default): the members' common rate follows what their path has
    /// free, measured by the queuing delay their data adds, and never exceeds BitsPerSec when
    /// that is set; it is split among them as a cap is. Switching it on starts from
    /// BackgroundStartRate.
    bool Background() const { return FBackground.load(std::memory_order_relaxed); }
    void SetBackground(bool AValue);
    /// The rate all members together may reach now: BitsPerSec, or in background mode the
    /// rate the path allows (not above BitsPerSec when set); 0: no common cap.
    std::int64_t CurrentBitsPerSec() const;
    /// A member moved ABytes and sees AQueuing of queuing delay at ANow; background mode
    /// follows it, otherwise nothing changes.
    void NoteQueuingDelay(std::chrono::microseconds AQueuing, TTime ANow);
    void NoteMoved(std::int64_t ABytes);

    void Join(const TztThrottleSchedule& AMember);
    void Leave(const TztThrottleSchedule& AMember);
    std::size_t MemberCount() const;

    /// The rate at which AMember, capped by its own AOwnCap (0 or below: none), may move the
    /// bytes it has just moved at ANow: its fair share among the members moving data. A member
    /// moves data while it paid within ActivityWindow or still owes a pause. Without a group
    /// cap, AOwnCap.
    std::int64_t RateFor(const TztThrottleSchedule& AMember, std::int64_t AOwnCap, TTime ANow);
    /// AMember owes pauses until ABusyUntil: it counts as moving data until then.
    void NoteBusyUntil(const TztThrottleSchedule& AMember, TTime ABusyUntil);
    /// ABytes moved by a member at ANow, paid on the common schedule at the group's rate now;
    /// nothing without a group cap.
    void PayCommon(std::int64_t ABytes, TTime ANow);
    /// When a member whose share is paid until AShareDeadline may make its next socket call:
    /// not before the common schedule's deadline less CommonAllowance, so that all members
    /// together keep to the group's rate; not after that deadline, so that a share a member
    /// does not use (a session between two files, one that has just ended) is used by the
    /// others at once. AShareDeadline itself without a group cap.
    TTime NextCall(TTime AShareDeadline) const;

    /// How far the members together may run ahead of the group's rate: what a member within
    /// its share may still move at once while the others use the rest. Two socket calls of
    /// MaxThrottledCall: with the common schedule's slack of one, no second carries more than
    /// 1 % above the cap.
    static constexpr std::chrono::nanoseconds CommonAllowance = 2 * MaxThrottledCall;

    /// How long after its last pause a member still counts as moving data: longer than a
    /// wait for the next packet, shorter than a user would notice a share being held.
    static constexpr std::chrono::milliseconds ActivityWindow{100};

private:
    struct TMember {
        const TztThrottleSchedule* Schedule;
        std::int64_t OwnCap;
        TTime BusyUntil;
    };

    TMember* Find(const TztThrottleSchedule& AMember);
    std::int64_t CurrentBitsPerSecLocked() const;

    std::atomic<std::int64_t> FBitsPerSec;
    std::atomic<bool> FBackground = false;
    mutable std::mutex FLock;
    std::vector<TMember> FMembers;
    TztThrottleSchedule FCommon;  // every member's bytes at the group's rate, without slack
    std::optional<TztBackgroundRate> FBackgroundRate;  // while in background mode
};

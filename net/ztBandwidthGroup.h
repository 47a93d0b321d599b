// ztBandwidthGroup: one cap shared by any number of connections, of one component or of
// several. The group's rate is split fairly among the members that are moving data at the
// moment; a member's own BitsPerSec still caps it, and what it leaves of its share goes to the
// others. Members join through their connection (TztConnection::SetBandwidthGroup) or their
// component (TztTcpClient::SetBandwidthGroup). Thread-safe: members may run on several threads.
#pragma once

#include <ratewell/net/ztThrottle.h>

#include <atomic>
#include <cstdint>
#include <mutex>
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

    std::atomic<std::int64_t> FBitsPerSec;
    mutable std::mutex FLock;
    std::vector<TMember> FMembers;
};

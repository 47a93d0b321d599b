#include <ratewell/net/ztBandwidthGroup.h>

#include <algorithm>
#include <numeric>

// Water-filling: the members are served from the smallest cap up; each one capped below an
// equal split of what is left takes its cap, and the rest is split again among the others.
std::int64_t FairShare(std::int64_t ATotal, std::span<const std::int64_t> ACaps,
                       std::size_t AIndex) {
    if (ATotal <= 0 || AIndex >= ACaps.size()) {
        return 0;
    }
    std::vector<std::size_t> order(ACaps.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto capOf = [&](std::size_t AMember) {
        return ACaps[AMember] > 0 ? ACaps[AMember] : ATotal;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t A, std::size_t B) { return capOf(A) < capOf(B); });
    // With a total of 900 and caps 100, 0 and 0, the first takes 100 and the others get 800 / 2 =
    // 400 and 400 / 1 = 400.
    std::int64_t left = ATotal;
    for (std::size_t served = 0; served < order.size(); ++served) {
        const auto others = static_cast<std::int64_t>(order.size() - served);
        // The division gives 0 once fewer bits than members are left; the floor of 1 keeps that
        // from reading as "no cap".
        const std::int64_t equal = std::max<std::int64_t>(left / others, 1);
        const std::int64_t share = std::min(capOf(order[served]), equal);
        if (order[served] == AIndex) {
            return share;
        }
        left -= share;
    }
    return 0;
}

void TztBandwidthGroup::SetBackground(bool AValue) {
    const std::lock_guard lock(FLock);
    if (AValue == FBackgroundRate.has_value()) {
        return;
    }
    if (AValue) {
        FBackgroundRate.emplace();
    } else {
        FBackgroundRate.reset();
    }
    FBackground.store(AValue, std::memory_order_relaxed);
}

std::int64_t TztBandwidthGroup::CurrentBitsPerSec() const {
    const std::lock_guard lock(FLock);
    return CurrentBitsPerSecLocked();
}

std::int64_t TztBandwidthGroup::CurrentBitsPerSecLocked() const {
    const std::int64_t cap = BitsPerSec();
    if (!FBackgroundRate) {
        return cap;
    }
    return cap > 0 ? std::min(cap, FBackgroundRate->Rate()) : FBackgroundRate->Rate();
}

void TztBandwidthGroup::NoteQueuingDelay(std::chrono::microseconds AQueuing, TTime ANow) {
    const std::lock_guard lock(FLock);
    if (FBackgroundRate) {
        FBackgroundRate->NoteQueuingDelay(AQueuing, BitsPerSec(), ANow);
    }
}

void TztBandwidthGroup::NoteMoved(std::int64_t ABytes) {
    const std::lock_guard lock(FLock);
    if (FBackgroundRate) {
        FBackgroundRate->NoteMoved(ABytes);
    }
}

// Stores the schedule's address, not a copy, so the schedule has to Leave before it is destroyed.
// Joining twice changes nothing.
void TztBandwidthGroup::Join(const TztThrottleSchedule& AMember) {
    const std::lock_guard lock(FLock);
    if (Find(AMember) == nullptr) {
        FMembers.push_back({&AMember, 0, TTime{}});
    }
}

void TztBandwidthGroup::Leave(const TztThrottleSchedule& AMember) {
    const std::lock_guard lock(FLock);
    std::erase_if(FMembers, [&](const TMember& AEach) { return AEach.Schedule == &AMember; });
}

std::size_t TztBandwidthGroup::MemberCount() const {
    const std::lock_guard lock(FLock);
    return FMembers.size();
}

std::int64_t TztBandwidthGroup::RateFor(const TztThrottleSchedule& AMember, std::int64_t AOwnCap,
                                        TTime ANow) {
    const std::lock_guard lock(FLock);
    const std::int64_t total = CurrentBitsPerSecLocked();
    if (total <= 0) {
        return AOwnCap;
    }
    std::vector<std::int64_t> caps;
    std::size_t self = 0;
    bool member = false;
    for (TMember& each : FMembers) {
        if (each.Schedule == &AMember) {
            each.OwnCap = AOwnCap;
            each.BusyUntil = std::max(each.BusyUntil, ANow);
            self = caps.size();
            member = true;
        } else if (each.BusyUntil + ActivityWindow < ANow) {
            continue;  // idle: its share goes to those moving data
        }
        caps.push_back(each.OwnCap);
    }
    if (!member) {
        self = caps.size();
        caps.push_back(AOwnCap);
    }
    return FairShare(total, caps, self);
}

void TztBandwidthGroup::NoteBusyUntil(const TztThrottleSchedule& AMember, TTime ABusyUntil) {
    const std::lock_guard lock(FLock);
    if (TMember* member = Find(AMember)) {
        member->BusyUntil = std::max(member->BusyUntil, ABusyUntil);
    }
}

// The common schedule's slack is one short socket call: a member that wakes a little late
// makes that up (alone, it lost its wake-up's time at every call), but time the members left
// unused is not made up later, not even as a connection's slowly repaid credit, so the
// group's rate holds over any second.
void TztBandwidthGroup::PayCommon(std::int64_t ABytes, TTime ANow) {
    const std::lock_guard lock(FLock);
    if (FCommon.Scheduled() && FCommon.Deadline() + MaxThrottledCall < ANow) {
        FCommon.Reset();  // afresh, without the credit a member's own schedule keeps
    }
    FCommon.Pay(ABytes, CurrentBitsPerSecLocked(), MaxThrottledCall, ANow);
}

TztBandwidthGroup::TTime TztBandwidthGroup::NextCall(TTime AShareDeadline) const {
    const std::lock_guard lock(FLock);
    if (!FCommon.Scheduled() || CurrentBitsPerSecLocked() <= 0) {
        return AShareDeadline;
    }
    const TTime common = FCommon.Deadline();
    return std::max(std::min(AShareDeadline, common),
                    common - std::chrono::duration_cast<TTime::duration>(CommonAllowance));
}

// The caller must hold FLock, and the pointer is good only until FMembers changes.
TztBandwidthGroup::TMember* TztBandwidthGroup::Find(const TztThrottleSchedule& AMember) {
    const auto found = std::find_if(FMembers.begin(), FMembers.end(), [&](const TMember& AEach) {
        return AEach.Schedule == &AMember;
    });
    return found != FMembers.end() ? &*found : nullptr;
}

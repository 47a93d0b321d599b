// ztBackgroundRate: the rate of a transfer that yields to other traffic on its path. It watches
// the queuing delay its own data adds (the delay a connection sees now, less the lowest it has
// seen lately) and keeps it near a small target: it backs off quickly while the delay is above
// the target and grows gently while it is below. Pure arithmetic on times and delays handed in,
// so that the rules can be checked without a clock or a network.
#pragma once

#include <ratewell/net/ztThrottle.h>
#include <ratewell/platform/ztTcpPath.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

/// The queuing delay the controller keeps: small beside a user's patience, large beside the
/// noise of the kernel's round-trip estimates.
inline constexpr std::chrono::microseconds BackgroundTarget = std::chrono::milliseconds(10);
/// The rate a controller starts from; it then grows as the path allows.
inline constexpr std::int64_t BackgroundStartRate = 1'000'000;
/// The least rate a controller falls to, however busy the path: the transfer goes on.
inline constexpr std::int64_t BackgroundMinRate = 64'000;

/// The lowest delay of a connection seen within BaseDelayWindow: its path's delay without a
/// queue. Kept as the least delay of each BaseDelayBucket, so that an old minimum ages out
/// whole buckets at a time and a path that got longer is learned within the window.
class TztBaseDelay {
public:
    using TTime = TztThrottleClock::time_point;

    /// How long a minimum stays the base.
    static constexpr std::chrono::seconds BaseDelayWindow{60};
    /// The span one stored minimum covers.
    static constexpr std::chrono::seconds BaseDelayBucket{10};

    /// Takes the delay ADelay seen at ANow; a delay of 0 or below (no estimate yet) is ignored.
    void Note(std::chrono::microseconds ADelay, TTime ANow);
    /// The lowest delay within the window at the last Note; zero before any.
    std::chrono::microseconds Base() const;
    /// Forgets every delay seen (a new path).
    void Reset() { FBuckets.clear(); }

private:
    struct TBucket {
        TTime Start;
        std::chrono::microseconds Least;
    };

    std::vector<TBucket> FBuckets;  // oldest first
};

/// The controller: one per connection, component or bandwidth group in background mode. Fed
/// with the queuing delays its connections see and the bytes they move; its Rate is what they
/// may move. Not thread-safe: a group calls it under its own lock.
class TztBackgroundRate {
public:
    using TTime = TztThrottleClock::time_point;

    /// The rate changes at most once per UpdateInterval, from the least queuing delay seen in
    /// it (a single late sample does not move it) and the bytes moved in it.
    static constexpr std::chrono::milliseconds UpdateInterval{20};
    /// Growth per second at no queuing delay, as a fraction of the rate, far from the rate at
    /// which the delay last rose past the target: e-fold in a quarter second, so that a
    /// path freed by other traffic is taken back within a few seconds.
    static constexpr double GrowthGain = 4.0;
    /// Growth per second near that rate (within ApproachBand of it either way): the queue
    /// builds only once the rate is past the path's, and the delay shows it a round trip and
    /// the kernel's smoothing later, so the rate creeps up on the rate that filled the queue.
    static constexpr double ApproachGain = 0.5;
    static constexpr double ApproachBand = 0.15;
    /// Back-off per second for each BackgroundTarget the delay lies above the target.
    static constexpr double BackOffGain = 1.5;
    /// The most targets of excess the back-off counts: a full queue halves the rate in 115 ms.
    static constexpr double MaxExcess = 4.0;
    /// The rate grows only while its connections use at least this fraction of it: an idle or
    /// otherwise limited transfer does not build up a rate it would later burst at.
    static constexpr double UsedFraction = 0.5;

    explicit TztBackgroundRate(std::int64_t AStartRate = BackgroundStartRate);

    /// The rate in bits per second the connections may move now.
    std::int64_t Rate() const { return static_cast<std::int64_t>(FRate); }
    /// ABytes have been moved.
    void NoteMoved(std::int64_t ABytes) { FMovedBytes += ABytes > 0 ? ABytes : 0; }
    /// A connection sees AQueuing of queuing delay at ANow. Once an UpdateInterval has passed
    /// since the last change, the rate moves by the least delay of the interval and never
    /// above ACap (0 or below: none) nor below BackgroundMinRate.
    void NoteQueuingDelay(std::chrono::microseconds AQueuing, std::int64_t ACap, TTime ANow);

private:
    void Update(std::chrono::nanoseconds AElapsed, std::int64_t ACap);

    double FRate;
    double FCeiling = 0;  // the rate at which the delay last rose past the target; 0: none
    bool FBackingOff = false;
    bool FStarted = false;
    TTime FIntervalStart{};
    std::chrono::microseconds FLeastQueuing{};
    std::int64_t FMovedBytes = 0;
};

/// The delay one connection's data sees, from its socket's path figures: the way its data goes
/// (the way more bytes went since the last figures), the base delay that way, and the queuing
/// delay on top of it. A sender reads the round trip of its own data, a receiver the kernel's
/// estimate of the round trip of the data it receives.
class TztPathDelay {
public:
    using TTime = TztThrottleClock::time_point;

    /// The queuing delay the figures AInfo read at ANow show; none while the kernel has no
    /// estimate for the way the data goes. A change of way starts a new base.
    std::optional<std::chrono::microseconds> Queuing(const ztplatform::TztTcpPathInfo& AInfo,
                                                     TTime ANow);
    /// The data comes in: the connection receives more than it sends.
    bool Receiving() const { return FReceiving; }
    /// The base delay of the way the data goes; zero before any estimate.
    std::chrono::microseconds Base() const { return FBase.Base(); }
    /// Forgets the path (a new socket).
    void Reset();

private:
    TztBaseDelay FBase;
    bool FReceiving = false;
    bool FSeen = false;
    std::uint64_t FAcked = 0;
    std::uint64_t FReceived = 0;
};

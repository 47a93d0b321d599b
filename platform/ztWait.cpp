#include <ratewell/platform/ztWait.h>

#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztSocketEvents.h>

#include <poll.h>
#include <sys/prctl.h>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

namespace winapi {

namespace {

using TClock = std::chrono::steady_clock;

// Which handle fired, in order, from what the poll saw: an event's descriptor was readable (an
// auto-reset event is reset by taking it), or a socket bound to it recorded a network event.
std::optional<std::uint32_t> FirstSignalled(std::span<TztEvent* const> AHandles,
                                            const std::vector<pollfd>& ADescriptors) {
    for (std::size_t i = 0; i < AHandles.size(); ++i) {
        TztEvent* handle = AHandles[i];
        const bool readable = (ADescriptors[i].revents & POLLIN) != 0;
        if ((readable && handle->TryConsume()) || ztplatform::HasRecordedEvents(handle)) {
            return static_cast<std::uint32_t>(i);
        }
    }
    return std::nullopt;
}

// Socket events recorded but not yet enumerated keep their event signalled.
std::optional<std::uint32_t> FirstRecorded(std::span<TztEvent* const> AHandles) {
    for (std::size_t i = 0; i < AHandles.size(); ++i) {
        if (ztplatform::HasRecordedEvents(AHandles[i])) {
            return static_cast<std::uint32_t>(i);
        }
    }
    return std::nullopt;
}

bool MessageInputAvailable() {
    TztMessage message;
    return PeekMessage(message, 0, false);
}

// Blocks in poll, or inside the toolkit's pump when one takes part; true when the toolkit
// processed input.
bool Block(std::vector<pollfd>& ADescriptors, std::optional<std::chrono::nanoseconds> ATimeout,
           bool AWithPump, bool& AFailed) {
    TztMessagePump* pump = AWithPump ? InstalledMessagePump() : nullptr;
    if (pump != nullptr) {
        const bool input = pump->WaitAndDispatch(ADescriptors, ATimeout);
        // A toolkit watches descriptors its own way: what is ready is asked here again.
        for (pollfd& entry : ADescriptors) {
            entry.revents = 0;
        }
        AFailed = ::poll(ADescriptors.data(), ADescriptors.size(), 0) < 0 && errno != EINTR;
        return input;
    }
    timespec limit{};
    if (ATimeout) {
        limit.tv_sec = static_cast<time_t>(ATimeout->count() / 1000000000);
        limit.tv_nsec = static_cast<long>(ATimeout->count() % 1000000000);
    }
    const int result =
        ::ppoll(ADescriptors.data(), ADescriptors.size(), ATimeout ? &limit : nullptr, nullptr);
    AFailed = result < 0 && errno != EINTR;
    return false;
}

}  // namespace

std::uint32_t MsgWaitForMultipleObjects(std::span<TztEvent* const> AHandles,
                                        std::chrono::nanoseconds ATimeout,
                                        std::uint32_t AWakeMask) {
    const bool wakeForInput = AWakeMask != 0;
    const auto count = static_cast<std::uint32_t>(AHandles.size());
    std::optional<TClock::time_point> deadline;
    if (ATimeout.count() >= 0) {
        deadline = TClock::now() + ATimeout;
    }
    // Each wait has its own lists: a toolkit's pump may run a handler that waits in turn.
    std::vector<pollfd> descriptors;
    std::vector<TSocket> sockets;  // parallel to the socket entries of descriptors
    while (true) {
        if (const auto index = FirstRecorded(AHandles)) {
            return *index;
        }
        if (wakeForInput && MessageInputAvailable()) {
            return count;
        }
        std::optional<std::chrono::nanoseconds> left;
        if (deadline) {
            left = std::max(*deadline - TClock::now(), TClock::duration::zero());
        }
        if (wakeForInput) {
            if (const auto timer = ztplatform::NextTimerDue(); timer && (!left || *timer < *left)) {
                left = *timer;
            }
        }

        descriptors.clear();
        sockets.clear();
        for (TztEvent* handle : AHandles) {
            descriptors.push_back({handle->Descriptor(), POLLIN, 0});
        }
        const std::size_t firstSocket = descriptors.size();
        for (TztEvent* handle : AHandles) {
            ztplatform::AppendPollDescriptors(handle, descriptors, sockets);
        }
        if (wakeForInput) {
            descriptors.push_back({ztplatform::QueueDescriptor(), POLLIN, 0});
        }

        bool failed = false;
        const bool toolkitInput = Block(descriptors, left, wakeForInput, failed);
        if (failed) {
            return WAIT_FAILED;
        }
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            ztplatform::RecordReadiness(sockets[i], descriptors[firstSocket + i].revents);
        }
        if (const auto index = FirstSignalled(AHandles, descriptors)) {
            return *index;
        }
        if (toolkitInput || (wakeForInput && MessageInputAvailable())) {
            return count;
        }
        if (deadline && TClock::now() >= *deadline) {
            return WAIT_TIMEOUT;
        }
    }
}

std::uint32_t MsgWaitForMultipleObjects(std::span<TztEvent* const> AHandles,
                                        std::int32_t ATimeoutMs, std::uint32_t AWakeMask) {
    const std::chrono::nanoseconds timeout =
        ATimeoutMs < 0 ? std::chrono::nanoseconds(-1) : std::chrono::milliseconds(ATimeoutMs);
    return MsgWaitForMultipleObjects(AHandles, timeout, AWakeMask);
}

std::uint32_t GetTickCount() {
    const auto since = TClock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace winapi

namespace ztplatform {

void UsePreciseTimers() {
    thread_local bool done = false;
    if (!done) {
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        done = true;
    }
}

}  // namespace ztplatform

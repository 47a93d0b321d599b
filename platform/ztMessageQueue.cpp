/*
 * Gives each thread a message queue with timers and lets windows, identified by number, receive
 * messages through it. A window belongs to the thread that created it: PostMessage and SetTimer
 * may come from another thread and reach the owner's queue through the window table, while
 * PeekMessage reads the calling thread's own queue. DispatchMessage then looks the window up again
 * and calls its procedure. WindowsLock guards the table and FLock each queue; the two are never
 * held together, and no procedure runs under either.
 */
#include <ratewell/platform/ztMessageQueue.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// One thread's queue. Its descriptor polls readable exactly while messages are queued; timers
// are not queued but turned into WM_TIMER when a peek finds no message and one is due.
class TThreadQueue {
public:
    TThreadQueue() : FDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (FDescriptor < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    ~TThreadQueue() { ::close(FDescriptor); }
    TThreadQueue(const TThreadQueue&) = delete;
    TThreadQueue& operator=(const TThreadQueue&) = delete;

    int Descriptor() const { return FDescriptor; }

    void Post(const TztMessage& AMessage) {
        const std::lock_guard lock(FLock);
        FMessages.push_back(AMessage);
        // Only the step from empty to one message signals the descriptor, so its counter is 1
        // while messages wait, and the single read in DrainIfEmpty resets it.
        if (FMessages.size() == 1) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t done = ::write(FDescriptor, &one, sizeof one);
        }
    }

    bool Peek(TztMessage& AMessage, TztWindowHandle AWindow, bool ARemove) {
        const std::lock_guard lock(FLock);
        const auto found = std::find_if(FMessages.begin(), FMessages.end(), [&](const auto& m) {
            return AWindow == 0 || m.Window == AWindow;
        });
        if (found != FMessages.end()) {
            AMessage = *found;
            if (ARemove) {
                FMessages.erase(found);
                DrainIfEmpty();
            }
            return true;
        }
        // Posted messages come before timers, but only those that match AWindow count: a message
        // for another window does not hold back this window's timer.
        return PeekTimer(AMessage, AWindow, ARemove);
    }

    void DropWindow(TztWindowHandle AWindow) {
        const std::lock_guard lock(FLock);
        std::erase_if(FMessages, [&](const TztMessage& m) { return m.Window == AWindow; });
        std::erase_if(FTimers, [&](const TTimer& t) { return t.Window == AWindow; });
        DrainIfEmpty();
    }

    void SetTimer(TztWindowHandle AWindow, std::uintptr_t AId, std::uint32_t AElapse) {
        const std::lock_guard lock(FLock);
        // An elapse of 0 becomes 1 ms. With a period of 0 the timer would be due again at every
        // peek, and DispatchQueuedMessages would not run out of messages.
        const std::chrono::milliseconds period(std::max<std::uint32_t>(AElapse, 1));
        // Setting a timer with the same window and id replaces the old one and restarts its
        // period.
        std::erase_if(FTimers, [&](const TTimer& t) { return t.Window == AWindow && t.Id == AId; });
        FTimers.push_back({AWindow, AId, period, TClock::now() + period});
    }

    bool KillTimer(TztWindowHandle AWindow, std::uintptr_t AId) {
        const std::lock_guard lock(FLock);
        return std::erase_if(FTimers, [&](const TTimer& t) {
                   return t.Window == AWindow && t.Id == AId;
               }) > 0;
    }

    // Timers do not make the descriptor readable, so a thread that waits on it needs this value as
    // its timeout. An overdue timer gives zero, not a negative time.
    std::optional<std::chrono::nanoseconds> NextTimerDue() {
        const std::lock_guard lock(FLock);
        if (FTimers.empty()) {
            return std::nullopt;
        }
        const auto next =
            std::min_element(FTimers.begin(), FTimers.end(),
                             [](const auto& a, const auto& b) { return a.Due < b.Due; });
        return std::max(next->Due - TClock::now(), TClock::duration::zero());
    }

    TztMessagePump* Pump = nullptr;

private:
    struct TTimer {
        TztWindowHandle Window;
        std::uintptr_t Id;
        std::chrono::milliseconds Period;
        TClock::time_point Due;
    };

    bool PeekTimer(TztMessage& AMessage, TztWindowHandle AWindow, bool ARemove) {
        const auto now = TClock::now();
        for (TTimer& timer : FTimers) {
            if ((AWindow == 0 || timer.Window == AWindow) && timer.Due <= now) {
                AMessage = {timer.Window, WM_TIMER, timer.Id, 0};
                if (ARemove) {
                    // The next due time counts from now, not from the missed one, so late periods
                    // merge: a 100 ms timer due at 1000 and taken at 1350 fires once and is next
                    // due at 1450. A peek without removal leaves it due.
                    timer.Due = now + timer.Period;
                }
                return true;
            }
        }
        return false;
    }

    // Called with FLock held. The descriptor is non-blocking, so the read returns at once even
    // when the counter is already zero, as when DropWindow finds nothing queued.
    void DrainIfEmpty() {
        if (FMessages.empty()) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t done = ::read(FDescriptor, &count, sizeof count);
        }
    }

    int FDescriptor;
    std::mutex FLock;
    std::deque<TztMessage> FMessages;
    std::vector<TTimer> FTimers;
};

// The procedure is shared so that DispatchMessage can keep it alive during a call, even if the
// procedure destroys its own window.
struct TWindow {
    std::shared_ptr<const TztWindowProc> Proc;
    std::weak_ptr<TThreadQueue> Queue;
};

std::mutex WindowsLock;
std::unordered_map<TztWindowHandle, TWindow> Windows;
// Starts at 1 because 0 means any window in Peek.
TztWindowHandle NextWindow = 1;

// The calling thread's queue, made on first use and gone with the thread; windows hold it
// weakly, so messages posted to a window of a finished thread are refused.
const std::shared_ptr<TThreadQueue>& CurrentQueuePointer() {
    thread_local const std::shared_ptr<TThreadQueue> Queue = std::make_shared<TThreadQueue>();
    return Queue;
}

TThreadQueue& CurrentQueue() {
    return *CurrentQueuePointer();
}

// Returns null for an unknown window or one whose thread has ended. Otherwise the returned pointer
// keeps the queue alive while the caller uses it, even if its thread ends meanwhile.
std::shared_ptr<TThreadQueue> QueueOf(TztWindowHandle AWindow) {
    const std::lock_guard lock(WindowsLock);
    const auto found = Windows.find(AWindow);
    return found == Windows.end() ? nullptr : found->second.Queue.lock();
}

}  // namespace

namespace winapi {

TztWindowHandle CreateMessageWindow(TztWindowProc AProc) {
    const auto& queue = CurrentQueuePointer();
    const std::lock_guard lock(WindowsLock);
    const TztWindowHandle handle = NextWindow++;
    Windows[handle] = {std::make_shared<const TztWindowProc>(std::move(AProc)), queue};
    return handle;
}

void DestroyMessageWindow(TztWindowHandle AWindow) {
    std::shared_ptr<TThreadQueue> queue;
    {
        const std::lock_guard lock(WindowsLock);
        const auto found = Windows.find(AWindow);
        if (found == Windows.end()) {
            return;
        }
        queue = found->second.Queue.lock();
        Windows.erase(found);
    }
    // The window has left the table first, so later posts are refused. A post that had already
    // fetched the queue may still add its message after this cleanup; DispatchMessage finds no
    // window for it and drops it.
    if (queue) {
        queue->DropWindow(AWindow);
    }
}

bool PostMessage(TztWindowHandle AWindow, std::uint32_t AMessage, std::uintptr_t AWParam,
                 std::intptr_t ALParam) {
    const auto queue = QueueOf(AWindow);
    if (!queue) {
        return false;
    }
    queue->Post({AWindow, AMessage, AWParam, ALParam});
    return true;
}

bool PeekMessage(TztMessage& AMessage, TztWindowHandle AWindow, bool ARemove) {
    return CurrentQueue().Peek(AMessage, AWindow, ARemove);
}

void DispatchMessage(const TztMessage& AMessage) {
    std::shared_ptr<const TztWindowProc> proc;
    {
        const std::lock_guard lock(WindowsLock);
        const auto found = Windows.find(AMessage.Window);
        if (found != Windows.end()) {
            proc = found->second.Proc;
        }
    }
    if (proc && *proc) {
        (*proc)(AMessage);
    }
}

int DispatchQueuedMessages(const std::function<bool()>& AStop) {
    int dispatched = 0;
    TztMessage message;
    while (PeekMessage(message, 0, true)) {
        DispatchMessage(message);
        ++dispatched;
        // The stop condition is asked after each message, so one that is already true still lets
        // one message through. Messages posted by the procedures are handled in the same run.
        if (AStop && AStop()) {
            break;
        }
    }
    return dispatched;
}

bool SetTimer(TztWindowHandle AWindow, std::uintptr_t AId, std::uint32_t AElapse) {
    const auto queue = QueueOf(AWindow);
    if (!queue) {
        return false;
    }
    queue->SetTimer(AWindow, AId, AElapse);
    return true;
}

bool KillTimer(TztWindowHandle AWindow, std::uintptr_t AId) {
    const auto queue = QueueOf(AWindow);
    return queue && queue->KillTimer(AWindow, AId);
}

// The pointer is kept for the calling thread only and is not owned: the queue never deletes it. No
// lock is needed, since other threads cannot reach this field through these functions.
void InstallMessagePump(TztMessagePump* APump) {
    CurrentQueue().Pump = APump;
}

TztMessagePump* InstalledMessagePump() {
    return CurrentQueue().Pump;
}

}  // namespace winapi

namespace ztplatform {

int QueueDescriptor() {
    return CurrentQueue().Descriptor();
}

std::optional<std::chrono::nanoseconds> NextTimerDue() {
    return CurrentQueue().NextTimerDue();
}

}  // namespace ztplatform

#include "sample/ztQtMessagePump.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <poll.h>
#include <algorithm>
#include <ctime>

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Qt's timers count whole milliseconds; shorter rests (the throttle's pauses end in them) are
// slept in ppoll, which keeps to the nanosecond.
constexpr std::chrono::nanoseconds TimerResolution = 1ms;

void SleepOn(std::span<pollfd> ADescriptors, std::chrono::nanoseconds ATime) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(ATime.count() / 1000000000);
    limit.tv_nsec = static_cast<long>(ATime.count() % 1000000000);
    ::ppoll(ADescriptors.data(), ADescriptors.size(), &limit, nullptr);
}

}  // namespace

TztQtMessagePump::TztQtMessagePump() : FPrevious(winapi::InstalledMessagePump()) {
    winapi::InstallMessagePump(this);
}

TztQtMessagePump::~TztQtMessagePump() {
    winapi::InstallMessagePump(FPrevious);
}

void TztQtMessagePump::EnableNotifiers(const TNotifiers& ANotifiers, bool AEnabled) {
    for (const auto& notifier : ANotifiers) {
        notifier->setEnabled(AEnabled);
    }
}

bool TztQtMessagePump::WaitAndDispatch(std::span<pollfd> ADescriptors,
                                       std::optional<std::chrono::nanoseconds> ATimeout) {
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    if (dispatcher == nullptr) {
        // No Qt event loop on this thread: a plain wait on the descriptors.
        SleepOn(ADescriptors, ATimeout.value_or(std::chrono::hours(24)));
        return false;
    }
    std::optional<TClock::time_point> deadline;
    if (ATimeout) {
        deadline = TClock::now() + *ATimeout;
    }

    // The flags outlive the notifiers and the timer that set them.
    bool ready = false;
    bool timedOut = false;
    TNotifiers notifiers;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&timedOut] { timedOut = true; });

    // The outer wait's notifiers rest while this one runs, before any of ours exist.
    if (!FActive.empty()) {
        EnableNotifiers(*FActive.back(), false);
    }
    FActive.push_back(&notifiers);
    struct TRestore {
        std::vector<TNotifiers*>& Active;
        ~TRestore() {
            Active.pop_back();
            if (!Active.empty()) {
                EnableNotifiers(*Active.back(), true);
            }
        }
    } restore{FActive};

    const auto watch = [&](int ADescriptor, QSocketNotifier::Type AType) {
        auto notifier = std::make_unique<QSocketNotifier>(ADescriptor, AType);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&ready] { ready = true; });
        notifiers.push_back(std::move(notifier));
    };
    for (const pollfd& entry : ADescriptors) {
        if (entry.fd < 0) {
            continue;
        }
        // A peer's close and urgent data make a descriptor readable for Qt as well.
        if ((entry.events & (POLLIN | POLLPRI | POLLRDHUP)) != 0) {
            watch(entry.fd, QSocketNotifier::Read);
        }
        if ((entry.events & POLLOUT) != 0) {
            watch(entry.fd, QSocketNotifier::Write);
        }
    }

    while (true) {
        std::optional<std::chrono::nanoseconds> left;
        if (deadline) {
            left = std::max<std::chrono::nanoseconds>(*deadline - TClock::now(), 0ns);
        }
        if (left && *left < TimerResolution) {
            // Take what Qt has pending without blocking, then rest precisely.
            const bool processed = dispatcher->processEvents(QEventLoop::AllEvents);
            if (ready) {
                return false;
            }
            if (processed) {
                return true;
            }
            if (*left > 0ns) {
                SleepOn(ADescriptors, *left);
            }
            return false;
        }
        if (left) {
            timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(*left));
        }
        const bool processed = dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        timer.stop();
        if (ready) {
            return false;
        }
        if (timedOut) {
            // The whole milliseconds are over; what is left is below the timer's resolution.
            timedOut = false;
            continue;
        }
        if (processed) {
            return true;
        }
        // Woken without any work done (another thread woke the dispatcher): wait on.
    }
}

// ztQtMessagePump: joins the pack's waits to Qt's event loop. While it is installed, a wait of
// the GUI thread blocks inside Qt's own event dispatcher, watching the wait's descriptors with
// socket notifiers and its time limit with a timer, so the window repaints and its buttons work
// while a transfer or command waits.
#pragma once

#include <ratewell/platform/ztMessageQueue.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QSocketNotifier;

class TztQtMessagePump : public TztMessagePump {
public:
    /// Installs the pump for the calling thread, which must be the thread of the Qt
    /// application; the pump installed before comes back when this one goes.
    TztQtMessagePump();
    ~TztQtMessagePump() override;
    TztQtMessagePump(const TztQtMessagePump&) = delete;
    TztQtMessagePump& operator=(const TztQtMessagePump&) = delete;

    /// Processes Qt events until a descriptor is ready, Qt processed something else (true) or
    /// ATimeout passed. Never returns without having blocked or processed something, except
    /// for a zero time-out.
    bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                         std::optional<std::chrono::nanoseconds> ATimeout) override;

private:
    using TNotifiers = std::vector<std::unique_ptr<QSocketNotifier>>;

    static void EnableNotifiers(const TNotifiers& ANotifiers, bool AEnabled);

    TztMessagePump* FPrevious = nullptr;
    // The notifiers of the waits running on this thread, innermost last: a handler that runs
    // inside a wait may wait in turn, and only the innermost wait watches its descriptors, so
    // that no descriptor ever has two notifiers of one kind.
    std::vector<TNotifiers*> FActive;
};

// ztMessageQueue: the per-thread message queue of hidden message windows: windows are handles
// with a callback, messages are posted (from any thread) and dispatched on the window's own
// thread, and window timers deliver WM_TIMER. A GUI toolkit joins through TztMessagePump.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

struct pollfd;

using TztWindowHandle = std::uint32_t;  ///< 0 means no window

struct TztMessage {
    TztWindowHandle Window = 0;
    std::uint32_t Message = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
};

using TztWindowProc = std::function<void(const TztMessage& AMessage)>;

inline constexpr std::uint32_t WM_TIMER = 275;
inline constexpr std::uint32_t WM_USER = 1024;

/// How a GUI toolkit takes part in the pack's waits. While one is installed on a thread, every
/// wait of that thread with GUI processing on blocks inside the toolkit, so that its events are
/// processed as they come; without one (the default), a wait only dispatches the pack's own
/// messages. The library never links a toolkit: the toolkit's side implements this.
class TztMessagePump {
public:
    virtual ~TztMessagePump() = default;

    /// Blocks until one of ADescriptors is ready for its events, toolkit input arrives or
    /// ATimeout passes (none: no limit), processing toolkit events as they come. Returns true
    /// when toolkit input was processed. Entries with a negative descriptor are to be ignored;
    /// the caller finds out for itself which descriptors are ready.
    virtual bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                                 std::optional<std::chrono::nanoseconds> ATimeout) = 0;
};

namespace winapi {

/// Creates a hidden window of the calling thread whose messages go to AProc.
TztWindowHandle CreateMessageWindow(TztWindowProc AProc);
/// Destroys the window; messages still queued for it are dropped, its timers stopped.
void DestroyMessageWindow(TztWindowHandle AWindow);

/// Queues a message for the window's thread; false when the window does not exist.
/// Safe to call from any thread.
bool PostMessage(TztWindowHandle AWindow, std::uint32_t AMessage, std::uintptr_t AWParam,
                 std::intptr_t ALParam);
/// Takes the next message of the calling thread's queue (of AWindow only, unless 0), due
/// timers included; false when there is none. With ARemove false the message stays queued.
bool PeekMessage(TztMessage& AMessage, TztWindowHandle AWindow, bool ARemove);
/// Runs the message's window callback now; nothing when the window is gone.
void DispatchMessage(const TztMessage& AMessage);
/// Every queued message of the calling thread dispatched, timers due included; returns how
/// many were dispatched. Stops early when AStop returns true after a dispatch.
int DispatchQueuedMessages(const std::function<bool()>& AStop = {});

/// Starts or restarts timer AId of the window: WM_TIMER with WParam AId every AElapse ms.
bool SetTimer(TztWindowHandle AWindow, std::uintptr_t AId, std::uint32_t AElapse);
bool KillTimer(TztWindowHandle AWindow, std::uintptr_t AId);

/// Installs APump for the calling thread (nullptr: back to the headless default); the pump
/// stays the caller's.
void InstallMessagePump(TztMessagePump* APump);
TztMessagePump* InstalledMessagePump();

}  // namespace winapi

namespace ztplatform {

/// The descriptor that polls readable while the calling thread has messages queued.
int QueueDescriptor();
/// Time until the calling thread's next timer is due (zero when one is due); none without
/// timers.
std::optional<std::chrono::nanoseconds> NextTimerDue();

}  // namespace ztplatform

/*
 * Holds the process-wide interrupt flag and transfer count, and turns the timer messages of a
 * hidden window into calls of a function.
 */
#include "cli/ztCliStop.h"

#include <chrono>
#include <utility>

namespace {

// How often a ticker looks at an interrupt's flag and the clock of --max-time.
constexpr std::uint32_t TickInterval = 100;

}  // namespace

volatile std::sig_atomic_t ztCliInterruptRequested = 0;
std::atomic<int> ztCliTransferRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

double MonotonicSeconds() {
    // The clock's epoch is arbitrary, so only the difference between two of these readings means
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TztTicker::TztTicker(std::function<void()> AOnTick)
    : FWindow(
          winapi::CreateMessageWindow([onTick = std::move(AOnTick)](const TztMessage& AMessage) {
              if (AMessage.Message == WM_TIMER) {
                  onTick();
              }
          })) {
    winapi::SetTimer(FWindow, 1, TickInterval);
}

TztTicker::~TztTicker() {
    winapi::DestroyMessageWindow(FWindow);
}

#include "cli/ztCliStop.h"

#include <chrono>

volatile std::sig_atomic_t ztCliInterruptRequested = 0;
std::atomic<int> ztCliTransferRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#include "cli/ztCliKeys.h"

#include "cli/ztCliValues.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

// The mode to restore, kept where a signal handler can reach it: a handler may only read
// what was written before it ran, and tcsetattr is async-signal-safe.
termios SavedMode{};
volatile std::sig_atomic_t SavedDescriptor = -1;

}  // namespace

std::int64_t CapAfterKey(char AKey, std::int64_t ACap, double AMeasured) {
    switch (AKey) {
        case '+':
            return ACap > 0 ? std::min(ACap * 2, MaxRate) : 0;
        case '-': {
            const double base = ACap > 0 ? static_cast<double>(ACap) : AMeasured;
            if (base <= 0) {
                return ACap;
            }
            return std::max(static_cast<std::int64_t>(base / 2), MinimumKeyCap);
        }
        case '0':
            return 0;
        default:
            return ACap;
    }
}

TztKeyReader::TztKeyReader(int ADescriptor) : FDescriptor(ADescriptor) {
    termios mode{};
    if (ADescriptor < 0 || SavedDescriptor >= 0 || ::tcgetattr(ADescriptor, &mode) != 0) {
        return;
    }
    // A terminal that is not this process's controlling one has no foreground (-1).
    const pid_t foreground = ::tcgetpgrp(ADescriptor);
    if (foreground != -1 && foreground != ::getpgrp()) {
        return;
    }
    SavedMode = mode;
    SavedDescriptor = ADescriptor;
    // Reads return at once with what was typed, also nothing.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    FActive = ::tcsetattr(ADescriptor, TCSANOW, &mode) == 0;
    if (!FActive) {
        SavedDescriptor = -1;
    }
}

TztKeyReader::~TztKeyReader() {
    if (FActive) {
        ::tcsetattr(FDescriptor, TCSANOW, &SavedMode);
        SavedDescriptor = -1;
    }
}

std::string TztKeyReader::ReadKeys() {
    std::string keys;
    if (!FActive) {
        return keys;
    }
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(FDescriptor, buffer, sizeof buffer);
        if (got > 0) {
            keys.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return keys;
    }
}

void RestoreKeyboardFromSignal() noexcept {
    const int descriptor = SavedDescriptor;
    if (descriptor >= 0) {
        ::tcsetattr(descriptor, TCSANOW, &SavedMode);
    }
}

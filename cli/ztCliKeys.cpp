#include "cli/ztCliKeys.h"

#include "cli/ztCliValues.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The modes of the live reader's terminal, kept where the signal handlers can reach them: a
// handler may only read what was written before it ran, and tcsetattr, tcgetpgrp, getpgrp
// and sigprocmask are async-signal-safe.
termios SavedMode{};
termios KeyMode{};
volatile std::sig_atomic_t LiveDescriptor = -1;
struct sigaction PreviousContinue {};

bool InForeground(int ADescriptor) {
    // A terminal that is not this process's controlling one has no foreground (-1).
    const pid_t foreground = ::tcgetpgrp(ADescriptor);
    return foreground == -1 || foreground == ::getpgrp();
}

// Sets AMode with SIGTTOU blocked: a process that was sent to the background (Ctrl-Z, bg)
// would otherwise be stopped for changing the terminal, where it only gives the mode back.
void SetMode(int ADescriptor, const termios& AMode) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &previous);
    ::tcsetattr(ADescriptor, TCSANOW, &AMode);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// After Ctrl-Z and fg the shell has put its own mode back: the keys take over again, unless
// the program goes on in the background.
extern "C" void Continued(int) {
    const int saved = errno;
    const int descriptor = LiveDescriptor;
    if (descriptor >= 0 && InForeground(descriptor)) {
        ::tcsetattr(descriptor, TCSANOW, &KeyMode);
    }
    errno = saved;
}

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
    // Changing the mode of a terminal this process is in the background of would stop it.
    if (ADescriptor < 0 || LiveDescriptor >= 0 || ::tcgetattr(ADescriptor, &mode) != 0 ||
        !InForeground(ADescriptor)) {
        return;
    }
    SavedMode = mode;
    // Reads return at once with what was typed, also nothing; Ctrl-C still interrupts.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    KeyMode = mode;
    if (::tcsetattr(ADescriptor, TCSANOW, &KeyMode) != 0) {
        return;
    }
    FActive = true;
    LiveDescriptor = ADescriptor;
    struct sigaction continued {};
    continued.sa_handler = Continued;
    sigemptyset(&continued.sa_mask);
    continued.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &continued, &PreviousContinue);
}

TztKeyReader::~TztKeyReader() {
    if (FActive) {
        sigaction(SIGCONT, &PreviousContinue, nullptr);
        LiveDescriptor = -1;
        SetMode(FDescriptor, SavedMode);
    }
}

std::string TztKeyReader::ReadKeys() {
    std::string keys;
    // A process in the background that reads its terminal is stopped (SIGTTIN).
    if (!FActive || !InForeground(FDescriptor)) {
        return keys;
    }
    // Asked first, since a read in canonical mode (put back by someone else) would wait for a
    // whole line, whatever VMIN and VTIME say.
    pollfd entry{FDescriptor, POLLIN, 0};
    char buffer[64];
    while (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0) {
        const ssize_t got = ::read(FDescriptor, buffer, sizeof buffer);
        if (got > 0) {
            keys.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    return keys;
}

void RestoreKeyboardFromSignal() noexcept {
    const int descriptor = LiveDescriptor;
    if (descriptor >= 0) {
        SetMode(descriptor, SavedMode);
    }
}

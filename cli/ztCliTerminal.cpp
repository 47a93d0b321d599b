/*
 * Asks the system about a descriptor's terminal, and holds the password dialogue over /dev/tty, so
 * that redirected standard streams neither swallow the prompt nor supply the answer.
 */
#include "cli/ztCliTerminal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int DefaultColumns = 80;

// The controlling terminal, closed when the object goes.
class TTerminal {
public:
    TTerminal() : FDescriptor(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
    ~TTerminal() {
        if (FDescriptor >= 0) {
            ::close(FDescriptor);
        }
    }
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    int Descriptor() const { return FDescriptor; }

private:
    int FDescriptor;
};

void WriteAll(int ADescriptor, const std::string& AText) {
    std::size_t done = 0;
    while (done < AText.size()) {
        const ssize_t written = ::write(ADescriptor, AText.data() + done, AText.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Gives up without a report: a prompt that can't be written doesn't keep ReadPassword from
        // reading.
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

bool IsTerminal(int ADescriptor) {
    return ::isatty(ADescriptor) == 1;
}

int TerminalColumns(int ADescriptor) {
    winsize size{};
    // A terminal may report 0 columns, which counts as unknown and gives the default too.
    if (::ioctl(ADescriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DefaultColumns;
}

std::optional<std::string> ReadPassword(const std::string& APrompt) {
    const TTerminal terminal;
    const int descriptor = terminal.Descriptor();
    if (descriptor < 0) {
        return std::nullopt;
    }
    termios saved{};
    // Without the saved settings there is nothing to put back, so echo then stays as it is.
    const bool canSilence = ::tcgetattr(descriptor, &saved) == 0;
    if (canSilence) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the newline of Enter, so later output starts on a fresh line.
        silent.c_lflag |= ECHONL;
        ::tcsetattr(descriptor, TCSAFLUSH, &silent);
    }
    WriteAll(descriptor, APrompt);
    std::string line;
    bool complete = false;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(descriptor, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (c == '\n' || c == '\r') {
            complete = true;
            break;
        }
        line += c;
    }
    if (canSilence) {
        ::tcsetattr(descriptor, TCSAFLUSH, &saved);
    }
    // Enter alone gives an empty password, while end of input or an error before the first byte
    // gives none; "ab" cut off by either is returned as "ab".
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    return line;
}

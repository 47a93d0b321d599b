/*
 * Talks to the terminal through POSIX calls and makes untrusted text printable. The password
 * prompt opens its own descriptor on the controlling terminal, so redirected standard streams do
 * not affect it; the descriptor lives as long as the local object that holds it. Around the read,
 * the terminal settings are saved, changed and put back, in that order. The remaining functions
 * keep no state and work on the descriptor or text they are given.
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
    // O_NOCTTY keeps the open from changing the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    TTerminal() : FDescriptor(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
    ~TTerminal() {
        if (FDescriptor >= 0) {
            ::close(FDescriptor);
        }
    }
    // A copy would close the same descriptor twice.
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    int Descriptor() const { return FDescriptor; }

private:
    int FDescriptor;
};

// Loops because write may take only part of the text; an error other than an interruption drops
// the rest silently.
void WriteAll(int ADescriptor, const std::string& AText) {
    std::size_t done = 0;
    while (done < AText.size()) {
        const ssize_t written = ::write(ADescriptor, AText.data() + done, AText.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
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

std::string EscapeControls(std::string_view AText) {
    constexpr std::string_view Digits = "0123456789abcdef";
    const auto escaped = [&](unsigned char AByte) {
        return std::string{'\\', 'x', Digits[AByte >> 4], Digits[AByte & 0x0F]};
    };
    std::string result;
    result.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        // Unsigned, or bytes from 0x80 up could turn negative and pass for C0 codes.
        const auto c = static_cast<unsigned char>(AText[i]);
        const bool c1 = c == 0xC2 && i + 1 < AText.size() &&
                        static_cast<unsigned char>(AText[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(AText[i + 1]) <= 0x9F;
        if (c1) {
            result += escaped(c) + escaped(static_cast<unsigned char>(AText[++i]));
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            result += escaped(c);
        } else {
            result += AText[i];
        }
    }
    return result;
}

int TerminalColumns(int ADescriptor) {
    winsize size{};
    // A call that succeeds may still report zero columns, which counts as unknown.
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
    const bool canSilence = ::tcgetattr(descriptor, &saved) == 0;
    if (canSilence) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the final line break, so later output starts on a new line.
        silent.c_lflag |= ECHONL;
        ::tcsetattr(descriptor, TCSAFLUSH, &silent);
    }
    // Prompting comes after the flush, so input typed in answer to the prompt is not discarded
    // with it.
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
    // An empty line ended by Enter is an empty password; end of input before any character is
    // none.
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    return line;
}

// Keeps an FTP session open while a console program waits for its user, with keep-alive.
//
//   keep_alive HOST PORT USER PASSWORD [INTERVAL-MS]
//
// Then reads commands from standard input, one a line: "pwd", "cd FOLDER", "size FILE",
// "quit" (or the end of input). Meanwhile a NOOP goes out every INTERVAL-MS (default 30000),
// so that the server does not end an idle session.
//
// The keep-alive timer is a timer of this thread's message queue: its tick runs only when the
// thread dispatches messages. Every wait of the pack does so (GUI processing is on by
// default); a window toolkit does it in its event loop (winapi::InstallMessagePump). A
// console program waits elsewhere - here for standard input - and must dispatch itself: it
// waits for its own input and for the queue's descriptor at once, no longer than until the
// next timer is due, and then runs winapi::DispatchQueuedMessages.
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/rtl/ztException.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace {

// The next line of standard input, without its line break; none at its end. APending holds
// what was read past the line. Messages and timers of the pack are dispatched while the line
// is awaited.
std::optional<std::string> ReadLineDispatching(std::string& APending) {
    for (;;) {
        if (const std::size_t end = APending.find('\n'); end != std::string::npos) {
            std::string line = APending.substr(0, end);
            APending.erase(0, end + 1);
            return line;
        }
        pollfd descriptors[] = {{STDIN_FILENO, POLLIN, 0},
                                {ztplatform::QueueDescriptor(), POLLIN, 0}};
        int timeoutMs = -1;  // no timer: wait for input or a message only
        if (const auto due = ztplatform::NextTimerDue()) {
            timeoutMs =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due).count());
        }
        if (::poll(descriptors, 2, timeoutMs) < 0 && errno != EINTR) {
            return std::nullopt;
        }
        winapi::DispatchQueuedMessages();  // posted messages and due timers: the keep-alive
        if ((descriptors[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                return APending.empty() ? std::nullopt : std::optional(std::exchange(APending, {}));
            }
            APending.append(buffer, static_cast<std::size_t>(count));
        }
    }
}

// Runs one command line; false for "quit".
bool Execute(TztFtp& AFtp, const std::string& ALine) {
    const std::string word = ALine.substr(0, ALine.find(' '));
    const std::string argument = word.size() < ALine.size() ? ALine.substr(word.size() + 1) : "";
    if (word == "quit") {
        return false;
    }
    if (word == "pwd") {
        std::cout << AFtp.QueryCurrentDirectory() << "\n";
    } else if (word == "cd") {
        AFtp.ChangeDirectory(argument);
    } else if (word == "size") {
        std::cout << AFtp.QueryFileSize(argument) << "\n";
    } else if (!word.empty()) {
        std::cout << "commands: pwd, cd FOLDER, size FILE, quit\n";
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: " << argv[0] << " HOST PORT USER PASSWORD [INTERVAL-MS]\n";
        return 2;
    }
    try {
        TztFtp ftp;
        ftp.SetServer(argv[1]);
        ftp.SetPort(std::stoi(argv[2]));
        ftp.SetUserName(argv[3]);
        ftp.SetPassword(argv[4]);
        ftp.SetKeepAlive(argc == 6 ? std::stoi(argv[5]) : 30000);  // ms; the timer runs while open
        ftp.SetOnSendCommand([](TztObject*, const std::string& ACommand) {
            if (ACommand.starts_with("NOOP")) {
                std::cout << "keep-alive: NOOP sent" << std::endl;
            }
        });

        ftp.Open();
        std::cout << "logged in; commands: pwd, cd FOLDER, size FILE, quit" << std::endl;
        std::string pending;
        while (const std::optional<std::string> line = ReadLineDispatching(pending)) {
            try {
                if (!Execute(ftp, *line)) {
                    break;
                }
            } catch (const EztTcpClientError& e) {  // the server refused: the session goes on
                std::cout << "refused: " << e.what() << "\n";
            }
            std::cout.flush();
        }
        ftp.Close();
        return 0;
    } catch (const EztException& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}

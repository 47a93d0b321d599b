// ratewell-ftp: a scriptable FTP client over TztFtp for throttled transfers without a window.
#include "cli/ztCliKeys.h"
#include "cli/ztCliOptions.h"
#include "cli/ztCliSession.h"
#include "cli/ztCliStop.h"
#include "cli/ztCliTerminal.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The first interrupt during a transfer or a listing asks for an abort, which the session carries
// out within a tenth of a second, whatever the server does (ABOR, then the replies are read for
// half a second at the most); otherwise, and at the second one, the signal takes its default
// course, once the terminal's mode of the rate keys is undone.
extern "C" void Interrupted(int ASignal) {
    if (ztCliTransferRunning != 0 && ztCliInterruptRequested == 0) {
        ztCliInterruptRequested = 1;
        return;
    }
    RestoreKeyboardFromSignal();
    std::signal(ASignal, SIG_DFL);
    std::raise(ASignal);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    TztCliOptions options;
    try {
        options = ParseCommandLine(arguments, ProcessEnvironment);
    } catch (const EztCliError& e) {
        std::cerr << "ratewell-ftp: " << e.Message() << "\nTry 'ratewell-ftp --help'.\n";
        return e.ExitCode();
    }
    if (options.Help) {
        std::cout << HelpText();
        return ecSuccess;
    }
    if (options.Version) {
        std::cout << VersionText();
        return ecSuccess;
    }
    std::signal(SIGINT, Interrupted);
    std::signal(SIGTERM, Interrupted);
    // A closed pipe on the output is a write error of the transfer, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    const bool progress = !options.Quiet && IsTerminal(STDERR_FILENO);
    // One column short of the width, so that the line never wraps.
    const int columns = progress ? TerminalColumns(STDERR_FILENO) - 1 : 0;
    TztCliSession session(options, std::cerr, STDOUT_FILENO, columns, IsTerminal(STDERR_FILENO));
    return session.Run();
}

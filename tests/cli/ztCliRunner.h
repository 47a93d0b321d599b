// ztCliRunner: ratewell-ftp run as a child process by its tests, on pipes or on a
// pseudo-terminal, in a folder of its own, with what it wrote and its exit status collected.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// What a run of the program left.
struct TztCliRun {
    int ExitCode = -1;  ///< the exit status; 128 + the signal when a signal ended it
    std::string Output;
    std::string Errors;  ///< on a pseudo-terminal: everything the terminal showed
};

/// Runs ratewell-ftp (RATEWELL_FTP_PROGRAM) with AArguments in AFolder with HOME set to it,
/// NETRC and the proxy variables (ftp_proxy, all_proxy, no_proxy, in any case) unset but for
/// AVariables ("NAME=value"), standard input from /dev/null and its output collected.
TztCliRun RunCli(const std::vector<std::string>& AArguments, const std::string& AFolder,
                 const std::vector<std::string>& AVariables = {});

/// Runs it on a pseudo-terminal of 100 columns as standard input, standard error and
/// controlling terminal (standard output stays a pipe unless AOutputOnTerminal). AOnOutput sees
/// what the terminal shows so far each time more arrives and returns text to type, or nothing;
/// it may also signal the child, whose pid it gets.
TztCliRun RunCliOnTerminal(const std::vector<std::string>& AArguments, const std::string& AFolder,
                           const std::function<std::string(const std::string&, int)>& AOnOutput,
                           bool AOutputOnTerminal = false);

/// How often APart occurs in AText (a message a run writes, say).
std::size_t Occurrences(const std::string& AText, const std::string& APart);

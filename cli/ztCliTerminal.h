// ztCliTerminal: what ratewell-ftp needs of the terminal: whether a descriptor is one, its
// width, and a password read from the controlling terminal without echo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

bool IsTerminal(int ADescriptor);
/// The columns of the terminal on ADescriptor; 80 when it does not say.
int TerminalColumns(int ADescriptor);
/// Writes APrompt to the controlling terminal and reads one line from it with echo off (echo
/// is restored, also when reading fails); none without a controlling terminal.
std::optional<std::string> ReadPassword(const std::string& APrompt);

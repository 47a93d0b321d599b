// ztCliTerminal: what ratewell-ftp needs of the terminal: whether a descriptor is one, its
// width, and a password read from the controlling terminal without echo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

bool IsTerminal(int ADescriptor);
/// AText with every control character written out as "\x1b" (lower-case hex): the C0 codes
/// but the tab, DEL, and the C1 codes as UTF-8 encodes them ("\xc2\x9b"). Server text shown on
/// a terminal must not clear the screen, retitle the window, write the clipboard or move the
/// cursor to forge a line.
std::string EscapeControls(std::string_view AText);
/// The columns of the terminal on ADescriptor; 80 when it does not say.
int TerminalColumns(int ADescriptor);
/// Writes APrompt to the controlling terminal and reads one line from it with echo off (echo
/// is restored, also when reading fails); none without a controlling terminal.
std::optional<std::string> ReadPassword(const std::string& APrompt);

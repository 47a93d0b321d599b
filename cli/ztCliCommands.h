// ztCliCommands: the table of ratewell-ftp's commands, one row a form (get and get -r are two):
// the words each takes and how they are read, what its address must name, its lines in the
// help text, how its failures are worded and the handler that runs it. The command line's
// parser and the session read it; the session implements the handlers (TztCliCommandHost).
#pragma once

#include "cli/ztCliSettings.h"
#include "cli/ztCliValues.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Where the help text shows a line: under the heading of a command (indented), the options
/// of get and put together, or a section of options. In the help text's order.
enum TztCliHelpPart : std::uint8_t {
    hpList,
    hpGet,
    hpPut,
    hpTree,       ///< get -r and put -r
    hpGetAndPut,  ///< options of every form of get and put, with no heading of their own
    hpManagement,
    hpTransfer,
    hpTls,
    hpProxies,
    hpOutput
};

/// The handlers of the commands, which the table names: the session calls one once it has
/// logged in; it runs its command and returns the run's exit code, and what it throws ends
/// the run.
class TztCliCommandHost {
public:
    virtual ~TztCliCommandHost() = default;

    virtual TztCliExitCode RunList() = 0;
    virtual TztCliExitCode RunGet() = 0;
    virtual TztCliExitCode RunPut() = 0;
    virtual TztCliExitCode RunMirror() = 0;  ///< get -r and put -r
    virtual TztCliExitCode RunDelete() = 0;
    virtual TztCliExitCode RunMakeDirectory() = 0;
    virtual TztCliExitCode RunRemoveDirectory() = 0;
    virtual TztCliExitCode RunRename() = 0;
};

/// One form of a command.
struct TztCliCommandForm {
    TztCliCommand Command = ccNone;
    const char* Name = "";  ///< the command's word
    bool Tree = false;      ///< the form of -r
    /// The usage line after the command (and "-r"); forms in a row with the same one share it.
    const char* Usage = "";
    std::size_t MinWords = 1;  ///< words after the command
    std::size_t MaxWords = 1;
    const char* Wanted = "one address";  ///< a wrong count of words is told "NAME takes WANTED"
    /// The options it takes of those that belong to some commands only; a command takes what
    /// any of its forms takes.
    std::vector<std::string_view> Options = {};
    /// Reads the words after the command into AOptions; a usage error for a wrong one.
    void (*Read)(const std::vector<std::string>& AWords, TztCliOptions& AOptions) = nullptr;
    /// Refuses an address (or new path) the command cannot act on; nullptr: any will do.
    void (*CheckAddress)(const TztCliOptions& AOptions) = nullptr;
    TztCliHelpPart HelpPart = hpList;
    const char* HelpTerm = "";  ///< the heading, "ls URL"
    /// Its description, lines separated by '\n'; forms of a part without one share a heading.
    const char* HelpText = "";
    const char* Failure = "";              ///< what a refused command reports: "listing failed"
    const char* Aborted = "the transfer";  ///< what an interrupt reports aborted
    TztCliExitCode (TztCliCommandHost::*Run)() = nullptr;  ///< its handler

    /// The form as written: "get -r".
    std::string Written() const;
};

/// Every form, in the order of the usage lines and the help text.
const std::vector<TztCliCommandForm>& CommandForms();

/// The form AName names, the one of -r when ATree and the command has one; a usage error
/// naming every command for an unknown one.
const TztCliCommandForm& CommandFormNamed(const std::string& AName, bool ATree);

/// The form AOptions run; nullptr for ccNone (--help, --version).
const TztCliCommandForm* CommandFormOf(const TztCliOptions& AOptions);

/// The word that names ACommand on the command line ("ls", "rm"; "" for ccNone).
const char* CommandName(TztCliCommand ACommand);

/// The commands' words as a list: "ls, get, ... or mv".
std::string CommandList();

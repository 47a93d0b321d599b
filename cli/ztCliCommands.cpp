/*
 * Turns the words of a command line into filled options, driven by one table that gives each form
 * of a command its usage text, accepted options, word reader, address check and session method. A
 * form is found by its name and by whether a tree is meant. Its reader then stores addresses,
 * local files and folders in the options, and its check judges those stored values, so it has to
 * run after the reader. The readers take words by position without counting them, so the form's
 * word limits must hold before they are called. Bad input ends in RaiseUsageError.
 */
#include "cli/ztCliCommands.h"

#include "cli/ztCliLocalFile.h"
#include "cli/ztCliUrl.h"
#include "cli/ztCliValues.h"

#include <algorithm>
#include <limits>

namespace {

// As MaxWords, this sets no practical upper limit on the words of get and put.
constexpr std::size_t Any = std::numeric_limits<std::size_t>::max();

// Address is a copy of the entry appended to Addresses, so code for one address and code for many
// see the same thing. Because it appends, Addresses must still be empty when a reader calls this,
// or the first entry would not be Address.
void SetAddress(const std::string& AUrl, TztCliOptions& AOptions) {
    AOptions.Url = AUrl;
    AOptions.Address = ParseFtpUrl(AUrl);
    AOptions.Addresses.push_back(AOptions.Address);
}

// ls, rm, mkdir and rmdir.
void ReadAddress(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetAddress(AWords.front(), AOptions);
}

// Several addresses of one get share the session of the first: the same server, port, login
// and TLS.
void CheckSameServer(const TztFtpUrl& AFirst, const TztFtpUrl& AOther, const std::string& AUrl) {
    // The path is left out on purpose, being the one part that may differ. Everything else must
    // match exactly, the password included, because the one session logs in once, with the first
    // address.
    if (AOther.Host != AFirst.Host || AOther.Port != AFirst.Port ||
        AOther.UserName != AFirst.UserName || AOther.Password != AFirst.Password ||
        AOther.ImplicitTls != AFirst.ImplicitTls) {
        RaiseUsageError("get takes addresses on one server with one login: " +
                        UrlWithoutPassword(AUrl) + " is on another");
    }
}

// The later addresses are compared with Address, which is held apart from the vector, so growing
// Addresses cannot invalidate the reference.
void ReadAddresses(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetAddress(AWords.front(), AOptions);
    for (std::size_t i = 1; i < AWords.size(); ++i) {
        AOptions.Addresses.push_back(ParseFtpUrl(AWords[i]));
        CheckSameServer(AOptions.Address, AOptions.Addresses.back(), AWords[i]);
    }
}

void ReadFilesAndAddress(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetAddress(AWords.back(), AOptions);
    AOptions.LocalFiles.assign(AWords.begin(), AWords.end() - 1);
    AOptions.LocalFile = AOptions.LocalFiles.front();
    if (AOptions.LocalFiles.size() > 1 && !AOptions.Address.NamesDirectory()) {
        RaiseUsageError("put with several files needs the address of a folder, ending in /");
    }
}

// The address of a tree names a folder, with or without its "/".
void SetTreeAddress(const std::string& AUrl, TztCliOptions& AOptions) {
    // Url keeps the address as typed, while the parsed path gains the slash: "pub" becomes "pub/".
    AOptions.Url = AUrl;
    AOptions.Address = ParseFtpUrl(AUrl);
    if (!AOptions.Address.NamesDirectory()) {
        AOptions.Address.Path += '/';
    }
    // Appended only once the slash is in place, so that this copy and Address agree.
    AOptions.Addresses.push_back(AOptions.Address);
}

// Without LOCALDIR the tree lands in a folder named as the remote one; the login folder has
// no name to give, and the current folder is never taken unasked (--delete would empty it of
// everything else).
void ReadRemoteTree(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetTreeAddress(AWords.front(), AOptions);
    if (AWords.size() == 2) {
        AOptions.LocalFolder = AWords[1];
        return;
    }
    const std::string& path = AOptions.Address.Path;
    // Takes off the closing slash: "pub/iso/" gives "pub/iso". An empty path stays empty, "/"
    // becomes empty and "//" becomes "/", which is why the test below refuses both results.
    const std::string folder = path.substr(0, path.size() - (path.empty() ? 0 : 1));
    if (folder.empty() || folder == "/") {
        RaiseUsageError("get -r of the login folder needs a local folder (\".\" for this one)");
    }
    AOptions.LocalFolder = SafeLocalName(folder);
}

// The words come in the opposite order to get -r: the local folder first, then the address. Both
// are required, so no folder name has to be derived here.
void ReadLocalTree(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetTreeAddress(AWords[1], AOptions);
    AOptions.LocalFolder = AWords[0];
}

// The new path is a bare path, not an address, but is percent-decoded like one: "a%20b" becomes "a
// b".
void ReadAddressAndNewPath(const std::vector<std::string>& AWords, TztCliOptions& AOptions) {
    SetAddress(AWords[0], AOptions);
    AOptions.NewPath = DecodeUrlPart(AWords[1], "new path");
}

// get (every address) and rm.
void NeedFiles(const TztCliOptions& AOptions) {
    // A single folder among several addresses refuses the whole command.
    if (std::any_of(AOptions.Addresses.begin(), AOptions.Addresses.end(),
                    [](const TztFtpUrl& AUrl) { return AUrl.NamesDirectory(); })) {
        RaiseUsageError(std::string(CommandName(AOptions.Command)) +
                        " needs the address of a file, not of a folder");
    }
}

// mkdir and rmdir: a folder; mv: a file or a folder, but never the login folder itself.
void NeedPath(const TztCliOptions& AOptions) {
    // Only the bare login folder or root is refused; "pub/" passes with its slash.
    const std::string& path = AOptions.Address.Path;
    if (path.empty() || path == "/") {
        RaiseUsageError(std::string(CommandName(AOptions.Command)) +
                        " needs a path in the address");
    }
}

// The address is checked first, so when both are missing the message is about the address.
void NeedPathAndNewPath(const TztCliOptions& AOptions) {
    NeedPath(AOptions);
    if (AOptions.NewPath.empty()) {
        RaiseUsageError(std::string(CommandName(AOptions.Command)) + " needs a new path");
    }
}

}  // namespace

// The form as a user types it, "get -r" for the tree form and "get" for the plain one.
std::string TztCliCommandForm::Written() const {
    return Tree ? std::string(Name) + " -r" : Name;
}

// Built once, on the first call, and never changed, so references and pointers to its entries stay
// valid until the program exits. The order counts: CommandList names commands in it, and
// CommandName takes the first entry with a given Command, so forms sharing a Command must share a
// Name.
const std::vector<TztCliCommandForm>& CommandForms() {
    // ls's usage line lines up its address with get's and put's.
    static const std::vector<TztCliCommandForm> Forms = {
        {.Command = ccList,
         .Name = "ls",
         .Usage = " ftp://[user[:password]@]host[:port]/[path/]",
         .Options = {"--names", "--json", "--list-command"},
         .Read = ReadAddress,
         .HelpPart = hpList,
         .HelpTerm = "ls URL",
         .HelpText = "list a folder: MLSD's fact lines where the server has MLSD, else the\n"
                     "LIST lines; the folder itself and its parent are left out of MLSD's",
         .Failure = "listing failed",
         .Aborted = "the listing",
         .Run = &TztCliCommandHost::RunList},
        {.Command = ccGet,
         .Name = "get",
         .Usage = "ftp://host/path/file... [-o FILE | -o -]",
         .MaxWords = Any,
         .Wanted = "one or more addresses",
         .Options = {"-o", "-c", "--retry", "--retry-delay", "-j"},
         .Read = ReadAddresses,
         .CheckAddress = NeedFiles,
         .HelpPart = hpGet,
         .HelpTerm = "get URL...",
         .HelpText = "download into the file named as the remote one, in the current folder;\n"
                     "an existing file is never overwritten without -o or --continue; *, ?\n"
                     "and [...] in the last component match the files of the folder's\n"
                     "listing; several files move in one session, each failure is reported\n"
                     "and the rest still move, and a summary line ends the run",
         .Failure = "transfer failed",
         .Run = &TztCliCommandHost::RunGet},
        {.Command = ccPut,
         .Name = "put",
         .Usage = "FILE... ftp://host/path/[name]",
         .MinWords = 2,
         .MaxWords = Any,
         .Wanted = "local files and an address",
         .Options = {"-c", "--retry", "--retry-delay", "-j"},
         .Read = ReadFilesAndAddress,
         .HelpPart = hpPut,
         .HelpTerm = "put FILE... URL",
         .HelpText = "upload FILE; a URL ending in \"/\" takes the local file's name, and\n"
                     "is needed for several files",
         .Failure = "transfer failed",
         .Run = &TztCliCommandHost::RunPut},
        {.Command = ccGet,
         .Name = "get",
         .Tree = true,
         .Usage = "ftp://host/path/ [LOCALDIR]",
         .MaxWords = 2,
         .Wanted = "an address and, if wanted, a local folder",
         .Options = {"-r", "-c", "--retry", "--retry-delay", "-j"},
         .Read = ReadRemoteTree,
         .HelpPart = hpTree,
         .HelpTerm = "get -r URL [LOCALDIR]",
         .Failure = "transfer failed",
         .Run = &TztCliCommandHost::RunMirror},
        {.Command = ccPut,
         .Name = "put",
         .Tree = true,
         .Usage = "LOCALDIR ftp://host/path/",
         .MinWords = 2,
         .MaxWords = 2,
         .Wanted = "a local folder and an address",
         .Options = {"-r", "-c", "--retry", "--retry-delay", "-j"},
         .Read = ReadLocalTree,
         .HelpPart = hpTree,
         .HelpTerm = "put -r LOCALDIR URL",
         .Failure = "transfer failed",
         .Run = &TztCliCommandHost::RunMirror},
        {.Command = ccDelete,
         .Name = "rm",
         .Usage = "ftp://host/path",
         .Read = ReadAddress,
         .CheckAddress = NeedFiles,
         .HelpPart = hpManagement,
         .HelpTerm = "rm URL",
         .HelpText = "delete the file (DELE)",
         .Failure = "rm failed",
         .Run = &TztCliCommandHost::RunDelete},
        {.Command = ccMakeDirectory,
         .Name = "mkdir",
         .Usage = "ftp://host/path",
         .Read = ReadAddress,
         .CheckAddress = NeedPath,
         .HelpPart = hpManagement,
         .HelpTerm = "mkdir URL",
         .HelpText = "make the folder (MKD)",
         .Failure = "mkdir failed",
         .Run = &TztCliCommandHost::RunMakeDirectory},
        {.Command = ccRemoveDirectory,
         .Name = "rmdir",
         .Usage = "ftp://host/path",
         .Read = ReadAddress,
         .CheckAddress = NeedPath,
         .HelpPart = hpManagement,
         .HelpTerm = "rmdir URL",
         .HelpText = "remove the folder, which must be empty (RMD)",
         .Failure = "rmdir failed",
         .Run = &TztCliCommandHost::RunRemoveDirectory},
        {.Command = ccRename,
         .Name = "mv",
         .Usage = "ftp://host/path NEWPATH",
         .MinWords = 2,
         .MaxWords = 2,
         .Wanted = "an address and a new path",
         .Read = ReadAddressAndNewPath,
         .CheckAddress = NeedPathAndNewPath,
         .HelpPart = hpManagement,
         .HelpTerm = "mv URL NEWPATH",
         .HelpText = "rename or move the file or folder to NEWPATH (RNFR, RNTO),\n"
                     "percent-decoded and relative to the login folder as the URL's path",
         .Failure = "mv failed",
         .Run = &TztCliCommandHost::RunRename},
    };
    return Forms;
}

// Prefers the form that matches both name and ATree, and otherwise falls back to the plain one.
// "get" with ATree passes the plain get, remembers it and goes on to the tree form; "rm" with
// ATree finds no tree form and yields plain rm, whose Options do not list -r.
const TztCliCommandForm& CommandFormNamed(const std::string& AName, bool ATree) {
    const TztCliCommandForm* plain = nullptr;
    for (const TztCliCommandForm& form : CommandForms()) {
        if (form.Name == AName && form.Tree == ATree) {
            return form;
        }
        if (form.Name == AName && !form.Tree && plain == nullptr) {
            plain = &form;
        }
    }
    if (plain == nullptr) {
        // This must not return, since plain is still null and is dereferenced below.
        RaiseUsageError("unknown command \"" + AName + "\" (" + CommandList() + ")");
    }
    return *plain;
}

// Null means that no command was chosen, so callers must test for it. Otherwise Recursive picks
// between the plain and the tree form, as both carry the same Command.
const TztCliCommandForm* CommandFormOf(const TztCliOptions& AOptions) {
    if (AOptions.Command == ccNone) {
        return nullptr;
    }
    return &CommandFormNamed(CommandName(AOptions.Command), AOptions.Recursive);
}

std::string CommandList() {
    std::vector<std::string> names;
    for (const TztCliCommandForm& form : CommandForms()) {
        // get and put stand in the table twice, once for each form, but are named once here, at
        // their first place.
        if (std::find(names.begin(), names.end(), form.Name) == names.end()) {
            names.emplace_back(form.Name);
        }
    }
    return ListOf(names, "or");
}

// Gives the bare name even for a tree form, "get" and not "get -r". A value without an entry, such
// as ccNone, gives an empty string rather than null, so the result can go straight into a
// std::string.
const char* CommandName(TztCliCommand ACommand) {
    for (const TztCliCommandForm& form : CommandForms()) {
        if (form.Command == ACommand) {
            return form.Name;
        }
    }
    return "";
}

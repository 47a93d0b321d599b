/*
 * Answers FTP clients from a callback that makes up folder contents, so no file system is touched.
 * An accept thread hands each control connection to a thread running Serve, which reads a line,
 * records it, resolves its argument against that connection's current folder and replies.
 * Listings, sizes and file bodies all come from running the callback again, so nothing about the
 * tree is kept between commands. The threads share the command log, the descriptor list and the
 * hold state under one mutex; the current folder and passive listener are local to Serve.
 * Destruction stops the acceptor first, then the connections.
 */
#include "tests/support/ztTreeFtpPeer.h"

#include "tests/support/ztLoopbackPeer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>

namespace {

// A client that says nothing for this long has gone; its thread ends.
constexpr int IdleTimeOutMilliseconds = 60000;
// 5 January 2001, 00:00:00, in the form MDTM and the modify fact use. The LIST lines in Listing
// spell out the same day, so both have to change together.
constexpr const char* FixedTime = "20010105000000";

// The path APath names from the folder ACurrent: "a/b", "" for the login folder. Options of
// LIST ("-a", "-la") are dropped.
std::string Resolved(const std::string& ACurrent, std::string APath) {
    // "-la a/b" becomes "a/b"; a lone "-a" leaves an empty path, which then resolves to the
    // current folder.
    while (APath.starts_with('-')) {
        const std::size_t blank = APath.find(' ');
        APath = blank == std::string::npos ? "" : APath.substr(blank + 1);
    }
    std::vector<std::string> parts;
    // A leading slash means the login folder, so ACurrent is left out: from "a/b", "/c" gives "c"
    // while "../c" gives "a/c".
    const std::string whole = APath.starts_with('/') ? APath : ACurrent + "/" + APath;
    std::istringstream words(whole);
    for (std::string part; std::getline(words, part, '/');) {
        if (part == "..") {
            // ".." at the login folder has nothing to remove and stays there, so no path climbs
            // above the root.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string path;
    for (const std::string& part : parts) {
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

void Reply(int ADescriptor, const std::string& AText) {
    TztLoopbackPeer::SendAll(ADescriptor, AText + "\r\n");
}

// One command line, without its line end; none when the client has gone.
std::optional<std::string> ReadLine(int ADescriptor, std::string& APending) {
    for (;;) {
        // Looked at before polling: commands that arrived together in one segment wait in
        // APending, and no further bytes may come to wake the poll.
        if (std::optional<std::string> line = TztLoopbackPeer::TakeLine(APending)) {
            return line;
        }
        pollfd entry{ADescriptor, POLLIN, 0};
        if (::poll(&entry, 1, IdleTimeOutMilliseconds) != 1) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t done = ::recv(ADescriptor, buffer, sizeof buffer, 0);
        // 0 is the client's close, a negative value an error; an unfinished line still in APending
        // is dropped in both cases.
        if (done <= 0) {
            return std::nullopt;
        }
        APending.append(buffer, static_cast<std::size_t>(done));
    }
}

}  // namespace

TztTreeFtpPeer::TztTreeFtpPeer(TztTreePeerFolder AFolder, bool AFacts)
    : FFolder(std::move(AFolder)),
      FFacts(AFacts),
      FListener(std::make_unique<TztLoopbackPeer>(nullptr, false, 0, 64)) {
    (void)::pipe2(FStopSignal, O_CLOEXEC);
    // Started last, once the pipe and the listener it polls exist.
    FAcceptor = std::thread([this] { Accept(); });
}

TztTreeFtpPeer::~TztTreeFtpPeer() {
    ::close(FStopSignal[1]);
    // Joined before the lists are walked: after this no new connection can be added to
    // FDescriptors or FThreads.
    FAcceptor.join();
    {
        const std::lock_guard lock(FLock);
        // Shutting a socket down wakes a thread waiting in ReadLine, which then sees the end of
        // the connection. The lock is given up before the joins below, because Serve takes it on
        // its way out.
        for (const int descriptor : FDescriptors) {
            ::shutdown(descriptor, SHUT_RDWR);
        }
    }
    for (std::thread& thread : FThreads) {
        thread.join();
    }
    ::close(FStopSignal[0]);
}

int TztTreeFtpPeer::Port() const {
    return FListener->Port();
}

std::string TztTreeFtpPeer::Url(const std::string& APath) const {
    return "ftp://u:p@127.0.0.1:" + std::to_string(Port()) + "/" + APath;
}

void TztTreeFtpPeer::HoldListing(const std::string& APath) {
    const std::lock_guard lock(FLock);
    FHeld.insert(APath);
}

// Also true when no held listing was ever requested, so a test should check Commands as well.
bool TztTreeFtpPeer::HoldsEndedByRetr() const {
    const std::lock_guard lock(FLock);
    return !FHoldTimedOut;
}

std::vector<std::string> TztTreeFtpPeer::Commands() const {
    const std::lock_guard lock(FLock);
    return FCommands;
}

void TztTreeFtpPeer::Accept() {
    for (;;) {
        pollfd entries[2] = {{FListener->ListenDescriptor(), POLLIN, 0},
                             {FStopSignal[0], POLLIN, 0}};
        // Closing the pipe's writing end raises a hang-up on the reading end, so non-zero revents
        // there is the signal to stop.
        if (::poll(entries, 2, -1) < 0 || entries[1].revents != 0) {
            return;
        }
        const int descriptor =
            ::accept4(FListener->ListenDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            continue;
        }
        // The 150 and 226 of a listing go out back to back: Nagle would hold the second until
        // the client's delayed ACK of the first, 40 ms a folder.
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The descriptor is listed before its thread starts, so that Serve finds it there to erase
        // when it ends.
        const std::lock_guard lock(FLock);
        FDescriptors.push_back(descriptor);
        FThreads.emplace_back([this, descriptor] { Serve(descriptor); });
    }
}

void TztTreeFtpPeer::Record(const std::string& ACommand) {
    const std::lock_guard lock(FLock);
    FCommands.push_back(ACommand);
}

std::string TztTreeFtpPeer::Listing(const std::string& APath, bool AFacts) {
    std::string lines;
    // Runs without FLock and possibly on several connection threads at once, so the callback must
    // cope with concurrent calls.
    FFolder(APath, [&](const TztTreePeerEntry& AEntry) {
        if (AFacts) {
            lines +=
                AEntry.Folder ? "type=dir;" : "type=file;size=" + std::to_string(AEntry.Size) + ";";
            lines += std::string("modify=") + FixedTime + ";";
            if (!AEntry.UniqueId.empty()) {
                lines += "unique=" + AEntry.UniqueId + ";";
            }
            lines += " " + AEntry.Name + "\r\n";
        } else {
            lines += (AEntry.Folder ? "drwxr-xr-x 1 0 0 " : "-rw-r--r-- 1 0 0 ") +
                     std::to_string(AEntry.Size) + " Jan 05  2001 " + AEntry.Name + "\r\n";
        }
    });
    return lines;
}

// Splits "a/b/c" into folder "a/b" and name "c"; a name without a slash is sought in the login
// folder. The callback cannot be stopped early, so a lookup costs a full pass over the folder; of
// duplicate names the first wins.
bool TztTreeFtpPeer::FindEntry(const std::string& APath, TztTreePeerEntry& AEntry) {
    const std::size_t slash = APath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : APath.substr(0, slash);
    const std::string name = slash == std::string::npos ? APath : APath.substr(slash + 1);
    bool found = false;
    FFolder(folder, [&](const TztTreePeerEntry& AEach) {
        if (!found && AEach.Name == name) {
            AEntry = AEach;
            found = true;
        }
    });
    return found;
}

// The dialogue of one control connection. Passive data connections come to a listener of the
// connection's own, made by PASV or EPSV.
void TztTreeFtpPeer::Serve(int ADescriptor) {
    std::string pending;
    std::string current;
    std::unique_ptr<TztLoopbackPeer> passive;
    // Sends one data transfer between its 150 and 226 replies. The data socket is closed before
    // the 226, since that close marks the end of the bytes, and the listener is dropped, so the
    // next transfer needs a new PASV or EPSV.
    const auto sendData = [&](const std::string& ABytes) {
        if (!passive) {
            Reply(ADescriptor, "425 Use PASV first");
            return;
        }
        Reply(ADescriptor, "150 Here it comes");
        pollfd entry{passive->ListenDescriptor(), POLLIN, 0};
        if (::poll(&entry, 1, IdleTimeOutMilliseconds) == 1) {
            const int data = ::accept4(passive->ListenDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
            TztLoopbackPeer::SendAll(data, ABytes);
            ::close(data);
        }
        passive.reset();
        Reply(ADescriptor, "226 Done");
    };
    Reply(ADescriptor, "220 Tree FTP ready");
    for (std::optional<std::string> line = ReadLine(ADescriptor, pending); line;
         line = ReadLine(ADescriptor, pending)) {
        Record(*line);
        const std::size_t blank = line->find(' ');
        std::string verb = line->substr(0, blank);
        for (char& c : verb) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::string argument = blank == std::string::npos ? "" : line->substr(blank + 1);
        const std::string path = Resolved(current, argument);
        TztTreePeerEntry entry;
        if (verb == "USER") {
            Reply(ADescriptor, "331 Password required");
        } else if (verb == "PASS") {
            Reply(ADescriptor, "230 Logged in");
        } else if (verb == "FEAT") {
            Reply(ADescriptor, FFacts ? "211-Features:\r\n MLST type*;size*;modify*;unique*;\r\n "
                                        "SIZE\r\n MDTM\r\n EPSV\r\n211 End"
                                      : "211-Features:\r\n SIZE\r\n MDTM\r\n EPSV\r\n211 End");
        } else if (verb == "PWD") {
            Reply(ADescriptor, "257 \"/" + current + "\" is the current folder");
        } else if (verb == "CWD") {
            // Accepted without asking the callback whether the folder exists.
            current = path;
            Reply(ADescriptor, "250 OK");
        } else if (verb == "CDUP") {
            current = Resolved(current, "..");
            Reply(ADescriptor, "250 OK");
        } else if (verb == "TYPE" || verb == "MODE" || verb == "STRU" || verb == "OPTS" ||
                   verb == "NOOP") {
            Reply(ADescriptor, "200 OK");
        } else if (verb == "PASV") {
            passive = std::make_unique<TztLoopbackPeer>(nullptr, false, 0);
            // The port goes out as two bytes, high one first: 50000 becomes 195,80, as 195 * 256 +
            // 80 = 50000.
            Reply(ADescriptor, "227 Entering Passive Mode (127,0,0,1," +
                                   std::to_string(passive->Port() / 256) + "," +
                                   std::to_string(passive->Port() % 256) + ")");
        } else if (verb == "EPSV") {
            passive = std::make_unique<TztLoopbackPeer>(nullptr, false, 0);
            Reply(ADescriptor, "229 Entering Extended Passive Mode (|||" +
                                   std::to_string(passive->Port()) + "|)");
        } else if (verb == "LIST" || (verb == "MLSD" && FFacts)) {
            {
                std::unique_lock lock(FLock);
                // The wait releases FLock, letting a RETR on another connection set the flag.
                // FRetrCame is never reset, so after the first RETR held listings go out at once.
                if (FHeld.contains(path) &&
                    !FRetrSeen.wait_for(lock, std::chrono::seconds(HoldTimeOutSeconds),
                                        [this] { return FRetrCame; })) {
                    FHoldTimedOut = true;
                }
            }
            sendData(Listing(path, verb == "MLSD"));
        } else if (verb == "SIZE" && FindEntry(path, entry) && !entry.Folder) {
            Reply(ADescriptor, "213 " + std::to_string(entry.Size));
        } else if (verb == "MDTM" && FindEntry(path, entry)) {
            Reply(ADescriptor, std::string("213 ") + FixedTime);
        } else if (verb == "RETR" && FindEntry(path, entry) && !entry.Folder) {
            {
                // Set before the data goes out, so a held listing is released when the RETR
                // arrives, not when its transfer ends. A RETR answered with 550 does not count.
                const std::lock_guard lock(FLock);
                FRetrCame = true;
            }
            FRetrSeen.notify_all();
            sendData(std::string(static_cast<std::size_t>(entry.Size), 'x'));
        } else if (verb == "SIZE" || verb == "MDTM" || verb == "RETR") {
            Reply(ADescriptor, "550 No such file");
        } else if (verb == "QUIT") {
            Reply(ADescriptor, "221 Bye");
            break;
        } else {
            Reply(ADescriptor, "502 Not implemented");
        }
    }
    // Erasing and closing happen under one lock, so the destructor cannot shut down a number the
    // system has already given to another socket.
    const std::lock_guard lock(FLock);
    std::erase(FDescriptors, ADescriptor);
    ::close(ADescriptor);
}

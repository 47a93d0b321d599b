// ztTreeFtpPeer: an FTP server on loopback whose folders are made up as they are listed, for
// trees no real server holds: endless ones, folders that list themselves, a million entries.
// Each control connection has a thread of its own (the sessions of -j meet one server), with
// plain blocking sockets and passive data connections; every command is recorded in the order
// the server saw it. It answers what clients send around a tree's walk (USER, PASS, FEAT,
// PWD, CWD, TYPE, PASV, EPSV, LIST, MLSD, SIZE, MDTM, RETR, QUIT) and 502 to the rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TztLoopbackPeer;

/// One entry of a made-up folder.
struct TztTreePeerEntry {
    std::string Name;
    bool Folder = false;
    std::int64_t Size = 0;  ///< a file's bytes: RETR sends that many
    std::string UniqueId;   ///< MLSD's unique fact; none when empty
};

/// Gives each entry of the folder APath ("" for the login folder, else "a/b") to AEntry, in
/// the order it is listed. Called on the server's threads, once per listing.
using TztTreePeerFolder = std::function<void(
    const std::string& APath, const std::function<void(const TztTreePeerEntry&)>& AEntry)>;

class TztTreeFtpPeer {
public:
    /// Serves the tree AFolder makes up. With AFacts FEAT lists MLST and MLSD lists the facts
    /// type, size, modify and unique; without, MLSD is refused and LIST serves.
    explicit TztTreeFtpPeer(TztTreePeerFolder AFolder, bool AFacts = false);
    /// Closes every connection and waits for their threads.
    ~TztTreeFtpPeer();
    TztTreeFtpPeer(const TztTreeFtpPeer&) = delete;
    TztTreeFtpPeer& operator=(const TztTreeFtpPeer&) = delete;

    int Port() const;
    /// "ftp://u:p@127.0.0.1:PORT/" followed by APath.
    std::string Url(const std::string& APath) const;
    /// The listing of the folder APath waits until a RETR has come, for HoldTimeOut at most.
    void HoldListing(const std::string& APath);
    /// Whether every held listing was answered because a RETR came, not at the time-out.
    bool HoldsEndedByRetr() const;
    /// Every command line of every connection, in the order they came.
    std::vector<std::string> Commands() const;

    /// How long a held listing waits for a RETR.
    static constexpr int HoldTimeOutSeconds = 10;

private:
    struct TConnection;

    void Accept();
    void Serve(int ADescriptor);
    void Record(const std::string& ACommand);
    std::string Listing(const std::string& APath, bool AFacts);
    /// The entry APath names, found in its folder's listing; none when it lists no such name.
    bool FindEntry(const std::string& APath, TztTreePeerEntry& AEntry);

    TztTreePeerFolder FFolder;
    bool FFacts;
    std::unique_ptr<TztLoopbackPeer> FListener;  // listening only: its port and descriptor
    int FStopSignal[2] = {-1, -1};               // a pipe: closing its writing end stops Accept
    mutable std::mutex FLock;
    std::condition_variable FRetrSeen;
    bool FRetrCame = false;
    bool FHoldTimedOut = false;
    std::set<std::string> FHeld;
    std::vector<std::string> FCommands;
    std::vector<int> FDescriptors;  // the open control connections, shut down at the end
    std::vector<std::thread> FThreads;
    std::thread FAcceptor;
};

// ztDemoFtpServer: vsftpd for the window's tests, in the foreground on a free loopback port
// with its configuration and its tree in a temporary folder, stopped when the object goes. It
// serves the window's demo account (anonymous login whose password must be the listed one) and
// accepts uploads into incoming/.
#pragma once

#include <memory>

#include <string>
#include "tests/support/ztProcesses.h"

class TztDemoFtpServer {
public:
    /// Starts vsftpd for AUserName/APassword (anonymous logins: "anonymous" or "ftp") with the
    /// tree below; throws std::runtime_error with the server's log when it does not come up.
    TztDemoFtpServer(const std::string& AUserName, const std::string& APassword);

    int Port() const { return FPort; }
    /// The served root on the local disk.
    std::string Root() const { return FFolder.Path() + "/root"; }
    /// Writes a file of the served tree (APath relative to the root) readable by the server.
    void PutFile(const std::string& APath, const std::string& AContent) const;
    /// The content of a served file.
    std::string FileContent(const std::string& APath) const;

private:
    TztTempFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TztChildProcess> FServer;
};

/// ASize bytes of a fixed pseudo-random sequence from ASeed.
std::string PatternBytes(std::size_t ASize, unsigned ASeed);

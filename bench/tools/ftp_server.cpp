// bench_ftp_server: the tests' vsftpd for bench/ftp. Starts it on loopback (plain FTP with
// AUTH TLS on one port), prints one line "PORT USER PASSWORD ROOT" and keeps it running until
// its standard input closes.
#include "tests/support/ztFtpServers.h"

#include <unistd.h>
#include <cstdio>
#include <exception>
#include <memory>

int main() {
    try {
        const std::unique_ptr<TztFtpServer> server = TztFtpServer::Start(fsVsftpd);
        std::printf("%d %s %s %s\n", server->Port(), server->User().c_str(),
                    server->Password().c_str(), server->Root().c_str());
        std::fflush(stdout);
        char ignored[256];
        while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
        return 0;
    } catch (const std::exception& AError) {
        std::fprintf(stderr, "bench_ftp_server: %s\n", AError.what());
        return 1;
    }
}

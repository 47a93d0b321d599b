// ftpSessionFuzz: a hostile FTP server's control connection through TztFtp's reading path over
// a real loopback connection: the greeting, the login dialogue, FEAT and the UTF-8 choice, and
// the replies to PWD, SIZE, CWD and NOOP. The first byte picks the file-name encoding and the
// reply character set; the rest is everything the server sends, at once, before it closes.
// Whatever it sends, a failure is one of the pack's errors, and the password never shows in
// its message.
#include "ftp/ztFtp.h"

#include "rtl/ztException.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

constexpr const char* Secret = "Fuzz-secret";

// Blocks on ADescriptor or the stop pipe; false when stopped or closed.
bool WaitReadable(int ADescriptor, int AStop) {
    pollfd entries[] = {{ADescriptor, POLLIN, 0}, {AStop, POLLIN, 0}};
    return ::poll(entries, 2, -1) > 0 && (entries[1].revents & POLLIN) == 0;
}

// The scripted server: the whole text on the first connection, then its half close; what the
// client sends is read and dropped until it closes. Later connections are closed at once.
void Serve(int AListener, int AStop, const std::string& AText) {
    for (bool first = true;; first = false) {
        if (!WaitReadable(AListener, AStop)) {
            return;
        }
        const int connection = ::accept(AListener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        for (std::size_t sent = 0; first && sent < AText.size();) {
            const ssize_t done =
                ::send(connection, AText.data() + sent, AText.size() - sent, MSG_NOSIGNAL);
            if (done <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(done);
        }
        ::shutdown(connection, SHUT_WR);
        char buffer[4096];
        while (WaitReadable(connection, AStop) &&
               ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
    }
}

void CheckFailure(const EztException& AError) {
    Check(AError.Message().find(Secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize < 1) {
        return 0;
    }
    const std::uint8_t options = AData[0];
    const std::string text(reinterpret_cast<const char*>(AData + 1), ASize - 1);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    Check(::listen(listener, 8) == 0);
    Check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    int stop[2];
    Check(::pipe(stop) == 0);
    std::thread peer(Serve, listener, stop[0], std::cref(text));
    {
        TztFtp ftp;
        ftp.SetServer("127.0.0.1");
        ftp.SetPort(ntohs(address.sin_port));
        ftp.SetTimeOut(5000);
        ftp.SetUserName("fuzz");
        ftp.SetPassword(Secret);
        ftp.SetFileNameEncoding(static_cast<TztFtpFileNameEncoding>(options % 3));
        ftp.SetCharSet((options & 4) != 0 ? "utf-8" : "");
        try {
            ftp.Open();
            Check(ftp.Utf8Supported() == (ftp.FeatureList().IndexOf("UTF8") >= 0));
            const std::string directory = ftp.QueryCurrentDirectory();
            Check(directory.find('"') == std::string::npos);
            ftp.QueryFileSize("file.bin");
            ftp.ChangeDirectory("sub");
            ftp.SendNoop();
        } catch (const EztException& e) {
            CheckFailure(e);
        }
        Check(ftp.ReplyPosition() >= 0 && ftp.ReplyPosition() <= ftp.ReplyLines().Count());
    }
    const char wake = 1;
    Check(::write(stop[1], &wake, 1) == 1);
    peer.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ::close(listener);
    return 0;
}

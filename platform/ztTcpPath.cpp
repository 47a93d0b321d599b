#include <ratewell/platform/ztTcpPath.h>

#include <cerrno>
#include <cstddef>

#include <linux/tcp.h>  // glibc's tcp_info lacks the byte counts
#include <netinet/in.h>
#include <sys/socket.h>

namespace ztplatform {

namespace {

// Keeps errno as the caller had it: these calls run between a socket call and the reading of
// its error.
class TErrnoKeeper {
public:
    TErrnoKeeper() : FSaved(errno) {}
    ~TErrnoKeeper() { errno = FSaved; }
    TErrnoKeeper(const TErrnoKeeper&) = delete;
    TErrnoKeeper& operator=(const TErrnoKeeper&) = delete;

private:
    int FSaved;
};

}  // namespace

std::optional<TztTcpPathInfo> ReadTcpPathInfo(TSocket ASocket) {
    const TErrnoKeeper keep;
    tcp_info info{};
    socklen_t length = sizeof info;
    constexpr std::size_t Needed =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    if (::getsockopt(ASocket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < Needed) {
        return std::nullopt;
    }
    return TztTcpPathInfo{std::chrono::microseconds(info.tcpi_rtt),
                          std::chrono::microseconds(info.tcpi_rcv_rtt), info.tcpi_bytes_acked,
                          info.tcpi_bytes_received, info.tcpi_rcv_mss};
}

bool ClampReceiveWindow(TSocket ASocket, int ABytes) {
    const TErrnoKeeper keep;
    return ::setsockopt(ASocket, IPPROTO_TCP, TCP_WINDOW_CLAMP, &ABytes, sizeof ABytes) == 0;
}

bool LimitUnsentBytes(TSocket ASocket, int ABytes) {
    const TErrnoKeeper keep;
    return ::setsockopt(ASocket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &ABytes, sizeof ABytes) == 0;
}

}  // namespace ztplatform

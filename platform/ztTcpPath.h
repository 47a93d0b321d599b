// ztTcpPath: what the kernel knows of a TCP connection's path, for the throttle's background
// mode: its round-trip estimates and the bytes it has moved each way, the cap on the window
// the connection advertises to its peer, and the limit on the bytes it holds unsent. None
// raises or touches WSAGetLastError.
#pragma once

#include <ratewell/platform/ztWinSockBase.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace ztplatform {

struct TztTcpPathInfo {
    /// The smoothed round trip of the data this end sends (0: none measured yet).
    std::chrono::microseconds SendRoundTrip;
    /// The receiver's estimate of the round trip of the data it receives (0: none yet).
    std::chrono::microseconds ReceiveRoundTrip;
    /// Bytes sent and acknowledged by the peer, and bytes received, since the connection began.
    std::uint64_t BytesAcked;
    std::uint64_t BytesReceived;
    /// The size of the segments the peer sends, as this end estimates it (0: none yet).
    std::uint32_t ReceiveSegment;
};

/// The path's figures of the TCP socket ASocket; none for a socket that is not TCP or closed.
std::optional<TztTcpPathInfo> ReadTcpPathInfo(TSocket ASocket);

/// Caps the window ASocket advertises at ABytes (the kernel keeps a floor of its own), so that
/// a peer sends no more than that ahead of what this end has read; false when refused.
bool ClampReceiveWindow(TSocket ASocket, int ABytes);

/// Holds a sender's unsent bytes under ABytes: a send that would queue more in the socket
/// would block instead (0: the system's default, no such limit); false when refused.
bool LimitUnsentBytes(TSocket ASocket, int ABytes);

}  // namespace ztplatform

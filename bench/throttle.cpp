// Throttle accuracy and unthrottled overhead of the transport on loopback.
//
// For each cap, a loopback peer feeds (or drains) a TztTcpClientConnection with the default
// BatchSize; achieved/cap is the bytes moved × 8 over the time ReadData or WriteData took.
// A read of N batches costs N + 1 pauses (its last receive finds nothing and is throttled
// too), so every run moves at least 48 batches and lasts a few seconds at the higher caps.
// Unthrottled, the same transfers are compared with a plain non-blocking recv/send loop with
// the same 8 KiB buffer, measured in the same run.
#include "net/ztSocket.h"
#include "rtl/ztStream.h"
#include "tests/support/ztLoopbackPeer.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
constexpr std::int32_t BatchSize = 8192;

// Takes every byte and keeps none.
class TSinkStream : public TztStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t ACount) override {
        FSize += ACount;
        return ACount;
    }
    std::int64_t Seek(std::int64_t, TztSeekOrigin) override { return FSize; }

private:
    std::int64_t FSize = 0;
};

// Gives ASize bytes of zeros without holding them.
class TZeroStream : public TztStream {
public:
    explicit TZeroStream(std::int64_t ASize) : FSize(ASize) {}
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
        const std::int64_t count = std::min(ACount, FSize - FPosition);
        std::fill_n(static_cast<char*>(ABuffer), count, '\0');
        FPosition += count;
        return count;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override {
        const std::int64_t base = AOrigin == soBeginning ? 0
                                  : AOrigin == soCurrent ? FPosition
                                                         : FSize;
        FPosition = base + AOffset;
        return FPosition;
    }

private:
    std::int64_t FSize;
    std::int64_t FPosition = 0;
};

void PeerSends(int AFd, std::int64_t ABytes) {
    const std::vector<char> block(1 << 16, 'x');
    std::int64_t sent = 0;
    while (sent < ABytes) {
        const auto size =
            static_cast<std::size_t>(std::min<std::int64_t>(block.size(), ABytes - sent));
        const ssize_t done = ::send(AFd, block.data(), size, MSG_NOSIGNAL);
        if (done <= 0) {
            return;
        }
        sent += done;
    }
}

void PeerDrains(int AFd) {
    std::vector<char> block(1 << 16);
    while (::recv(AFd, block.data(), block.size(), 0) > 0) {
    }
}

// Loopback's 64 KiB segments make a slowly reading receiver announce its window only after it
// has almost drained, so its receives come back short and each still costs a full pause. An
// Ethernet-sized segment gives the window updates of a real path.
void LikeEthernet(const TztLoopbackPeer& APeer) {
    const int mss = 1448;
    ::setsockopt(APeer.ListenDescriptor(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

// Seconds one transfer of ABytes took through the transport, reading or writing, at ACap.
double TransportSeconds(bool ARead, std::int64_t ABytes, std::int32_t ACap) {
    TztLoopbackPeer peer([&](int AFd) { ARead ? PeerSends(AFd, ABytes) : PeerDrains(AFd); });
    LikeEthernet(peer);
    TztTcpClientConnection client;
    client.SetNetworkStream(std::make_unique<TztNetworkStream>());
    client.SetTimeOut(60000);
    client.SetBatchSize(BatchSize);
    client.Open(peer.Host(), peer.Port());
    client.SetBitsPerSec(ACap);
    const auto start = TClock::now();
    if (ARead) {
        TSinkStream sink;
        client.SetReadToEnd(true);
        client.ReadData(&sink);
    } else {
        TZeroStream source(ABytes);
        client.WriteData(&source);
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    client.Close(false);
    return seconds;
}

// The same transfer with a plain non-blocking loop of recv or send on an 8 KiB buffer.
double PlainLoopSeconds(bool ARead, std::int64_t ABytes) {
    TztLoopbackPeer peer([&](int AFd) { ARead ? PeerSends(AFd, ABytes) : PeerDrains(AFd); });
    LikeEthernet(peer);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(peer.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{fd, POLLOUT, 0};
    ::poll(&entry, 1, -1);
    std::vector<char> buffer(BatchSize);
    const auto start = TClock::now();
    std::int64_t moved = 0;
    while (ARead || moved < ABytes) {
        const ssize_t done =
            ARead ? ::recv(fd, buffer.data(), buffer.size(), 0)
                  : ::send(
                        fd, buffer.data(),
                        static_cast<std::size_t>(std::min<std::int64_t>(BatchSize, ABytes - moved)),
                        MSG_NOSIGNAL);
        if (done > 0) {
            moved += done;
        } else if (done == 0) {
            break;
        } else {
            entry = {fd, static_cast<short>(ARead ? POLLIN : POLLOUT), 0};
            ::poll(&entry, 1, -1);
        }
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    ::close(fd);
    return seconds;
}

struct TRow {
    double ReadRatio = 0;
    double WriteRatio = 0;
};
std::map<std::int32_t, TRow> CapRows;
double UnthrottledRead[2] = {};  // ours, plain (bytes per second)
double UnthrottledWrite[2] = {};

void ThrottledTransfer(benchmark::State& AState) {
    const auto cap = static_cast<std::int32_t>(AState.range(0));
    const bool read = AState.range(1) != 0;
    const std::int64_t bytes = std::max<std::int64_t>(std::int64_t(cap) / 8 * 3, 48 * BatchSize);
    for (auto _ : AState) {
        const double seconds = TransportSeconds(read, bytes, cap);
        AState.SetIterationTime(seconds);
        const double ratio = (double(bytes) * 8 / seconds) / cap;
        (read ? CapRows[cap].ReadRatio : CapRows[cap].WriteRatio) = ratio;
        AState.counters["achieved/cap"] = ratio;
    }
}

void Unthrottled(benchmark::State& AState) {
    const bool read = AState.range(0) != 0;
    const bool plain = AState.range(1) != 0;
    constexpr std::int64_t Bytes = std::int64_t(2) << 30;
    for (auto _ : AState) {
        const double seconds =
            plain ? PlainLoopSeconds(read, Bytes) : TransportSeconds(read, Bytes, 0);
        AState.SetIterationTime(seconds);
        (read ? UnthrottledRead : UnthrottledWrite)[plain ? 1 : 0] = double(Bytes) / seconds;
    }
    AState.SetBytesProcessed(AState.iterations() * Bytes);
}

constexpr std::int64_t Caps[] = {64000, 1000000, 3000000, 10000000, 100000000, 1000000000};

}  // namespace

int main(int AArgc, char** AArgv) {
    for (const std::int64_t cap : Caps) {
        for (const int read : {1, 0}) {
            benchmark::RegisterBenchmark(read != 0 ? "throttled/read" : "throttled/write",
                                         ThrottledTransfer)
                ->Args({cap, read})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const int read : {1, 0}) {
        for (const int plain : {0, 1}) {
            benchmark::RegisterBenchmark(
                plain != 0 ? "unthrottled/plain_loop" : "unthrottled/transport", Unthrottled)
                ->Args({read, plain})
                ->Iterations(3)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&AArgc, AArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-14s %12s %12s\n", "cap (bit/s)", "read a/c", "write a/c");
    double worst = 10;
    double highest = 0;
    for (const auto& [cap, row] : CapRows) {
        std::printf("%-14d %12.4f %12.4f\n", cap, row.ReadRatio, row.WriteRatio);
        worst = std::min({worst, row.ReadRatio, row.WriteRatio});
        highest = std::max({highest, row.ReadRatio, row.WriteRatio});
    }
    const double readRatio = UnthrottledRead[1] > 0 ? UnthrottledRead[0] / UnthrottledRead[1] : 0;
    const double writeRatio =
        UnthrottledWrite[1] > 0 ? UnthrottledWrite[0] / UnthrottledWrite[1] : 0;
    std::printf("\nunthrottled    %10s %10s %8s\n", "ours MB/s", "plain MB/s", "ratio");
    std::printf("read           %10.0f %10.0f %8.3f\n", UnthrottledRead[0] / 1e6,
                UnthrottledRead[1] / 1e6, readRatio);
    std::printf("write          %10.0f %10.0f %8.3f\n", UnthrottledWrite[0] / 1e6,
                UnthrottledWrite[1] / 1e6, writeRatio);
    std::printf(
        "throttle_min_ratio=%.4f throttle_max_ratio=%.4f unthrottled_read_vs_plain=%.3f "
        "unthrottled_write_vs_plain=%.3f\n",
        worst, highest, readRatio, writeRatio);
    return 0;
}

// Bulk download over loopback TLS: a TztTcpClientConnection with a TztTlsNetworkStream reading
// to the end, against a minimal OpenSSL client (SSL_read on a plain blocking socket into a
// 16 KiB buffer) reading the same server in the same run. The server is an OpenSSL thread that
// writes the bytes in 16 KiB records and closes with close_notify; both clients negotiate
// TLS 1.3 with it. The figure is our throughput over the minimal client's, per BatchSize
// (8192 is the connection's default).
#include <ratewell/net/ztSocket.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/tls/ztTlsStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztSelfSignedServer.h"

#include <benchmark/benchmark.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
// Works out to 536,870,912 bytes, exactly 32,768 blocks of 16 KiB, so the server's loop ends right
// on this count. The 64-bit type matters for products: five iterations come to about 2.7 billion,
// past a signed 32-bit integer.
constexpr std::int64_t Bytes = std::int64_t(512) << 20;

// Serves one connection and leaves closing AFd to the caller, since SSL_set_fd does not hand the
// descriptor's ownership to the SSL object.
void ServeBytes(int AFd) {
    const ztplatform::TSslPtr<SSL> ssl(SSL_new(SelfSignedServerContext()));
    SSL_set_fd(ssl.get(), AFd);
    if (SSL_accept(ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
        // result of a later call on it.
        ERR_clear_error();
        return;
    }
    const std::vector<char> block(16384, 'x');
    for (std::int64_t sent = 0; sent < Bytes;) {
        const int written = SSL_write(ssl.get(), block.data(), static_cast<int>(block.size()));
        if (written <= 0) {
            ERR_clear_error();
            return;
        }
        sent += written;
    }
    SSL_shutdown(ssl.get());
}

// Takes every byte and keeps none.
class TSinkStream : public TztStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t ACount) override {
        FSize += ACount;
        return ACount;
    }
    // Ignores offset and origin: nothing is stored, so the running total serves as both position
    // and size.
    std::int64_t Seek(std::int64_t, TztSeekOrigin) override { return FSize; }

private:
    std::int64_t FSize = 0;
};

// Times only ReadData; Open comes before the clock starts and Close after it stops. AReceived lets
// the caller reject a short download.
double StreamSeconds(std::int32_t ABatchSize, std::int64_t& AReceived) {
    TztLoopbackPeer peer(ServeBytes);
    TztTcpClientConnection client;
    auto stream = std::make_unique<TztTlsNetworkStream>();
    stream->SetTargetName("localhost");
    stream->SetTLSFlags({tfUseTLS12, tfUseTLS13});
    stream->SetCertificateFlags({cfIgnoreUnknownAuthority});
    client.SetNetworkStream(std::move(stream));
    client.SetTimeOut(60000);
    client.SetBatchSize(ABatchSize);
    client.Open(peer.Host(), peer.Port());
    TSinkStream sink;
    client.SetReadToEnd(true);
    const auto start = TClock::now();
    client.ReadData(&sink);
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    AReceived = sink.Size();
    client.Close(false);
    return seconds;
}

double MinimalSeconds(std::int64_t& AReceived) {
    TztLoopbackPeer peer(ServeBytes);
    // Built once and shared by later calls, so only the first pays for it, ahead of the timed
    // part. OpenSSL clients do not verify the peer by default, which is why the self-signed server
    // is accepted here without a flag.
    static const ztplatform::TSslPtr<SSL_CTX> Context(SSL_CTX_new(TLS_client_method()));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(peer.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const ztplatform::TSslPtr<SSL> ssl(SSL_new(Context.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_connect(ssl.get());
    std::vector<char> buffer(16384);
    AReceived = 0;
    // The handshake is already done, so the figure covers the reads alone.
    const auto start = TClock::now();
    while (true) {
        const int read = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        // Both the orderly end (0) and an error (negative) stop the loop; Download tells them
        // apart by comparing the byte count with Bytes.
        if (read <= 0) {
            break;
        }
        AReceived += read;
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    ERR_clear_error();
    ::close(fd);
    return seconds;
}

// Each iteration downloads once through each client, in alternating order, so that both see
// the same machine; the figure per BatchSize is the median of the iterations' ratios.
struct TPairs {
    std::vector<double> Ratios;
    double StreamRate = 0;  // best of the iterations, bytes per second
    double MinimalRate = 0;
};
std::map<std::int32_t, TPairs> Results;

// Takes a copy, so sorting leaves the caller's order alone. Five values give index 2, the true
// middle; an even count gives the upper of the two middle values, and an empty list gives 0.
double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? 0 : AValues[AValues.size() / 2];
}

void Download(benchmark::State& AState) {
    const auto batch = static_cast<std::int32_t>(AState.range(0));
    // References into a std::map stay valid as other keys are added, and results for a repeated
    // batch size add up in the same entry.
    TPairs& pairs = Results[batch];
    for (auto _ : AState) {
        std::int64_t streamBytes = 0;
        std::int64_t minimalBytes = 0;
        double stream = 0;
        double minimal = 0;
        // The count of stored ratios picks the order: with 0, 2 or 4 stored the minimal client
        // goes first, with 1 or 3 the stream does.
        if (pairs.Ratios.size() % 2 == 0) {
            minimal = MinimalSeconds(minimalBytes);
            stream = StreamSeconds(batch, streamBytes);
        } else {
            stream = StreamSeconds(batch, streamBytes);
            minimal = MinimalSeconds(minimalBytes);
        }
        // Checked before anything is recorded, because a truncated download would pass for a fast
        // one.
        if (streamBytes != Bytes || minimalBytes != Bytes) {
            AState.SkipWithError("a download came short");
            return;
        }
        // Only the stream's time is reported; the wall time of an iteration would include the
        // minimal client too.
        AState.SetIterationTime(stream);
        // Both moved the same bytes, so the inverse ratio of times is the ratio of throughputs:
        // 0.5 s against 0.4 s gives 1.25, and above 1 the stream is faster.
        pairs.Ratios.push_back(minimal / stream);
        // The two best rates may come from different iterations, so their quotient need not match
        // the median ratio.
        pairs.StreamRate = std::max(pairs.StreamRate, double(Bytes) / stream);
        pairs.MinimalRate = std::max(pairs.MinimalRate, double(Bytes) / minimal);
        AState.counters["vs_openssl"] = minimal / stream;
    }
    AState.SetBytesProcessed(AState.iterations() * Bytes);
}

// The summary line in main looks these sizes up by value, so a change here must be made there too.
constexpr std::int32_t Batches[] = {8192, 16384, 65536};

}  // namespace

int main(int AArgc, char** AArgv) {
    for (const std::int32_t batch : Batches) {
        benchmark::RegisterBenchmark("download/tls_stream_vs_openssl", Download)
            ->Arg(batch)
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&AArgc, AArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-10s %12s %14s %14s\n", "BatchSize", "ours MB/s", "openssl MB/s",
                "median ratio");
    for (const auto& [batch, pairs] : Results) {
        std::printf("%-10d %12.0f %14.0f %14.3f\n", batch, pairs.StreamRate / 1e6,
                    pairs.MinimalRate / 1e6, Median(pairs.Ratios));
    }
    // Indexing adds an empty entry for a size that did not run, for instance when filtered out,
    // and its median prints as 0.000.
    std::printf(
        "tls_download_vs_openssl=%.3f tls_download_vs_openssl_batch16k=%.3f "
        "tls_download_vs_openssl_batch64k=%.3f\n",
        Median(Results[8192].Ratios), Median(Results[16384].Ratios), Median(Results[65536].Ratios));
    return 0;
}

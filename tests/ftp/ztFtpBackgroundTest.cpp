#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztBackgroundRate.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztFtpServers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the data connection of the running transfer at hand.
class TProbeFtp : public TztFtp {
public:
    void InitPassiveDataConnection(TztTcpClientConnection& AConnection, const std::string& AHost,
                                   int APort, std::int64_t ATotalBytes) override {
        TztFtp::InitPassiveDataConnection(AConnection, AHost, APort, ATotalBytes);
        Data = &AConnection;
    }
    TztTcpClientConnection* Data = nullptr;
};

// The cap the kernel puts on the window the connection advertises.
int WindowClamp(TztConnection& AConnection) {
    int clamp = 0;
    socklen_t length = sizeof clamp;
    EXPECT_EQ(
        ::getsockopt(AConnection.Socket().Handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, &length),
        0);
    return clamp;
}

// AFtp logged in to AServer, passive.
void OpenOn(TztFtp& AFtp, const TztFtpServer& AServer) {
    AFtp.SetServer(AServer.Host());
    AFtp.SetPort(AServer.Port());
    AFtp.SetUserName(AServer.User());
    AFtp.SetPassword(AServer.Password());
    AFtp.SetPassiveMode(true);
    AFtp.Open();
}

// Downloads AName with AFtp, closes it, and checks that the file of ASize bytes made from
// ASeed arrived whole.
void DownloadWhole(TztFtp& AFtp, const std::string& AName, std::int64_t ASize,
                   std::uint64_t ASeed) {
    TztMemoryStream destination;
    AFtp.Download(AName, destination);
    AFtp.Close();
    std::string expected(static_cast<std::size_t>(ASize), '\0');
    GeneratedBytes(ASeed, 0, expected.data(), expected.size());
    ASSERT_EQ(destination.Size(), ASize);
    EXPECT_EQ(std::memcmp(destination.Memory(), expected.data(), expected.size()), 0)
        << "seed " << ASeed;
}

// Background mode switched on during a download reaches it at its next socket call: the
// calls are paid at the controller's rate and the advertised window is capped to what that
// rate needs (on loopback, the floor of a few segments). Switched off, both are lifted. The
// file arrives whole either way.
TEST(ztFtpBackground, ReachesARunningDownloadAndLeavesIt) {
    constexpr std::int64_t Size = 1 << 20;
    constexpr std::int64_t SwitchOffAt = 256 * 1024;
    constexpr std::uint64_t Seed = 43;
    TztFtpServer& server = SharedFtpServer(fsVsftpd);
    server.WriteGeneratedFile("background.bin", Size, Seed);
    TProbeFtp ftp;
    OpenOn(ftp, server);
    EXPECT_FALSE(ftp.Background());
    EXPECT_EQ(ftp.CurrentBitsPerSec(), 0);

    enum TPhase : std::uint8_t {
        phBefore,
        phOn,
        phOff
    };
    TPhase phase = phBefore;
    int clampOn = 0;
    int clampOff = 0;
    std::vector<std::int64_t> ratesOn;
    std::vector<std::int64_t> ratesOff;
    ftp.SetOnProgress([&](TztObject*, std::int64_t ABytes, std::int64_t) {
        if (ABytes == 0 || ftp.Data == nullptr) {
            return;
        }
        switch (phase) {
            case phBefore:
                EXPECT_EQ(ftp.CurrentBitsPerSec(), 0);
                ftp.SetBackground(true);
                phase = phOn;
                break;
            case phOn:
                ratesOn.push_back(ftp.CurrentBitsPerSec());
                clampOn = std::max(clampOn, WindowClamp(*ftp.Data));
                if (ABytes >= SwitchOffAt) {
                    ftp.SetBackground(false);
                    phase = phOff;
                }
                break;
            case phOff:
                ratesOff.push_back(ftp.CurrentBitsPerSec());
                clampOff = std::max(clampOff, WindowClamp(*ftp.Data));
                break;
        }
    });
    ASSERT_NO_FATAL_FAILURE(DownloadWhole(ftp, "background.bin", Size, Seed));
    ASSERT_EQ(phase, phOff);
    ASSERT_FALSE(ratesOn.empty());
    for (const std::int64_t rate : ratesOn) {
        EXPECT_GE(rate, BackgroundMinRate);
    }
    // On loopback the window is a few of the peer's segments of up to 64 KiB. Once lifted, the
    // kernel's receive autotuning may set the clamp again as it grows the buffer, so the
    // highest reading after the lift is the one that shows it.
    EXPECT_GT(clampOn, 0);
    EXPECT_LE(clampOn, 4 * 65536);
    ASSERT_FALSE(ratesOff.empty());
    EXPECT_EQ(*std::max_element(ratesOff.begin(), ratesOff.end()), 0);
    EXPECT_GT(clampOff, clampOn * 1000);
    EXPECT_FALSE(ftp.Background());
}

}  // namespace

// A fixed cap holds a download's advertised window to what its rate needs as background mode
// does (on loopback, the floor of a few segments), so that the server cannot burst past the
// reader into the path's queue; a new cap moves the window with it, and a lifted cap lifts it.
TEST(ztFtpWindow, AFixedCapHoldsTheWindowOfItsRateUntilLifted) {
    constexpr std::int64_t Size = 3 << 20;
    constexpr std::int64_t LowCap = 40'000'000;
    constexpr std::int64_t HighCap = 400'000'000;
    constexpr std::int64_t RaiseAt = 256 * 1024;
    constexpr std::int64_t LiftAt = RaiseAt + (1 << 20);
    constexpr std::uint64_t Seed = 47;
    TztFtpServer& server = SharedFtpServer(fsVsftpd);
    server.WriteGeneratedFile("capped.bin", Size, Seed);
    TProbeFtp ftp;
    OpenOn(ftp, server);
    ftp.SetBitsPerSec(LowCap);

    int clampLow = 0;
    int clampHigh = 0;
    int clampOff = 0;
    ftp.SetOnProgress([&](TztObject*, std::int64_t ABytes, std::int64_t) {
        if (ABytes == 0 || ftp.Data == nullptr) {
            return;
        }
        if (ftp.BitsPerSec() == LowCap) {
            clampLow = std::max(clampLow, WindowClamp(*ftp.Data));
            if (ABytes >= RaiseAt) {
                ftp.SetBitsPerSec(HighCap);
            }
        } else if (ftp.BitsPerSec() == HighCap) {
            clampHigh = std::max(clampHigh, WindowClamp(*ftp.Data));
            if (ABytes >= LiftAt) {
                ftp.SetBitsPerSec(0);
            }
        } else {
            clampOff = std::max(clampOff, WindowClamp(*ftp.Data));
        }
    });
    ASSERT_NO_FATAL_FAILURE(DownloadWhole(ftp, "capped.bin", Size, Seed));
    EXPECT_GT(clampLow, 0);
    EXPECT_LE(clampLow, 4 * 65536);
    // At least what the high cap moves in the queuing target, whatever the round trip.
    EXPECT_GE(clampHigh, HighCap / 8 / 100);
    // The highest reading after the lift: autotuning may lower the clamp again later.
    EXPECT_GT(clampOff, clampHigh * 100);
}

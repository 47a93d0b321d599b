// Resources over a long session of work: a hundred sequential logins, each with ten downloads,
// a refused download and a listing, against a real vsftpd must leave no descriptor or thread
// behind and keep the memory in use flat after a warm-up. (Memory that is no longer reachable
// is caught by LeakSanitizer when the sanitizer build runs this test.)
#include <ratewell/ftp/ztFtp.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/util/ztStringsUtils.h>
#include <ratewell/util/ztUtils.h>
#include "tests/support/ztFtpServers.h"
#include "tests/support/ztTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer run time's count of the heap bytes in use (its allocator interface; GCC does
// not install the header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int WarmUpRounds = 5;
// A login costs vsftpd about 70 ms of its own (mostly checking the password), a download a
// few: a thousand downloads over a hundred logins keep the run short, also under sanitizers.
// RATEWELL_RESOURCE_ROUNDS asks for another number of logins (a thousand for a long run).
int Rounds() {
    const char* rounds = std::getenv("RATEWELL_RESOURCE_ROUNDS");
    return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 100;
}
constexpr int TransfersPerLogin = 10;
// Memory in use may move by allocator noise, never by a leak per round: a thousand downloads
// that each kept a reply list, a stream or a connection would cost well over this.
constexpr std::int64_t MemorySlackKiB = 4096;

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count - 1;  // the iterator's own
}

// A number field of /proc/self/status ("VmRSS", "Threads"); -1 when it is missing.
std::int64_t StatusField(const std::string& AName) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = AName + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stoll(line.substr(prefix.size()));
        }
    }
    return -1;
}

std::int64_t ResidentKiB() {
    return StatusField("VmRSS");
}

// The memory in use: the resident set, or under AddressSanitizer (which keeps freed blocks in
// quarantine, so the resident set grows without a leak) the bytes its allocator has handed out
// and not taken back.
std::int64_t MemoryInUseKiB() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return ResidentKiB();
#endif
}

// What MemoryInUseKiB counts, for the figures printed.
const char* MemoryMeasure() {
#if defined(__SANITIZE_ADDRESS__)
    return "heap in use";
#else
    return "resident";
#endif
}

// One round: log in, download the file TransfersPerLogin times, fail to download a missing
// one, list the root, log out.
void Round(const TztFtpServer& AServer, const TztFtpTreeFile& AFile, int ARound) {
    TztFtp ftp;
    ftp.SetServer(AServer.Host());
    ftp.SetPort(AServer.Port());
    ftp.SetUserName(AServer.User());
    ftp.SetPassword(AServer.Password());
    ftp.SetPassiveMode(true);
    ftp.SetTimeOut(FaultLongTimeOut);
    ftp.Open();
    for (int i = 0; i < TransfersPerLogin; ++i) {
        TztMemoryStream data;
        ftp.Download("/" + AFile.Path, data);
        ASSERT_EQ(data.AsText(), AFile.Content) << "round " << ARound << ", transfer " << i;
    }
    // The failure paths too: a refused download frees its data connection on the way out.
    TztMemoryStream missing;
    try {
        ftp.Download("/no-such-file", missing);
        ADD_FAILURE() << "round " << ARound << ": a missing file was downloaded";
    } catch (const EztTcpClientError& e) {
        ASSERT_EQ(e.ErrorCode(), 550) << "round " << ARound << ": " << e.Message();
    }
    TztStringList listing;
    ftp.ListDirectory(listing, "/", false);
    ASSERT_GE(IndexOfText(listing, "readme.txt", false), 0)
        << "round " << ARound << ": " << listing.Text();
    ftp.Close();
    ASSERT_FALSE(ftp.Active());
}

}  // namespace

TEST(ztFtpResource, ThousandLoginsAndTransfersLeaveNoDescriptorAndFlatMemory) {
    const auto server = TztFtpServer::Start(fsVsftpd);
    // The largest file of the tree, so that each round moves real data.
    const TztFtpTreeFile* largest = &TztFtpServer::Files().front();
    for (const TztFtpTreeFile& candidate : TztFtpServer::Files()) {
        if (candidate.Content.size() > largest->Content.size()) {
            largest = &candidate;
        }
    }
    const TztFtpTreeFile& file = *largest;
    for (int i = 0; i < WarmUpRounds; ++i) {
        ASSERT_NO_FATAL_FAILURE(Round(*server, file, i));
    }
    const int descriptorsBefore = OpenDescriptors();
    const std::int64_t threadsBefore = StatusField("Threads");
    const std::int64_t memoryBefore = MemoryInUseKiB();
    const std::int64_t residentBefore = ResidentKiB();
    const int rounds = Rounds();
    for (int i = 0; i < rounds; ++i) {
        ASSERT_NO_FATAL_FAILURE(Round(*server, file, i)) << server->Log();
    }
    const int descriptorsAfter = OpenDescriptors();
    const std::int64_t threadsAfter = StatusField("Threads");
    const std::int64_t memoryAfter = MemoryInUseKiB();
    const std::int64_t residentAfter = ResidentKiB();
    std::printf(
        "over %d logins and %d downloads: descriptors %d -> %d, threads %lld -> %lld, %s %lld kB "
        "-> %lld kB, VmRSS %lld kB -> %lld kB\n",
        rounds, rounds * TransfersPerLogin, descriptorsBefore, descriptorsAfter,
        static_cast<long long>(threadsBefore), static_cast<long long>(threadsAfter),
        MemoryMeasure(), static_cast<long long>(memoryBefore), static_cast<long long>(memoryAfter),
        static_cast<long long>(residentBefore), static_cast<long long>(residentAfter));
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_EQ(threadsAfter, threadsBefore);
    ASSERT_GT(memoryBefore, 0);
    EXPECT_LE(memoryAfter - memoryBefore, MemorySlackKiB);
}

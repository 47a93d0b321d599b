#include "tests/sample/ztDemoFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto StartLimit = 15s;
constexpr auto PollInterval = 5ms;
constexpr int StartAttempts = 3;

std::string ReadText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Accepts(int APort) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return connected;
}

// vsftpd drops to its "ftp" user for anonymous sessions: the tree is readable by everyone, and
// incoming/ is writable for uploads (vsftpd refuses a chroot whose root the session may write).
std::string Configuration(const std::string& AFolder, int APort) {
    return "listen=YES\n"
           "listen_ipv6=NO\n"
           "listen_address=127.0.0.1\n"
           "listen_port=" +
           std::to_string(APort) +
           "\n"
           "background=NO\n"
           "anonymous_enable=YES\n"
           "local_enable=NO\n"
           "anon_root=" +
           AFolder +
           "/root\n"
           "write_enable=YES\n"
           "anon_upload_enable=YES\n"
           "anon_mkdir_write_enable=YES\n"
           "anon_other_write_enable=YES\n"
           "anon_umask=022\n"
           "secure_email_list_enable=YES\n"
           "email_password_file=" +
           AFolder +
           "/passwords\n"
           "secure_chroot_dir=" +
           AFolder +
           "/empty\n"
           "seccomp_sandbox=NO\n"
           "isolate=NO\n"
           "isolate_network=NO\n"
           "connect_from_port_20=NO\n"
           "use_localtime=YES\n"
           "vsftpd_log_file=" +
           AFolder + "/vsftpd.log\n";
}

}  // namespace

std::string PatternBytes(std::size_t ASize, unsigned ASeed) {
    std::mt19937 generator(ASeed);
    std::string bytes(ASize, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

TztDemoFtpServer::TztDemoFtpServer(const std::string& AUserName, const std::string& APassword) {
    if (AUserName != "anonymous" && AUserName != "ftp") {
        throw std::runtime_error("vsftpd serves the demo account as an anonymous login");
    }
    const std::string vsftpd = FindProgram("vsftpd", "vsftpd");
    const std::string& folder = FFolder.Path();
    std::filesystem::create_directory(folder + "/empty");
    std::filesystem::create_directory(Root());
    ::chmod(folder.c_str(), 0755);
    ::chmod(Root().c_str(), 0755);
    std::filesystem::create_directory(Root() + "/incoming");
    ::chmod((Root() + "/incoming").c_str(), 0777);
    FFolder.WriteFile("passwords", APassword + "\n");
    const std::string log = folder + "/server.log";
    for (int attempt = 1;; ++attempt) {
        FPort = FreeLoopbackPort();
        const std::string config = FFolder.WriteFile("vsftpd.conf", Configuration(folder, FPort));
        FServer = std::make_unique<TztChildProcess>(std::vector<std::string>{vsftpd, config}, log);
        const auto deadline = std::chrono::steady_clock::now() + StartLimit;
        while (!Accepts(FPort) && FServer->Running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("vsftpd did not accept on port " + std::to_string(FPort) +
                                         "; its log:\n" + ReadText(log));
            }
            std::this_thread::sleep_for(PollInterval);
        }
        if (FServer->Running()) {
            return;
        }
        if (attempt == StartAttempts) {
            throw std::runtime_error("vsftpd ended before accepting connections; its log:\n" +
                                     ReadText(log));
        }
    }
}

void TztDemoFtpServer::PutFile(const std::string& APath, const std::string& AContent) const {
    const std::filesystem::path path = Root() + "/" + APath;
    std::filesystem::create_directories(path.parent_path());
    for (auto folder = path.parent_path(); folder.string().size() > Root().size();
         folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << AContent;
    ::chmod(path.c_str(), 0644);
}

std::string TztDemoFtpServer::FileContent(const std::string& APath) const {
    return ReadText(Root() + "/" + APath);
}

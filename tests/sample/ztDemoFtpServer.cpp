/*
 * Sets up a temporary folder, writes a vsftpd configuration that points into it and starts the
 * server on a loopback port. The constructor must lay out the folders and the password list first,
 * because the configuration names them by path. After that, tests exchange files with the server
 * through the disk: PutFile places content under the served root and FileContent reads it back
 * from there, neither of them using FTP.
 */
#include "tests/sample/ztDemoFtpServer.h"

#include "tests/support/ztLoopbackPorts.h"

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// vsftpd drops to its "ftp" user for anonymous sessions: the tree is readable by everyone, and
// incoming/ is writable for uploads (vsftpd refuses a chroot whose root the session may write).
std::string Configuration(const std::string& AFolder, int APort) {
    // With secure_email_list_enable, vsftpd accepts an anonymous login only if its password is
    // listed in email_password_file. For the folder /tmp/x, the served root becomes /tmp/x/root.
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
           // FEAT announces UTF8, as most servers' do: the session reads listings as UTF-8.
           "utf8_filesystem=YES\n"
           "vsftpd_log_file=" +
           AFolder + "/vsftpd.log\n";
}

}  // namespace

std::string PatternBytes(std::size_t ASize, unsigned ASeed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Each
    // byte takes the low 8 bits of one draw, so a shorter pattern is a prefix of a longer one with
    // the same seed.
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
    // Serves as secure_chroot_dir in the configuration.
    std::filesystem::create_directory(folder + "/empty");
    std::filesystem::create_directory(Root());
    ::chmod(folder.c_str(), 0755);
    ::chmod(Root().c_str(), 0755);
    std::filesystem::create_directory(Root() + "/incoming");
    ::chmod((Root() + "/incoming").c_str(), 0777);
    FFolder.WriteFile("passwords", APassword + "\n");
    const std::string log = folder + "/server.log";
    FServer = StartOnFreePort("vsftpd", log, FPort, [&](int APort) {
        const std::string config = FFolder.WriteFile("vsftpd.conf", Configuration(folder, APort));
        return std::vector<std::string>{vsftpd, config};
    });
}

void TztDemoFtpServer::PutFile(const std::string& APath, const std::string& AContent) const {
    const std::filesystem::path path = Root() + "/" + APath;
    // Folders made here become readable for the server's anonymous user; existing ones keep
    // their modes (incoming/ stays writable for uploads).
    std::vector<std::filesystem::path> made;
    for (auto folder = path.parent_path();
         folder.string().size() > Root().size() && !std::filesystem::exists(folder);
         folder = folder.parent_path()) {
        made.push_back(folder);
    }
    std::filesystem::create_directories(path.parent_path());
    for (const std::filesystem::path& folder : made) {
        ::chmod(folder.c_str(), 0755);
    }
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << AContent;
    ::chmod(path.c_str(), 0644);
}

std::string TztDemoFtpServer::FileContent(const std::string& APath) const {
    return ReadFileText(Root() + "/" + APath);
}

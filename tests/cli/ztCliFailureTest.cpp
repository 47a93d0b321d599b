/*
 * Checks how an error becomes an exit code and a line of text, and how a command is masked. The
 * functions are called directly with errors and strings built by hand, so no connection or server
 * is needed and no test depends on another. ExitCodeFor gets the error together with a context of
 * a phase and two flags, because the error alone does not settle the code.
 */
#include "cli/ztCliFailure.h"

#include <ratewell/client/ztTcpClient.h>
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/tls/ztSspi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// One object under several contexts shows what the context decides: the 530 reply gives ecLogin in
// phLogin, ecTls in phTls and ecTransfer in phCommand. Elsewhere the kind of error outweighs it:
// the passive mode error gives ecUsage although the second flag is set.
TEST(ztCliFailure, ExitCodeForClassifiesByKindAndPhase) {
    const EztSocketError refused("Connection refused", 111);
    const EztTcpClientError reply("530 Login incorrect.", 530);
    // The literal is above the largest int, so the cast gives a negative code, -2146762487. In
    // phConnect without flags it leads to ecTls, where code 111 leads to ecConnection.
    const EztSocketError untrusted("not trusted", static_cast<int>(0x800B0109U));
    const struct {
        const char* Name;
        // A reference keeps the error's dynamic type, which a copy as std::exception would slice
        // away. The temporaries in the rows live as long as the array, since aggregate
        // initialisation with braces extends their life.
        const std::exception& Error;
        TztFailureContext Context;
        TztCliExitCode Code;
    } rows[] = {
        {"refused while connecting", refused, {phConnect, false, false}, ecConnection},
        {"refused by the way of a proxy", refused, {phConnect, true, false}, ecProxy},
        {"reply during login", reply, {phLogin, false, false}, ecLogin},
        {"connection lost during login", refused, {phLogin, false, false}, ecConnection},
        {"reply to AUTH TLS", reply, {phTls, false, false}, ecTls},
        {"reply to a transfer", reply, {phCommand, false, false}, ecTransfer},
        {"security status", untrusted, {phConnect, false, false}, ecTls},
        {"rejected certificate", untrusted, {phTls, false, true}, ecTlsVerify},
        {"socks refusal", EztSocksFirewallError("refused", 91), {phConnect, true, false}, ecProxy},
        {"http proxy refusal",
         EztHttpProxyError("HTTP/1.1 403 Forbidden", 403, ""),
         {phConnect, true, false},
         ecProxy},
        {"security package",
         EztSSPIError("no package", ztSspiNoPackage),
         {phTls, false, false},
         ecTls},
        {"local stream",
         EztStreamError("Stream write error"),
         {phCommand, false, false},
         ecLocalFile},
        {"passive needed",
         EztFtpError("The passive FTP mode is required", ztFtpPassiveModeRequired),
         {phCommand, true, false},
         ecUsage},
        {"download cut short",
         EztFtpError("The download ended after 1000 of 60000 bytes", ztFtpSizeMismatch),
         {phCommand, false, false},
         ecTransfer},
        {"resumed upload onto a larger file",
         EztFtpError("The remote file is larger than the local one", ztFtpRemoteFileLarger),
         {phCommand, false, false},
         ecTransfer},
        {"resumed upload of another size",
         EztFtpError("The remote file's size differs from the local one's",
                     ztFtpUploadSizeMismatch),
         {phCommand, false, false},
         ecTransfer},
        {"listing too long",
         EztFtpError("The directory listing is too long", ztFtpListingTooLong),
         {phCommand, false, false},
         ecTransfer},
        {"own error", EztCliError("x", ecLocalFile), {phCommand, false, false}, ecLocalFile},
        {"local folder",
         std::filesystem::filesystem_error("cannot create directory",
                                           std::make_error_code(std::errc::permission_denied)),
         {phCommand, false, false},
         ecLocalFile},
        {"anything else", std::runtime_error("x"), {phCommand, false, false}, ecFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ExitCodeFor(row.Error, row.Context), row.Code);
    }
}

// The verb is matched as a whole word and without regard to case, so PASSIVE is not taken for
// PASS. The mask has four stars whatever the secret's length, and the line end goes with the
// secret.
TEST(ztCliFailure, MaskCommandHidesSecretsOnly) {
    EXPECT_EQ(MaskCommand("PASS s3cret\r\n"), "PASS ****");
    EXPECT_EQ(MaskCommand("pass x"), "pass ****");
    EXPECT_EQ(MaskCommand("ACCT money"), "ACCT ****");
    EXPECT_EQ(MaskCommand("USER anonymous"), "USER anonymous");
    EXPECT_EQ(MaskCommand("PASSIVE"), "PASSIVE");
}

// A line break inside a reply becomes "; ". The 12 counts the NUL: without a length, the string
// would be built from "a" alone.
TEST(ztCliFailure, DescribeErrorIsOneLineWithTheCode) {
    EXPECT_EQ(DescribeError(EztTcpClientError("550-No\r\n550 such file.", 550)),
              "550-No; 550 such file. (code 550)");
    EXPECT_EQ(DescribeError(EztCliError("plain", ecUsage)), "plain");
    // A NUL that a name carried into a message does not end it.
    EXPECT_EQ(DescribeError(EztCliError(std::string("a\0b: refused", 12), ecLocalFile)),
              std::string("a\0b: refused", 12));
}

}  // namespace

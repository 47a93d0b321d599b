/*
 * Pins down how an FTP URL is split into TLS mode, login, host, port and path, which URLs end in a
 * usage error, and how a password is masked in URL text. The tests call the functions directly,
 * open no connection and share no state.
 */
#include "cli/ztCliUrl.h"

#include "cli/ztCliValues.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An absent password differs from an empty one: "u@" leaves HasPassword false, "u:@" sets it. The
// login ends at the last @ before the path, so p%40ss@w decodes to p@ss@w.
TEST(ztCliUrl, ParseFtpUrlSplitsAndDecodes) {
    const struct {
        const char* Text;
        bool Tls;
        bool HasUser;
        bool HasPassword;
        const char* User;
        const char* Password;
        const char* Host;
        int Port;
        // The slash after the host is a separator and not part of the path, so an absolute path
        // needs %2F: /%2Fetc/x gives /etc/x.
        const char* Path;
    } rows[] = {
        {"ftp://host", false, false, false, "", "", "host", 21, ""},
        {"ftp://host/", false, false, false, "", "", "host", 21, ""},
        {"FTP://host:2121/dir/file.bin", false, false, false, "", "", "host", 2121, "dir/file.bin"},
        {"ftps://u@host/a", true, true, false, "u", "", "host", 990, "a"},
        {"ftps://u:@host:21/a", true, true, true, "u", "", "host", 21, "a"},
        {"ftp://us%65r:p%40ss@w@127.0.0.1/%2Fetc/x", false, true, true, "user", "p@ss@w",
         "127.0.0.1", 21, "/etc/x"},
        {"ftp://[::1]:2100/d/", false, false, false, "", "", "::1", 2100, "d/"},
        {"ftp://h/what?x#y%20z", false, false, false, "", "", "h", 21, "what?x#y z"},
        {"ftp://u:p#q@h/f", false, true, true, "u", "p#q", "h", 21, "f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        const TztFtpUrl url = ParseFtpUrl(row.Text);
        EXPECT_EQ(url.ImplicitTls, row.Tls);
        EXPECT_EQ(url.HasUserName, row.HasUser);
        EXPECT_EQ(url.HasPassword, row.HasPassword);
        EXPECT_EQ(url.UserName, row.User);
        EXPECT_EQ(url.Password, row.Password);
        EXPECT_EQ(url.Host, row.Host);
        EXPECT_EQ(url.Port, row.Port);
        EXPECT_EQ(url.Path, row.Path);
    }
}

// %0d%0a decodes to CR LF, which would end one FTP command line and begin another.
TEST(ztCliUrl, ParseFtpUrlRejectsWhatCannotBeUsed) {
    for (const char* text :
         {"http://host/", "host/file", "ftp://", "ftp:///file", "ftp://h:0/", "ftp://h:99999/",
          "ftp://h:x/", "ftp://h/a%0d%0aDELE%20b", "ftp://u%0A@h/"}) {
        SCOPED_TRACE(text);
        try {
            (void)ParseFtpUrl(text);
            ADD_FAILURE() << "accepted";
        } catch (const EztCliError& e) {
            EXPECT_EQ(e.ExitCode(), ecUsage);
        }
    }
}

TEST(ztCliUrl, NamesDirectory) {
    EXPECT_TRUE(ParseFtpUrl("ftp://h").NamesDirectory());
    EXPECT_TRUE(ParseFtpUrl("ftp://h/d/").NamesDirectory());
    EXPECT_FALSE(ParseFtpUrl("ftp://h/d/f").NamesDirectory());
}

TEST(ztCliUrl, UrlWithoutPasswordMasksOnlyThePassword) {
    EXPECT_EQ(UrlWithoutPassword("ftp://u:secret@h/x"), "ftp://u:***@h/x");
    // Masking runs to the last @ before the path, so all of a@b is hidden while x@y stays.
    EXPECT_EQ(UrlWithoutPassword("ftp://u:a@b@h/x@y"), "ftp://u:***@h/x@y");
    EXPECT_EQ(UrlWithoutPassword("ftp://u@h/x"), "ftp://u@h/x");
    EXPECT_EQ(UrlWithoutPassword("ftp://h/a:b@c"), "ftp://h/a:b@c");
}

}  // namespace

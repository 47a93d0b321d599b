/*
 * Looks up hosts and logins in netrc text held in memory and checks the login, password and
 * account that come back, then checks which file name is used for the netrc file. The lookups
 * share one sample text, so the order and spelling of its entries decide the expected answers. The
 * file name test changes NETRC for the whole process and puts it back at its end.
 */
#include "cli/ztCliNetrc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The macdef body runs up to the empty line, so the machine evil line is macro text and a lookup
// of evil falls through to default. The escaped quote inside the quoted password must come back as
// a plain quote.
constexpr const char* Netrc =
    "# comment lines are words too, ignored outside an entry\n"
    "machine ftp.example.org login alice password \"se cret\\\"x\"\n"
    "machine FTP.example.org login bob password b0b account acc\n"
    "macdef init\n"
    "cd /pub\n"
    "machine evil password injected\n"
    "\n"
    "machine other.example\n"
    "  login carol\n"
    "  password c\n"
    "default login anonymous password guest@\n";

TEST(ztCliNetrc, FindNetrcEntryPicksTheMatchingEntry) {
    const struct {
        const char* Name;
        const char* Host;
        const char* Login;
        // False for dave on other.example: the login filters the default entry too, and neither
        // carol nor anonymous matches.
        bool Found;
        const char* ExpectedLogin;
        const char* ExpectedPassword;
        const char* ExpectedAccount;
    } rows[] = {
        {"first machine of the host", "ftp.example.org", "", true, "alice", "se cret\"x", ""},
        {"host compared ignoring case", "Ftp.Example.Org", "bob", true, "bob", "b0b", "acc"},
        {"entry over several lines", "other.example", "", true, "carol", "c", ""},
        {"default for another host", "unknown.example", "", true, "anonymous", "guest@", ""},
        {"login must match", "other.example", "dave", false, "", "", ""},
        {"macro bodies are skipped", "evil", "", true, "anonymous", "guest@", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::optional<TztNetrcEntry> entry = FindNetrcEntry(Netrc, row.Host, row.Login);
        ASSERT_EQ(entry.has_value(), row.Found);
        if (entry) {
            EXPECT_EQ(entry->Login, row.ExpectedLogin);
            EXPECT_EQ(entry->Password, row.ExpectedPassword);
            EXPECT_TRUE(entry->HasPassword);
            EXPECT_EQ(entry->Account, row.ExpectedAccount);
        }
    }
}

TEST(ztCliNetrc, EntryWithoutPasswordSaysSo) {
    const std::optional<TztNetrcEntry> entry = FindNetrcEntry("machine h login u", "h");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Login, "u");
    EXPECT_FALSE(entry->HasPassword);
    EXPECT_FALSE(FindNetrcEntry("", "h"));
    EXPECT_FALSE(FindNetrcEntry("machine", "h"));
}

TEST(ztCliNetrc, NetrcFileNamePrefersNetrcVariable) {
    const char* oldNetrc = std::getenv("NETRC");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = oldNetrc != nullptr ? oldNetrc : "";
    ::setenv("NETRC", "/tmp/some-netrc", 1);
    EXPECT_EQ(NetrcFileName(), "/tmp/some-netrc");
    ::unsetenv("NETRC");
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        EXPECT_EQ(NetrcFileName(), std::string(home) + "/.netrc");
    }
    if (oldNetrc != nullptr) {
        ::setenv("NETRC", saved.c_str(), 1);
    }
}

}  // namespace

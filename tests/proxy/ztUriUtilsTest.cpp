#include <ratewell/proxy/ztUriUtils.h>

#include <gtest/gtest.h>

#include <string>

TEST(ztUriUtils, ParseSplitsUrlsIntoTheirParts) {
    struct TRow {
        const char* Url;
        const char* Scheme;
        const char* User;
        const char* Password;
        const char* Host;
        int Port;
        const char* Path;
        const char* Query;
        const char* Fragment;
    };
    const TRow rows[] = {
        {"http://proxy.example.test:8080", "http", "", "", "proxy.example.test", 8080, "", "", ""},
        {"https://user:secret@www.example.test:8443/dir/file.txt?a=1&b=2#part", "https", "user",
         "secret", "www.example.test", 8443, "/dir/file.txt", "?a=1&b=2", "#part"},
        {"www.example.test/index.html", "http", "", "", "www.example.test", 80, "/index.html", "",
         ""},
        {"ftp.example.test", "http", "", "", "ftp.example.test", 80, "", "", ""},
        {"mailto:someone@example.test", "mailto", "someone", "", "example.test", 25, "", "", ""},
        {"MAILTO:a@b.test", "mailto", "a", "", "b.test", 25, "", "", ""},
        {"ftp://anonymous:guest@ftp.example.test/pub/", "ftp", "anonymous", "guest",
         "ftp.example.test", 21, "/pub/", "", ""},
        {"HTTP://Example.Test", "http", "", "", "Example.Test", 80, "", "", ""},
        {"gopher://g.example.test", "gopher", "", "", "g.example.test", 70, "", "", ""},
        {"telnet://t.example.test", "telnet", "", "", "t.example.test", 0, "", "", ""},
        {"http://user@h.test", "http", "user", "", "h.test", 80, "", "", ""},
        {"http://user:@h.test", "http", "user", "", "h.test", 80, "", "", ""},
        {"http://user:p@ss:w@rd@h.test:81/", "http", "user", "p@ss:w@rd", "h.test", 81, "/", "",
         ""},
        {"http://[::1]:3128", "http", "", "", "[::1]", 3128, "", "", ""},
        {"http://u:p@[2001:db8::7]/x?y", "http", "u", "p", "[2001:db8::7]", 80, "/x", "?y", ""},
        {"http://[fe80::1%25eth0]:8080/", "http", "", "", "[fe80::1%25eth0]", 8080, "/", "", ""},
        {"::1", "http", "", "", "::1", 80, "", "", ""},
        {"http://h.test:notaport/", "http", "", "", "h.test", 80, "/", "", ""},
        {"http://h.test:/", "http", "", "", "h.test", 80, "/", "", ""},
        {"http://h.test:99999999999/", "http", "", "", "h.test", 80, "/", "", ""},
        {"http://h.test/a#frag?not-a-query", "http", "", "", "h.test", 80, "/a", "",
         "#frag?not-a-query"},
        {"http://h.test?q=/x", "http", "", "", "h.test", 80, "", "?q=/x", ""},
        {"http://h.test/caf%C3%A9/%E2%82%AC?x=%20", "http", "", "", "h.test", 80,
         "/caf%C3%A9/%E2%82%AC", "?x=%20", ""},
        {"./relative/path", "", "", "", "", 0, "./relative/path", "", ""},
        {"../up/one", "", "", "", "", 0, "../up/one", "", ""},
        {"/absolute", "", "", "", "", 0, "/absolute", "", ""},
        {"*", "http", "", "", "*", 80, "", "", ""},
        {"", "", "", "", "", 0, "", "", ""},
        {"  http://h.test/a\tb  ", "http", "", "", "h.test", 80, "/ab", "", ""},
        {"http://ev\r\nil.test:8\r\n1/x\r\nX-Injected: 1", "http", "", "", "evil.test", 81,
         "/xX-Injected: 1", "", ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Url);
        TztUrlParser url;
        url.SetUser("stale");
        url.Parse(row.Url);
        EXPECT_EQ(url.Scheme(), row.Scheme);
        EXPECT_EQ(url.User(), row.User);
        EXPECT_EQ(url.Password(), row.Password);
        EXPECT_EQ(url.Host(), row.Host);
        EXPECT_EQ(url.Port(), row.Port);
        EXPECT_EQ(url.Path(), row.Path);
        EXPECT_EQ(url.Query(), row.Query);
        EXPECT_EQ(url.Fragment(), row.Fragment);
    }
}

TEST(ztUriUtils, GetDefaultPortComparesExactly) {
    EXPECT_EQ(TztUrlParser::GetDefaultPort("ftp"), 21);
    EXPECT_EQ(TztUrlParser::GetDefaultPort("gopher"), 70);
    EXPECT_EQ(TztUrlParser::GetDefaultPort("http"), 80);
    EXPECT_EQ(TztUrlParser::GetDefaultPort("https"), 443);
    EXPECT_EQ(TztUrlParser::GetDefaultPort("mailto"), 25);
    EXPECT_EQ(TztUrlParser::GetDefaultPort("HTTP"), 0);
    EXPECT_EQ(TztUrlParser::GetDefaultPort(""), 0);
}

TEST(ztUriUtils, RequestUrisAreEncoded) {
    struct TRow {
        const char* Url;
        const char* CharSet;
        const char* Expected;
    };
    const TRow rows[] = {
        {"http://ftp.example.test:21", "", "/"},
        {"http://h.test/dir name/file.txt?q=a b#sec tion", "",
         "/dir%20name/file.txt?q=a%20b#sec%20tion"},
        {"http://h.test/caf%C3%A9", "", "/caf%C3%A9"},
        {"http://h.test/caf\xC3\xA9", "", "/caf%C3%A9"},
        {"http://h.test/caf\xC3\xA9", "utf-8", "/caf%C3%A9"},
        {"http://h.test/caf\xC3\xA9", "ISO-8859-1", "/caf%E9"},
        {"http://h.test/100%/{x}|^~[y]`<\"'>", "", "/100%25/%7Bx%7D%7C%5E%7E%5By%5D%60%3C%22'%3E"},
        {"http://h.test/a\\b", "", "/a%5Cb"},
        {"http://h.test/?", "", "/?"},
        {"mailto:a@b.test", "", ""},
        {"*", "", "*"},
        {"./rel", "", "/./rel"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Url);
        TztUrlParser url(row.CharSet);
        url.Parse(row.Url);
        EXPECT_EQ(url.GetRequestUri(), row.Expected);
    }
}

TEST(ztUriUtils, GetEncodedPathAddsTheSeparatorsThatAreMissing) {
    TztUrlParser url;
    url.SetHost("h.test");
    url.SetQuery("a=1");
    EXPECT_EQ(url.GetEncodedPath(), "/?a=1");
    url.SetPath("dir/file");
    url.SetFragment("#top");
    EXPECT_EQ(url.GetEncodedPath(), "/dir/file?a=1#top");
    url.SetFragment("no hash");
    EXPECT_EQ(url.GetEncodedPath(), "/dir/file?a=1#no%20hash");
    url.SetPath("/a\r\nb");
    url.SetQuery("");
    url.SetFragment("");
    EXPECT_EQ(url.GetEncodedPath(), "/a%0D%0Ab");
}

TEST(ztUriUtils, UrlEncode) {
    struct TRow {
        const char* Name;
        const char* Text;
        const char* Expected;
    };
    const TRow rows[] = {
        {"blank and number sign", "/a b#c", "/a%20b%23c"},
        {"existing escapes are kept", "/already%20escaped%2f", "/already%20escaped%2f"},
        {"a percent sign before non-hex", "/100%zz", "/100%25zz"},
        {"a percent sign at the end", "/100%", "/100%25"},
        {"a percent sign with one digit", "/%4", "/%254"},
        {"bytes of 127 and above", "\x7F\xC3\xA9\xFF", "%7F%C3%A9%FF"},
        {"control bytes", "\x01\t\r\n", "%01%09%0D%0A"},
        {"safe characters stay", "AZaz09-._!$&'()*+,;=:@/?", "AZaz09-._!$&'()*+,;=:@/?"},
        {"empty", "", ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(TztUrlEncoder::UrlEncode(row.Text), row.Expected);
    }
}

TEST(ztUriUtils, AssignCopiesEverythingButTheCharacterSet) {
    TztUrlParser source("utf-8");
    source.Parse("https://u:p@h.test:8443/p?q#f");
    TztUrlParser copy("ISO-8859-1");
    copy.Assign(source);
    EXPECT_EQ(copy.Scheme(), "https");
    EXPECT_EQ(copy.User(), "u");
    EXPECT_EQ(copy.Password(), "p");
    EXPECT_EQ(copy.Host(), "h.test");
    EXPECT_EQ(copy.Port(), 8443);
    EXPECT_EQ(copy.Path(), "/p");
    EXPECT_EQ(copy.Query(), "?q");
    EXPECT_EQ(copy.Fragment(), "#f");
    EXPECT_EQ(copy.CharSet(), "ISO-8859-1");
}

TEST(ztUriUtils, ParseKeepsTheCharacterSetAndClearsTheRest) {
    TztUrlParser url("utf-8");
    url.Parse("https://u:p@h.test:8443/p?q#f");
    url.Parse("other.test");
    EXPECT_EQ(url.CharSet(), "utf-8");
    EXPECT_EQ(url.User(), "");
    EXPECT_EQ(url.Password(), "");
    EXPECT_EQ(url.Path(), "");
    EXPECT_EQ(url.Query(), "");
    EXPECT_EQ(url.Fragment(), "");
    EXPECT_EQ(url.Port(), 80);
}

/*
 * Pins down how FTP address and time texts are built and read, together with the settings object
 * for a proxy. A host and port become PORT or EPRT argument text, while replies to PASV and EPSV
 * are reduced back to a host and port, or to a port alone. Refusal comes in different forms: the
 * formatters raise EztSocketError, the port parsers return -1 and the time parser returns an empty
 * optional. Most tests run a table of rows through one function, and a few chain two functions to
 * show that the output of one suits the other. The tests hold no common fixture, but one switches
 * a resolver setting that outlives the call and has to put it back.
 */
#include <ratewell/ftp/ztFtpUtils.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/net/ztWinSock2.h>
#include <ratewell/rtl/ztPersistent.h>
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Both the error code and the text are compared, so changing either one breaks the callers. Only
// EztSocketError is caught here; another exception type leaves the helper and fails the whole
// test. The checks are non-fatal, so later calls in the same test still run.
void ExpectSocketError(const std::function<void()>& AAction, int ACode,
                       const std::string& AMessage) {
    try {
        AAction();
        ADD_FAILURE() << "no EztSocketError raised";
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ACode);
        EXPECT_EQ(e.Message(), AMessage);
    }
}

TEST(ztFtpUtils, EnumerationOrder) {
    // The numeric values are fixed, not just the names: inserting or reordering an enumerator
    // shifts those after it and fails here.
    EXPECT_EQ(tmDeflate, 3);
    EXPECT_EQ(tsPage, 2);
    EXPECT_EQ(ttBinary, 1);
    EXPECT_EQ(ptUserSite, 1);
    EXPECT_EQ(ptCustomProxy, 6);
    EXPECT_EQ(ptHttpConnect, 8);
}

TEST(ztFtpUtils, NewProxySettingsHaveDefaults) {
    const TztFtpProxySettings settings;
    EXPECT_EQ(settings.ProxyType(), ptNone);
    EXPECT_EQ(settings.UserName(), "");
    EXPECT_EQ(settings.Password(), "");
    EXPECT_EQ(settings.Server(), "");
    EXPECT_EQ(settings.Port(), 21);
}

TEST(ztFtpUtils, AssignCopiesEveryValue) {
    TztFtpProxySettings source;
    // Each of the five values differs from its default, for example port 2121 against 21, so a
    // field that Assign left out would show up below.
    source.SetProxyType(ptUserPass);
    source.SetUserName("proxy-user");
    source.SetPassword("secret");
    source.SetServer("proxy.example.net");
    source.SetPort(2121);
    TztFtpProxySettings target;
    target.Assign(source);
    EXPECT_EQ(target.ProxyType(), ptUserPass);
    EXPECT_EQ(target.UserName(), "proxy-user");
    EXPECT_EQ(target.Password(), "secret");
    EXPECT_EQ(target.Server(), "proxy.example.net");
    EXPECT_EQ(target.Port(), 2121);

    // Back to the defaults, from a new object.
    target.Assign(TztFtpProxySettings());
    // The target held other values before, so these checks also prove that Assign copies empty
    // strings and ptNone instead of skipping them.
    EXPECT_EQ(target.ProxyType(), ptNone);
    EXPECT_EQ(target.UserName(), "");
    EXPECT_EQ(target.Port(), 21);
}

TEST(ztFtpUtils, AssignFromAnotherKindFails) {
    TztFtpProxySettings settings;
    // A marker value: the refused assignment must leave the target as it was, which is checked
    // after the catch.
    settings.SetServer("kept");
    TztStringList list;
    try {
        settings.Assign(list);
        ADD_FAILURE() << "no EztAssignError raised";
    } catch (const EztAssignError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TztStringList to a TztFtpProxySettings.");
    }
    EXPECT_EQ(settings.Server(), "kept");
    try {
        // The opposite direction has to fail as well, and the message names the source class first
        // and the target class second.
        list.Assign(settings);
        ADD_FAILURE() << "no EztAssignError raised";
    } catch (const EztAssignError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TztFtpProxySettings to a TztStringList.");
    }
}

TEST(ztFtpUtils, FormatPortArgument) {
    // The port is written as port / 256 and port % 256: 5001 gives 19 and 137, since 19 * 256 +
    // 137 = 5001, and 1024 gives 4 and 0. In the short form 127.1 the last number fills the
    // remaining three bytes, hence 127,0,0,1. The localhost row relies on the machine resolving
    // that name to 127.0.0.1.
    const std::vector<std::tuple<const char*, std::string, std::int32_t, std::string>> rows = {
        {"address and port", "192.168.1.2", 5001, "192,168,1,2,19,137"},
        {"port 21", "127.0.0.1", 21, "127,0,0,1,0,21"},
        {"port 256", "10.0.0.5", 256, "10,0,0,5,1,0"},
        {"highest port", "10.0.0.5", 65535, "10,0,0,5,255,255"},
        {"port 0", "10.0.0.5", 0, "10,0,0,5,0,0"},
        {"short form written out", "127.1", 1024, "127,0,0,1,4,0"},
        {"name looked up for IPv4", "localhost", 5001, "127,0,0,1,19,137"},
    };
    for (const auto& [name, host, port, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FormatPortArgument(host, port), expected);
    }
}

// Without getaddrinfo the IPv4 resolver takes the host; a literal address needs no lookup.
TEST(ztFtpUtils, FormatPortArgumentWithoutIPv6) {
    // EXPECT_NO_THROW swallows an exception, so the setting is switched on again even when the
    // call fails, and later tests are not affected. The result is compared only after that.
    SetAddrInfoAvailable(false);
    std::string argument;
    EXPECT_NO_THROW(argument = FormatPortArgument("192.168.1.2", 5001));
    SetAddrInfoAvailable(true);
    EXPECT_EQ(argument, "192,168,1,2,19,137");
}

TEST(ztFtpUtils, FormatPortArgumentRefusesWhatPortCannotCarry) {
    // PORT has room for four host numbers, so an IPv6 address of sixteen bytes cannot be
    // expressed.
    ExpectSocketError([] { FormatPortArgument("::1", 21); }, ztInvalidHostAddress,
                      "Invalid host address");
    ExpectSocketError([] { FormatPortArgument("fe80::1", 21); }, ztInvalidHostAddress,
                      "Invalid host address");
    // The refused ports -1 and 65536 lie just outside the range; its ends, 0 and 65535, are
    // accepted in the table above.
    ExpectSocketError([] { FormatPortArgument("10.0.0.5", -1); }, ztInvalidPort,
                      "Invalid port number");
    ExpectSocketError([] { FormatPortArgument("10.0.0.5", 65536); }, ztInvalidPort,
                      "Invalid port number");
}

TEST(ztFtpUtils, ParsePassiveAddress) {
    // Missing port numbers count as 0, so five numbers ending in 19 give 19 * 256 = 4864, but a
    // port number that is present and unusable gives -1. The host is always four parts joined by
    // periods, even when parts are empty, and is not validated here. A period after the last
    // number spoils the port, so a full reply must go through PassiveAddressText first.
    const std::vector<std::tuple<const char*, std::string, std::string, std::int32_t>> rows = {
        {"six numbers", "10,0,0,5,19,137", "10.0.0.5", 5001},
        {"vsftpd", "127,0,0,1,117,111", "127.0.0.1", 117 * 256 + 111},
        {"pure-ftpd", "127,0,0,1,66,2", "127.0.0.1", 66 * 256 + 2},
        {"proftpd", "127,0,0,1,144,189", "127.0.0.1", 144 * 256 + 189},
        {"highest port", "10,0,0,5,255,255", "10.0.0.5", 65535},
        {"four numbers only", "10,0,0,5", "10.0.0.5", 0},
        {"five numbers", "10,0,0,5,19", "10.0.0.5", 19 * 256},
        {"run of commas counts as one", "10,,0,0,5,,19,137", "10.0.0.5", 5001},
        {"blanks around the numbers", " 10, 0, 0, 5, 19, 137 ", "10.0.0.5", 5001},
        {"zero-padded numbers stay decimal", "010,000,000,005,019,137", "10.0.0.5", 5001},
        {"missing numbers give empty parts", "10,0", "10.0..", 0},
        {"empty text", "", "...", 0},
        {"port byte above 255", "10,0,0,5,1,300", "10.0.0.5", -1},
        {"high byte above 255", "10,0,0,5,256,0", "10.0.0.5", -1},
        {"negative port byte", "10,0,0,5,-1,5", "10.0.0.5", -1},
        {"port byte that is no number", "10,0,0,5,abc,1", "10.0.0.5", -1},
        {"port byte beyond 32 bits", "10,0,0,5,99999999999,1", "10.0.0.5", -1},
        {"period after the numbers", "10,0,0,5,19,137.", "10.0.0.5", -1},
        {"host number above 255 stays", "10,0,0,300,19,137", "10.0.0.300", 5001},
        {"host part that is no number stays", "10,0,0,x5,19,137", "10.0.0.x5", 5001},
    };
    for (const auto& [name, text, host, port] : rows) {
        SCOPED_TRACE(name);
        const TztFtpHostPort address = ParsePassiveAddress(text);
        EXPECT_EQ(address.Host, host);
        EXPECT_EQ(address.Port, port);
    }
}

// What a bad address gives fails as an address later, instead of naming another host.
TEST(ztFtpUtils, UnusablePassiveHostIsNoAddress) {
    // The leading zero in 0300 matters: read as octal it would be 192, a valid byte, and the
    // address would quietly become 10.0.0.192.
    for (const char* text : {"10,0,0,300,19,137", "10,0,0,0300,19,137", "10,0", ""}) {
        SCOPED_TRACE(text);
        TztIPAddress4 address;
        EXPECT_FALSE(address.Parse(ParsePassiveAddress(text).Host));
    }
}

// The replies of the Debian servers, and the forms other servers send.
TEST(ztFtpUtils, PassiveAddressTextOfReplies) {
    // The reply code is itself a number, so the text cannot simply start at the first digit. With
    // parentheses the first pair counts, and a missing closing one means the rest of the line is
    // taken.
    const std::vector<std::tuple<const char*, std::string, std::string>> rows = {
        {"vsftpd", "227 Entering Passive Mode (127,0,0,1,117,111).", "127,0,0,1,117,111"},
        {"pure-ftpd", "227 Entering Passive Mode (127,0,0,1,66,2)", "127,0,0,1,66,2"},
        {"proftpd", "227 Entering Passive Mode (127,0,0,1,144,189).", "127,0,0,1,144,189"},
        {"without parentheses", "227 Entering Passive Mode 10,0,0,5,19,137", "10,0,0,5,19,137"},
        {"without parentheses, text before", "227 Entering Passive Mode. 10,0,0,5,19,137",
         "10,0,0,5,19,137"},
        {"line break and blanks at the end", "227 Passive (10,0,0,5,19,137)  \r\n",
         "10,0,0,5,19,137"},
        {"more parentheses after", "227 Passive (10,0,0,5,19,137) ok (really)", "10,0,0,5,19,137"},
        {"no closing parenthesis", "227 Passive (10,0,0,5,19,137", "10,0,0,5,19,137"},
        {"numbers alone", "10,0,0,5,19,137", "10,0,0,5,19,137"},
        {"empty", "", ""},
    };
    for (const auto& [name, reply, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PassiveAddressText(reply), expected);
    }
    // An unclosed parenthesis followed by 5000 digits shows the length limit: the result stops at
    // 1000 characters.
    const std::string longText = PassiveAddressText("227 (" + std::string(5000, '7'));
    EXPECT_EQ(longText, std::string(1000, '7'));
}

TEST(ztFtpUtils, PassiveReplyToAddress) {
    const TztFtpHostPort address =
        ParsePassiveAddress(PassiveAddressText("227 Entering Passive Mode (192,168,1,2,19,137)."));
    EXPECT_EQ(address.Host, "192.168.1.2");
    EXPECT_EQ(address.Port, 5001);
}

// The port travels as high byte and low byte: every port comes back from its own PORT text.
TEST(ztFtpUtils, PortArgumentReadsBackAsPassiveAddress) {
    // The ports sit at the edges of the two bytes: 255 is 0,255, 256 is 1,0 and 65280 is 255,0.
    // 32768 is 128,0, which would go wrong if a byte were treated as signed. The four different
    // host numbers would reveal a swapped order.
    for (const std::int32_t port : {0, 1, 255, 256, 257, 5001, 32768, 65280, 65535}) {
        SCOPED_TRACE(port);
        const TztFtpHostPort address = ParsePassiveAddress(FormatPortArgument("10.20.30.40", port));
        EXPECT_EQ(address.Host, "10.20.30.40");
        EXPECT_EQ(address.Port, port);
    }
}

}  // namespace

namespace {

TEST(ztFtpUtils, FtpTimesAreReadAndWrittenInTheirOneForm) {
    struct TRow {
        const char* Text;
        // Year, month, day, hour, minute, second and millisecond; an empty optional means the text
        // must be refused.
        std::optional<std::tuple<int, int, int, int, int, int, int>> Expected;
    };
    // A fraction is scaled to milliseconds and further digits are cut off: .5 gives 500 and
    // .123456 gives 123.
    const TRow rows[] = {
        {"20261225170102", std::make_tuple(2026, 12, 25, 17, 1, 2, 0)},
        {"19991231235959.5", std::make_tuple(1999, 12, 31, 23, 59, 59, 500)},
        {"20240229000000.123456", std::make_tuple(2024, 2, 29, 0, 0, 0, 123)},
        {"20230229000000", std::nullopt},   // no 29 February that year
        {"20261225246000", std::nullopt},   // no hour 24
        {"2026122517010", std::nullopt},    // a digit short
        {"20261225170102Z", std::nullopt},  // text after the seconds
        {"20261225170102.", std::nullopt},  // a point without a fraction
        {"1703522462", std::nullopt},       // seconds since 1970 are not this form
        {"", std::nullopt},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Text);
        const std::optional<TztDateTime> parsed = ParseFtpTime(row.Text);
        // Fatal on purpose: with a mismatch, the code below could dereference an empty optional.
        ASSERT_EQ(parsed.has_value(), row.Expected.has_value());
        if (!parsed) {
            continue;
        }
        const auto [year, month, day, hour, minute, second, millisecond] = *row.Expected;
        const TztDate date = DecodeDate(*parsed);
        const TztTime time = DecodeTime(*parsed);
        EXPECT_EQ(std::make_tuple(date.Year, date.Month, date.Day),
                  std::make_tuple(year, month, day));
        EXPECT_EQ(std::make_tuple(time.Hour, time.Minute, time.Second, time.Millisecond),
                  std::make_tuple(hour, minute, second, millisecond));
        // Written back to the second.
        EXPECT_EQ(FormatFtpTime(*parsed), std::string(row.Text).substr(0, 14));
    }
}

}  // namespace

namespace {

TEST(ztFtpUtils, ExtendedPortArgumentNamesTheFamily) {
    // An IPv6 literal is written as family 2 even when UseIpV6 is false, as the ::1 row shows.
    // Expected is compared exactly, so the capital hex digits are part of the contract.
    const struct {
        const char* Host;
        int Port;
        bool UseIpV6;
        const char* Expected;
    } rows[] = {
        {"192.168.1.2", 5001, false, "|1|192.168.1.2|5001|"},
        {"::1", 21, false, "|2|::1|21|"},
        {"2001:db8::8:800:200c:417a", 65535, true, "|2|2001:DB8::8:800:200C:417A|65535|"},
        {"localhost", 0, false, "|1|127.0.0.1|0|"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Host);
        EXPECT_EQ(FormatExtendedPortArgument(row.Host, row.Port, row.UseIpV6), row.Expected);
    }
    ExpectSocketError([] { FormatExtendedPortArgument("::1", 65536, true); }, ztInvalidPort,
                      "Invalid port number");
    ExpectSocketError([] { FormatExtendedPortArgument("10.0.0.5", -1, false); }, ztInvalidPort,
                      "Invalid port number");
}

TEST(ztFtpUtils, ExtendedPassivePortOfReplies) {
    // The port must stand between three equal delimiters and a fourth of the same kind, which need
    // not be a vertical bar. -1 marks a refused reply, because 0 is a port that can be read, as in
    // (!!!0!). Ten digits are refused although their value, 6446, would fit.
    const struct {
        const char* Reply;
        int Port;
    } rows[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 Entering Extended Passive Mode (|||6446|).", 6446},
        {"229 EPSV ok (!!!0!)", 0},
        {"229 (###65535#)", 65535},
        {"229 (|||65536|)", -1},     // no port
        {"229 (|||64a6|)", -1},      // not a number
        {"229 (||||)", -1},          // empty
        {"229 (|||6446)", -1},       // no closing delimiter
        {"229 (|1|::1|6446|)", -1},  // an address where none belongs
        {"229 (1116446|)", -1},      // a digit is no delimiter
        {"229 (|!|6446|)", -1},      // mixed delimiters
        {"229 Entering Extended Passive Mode", -1},
        {"229 (|||0000006446|)", -1},  // more digits than a port has
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Reply);
        EXPECT_EQ(ParseExtendedPassivePort(row.Reply), row.Port);
    }
}

}  // namespace

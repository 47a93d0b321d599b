/*
 * Checks the IP address classes and the host resolvers, mostly with tables of rows whose expected
 * values are fixed or come from the system's own getaddrinfo and inet_ntop. Helpers that ask the
 * system call it directly, so their answers serve as the reference for the library's. Many tests
 * run the same call with getaddrinfo switched on and off. That switch is state shared by the whole
 * program, so each test sets it before it creates addresses or resolvers and lets the scope's end
 * restore it. Spellings differ between library and system, so such texts go through Canonical
 * before they are compared.
 */
#include <ratewell/net/ztIpAddress.h>

#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/net/ztWinSock2.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWinSock.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/util/ztUtils.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Switches getaddrinfo off (or on) for one scope; it is always back on afterwards. Address
// objects that hold a list must not outlive the scope, so the switch is declared first.
class TAddrInfoSwitch {
public:
    // The destructor sets the switch to true, not to the value found here. A second switch inside
    // the scope of this one would therefore turn getaddrinfo on for the rest of the outer scope,
    // so use one at a time, as the row loops below do.
    explicit TAddrInfoSwitch(bool AAvailable) { SetAddrInfoAvailable(AAvailable); }
    ~TAddrInfoSwitch() { SetAddrInfoAvailable(true); }
    // A copy would turn getaddrinfo back on when it is destroyed, while the first object's scope
    // still counts on it being off.
    TAddrInfoSwitch(const TAddrInfoSwitch&) = delete;
    TAddrInfoSwitch& operator=(const TAddrInfoSwitch&) = delete;
};

// Runs the action and requires an EztSocketError with exactly this code and text. Mismatches are
// recorded without leaving the calling test, so table loops go on with their next row. An
// exception of another type is not caught here and ends the test through gtest.
void ExpectSocketError(const std::function<void()>& AAction, int ACode,
                       const std::string& AMessage) {
    try {
        AAction();
        // Reached only when the action returned normally. The failure is recorded rather than
        // thrown as an EztSocketError, so the handler below does not see it.
        ADD_FAILURE() << "no EztSocketError raised";
    } catch (const EztSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ACode);
        EXPECT_EQ(e.Message(), AMessage);
    }
}

// Copies the list into a vector, in order, so that one EXPECT_EQ compares count, order and texts
// together and prints both sides when they differ.
std::vector<std::string> Lines(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

// The system's own text of numeric address text, so that results are compared by value.
std::string Canonical(const std::string& AText) {
    // INET6_ADDRSTRLEN is the larger of the two address text sizes, so one buffer serves both
    // families.
    char buffer[INET6_ADDRSTRLEN] = {};
    in6_addr address6{};
    in_addr address4{};
    if (::inet_pton(AF_INET6, AText.c_str(), &address6) == 1) {
        return ::inet_ntop(AF_INET6, &address6, buffer, sizeof buffer);
    }
    if (::inet_pton(AF_INET, AText.c_str(), &address4) == 1) {
        return ::inet_ntop(AF_INET, &address4, buffer, sizeof buffer);
    }
    // The prefix keeps this result unequal to the text of any real address and shows the offending
    // text in the failure output.
    return "not numeric: " + AText;
}

// What the system's getaddrinfo finds for AHost, one text per address, in its order.
struct TOracleEntry {
    int Family;
    std::string Text;
};

std::vector<TOracleEntry> SystemAddresses(const std::string& AHost, int AFamily) {
    addrinfo hints{};
    hints.ai_family = AFamily;
    // Without a socket type getaddrinfo may list the same address once for each type, such as
    // stream, datagram and raw. The repeats would break the comparison of whole lists in the
    // ResolveAll test.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<TOracleEntry> entries;
    // A failed lookup gives an empty list and no test failure here. A caller that needs an entry,
    // for example through front(), has to assert that the list is not empty first.
    if (::getaddrinfo(AHost.c_str(), nullptr, &hints, &list) != 0) {
        return entries;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char buffer[INET6_ADDRSTRLEN] = {};
        // inet_ntop wants the bare address, not the socket address around it, and the address lies
        // at a different offset in sockaddr_in and sockaddr_in6. The family of the entry therefore
        // decides which structure is read.
        const void* address =
            entry->ai_family == AF_INET6
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
        entries.push_back(
            {entry->ai_family, ::inet_ntop(entry->ai_family, address, buffer, sizeof buffer)});
    }
    ::freeaddrinfo(list);
    return entries;
}

// The WinSock code and text the system's getaddrinfo gives for a failed lookup of AHost.
struct TSystemFailure {
    int Result;
    int Code;
    std::string Message;
};

// Looks the host up and translates the failure into the code and text that the resolvers are
// expected to raise. A Result of 0 means that the name was found; Code and Message then hold
// nothing to compare with, so the caller must check Result first.
TSystemFailure SystemFailure(const std::string& AHost, int AFamily) {
    addrinfo hints{};
    hints.ai_family = AFamily;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
    if (result == 0) {
        ::freeaddrinfo(list);
        return {0, 0, {}};
    }
    // EAI_SYSTEM only says that the reason is in errno, so code and text come from there and not
    // from the getaddrinfo result. errno is copied at once because a later call may change it.
    if (result == EAI_SYSTEM) {
        const int error = errno;
        return {result, ztplatform::WinSockErrorFromErrno(error), std::strerror(error)};
    }
    return {result, ztplatform::WinSockErrorFromAddrInfo(result), ::gai_strerror(result)};
}

// The top-level name "invalid" is reserved and has no hosts, so a properly working name server
// answers that this name does not exist.
constexpr char NoSuchHost[] = "no-such-host.invalid";
constexpr char RefusedHost[] = "no-such..host.invalid";  // an empty label: never sent out

// ---- addresses -------------------------------------------------------------------------

TEST(ztIpAddress, IsPrivateIPExaminesOnlyTheText) {
    // The rows pin down a test on leading text, not on a valid address. "10." and "10.not.an.ip"
    // count as private because of their first part, and "172.16" does without the remaining parts.
    // After "172." the second part must be a plain decimal number from 16 to 31: 31 passes, 32
    // does not, and neither do "x", "0x10" and "-20". A leading space already prevents a match.
    struct {
        const char* Text;
        bool Private;
    } const rows[] = {
        {"172.15.0.1", false}, {"172.31.255.1", true},  {"10.0.0.1", true},
        {"100.1.1.1", false},  {"192.168.1.20", true},  {"192.169.1.1", false},
        {"172.16.0.0", true},  {"172.32.0.1", false},   {"172.16", true},
        {"172.x.0.1", false},  {"172.0x10.0.1", false}, {"172.-20.0.1", false},
        {"172.", false},       {"10.", true},           {"1.10.0.1", false},
        {"", false},           {"10.not.an.ip", true},  {" 10.0.0.1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(TztIPAddress::IsPrivateIP(row.Text), row.Private);
    }
}

TEST(ztIpAddress, IPv4ParseTakesWhatInetAddrTakesExceptTheBroadcastAddress) {
    struct {
        std::string Text;
        std::optional<std::string> Parsed;
    } const rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"10.0.0.255", "10.0.0.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.254", "255.255.255.254"},
        {"255.255.255.255", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"::1", std::nullopt},
        {"localhost", std::nullopt},
        {"", std::nullopt},
        {"127.0.0.1\0.example.com"s, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        TztIPAddress4 address;
        // Gives the object a port before parsing, so that the 0 expected below proves a reset and
        // not just an untouched field. The reset is expected in rows where Parse fails, too.
        address.SetPort(80);
        ASSERT_EQ(address.Parse(row.Text), row.Parsed.has_value());
        EXPECT_FALSE(address.IsIPv6());
        EXPECT_EQ(address.GetAddrLen(), static_cast<int>(sizeof(sockaddr_in)));
        EXPECT_EQ(address.GetPort(), 0);  // parsing starts from an empty address
        if (row.Parsed) {
            EXPECT_EQ(address.GetFamily(), AF_INET);
            EXPECT_EQ(address.GetIPText(), *row.Parsed);
        } else {
            // After a refused text the family is 0, although GetAddrLen still reports the size of
            // an IPv4 socket address. Family, not length, tells whether this class holds an
            // address.
            EXPECT_EQ(address.GetFamily(), 0);
        }
    }
}

TEST(ztIpAddress, IPv6TextIsUpperCaseGroupsWithOnlyTheFirstZeroRunShortened) {
    struct {
        const char* Text;
        const char* Expected;
    } const rows[] = {
        {"fe80:0:0:0:0:0:0:1", "FE80::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:2:0:0:3:4:5", "1:0:2:0:0:3:4:5"},  // a single zero group spends the chance
        {"2001:db8:0:0:0:0:0:0", "2001:DB8::"},  // trailing run
        {"::", "::"},                            // all zero
        {"::ffff:0:0", "::FFFF:0:0"},
        {"::ffff:192.0.2.1", "::FFFF:C000:201"},  // mapped: groups, never dotted
        {"::1.2.3.4", "::102:304"},               // compatible: groups too
        {"64:ff9b::10.0.0.1", "64:FF9B::A00:1"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},  // a single trailing zero group
        {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},  // a single leading zero group
        {"1:2:3:0:5:6:7:8", "1:2:3:0:5:6:7:8"},  // a single zero group inside
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},     // the longer later run stays
        {"0:0:1:0:0:0:0:0", "::1:0:0:0:0:0"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "ABCD:EF01:2345:6789:ABCD:EF01:2345:6789"},
        {"fe80::0a0b:00c0", "FE80::A0B:C0"},  // leading zeros of a group dropped
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        TztIPAddress6 address;
        ASSERT_TRUE(address.Parse(row.Text));
        EXPECT_TRUE(address.IsIPv6());
        EXPECT_EQ(address.GetFamily(), AF_INET6);
        EXPECT_EQ(address.GetAddrLen(), static_cast<int>(sizeof(sockaddr_in6)));
        EXPECT_EQ(address.GetIPText(), row.Expected);
        // The text in the class's own spelling must still name the address that was parsed. Both
        // sides are rewritten by inet_ntop, so "FE80::1" and "fe80:0:0:0:0:0:0:1" both become
        // "fe80::1" here and compare equal.
        EXPECT_EQ(Canonical(address.GetIPText()), Canonical(row.Text));  // same address
    }
}

TEST(ztIpAddress, IPv6CapableParseTakesNumericIPv4AndIPv6Text) {
    struct {
        std::string Text;
        std::optional<std::string> Parsed;
        int Family;
    } const rows[] = {
        {"127.0.0.1", "127.0.0.1", AF_INET},
        {"127.1", "127.0.0.1", AF_INET},
        {"255.255.255.255", "255.255.255.255", AF_INET},  // unlike the IPv4 class
        {"::1", "::1", AF_INET6},
        {"localhost", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"1::2::3", std::nullopt, 0},
        {"12345::", std::nullopt, 0},
        {"1.2.3.4.5", std::nullopt, 0},
        {"::1\0junk"s, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        TztIPAddress6 address;
        ASSERT_EQ(address.Parse(row.Text), row.Parsed.has_value());
        EXPECT_EQ(address.GetFamily(), row.Family);
        // A refused text leaves this class wholly empty: no text, family 0 and a null socket
        // address. This differs from the IPv4 class, whose length stays set, so callers have to
        // look at the result of Parse before they use GetSockAddr.
        EXPECT_EQ(address.GetIPText(), row.Parsed.value_or(""));
        EXPECT_EQ(address.IsIPv6(), row.Family == AF_INET6);
        EXPECT_EQ(address.GetSockAddr() != nullptr, row.Parsed.has_value());
    }
}

// With getaddrinfo off this class refuses even IPv4 text, so the factories have to fall back to
// the IPv4 class. InitFamily then reports an invalid host address, not an invalid family, although
// AF_INET is a family it supports.
TEST(ztIpAddress, IPv6CapableClassParsesNothingWithoutGetAddrInfo) {
    const TAddrInfoSwitch off(false);
    for (const char* text : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(text);
        TztIPAddress6 address;
        EXPECT_FALSE(address.Parse(text));
        EXPECT_EQ(address.GetFamily(), 0);
        ExpectSocketError([&] { address.InitFamily(AF_INET); }, ztInvalidHostAddress,
                          "Invalid host address");
    }
}

TEST(ztIpAddress, SetPortStoresThePortInNetworkOrderAndRefusesOutOfRange) {
    // Three ways to hold an address: the IPv4 class, and the IPv6-capable class with an IPv4 and
    // with an IPv6 address. Each maker parses first, because an empty IPv6-capable address takes
    // no port. The makers use EXPECT since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    const std::function<std::unique_ptr<TztIPAddress>()> makers[] = {
        [] {
            auto address = std::make_unique<TztIPAddress4>();
            EXPECT_TRUE(address->Parse("127.0.0.1"));
            return std::unique_ptr<TztIPAddress>(std::move(address));
        },
        [] {
            auto address = std::make_unique<TztIPAddress6>();
            EXPECT_TRUE(address->Parse("127.0.0.1"));
            return std::unique_ptr<TztIPAddress>(std::move(address));
        },
        [] {
            auto address = std::make_unique<TztIPAddress6>();
            EXPECT_TRUE(address->Parse("::1"));
            return std::unique_ptr<TztIPAddress>(std::move(address));
        },
    };
    for (const auto& make : makers) {
        const std::unique_ptr<TztIPAddress> address = make();
        SCOPED_TRACE(address->GetIPText());
        // 258 is 0x0102, so its bytes must be 1 and then 2; a swapped order would show as 2 and 1.
        // 65535 has to stay last, because the loop over refused ports expects to find it
        // unchanged.
        for (const int port : {0, 21, 258, 65535}) {
            SCOPED_TRACE(port);
            address->SetPort(port);
            EXPECT_EQ(address->GetPort(), port);
            // Reads the raw bytes because GetPort could undo a wrong order made by SetPort. The
            // port occupies bytes 2 and 3 in both the IPv4 and the IPv6 socket address, so the
            // same offsets fit all makers.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(address->GetSockAddr());
            EXPECT_EQ(bytes[2], port >> 8);
            EXPECT_EQ(bytes[3], port & 0xFF);
        }
        // Cut down to 16 bits, 65536 and -65536 would both become the valid port 0, so the range
        // has to be checked on the full int before it is stored.
        for (const int port : {-1, 65536, -65536}) {
            SCOPED_TRACE(port);
            ExpectSocketError([&] { address->SetPort(port); }, ztInvalidPort,
                              "Invalid port number");
            EXPECT_EQ(address->GetPort(), 65535);  // unchanged
        }
    }
}

TEST(ztIpAddress, EmptyIPv6CapableAddressHasNothingAndTakesNoPort) {
    TztIPAddress6 address;
    EXPECT_EQ(address.GetSockAddr(), nullptr);
    EXPECT_EQ(address.GetFamily(), 0);
    EXPECT_EQ(address.GetAddrLen(), 0);
    EXPECT_EQ(address.GetPort(), 0);
    EXPECT_EQ(address.GetIPText(), "");
    EXPECT_FALSE(address.IsIPv6());
    // The two calls fix the order of the checks. Port 21 is in range, so the lack of an address is
    // reported; -1 is reported as a bad port although there is no address either.
    ExpectSocketError([&] { address.SetPort(21); }, ztInvalidHostAddress, "Invalid host address");
    ExpectSocketError([&] { address.SetPort(-1); }, ztInvalidPort, "Invalid port number");
}

TEST(ztIpAddress, InitFamilyAndInitAnyMakeTheWildcardOrRefuseTheFamily) {
    // InitFamily and InitAny must behave alike in each row. WinSock numbers IPv6 as 23, which is
    // not this system's AF_INET6, so it is refused like any unknown family. AddrLen is not looked
    // at in rows that expect an error.
    struct {
        const char* Name;
        bool Capable;
        int Family;
        const char* Text;  // nullptr: "Invalid address family"
        int AddrLen;
    } const rows[] = {
        {"IPv4 class, AF_INET", false, AF_INET, "0.0.0.0", sizeof(sockaddr_in)},
        {"IPv4 class, AF_INET6", false, AF_INET6, nullptr, 0},
        {"IPv4 class, WinSock's 23", false, 23, nullptr, 0},
        {"IPv4 class, 0", false, 0, nullptr, 0},
        {"IPv6 class, AF_INET", true, AF_INET, "0.0.0.0", sizeof(sockaddr_in)},
        {"IPv6 class, AF_INET6", true, AF_INET6, "::", sizeof(sockaddr_in6)},
        {"IPv6 class, WinSock's 23", true, 23, nullptr, 0},
        {"IPv6 class, AF_UNIX", true, AF_UNIX, nullptr, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        for (const bool any : {false, true}) {
            SCOPED_TRACE(any ? "InitAny" : "InitFamily");
            std::unique_ptr<TztIPAddress> address;
            if (row.Capable) {
                address = std::make_unique<TztIPAddress6>();
            } else {
                address = std::make_unique<TztIPAddress4>();
            }
            // Starts from a filled address with port 99, so that the wildcard text and port 0
            // checked below show that the old contents were replaced. The text is one that both
            // classes can parse.
            ASSERT_TRUE(address->Parse("10.1.2.3"));
            address->SetPort(99);
            const auto init = [&] {
                if (any) {
                    address->InitAny(row.Family);
                } else {
                    address->InitFamily(row.Family);
                }
            };
            if (row.Text == nullptr) {
                ExpectSocketError(init, ztInvalidAddressFamily, "Invalid address family");
                continue;
            }
            init();
            EXPECT_EQ(address->GetFamily(), row.Family);
            EXPECT_EQ(address->GetIPText(), row.Text);
            EXPECT_EQ(address->GetAddrLen(), row.AddrLen);
            EXPECT_EQ(address->GetPort(), 0);
        }
    }
}

// Family selects how a row is read. At 0 the call must raise ErrorCode with Text as its message,
// and Capable is ignored; otherwise Text is the address and ErrorCode is ignored. Create is a
// function and not a finished address because it may run only after the row's switch is set.
struct TCreateRow {
    const char* Name;
    bool Available;  // getaddrinfo there
    std::function<std::unique_ptr<TztIPAddress>()> Create;
    bool Capable;      // expected class: TztIPAddress6
    int Family;        // 0: expect ErrorCode
    const char* Text;  // expected text, or the expected error message
    int ErrorCode;
};

void CheckCreateRows(const std::vector<TCreateRow>& ARows) {
    for (const TCreateRow& row : ARows) {
        SCOPED_TRACE(row.Name);
        // Declared before the address of the row, so the address is destroyed first and the switch
        // is restored last. Each row gets its own switch, and getaddrinfo is on again between
        // rows.
        const TAddrInfoSwitch availability(row.Available);
        if (row.Family == 0) {
            ExpectSocketError([&] { row.Create(); }, row.ErrorCode, row.Text);
            continue;
        }
        const std::unique_ptr<TztIPAddress> address = row.Create();
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(dynamic_cast<TztIPAddress6*>(address.get()) != nullptr, row.Capable);
        EXPECT_EQ(address->GetFamily(), row.Family);
        EXPECT_EQ(address->GetIPText(), row.Text);
        EXPECT_EQ(address->IsIPv6(), row.Family == AF_INET6);
    }
}

TEST(ztIpAddress, CreateFromTextPrefersTheIPv6CapableClassAndRefusesNames) {
    // Returns a function for the row to call later. The text is captured by value, since the
    // parameter is gone by the time CheckCreateRows calls it.
    const auto fromText = [](std::string AText) {
        return [AText] {
            return TztIPAddress::CreateFromText(AText);
        };
    };
    // The rows with getaddrinfo off go through the IPv4 class and take on its limits: "127.1" is
    // accepted, while the broadcast address, valid in the rows above, is refused.
    CheckCreateRows({
        {"IPv4 text", true, fromText("127.0.0.1"), true, AF_INET, "127.0.0.1", 0},
        {"IPv6 text", true, fromText("::1"), true, AF_INET6, "::1", 0},
        {"broadcast", true, fromText("255.255.255.255"), true, AF_INET, "255.255.255.255", 0},
        {"name", true, fromText("localhost"), false, 0, "Invalid host address",
         ztInvalidHostAddress},
        {"empty", true, fromText(""), false, 0, "Invalid host address", ztInvalidHostAddress},
        {"five parts", true, fromText("1.2.3.4.5"), false, 0, "Invalid host address",
         ztInvalidHostAddress},
        {"bad group", true, fromText("::g"), false, 0, "Invalid host address",
         ztInvalidHostAddress},
        {"IPv4 only, IPv4 text", false, fromText("127.1"), false, AF_INET, "127.0.0.1", 0},
        {"IPv4 only, IPv6 text", false, fromText("::1"), false, 0, "Invalid host address",
         ztInvalidHostAddress},
        {"IPv4 only, broadcast", false, fromText("255.255.255.255"), false, 0,
         "Invalid host address", ztInvalidHostAddress},
    });
}

TEST(ztIpAddress, CreateForFamilyAndCreateAnyChooseTheClassByAvailability) {
    using TztFactory = std::unique_ptr<TztIPAddress> (*)(int);
    // Both factories share one signature and must give the same results, so the rows are built
    // once for each. The row functions capture the loop variable by reference, which holds because
    // CheckCreateRows calls them before the iteration ends.
    for (const TztFactory create : {&TztIPAddress::CreateForFamily, &TztIPAddress::CreateAny}) {
        CheckCreateRows({
            {"IPv4", true, [&] { return create(AF_INET); }, true, AF_INET, "0.0.0.0", 0},
            {"IPv6", true, [&] { return create(AF_INET6); }, true, AF_INET6, "::", 0},
            {"WinSock's 23", true, [&] { return create(23); }, false, 0, "Invalid address family",
             ztInvalidAddressFamily},
            {"IPv4 only, IPv4", false, [&] { return create(AF_INET); }, false, AF_INET, "0.0.0.0",
             0},
            {"IPv4 only, IPv6", false, [&] { return create(AF_INET6); }, false, 0,
             "Invalid address family", ztInvalidAddressFamily},
        });
    }
}

TEST(ztIpAddress, CreateBindAddressTakesTheTextAsItIsOrTheWildcard) {
    // The parameter types of the two helpers select the overload of CreateBindAddress, so int and
    // bool must not be mixed. As a flag, 23 would be true and give "::" in place of the expected
    // error; as a family, true would be 1, which is not an IP family.
    const auto byFamily = [](std::string AText, int AFamily) {
        return [AText, AFamily] {
            return TztIPAddress::CreateBindAddress(AText, AFamily);
        };
    };
    const auto byFlag = [](std::string AText, bool AUseIpV6) {
        return [AText, AUseIpV6] {
            return TztIPAddress::CreateBindAddress(AText, AUseIpV6);
        };
    };
    CheckCreateRows({
        {"empty, AF_INET", true, byFamily("", AF_INET), true, AF_INET, "0.0.0.0", 0},
        {"empty, AF_INET6", true, byFamily("", AF_INET6), true, AF_INET6, "::", 0},
        {"empty, IPv6 flag", true, byFlag("", true), true, AF_INET6, "::", 0},
        {"empty, IPv4 flag", true, byFlag("", false), true, AF_INET, "0.0.0.0", 0},
        {"text wins over family", true, byFamily("127.0.0.1", AF_INET6), true, AF_INET, "127.0.0.1",
         0},
        {"text wins over flag", true, byFlag("::1", false), true, AF_INET6, "::1", 0},
        {"text is not trimmed", true, byFamily(" 127.0.0.1", AF_INET), false, 0,
         "Invalid host address", ztInvalidHostAddress},
        {"name", true, byFlag("localhost", false), false, 0, "Invalid host address",
         ztInvalidHostAddress},
        {"empty, bad family", true, byFamily("", 23), false, 0, "Invalid address family",
         ztInvalidAddressFamily},
        {"IPv4 only, empty", false, byFlag("", false), false, AF_INET, "0.0.0.0", 0},
        {"IPv4 only, IPv6 flag", false, byFlag("", true), false, 0, "Invalid address family",
         ztInvalidAddressFamily},
        {"IPv4 only, text", false, byFlag("10.0.0.1", true), false, AF_INET, "10.0.0.1", 0},
    });
}

TEST(ztIpAddress, IsIPAddressCountsIPv6TextOnlyWithGetAddrInfo) {
    // "1::" followed by NUL and "x" must not count as numeric, though a C string function would
    // stop at the NUL and see a valid address. With getaddrinfo off the answer for "::1" turns to
    // false, in line with CreateFromText, which refuses it then.
    struct {
        std::string Text;
        bool Available;
        bool Numeric;
    } const rows[] = {
        {"127.0.0.1", true, true},  {"127.1", true, true},      {"::1", true, true},
        {"fe80::1", true, true},    {"localhost", true, false}, {"", true, false},
        {"127.0.0.1", false, true}, {"::1", false, false},      {"", false, false},
        {"1::\0x"s, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text + (row.Available ? " (getaddrinfo)" : " (IPv4 only)"));
        const TAddrInfoSwitch availability(row.Available);
        EXPECT_EQ(TztIPAddress::IsIPAddress(row.Text), row.Numeric);
    }
}

// The socket address is what bind and getsockname take: bind to loopback on a system-chosen
// port and read the address back.
TEST(ztIpAddress, SocketAddressBindsOnLoopbackAndReceivesTheLocalAddress) {
    // The texts are already in the spelling the classes write, so the address read back can be
    // compared directly. The "::1" row needs a machine with an IPv6 loopback address.
    struct {
        const char* Text;
        bool Available;
    } const rows[] = {{"127.0.0.1", true}, {"::1", true}, {"127.0.0.1", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Text) + (row.Available ? "" : " (IPv4 only)"));
        const TAddrInfoSwitch availability(row.Available);
        const std::unique_ptr<TztIPAddress> address = TztIPAddress::CreateFromText(row.Text);
        address->SetPort(0);
        const TSocket handle = winsock::socket(address->GetFamily(), SOCK_STREAM, 0);
        ASSERT_NE(handle, winsock::INVALID_SOCKET);
        // EXPECT rather than ASSERT from here on, so that a failed bind or getsockname still
        // reaches closesocket and the handle is not leaked.
        EXPECT_EQ(winsock::bind(handle, address->GetSockAddr(),
                                static_cast<socklen_t>(address->GetAddrLen())),
                  0);
        // The wildcard address serves as a buffer of the right size for the family. getsockname
        // reads length as the room available and writes the used size back, so it has to be set
        // before the call.
        const std::unique_ptr<TztIPAddress> local =
            TztIPAddress::CreateForFamily(address->GetFamily());
        auto length = static_cast<socklen_t>(local->GetAddrLen());
        EXPECT_EQ(winsock::getsockname(handle, local->GetSockAddr(), &length), 0);
        winsock::closesocket(handle);
        EXPECT_EQ(local->GetIPText(), row.Text);
        EXPECT_GT(local->GetPort(), 0);
    }
}

// ---- resolvers -------------------------------------------------------------------------

// Every way to resolve one host to one text, with the availability of getaddrinfo each needs.
struct TResolveWay {
    const char* Name;
    bool Available;
    std::function<std::string(const std::string&)> Resolve;
};

// Available belongs to each entry because callers must set the switch themselves before they call
// Resolve. The entry with getaddrinfo off passes true for IPv6 and is still expected to take the
// IPv4 path. The resolver objects live for one call only.
std::vector<TResolveWay> ResolveWays() {
    return {
        {"Resolve, IPv4", true,
         [](const std::string& AHost) {
             return TztHostResolver::Resolve(AHost, false);
         }},
        {"Resolve, IPv6", true,
         [](const std::string& AHost) {
             return TztHostResolver::Resolve(AHost, true);
         }},
        {"Resolve, IPv4 only", false,
         [](const std::string& AHost) {
             return TztHostResolver::Resolve(AHost, true);
         }},
        {"resolver 4", true,
         [](const std::string& AHost) {
             return TztHostResolver4().ResolveIP(AHost);
         }},
        {"resolver 6, IPv4", true,
         [](const std::string& AHost) {
             return TztHostResolver6(false).ResolveIP(AHost);
         }},
        {"resolver 6, IPv6", true,
         [](const std::string& AHost) {
             return TztHostResolver6(true).ResolveIP(AHost);
         }},
    };
}

TEST(ztHostResolver, NumericTextComesBackUnchangedWithoutLookup) {
    // A lookup would give these back in another spelling ("127.0.0.1", "FE80::1").
    for (const char* text : {"127.1", "10.0.0.1", "fe80::1", "::ffff:1.2.3.4"}) {
        SCOPED_TRACE(text);
        for (const TResolveWay& way : ResolveWays()) {
            // Only the way without getaddrinfo is skipped, and only for text with a colon. The
            // other five ways must hand IPv6 text back as it is, including the IPv4 resolver and
            // those that prefer IPv4.
            const bool numeric = way.Available || std::string(text).find(':') == std::string::npos;
            if (!numeric) {
                continue;  // IPv6 text is a name to the IPv4-only path
            }
            SCOPED_TRACE(way.Name);
            const TAddrInfoSwitch availability(way.Available);
            EXPECT_EQ(way.Resolve(text), text);
        }
    }
}

// This machine's hosts file decides which families localhost has; the expectation follows
// from what the system's getaddrinfo gives: the first address of the preferred family, else
// the first address.
TEST(ztHostResolver, LocalhostGivesTheFirstAddressOfThePreferredFamily) {
    const std::vector<TOracleEntry> system = SystemAddresses("localhost", AF_UNSPEC);
    ASSERT_FALSE(system.empty());
    for (const bool preferIPv6 : {false, true}) {
        SCOPED_TRACE(preferIPv6 ? "prefer IPv6" : "prefer IPv4");
        std::string expected = system.front().Text;
        for (const TOracleEntry& entry : system) {
            if (entry.Family == (preferIPv6 ? AF_INET6 : AF_INET)) {
                expected = entry.Text;
                break;
            }
        }
        EXPECT_EQ(Canonical(TztHostResolver::Resolve("localhost", preferIPv6)), expected);
        EXPECT_EQ(Canonical(TztHostResolver6(preferIPv6).ResolveIP("localhost")), expected);
    }
    EXPECT_EQ(TztHostResolver::Resolve("localhost", false), "127.0.0.1");
}

TEST(ztHostResolver, IPv4OnlyPathResolvesLocalhostThroughTheHelperThread) {
    const TAddrInfoSwitch off(false);
    // The flag has no effect without getaddrinfo: asking for IPv6 still gives the IPv4 address and
    // raises no error.
    for (const bool useIpV6 : {false, true}) {
        SCOPED_TRACE(useIpV6);
        EXPECT_EQ(TztHostResolver::Resolve("localhost", useIpV6), "127.0.0.1");
    }
}

// The getaddrinfo paths ask the name server (which answers that the name does not exist).
// The asynchronous IPv4 lookup gives up after 5 s, the name server's retry interval, so it is
// given a name that the system refuses before asking anyone.
TEST(ztHostResolver, UnknownNameFailsWithTheSystemsCodeAndText) {
    // Family has to match the lookup that the action makes, because the system's failure may
    // differ between one family and both. The rows through getaddrinfo use AF_UNSPEC, those
    // through the IPv4 lookup AF_INET.
    struct {
        const char* Name;
        bool Available;
        const char* Host;
        int Family;  // of the system's lookup that gives the expected failure
        std::function<void(const std::string&)> Action;
    } const rows[] = {
        {"Resolve", true, NoSuchHost, AF_UNSPEC,
         [](const std::string& AHost) {
             TztHostResolver::Resolve(AHost, true);
         }},
        {"resolver 6, all", true, NoSuchHost, AF_UNSPEC,
         [](const std::string& AHost) {
             TztStringList list;
             TztHostResolver6(false).ResolveAll(AHost, list);
         }},
        {"Resolve, IPv4 only", false, RefusedHost, AF_INET,
         [](const std::string& AHost) {
             TztHostResolver::Resolve(AHost, false);
         }},
        {"resolver 4, all", true, RefusedHost, AF_INET,
         [](const std::string& AHost) {
             TztStringList list;
             TztHostResolver4().ResolveAll(AHost, list);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TSystemFailure expected = SystemFailure(row.Host, row.Family);
        // Some networks answer for names that do not exist. The test stops here then, since there
        // would be no failure to compare with.
        ASSERT_NE(expected.Result, 0) << row.Host << " exists here";
        EXPECT_NE(expected.Message, "");
        const TAddrInfoSwitch availability(row.Available);
        ExpectSocketError([&] { row.Action(row.Host); }, expected.Code, expected.Message);
    }
}

TEST(ztHostResolver, HostTextWithNulIsNoHost) {
    // The s suffix keeps the NUL and what follows. Passed on as a C string the host would shrink
    // to "localhost" and resolve, so each way has to refuse the text itself, with the code for an
    // unknown host.
    const std::string host = "localhost\0.example.com"s;
    for (const TResolveWay& way : ResolveWays()) {
        SCOPED_TRACE(way.Name);
        const TAddrInfoSwitch availability(way.Available);
        ExpectSocketError([&] { way.Resolve(host); }, winsock::WSAHOST_NOT_FOUND,
                          SocketErrorText(winsock::WSAHOST_NOT_FOUND));
    }
}

TEST(ztHostResolver, ResolveAllReplacesTheListWithEveryAddress) {
    std::vector<std::string> localhost4;
    for (const TOracleEntry& entry : SystemAddresses("localhost", AF_INET)) {
        localhost4.push_back(entry.Text);
    }
    std::vector<std::string> localhostAny;
    for (const TOracleEntry& entry : SystemAddresses("localhost", AF_UNSPEC)) {
        localhostAny.push_back(entry.Text);
    }
    ASSERT_FALSE(localhost4.empty());
    struct {
        const char* Name;
        bool Available;
        bool Capable;
        const char* Host;
        std::vector<std::string> Expected;  // in our spelling
    } const rows[] = {
        {"4: name", true, false, "localhost", localhost4},
        {"4: name, IPv4 only", false, false, "localhost", localhost4},
        {"4: numeric text is looked up too", false, false, "127.1", {"127.0.0.1"}},
        {"6: name", true, true, "localhost", localhostAny},
        {"6: IPv4 text", true, true, "127.1", {"127.0.0.1"}},
        {"6: IPv6 text", true, true, "fe80::1", {"FE80::1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TAddrInfoSwitch availability(row.Available);
        TztStringList list;
        // An entry left over from earlier use; it would turn up in the comparison if ResolveAll
        // appended to the list without clearing it.
        list.Add("stale");
        std::unique_ptr<TztHostResolver> resolver;
        if (row.Capable) {
            resolver = std::make_unique<TztHostResolver6>(false);
        } else {
            resolver = std::make_unique<TztHostResolver4>();
        }
        resolver->ResolveAll(row.Host, list);
        std::vector<std::string> expected;
        std::vector<std::string> got;
        for (const std::string& text : row.Expected) {
            expected.push_back(Canonical(text));
        }
        for (const std::string& text : Lines(list)) {
            got.push_back(Canonical(text));
        }
        EXPECT_EQ(got, expected);
        // Canonical hides differences in spelling, so this row is compared once more as written:
        // "FE80::1" is required, and the input's "fe80::1" would fail.
        if (std::string(row.Host) == "fe80::1") {
            EXPECT_EQ(Lines(list), row.Expected);  // written in the address classes' form
        }
    }
}

// The asynchronous lookup waits with GUI processing on: messages queued for other windows
// are dispatched before its own reply arrives.
TEST(ztHostResolver, IPv4LookUpDispatchesOtherWindowsMessagesWhileWaiting) {
    // Numbers from WM_USER up are left to the window's owner, so the probe cannot be confused with
    // a system message, and the callback ignores everything else.
    constexpr std::uint32_t Probe = WM_USER + 7;
    std::vector<std::uintptr_t> delivered;
    const TztWindowHandle other = AllocateMessageWindow([&](const TztMessage& AMessage) {
        if (AMessage.Message == Probe) {
            delivered.push_back(AMessage.WParam);
        }
    });
    ASSERT_NE(other, 0u);
    // Posted before the lookup starts, so it is already queued when ResolveIP begins to wait. The
    // test runs no message loop of its own and relies on that wait to deliver it.
    ASSERT_TRUE(winapi::PostMessage(other, Probe, 42, 0));
    std::string result;
    // The callback holds a reference to delivered, so the window must be released before this
    // function ends, also when the lookup throws. The exception is passed on afterwards, and gtest
    // reports it.
    try {
        result = TztHostResolver4().ResolveIP("localhost");
    } catch (...) {
        ReleaseMessageWindow(other);
        throw;
    }
    ReleaseMessageWindow(other);
    EXPECT_EQ(result, "127.0.0.1");
    // Requires exactly one delivery with the posted value, so a lost message fails the test as
    // much as a repeated one.
    EXPECT_EQ(delivered, std::vector<std::uintptr_t>{42});
}

}  // namespace

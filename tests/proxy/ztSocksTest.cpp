#include <ratewell/proxy/ztSocks.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/tls/ztTlsStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztSocksServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using TPeer = TztLoopbackPeer;

namespace {

constexpr int DestinationPort = 2121;  // 08 49 on the wire

// Turns each byte into a blank and two hex digits, 0x5a into " 5a", so that a failed comparison
// can be read.
std::string Printable(const std::string& ABytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : ABytes) {
        // Made unsigned before the shift, as a negative char would index in front of the digits.
        const auto b = static_cast<std::uint8_t>(c);
        text += {' ', Digits[b >> 4], Digits[b & 15]};
    }
    return text;
}

// The part of TRecording that does not depend on the wrapped type. A test that holds only a
// TztSocksNetworkStream can reach the sizes through it with one cast, whichever SOCKS version is
// inside.
struct TParseLog {
    virtual ~TParseLog() = default;
    std::vector<std::size_t> Parsed;  // sizes handed to ParseReply
    std::function<void()> OnIncomplete;
};

// A SOCKS stream that says when it was handed an incomplete reply, so that a scripted peer can
// send the rest of a reply only once the first part has been parsed: the split is certain.
template <typename TBase>
class TRecording : public TBase, public TParseLog {
public:
    using TBase::TBase;

protected:
    // Reads that find nothing new (a read that goes ahead after a reply filled its limit)
    // hand over the same bytes again; they are neither recorded nor signalled.
    bool ParseReply(const TztByteArray& AReply) override {
        // The base class judges the reply first. AReply holds the whole reply so far, not just the
        // new bytes, so the sizes grow within one reply: 2, 6, 10 for a reply in three segments.
        const bool complete = TBase::ParseReply(AReply);
        if (complete) {
            Parsed.push_back(AReply.size());
            // Forgets the size, so that a first part of the next reply is recorded even if it has
            // the same length as the last part of this one.
            FIncomplete = 0;
        } else if (!AReply.empty() && AReply.size() != FIncomplete) {
            Parsed.push_back(AReply.size());
            FIncomplete = AReply.size();
            // Tests whose peer does not wait for a signal pass no callback, and calling an empty
            // std::function would throw.
            if (OnIncomplete) {
                OnIncomplete();
            }
        }
        return complete;
    }

private:
    // Size of the incomplete reply recorded last, 0 while there is none.
    std::size_t FIncomplete = 0;
};

enum TVersion : std::uint8_t {
    vSocks4,
    vSocks4a,
    vSocks5
};

// The callback is set here, while the concrete type is still known; the caller gets only the SOCKS
// base type, which has no such field.
template <typename T>
std::unique_ptr<TztSocksNetworkStream> Recording(std::function<void()> AOnIncomplete,
                                                 std::unique_ptr<TztNetworkStream> AInner) {
    auto stream = std::make_unique<TRecording<T>>(std::move(AInner));
    stream->OnIncomplete = std::move(AOnIncomplete);
    return stream;
}

std::unique_ptr<TztSocksNetworkStream> NewStream(TVersion AVersion,
                                                 std::function<void()> AOnIncomplete,
                                                 std::unique_ptr<TztNetworkStream> AInner = {}) {
    switch (AVersion) {
        case vSocks4:
            return Recording<TztSocks4NetworkStream>(std::move(AOnIncomplete), std::move(AInner));
        case vSocks4a:
            return Recording<TztSocks4aNetworkStream>(std::move(AOnIncomplete), std::move(AInner));
        // vSocks5 takes the default branch, so every value of the enumeration returns a stream.
        default:
            return Recording<TztSocks5NetworkStream>(std::move(AOnIncomplete), std::move(AInner));
    }
}

// Takes over the stream. A caller that wants to look at it later has to keep a reference from
// before the call, which stays good as long as the connection holds the stream.
std::unique_ptr<TztTcpClientConnection> NewConnection(
    std::unique_ptr<TztSocksNetworkStream> AStream, const std::string& AHost,
    const std::string& AUser = {}, const std::string& APassword = {}) {
    AStream->SetDestinationHost(AHost);
    AStream->SetDestinationPort(DestinationPort);
    AStream->SetUserName(AUser);
    AStream->SetPassword(APassword);
    auto connection = std::make_unique<TztTcpClientConnection>();
    connection->SetTimeOut(5000);
    connection->SetNetworkStream(std::move(AStream));
    return connection;
}

// What a failed Open reported. For a refusal by the server the code comes from a byte of its
// reply.
struct TRefusal {
    std::string Message;
    int Code;
};

// Opens through a firewall that plays AExchanges; returns the refusal, or none.
std::optional<TRefusal> OpenRefused(TVersion AVersion,
                                    const std::vector<TztSocksExchange>& AExchanges,
                                    const std::string& AUser = {}) {
    TztScriptedSocksFirewall firewall(AExchanges, {}, 0);
    auto connection =
        NewConnection(NewStream(AVersion, [&] { firewall.PartParsed(); }), "10.1.2.3", AUser, "pw");
    // Stays empty when Open succeeds, so the caller's has_value check fails the test. Exceptions
    // of other types are not caught here and fail it as well.
    std::optional<TRefusal> refusal;
    try {
        connection->Open("127.0.0.1", firewall.Port());
    } catch (const EztSocksFirewallError& e) {
        refusal = TRefusal{e.Message(), e.ErrorCode()};
    }
    // The negotiation limits its reads so as not to swallow bytes behind a reply. That limit has
    // to be gone after a refusal too, or it would hamper later reads.
    EXPECT_EQ(connection->TransferLimit(), -1);
    connection->Close(false);
    return refusal;
}

}  // namespace

// Each row runs the full path: negotiation, a greeting from the destination, then a payload that
// the peer sends back reversed.
TEST(ztSocks, NegotiatesEachVersionAndRelaysTheDestinationsBytesBothWays) {
    struct Row {
        const char* Name;
        TVersion Version;
        std::string Host;
        std::string User;
        std::string Password;
        // Pairs of the request expected in hex and the segments in which the reply is sent.
        std::vector<TztSocksExchange> Exchanges;
        std::vector<std::size_t> Parsed;  // reply sizes ParseReply saw
    };
    const Row rows[] = {
        {"SOCKS 4, reply in two segments",
         vSocks4,
         "10.1.2.3",
         "bob",
         {},
         {{"04 01 08 49 0a 01 02 03 62 6f 62 00", {"00", "5a 00 00 00 00 00 00"}}},
         {1, 8}},
        {"SOCKS 4 resolves a name itself",
         vSocks4,
         "localhost",
         {},
         {},
         {{"04 01 08 49 7f 00 00 01 00", {"00 5a 12 34 01 02 03 04"}}},
         {8}},
        {"SOCKS 4a sends a name after the user id",
         vSocks4a,
         "ftp.example.test",
         "bob",
         {},
         {{"04 01 08 49 00 00 00 01 62 6f 62 00 66 74 70 2e 65 78 61 6d 70 6c 65 2e 74 65 73 74 00",
           {"00 5a 00 00 00 00 00 00"}}},
         {8}},
        {"SOCKS 4a sends a numeric address and no name",
         vSocks4a,
         "10.1.2.3",
         {},
         {},
         {{"04 01 08 49 0a 01 02 03 00", {"00 5a", "00 00 00 00 00 00"}}},
         {2, 8}},
        {"SOCKS 5 without user name: method 0, CONNECT by name",
         vSocks5,
         "ftp.example.test",
         {},
         {},
         {{"05 01 00", {"05", "00"}},
          {"05 01 00 03 10 66 74 70 2e 65 78 61 6d 70 6c 65 2e 74 65 73 74 08 49",
           {"05 00 00 01 7f 00 00 01 04 00"}}},
         {1, 2, 10}},
        {"SOCKS 5 with user name and password, reply in three segments",
         vSocks5,
         "10.1.2.3",
         "alice",
         "s3cret",
         {{"05 01 02", {"05 02"}},
          {"01 05 61 6c 69 63 65 06 73 33 63 72 65 74", {"01 00"}},
          {"05 01 00 01 0a 01 02 03 08 49", {"05 00", "00 01 7f 00", "00 01 04 00"}}},
         {2, 2, 2, 6, 10}},
        {"SOCKS 5 with user name, server wants no authentication",
         vSocks5,
         "10.1.2.3",
         "alice",
         "s3cret",
         {{"05 01 02", {"05 00"}},
          {"05 01 00 01 0a 01 02 03 08 49", {"05 00 00 01 00 00 00 00 00 00"}}},
         {2, 10}},
        {"SOCKS 5 without user name, server asks for authentication",
         vSocks5,
         "10.1.2.3",
         {},
         {},
         {{"05 01 00", {"05 02"}},
          {"01 00 00", {"01 00"}},
          {"05 01 00 01 0a 01 02 03 08 49", {"05 00 00 01 00 00 00 00 00 00"}}},
         {2, 2, 10}},
        {"SOCKS 5 reply with an IPv6 bound address",
         vSocks5,
         "10.1.2.3",
         {},
         {},
         {{"05 01 00", {"05 00"}},
          {"05 01 00 01 0a 01 02 03 08 49",
           {"05 00 00 04 00 00 00 00 00 00", "00 00 00 00 00 00 00 00 00 01 04 00"}}},
         {2, 10, 22}},
    };
    // Gives each row other random data, yet the same data on every run. The trace prints it.
    unsigned seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Name) + ", seed " + std::to_string(seed));
        const std::string greeting = "220 " + RandomBytes(40, seed) + "\r\n";
        const std::string payload = RandomBytes(3000, seed + 100);
        ++seed;
        // All requests in a row, with nothing between them. What the firewall received has to be
        // exactly this followed by the payload.
        std::string expected;
        for (const TztSocksExchange& exchange : row.Exchanges) {
            expected += HexBytes(exchange.Request);
        }
        TztScriptedSocksFirewall firewall(row.Exchanges, greeting, payload.size());
        auto stream = NewStream(row.Version, [&] { firewall.PartParsed(); });
        // Taken before the stream is moved away. Moving the pointer does not move the object.
        auto& recording = *stream;
        auto connection = NewConnection(std::move(stream), row.Host, row.User, row.Password);
        std::vector<std::int64_t> progress;
        connection->SetOnProgress(
            [&](TztObject*, std::int64_t ABytes, std::int64_t) { progress.push_back(ABytes); });
        connection->SetBitsPerSec(
            100000000);  // with a cap: the negotiation is throttled, not counted

        connection->Open("127.0.0.1", firewall.Port());
        ASSERT_TRUE(connection->Active());
        EXPECT_EQ(recording.State(), skRelay);
        // The callback was set before Open, so any negotiation byte counted as progress would have
        // left an entry here.
        EXPECT_TRUE(progress.empty()) << "negotiation bytes counted as progress";
        EXPECT_EQ(connection->TransferLimit(), -1);

        // The greeting came in the segment of the last reply: the relay's first read has it.
        TztMemoryStream received;
        connection->ReadData(&received);
        EXPECT_EQ(received.AsText(), greeting);
        ASSERT_FALSE(progress.empty());
        // The count starts with the relayed data: 46 bytes for the greeting, none for the replies
        // before it.
        EXPECT_EQ(progress.back(), static_cast<std::int64_t>(greeting.size()));

        TztMemoryStream source;
        source.WriteBuffer(payload.data(), static_cast<std::int64_t>(payload.size()));
        // Writing left the position behind the last byte, so it is put back for the payload to be
        // sent from its start.
        source.SetPosition(0);
        connection->WriteData(&source);
        TztMemoryStream echoed;
        // One read may bring only part of the 3000 bytes. The check for an active connection ends
        // the loop if the peer goes away early.
        while (echoed.Size() < static_cast<std::int64_t>(payload.size()) && connection->Active()) {
            connection->ReadData(&echoed);
        }
        // The reversed order proves that the bytes made the trip through the peer and are not the
        // sent ones read back.
        EXPECT_EQ(echoed.AsText(), std::string(payload.rbegin(), payload.rend()));
        connection->Close(false);

        const std::string sent = firewall.Received();
        EXPECT_EQ(Printable(sent.substr(0, expected.size())), Printable(expected));
        // substr throws when it starts behind the end. The smaller of the two sizes turns a
        // request that was cut short into a failed comparison instead.
        EXPECT_EQ(sent.substr(std::min(expected.size(), sent.size())), payload);
        EXPECT_EQ(dynamic_cast<TParseLog&>(recording).Parsed, row.Parsed);
    }
}

TEST(ztSocks, Socks4RefusalsCarryTheReplyByteAndItsText) {
    // The second byte of the reply is the code, 5b giving 91, and it also picks the text. The
    // first byte has to be zero: the last row carries the granting code 5a behind a 04 and is
    // still refused, with the text and number that belong to 90.
    const struct Row {
        std::string Reply;
        TRefusal Expected;
    } rows[] = {
        {"00 5b 00 00 00 00 00 00", {"SOCKS error: request rejected or failed", 91}},
        {"00 5c 00 00 00 00 00 00",
         {"SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the "
          "client",
          92}},
        {"00 5d 00 00 00 00 00 00",
         {"SOCKS error: request rejected because the client program and identd report different "
          "user-ids",
          93}},
        {"00 5e 00 00 00 00 00 00", {"Unknown SOCKS error occured", 94}},
        {"00 00 00 00 00 00 00 00", {"Unknown SOCKS error occured", 0}},
        {"04 5a 00 00 00 00 00 00", {"Request granted", 90}},
    };
    // One table serves both versions, because for a numeric address SOCKS 4a sends the same
    // request as SOCKS 4.
    for (const TVersion version : {vSocks4, vSocks4a}) {
        for (const Row& row : rows) {
            SCOPED_TRACE((version == vSocks4 ? "SOCKS 4, reply " : "SOCKS 4a, reply ") + row.Reply);
            const auto refusal =
                OpenRefused(version, {{"04 01 08 49 0a 01 02 03 00", {row.Reply}}});
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(refusal->Message, row.Expected.Message);
            EXPECT_EQ(refusal->Code, row.Expected.Code);
        }
    }
}

TEST(ztSocks, Socks5RefusalsCarryTheReplyByteAndItsText) {
    // The opening exchange without a user name, shared by the rows that fail only at CONNECT.
    const TztSocksExchange method{"05 01 00", {"05 00"}};
    const std::string connect = "05 01 00 01 0a 01 02 03 08 49";
    struct Row {
        std::string Name;
        std::vector<TztSocksExchange> Exchanges;
        std::string User;
        TRefusal Expected;
    };
    // The rows fail at each of the three stages: choice of method, authentication, CONNECT. The
    // code is the second byte of the reply, except for an unsupported bound address, where it is
    // the address type, 3 or 0. A wrong version byte refuses even when the second byte is 0, which
    // is why one refusal reads "Succeeded". A method the client did not offer is refused like 255,
    // the answer for no method at all.
    std::vector<Row> rows = {
        {"no acceptable method",
         {{"05 01 00", {"05 ff"}}},
         {},
         {"SOCKS error: No acceptable authentication methods", 255}},
        {"a method that was not offered",
         {{"05 01 02", {"05 01"}}},
         "u",
         {"SOCKS error: No acceptable authentication methods", 1}},
        {"method reply of another version",
         {{"05 01 00", {"04 00"}}},
         {},
         {"SOCKS error: No acceptable authentication methods", 0}},
        {"wrong password",
         {{"05 01 02", {"05 02"}}, {"01 01 75 02 70 77", {"01 01"}}},
         "u",
         {"SOCKS error: authentication failed", 1}},
        {"authentication reply of another version",
         {{"05 01 02", {"05 02"}}, {"01 01 75 02 70 77", {"05 00"}}},
         "u",
         {"SOCKS error: authentication failed", 0}},
        {"CONNECT reply of another version",
         {method, {connect, {"04 00 00 01 00 00 00 00 00 00"}}},
         {},
         {"Succeeded", 0}},
        {"bound address given by name",
         {method, {connect, {"05 00 00 03 00 00 00 00 00 00"}}},
         {},
         {"SOCKS error: Address type not supported", 3}},
        {"bound address of no type",
         {method, {connect, {"05 00 00 00 00 00 00 00 00 00"}}},
         {},
         {"SOCKS error: Address type not supported", 0}},
    };
    const char* texts[] = {
        "General SOCKS server failure",       "SOCKS error: connection not allowed by ruleset",
        "SOCKS error: Network unreachable",   "SOCKS error: Host unreachable",
        "SOCKS error: Connection refused",    "SOCKS error: TTL expired",
        "SOCKS error: Command not supported", "SOCKS error: Address type not supported"};
    // Codes 1 to 8 have texts of their own, found at code - 1. 9 is the first without one, and the
    // tenth round sends 255, the largest value the byte can hold.
    for (int code = 1; code <= 10; ++code) {
        // The formatted reply takes 29 characters and the closing zero.
        char reply[40];
        std::snprintf(reply, sizeof reply, "05 %02x 00 01 00 00 00 00 00 00",
                      code == 10 ? 255 : code);
        rows.push_back({"CONNECT reply " + std::to_string(code),
                        {method, {connect, {reply}}},
                        {},
                        {code <= 8 ? texts[code - 1] : "Unknown SOCKS error occured",
                         code == 10 ? 255 : code}});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto refusal = OpenRefused(vSocks5, row.Exchanges, row.User);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->Message, row.Expected.Message);
        EXPECT_EQ(refusal->Code, row.Expected.Code);
    }
}

TEST(ztSocks, FirewallClosingInTheMiddleOfItsReplyLeavesTheConnectionClosed) {
    for (const TVersion version : {vSocks4, vSocks5}) {
        SCOPED_TRACE(version == vSocks4 ? "SOCKS 4" : "SOCKS 5");
        // The whole request is read before the peer leaves: 9 bytes for SOCKS 4 with an empty user
        // id, 3 for the SOCKS 5 method offer. Closing a TCP socket with unread data can reset the
        // connection, and the client might then see another error.
        TPeer firewall([&](int ADescriptor) {
            (void)TPeer::ReceiveExactly(ADescriptor, version == vSocks4 ? 9 : 3);
            TPeer::SendAll(ADescriptor, HexBytes(version == vSocks4 ? "00 5a 00" : "05"));
        });
        auto connection = NewConnection(NewStream(version, {}), "10.1.2.3");
        try {
            connection->Open("127.0.0.1", firewall.Port());
            FAIL() << "opened through a firewall that left";
        } catch (const EztSocketError& e) {
            // The SOCKS 4 peer has already sent the granting code 5a, but 3 of 8 bytes are no
            // reply. The outcome is a lost connection, not a refusal.
            EXPECT_EQ(e.ErrorCode(), ztConnectionNotActive);
            EXPECT_EQ(e.Message(), "The connection to the server is not active");
        }
        EXPECT_FALSE(connection->Active());
    }
}

TEST(ztSocks, RequestsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    // 256 bytes, one more than fits. The row that uses it also shows that the message does not
    // repeat it.
    const std::string password = "p" + std::string(255, 'w');
    // SOCKS 5 writes each length in one byte, so 255 is the limit and zero bytes are allowed.
    // SOCKS 4 and 4a end their fields with a zero byte, so one inside would cut the field short.
    // Their request may take 1024 bytes: 8 fixed ones, 1015 of user id and its zero byte, or 514
    // and 500 bytes of user id and name with a zero byte each. A numeric host adds no name in
    // SOCKS 4a, so the full 1015 fit again. The strings with zero bytes are built with a length,
    // as a plain literal would end at the first one.
    const struct Row {
        const char* Name;
        TVersion Version;
        std::string Host;
        std::string User;
        std::string Password;
        std::string Message;  // empty: accepted
    } rows[] = {
        {"SOCKS 5 user name of 255 bytes", vSocks5, "h", std::string(255, 'u'), "p", {}},
        {"SOCKS 5 user name of 256 bytes", vSocks5, "h", std::string(256, 'u'), "p",
         "SOCKS error: the user name is longer than 255 bytes"},
        {"SOCKS 5 password of 256 bytes", vSocks5, "h", "u", password,
         "SOCKS error: the password is longer than 255 bytes"},
        {"SOCKS 5 host name of 255 bytes", vSocks5, std::string(255, 'h'), {}, {}, {}},
        {"SOCKS 5 host name of 256 bytes",
         vSocks5,
         std::string(256, 'h'),
         {},
         {},
         "SOCKS error: the host name is longer than 255 bytes"},
        {"SOCKS 5 zero bytes are just bytes",
         vSocks5,
         std::string("a\0b", 3),
         std::string("u\0", 2),
         {},
         {}},
        {"SOCKS 4 user id filling the request",
         vSocks4,
         "10.1.2.3",
         std::string(1015, 'u'),
         {},
         {}},
        {"SOCKS 4 user id one byte too long",
         vSocks4,
         "10.1.2.3",
         std::string(1016, 'u'),
         {},
         "SOCKS error: the request is longer than 1024 bytes"},
        {"SOCKS 4 user id with a zero byte",
         vSocks4,
         "10.1.2.3",
         std::string("u\0v", 3),
         {},
         "SOCKS error: the user name contains a zero byte"},
        {"SOCKS 4a user id and name filling the request",
         vSocks4a,
         std::string(500, 'h'),
         std::string(514, 'u'),
         {},
         {}},
        {"SOCKS 4a user id and name one byte too long",
         vSocks4a,
         std::string(501, 'h'),
         std::string(514, 'u'),
         {},
         "SOCKS error: the request is longer than 1024 bytes"},
        {"SOCKS 4a name with a zero byte",
         vSocks4a,
         std::string("h\0st", 4),
         {},
         {},
         "SOCKS error: the host name contains a zero byte"},
        {"SOCKS 4a numeric host is no name", vSocks4a, "10.1.2.3", std::string(1015, 'u'), {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        auto stream = NewStream(row.Version, {});
        stream->SetDestinationHost(row.Host);
        stream->SetDestinationPort(DestinationPort);
        stream->SetUserName(row.User);
        stream->SetPassword(row.Password);
        // An empty message marks a request that has to pass, here checked without any connection.
        if (row.Message.empty()) {
            EXPECT_NO_THROW(stream->CheckRequest());
            continue;
        }
        try {
            stream->CheckRequest();
            ADD_FAILURE() << "accepted";
        } catch (const EztSocksFirewallError& e) {
            EXPECT_EQ(e.Message(), row.Message);
            EXPECT_EQ(e.ErrorCode(), ztSocksRequestRefused);
            // Looked for in every refusal, not just in the password's own row.
            EXPECT_EQ(e.Message().find(password), std::string::npos);
        }
    }

    // Through a connection: the firewall hears nothing at all.
    const struct Case {
        const char* Name;
        TVersion Version;
        std::string Host;
        std::string User;
        std::string Message;
    } cases[] = {
        {"long user name", vSocks5, "h", std::string(300, 'u'),
         "SOCKS error: the user name is longer than 255 bytes"},
        {"IPv6 destination for SOCKS 4",
         vSocks4,
         "::1",
         {},
         "SOCKS error: SOCKS 4 carries IPv4 destination addresses only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The script is empty, so no request is expected at all.
        TztScriptedSocksFirewall firewall({}, {}, 0);
        auto connection = NewConnection(NewStream(c.Version, {}), c.Host, c.User);
        try {
            connection->Open("127.0.0.1", firewall.Port());
            ADD_FAILURE() << "opened";
        } catch (const EztSocksFirewallError& e) {
            EXPECT_EQ(e.Message(), c.Message);
            EXPECT_EQ(e.ErrorCode(), ztSocksRequestRefused);
        }
        connection->Close(false);
        // Shows that Open refuses before the first byte goes out, not halfway through the
        // negotiation.
        EXPECT_EQ(firewall.Received(), "");
    }
}

TEST(ztSocks, PortOutsideTwoBytesIsRefused) {
    // The nearest values on either side of 0 to 65535. They are reported with ztInvalidPort, not
    // with ztSocksRequestRefused as the other requests that do not fit.
    for (const int port : {-1, 65536}) {
        SCOPED_TRACE(port);
        auto stream = NewStream(vSocks5, {});
        stream->SetDestinationHost("h");
        stream->SetDestinationPort(port);
        try {
            stream->CheckRequest();
            ADD_FAILURE() << "accepted";
        } catch (const EztSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), ztInvalidPort);
        }
    }
}

// An inner stream with a handshake of its own, as a TLS stream has: one message written when
// its client side starts.
class THandshakingStream : public TztNetworkStream {
public:
    // Asks for a write step, which then arrives as a WriteData call without data. Clearing the
    // flag lets a new handshake send its message again.
    void BeginClientHandshake() override {
        FHelloSent = false;
        RequestStep(ssWrite);
    }
    bool WriteData(TztStream* AData) override {
        // A call with data is ordinary traffic and passes straight on, as does an empty call once
        // the message is out.
        if (AData != nullptr || FHelloSent) {
            return TztNetworkStream::WriteData(AData);
        }
        TztMemoryStream hello;
        hello.WriteBuffer("HELLO", 5);
        hello.SetPosition(0);
        // Set from the result: if the write did not go through, the next empty call tries again.
        FHelloSent = TztNetworkStream::WriteData(&hello);
        return FHelloSent;
    }
    // Like a TLS stream that decrypted more than it handed over: data is left behind.
    bool ReadData(TztStream* AData) override {
        const bool result = TztNetworkStream::ReadData(AData);
        // A call without a target hands nothing over, so nothing can be left behind by it.
        if (AData != nullptr) {
            SetReadPending(true);
        }
        return result;
    }
    void StreamReady() override {
        ++Ready;
        TztNetworkStream::StreamReady();
    }
    int Ready = 0;

private:
    bool FHelloSent = false;
};

TEST(ztSocks, InnerStreamsHandshakeRunsInsideOpenAndItsStateShowsOnTheSocksStream) {
    TztScriptedSocksFirewall firewall(
        {{"05 01 00", {"05 00"}},
         {"05 01 00 01 0a 01 02 03 08 49", {"05 00 00 01 00 00 00 00 00 00"}}},
        "220 ready\r\n", 0);
    auto inner = std::make_unique<THandshakingStream>();
    // Kept before the inner stream is moved into the SOCKS stream, which owns it from then on.
    THandshakingStream& handshaking = *inner;
    auto connection = NewConnection(NewStream(vSocks5, {}, std::move(inner)), "10.1.2.3");
    int ready = 0;
    connection->SetOnReady([&](TztObject*) { ++ready; });
    connection->Open("127.0.0.1", firewall.Port());
    // Both the inner stream and the connection have to report ready just once, although two
    // handshakes ran.
    EXPECT_EQ(handshaking.Ready, 1);
    EXPECT_EQ(ready, 1);
    // Compares sockets and not connections: whatever connection the inner stream is given, it has
    // to work on the same socket.
    EXPECT_EQ(&handshaking.Connection()->Socket(), &connection->Socket());
    TztMemoryStream greeting;
    connection->ReadData(&greeting);
    EXPECT_EQ(greeting.AsText(), "220 ready\r\n");
    // What the inner stream left behind shows on the stream the connection holds.
    EXPECT_TRUE(connection->NetworkStream().ReadPending());
    // The mark moved up to the outer stream and is no longer set on the inner one.
    EXPECT_FALSE(handshaking.ReadPending());
    connection->Close(false);
    // HELLO comes after both SOCKS requests: the inner handshake starts only once the way to the
    // destination is open, and travels through it.
    EXPECT_EQ(firewall.Received(), HexBytes("05 01 00 05 01 00 01 0a 01 02 03 08 49") + "HELLO");
}

TEST(ztSocks, AssignTakesOverDestinationAndCredentialsOfAnotherSocksStream) {
    TztSocks5NetworkStream source(nullptr);
    source.SetDestinationHost("ftp.example.test");
    source.SetDestinationPort(21);
    source.SetUserName("alice");
    source.SetPassword("s3cret");
    // A different SOCKS version from the source, so the values have to be copied at the level both
    // types share.
    TztSocks4aNetworkStream target(nullptr);
    target.Assign(source);
    EXPECT_EQ(target.DestinationHost(), "ftp.example.test");
    EXPECT_EQ(target.DestinationPort(), 21);
    EXPECT_EQ(target.UserName(), "alice");
    EXPECT_EQ(target.Password(), "s3cret");

    TztNetworkStream plain;
    // A plain stream has no destination to give, and the earlier one must survive.
    target.Assign(plain);  // only the base values
    EXPECT_EQ(target.DestinationHost(), "ftp.example.test");
}

// The FTP component asks a data connection's stack for its TLS layer, which sits under the
// relay; the socket calls are the plain stream's below both.
TEST(ztSocks, TheTlsStreamUnderTheRelayIsFoundInTheStack) {
    TztSocks5NetworkStream socks(std::make_unique<TztTlsNetworkStream>());
    auto* const tls = socks.Find<TztTlsNetworkStream>();
    EXPECT_EQ(tls, &socks.InnerStream());
    EXPECT_EQ(socks.Find<TztSocksNetworkStream>(), &socks);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(&socks.Lowest(), tls->Next());
    EXPECT_EQ(socks.Lowest().Find<TztTlsNetworkStream>(), nullptr);
    EXPECT_EQ(TztSocks5NetworkStream(nullptr).Find<TztTlsNetworkStream>(), nullptr);
}

TEST(ztSocks, NewStreamAsksToWriteItsFirstRequestAndDoesNoServerSide) {
    TztSocks5NetworkStream stream(nullptr);
    EXPECT_EQ(stream.PendingStep(), ssWrite);
    EXPECT_EQ(stream.State(), skFirstRequest);
    stream.BeginServerHandshake();
    EXPECT_EQ(stream.PendingStep(), ssWrite);
    EXPECT_EQ(stream.State(), skFirstRequest);
}

TEST(ztSocks, DestinationsCloseShowsAsEndOfDataThroughTheRelay) {
    TztLoopbackPeer firewall([](int AFd) {
        TztLoopbackPeer::ReceiveExactly(AFd, 3);  // 05 01 00: no authentication offered
        TztLoopbackPeer::SendAll(AFd, HexBytes("05 00"));
        TztLoopbackPeer::ReceiveExactly(AFd, 10);  // CONNECT to an IPv4 address
        // The reply and the data go out together and the peer then leaves, so the client may learn
        // of the close while it is still negotiating.
        TztLoopbackPeer::SendAll(AFd, HexBytes("05 00 00 01 7f 00 00 01 00 15") + "bye");
    });
    auto stream = std::make_unique<TztSocks5NetworkStream>(std::make_unique<TztNetworkStream>());
    stream->SetDestinationHost("10.1.2.3");
    stream->SetDestinationPort(21);
    TztTcpClientConnection connection;
    connection.SetTimeOut(5000);
    connection.SetNetworkStream(std::move(stream));
    connection.SetKeepOpenOnPeerClose(true);  // the close may come with the reply already
    connection.Open("127.0.0.1", firewall.Port());
    TztMemoryStream target;
    // Makes the single ReadData below go on until the peer's end of data instead of returning
    // after the first bytes.
    connection.SetReadToEnd(true);
    connection.ReadData(&target);
    EXPECT_EQ(target.AsText(), "bye");
    EXPECT_TRUE(connection.EndOfData());
    // Counts only "bye". The 2 and 10 bytes of the replies belong to the negotiation and are left
    // out.
    EXPECT_EQ(connection.NetworkStream().Transferred(), 3);
    connection.Close(false);
}

/*
 * Drives the client and server negotiation objects without a socket: the test itself carries the
 * bytes between them in memory streams, so it can cut, join or damage them and look at what a step
 * leaves behind. A handshake step reads its input from the stream's position and puts its answer
 * into the same stream; a last flight that accompanies a finished result waits in PendingToken
 * instead. TPair holds both ends, Hello makes the first exchange and Negotiate completes it, after
 * which Encrypt and Decrypt work on records. Tests of flags and statuses need no negotiation.
 */
#include <ratewell/tls/ztSspiTls.h>

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <string>

using namespace sspi;

namespace {

constexpr TztTlsFlags WithTls13{tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};
constexpr TztTlsFlags OnlyTls12{tfUseTLS12};

// Shows the bytes from the position to the end without moving the position, which is how the tests
// see what a step left unread.
std::string Text(TztMemoryStream& AStream) {
    return std::string(AStream.AsText().substr(static_cast<std::size_t>(AStream.Position())));
}

// The rewind is needed because writing leaves the position at the end, where a step would find no
// input.
void Put(TztMemoryStream& AStream, const std::string& ABytes) {
    AStream.Clear();
    AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    AStream.SetPosition(0);
}

// The bytes are copied out before the stream is cleared, so it can be filled again at once.
std::string Take(TztMemoryStream& AStream) {
    const std::string bytes = Text(AStream);
    AStream.Clear();
    return bytes;
}

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. The result is
// read from the start of the stream, whatever its position.
std::string Encrypt(TztTlsSspi& ASspi, const std::string& APlain) {
    TztMemoryStream source;
    Put(source, APlain);
    TztMemoryStream records;
    EXPECT_EQ(ASspi.EncryptData(source, records, static_cast<std::int32_t>(APlain.size())), trOk);
    return std::string(records.AsText());
}

// The source also serves as the stream for leftover bytes, and both vanish on return. A caller
// therefore learns of an unfinished record from AResult alone and has to pass whole records if
// nothing is to be lost.
std::string Decrypt(TztTlsSspi& ASspi, const std::string& ARecords, TztTlsResult& AResult) {
    TztMemoryStream source;
    Put(source, ARecords);
    TztMemoryStream plain;
    AResult = ASspi.DecryptData(source, plain, source);
    return std::string(plain.AsText());
}

// A client and a server negotiation object of the provider, bytes moved by the test.
class TPair {
public:
    // Without a certificate argument the server shows the Leaf certificate. The name "localhost"
    // is what the client checks that certificate against.
    explicit TPair(TztTlsFlags AFlags, const TztTestCertificate* ACertificate = nullptr)
        : Certificate(TztCertificate::LoadFromFile(
              (ACertificate != nullptr ? *ACertificate : TztTestCertificates::Get().Leaf).Bundle)) {
        Client.SetTargetName("localhost");
        Client.SetTLSFlags(AFlags);
        Server.SetTLSFlags(AFlags);
        // The list gets a raw pointer while the unique_ptr stays the owner. Certificate is
        // declared before the list and is therefore destroyed after it.
        ServerCertificates.Add(Certificate.get());
    }

    /// The client's opening step and the server's answer; the server's flight is returned.
    std::string Hello() {
        // An empty input on a fresh client makes the opening message, which lands in ClientData.
        EXPECT_EQ(Client.HandshakeStep(ClientData, None, false), trSendToken);
        Put(ServerData, Take(ClientData));
        EXPECT_EQ(Server.HandshakeStep(ServerData, ServerCertificates, false), trSendToken);
        return Take(ServerData);
    }

    /// A whole negotiation; what either side still has to send afterwards is taken in by the
    /// other (TLS 1.3 tickets through the record operation).
    void Negotiate() {
        Put(ClientData, Hello());
        // The result tells the protocols apart. In TLS 1.2 the client still owes a flight and then
        // waits for the server's; in TLS 1.3 it is finished here and its last flight is pending.
        TztTlsResult client = Client.HandshakeStep(ClientData, None, false);
        if (client == trSendToken) {  // TLS 1.2: the client's second flight
            Put(ServerData, Take(ClientData));
            // A failed ASSERT ends this function but not the test that called it, which goes on
            // with an unfinished pair.
            ASSERT_EQ(Server.HandshakeStep(ServerData, ServerCertificates, false), trOk);
            Put(ClientData, Take(Server.PendingToken()));
            client = Client.HandshakeStep(ClientData, None, false);
        } else {
            Put(ServerData, Take(Client.PendingToken()));
            ASSERT_EQ(Server.HandshakeStep(ServerData, ServerCertificates, false), trOk);
            TztTlsResult result;
            // The tickets come as protected records after the client has finished, so they go
            // through decryption and not through a handshake step. They cannot be skipped: TLS
            // numbers its records, and the next one would fail to decrypt if one were left out.
            Decrypt(Client, Take(Server.PendingToken()), result);
            EXPECT_EQ(result, trOk);
        }
        ASSERT_EQ(client, trOk);
        // Whichever way was taken, the client must have nothing left that the server has not seen.
        EXPECT_EQ(Client.PendingToken().Size(), 0);
    }

    std::unique_ptr<TztCertificate> Certificate;
    TztTlsClientSspi Client;
    TztTlsServerSspi Server;
    TztCertificateList ServerCertificates{false};
    TztCertificateList None{false};
    TztMemoryStream ClientData;
    TztMemoryStream ServerData;
};

class ztSspiTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TrustTestCa(); }
    // Both ends use the same target name throughout, so a session cached by an earlier test could
    // be resumed. That would change the flights and leave out the server's certificate.
    void SetUp() override { ztplatform::ClearSessionCache(); }
};

}  // namespace

TEST(ztSspiTlsFlags, ProtocolBitsFollowTheTable) {
    struct Row {
        const char* Name;
        TztTlsFlags Flags;
        std::uint32_t Client;
        std::uint32_t Server;
    };
    // A value is the sum of one bit for each protocol. The defaults give the client 0x80 + 0x200 +
    // 0x800 + 0x2000 = 0x2A80, and the server's bit is half the client's: 0x40 + 0x100 + 0x400 +
    // 0x1000 = 0x1540. The second row shows that the bit 0x8 of SSL 2 is dropped when TLS 1.2 is
    // asked for too.
    const Row rows[] = {
        {"defaults", DefaultTlsFlags, 0x2A80, 0x1540},
        {"SSL 2 beside TLS 1.2 is left out", {tfUseSSL2, tfUseTLS12}, 0x800, 0x400},
        {"SSL 2 alone", {tfUseSSL2}, 0x8, 0x4},
        {"SSL 3", {tfUseSSL3}, 0x20, 0x10},
        {"TLS 1.3 takes the platform's newer bit", {tfUseTLS13}, 0x2000, 0x1000},
        {"nothing", {}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ProtocolBits(row.Flags, false), row.Client);
        EXPECT_EQ(ProtocolBits(row.Flags, true), row.Server);
    }
}

TEST(ztSspiTlsFlags, IgnoreFlagsBecomePolicyChecksAndPolicyFlags) {
    struct Row {
        TztCertificateVerifyFlag Flag;
        std::uint32_t Checks;
        std::uint32_t Policy;
    };
    // A flag acts on one of the two values and leaves the other at 0: the first five rows set a
    // check bit, the last one sets policy bits.
    const Row rows[] = {
        {cfIgnoreCommonNameInvalid, 0x1000, 0}, {cfIgnoreDateInvalid, 0x2000, 0},
        {cfIgnoreUnknownAuthority, 0x100, 0},   {cfIgnoreRevocation, 0x80, 0},
        {cfIgnoreWrongUsage, 0x200, 0},         {cfIgnoreChainPolicyErrors, 0, 0xFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Flag));
        EXPECT_EQ(IgnoredChecks({row.Flag}), row.Checks);
        EXPECT_EQ(IgnoredPolicyErrors({row.Flag}), row.Policy);
    }
}

TEST(ztSspiTlsFlags, CheckStatusMapsSixStatusesAndRaisesTheRest) {
    struct Row {
        std::int32_t Status;
        TztTlsResult Result;
    };
    const Row rows[] = {{SEC_E_OK, trOk},
                        {SEC_I_CONTINUE_NEEDED, trContinueNeeded},
                        {SEC_I_COMPLETE_NEEDED, trCompleteNeeded},
                        {SEC_I_CONTEXT_EXPIRED, trClosed},
                        {SEC_I_RENEGOTIATE, trRenegotiate},
                        {SEC_E_INCOMPLETE_MESSAGE, trIncomplete}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Status);
        EXPECT_EQ(CheckStatus(row.Status), row.Result);
    }
    try {
        // This status is outside the table above, so it is raised with its own code and not
        // returned as a result.
        CheckStatus(SEC_I_INCOMPLETE_CREDENTIALS);
        FAIL();
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), SEC_I_INCOMPLETE_CREDENTIALS);
    }
    try {
        // The second argument lends its text because this status has none of its own. The status
        // itself stays the error code.
        CheckStatus(0x7654321, ztSspiServerCredentialsError);
        FAIL();
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), 0x7654321);
        EXPECT_EQ(e.Message(), "Error occured when authenticating server credentials");
    }
}

TEST_F(ztSspiTls, ChoosesThePackageAndHonoursAnOverride) {
    TztTlsClientSspi sspi;
    EXPECT_EQ(sspi.PackageIndex(), 0);
    EXPECT_EQ(sspi.PackageName(), "Microsoft Unified Security Protocol Provider");
    EXPECT_EQ(sspi.TLSFlags(), DefaultTlsFlags);
    EXPECT_TRUE(sspi.UseSystemTLSFlags());
    EXPECT_TRUE(sspi.FirstStep());
    // The conversion throws if the name does not begin with a number, which would fail the test as
    // well.
    EXPECT_GT(std::stod(sspi.TargetName()), 0.0);  // a day count until the stream names the host
    // A name of blanks counts as no override, so the package already chosen stays.
    sspi.SetSecurityPackage("   ");
    EXPECT_EQ(sspi.PackageName(), "Microsoft Unified Security Protocol Provider");
    sspi.SetSecurityPackage(SCHANNEL_NAME_A);
    EXPECT_EQ(sspi.PackageName(), SCHANNEL_NAME_A);

    ztplatform::SetSecurityPackageAvailable(UNISP_NAME_A, false);
    try {
        // The constructor looks for the package, so the failure shows on creation and not at the
        // first handshake step.
        TztTlsClientSspi none;
        FAIL() << "a package was found";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), ztSspiNoPackage);
        EXPECT_EQ(e.Message(), "None of needed security package was found");
    }
    ztplatform::SetSecurityPackageAvailable(UNISP_NAME_A, true);
}

TEST_F(ztSspiTls, CredentialsNeedACertificateUnlessForcedAndShutdownWithoutContext) {
    TztTlsServerSspi sspi;
    TztCertificateList none(false);
    TztTlsSspi::TCredentialRecord record;
    // The credentials are asked for directly here, not through a handshake step, so the test fills
    // in the structure's version itself.
    record.Record.dwVersion = SCHANNEL_CRED_VERSION;
    // An outbound request with an empty list is refused by the return value, without an exception;
    // the force argument in the next call gets credentials without a certificate. For the inbound
    // side forcing does not help, and the call raises.
    EXPECT_FALSE(sspi.AcquireCredentials(none, false, SECPKG_CRED_OUTBOUND, record));
    EXPECT_FALSE(sspi.HasCredentials());
    EXPECT_TRUE(sspi.AcquireCredentials(none, true, SECPKG_CRED_OUTBOUND, record));
    EXPECT_TRUE(sspi.HasCredentials());
    try {
        sspi.AcquireCredentials(none, true, SECPKG_CRED_INBOUND, record);
        FAIL() << "a server without a certificate";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), SEC_E_NO_CREDENTIALS);
    }
    TztMemoryStream data;
    Put(data, "untouched");
    // With no context there is nothing to close: the answer is trOk, where a live connection gives
    // trCompleteNeeded, and the caller's stream is not touched.
    EXPECT_EQ(sspi.Shutdown(data), trOk);
    EXPECT_EQ(Text(data), "untouched");
}

TEST_F(ztSspiTls, NegotiatesVerifiesAndProtectsInEachProtocol) {
    for (const TztTlsFlags flags : {OnlyTls12, WithTls13}) {
        SCOPED_TRACE(flags == OnlyTls12 ? "TLS 1.2" : "TLS 1.3");
        TPair pair(flags);
        pair.Negotiate();
        EXPECT_TRUE(pair.Client.Verified());
        EXPECT_EQ(pair.Client.LastStatus(), SEC_E_OK);
        ASSERT_NE(pair.Client.PeerCertificate(), nullptr);
        EXPECT_EQ(pair.Client.PeerCertificate()->SerialHex(), "010203");
        EXPECT_TRUE(pair.Server.Verified());
        // The server did not ask for a certificate, so it has none to show and still counts as
        // verified.
        EXPECT_EQ(pair.Server.PeerCertificate(), nullptr);
        EXPECT_EQ(pair.Client.NegotiatedProtocol(),
                  flags == OnlyTls12 ? SP_PROT_TLS1_2_CLIENT : SP_PROT_TLS1_3_CLIENT);
        TztTlsResult result;
        // Both directions are tried because TLS protects them with separate keys.
        EXPECT_EQ(Decrypt(pair.Server, Encrypt(pair.Client, "up"), result), "up");
        EXPECT_EQ(result, trOk);
        EXPECT_EQ(Decrypt(pair.Client, Encrypt(pair.Server, "down"), result), "down");
        EXPECT_EQ(result, trOk);
    }
}

TEST_F(ztSspiTls, LastFlightWithDataBehindItEndsInDoneWithData) {
    {
        SCOPED_TRACE("the client, TLS 1.2");
        TPair pair(OnlyTls12);
        Put(pair.ClientData, pair.Hello());
        // In TLS 1.2 the server sends the last flight, so the client is the side that can find
        // data right behind it.
        ASSERT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trSendToken);
        Put(pair.ServerData, Take(pair.ClientData));
        ASSERT_EQ(pair.Server.HandshakeStep(pair.ServerData, pair.ServerCertificates, false), trOk);
        // The server has finished and may already protect data, though the client has not yet seen
        // the flight that ends the negotiation. That flight is still pending and has to go in
        // front of the record.
        const std::string record = Encrypt(pair.Server, "greeting");
        Put(pair.ClientData, Take(pair.Server.PendingToken()) + record);
        EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trDoneWithData);
        EXPECT_EQ(Text(pair.ClientData), record);  // the position is at the record
        TztTlsResult result;
        // The negotiation step left the record encrypted; what it left goes to DecryptData as it
        // stands.
        EXPECT_EQ(Decrypt(pair.Client, Text(pair.ClientData), result), "greeting");
    }
    {
        // In TLS 1.3 the roles are swapped: the client finishes first, so its data can follow its
        // last flight in the same read.
        SCOPED_TRACE("the server, TLS 1.3");
        TPair pair(WithTls13);
        Put(pair.ClientData, pair.Hello());
        ASSERT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trOk);
        const std::string finished = Take(pair.Client.PendingToken());
        const std::string record = Encrypt(pair.Client, "first request");
        Put(pair.ServerData, finished + record);
        EXPECT_EQ(pair.Server.HandshakeStep(pair.ServerData, pair.ServerCertificates, false),
                  trDoneWithData);
        EXPECT_EQ(Text(pair.ServerData), record);
        TztTlsResult result;
        EXPECT_EQ(Decrypt(pair.Server, Text(pair.ServerData), result), "first request");
    }
}

TEST_F(ztSspiTls, SplitInputNeedsMoreAndKeepsItsBytes) {
    TPair pair(OnlyTls12);
    const std::string flight = pair.Hello();
    // The same 20 bytes are offered twice and then the whole flight from its start. Had a step
    // that wants more already taken in those bytes, the next would see them again as new input and
    // the negotiation would break.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Put(pair.ClientData, flight.substr(0, 20));
        EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trNeedMore);
        EXPECT_EQ(Text(pair.ClientData), flight.substr(0, 20));
    }
    Put(pair.ClientData, flight);
    EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trSendToken);
}

TEST_F(ztSspiTls, AnAlertGoesOutBeforeTheFailureIsRaised) {
    TztTlsClientSspi client;
    TztCertificateList none(false);
    TztMemoryStream data;
    ASSERT_EQ(client.HandshakeStep(data, none, false), trSendToken);
    // The length is given because the bytes contain zeros: without it the string would end after
    // three bytes. The record header announces four bytes, and the message inside them announces a
    // body of zero.
    Put(data, std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9));  // a ServerHello of nothing
    // The step reports a token to send although the negotiation has failed. If it raised at once,
    // the caller would have no chance to send the alert.
    EXPECT_EQ(client.HandshakeStep(data, none, false), trSendToken);
    // 0x15 is the content type of a TLS alert record.
    EXPECT_EQ(Text(data).substr(0, 1), "\x15") << "the token is no alert";
    try {
        client.RaiseDeferredError();
        FAIL();
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), SEC_E_ILLEGAL_MESSAGE);
        EXPECT_EQ(e.Message(),
                  "The message received was unexpected or badly formatted (OpenSSL: length "
                  "mismatch)");
    }
    // The error is given up once it has been raised, so a second call is silent.
    EXPECT_NO_THROW(client.RaiseDeferredError());
}

TEST_F(ztSspiTls, AServerAskingForACertificate) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    const auto clientCertificate = TztCertificate::LoadFromFile(set.Client.Pkcs12, set.Password);
    for (const bool supply : {true, false}) {
        SCOPED_TRACE(supply ? "supplied" : "forced without one");
        TPair pair(WithTls13);
        // Has to come before Hello, since the server's request for a certificate travels in its
        // first flight.
        pair.Server.SetMutualAuthentication(true);
        const std::string flight = pair.Hello();
        Put(pair.ClientData, flight);
        // The client stops here to let its caller find a certificate. The step is then repeated
        // with the same input, which is why the flight must still be in the stream.
        EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trNeedCertificate);
        EXPECT_EQ(Text(pair.ClientData), flight) << "the input must stay for the next step";
        TztCertificateList offered(false);
        if (supply) {
            offered.Add(clientCertificate.get());
        }
        // With nothing to offer, the last argument is true and tells the client to go on without a
        // certificate.
        EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, offered, !supply), trOk);
        // The client is done in both cases, as TLS 1.3 lets it finish first. The server's verdict
        // falls when it reads this flight.
        Put(pair.ServerData, Take(pair.Client.PendingToken()));
        if (supply) {
            EXPECT_EQ(pair.Server.HandshakeStep(pair.ServerData, pair.ServerCertificates, false),
                      trOk);
            ASSERT_NE(pair.Server.PeerCertificate(), nullptr);
            EXPECT_EQ(pair.Server.PeerCertificate()->SubjectName(), "Ratewell Client");
        } else {
            try {
                pair.Server.HandshakeStep(pair.ServerData, pair.ServerCertificates, false);
                FAIL() << "mutual authentication without the client's certificate";
            } catch (const EztSSPIError& e) {
                EXPECT_EQ(e.ErrorCode(), SEC_E_NO_CREDENTIALS);
            }
        }
    }
}

TEST_F(ztSspiTls, NameMismatchFailsUnlessIgnored) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignored" : "checked");
        TPair pair(WithTls13, &TztTestCertificates::Get().OtherName);
        if (ignore) {
            pair.Client.SetCertificateFlags({cfIgnoreCommonNameInvalid});
        }
        Put(pair.ClientData, pair.Hello());
        // A name that does not match does not fail the step. The verdict is in Verified and
        // LastStatus, which the caller has to look at.
        EXPECT_EQ(pair.Client.HandshakeStep(pair.ClientData, pair.None, false), trOk);
        EXPECT_EQ(pair.Client.Verified(), ignore);
        EXPECT_EQ(pair.Client.LastStatus(), ignore ? 0 : cryptoapi::CERT_E_CN_NO_MATCH);
    }
}

TEST_F(ztSspiTls, RecordProtectionEdges) {
    // One pair serves all the blocks, so records have to be decrypted in the order in which they
    // were encrypted. The damaged record comes last because the connection is of no use after it.
    TPair pair(WithTls13);
    pair.Negotiate();
    {
        SCOPED_TRACE("longer than one record");
        const std::string text = RandomBytes(40000, 3);
        TztMemoryStream source;
        // The two bytes before the source's position and the four already in the target must both
        // be left out of the work: encryption starts at one position and writes at the other, and
        // both positions are back in place afterwards.
        Put(source, "xx" + text);
        source.SetPosition(2);
        TztMemoryStream records;
        Put(records, "head");
        records.SetPosition(4);
        EXPECT_EQ(pair.Client.EncryptData(source, records, 40000), trOk);
        EXPECT_EQ(source.Position(), 2);
        EXPECT_EQ(records.Position(), 4);
        const std::string bytes = std::string(records.AsText()).substr(4);
        int count = 0;
        // Walks the records by their headers of five bytes, whose last two give the body's length,
        // high byte first. A body may exceed the plain limit of 16384 by 256 bytes. 40000 bytes
        // need at least three records, since two carry 32768.
        for (std::size_t at = 0; at + 5 <= bytes.size(); ++count) {
            const std::size_t body = (static_cast<unsigned char>(bytes[at + 3]) << 8) |
                                     static_cast<unsigned char>(bytes[at + 4]);
            EXPECT_LE(body, 16384u + 256u);
            at += 5 + body;
        }
        EXPECT_EQ(count, 3);
        TztTlsResult result;
        // Compared inside EXPECT_TRUE so that a failure prints the seed and not 40000 random
        // bytes.
        EXPECT_TRUE(Decrypt(pair.Server, bytes, result) == text) << "seed 3";
        EXPECT_EQ(result, trOk);
    }
    {
        SCOPED_TRACE("nothing to protect");
        TztMemoryStream source;
        Put(source, "abc");
        TztMemoryStream records;
        EXPECT_EQ(pair.Client.EncryptData(source, records, 0), trOk);
        EXPECT_EQ(records.Size(), 0);
        EXPECT_EQ(source.Position(), 0);
    }
    const std::string first = Encrypt(pair.Server, "one|");
    const std::string second = Encrypt(pair.Server, "two|");
    const std::string third = Encrypt(pair.Server, "three");
    {
        SCOPED_TRACE("five bytes or fewer");
        TztMemoryStream source;
        Put(source, first.substr(0, 5));
        TztMemoryStream plain;
        TztMemoryStream extra;
        Put(extra, "marker");
        // A bare header is too little to work on, so nothing is consumed and the extra stream
        // stays as it was. The same record is decrypted from its first byte in the next block.
        EXPECT_EQ(pair.Client.DecryptData(source, plain, extra), trIncomplete);
        EXPECT_EQ(plain.Size(), 0);
        EXPECT_EQ(Text(extra), "marker");
    }
    {
        SCOPED_TRACE("two records and half of a third");
        TztMemoryStream source;
        Put(source, first + second + third.substr(0, 11));
        TztMemoryStream plain;
        TztMemoryStream extra;
        // trPartial means that there is plain text and also the start of a record. The 11 bytes, a
        // header and six more, move to the extra stream while the source keeps its position.
        EXPECT_EQ(pair.Client.DecryptData(source, plain, extra), trPartial);
        EXPECT_EQ(plain.AsText(), "one|two|");
        EXPECT_EQ(Text(extra), third.substr(0, 11));
        EXPECT_EQ(source.Position(), 0);
        extra.Seek(0, soEnd);
        // Joins the missing bytes to the kept ones, as a reader does with its next socket read.
        extra.WriteBuffer(third.data() + 11, static_cast<std::int64_t>(third.size() - 11));
        extra.SetPosition(0);
        TztMemoryStream rest;
        EXPECT_EQ(pair.Client.DecryptData(extra, rest, extra), trOk);  // source and extra one
        EXPECT_EQ(rest.AsText(), "three");
    }
    {
        SCOPED_TRACE("exactly one record");
        const std::string one = Encrypt(pair.Server, "single");
        TztMemoryStream source;
        Put(source, one);
        TztMemoryStream plain;
        TztMemoryStream extra;
        Put(extra, "marker");
        EXPECT_EQ(pair.Client.DecryptData(source, plain, extra), trOk);
        EXPECT_EQ(plain.AsText(), "single");
        // With no bytes left over, the extra stream is not even cleared.
        EXPECT_EQ(Text(extra), "marker");
    }
    {
        SCOPED_TRACE("a damaged record");
        std::string damaged = Encrypt(pair.Server, "damaged");
        // Byte 8 lies behind the header of five bytes, so the record still looks well formed and
        // fails when its contents are authenticated.
        damaged[8] = static_cast<char>(damaged[8] ^ 1);
        TztTlsResult result;
        try {
            Decrypt(pair.Client, damaged, result);
            FAIL();
        } catch (const EztSSPIError& e) {
            EXPECT_EQ(e.ErrorCode(), SEC_E_DECRYPT_FAILURE);
            EXPECT_NE(e.Message().find("OpenSSL: "), std::string::npos) << e.Message();
        }
    }
}

TEST_F(ztSspiTls, TheClosingTokenClosesThePeerAndTheObjectsNegotiateAgain) {
    TPair pair(WithTls13);
    pair.Negotiate();
    TztMemoryStream token;
    EXPECT_EQ(pair.Server.Shutdown(token), trCompleteNeeded);
    // Making the closing token also resets the object, so the same pair can negotiate again below.
    EXPECT_FALSE(pair.Server.HasContext());
    EXPECT_TRUE(pair.Server.FirstStep());
    EXPECT_FALSE(pair.Server.Verified());
    TztTlsResult result;
    Decrypt(pair.Client, Text(token), result);
    EXPECT_EQ(result, trClosed);
    TztMemoryStream clientToken;
    pair.Client.Shutdown(clientToken);
    EXPECT_TRUE(pair.Client.FirstStep());
    pair.Negotiate();
    EXPECT_TRUE(pair.Client.Verified());
    // This needs the ticket that the first Negotiate passed to the client. The cache was empty
    // when the test began, so the session comes from this pair.
    EXPECT_TRUE(pair.Client.SessionReused()) << "the same target resumes";
}

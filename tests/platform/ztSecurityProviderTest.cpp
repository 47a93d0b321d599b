/*
 * Plays both ends of a TLS connection in one process by carrying tokens and records between two
 * security contexts in memory, with no socket involved. A side acquires its credential on
 * construction, goes through negotiation steps until its status is SEC_E_OK, and then encrypts and
 * decrypts single records. Outcomes are left in the side's status, extra and missing fields, which
 * a test must read before the next call replaces them. The session cache and the stored error
 * detail are shared by the process, so the cache is emptied before each test and again where
 * resumption would spoil a result.
 */
#include <ratewell/platform/ztSecurityProvider.h>

#include <ratewell/platform/ztLibrary.h>
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace sspi;
using TBytes = std::vector<std::uint8_t>;

namespace {

// ISC_REQ_ALLOCATE_MEMORY lets the provider allocate the output token. That is why Step passes a
// null output buffer and gives the memory back with FreeContextBuffer.
constexpr std::uint32_t ClientRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT |
                                        ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                        ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// Default for the server's steps; a test that wants the client's certificate adds
// ASC_REQ_MUTUAL_AUTH to it.
constexpr std::uint32_t ServerRequest = 0x1811C;

// The caller owns the returned context and has to release it with CertFreeCertificateContext.
cryptoapi::PCCERT_CONTEXT LoadLeaf(const TztTestCertificate& ACertificate) {
    return cryptoapi::CertLoadWithPrivateKey(ACertificate.Cert, ACertificate.Key, {});
}

// One side of a connection made through the provider, tokens moved by the test.
class TSide {
public:
    // Acquires the credential and keeps the result in Status without asserting, so that tests can
    // also expect a failure. AFlags affects a client only; a server is acquired with no flags. The
    // record points into ACerts, which lives no longer than this constructor.
    TSide(bool AServer, std::uint32_t AProtocols,
          std::vector<cryptoapi::PCCERT_CONTEXT> ACerts = {},
          std::uint32_t AFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS)
        : Server(AServer) {
        SCHANNEL_CRED record;
        record.dwVersion = SCHANNEL_CRED_VERSION;
        record.cCreds = static_cast<std::uint32_t>(ACerts.size());
        record.paCred = ACerts.data();
        record.grbitEnabledProtocols = AProtocols;
        record.dwFlags = AServer ? 0 : AFlags;
        Status = AcquireCredentialsHandleA(
            nullptr, UNISP_NAME_A, AServer ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr,
            &record, nullptr, nullptr, &Credential, nullptr);
    }
    // A context exists only once a step has filled in its handle, so a side that never negotiated
    // skips the first call. The context goes before the credential it was made from.
    ~TSide() {
        if (Context.dwUpper != 0) {
            DeleteSecurityContext(&Context);
        }
        FreeCredentialsHandle(&Credential);
    }

    /// One step on AInput; the token produced, and the unconsumed rest in Extra.
    TBytes Step(const TBytes& AInput, std::uint32_t AServerFlags = ServerRequest) {
        // The buffers need writable memory, so the provider is given a copy and the caller's bytes
        // stay intact for a repeated step.
        TBytes input = AInput;
        // The empty second buffer is where the provider reports unconsumed bytes or the number
        // still missing.
        SecBuffer in[2] = {
            {static_cast<std::uint32_t>(input.size()), SECBUFFER_TOKEN, input.data()}, {}};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        std::uint32_t attributes = 0;
        // No previous context tells the provider to start a new one. Clearing Context therefore
        // lets the same side and credential begin another connection.
        CtxtHandle* previous = Context.dwUpper != 0 ? &Context : nullptr;
        // The client speaks first, so its opening call passes no input at all. Later an empty
        // input still goes in as a descriptor, which is how the closing alert is fetched after a
        // control token.
        Status = Server ? AcceptSecurityContext(&Credential, previous, &inDesc, AServerFlags, 0,
                                                &Context, &outDesc, &attributes, nullptr)
                        : InitializeSecurityContextA(&Credential, previous, "localhost",
                                                     ClientRequest, 0, 0,
                                                     input.empty() && !previous ? nullptr : &inDesc,
                                                     0, &Context, &outDesc, &attributes, nullptr);
        Attributes = attributes;
        Extra.clear();
        Missing = 0;
        // The provider's count is measured from the end of the input: with 120 bytes in and a
        // count of 30, Extra receives bytes 90 to 119.
        if (in[1].BufferType == SECBUFFER_EXTRA) {
            Extra.assign(input.end() - in[1].cbBuffer, input.end());
        }
        if (in[1].BufferType == SECBUFFER_MISSING) {
            Missing = in[1].cbBuffer;
        }
        // The token is copied out before its memory goes back to the provider.
        TBytes token(out[0].pvBuffer, out[0].pvBuffer + out[0].cbBuffer);
        FreeContextBuffer(out[0].pvBuffer);
        return token;
    }

    /// One record of APlain, made in place or, with AApart, over three buffers of their own.
    TBytes Encrypt(const std::string& APlain, bool AApart = false) {
        // Header and trailer sizes belong to the negotiated connection, so this works only after a
        // completed negotiation.
        SecPkgContext_StreamSizes sizes;
        EXPECT_EQ(QueryContextAttributesA(&Context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
        TBytes record(sizes.cbHeader + APlain.size() + sizes.cbTrailer);
        TBytes header(sizes.cbHeader);
        TBytes data(APlain.begin(), APlain.end());
        TBytes trailer(sizes.cbTrailer);
        // For the in-place form the plain text has to sit directly behind the room for the header,
        // with the trailer's room after it.
        std::memcpy(record.data() + sizes.cbHeader, APlain.data(), APlain.size());
        SecBuffer buffers[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, AApart ? header.data() : record.data()},
            {static_cast<std::uint32_t>(APlain.size()), SECBUFFER_DATA,
             AApart ? data.data() : record.data() + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
             AApart ? trailer.data() : record.data() + sizes.cbHeader + APlain.size()},
            {}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        // The provider writes the sizes it really used back into the buffers, and both ways of
        // assembling the record below depend on that.
        Status = EncryptMessage(&Context, 0, &description, 0);
        if (AApart) {
            record.clear();
            for (int i = 0; i < 3; ++i) {
                record.insert(record.end(), buffers[i].pvBuffer,
                              buffers[i].pvBuffer + buffers[i].cbBuffer);
            }
            return record;
        }
        // The trailer may need less than was reserved. With a header of 5, data of 15 and 24
        // trailer bytes used out of 40, the record is cut to 44 bytes; leftovers would be taken
        // for the start of another record.
        record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        return record;
    }

    /// Decrypts the first record of AInput; the plain bytes, the rest in Extra.
    std::string Decrypt(const TBytes& AInput) {
        // Decryption works in place, hence the copy. It also has to be made before Extra is
        // cleared, because tests pass a side's own Extra as AInput.
        TBytes input = AInput;
        // One filled buffer and three empty ones: the provider relabels them as header, data,
        // trailer and extra.
        SecBuffer buffers[4] = {
            {static_cast<std::uint32_t>(input.size()), SECBUFFER_DATA, input.data()}, {}, {}, {}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        Status = DecryptMessage(&Context, &description, 0, nullptr);
        std::string plain;
        Extra.clear();
        Missing = 0;
        // Results are found by type and not by position. For an incomplete record the first buffer
        // must no longer be labelled as data, or its encrypted bytes would be returned as plain
        // text.
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA) {
                plain.append(reinterpret_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
            } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                Extra.assign(buffer.pvBuffer, buffer.pvBuffer + buffer.cbBuffer);
            } else if (buffer.BufferType == SECBUFFER_MISSING) {
                Missing = buffer.cbBuffer;
            }
        }
        return plain;
    }

    // Chooses between the accepting and the initialising call in Step.
    bool Server;
    CredHandle Credential;
    CtxtHandle Context;
    // Result of the latest provider call made through this side's methods, including the
    // constructor's.
    SECURITY_STATUS Status = SEC_E_OK;
    std::uint32_t Attributes = 0;
    // Input left over by the latest Step or Decrypt; both clear it first, while Encrypt leaves it
    // alone.
    TBytes Extra;
    // Bytes the provider still needs to complete a record, or 0 when it did not say.
    std::uint32_t Missing = 0;
};

// Records that reach a side after its negotiation (tickets, the other side's data) go through
// the record operation one by one.
void TakeRecords(TSide& ASide, TBytes ABytes) {
    // Decrypt clears Extra before filling it, so the loop ends as soon as nothing is reported as
    // left over. Plain text is dropped and the status is not looked at, so this suits only records
    // whose content does not matter to the test.
    while (!ABytes.empty()) {
        ASide.Decrypt(ABytes);
        ABytes = ASide.Extra;
    }
}

// Runs a whole negotiation between the two sides; false when either failed.
bool Negotiate(TSide& AClient, TSide& AServer) {
    TBytes token = AClient.Step({});
    // The limit turns an exchange that never settles into a failure instead of an endless loop.
    for (int round = 0; round < 10; ++round) {
        if (AClient.Status != SEC_I_CONTINUE_NEEDED && AClient.Status != SEC_E_OK) {
            return false;
        }
        token = AServer.Step(token);
        if (AServer.Status != SEC_I_CONTINUE_NEEDED && AServer.Status != SEC_E_OK) {
            return false;
        }
        // The client finished in the previous round and its last token has just completed the
        // server. This is the path of TLS 1.3, where the server's answer may hold session tickets
        // that the client must take before later records, since records are decrypted in order.
        if (AClient.Status == SEC_E_OK) {
            TakeRecords(AClient, token);
            return AServer.Status == SEC_E_OK;
        }
        token = AClient.Step(token);
        // The server finished first, as in a full TLS 1.2 negotiation, and the client has nothing
        // more to send. If the client is done but still has a token, the loop must go round again
        // to deliver it.
        if (AClient.Status == SEC_E_OK && token.empty()) {
            TakeRecords(AClient, AClient.Extra);
            return AServer.Status == SEC_E_OK;
        }
    }
    return false;
}

// Gives each test a trusted test authority, an empty session cache and a server certificate with
// its key. Without the emptied cache a connection could resume a session from an earlier test and
// skip the certificate exchange being tested.
class ztSecurityProvider : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TrustTestCa(); }
    void SetUp() override {
        ztplatform::ClearSessionCache();
        Leaf = LoadLeaf(TztTestCertificates::Get().Leaf);
        ASSERT_NE(Leaf, nullptr);
    }
    void TearDown() override { cryptoapi::CertFreeCertificateContext(Leaf); }

    // Owned by the fixture. Sides created in a test body are destroyed before TearDown releases
    // it.
    cryptoapi::PCCERT_CONTEXT Leaf = nullptr;
};

}  // namespace

TEST_F(ztSecurityProvider, NegotiatesEachProtocolAndProtectsBothWays) {
    struct Row {
        const char* Name;
        std::uint32_t Client;
        std::uint32_t Server;
        std::uint32_t Expected;
    };
    // In the first two rows one end allows both versions and the other end decides. Zero leaves
    // the choice to the provider and is expected to end at TLS 1.3. Expected uses client bits
    // because the client's context is asked.
    const Row rows[] = {
        {"TLS 1.2", SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER,
         SP_PROT_TLS1_2_CLIENT},
        {"TLS 1.3", SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_3_SERVER,
         SP_PROT_TLS1_3_CLIENT},
        {"platform default", 0, 0, SP_PROT_TLS1_3_CLIENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TSide client(false, row.Client);
        TSide server(true, row.Server, {Leaf});
        ASSERT_EQ(client.Status, SEC_E_OK);
        ASSERT_EQ(server.Status, SEC_E_OK);
        ASSERT_TRUE(Negotiate(client, server));
        SecPkgContext_ConnectionInfo info;
        ASSERT_EQ(QueryContextAttributesA(&client.Context, SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, row.Expected);

        const TBytes up = client.Encrypt("from the client");
        ASSERT_EQ(client.Status, SEC_E_OK);
        EXPECT_EQ(server.Decrypt(up), "from the client");
        EXPECT_EQ(server.Status, SEC_E_OK);
        const TBytes down = server.Encrypt("from the server");
        EXPECT_EQ(client.Decrypt(down), "from the server");
        EXPECT_EQ(client.Status, SEC_E_OK);
        // The same operation with header, data and trailer in separate memory, which shows that
        // the provider does not rely on them being adjacent.
        const TBytes apart = client.Encrypt("over three buffers", true);
        ASSERT_EQ(client.Status, SEC_E_OK);
        EXPECT_EQ(server.Decrypt(apart), "over three buffers");
    }
}

TEST_F(ztSecurityProvider, RecordsAreTakenOneAtATimeWithExtraAndMissing) {
    TSide client(false, SP_PROT_TLS1_2_CLIENT);
    TSide server(true, SP_PROT_TLS1_2_SERVER, {Leaf});
    ASSERT_TRUE(Negotiate(client, server));
    const TBytes first = server.Encrypt("first");
    const TBytes second = server.Encrypt("second");
    // One whole record followed by the first 7 bytes of the next, as a read from a stream could
    // deliver them.
    TBytes input = first;
    input.insert(input.end(), second.begin(), second.begin() + 7);

    EXPECT_EQ(client.Decrypt(input), "first");
    EXPECT_EQ(client.Status, SEC_E_OK);
    EXPECT_EQ(client.Extra, TBytes(second.begin(), second.begin() + 7));

    EXPECT_EQ(client.Decrypt(client.Extra), "");
    EXPECT_EQ(client.Status, SEC_E_INCOMPLETE_MESSAGE);
    // Seven bytes include the whole 5-byte record header, so the full length is known and the
    // exact remainder can be reported.
    EXPECT_EQ(client.Missing, second.size() - 7);

    // With 3 bytes the length field has not arrived, so the provider can ask only for the rest of
    // the header: 5 - 3 = 2.
    EXPECT_EQ(client.Decrypt(TBytes(second.begin(), second.begin() + 3)), "");
    EXPECT_EQ(client.Status, SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(client.Missing, 2u);  // the header is not whole yet

    // The two incomplete attempts must have consumed nothing, since the record is now passed again
    // from its first byte.
    EXPECT_EQ(client.Decrypt(second), "second");
    EXPECT_EQ(client.Status, SEC_E_OK);
    EXPECT_TRUE(client.Extra.empty());
}

TEST_F(ztSecurityProvider, TheLastFlightReportsWhatFollowsAsExtra) {
    TSide client(false, SP_PROT_TLS1_2_CLIENT);
    TSide server(true, SP_PROT_TLS1_2_SERVER, {Leaf});
    TBytes token = client.Step({});
    token = server.Step(token);  // ServerHello … ServerHelloDone
    token = client.Step(token);  // the client's key exchange and Finished
    // In TLS 1.2 the client has sent its Finished but still waits for the server's.
    ASSERT_EQ(client.Status, SEC_I_CONTINUE_NEEDED);
    TBytes last = server.Step(token);  // the server's Finished
    ASSERT_EQ(server.Status, SEC_E_OK);
    const TBytes data = server.Encrypt("greeting");
    // Application data arrives together with the server's last negotiation bytes, as it may on a
    // real stream.
    last.insert(last.end(), data.begin(), data.end());

    EXPECT_TRUE(client.Step(last).empty());
    EXPECT_EQ(client.Status, SEC_E_OK);
    // The step has to hand the data record back untouched. A caller that ignored Extra here would
    // lose the greeting.
    EXPECT_EQ(client.Extra, data);
    EXPECT_EQ(client.Decrypt(client.Extra), "greeting");
}

TEST_F(ztSecurityProvider, ShortNegotiationInputIsIncompleteAndNothingIsLost) {
    TSide client(false, SP_PROT_TLS1_2_CLIENT);
    TSide server(true, SP_PROT_TLS1_2_SERVER, {Leaf});
    const TBytes hello = client.Step({});
    const TBytes reply = server.Step(hello);
    ASSERT_GT(reply.size(), 20u);
    // Twenty bytes hold the record header and just a part of the ServerHello.
    const TBytes head(reply.begin(), reply.begin() + 20);
    EXPECT_TRUE(client.Step(head).empty());
    EXPECT_EQ(client.Status, SEC_E_INCOMPLETE_MESSAGE);
    // The reply is passed again from its beginning and not just its tail. If the provider had kept
    // the first 20 bytes, it would now see them twice.
    const TBytes token = client.Step(reply);
    EXPECT_EQ(client.Status, SEC_I_CONTINUE_NEEDED);
    EXPECT_FALSE(token.empty());
}

TEST_F(ztSecurityProvider, ControlTokenShutdownSendsCloseNotifyAndThePeerSeesItExpire) {
    TSide client(false, SP_PROT_TLS1_3_CLIENT);
    TSide server(true, SP_PROT_TLS1_3_SERVER, {Leaf});
    ASSERT_TRUE(Negotiate(client, server));
    std::uint32_t shutdown = SCHANNEL_SHUTDOWN;
    // The control token is a single 32-bit value, hence the size of 4.
    SecBuffer control{4, SECBUFFER_TOKEN, reinterpret_cast<std::uint8_t*>(&shutdown)};
    SecBufferDesc description{SECBUFFER_VERSION, 1, &control};
    // This call only marks the context for closing. The alert itself is produced by the next step,
    // which has no input.
    ASSERT_EQ(ApplyControlToken(&client.Context, &description), SEC_E_OK);
    const TBytes alert = client.Step({});
    EXPECT_EQ(client.Status, SEC_E_OK);
    ASSERT_FALSE(alert.empty());
    // The closing alert decrypts to no data; the peer learns of it through the status alone.
    EXPECT_EQ(server.Decrypt(alert), "");
    EXPECT_EQ(server.Status, SEC_I_CONTEXT_EXPIRED);
}

TEST_F(ztSecurityProvider, SecondContextForTheSameTargetResumes) {
    for (const std::uint32_t protocol : {SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_3_CLIENT}) {
        SCOPED_TRACE(protocol);
        // Makes the first round a full negotiation, so that a reconnect flag in the second can
        // only come from a session saved in the first.
        ztplatform::ClearSessionCache();
        TSide server(true, SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER, {Leaf});
        std::vector<std::uint32_t> reconnects;
        for (int round = 0; round < 2; ++round) {
            // A new client credential in each round shows that the saved session is found through
            // the shared cache and not through the credential.
            TSide client(false, protocol);
            // Starts a new server context on the same credential; the previous one was deleted at
            // the end of the last round.
            server.Context = {};
            ASSERT_TRUE(Negotiate(client, server));
            const std::string echo = client.Decrypt(server.Encrypt("x"));
            EXPECT_EQ(echo, "x");
            SecPkgContext_SessionInfo info;
            ASSERT_EQ(QueryContextAttributesA(&client.Context, SECPKG_ATTR_SESSION_INFO, &info),
                      SEC_E_OK);
            reconnects.push_back(info.dwFlags);
            DeleteSecurityContext(&server.Context);
        }
        // The first connection is new and the second is resumed, in that order, for both protocol
        // versions.
        EXPECT_EQ(reconnects, (std::vector<std::uint32_t>{0, SSL_SESSION_RECONNECT}));
    }
}

TEST_F(ztSecurityProvider, ListsItsPackagesAndRefusesOthers) {
    std::uint32_t count = 0;
    SecPkgInfoA* packages = nullptr;
    ASSERT_EQ(EnumerateSecurityPackagesA(&count, &packages), SEC_E_OK);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The names are copied because the array belongs to the provider and is given back before
        // they are compared.
        names.emplace_back(packages[i].Name);
    }
    EXPECT_EQ(FreeContextBuffer(packages), SEC_E_OK);
    EXPECT_EQ(FreeContextBuffer(packages), SEC_E_INVALID_HANDLE);  // given back once only
    EXPECT_EQ(names, (std::vector<std::string>{UNISP_NAME_A, SCHANNEL_NAME_A}));

    CredHandle credential;
    SCHANNEL_CRED record;
    record.dwVersion = SCHANNEL_CRED_VERSION;
    EXPECT_EQ(AcquireCredentialsHandleA(nullptr, "Kerberos", SECPKG_CRED_OUTBOUND, nullptr, &record,
                                        nullptr, nullptr, &credential, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
    // The refusal also stores a detail naming the package, which FormatMessage adds to the
    // standard text.
    EXPECT_EQ(ztplatform::FormatMessage(SEC_E_SECPKG_NOT_FOUND),
              "The requested security package does not exist (the provider has no package "
              "\"Kerberos\").\r\n");
}

TEST_F(ztSecurityProvider, CredentialsThatCannotWork) {
    const std::string pem = [] {
        std::ifstream file(TztTestCertificates::Get().Leaf.Cert);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }();
    // Built from the certificate file alone, so this context has no private key attached.
    const cryptoapi::PCCERT_CONTEXT keyless = cryptoapi::CertCreateCertificateContext(
        cryptoapi::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(pem.data()),
        pem.size());
    ASSERT_NE(keyless, nullptr);
    struct Row {
        const char* Name;
        bool Server;
        std::uint32_t Protocols;
        cryptoapi::PCCERT_CONTEXT Certificate;
        SECURITY_STATUS Expected;
    };
    // The older protocols and the wrong side's bits leave nothing to negotiate with, while a
    // server needs both a certificate and its key. The last row is the control case: the same
    // request with a complete certificate is accepted.
    const Row rows[] = {
        {"SSL 3.0 only", false, SP_PROT_SSL3_CLIENT, nullptr, SEC_E_ALGORITHM_MISMATCH},
        {"SSL 2.0 only", false, SP_PROT_SSL2_CLIENT, nullptr, SEC_E_ALGORITHM_MISMATCH},
        {"server bits for a client", false, SP_PROT_TLS1_2_SERVER, nullptr,
         SEC_E_ALGORITHM_MISMATCH},
        {"a server without a certificate", true, 0, nullptr, SEC_E_NO_CREDENTIALS},
        {"a certificate without its key", true, 0, keyless, SEC_E_NO_CREDENTIALS},
        {"a server", true, 0, Leaf, SEC_E_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<cryptoapi::PCCERT_CONTEXT> certificates;
        // A null entry means an empty list, not a list of one null pointer, so cCreds becomes 0.
        if (row.Certificate != nullptr) {
            certificates.push_back(row.Certificate);
        }
        TSide side(row.Server, row.Protocols, certificates);
        EXPECT_EQ(side.Status, row.Expected);
    }
    cryptoapi::CertFreeCertificateContext(keyless);
}

TEST_F(ztSecurityProvider, FailuresCarryOpenSslsReasonAndTheirAlert) {
    struct Row {
        const char* Name;
        TBytes Reply;
        SECURITY_STATUS Expected;
        const char* Text;
        bool Alert;
    };
    const std::string http = "HTTP/1.0 400 Bad Request\r\n\r\n";
    // Neither reply can be accepted, but only the second is recognised as TLS, so it alone is
    // answered with an alert. The status is the same for both, and the reason from OpenSSL in the
    // message tells them apart.
    const Row rows[] = {
        {"no TLS at all", TBytes(http.begin(), http.end()), SEC_E_ILLEGAL_MESSAGE,
         "The message received was unexpected or badly formatted (OpenSSL: wrong version "
         "number).\r\n",
         false},
        {"a ServerHello of nothing",
         {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00},
         SEC_E_ILLEGAL_MESSAGE,
         "The message received was unexpected or badly formatted (OpenSSL: length "
         "mismatch).\r\n",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TSide client(false, SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        // Sends the ClientHello first, so that the bytes of the row are read as the server's
        // answer.
        client.Step({});
        const TBytes alert = client.Step(row.Reply);
        EXPECT_EQ(client.Status, row.Expected);
        EXPECT_EQ(ztplatform::FormatMessage(row.Expected), row.Text);
        EXPECT_EQ(!alert.empty(), row.Alert);
        // This attribute tells a caller that, although the step failed, the token it produced
        // should still be sent to the peer.
        EXPECT_EQ((client.Attributes & ISC_RET_EXTENDED_ERROR) != 0, row.Alert);
        if (row.Alert) {
            // 21 is the record type TLS assigns to alerts.
            EXPECT_EQ(alert.front(), 21) << "not an alert record";
        }
    }
    // SecurityStatusText gives the standard text without the stored detail, unlike FormatMessage
    // above.
    EXPECT_EQ(SecurityStatusText(SEC_E_ILLEGAL_MESSAGE),
              "The message received was unexpected or badly formatted.\r\n");
}

TEST_F(ztSecurityProvider, ServerAskingForACertificateStopsOnceForCredentials) {
    const cryptoapi::PCCERT_CONTEXT clientCertificate = LoadLeaf(TztTestCertificates::Get().Client);
    ASSERT_NE(clientCertificate, nullptr);
    // Both answers to the request have to complete the connection; they differ in what the server
    // learns about its peer.
    for (const bool supply : {true, false}) {
        SCOPED_TRACE(supply ? "a certificate is supplied" : "the client goes on without one");
        TSide client(false, SP_PROT_TLS1_3_CLIENT);
        TSide server(true, SP_PROT_TLS1_3_SERVER, {Leaf});
        const std::uint32_t mutual = ServerRequest | ASC_REQ_MUTUAL_AUTH;
        const TBytes flight = server.Step(client.Step({}), mutual);
        // The step stops without a token. The flight has to be kept, because the same bytes are
        // needed once the credentials have been renewed.
        EXPECT_TRUE(client.Step(flight).empty());
        ASSERT_EQ(client.Status, SEC_I_INCOMPLETE_CREDENTIALS);
        // Credentials again, with or without a certificate, then the same input once more.
        FreeCredentialsHandle(&client.Credential);
        SCHANNEL_CRED record;
        record.dwVersion = SCHANNEL_CRED_VERSION;
        record.grbitEnabledProtocols = SP_PROT_TLS1_3_CLIENT;
        record.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        // The count decides whether a certificate is offered; paCred is set in both cases.
        record.cCreds = supply ? 1 : 0;
        record.paCred = &clientCertificate;
        ASSERT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr,
                                            &record, nullptr, nullptr, &client.Credential, nullptr),
                  SEC_E_OK);
        // The context survives the change of credential. Having stopped once, it now goes on to
        // the end, even when there is still no certificate to send.
        const TBytes finished = client.Step(flight);
        ASSERT_EQ(client.Status, SEC_E_OK);
        server.Step(finished, mutual);
        EXPECT_EQ(server.Status, SEC_E_OK);
        cryptoapi::PCCERT_CONTEXT peer = nullptr;
        const SECURITY_STATUS status =
            QueryContextAttributesA(&server.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
        if (supply) {
            ASSERT_EQ(status, SEC_E_OK);
            EXPECT_EQ(peer->pbCertEncoded, clientCertificate->pbCertEncoded);
            // The query hands out a context of its own, which the caller has to release.
            cryptoapi::CertFreeCertificateContext(peer);
        } else {
            EXPECT_EQ(status, SEC_E_NO_CREDENTIALS);
        }
    }
    cryptoapi::CertFreeCertificateContext(clientCertificate);
}

TEST_F(ztSecurityProvider, WithoutManualValidationTheProviderChecksTheServer) {
    struct Row {
        const char* Name;
        const TztTestCertificate* Certificate;
        SECURITY_STATUS Expected;
    };
    const TztTestCertificates& set = TztTestCertificates::Get();
    const Row rows[] = {{"valid", &set.Leaf, SEC_E_OK},
                        {"self-signed", &set.SelfSigned, SEC_E_UNTRUSTED_ROOT},
                        {"expired", &set.Expired, SEC_E_CERT_EXPIRED},
                        {"other name", &set.OtherName, SEC_E_WRONG_PRINCIPAL}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ztplatform::ClearSessionCache();  // a resumed session would bring the earlier server
        const cryptoapi::PCCERT_CONTEXT certificate = LoadLeaf(*row.Certificate);
        // Passing 0 drops the manual validation flag, so the provider itself judges the server's
        // certificate against the trusted roots, the dates and the target name "localhost".
        TSide client(false, SP_PROT_TLS1_2_CLIENT, {}, 0);
        TSide server(true, SP_PROT_TLS1_2_SERVER, {certificate});
        // Stepped by hand through a full TLS 1.2 negotiation: the hello, the client's key
        // exchange, then the server's Finished. The client's verdict is read after the third step.
        TBytes token = server.Step(client.Step({}));
        token = server.Step(client.Step(token));
        client.Step(token);
        EXPECT_EQ(client.Status, row.Expected);
        cryptoapi::CertFreeCertificateContext(certificate);
    }
}

TEST_F(ztSecurityProvider, InitialisationEntryAndItsTable) {
    const SecurityFunctionTableA* table = InitSecurityInterfaceA();
    ASSERT_NE(table, nullptr);
    // The table must hold the very functions that are called directly elsewhere, so both routes
    // behave alike.
    EXPECT_EQ(table->DecryptMessage, &DecryptMessage);
    EXPECT_EQ(table->AcceptSecurityContext, &AcceptSecurityContext);
    // The switch outlasts this test, so it has to be turned on again for later users of the entry.
    ztplatform::SetSecurityInterfaceAvailable(false);
    EXPECT_EQ(InitSecurityInterfaceA(), nullptr);
    ztplatform::SetSecurityInterfaceAvailable(true);
}

TEST_F(ztSecurityProvider, TheRootGoesWithTheChainOnlyWhenAskedFor) {
    const TztTestCertificates& set = TztTestCertificates::Get();
    // The bundle supplies the chain beyond the leaf, which the plain Leaf certificate of the other
    // tests is not used for.
    const cryptoapi::PCCERT_CONTEXT bundle =
        cryptoapi::CertLoadWithPrivateKey(set.Leaf.Bundle, {}, {});
    ASSERT_NE(bundle, nullptr);
    for (const bool sendRoot : {false, true}) {
        SCOPED_TRACE(sendRoot ? "sent" : "kept back");
        ztplatform::ClearSessionCache();
        SCHANNEL_CRED record;
        record.dwVersion = SCHANNEL_CRED_VERSION;
        record.cCreds = 1;
        record.paCred = &bundle;
        record.dwFlags = sendRoot ? SCH_SEND_ROOT_CERT : 0;
        TSide server(true, 0, {});
        // The constructor gives a server no flags, so its credential is replaced by one acquired
        // with the flag under test.
        FreeCredentialsHandle(&server.Credential);
        ASSERT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_INBOUND, nullptr,
                                            &record, nullptr, nullptr, &server.Credential, nullptr),
                  SEC_E_OK);
        TSide client(false, 0);
        ASSERT_TRUE(Negotiate(client, server));
        cryptoapi::PCCERT_CONTEXT peer = nullptr;
        ASSERT_EQ(QueryContextAttributesA(&client.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer),
                  SEC_E_OK);
        // The peer's store lists what arrived besides the leaf: nothing when the root is kept
        // back, one certificate when it is sent.
        EXPECT_EQ(ztplatform::CertStoreX509(peer->hCertStore).size(), sendRoot ? 1u : 0u);
        cryptoapi::CertFreeCertificateContext(peer);
    }
    cryptoapi::CertFreeCertificateContext(bundle);
}

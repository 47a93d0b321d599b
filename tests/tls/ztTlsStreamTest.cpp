/*
 * Drives the TLS network stream over loopback sockets and checks what reaches each end. The far
 * end is a scripted OpenSSL session run by TPeer, an openssl process, or plain bytes that are no
 * TLS at all. A connection owns its stream, so the helpers below configure the stream first, hand
 * it over, and reach it again through the connection. Scripted peers and the test body share local
 * variables: atomics decide when a peer may go on, and plain results are read after Join or after
 * an answer which the peer sends later than it stores them. The tests cover negotiation, record
 * reassembly, pacing, blocked writes, closing, resumption, certificate checks, renegotiation and
 * the server side.
 */
#include <ratewell/tls/ztTlsStream.h>

#include <ratewell/platform/ztSecurityProvider.h>
#include <ratewell/platform/ztX509.h>
#include "tests/support/ztLoopbackPeer.h"
#include "tests/support/ztTlsPeers.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using TPeer = TztLoopbackPeer;
using TSession = TztTlsPeerSession;

namespace {

// Names the protocol flags outright, so that tests which pin a TLS 1.3 peer do not depend on what
// DefaultTlsFlags contains.
constexpr TztTlsFlags WithTls13{tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};

std::unique_ptr<TztTcpClientConnection> NewClient(const std::string& ATarget = "localhost",
                                                  TztTlsFlags AFlags = DefaultTlsFlags) {
    auto client = std::make_unique<TztTcpClientConnection>();
    auto stream = std::make_unique<TztTlsNetworkStream>();
    stream->SetTargetName(ATarget);
    stream->SetTLSFlags(AFlags);
    client->SetNetworkStream(std::move(stream));
    client->SetTimeOut(10000);
    return client;
}

TztTlsNetworkStream& Tls(TztConnection& AConnection) {
    // The cast to a reference throws std::bad_cast when the connection carries another kind of
    // stream. A derived stream such as TPublishingStream passes.
    return dynamic_cast<TztTlsNetworkStream&>(AConnection.NetworkStream());
}

// Returns what a single ReadData call brings, which can be less than the peer has sent. Where the
// expected length is known, ReadUntil gathers the pieces.
std::string Read(TztConnection& AConnection) {
    TztMemoryStream target;
    AConnection.ReadData(&target);
    return std::string(target.AsText());
}

// Appends whole reads until at least ACount bytes are there, so the result can be longer than
// ACount. A caller that compares it for equality thereby also notices surplus bytes that came with
// the last read. A count of 0 returns an empty text without reading.
std::string ReadUntil(TztConnection& AConnection, std::size_t ACount) {
    std::string text;
    // The limit of 100 reads and the Active check make a silent or closed peer end in a failed
    // comparison instead of an endless loop.
    for (int i = 0; i < 100 && text.size() < ACount && AConnection.Active(); ++i) {
        text += Read(AConnection);
    }
    return text;
}

void Write(TztConnection& AConnection, const std::string& AText) {
    TztMemoryStream source;
    source.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
    // WriteBuffer leaves the position behind the text and WriteData sends from the position on, so
    // without the rewind there would be nothing to send.
    source.SetPosition(0);
    AConnection.WriteData(&source);
}

// Protects APlain and sends it at once.
void Answer(TSession& ASession, const std::string& APlain) {
    ASession.Queue(APlain);
    ASession.Flush();
}

// Keeps the peer's function running until the client has closed. Returning from it ends the
// session and closes the socket, which could cut off an exchange the client is still in. How the
// close came about is dropped here; tests that care call ReadToClose themselves.
void AwaitClose(TSession& ASession) {
    bool clean = false;
    ASession.ReadToClose(clean);
}

// Waits up to ten seconds. The result of poll is ignored: after a time-out the caller simply goes
// on, and its own checks fail.
void WaitReadable(int ADescriptor) {
    pollfd entry{ADescriptor, POLLIN, 0};
    ::poll(&entry, 1, 10000);
}

// A stream that tells the peer its socket as soon as it reads, so that the peer can wait until
// the client has taken in the first piece before it sends the rest.
class TPublishingStream : public TztTlsNetworkStream {
public:
    explicit TPublishingStream(std::atomic<int>& ADescriptor) : FDescriptor(ADescriptor) {}
    bool ReadData(TztStream* AData) override {
        // Published before the inherited read, since that read may have to wait for bytes the peer
        // holds back until it knows the descriptor. During Open this is the one place that can
        // publish it, because the test body has not got the connection back yet. Later reads store
        // the same value again.
        FDescriptor = Handle();
        FDescriptor.notify_all();
        return TztTlsNetworkStream::ReadData(AData);
    }

private:
    // Refers to an atomic of the test, which has to outlive the stream. The test declares it ahead
    // of the client for that reason.
    std::atomic<int>& FDescriptor;
};

// Makes the test CA trusted once for the whole suite, which the rows that expect an accepted
// certificate rely on, and starts each test with an empty session cache. A session left over from
// another test could be resumed, and a resumed handshake carries no server certificate to check.
class ztTlsStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TrustTestCa(); }
    void SetUp() override { ztplatform::ClearSessionCache(); }
    const TztTestCertificates& Certificates = TztTestCertificates::Get();
};

}  // namespace

// Runs one full exchange per row and compares the protocol agreed on with the row's. The rows
// without a server option leave the choice to the two sides, so they show which protocol wins when
// more than one is possible.
TEST_F(ztTlsStream, HandshakesWithSServerInEachProtocol) {
    struct Row {
        const char* Name;
        const char* ServerOption;
        TztTlsFlags Flags;
        const char* Target;
        std::uint32_t Protocol;
    };
    const Row rows[] = {
        {"TLS 1.2", "-tls1_2", DefaultTlsFlags, "localhost", sspi::SP_PROT_TLS1_2_CLIENT},
        {"TLS 1.3", "-tls1_3", WithTls13, "localhost", sspi::SP_PROT_TLS1_3_CLIENT},
        {"TLS 1.3 to an address", "-tls1_3", WithTls13, "127.0.0.1", sspi::SP_PROT_TLS1_3_CLIENT},
        {"the newest both offer", nullptr, WithTls13, "localhost", sspi::SP_PROT_TLS1_3_CLIENT},
        {"the defaults to a server with TLS 1.3", nullptr, DefaultTlsFlags, "localhost",
         sspi::SP_PROT_TLS1_3_CLIENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // With -rev the server sends each line back reversed but keeps the line end last: "hello
        // tls\n" returns as "slt olleh\n", 10 bytes. The answer therefore proves that data was
        // decrypted on both sides and not merely echoed.
        std::vector<std::string> options = {"-rev"};
        if (row.ServerOption != nullptr) {
            options.emplace_back(row.ServerOption);
        }
        TztSslServer server(options);
        auto client = NewClient(row.Target, row.Flags);
        int ready = 0;
        client->SetOnReady([&](TztObject*) { ++ready; });
        client->Open("127.0.0.1", server.Port());
        ASSERT_TRUE(client->Active());
        EXPECT_EQ(ready, 1);
        EXPECT_TRUE(Tls(*client).Verified());
        TztTlsSspi* sspi = Tls(*client).Sspi();
        ASSERT_NE(sspi, nullptr);
        EXPECT_EQ(sspi->NegotiatedProtocol(), row.Protocol);
        ASSERT_NE(sspi->PeerCertificate(), nullptr);
        EXPECT_EQ(sspi->PeerCertificate()->SubjectName(), "localhost");
        Write(*client, "hello tls\n");
        EXPECT_EQ(ReadUntil(*client, 10), "slt olleh\n");
        client->Close(true);
    }
}

// In a full TLS 1.2 handshake the server speaks last, so its first data can arrive in the same
// read as its Finished message. Handshake(true) leaves that last flight queued, and the Flush
// after Queue sends both together. The stream has to finish the handshake with the front of the
// read and keep the rest.
TEST_F(ztTlsStream, LastFlightAndDataInOneReadReachTheReader) {
    TPeer peer([](int AFd) {
        TSession session(AFd, {TLS1_2_VERSION});
        ASSERT_TRUE(session.Handshake(true));
        session.Queue("greeting after the handshake");
        session.Flush();  // the Finished flight and the record in one send
        bool clean = false;
        session.ReadToClose(clean);
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    // Decrypted during the handshake, kept for the reader: no socket read is needed.
    EXPECT_TRUE(Tls(*client).ReadPending());
    EXPECT_EQ(Read(*client), "greeting after the handshake");
    client->Close(true);
}

// Sends a record, or the server's first flight, in two pieces and makes sure the client has read
// the first before the second leaves. Without that wait the kernel could join the pieces and the
// client would never see the cut.
TEST_F(ztTlsStream, RecordsCutAcrossReadsAreJoined) {
    struct Row {
        const char* Name;
        std::size_t Cut;  // bytes of the first send, from the end of the record (0: start)
        bool Handshake;   // cut the server's negotiation flight instead
    };
    const Row rows[] = {
        {"inside the header", 3, false},
        {"in the middle", 40, false},
        {"the server's flight", 60, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::atomic<int> clientFd{-1};
        const std::string payload(100, 'x');
        TPeer peer([&](int AFd) {
            TSession session(AFd, {TLS1_2_VERSION});
            if (row.Handshake) {
                // The ClientHello, then the first flight in two pieces.
                char buffer[4096];
                // Reads the hello off the socket by hand and puts it into the session's read BIO.
                // The handshake call then leaves its answer in the queue, where TakeQueued can
                // fetch it and cut it, instead of sending it whole. The hello has to fit in the
                // buffer.
                const ssize_t got = ::recv(AFd, buffer, sizeof buffer, 0);
                BIO_write(SSL_get_rbio(session.Ssl()), buffer, static_cast<int>(got));
                SSL_do_handshake(session.Ssl());
                const std::string flight = session.TakeQueued();
                session.SendRaw(flight.substr(0, row.Cut));
                // Blocks while the value is still -1 and returns at once if the descriptor is
                // already published. WaitUntilRead needs the real descriptor to look at the
                // client's end of the connection.
                clientFd.wait(-1);
                TSession::WaitUntilRead(clientFd);
                session.SendRaw(flight.substr(row.Cut));
                // Goes on with the same SSL object, which has already produced its first flight
                // and now needs the client's answer to it.
                ASSERT_TRUE(session.Handshake());
                session.Queue(payload);
                session.Flush();
            } else {
                ASSERT_TRUE(session.Handshake());
                session.Queue(payload);
                const std::string record = session.TakeQueued();
                // A Cut of up to 5 counts from the start: 3 leaves the client with three of the
                // five header bytes, too few to know the record's length. A larger one counts from
                // the end: were the record 129 bytes long, a Cut of 40 would send 89 first and 40
                // later. The payload alone is 100 bytes, so that cut lies well behind the header.
                const std::size_t first = row.Cut <= 5 ? row.Cut : record.size() - row.Cut;
                clientFd.wait(-1);
                session.SendRaw(record.substr(0, first));
                TSession::WaitUntilRead(clientFd);
                session.SendRaw(record.substr(first));
            }
            bool clean = false;
            session.ReadToClose(clean);
        });
        auto client = NewClient();
        // Replaces the stream that NewClient installed, and its settings with it, so the target
        // name has to be set again on the new one.
        client->SetNetworkStream(std::make_unique<TPublishingStream>(clientFd));
        Tls(*client).SetTargetName("localhost");
        client->Open(peer.Host(), peer.Port());
        ASSERT_TRUE(client->Active());
        // Releases a peer that is still waiting for the descriptor. If a read during Open has
        // published it already, this stores the same value.
        clientFd = client->Socket().Handle();
        clientFd.notify_all();
        EXPECT_EQ(ReadUntil(*client, payload.size()), payload);
        client->Close(true);
    }
}

// A TLS 1.3 server that takes none of the client's key shares asks for another hello (a
// HelloRetryRequest) and sends a change_cipher_spec record behind it. The client answers the
// request before it has read that record: what it has of the record must be kept for the
// server's next flight, which brings the rest. The piece ends inside the record's header.
TEST_F(ztTlsStream, ServerFlightGoingOnAfterTheClientsAnswerIsKept) {
    const std::string payload = RandomBytes(200, 41);
    // The length is given because the fourth byte is zero: built from the bare literal, the string
    // would end after three bytes and the comparison with the flight's end would mean nothing.
    const std::string changeCipherSpec("\x14\x03\x03\x00\x01\x01", 6);
    std::string flight;
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_3_VERSION});
        SSL_set1_groups_list(session.Ssl(), "P-256");  // the client offers X25519 first
        char buffer[16384];
        const ssize_t hello = ::recv(AFd, buffer, sizeof buffer, 0);
        BIO_write(SSL_get_rbio(session.Ssl()), buffer, static_cast<int>(hello));
        SSL_do_handshake(session.Ssl());
        flight = session.TakeQueued();
        if (!flight.ends_with(changeCipherSpec)) {
            return;  // no retry request: the check below fails
        }
        // Holds back the last three of the record's six bytes, so the client gets the request and
        // three bytes of a five-byte header.
        session.SendRaw(flight.substr(0, flight.size() - 3));
        // The client's second hello shows that it has taken in the piece.
        const ssize_t second = ::recv(AFd, buffer, sizeof buffer, 0);
        BIO_write(SSL_get_rbio(session.Ssl()), buffer, static_cast<int>(second));
        // The rest of the record has to leave before Handshake sends the next flight. The other
        // way round, the new flight's bytes would be taken for the end of the record begun
        // earlier.
        session.SendRaw(flight.substr(flight.size() - 3));
        ASSERT_TRUE(session.Handshake());
        session.Queue(payload);
        session.Flush();
        bool clean = false;
        session.ReadToClose(clean);
    });
    auto client = NewClient("localhost", WithTls13);
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    EXPECT_EQ(ReadUntil(*client, payload.size()), payload) << "seed 41";
    client->Close(true);
    // The peer's thread writes flight, so it is looked at only after the join.
    peer.Join();
    EXPECT_TRUE(flight.ends_with(changeCipherSpec)) << "the server asked for no other hello";
}

// A record can only be decrypted whole; under a cap its bytes still reach the reader a batch at
// a time, each paid for as it is handed on, instead of all at once after the record's time.
TEST_F(ztTlsStream, UnderACapARecordReachesTheReaderABatchAtATime) {
    // 16384 bytes is the most plain data one TLS record may carry, so the whole payload is
    // decrypted in one go and any smaller step seen below comes from the pacing.
    const std::string payload(16384, 'r');
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_2_VERSION});
        ASSERT_TRUE(session.Handshake());
        session.Queue(payload);  // one full record
        session.Flush();
        bool clean = false;
        session.ReadToClose(clean);
    });
    auto client = NewClient();
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    client->SetBatchSize(1024);
    // A batch in 2 ms, the longest a call under a cap moves; the record in 32 ms.
    client->SetBitsPerSec(std::int64_t{1024} * 8 * 500);
    std::vector<std::int64_t> steps;
    std::int64_t before = 0;
    client->SetOnProgress([&](TztObject*, std::int64_t ADone, std::int64_t) {
        // The callback reports a running total; the difference from the previous total gives the
        // size of the single step.
        steps.push_back(ADone - before);
        before = ADone;
    });
    EXPECT_EQ(ReadUntil(*client, payload.size()), payload);
    // 16384 bytes in batches of 1024 make 16 steps. Handing over the record at once would give a
    // single step of 16384.
    EXPECT_EQ(steps.size(), 16u);
    EXPECT_TRUE(std::ranges::all_of(steps, [](std::int64_t AStep) { return AStep == 1024; }));
    client->Close(true);
}

// A record reaches the peer's reader whole and is paid for whole: the records that start within
// any second, the first included, carry at most 1 % more than the cap moves in it (a batch more
// where the batch itself is larger).
TEST(ztTlsRecordPayload, NoSecondCarriesMoreThanOnePercentAboveTheCap) {
    struct Row {
        std::int32_t Batch;
        std::int64_t BitsPerSec;
    };
    // Pairs tiny batches with slow caps, large ones with fast caps, and mixes of both. The row {1,
    // 8} is the tightest: the cap moves one byte a second, so the lower bound falls to 1 byte and
    // the upper one allows 2.0101.
    const Row rows[] = {{2, 8000},        {8192, 8000},      {16, 64000},
                        {8192, 64000},    {250, 1000000},    {8192, 1000000},
                        {2500, 10000000}, {8192, 100000000}, {262144, 1000000000},
                        {1, 8},           {16384, 3000000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Batch << " bytes at " << row.BitsPerSec);
        const std::int64_t payload = TlsRecordPayload(row.Batch, row.BitsPerSec);
        const double perSecond = static_cast<double>(row.BitsPerSec) / 8;
        // Rounded up because a record that starts within the second counts in full, even if most
        // of it is paid for later.
        const double startingInASecond = std::ceil(perSecond / static_cast<double>(payload));
        // For a batch of 2 at 8000 bits the cap moves 1000 bytes a second and the bound is 1010.1
        // + 2 = 1012.1. A payload of 20 gives 50 records and 1000 bytes, which fits; a payload of
        // 300 would give 4 records and 1200 bytes, which does not.
        EXPECT_LE(startingInASecond * static_cast<double>(payload), 1.0101 * perSecond + row.Batch);
        // Never so small that the records' framing weighs on the wire.
        EXPECT_GE(payload,
                  std::min({std::int64_t{row.Batch} * 10, std::int64_t{1000}, row.BitsPerSec / 8}));
    }
    EXPECT_EQ(TlsRecordPayload(8192, 0), 8192);  // without a cap a record is a batch
}

// Checks that a half-received record survives while the same connection writes. The peer sends the
// missing part only after it has read the client's text, so the write really falls between the two
// pieces.
TEST_F(ztTlsStream, TwoRecordsAndPartOfAThirdSurviveAWriteInBetween) {
    std::atomic<int> clientFd{-1};
    std::string heard;
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_3_VERSION});
        ASSERT_TRUE(session.Handshake());
        session.Queue("first|");
        session.Queue("second|");
        const std::string two = session.TakeQueued();
        session.Queue("third");
        const std::string third = session.TakeQueued();
        // Holds the records back until Open has returned. Sent earlier, they could be taken in by
        // the reads of the handshake, and the direct read below would find something else.
        clientFd.wait(-1);
        // Nine bytes are the third record's five-byte header and four bytes of its protected
        // content: the length is known, but nothing can be decrypted yet. One send carries them
        // with the two whole records.
        session.SendRaw(two + third.substr(0, 9));
        heard = session.Read(10);  // the client's write in between
        session.SendRaw(third.substr(9));
        bool clean = false;
        session.ReadToClose(clean);
    });
    auto client = NewClient("localhost", WithTls13);
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    clientFd = client->Socket().Handle();
    clientFd.notify_all();
    WaitReadable(clientFd);
    TztMemoryStream plain;
    Tls(*client).ReadData(&plain);  // what is there now: two records and a piece
    EXPECT_EQ(plain.AsText(), "first|second|");
    // The read handed out both whole records and still reports that it holds an unfinished one.
    EXPECT_EQ(Tls(*client).State(), trIncomplete);
    Write(*client, "in between");
    EXPECT_EQ(ReadUntil(*client, 5), "third");
    EXPECT_EQ(heard, "in between");
    client->Close(true);
}

// A transfer limit counts the bytes handed on, not the records' framing around them: a reader
// whose limit lies one byte past the data gets all of it, however small the records that
// carry it (a byte each: the framing is twenty times the data).
TEST_F(ztTlsStream, ATransferLimitCountsPlainBytes) {
    constexpr int Records = 1000;
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_3_VERSION});
        ASSERT_TRUE(session.Handshake());
        // Each call makes a record of its own. With a five-byte header, one byte for the content
        // type and a 16-byte tag, a single data byte takes 23 bytes on the wire, about 23000 for
        // the lot. A limit that counted wire bytes would stop the reader long before the last one.
        for (int i = 0; i < Records; ++i) {
            session.Queue("r");
        }
        session.Flush();
        // Gives the reader an end to find: the limit lies one byte beyond the data, so the limit
        // alone would not end the read.
        session.Shutdown();
        bool clean = false;
        session.ReadToClose(clean);
    });
    auto client = NewClient("localhost", WithTls13);
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    WaitReadable(client->Socket().Handle());
    // The limit is compared with a running count, so what the stream has already counted is added
    // to the allowance of 1001 bytes.
    client->SetTransferLimit(client->NetworkStream().Transferred() + Records + 1);
    TztMemoryStream plain;
    client->ReadData(&plain);  // reads on until the limit or the peer's close
    EXPECT_EQ(plain.Size(), Records);
    client->Close(false);
}

// Fills the socket while the peer does not read, then lets the peer drain it and resumes the same
// write. Data is protected chunk by chunk, and the source's position may move only past chunks
// that have gone out; otherwise a resumed write would skip or repeat bytes.
TEST_F(ztTlsStream, WriteThatBlocksMidChunkResumesWithoutLoss) {
    // 3 << 20 is 3145728 bytes, far more than the shrunken send buffer takes, so the write has to
    // stop while the peer holds still.
    const std::string payload = RandomBytes(3 << 20, 11);
    std::atomic<bool> drain{false};
    std::string received;
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_3_VERSION});
        ASSERT_TRUE(session.Handshake());
        drain.wait(false);
        received = session.Read(payload.size());
    });
    auto client = NewClient("localhost", WithTls13);
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    const int small = 16384;
    ::setsockopt(client->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::int64_t progress = 0;
    client->SetOnProgress(
        [&](TztObject*, std::int64_t ABytes, std::int64_t) { progress = ABytes; });
    client->InitProgress(0, 0);
    TztMemoryStream source;
    source.WriteBuffer(payload.data(), static_cast<std::int64_t>(payload.size()));
    source.SetPosition(0);
    TztTlsNetworkStream& stream = Tls(*client);
    // Calls the stream and not the connection's WriteData, so that the test sees the single step
    // that reports false when the socket takes no more.
    bool done = stream.WriteData(&source);
    ASSERT_FALSE(done) << "the socket never filled up";
    const std::int64_t blockedAt = source.Position();
    EXPECT_EQ(blockedAt % client->BatchSize(), 0) << "the position is not at a chunk's start";
    EXPECT_LT(blockedAt, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(progress, blockedAt);  // plain bytes, per chunk sent
    // The blocked chunk is the writer's to finish: a send of other bytes would cut in.
    const char other = 'x';
    EXPECT_EQ(stream.SendBuffer(&other, 1), winsock::SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINPROGRESS);
    // The value is set before the notify, since the waiting peer looks at it again when it wakes
    // and would go back to sleep on false.
    drain = true;
    drain.notify_all();
    while (!done) {
        pollfd entry{client->Socket().Handle(), POLLOUT, 0};
        ::poll(&entry, 1, 10000);
        // Must be given the same source again: the stream still holds the unsent rest of the
        // blocked chunk and goes on from the source's position after it.
        done = stream.WriteData(&source);
    }
    EXPECT_EQ(source.Position(), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(progress, static_cast<std::int64_t>(payload.size()));
    peer.Join();
    EXPECT_EQ(received.size(), payload.size());
    // Compared inside EXPECT_TRUE, so a mismatch prints the seed that reproduces the data and not
    // three megabytes of it.
    EXPECT_TRUE(received == payload) << "seed 11";
}

// A part of the writer's stream goes out protected, exactly that many bytes in records of the
// connection's batch, and the session goes on: what is written next follows them.
TEST_F(ztTlsStream, WriteDataPartProtectsExactlyItsPart) {
    constexpr std::int64_t Size = 5000;
    struct Row {
        const char* Name;
        // The number of bytes asked for from the current position on. A count beyond the end is
        // cut to what is left, so 9000 sends 5000, and -1 asks for all the rest.
        std::int64_t Count;
        std::int64_t Sent;
    };
    // With the batch of 1024 set below, 100 bytes fit one record, 3000 make 1024 + 1024 + 952, and
    // 5000 make four full records and one of 904.
    const Row rows[] = {{"within one record", 100, 100},
                        {"over records, the last one short", 3000, 3000},
                        {"more than is left", 9000, Size},
                        {"the rest", -1, Size}};
    const std::string payload = RandomBytes(Size, 23);
    const std::string next = "|next";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string heard;
        TPeer peer([&](int AFd) {
            TSession session(AFd, {TLS1_3_VERSION});
            ASSERT_TRUE(session.Handshake());
            // Reads exactly the part and the five bytes of "|next". A byte too many or too few
            // from the first write would shift the second text and fail the comparison.
            heard = session.Read(static_cast<std::size_t>(row.Sent) + next.size());
            Answer(session, "ok");
            AwaitClose(session);
        });
        auto client = NewClient("localhost", WithTls13);
        client->Open(peer.Host(), peer.Port());
        ASSERT_TRUE(client->Active());
        client->SetBatchSize(1024);
        std::int64_t progress = 0;
        client->SetOnProgress(
            [&](TztObject*, std::int64_t ABytes, std::int64_t) { progress = ABytes; });
        client->InitProgress(0, 0);
        TztMemoryStream source;
        source.WriteBuffer(payload.data(), Size);
        source.SetPosition(0);
        EXPECT_TRUE(client->NetworkStream().WriteDataPart(&source, row.Count));
        EXPECT_EQ(source.Position(), row.Sent);
        EXPECT_EQ(progress, row.Sent);
        Write(*client, next);
        EXPECT_EQ(ReadUntil(*client, 2), "ok");
        client->Close(true);
        peer.Join();
        EXPECT_TRUE(heard == payload.substr(0, static_cast<std::size_t>(row.Sent)) + next)
            << "seed 23, " << heard.size() << " bytes heard";
    }
}

// One call moves plain bytes through the records as one socket call moves them: SendBuffer takes
// what a record carries, and when the socket fills, the record's rest goes ahead of the next
// call (nothing lost, nothing sent twice); ReceiveBuffer hands out decrypted bytes and keeps the
// rest for the next call or read. Would-block is reported as a socket call reports it.
TEST_F(ztTlsStream, SendBufferAndReceiveBufferCarryPlainBytes) {
    const std::string upload = RandomBytes(3 << 20, 29);
    const std::string reply = RandomBytes(5000, 31);
    std::atomic<bool> drain{false};
    std::string received;
    std::string after;
    TPeer peer([&](int AFd) {
        TSession session(AFd, {TLS1_3_VERSION});
        ASSERT_TRUE(session.Handshake());
        drain.wait(false);
        received = session.Read(upload.size());
        Answer(session, reply);
        after = session.Read(6);
        Answer(session, "bye");
        AwaitClose(session);
    });
    auto client = NewClient("localhost", WithTls13);
    client->Open(peer.Host(), peer.Port());
    ASSERT_TRUE(client->Active());
    const int descriptor = client->Socket().Handle();
    const int small = 16384;
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TztNetworkStream& stream = client->NetworkStream();
    std::size_t sent = 0;
    bool blocked = false;
    while (sent < upload.size()) {
        // Offers up to 100000 bytes, more than a record can hold, so a call may take just a part.
        // The loop therefore moves on by the returned count and not by size.
        const int size = static_cast<int>(std::min<std::size_t>(100000, upload.size() - sent));
        const int done = stream.SendBuffer(upload.data() + sent, size);
        // A call that reports would-block has taken none of its bytes: sent stays where it is and
        // the same bytes are offered again. The first such result also releases the peer, which
        // until then reads nothing.
        if (done == winsock::SOCKET_ERROR) {
            ASSERT_EQ(winsock::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
            blocked = true;
            drain = true;
            drain.notify_all();
            pollfd entry{descriptor, POLLOUT, 0};
            ::poll(&entry, 1, 10000);
            continue;
        }
        ASSERT_GT(done, 0);
        ASSERT_LE(done, size);
        sent += static_cast<std::size_t>(done);
    }
    EXPECT_TRUE(blocked) << "the socket never filled up";
    // Releases the peer even if the socket never filled up. It would otherwise wait forever, and
    // the receive loop and Join would wait with it.
    drain = true;
    drain.notify_all();
    // What is left of the last record goes out with the next call; a call of no bytes sends
    // just that.
    while (stream.SendBuffer(nullptr, 0) != 0) {
        ASSERT_EQ(winsock::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
        pollfd entry{descriptor, POLLOUT, 0};
        ::poll(&entry, 1, 10000);
    }
    std::string got;
    char buffer[777];
    // The buffer is smaller than the 5000-byte reply, so one call cannot empty it. If two calls
    // fill the buffer, 1554 bytes are taken and 3446 remain, which the stream has to keep for the
    // ordinary read that follows.
    while (got.size() < 1000) {
        const int done = stream.ReceiveBuffer(buffer, sizeof buffer);
        if (done == winsock::SOCKET_ERROR) {
            ASSERT_EQ(winsock::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
            WaitReadable(descriptor);
            continue;
        }
        ASSERT_GT(done, 0) << "the stream ended";
        ASSERT_LE(done, static_cast<int>(sizeof buffer));
        got.append(buffer, static_cast<std::size_t>(done));
    }
    // The rest of the reply, decrypted already, comes with the next read.
    got += ReadUntil(*client, reply.size() - got.size());
    EXPECT_TRUE(got == reply) << "seed 31, " << got.size() << " bytes";
    Write(*client, "after\n");
    EXPECT_EQ(ReadUntil(*client, 3), "bye");
    client->Close(true);
    peer.Join();
    EXPECT_EQ(received.size(), upload.size());
    EXPECT_TRUE(received == upload) << "seed 29";
    EXPECT_EQ(after, "after\n");
}

// While a negotiation runs no record carries data: the calls refuse as on a socket that is not
// connected, before the first handshake and while a renegotiation the server asked for waits,
// and go on once it has finished.
TEST_F(ztTlsStream, BufferCallsWaitForTheNegotiation) {
    // The call under test has already run as the lambda's argument, and the error code is looked
    // at straight after it, before another socket call can replace it.
    const auto refused = [](int AResult) {
        return AResult == winsock::SOCKET_ERROR &&
               winsock::WSAGetLastError() == winsock::WSAENOTCONN;
    };
    char byte = 'x';
    TztTlsNetworkStream unopened;
    EXPECT_TRUE(refused(unopened.SendBuffer(&byte, 1)));
    EXPECT_TRUE(refused(unopened.ReceiveBuffer(&byte, 1)));
    TztSslServer server({"-tls1_2"});
    auto client = NewClient();
    client->Open("127.0.0.1", server.Port());
    ASSERT_TRUE(client->Active());
    // Without -rev, s_server takes commands on its input; a line holding just "r" makes it ask a
    // TLS 1.2 client to negotiate again.
    server.Process().Write("r\n");
    WaitReadable(client->Socket().Handle());
    TztMemoryStream plain;
    TztTlsNetworkStream& stream = Tls(*client);
    stream.ReadData(&plain);  // takes the HelloRequest: the new negotiation is the next step
    // Answering the request means sending a new hello, so the stream's next step is a write. Until
    // that step is dispatched the negotiation stays open, which gives the refusals below their
    // moment.
    ASSERT_EQ(stream.PendingStep(), ssWrite);
    EXPECT_TRUE(refused(stream.SendBuffer("early\n", 6)));
    EXPECT_TRUE(refused(stream.ReceiveBuffer(&byte, 1)));
    client->DispatchPendingStep();
    ASSERT_TRUE(stream.Verified());
    EXPECT_EQ(stream.SendBuffer("renegotiated\n", 13), 13);
    EXPECT_TRUE(server.Process().WaitFor("renegotiated")) << server.Process().Output();
    // Bytes arrive in order, so had the refused text been queued, it would have reached the server
    // ahead of "renegotiated". That is why this is checked after the wait.
    EXPECT_EQ(server.Process().Output().find("early"), std::string::npos);
    client->Close(true);
}

TEST_F(ztTlsStream, CloseNotifyBothWays) {
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "Close(true)" : "Close(false)");
        // Starts as the opposite of the expected value, so the check passes only if the peer has
        // really reported how the connection ended.
        bool clean = !notify;
        TPeer peer([&](int AFd) {
            TSession session(AFd, {});
            ASSERT_TRUE(session.Handshake());
            session.ReadToClose(clean);
        });
        auto client = NewClient("localhost", WithTls13);
        client->Open(peer.Host(), peer.Port());
        ASSERT_TRUE(client->Active());
        client->Close(notify);
        peer.Join();
        EXPECT_EQ(clean, notify);
        EXPECT_FALSE(client->Active());
    }
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "the peer sends close_notify" : "the peer just closes");
        TPeer peer([&](int AFd) {
            TSession session(AFd, {});
            ASSERT_TRUE(session.Handshake());
            session.Queue("last words");
            session.Flush();
            // Without Shutdown the function just returns and the socket closes with no
            // close_notify. The client has to hand out the data all the same and then report the
            // stream as truncated.
            if (notify) {
                session.Shutdown();
            }
        });
        auto client = NewClient("localhost", WithTls13);
        client->Open(peer.Host(), peer.Port());
        // Makes the one Read below go on until the peer ends the connection, so that it returns
        // all the text and leaves the client inactive.
        client->SetReadToEnd(true);
        EXPECT_EQ(Read(*client), "last words");
        EXPECT_FALSE(client->Active());
        EXPECT_EQ(Tls(*client).Truncated(), !notify);
    }
}

// Connects twice to one server with the session cache kept in between: the first connection must
// do a full handshake and the second must resume it.
TEST_F(ztTlsStream, SecondConnectionToTheSameTargetResumes) {
    struct Row {
        const char* Name;
        const char* Protocol;
        TztTlsFlags Flags;
    };
    const Row rows[] = {{"TLS 1.2", "-tls1_2", DefaultTlsFlags}, {"TLS 1.3", "-tls1_3", WithTls13}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Both rows use the same target name, so a session from the TLS 1.2 row could otherwise be
        // offered in the first round of the next.
        ztplatform::ClearSessionCache();
        TztSslServer server({"-rev", row.Protocol});
        std::vector<bool> reused;
        for (int round = 0; round < 2; ++round) {
            auto client = NewClient("localhost", row.Flags);
            client->Open("127.0.0.1", server.Port());
            ASSERT_TRUE(client->Active());
            // The exchange is needed, not just a sign of life: a TLS 1.3 server sends its tickets
            // after the handshake, and a client that closed without reading would have no session
            // to store.
            Write(*client, "ping\n");
            EXPECT_EQ(ReadUntil(*client, 5), "gnip\n");  // tickets of TLS 1.3 come first
            reused.push_back(Tls(*client).Sspi()->SessionReused());
            client->Close(true);
        }
        EXPECT_EQ(reused, (std::vector<bool>{false, true}));
    }
}

TEST_F(ztTlsStream, ServerCertificateChecksAndTheirIgnoreFlags) {
    using namespace cryptoapi;
    struct Row {
        const char* Name;
        const TztTestCertificate* Certificate;
        const char* Target;
        TztCertificateVerifyFlags Flags;
        TztCertificateChainVerifyFlags ChainFlags;
        // Also the code the verify callback must be given, so an ignored problem has to show up
        // there as 0.
        std::int32_t Expected;  // 0: accepted
    };
    const TztTestCertificates& set = Certificates;
    // Most failing certificates have a twin row with the flag that excuses them. Other rows mark
    // the limits of the flags: one for the common name does not excuse an expired certificate, and
    // the one for chain policy errors excuses the date but not a wrong name.
    const Row rows[] = {
        {"valid", &set.Leaf, "localhost", {}, {}, 0},
        {"valid for the address", &set.Leaf, "127.0.0.1", {}, {}, 0},
        {"self-signed", &set.SelfSigned, "localhost", {}, {}, CERT_E_UNTRUSTEDROOT},
        {"self-signed, ignored", &set.SelfSigned, "localhost", {cfIgnoreUnknownAuthority}, {}, 0},
        {"unknown CA", &set.Untrusted, "localhost", {}, {}, CERT_E_CHAINING},
        {"unknown CA, ignored", &set.Untrusted, "localhost", {cfIgnoreUnknownAuthority}, {}, 0},
        {"expired", &set.Expired, "localhost", {}, {}, CERT_E_EXPIRED},
        {"expired, ignored", &set.Expired, "localhost", {cfIgnoreDateInvalid}, {}, 0},
        {"expired, another flag",
         &set.Expired,
         "localhost",
         {cfIgnoreCommonNameInvalid},
         {},
         CERT_E_EXPIRED},
        {"expired, policy errors", &set.Expired, "localhost", {cfIgnoreChainPolicyErrors}, {}, 0},
        {"other name", &set.OtherName, "localhost", {}, {}, CERT_E_CN_NO_MATCH},
        {"other name, ignored", &set.OtherName, "localhost", {cfIgnoreCommonNameInvalid}, {}, 0},
        {"other name, policy errors",
         &set.OtherName,
         "localhost",
         {cfIgnoreChainPolicyErrors},
         {},
         CERT_E_CN_NO_MATCH},
        {"wrong address", &set.Leaf, "127.0.0.2", {}, {}, CERT_E_CN_NO_MATCH},
        {"client usage", &set.WrongUsage, "localhost", {}, {}, CERT_E_WRONG_USAGE},
        {"client usage, ignored", &set.WrongUsage, "localhost", {cfIgnoreWrongUsage}, {}, 0},
        {"revocation asked",
         &set.Leaf,
         "localhost",
         {},
         {rfCheckEndOnly},
         CRYPT_E_NO_REVOCATION_CHECK},
        {"revocation ignored", &set.Leaf, "localhost", {cfIgnoreRevocation}, {rfCheckAll}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TPeer peer([&](int AFd) {
            TSession session(AFd, {0, row.Certificate});
            // The result is not checked, since in the refusing rows the client may break off the
            // handshake.
            session.Handshake();
            bool clean = false;
            session.ReadToClose(clean);
        });
        auto client = NewClient(row.Target, WithTls13);
        Tls(*client).SetCertificateFlags(row.Flags);
        Tls(*client).SetCertChainFlags(row.ChainFlags);
        int asked = 0;
        // Starts at -1 so that a callback that never ran is not mistaken for one that was given 0.
        // The callback leaves its bool alone, which lets the stream's own verdict stand.
        int askedCode = -1;
        Tls(*client).SetOnVerifyPeer([&](TztObject* ASender, TztCertificate* ACertificate,
                                         const std::string&, int ACode, bool&) {
            ++asked;
            askedCode = ACode;
            EXPECT_EQ(ASender, &Tls(*client));
            EXPECT_NE(ACertificate, nullptr);
        });
        try {
            client->Open(peer.Host(), peer.Port());
            EXPECT_EQ(row.Expected, 0) << "accepted a server that should fail";
            EXPECT_TRUE(client->Active());
        } catch (const EztSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), row.Expected);
            EXPECT_EQ(e.Message(), GetSspiErrorText(row.Expected));
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the first 20 characters of the status text.
            EXPECT_EQ(e.Message().rfind(CryptStatusText(row.Expected).substr(0, 20), 0), 0u)
                << e.Message();
        }
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(askedCode, row.Expected);
        client->Close(false);
    }
}

// The callback gets the verdict as a reference and may turn it round. Setting it to true lets a
// self-signed server through; leaving it false makes Open throw, and the peer must then have
// received no data.
TEST_F(ztTlsStream, VerifyPeerAcceptsAFailedChainOnlyWhenItSaysSo) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "left alone");
        std::string received;
        TPeer peer([&](int AFd) {
            TSession session(AFd, {TLS1_3_VERSION, &Certificates.SelfSigned});
            if (session.Handshake()) {
                received = session.Read(5);
            }
        });
        auto client = NewClient("localhost", WithTls13);
        std::string text;
        Tls(*client).SetOnVerifyPeer([&](TztObject*, TztCertificate* ACertificate,
                                         const std::string& AText, int, bool& AVerified) {
            text = AText;
            EXPECT_FALSE(AVerified);
            EXPECT_EQ(ACertificate->SubjectName(), "localhost");
            AVerified = accept;
        });
        if (accept) {
            client->Open(peer.Host(), peer.Port());
            Write(*client, "hello");
            peer.Join();
            EXPECT_EQ(received, "hello");
        } else {
            EXPECT_THROW(client->Open(peer.Host(), peer.Port()), EztSocketError);
            // Closing first ends the peer's wait for data. Only after that can Join return, and
            // only after Join may received be read.
            client->Close(false);
            peer.Join();
            EXPECT_EQ(received, "") << "the refused server got data";
        }
        EXPECT_EQ(text.rfind("A certificate chain processed, but terminated in a root", 0), 0u)
            << text;
    }
}

TEST_F(ztTlsStream, ClientCertificateThroughOnGetCertificate) {
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        // The capital -Verify makes the server insist on a client certificate, where -verify would
        // merely ask for one, so the exchange succeeds only if the callback's certificate is sent.
        TztSslServer server({"-rev", "-Verify", "1", protocol});
        // Owned by this pointer for the whole exchange: the callback hands out a bare pointer to
        // it. It is declared before the client and so outlives it.
        const auto certificate =
            TztCertificate::LoadFromFile(Certificates.Client.Pkcs12, Certificates.Password);
        auto client = NewClient("localhost", WithTls13);
        int asked = 0;
        Tls(*client).SetOnGetCertificate(
            [&](TztObject*, TztCertificate*& ACertificate, TztCertificateList&, bool& AHandled) {
                ++asked;
                ACertificate = certificate.get();
                AHandled = true;
            });
        client->Open("127.0.0.1", server.Port());
        ASSERT_TRUE(client->Active());
        Write(*client, "mutual\n");
        EXPECT_EQ(ReadUntil(*client, 7), "lautum\n");
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(server.Process().WaitFor("Ratewell Client")) << server.Process().Output();
        client->Close(true);
    }
}

TEST_F(ztTlsStream, WithoutAClientCertificateTheServerRefusesWithItsReason) {
    TztSslServer server({"-Verify", "1", "-tls1_3"});
    auto client = NewClient("localhost", WithTls13);
    int asked = 0;
    // Counts the question but leaves the certificate unset, so the client goes on without one.
    Tls(*client).SetOnGetCertificate(
        [&](TztObject*, TztCertificate*&, TztCertificateList&, bool&) { ++asked; });
    try {
        client->Open("127.0.0.1", server.Port());
        // TLS 1.3 finishes the client's side before the server judges it: the refusal
        // comes with the first read.
        Read(*client);
        FAIL() << "the server took a client without a certificate";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), sspi::SEC_E_CERT_UNKNOWN);
        EXPECT_NE(e.Message().find("(OpenSSL: tlsv13 alert certificate required)"),
                  std::string::npos)
            << e.Message();
    }
    EXPECT_EQ(asked, 1);
}

TEST_F(ztTlsStream, GarbageFromTheServerCarriesOpenSslsReason) {
    TPeer peer([](int AFd) {
        // Five bytes are the header of the client's first record. Waiting for them puts the answer
        // after the start of the handshake.
        TPeer::ReceiveExactly(AFd, 5);
        // OpenSSL takes the first five bytes, "HTTP/", for a record header. The second and third,
        // "TT", stand where the version belongs, which yields the reason checked below.
        TPeer::SendAll(AFd, "HTTP/1.1 400 Bad Request\r\n\r\n");
        TPeer::ReceiveAll(AFd);
    });
    auto client = NewClient();
    try {
        client->Open(peer.Host(), peer.Port());
        FAIL() << "garbage made a TLS connection";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), sspi::SEC_E_ILLEGAL_MESSAGE);
        EXPECT_EQ(e.Message(),
                  "The message received was unexpected or badly formatted (OpenSSL: wrong "
                  "version number)");
    }
    client->Close(false);
}

// The ready and verify callbacks each run once per negotiation, so both counters must go from 1 to
// 2. Afterwards text is sent each way to show that the new keys are in use on both sides.
TEST_F(ztTlsStream, RenegotiationRequestedByTheServer) {
    TztSslServer server({"-tls1_2"});
    auto client = NewClient();
    int ready = 0;
    int verified = 0;
    client->SetOnReady([&](TztObject*) { ++ready; });
    Tls(*client).SetOnVerifyPeer(
        [&](TztObject*, TztCertificate* ACertificate, const std::string&, int, bool& AVerified) {
            ++verified;
            EXPECT_NE(ACertificate, nullptr);
            EXPECT_TRUE(AVerified);
        });
    client->Open("127.0.0.1", server.Port());
    ASSERT_TRUE(client->Active());
    EXPECT_EQ(verified, 1);
    server.Process().Write("r\n");
    // The HelloRequest comes as a read: the stream answers it and the new negotiation runs.
    while (ready < 2 && client->Active()) {
        // Each read lets the stream take a further step of the new negotiation. The loop also ends
        // when the connection drops, and then the count of 2 fails.
        Read(*client);
    }
    EXPECT_EQ(ready, 2);
    // The server's certificate is verified after the new negotiation as after the first.
    EXPECT_EQ(verified, 2);
    EXPECT_TRUE(Tls(*client).Verified());
    EXPECT_TRUE(server.Process().WaitFor("SSL_do_handshake -> 1"));
    server.Process().Write("after\n");
    EXPECT_EQ(ReadUntil(*client, 6), "after\n");
    Write(*client, "from the client\n");
    EXPECT_TRUE(server.Process().WaitFor("from the client")) << server.Process().Output();
    client->Close(true);
}

TEST_F(ztTlsStream, RenegotiationWhoseCertificateIsRefusedFails) {
    TztSslServer server({"-tls1_2"});
    auto client = NewClient();
    int verified = 0;
    // Increments first and then compares: the first call gives 1 == 1 and accepts, the second
    // gives 2 == 1 and refuses. Either way it overrides the stream's own verdict.
    Tls(*client).SetOnVerifyPeer([&](TztObject*, TztCertificate*, const std::string&, int,
                                     bool& AVerified) { AVerified = ++verified == 1; });
    client->Open("127.0.0.1", server.Port());
    ASSERT_TRUE(client->Active());
    server.Process().Write("r\n");
    bool failed = false;
    // Open has succeeded by now, so the refusal of the second certificate has to surface as an
    // error from one of these reads.
    try {
        for (int i = 0; i < 100 && client->Active(); ++i) {
            Read(*client);
        }
    } catch (const EztSocketError&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(verified, 2);
    // The acceptance from the first negotiation must not outlast the failed second one.
    EXPECT_FALSE(Tls(*client).Verified());
    client->Close(false);
}

// A TLS 1.3 client may send its change_cipher_spec right behind its first hello. Our server
// answers the hello before it reads that record: what it has of the record must be kept for the
// client's next flight, which brings the rest. The piece ends inside the record's header.
TEST_F(ztTlsStream, ClientFlightGoingOnAfterTheServersAnswerIsKept) {
    const std::string changeCipherSpec("\x14\x03\x03\x00\x01\x01", 6);
    const std::string greeting = "hello from the client";
    const auto certificate = TztCertificate::LoadFromFile(Certificates.Leaf.Bundle);
    TztTcpServerConnection server;
    auto stream = std::make_unique<TztTlsNetworkStream>();
    stream->SetTLSFlags(WithTls13);
    stream->SetOnGetCertificate([&](TztObject*, TztCertificate*& ACertificate, TztCertificateList&,
                                    bool&) { ACertificate = certificate.get(); });
    server.SetNetworkStream(std::move(stream));
    server.SetLocalBinding("127.0.0.1");
    server.SetTimeOut(10000);
    // Listening comes before the thread starts, because the client needs the port and connects
    // without retrying.
    const int port = server.Listen(0);
    std::thread client([&] {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(descriptor);
            return;
        }
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL* ssl = SSL_new(context);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // With memory BIOs the handshake touches no socket, and the test decides which bytes leave
        // and when. The SSL object takes ownership of both, so SSL_free releases them and they are
        // not freed on their own.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        SSL_clear_options(ssl, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);  // no record of its own
        const auto queued = [out] {
            std::string bytes;
            char buffer[16384];
            int read;
            while ((read = BIO_read(out, buffer, sizeof buffer)) > 0) {
                bytes.append(buffer, static_cast<std::size_t>(read));
            }
            return bytes;
        };
        SSL_do_handshake(ssl);
        // Sends the hello and three bytes of the six-byte record together, so the server finds the
        // unfinished record behind the hello it is about to answer.
        TPeer::SendAll(descriptor, queued() + changeCipherSpec.substr(0, 3));
        char buffer[16384];
        int result = 0;
        while (result != 1) {
            // The server's flight shows that it has taken in the piece.
            const ssize_t received = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (received <= 0) {
                break;
            }
            BIO_write(in, buffer, static_cast<int>(received));
            // Returns 1 once the handshake is complete on this side. The client's own last flight
            // then still lies in the out BIO, as nothing has sent it.
            result = SSL_do_handshake(ssl);
        }
        SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
        // The rest of the cut record goes first, then the queued last flight and the greeting. In
        // any other order the server would read the flight's first bytes as the end of the cut
        // record.
        TPeer::SendAll(descriptor, changeCipherSpec.substr(3) + queued());
        (void)TPeer::ReceiveAll(descriptor);
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(descriptor);
    });
    // An exception must not leave the function here: destroying a std::thread that is still
    // joinable ends the program.
    try {
        server.AcceptConnection();
        EXPECT_TRUE(server.Active());
        EXPECT_EQ(ReadUntil(server, greeting.size()), greeting);
    } catch (const EztException& e) {
        ADD_FAILURE() << e.Message();
    }
    // The client thread reads until the connection ends, so the server has to close before the
    // join.
    server.Close(false);
    client.join();
}

// Puts the stream in the server's role with the openssl client as judge: its exit code and its
// output tell whether it accepted the certificate and the protocol.
TEST_F(ztTlsStream, OurServerSideAgainstSClient) {
    struct Row {
        const char* Name;
        const char* Protocol;
        bool Mutual;
    };
    const Row rows[] = {{"TLS 1.2", "-tls1_2", false},
                        {"TLS 1.3", "-tls1_3", false},
                        {"TLS 1.3, client certificate", "-tls1_3", true}};
    const auto certificate = TztCertificate::LoadFromFile(Certificates.Leaf.Bundle);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztTcpServerConnection server;
        auto stream = std::make_unique<TztTlsNetworkStream>();
        stream->SetTLSFlags(WithTls13);
        stream->SetMutualAuthentication(row.Mutual);
        int asked = 0;
        stream->SetOnGetCertificate(
            [&](TztObject*, TztCertificate*& ACertificate, TztCertificateList&, bool&) {
                ++asked;
                ACertificate = certificate.get();
            });
        server.SetNetworkStream(std::move(stream));
        server.SetLocalBinding("127.0.0.1");
        server.SetTimeOut(10000);
        const int port = server.Listen(0);
        // The option -verify_return_error makes s_client give up when the server's certificate
        // fails its check, instead of reporting it and carrying on.
        std::vector<std::string> arguments = {
            "s_client",    "-connect",           "127.0.0.1:" + std::to_string(port),
            "-CAfile",     Certificates.Ca.Cert, "-verify_return_error",
            "-servername", "localhost",          row.Protocol};
        if (row.Mutual) {
            arguments.insert(arguments.end(),
                             {"-cert", Certificates.Client.Cert, "-key", Certificates.Client.Key});
        }
        TztOpenSslProcess peer(arguments);
        // Written before the connection is accepted: the text waits in the process's input until
        // its handshake is done, so one thread can play both parts.
        peer.Write("hello from s_client\n");
        server.AcceptConnection();
        ASSERT_TRUE(server.Active());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(ReadUntil(server, 20), "hello from s_client\n");
        Write(server, "hello from our server\n");
        EXPECT_TRUE(peer.WaitFor("hello from our server")) << peer.Output();
        EXPECT_NE(peer.Output().find("Verify return code: 0 (ok)"), std::string::npos)
            << peer.Output();
        TztTlsSspi* sspi = Tls(server).Sspi();
        if (row.Mutual) {
            ASSERT_NE(sspi->PeerCertificate(), nullptr);
            EXPECT_EQ(sspi->PeerCertificate()->SubjectName(), "Ratewell Client");
        } else {
            // Without mutual authentication the server does not ask for a certificate, so there
            // must be none to look at.
            EXPECT_EQ(sspi->PeerCertificate(), nullptr);
        }
        // Ending the session first lets s_client see a regular close. Its input is closed next,
        // and an exit code of 0 then shows that it met no error.
        server.Close(true);
        peer.CloseInput();
        EXPECT_EQ(peer.Wait(), 0) << peer.Output();
    }
}

// Feeds arbitrary bytes to the TLS client as they would come off the network. A client and an
// OpenSSL server on memory BIOs negotiate first (a certificate made here, which the client does
// not trust: the record operations do not depend on it). Layout: the first byte chooses the
// target; with bit 0 clear the rest goes to DecryptData after the negotiation, with a real
// record of the server in front when bit 1 is set; with bit 0 set the rest is the server's
// answer to the client's opening step. Every failure must be an EztSSPIError, and the record
// operation must keep its contract: no more plain bytes than input, the tail it keeps no longer
// than the input, the source position where it was.
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/tls/ztSspiTls.h>
#include "tests/support/ztSelfSignedServer.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

std::string Drain(SSL* ASsl) {
    std::string bytes;
    char buffer[16384];
    int read;
    while ((read = BIO_read(SSL_get_wbio(ASsl), buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    return bytes;
}

void Put(TztMemoryStream& AStream, const void* AData, std::size_t ASize) {
    AStream.Clear();
    if (ASize > 0) {
        AStream.WriteBuffer(AData, static_cast<std::int64_t>(ASize));
    }
    AStream.SetPosition(0);
}

std::string Text(TztMemoryStream& AStream) {
    return std::string(AStream.AsText().substr(static_cast<std::size_t>(AStream.Position())));
}

// Negotiates the client with a fresh server; false when that did not work out.
bool Negotiate(TztTlsClientSspi& AClient, SSL* AServer) {
    TztCertificateList none(false);
    TztMemoryStream data;
    if (AClient.HandshakeStep(data, none, false) != trSendToken) {
        return false;
    }
    for (int round = 0; round < 6; ++round) {
        const std::string token = Text(data);
        BIO_write(SSL_get_rbio(AServer), token.data(), static_cast<int>(token.size()));
        SSL_do_handshake(AServer);
        const std::string reply = Drain(AServer);
        Put(data, reply.data(), reply.size());
        const TztTlsResult result = AClient.HandshakeStep(data, none, false);
        if (result == trOk || result == trDoneWithData) {
            const std::string last = Text(AClient.PendingToken());
            BIO_write(SSL_get_rbio(AServer), last.data(), static_cast<int>(last.size()));
            return SSL_do_handshake(AServer) == 1;
        }
        if (result != trSendToken) {
            return false;
        }
    }
    return false;
}

void FuzzRecords(const std::uint8_t* AData, std::size_t ASize, bool ARealRecordFirst) {
    TztTlsClientSspi client;
    client.SetTargetName("localhost");
    client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
    const ztplatform::TSslPtr<SSL> server(SSL_new(SelfSignedServerContext()));
    SSL_set_bio(server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(server.get());
    Check(Negotiate(client, server.get()));
    std::string input;
    if (ARealRecordFirst) {
        SSL_write(server.get(), "real", 4);
        input = Drain(server.get());
    }
    input.append(reinterpret_cast<const char*>(AData), ASize);
    TztMemoryStream source;
    Put(source, input.data(), input.size());
    TztMemoryStream plain;
    TztMemoryStream extra;
    try {
        client.DecryptData(source, plain, extra);
    } catch (const EztSSPIError&) {
    }
    Check(source.Position() == 0);
    Check(plain.Size() <= static_cast<std::int64_t>(input.size()));
    Check(extra.Size() <= static_cast<std::int64_t>(input.size()));
}

void FuzzNegotiation(const std::uint8_t* AData, std::size_t ASize) {
    TztTlsClientSspi client;
    TztCertificateList none(false);
    TztMemoryStream data;
    Check(client.HandshakeStep(data, none, false) == trSendToken);
    Put(data, AData, ASize);
    try {
        const TztTlsResult result = client.HandshakeStep(data, none, false);
        Check(result == trNeedMore || result == trSendToken || result == trNeedCertificate);
        if (result == trSendToken) {
            client.RaiseDeferredError();
        }
    } catch (const EztSSPIError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize == 0) {
        return 0;
    }
    if ((AData[0] & 1) != 0) {
        FuzzNegotiation(AData + 1, ASize - 1);
    } else {
        FuzzRecords(AData + 1, ASize - 1, (AData[0] & 2) != 0);
    }
    ERR_clear_error();
    return 0;
}

// ztSocks: the SOCKS 4, 4a and 5 network streams. A SOCKS stream is a layer on a connection to a
// SOCKS firewall with an inner stream (plain or TLS): it first negotiates a relay to the real
// destination on the lowest layer of the stack, through the connection's pending steps, inside
// the connection's Open, and then hands every operation to the inner stream. Only the CONNECT
// command is spoken.
#pragma once

#include <ratewell/net/ztSocket.h>
#include <ratewell/util/ztUtils.h>

#include <cstdint>
#include <memory>
#include <string>

class TztMemoryStream;
struct in_addr;

/// A refusal by the firewall (ErrorCode: the reply byte that caused it), or a request that
/// cannot be sent at all (ErrorCode ztSocksRequestRefused).
class EztSocksFirewallError : public EztSocketError {
public:
    using EztSocketError::EztSocketError;
};

/// The code of a request refused before anything is sent: a user name, password or host name
/// that does not fit the request, or a destination the protocol version cannot carry.
inline constexpr int ztSocksRequestRefused = -102;

/// Where a negotiation stands.
enum TztSocksState : std::uint8_t {
    skFirstRequest,  ///< SOCKS 4/4a request or SOCKS 5 method selection due
    skAuthenticate,  ///< SOCKS 5 user name/password sub-negotiation due
    skConnect,       ///< SOCKS 5 CONNECT request due
    skNegotiated,    ///< the final reply was accepted
    skRelay          ///< everything goes to the inner stream
};

class TztSocksNetworkStream : public TztLayeredNetworkStream {
public:
    /// Takes AInnerStream over (a plain stream when none is given) and asks for the first
    /// request to be written.
    explicit TztSocksNetworkStream(std::unique_ptr<TztNetworkStream> AInnerStream);
    ~TztSocksNetworkStream() override;

    int DestinationPort() const { return FDestinationPort; }
    void SetDestinationPort(int AValue) { FDestinationPort = AValue; }
    /// Host name or numeric address of the real destination.
    const std::string& DestinationHost() const { return FDestinationHost; }
    void SetDestinationHost(std::string AValue) { FDestinationHost = std::move(AValue); }
    /// SOCKS 4 user id; SOCKS 5 user name.
    const std::string& UserName() const { return FUserName; }
    void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
    /// SOCKS 5 password; never part of an error message.
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string AValue) { FPassword = std::move(AValue); }
    TztSocksState State() const { return FState; }
    TztNetworkStream& InnerStream() const { return Inner(); }

    /// Throws EztSocksFirewallError (ztSocksRequestRefused) when the destination, user name or
    /// password cannot be put into this version's requests, and EztSocketError -3 for a port
    /// outside 0..65535. Runs before the first request is sent.
    virtual void CheckRequest() const;

    /// Also takes over destination, user name and password from another SOCKS stream.
    void Assign(const TztNetworkStream& ASource) override;
    /// Starts a new negotiation on a new connection.
    bool Connect(TztIPAddress& AAddress, int APort) override;
    /// While negotiating, the inner stream is closed but its closing step is not followed:
    /// nothing of it may reach the firewall.
    void Close(bool ANotifyPeer) override;
    /// After the final reply: moves to the relay and starts the inner stream's client side;
    /// in the relay: the inner stream's.
    void StreamReady() override;
    /// Negotiating: receives the missing bytes of the expected reply and no more (AData is
    /// ignored), then parses it; throws EztSocksFirewallError for a refusal, and EztSocketError
    /// -6 when the firewall closes before the reply is complete. Relay: the inner stream's.
    bool ReadData(TztStream* AData) override;
    /// Negotiating: sends the request that is due (AData is ignored), then asks for the reply
    /// to be read. Relay: the inner stream's.
    bool WriteData(TztStream* AData) override;
    bool WriteDataPart(TztStream* AData, std::int64_t ACount) override;
    int ReceiveBuffer(void* ABuffer, int ASize) override;
    int SendBuffer(const void* ABuffer, int ASize) override;
    std::int32_t GetReadBatchSize() override;
    std::int32_t GetWriteBatchSize() override;
    bool IsTransferComplete() override;
    void ResetTransferred() override;
    /// Relay: the inner stream's.
    std::int64_t Transferred() const override;
    bool EndOfData() const override;
    /// Negotiation bytes are counted against the reply's limit but are no progress.
    void UpdateProgress(std::int64_t ABytes) override;
    void BeginClientHandshake() override;
    void BeginServerHandshake() override {}

protected:
    /// The request due in the current state.
    virtual TztByteArray BuildRequest() = 0;
    /// True when AReply was complete and accepted (the next step is requested); false with a
    /// read requested while bytes are missing. Throws EztSocksFirewallError for a refusal.
    virtual bool ParseReply(const TztByteArray& AReply) = 0;
    /// The length of the reply expected now.
    virtual std::int32_t GetReplyLength() = 0;

    void SetState(TztSocksState AValue) { FState = AValue; }
    /// The final reply was accepted: state skNegotiated, then StreamReady.
    void FinishNegotiation();

private:
    bool Relaying() const { return FState == skRelay; }
    TztConnection& ConnectionOrRaise() const;

    int FDestinationPort = 0;
    std::string FDestinationHost;
    std::unique_ptr<TztMemoryStream> FReply;
    std::string FUserName;
    std::string FPassword;
    TztSocksState FState = skFirstRequest;
    std::unique_ptr<TztMemoryStream> FRequest;  // the request being sent, until all of it is out
    std::int64_t FNegotiated = 0;  // bytes of the current request or reply, which are no progress
};

/// SOCKS 4: the destination is resolved here and sent as an IPv4 address with the user id.
class TztSocks4NetworkStream : public TztSocksNetworkStream {
public:
    using TztSocksNetworkStream::TztSocksNetworkStream;

    /// The user id must fit the 1024-byte request and hold no zero byte.
    void CheckRequest() const override;

protected:
    /// Resolves DestinationHost (preferring IPv4, the only family the request carries); throws
    /// EztSocksFirewallError (ztSocksRequestRefused) when it has no IPv4 address.
    TztByteArray BuildRequest() override;
    bool ParseReply(const TztByteArray& AReply) override;
    std::int32_t GetReplyLength() override { return 8; }

    /// Version, CONNECT, port and the four address bytes.
    TztByteArray RequestHeader(const in_addr& AAddress) const;
};

/// SOCKS 4a: a host name goes to the firewall after the user id; nothing is resolved here.
class TztSocks4aNetworkStream : public TztSocks4NetworkStream {
public:
    using TztSocks4NetworkStream::TztSocks4NetworkStream;

    /// User id and host name must fit the 1024-byte request and hold no zero byte.
    void CheckRequest() const override;

protected:
    TztByteArray BuildRequest() override;
};

/// SOCKS 5: method selection, user name/password authentication when the firewall asks for
/// it, then CONNECT with an IPv4 address or a host name.
class TztSocks5NetworkStream : public TztSocksNetworkStream {
public:
    using TztSocksNetworkStream::TztSocksNetworkStream;

    /// User name, password and host name must each fit a length byte.
    void CheckRequest() const override;
    bool Connect(TztIPAddress& AAddress, int APort) override;

protected:
    TztByteArray BuildRequest() override;
    bool ParseReply(const TztByteArray& AReply) override;
    std::int32_t GetReplyLength() override { return FReplyLength; }

private:
    std::int32_t FReplyLength = 0;  // set by each request built
};

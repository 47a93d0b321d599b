#include <ratewell/proxy/ztSocks.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Every request is assembled in a buffer of this size, and a length byte limits each
// length-prefixed SOCKS 5 field.
constexpr std::size_t RequestBufferSize = 1024;
constexpr std::size_t MaxFieldLength = 255;

constexpr std::uint8_t Socks4Version = 4;
constexpr std::uint8_t Socks5Version = 5;
constexpr std::uint8_t CommandConnect = 1;
constexpr std::uint8_t Socks4Granted = 90;
constexpr std::uint8_t MethodNone = 0;
constexpr std::uint8_t MethodUserPassword = 2;
constexpr std::uint8_t AuthenticationVersion = 1;
constexpr std::uint8_t AddressIPv4 = 1;
constexpr std::uint8_t AddressDomain = 3;
constexpr std::uint8_t AddressIPv6 = 4;
constexpr std::int32_t MethodReplyLength = 2;
constexpr std::int32_t AuthenticationReplyLength = 2;
constexpr std::int32_t ConnectReplyLength = 10;
// A reply with an IPv6 bound address carries 12 more address bytes than one with IPv4.
constexpr std::int32_t ConnectReplyLengthIPv6 = 22;

std::string Socks4ErrorText(std::uint8_t ACode) {
    switch (ACode) {
        case 90:
            return "Request granted";
        case 91:
            return "SOCKS error: request rejected or failed";
        case 92:
            return "SOCKS error: request rejected becasue SOCKS server cannot connect to identd "
                   "on the client";
        case 93:
            return "SOCKS error: request rejected because the client program and identd report "
                   "different user-ids";
        default:
            return "Unknown SOCKS error occured";
    }
}

std::string Socks5ErrorText(std::uint8_t ACode) {
    static constexpr const char* Texts[] = {
        "Succeeded",
        "General SOCKS server failure",
        "SOCKS error: connection not allowed by ruleset",
        "SOCKS error: Network unreachable",
        "SOCKS error: Host unreachable",
        "SOCKS error: Connection refused",
        "SOCKS error: TTL expired",
        "SOCKS error: Command not supported",
        "SOCKS error: Address type not supported",
    };
    return ACode < std::size(Texts) ? Texts[ACode] : "Unknown SOCKS error occured";
}

[[noreturn]] void Refuse(const std::string& AMessage) {
    throw EztSocksFirewallError(AMessage, ztSocksRequestRefused);
}

// Strict dotted-quad text only: anything else is a host name for the firewall to resolve.
std::optional<in_addr> IPv4Address(const std::string& AText) {
    in_addr address{};
    if (inet_pton(AF_INET, AText.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address;
}

// An IPv6 address, as the text of one (no brackets); anything else is none.
std::optional<in6_addr> IPv6Address(const std::string& AText) {
    in6_addr address{};
    if (inet_pton(AF_INET6, AText.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address;
}

// Byte by byte: GCC 12 warns falsely about ranges inserted into small vectors.
void Append(TztByteArray& ARequest, std::string_view AText) {
    for (const char c : AText) {
        ARequest.push_back(static_cast<std::uint8_t>(c));
    }
}

void AppendAddress(TztByteArray& ARequest, const in_addr& AAddress) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &AAddress.s_addr, sizeof bytes);  // network order: first field first
    for (const std::uint8_t b : bytes) {
        ARequest.push_back(b);
    }
}

void AppendAddress(TztByteArray& ARequest, const in6_addr& AAddress) {
    for (const std::uint8_t b : AAddress.s6_addr) {
        ARequest.push_back(b);
    }
}

void AppendPort(TztByteArray& ARequest, int APort) {
    ARequest.push_back(static_cast<std::uint8_t>((APort >> 8) & 0xFF));
    ARequest.push_back(static_cast<std::uint8_t>(APort & 0xFF));
}

void CheckNoZeroByte(const std::string& AText, const char* AWhat) {
    if (AText.find('\0') != std::string::npos) {
        Refuse(std::string("SOCKS error: the ") + AWhat + " contains a zero byte");
    }
}

void CheckFitsLengthByte(const std::string& AText, const char* AWhat) {
    if (AText.size() > MaxFieldLength) {
        Refuse(std::string("SOCKS error: the ") + AWhat + " is longer than 255 bytes");
    }
}

void CheckFitsRequest(std::size_t ALength) {
    if (ALength > RequestBufferSize) {
        Refuse("SOCKS error: the request is longer than 1024 bytes");
    }
}

}  // namespace

TztSocksNetworkStream::TztSocksNetworkStream(std::unique_ptr<TztNetworkStream> AInnerStream)
    : TztLayeredNetworkStream(std::move(AInnerStream)),
      FReply(std::make_unique<TztMemoryStream>()) {
    RequestStep(ssWrite);
}

TztSocksNetworkStream::~TztSocksNetworkStream() = default;

void TztSocksNetworkStream::CheckRequest() const {
    if (FDestinationPort < 0 || FDestinationPort > 65535) {
        RaiseSocketError(ztInvalidPort);
    }
}

void TztSocksNetworkStream::Assign(const TztNetworkStream& ASource) {
    TztLayeredNetworkStream::Assign(ASource);
    if (const auto* source = dynamic_cast<const TztSocksNetworkStream*>(&ASource)) {
        FDestinationHost = source->FDestinationHost;
        FDestinationPort = source->FDestinationPort;
        FUserName = source->FUserName;
        FPassword = source->FPassword;
    }
}

bool TztSocksNetworkStream::Connect(TztIPAddress& AAddress, int APort) {
    FState = skFirstRequest;
    return TztLayeredNetworkStream::Connect(AAddress, APort);
}

void TztSocksNetworkStream::Close(bool ANotifyPeer) {
    if (Relaying()) {
        TztLayeredNetworkStream::Close(ANotifyPeer);
        return;
    }
    ClearPendingStep();
    Inner().Close(ANotifyPeer);
}

void TztSocksNetworkStream::StreamReady() {
    if (FState == skNegotiated) {
        FState = skRelay;
        BeginClientHandshake();
    } else if (Relaying()) {
        TztLayeredNetworkStream::StreamReady();
    }
}

bool TztSocksNetworkStream::ReadData(TztStream* AData) {
    if (Relaying()) {
        return TztLayeredNetworkStream::ReadData(AData);
    }
    ClearPendingStep();
    TztConnection& connection = ConnectionOrRaise();
    const std::int64_t missing = std::max<std::int64_t>(0, GetReplyLength() - FReply->Size());
    ResetTransferred();
    // The limit keeps every byte after the reply in the socket, for the relay's first read.
    connection.SetTransferLimit(missing);
    bool result = false;
    {
        const TztScopeExit noLimit([&] { connection.SetTransferLimit(-1); });
        result = OnLowest(
            true, [&](TztNetworkStream& ALowest) { return ALowest.ReceiveFor(*this, *FReply); });
    }
    // A read that stopped at the limit may have left data behind: the next read goes ahead
    // without waiting for a new read event.
    SetReadPending(result);
    if (ParseReply(FReply->Bytes())) {
        FReply->Clear();
    } else if (EndOfData()) {
        // The firewall closed in the middle of its reply: waiting for the rest would never end.
        ClearPendingStep();
        RaiseSocketError(ztConnectionNotActive);
    }
    return result;
}

bool TztSocksNetworkStream::WriteData(TztStream* AData) {
    if (Relaying()) {
        return TztLayeredNetworkStream::WriteData(AData);
    }
    ClearPendingStep();
    // A request the socket did not take at once is continued, never built and sent again.
    if (!FRequest) {
        if (FState == skFirstRequest) {
            CheckRequest();
        }
        const TztByteArray request = BuildRequest();
        FRequest = std::make_unique<TztMemoryStream>();
        FRequest->WriteBuffer(request.data(), static_cast<std::int64_t>(request.size()));
        FRequest->SetPosition(0);
    }
    ResetTransferred();
    const bool result = OnLowest(
        false, [&](TztNetworkStream& ALowest) { return ALowest.SendFor(*this, *FRequest, -1); });
    if (FRequest->Position() >= FRequest->Size()) {
        FRequest.reset();
        RequestStep(ssRead);
    }
    return result;
}

bool TztSocksNetworkStream::WriteDataPart(TztStream* AData, std::int64_t ACount) {
    if (Relaying()) {
        return TztLayeredNetworkStream::WriteDataPart(AData, ACount);
    }
    ClearPendingStep();
    if (AData == nullptr) {
        return true;
    }
    return OnLowest(
        false, [&](TztNetworkStream& ALowest) { return ALowest.SendFor(*this, *AData, ACount); });
}

int TztSocksNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) {
    return Relaying() ? TztLayeredNetworkStream::ReceiveBuffer(ABuffer, ASize)
                      : Lowest().ReceiveBuffer(ABuffer, ASize);
}

int TztSocksNetworkStream::SendBuffer(const void* ABuffer, int ASize) {
    return Relaying() ? TztLayeredNetworkStream::SendBuffer(ABuffer, ASize)
                      : Lowest().SendBuffer(ABuffer, ASize);
}

// While negotiating, the base batch size does not see the negotiation bytes (they are kept
// out of its count, which is progress), so the reply's limit is applied here.
std::int32_t TztSocksNetworkStream::GetReadBatchSize() {
    if (Relaying()) {
        return TztLayeredNetworkStream::GetReadBatchSize();
    }
    std::int32_t size = GetBatchSize();
    const std::int64_t limit = ConnectionOrRaise().TransferLimit();
    if (limit >= 0) {
        size = static_cast<std::int32_t>(
            std::min<std::int64_t>(size, std::max<std::int64_t>(0, limit - FNegotiated)));
    }
    return size;
}

std::int32_t TztSocksNetworkStream::GetWriteBatchSize() {
    return Relaying() ? TztLayeredNetworkStream::GetWriteBatchSize() : GetBatchSize();
}

bool TztSocksNetworkStream::IsTransferComplete() {
    if (Relaying()) {
        return TztLayeredNetworkStream::IsTransferComplete();
    }
    const std::int64_t limit = ConnectionOrRaise().TransferLimit();
    return limit >= 0 && FNegotiated >= limit;
}

// The connection resets the count of the stream it holds before each transfer; in the relay
// the inner stream does the counting.
std::int64_t TztSocksNetworkStream::Transferred() const {
    return Relaying() ? TztLayeredNetworkStream::Transferred() : TztNetworkStream::Transferred();
}

// While negotiating, the end the firewall's close left on the lowest layer's last read.
bool TztSocksNetworkStream::EndOfData() const {
    return Relaying() ? TztLayeredNetworkStream::EndOfData() : Lowest().EndOfData();
}

void TztSocksNetworkStream::ResetTransferred() {
    TztNetworkStream::ResetTransferred();
    FNegotiated = 0;
    if (Relaying()) {
        Inner().ResetTransferred();
    }
}

void TztSocksNetworkStream::UpdateProgress(std::int64_t ABytes) {
    if (Relaying()) {
        TztLayeredNetworkStream::UpdateProgress(ABytes);
    } else {
        FNegotiated += ABytes;
    }
}

void TztSocksNetworkStream::BeginClientHandshake() {
    if (Relaying()) {
        TztLayeredNetworkStream::BeginClientHandshake();
        return;
    }
    FState = skFirstRequest;
    FReply->Clear();
    FRequest.reset();
    RequestStep(ssWrite);
}

void TztSocksNetworkStream::FinishNegotiation() {
    FState = skNegotiated;
    StreamReady();
}

TztConnection& TztSocksNetworkStream::ConnectionOrRaise() const {
    if (Connection() == nullptr) {
        RaiseSocketError(ztNetworkStreamRequired);
    }
    return *Connection();
}

// ---------------------------------------------------------------------------------------------

void TztSocks4NetworkStream::CheckRequest() const {
    TztSocksNetworkStream::CheckRequest();
    CheckNoZeroByte(UserName(), "user name");
    CheckFitsRequest(9 + UserName().size());
}

TztByteArray TztSocks4NetworkStream::RequestHeader(const in_addr& AAddress) const {
    TztByteArray request{Socks4Version, CommandConnect};
    AppendPort(request, DestinationPort());
    AppendAddress(request, AAddress);
    return request;
}

TztByteArray TztSocks4NetworkStream::BuildRequest() {
    const std::string ip = TztHostResolver::Resolve(DestinationHost(), false);
    const auto address = TztIPAddress::CreateFromText(ip);
    const std::optional<in_addr> ipv4 =
        address->GetFamily() == AF_INET ? IPv4Address(address->GetIPText()) : std::nullopt;
    if (!ipv4) {
        Refuse("SOCKS error: SOCKS 4 carries IPv4 destination addresses only");
    }
    TztByteArray request = RequestHeader(*ipv4);
    Append(request, UserName());
    request.push_back(0);
    return request;
}

bool TztSocks4NetworkStream::ParseReply(const TztByteArray& AReply) {
    if (AReply.size() < 8) {
        RequestStep(ssRead);
        return false;
    }
    if (AReply[0] != 0 || AReply[1] != Socks4Granted) {
        throw EztSocksFirewallError(Socks4ErrorText(AReply[1]), AReply[1]);
    }
    FinishNegotiation();
    return true;
}

// ---------------------------------------------------------------------------------------------

void TztSocks4aNetworkStream::CheckRequest() const {
    TztSocksNetworkStream::CheckRequest();
    CheckNoZeroByte(UserName(), "user name");
    std::size_t length = 9 + UserName().size();
    if (!IPv4Address(DestinationHost())) {
        CheckNoZeroByte(DestinationHost(), "host name");
        length += DestinationHost().size() + 1;
    }
    CheckFitsRequest(length);
}

// A host name goes after the user id with the address 0.0.0.1, which tells the firewall to
// resolve it.
TztByteArray TztSocks4aNetworkStream::BuildRequest() {
    const std::optional<in_addr> ipv4 = IPv4Address(DestinationHost());
    TztByteArray request = RequestHeader(ipv4 ? *ipv4 : *IPv4Address("0.0.0.1"));
    Append(request, UserName());
    request.push_back(0);
    if (!ipv4) {
        Append(request, DestinationHost());
        request.push_back(0);
    }
    return request;
}

// ---------------------------------------------------------------------------------------------

void TztSocks5NetworkStream::CheckRequest() const {
    TztSocksNetworkStream::CheckRequest();
    CheckFitsLengthByte(UserName(), "user name");
    CheckFitsLengthByte(Password(), "password");
    if (!IPv4Address(DestinationHost()) && !IPv6Address(DestinationHost())) {
        CheckFitsLengthByte(DestinationHost(), "host name");
    }
}

bool TztSocks5NetworkStream::Connect(TztIPAddress& AAddress, int APort) {
    FReplyLength = 0;
    return TztSocksNetworkStream::Connect(AAddress, APort);
}

TztByteArray TztSocks5NetworkStream::BuildRequest() {
    TztByteArray request;
    switch (State()) {
        case skFirstRequest:
            // One method only: a user name means the client wants to authenticate.
            request = {Socks5Version, 1, UserName().empty() ? MethodNone : MethodUserPassword};
            FReplyLength = MethodReplyLength;
            break;
        case skAuthenticate:
            request = {AuthenticationVersion, static_cast<std::uint8_t>(UserName().size())};
            Append(request, UserName());
            request.push_back(static_cast<std::uint8_t>(Password().size()));
            Append(request, Password());
            FReplyLength = AuthenticationReplyLength;
            break;
        default: {
            // An address goes as one, so that the firewall need not resolve its text (many
            // refuse to, or resolve names to IPv4 only).
            request = {Socks5Version, CommandConnect, 0};
            if (const std::optional<in_addr> ipv4 = IPv4Address(DestinationHost())) {
                request.push_back(AddressIPv4);
                AppendAddress(request, *ipv4);
            } else if (const std::optional<in6_addr> ipv6 = IPv6Address(DestinationHost())) {
                request.push_back(AddressIPv6);
                AppendAddress(request, *ipv6);
            } else {
                request.push_back(AddressDomain);
                request.push_back(static_cast<std::uint8_t>(DestinationHost().size()));
                Append(request, DestinationHost());
            }
            AppendPort(request, DestinationPort());
            FReplyLength = ConnectReplyLength;
            break;
        }
    }
    return request;
}

bool TztSocks5NetworkStream::ParseReply(const TztByteArray& AReply) {
    if (FReplyLength <= 0 || AReply.size() < static_cast<std::size_t>(FReplyLength)) {
        RequestStep(ssRead);
        return false;
    }
    switch (State()) {
        case skFirstRequest:
            if (AReply[0] == Socks5Version && AReply[1] == MethodNone) {
                SetState(skConnect);
            } else if (AReply[0] == Socks5Version && AReply[1] == MethodUserPassword) {
                SetState(skAuthenticate);
            } else {
                throw EztSocksFirewallError("SOCKS error: No acceptable authentication methods",
                                            AReply[1]);
            }
            RequestStep(ssWrite);
            return true;
        case skAuthenticate:
            if (AReply[0] != AuthenticationVersion || AReply[1] != 0) {
                throw EztSocksFirewallError("SOCKS error: authentication failed", AReply[1]);
            }
            SetState(skConnect);
            RequestStep(ssWrite);
            return true;
        default:
            break;
    }
    if (AReply[0] != Socks5Version || AReply[1] != 0) {
        throw EztSocksFirewallError(Socks5ErrorText(AReply[1]), AReply[1]);
    }
    if (AReply[3] != AddressIPv4 && AReply[3] != AddressIPv6) {
        throw EztSocksFirewallError(Socks5ErrorText(8), AReply[3]);
    }
    // The rest of an IPv6 bound address is read too, so that it never reaches the relay as
    // data from the destination.
    if (AReply[3] == AddressIPv6 && FReplyLength < ConnectReplyLengthIPv6) {
        FReplyLength = ConnectReplyLengthIPv6;
        RequestStep(ssRead);
        return false;
    }
    FinishNegotiation();
    return true;
}

// socksReplyFuzz: arbitrary firewall replies through the SOCKS 4, 4a and 5 reply parsers, fed
// in pieces as a connection would hand them over (never more than the reply still lacks).
// The first byte picks the version, whether a user name is set and whether the destination is
// a name; the second the size of the pieces; the rest are the bytes the firewall sends.
#include <ratewell/proxy/ztSocks.h>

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

constexpr const char* Password = "Fuzz-secret-password";

template <typename TBase>
class TProbe : public TBase {
public:
    using TBase::BuildRequest;
    using TBase::GetReplyLength;
    using TBase::ParseReply;
    using TBase::TBase;
};

std::unique_ptr<TztSocksNetworkStream> NewStream(std::uint8_t AChoice) {
    switch (AChoice % 3) {
        case 0:
            return std::make_unique<TProbe<TztSocks4NetworkStream>>(nullptr);
        case 1:
            return std::make_unique<TProbe<TztSocks4aNetworkStream>>(nullptr);
        default:
            return std::make_unique<TProbe<TztSocks5NetworkStream>>(nullptr);
    }
}

template <typename TProbed>
void Run(TProbed& AStream, const std::uint8_t* AData, std::size_t ASize, std::size_t APiece) {
    TztByteArray reply;
    (void)AStream.BuildRequest();
    AStream.ClearPendingStep();  // the first request was asked for at construction
    std::size_t index = 0;
    while (index < ASize && AStream.State() != skRelay) {
        const std::int32_t expected = AStream.GetReplyLength();
        Check(expected > 0 && expected <= 22);
        Check(reply.size() < static_cast<std::size_t>(expected));
        const std::size_t take =
            std::min({APiece, ASize - index, static_cast<std::size_t>(expected) - reply.size()});
        reply.insert(reply.end(), AData + index, AData + index + take);
        index += take;
        const TztSocksState before = AStream.State();
        if (AStream.ParseReply(reply)) {
            Check(AStream.State() > before);
            reply.clear();
            if (AStream.State() != skRelay) {
                Check(AStream.PendingStep() == ssWrite);
                AStream.ClearPendingStep();
                (void)AStream.BuildRequest();
            }
        } else {
            Check(AStream.State() == before);
            Check(AStream.PendingStep() == ssRead);
            AStream.ClearPendingStep();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize < 2) {
        return 0;
    }
    auto stream = NewStream(AData[0]);
    // SOCKS 4 resolves its destination itself: only a numeric one keeps the harness offline.
    const bool byName = (AData[0] & 8) != 0 && AData[0] % 3 != 0;
    stream->SetDestinationHost(byName ? "ftp.example.test" : "10.1.2.3");
    stream->SetDestinationPort(21);
    if ((AData[0] & 4) != 0) {
        stream->SetUserName("fuzz");
        stream->SetPassword(Password);
    }
    const std::size_t piece = 1 + AData[1] % 24;
    try {
        if (auto* socks4 = dynamic_cast<TProbe<TztSocks4NetworkStream>*>(stream.get())) {
            Run(*socks4, AData + 2, ASize - 2, piece);
        } else if (auto* socks4a = dynamic_cast<TProbe<TztSocks4aNetworkStream>*>(stream.get())) {
            Run(*socks4a, AData + 2, ASize - 2, piece);
        } else if (auto* socks5 = dynamic_cast<TProbe<TztSocks5NetworkStream>*>(stream.get())) {
            Run(*socks5, AData + 2, ASize - 2, piece);
        }
    } catch (const EztSocksFirewallError& e) {
        Check(e.ErrorCode() >= 0 && e.ErrorCode() <= 255);
        Check(!e.Message().empty());
        Check(e.Message().find(Password) == std::string::npos);
    }
    return 0;
}

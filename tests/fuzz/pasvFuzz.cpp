// pasvFuzz: arbitrary PASV and EPSV reply text through the address extraction, the
// host-and-port split and the extended port of ztFtpUtils, and arbitrary addresses and ports
// through the PORT argument and back. The first byte chooses what the rest is: reply text, or
// four address bytes and a port.
#include <ratewell/ftp/ztFtpUtils.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztSocketUtils.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

std::string Canonical(const std::string& AHost) {
    TztIPAddress4 address;
    return address.Parse(AHost) ? address.GetIPText() : std::string();
}

void CheckReply(std::string_view AReply) {
    // An EPSV port is a port or nothing, and "(|||port|)" around it reads back the same.
    const std::int32_t extended = ParseExtendedPassivePort(AReply);
    Check(extended >= -1 && extended <= 65535);
    if (extended >= 0) {
        Check(ParseExtendedPassivePort("229 (|||" + std::to_string(extended) + "|)") == extended);
    }
    const std::string text = PassiveAddressText(AReply);
    Check(text.size() <= 1000 && text.find(')') == std::string::npos);
    for (const std::string_view input : {std::string_view(text), AReply}) {
        const TztFtpHostPort address = ParsePassiveAddress(input);
        Check(address.Port >= -1 && address.Port <= 65535);
        Check(address.Host.size() <= input.size() + 3);
        // A usable address announced again in a PORT argument reads back the same. Only
        // numeric text goes to FormatPortArgument, so nothing is looked up.
        const std::string host = Canonical(address.Host);
        if (!host.empty() && address.Port >= 0) {
            const TztFtpHostPort again =
                ParsePassiveAddress(FormatPortArgument(address.Host, address.Port));
            Check(again.Host == host && again.Port == address.Port);
        }
    }
}

void CheckPort(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 8) {
        return;
    }
    const std::string host = std::to_string(AData[0]) + '.' + std::to_string(AData[1]) + '.' +
                             std::to_string(AData[2]) + '.' + std::to_string(AData[3]);
    const auto port = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(AData[4]) << 24 | static_cast<std::uint32_t>(AData[5]) << 16 |
        static_cast<std::uint32_t>(AData[6]) << 8 | AData[7]);
    // 255.255.255.255 is no address to the parser; the broadcast address has no use in PORT.
    const bool hostValid = host != "255.255.255.255";
    try {
        const std::string argument = FormatPortArgument(host, port);
        Check(port >= 0 && port <= 65535 && hostValid);
        const TztFtpHostPort address = ParsePassiveAddress(argument);
        Check(address.Host == host && address.Port == port);
    } catch (const EztSocketError& e) {
        Check(e.ErrorCode() == (port < 0 || port > 65535 ? ztInvalidPort : ztInvalidHostAddress));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (!AData || ASize == 0) {
        Check(ParsePassiveAddress({}).Port == 0 && PassiveAddressText({}).empty());
        return 0;
    }
    if (AData[0] == 0xFF) {
        CheckPort(AData + 1, ASize - 1);
        return 0;
    }
    CheckReply(std::string_view(reinterpret_cast<const char*>(AData + 1), ASize - 1));
    return 0;
}

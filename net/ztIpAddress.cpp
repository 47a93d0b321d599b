#include <ratewell/net/ztIpAddress.h>

#include <ratewell/net/ztSocketUtils.h>
#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/platform/ztWait.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/util/ztUtils.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace {

constexpr int MaxPort = 65535;
// The message the asynchronous lookup answers with, and how long a lookup may go without
// any window message before it is given up.
constexpr std::uint32_t HostLookupMessage = 3134;
constexpr std::int32_t HostLookupTimeOut = 5000;

// The C calls below stop at the first NUL: text holding one would be read as its prefix, so it
// is refused instead of being taken for a shorter address or host.
bool HasNul(const std::string& AText) {
    return AText.find('\0') != std::string::npos;
}

std::string IPv4Text(const in_addr& AAddress) {
    const char* text = ::inet_ntoa(AAddress);
    return text != nullptr ? text : "";
}

// Eight groups in upper-case hexadecimal without leading zeros. Only the first run of zero
// groups may be shortened, and only when it has two groups or more: a single zero group
// ends the chance, so "1:0:2:0:0:3:4:5" keeps both runs. IPv4-mapped and compatible
// addresses are written in groups as well, never in dotted form.
std::string IPv6Text(const in6_addr& AAddress) {
    constexpr char Digits[] = "0123456789ABCDEF";
    const auto hex = [&](unsigned AGroup) {
        std::string text;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (AGroup >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                text += Digits[digit];
                started = true;
            }
        }
        return text;
    };
    std::string result;
    int zeros = 0;  // length of the current zero run; -1 once the eligible run is written
    for (int i = 0; i < 8; ++i) {
        const unsigned group =
            (static_cast<unsigned>(AAddress.s6_addr[2 * i]) << 8) | AAddress.s6_addr[2 * i + 1];
        if (zeros >= 0 && group == 0) {
            ++zeros;
            continue;
        }
        if (zeros == 1) {
            if (!result.empty()) {
                result += ':';
            }
            result += "0:" + hex(group);
            zeros = -1;
        } else if (zeros > 1) {
            result += "::" + hex(group);
            zeros = -1;
        } else {
            if (!result.empty()) {
                result += ':';
            }
            result += hex(group);
        }
    }
    if (zeros > 1) {
        result += "::";
    } else if (zeros == 1) {
        if (!result.empty()) {
            result += ':';
        }
        result += '0';
    }
    return result;
}

// The text of one getaddrinfo entry; empty for a family other than IPv4 and IPv6.
std::string EntryText(const addrinfo& AEntry) {
    if (AEntry.ai_family == AF_INET) {
        return IPv4Text(reinterpret_cast<const sockaddr_in*>(AEntry.ai_addr)->sin_addr);
    }
    if (AEntry.ai_family == AF_INET6) {
        return IPv6Text(reinterpret_cast<const sockaddr_in6*>(AEntry.ai_addr)->sin6_addr);
    }
    return {};
}

std::string DottedText(const std::array<std::uint8_t, 4>& AAddress) {
    return std::to_string(unsigned{AAddress[0]}) + '.' + std::to_string(unsigned{AAddress[1]}) +
           '.' + std::to_string(unsigned{AAddress[2]}) + '.' +
           std::to_string(unsigned{AAddress[3]});
}

std::unique_ptr<TztIPAddress> NewAddress() {
    if (IPv6Available()) {
        return std::make_unique<TztIPAddress6>();
    }
    return std::make_unique<TztIPAddress4>();
}

// A host text with a NUL in it cannot name any host (the name functions would look up its
// prefix instead).
void CheckHostText(const std::string& AHost) {
    if (HasNul(AHost)) {
        RaiseSocketError(winsock::WSAHOST_NOT_FOUND);
    }
}

// Every address of AHost, of any family, through the table's getaddrinfo; blocks. Throws
// EztSocketError with its code when the lookup fails.
TztAddrInfoList LookUpAddresses(const std::string& AHost) {
    CheckHostText(AHost);
    // One entry per address: without a socket type the system repeats each address once per
    // type (stream, datagram, raw).
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const int result = ztGetAddrInfo(AHost.c_str(), nullptr, &hints, &raw);
    TztAddrInfoList list(raw);
    if (result != 0) {
        RaiseSocketError(result);
    }
    return list;
}

// The hidden window of one lookup. Its replies may still be queued when the lookup ends
// early, so they are taken out before the window goes.
class TLookupWindow {
public:
    explicit TLookupWindow(TztWindowProc AProc)
        : FHandle(AllocateMessageWindow(std::move(AProc))) {}
    ~TLookupWindow() {
        TztMessage message;
        while (winapi::PeekMessage(message, FHandle, true)) {
        }
        ReleaseMessageWindow(FHandle);
    }
    TLookupWindow(const TLookupWindow&) = delete;
    TLookupWindow& operator=(const TLookupWindow&) = delete;

    TztWindowHandle Handle() const { return FHandle; }

private:
    TztWindowHandle FHandle;
};

}  // namespace

void TztIPAddress::SetPort(int APort) {
    // A port above 65535 would be cut to its low 16 bits by htons and name another port.
    if (APort < 0 || APort > MaxPort) {
        RaiseSocketError(ztInvalidPort);
    }
}

bool TztIPAddress::IsIPAddress(const std::string& AText) {
    if (AText.empty()) {
        return false;
    }
    TztIPAddress6 address6;
    if (address6.Parse(AText)) {
        return true;
    }
    TztIPAddress4 address4;
    return address4.Parse(AText);
}

std::unique_ptr<TztIPAddress> TztIPAddress::CreateFromText(const std::string& AText) {
    auto address6 = std::make_unique<TztIPAddress6>();
    if (address6->Parse(AText)) {
        return address6;
    }
    auto address4 = std::make_unique<TztIPAddress4>();
    if (address4->Parse(AText)) {
        return address4;
    }
    RaiseSocketError(ztInvalidHostAddress);
}

std::unique_ptr<TztIPAddress> TztIPAddress::CreateForFamily(int AFamily) {
    std::unique_ptr<TztIPAddress> address = NewAddress();
    address->InitFamily(AFamily);
    return address;
}

std::unique_ptr<TztIPAddress> TztIPAddress::CreateAny(int AFamily) {
    std::unique_ptr<TztIPAddress> address = NewAddress();
    address->InitAny(AFamily);
    return address;
}

std::unique_ptr<TztIPAddress> TztIPAddress::CreateBindAddress(const std::string& AText,
                                                              int AFamily) {
    if (!AText.empty()) {
        return CreateFromText(AText);
    }
    return CreateAny(AFamily);
}

std::unique_ptr<TztIPAddress> TztIPAddress::CreateBindAddress(const std::string& AText,
                                                              bool AUseIpV6) {
    return CreateBindAddress(AText, AUseIpV6 ? AF_INET6 : AF_INET);
}

bool TztIPAddress::IsPrivateIP(const std::string& AText) {
    const std::string_view text(AText);
    if (text.starts_with("192.168.") || text.starts_with("10.")) {
        return true;
    }
    if (!text.starts_with("172.")) {
        return false;
    }
    std::string_view field = text.substr(4);
    field = field.substr(0, field.find('.'));
    // Read as decimal digits only; anything else counts as 0.
    int value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || end != field.data() + field.size() || field.starts_with('-')) {
        value = 0;
    }
    return value >= 16 && value <= 31;
}

sockaddr* TztIPAddress4::GetSockAddr() {
    return reinterpret_cast<sockaddr*>(&FAddress);
}

int TztIPAddress4::GetPort() const {
    return ntohs(FAddress.sin_port);
}

void TztIPAddress4::Clear() {
    FAddress = sockaddr_in{};
}

bool TztIPAddress4::Parse(const std::string& AText) {
    Clear();
    if (HasNul(AText)) {
        return false;
    }
    const in_addr_t address = ::inet_addr(AText.c_str());
    if (address == INADDR_NONE) {
        return false;
    }
    FAddress.sin_family = AF_INET;
    FAddress.sin_addr.s_addr = address;
    return true;
}

void TztIPAddress4::InitFamily(int AFamily) {
    if (AFamily != AF_INET) {
        RaiseSocketError(ztInvalidAddressFamily);
    }
    Clear();
    FAddress.sin_family = AF_INET;
}

void TztIPAddress4::InitAny(int AFamily) {
    InitFamily(AFamily);
    FAddress.sin_addr.s_addr = htonl(INADDR_ANY);
}

void TztIPAddress4::SetPort(int APort) {
    TztIPAddress::SetPort(APort);
    FAddress.sin_port = htons(static_cast<std::uint16_t>(APort));
}

std::string TztIPAddress4::GetIPText() const {
    return IPv4Text(FAddress.sin_addr);
}

TztIPAddress6::~TztIPAddress6() {
    TztIPAddress6::Clear();
}

bool TztIPAddress6::IsIPv6() const {
    return GetFamily() == AF_INET6;
}

sockaddr* TztIPAddress6::GetSockAddr() {
    return FList ? FList->ai_addr : nullptr;
}

int TztIPAddress6::GetFamily() const {
    return FList ? FList->ai_family : 0;
}

int TztIPAddress6::GetAddrLen() const {
    return FList ? static_cast<int>(FList->ai_addrlen) : 0;
}

int TztIPAddress6::GetPort() const {
    // sin_port and sin6_port share the same place, right after the family.
    switch (GetFamily()) {
        case AF_INET:
            return ntohs(reinterpret_cast<const sockaddr_in*>(FList->ai_addr)->sin_port);
        case AF_INET6:
            return ntohs(reinterpret_cast<const sockaddr_in6*>(FList->ai_addr)->sin6_port);
        default:
            return 0;
    }
}

// The list goes back through the freeaddrinfo of the table, which does nothing once the
// function is not available.
void TztIPAddress6::Clear() {
    FList.reset();
}

bool TztIPAddress6::Parse(const std::string& AText) {
    Clear();
    if (!IPv6Available() || HasNul(AText)) {
        return false;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    const int result = ztGetAddrInfo(AText.c_str(), nullptr, &hints, &list);
    FList.reset(list);
    return result == 0 && FList;
}

void TztIPAddress6::InitFamily(int AFamily) {
    if (AFamily != AF_INET && AFamily != AF_INET6) {
        RaiseSocketError(ztInvalidAddressFamily);
    }
    if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0")) {
        RaiseSocketError(ztInvalidHostAddress);
    }
}

void TztIPAddress6::InitAny(int AFamily) {
    InitFamily(AFamily);
    if (GetFamily() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(FList->ai_addr)->sin_addr.s_addr = htonl(INADDR_ANY);
    }
}

void TztIPAddress6::SetPort(int APort) {
    TztIPAddress::SetPort(APort);
    const auto port = htons(static_cast<std::uint16_t>(APort));
    switch (GetFamily()) {
        case AF_INET:
            reinterpret_cast<sockaddr_in*>(FList->ai_addr)->sin_port = port;
            break;
        case AF_INET6:
            reinterpret_cast<sockaddr_in6*>(FList->ai_addr)->sin6_port = port;
            break;
        default:
            RaiseSocketError(ztInvalidHostAddress);
    }
}

std::string TztIPAddress6::GetIPText() const {
    return FList ? EntryText(*FList) : "";
}

std::string TztHostResolver::Resolve(const std::string& AHost, bool AUseIpV6) {
    if (IPv6Available()) {
        TztHostResolver6 resolver(AUseIpV6);
        return resolver.ResolveIP(AHost);
    }
    TztHostResolver4 resolver;
    return resolver.ResolveIP(AHost);
}

TztHostResolver4::TztHostResolver4() = default;

TztHostResolver4::~TztHostResolver4() = default;

std::string TztHostResolver4::ResolveIP(const std::string& AHost) {
    if (TztIPAddress::IsIPAddress(AHost)) {
        return AHost;
    }
    const winsock::TztHostEntry entry = LookUp(AHost);
    return entry.Addresses.empty() ? std::string() : DottedText(entry.Addresses.front());
}

void TztHostResolver4::ResolveAll(const std::string& AHost, TztStringList& AList) {
    AList.Clear();
    const winsock::TztHostEntry entry = LookUp(AHost);
    if (entry.AddressType == AF_INET && entry.AddressLength == 4) {
        for (const auto& address : entry.Addresses) {
            AList.Add(DottedText(address));
        }
    }
}

// The wait pumps the thread's messages, and its time-out starts again with every pass, so
// the lookup is given up only after 5 seconds without messages (or one pass of dispatching
// that long). A given-up request is cancelled before its result buffer goes away.
winsock::TztHostEntry TztHostResolver4::LookUp(const std::string& AHost) {
    CheckHostText(AHost);
    winsock::TztHostEntry result;  // written by the helper thread until answered or cancelled
    struct TEventClose {
        std::unique_ptr<TztEvent>& Event;
        ~TEventClose() { Event.reset(); }
    } eventClose{FDoneEvent};
    FDoneEvent = std::make_unique<TztEvent>(TztEvent::rkAuto);
    const TLookupWindow window([this](const TztMessage& AMessage) {
        HandleMessage(AMessage.Message, AMessage.WParam, AMessage.LParam);
    });
    FLookupError = 0;
    FRequestHandle =
        winsock::WSAAsyncGetHostByName(window.Handle(), HostLookupMessage, AHost, result);
    if (FRequestHandle == 0) {
        RaiseSocketError(winsock::WSAGetLastError());
    }
    {
        const TztScopeExit forget([this] { FRequestHandle = 0; });
        const TztScopeFailure cancel([this] { winsock::WSACancelAsyncRequest(FRequestHandle); });
        while (!WaitForEvents(FDoneEvent.get(), nullptr, winapi::GetTickCount(), false,
                              HostLookupTimeOut)) {
        }
    }
    if (FLookupError != 0) {
        RaiseSocketError(FLookupError);
    }
    return result;
}

// Only the answer to the request under way counts: a reply that carries another request's
// handle is stale and left alone.
void TztHostResolver4::HandleMessage(std::uint32_t AMessage, std::uintptr_t AWParam,
                                     std::intptr_t ALParam) {
    if (AMessage != HostLookupMessage || FRequestHandle == 0 || AWParam != FRequestHandle) {
        return;
    }
    FLookupError = static_cast<int>((static_cast<std::uint32_t>(ALParam) >> 16) & 0xFFFF);
    FDoneEvent->Set();
}

std::string TztHostResolver6::ResolveIP(const std::string& AHost) {
    if (TztIPAddress::IsIPAddress(AHost)) {
        return AHost;
    }
    const TztAddrInfoList list = LookUpAddresses(AHost);
    const int preferred = FPreferIPv6 ? AF_INET6 : AF_INET;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == preferred) {
            return EntryText(*entry);
        }
    }
    return list ? EntryText(*list) : std::string();
}

void TztHostResolver6::ResolveAll(const std::string& AHost, TztStringList& AList) {
    AList.Clear();
    const TztAddrInfoList list = LookUpAddresses(AHost);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 || entry->ai_family == AF_INET) {
            AList.Add(EntryText(*entry));
        }
    }
}

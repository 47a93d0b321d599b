// ztIpAddress: socket addresses built from numeric text and written back as text (IPv4-only,
// or IPv6-capable through getaddrinfo), and the resolvers that turn host names into such
// text. Sits between the callers, which pass hosts around as text, and the socket calls.
#pragma once

#include <ratewell/net/ztWinSock2.h>

#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

class TztEvent;
class TztStringList;

/// One socket address (family, address, port) in the form the socket functions take.
class TztIPAddress {
public:
    TztIPAddress() = default;
    virtual ~TztIPAddress() = default;
    TztIPAddress(const TztIPAddress&) = delete;
    TztIPAddress& operator=(const TztIPAddress&) = delete;

    /// True when the address is of family AF_INET6.
    virtual bool IsIPv6() const = 0;
    /// The socket address for connect, bind, accept, getsockname, recvfrom and sendto; none
    /// when an IPv6-capable address is empty. Stays the object's.
    virtual sockaddr* GetSockAddr() = 0;
    /// AF_INET, AF_INET6, or 0 when empty.
    virtual int GetFamily() const = 0;
    virtual int GetAddrLen() const = 0;
    /// The port in host byte order.
    virtual int GetPort() const = 0;
    virtual void Clear() = 0;
    /// Loads a numeric address from AText; false (and empty) when AText is not one.
    virtual bool Parse(const std::string& AText) = 0;
    /// An empty address of AFamily; throws EztSocketError -7 for a family the class lacks.
    virtual void InitFamily(int AFamily) = 0;
    /// The wildcard address of AFamily; throws as InitFamily.
    virtual void InitAny(int AFamily) = 0;
    /// Stores the port; throws EztSocketError -3 "Invalid port number" outside 0..65535.
    virtual void SetPort(int APort);
    virtual std::string GetIPText() const = 0;

    /// True for numeric IPv4 text and, when IPv6 is available, numeric IPv6 text.
    static bool IsIPAddress(const std::string& AText);
    /// An address of numeric text; throws EztSocketError -2 "Invalid host address" otherwise.
    static std::unique_ptr<TztIPAddress> CreateFromText(const std::string& AText);
    /// An empty address of AFamily, IPv6-capable when IPv6 is available.
    static std::unique_ptr<TztIPAddress> CreateForFamily(int AFamily);
    /// The wildcard address of AFamily, IPv6-capable when IPv6 is available.
    static std::unique_ptr<TztIPAddress> CreateAny(int AFamily);
    /// The address of AText (taken as it is, not trimmed), or the wildcard of AFamily when
    /// AText is empty.
    static std::unique_ptr<TztIPAddress> CreateBindAddress(const std::string& AText, int AFamily);
    /// As above with AF_INET6 when AUseIpV6, else AF_INET.
    static std::unique_ptr<TztIPAddress> CreateBindAddress(const std::string& AText, bool AUseIpV6);
    /// True for text in 10.x, 192.168.x or 172.16.x to 172.31.x; only the text is examined.
    static bool IsPrivateIP(const std::string& AText);
};

/// An IPv4 address held in one sockaddr_in; text through inet_addr and inet_ntoa.
class TztIPAddress4 : public TztIPAddress {
public:
    TztIPAddress4() = default;

    bool IsIPv6() const override { return false; }
    sockaddr* GetSockAddr() override;
    int GetFamily() const override { return FAddress.sin_family; }
    int GetAddrLen() const override { return static_cast<int>(sizeof FAddress); }
    int GetPort() const override;
    void Clear() override;
    /// Accepts what inet_addr accepts (127.1 too), except 255.255.255.255.
    bool Parse(const std::string& AText) override;
    void InitFamily(int AFamily) override;
    void InitAny(int AFamily) override;
    void SetPort(int APort) override;
    std::string GetIPText() const override;

private:
    sockaddr_in FAddress{};
};

/// An IPv4 or IPv6 address held in the first entry of a getaddrinfo list that it owns.
class TztIPAddress6 : public TztIPAddress {
public:
    TztIPAddress6() = default;
    ~TztIPAddress6() override;

    bool IsIPv6() const override;
    sockaddr* GetSockAddr() override;
    int GetFamily() const override;
    int GetAddrLen() const override;
    int GetPort() const override;
    void Clear() override;
    /// Accepts numeric IPv4 and IPv6 text; false whenever getaddrinfo is not available.
    bool Parse(const std::string& AText) override;
    void InitFamily(int AFamily) override;
    void InitAny(int AFamily) override;
    /// Throws EztSocketError -2 "Invalid host address" when the address is neither IPv4 nor
    /// IPv6.
    void SetPort(int APort) override;
    /// IPv4 in dotted decimal; IPv6 as eight upper-case hexadecimal groups, the first run of
    /// two or more zero groups written as "::", never in dotted form.
    std::string GetIPText() const override;

private:
    TztAddrInfoList FList;  // none when empty
};

/// Turns a host name into numeric address text.
class TztHostResolver {
public:
    TztHostResolver() = default;
    virtual ~TztHostResolver() = default;
    TztHostResolver(const TztHostResolver&) = delete;
    TztHostResolver& operator=(const TztHostResolver&) = delete;

    /// AHost itself when it is numeric text, else the first address found for it. Throws
    /// EztSocketError when the lookup fails.
    virtual std::string ResolveIP(const std::string& AHost) = 0;
    /// Clears AList (which stays the caller's), then appends every address found for AHost.
    virtual void ResolveAll(const std::string& AHost, TztStringList& AList) = 0;

    /// ResolveIP of a TztHostResolver6 preferring IPv6 when AUseIpV6, when IPv6 is available;
    /// else of a TztHostResolver4.
    static std::string Resolve(const std::string& AHost, bool AUseIpV6);
};

/// IPv4 lookup on the platform's helper thread, answered to a hidden window; the wait pumps
/// the thread's messages, so the GUI keeps running.
class TztHostResolver4 : public TztHostResolver {
public:
    TztHostResolver4();
    ~TztHostResolver4() override;

    /// Waits (pumping messages) up to 5000 ms after the last message for the answer; throws
    /// EztSocketError -1 when it does not come (the request is cancelled), or the lookup's
    /// WinSock code with the system's text.
    std::string ResolveIP(const std::string& AHost) override;
    /// Looks AHost up, numeric text too, and waits as ResolveIP.
    void ResolveAll(const std::string& AHost, TztStringList& AList) override;

private:
    winsock::TztHostEntry LookUp(const std::string& AHost);
    void HandleMessage(std::uint32_t AMessage, std::uintptr_t AWParam, std::intptr_t ALParam);

    int FLookupError = 0;
    std::uintptr_t FRequestHandle = 0;     // 0 when idle
    std::unique_ptr<TztEvent> FDoneEvent;  // only during a lookup
};

/// Lookup through getaddrinfo. Blocks without dispatching messages and without a time-out of
/// its own.
class TztHostResolver6 : public TztHostResolver {
public:
    explicit TztHostResolver6(bool AUseIpV6) : FPreferIPv6(AUseIpV6) {}

    bool PreferIPv6() const { return FPreferIPv6; }

    /// The first IPv6 address with PreferIPv6, else the first IPv4 address; the first address
    /// of any family when none of the preferred one is found. Throws EztSocketError with
    /// getaddrinfo's WinSock code.
    std::string ResolveIP(const std::string& AHost) override;
    /// Every IPv4 and IPv6 address, in the order getaddrinfo gives them.
    void ResolveAll(const std::string& AHost, TztStringList& AList) override;

private:
    bool FPreferIPv6;
};

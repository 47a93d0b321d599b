// ztFirewallUtils: the SOCKS firewall settings every TCP client owns: which SOCKS version to
// speak, the firewall's address, the credentials and whether the firewall resolves the target.
#pragma once

#include <ratewell/rtl/ztObject.h>
#include <ratewell/rtl/ztPersistent.h>

#include <cstdint>
#include <string>

/// The SOCKS version a firewall speaks: 4, 5, or 4a (4 with the host name sent to the proxy).
enum TztFirewallType : std::uint8_t {
    ftSocks4,
    ftSocks5,
    ftSocks4a
};

/// A persisted group of settings; an empty Server means no firewall.
class TztFirewallSettings : public TztPersistent {
public:
    TztFirewallSettings() = default;

    /// SOCKS 4, 4a or 5 (the default is SOCKS 4).
    TztFirewallType FirewallType() const { return FFirewallType; }
    void SetFirewallType(TztFirewallType AValue);
    /// SOCKS 4 user id; SOCKS 5 user name (a non-empty name makes SOCKS 5 offer user/password
    /// authentication).
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue);
    /// SOCKS 5 password.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue);
    /// Host of the SOCKS firewall; empty: no firewall is used.
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    /// Port of the SOCKS firewall.
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t AValue);
    /// True: the target's host text goes to the firewall as it is; false: the client resolves
    /// it and sends the numeric address.
    bool NeedResolveIP() const { return FNeedResolveIP; }
    void SetNeedResolveIP(bool AValue);

    /// Copies all six values from another TztFirewallSettings (one OnChanged when any of them
    /// differed); any other kind of source raises EztAssignError.
    void Assign(const TztPersistent& ASource) override;
    /// All six values equal AOther's.
    bool SameValues(const TztFirewallSettings& AOther) const;

    /// Raised when a value changes; the owning client forwards it as its own OnChanged.
    const TztNotifyEvent& OnChanged() const { return FOnChanged; }
    void SetOnChanged(TztNotifyEvent AValue) { FOnChanged = std::move(AValue); }

protected:
    /// Raises OnChanged when it is assigned.
    virtual void DoChanged();

private:
    template <typename T>
    void Store(T& AField, const T& AValue);

    TztFirewallType FFirewallType = ftSocks4;
    std::string FUserName;
    std::string FPassword;
    std::string FServer;
    std::int32_t FPort = 1080;
    bool FNeedResolveIP = true;
    TztNotifyEvent FOnChanged;
};

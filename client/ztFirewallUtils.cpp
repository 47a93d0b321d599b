/*
 * Holds six firewall values and reports real changes through one callback. The setters go through
 * Store, which stays silent when the new value equals the old one, while Assign compares the whole
 * group first and then reports the copy once.
 */
#include <ratewell/client/ztFirewallUtils.h>

template <typename T>
void TztFirewallSettings::Store(T& AField, const T& AValue) {
    if (AField != AValue) {
        AField = AValue;
        DoChanged();
    }
}

void TztFirewallSettings::SetFirewallType(TztFirewallType AValue) {
    Store(FFirewallType, AValue);
}

void TztFirewallSettings::SetUserName(const std::string& AValue) {
    Store(FUserName, AValue);
}

void TztFirewallSettings::SetPassword(const std::string& AValue) {
    Store(FPassword, AValue);
}

void TztFirewallSettings::SetServer(const std::string& AValue) {
    Store(FServer, AValue);
}

void TztFirewallSettings::SetPort(std::int32_t AValue) {
    Store(FPort, AValue);
}

void TztFirewallSettings::SetNeedResolveIP(bool AValue) {
    Store(FNeedResolveIP, AValue);
}

void TztFirewallSettings::Assign(const TztPersistent& ASource) {
    const auto* source = dynamic_cast<const TztFirewallSettings*>(&ASource);
    // A source of another kind is left to the base class, which refuses it by raising an error, so
    // no field here is touched.
    if (source == nullptr) {
        TztPersistent::Assign(ASource);
        return;
    }
    if (source == this || SameValues(*source)) {
        return;
    }
    // The fields are written directly, not through the setters: a handler then never sees a
    // half-copied group, such as a new server with the old port, and three differing values raise
    // one event, not three.
    FFirewallType = source->FFirewallType;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
    FServer = source->FServer;
    FPort = source->FPort;
    FNeedResolveIP = source->FNeedResolveIP;
    DoChanged();
}

bool TztFirewallSettings::SameValues(const TztFirewallSettings& AOther) const {
    return FFirewallType == AOther.FFirewallType && FUserName == AOther.FUserName &&
           FPassword == AOther.FPassword && FServer == AOther.FServer && FPort == AOther.FPort &&
           FNeedResolveIP == AOther.FNeedResolveIP;
}

void TztFirewallSettings::DoChanged() {
    if (FOnChanged) {
        FOnChanged(this);
    }
}

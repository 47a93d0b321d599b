/*
 * Checks the value semantics of the firewall settings: their defaults, when a setter notifies, and
 * how one object is copied into another. The cases rest on the defaults, because each one starts
 * from a fresh object. OnChanged must fire once for a real change, and a whole Assign counts as a
 * single change. Assigning from a different persistent type must throw.
 */
#include <ratewell/client/ztFirewallUtils.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Shares the TztPersistent base, so it compiles as an argument of Assign, yet it is not a
// TztFirewallSettings.
class TOtherSettings : public TztPersistent {};

}  // namespace

TEST(ztFirewallUtils, DefaultsAreSocks4OnPort1080WithTheFirewallResolving) {
    const TztFirewallSettings settings;
    EXPECT_EQ(settings.FirewallType(), ftSocks4);
    EXPECT_EQ(settings.UserName(), "");
    EXPECT_EQ(settings.Password(), "");
    EXPECT_EQ(settings.Server(), "");
    EXPECT_EQ(settings.Port(), 1080);
    EXPECT_TRUE(settings.NeedResolveIP());
}

TEST(ztFirewallUtils, SettersRaiseOnChangedOnlyWhenTheValueChanges) {
    // Each SetCurrent writes the default again, so a changed default needs a changed row here. For
    // Port, 1080 over 1080 must leave the counter at 0, and 1081 must raise it to 1.
    const struct Row {
        const char* Name;
        std::function<void(TztFirewallSettings&)> SetCurrent;
        std::function<void(TztFirewallSettings&)> SetNew;
        std::function<bool(const TztFirewallSettings&)> HasNew;
    } rows[] = {
        {"FirewallType", [](auto& s) { s.SetFirewallType(ftSocks4); },
         [](auto& s) { s.SetFirewallType(ftSocks5); },
         [](const auto& s) {
             return s.FirewallType() == ftSocks5;
         }},
        {"UserName", [](auto& s) { s.SetUserName(""); }, [](auto& s) { s.SetUserName("bob"); },
         [](const auto& s) {
             return s.UserName() == "bob";
         }},
        {"Password", [](auto& s) { s.SetPassword(""); }, [](auto& s) { s.SetPassword("pw"); },
         [](const auto& s) {
             return s.Password() == "pw";
         }},
        {"Server", [](auto& s) { s.SetServer(""); }, [](auto& s) { s.SetServer("fw"); },
         [](const auto& s) {
             return s.Server() == "fw";
         }},
        {"Port", [](auto& s) { s.SetPort(1080); }, [](auto& s) { s.SetPort(1081); },
         [](const auto& s) {
             return s.Port() == 1081;
         }},
        {"NeedResolveIP", [](auto& s) { s.SetNeedResolveIP(true); },
         [](auto& s) { s.SetNeedResolveIP(false); },
         [](const auto& s) {
             return !s.NeedResolveIP();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztFirewallSettings settings;
        int changes = 0;
        settings.SetOnChanged([&](TztObject* ASender) {
            EXPECT_EQ(ASender, &settings);
            ++changes;
        });
        row.SetCurrent(settings);
        EXPECT_EQ(changes, 0);
        row.SetNew(settings);
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(row.HasNew(settings));
        // Repeating the new value shows that the setter compares with the stored value, not with
        // the default: the count stays at 1.
        row.SetNew(settings);
        EXPECT_EQ(changes, 1);
    }
}

TEST(ztFirewallUtils, AssignCopiesAllSixValuesWithOneChange) {
    TztFirewallSettings source;
    // All six values differ from the defaults, for example 1090 against 1080, so a value that
    // Assign left out would show up.
    source.SetFirewallType(ftSocks4a);
    source.SetUserName("bob");
    source.SetPassword("pw");
    source.SetServer("fw.example.test");
    source.SetPort(1090);
    source.SetNeedResolveIP(false);

    TztFirewallSettings target;
    int changes = 0;
    target.SetOnChanged([&](TztObject*) { ++changes; });
    target.Assign(source);
    EXPECT_TRUE(target.SameValues(source));
    EXPECT_EQ(target.FirewallType(), ftSocks4a);
    EXPECT_EQ(target.UserName(), "bob");
    EXPECT_EQ(target.Password(), "pw");
    EXPECT_EQ(target.Server(), "fw.example.test");
    EXPECT_EQ(target.Port(), 1090);
    EXPECT_FALSE(target.NeedResolveIP());
    EXPECT_EQ(changes, 1);
    // Both objects now hold equal values, so this second Assign must stay silent.
    target.Assign(source);
    EXPECT_EQ(changes, 1);
}

TEST(ztFirewallUtils, AssignFromAnotherKindIsRefused) {
    TztFirewallSettings settings;
    const TOtherSettings other;
    EXPECT_THROW(settings.Assign(other), EztAssignError);
}

/*
 * Checks how components track one another: an owner hears of its children coming and going, a
 * component that asked for free notification hears of another's end, and both sides drop their
 * pointers. The recording subclass stores what the protected notification hook is told, so the
 * tests can compare names, operations and order. Two shorter tests cover the loading state and the
 * error raised by an assignment between kinds that do not know each other.
 */
#include <ratewell/rtl/ztComponent.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Records what it is told and forgets its reference when the referred component goes, as a
// client does with its proxy.
class TRecorder : public TztComponent {
public:
    using TztComponent::TztComponent;

    // Not owned; Notification sets it back to null when this very component is removed.
    TztComponent* Reference = nullptr;
    std::vector<std::pair<std::string, TztOperation>> Told;  // names, told in order
    bool LoadedCalled = false;

protected:
    // The name is copied at the moment of the call, so later renaming does not change what was
    // recorded.
    void Notification(TztComponent* AComponent, TztOperation AOperation) override {
        Told.emplace_back(AComponent->Name(), AOperation);
        if (AOperation == opRemove && AComponent == Reference) {
            Reference = nullptr;
        }
    }
    void Loaded() override { LoadedCalled = true; }
};

}  // namespace

TEST(ztComponent, OwnerIsToldOfInsertionAndRemoval) {
    TRecorder owner;
    auto child = std::make_unique<TRecorder>(&owner);
    child->SetName("ztFTP");
    EXPECT_EQ(child->Owner(), &owner);
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owner.FindComponent("ZTftp"), child.get());
    // The child goes before its owner here. The removal entry below still carries "ztFTP", so the
    // name must be readable while the owner is being told.
    child.reset();
    EXPECT_EQ(owner.ComponentCount(), 0);
    ASSERT_EQ(owner.Told.size(), 2u);
    EXPECT_EQ(owner.Told[0], std::make_pair(std::string(), opInsert)) << "named after insertion";
    EXPECT_EQ(owner.Told[1], std::make_pair(std::string("ztFTP"), opRemove));
}

TEST(ztComponent, FreeNotificationClearsAReferenceInBothDirections) {
    TRecorder client;
    {
        TRecorder proxy;
        client.Reference = &proxy;
        proxy.FreeNotification(&client);
    }
    EXPECT_EQ(client.Reference, nullptr);

    auto other = std::make_unique<TRecorder>();
    {
        TRecorder first;
        // Only one direction is registered by hand, yet the end of other must clear the pointer in
        // first as well.
        first.FreeNotification(other.get());
        other->Reference = &first;
        first.Reference = other.get();
        other.reset();  // first hears of it and must not call back into a dead component later
        EXPECT_EQ(first.Reference, nullptr);
    }
}

TEST(ztComponent, RemovedFreeNotificationIsNotCalled) {
    TRecorder client;
    {
        TRecorder proxy;
        client.Reference = &proxy;
        proxy.FreeNotification(&client);
        proxy.RemoveFreeNotification(&client);
    }
    // An empty record also shows that neither registering nor withdrawing is itself reported to
    // the client.
    EXPECT_TRUE(client.Told.empty());
}

TEST(ztComponent, OwnerDestroyedFirstLeavesChildWithoutOwner) {
    auto owner = std::make_unique<TRecorder>();
    TRecorder child(owner.get());
    // The child lives on the stack and outlives its owner, so it has to lose its owner pointer
    // here; its own destructor would otherwise work with a dead object.
    owner.reset();
    EXPECT_EQ(child.Owner(), nullptr);
}

TEST(ztComponent, EndLoadingRunsLoaded) {
    TRecorder component;
    component.BeginLoading();
    EXPECT_TRUE(component.Loading());
    component.EndLoading();
    EXPECT_FALSE(component.Loading());
    EXPECT_TRUE(component.LoadedCalled);
}

TEST(ztPersistent, AssignFromAnUnknownKindRaisesTheAssignError) {
    TRecorder a;
    TRecorder b;
    try {
        a.Assign(b);
        FAIL();
    } catch (const EztAssignError& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot assign a (anonymous namespace)::TRecorder to a "
                  "(anonymous namespace)::TRecorder.");
    }
}

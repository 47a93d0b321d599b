// ztComponent: the base of the pack's components: a name, an owner that is told when its
// components come and go, free notification between components that refer to each other, and
// a loading state while stored property values are being applied.
#pragma once

#include <ratewell/rtl/ztPersistent.h>

#include <cstdint>
#include <string>
#include <vector>

enum TztOperation : std::uint8_t {
    opInsert,
    opRemove
};

class TztComponent : public TztPersistent {
public:
    /// Registers with AOwner, which does not take ownership: whoever creates a component holds
    /// it (a std::unique_ptr member, usually in the owner). The owner is told of the insertion
    /// now and of the removal when this component is destroyed.
    explicit TztComponent(TztComponent* AOwner = nullptr);
    ~TztComponent() override;

    TztComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(std::string AValue) { FName = std::move(AValue); }

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TztComponent* Components(int AIndex) const { return FComponents.at(AIndex); }
    /// The owned component of that name, compared case-insensitively, or nullptr.
    TztComponent* FindComponent(const std::string& AName) const;

    /// Asks that AComponent's Notification hears of this component's destruction, and this
    /// one of AComponent's: components that refer to each other drop the reference in time.
    void FreeNotification(TztComponent* AComponent);
    void RemoveFreeNotification(TztComponent* AComponent);

    bool Loading() const { return FLoading; }
    bool Destroying() const { return FDestroying; }
    /// Brackets the application of stored property values; EndLoading calls Loaded.
    void BeginLoading() { FLoading = true; }
    void EndLoading();

protected:
    /// Told when AComponent is inserted into or removed from this owner, and when a component
    /// registered by FreeNotification goes.
    virtual void Notification(TztComponent* AComponent, TztOperation AOperation);
    /// Runs once stored property values have been applied.
    virtual void Loaded() {}

private:
    void InsertComponent(TztComponent* AComponent);
    void RemoveComponent(TztComponent* AComponent);
    void ForgetFreeNotification(TztComponent* AComponent);

    TztComponent* FOwner = nullptr;
    std::string FName;
    std::vector<TztComponent*> FComponents;
    std::vector<TztComponent*> FFreeNotifies;
    bool FLoading = false;
    bool FDestroying = false;
};

/*
 * Keeps two sets of plain pointers between components, owner to owned and free-notification
 * partners, and unhooks both when a component is destroyed. Nothing here deletes a component; the
 * links only carry Notification calls and lookups.
 */
#include <ratewell/rtl/ztComponent.h>

#include <ratewell/rtl/ztText.h>

#include <algorithm>

TztComponent::TztComponent(TztComponent* AOwner) {
    if (AOwner != nullptr) {
        AOwner->InsertComponent(this);
    }
}

TztComponent::~TztComponent() {
    FDestroying = true;
    // Tell everyone who refers to this component before it goes, then drop the links both ways.
    const std::vector<TztComponent*> notifies = std::move(FFreeNotifies);
    // The list was moved out first, so a Notification that calls RemoveFreeNotification on this
    // component cannot disturb the loop.
    for (TztComponent* other : notifies) {
        other->ForgetFreeNotification(this);
        other->Notification(this, opRemove);
    }
    // Owned components outlive this one without a dangling owner, and their destructors then skip
    // RemoveComponent.
    for (TztComponent* owned : FComponents) {
        owned->FOwner = nullptr;
    }
    if (FOwner != nullptr) {
        FOwner->RemoveComponent(this);
    }
}

TztComponent* TztComponent::FindComponent(const std::string& AName) const {
    const auto found = std::find_if(FComponents.begin(), FComponents.end(),
                                    [&](TztComponent* c) { return SameText(c->Name(), AName); });
    return found == FComponents.end() ? nullptr : *found;
}

void TztComponent::FreeNotification(TztComponent* AComponent) {
    if (AComponent == nullptr || AComponent == this) {
        return;
    }
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
        // Added before the call back, which ends the mutual recursion: the partner's return call
        // finds the entry and stops.
        FFreeNotifies.push_back(AComponent);
        AComponent->FreeNotification(this);
    }
}

void TztComponent::RemoveFreeNotification(TztComponent* AComponent) {
    ForgetFreeNotification(AComponent);
    if (AComponent != nullptr) {
        AComponent->ForgetFreeNotification(this);
    }
}

void TztComponent::EndLoading() {
    FLoading = false;
    Loaded();
}

void TztComponent::Notification(TztComponent*, TztOperation) {}

void TztComponent::InsertComponent(TztComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    // Called from the new component's base constructor, so its derived part and its name are not
    // set yet.
    Notification(AComponent, opInsert);
}

void TztComponent::RemoveComponent(TztComponent* AComponent) {
    std::erase(FComponents, AComponent);
    AComponent->FOwner = nullptr;
    // An owner already in this destructor has lost its derived part, so it is not told.
    if (!FDestroying) {
        Notification(AComponent, opRemove);
    }
}

void TztComponent::ForgetFreeNotification(TztComponent* AComponent) {
    std::erase(FFreeNotifies, AComponent);
}

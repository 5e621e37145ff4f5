// Ownership of components: an owner frees what it owns, last inserted first.
#include "platform/legacy/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    while (!components_.empty()) {
        TComponent* last = components_.back();
        components_.pop_back();
        // Cleared so the child's destructor does not search this owner's list, from which it was
        // already popped.
        last->owner_ = nullptr;
        delete last;
    }
    // Freed alone, a component leaves its owner's list, so the owner never deletes it again.
    if (owner_ != nullptr) owner_->RemoveComponent(this);
}

void TComponent::RemoveComponent(TComponent* component) {
    components_.erase(std::remove(components_.begin(), components_.end(), component),
                      components_.end());
}

/*
 * Hands out component ids from one process-wide counter and keeps both ends of a parent-child link
 * in step. AddArchitectureComponent makes the link, and for a link made this way the destructor of
 * either end clears the other's pointer. The constructor's parent argument is stored without
 * entering the new component in that parent's children.
 */
#include "arch/BaseArchitectureComponent.h"

#include <cstring>

namespace kestro::arch {

namespace {

// Made on first use; function-local statics are initialised once even when threads race.
concurrent::Mutex& IdMutex() {
    static concurrent::Mutex mutex;
    return mutex;
}

uint32_t next_component_id = 0;

} // namespace

uint32_t BaseArchitectureComponent::GetNextArchitectureComponentId() {
    concurrent::ScopedLock lock(IdMutex());
    return next_component_id++;
}

BaseArchitectureComponent::BaseArchitectureComponent(BaseArchitectureComponent* parent, const char* name,
                                                     ComponentType type, ComponentHierarchyLevel level)
    : id(GetNextArchitectureComponentId()), parent(parent), type(type), level(level), configured(false),
      used(false) {
    if (name == nullptr)
        name = "";
    // Copies at most kNameSize - 1 characters, which leaves room for the terminator; a longer name
    // is cut.
    size_t length = strnlen(name, kNameSize - 1);
    memcpy(this->name, name, length);
    this->name[length] = '\0';
}

BaseArchitectureComponent::~BaseArchitectureComponent() {
    {
        concurrent::ScopedLock lock(children_mutex);
        for (BaseArchitectureComponent* child : children) {
            if (child->parent == this)
                child->parent = nullptr;
        }
        children.clear();
    }
    if (parent != nullptr) {
        concurrent::ScopedLock lock(parent->children_mutex);
        parent->children.erase(this);
    }
}

bool BaseArchitectureComponent::AddArchitectureComponent(BaseArchitectureComponent* child) {
    if (child == nullptr || child == this)
        return false;
    // A component keeps its first parent: adding it to a second one fails, while adding it again
    // to the same parent succeeds.
    if (child->parent != nullptr && child->parent != this)
        return false;
    concurrent::ScopedLock lock(children_mutex);
    child->parent = this;
    children.insert(child);
    return true;
}

} // namespace kestro::arch

#ifndef KESTRO_ARCH_BASEARCHITECTURECOMPONENT_H
#define KESTRO_ARCH_BASEARCHITECTURECOMPONENT_H

#include <cstdint>
#include <set>

#include "util/Thread.h"

namespace kestro::arch {

enum ComponentType : uint32_t {
    kComponentSystem = 0,
    kComponentModule = 1,
    kComponentCore = 2,
    kComponentConnect = 3,
    kComponentCache = 4,
    kComponentCcm = 5,
    kComponentBpu = 6,
    kComponentMmu = 7,
};

// How deep in the tree a component sits: systems and modules, then cores and interconnects,
// then the units attached to cores.
enum ComponentHierarchyLevel : uint32_t {
    kHierarchyTop = 0,
    kHierarchyCore = 1,
    kHierarchyUnit = 2,
};

// Base of every architecture component record.
//
// Ownership: a component is owned by exactly one holder, normally the Configuration that
// registered it. `children` only borrows: a component's destructor never deletes its children;
// it detaches them (their `parent` becomes none) and takes itself out of its parent's set, so
// that destroying components in any order leaves no dangling pointer and frees nothing twice.
class BaseArchitectureComponent {
public:
    static constexpr int kNameSize = 512;

    BaseArchitectureComponent(BaseArchitectureComponent* parent, const char* name, ComponentType type,
                              ComponentHierarchyLevel level);
    virtual ~BaseArchitectureComponent();
    BaseArchitectureComponent(const BaseArchitectureComponent&) = delete;
    BaseArchitectureComponent& operator=(const BaseArchitectureComponent&) = delete;

    // Process-wide: returns the counter and increments it, under its own mutex.
    static uint32_t GetNextArchitectureComponentId();

    bool IsConfigured() const { return configured; }
    void MarkAsConfigured() { configured = true; }
    bool IsUsed() const { return used; }
    void MarkAsUsed() { used = true; }

    // Enters `child` in `children` (a child already present is ignored). A component has one
    // parent: a child without one gets this component; a child of another component, null or
    // this component itself is refused with false.
    bool AddArchitectureComponent(BaseArchitectureComponent* child);

    uint32_t id;
    BaseArchitectureComponent* parent;
    ComponentType type;
    ComponentHierarchyLevel level;
    // At most kNameSize - 1 characters; longer names are cut.
    char name[kNameSize];
    bool configured;
    bool used;
    concurrent::Mutex children_mutex;
    std::set<BaseArchitectureComponent*> children;
};

} // namespace kestro::arch

#endif

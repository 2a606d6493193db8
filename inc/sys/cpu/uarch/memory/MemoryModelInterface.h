#ifndef KESTRO_SYS_CPU_UARCH_MEMORY_MEMORYMODELINTERFACE_H
#define KESTRO_SYS_CPU_UARCH_MEMORY_MEMORYMODELINTERFACE_H

#include <cstdint>
#include <cstdio>

#include "sys/cpu/uarch/MemoryModelTransaction.h"
#include "util/Factory.h"

namespace kestro::arch {
class CoreArch;
class ModuleArch;
class SystemArch;
} // namespace kestro::arch

namespace kestro::uarch::mem {

// Where a model sits in the hierarchy; the numbers of arch::ComponentHierarchyLevel.
enum HierarchyLevel : uint32_t {
    kSystemLevel = 0,
    kModuleLevel = 1,
    kCoreLevel = 2,
};

// Statistics names, indexed by the level and by the path.
extern const char* const hier_lvl_sym[3];
extern const char* const mem_path_sym[3];

struct MemoryModelConfigurationContext;

// One level of the memory timing hierarchy (a cache, a closely coupled memory or the main
// memory): each access answers the cycles it costs. Models are linked outwards (parent),
// inwards (children) and across one level (siblings).
class MemoryModelInterface {
public:
    enum Kind : uint32_t {
        kCacheL1 = 0,
        kCacheL2 = 1,
        kCacheL3 = 2,
        kCcm0 = 3,
        kCcm1 = 4,
        kMainMemory = 5,
    };
    // The kind of the cache component modelled (arch::CacheArch::CacheKind).
    enum MemoryPath : uint32_t {
        kInstructionPath = 0,
        kDataPath = 1,
        kUnifiedPath = 2,
    };
    using Factory = util::Factory<MemoryModelInterface, Kind>;
    // Every model of this library is registered on the first call.
    static Factory* GetFactory();

    virtual ~MemoryModelInterface() = default;
    virtual Kind GetKind() const = 0;
    virtual bool IsKind(Kind kind) const { return GetKind() == kind; }
    virtual MemoryPath GetMemoryPath() const = 0;
    virtual bool IsMemoryPath(MemoryPath path) const { return GetMemoryPath() == path; }
    virtual uint32_t GetHierarchyLevel() const = 0;
    virtual bool IsHierarchyLevel(uint32_t level) const { return GetHierarchyLevel() == level; }
    virtual void Configure(const MemoryModelConfigurationContext& context) = 0;
    virtual bool RegisterParentMemoryModel(MemoryModelInterface* parent) {
        (void)parent;
        return false;
    }
    virtual bool RegisterChildMemoryModel(MemoryModelInterface* child) {
        (void)child;
        return false;
    }
    virtual bool RegisterSiblingMemoryModel(MemoryModelInterface* sibling) {
        (void)sibling;
        return false;
    }
    virtual uint16_t Read(const MemoryModelTransaction& transaction) = 0;
    virtual uint16_t Write(const MemoryModelTransaction& transaction) = 0;
    // Forgets contents and statistics.
    virtual void Clear() = 0;
    // The model's statistics block; the main memory's goes to the standard output stream, the
    // others to the standard error stream.
    virtual void PrintStatistics(FILE* out) const { (void)out; }
};

// What Configure builds a model from. The module record is null for system-level models, the
// core record for system- and module-level ones.
struct MemoryModelConfigurationContext {
    uint32_t level = kCoreLevel;
    MemoryModelInterface::MemoryPath path = MemoryModelInterface::kUnifiedPath;
    const arch::SystemArch* system = nullptr;
    const arch::ModuleArch* module = nullptr;
    const arch::CoreArch* core = nullptr;
    // Cores run on their own threads: a model shared by several cores serialises its accesses.
    bool threaded = false;
};

} // namespace kestro::uarch::mem

#endif

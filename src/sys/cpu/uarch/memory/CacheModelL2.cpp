// The timing model of a module's cache, shared by the module's cores.
#include "CacheModel.h"
#include "Registration.h"

namespace kestro::uarch::mem {

namespace {

// Policy that CacheModel is instantiated with for a module's cache.
struct ModuleCache {
    static constexpr MemoryModelInterface::Kind kKind = MemoryModelInterface::kCacheL2;
    static constexpr bool kLatencyCache = false;
    static constexpr bool kShared = true;

    // Null without a module; otherwise the search covers that module's caches by path.
    static const arch::CacheArch* Component(const MemoryModelConfigurationContext& context) {
        return context.module != nullptr ? FindCache(context.module->caches, context.path) : nullptr;
    }
    // Depends on the way size alone, so the context goes unused, unlike the core cache's policy,
    // which also looks at the MMU page size.
    template <typename Config>
    static uint32_t TagMask(const Config& config, const MemoryModelConfigurationContext&) {
        return WaySizeTagMask(config.way_log2);
    }
    // Accepting only the system cache keeps the chain of models, and so the lock order, pointing
    // outwards.
    static bool IsNextLevel(MemoryModelInterface::Kind kind) {
        return kind == MemoryModelInterface::kCacheL3;
    }
};

} // namespace

void RegisterCacheModelL2(MemoryModelInterface::Factory* factory) {
    factory->Register(MemoryModelInterface::kCacheL2,
                      []() -> MemoryModelInterface* { return new CacheModel<ModuleCache>(); });
}

} // namespace kestro::uarch::mem

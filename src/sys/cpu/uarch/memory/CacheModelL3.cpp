// The timing model of a system cache, shared by every module.
#include "CacheModel.h"
#include "Registration.h"

namespace kestro::uarch::mem {

namespace {

struct SystemCache {
    static constexpr MemoryModelInterface::Kind kKind = MemoryModelInterface::kCacheL3;
    static constexpr bool kLatencyCache = false;
    static constexpr bool kShared = true;

    // Null when the context carries no system; otherwise the path selects among the system's own
    // caches.
    static const arch::CacheArch* Component(const MemoryModelConfigurationContext& context) {
        return context.system != nullptr ? FindCache(context.system->caches, context.path) : nullptr;
    }
    // Neither core nor MMU is looked at, since the way size alone sets the mask.
    template <typename Config>
    static uint32_t TagMask(const Config& config, const MemoryModelConfigurationContext&) {
        return WaySizeTagMask(config.way_log2);
    }
    // Only main memory lies beyond.
    static bool IsNextLevel(MemoryModelInterface::Kind) { return false; }
};

} // namespace

// Stores a creator and builds nothing yet; each call of the creator allocates a separate model and
// hands it back as a raw pointer.
void RegisterCacheModelL3(MemoryModelInterface::Factory* factory) {
    factory->Register(MemoryModelInterface::kCacheL3,
                      []() -> MemoryModelInterface* { return new CacheModel<SystemCache>(); });
}

} // namespace kestro::uarch::mem

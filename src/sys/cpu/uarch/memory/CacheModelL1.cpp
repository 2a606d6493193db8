// The timing model of one of a core's own caches.
#include "CacheModel.h"
#include "Registration.h"

namespace kestro::uarch::mem {

namespace {

struct CoreCache {
    static constexpr MemoryModelInterface::Kind kKind = MemoryModelInterface::kCacheL1;
    static constexpr bool kLatencyCache = true;
    static constexpr bool kShared = false;

    static const arch::CacheArch* Component(const MemoryModelConfigurationContext& context) {
        return context.core != nullptr ? FindCache(context.core->caches, context.path) : nullptr;
    }
    // An instruction cache behind an MMU whose pages are smaller than a way tags the whole page
    // frame.
    template <typename Config>
    static uint32_t TagMask(const Config& config, const MemoryModelConfigurationContext& context) {
        const arch::MmuArch* mmu = context.core->mmu;
        if (config.path == MemoryModelInterface::kInstructionPath && mmu != nullptr && mmu->IsConfigured() &&
            mmu->GetPageSizeLog2() < config.way_log2) {
            return WaySizeTagMask(mmu->GetPageSizeLog2());
        }
        return WaySizeTagMask(config.way_log2);
    }
    static bool IsNextLevel(MemoryModelInterface::Kind kind) {
        return kind == MemoryModelInterface::kCacheL2 || kind == MemoryModelInterface::kCacheL3;
    }
};

} // namespace

void RegisterCacheModelL1(MemoryModelInterface::Factory* factory) {
    factory->Register(MemoryModelInterface::kCacheL1,
                      []() -> MemoryModelInterface* { return new CacheModel<CoreCache>(); });
}

} // namespace kestro::uarch::mem

#ifndef KESTRO_SYS_CPU_MEMORY_MEMORYPROXY_H
#define KESTRO_SYS_CPU_MEMORY_MEMORYPROXY_H

#include <cstdint>

#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/memory/Memory.h"

namespace kestro::sys::cpu {

// The two memory instances of a core and the selector that every access consults: instance 0
// when the functional cache model is on, else instance 1. Both are always built; nothing
// switches instances after construction.
//
// It also serves the core's own accesses (uncached words for the XY window and the cache debug
// registers, interrupt stack frames) through the selected instance's data path.
class MemoryProxy final : public MemoryAccessInterface {
public:
    explicit MemoryProxy(const MemoryBinding& binding);
    MemoryProxy(const MemoryProxy&) = delete;
    MemoryProxy& operator=(const MemoryProxy&) = delete;

    // A failed access has recorded its exception; the caller enters it.
    bool Read32(uint32_t address, uint32_t* out) override;
    bool Write32(uint32_t address, uint32_t value) override;
    bool ReadStack(uint32_t address, uint32_t size, uint64_t* out) override;
    bool WriteStack(uint32_t address, uint32_t size, uint64_t value) override;

    uint32_t instance_kind() const { return instance_kind_; }
    // The location of the selector, for units that read it at each access.
    const uint32_t* instance_kind_location() const { return &instance_kind_; }
    Memory<kMemoryWithoutCacheModel>& memory_1() { return memory_1_; }
    Memory<kMemoryWithCacheModel>& memory_0() { return memory_0_; }
    FetchMemoryInterface* GetFetchMemory(MemoryInstanceKind kind) {
        return kind == kMemoryWithoutCacheModel ? static_cast<FetchMemoryInterface*>(&memory_1_) : &memory_0_;
    }
    FetchMemoryInterface* GetSelectedFetchMemory() {
        return GetFetchMemory(MemoryInstanceKind(instance_kind_));
    }

    // Runs `f` on the selected instance.
    template <typename F> decltype(auto) Dispatch(F&& f) {
        return instance_kind_ == kMemoryWithoutCacheModel ? f(memory_1_) : f(memory_0_);
    }

    // The checks of the selected instance, for the memory units.
    template <InstOperationKind Op, StackCheckKind S> bool IsStackCheckException(uint32_t address) const {
        return instance_kind_ == kMemoryWithoutCacheModel ? memory_1_.IsStackCheckException<Op, S>(address)
                                                          : memory_0_.IsStackCheckException<Op, S>(address);
    }
    bool IsCodeProtectionViolated(uint32_t address) const {
        return instance_kind_ == kMemoryWithoutCacheModel ? memory_1_.IsCodeProtectionViolated(address)
                                                          : memory_0_.IsCodeProtectionViolated(address);
    }

    // The decoded instruction being executed, or null.
    const isa::zorn::Dcode* GetCurrentDcode() const {
        return current_dcode_ != nullptr ? *current_dcode_ : nullptr;
    }
    pct::PerformanceCounters* performance_counters() const { return performance_counters_; }
    Processor* processor() const { return processor_; }

private:
    uint32_t instance_kind_;
    Processor* processor_;
    pct::PerformanceCounters* performance_counters_;
    const isa::zorn::Dcode* const* current_dcode_;
    Memory<kMemoryWithoutCacheModel> memory_1_;
    Memory<kMemoryWithCacheModel> memory_0_;
};

} // namespace kestro::sys::cpu

#endif

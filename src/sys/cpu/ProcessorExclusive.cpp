// The front ends of the exclusive (LLOCK/SCOND) and atomic-exchange accesses that the engines
// and generated code call: count, access through the selected memory instance, record the
// accesses for the memory timing model, and enter the exception of a failure.
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {

namespace {

using Counter = pct::PerformanceCounters;
using kestro::uarch::mem::kPropertyRead;
using kestro::uarch::mem::kPropertyWrite;

// Runs `f` with the cache mode as a template argument.
template <typename F> decltype(auto) WithCacheMode(CacheMode mode, F&& f) {
    return mode == kCacheModeUncached ? f.template operator()<kCacheModeUncached>()
                                      : f.template operator()<kCacheModeNormal>();
}

} // namespace

template <typename T> MemoryAccessOutcome Processor::LoadLocked(uint32_t address, T* value, CacheMode mode) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "exclusive accesses are 32 or 64 bits");
    CountEvent(Counter::kLoadLocked);
    MemoryAccessOutcome outcome = kMemoryAccessFailed;
    if (memory_proxy_ != nullptr) {
        outcome = memory_proxy_->Dispatch([&](auto& memory) {
            return WithCacheMode(
                mode, [&]<CacheMode M>() { return memory.template LoadLocked<T, M>(address, value); });
        });
    }
    // The read is timed whether or not it succeeded.
    if (sim_options_.memory_model) {
        RecordMemoryTransaction(address, kPropertyRead, sizeof(T) == 8 ? 3 : 2, true,
                                mode == kCacheModeUncached);
    }
    if (outcome == kMemoryAccessFailed) {
        EnterFailedAccess(address);
    }
    return outcome;
}

template <typename T>
MemoryAccessOutcome Processor::StoreConditional(uint32_t address, T value, CacheMode mode) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "exclusive accesses are 32 or 64 bits");
    CountEvent(Counter::kStoreConditional);
    MemoryAccessOutcome outcome = kMemoryAccessFailed;
    if (memory_proxy_ != nullptr) {
        outcome = memory_proxy_->Dispatch([&](auto& memory) {
            return WithCacheMode(
                mode, [&]<CacheMode M>() { return memory.template StoreConditional<T, M>(address, value); });
        });
    }
    // Only a store that took place is timed.
    if (sim_options_.memory_model && outcome != kMemoryAccessFailed && state_.Z != 0) {
        RecordMemoryTransaction(address, kPropertyWrite, sizeof(T) == 8 ? 3 : 2, true,
                                mode == kCacheModeUncached);
    }
    if (outcome == kMemoryAccessFailed) {
        EnterFailedAccess(address);
    }
    return outcome;
}

MemoryAccessOutcome Processor::AtomicExchange(uint32_t address, uint32_t* reg, CacheMode mode) {
    CountEvent(Counter::kMemoryRead);
    MemoryAccessOutcome outcome = kMemoryAccessFailed;
    if (memory_proxy_ != nullptr) {
        outcome = memory_proxy_->Dispatch([&](auto& memory) {
            return WithCacheMode(
                mode, [&]<CacheMode M>() { return memory.template AtomicExchange<M>(address, reg); });
        });
    }
    if (sim_options_.memory_model) {
        RecordMemoryTransaction(address, kPropertyRead, 2, true, mode == kCacheModeUncached);
        RecordMemoryTransaction(address, kPropertyWrite, 2, true, mode == kCacheModeUncached);
    }
    if (outcome == kMemoryAccessFailed) {
        EnterFailedAccess(address);
    }
    return outcome;
}

void Processor::EnterFailedAccess(uint32_t address) {
    if (memory_proxy_ == nullptr) {
        // A core without memory paths reaches nothing: a data bus error.
        exception_.Vector(exc::ExceptionVectorEnum::MemoryError)
            ->Cause(exc::ExceptionCauseEnum::BusErrorFromDataMemory)
            ->Param(exc::ExceptionParamEnum::Zero);
        exception_.efa = address;
        exception_.eret = state_.pc;
    }
    // A co-simulated bus error is the co-simulator's to take.
    EnterOrForwardAccessException();
}

template MemoryAccessOutcome Processor::LoadLocked<uint32_t>(uint32_t, uint32_t*, CacheMode);
template MemoryAccessOutcome Processor::LoadLocked<uint64_t>(uint32_t, uint64_t*, CacheMode);
template MemoryAccessOutcome Processor::StoreConditional<uint32_t>(uint32_t, uint32_t, CacheMode);
template MemoryAccessOutcome Processor::StoreConditional<uint64_t>(uint32_t, uint64_t, CacheMode);

} // namespace kestro::sys::cpu

// The core's functional caches: building them, switching them on and off, and the line
// transfers they make to the core's local memory devices and the system memory.
#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/mem/Memory.h"

namespace kestro::sys::cpu {

// Keeps two functional caches by side, index 0 for instructions and 1 for data, and moves bytes
// between them and their backing stores. caches_ holds a side's cache whether it is on or off,
// while cache_models_ points to it only while it is on, so a null there means disabled. Caches
// have to be built before the switches are synchronised, because enabling a side without a cache
// leaves cache_models_ null. The timing model keeps its own switch for each side, which is set
// even when no functional cache exists.
void Processor::BuildCaches() {
    static constexpr struct {
        arch::CacheArch::CacheKind arch_kind;
        CacheConfig::Kind kind;
    } kSides[2] = {{arch::CacheArch::kInstructionCache, CacheConfig::kInstruction},
                   {arch::CacheArch::kDataCache, CacheConfig::kData}};
    for (uint32_t side = 0; side < 2; ++side) {
        const auto found = core_arch_->caches.find(kSides[side].arch_kind);
        // A core without this cache in its description still reaches GetInstance, with a null
        // description.
        const arch::CacheArch* arch = found != core_arch_->caches.end() ? found->second : nullptr;
        caches_[side].reset(Cache::GetInstance(this, arch, kSides[side].kind));
        units_.caches[side] = caches_[side].get();
    }
}

// Brings both sides in line with the control registers. A value of 2 has bit 0 clear and enables
// the side; 3 has it set and disables it. Repeated calls are harmless to the memory map, which is
// told only of real changes.
void Processor::SyncCacheSwitches() {
    static constexpr uint32_t kControl[2] = {aux::IC_CTRL, aux::DC_CTRL};
    for (uint32_t side = 0; side < 2; ++side) {
        // Bit 0 of the control register disables the cache.
        if ((state_.auxs[kControl[side]] & 1) != 0) {
            Disable(side);
        } else {
            Enable(side);
        }
    }
}

void Processor::Enable(uint32_t side) {
    if (side > 1) {
        return;
    }
    // The timing model's side follows the switch whenever the model has a cache there.
    if (memory_map_model_ != nullptr) {
        memory_map_model_->SetSideEnabled(side == 0 ? kestro::uarch::mem::MemoryMapModel::kInstructionSide
                                                    : kestro::uarch::mem::MemoryMapModel::kDataSide,
                                          true);
    }
    // Stops when there is no cache or it is already on, so the memory map gets one action per
    // off-to-on change.
    if (caches_[side] == nullptr || cache_models_[side] != nullptr) {
        return;
    }
    cache_models_[side] = caches_[side].get();
    if (memory_map_ != nullptr) {
        memory_map_->DoAction({map::MemoryMapInterface::kActionCacheEnabled, side, 0});
    }
}

void Processor::Disable(uint32_t side) {
    if (side > 1) {
        return;
    }
    if (memory_map_model_ != nullptr) {
        memory_map_model_->SetSideEnabled(side == 0 ? kestro::uarch::mem::MemoryMapModel::kInstructionSide
                                                    : kestro::uarch::mem::MemoryMapModel::kDataSide,
                                          false);
    }
    if (cache_models_[side] == nullptr) {
        return;
    }
    // Only the active pointer is dropped; the cache object and its contents stay, so a later
    // Enable picks up the same object.
    cache_models_[side] = nullptr;
    if (memory_map_ != nullptr) {
        memory_map_->DoAction({map::MemoryMapInterface::kActionCacheDisabled, side, 0});
    }
}

bool Processor::Prealloc(uint32_t address) {
    // Recorded before the outcome is known, so a preallocation that fails is in the timing model's
    // record too.
    if (sim_options_.memory_model) {
        RecordMemoryTransaction(address, kestro::uarch::mem::kPropertyRead, 2, false, false);
    }
    if (memory_proxy_ != nullptr && memory_proxy_->Dispatch([&](auto& memory) {
            return memory.Prealloc(address);
        }) != kMemoryAccessFailed) {
        return true;
    }
    // A failed preallocation is reported by the return value alone; the pending exception is
    // cleared so that it isn't taken later.
    exception_.Clear();
    return false;
}

bool Processor::Invalidate(uint32_t side) {
    if (side > 1 || caches_[side] == nullptr) {
        return false;
    }
    // Goes through caches_ rather than cache_models_, so a disabled cache is invalidated as well.
    caches_[side]->Invalidate(false);
    // Decoded instructions and translations derive from instruction bytes, so they must go with
    // the instruction cache or stale code could still run.
    if (side == 0) {
        InvalidateDecodedInstructions();
        RemoveTranslations();
    }
    return true;
}

// Returns the timing model's cache, not the functional one, and null without a timing model.
kestro::uarch::mem::CacheModelInterface* Processor::GetCacheModel(uint32_t side) const {
    if (side > 1 || memory_map_model_ == nullptr) {
        return nullptr;
    }
    return memory_map_model_->GetCacheModel(side == 0 ? kestro::uarch::mem::MemoryMapModel::kInstructionSide
                                                      : kestro::uarch::mem::MemoryMapModel::kDataSide);
}

kestro::mem::MemoryDeviceInterface* Processor::FindLocalMemoryDevice(uint64_t pa) const {
    return physical_blocks_ != nullptr && physical_blocks_->GetLocalMemoryDeviceCount() != 0
               ? physical_blocks_->FindLocalMemoryDevice(pa)
               : nullptr;
}

// The device fills the caller's buffer directly, so it must have room for length bytes. A device
// status of 0 means success, and a null device counts as failure.
bool Processor::RefillFromLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t pa,
                                            uint32_t length, uint8_t* buffer) {
    kestro::mem::Transaction<kestro::mem::DefaultTransaction> transaction;
    transaction.address = pa;
    transaction.size = length;
    transaction.data = buffer;
    return device != nullptr && device->Read(transaction) == 0;
}

bool Processor::FlushToLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t pa,
                                         uint32_t length, const uint8_t* buffer) {
    kestro::mem::Transaction<kestro::mem::DefaultTransaction> transaction;
    transaction.address = pa;
    transaction.size = length;
    // A device write only reads the bytes.
    transaction.data = const_cast<uint8_t*>(buffer);
    return device != nullptr && device->Write(transaction) == 0;
}

// Without shared memory this returns false and leaves the buffer untouched.
bool Processor::ReadSystemMemory(uint64_t pa, uint32_t length, uint8_t* buffer) {
    return shared_memory_ != nullptr && shared_memory_->ReadBlock(pa, length, buffer);
}

bool Processor::WriteSystemMemory(uint64_t pa, uint32_t length, const uint8_t* buffer) {
    return shared_memory_ != nullptr && shared_memory_->WriteBlock(pa, length, buffer);
}

} // namespace kestro::sys::cpu

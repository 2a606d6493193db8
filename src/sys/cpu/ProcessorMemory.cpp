// The core's memory paths: the block look-up over the system's shared memory, the port through
// which the paths reach the core's units, and the two memory instances behind the proxy.
#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/DcodeCache.h"
#include "log/Logger.h"
#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/CoreMemoryPort.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/mem/Memory.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu {

bool Processor::SharesWriteTables() const {
    const sys::PageLock* lock = memory_port_ != nullptr ? memory_port_->GetPageLock() : nullptr;
    return lock != nullptr && lock->core_count() > 1;
}

bool Processor::AttachSharedMemory(mem::Memory* shared, sys::PageLock* page_lock) {
    if (shared == nullptr || core_arch_ == nullptr || page_cache_.GetEntryCount() == 0) {
        KLOG_ERROR("Processor '%s': no shared memory or page geometry to build the memory paths on.", name_);
        return false;
    }
    const uint32_t page_log2 = core_arch_->page.page_size_log2;
    // The paths address a page's bytes from its descriptor's base, and a translation-cache
    // entry covers one page: a memory block of another size would put bytes in the wrong place.
    if (shared->block_size() != (1u << page_log2)) {
        KLOG_ERROR("Processor '%s': memory blocks of %u bytes do not match pages of %u bytes.", name_,
                   shared->block_size(), 1u << page_log2);
        return false;
    }
    // Entries and decoded records of a previous memory must not survive it.
    page_cache_.Purge(kPageCacheAll);
    if (dcode_cache_ != nullptr) {
        dcode_cache_->InvalidateAll();
    }
    if (units_.memory == memory_proxy_.get()) {
        units_.memory = nullptr;
    }
    memory_proxy_.reset();
    memory_port_.reset();
    physical_blocks_ = std::make_unique<PhysicalBlockLookup>(shared, page_log2);
    shared_memory_ = shared;
    // The core's own map claims its closely coupled memories and cached regions first; what it
    // hands back to the ordinary path reaches the local devices and then shared memory.
    if (memory_map_ != nullptr) {
        physical_blocks_->SetMemoryMap(memory_map_.get());
        map::MemoryMapInterface::Backing backing;
        backing.shared = shared;
        backing.local_devices = physical_blocks_.get();
        backing.cache_models[0] = caches_[0].get();
        backing.cache_models[1] = caches_[1].get();
        memory_map_->SetBacking(backing);
    }
    for (kestro::mem::MemoryDeviceInterface* device : local_devices_) {
        physical_blocks_->AddLocalMemoryDevice(device->GetRangeBegin(), device->GetRangeEnd() - 1, device);
    }
    memory_port_ =
        std::make_unique<CoreMemoryPort>(&state_, &exception_, memory_unit_.get(), physical_blocks_.get());
    memory_port_->SetPageLock(page_lock);
    if (page_lock != nullptr) {
        // A load-locked on any core drops this core's write-table entries of its page.
        page_lock->AttachPageCache(state_.LPA, &page_cache_);
    }
    memory_port_->SetDcodeCache(dcode_cache_.get());
    memory_port_->SetProcessor(this);
    memory_port_->SetActionpoints(units_.actionpoints);

    MemoryBinding binding;
    binding.SetOptions(sim_options_, isa_options_, core_arch_);
    binding.processor = this;
    binding.core = memory_port_.get();
    binding.state = &state_;
    binding.exception = &exception_;
    binding.logger = logger_;
    binding.page_cache = &page_cache_;
    binding.performance_counters = counters_;
    binding.current_dcode = &instruction_context_.dcode;
    binding.icache = &cache_models_[0];
    binding.dcache = &cache_models_[1];
    memory_proxy_ = std::make_unique<MemoryProxy>(binding);
    memory_port_->SetProxy(memory_proxy_.get());
    if (misaligned_override_) {
        SetMisalignedExceptionOverride(true);
    }
    if (code_crypt_ || data_crypt_) {
        SetCryptEnabled(code_crypt_, data_crypt_);
    }
    if (units_.memory == nullptr) {
        units_.memory = memory_proxy_.get();
    }
    AttachFetchMemory(&memory_proxy_->memory_0(), &memory_proxy_->memory_1(), memory_proxy_->instance_kind());
    return true;
}

bool Processor::RegisterLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device) {
    if (device == nullptr) {
        KLOG_ERROR("Processor '%s': no memory device given.", name_);
        return false;
    }
    const auto begin = static_cast<unsigned long long>(device->GetRangeBegin());
    const auto end = static_cast<unsigned long long>(device->GetRangeEnd());
    for (kestro::mem::MemoryDeviceInterface* known : local_devices_) {
        if (known == device) {
            KLOG_ERROR("MemoryDevice already registered for range: 0x%016llx - 0x%016llx", begin, end);
            return false;
        }
    }
    if (end <= begin) {
        KLOG(log::kLevelDebug0,
             "Skipping Registering MemoryDevice for range: 0x%016llx - 0x%016llx (RangeEnd <= RangeBegin)",
             begin, end);
        return true;
    }
    KLOG(log::kLevelDebug0, "Registering MemoryDevice for range: 0x%016llx - 0x%016llx", begin, end);
    // The look-up takes inclusive ends; a range that overlaps another local device is refused
    // there with its own message.
    if (physical_blocks_ != nullptr && !physical_blocks_->AddLocalMemoryDevice(begin, end - 1, device)) {
        return false;
    }
    local_devices_.push_back(device);
    local_device_bytes_ += end - begin;
    const int initialised = device->Init(sim_options_.mem_init_value);
    if (initialised != 0) {
        // A device that could not set itself up would answer accesses from an unknown state:
        // it is left out, and its range reads as memory again.
        KLOG_ERROR("MemoryDevice for range: 0x%016llx - 0x%016llx failed to initialise (%d): left out", begin,
                   end, initialised);
        local_devices_.pop_back();
        local_device_bytes_ -= end - begin;
        if (physical_blocks_ != nullptr) {
            physical_blocks_->RemoveLocalMemoryDevice(device);
        }
        page_cache_.Purge(kPageCacheAll);
        return false;
    }
    // Pages cached before the device existed must not hide it.
    page_cache_.Purge(kPageCacheAll);
    return true;
}

bool Processor::ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer) {
    return memory_proxy_ != nullptr &&
           memory_proxy_->Dispatch([&](auto& memory) { return memory.ReadBlock(address, length, buffer); });
}

bool Processor::WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer) {
    return memory_proxy_ != nullptr &&
           memory_proxy_->Dispatch([&](auto& memory) { return memory.WriteBlock(address, length, buffer); });
}

bool Processor::ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t agent) {
    return memory_proxy_ != nullptr && memory_proxy_->Dispatch([&](auto& memory) {
        return memory.ReadBlock(address, length, buffer, agent);
    });
}

bool Processor::WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t agent) {
    return memory_proxy_ != nullptr && memory_proxy_->Dispatch([&](auto& memory) {
        return memory.WriteBlock(address, length, buffer, agent);
    });
}

bool Processor::ReadBlockLeavingUnmade(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t agent) {
    return memory_proxy_ != nullptr && memory_proxy_->Dispatch([&](auto& memory) {
        return memory.ReadBlockLeavingUnmade(address, length, buffer, agent);
    });
}

bool Processor::HoldsOnlyFreshMemory(uint32_t address, uint32_t length, uint32_t agent,
                                     Translation::Kind kind) {
    return memory_proxy_ != nullptr && memory_proxy_->Dispatch([&](auto& memory) {
        return memory.HoldsOnlyFreshMemory(address, length, agent, kind);
    });
}

} // namespace kestro::sys::cpu

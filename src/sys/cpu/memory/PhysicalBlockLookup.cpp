/*
 * Finds the page block behind a physical address by asking three sources in a fixed order: the
 * memory map, the local memory devices, then shared memory. The device ranges have inclusive ends
 * and are kept sorted and disjoint by registration, which the binary searches here depend on.
 * Blocks for device pages are made on first use, owned here and handed out as plain pointers until
 * their device is removed. The shared-page queries repeat the same order without making a block,
 * so they can be asked ahead of a real lookup.
 */
#include "sys/cpu/memory/PhysicalBlockLookup.h"

#include <algorithm>

#include "log/Logger.h"

namespace kestro::sys::cpu {

// The mask clears the offset bits of an address: with page_size_log2 = 13 it is ~0x1fff, so 0x5010
// becomes page 0x4000. The shift is done in 64 bits, so the log must stay below 64.
PhysicalBlockLookup::PhysicalBlockLookup(mem::SharedMemoryInterface* shared, uint32_t page_size_log2)
    : shared_(shared), page_mask_(~((uint64_t{1} << page_size_log2) - 1)) {}

bool PhysicalBlockLookup::AddLocalMemoryDevice(uint64_t begin, uint64_t end,
                                               kestro::mem::MemoryDeviceInterface* device) {
    if (device == nullptr || end < begin) {
        return false;
    }
    // Finds the first range that ends at or after begin; being the lowest candidate, it alone
    // decides whether anything overlaps. With 0x1000-0x1fff registered, adding 0x1fff-0x2fff is
    // refused, while 0x2000-0x2fff fits. Inserting at this position keeps the order.
    auto at = std::lower_bound(devices_.begin(), devices_.end(), begin,
                               [](const LocalDevice& d, uint64_t address) { return d.end < address; });
    if (at != devices_.end() && at->begin <= end) {
        KLOG_ERROR("local memory device 0x%llx-0x%llx overlaps another",
                   static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
        return false;
    }
    devices_.insert(at, LocalDevice{begin, end, device});
    return true;
}

void PhysicalBlockLookup::RemoveLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device) {
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [&](const LocalDevice& d) { return d.device == device; }),
                   devices_.end());
    // The cached blocks must go with the ranges, because a filled slot is reused without looking
    // at its device. Block pointers handed out earlier for these pages dangle from here on.
    for (auto page = device_pages_.begin(); page != device_pages_.end();) {
        if (page->second != nullptr && page->second->backing.device == device) {
            page = device_pages_.erase(page);
        } else {
            ++page;
        }
    }
}

kestro::mem::MemoryDeviceInterface* PhysicalBlockLookup::FindLocalMemoryDevice(uint64_t paddr) const {
    auto at = std::lower_bound(devices_.begin(), devices_.end(), paddr,
                               [](const LocalDevice& d, uint64_t address) { return d.end < address; });
    return at != devices_.end() && at->begin <= paddr ? at->device : nullptr;
}

mem::BlockData*
PhysicalBlockLookup::GetLocalMemoryDeviceBlockData(uint64_t paddr,
                                                   kestro::mem::MemoryDeviceInterface* device) {
    const uint64_t page = paddr & page_mask_;
    std::unique_ptr<mem::BlockData>& slot = device_pages_[page];
    if (!slot) {
        slot = std::make_unique<mem::BlockData>(page, device);
    }
    return slot.get();
}

template <MemoryAccessInitiatorKind I>
MemoryAccessOutcome PhysicalBlockLookup::GetBlockData(map::MappedBlock* block) {
    // An answer of 0 means the map takes the access. Its outcome is then final: a failed map
    // lookup does not fall back to the devices or shared memory.
    if (map_ != nullptr && map_->IsMapped(I, *block) == 0) {
        return map_->Lookup(I, block);
    }
    if (!devices_.empty()) {
        if (kestro::mem::MemoryDeviceInterface* device = FindLocalMemoryDevice(block->physical_address)) {
            block->block = GetLocalMemoryDeviceBlockData(block->physical_address, device);
            return kMemoryAccessDoneCacheable;
        }
    }
    block->block = shared_->GetBlockData(block->physical_address);
    return kMemoryAccessDoneCacheable;
}

MemoryAccessOutcome PhysicalBlockLookup::GetBlockData(MemoryAccessInitiatorKind initiator,
                                                      map::MappedBlock* block) {
    switch (initiator) {
    case kInitiatorFetch:
        return GetBlockData<kInitiatorFetch>(block);
    case kInitiatorData:
        return GetBlockData<kInitiatorData>(block);
    case kInitiatorRaw:
        return GetBlockData<kInitiatorRaw>(block);
    case kInitiatorBlock:
        return GetBlockData<kInitiatorBlock>(block);
    }
    // An initiator outside the listed values is looked up as a data access.
    return GetBlockData<kInitiatorData>(block);
}

bool PhysicalBlockLookup::LeavesToShared(MemoryAccessInitiatorKind initiator,
                                         const map::MappedBlock& block) const {
    if (shared_ == nullptr || (map_ != nullptr && map_->IsMapped(initiator, block) == 0)) {
        return false;
    }
    const uint64_t page = block.physical_address & page_mask_;
    // The whole page has to be free of devices, not just the address asked for. With 8 KB pages,
    // 0x5010 lies in 0x4000-0x5fff, so a device at 0x5800-0x58ff makes the answer false although
    // it does not hold 0x5010.
    const uint64_t last = page + ~page_mask_;
    auto at = std::lower_bound(devices_.begin(), devices_.end(), page,
                               [](const LocalDevice& d, uint64_t address) { return d.end < address; });
    return at == devices_.end() || at->begin > last;
}

bool PhysicalBlockLookup::IsFreshSharedPage(MemoryAccessInitiatorKind initiator,
                                            const map::MappedBlock& block) const {
    // LeavesToShared goes first because it also rules out a null shared_.
    return LeavesToShared(initiator, block) && shared_->IsFreshPage(block.physical_address);
}

bool PhysicalBlockLookup::ReadUnmadeSharedPage(MemoryAccessInitiatorKind initiator,
                                               const map::MappedBlock& block, uint32_t length,
                                               uint8_t* buffer) const {
    return LeavesToShared(initiator, block) && shared_->ReadUnmade(block.physical_address, length, buffer);
}

template MemoryAccessOutcome PhysicalBlockLookup::GetBlockData<kInitiatorFetch>(map::MappedBlock*);
template MemoryAccessOutcome PhysicalBlockLookup::GetBlockData<kInitiatorData>(map::MappedBlock*);
template MemoryAccessOutcome PhysicalBlockLookup::GetBlockData<kInitiatorRaw>(map::MappedBlock*);
template MemoryAccessOutcome PhysicalBlockLookup::GetBlockData<kInitiatorBlock>(map::MappedBlock*);

} // namespace kestro::sys::cpu

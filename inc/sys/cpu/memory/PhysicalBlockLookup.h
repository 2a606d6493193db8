#ifndef KESTRO_SYS_CPU_MEMORY_PHYSICALBLOCKLOOKUP_H
#define KESTRO_SYS_CPU_MEMORY_PHYSICALBLOCKLOOKUP_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/memory/MemoryCoreInterface.h"
#include "sys/mem/BlockData.h"
#include "sys/mem/SharedMemoryInterface.h"

namespace kestro::sys::cpu {

// The part of a core's local memory map that resolves physical blocks.
class BlockMapInterface {
public:
    virtual ~BlockMapInterface() = default;
    // 0 when the map claims the address and Lookup must resolve it.
    virtual uint32_t IsMapped(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) const = 0;
    // Sets `block->block`; kMemoryAccessFailed with the map's exception recorded.
    virtual MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind initiator, map::MappedBlock* block) = 0;
};

// Finds the page descriptor of a physical address in a fixed order: the core's memory map when
// it claims the address, else a local memory device whose range holds it, else the shared
// memory. Only the memory map can refuse.
class PhysicalBlockLookup {
public:
    // `page_size_log2` is the memory block size; `shared` must outlive the look-up.
    PhysicalBlockLookup(mem::SharedMemoryInterface* shared, uint32_t page_size_log2);
    PhysicalBlockLookup(const PhysicalBlockLookup&) = delete;
    PhysicalBlockLookup& operator=(const PhysicalBlockLookup&) = delete;

    // Null: a map that claims nothing.
    void SetMemoryMap(BlockMapInterface* map) { map_ = map; }
    // A per-core device over [begin, end]; false when the range is empty or overlaps another.
    bool AddLocalMemoryDevice(uint64_t begin, uint64_t end, kestro::mem::MemoryDeviceInterface* device);
    // Takes a device out again (one whose initialisation failed), with the pages made for it.
    void RemoveLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device);
    size_t GetLocalMemoryDeviceCount() const { return devices_.size(); }

    kestro::mem::MemoryDeviceInterface* FindLocalMemoryDevice(uint64_t paddr) const;
    // The device page holding `paddr`, created on first use and kept for the run.
    mem::BlockData* GetLocalMemoryDeviceBlockData(uint64_t paddr, kestro::mem::MemoryDeviceInterface* device);

    template <MemoryAccessInitiatorKind I> MemoryAccessOutcome GetBlockData(map::MappedBlock* block);
    MemoryAccessOutcome GetBlockData(MemoryAccessInitiatorKind initiator, map::MappedBlock* block);
    // Whether GetBlockData would give `block` a shared-memory page that was never made: the
    // memory map does not claim it, no local device covers any of its page, and the shared
    // memory has not made the page. Nothing is made or recorded.
    bool IsFreshSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) const;
    // The same test for a page the shared memory has not made, whatever fill it will get: then
    // the `length` bytes from the block's physical address as that page will hold them, and
    // true.
    bool ReadUnmadeSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block,
                              uint32_t length, uint8_t* buffer) const;

private:
    // Whether GetBlockData would go to the shared memory for `block`'s page: the memory map
    // does not claim it and no local device covers any of the page.
    bool LeavesToShared(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) const;

    struct LocalDevice {
        uint64_t begin;
        uint64_t end; // inclusive
        kestro::mem::MemoryDeviceInterface* device;
    };

    mem::SharedMemoryInterface* shared_;
    uint64_t page_mask_;
    BlockMapInterface* map_ = nullptr;
    std::vector<LocalDevice> devices_; // sorted by range
    std::map<uint64_t, std::unique_ptr<mem::BlockData>> device_pages_;
};

} // namespace kestro::sys::cpu

#endif

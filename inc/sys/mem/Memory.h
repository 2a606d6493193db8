#ifndef KESTRO_SYS_MEM_MEMORY_H
#define KESTRO_SYS_MEM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "arch/Components.h"
#include "mem/MemoryDeviceInterface.h"
#include "sys/mem/BlockData.h"
#include "sys/mem/SharedMemoryInterface.h"
#include "util/Thread.h"

namespace kestro::util {
class Zone;
}

namespace kestro::sys::mem {

// The system's shared physical memory, in blocks (pages) of 2^n bytes created on first touch.
// A page is host memory or belongs to the registered device that covers the address touching
// it first; that choice is never revisited. The page map has one mutex, so cores on several
// threads create each page once; descriptors and host bytes come from an arena and stay where
// they are for the life of the memory, which lets the cores keep pointers to them. Page
// contents are not guarded here: concurrent stores are ordered by the page locks.
class Memory final : public SharedMemoryInterface {
public:
    // A byte fill: pages are filled with the byte repeated, and with zero when it is 0.
    explicit Memory(uint32_t block_size_log2 = 13, uint8_t fill = 0);
    // With `init_fill`, new and cleared host pages hold the 32-bit `init_value` at every word
    // (host byte order); devices receive the value in Init and Clear either way.
    Memory(uint32_t block_size_log2, bool init_fill, uint32_t init_value);
    ~Memory() override;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // The page of `paddr`, created on first use; never null.
    BlockData* GetBlockData(uint64_t paddr) override;
    // The page of `paddr` when it exists; creates nothing.
    BlockData* Lookup(uint64_t paddr);
    bool IsFreshPage(uint64_t paddr) override;
    // The page that reads as zero and ignores writes, for unmapped regions of the cores' maps.
    BlockData* GetNullBlockData() const { return null_page_; }
    // The first host byte of the page of `paddr` (created on first use): its host bytes, or
    // the direct-access device's storage; null for a page of any other device.
    uint8_t* GetBlockDataRawPtr(uint64_t paddr);

    // Byte transfers across pages, through devices where pages belong to them. A failing page
    // ends the transfer with false; the bytes already moved stay moved. With an initiator id,
    // device transactions carry it and the external-agent flag.
    bool ReadBlock(uint64_t paddr, uint32_t length, uint8_t* buffer);
    bool ReadBlock(uint64_t paddr, uint32_t length, uint8_t* buffer, int initiator);
    bool WriteBlock(uint64_t paddr, uint32_t length, const uint8_t* buffer);
    bool WriteBlock(uint64_t paddr, uint32_t length, const uint8_t* buffer, int initiator);
    // The same for any length; false when some page failed.
    bool Read(uint64_t paddr, void* dest, size_t size);
    bool Write(uint64_t paddr, const void* src, size_t size);

    // Adds a device to those that new pages may belong to. The same object twice is refused
    // (false); a device with an empty or inverted range is skipped (true, not registered).
    // Ranges are not checked against each other: of two overlapping devices the search finds
    // one. Registered devices are not owned.
    bool RegisterMemoryDevice(kestro::mem::MemoryDeviceInterface* device);
    // Refills every host page with the init value when init fill is on, and clears every
    // device with it.
    void Clear();
    // Stores `value` at every 4-byte step of [block, block + size).
    static void InitBlock(uint8_t* block, uint32_t value, uint32_t size);
    // A page of block size from the arena, filled as the init setting asks.
    uint8_t* NewBlock();

    uint32_t block_size() const { return page_.page_size; }
    uint32_t block_size_log2() const { return page_.page_size_log2; }
    bool init_fill() const { return init_fill_; }
    uint32_t init_value() const { return init_value_; }
    size_t GetBlockCount();
    size_t GetDeviceCount() const { return sorted_devices_.size(); }

private:
    struct BlockAccess {
        uint8_t* buffer;
        BlockData* block;
        uint32_t initiator;
        bool has_initiator;
    };

    template <bool kWrite>
    bool Transfer(uint64_t paddr, uint32_t length, uint8_t* buffer, int initiator, bool has_initiator);
    template <bool kWrite>
    bool TransferPiece(BlockAccess& access, uint64_t paddr, uint32_t length, uint32_t offset);
    kestro::mem::MemoryDeviceInterface* FindDevice(uint64_t paddr) const;

    std::map<uint64_t, BlockData*> pages_;
    concurrent::Mutex mutex_;
    std::set<kestro::mem::MemoryDeviceInterface*> devices_;
    std::vector<kestro::mem::MemoryDeviceInterface*> sorted_devices_;
    BlockData* null_page_;
    bool init_fill_;
    uint32_t init_value_;
    arch::PageArch page_;
    util::Zone* zone_;
};

} // namespace kestro::sys::mem

#endif

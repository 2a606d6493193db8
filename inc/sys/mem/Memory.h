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

// Whatever may hold code of the memory's pages (the cores' decoded instructions and
// translations): told of each block write into a page whose mark says it may still have code
// behind it (BlockData::MayHoldCode).
class CodeHolderInterface {
public:
    virtual ~CodeHolderInterface() = default;
    // Every copy of the code of [paddr, paddr + length), which lies in one page, goes; true
    // while translated code of the page remains.
    virtual bool DropWrittenCode(uint64_t paddr, uint32_t length) = 0;
};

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
    // Whether the page of `paddr` was never made and no device covers any of it.
    bool IsUnmade(uint64_t paddr);
    // Fresh: also no fill lies on the page, so made it would hold the init setting's bytes.
    bool IsFreshPage(uint64_t paddr) override;
    bool ReadUnmade(uint64_t paddr, uint32_t length, uint8_t* buffer) override;
    // Host pages made from now on hold `pattern` in [begin, end): pattern[a % 4] at address a,
    // in place of the init setting's bytes; a later fill over the same bytes replaces it.
    // Pages that exist and device pages are left as they are (the caller stores into those),
    // so a fill of most of the address space costs a record, not its memory. `begin` and
    // `end` lie on 4-byte boundaries.
    void FillUnmade(uint64_t begin, uint64_t end, const uint8_t pattern[4]);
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
    // Block writes reach no core's own store path: these drop the code they write.
    void SetCodeHolder(CodeHolderInterface* holder) { code_holder_ = holder; }
    // The same for any length; false when some page failed.
    bool Read(uint64_t paddr, void* dest, size_t size);
    bool Write(uint64_t paddr, const void* src, size_t size);

    // Adds a device to those that new pages may belong to. The same object twice is refused
    // (false); a device with an empty or inverted range is skipped (true, not registered).
    // Ranges are not checked against each other: of two overlapping devices the search finds
    // one. Registered devices are not owned.
    bool RegisterMemoryDevice(kestro::mem::MemoryDeviceInterface* device);
    // Refills every host page with the init value when init fill is on (and forgets the
    // fills of pages not yet made), and clears every device with it.
    void Clear();
    // Stores `value` at every 4-byte step of [block, block + size).
    static void InitBlock(uint8_t* block, uint32_t value, uint32_t size);

    uint32_t block_size() const { return page_.page_size; }
    uint32_t block_size_log2() const { return page_.page_size_log2; }
    bool init_fill() const { return init_fill_; }
    uint32_t init_value() const { return init_value_; }
    size_t GetBlockCount();
    size_t GetDeviceCount() const { return sorted_devices_.size(); }
    // The bytes that registered devices cover, summed over their ranges.
    uint64_t GetDeviceBytes() const {
        uint64_t bytes = 0;
        for (const kestro::mem::MemoryDeviceInterface* device : sorted_devices_) {
            bytes += device->GetRangeEnd() - device->GetRangeBegin();
        }
        return bytes;
    }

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
    // A write of [paddr, paddr + length) into `block`: its code goes if the page may hold some,
    // and the page's mark is left as a store by a core leaves it.
    void KeepCodeCoherent(BlockData* block, uint64_t paddr, uint32_t length);
    struct Fill {
        uint64_t end;
        uint8_t pattern[4];
    };

    kestro::mem::MemoryDeviceInterface* FindDevice(uint64_t paddr) const;
    // Whether the page at `page` was never made and no device covers any of it. Under the lock.
    bool IsUnmadeHostPage(uint64_t page) const;
    // The bytes [paddr, paddr + length) hold when their page is made: fills, else the init
    // setting's. Under the lock.
    void UnmadeBytes(uint64_t paddr, uint64_t length, uint8_t* out) const;
    // A page of block size from the arena holding what UnmadeBytes says. Under the lock.
    uint8_t* NewBlock(uint64_t page);

    std::map<uint64_t, BlockData*> pages_;
    // Fills of pages not made yet, by first address; they never overlap.
    std::map<uint64_t, Fill> fills_;
    concurrent::Mutex mutex_;
    std::set<kestro::mem::MemoryDeviceInterface*> devices_;
    std::vector<kestro::mem::MemoryDeviceInterface*> sorted_devices_;
    BlockData* null_page_;
    bool init_fill_;
    uint32_t init_value_;
    arch::PageArch page_;
    util::Zone* zone_;
    CodeHolderInterface* code_holder_ = nullptr;
};

} // namespace kestro::sys::mem

#endif

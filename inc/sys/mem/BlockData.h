#ifndef KESTRO_SYS_MEM_BLOCKDATA_H
#define KESTRO_SYS_MEM_BLOCKDATA_H

#include <cstdint>

#include "mem/MemoryDeviceInterface.h"

namespace kestro::sys::cpu {
class CacheModelInterface;
}

namespace kestro::sys::mem {

// The descriptor of one physical page: where its bytes live and what the core has done with
// it. The kind word is the same value that a page-translation-cache tag carries in its two top
// bits, so a refill copies it unchanged.
struct BlockData {
    enum Kind : uint32_t {
        kHostMemory = 0x00000000,
        kCacheModel = 0x40000000,
        kMemoryDevice = 0x80000000,
        kDirectDevice = 0xC0000000,
    };
    // What the core did with the page last; the self-modifying-code detection reads it.
    enum AccessState : uint8_t {
        kAccessNone = 0,
        kAccessFetched = 1,
        kAccessWritten = 2,
        // Written while translated code of the page remained: no write entry serves the page, so
        // that each store into it meets the detection, which removes the code the store hits.
        kAccessWrittenCode = 3,
    };
    // Whether a store into a page of this state must meet the detection: bit 0 is set in both
    // states that may have code behind them.
    static bool MayHoldCode(uint8_t state) { return (state & kAccessFetched) != 0; }

    union Backing {
        uint8_t* host;
        cpu::CacheModelInterface* cache;
        kestro::mem::MemoryDeviceInterface* device;
        kestro::mem::DirectMemoryAccessDeviceInterface* direct;
    };

    BlockData(uint64_t page, uint8_t* host) : address(page), kind(kHostMemory) { backing.host = host; }
    BlockData(uint64_t page, cpu::CacheModelInterface* cache) : address(page), kind(kCacheModel) {
        backing.cache = cache;
    }
    BlockData(uint64_t page, kestro::mem::MemoryDeviceInterface* device)
        : address(page), kind(kMemoryDevice) {
        backing.device = device;
    }
    BlockData(uint64_t page, kestro::mem::DirectMemoryAccessDeviceInterface* direct)
        : address(page), kind(kDirectDevice) {
        backing.direct = direct;
    }
    BlockData(const BlockData&) = delete;
    BlockData& operator=(const BlockData&) = delete;

    // Direct-access device pages only: the host address of the byte at `offset` in the page,
    // or null when the device has no host storage for it.
    uint8_t* GetHostAddress(uint32_t offset) const {
        return kind == kDirectDevice && backing.direct != nullptr
                   ? backing.direct->GetHostAddress(address + offset)
                   : nullptr;
    }
    // Direct-access device pages only: the host address of the page's first byte, the pointer a
    // translation-cache entry keeps for the page.
    uint8_t* GetPointerForCaching() const { return GetHostAddress(0); }

    uint64_t address;
    uint32_t kind;
    Backing backing;
    uint8_t access_state = kAccessNone;
};

} // namespace kestro::sys::mem

#endif

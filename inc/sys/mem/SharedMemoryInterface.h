#ifndef KESTRO_SYS_MEM_SHAREDMEMORYINTERFACE_H
#define KESTRO_SYS_MEM_SHAREDMEMORYINTERFACE_H

#include <cstdint>

namespace kestro::sys::mem {

struct BlockData;

// The system's shared physical memory as a core's block look-up sees it.
class SharedMemoryInterface {
public:
    virtual ~SharedMemoryInterface() = default;
    // The descriptor of the page holding `paddr`, created on first use; never null.
    virtual BlockData* GetBlockData(uint64_t paddr) = 0;
    // Whether the page holding `paddr` was never made and no device covers any of it: made, it
    // would hold only the init fill of new pages. Without a page map to ask, every page counts as
    // made.
    virtual bool IsFreshPage(uint64_t paddr) {
        (void)paddr;
        return false;
    }
    // When no page of [paddr, paddr + length) was ever made and no device covers any of them:
    // the bytes of the range as they will be when their pages are made, and true. Makes nothing. False (and
    // the buffer untouched) otherwise.
    virtual bool ReadUnmade(uint64_t paddr, uint32_t length, uint8_t* buffer) {
        (void)paddr;
        (void)length;
        (void)buffer;
        return false;
    }
};

} // namespace kestro::sys::mem

#endif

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
    // would hold only the fill of new pages. Without a page map to ask, every page counts as
    // made.
    virtual bool IsFreshPage(uint64_t paddr) {
        (void)paddr;
        return false;
    }
};

} // namespace kestro::sys::mem

#endif

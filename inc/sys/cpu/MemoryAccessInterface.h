#ifndef KESTRO_SYS_CPU_MEMORYACCESSINTERFACE_H
#define KESTRO_SYS_CPU_MEMORYACCESSINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// The data accesses the core makes by itself. An access that fails has recorded its exception
// in the core's exception record, for the caller to enter.
class MemoryAccessInterface {
public:
    virtual ~MemoryAccessInterface() = default;
    // Uncached words: the XY window and the cache debug registers.
    virtual bool Read32(uint32_t address, uint32_t* out) = 0;
    virtual bool Write32(uint32_t address, uint32_t value) = 0;
    // One word (`size` 4) or register pair (`size` 8) of an interrupt stack frame, through the
    // data path with its caches, in the target's byte order. The address must be a multiple
    // of 4 (else the misaligned-access exception, unless the extension MMU accepts it).
    virtual bool ReadStack(uint32_t address, uint32_t size, uint64_t* out) = 0;
    virtual bool WriteStack(uint32_t address, uint32_t size, uint64_t value) = 0;
};

} // namespace kestro::sys::cpu

#endif

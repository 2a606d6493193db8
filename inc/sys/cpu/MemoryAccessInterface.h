#ifndef KESTRO_SYS_CPU_MEMORYACCESSINTERFACE_H
#define KESTRO_SYS_CPU_MEMORYACCESSINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// The uncached 32-bit data accesses the core makes by itself (interrupt stack frames, the XY
// window, the cache debug registers). An access that fails has recorded its exception in the
// core's exception record, for the caller to enter.
class MemoryAccessInterface {
public:
    virtual ~MemoryAccessInterface() = default;
    virtual bool Read32(uint32_t address, uint32_t* out) = 0;
    virtual bool Write32(uint32_t address, uint32_t value) = 0;
};

} // namespace kestro::sys::cpu

#endif

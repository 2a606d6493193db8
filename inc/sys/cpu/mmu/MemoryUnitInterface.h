#ifndef KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H
#define KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::mmu {

// What the auxiliary-register paths need of the core's MMU or MPU.
class MemoryUnitInterface {
public:
    virtual ~MemoryUnitInterface() = default;
    virtual bool aux_reg_write(uint32_t aux, uint32_t value) = 0;
    // Translates without raising anything; false when the address has no translation for the
    // kind of access (an instruction fetch when `fetch`, else a data access).
    virtual bool Translate(uint32_t vaddr, bool fetch, uint64_t* paddr) = 0;
};

} // namespace kestro::sys::cpu::mmu

#endif

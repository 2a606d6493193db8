#ifndef KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H
#define KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::mmu {

// The core's MMU or MPU. Its factory is keyed by the kind word of the core's MMU component
// (arch::MmuArch::Kind; kDirectMap without one).
class MemoryUnitInterface {
public:
    // The kind of the unit that translates every address to itself.
    static constexpr uint32_t kDirectMap = 4;
    using Factory = util::ParametricFactory<MemoryUnitInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~MemoryUnitInterface() = default;
    virtual uint32_t GetKind() const { return kDirectMap; }
    virtual void Configure(Processor* core) { (void)core; }
    virtual bool aux_reg_write(uint32_t aux, uint32_t value) = 0;
    // Translates without raising anything; false when the address has no translation for the
    // kind of access (an instruction fetch when `fetch`, else a data access).
    virtual bool Translate(uint32_t vaddr, bool fetch, uint64_t* paddr) = 0;
};

} // namespace kestro::sys::cpu::mmu

#endif

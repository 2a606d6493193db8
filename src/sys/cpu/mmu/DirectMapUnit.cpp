// The memory unit of a core without MMU or MPU: every virtual address is its physical address.
#include "../BuiltinUnits.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu::mmu {

namespace {

class DirectMapUnit final : public MemoryUnitInterface {
public:
    uint32_t GetKind() const override { return kDirectMap; }
    void Configure(Processor*) override {}
    // The MMU and MPU registers are not this unit's: the core keeps their plain values.
    bool aux_reg_write(uint32_t, uint32_t) override { return false; }
    bool Translate(uint32_t vaddr, bool, uint64_t* paddr) override {
        *paddr = vaddr;
        return true;
    }
};

MemoryUnitInterface* Create(Processor*) {
    return new DirectMapUnit();
}

} // namespace

void RegisterDirectMapUnit() {
    MemoryUnitInterface::GetFactory()->Register(MemoryUnitInterface::kDirectMap, Create);
}

} // namespace kestro::sys::cpu::mmu

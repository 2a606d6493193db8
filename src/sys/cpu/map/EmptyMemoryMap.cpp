// A local memory map that claims no address: every access goes to the shared memory, and a
// closely coupled memory is placed at its own start.
#include "../BuiltinUnits.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::sys::cpu::map {

namespace {

class EmptyMemoryMap final : public MemoryMapInterface {
public:
    uint32_t GetRegionBase(uint32_t address) const override { return address; }
    void DoAction(ActionKind, uint32_t) override {}
    void Configure() override {}
};

MemoryMapInterface* Create(Processor*) {
    return new EmptyMemoryMap();
}

} // namespace

void RegisterEmptyMemoryMap() {
    MemoryMapInterface::GetFactory()->Register(MemoryMapInterface::kRangeBased, Create);
    MemoryMapInterface::GetFactory()->Register(MemoryMapInterface::kRegionBased, Create);
}

} // namespace kestro::sys::cpu::map

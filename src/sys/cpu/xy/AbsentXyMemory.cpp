// XY memory without banks: it maps no register and its registers keep their plain values.
#include "../BuiltinUnits.h"
#include "sys/cpu/xy/XyMemoryInterface.h"

namespace kestro::sys::cpu::xy {

namespace {

class AbsentXyMemory final : public XyMemoryInterface {
public:
    void Configure(Processor*) override {}
    void Reset() override {}
    uint32_t MapRegisterTo(uint32_t, uint32_t) const override { return 0; }
};

XyMemoryInterface* Create(Processor*) {
    return new AbsentXyMemory();
}

} // namespace

void RegisterAbsentXyMemory() {
    XyMemoryInterface::GetFactory()->Register(XyMemoryInterface::kNone, Create);
    XyMemoryInterface::GetFactory()->Register(XyMemoryInterface::kXy, Create);
}

} // namespace kestro::sys::cpu::xy

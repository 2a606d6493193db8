// An interrupt unit without interrupt lines: nothing is ever taken and its registers keep the
// plain values the core stores.
#include "../BuiltinUnits.h"
#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::irq {

namespace {

constexpr uint32_t kUnitKinds = 5;

class InterruptNoLines final : public InterruptInterface {
public:
    void Configure(Processor*) override {}
    void Reset() override {}
    bool EnterInterrupt() override { return false; }
    int ExitInterrupt(int) override { return 0; }
    bool WillInterruptBeTaken() override { return false; }
    bool aux_reg_read(uint32_t, uint32_t*) override { return false; }
    bool aux_reg_write(uint32_t, uint32_t) override { return false; }
};

InterruptInterface* Create(Processor*) {
    return new InterruptNoLines();
}

} // namespace

void RegisterInterruptNoLines() {
    for (uint32_t kind = 0; kind < kUnitKinds; ++kind) {
        InterruptInterface::GetFactory()->Register(kind, Create);
    }
}

} // namespace kestro::sys::cpu::irq

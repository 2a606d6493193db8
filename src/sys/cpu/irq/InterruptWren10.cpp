// The Wren10 interrupt unit: the two-level unit with the Wren10 selection and entry rules.
#include "InterruptTwoLevel.h"
#include "InterruptUnits.h"

namespace kestro::sys::cpu::irq {

namespace {

class InterruptWren10 final : public InterruptTwoLevel {
public:
    InterruptWren10() : InterruptTwoLevel(kWren10) {}
};

InterruptInterface* CreateInterruptWren10(Processor*) {
    return new InterruptWren10();
}

[[maybe_unused]] const bool registered = (RegisterInterruptWren10(), true);

} // namespace

void RegisterInterruptWren10() {
    InterruptInterface::GetFactory()->Register(kInterruptWren10, CreateInterruptWren10);
}

} // namespace kestro::sys::cpu::irq

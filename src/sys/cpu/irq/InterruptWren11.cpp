// The Wren11 interrupt unit: the prioritised unit with the Wren11 stack-frame details.
#include "InterruptPrioritised.h"
#include "InterruptUnits.h"

namespace kestro::sys::cpu::irq {

namespace {

class InterruptWren11 final : public InterruptPrioritised {
public:
    InterruptWren11() : InterruptPrioritised(true) {}
};

InterruptInterface* CreateInterruptWren11(Processor*) {
    return new InterruptWren11();
}

[[maybe_unused]] const bool registered = (RegisterInterruptWren11(), true);

} // namespace

void RegisterInterruptWren11() {
    InterruptInterface::GetFactory()->Register(kInterruptWren11, CreateInterruptWren11);
}

} // namespace kestro::sys::cpu::irq

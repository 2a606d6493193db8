// The Heron10 interrupt unit: the prioritised unit with the Heron10 stack-frame details.
#include "InterruptPrioritised.h"
#include "InterruptUnits.h"

namespace kestro::sys::cpu::irq {

namespace {

class InterruptHeron10 final : public InterruptPrioritised {
public:
    InterruptHeron10() : InterruptPrioritised(false) {}
};

InterruptInterface* CreateInterruptHeron10(Processor*) {
    return new InterruptHeron10();
}

[[maybe_unused]] const bool registered = (RegisterInterruptHeron10(), true);

} // namespace

void RegisterInterruptHeron10() {
    InterruptInterface::GetFactory()->Register(kInterruptHeron10, CreateInterruptHeron10);
}

} // namespace kestro::sys::cpu::irq

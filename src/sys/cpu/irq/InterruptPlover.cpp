// The Plover interrupt unit: the two-level unit with the Plover selection and entry rules.
#include "InterruptTwoLevel.h"
#include "InterruptUnits.h"

namespace kestro::sys::cpu::irq {

namespace {

class InterruptPlover final : public InterruptTwoLevel {
public:
    InterruptPlover() : InterruptTwoLevel(kPlover) {}
};

InterruptInterface* CreateInterruptPlover(Processor*) {
    return new InterruptPlover();
}

[[maybe_unused]] const bool registered = (RegisterInterruptPlover(), true);

} // namespace

void RegisterInterruptPlover() {
    InterruptInterface::GetFactory()->Register(kInterruptPlover, CreateInterruptPlover);
}

} // namespace kestro::sys::cpu::irq

// The Finch interrupt unit: the two-level unit with the Finch selection and entry rules.
#include "InterruptTwoLevel.h"
#include "InterruptUnits.h"

namespace kestro::sys::cpu::irq {

namespace {

class InterruptFinch final : public InterruptTwoLevel {
public:
    InterruptFinch() : InterruptTwoLevel(kFinch) {}
};

InterruptInterface* CreateInterruptFinch(Processor*) {
    return new InterruptFinch();
}

[[maybe_unused]] const bool registered = (RegisterInterruptFinch(), true);

} // namespace

void RegisterInterruptFinch() {
    InterruptInterface::GetFactory()->Register(kInterruptFinch, CreateInterruptFinch);
}

} // namespace kestro::sys::cpu::irq

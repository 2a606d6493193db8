#include "InterruptUnits.h"

#include "../BuiltinUnits.h"

namespace kestro::sys::cpu::irq {

// Called by the core before it builds its first unit: the call also keeps every unit's object
// file in a static link.
void RegisterInterruptUnits() {
    RegisterInterruptFinch();
    RegisterInterruptPlover();
    RegisterInterruptWren10();
    RegisterInterruptWren11();
    RegisterInterruptHeron10();
}

} // namespace kestro::sys::cpu::irq

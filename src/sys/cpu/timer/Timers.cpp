/*
 * Registers the instruction, host and cycle timer kinds with one call.
 */
#include "../BuiltinUnits.h"
#include "ZornTimers.h"

namespace kestro::sys::cpu::timer {

void RegisterTimers() {
    RegisterInstTimer();
    RegisterHostTimer();
    RegisterMetronTimer();
}

} // namespace kestro::sys::cpu::timer

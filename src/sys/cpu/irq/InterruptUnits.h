#ifndef KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTUNITS_H
#define KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTUNITS_H

#include <cstdint>

// Registrations of the interrupt units, one per family (InterruptInterfaceKind).
namespace kestro::sys::cpu::irq {

void RegisterInterruptFinch();
void RegisterInterruptPlover();
void RegisterInterruptWren10();
void RegisterInterruptWren11();
void RegisterInterruptHeron10();

} // namespace kestro::sys::cpu::irq

#endif

#ifndef KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTUNITS_H
#define KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTUNITS_H

#include <cstdint>

// Factory keys and registrations of the interrupt units, one per family (keyed like the
// exception handlers).
namespace kestro::sys::cpu::irq {

inline constexpr uint32_t kInterruptFinchKind = 0;
inline constexpr uint32_t kInterruptPloverKind = 1;
inline constexpr uint32_t kInterruptWren10Kind = 2;
inline constexpr uint32_t kInterruptWren11Kind = 3;
inline constexpr uint32_t kInterruptHeron10Kind = 4;

void RegisterInterruptFinch();
void RegisterInterruptPlover();
void RegisterInterruptWren10();
void RegisterInterruptWren11();
void RegisterInterruptHeron10();

} // namespace kestro::sys::cpu::irq

#endif

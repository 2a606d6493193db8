#ifndef KESTRO_SYS_CPU_IRQ_INTERRUPTINTERFACE_H
#define KESTRO_SYS_CPU_IRQ_INTERRUPTINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::irq {

// The factory keys of the per-family units, numbered like the exception handlers' keys.
enum InterruptInterfaceKind : uint32_t {
    kInterruptFinch = 0,
    kInterruptPlover = 1,
    kInterruptWren10 = 2,
    kInterruptWren11 = 3,
    kInterruptHeron10 = 4,
};

// The core's interrupt unit: it chooses and enters interrupts by the family's rules and owns the
// interrupt registers. Its factory is keyed like the exception handlers'
// (ExceptionHandlerInterface::GetKind).
class InterruptInterface {
public:
    using Factory = util::ParametricFactory<InterruptInterface, InterruptInterfaceKind, Processor>;
    static Factory* GetFactory();
    static InterruptInterfaceKind GetKind(const arch::conf::IsaOptions& options);

    virtual ~InterruptInterface() = default;
    virtual void Configure(Processor* core) = 0;
    virtual void Reset() = 0;
    // True when an interrupt was taken.
    virtual bool EnterInterrupt() = 0;
    virtual int ExitInterrupt(int level) = 0;
    virtual bool WillInterruptBeTaken() = 0;
    // Interrupt sources raise and drop lines. Devices and host-clock timers call these from
    // their own threads, so the pending state they touch is only changed atomically.
    virtual bool AssertInterrupt(uint32_t line) = 0;
    virtual bool RescindInterrupt(uint32_t line) = 0;
    // 1 for a pulse-triggered (latched) line, 0 for a level-triggered one.
    virtual int GetInterruptType(uint32_t line) const = 0;
    // Whether a debugger may raise or drop the line for its caller.
    virtual bool IsExternalInterrupt(uint32_t line) const = 0;
    // False when the register is not the unit's (or, for a write, one it derives itself); the
    // core then keeps the plain value, and a debugger's write is refused.
    virtual bool aux_reg_read(uint32_t aux, uint32_t* out) = 0;
    virtual bool aux_reg_write(uint32_t aux, uint32_t value) = 0;
};

} // namespace kestro::sys::cpu::irq

#endif

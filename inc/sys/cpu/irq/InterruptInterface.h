#ifndef KESTRO_SYS_CPU_IRQ_INTERRUPTINTERFACE_H
#define KESTRO_SYS_CPU_IRQ_INTERRUPTINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::irq {

// What the auxiliary-register paths need of the core's interrupt unit: the registers it owns.
class InterruptInterface {
public:
    virtual ~InterruptInterface() = default;
    virtual bool aux_reg_read(uint32_t aux, uint32_t* out) = 0;
    virtual bool aux_reg_write(uint32_t aux, uint32_t value) = 0;
};

} // namespace kestro::sys::cpu::irq

#endif

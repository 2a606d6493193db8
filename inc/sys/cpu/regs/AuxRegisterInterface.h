#ifndef KESTRO_SYS_CPU_REGS_AUXREGISTERINTERFACE_H
#define KESTRO_SYS_CPU_REGS_AUXREGISTERINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::aux {

// The record handed to every auxiliary-register handler.
struct Register {
    uint32_t number;
    uint32_t value;
};

// The handler of a group of auxiliary registers. Each operation returns true when the handler
// owns the register number in the record, and false (touching nothing) otherwise.
class AuxRegisterInterface {
public:
    virtual ~AuxRegisterInterface() = default;
    virtual bool AuxRead(Register* reg) = 0;
    virtual bool AuxWrite(const Register& reg) = 0;
};

} // namespace kestro::sys::cpu::aux

#endif

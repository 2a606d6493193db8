#ifndef KESTRO_SYS_CPU_REGS_VECCTRL_H
#define KESTRO_SYS_CPU_REGS_VECCTRL_H

#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"

namespace kestro::sys::cpu {
struct State;
}

namespace kestro::sys::cpu::aux {

struct CoreBinding;

// The vector-control register 0x546. Bits 4 and 24 live in the `VSC` and `VAD` flag bytes,
// where the vector engines test them; every other bit is kept in the core's auxiliary-register
// value array.
class VecCtrl : public AuxRegisterInterface {
public:
    static constexpr uint32_t kVecCtrlRegister = AUX_546;
    static constexpr uint32_t kVscBit = 4;
    static constexpr uint32_t kVadBit = 24;

    explicit VecCtrl(const CoreBinding& binding);

    bool AuxRead(Register* reg) override;
    bool AuxWrite(const Register& reg) override;

private:
    State* state_;
    AuxRegisterInterface* vector_fpu_;
};

} // namespace kestro::sys::cpu::aux

#endif

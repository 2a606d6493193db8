#ifndef KESTRO_SYS_CPU_REGS_STATUS32_H
#define KESTRO_SYS_CPU_REGS_STATUS32_H

#include <cstdint>

#include "sys/cpu/regs/AuxRegisterInterface.h"
#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {
struct State;
}

namespace kestro::sys::cpu::aux {

// What a register view needs of its core: the flag bytes and the ISA options, which are read
// at every call so that a layout always follows the core's current options. The core provides
// it; the views copy what they need, so the binding itself may be a temporary.
struct CoreBinding {
    State* state;
    const arch::conf::IsaOptions& options;
    // The vector floating-point unit, which also sees writes of the vector-control register;
    // none on a core without it.
    AuxRegisterInterface* vector_fpu = nullptr;
};

// The STATUS32 view (auxiliary register 10): the register is not stored as a word but as one
// byte per flag in `State`, so that the interpreter and generated code test and set single flags
// cheaply. The view packs those bytes into the register value and back, with the bit layout of
// the core's family and ISA options.
class Status32 : public AuxRegisterInterface {
public:
    enum Kind : uint32_t {
        kFinch = 0,
        kPlover = 1,
        kWren = 2,
        kHeron = 3,
    };

    static constexpr uint32_t kStatus32Register = 0xA;

    using StatusFactory = util::ParametricFactory<Status32, Kind, const CoreBinding>;

    // Reads the register value from the view.
    bool AuxRead(Register* reg) override;
    // Claims register 10 and changes nothing: a whole-register write goes through SetValue.
    bool AuxWrite(const Register& reg) override;

    virtual Kind GetKind() const = 0;
    virtual uint32_t GetValue() const = 0;
    // Unpacks `value` into the flag bytes, then posts the take-interrupt check when an
    // interrupt enable rose.
    virtual void SetValue(uint32_t value) = 0;

    // A new view for the binding's core family (the caller owns it). A family without a layout
    // is fatal.
    static Status32* GetInstance(const CoreBinding& binding);
    // The factory of the four layouts, filled before its first use.
    static StatusFactory* GetFactory();
};

} // namespace kestro::sys::cpu::aux

#endif

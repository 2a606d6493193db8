#ifndef KESTRO_TESTS_ISA_ZORN_DECODEFIXTURE_H
#define KESTRO_TESTS_ISA_ZORN_DECODEFIXTURE_H

#include <cstdint>
#include <memory>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::isa::zorn::testing {

// A core configuration to decode for: family bit and version (1 << isa_core).
struct Core {
    uint32_t family;
    uint32_t version;
};
constexpr Core kFinch{1, 1}, kPlover{2, 1}, kWren10{4, 1}, kWren11{4, 2}, kWren4{4, 16}, kHeron1{8, 1},
    kHeron2{8, 2};

// One core's decode context: options, zeroed state and the default register file (r0-r31, r60,
// r62, r63).
class DecodeBench {
public:
    explicit DecodeBench(Core core, bool user_mode = false) : state_(std::make_unique<sys::cpu::State>()) {
        isa.family = core.family;
        isa.version = core.version;
        // What option sanitizing gives every Heron.
        if (core.family == arch::conf::IsaOptions::kFamilyHeron) {
            isa.code_density_option = 2;
        }
        state_->pc_mask = 0xFFFFFFFE;
        state_->U = user_mode ? 1 : 0;
    }

    // Decodes `word` at `pc` into `d` (operand pointers may point into the record itself).
    void Decode(Dcode& d, uint32_t word, uint32_t pc = 0x1000) {
        sys::cpu::exc::Exception exception(isa);
        d.inst = word;
        Dcode::Context context(&d, pc, 4, *state_, isa, regs, exception);
        d.Decode(context);
    }

    // A context over `d` for calling single tasks; the exception record lives in the bench.
    Dcode::Context ContextFor(Dcode& d) {
        exception_ = std::make_unique<sys::cpu::exc::Exception>(isa);
        return Dcode::Context(&d, 0x1000, 4, *state_, isa, regs, *exception_);
    }

    uint32_t Ecr(sys::cpu::exc::ExceptionVectorEnum vector, sys::cpu::exc::ExceptionCauseEnum cause) {
        return sys::cpu::exc::Exception(isa).GetEcrEncoding(vector, cause,
                                                            sys::cpu::exc::ExceptionParamEnum::Zero);
    }
    uint32_t IllegalInstructionEcr() {
        return Ecr(sys::cpu::exc::ExceptionVectorEnum::InstructionError,
                   sys::cpu::exc::ExceptionCauseEnum::IllegalInstruction);
    }

    sys::cpu::State& state() { return *state_; }

    arch::conf::IsaOptions isa;
    Dcode::RegisterSets regs{0xD0000000FFFFFFFFull, 0xD0000000FFFFFFFFull};

private:
    std::unique_ptr<sys::cpu::State> state_;
    std::unique_ptr<sys::cpu::exc::Exception> exception_;
};

} // namespace kestro::isa::zorn::testing

#endif

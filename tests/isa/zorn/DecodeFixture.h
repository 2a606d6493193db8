#ifndef KESTRO_TESTS_ISA_ZORN_DECODEFIXTURE_H
#define KESTRO_TESTS_ISA_ZORN_DECODEFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "support/Encoder.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::isa::zorn::testing {

namespace enc = kestro::test;
using sys::cpu::exc::ExceptionCauseEnum;
using sys::cpu::exc::ExceptionVectorEnum;

// The opcode of an instruction that decoding refuses: the instruction-error record.
constexpr uint8_t kRefused = OpCode::exception;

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

    // For a row that expects the refusal (kRefused): checks that `d` is the instruction-error
    // record and answers true.
    bool Refused(const Dcode& d, uint8_t opcode) {
        if (opcode != kRefused) {
            return false;
        }
        EXPECT_TRUE(d.IsException());
        EXPECT_EQ(d.imm2, IllegalInstructionEcr());
        return true;
    }

    sys::cpu::State& state() { return *state_; }

    arch::conf::IsaOptions isa;
    Dcode::RegisterSets regs{0xD0000000FFFFFFFFull, 0xD0000000FFFFFFFFull};

private:
    std::unique_ptr<sys::cpu::State> state_;
    std::unique_ptr<sys::cpu::exc::Exception> exception_;
};

// Option sets of the table-driven tests, applied over a bench's defaults.
enum Option : uint32_t {
    kOptLl64 = 0x1,
    kOptAtomic = 0x2,
    kOptDensity1 = 0x4,
    kOptDensity2 = 0x8,
    kOptVector = 0x10,
    kOptMpy = 0x20, // 16-bit and 32-bit multiply
    kOptNoBarrel = 0x40,
    kOptRgf16 = 0x80,
    kOptMult32 = 0x100,
};

inline void ApplyOptions(DecodeBench& bench, uint32_t options) {
    arch::conf::IsaOptions& isa = bench.isa;
    isa.ll64_option = (options & kOptLl64) != 0;
    isa.atomic_option = (options & kOptAtomic) != 0;
    if (options & (kOptDensity1 | kOptDensity2)) {
        isa.code_density_option = (options & kOptDensity2) ? 2 : 1;
    }
    isa.vec_option = (options & kOptVector) != 0;
    if (options & kOptMpy) {
        isa.mpy_options |= arch::conf::IsaOptions::kMpy16 | arch::conf::IsaOptions::kMpy32;
    }
    if (options & kOptMult32) {
        isa.mpy_options |= arch::conf::IsaOptions::kMult32;
    }
    isa.barrel_shifter = (options & kOptNoBarrel) == 0;
    isa.rgf_reduced = (options & kOptRgf16) != 0;
}

// Register number of an operand slot, or kAbsent when its present bit is clear.
constexpr uint8_t kAbsent = 0xFF;
struct Slots {
    uint8_t dst1, dst2, src1, src2;
    bool operator==(const Slots&) const = default;
};
inline Slots SlotsOf(const Dcode& d) {
    return {(d.dst_flags & Dcode::kDst1) ? d.dst1_reg : kAbsent,
            (d.dst_flags & Dcode::kDst2) ? d.dst2_reg : kAbsent,
            (d.src_flags & Dcode::kSrc1) ? d.src1_reg : kAbsent,
            (d.src_flags & Dcode::kSrc2) ? d.src2_reg : kAbsent};
}
inline std::ostream& operator<<(std::ostream& out, const Slots& s) {
    return out << "{dst1 " << int(s.dst1) << ", dst2 " << int(s.dst2) << ", src1 " << int(s.src1) << ", src2 "
               << int(s.src2) << "}";
}

} // namespace kestro::isa::zorn::testing

#endif

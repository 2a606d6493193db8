// The DSP instructions: the operands of the record's operation are built from its sources and
// destinations, then the core's DSP dispatch table runs the operation. The DSP engine and the
// interpreter's own in-place path share this one body.
#ifndef KESTRO_SRC_SYS_CPU_EXU_DSPOPERANDS_H
#define KESTRO_SRC_SYS_CPU_EXU_DSPOPERANDS_H

#include <array>
#include <cstdint>

#include "isa/zorn/Dcode.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu::dsp {

using isa::zorn::Dcode;

// How an operation takes its operands: sources, destination, whether the condition is tested
// and which destination flag allows the write.
enum class Shape : uint8_t {
    kTwoOperands,     // b, c; 32-bit result through dst
    kOneOperand,      // c only; never tests the condition
    kAccumulatorOnly, // c only, no destination; never tests the condition
    kSetAccumulator,  // b, c, no destination
    kDivision,        // b, c; the result goes to the second destination
    kWideResult,      // b, c; a register-pair result at field a
    kWideSources,     // pairs of fields b and c; a register-pair result
    kWideFirstSource, // the pair of field b and c; a register-pair result
};

// Every operation not named here has two 32-bit operands.
inline constexpr auto kShapes = [] {
    std::array<Shape, kDspOpCount> t{};
    auto set = [&t](ExtDspOp first, ExtDspOp last, Shape shape) {
        for (size_t op = static_cast<size_t>(first); op <= static_cast<size_t>(last); ++op) {
            t[op] = shape;
        }
    };
    set(ExtDspOp::sat16, ExtDspOp::negs, Shape::kOneOperand);
    set(ExtDspOp::div, ExtDspOp::remu, Shape::kDivision);
    set(ExtDspOp::macd, ExtDspOp::vmac2hu, Shape::kWideResult);
    set(ExtDspOp::qmpyh, ExtDspOp::qmpyhu, Shape::kWideSources);
    set(ExtDspOp::dmpywh, ExtDspOp::dmpywhu, Shape::kWideFirstSource);
    set(ExtDspOp::qmach, ExtDspOp::qmachu, Shape::kWideSources);
    set(ExtDspOp::dmacwh, ExtDspOp::dmacwhu, Shape::kWideFirstSource);
    set(ExtDspOp::vadd4h, ExtDspOp::vsubadd, Shape::kWideSources);
    set(ExtDspOp::vrep2hl, ExtDspOp::vsext2bhm, Shape::kOneOperand);
    set(ExtDspOp::vmpy2hwf, ExtDspOp::vmpy2hwf, Shape::kWideResult);
    set(ExtDspOp::vabs2h, ExtDspOp::vnorm2h, Shape::kOneOperand);
    set(ExtDspOp::mpydf, ExtDspOp::msubdf, Shape::kWideResult);
    set(ExtDspOp::cbflyhf1r, ExtDspOp::cbflyhf1r, Shape::kOneOperand);
    set(ExtDspOp::setacc, ExtDspOp::setacc, Shape::kSetAccumulator);
    set(ExtDspOp::getacc, ExtDspOp::normacc, Shape::kOneOperand);
    set(ExtDspOp::aslacc, ExtDspOp::flagacc, Shape::kAccumulatorOnly);
    set(ExtDspOp::vpack2hbl, ExtDspOp::vext2bhmf, Shape::kOneOperand);
    set(ExtDspOp::satf, ExtDspOp::sqrtf, Shape::kOneOperand);
    return t;
}();

inline constexpr size_t kLastDspOp = static_cast<size_t>(ExtDspOp::divf);

inline bool IsImmediate(const Dcode& d, const uint32_t* source) {
    return source == &d.imm1 || source == &d.imm2;
}

// The first source as a 64-bit pair of the register file, high word first when the file's
// pair order says so; an immediate stands in both halves.
inline uint64_t FirstSourcePair(const Dcode& d, const uint32_t* registers, bool high_word_first) {
    if (IsImmediate(d, d.src1)) {
        const uint64_t value = *d.src1;
        return value << 32 | value;
    }
    const uint32_t first = registers[d.src1_reg & 62u];
    const uint32_t second = registers[(d.src1_reg & 62u) + 1];
    const uint64_t low = high_word_first ? second : first;
    const uint64_t high = high_word_first ? first : second;
    return high << 32 | low;
}

inline uint32_t ValueOf(const uint32_t* source) {
    return source != nullptr ? *source : 0;
}

// Executes the DSP instruction of `context` (a record of opcode zornext_dsp_inst). A failed
// condition clears the executed flag and changes nothing else.
[[gnu::always_inline]] inline void ExecuteDspRecord(State& state, const Dsp& dsp, ConditionCode& condition,
                                                    bool high_word_first, InstructionContext* context) {
    const Dcode& d = *context->dcode;
    const uint32_t op = d.sub_op & 0xFF;
    if (op > kLastDspOp) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN DSP EXTENSION INSTRUCTION!");
    }
    const Shape shape = kShapes[op];
    const bool tested = shape != Shape::kOneOperand && shape != Shape::kAccumulatorOnly;
    if (tested && d.cc != 0) {
        if (!condition.Eval(d.cc)) {
            context->flags &= ~kInstExecuted;
            return;
        }
        context->flags |= kInstExecuted;
    }

    DspContext operands;
    if (shape == Shape::kTwoOperands) {
        // Most operations (every multiply among them): two words in, one word out.
        const uint32_t b = ValueOf(d.src1);
        const uint32_t c = ValueOf(d.src2);
        uint32_t discarded = 0;
        operands.op = op;
        operands.src_b_lo = b;
        operands.src_b_hi = 0;
        operands.src_c_lo = c;
        operands.src_c_hi = 0;
        operands.src_b = b;
        operands.src_c = c;
        operands.dst = d.dst1 != nullptr ? d.dst1 : &discarded;
        operands.dst_reg = DspContext::kNoPairRegister;
        operands.flags = (d.set_flags != 0 ? DspContext::kSetFlags : 0u) |
                         ((d.dst_flags & Dcode::kDst1) != 0 ? DspContext::kWrite : 0u);
        dsp.Execute(operands);
        return;
    }

    uint64_t b64 = 0;
    uint64_t c64 = ValueOf(d.src2);
    uint32_t* dst = d.dst1;
    uint8_t dst_reg = DspContext::kNoPairRegister;
    uint8_t write_flag = Dcode::kDst1;
    switch (shape) {
    case Shape::kTwoOperands:
        b64 = ValueOf(d.src1);
        break;
    case Shape::kOneOperand:
        break;
    case Shape::kAccumulatorOnly:
        dst = nullptr;
        break;
    case Shape::kSetAccumulator:
        b64 = ValueOf(d.src1);
        dst = nullptr;
        break;
    case Shape::kDivision:
        b64 = ValueOf(d.src1);
        dst = d.dst2;
        write_flag = Dcode::kDst2;
        break;
    case Shape::kWideResult:
        b64 = ValueOf(d.src1);
        dst = nullptr;
        dst_reg = d.dst1_reg;
        break;
    case Shape::kWideSources:
        b64 = FirstSourcePair(d, state.R, high_word_first);
        c64 = d.GetPair(state.R, high_word_first);
        dst = nullptr;
        dst_reg = d.dst1_reg;
        break;
    case Shape::kWideFirstSource:
        b64 = FirstSourcePair(d, state.R, high_word_first);
        dst = nullptr;
        dst_reg = d.dst1_reg;
        break;
    }
    // A 32-bit result always has somewhere to go, even from a record without a destination.
    uint32_t discarded = 0;
    const bool takes_dst =
        shape == Shape::kTwoOperands || shape == Shape::kOneOperand || shape == Shape::kDivision;
    if (takes_dst && dst == nullptr) {
        dst = &discarded;
    }

    operands.op = op;
    operands.src_b_lo = static_cast<uint32_t>(b64);
    operands.src_b_hi = static_cast<uint32_t>(b64 >> 32);
    operands.src_c_lo = static_cast<uint32_t>(c64);
    operands.src_c_hi = static_cast<uint32_t>(c64 >> 32);
    operands.src_b = operands.src_b_lo;
    operands.src_c = operands.src_c_lo;
    operands.dst = dst;
    operands.dst_reg = dst_reg;
    operands.flags = (d.set_flags != 0 ? DspContext::kSetFlags : 0u) |
                     ((d.dst_flags & write_flag) != 0 ? DspContext::kWrite : 0u);
    dsp.Execute(operands);
}

} // namespace kestro::sys::cpu::exu::dsp

#endif

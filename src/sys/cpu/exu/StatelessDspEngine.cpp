// The DSP engine: turns a DSP instruction into the operands of its operation and calls the
// core's DSP dispatch table.
#include <array>

#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu {

namespace {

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
constexpr auto kShapes = [] {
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

constexpr size_t kLastDspOp = static_cast<size_t>(ExtDspOp::divf);

bool IsImmediate(const Dcode& d, const uint32_t* source) {
    return source == &d.imm1 || source == &d.imm2;
}

// The first source as a 64-bit pair of the register file, high word first when the file's
// pair order says so; an immediate stands in both halves.
uint64_t FirstSourcePair(const Dcode& d, const uint32_t* registers, bool high_word_first) {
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

uint32_t ValueOf(const uint32_t* source) {
    return source != nullptr ? *source : 0;
}

class StatelessDspEngine final : public StatelessExecutionEngineInterface {
public:
    bool Execute(Processor* core, Processor::InstructionContext* context) const override;
};

bool StatelessDspEngine::Execute(Processor* core, Processor::InstructionContext* context) const {
    const Dcode& d = *context->dcode;
    const uint32_t op = d.sub_op & 0xFF;
    if (op > kLastDspOp) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN DSP EXTENSION INSTRUCTION!");
    }
    const Shape shape = kShapes[op];
    const bool tested = shape != Shape::kOneOperand && shape != Shape::kAccumulatorOnly;
    if (tested && d.cc != 0) {
        if (!core->condition_code()->Eval(d.cc)) {
            context->flags &= ~kInstExecuted;
            return true;
        }
        context->flags |= kInstExecuted;
    }

    State& state = core->state();
    const bool high_word_first = core->sim_options().big_endian;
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

    DspContext operands;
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
    core->dsp()->Execute(operands);
    return true;
}

StatelessExecutionEngineInterface* CreateDspEngine(Processor*) {
    return new StatelessDspEngine();
}

} // namespace

bool RegisterStatelessDspEngine() {
    return StatelessExecutionEngineInterface::GetFactory()->Register(kStatelessDsp, CreateDspEngine);
}

} // namespace kestro::sys::cpu::exu

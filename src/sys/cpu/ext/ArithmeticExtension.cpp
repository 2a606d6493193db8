/*
 * Binds the saturating arithmetic operations to dispatch routines, one per operation. Init
 * installs member templates that take the arithmetic function as a compile-time argument, run it
 * on the operands, store the value and pass the result with the context's flags to SetFlags.
 * IsDispatcheable tells a dispatcher which operations the unit claims, which is none on a core
 * without the sat option.
 */
#include "sys/cpu/ext/ArithmeticExtension.h"

#include "arch/conf/IsaOptions.h"
#include "sys/cpu/ext/SaturatingArithmetic.h"

namespace kestro::sys::cpu {

namespace {

// Works as the unit's upper bound only while its operations come first in ExtDspOp and subsdw is
// the last of them.
constexpr uint32_t kLastOp = static_cast<uint32_t>(ExtDspOp::subsdw);

} // namespace

// Reads src_c alone; src_b plays no part in the one-operand forms.
template <auto kOperation> void ArithmeticExtension::OneOperand(const DspContext& context) {
    const arith::Result result = kOperation(context.src_c);
    *context.dst = result.value;
    arith::SetFlags(*state_, result, context.flags);
}

template <auto kOperation> void ArithmeticExtension::TwoOperands(const DspContext& context) {
    const arith::Result result = kOperation(context.src_b, context.src_c);
    *context.dst = result.value;
    arith::SetFlags(*state_, result, context.flags);
}

// Stores the value only: unlike the templates above, it sets no flags.
void ArithmeticExtension::DivisionAccelerator(const DspContext& context) {
    *context.dst = arith::DivisionAccelerator(context.src_b, context.src_c);
}

void ArithmeticExtension::Init(Processor* core, State* state) {
    Bind(core, state);
    using A = ArithmeticExtension;
    // One row per operation, in operation order.
    Install(ExtDspOp::sat16, &A::OneOperand<arith::Saturate16>);
    Install(ExtDspOp::rnd16, &A::OneOperand<arith::Round16>);
    Install(ExtDspOp::abssw, &A::OneOperand<arith::AbsoluteWordWithSaturation>);
    Install(ExtDspOp::abss, &A::OneOperand<arith::AbsoluteWithSaturation>);
    Install(ExtDspOp::negsw, &A::OneOperand<arith::NegateWordWithSaturation>);
    Install(ExtDspOp::negs, &A::OneOperand<arith::NegateWithSaturation>);
    Install(ExtDspOp::adds, &A::TwoOperands<arith::SignedAddWithSaturation>);
    Install(ExtDspOp::subs, &A::TwoOperands<arith::SignedSubtractWithSaturation>);
    Install(ExtDspOp::divaw, &A::DivisionAccelerator);
    Install(ExtDspOp::asls, &A::TwoOperands<arith::ArithmeticShiftLeftWithSaturation>);
    Install(ExtDspOp::asrs, &A::TwoOperands<arith::ArithmeticShiftRightWithSaturation>);
    Install(ExtDspOp::addsdw, &A::TwoOperands<arith::SignedAddWithSaturationDualWord>);
    Install(ExtDspOp::subsdw, &A::TwoOperands<arith::SignedSubtractWithSaturationDualWord>);
}

bool ArithmeticExtension::IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const {
    return static_cast<uint32_t>(op) <= kLastOp && isa.sat;
}

} // namespace kestro::sys::cpu

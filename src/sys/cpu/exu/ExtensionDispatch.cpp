// The instructions that the interpreter hands to other units: the stateless engines of the
// floating-point, first-generation extension and vector groups, the XY-memory and bit-stream
// units, and the user and plug-in extension instructions.
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu {

namespace {

using exc::ExceptionCauseEnum;
using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The sub-operations of the bit-stream instruction: BSPEEK, BSPOP, BSPUSH.
constexpr uint32_t kBitStreamLastSubOp = 2;

} // namespace

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecuteExtensionGroup(const Dcode& d) {
    auto stateless = [&](StatelessEngineKind kind) {
        if (stateless_[kind] == nullptr) {
            // No engine of the group is built: the instruction is not there.
            RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
            return;
        }
        stateless_[kind]->Execute(core_, &context_);
    };
    switch (d.opcode) {
    case OpCode::zornext_inst:
        stateless(kStatelessExt);
        return;
    case OpCode::zornext_fpu_inst:
        stateless(kStatelessFpu);
        return;
    case OpCode::zornext_dsp_inst:
        stateless(kStatelessDsp);
        return;
    case OpCode::vec_inst:
        stateless(kStatelessVec);
        return;
    case OpCode::zornext_xy_inst:
        if (d.sub_op != 0) {
            KESTRO_UNREACHABLE();
        }
        // The XY unit has no custom actions yet.
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    case OpCode::zornext_bitstream_inst:
        if (d.sub_op > kBitStreamLastSubOp) {
            KESTRO_UNREACHABLE();
        }
        // No bit-stream unit is built yet.
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    default:
        // eia_zop, eia_sop, eia_dop and ext_inst: no extension plug-in executes them yet. A user
        // extension instruction whose condition fails is skipped like any other.
        if (d.opcode != OpCode::ext_inst && !ConditionHolds(d)) {
            return;
        }
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    }
}

#define KESTRO_EXTENSION_DISPATCH(mode)                                                                      \
    template void InterpreterEngine<mode>::ExecuteExtensionGroup(const Dcode&);
KESTRO_EXTENSION_DISPATCH(kDebugInterpreterMode)
KESTRO_EXTENSION_DISPATCH(kFastInterpreterMode)
#undef KESTRO_EXTENSION_DISPATCH

} // namespace kestro::sys::cpu::exu

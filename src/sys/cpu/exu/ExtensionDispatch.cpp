// The instructions that the interpreter hands to other units: the stateless engines of the
// floating-point, first-generation extension and vector groups, the XY-memory and bit-stream
// units, and the user and plug-in extension instructions.
#include "DspOperands.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/bitstream/BitStreamProcessor.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu {

namespace {

using exc::ExceptionCauseEnum;
using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The sub-operations of the bit-stream instruction: BSPEEK, BSPOP, BSPUSH.
constexpr uint32_t kBitStreamLastSubOp = 2;
constexpr uint8_t kRegLimm = 62;

// The operand block of an extension instruction: the destination as a register number, the
// sources as values (64-bit ones as register pairs or a doubled immediate).
template <typename Block>
Block EncodeOperands(const Dcode& d, bool wide, const State& state, bool high_word_first,
                     uint32_t core_number) {
    Block block{};
    if ((d.dst_flags & Dcode::kDst1) != 0) {
        block.slots[0].value = d.dst1_reg;
        block.slots[0].kind = kEiaOperandRegister;
        block.num_dests = 1;
    }
    uint32_t next = 2;
    auto add = [&](uint64_t value) {
        block.slots[next].value = static_cast<decltype(block.slots[next].value)>(value);
        block.slots[next].kind = kEiaOperandValue;
        ++next;
        ++block.num_sources;
    };
    const bool first = wide ? (d.src_flags & Dcode::kSrc1Pair) != 0 || d.src1_reg == kRegLimm
                            : (d.src_flags & Dcode::kSrc1) != 0 || d.src1_reg == kRegLimm;
    if (first && d.src1 != nullptr) {
        add(wide ? dsp::FirstSourcePair(d, state.R, high_word_first) : *d.src1);
    }
    const bool second = (wide ? (d.src_flags & Dcode::kSrc2Pair) != 0 : (d.src_flags & Dcode::kSrc2) != 0) ||
                        d.src2 == &d.imm2 || d.src2_reg == kRegLimm;
    if (second && d.src2 != nullptr) {
        add(wide ? d.GetPair(state.R, high_word_first) : *d.src2);
    }
    block.set_flags = d.set_flags != 0 ? 1 : 0;
    block.instruction_word = d.inst;
    block.core_number = core_number;
    return block;
}

// The class code of a plug-in's instruction, folded back from the decoded kind.
uint32_t PluginClassOf(const Dcode& d) {
    return (d.kind & 0x7) | ((d.kind & Dcode::kKindLoad) != 0 ? 0x8 : 0) |
           ((d.kind & Dcode::kKindStore) != 0 ? 0x10 : 0) | ((d.kind & Dcode::kKindJump) != 0 ? 0x20 : 0);
}

} // namespace

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecuteEiaInstruction(const Dcode& d) {
    if (!ConditionHolds(d)) {
        return;
    }
    context_.flags |= kInstExecuted;
    ExtensionManager* extensions = core_->units().extensions;
    const EiaInstruction* record = extensions != nullptr ? extensions->GetEiaInstruction(d.sub_op) : nullptr;
    if (record == nullptr || record->descriptor == nullptr || record->extension == nullptr) {
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    }
    ExtensionState& es = extensions->GetExtensionState();
    es.ClearException();
    ZORN_kestroext* plugin = record->extension->plugin;
    const bool high_first = sim_options_.big_endian;
    const uint32_t core_number = isa_options_.zornnum;
    uint32_t result;
    if (record->supports_64bit_operands && (record->operand_width > 1 || record->force_wide)) {
        result = plugin->execute64(
            record->descriptor,
            EncodeOperands<EiaOperands64>(d, record->operand_width >= 2, state_, high_first, core_number));
    } else {
        result = plugin->execute(record->descriptor,
                                 EncodeOperands<EiaOperands32>(d, false, state_, high_first, core_number));
    }
    if (result == kEiaNotImplemented) {
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    }
    if (result == kEiaException) {
        exception_.Vector(exc::ExceptionVectorEnum::Extension);
        es.vector = static_cast<uint8_t>(exception_.vector_number);
        exception_.cause_number = es.cause;
        exception_.param_number = es.param;
        exception_.efa = state_.pc;
        exception_.eret = state_.pc;
        core_->EnterException();
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecutePluginInstruction(const Dcode& d) {
    ExtensionManager* extensions = core_->units().extensions;
    auto* api = static_cast<ZORN_kestroext_inst_api*>(const_cast<void*>(d.ext));
    if (extensions == nullptr || api == nullptr) {
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    }
    const bool limm = (d.imm_flags & (Dcode::kImmLimm | Dcode::kImmPluginLimm)) != 0;
    const uint32_t length = limm ? d.size - d.limm_size : d.size;
    // A branch, jump, flag or trap class ends the block; so does the enter or leave class of
    // a jump through BLINK.
    if ((d.kind & (Dcode::kKindBranch | Dcode::kKindJump | Dcode::kKindFlag | Dcode::kKindTrap)) != 0 ||
        ((d.kind & Dcode::kKindEnterLeave) != 0 && (d.flags & Dcode::kFlagJumpThroughBlink) != 0)) {
        context_.block_end |= 0x1;
    }
    ExtensionState& es = extensions->GetExtensionState();
    es.vector = es.cause = es.param = 0;
    es.efa = es.eret = state_.pc;
    context_.flags |= kInstExecuted;
    // The plug-in's trace output follows the instruction's own line: that line is committed
    // now, and the commit does not commit it again.
    if constexpr (kMode == kDebugInterpreterMode) {
        if (core_->trace_flag()) {
            core_->TraceCommit(true);
        }
    }
    const int result = api->execute(state_.pc, length, d.inst, limm ? d.limm_size : 0, d.imm1, d.imm2,
                                    PluginClassOf(d), d.sub_op);
    if (result == 1) {
        state_.next_pc = es.next_pc & state_.pc_mask;
        return;
    }
    if (result == 2) {
        if (es.vector == 0) {
            // A plug-in that raises without naming the exception gets the extension vector.
            exception_.Vector(exc::ExceptionVectorEnum::Extension);
        } else {
            exception_.vector_number = es.vector;
        }
        exception_.cause_number = es.cause;
        exception_.param_number = es.param;
        exception_.efa = es.efa;
        exception_.eret = es.eret & ~1u;
        core_->EnterException();
        context_.flags &= ~kInstExecuted;
    }
}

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
        // The modifier word in the long immediate advances its pointer.
        if (xy_ != nullptr) {
            xy_->DoCustomAction(
                {xy::XyMemoryInterface::kActionAdvancePointer, d.src2 != nullptr ? *d.src2 : 0});
            return;
        }
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    case OpCode::zornext_bitstream_inst:
        if (d.sub_op > kBitStreamLastSubOp) {
            KESTRO_UNREACHABLE();
        }
        if (bitstream::BitStreamProcessor* unit = core_->units().bitstream) {
            // BSPEEK and BSPOP are single-operand forms: their one source is the c or u6 operand,
            // which the decoder wires as the second source; BSPUSH takes b and c.
            const bool single = d.sub_op != bitstream::BitStreamProcessor::kPush;
            // BSPEEK and BSPOP always run; BSPUSH has a condition.
            if (!single && !ConditionHolds(d)) {
                return;
            }
            const uint32_t* count = single ? d.src2 : d.src1;
            const uint32_t first = count != nullptr ? *count : 0;
            const uint32_t second = !single && d.src2 != nullptr ? *d.src2 : 0;
            uint32_t result = 0;
            unit->Exec({d.sub_op, first, second, &result});
            if (d.dst1 != nullptr) {
                *d.dst1 = result;
            }
            return;
        }
        // A core without the bit-stream option.
        RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
        return;
    case OpCode::ext_inst:
        ExecutePluginInstruction(d);
        return;
    default:
        ExecuteEiaInstruction(d);
        return;
    }
}

#define KESTRO_EXTENSION_DISPATCH(mode)                                                                      \
    template void InterpreterEngine<mode>::ExecuteExtensionGroup(const Dcode&);                              \
    template void InterpreterEngine<mode>::ExecuteEiaInstruction(const Dcode&);                              \
    template void InterpreterEngine<mode>::ExecutePluginInstruction(const Dcode&);
KESTRO_EXTENSION_DISPATCH(kDebugInterpreterMode)
KESTRO_EXTENSION_DISPATCH(kFastInterpreterMode)
#undef KESTRO_EXTENSION_DISPATCH

} // namespace kestro::sys::cpu::exu

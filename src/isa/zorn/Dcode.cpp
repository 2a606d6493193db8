/*
 * Answers questions about an already decoded instruction: its name, its default latency, whether
 * it takes several cycles, whether it names an interrupt link register, and the 64-bit value of
 * its second operand. The extension opcodes share one opcode value per group, so sub_op selects
 * the instruction within it.
 */
#include "isa/zorn/Dcode.h"

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/ExtensionLookupInterface.h"

namespace kestro::isa::zorn {

const char* Dcode::GetOpcodeAsString() const {
    switch (opcode) {
    case OpCode::zornext_inst:
        // A sub_op beyond the table is replaced by 0xFF before the cast, so it cannot pass for a
        // listed operation.
        return OpCode::ToString(static_cast<OpCode::ExtOp>(sub_op < OpCode::kNumExtOps ? sub_op : 0xFF));
    case OpCode::zornext_dsp_inst:
        return OpCode::ToString(
            static_cast<OpCode::ExtDspOp>(sub_op < OpCode::kNumExtDspOps ? sub_op : 0xFF));
    default:
        return OpCode::ToString(static_cast<OpCode::Op>(opcode));
    }
}

uint8_t Dcode::GetMetronDefaultLatency() const {
    if (opcode == OpCode::zornext_inst) {
        return OpCode::GetDefaultLatency(
            static_cast<OpCode::ExtOp>(sub_op < OpCode::kNumExtOps ? sub_op : 0xFF));
    }
    // DSP extension instructions also land here and get the latency of their shared opcode,
    // whatever their sub_op.
    return OpCode::GetDefaultLatency(static_cast<OpCode::Op>(opcode));
}

bool Dcode::IsMultiCycleInst(const arch::conf::IsaOptions& isa,
                             const ExtensionLookupInterface* extensions) const {
    switch (opcode) {
    case OpCode::aex:
    case OpCode::lr:
    case OpCode::zornext_fpu_inst:
        return true;
    case OpCode::zornext_dsp_inst:
        // mpyw to mpyhu run in one cycle on the DSP unit; vmac2h and vmac2hu always do.
        if (sub_op >= 13 && sub_op <= 18) {
            return isa.dsp_option == 0;
        }
        return (sub_op >= 19 && sub_op <= 38) || (sub_op >= 41 && sub_op <= 56);
    case OpCode::eia_zop:
    case OpCode::eia_sop:
    case OpCode::eia_dop:
        return IsMultiCycleEiaInst(extensions);
    default:
        return false;
    }
}

bool Dcode::IsMultiCycleEiaInst(const ExtensionLookupInterface* extensions) const {
    // The range test relies on eia_zop, eia_sop and eia_dop being consecutive in the enum. With no
    // extension lookup or no record the answer is false.
    if (opcode < OpCode::eia_zop || opcode > OpCode::eia_dop || extensions == nullptr) {
        return false;
    }
    const EiaInstruction* record = extensions->GetEiaInstruction(sub_op);
    // Only a blocking, unpipelined instruction counts: with latency 4 it is multi-cycle, with
    // latency 1 it is not.
    return record != nullptr && record->timing.blocking && !record->timing.pipelined &&
           record->timing.latency != 1;
}

bool Dcode::IsLinkRegAccessInst(const arch::conf::IsaOptions& isa) const {
    const uint8_t regs[4] = {src1_reg, src2_reg, dst1_reg, dst2_reg};
    for (uint8_t reg : regs) {
        if (reg == kRegIlink1) {
            return true;
        }
    }
    // r30 is a general register where only r29 links interrupts.
    if (isa.traits().single_interrupt_link) {
        return false;
    }
    for (uint8_t reg : regs) {
        if (reg == kRegIlink2) {
            return true;
        }
    }
    return false;
}

uint64_t Dcode::GetPair(const uint32_t* registers, bool high_word_first) const {
    // An immediate is recognised by address, so src2 must point into this same object. It fills
    // both halves: 5 gives 0x0000000500000005, and word order makes no difference.
    if (src2 == &imm1 || src2 == &imm2) {
        const uint64_t value = *src2;
        return value << 32 | value;
    }
    // An odd register number is rounded down to its pair: 5 reads registers 4 and 5, with 4 as the
    // low word unless high_word_first is set.
    const uint32_t first = registers[src2_reg & ~1u];
    const uint32_t second = registers[(src2_reg & ~1u) + 1];
    const uint64_t low = high_word_first ? second : first;
    const uint64_t high = high_word_first ? first : second;
    return high << 32 | low;
}

} // namespace kestro::isa::zorn

/*
 * Holds what the translator knows about the block and instruction it is working on, and chooses
 * the C expressions that stand for operands in the generated text. SetCurrentBlock and then
 * SetCurrentInst start each step by clearing older state; the WireUp methods then set the operand
 * symbols, adding assignments to the code buffer where an operand needs a temporary. The pair and
 * store helpers build on those symbols, so they come after wiring. The remaining queries pass on
 * options and properties of the core.
 */
#include "translate/TranslationContext.h"

#include <cstdio>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"
#include "util/StringAllocator.h"

namespace kestro::translate {

namespace {

using isa::zorn::Dcode;

constexpr uint32_t kRegisters = 64;
constexpr uint32_t kPcRegister = 63;
// Beyond a delayed branch's own "s->auxs[0x412]" no register text is longer.
constexpr size_t kSymbolLength = 56;

// The register texts, built once: entry i of each table names register i.
struct SymbolTables {
    // The getters return pointers into these arrays, so callers get a register's text without
    // allocating or freeing anything.
    char r[kRegisters][kSymbolLength];
    char rc[kRegisters][kSymbolLength];
    char pair_le[kRegisters][kSymbolLength];
    char pair_be[kRegisters][kSymbolLength];

    SymbolTables() {
        for (uint32_t i = 0; i < kRegisters; ++i) {
            snprintf(r[i], kSymbolLength, "s->R[%u]", i);
            snprintf(rc[i], kSymbolLength, "s->R_avail[%u]", i);
            // Two neighbouring registers share a pair: 4 and 5 both give "s->RPAIR[2]".
            snprintf(pair_le[i], kSymbolLength, "s->RPAIR[%u]", i / 2);
            // Swaps the two 32-bit halves of the pair, so that 0x1111111122222222 reads as
            // 0x2222222211111111. The outer brackets let the text stand as an operand in any
            // larger expression.
            snprintf(pair_be[i], kSymbolLength, "((s->RPAIR[%u]<<32)|(s->RPAIR[%u]>>32))", i / 2, i / 2);
        }
    }
};

const SymbolTables& Tables() {
    // Built on the first call, by one thread only, and constant afterwards, so the returned texts
    // can be shared between threads and stay valid until the process exits.
    static const SymbolTables tables;
    return tables;
}

} // namespace

const char* Compiler::GetRegisterSymbol(uint32_t i) {
    // The remainder keeps every index inside the table: 64 gives register 0. PairHalf can ask for
    // one past the last register and relies on this.
    return Tables().r[i % kRegisters];
}

const char* Compiler::GetRegisterTimeMetronSymbol(uint32_t i) {
    return Tables().rc[i % kRegisters];
}

const char* Compiler::GetRegisterPairLeSymbol(uint32_t i) {
    return Tables().pair_le[i % kRegisters];
}

const char* Compiler::GetRegisterPairBeSymbol(uint32_t i) {
    return Tables().pair_be[i % kRegisters];
}

// The buffer, the options and the unit are kept by address and must outlive the context. The other
// members set here come from the unit's core.
TranslationContext::TranslationContext(util::CodeBuffer* buffer, const arch::conf::SimOptions& options,
                                       const TranslationWorkUnit& unit)
    : buffer_(buffer), unit_(&unit), core_(unit.core()),
      disasm_(core_->GetIsaOptions(), core_->GetExtensionLookup()), pipeline_(core_->GetPipelineModel()),
      memory_map_model_(core_->GetMemoryMapModel()),
      instruction_count_timer_(core_->HasInstructionCountTimer()), options_(&options) {}

// Puts back everything that belongs to one block, so that nothing decided for the previous block
// leaks into the next. The symbols become null until the WireUp methods set them again.
void TranslationContext::ResetBlock() {
    current_pc = 1;
    next_pc = 1;
    pc_assigned = false;
    delay_slot_pending = false;
    loop_back_registered = false;
    loop_counter_pending = false;
    loop_bounds_before = false;
    registered_loop_end = 1;
    fall_through_address = 1;
    taken_address = 1;
    direct_transfer_ = false;
    indirect_transfer_ = false;
    conditional = false;
    commit_tracked = false;
    src1_sym = nullptr;
    src2_base_sym = nullptr;
    src2_sym = nullptr;
    target_sym = nullptr;
    instruction_count = 0;
    block_text = 0;
    last_instruction_text = 0;
    two_sided_end.reset();
    counted_sections.clear();
    access_sections.clear();
}

void TranslationContext::SetCurrentBlock(BasicBlock* block) {
    // The reset comes first because it also overwrites current_pc. With a null block the context
    // simply stays in its reset state.
    ResetBlock();
    current_block_ = block;
    current_pc = block != nullptr ? block->virtual_address() : 1;
}

// Clears only the flags of a single instruction. Operand symbols keep the previous instruction's
// values until they are wired again, and the block's transfer state has to last until the block
// ends.
void TranslationContext::ResetInstr() {
    conditional = false;
    model_update_emitted = false;
    pending_action_check = false;
}

void TranslationContext::SetCurrentInst(Dcode* dcode) {
    ResetInstr();
    current_inst_ = dcode;
}

// Compares addresses, not contents, so an equal instruction elsewhere in the block does not match.
// Without a block, or in an empty one, the answer is false; in a block of one instruction this and
// the test for the last one are both true.
bool TranslationContext::IsCurrentInstFirstBlockInstr() const {
    return current_block_ != nullptr && !current_block_->instructions().empty() &&
           current_block_->instructions().front()->dcode() == current_inst_;
}

bool TranslationContext::IsCurrentInstLastBlockInstr() const {
    return current_block_ != nullptr && !current_block_->instructions().empty() &&
           current_block_->instructions().back()->dcode() == current_inst_;
}

const arch::conf::IsaOptions& TranslationContext::GetIsaOptions() const {
    return core_->GetIsaOptions();
}

const arch::PageArch& TranslationContext::GetPageArch() const {
    return core_->GetPageArch();
}

bool TranslationContext::IsTracingEnabled() const {
    return (options_->trace_flags & arch::conf::SimOptions::kTraceInstructions) != 0;
}

bool TranslationContext::IsFastDebugModeEnabled() const {
    return options_->fast_enable_debug;
}

bool TranslationContext::IsMetronEnabled() const {
    return options_->cycle;
}

bool TranslationContext::IsMemoryModelEnabled() const {
    return options_->memory_model;
}

bool TranslationContext::IsProfilingEnabled() const {
    return options_->profile;
}

bool TranslationContext::IsPcFreqRecordingEnabled() const {
    return options_->pc_freq_recording;
}

bool TranslationContext::IsCallFreqRecordingEnabled() const {
    return options_->call_freq_recording;
}

bool TranslationContext::IsCallGraphRecordingEnabled() const {
    return options_->call_graph_recording;
}

bool TranslationContext::IsLimmFreqRecordingEnabled() const {
    return options_->limm_freq_recording;
}

bool TranslationContext::IsDelaySlotKilledRecordingEnabled() const {
    return options_->dkilled_recording;
}

bool TranslationContext::IsKilledPredicatedRecordingEnabled() const {
    return options_->killed_recording;
}

bool TranslationContext::IsInstructionHistoryRecordingEnabled() const {
    return options_->instr_history;
}

bool TranslationContext::IsStandAloneHostLinkEnabled() const {
    return core_->GetCpuOptions().hlink;
}

bool TranslationContext::IsEarlyHostLinkEnabled() const {
    return core_->GetCpuOptions().do_early_hostlink;
}

bool TranslationContext::IsCurrentPcEarlyHostLinkTarget() const {
    return current_pc == static_cast<uint32_t>(core_->GetCpuOptions().hlink_blocked_peek);
}

bool TranslationContext::IsTrapEmulationEnabled() const {
    return core_->GetCpuOptions().emt;
}

bool TranslationContext::IsAnyMemoryModelledExternally() const {
    return core_->GetMemoryDeviceBytes() != 0;
}

// Stricter than IsAnyMemoryModelledExternally: it takes 0x7fffffff bytes or more, so with a
// smaller non-zero amount that query is true and this one false.
bool TranslationContext::IsExternalMemoryAccessorOptimisationEnabled() const {
    return core_->GetMemoryDeviceBytes() > 0x7ffffffeull;
}

uint32_t TranslationContext::GetAlignedPc(uint32_t address) const {
    return address & core_->GetPcMask();
}

bool TranslationContext::IsInstAtLoopEnd(uint32_t pc) const {
    return core_->GetLoopRegistry().IsLoopEnd(pc);
}

// Marks the block as ending in a direct transfer and keeps both successors. The mark holds until
// ResetBlock, and a later call replaces the addresses.
void TranslationContext::SetDirectBlockControlTransfer(uint32_t fall_through, uint32_t taken) {
    direct_transfer_ = true;
    fall_through_address = fall_through;
    taken_address = taken;
}

// The text lives in one buffer of the context, so the next call overwrites it. The two source
// operands can still use it together, because both pass only imm1 here and so write the same text;
// imm2 and the target go through t2. A value of 16 gives "0x00000010".
const char* TranslationContext::ImmediateText(uint32_t value) {
    if (value == 0) {
        snprintf(immediate_, sizeof(immediate_), "0");
    } else {
        snprintf(immediate_, sizeof(immediate_), "0x%08x", value);
    }
    return immediate_;
}

void TranslationContext::WireUpTargetSym(const Dcode& dcode) {
    // A branch with a delay slot must not change the pc yet, as the slot's instruction runs first;
    // its target goes to the separate symbol instead.
    target_sym =
        (dcode.flags & Dcode::kFlagDelaySlot) != 0 ? Compiler::GetBtaSymbol() : Compiler::GetPcSymbol();
}

void TranslationContext::WireUpSrc1Sym(const Dcode& dcode) {
    // An operand's kind is told by where its pointer leads: into the decoded instruction's own
    // imm1 for an immediate, elsewhere for a register.
    const bool immediate = dcode.src1 == &dcode.imm1;
    if ((dcode.src_flags & Dcode::kSrc1) != 0 && !immediate) {
        if (dcode.src1_reg == kPcRegister) {
            // The pc register is read as a constant known at translation time, with the low two
            // bits cleared: at 0x1006 the value is 0x1004. The assignment is added right away, so
            // current_pc must be set, and this call made, before the text that uses t1.
            buffer_->Add("\tt1 = (uint32)0x%08x;\n", current_pc & ~3u);
            src1_sym = Compiler::GetT1Symbol();
        } else {
            src1_sym = Compiler::GetRegisterSymbol(dcode.src1_reg);
        }
        return;
    }
    // An operand that is neither a register nor an immediate reads as zero, so src1_sym is never
    // null after this call.
    src1_sym = immediate ? ImmediateText(dcode.imm1) : Compiler::GetZeroSymbol();
}

void TranslationContext::WireUpSrc2Sym(const Dcode& dcode) {
    // Sets two symbols: src2_base_sym for the operand before any long immediate is considered, and
    // src2_sym for the value to use. They differ only when the operand is imm2 or the target.
    const bool first_immediate = dcode.src2 == &dcode.imm1;
    if ((dcode.src_flags & Dcode::kSrc2) != 0) {
        if (first_immediate) {
            src2_base_sym = ImmediateText(dcode.imm1);
        } else if (dcode.src2_reg == kPcRegister && dcode.src2 != &dcode.imm2 &&
                   dcode.src2 != &dcode.target) {
            // Uses reg1 where the first operand uses t1, so an instruction naming the pc twice
            // does not write one temporary for both.
            buffer_->Add("\treg1 = (uint32)0x%08x;\n", current_pc & ~3u);
            src2_base_sym = Compiler::GetReg1Symbol();
        } else {
            src2_base_sym = Compiler::GetRegisterSymbol(dcode.src2_reg);
        }
    } else {
        src2_base_sym = first_immediate ? ImmediateText(dcode.imm1) : Compiler::GetZeroSymbol();
    }
    const bool second_immediate = dcode.src2 == &dcode.imm2;
    const bool third_immediate = (dcode.imm_flags & Dcode::kImmTarget) != 0 && dcode.src2 == &dcode.target;
    if (second_immediate || third_immediate) {
        // Reads through the operand's pointer, which serves imm2 and the target alike. The value
        // goes into t2, leaving the shared immediate text to src1_sym.
        const uint32_t value = *dcode.src2;
        if (value == 0) {
            buffer_->Add("\tt2 = 0;\n");
        } else {
            buffer_->Add("\tt2 = 0x%08x;\n", value);
        }
        src2_sym = Compiler::GetT2Symbol();
    } else {
        src2_sym = src2_base_sym;
    }
}

const char* TranslationContext::PairHalf(uint32_t reg, bool high) const {
    // With the pair-order flag clear the named register holds the low word.
    const bool named = high == core_->IsPairHighWordFirst();
    return Compiler::GetRegisterSymbol(named ? reg : reg + 1);
}

const char* TranslationContext::SourcePairHalf(const Dcode& dcode, bool first, bool high) const {
    // For imm1 or imm2 the symbol comes from the WireUp call made earlier for this instruction;
    // without it, the result would be null or belong to another instruction. Registers need no
    // wiring here.
    const uint32_t* operand = first ? dcode.src1 : dcode.src2;
    if (operand == &dcode.imm1 || operand == &dcode.imm2) {
        return first ? src1_sym : src2_sym;
    }
    return PairHalf(first ? dcode.src1_reg : dcode.src2_reg, high);
}

const char* TranslationContext::GetSrc1PairHighSym(const Dcode& dcode) const {
    return SourcePairHalf(dcode, true, true);
}

const char* TranslationContext::GetSrc1PairLowSym(const Dcode& dcode) const {
    return SourcePairHalf(dcode, true, false);
}

const char* TranslationContext::GetSrc2PairHighSym(const Dcode& dcode) const {
    return SourcePairHalf(dcode, false, true);
}

const char* TranslationContext::GetSrc2PairLowSym(const Dcode& dcode) const {
    return SourcePairHalf(dcode, false, false);
}

const char* TranslationContext::GetDst1PairHighSym(const Dcode& dcode) const {
    return PairHalf(dcode.dst1_reg, true);
}

const char* TranslationContext::GetDst1PairLowSym(const Dcode& dcode) const {
    return PairHalf(dcode.dst1_reg, false);
}

const char* TranslationContext::GetDst2PairHighSym(const Dcode& dcode) const {
    return PairHalf(dcode.dst2_reg, true);
}

const char* TranslationContext::GetDst2PairLowSym(const Dcode& dcode) const {
    return PairHalf(dcode.dst2_reg, false);
}

const char* TranslationContext::GetRegisterPairSym(uint32_t i) const {
    // On a big-endian core the text with swapped halves is taken, so it can only be read, not
    // assigned to.
    return core_->IsBigEndian() ? Compiler::GetRegisterPairBeSymbol(i) : Compiler::GetRegisterPairLeSymbol(i);
}

const char* TranslationContext::GetStoreDoubleDataSym(const Dcode& dcode,
                                                      util::StringAllocator* allocator) const {
    const bool immediate =
        dcode.src2 == &dcode.imm1 || dcode.src2 == &dcode.imm2 || dcode.src2 == &dcode.target;
    if (!immediate) {
        return GetRegisterPairSym(dcode.src2_reg);
    }
    constexpr uint32_t kLength = 128;
    char* text = allocator->Allocate(kLength);
    // The inner cast makes the 32-bit value signed before it is widened, so 0x80000000 becomes
    // 0xffffffff80000000. The text comes from the allocator, not from the shared immediate buffer,
    // and is valid as long as the allocator keeps it.
    snprintf(text, kLength, "((sint64)((sint32)%s))", src2_sym != nullptr ? src2_sym : "0");
    return text;
}

// next_pc must already hold the loop's end, as it is copied here and later changes are not
// followed. The registry files the check under the block's physical address; with no current block
// only the context's own flags change.
void TranslationContext::RegisterZolLoopBackCheck() {
    pc_assigned = true;
    loop_back_registered = true;
    registered_loop_end = next_pc;
    indirect_transfer_ = true;
    if (current_block_ != nullptr) {
        core_->GetLoopRegistry().RegisterLoopBackCheck(current_block_->physical_address(),
                                                       registered_loop_end);
    }
}

} // namespace kestro::translate

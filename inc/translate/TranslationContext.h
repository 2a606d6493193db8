#ifndef KESTRO_TRANSLATE_TRANSLATIONCONTEXT_H
#define KESTRO_TRANSLATE_TRANSLATIONCONTEXT_H

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "isa/zorn/Disasm.h"
#include "translate/Compiler.h"
#include "translate/TranslationCoreInterface.h"

namespace kestro::isa::zorn {
class Dcode;
}
namespace kestro::util {
class CodeBuffer;
class StringAllocator;
} // namespace kestro::util

namespace kestro::translate {

class BasicBlock;
class TranslationWorkUnit;

// What the code generator carries while it emits one work unit: where the text goes, the core
// and options it serves, the block and instruction being emitted, the C expressions of the
// current operands, the shape of the block's exit and the zero-overhead-loop bookkeeping.
class TranslationContext {
public:
    TranslationContext(util::CodeBuffer* buffer, const arch::conf::SimOptions& options,
                       const TranslationWorkUnit& unit);
    TranslationContext(const TranslationContext&) = delete;
    TranslationContext& operator=(const TranslationContext&) = delete;

    void ResetBlock();
    void SetCurrentBlock(BasicBlock* block);
    BasicBlock* GetCurrentBlock() const { return current_block_; }
    BasicBlock* block() const { return current_block_; }
    void ResetInstr();
    void SetCurrentInst(isa::zorn::Dcode* dcode);
    isa::zorn::Dcode* GetCurrentInst() const { return current_inst_; }
    isa::zorn::Dcode* inst() const { return current_inst_; }
    bool IsCurrentInstFirstBlockInstr() const;
    bool IsCurrentInstLastBlockInstr() const;

    const arch::conf::SimOptions& GetSimOptions() const { return *options_; }
    const arch::conf::IsaOptions& GetIsaOptions() const;
    const arch::PageArch& GetPageArch() const;
    bool IsTracingEnabled() const;
    bool IsFastDebugModeEnabled() const;
    bool IsMetronEnabled() const;
    bool IsMemoryModelEnabled() const;
    bool IsProfilingEnabled() const;
    bool IsPcFreqRecordingEnabled() const;
    bool IsCallFreqRecordingEnabled() const;
    bool IsCallGraphRecordingEnabled() const;
    bool IsLimmFreqRecordingEnabled() const;
    bool IsDelaySlotKilledRecordingEnabled() const;
    bool IsKilledPredicatedRecordingEnabled() const;
    bool IsInstructionHistoryRecordingEnabled() const;
    bool IsStandAloneHostLinkEnabled() const;
    bool IsEarlyHostLinkEnabled() const;
    bool IsCurrentPcEarlyHostLinkTarget() const;
    bool IsTrapEmulationEnabled() const;
    bool IsAnyMemoryModelledExternally() const;
    bool IsExternalMemoryAccessorOptimisationEnabled() const;
    uint32_t GetAlignedPc(uint32_t address) const;
    bool IsInstAtLoopEnd(uint32_t pc) const;

    void SetDirectBlockControlTransfer(uint32_t fall_through, uint32_t taken);
    bool IsDirectBlockControlTransfer() const { return direct_transfer_; }
    void SetIndirectBlockControlTransfer() { indirect_transfer_ = true; }
    bool IsIndirectBlockControlTransfer() const { return indirect_transfer_; }

    // Called once per instruction in this order: target, first source, second source. The
    // sources may emit the assignment of a temporary first.
    void WireUpTargetSym(const isa::zorn::Dcode& dcode);
    void WireUpSrc1Sym(const isa::zorn::Dcode& dcode);
    void WireUpSrc2Sym(const isa::zorn::Dcode& dcode);
    const char* GetSrc1PairHighSym(const isa::zorn::Dcode& dcode) const;
    const char* GetSrc1PairLowSym(const isa::zorn::Dcode& dcode) const;
    const char* GetSrc2PairHighSym(const isa::zorn::Dcode& dcode) const;
    const char* GetSrc2PairLowSym(const isa::zorn::Dcode& dcode) const;
    const char* GetDst1PairHighSym(const isa::zorn::Dcode& dcode) const;
    const char* GetDst1PairLowSym(const isa::zorn::Dcode& dcode) const;
    const char* GetDst2PairHighSym(const isa::zorn::Dcode& dcode) const;
    const char* GetDst2PairLowSym(const isa::zorn::Dcode& dcode) const;
    const char* GetRegisterPairSym(uint32_t i) const;
    static const char* GetRegisterRawPairSym(uint32_t i) { return Compiler::GetRegisterPairLeSymbol(i); }
    // The data of a 64-bit store; an immediate is sign-extended into text from `allocator`.
    const char* GetStoreDoubleDataSym(const isa::zorn::Dcode& dcode, util::StringAllocator* allocator) const;

    void RegisterZolLoopBackCheck();

    util::CodeBuffer* code_buffer() const { return buffer_; }
    const TranslationWorkUnit& work_unit() const { return *unit_; }
    TranslationCoreInterface& core() const { return *core_; }
    const isa::zorn::Disasm& disassembler() const { return disasm_; }
    sys::cpu::uarch::ProcessorPipelineInterface* pipeline_model() const { return pipeline_; }
    kestro::uarch::mem::MemoryMapModel* memory_map_model() const { return memory_map_model_; }
    std::set<uint32_t>& unit_entry_addresses() { return entries_; }

    bool pc_assigned = false;
    bool delay_slot_pending = false;
    bool loop_back_registered = false;
    bool loop_counter_pending = false;
    // The block's last instruction may move or switch off the loop that ends with it: whether
    // the loop goes back, and where to, were taken before it.
    bool loop_bounds_before = false;
    uint32_t registered_loop_end = 1;
    bool model_update_emitted = false;
    uint32_t fall_through_address = 1;
    uint32_t taken_address = 1;
    bool conditional = false;
    bool commit_tracked = false;
    // The opcode's case asks the frame for the pending-action check after the instruction.
    bool pending_action_check = false;
    uint32_t instruction_count = 0;
    // Where the text of the block and of its last instruction so far begin in the buffer.
    uint32_t block_text = 0;
    uint32_t last_instruction_text = 0;
    // A conditional direct transfer with no delay slot as the last text: where its taken side's
    // closing text and its own closing "\t}\n" begin in the buffer, and the two sides' PCs.
    // The block's exit may then be made once on each side.
    struct TwoSidedEnd {
        uint32_t taken_close = 0;
        uint32_t close = 0;
        uint32_t taken = 1;
        uint32_t not_taken = 1;
    };
    std::optional<TwoSidedEnd> two_sided_end;
    uint32_t current_pc = 1;
    uint32_t next_pc = 1;
    const char* src1_sym = nullptr;
    const char* src2_base_sym = nullptr;
    const char* src2_sym = nullptr;
    const char* target_sym = nullptr;
    // The unit keeps the instruction counts of chained blocks in the function's locals and
    // writes them to State only where its code leaves or calls out.
    bool local_counts = false;
    // Text ranges of the current block that write those counts back before they call or
    // return, as buffer offsets.
    std::vector<std::pair<uint32_t, uint32_t>> counted_sections;
    // Memory accesses may stay in blocks that count in the locals: the rewrite that keeps state
    // in locals writes the counts back on an accessor's miss. Set only where that rewrite is
    // tried; a module whose rewrite is refused is generated again without it.
    bool local_accesses = false;
    // Some block that counts in the locals has such an access.
    bool used_local_accesses = false;
    // Text ranges of the current block's accesses, from the accessor's test to the end of its
    // failure block, as buffer offsets.
    std::vector<std::pair<uint32_t, uint32_t>> access_sections;
    // Buffer offsets of the accessor calls whose page-cache miss may leave native code before
    // their instruction, for the interpreter to make it: nothing of the instruction has been
    // done or recorded before its access (see StateCache.h).
    std::vector<uint32_t> leaving_accesses;
    // Some block's exit leaves the pending actions to the next loop-closing edge because its
    // only calls are such accesses: the module holds only if the rewrite makes all of them leave,
    // else it is generated again without local accesses.
    bool exits_past_leaving_accesses = false;

private:
    // Writes the immediate into the immediate buffer: "0" or eight hexadecimal digits.
    const char* ImmediateText(uint32_t value);
    const char* PairHalf(uint32_t reg, bool high) const;
    const char* SourcePairHalf(const isa::zorn::Dcode& dcode, bool first, bool high) const;

    util::CodeBuffer* buffer_;
    const TranslationWorkUnit* unit_;
    TranslationCoreInterface* core_;
    isa::zorn::Disasm disasm_;
    sys::cpu::uarch::ProcessorPipelineInterface* pipeline_;
    kestro::uarch::mem::MemoryMapModel* memory_map_model_;
    BasicBlock* current_block_ = nullptr;
    isa::zorn::Dcode* current_inst_ = nullptr;
    bool instruction_count_timer_;
    std::set<uint32_t> entries_;
    const arch::conf::SimOptions* options_;
    bool direct_transfer_ = false;
    bool indirect_transfer_ = false;
    char immediate_[16] = {};
    char scratch_[128] = {};
};

} // namespace kestro::translate

#endif

// The branches a pipeline model resolves, reported to the core's predictor.
#include "BranchResolution.h"

#include "ioc/Histogram.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exu/InstructionContext.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::uarch {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// Classifies control transfers and turns a committed instruction that completes one into a record
// for the predictor. BranchKindOf derives the kind from the opcode, the link and blink flags and,
// for jcc, the condition; Resolve builds the record around that kind and returns the predictor's
// verdict. Resolve must see the committed instructions in program order, because a branch with a
// delay slot is parked in delayed_ and the next call takes its own instruction for the slot. The
// verdict then feeds the optional histogram and, when the prediction was wrong, triggers a
// checkpoint action on the predictor.
uint32_t BranchKindOf(const Dcode& d) {
    const bool link = (d.flags & Dcode::kFlagLink) != 0;
    const bool through_blink = (d.flags & Dcode::kFlagJumpThroughBlink) != 0;
    switch (d.opcode) {
    case OpCode::bcc:
        return link ? kBranchConditionalCall : kBranchConditional;
    case OpCode::br:
        return link ? kBranchCall : kBranchUnconditional;
    case OpCode::brcc:
    case OpCode::bbit0:
    case OpCode::bbit1:
        // A compare-and-branch always has a condition.
        return kBranchConditional;
    case OpCode::jcc_src1:
    case OpCode::jcc_src2:
        // Condition 0 is "always".
        if (through_blink) {
            return d.cc == 0 ? kBranchReturn : kBranchConditionalReturn;
        }
        return d.cc == 0 ? kBranchUnconditional : kBranchConditional;
    case OpCode::leave:
        return through_blink ? kBranchReturn : kBranchNone;
    case OpCode::bi:
    case OpCode::bih:
        return kBranchUnconditional;
    case OpCode::jli_s:
        return kBranchCall;
    default:
        return kBranchNone;
    }
}

PredictionOutcome BranchResolution::Resolve(BranchPredictorInterface& predictor,
                                            const exu::InstructionContext& context, const State& s,
                                            pct::PerformanceCounters* counters) {
    const Dcode& d = *context.dcode;
    if (context.exception != 0 || s.raise_exception != 0 || (context.flags & exu::kInstNotCompleted) != 0) {
        // A fault leaves for its handler: the branch waiting for this slot is not resolved.
        Clear();
        return kPredictionUndetermined;
    }
    // Every address below is masked the same way, so that sums wrap as the pc does and the
    // loop-end test can compare next_pc with pc + size directly.
    const uint32_t pc = s.pc & s.pc_mask;
    const uint32_t next_pc = s.next_pc & s.pc_mask;
    const bool taken = (context.flags & exu::kInstTaken) != 0;
    CommitBranchEntry c;
    c.next_address = next_pc;
    c.update_mask = 0xFF;
    if (delayed_.pending) {
        // This is the slot: the branch ends just before it, its size covers both.
        const uint8_t size = delayed_.size;
        // Example: a 4-byte branch at 0x100 with a 2-byte slot at 0x104 gives branch address
        // 0x100, sequential address 0x104, return address 0x106 and size 6.
        c.branch_address = (pc - size) & s.pc_mask;
        c.sequential_address = pc;
        c.return_address = (pc + d.size) & s.pc_mask;
        c.kind = delayed_.kind;
        c.size = static_cast<uint8_t>(size + d.size);
        c.entry_flags = kSlotEntryFlag;
        c.flags = delayed_.taken ? CommitBranchEntry::kTaken : 0;
        Clear();
    } else if (const uint32_t kind = BranchKindOf(d); kind != kBranchNone) {
        if ((d.flags & Dcode::kFlagDelaySlot) != 0) {
            // Kind, size and direction have to be saved now: at the next call `d` and `context`
            // describe the slot instruction, not the branch.
            delayed_ = Delayed{true, kind, d.size, taken};
            return kPredictionUndetermined;
        }
        c.branch_address = pc;
        c.sequential_address = (pc + d.size) & s.pc_mask;
        c.return_address = (pc + d.fetch_size) & s.pc_mask;
        c.kind = kind;
        c.size = d.size;
        c.flags = (taken ? CommitBranchEntry::kTaken : 0) |
                  (d.opcode == OpCode::bcc || d.opcode == OpCode::brcc ? CommitBranchEntry::kDirect : 0);
    } else if ((context.flags & exu::kInstLoopEnd) != 0 && next_pc != ((pc + d.size) & s.pc_mask)) {
        // The loop's last instruction jumps back to its start.
        c.branch_address = pc;
        c.sequential_address = (pc + d.size) & s.pc_mask;
        c.return_address = c.sequential_address;
        c.kind = kBranchConditional;
        c.size = d.size;
        // The flag can be constant because the test above lets only a jump back through. The last
        // pass, which runs on to pc + size, reports nothing.
        c.flags = CommitBranchEntry::kTaken;
    } else {
        return kPredictionUndetermined;
    }
    const PredictionOutcome outcome = predictor.CommitBranch(c);
    if (counters != nullptr &&
        counters->IsMultiHistogramEnabled(pct::PerformanceCounters::kBranchPrediction)) {
        counters->multi_histogram(pct::PerformanceCounters::kBranchPrediction)
            ->inc(c.branch_address, outcome);
    }
    // An outcome without a bit of the correct mask is a misprediction. The action follows
    // CommitBranch, so it reaches a predictor that has already been given the real outcome.
    if ((outcome & kPredictionCorrectMask) == 0) {
        predictor.DoAction(BranchPredictorAction{BranchPredictorAction::kCheckpoint, 0});
    }
    return outcome;
}

} // namespace kestro::sys::cpu::uarch

// The superscalar pipeline: 64-byte fetch blocks under the branch predictor's guidance, several
// instructions issued per cycle, execution early in the pipeline or from functional-unit
// queues, and in-order commit through a commit queue of limited depth. Mispredicted branches and
// serialising instructions flush the queues and restart fetch.
//
// Stages of State::pl: 0 earliest next fetch, 1 fetch request, 2 fetch data, 3 issue, 4 early
// execute, 5 early result, 6 dispatch from an ALU queue, 7 dispatch from a load/store queue,
// 10 operand-ready time, 11 commit.
#include <algorithm>
#include <vector>

#include "../BuiltinUnits.h"
#include "BranchResolution.h"
#include "PipelineModel.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/MemoryModelTransaction.h"

namespace kestro::sys::cpu::uarch {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using kestro::uarch::mem::MemoryModelTransaction;

// Computes for each committed instruction the cycle at which it passes each pipeline stage.
// UpdateModel works in stage order on State::pl, which still holds the previous instruction's
// times, and combines those with operand availability, queue occupancy and the width limits.
// CommitQueue and FunctionalUnitQueue turn limited depth into delay by remembering times instead
// of instructions. A serialising instruction or a misprediction moves the next fetch and empties
// the queues through Clear. Configure has to size the queues before the first update, and the
// factory registration at the end makes the model available.
constexpr PipelineShape kEgretShape{
    1, 4, 6, 10, "prev_WB_ST", "\tuint32 fc, mc;\n\tuint64 prev_WB_ST;\n", true, false};

constexpr uint32_t kFetchBlock = 64;
// Where an instruction produced its result, as the diagram prints it.
enum StageCode : uint32_t { kOther = 0, kEarly = 5, kAluQueue = 6, kLoadStoreQueue = 7 };

// The commit queue: a ring of commit times. An instruction cannot issue before the one that
// took the same entry `size` allocations earlier has committed.
class CommitQueue {
public:
    void Configure(uint32_t size) {
        // At least one entry, since AllocateEntryAtIssue takes the index modulo the size.
        times_.assign(std::max(1u, size), 0);
        Clear();
    }
    void Clear() {
        std::fill(times_.begin(), times_.end(), 0);
        next_ = 0;
    }
    // Example with two entries whose instructions commit at 10 and 12: the third instruction gets
    // entry 0 again and, though ready at 8, issues at 11. The returned id has to be passed to one
    // of the commit calls below, or the entry keeps its old time.
    uint64_t AllocateEntryAtIssue(uint32_t& id, uint64_t t) {
        id = next_;
        next_ = (next_ + 1) % static_cast<uint32_t>(times_.size());
        return std::max(t, times_[id] + 1);
    }
    void CommitNormalInst(uint32_t id, uint64_t t) { times_[id] = t; }
    // The flag has no effect on the timing; branches and other instructions free their entries
    // alike.
    void CommitBranchInst(uint32_t id, uint64_t t, bool) { times_[id] = t; }

private:
    std::vector<uint64_t> times_;
    uint32_t next_ = 0;
};

// A functional-unit queue of dispatch times, oldest entry first.
class FunctionalUnitQueue {
public:
    void Configure(uint32_t n) {
        times_.assign(std::max(1u, n), 0);
        Flush(0);
    }
    void Flush(uint64_t t) { std::fill(times_.begin(), times_.end(), t); }
    // Each push moves the times one place towards the front, adding a cycle per place, and returns
    // the time at which the entry is accepted. A late dispatch recorded at the back therefore
    // delays pushes once it reaches the front: with two entries holding {0, 20}, a push at 5
    // leaves {21, 20} and returns 21. The loop has to run upwards, as each place reads its
    // neighbour's value from before this push.
    uint64_t PushTime(uint64_t t) {
        const size_t n = times_.size();
        for (size_t i = 1; i < n; ++i) {
            times_[i - 1] = std::max({times_[i - 1], t, times_[i] + 1});
        }
        times_[n - 1] = std::max(times_[n - 1], t);
        return times_[0];
    }
    // Records the dispatch at the back, where following pushes pick it up. The time can only grow,
    // so a pop earlier than the recorded one returns the recorded one.
    uint64_t PopTime(uint64_t t) {
        times_.back() = std::max(times_.back(), t);
        return times_.back();
    }

private:
    std::vector<uint64_t> times_;
};

class ProcessorPipelineEgret final : public PipelineModel {
public:
    ProcessorPipelineEgret() : PipelineModel(kEgretShape) {}

    bool Configure(Processor* core) override;
    void Clear() override;
    bool PrecomputeModel(Dcode* d, uint32_t pc) override;
    bool UpdateModel(const exu::InstructionContext& context) override;

private:
    // What one UpdateModel call finds out beyond State::pl, gathered for the diagram; entry,
    // completion, code and outcome also steer the rest of the update.
    struct Step {
        bool new_block = false;
        bool flushed = false;
        uint64_t stall = 0;
        uint32_t code = kOther;
        uint32_t entry = 0;
        uint64_t queue_delay = 0;
        uint64_t completion = 0;
        PredictionOutcome outcome = kPredictionUndetermined;
        char branch_letter = '.';
    };
    void DrawDiagram(const Dcode& d, const Step& step) const;

    FetchBlock fetch_;
    // Which of the two queues of a group received the last instruction; the next one moves on from
    // it.
    uint32_t alu_choice_ = 0;
    uint32_t ls_choice_ = 0;
    // Indexed like queues_: 0 and 1 for the ALU queues, 2 and 3 for the load/store queues. Clear
    // leaves these times alone.
    uint64_t last_dispatch_[4] = {0, 0, 0, 0};
    CommitQueue commit_;
    FunctionalUnitQueue queues_[4];
};

bool ProcessorPipelineEgret::Configure(Processor* core) {
    PipelineModel::Configure(core);
    const arch::conf::IsaOptions& o = *isa_;
    commit_.Configure(o.cq_depth);
    // The option check refuses depths below a width, so every queue has an entry.
    const uint32_t alu = std::max(1u, o.cq_depth / std::max(1u, o.dispatch_width));
    const uint32_t ls = std::max(1u, o.cq_depth / std::max(1u, o.ls_dispatch_width));
    // Both queues of a group have the same depth: a commit queue of 32 with a dispatch width of 2
    // gives 16 entries each. UpdateModel relies on the order, ALU queues at 0 and 1, load/store
    // queues from 2.
    queues_[0].Configure(alu);
    queues_[1].Configure(alu);
    queues_[2].Configure(ls);
    queues_[3].Configure(ls);
    State& s = *state_;
    s.prev_laq_dispatch = s.prev_dmq_dispatch = s.prev_imq_dispatch = s.prev_fpq_dispatch = 0;
    s.prev_commit = s.prev_br_commit = 0;
    s.commit_count = s.br_commit_count = s.laq_dispatch_count = s.dmq_dispatch_count = 0;
    return true;
}

// Also called by UpdateModel on every flush, so it resets only the fetch block and the queues. The
// commit times and availability times in State have to survive, since they keep later instructions
// in order.
void ProcessorPipelineEgret::Clear() {
    fetch_.remaining = 0;
    fetch_.stop = 0;
    commit_.Clear();
    for (FunctionalUnitQueue& q : queues_) {
        q.Flush(0);
    }
}

bool ProcessorPipelineEgret::PrecomputeModel(Dcode* d, uint32_t) {
    // A mispredicted branch restarts from where it executed, so no resolve stage is kept.
    PrecomputeTwelveStage(*core_, d, 11, false);
    return true;
}

// The previous values of pl are inputs: stages 0, 2 and 3 carry on from the instruction before, so
// instructions must arrive in commit order and the stages must be computed in sequence.
bool ProcessorPipelineEgret::UpdateModel(const exu::InstructionContext& context) {
    State& s = *state_;
    const Dcode& d = *context.dcode;
    const arch::conf::IsaOptions& o = *isa_;
    uint64_t* pl = s.pl;
    const uint32_t pc = s.pc & s.pc_mask;
    Step step;

    // Fetch.
    uint32_t block_address = 0;
    step.new_block =
        fetch_.Advance(pc, d.size, kFetchBlock, core_->units().branch_predictor, pl, &block_address);
    pl[1] = pl[0] + 1;
    // Inside an open block the data follows two cycles after pl[0]. A new block costs the memory's
    // time from the request: with pl[0] at 100 and 6 fetch cycles, the data is there at 107
    // instead of 102. The maximum afterwards keeps fetch data in order.
    uint64_t fetched = pl[0] + 2;
    if (step.new_block) {
        fetched = pl[1] + FetchCycles(block_address, 6, pl[1]);
    }
    pl[2] = std::max(pl[2], fetched);

    // Issue, at most issue_width a cycle, and never before the commit-queue entry is free.
    const uint64_t ready = pl[2] + 1;
    // With a width of 2 and both instructions ready at 103, the first two issue at 103 and a
    // third, also ready then, at 104. The count restarts at 1 because the instruction that opens a
    // cycle belongs to it.
    if (s.issue_count >= o.issue_width) {
        pl[3] = std::max(ready, pl[3] + 1);
        s.issue_count = 1;
    } else if (pl[3] < ready) {
        pl[3] = ready;
        s.issue_count = 1;
    } else {
        s.issue_count += 1;
    }
    const uint64_t issue = pl[3];
    // The entry may still be held by an instruction that has not committed, which moves issue
    // back. The difference is kept as the queue delay.
    pl[3] = commit_.AllocateEntryAtIssue(step.entry, pl[3]);
    step.queue_delay = pl[3] - issue;

    // Operands.
    uint64_t operands = SourcesReady(s, d);
    // The carry-using opcodes read the flags without being conditional, so they are named one by
    // one.
    const bool reads_flags = d.opcode == OpCode::adc || d.opcode == OpCode::sbc || d.opcode == OpCode::rrc ||
                             d.opcode == OpCode::rlc || (IsConditional(d) && !IsVector(d));
    if (reads_flags) {
        operands = std::max(operands, s.flag_avail);
    }

    // Execution.
    pl[4] = pl[5] = 0;
    uint64_t result = 0;
    const bool simple = (d.kind & 0xF0) == 0 && d.opcode != OpCode::zornext_fpu_inst &&
                        (d.flags & Dcode::kFlagAuxAccess) == 0;
    if (IsMemory(d)) {
        pl[6] = 0;
        // The masks reduce the round robin to two queues: a width of 1 always gives 0, and a width
        // of 2 alternates between 0 and 1.
        ls_choice_ = (ls_choice_ + 1) & (o.ls_dispatch_width - 1) & 1;
        const uint32_t q = 2 + ls_choice_;
        const uint64_t queued = queues_[q].PushTime(pl[3] + 2);
        uint64_t address = HasSource(d, 0) ? s.addr_avail[d.src1_reg & 63] : 0;
        // For a load the second source is part of the address; a store's second source does not
        // hold the address back.
        if ((d.kind & Dcode::kKindLoad) != 0 && HasSource(d, 1)) {
            address = std::max(address, s.addr_avail[d.src2_reg & 63]);
        }
        // A base that was never written has time 0, and the unsigned `address - 1` below would
        // wrap.
        address = std::max<uint64_t>(address, 1);
        if (o.o3_dispatch != 0) {
            pl[7] = address - 1;
        } else {
            // Dispatch waits for the address, for the cycle after this queue's last dispatch and
            // for the queue to accept the entry. An address ready at 50, a last dispatch at 52 and
            // acceptance at 51 give 53.
            pl[7] = queues_[q].PopTime(std::max({address - 1, last_dispatch_[q] + 1, queued}));
        }
        // Counts the memory dispatches that share a cycle, so the comparison has to come before
        // prev_dmq_dispatch is overwritten.
        s.dmq_dispatch_count = pl[7] == s.prev_dmq_dispatch ? s.dmq_dispatch_count + 1 : 1;
        s.prev_dmq_dispatch = last_dispatch_[q] = pl[7];
        step.completion = pl[7] + o.dc_access + 2;
        if (HasDestination(d, 1)) {
            s.R_avail[d.dst2_reg & 63] = step.completion;
            // A loaded word can serve as an address earlier than other loaded values. Dispatched
            // at 60 with dc_access 3, a load completes at 65; its register is usable as an address
            // at 64 after ld_word and at 66 otherwise.
            s.addr_avail[d.dst2_reg & 63] = pl[7] + o.dc_access + (d.opcode == OpCode::ld_word ? 1 : 3);
        }
        // The first destination does not wait for the data cache: it is ready two cycles after
        // dispatch, while the loaded value goes to the second destination.
        result = pl[7] + 2;
        step.code = kLoadStoreQueue;
    } else if (simple) {
        pl[7] = 0;
        pl[4] = pl[3] + 3;
        pl[5] = pl[3] + 4;
        // Operands may arrive as late as the early execute stage. Issued at 103, an instruction
        // executes at 106, so operands ready at 106 give a result at 107, and operands ready at
        // 107 send it to an ALU queue.
        if (operands <= pl[4]) {
            result = pl[5];
            step.code = kEarly;
        } else {
            alu_choice_ = (alu_choice_ + 1) & (o.dispatch_width - 1) & 1;
            const uint32_t q = alu_choice_;
            queues_[q].PushTime(pl[5]);
            if (o.o3_dispatch != 0) {
                pl[6] = queues_[q].PopTime(std::max(operands - 1, last_dispatch_[q] + 1));
            } else {
                pl[6] = operands - 1;
            }
            last_dispatch_[q] = pl[6];
            result = pl[6] + 2;
            step.code = kAluQueue;
        }
        step.completion = result;
    } else {
        result = pl[3] + d.latency;
        step.completion = result;
    }
    pl[10] = operands;

    // Commit, in order, commit_width a cycle; control flow commits one at a time.
    uint64_t c = step.completion + 1;
    const bool control = (d.kind & 0xF000) != 0 || ((d.kind & Dcode::kKindEnterLeave) != 0 &&
                                                    (d.flags & Dcode::kFlagJumpThroughBlink) != 0);
    // With a width of 2, one commit already at 110 and this instruction done earlier, it joins
    // cycle 110 as the second; the next early one finds the cycle full and commits at 111. An
    // instruction that finishes after the last commit opens a cycle of its own.
    if (!control) {
        if (s.commit_count == o.commit_width) {
            c = std::max(c, s.prev_commit + 1);
            s.commit_count = 1;
        } else if (s.prev_commit < c) {
            s.commit_count = 1;
        } else {
            c = s.prev_commit;
            s.commit_count += 1;
        }
        commit_.CommitNormalInst(step.entry, c);
    } else {
        // Control flow may share a cycle with earlier ordinary commits but not with another
        // control transfer, and it takes none of the commit_width places. When it opens a new
        // cycle the count is 0, so ordinary instructions can still fill that cycle.
        c = std::max({c, s.prev_br_commit + 1, s.prev_commit});
        commit_.CommitBranchInst(step.entry, c, false);
        s.prev_br_commit = c;
        if (c > s.prev_commit) {
            s.commit_count = 0;
        }
    }
    s.prev_commit = pl[11] = c;

    if (HasDestination(d, 0)) {
        s.R_avail[d.dst1_reg & 63] = result;
        s.addr_avail[d.dst1_reg & 63] = result;
    }
    if (d.set_flags != 0) {
        s.flag_avail = result;
    }

    if (IsSerialising(d)) {
        // The times are unsigned, so the stall is computed only when the restart lies after the
        // fetch time already planned, and before pl[0] is overwritten.
        step.stall = pl[11] > pl[0] ? pl[11] - pl[0] : 0;
        pl[0] = pl[11];
        fetch_.Drop();
        Clear();
        Predictor().DoAction(BranchPredictorAction{BranchPredictorAction::kCheckpoint, 0});
        step.flushed = true;
    }

    // Branch resolution: a branch with a delay slot is resolved when its slot commits, from
    // the point at which it executed.
    const uint32_t point = step.code == kAluQueue ? 6 : 5;
    uint32_t resolve_point = point;
    step.outcome = ResolveBranch(context, point, point, &resolve_point, &step.branch_letter);
    if (Mispredicted(step.outcome)) {
        // Fetch restarts one cycle after the branch's result: an early result at 107 gives 108,
        // and a dispatch from the ALU queue at 120, with its result at 122, gives 123.
        const uint64_t restart = resolve_point == 6 ? pl[6] + 3 : pl[5] + 1;
        step.stall = restart > pl[0] ? restart - pl[0] : 0;
        pl[0] = restart;
        Clear();
        fetch_.Drop();
    }

    if (ShowsDiagram()) {
        DrawDiagram(d, step);
    }
    FinishInstruction(d, pl[11]);
    return true;
}

void ProcessorPipelineEgret::DrawDiagram(const Dcode& d, const Step& step) const {
    const State& s = *state_;
    const uint64_t* pl = s.pl;
    const int level = log::Logger::GetLogLevel();
    // Printed at exactly this log level, not at the others. Without a second destination the line
    // shows register 0 and time 0.
    if ((d.kind & Dcode::kKindLoad) != 0 && level == log::kLevelDebug1) {
        Diagram("Load info: avail(R%d) <= %5llu ", HasDestination(d, 1) ? d.dst2_reg : 0,
                static_cast<unsigned long long>(HasDestination(d, 1) ? s.R_avail[d.dst2_reg & 63] : 0));
    }
    DiagramPredictionNotes(step.outcome);
    Diagram("| ");
    for (uint32_t i = 0; i < 12; ++i) {
        // Times are shown modulo 1000 to keep the columns narrow. A stage time of 0 marks a stage
        // that was not used and prints as dots.
        if (pl[i] != 0) {
            Diagram("%4lld", static_cast<long long>(pl[i] % 1000));
        } else {
            Diagram(" ...");
        }
        if (i == 3) {
            Diagram("(%1d,%2d,%lld) ", static_cast<int>(s.issue_count), static_cast<int>(step.entry),
                    static_cast<long long>(step.queue_delay));
        }
        if (i == 7 && pl[7] != 0) {
            Diagram("(%1d) ", static_cast<int>(s.dmq_dispatch_count));
        } else {
            Diagram("    ");
        }
        if (i == 10) {
            Diagram("%4lld (%1d)", static_cast<long long>(step.completion % 1000),
                    static_cast<int>(s.commit_count));
        }
    }
    Diagram("%s", step.new_block || step.flushed ? "[ #" : "[ .");
    DiagramStall(step.stall);
    Diagram(" . ");
    DiagramLetters(step.branch_letter, step.outcome);
    switch (step.code) {
    case kEarly:
        Diagram("x1 ");
        break;
    case kAluQueue:
        Diagram("x2 ");
        break;
    case kLoadStoreQueue:
        Diagram("dq ");
        break;
    default:
        Diagram("%d? ", static_cast<int>(step.code));
        break;
    }
    Diagram(".. %1d", static_cast<int>(FetchUnits(*isa_, d, s.pc)));
    // The stage codes equal the State::pl indexes 5, 6 and 7, so the code can be passed on as the
    // stage that produced the destination.
    DiagramDestinations(d, (d.kind & Dcode::kKindLoad) != 0 ? 7 : step.code);
}

// Returns a new object that the caller has to take over. It is not usable until Configure has been
// called with the processor.
ProcessorPipelineInterface* CreatePipelineEgret(Processor*) {
    return new ProcessorPipelineEgret();
}

} // namespace

// The class is local to this file, so this registration is the way to it and has to run before a
// kEgret pipeline is requested from the factory.
void RegisterPipelineEgret() {
    ProcessorPipelineInterface::GetFactory()->Register(ProcessorPipelineInterface::kEgret,
                                                       CreatePipelineEgret);
}

} // namespace kestro::sys::cpu::uarch

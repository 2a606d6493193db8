// The shared part of the pipeline models.
#include "PipelineModel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Histogram.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/MemoryModelTransaction.h"
#include "util/CodeBuffer.h"

namespace kestro::sys::cpu::uarch {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using Counters = pct::PerformanceCounters;

namespace {

// The enter/leave word's frame-pointer bit.
constexpr uint32_t kEnterLeaveFpBit = 1u << 24;

// Bits of an update variant, in the order the variants are written.
enum Variant : uint32_t {
    kVariantFlag = 1,
    kVariantDestination = 2,
    kVariantMemory = 4,
    kVariantDependent = 8,
    kVariantConditional = 16,
    // Equals one past the largest combination of the five bits (16+8+4+2+1 = 31). A new bit has to
    // double it and needs a row in AddSuffixes, or two variants would be emitted under one name.
    kVariantCount = 32,
};

// Turns a variant into the tail of a pl_update function name, walking the table from the highest
// bit down. Variant 14 (8+4+2) gives "_dep_mem_dst". The definitions and the calls both take their
// names from here, which is what makes them match.
void AddSuffixes(util::CodeBuffer& out, uint32_t variant) {
    static constexpr struct {
        Variant bit;
        const char* suffix;
    } kSuffixes[] = {{kVariantConditional, "_cc"},
                     {kVariantDependent, "_dep"},
                     {kVariantMemory, "_mem"},
                     {kVariantDestination, "_dst"},
                     {kVariantFlag, "_flag"}};
    for (const auto& row : kSuffixes) {
        if ((variant & row.bit) != 0) {
            out.Add("%s", row.suffix);
        }
    }
}

} // namespace

// Zero selects the first source; a nonzero `which` selects the second.
bool HasSource(const Dcode& d, uint32_t which) {
    return (d.src_flags & (which == 0 ? Dcode::kSrc1 : Dcode::kSrc2)) != 0;
}

bool HasDestination(const Dcode& d, uint32_t which) {
    return (d.dst_flags & (which == 0 ? Dcode::kDst1 : Dcode::kDst2)) != 0;
}

bool IsConditional(const Dcode& d) {
    return d.cc != 0;
}

bool IsVector(const Dcode& d) {
    return d.opcode == OpCode::vec_inst;
}

bool IsMemory(const Dcode& d) {
    return (d.kind & Dcode::kKindMemoryMask) != 0;
}

// Tests the decoded flag rather than the opcode, so for the twelve-stage model it depends on
// PrecomputeTwelveStage having run on the record.
bool IsSerialising(const Dcode& d) {
    return (d.flags & Dcode::kFlagDrainsPipeline) != 0;
}

// Meaningful for enter and leave words only, since the bit is read from the raw instruction
// without checking the opcode.
bool SavesFramePointer(const Dcode& d) {
    return (d.inst & kEnterLeaveFpBit) != 0;
}

// Counts the words an enter or leave transfers: the register count in imm2, one more when the link
// flag is set and two more for the frame-pointer bit. With imm2 = 3 and the link flag alone the
// result is 4.
uint32_t FrameWords(const Dcode& d) {
    return d.imm2 + ((d.flags & Dcode::kFlagLink) != 0 ? 1 : 0) + (SavesFramePointer(d) ? 2 : 0);
}

// Gives the later of the two source ready times, or 0 when the instruction has no register source.
// If the first is ready at 105 and the second at 102, the result is 105. The mask with 63 keeps
// the index within 64 entries.
uint64_t SourcesReady(const State& s, const Dcode& d) {
    uint64_t ready = 0;
    if (HasSource(d, 0) && s.R_avail[d.src1_reg & 63] > ready) {
        ready = s.R_avail[d.src1_reg & 63];
    }
    if (HasSource(d, 1) && s.R_avail[d.src2_reg & 63] > ready) {
        ready = s.R_avail[d.src2_reg & 63];
    }
    return ready;
}

// Takes the bare opcode, so it can be asked before the drain flag has been set;
// PrecomputeTwelveStage uses it to set that flag.
bool IsSerialisingOpcode(uint8_t opcode) {
    switch (opcode) {
    case OpCode::flag:
    case OpCode::trap0:
    case OpCode::rtie:
    case OpCode::sync:
    case OpCode::Break:
    case OpCode::swi:
    case OpCode::exception:
        return true;
    default:
        return false;
    }
}

// Fills the timing fields of a decoded instruction once, so that later steps only read them.
// latency delays the readers of the result, while extra_cycles holds the pipeline itself. The
// neutral values must be stored first, because the helpers called below leave fields alone for
// operations they do not list.
void PrecomputeTwelveStage(const Processor& core, Dcode* d, uint32_t branch_resolve_stage, bool madd_stalls) {
    constexpr uint8_t kLastStage = 11;
    d->pipe_subclass = kBranchNone;
    d->pipe_class = kLastStage;
    d->latency = 0;
    d->extra_cycles = 0;
    // A branch replaces the default last stage with the stage in which it resolves.
    if (const uint32_t kind = BranchKindOf(*d); kind != kBranchNone) {
        d->pipe_subclass = static_cast<uint8_t>(kind);
        d->pipe_class = static_cast<uint8_t>(branch_resolve_stage);
    }
    if (IsSerialisingOpcode(d->opcode)) {
        d->flags |= Dcode::kFlagDrainsPipeline;
    }
    switch (d->opcode) {
    case OpCode::enter:
    case OpCode::leave: {
        const uint32_t n = FrameWords(*d);
        // With four frame words, leave costs 4 cycles and enter 5. An enter that has nothing to
        // save costs none, so the extra cycle is not added for n == 0.
        const uint32_t bubble = d->opcode == OpCode::leave ? n : (n == 0 ? 0 : n + 1);
        d->extra_cycles = static_cast<uint16_t>(bubble);
        break;
    }
    case OpCode::eia_zop:
    case OpCode::eia_sop:
    case OpCode::eia_dop:
        ApplyExtensionLatency(core, d);
        break;
    case OpCode::zornext_fpu_inst:
        SetTwelveStageFpuTiming(d, madd_stalls);
        break;
    case OpCode::zornext_dsp_inst:
        SetTwelveStageDspTiming(d);
        break;
    default:
        break;
    }
}

// Counts the fetches an instruction needs from its placement, plus one for a long immediate.
uint32_t FetchUnits(const arch::conf::IsaOptions& isa, const Dcode& d, uint32_t pc) {
    uint32_t units = 1;
    if (isa.IsHeron()) {
        // Compares the 8-byte units of the first and last byte. Four bytes at 0x1006 end at
        // 0x1009, which lie in units 0x200 and 0x201, so two fetches are needed; at 0x1004 one is
        // enough.
        units = (pc >> 3) != ((pc + d.size - 1) >> 3) ? 2 : 1;
    } else if ((d.flags & Dcode::kFlag16Bit) == 0 && (pc & 2) != 0) {
        // A 32-bit instruction that starts in the upper half of a 4-byte word straddles two words.
        // A 16-bit one cannot.
        units = 2;
    }
    return units + ((d.imm_flags & Dcode::kImmLimm) != 0 ? 1 : 0);
}

// Only changes the one field that applies to the operation and relies on the caller having zeroed
// both. Pipelined operations get a latency, so independent instructions can follow at once;
// divisions and square roots get extra_cycles, which hold up everything behind them.
void SetTwelveStageFpuTiming(Dcode* d, bool madd_stalls) {
    // By the unit's operation number (FSMul .. FDSqrt).
    enum : uint32_t {
        kFSMul = 0,
        kFSAdd = 1,
        kFSSub = 2,
        kFSCmp = 3,
        kFSCmpf = 4,
        kFSMadd = 5,
        kFSMsub = 6,
        kFSDiv = 7,
        kFCvt32 = 8,
        kFCvt32_64 = 9,
        kFDMul = 10,
        kFDAdd = 11,
        kFDSub = 12,
        kFDCmp = 13,
        kFDCmpf = 14,
        kFDMadd = 15,
        kFDMsub = 16,
        kFDDiv = 17,
        kFCvt64 = 18,
        kFCvt64_32 = 19,
        kFSSqrt = 20,
        kFDSqrt = 21,
    };
    switch (d->sub_op & 0xFF) {
    case kFSMul:
    case kFSAdd:
    case kFSSub:
    case kFDMul:
    case kFDAdd:
    case kFDSub:
        d->latency = 5;
        break;
    // madd_stalls decides whether the 6 cycles hold the pipeline or only delay users of the
    // result. Both choices use the same number.
    case kFSMadd:
    case kFSMsub:
    case kFDMadd:
    case kFDMsub:
        (madd_stalls ? d->extra_cycles : d->latency) = 6;
        break;
    case kFSDiv:
        d->extra_cycles = 17;
        break;
    case kFDDiv:
        d->extra_cycles = 31;
        break;
    case kFSSqrt:
        d->extra_cycles = 16;
        break;
    case kFDSqrt:
        d->extra_cycles = 18;
        break;
    case kFSCmp:
    case kFSCmpf:
    case kFCvt32:
    case kFCvt32_64:
    case kFDCmp:
    case kFDCmpf:
    case kFCvt64:
    case kFCvt64_32:
        d->latency = 3;
        break;
    default:
        break;
    }
}

// Every operation listed here is charged as latency, divisions included, so instructions that do
// not need the result are not held. Others keep the value set by the caller.
void SetTwelveStageDspTiming(Dcode* d) {
    using Dsp = OpCode::ExtDspOp;
    switch (static_cast<Dsp>(d->sub_op)) {
    case Dsp::mpyw:
    case Dsp::mpyuw:
        d->latency = 1;
        break;
    case Dsp::mpy:
    case Dsp::mpyu:
    case Dsp::mpyh:
    case Dsp::mpyhu:
        d->latency = 2;
        break;
    case Dsp::div:
    case Dsp::divu:
    case Dsp::rem:
    case Dsp::remu:
        d->latency = 11;
        break;
    default:
        break;
    }
}

// Copies a fixed latency from the extension's record into the decoded instruction. The result is
// true for each multi-cycle extension instruction, even when the record's latency is 0 and nothing
// is written; VariableLatencyExtension picks out that case so that the time can be asked for at
// run time.
bool ApplyExtensionLatency(const Processor& core, Dcode* d) {
    if (d->opcode < OpCode::eia_zop || d->opcode > OpCode::eia_dop) {
        return false;
    }
    const isa::zorn::ExtensionLookupInterface* extensions = core.units().extensions;
    if (!d->IsMultiCycleEiaInst(extensions)) {
        return false;
    }
    const isa::zorn::EiaInstruction* record = extensions->GetEiaInstruction(d->sub_op);
    const uint32_t latency = record->timing.latency;
    if (latency != 0) {
        // A blocking instruction holds the front of the pipeline for its latency.
        const uint16_t cycles = static_cast<uint16_t>(latency > 0xFFFF ? 0xFFFF : latency);
        if (record->timing.blocking) {
            d->extra_cycles = cycles;
        } else {
            d->latency = cycles;
        }
    }
    return true;
}

// Returns the record only when its latency is 0, which marks a duration that is known after
// execution. Null covers both other instructions and those whose fixed latency
// ApplyExtensionLatency has handled. LatencyAndBubble and EmitModelUpdate share this test, so
// interpreted and translated code agree on which instructions to ask about.
const isa::zorn::EiaInstruction* VariableLatencyExtension(const Processor& core, const Dcode& d) {
    if (d.opcode < OpCode::eia_zop || d.opcode > OpCode::eia_dop) {
        return nullptr;
    }
    const isa::zorn::ExtensionLookupInterface* extensions = core.units().extensions;
    if (!d.IsMultiCycleEiaInst(extensions)) {
        return nullptr;
    }
    const isa::zorn::EiaInstruction* record = extensions->GetEiaInstruction(d.sub_op);
    return record->timing.latency == 0 ? record : nullptr;
}

// Accounts for one instruction's bytes and fetches the next block when those left over do not
// cover it. `remaining` carries the unused bytes from call to call. The result says whether a
// fetch took place; `address` is written only then.
bool FetchBlock::Advance(uint32_t pc, uint32_t size, uint32_t block, BranchPredictorInterface* predictor,
                         uint64_t* pl, uint32_t* address) {
    bool fetched = false;
    if (remaining < size) {
        // The bytes from pc up to here are already held, so the fetch starts after them. With
        // 16-byte blocks, pc 0x100E, size 4 and 2 bytes left, the address is 0x1010 and remaining
        // becomes 2 + 16 = 18, then 14 after the instruction. A fetch in the middle of a block
        // adds only the bytes up to its end.
        const uint32_t a = pc + remaining;
        *address = a;
        remaining += block - (a % block);
        // A block is fetched at least one cycle after the previous one and no earlier than one
        // cycle before the time in stage 2. The test for zero keeps the unsigned subtraction from
        // wrapping to a huge time.
        pl[0] = std::max(pl[0] + 1, pl[2] > 0 ? pl[2] - 1 : 0);
        PredictAddressEntry entry;
        entry.fetch_address = a;
        entry.sequential_address = a + 2;
        prediction = predictor != nullptr ? predictor->PredictNextSpeculative(entry) : kNoPrediction;
        if (prediction == kPredictedTaken) {
            // Read only after a taken prediction, when the predictor has been given the entry by
            // reference to fill in.
            const uint32_t primary = (entry.size_offsets >> 8) & 0xFF;
            stop = (a & ~15u) + 2 * ((a & 8) + primary);
        } else {
            // An odd value cannot equal the address of a halfword-aligned instruction, so no
            // instruction ends the block early.
            stop = 1;
        }
        fetched = true;
    }
    // An instruction that ends at a predicted taken branch, or runs past the block, leaves
    // nothing for the next one.
    remaining = pc == stop || remaining < size ? 0 : remaining - size;
    return fetched;
}

namespace {

// Stands in when a core has no predictor, so callers need no null checks. It holds no state.
class NoPrediction final : public BranchPredictorInterface {
public:
    bool Configure(const Processor&) override { return true; }
    void Clear() override {}
    // Without prediction the fetch simply continues in sequence, so a branch that is not taken
    // counts as correct and a taken one as incorrect.
    PredictionOutcome CommitBranch(const CommitBranchEntry& entry) override {
        return (entry.flags & CommitBranchEntry::kTaken) != 0 ? kPredictionIncorrectNone
                                                              : kPredictionCorrectNone;
    }
    int PredictNextAddr(PredictAddressEntry&) const override { return kNoPrediction; }
    int PredictNextSpeculative(PredictAddressEntry&) override { return kNoPrediction; }
    bool LookupBranchCacheEntry(uint32_t, uint32_t, const BTACentry**) const override { return false; }
    bool DoAction(const BranchPredictorAction&) override { return true; }
    void PrintStatistics(FILE*) const override {}
};

} // namespace

// One instance can serve every core because it keeps nothing between calls. It is created on first
// use.
BranchPredictorInterface& NoBranchPrediction() {
    static NoPrediction none;
    return none;
}

// Has to run before the other methods, which use these pointers unchecked. They are borrowed from
// the core, so the core must outlive the model.
bool PipelineModel::Configure(Processor* core) {
    core_ = core;
    state_ = &core->state();
    isa_ = &core->isa_options();
    sim_ = &core->sim_options();
    // Decides whether the timer check is written into translated code at all, so it must be known
    // before EmitCompilationModuleBegin.
    timers_present_ = isa_->enable_timer_0 || isa_->enable_timer_1 || isa_->watchdog;
    return true;
}

// Closes an instruction's accounting in the interpreted path. Without counters in the state
// nothing is done, and the timer check is skipped as well.
void PipelineModel::FinishInstruction(const Dcode& d, uint64_t last_stage) {
    State& s = *state_;
    if (s.pct == nullptr) {
        return;
    }
    Counters* counters = core_->performance_counters();
    if (counters != nullptr && (sim_->inst_kind_cycle_recording || sim_->inst_cycle_recording)) {
        // The counter still holds the end of the previous instruction, so the difference is this
        // one's cost: 120 after 117 records 3 cycles. It must be taken before the counter is
        // overwritten below.
        const uint32_t cycles = static_cast<uint32_t>(last_stage - s.pct[Counters::kCycles]);
        if (sim_->inst_kind_cycle_recording) {
            counters->multi_histogram(Counters::kOpcodeLatencyFrequency)->inc(d.opcode, cycles);
        }
        if (sim_->inst_cycle_recording) {
            counters->histogram(Counters::kCyclesPerInstruction)->inc(s.pc, cycles);
        }
    }
    // Stored before the timer is synchronised, so that the counter already shows the new time when
    // the timer runs.
    s.pct[Counters::kCycles] = last_stage;
    if (last_stage > s.timer_expiry && core_->units().timer != nullptr) {
        core_->units().timer->Synchronise();
    }
}

// Starts from the precomputed values and replaces one of them when the extension has a variable
// latency. Call it after the instruction has executed, since the plug-in's answer refers to the
// last execution. A blocking instruction that reports 7 gives a bubble of 7 and leaves the latency
// as decoded.
void PipelineModel::LatencyAndBubble(const Dcode& d, uint64_t* latency, uint64_t* bubble) const {
    *latency = d.latency;
    *bubble = d.extra_cycles;
    const isa::zorn::EiaInstruction* record = VariableLatencyExtension(*core_, d);
    if (record == nullptr || record->extension == nullptr || record->extension->plugin == nullptr) {
        return;
    }
    // The plug-in knows only after the execution how long it took.
    const uint64_t cycles = record->extension->plugin->get_latency();
    (record->timing.blocking ? *bubble : *latency) = cycles;
}

// Both trace flags must be set, hence the comparison with the whole mask. A true result also
// guarantees the tracer that Diagram dereferences, so ask this first.
bool PipelineModel::ShowsDiagram() const {
    constexpr uint8_t kColumns =
        arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceMetron;
    return (sim_->trace_flags & kColumns) == kColumns && core_->tracer() != nullptr;
}

void PipelineModel::Diagram(const char* format, ...) const {
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters and stays terminated.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in it is not taken as a format
    // again.
    core_->tracer()->AddMetronSideEffectString("%s", text);
}

void PipelineModel::DiagramPredictionNotes(PredictionOutcome outcome) const {
    const int level = log::Logger::GetLogLevel();
    if (outcome != kPredictionUndetermined && level >= log::kLevelDebug2) {
        Diagram("%s", Mispredicted(outcome) ? "-> DYNAMIC-MISS/NOPRED " : "-> DYNAMIC-HIT ");
    }
    if (Mispredicted(outcome) && level >= log::kLevelDebug1) {
        Diagram("ALN-BUFF CLEARED");
    }
}

void PipelineModel::DiagramStall(uint64_t stall) const {
    if (stall != 0) {
        Diagram("%2d ", static_cast<int>(stall));
    } else {
        Diagram(" . ");
    }
}

void PipelineModel::DiagramLetters(char branch, PredictionOutcome outcome) const {
    const char prediction = outcome == kPredictionUndetermined ? '.' : Mispredicted(outcome) ? '-' : '+';
    Diagram("%c%c ", branch, prediction);
}

// Prints, for each destination, how many cycles after the given stage the register becomes ready.
// Ready at 108 with the stage at 105 prints 3. A missing destination prints dots of the same width
// to keep the columns aligned.
void PipelineModel::DiagramDestinations(const Dcode& d, uint32_t stage) const {
    const State& s = *state_;
    for (uint32_t k = 0; k < 2; ++k) {
        if (!HasDestination(d, k)) {
            Diagram("... .. ");
            continue;
        }
        const uint32_t reg = (k == 0 ? d.dst1_reg : d.dst2_reg) & 63;
        const uint64_t avail = s.R_avail[reg];
        // There are twelve stage times, so a larger stage number falls back to the last one.
        const uint64_t from = s.pl[stage < 12 ? stage : 11];
        // A register that is already ready shows 0; subtracting without the test would wrap.
        Diagram("r%2d %2ld ", static_cast<int>(reg), static_cast<long>(avail > from ? avail - from : 0));
    }
    Diagram(" ]");
    if (log::Logger::GetLogLevel() == log::kLevelDebug1) {
        Diagram("[");
        for (uint32_t i = 0; i < 12; ++i) {
            Diagram("%5lld ", static_cast<long long>(s.pl[i]));
        }
        Diagram("] ");
    }
}

// Asks the memory map for the cost of a fetch at the given time. Without a map each fetch costs
// one cycle.
uint64_t PipelineModel::FetchCycles(uint32_t address, uint8_t log2_size, uint64_t time) const {
    kestro::uarch::mem::MemoryMapModel* map = core_->memory_map_model();
    if (map == nullptr) {
        return 1;
    }
    using kestro::uarch::mem::MemoryModelTransaction;
    // The address is rounded down to the transfer size: with log2_size 4, 0x1236 becomes 0x1230.
    const MemoryModelTransaction t{address & ~((1u << log2_size) - 1),
                                   state_->pc & state_->pc_mask,
                                   time,
                                   core_->core_number(),
                                   MemoryModelTransaction::kCoreSource,
                                   log2_size,
                                   static_cast<uint8_t>(1u << kestro::uarch::mem::kPropertyRead)};
    return map->Fetch(t);
}

BranchPredictorInterface& PipelineModel::Predictor() const {
    BranchPredictorInterface* predictor = core_->units().branch_predictor;
    return predictor != nullptr ? *predictor : NoBranchPrediction();
}

// Settles a branch and reports the stage at which it does so. A branch with a delay slot leaves
// its details in State on the first call; the call for the slot instruction finds it pending and
// uses them. `letter` is written only for a deferred or a determined branch, so the caller sets
// its default.
PredictionOutcome PipelineModel::ResolveBranch(const exu::InstructionContext& context, uint32_t slot_stage,
                                               uint32_t direct_stage, uint32_t* stage, char* letter) {
    State& s = *state_;
    const Dcode& d = *context.dcode;
    // Read once, before Resolve runs, so that the stage and the kind below describe the same
    // branch.
    const bool slot = branches_.HasPendingBranch();
    *stage = slot ? s.delayed_resolve_stage : direct_stage;
    if (!slot && d.pipe_subclass != kBranchNone && (d.flags & Dcode::kFlagDelaySlot) != 0) {
        // The slot instruction has a decoded record of its own, so whatever the branch will need
        // later has to be saved here.
        s.delayed_resolve_stage = static_cast<uint8_t>(slot_stage);
        s.delayed_pred_type = d.pipe_subclass;
        s.delayed_br_inst_size = d.size;
        s.delayed_taken = (context.flags & exu::kInstTaken) != 0;
        s.delayed_return = IsReturnBranch(d.pipe_subclass);
        // leave uses the link flag for the extra word counted in FrameWords, so the flag does not
        // make it a call.
        s.delayed_call = (d.flags & Dcode::kFlagLink) != 0 && d.opcode != OpCode::leave;
        *letter = 'D';
    }
    const PredictionOutcome outcome =
        branches_.Resolve(Predictor(), context, s, core_->performance_counters());
    if (outcome != kPredictionUndetermined) {
        const uint32_t kind = slot ? s.delayed_pred_type : d.pipe_subclass;
        *letter = IsCallBranch(kind) ? 'C' : IsReturnBranch(kind) ? 'R' : 'B';
        s.predicted_target = s.next_pc & s.pc_mask;
    }
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// The C text of translated modules.

void PipelineModel::EmitCompilationModuleBegin(util::CodeBuffer& out) {
    const PipelineShape& p = shape_;
    // Without the fetch and memory parameters the template reads them from State.
    const char* fetch = p.passes_cycles ? "fc" : "s->cyc_fet";
    // The second form expands to two statements: the memory cycles are added to the last stage and
    // then reset to 1, ready for the next access.
    const char* memory = p.passes_cycles ? "mc" : "s->cyc_mem; s->cyc_mem = 1";
    const char* flags = p.passes_cycles ? "*flag_avail" : "s->flag_avail";
    for (uint32_t v = 0; v < kVariantCount; ++v) {
        const bool cc = (v & kVariantConditional) != 0;
        const bool dep = (v & kVariantDependent) != 0;
        const bool mem = (v & kVariantMemory) != 0;
        const bool dst = (v & kVariantDestination) != 0;
        const bool flag = (v & kVariantFlag) != 0;
        out.Add("\nstatic inline void pl_update");
        AddSuffixes(out, v);
        out.Add("(State * const s, %s",
                p.passes_cycles ? "uint32 fc, uint32 ec, uint32 bc" : "uint32 ec, uint32 bc");
        if (dep) {
            out.Add(", uint64 src1, uint64 src2");
        }
        if (mem && p.passes_cycles) {
            out.Add(", uint32 mc");
        }
        if (dst) {
            out.Add(", uint64 *dst1, uint64 *dst2");
        }
        // A conditional instruction reads the flag time and a flag-setting one writes it, so
        // either needs the pointer.
        if ((cc || flag) && p.passes_cycles) {
            out.Add(", uint64 *flag_avail");
        }
        out.Add(") {\n");
        // Each stage waits until the previous instruction has moved on. From times 10, 10, 11 and
        // 12 for fetch_from, fetch_end, execute and last, with one fetch cycle and no waits, the
        // results are 10, 11, 12 and 13. The tests need the old times, so the order of these lines
        // matters.
        out.Add("if (s->pl[%d] < s->pl[%d]) s->pl[%d] = s->pl[%d];\n", p.fetch_from, p.fetch_end,
                p.fetch_from, p.fetch_end);
        out.Add("s->pl[%d] = s->pl[%d] + %s;\n", p.fetch_end, p.fetch_from, fetch);
        out.Add("if (s->pl[%d] < s->pl[%d]) s->pl[%d] = s->pl[%d];\n", p.fetch_end, p.execute, p.fetch_end,
                p.execute);
        out.Add("s->pl[%d] = s->pl[%d] + 1;\n", p.execute, p.fetch_end);
        // Tested before the flag time is rewritten at the end, so an instruction that both reads
        // and sets the flags waits for the earlier setter.
        if (cc) {
            out.Add("if (s->pl[%d] < %s) s->pl[%d] = %s;\n", p.execute, flags, p.execute, flags);
        }
        if (dep) {
            // Takes the latest of the stage time and the two source times, the same wait that
            // SourcesReady computes.
            out.Add("s->pl[%d] = (s->pl[%d] > src1) ? ( (s->pl[%d] > src2) ? s->pl[%d] : src2 ) : ( (src1 > "
                    "src2) ? src1 : src2 );\n",
                    p.execute, p.execute, p.execute, p.execute);
        }
        // The bubble moves fetch_end as well as execute, so the next instruction is held too. It
        // is added after the operand waits, which therefore cannot absorb it.
        out.Add("s->pl[%d] += bc; s->pl[%d] += bc;\n", p.fetch_end, p.execute);
        out.Add("if (s->pl[%d] < s->pl[%d]) s->pl[%d] = s->pl[%d];\n", p.execute, p.last, p.execute, p.last);
        out.Add("s->pl[%d] = s->pl[%d] + %s;\n", p.last, p.execute, mem ? memory : "1");
        if (dst) {
            // ec delays only the time at which the result can be read; the stage times stay as
            // they are.
            out.Add("*dst1 = s->pl[%d] + ec;", p.execute);
            // Without a memory access the second destination time is not written.
            if (mem) {
                out.Add("%s*dst2 = s->pl[%d] + 1;\n", p.passes_cycles ? "" : "\n", p.last);
            } else {
                out.Add("\n");
            }
        }
        if (flag) {
            out.Add("%s = s->pl[%d];\n", flags, p.last);
        }
        if (timers_present_) {
            out.Add("if (s->pl[%d] > s->timer_expiry) {", p.last);
            // The cycle count is brought up to date before the timer is called, in the same order
            // as in FinishInstruction.
            out.Add("\ts->pct[%d]=s->pl[%d];", Counters::kCycles, p.last);
            out.Add("\tcpuTimerSync(s->ctx); }\n");
        }
        out.Add("}\n");
    }
}

void PipelineModel::EmitBlockBegin(util::CodeBuffer& out) {
    out.Add("%s", shape_.block_locals);
}

void PipelineModel::EmitBlockEnd(util::CodeBuffer& out) {
    // Translated code brings the cycle counter up to date at the end of a block; within the block
    // only the timer check writes it, so it may lag behind the stage times.
    out.Add("s->pct[%d]=s->pl[%d];\n", Counters::kCycles, shape_.last);
}

void PipelineModel::EmitInstructionBegin(util::CodeBuffer& out, const Dcode&, uint32_t) {
    // EmitInstructionEnd subtracts this saved time, so the condition has to cover both kinds of
    // recording.
    if (sim_->inst_kind_cycle_recording || sim_->inst_cycle_recording) {
        out.Add("\t%s = s->pl[%d];\n", shape_.previous, shape_.last);
    }
}

void PipelineModel::EmitInstructionEnd(util::CodeBuffer& out, const Dcode& d, uint32_t pc) {
    if (IsSerialising(d)) {
        // The next fetch waits for this instruction's last stage.
        out.Add("\ts->pl[%d] = s->pl[%d];\n", 0, shape_.last);
    }
    if (sim_->inst_kind_cycle_recording) {
        out.Add("\tcpuMultiHistInc(s->ctx,%u,%u,(uint32)(s->pl[%d] - %s));\n",
                Counters::kOpcodeLatencyFrequency, d.opcode, shape_.last, shape_.previous);
    }
    Counters* counters = core_->performance_counters();
    if (sim_->inst_cycle_recording && counters != nullptr) {
        // Histogram entries never move, so the generated code adds to the count in place.
        const uint32_t* count =
            counters->histogram(Counters::kCyclesPerInstruction)->get_value_ptr_at_index(pc);
        out.Add("\t(*(uint32*)(%p)) += (uint32)(s->pl[%d] - %s);\n", static_cast<const void*>(count),
                shape_.last, shape_.previous);
    }
}

void PipelineModel::EmitBranchTaken(util::CodeBuffer& out, const Dcode& d, uint32_t) {
    // Without a delay slot the target cannot be fetched before the branch has reached execute.
    // With one, the next instruction is the slot and is fetched without this wait.
    if ((d.flags & Dcode::kFlagDelaySlot) == 0) {
        out.Add("\ts->pl[%d] = s->pl[%d];\n", 0, shape_.execute);
    }
}

// Writes the call that matches one of the functions from EmitCompilationModuleBegin. The strings
// are C expressions; when either source or either destination exists both of the pair are passed,
// so both must be valid, and the destinations must be something whose address can be taken.
void PipelineModel::EmitModelUpdate(util::CodeBuffer& out, const Dcode& d, const char* src1, const char* src2,
                                    const char* dst1, const char* dst2) {
    const PipelineShape& p = shape_;
    // The four-stage core tests the flags of a conditional vector instruction too, and times
    // an auxiliary-register access like a memory access.
    const bool cc = IsConditional(d) && (!p.passes_cycles || !IsVector(d));
    const bool dep = HasSource(d, 0) || HasSource(d, 1);
    const bool mem = IsMemory(d) || (!p.passes_cycles && (d.flags & Dcode::kFlagAuxAccess) != 0);
    const bool dst = HasDestination(d, 0) || HasDestination(d, 1);
    const bool flag = d.set_flags != 0;
    uint32_t variant = 0;
    variant |= cc ? uint32_t{kVariantConditional} : 0;
    variant |= dep ? uint32_t{kVariantDependent} : 0;
    variant |= mem ? uint32_t{kVariantMemory} : 0;
    variant |= dst ? uint32_t{kVariantDestination} : 0;
    variant |= flag ? uint32_t{kVariantFlag} : 0;
    // The locals are loaded just before the call, so they hold the cycles of this instruction's
    // own fetch and memory access.
    if (p.passes_cycles) {
        out.Add("\tfc = s->cyc_fet;\n");
        if (mem) {
            out.Add("\tmc = s->cyc_mem;\n");
        }
    }
    out.Add("\tpl_update");
    AddSuffixes(out, variant);
    // Models that do not ask for extension latencies use the decoded values throughout.
    const isa::zorn::EiaInstruction* variable =
        p.asks_extension_latency ? VariableLatencyExtension(*core_, d) : nullptr;
    if (variable == nullptr) {
        // latency becomes the ec parameter and extra_cycles the bc parameter. Swapping them would
        // turn a result delay into a pipeline stall.
        out.Add(p.passes_cycles ? "(s, fc, %d, %d" : "(s, %d, %d", d.latency, d.extra_cycles);
    } else if (variable->timing.blocking) {
        // The runtime asks the plug-in after the execution, as the interpreted step does.
        out.Add(p.passes_cycles ? "(s, fc, %d, cpuEiaGetLastExecLatency(s->ctx, (void*)%p)"
                                : "(s, %d, cpuEiaGetLastExecLatency(s->ctx, (void*)%p)",
                d.latency, static_cast<const void*>(variable));
    } else {
        // Here the answer takes the place of ec, so only users of the result wait. The record's
        // address is part of the generated text, so the record must outlive the translated code.
        out.Add(p.passes_cycles ? "(s, fc, cpuEiaGetLastExecLatency(s->ctx, (void*)%p), %d"
                                : "(s,cpuEiaGetLastExecLatency(s->ctx,(void*)%p),%d",
                static_cast<const void*>(variable), d.extra_cycles);
    }
    if (dep) {
        out.Add(", %s, %s", src1, src2);
    }
    if (mem && p.passes_cycles) {
        out.Add(", mc");
    }
    if (dst) {
        out.Add(", &(%s), &(%s)", dst1, dst2);
    }
    // Same condition as for the parameter in the function's definition; if the two differ, the
    // generated code does not compile.
    if (p.passes_cycles && (flag || cc)) {
        out.Add(", &(s->flag_avail)");
    }
    out.Add(");\n");
}

} // namespace kestro::sys::cpu::uarch

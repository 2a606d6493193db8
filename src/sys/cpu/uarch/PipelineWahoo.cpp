// The in-order four-stage pipeline: fetch request (stage 0), fetch (1), execute (2), memory and
// write-back (3). It keeps no state of its own: everything lives in the State timing fields, so
// interpreted and translated code continue one timeline.
#include <algorithm>

#include "../BuiltinUnits.h"
#include "PipelineModel.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu::uarch {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using Dsp = OpCode::ExtDspOp;

constexpr PipelineShape kWahooShape{0, 1, 2, 3, "prev_wb_st", "\tuint64 prev_wb_st;\n", false, true};

// The accumulator pair of the DSP option.
constexpr uint32_t kAccumulatorLow = 58;
// Both registers belong to the accumulator, but which one holds the high half depends on
// endianness; AccumulatorHigh makes that choice.
constexpr uint32_t kAccumulatorHigh = 59;

// The DSP operations that multiply or accumulate, as ranges of ExtDspOp values.
constexpr struct {
    // Both bounds are inclusive. Operation 18 is in the first range, while 19 to 22 fall in the
    // gap before the second one.
    uint32_t first, last;
} kDspMacRanges[] = {{13, 18}, {23, 28}, {33, 40}, {72, 85}, {98, 139}, {149, 158}};

bool IsDspMacInstr(uint32_t op) {
    return std::any_of(std::begin(kDspMacRanges), std::end(kDspMacRanges),
                       [op](const auto& r) { return op >= r.first && op <= r.last; });
}

// 2 for the operations that write the accumulator, else 0.
uint32_t HasDspAccUpdate(uint32_t op) {
    // These operations read the accumulator without writing it, so they are ruled out even if
    // their numbers fall inside a multiply or accumulate range.
    const bool reads_only = op == static_cast<uint32_t>(Dsp::getacc) ||
                            op == static_cast<uint32_t>(Dsp::normacc) ||
                            op == static_cast<uint32_t>(Dsp::flagacc);
    return IsDspMacInstr(op) && !reads_only ? 2 : 0;
}

// Gives a divide time that grows with the size of the dividend. For 0 the result is (0 + 3) / 2 =
// 1; for 100, n is 101, log2 is 6 and the result is 4; for 0x80000000, log2 is 31 and the result
// is 17.
uint16_t DivideLatency(uint32_t x) {
    // (floor(log2(|x| + 1)) + 3) / 2, with |x| as an unsigned 32-bit magnitude.
    const uint32_t magnitude = (x & 0x80000000u) != 0 ? 0u - x : x;
    const uint64_t n = uint64_t{magnitude} + 1;
    uint32_t log2 = 0;
    // n is at least 1, so the loop ends. For 0x80000000 it shifts by 32, which is defined only
    // because n is 64 bits wide.
    while ((n >> (log2 + 1)) != 0) {
        ++log2;
    }
    return static_cast<uint16_t>((log2 + 3) / 2);
}

class ProcessorPipelineWahoo final : public PipelineModel {
public:
    ProcessorPipelineWahoo() : PipelineModel(kWahooShape) {}

    void Clear() override {}
    bool PrecomputeModel(Dcode* d, uint32_t pc) override;
    bool UpdateModel(const exu::InstructionContext& context) override;

private:
    void PrecomputeDsp(Dcode* d) const;
    uint32_t AccumulatorHigh() const { return sim_->big_endian ? kAccumulatorLow : kAccumulatorHigh; }
};

// Writes the timing that depends only on the instruction and the options. Latency 1 and no extra
// cycles are set first, so a case below assigns only what differs.
bool ProcessorPipelineWahoo::PrecomputeModel(Dcode* d, uint32_t) {
    const arch::conf::IsaOptions& o = *isa_;
    d->latency = 1;
    d->extra_cycles = 0;
    if (IsSerialisingOpcode(d->opcode)) {
        d->flags |= Dcode::kFlagDrainsPipeline;
    }
    const bool link = (d->flags & Dcode::kFlagLink) != 0;
    switch (d->opcode) {
    case OpCode::bcc:
    case OpCode::br:
        // Saving the return address costs a cycle.
        d->extra_cycles = link ? 1 : 0;
        break;
    case OpCode::brcc:
    case OpCode::bbit0:
    case OpCode::bbit1:
        d->extra_cycles = o.turbo_boost ? 1 : 0;
        break;
    case OpCode::lpcc:
        d->extra_cycles = 4;
        break;
    case OpCode::enter:
    case OpCode::leave: {
        const bool fp = SavesFramePointer(*d);
        // The short form costs 2 cycles, anything else 3 plus 1 for the frame pointer. A leave
        // that restores the frame pointer and jumps through blink costs 3 + 1 + 1 = 5.
        if (d->imm2 == 0 && !link && !fp) {
            d->extra_cycles = 2;
        } else {
            d->extra_cycles = static_cast<uint16_t>(3 + (fp ? 1 : 0));
        }
        if (d->opcode == OpCode::leave && (d->flags & Dcode::kFlagJumpThroughBlink) != 0) {
            d->extra_cycles += 1;
        }
        break;
    }
    case OpCode::swap:
    case OpCode::norm:
    case OpCode::normw:
    case OpCode::swape:
    case OpCode::lsl16:
    case OpCode::lsr16:
    case OpCode::asr16:
    case OpCode::asr8:
    case OpCode::lsr8:
    case OpCode::lsl8:
    case OpCode::rol8:
    case OpCode::ror8:
    case OpCode::ffs:
    case OpCode::fls:
        if (o.dsp_option != 0) {
            d->latency = 2;
        }
        break;
    case OpCode::eia_zop:
    case OpCode::eia_sop:
    case OpCode::eia_dop:
        ApplyExtensionLatency(*core_, d);
        break;
    case OpCode::zornext_fpu_inst:
        // Only the low byte of sub_op selects the operation; values without a case keep latency 1.
        switch (d->sub_op & 0xFF) {
        case 7:  // FSDiv
        case 20: // FSSqrt
            if (!o.fpu_fast_div_option) {
                d->latency = 14;
            }
            break;
        case 5: // FSMadd
        case 6: // FSMsub
            d->latency = o.fpu_fast_mpy_option ? 2 : 4;
            break;
        case 0: // FSMul
        case 1: // FSAdd
        case 2: // FSSub
        case 3: // FSCmp
        case 4: // FSCmpf
            if (!o.fpu_fast_mpy_option) {
                d->latency = 2;
            }
            break;
        default:
            break;
        }
        break;
    case OpCode::zornext_dsp_inst:
        PrecomputeDsp(d);
        break;
    default:
        break;
    }
    // Both destination bits must be set to count as two results. This step has to follow the
    // switch, because the cases assign extra_cycles and would overwrite the added cycle.
    const bool two_results = (d->dst_flags & (Dcode::kDst1 | Dcode::kDst2)) == (Dcode::kDst1 | Dcode::kDst2);
    if (!o.rgf_two_wr_ports && (two_results || (d->dst_flags & Dcode::kDst1Pair) != 0)) {
        // One write port writes the two results one after the other.
        d->extra_cycles += 1;
    }
    return true;
}

void ProcessorPipelineWahoo::PrecomputeDsp(Dcode* d) const {
    const arch::conf::IsaOptions& o = *isa_;
    // With the DSP option the latency comes from the operation class alone, and the multiplier and
    // divider options are not consulted.
    if (o.dsp_option != 0) {
        d->latency = IsDspMacInstr(d->sub_op) ? 3 : 2;
        return;
    }
    const uint32_t mpy = o.mpy_latency;
    switch (static_cast<Dsp>(d->sub_op)) {
    case Dsp::mpyw:
    case Dsp::mpyuw:
    case Dsp::mpy:
    case Dsp::mpyu:
        d->latency = static_cast<uint16_t>(mpy);
        break;
    case Dsp::mpyh:
    case Dsp::mpyhu:
        // The high half takes one cycle more only for multiplier latencies 3 and 4, which become 4
        // and 5; a latency of 2 stays 2.
        d->latency = static_cast<uint16_t>(mpy + (mpy == 3 || mpy == 4 ? 1 : 0));
        break;
    case Dsp::div:
    case Dsp::divu:
    case Dsp::rem:
    case Dsp::remu:
        // The radix-4 divider's time depends on the dividend, read as the instruction is decoded.
        d->latency = o.div_rem_option == 2 ? DivideLatency(d->src1 != nullptr ? *d->src1 : 0) : 33;
        break;
    default:
        break;
    }
}

// Moves the timeline on by one instruction. On entry pl still holds the stage times of the
// previous instruction, and on exit those of this one. If execution falls at cycle 10 with latency
// 3, a dependent instruction that could have executed at 11 waits until 13.
bool ProcessorPipelineWahoo::UpdateModel(const exu::InstructionContext& context) {
    State& s = *state_;
    const Dcode& d = *context.dcode;
    uint64_t* pl = s.pl;
    uint64_t latency = 0;
    uint64_t bubble = 0;
    LatencyAndBubble(d, &latency, &bubble);

    // The order of these updates matters: stage 0 reads the previous pl[1], and stage 1 the
    // previous pl[2], before each is overwritten.
    pl[0] = std::max(pl[0], pl[1]);
    pl[1] = std::max(pl[0] + 1, pl[2]);
    pl[2] = pl[1] + 1;
    if (IsConditional(d)) {
        pl[2] = std::max(pl[2], s.flag_avail);
    }
    pl[2] = std::max(pl[2], SourcesReady(s, d));
    const bool dsp = d.opcode == OpCode::zornext_dsp_inst && isa_->dsp_option != 0;
    const bool flagacc = dsp && d.sub_op == static_cast<uint32_t>(Dsp::flagacc);
    if (dsp && HasDspAccUpdate(d.sub_op) != 0) {
        pl[2] = std::max(pl[2], s.R_avail[AccumulatorHigh()]);
    }
    // flagacc waits for both halves, so endianness does not matter here.
    if (flagacc) {
        pl[2] = std::max({pl[2], s.R_avail[kAccumulatorLow], s.R_avail[kAccumulatorHigh]});
    }
    // cyc_fet includes the one cycle already counted between stages, so a fetch of 1 cycle adds
    // nothing beyond the bubble.
    const uint64_t delay = bubble + s.cyc_fet - 1;
    pl[1] += delay;
    pl[2] += delay;
    // pl[3] is still the previous instruction's, so this keeps execution from overtaking it.
    pl[2] = std::max(pl[2], pl[3]);
    pl[3] = pl[2] + s.cyc_mem;

    if (HasDestination(d, 0)) {
        s.R_avail[d.dst1_reg & 63] = pl[2] + latency;
    }
    // The second result is timed from the memory stage and ignores latency: with execution at 10
    // and cyc_mem 5 it is ready at 16.
    if (HasDestination(d, 1)) {
        s.R_avail[d.dst2_reg & 63] = pl[3] + 1;
    }
    if (d.set_flags != 0) {
        s.flag_avail = pl[3];
    }
    if (dsp) {
        if ((d.dst_flags & Dcode::kDst1Pair) != 0) {
            s.R_avail[(d.dst1_reg + 1) & 63] = pl[2] + latency;
        }
        if (HasDspAccUpdate(d.sub_op) != 0) {
            // The accumulator is ready one cycle before the destination register, so after an
            // accumulation of latency 3 at cycle 10 the next one can execute at 12.
            s.R_avail[kAccumulatorLow] = pl[2] + latency - 1;
            s.R_avail[kAccumulatorHigh] = pl[2] + latency - 1;
        }
        // Comes after the general flag update because it replaces that value with one based on the
        // latency.
        if (flagacc) {
            s.flag_avail = pl[2] + latency;
        }
    }
    // The next instruction cannot request its fetch before this one executes. With execution at 10
    // the target is fetched at 11 and executes at 12 at the earliest.
    if ((context.flags & exu::kInstTaken) != 0 && (d.flags & Dcode::kFlagDelaySlot) == 0) {
        pl[0] = pl[2];
    }
    // Has to come after the branch case: the later time of stage 3 must win.
    if (IsSerialising(d)) {
        pl[0] = pl[3];
    }
    FinishInstruction(d, pl[3]);
    // The memory cycles were used up above; without the reset the next instruction would inherit
    // them.
    s.cyc_mem = 1;
    return true;
}

ProcessorPipelineInterface* CreatePipelineWahoo(Processor*) {
    return new ProcessorPipelineWahoo();
}

} // namespace

void RegisterPipelineWahoo() {
    ProcessorPipelineInterface::GetFactory()->Register(ProcessorPipelineInterface::kWahoo,
                                                       CreatePipelineWahoo);
}

} // namespace kestro::sys::cpu::uarch

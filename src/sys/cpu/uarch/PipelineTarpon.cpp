// The in-order twelve-stage pipeline: 16-byte fetch blocks guided by the branch predictor, an
// instruction buffer and decode, register read, three execute stages with an early and a late
// ALU, a data-cache stage with two load buffers, two store buffers, a refill port and two data
// banks, and write-back.
//
// Stages of State::pl: 0 earliest next fetch, 1 fetch request, 2 fetch data, 3 instruction
// buffer, 4 decode, 5 decode end, 6 register read, 7 first execute stage (early ALU, address
// generation), 8 second, 9 third (late ALU), 10 data-cache stage, 11 write-back.
#include <algorithm>
#include <array>
#include <deque>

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
#include "sys/cpu/uarch/memory/CacheModelInterface.h"
#include "util/Os.h"

namespace kestro::sys::cpu::uarch {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using kestro::uarch::mem::MemoryModelTransaction;

// These stage numbers belong to the emitted template, whose last stage is 10, and not to the
// interpreted State::pl, where the step finishes with pl[11]. The name prev_WA_ST appears twice,
// as the histogram variable and in the block's declarations, so both strings have to change
// together.
constexpr PipelineShape kTarponShape{
    1, 4, 6, 10, "prev_WA_ST", "\tuint32 fc, mc;\n\tuint64 prev_WA_ST;\n", true, true};

// UpdateModel passes the log2 of this size, 4, to FetchCycles as a literal, so a new block size
// needs a change there as well.
constexpr uint32_t kFetchBlock = 16;
constexpr uint32_t kResolveStageBranch = 8;

// Where an instruction produces its result.
enum StageCode : uint32_t { kOther = 0, kEarly = 7, kAuxRead = 8, kMultiply16 = 9, kLate = 10 };

// The simple instructions that wait in the first execute stage for late operands rather than
// go to the late ALU.
constexpr OpCode::Op kStallSet[] = {
    OpCode::lpcc, OpCode::lr,    OpCode::sr,    OpCode::adc,   OpCode::sbc,   OpCode::max,  OpCode::min,
    OpCode::add1, OpCode::add2,  OpCode::add3,  OpCode::sub1,  OpCode::sub2,  OpCode::sub3, OpCode::abs,
    OpCode::aex,  OpCode::seti,  OpCode::clri,  OpCode::bi,    OpCode::bih,   OpCode::aslm, OpCode::lsrm,
    OpCode::asrm, OpCode::rorm,  OpCode::swap,  OpCode::norm,  OpCode::normw, OpCode::flag, OpCode::swape,
    OpCode::xbfu, OpCode::lsl16, OpCode::lsr16, OpCode::asr16, OpCode::asr8,  OpCode::lsr8, OpCode::lsl8,
    OpCode::rol8, OpCode::ror8,  OpCode::ffs,   OpCode::fls,
};

// Built at compile time and indexed by opcode, so the test in UpdateModel is one load. An opcode
// value above 255 in the set would stop compilation, because the write outside the table is not a
// constant expression.
constexpr std::array<bool, 256> kStalls = [] {
    std::array<bool, 256> table{};
    for (OpCode::Op op : kStallSet) {
        table[op] = true;
    }
    return table;
}();

// Stage times, register availability and buffer times live in State and carry over from one
// instruction to the next. The model itself keeps just the current fetch block and the refill
// time, and a fresh Step holds what belongs to a single instruction.
class ProcessorPipelineTarpon final : public PipelineModel {
public:
    // The processor, State and option pointers are still null here. Configure has to supply them
    // before PrecomputeModel or UpdateModel runs, since both dereference them without a check.
    ProcessorPipelineTarpon() : PipelineModel(kTarponShape) {}

    // With no bytes remaining, the next instruction opens a new fetch block. The refill time is
    // absolute, so if it outlived a restart of the cycle count it would hold back the first store
    // misses until that old time.
    void Clear() override {
        fetch_.remaining = 0;
        fetch_.stop = 0;
        refill_busy_ = 0;
    }
    bool PrecomputeModel(Dcode* d, uint32_t pc) override;
    bool UpdateModel(const exu::InstructionContext& context) override;

private:
    // Scratch record of one UpdateModel call. The timing code fills it in and DrawDiagram prints
    // it, but code, memory_cost and operand waits also feed the timing, so it is needed without a
    // trace too.
    struct Step {
        // The trace shows the diagram; the notes of the steps go into it as they happen, at
        // the global log level `level`.
        bool diagram = false;
        int level = 0;
        bool flushed = false;
        uint64_t stall = 0;
        uint64_t operand_stall = 0;
        // A StageCode. Its value is also an index into State::pl: the result is ready one cycle
        // after pl[code - 1].
        uint32_t code = kOther;
        uint64_t bank_cost = 0;
        bool bank_conflict = false;
        PredictionOutcome outcome = kPredictionUndetermined;
        char branch_letter = '.';
        // Cycles a load's data arrives after the data-cache stage. Stays 0 for everything but
        // loads, so other second results are ready at pl[10].
        uint64_t memory_cost = 0;
    };
    // Times the instruction's queued data accesses; the data-cache stage may wait for a load
    // or store buffer or the refill port.
    void TimeMemory(const Dcode& d, Step& step);
    uint16_t Charge(const MemoryModelTransaction& t, bool write);
    // A traced uncached load that hits a modified line, or uncached store that hits a line, of
    // the data cache is reported.
    void CheckUncached(const Dcode& d, const MemoryModelTransaction& t, bool write) const;
    // Detailed notes from the first debug level upwards, in contrast to ExactNotes, which falls
    // silent again at higher levels.
    bool Notes(const Step& step) const { return step.diagram && step.level >= log::kLevelDebug1; }
    bool ExactNotes(const Step& step) const { return step.diagram && step.level == log::kLevelDebug1; }
    void NoteLateSource(const Step& step, uint8_t reg, uint64_t lateness) const {
        if (lateness != 0 && ExactNotes(step)) {
            Diagram("RAW: R%d COST %d\n", static_cast<int>(reg & 63), static_cast<int>(lateness));
        }
    }
    void DrawDiagram(const Dcode& d, const Step& step) const;

    FetchBlock fetch_;
    // Absolute cycle at which the refill port becomes free, not a duration.
    uint64_t refill_busy_ = 0;
};

bool ProcessorPipelineTarpon::PrecomputeModel(Dcode* d, uint32_t) {
    PrecomputeTwelveStage(*core_, d, kResolveStageBranch, true);
    // Both destination bits have to be set. Testing the mask for non-zero would charge
    // instructions with a single result as well.
    const bool two_results = (d->dst_flags & (Dcode::kDst1 | Dcode::kDst2)) == (Dcode::kDst1 | Dcode::kDst2);
    if (!isa_->rgf_two_wr_ports && two_results) {
        // One write port writes the two results one after the other.
        d->extra_cycles += 1;
    }
    return true;
}

// Without a memory map an access costs one cycle. For a store with one access that total of 1
// counts as a hit in TimeMemory, so no refill is modelled.
uint16_t ProcessorPipelineTarpon::Charge(const MemoryModelTransaction& t, bool write) {
    kestro::uarch::mem::MemoryMapModel* map = core_->memory_map_model();
    if (map == nullptr) {
        return 1;
    }
    return write ? map->Write(t) : map->Read(t);
}

// Diagnostic output that leaves the timing alone. TimeMemory calls it ahead of Charge, so the
// cache is asked about its state before this access is charged.
void ProcessorPipelineTarpon::CheckUncached(const Dcode& d, const MemoryModelTransaction& t,
                                            bool write) const {
    constexpr uint8_t kTraced = arch::conf::SimOptions::kTraceInstructions;
    kestro::uarch::mem::MemoryMapModel* map = core_->memory_map_model();
    if ((sim_->trace_flags & kTraced) == 0 || !sim_->cosim_timing ||
        (d.flags & Dcode::kFlagDirectAccess) == 0 || map == nullptr) {
        return;
    }
    const kestro::uarch::mem::CacheModelInterface* cache =
        map->GetCacheModel(kestro::uarch::mem::MemoryMapModel::kDataSide);
    if (cache == nullptr) {
        return;
    }
    const uint32_t pc = state_->pc & state_->pc_mask;
    // A store is reported on any hit, because the cached copy would become stale. A load is
    // reported just for a modified line, as a clean line holds the same data as memory.
    if (write) {
        if (cache->IsHit(t.address)) {
            util::Os::Print("**** Error: uncached store to address that is in the data cache: at 0x%08x, an "
                            "uncached store to 0x%08x, is a dcache hit.\n",
                            pc, t.address);
        }
    } else if (cache->IsDirtyHit(t.address)) {
        util::Os::Print(
            "**** Error: uncached load from address that is modified in data cache: at 0x%08x, an "
            "uncached load from 0x%08x, is a dirty dcache hit.\n",
            pc, t.address);
    }
}

// Drains the processor's transaction queue, adds up the cycles in cyc_mem and turns them into
// waits for a buffer. It reads pl[7] and pl[10] of the current instruction and may move pl[10]
// later, so it has to run after those are set and before pl[11] is derived.
void ProcessorPipelineTarpon::TimeMemory(const Dcode& d, Step& step) {
    State& s = *state_;
    uint64_t* pl = s.pl;
    std::deque<MemoryModelTransaction>& queue = core_->memory_transactions();
    const uint32_t kind = d.kind & Dcode::kKindMemoryMask;
    if (!queue.empty()) {
        // Cleared just when there are accesses to add up. With an empty queue the 1 left by the
        // preceding UpdateModel stands, which gives a cost of 0.
        s.cyc_mem = 0;
        uint32_t index = 0;
        while (!queue.empty()) {
            MemoryModelTransaction t = queue.front();
            queue.pop_front();
            bool write = false;
            // A load is timed from address generation and a store from the data-cache stage. The
            // other kinds keep the time they were queued with.
            if (kind == Dcode::kKindLoad) {
                t.time = pl[7];
            } else if (kind == Dcode::kKindStore) {
                t.time = pl[10];
                write = true;
            } else if (kind == Dcode::kKindExchange) {
                // An exchange queues its read first and its write second, so the position decides
                // the direction.
                write = index == 1;
            } else if (kind == Dcode::kKindEnterLeave) {
                write = d.opcode == OpCode::enter;
            } else {
                // No kind tells the direction here, so a transaction without the read property
                // counts as a write.
                write = (t.flags & (1u << kestro::uarch::mem::kPropertyRead)) == 0;
            }
            if (kind == Dcode::kKindLoad || kind == Dcode::kKindStore) {
                CheckUncached(d, t, write);
            }
            s.cyc_mem += Charge(t, write);
            ++index;
        }
    }
    // The first two cycles are absorbed by the pipeline: totals of 1 and 2 cost 0, 3 costs 1 and
    // 10 costs 8. The test also keeps the unsigned subtraction from wrapping.
    const uint64_t cost = s.cyc_mem >= 3 ? s.cyc_mem - 2 : 0;
    if (kind == Dcode::kKindLoad) {
        // The load takes the buffer that frees first, buffer 0 on a tie. The notes come before
        // pl[10] is moved, because they print the wait as the difference from its old value.
        const uint32_t b = s.load_avail[1] < s.load_avail[0] ? 1 : 0;
        if (Notes(step)) {
            Diagram("LOAD ACCESS: cost = %lu, ld-buff[%d] free at %llu ", static_cast<unsigned long>(cost),
                    static_cast<int>(b), static_cast<unsigned long long>(s.load_avail[b]));
            if (s.load_avail[b] > pl[10]) {
                Diagram("CA_ST stalls for %llu cycles",
                        static_cast<unsigned long long>(s.load_avail[b] - pl[10]));
            }
        }
        // With pl[10] at 50, buffers free at 53 and 55 and a cost of 8, the load waits until 53
        // and holds buffer 0 until 61. A load that costs 0 releases its buffer in the cycle it
        // took it.
        pl[10] = std::max(pl[10], s.load_avail[b]);
        s.load_avail[b] = pl[10] + cost;
        step.memory_cost = cost;
    } else if (kind == Dcode::kKindStore) {
        uint64_t c = cost;
        const bool hit = s.cyc_mem == 1;
        // On equal times buffer 0 wins. Taking buffer 1 also means waiting for the refill in
        // flight, so even a store hit can be held up by an earlier miss.
        const uint32_t b = s.store_avail[0] <= s.store_avail[1] ? 0 : 1;
        const uint64_t free = b == 0 ? s.store_avail[0] : std::max(s.store_avail[1], refill_busy_);
        if (Notes(step)) {
            Diagram(hit ? "STORE HIT:  using st-buff[%d], free at %llu "
                        : "STORE MISS: using st-buff[%d] free at %llu ",
                    static_cast<int>(b), static_cast<unsigned long long>(free));
            if (free > pl[10]) {
                Diagram("CA_ST stalls for %llu cycles ", static_cast<unsigned long long>(free - pl[10]));
            }
        }
        pl[10] = std::max(pl[10], free);
        // A hit leaves the refill port alone, and with its cost of 0 the store buffer is free
        // again at pl[10].
        if (!hit) {
            // A miss refills through the one port, after the refill in flight.
            if (refill_busy_ > pl[10]) {
                if (Notes(step)) {
                    Diagram("waits for refill until %llu ", static_cast<unsigned long long>(refill_busy_));
                }
                c += refill_busy_ - pl[10];
                pl[10] = refill_busy_;
            }
            refill_busy_ = pl[10] + c;
        }
        s.store_avail[b] = pl[10] + c;
        if (Notes(step)) {
            Diagram("st-buff[%d] released at cycle %llu\n", static_cast<int>(b),
                    static_cast<unsigned long long>(s.store_avail[b]));
        }
    }
}

// Times one committed instruction from front to back, overwriting pl in place. While stage n is
// being computed, pl[n + 1] still holds the previous instruction's time, so a maximum with it
// means this instruction cannot move on until its predecessor has. Reordering these assignments
// would compare an instruction with itself and lose the in-order stalls.
bool ProcessorPipelineTarpon::UpdateModel(const exu::InstructionContext& context) {
    State& s = *state_;
    const Dcode& d = *context.dcode;
    uint64_t* pl = s.pl;
    const uint32_t pc = s.pc & s.pc_mask;
    Step step;
    uint64_t latency = 0;
    uint64_t bubble = 0;
    LatencyAndBubble(d, &latency, &bubble);
    step.diagram = ShowsDiagram();
    step.level = step.diagram ? log::Logger::GetLogLevel() : 0;

    // Fetch and front end.
    uint32_t block_address = 0;
    // Runs before pl[1] is derived because opening a block moves pl[0]. The address is filled in
    // for a new block and is used in that case alone.
    const bool new_block =
        fetch_.Advance(pc, d.size, kFetchBlock, core_->units().branch_predictor, pl, &block_address);
    pl[1] = pl[0] + 1;
    uint64_t w = 0;
    if (new_block) {
        // The data arrives after the fetch cycles, but not before the previous instruction has
        // reached decode. If the buffer has drained by then, the instruction passes through: data
        // at 22 with pl[3] at 19 gives pl[3] = 22 and w = 23. If pl[3] is 25, it queues behind:
        // pl[2] = 25, pl[3] = 26 and w = 26.
        const uint64_t t_data = std::max(pl[1] + FetchCycles(block_address, 4, pl[1]), pl[4]);
        pl[2] = t_data;
        if (pl[3] < t_data) {
            pl[3] = t_data;
            w = t_data + 1;
        } else {
            pl[2] = pl[3];
            pl[3] = pl[3] + 1;
            w = pl[3];
        }
    } else {
        // The bytes are already in the current block, so no memory cycles are charged, just one
        // cycle each for request and data, and not earlier than the block's own data.
        const uint64_t t_data = std::max(pl[0] + 2, pl[2]);
        pl[2] = t_data;
        if (pl[3] < t_data) {
            pl[3] = t_data;
        }
        w = t_data + 1;
    }
    pl[3] = std::max(pl[3], pl[4]);
    pl[4] = std::max(w, pl[5]);
    // Bubbles lengthen decode, so they hold back this instruction and all that follow it, whereas
    // a latency just delays the users of its result.
    pl[5] = pl[4] + bubble + 1;
    pl[5] = std::max(pl[5], pl[6]);
    pl[6] = std::max(pl[5] + 1, pl[7]);
    pl[7] = pl[6] + 1;
    // A provisional first execute time. Operand and bank waits are added to it below, and it goes
    // into pl[7] once the class of the instruction has been handled.
    uint64_t e = pl[7];

    // Execution by class; lateness is how far an operand arrives after a stage.
    const bool reads_flags =
        d.opcode == OpCode::adc || d.opcode == OpCode::sbc || (IsConditional(d) && !IsVector(d));
    // The mask leaves out the branch bits 0xF000, so a branch can be simple and may run in the
    // late ALU.
    const bool simple = (d.kind & 0xFF0) == 0 && (d.flags & Dcode::kFlagAuxAccess) == 0;
    // Clamped because the times are unsigned: 12 against stage 10 is 2 cycles late, while 8
    // against 10 would wrap to a huge wait instead of 0.
    auto late = [](uint64_t t, uint64_t stage) { return t > stage ? t - stage : 0; };
    auto source_lateness = [&](uint32_t k, const uint64_t* avail, uint64_t stage) -> uint64_t {
        return HasSource(d, k) ? late(avail[(k == 0 ? d.src1_reg : d.src2_reg) & 63], stage) : 0;
    };
    bool late_alu = false;
    // Address operands are looked up in addr_avail, which is kept apart from R_avail because a
    // result can reach address generation at a different time than the ALUs. The second source is
    // waited for here by loads alone.
    if (IsMemory(d)) {
        const uint64_t base = source_lateness(0, s.addr_avail, e);
        const uint64_t offset = (d.kind & Dcode::kKindLoad) != 0 ? source_lateness(1, s.addr_avail, e) : 0;
        if (ExactNotes(step)) {
            if (base != 0) {
                Diagram("RAW_BASE: R%d COST %llu, earliest read time was %llu\n",
                        static_cast<int>(d.src1_reg & 63), static_cast<unsigned long long>(base),
                        static_cast<unsigned long long>(e));
            }
            if (offset != 0) {
                Diagram("RAW_OFFS: R%d COST %llu, earliest read time was %llu\n",
                        static_cast<int>(d.src2_reg & 63), static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(e));
            }
        }
        // Both operands are awaited at the same time, so the longer wait covers the shorter one.
        const uint64_t wait = std::max(base, offset);
        e += wait;
        step.operand_stall = wait;
        // The queue is only looked at here. TimeMemory empties it later, so this bank check has to
        // come first, and it considers the first access alone.
        const std::deque<MemoryModelTransaction>& queue = core_->memory_transactions();
        if ((d.kind & Dcode::kKindLoad) != 0 && !queue.empty()) {
            // Two data banks by address bit 2; a load from the 8-byte unit the bank's last load
            // read needs no wait.
            const uint32_t address = queue.front().address;
            // Address 0x104 has bit 2 set and goes to bank 1. If that bank is free at 31 and e is
            // 30, the load waits one cycle and the bank is busy until 33.
            const uint32_t b = (address >> 2) & 1;
            if (s.dbank_free[b] <= e) {
                // A load occupies its bank for two cycles. One that reads along with the previous
                // load does not extend that time.
                s.dbank_free[b] = e + 2;
            } else if (!(address / 8 == s.dbank_addr[b] / 2 && s.dbank_is_load[b] != 0)) {
                step.bank_conflict = true;
                step.bank_cost = s.dbank_free[b] - e;
                e = s.dbank_free[b];
                s.dbank_free[b] = e + 2;
                if (Notes(step)) {
                    Diagram("BC: ADDR 0x%08x, BANK %d, COST %2lld, FREE %5lld\n", address,
                            static_cast<int>(b), static_cast<long long>(step.bank_cost),
                            static_cast<long long>(s.dbank_free[b]));
                }
            } else if (Notes(step)) {
                // The bank is still busy with the same 8-byte unit, which this load reads along.
                Diagram("BM: ADDR 0x%08x, BANK %d, COST %2lld, FREE %5lld\n", address, static_cast<int>(b),
                        static_cast<long long>(s.dbank_free[b] - e), static_cast<long long>(s.dbank_free[b]));
            }
            // Kept as a word address, hence the division by 2 in the comparison above: 0x104 is
            // word 0x41, in 8-byte unit 0x20.
            s.dbank_addr[b] = address / 4;
            s.dbank_is_load[b] = 1;
        }
        step.code = kOther;
    } else if (simple) {
        const uint64_t l1 = source_lateness(0, s.R_avail, e);
        const uint64_t l2 = source_lateness(1, s.R_avail, e);
        const uint64_t lf = late(s.flag_avail, e);
        if (kStalls[d.opcode]) {
            step.operand_stall = std::max({l1, l2, lf});
            e += step.operand_stall;
        } else if (l1 != 0 || l2 != 0 || (reads_flags && lf != 0)) {
            late_alu = true;
        }
        step.code = kEarly;
    } else if ((d.kind & 0xF0) != 0) {
        const uint64_t l1 = source_lateness(0, s.R_avail, e);
        const uint64_t l2 = source_lateness(1, s.R_avail, e);
        NoteLateSource(step, d.src1_reg, l1);
        NoteLateSource(step, d.src2_reg, l2);
        step.operand_stall = std::max(l1, l2);
        e += step.operand_stall;
        // The 16-bit multiplies deliver after the second execute stage, at pl[8] + 1, and the rest
        // of this class after the third, at pl[9] + 1.
        step.code = (d.kind & Dcode::kKindMultiply16) != 0 ? kMultiply16 : kLate;
    } else if (d.opcode == OpCode::lr || d.opcode == OpCode::aex) {
        step.operand_stall = source_lateness(0, s.R_avail, e);
        NoteLateSource(step, d.src1_reg, step.operand_stall);
        e += step.operand_stall;
        step.code = kAuxRead;
    }
    pl[7] = e;
    pl[7] = std::max(pl[7], pl[8]);
    pl[8] = std::max(pl[7] + 1, pl[9]);
    pl[9] = pl[8] + 1;
    // Lateness is measured afresh against the third execute stage. The availability times still
    // describe earlier instructions, since this one's results are recorded further down, so a
    // register that is both source and destination is handled properly.
    if (late_alu) {
        uint64_t wait = std::max(source_lateness(0, s.R_avail, pl[9]), source_lateness(1, s.R_avail, pl[9]));
        if (reads_flags) {
            wait = std::max(wait, late(s.flag_avail, pl[9]));
        }
        pl[9] += wait;
        step.operand_stall = wait;
        step.code = kLate;
    }
    pl[9] = std::max(pl[9], pl[10]);
    pl[10] = pl[9] + 1;

    TimeMemory(d, step);
    pl[10] = std::max(pl[10], pl[11]);
    pl[11] = pl[10] + 1;
    // Added after pl[11] is set, so the cycles do not delay this instruction's own write-back. The
    // next instruction meets them when its pl[9] is held to pl[10].
    if (d.opcode == OpCode::sr) {
        pl[10] += s.cyc_mem;
    }

    // Results.
    const bool staged = simple || step.code != kOther;
    // A late ALU operation in cycle 42 has its result ready at 43. The code kOther names no stage,
    // so such instructions count their decoded latency from the first execute stage.
    const uint64_t first = staged ? pl[step.code - 1] + 1 : pl[7] + latency;
    if (HasDestination(d, 0)) {
        s.R_avail[d.dst1_reg & 63] = first;
        s.addr_avail[d.dst1_reg & 63] = first;
    }
    if (d.set_flags != 0) {
        s.flag_avail = staged ? pl[step.code] : pl[0];
    }
    if (HasDestination(d, 1)) {
        const uint32_t r = d.dst2_reg & 63;
        s.R_avail[r] = pl[10] + step.memory_cost;
        if ((d.dst_flags & Dcode::kDst2Pair) != 0) {
            // The upper half of a register pair is written a stage later. The index wraps, so
            // register 63 pairs with 0.
            s.R_avail[(r + 1) & 63] = pl[11];
        }
        s.addr_avail[r] = d.opcode == OpCode::ld_word ? pl[10] : s.R_avail[r];
    }

    if (IsSerialising(d)) {
        step.stall = pl[11] > pl[0] ? pl[11] - pl[0] : 0;
        // The next fetch starts when this instruction leaves the last stage. Dropping the block
        // goes with it, or the next instruction would carry on with bytes fetched earlier.
        pl[0] = pl[11];
        fetch_.Drop();
        Predictor().DoAction(BranchPredictorAction{BranchPredictorAction::kCheckpoint, 0});
        step.flushed = true;
    }

    // Branch resolution. A branch that executed in the late ALU is known a stage later; one
    // with a delay slot restarts fetch when its slot commits.
    const bool late_branch = step.code == kLate && simple && (d.kind & 0xF000) != 0;
    uint32_t restart = 0;
    // Called for every instruction, because one in a delay slot completes the branch before it.
    // With pipe_class 8 the stages are 6 for the slot and 7 for a direct branch; a late branch
    // uses 9 and 10.
    step.outcome = ResolveBranch(context, late_branch ? 9u : d.pipe_class - 2u,
                                 late_branch ? 10u : d.pipe_class - 1u, &restart, &step.branch_letter);
    if (Mispredicted(step.outcome)) {
        // The fetch restarts from the time of the stage that resolved the branch. The limit keeps
        // the index within the twelve stages, and dropping the block discards bytes from the wrong
        // path.
        pl[0] = pl[std::min<uint32_t>(restart, 11)];
        fetch_.Drop();
        step.stall = restart;
    }

    // Drawn after all stage times are final, including a pl[0] moved by a flush or misprediction,
    // and before FinishInstruction ends the step.
    if (step.diagram) {
        DrawDiagram(d, step);
    }
    FinishInstruction(d, pl[11]);
    // An instruction without data accesses of its own costs the data stage one cycle.
    s.cyc_mem = 1;
    return true;
}

// The calls append to one line of text, so their order is the order of the columns.
void ProcessorPipelineTarpon::DrawDiagram(const Dcode& d, const Step& step) const {
    const State& s = *state_;
    const uint64_t* pl = s.pl;
    if ((d.kind & Dcode::kKindLoad) != 0 && ExactNotes(step)) {
        // A load without a destination register prints register 0 and time 0 instead of reading an
        // entry that is not its own.
        const bool value = HasDestination(d, 1);
        Diagram("Load info: avail(R%d) <= %5llu ", value ? static_cast<int>(d.dst2_reg & 63) : 0,
                static_cast<unsigned long long>(value ? s.R_avail[d.dst2_reg & 63] : 0));
    }
    DiagramPredictionNotes(step.outcome);
    Diagram("| ");
    for (uint32_t i = 0; i < 12; ++i) {
        // Two digits keep the columns narrow, so cycle 1234 prints as 34 and times are to be read
        // relative to their neighbours.
        Diagram("%3lld ", static_cast<long long>(pl[i] % 100));
    }
    Diagram("%s", step.flushed ? "[ #" : "[ .");
    DiagramStall(step.stall);
    DiagramStall(step.operand_stall);
    DiagramLetters(step.branch_letter, step.outcome);
    // A memory instruction is printed in the first execute stage.
    const uint32_t printed = IsMemory(d) ? kEarly : step.code;
    static constexpr const char* kStageNames[] = {"da ", "sa ", "x1 ", "x2 ", "x3 ", "ca "};
    // The names start at stage 5, so code 7 prints x1 and code 10 prints ca. A code outside the
    // table, such as kOther, prints its number with a question mark.
    if (printed >= 5 && printed <= 10) {
        Diagram("%s", kStageNames[printed - 5]);
    } else {
        Diagram("%d? ", static_cast<int>(printed));
    }
    if (step.bank_conflict) {
        Diagram("m%1d ", static_cast<int>(step.bank_cost));
    } else {
        Diagram(".. ");
    }
    Diagram("%1d", static_cast<int>(FetchUnits(*isa_, d, s.pc)));
    // A load's results are counted from the data-cache stage, others from the printed stage.
    DiagramDestinations(d, (d.kind & Dcode::kKindLoad) != 0 ? 10 : printed);
}

// The processor argument is not needed here, as the model receives it through Configure.
ProcessorPipelineInterface* CreatePipelineTarpon(Processor*) {
    return new ProcessorPipelineTarpon();
}

} // namespace

// The class and its creator are local to this source, so this registration is how the rest of the
// program reaches the model. It has to run before the factory is asked for kTarpon.
void RegisterPipelineTarpon() {
    ProcessorPipelineInterface::GetFactory()->Register(ProcessorPipelineInterface::kTarpon,
                                                       CreatePipelineTarpon);
}

} // namespace kestro::sys::cpu::uarch

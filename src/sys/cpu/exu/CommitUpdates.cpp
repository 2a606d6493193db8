// The commit-time updates that both engines make: the memory-model timing of the instruction
// (its fetch and its queued data accesses) and the profiling counters and histograms.
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Histogram.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"
#include "util/Os.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using kestro::uarch::mem::MemoryMapModel;
using kestro::uarch::mem::MemoryModelTransaction;
using Counter = pct::PerformanceCounters;

// No instruction word is buffered.
constexpr uint32_t kNoBufferedWord = 0x80000000;

// The co-simulation's check of uncached loads and stores: a .di load or store on a core whose
// data side has a cache model.
bool CheckingUncachedAccesses(const arch::conf::SimOptions& sim, const Dcode& d, const MemoryMapModel& map) {
    // The memory class is compared as a whole field, so an exchange or an enter/leave does not
    // pass for a load or a store.
    const uint32_t kind = d.kind & Dcode::kKindMemoryMask;
    return sim.cosim_timing && (kind == Dcode::kKindLoad || kind == Dcode::kKindStore) &&
           (d.flags & Dcode::kFlagDirectAccess) != 0 &&
           map.GetCacheModel(MemoryMapModel::kDataSide) != nullptr;
}

// A store is reported on any hit, because the cached copy would no longer match memory. A load is
// reported only on a dirty hit, since a clean line holds what memory holds. The caller must have
// made sure that the data side has a cache model, as the pointer is used without a test.
void ReportUncachedCacheHit(const MemoryMapModel& map, const MemoryModelTransaction& t, bool store) {
    const kestro::uarch::mem::CacheModelInterface* cache = map.GetCacheModel(MemoryMapModel::kDataSide);
    if (store) {
        if (cache->IsHit(t.address)) {
            util::Os::Print("**** Error: uncached store to address that is in the data cache: at 0x%08x, an "
                            "uncached store to 0x%08x, is a dcache hit.\n",
                            t.pc, t.address);
        }
    } else if (cache->IsDirtyHit(t.address)) {
        util::Os::Print(
            "**** Error: uncached load from address that is modified in data cache: at 0x%08x, an "
            "uncached load from 0x%08x, is a dirty dcache hit.\n",
            t.pc, t.address);
    }
}

uint32_t ChargeData(MemoryMapModel& map, const MemoryModelTransaction& t, bool write) {
    return write ? map.Write(t) : map.Read(t);
}

} // namespace

// Turns the instruction's fetch and its queued data accesses into cycle counts in the state. It
// must run while s.pc is still the address of this instruction, and every path leaves the
// transaction queue empty, so that no record is charged to the next instruction.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::HandleMetronAndMemoryModelUpdates() {
    State& s = state_;
    const Dcode& d = *context_.dcode;
    uarch::ProcessorPipelineInterface* pipeline = sim_options_.cycle ? core_->pipeline() : nullptr;
    std::deque<MemoryModelTransaction>& queue = core_->memory_transactions();
    MemoryMapModel* map = core_->memory_map_model();
    if (isa_options_.IsHeron() && pipeline != nullptr) {
        // The pipeline model times the fetch and the data accesses itself; what it leaves in the
        // queue must not pile up.
        pipeline->UpdateModel(context_);
        queue.clear();
    } else {
        if (map == nullptr) {
            // Nothing to charge: the records must not pile up.
            queue.clear();
        } else {
            // The fetch: the words the instruction spans, less one already in the buffer.
            const uint32_t pc = s.pc;
            const bool limm = (d.imm_flags & Dcode::kImmLimm) != 0;
            uint32_t words = 1;
            uint32_t first = 0;
            uint32_t last_address = pc;
            if (isa_options_.IsHeron()) {
                // Heron is charged by 8-byte blocks. With pc 0x1006 and size 4 the last byte is at
                // 0x1009, so two fetches are made, at 0x1006 and 0x1008, and the buffer then
                // records word 0x402. An 8-byte instruction at 0x100A starts in that word and
                // crosses into the next block, so only 0x1010 is fetched.
                const uint32_t end = pc + d.size - 1;
                if ((pc >> 3) != (end >> 3)) {
                    words = 2;
                    first = s.ibuff_addr == (pc >> 2) ? 1 : 0;
                    last_address = end & ~7u;
                }
            } else {
                // Other cores are charged by 4-byte words. A 32-bit instruction at 0x1002 covers
                // the words at 0x1000 and 0x1004, and a long immediate adds the one at 0x1008. A
                // 16-bit instruction with a long immediate takes two words at either halfword
                // position.
                if ((pc & 2) != 0 && (d.flags & Dcode::kFlag16Bit) == 0) {
                    words = 2;
                }
                if (limm) {
                    words += 1;
                }
                // The buffered word is skipped only when more words follow, so first stays below
                // words and at least one fetch is charged.
                if (words != 1 || limm) {
                    first = s.ibuff_addr == (pc >> 2) ? 1 : 0;
                }
                last_address = (pc & ~3u) + 4 * (words - 1);
            }
            // Cleared here because the loop adds to it.
            s.cyc_fet = 0;
            for (uint32_t i = first; i < words; ++i) {
                const uint32_t address =
                    isa_options_.IsHeron() ? (i == 0 ? pc : last_address) : (pc & ~3u) + 4 * i;
                const MemoryModelTransaction fetch{
                    address,
                    pc,
                    0,
                    core_->core_number(),
                    MemoryModelTransaction::kCoreSource,
                    2,
                    static_cast<uint8_t>(1u << kestro::uarch::mem::kPropertyRead)};
                s.cyc_fet += map->Fetch(fetch);
            }
            // The last word fetched may also hold the start of the next instruction, which
            // compares its own pc >> 2 with this.
            s.ibuff_addr = last_address >> 2;

            // The data accesses, by the instruction's memory class.
            if (!queue.empty()) {
                uint32_t cycles = 0;
                const uint32_t kind = d.kind & Dcode::kKindMemoryMask;
                if (kind == Dcode::kKindExchange) {
                    // A read, then a write.
                    for (int k = 0; k < 2 && !queue.empty(); ++k) {
                        // The first record is charged as the read and the second as the write,
                        // whatever their flags say. The loop's test for an empty queue covers an
                        // exchange that left only one record.
                        cycles += ChargeData(*map, queue.front(), k == 1);
                        queue.pop_front();
                    }
                    // Records beyond the pair are dropped uncharged.
                    queue.clear();
                } else {
                    // The debug engine only.
                    const bool check_uncached =
                        kMode == kDebugInterpreterMode && CheckingUncachedAccesses(sim_options_, d, *map);
                    while (!queue.empty()) {
                        // This refers to the queue's own element, so popping has to wait until the
                        // record has been checked and charged.
                        const MemoryModelTransaction& t = queue.front();
                        if (check_uncached) {
                            // Checked before the charge, so that the cache is seen as the access
                            // finds it and not as the model leaves it.
                            ReportUncachedCacheHit(*map, t, kind == Dcode::kKindStore);
                        }
                        bool write = false;
                        if (kind == Dcode::kKindLoad) {
                            write = false;
                        } else if (kind == Dcode::kKindStore) {
                            write = true;
                        } else if (kind == Dcode::kKindEnterLeave) {
                            // Enter saves registers to memory and leave restores them, so the
                            // opcode settles the direction for all the records.
                            write = d.opcode == OpCode::enter;
                        } else {
                            // For the remaining classes the record decides: without the read
                            // property it is a write.
                            write = (t.flags & (1u << kestro::uarch::mem::kPropertyRead)) == 0;
                        }
                        cycles += ChargeData(*map, t, write);
                        queue.pop_front();
                    }
                }
                // Assigned once from the total; an instruction with no queued access leaves the
                // field as it was.
                s.cyc_mem = cycles;
            }
        }
        // Only cores other than Heron get here with a pipeline, and their model is updated after
        // the fetch and memory cycles have been set.
        if (pipeline != nullptr) {
            pipeline->UpdateModel(context_);
        }
    }
    // A taken transfer that ends the block empties the instruction buffer.
    if (context_.block_end != 0 && (context_.flags & kInstTaken) != 0) {
        // The marker can match no instruction, because pc >> 2 is at most 0x3FFFFFFF. The target's
        // first word is therefore fetched again even if it was the last one buffered.
        s.ibuff_addr = kNoBufferedWord;
    }
}

// Counts one instruction in each histogram and counter that is switched on. Like the timing update
// it needs s.pc to be the instruction's own address. A histogram is fetched only after its enable
// test, and counters_ must be set.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::FinaliseProfile() {
    const Dcode& d = *context_.dcode;
    const State& s = state_;
    Counter& c = *counters_;
    const uint32_t pc = s.pc;
    const bool limm = (d.imm_flags & Dcode::kImmLimm) != 0;
    // An instruction whose executed flag is clear is counted here and also in the pc and opcode
    // histograms below, so those include killed instructions.
    if (c.IsHistogramEnabled(Counter::kKilledFrequency) && (context_.flags & kInstExecuted) == 0) {
        c.histogram(Counter::kKilledFrequency)->inc(pc);
    }
    if (c.IsHistogramEnabled(Counter::kPcFrequency)) {
        c.histogram(Counter::kPcFrequency)->inc(pc);
    }
    if (c.IsMultiHistogramEnabled(Counter::kOpcodePcLatency)) {
        c.multi_histogram(Counter::kOpcodePcLatency)->inc(d.opcode, pc);
    }
    if (limm && c.IsHistogramEnabled(Counter::kLimmFrequency)) {
        c.histogram(Counter::kLimmFrequency)->inc(pc);
    }
    if (c.IsMultiHistogramEnabled(Counter::kBranchPc)) {
        // An instruction at the end of a loop counts as control flow whatever its opcode, and an
        // enter/leave only if it also jumps through blink.
        const bool control =
            (d.kind & 0xF000) != 0 ||
            ((d.kind & Dcode::kKindEnterLeave) != 0 && (d.flags & Dcode::kFlagJumpThroughBlink) != 0) ||
            (context_.flags & kInstLoopEnd) != 0;
        if (control) {
            c.multi_histogram(Counter::kBranchPc)->inc(d.opcode, pc);
        }
    }
    if (c.IsHistogramEnabled(Counter::kOpcodeFrequency)) {
        c.histogram(Counter::kOpcodeFrequency)->inc(d.opcode);
        // This test sits inside the opcode histogram's, so the delay slot counter moves only while
        // that histogram is enabled.
        if (s.D != 0) {
            c.IncIfEnabled(Counter::kDelaySlotInstructions);
        }
    }
    if ((context_.flags & kInstLoopEnd) != 0) {
        c.IncIfEnabled(Counter::kLoopEnd);
    }
    const bool is16 = (d.flags & Dcode::kFlag16Bit) != 0;
    // The long immediate is not part of this size: a 32-bit instruction with one counts in
    // kFourByte and again in kFourByteLimm.
    c.IncIfEnabled(is16 ? Counter::kTwoByte : Counter::kFourByte);
    if (limm) {
        c.IncIfEnabled(is16 ? Counter::kTwoByteLimm : Counter::kFourByteLimm);
    }
}

// The member templates are defined in this source file, so both engine modes have to be
// instantiated here; leaving one out would leave its callers elsewhere without a definition at
// link time.
#define KESTRO_COMMIT_UPDATES(mode)                                                                          \
    template void InterpreterEngine<mode>::HandleMetronAndMemoryModelUpdates();                              \
    template void InterpreterEngine<mode>::FinaliseProfile();
KESTRO_COMMIT_UPDATES(kDebugInterpreterMode)
KESTRO_COMMIT_UPDATES(kFastInterpreterMode)
#undef KESTRO_COMMIT_UPDATES

} // namespace kestro::sys::cpu::exu

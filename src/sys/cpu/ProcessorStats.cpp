// The per-core statistics report printed at the end of a run.
#include <cinttypes>
#include <string>

#include "arch/conf/SimOptions.h"
#include "ioc/Counter.h"
#include "ioc/Histogram.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"

namespace kestro::sys::cpu {

namespace {

using Counter = pct::PerformanceCounters;

// The count is converted to size_t, so n must not be negative: a negative value would become a
// huge length and the string constructor would throw.
void Dashes(FILE* out, int n) {
    fprintf(out, "%s\n", std::string(static_cast<size_t>(n), '-').c_str());
}

// A missing timer counts as zero seconds, so a core without a host-link timer still gets its
// column and nothing is subtracted for it.
double Seconds(const util::CounterTimer* timer) {
    return timer != nullptr ? timer->get_elapsed_seconds() : 0.0;
}

// A zero total yields 0.0 instead of a division by zero, so a run that executed nothing still
// prints numbers. For example, part 3 of total 4 gives 75.0.
double Percent(int64_t part, int64_t total) {
    return total != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(total) : 0.0;
}

// The opcode histograms use the opcode number as their index, so an entry's index can be cast
// straight back to the enumeration.
const char* OpcodeName(uint32_t opcode) {
    return isa::zorn::OpCode::ToString(static_cast<isa::zorn::OpCode::Op>(opcode));
}

// Dynamic instruction frequencies, most frequent first.
void PrintOpcodeProfile(FILE* out, Counter& counters) {
    util::Histogram* opcodes = counters.histogram(Counter::kOpcodeFrequency);
    const uint64_t total = opcodes != nullptr ? opcodes->get_total() : 0;
    fprintf(out, "Dynamic instruction frequencies, out of total %llu\n",
            static_cast<unsigned long long>(total));
    Dashes(out, 50);
    for (util::SortedHistogramValueIter it(opcodes); !it.is_end(); ++it) {
        const util::HistogramEntry& e = *it;
        fprintf(out, " %-10s\t%llu\t%6.2f\n", OpcodeName(e.index), static_cast<unsigned long long>(e.value),
                Percent(e.value, static_cast<int64_t>(total)));
    }
    Dashes(out, 50);
    // This figure comes from the plain counter array, not from the histogram, and is not added to
    // the total above.
    fprintf(out, " Delay slot instructions:%llu\n",
            static_cast<unsigned long long>(counters.counters()[Counter::kDelaySlotInstructions]));
    Dashes(out, 50);
    fprintf(out, "\n");
}

// Per opcode, the cycles an instruction took and how often.
void PrintInstructionKindCycles(FILE* out, Counter& counters) {
    Dashes(out, 66);
    fprintf(out, "Inst Kind Cycle Statistics: [inst: [C cycles total]]\n   [[C cycles : # frequency] ...]\n");
    Dashes(out, 66);
    // Two levels: the outer index is the opcode, and in each inner histogram the index is a
    // latency in cycles and the value is how often it occurred.
    for (util::MultiHistogramIter op(counters.multi_histogram(Counter::kOpcodeLatencyFrequency));
         !op.is_end(); ++op) {
        util::Histogram& latencies = *op;
        uint64_t cycles = 0;
        for (util::HistogramIter e(latencies); !e.is_end(); ++e) {
            // Cycles are latency times frequency. Three runs of 1 cycle and two of 5 cycles add up
            // to 3 + 10 = 13. The cast makes the product 64 bits wide before it is summed.
            cycles += static_cast<uint64_t>((*e).index) * (*e).value;
        }
        fprintf(out, "\n %s: %6llu[C]\n  ", OpcodeName(latencies.index),
                static_cast<unsigned long long>(cycles));
        int k = 0;
        for (util::HistogramIter e(latencies); !e.is_end(); ++e, ++k) {
            // The break precedes entries 3, 7, 11 and so on, counted from zero: the first row
            // holds three entries and later full rows four.
            if (k % 4 == 3) {
                fprintf(out, "\n  ");
            }
            fprintf(out, " [%3d[C] : %6d[#]]", static_cast<int>((*e).index), static_cast<int>((*e).value));
        }
    }
    fprintf(out, "\n");
    Dashes(out, 66);
    fprintf(out, "\n");
}

// Per opcode, how often it ran at each PC and the cycles it took there.
void PrintInstructionKinds(FILE* out, Counter& counters) {
    util::Histogram* cycles_at = counters.histogram(Counter::kCyclesPerInstruction);
    // The existence test comes before the look-up, so a PC with no recorded cycles, or a run
    // without this histogram, counts as 0 cycles.
    auto cycles_of = [&](uint32_t pc) {
        return cycles_at != nullptr && cycles_at->index_exists(pc) ? cycles_at->get_value_at_index(pc) : 0u;
    };
    Dashes(out, 66);
    fprintf(out,
            "Inst Kind Statistics: [kind: [# frequency total]]\n   [PC: [# frequency] [C cycles] ...]\n");
    Dashes(out, 66);
    // Here the inner index is a PC and the value its execution count; the cycles come from the
    // separate histogram. That one is keyed by PC alone, so a PC listed under two opcodes adds its
    // full cycles to both.
    for (util::MultiHistogramIter op(counters.multi_histogram(Counter::kOpcodePcLatency)); !op.is_end();
         ++op) {
        util::Histogram& pcs = *op;
        uint64_t cycles = 0;
        for (util::HistogramIter e(pcs); !e.is_end(); ++e) {
            cycles += cycles_of((*e).index);
        }
        fprintf(out, "\n %s: %6llu[#] %6llu[C]\n  ", OpcodeName(pcs.index),
                static_cast<unsigned long long>(pcs.get_total()), static_cast<unsigned long long>(cycles));
        int k = 0;
        for (util::HistogramIter e(pcs); !e.is_end(); ++e, ++k) {
            // As above but with narrower rows: the first holds two entries, later full ones three.
            if (k % 3 == 2) {
                fprintf(out, "\n  ");
            }
            fprintf(out, " [0x%08x: %5d[#] %5d[C]]", (*e).index, static_cast<int>((*e).value),
                    static_cast<int>(cycles_of((*e).index)));
        }
    }
    fprintf(out, "\n");
    Dashes(out, 66);
    fprintf(out, "\n");
}

// Per branch opcode, how often it ran at each PC and how its predictions came out there.
void PrintControlFlow(FILE* out, Counter& counters, bool with_cycles) {
    util::Histogram* cycles_at = counters.histogram(Counter::kCyclesPerInstruction);
    util::MultiHistogram* predictions = counters.multi_histogram(Counter::kBranchPrediction);
    auto cycles_of = [&](uint32_t pc) {
        return cycles_at != nullptr && cycles_at->index_exists(pc) ? cycles_at->get_value_at_index(pc) : 0u;
    };
    // The outcomes recorded for a branch at `pc`; null when none were.
    auto outcomes_of = [&](uint32_t pc) {
        return predictions != nullptr && predictions->index_exists(pc)
                   ? predictions->get_hist_ptr_at_index(pc)
                   : nullptr;
    };
    Dashes(out, 66);
    fprintf(out,
            "Control-Flow Statistics: [kind: [# frequency total]}\n  [PC:  [# frequency] [C cycles]] [pred "
            "kind: [# frequency] ...] ]\n");
    Dashes(out, 66);
    for (util::MultiHistogramIter op(counters.multi_histogram(Counter::kBranchPc)); !op.is_end(); ++op) {
        util::Histogram& pcs = *op;
        uint64_t cycles = 0;
        uint64_t predicted = 0;
        uint64_t hits = 0;
        for (util::HistogramIter e(pcs); !e.is_end(); ++e) {
            cycles += cycles_of((*e).index);
            // A branch with no recorded outcomes passes a null pointer here, so this loop depends
            // on the iterator treating null as an empty range.
            for (util::HistogramIter o(outcomes_of((*e).index)); !o.is_end(); ++o) {
                predicted += (*o).value;
                // The outcome kind is a bit pattern, and any bit shared with the mask makes it a
                // hit. Outcomes of 6 with such a bit and 2 without give predicted 8, hits 6 and
                // 75.00 percent.
                if (((*o).index & uarch::kPredictionCorrectMask) != 0) {
                    hits += (*o).value;
                }
            }
        }
        // The divisor is the number of recorded outcomes, not of executions, so a branch that ran
        // without a recorded prediction does not lower the rate.
        const double hit_percent =
            predicted != 0 ? 100.0 * static_cast<double>(hits) / static_cast<double>(predicted) : 0.0;
        if (with_cycles) {
            fprintf(out, "\n %s: %6llu[#] %6llu[C] %5.2f[%%HITS]\n", OpcodeName(pcs.index),
                    static_cast<unsigned long long>(pcs.get_total()), static_cast<unsigned long long>(cycles),
                    hit_percent);
        } else {
            fprintf(out, "\n %s: %6llu[#] %5.2f[%%HITS]\n", OpcodeName(pcs.index),
                    static_cast<unsigned long long>(pcs.get_total()), hit_percent);
        }
        for (util::HistogramIter e(pcs); !e.is_end(); ++e) {
            const uint32_t pc = (*e).index;
            if (with_cycles) {
                fprintf(out, "   [0x%08x: %5d[#] %5d[C]", pc, static_cast<int>((*e).value),
                        static_cast<int>(cycles_of(pc)));
            } else {
                fprintf(out, "   [0x%08x: %5d[#]", pc, static_cast<int>((*e).value));
            }
            // The outcomes continue the line opened for this PC; its bracket is closed only after
            // the loop, also when there are none.
            for (util::HistogramIter o(outcomes_of(pc)); !o.is_end(); ++o) {
                fprintf(out, " [%-3s:%4d[#]]", uarch::PredictionOutcomeToString((*o).index),
                        static_cast<int>((*o).value));
            }
            fprintf(out, "]\n");
        }
    }
    Dashes(out, 66);
    fprintf(out, "\n");
}

} // namespace

void Processor::print_stats(FILE* out) {
    if (out == nullptr) {
        return;
    }
    const arch::conf::SimOptions& o = sim_options_;
    const uint64_t* c = counters_ != nullptr ? counters_->counters() : nullptr;
    // Without counters every count reads as 0, so the summary below is still printed. The result
    // is signed to suit Percent.
    auto count = [c](uint32_t id) { return c != nullptr ? static_cast<int64_t>(c[id]) : 0; };
    if (o.profile && counters_ != nullptr) {
        PrintOpcodeProfile(out, *counters_);
    }
    if (o.cycle && counters_ != nullptr) {
        if (o.inst_kind_cycle_recording) {
            PrintInstructionKindCycles(out, *counters_);
        }
        if (o.inst_cycle_recording) {
            PrintInstructionKinds(out, *counters_);
        }
        // The cycle columns depend on the per-PC cycle recording, which is a separate option, so
        // the flag is passed on.
        if (o.control_flow_recording) {
            PrintControlFlow(out, *counters_, o.inst_cycle_recording);
        }
    }
    if (o.cycle && branch_predictor_ != nullptr) {
        branch_predictor_->PrintStatistics(out);
    }
    // This report depends on the memory model option alone and can appear in a run without cycle
    // counting.
    if (o.memory_model && memory_map_model_ != nullptr) {
        memory_map_model_->print_stats(out);
    }
    // Either cache slot may be empty; those present report regardless of the options tested above.
    for (const std::unique_ptr<Cache>& cache : caches_) {
        if (cache != nullptr) {
            cache->PrintStatistics(out);
        }
    }

    const int64_t translated = count(Counter::kNativeInstructions);
    const int64_t interpreted = count(Counter::kInterpretedInstructions);
    const int64_t total = translated + interpreted;
    fprintf(out, "\nInstruction Execution Profile\n");
    Dashes(out, 49);
    fprintf(out, "                            Instructions   %%Total\n");
    Dashes(out, 49);
    fprintf(out, " Translated instructions:  %12lld%10.2f\n", static_cast<long long>(translated),
            Percent(translated, total));
    fprintf(out, " Interpreted instructions: %12lld%10.2f\n", static_cast<long long>(interpreted),
            Percent(interpreted, total));
    // The 100.00 is a constant, so with nothing executed it stands above two shares of 0.00.
    fprintf(out, " Total instructions:       %12lld%10.2f\n", static_cast<long long>(total), 100.0);
    Dashes(out, 49);
    fprintf(out, "\n");

    // SimulationStart resets these three timers, so they cover the time since the core first left
    // its initial state.
    const double execution = Seconds(run_loop_.execution_timer());
    const double profiling = Seconds(run_loop_.profile_timer());
    const double hostlink = Seconds(hlink_timer_);
    fprintf(out, "Simulation Time Statistics [Seconds]\n");
    Dashes(out, 53);
    fprintf(out, "        Simulation  JIT-Profiling  Hostlink   Total\n");
    // Execution time is taken to include the other two. With 10.0 s of execution, 1.5 s of
    // profiling and 0.5 s of host link, the columns read 8.00, 1.50, 0.50 and 10.00.
    fprintf(out, " Time:     %7.2f        %7.2f   %7.2f %7.2f\n", execution - profiling - hostlink, profiling,
            hostlink, execution);
    Dashes(out, 53);
    fprintf(out, "\n");

    fprintf(out, "Interpreted instructions = %llu\n", static_cast<unsigned long long>(interpreted));
    fprintf(out, "Translated instructions  = %llu\n", static_cast<unsigned long long>(translated));
    fprintf(out, "Total instructions       = %llu\n", static_cast<unsigned long long>(total));
    // Only host-link time is left out here; profiling stays in. The same example gives 9.5 s, not
    // the 8.00 of the table.
    const double t = execution - hostlink;
    fprintf(out, "\nSimulation time = %0.2f [Seconds]\n", t);
    // 19 million instructions in 9.5 s give 2.00. The test also covers a zero or negative time,
    // which prints 0.00.
    fprintf(out, "Simulation rate = %0.2f [MIPS]\n", t > 0 ? static_cast<double>(total) * 1e-6 / t : 0.0);
    if (o.cycle) {
        const int64_t cycles = count(Counter::kCycles);
        fprintf(out, "Cycle count     = %llu [Cycles]\n", static_cast<unsigned long long>(cycles));
        // CPI and IPC are reciprocals, each guarded against its own zero divisor: 28.5 million
        // cycles for 19 million instructions give 1.500 and 0.667.
        fprintf(out, "CPI             = %6.3f\n",
                total != 0 ? static_cast<double>(cycles) / static_cast<double>(total) : 0.0);
        fprintf(out, "IPC             = %6.3f\n",
                cycles != 0 ? static_cast<double>(total) / static_cast<double>(cycles) : 0.0);
        // Simulated cycles per second of measured run time, not a configured clock rate: 28.5
        // million cycles in 9.5 s print as 3.0.
        fprintf(out, "Effective clock = %0.1f [MHz]\n", t > 0 ? static_cast<double>(cycles) * 1e-6 / t : 0.0);
    }
    fprintf(out, "\n");
}

} // namespace kestro::sys::cpu

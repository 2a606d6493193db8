// Zero-overhead loops run in fast mode, synchronous (the full code) and asynchronous (the quick
// code, then the full code), end as they end in the interpreter. On cores whose LP_COUNT is
// narrower than 32 bits a write keeps the counter's low bits, and a count of zero wraps at the
// counter's width, at the loop end, at a write of the counter that ends the loop, and where a
// taken branch or its delay slot ends it. With a full-width counter, a loop whose last
// instruction writes a loop register (the counter, plain or predicated, with or without flags,
// in a 32-bit or 16-bit form or in a delay slot; LP_START or LP_END; another lp) goes back or on
// as the registers were before that instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/TranslationWorker.h"
#include "util/Os.h"

namespace kestro::translate::fast_mode_narrow_loop_counter_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using sys::cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kPasses = 24;
constexpr uint32_t kPassRegister = 20;
constexpr uint32_t kCounter = 60;
constexpr uint32_t kNe = 2;
// Far more instructions than a program takes; a counter that does not wrap at its width takes
// 2^32 passes and ends the run unhalted instead.
constexpr uint32_t kRunBudget = 2000000;
// Asynchronous mode: runs at most, each followed by a short wait for the workers, and runs after
// the first with translated instructions (quick code), for the full code to come.
constexpr int kAsyncRuns = 200;
constexpr int kRunsAfterQuick = 25;
constexpr uint32_t kAsyncSlice = 100;

// mov b, limm.
std::vector<uint32_t> Set(uint32_t reg, uint32_t value) {
    return {enc::Rrr(enc::op::kMov, 0, reg, 62), value};
}

// lp over the next `bytes` bytes, which follow it.
uint32_t Lp(uint32_t bytes) {
    return enc::Rs12(enc::op::kLpcc, 0, static_cast<int32_t>((bytes + 4) / 2));
}

uint32_t AddOne(uint32_t reg) {
    return enc::Rru6(enc::op::kAdd, reg, reg, 1);
}

// add r7, r7, lp_count: what each loop left in the counter shows in r7.
uint32_t Sum() {
    return enc::Rrr(enc::op::kAdd, 7, 7, kCounter);
}

struct Row {
    const char* name;
    uint32_t family;
    uint32_t lpc_size;
    // One pass; it leaves Z clear for the pass loop's own test.
    std::vector<uint32_t> pass;
    // Short passes run more often, so that their blocks get hot.
    uint32_t passes = kPasses;
};

std::vector<Row> Rows() {
    std::vector<uint32_t> plain;
    for (const std::vector<uint32_t>& part :
         {Set(kCounter, 0x12345), {Lp(4), AddOne(5), Sum()}, Set(kCounter, 0), {Lp(4), AddOne(6), Sum()}}) {
        plain.insert(plain.end(), part.begin(), part.end());
    }
    // The body ends with mov lp_count, r3: the loop end tests the count as it was, and the
    // write stays, at the counter's width. From 0x100 (0 at 8 bits) with r3 = 0x101 the body runs
    // twice; at 32 bits a write kept whole would run it for ever.
    std::vector<uint32_t> pending = Set(3, 0x101);
    for (const uint32_t word : Set(kCounter, 0x100)) {
        pending.push_back(word);
    }
    for (const uint32_t word : {Lp(8), AddOne(5), enc::Rrr(enc::op::kMov, 0, kCounter, 3), Sum()}) {
        pending.push_back(word);
    }
    // beq_s at the loop end, to the instruction after it, taken when r5 (one more each pass)
    // reaches r4 := r5 + 1, on the first pass, with the counter at 0: the taken pass counts too,
    // and the count wraps at the counter's width.
    std::vector<uint32_t> taken = Set(kCounter, 0x300);
    for (const uint32_t word :
         {enc::Rru6(enc::op::kAdd, 4, 5, 1), Lp(10), AddOne(5), enc::Rrr(enc::op::kCmp, 0, 5, 4),
          enc::Bcc16(1, 2) | (enc::Zop16(enc::s16::kNop) >> 16), Sum()}) {
        taken.push_back(word);
    }
    // The same with beq.d, whose delay slot ends the loop, to the instruction after the loop.
    std::vector<uint32_t> slot = Set(kCounter, 0x300);
    for (const uint32_t word : {enc::Rru6(enc::op::kAdd, 4, 5, 1), Lp(16), AddOne(5),
                                enc::Rrr(enc::op::kCmp, 0, 5, 4), enc::Bcc(8, 1, true), AddOne(6), Sum()}) {
        slot.push_back(word);
    }
    return {
        {"heron_8_bits_write_and_wrap", IsaOptions::kFamilyHeron, 8, plain},
        {"heron_16_bits_write_and_wrap", IsaOptions::kFamilyHeron, 16, plain},
        {"finch_8_bits_test_before_count", IsaOptions::kFamilyFinch, 8, plain},
        {"wren_8_bits_write_that_ends_the_loop", IsaOptions::kFamilyWren, 8, pending, 1000},
        {"wren_8_bits_taken_branch_at_loop_end", IsaOptions::kFamilyWren, 8, taken, 1000},
        {"wren_8_bits_taken_delay_slot_at_loop_end", IsaOptions::kFamilyWren, 8, slot, 1000},
    };
}

// r5 to r8 := 0; r20 := passes; the pass; sub.f r20, r20, 1; bne back to the pass; halt. Each
// run of the program ends alike.
std::vector<uint32_t> Looped(const std::vector<uint32_t>& pass, uint32_t passes) {
    std::vector<uint32_t> words;
    for (const uint32_t reg : {5u, 6u, 7u, 8u, kPassRegister}) {
        const std::vector<uint32_t> set = Set(reg, reg == kPassRegister ? passes : 0);
        words.insert(words.end(), set.begin(), set.end());
    }
    const uint32_t start = kCode + 4 * static_cast<uint32_t>(words.size());
    words.insert(words.end(), pass.begin(), pass.end());
    words.push_back(enc::Rru6(enc::op::kSub, kPassRegister, kPassRegister, 1, true));
    const uint32_t branch = kCode + 4 * static_cast<uint32_t>(words.size());
    words.push_back(enc::Bcc(static_cast<int32_t>(start - branch), kNe));
    words.push_back(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    return words;
}

enum class Mode { Interpreter, Synchronous, Asynchronous };

struct Ending {
    uint64_t instructions = 0;
    uint64_t translated = 0;
    sys::cpu::State state{};
    bool halted = false;
    // Wall time and the process's processor time from before the system was built to the end
    // of the run.
    std::chrono::steady_clock::duration elapsed{};
    uint64_t cpu_us = 0;
};

// The program's runs, one after another on one system: in asynchronous fast mode the first runs
// are interpreted while the workers compile, and later ones run quick, then full code.
std::vector<Ending> RunProgram(const Row& row, Mode mode, const std::string& folder, int runs) {
    // Asynchronous mode dispatches and installs units between slices of the run.
    const uint32_t period = mode == Mode::Asynchronous ? kAsyncSlice : kRunBudget;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t cpu_start = util::Os::GetProcessCpuMicros();
    sys::testing::SystemFixture system;
    system.Build(
        sys::testing::Description(1, 1),
        [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.sim_period = period;
            if (mode == Mode::Interpreter) {
                return;
            }
            sim.fast = true;
            sim.fast_disable_async_jit = mode == Mode::Synchronous;
            sim.fast_thresh = 1;
            sim.fast_trace_size = 2;
            sim.fast_tmp_dir = folder;
            sim.default_jit = true;
        },
        [&](arch::Configuration& config) {
            IsaOptions& isa = *config.isa_options;
            isa.family = row.family;
            isa.lpc_size = row.lpc_size;
        });
    const std::vector<uint32_t> words = Looped(row.pass, row.passes);
    for (size_t i = 0; i < words.size(); ++i) {
        system.Program(kCode + 4 * static_cast<uint32_t>(i), {words[i]});
    }
    std::vector<Ending> endings;
    uint64_t translated = 0;
    uint64_t instructions = 0;
    for (int i = 0; i < runs; ++i) {
        system.StartAt(0, kCode);
        for (uint32_t slice = 0; slice < 4 * kRunBudget / period && system.S().H == 0; ++slice) {
            system.system_->Simulate(0);
        }
        Ending ending;
        const sys::cpu::State& s = system.S();
        ending.halted = s.H != 0;
        const uint64_t native = s.pct[PerformanceCounters::kNativeInstructions];
        const uint64_t all = s.pct[PerformanceCounters::kInterpretedInstructions] + native;
        ending.translated = native - translated;
        ending.instructions = all - instructions;
        translated = native;
        instructions = all;
        ending.state = s;
        ending.elapsed = std::chrono::steady_clock::now() - start;
        ending.cpu_us = util::Os::GetProcessCpuMicros() - cpu_start;
        endings.push_back(ending);
        if (!ending.halted) {
            break;
        }
        if (ending.translated != 0 && runs > i + kRunsAfterQuick + 1) {
            runs = i + kRunsAfterQuick + 1;
        }
        if (mode == Mode::Asynchronous) {
            // Time for the workers' quick and full code.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    return endings;
}

// The runs of the fast mode, each compared with the interpreter's; `runs` asynchronous ones at
// most.
void ExpectEndsAsInTheInterpreter(const Row& row, Mode mode, std::vector<Ending>* runs = nullptr,
                                  int async_runs = kAsyncRuns) {
    char folder[] = "/tmp/kestro-narrowlpc-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const Ending interpreted = RunProgram(row, Mode::Interpreter, folder, 1).front();
    const std::vector<Ending> fast =
        RunProgram(row, mode, folder, mode == Mode::Synchronous ? 2 : async_runs);
    if (runs != nullptr) {
        *runs = fast;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ASSERT_TRUE(interpreted.halted);
    uint64_t translated = 0;
    for (size_t run = 0; run < fast.size(); ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        const Ending& ending = fast[run];
        translated += ending.translated;
        EXPECT_TRUE(ending.halted);
        EXPECT_EQ(ending.instructions, interpreted.instructions);
        const sys::cpu::State& want = interpreted.state;
        const sys::cpu::State& got = ending.state;
        EXPECT_EQ(got.pc, want.pc);
        for (uint32_t r = 0; r < 64; ++r) {
            EXPECT_EQ(got.R[r], want.R[r]) << "r" << r;
        }
        EXPECT_EQ(got.Z, want.Z);
        EXPECT_EQ(got.N, want.N);
    }
    EXPECT_GT(translated, 0u) << "no instruction ran translated";
}

using Param = std::tuple<Row, Mode>;

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Every row, synchronous and asynchronous.
auto InBothModes(std::vector<Row> rows) {
    return ::testing::Combine(::testing::ValuesIn(std::move(rows)),
                              ::testing::Values(Mode::Synchronous, Mode::Asynchronous));
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
}

class FastModeNarrowLoopCounterTest : public ::testing::TestWithParam<Param> {};

TEST_P(FastModeNarrowLoopCounterTest, EndsAsInTheInterpreter) {
    ExpectEndsAsInTheInterpreter(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Loops, FastModeNarrowLoopCounterTest, InBothModes(Rows()), ParamName);

// ---- Full-width counters: writes of the loop registers by a loop's last instruction.

constexpr uint32_t kEq = 1;
constexpr uint32_t kLpStart = 2, kLpEnd = 3;

// tst r5, 1: Z on the passes where r5 (one more each pass) is even.
uint32_t Even() {
    return enc::Rru6(enc::op::kTst, 0, 5, 1, true);
}

// The words of `parts`, one after another.
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> words;
    for (const std::vector<uint32_t>& part : parts) {
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

// mov r3, 1 and lp_count := `count`, then lp over `body`, then the sum of what the loop left in
// the counter. A write of 1 (or 2) at the loop end leaves the loop after at most two more passes.
std::vector<uint32_t> CounterLoop(uint32_t count, const std::vector<uint32_t>& body, uint32_t r3 = 1) {
    return Join(
        {Set(3, r3), Set(kCounter, count), {Lp(4 * static_cast<uint32_t>(body.size()))}, body, {Sum()}});
}

// The address of word `index` of a pass, in the program that `Looped` makes of it.
uint32_t PassAddress(size_t index) {
    return kCode + 4 * (10 + static_cast<uint32_t>(index));
}

std::vector<Row> LoopEndWriteRows() {
    const uint32_t heron = IsaOptions::kFamilyHeron, wren = IsaOptions::kFamilyWren;
    const uint32_t finch = IsaOptions::kFamilyFinch, plover = IsaOptions::kFamilyPlover;
    // mov.eq lp_count, r3 as the loop's last instruction: on the even passes the loop goes back
    // as the count was and then counts from r3; on the odd ones it counts down.
    const std::vector<uint32_t> predicated =
        CounterLoop(6, {AddOne(5), Even(), enc::Cond(enc::op::kMov, kCounter, 3, kEq)});
    const std::vector<uint32_t> predicated_two =
        CounterLoop(9, {AddOne(5), Even(), enc::Cond(enc::op::kMov, kCounter, 3, kEq)}, 2);
    // mov.eq.f lp_count, r3: the same, setting Z and N from the value where it runs.
    const std::vector<uint32_t> predicated_flags =
        CounterLoop(6, {AddOne(5), Even(), enc::Cond(enc::op::kMov, kCounter, 3, kEq, true)});
    // sub.f lp_count, lp_count, 2 on every pass: 7, 5, 3 and 1 go back, the pass at 1 leaves with
    // all ones in the counter.
    const std::vector<uint32_t> flagged =
        CounterLoop(7, {AddOne(5), enc::Rru6(enc::op::kSub, kCounter, kCounter, 2, true)});
    // sub.eq.f lp_count, lp_count, 1: predicated and flag-setting, counting twice on even passes.
    const std::vector<uint32_t> predicated_sub =
        CounterLoop(9, {AddOne(5), Even(), enc::CondU6(enc::op::kSub, kCounter, 1, kEq, true)});
    // mov_s lp_count, r3 after a nop_s: the 16-bit write ends the loop.
    const std::vector<uint32_t> short_write =
        CounterLoop(6, {AddOne(5), enc::Zop16(enc::s16::kNop) | enc::MovGH16(kCounter, 3) >> 16});
    // bne.d to the sum with mov lp_count, r3 in its slot, the loop's last instruction: taken on
    // odd passes, where the slot's write stays; not taken, the loop goes back as counted before.
    const std::vector<uint32_t> slot =
        CounterLoop(6, {AddOne(5), Even(), enc::Bcc(8, kNe, true), enc::Rrr(enc::op::kMov, 0, kCounter, 3)});
    // sr r4, [lp_start] as the last instruction, r4 the body's second instruction: this pass goes
    // back to the start as it was, the later ones to the new start.
    std::vector<uint32_t> start = Join({Set(kCounter, 4), Set(4, PassAddress(6))});
    start = Join({start, {Lp(12), AddOne(5), AddOne(6), enc::Rru6(enc::op::kSr, 0, 4, kLpStart), Sum()}});
    // sr r4, [lp_end] as the last instruction, r4 past the sum after it: this pass goes back at
    // the end as it was, the later ones take the sum into the body.
    std::vector<uint32_t> end = Join({Set(kCounter, 4), Set(4, PassAddress(8))});
    end = Join({end, {Lp(8), AddOne(5), enc::Rru6(enc::op::kSr, 0, 4, kLpEnd), Sum(), AddOne(8)}});
    // lp as the loop's last instruction, over the instruction after it: this pass goes back as
    // the outer loop was armed, then the inner loop runs on what is left of the count.
    const std::vector<uint32_t> nested =
        Join({Set(kCounter, 3), {Lp(8), AddOne(5), Lp(4), AddOne(6), Sum()}});
    return {
        {"heron_predicated_write", heron, 32, predicated, 200},
        {"heron_predicated_write_of_two", heron, 32, predicated_two, 200},
        {"wren_predicated_write", wren, 32, predicated, 200},
        {"finch_predicated_write", finch, 32, predicated, 200},
        {"plover_predicated_write", plover, 32, predicated, 200},
        {"heron_predicated_flag_setting_write", heron, 32, predicated_flags, 200},
        {"heron_flag_setting_write", heron, 32, flagged, 200},
        {"heron_predicated_flag_setting_sub", heron, 32, predicated_sub, 200},
        {"heron_16_bit_write", heron, 32, short_write, 200},
        {"wren_write_in_delay_slot", wren, 32, slot, 200},
        {"heron_write_of_lp_start", heron, 32, start, 200},
        {"heron_write_of_lp_end", heron, 32, end, 200},
        {"wren_lp_at_the_loop_end", wren, 32, nested, 200},
    };
}

class FastModeLoopEndWriteTest : public ::testing::TestWithParam<Param> {};

TEST_P(FastModeLoopEndWriteTest, EndsAsInTheInterpreter) {
    ExpectEndsAsInTheInterpreter(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Loops, FastModeLoopEndWriteTest, InBothModes(LoopEndWriteRows()), ParamName);

// ---- A process that mostly waits.

// The runs of a process that steps its core between waits of its own (4 ms after each run) use
// far less processor time than the compiler's delay. Code that only the compiler makes (a loop
// whose end is written, which the first tier refuses) does not wait for that work, nor for the
// latest bound of such a wait: it comes once the delay's wall time has passed, and the runs end as
// in the interpreter's. A machine on which the runs used the delay's processor time anyway cannot tell.
class FastModeWaitingProcessTest : public ::testing::TestWithParam<Row> {};

TEST_P(FastModeWaitingProcessTest, GetsTheCompilersCodeBeforeTheLatestBound) {
    using std::chrono::milliseconds;
    using translate::TranslationWorker;
    // Runs for five times the latest bound, should the code not come sooner.
    constexpr int kWaitingRuns = 5 * static_cast<int>(TranslationWorker::kCompilerAsideLatestMs) / 4;
    std::vector<Ending> runs;
    ExpectEndsAsInTheInterpreter(GetParam(), Mode::Asynchronous, &runs, kWaitingRuns);
    const auto first =
        std::find_if(runs.begin(), runs.end(), [](const Ending& e) { return e.translated != 0; });
    ASSERT_NE(first, runs.end());
    if (first->cpu_us >= uint64_t{TranslationWorker::kCompilerAsideDelayMs} * 1000) {
        GTEST_SKIP() << "the runs used " << first->cpu_us << " us of processor time";
    }
    EXPECT_LT(first->elapsed, milliseconds(TranslationWorker::kCompilerAsideLatestMs))
        << "the compiler's code waited for the cores' work";
}

std::vector<Row> WaitingRows() {
    std::vector<Row> rows;
    for (const Row& row : LoopEndWriteRows()) {
        const std::string name = row.name;
        if (name == "heron_predicated_write" || name == "wren_write_in_delay_slot" ||
            name == "heron_write_of_lp_end") {
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Loops, FastModeWaitingProcessTest, ::testing::ValuesIn(WaitingRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kestro::translate::fast_mode_narrow_loop_counter_test

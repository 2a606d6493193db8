// The DSP, XMAC and plug-in extension programs run in synchronous fast mode, with each compiler
// back end, and end as they end in the interpreter: the same instruction count, core registers,
// flags, auxiliary registers and PC, with translated instructions among those counted. Each
// program runs as a loop of passes that set their own registers, so that its blocks become hot
// and later passes run translated.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/ext/plugin/TestExtensionNames.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::translate::fast_mode_extension_programs_test {
namespace {

namespace enc = kestro::test;
namespace x5 = enc::x5;
namespace x5sop = enc::x5sop;
namespace x5zop = enc::x5zop;
namespace x6 = enc::x6;
using arch::conf::IsaOptions;
using sys::cpu::pct::PerformanceCounters;

constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kPasses = 24;
// The pass counter; no program uses it.
constexpr uint32_t kPassRegister = 20;
constexpr uint32_t kNe = 2;
constexpr uint32_t kDspCtrl = 0x59F;
// The instructions of one run, far more than a program takes.
constexpr uint32_t kRunBudget = 1000000;

// mov b, limm: the instruction and its long immediate.
std::vector<uint32_t> Set(uint32_t reg, uint32_t value) {
    // Always two words, even for small values, and Looped counts on every word taking four bytes.
    return {enc::Rrr(enc::op::kMov, 0, reg, 62), value};
}

// Keeps the words in the order given, since a long immediate must directly follow its instruction.
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> words;
    for (const std::vector<uint32_t>& part : parts) {
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

// sqrtacc from its first step, then fifteen more steps; divacc 32 times.
std::vector<uint32_t> SquareRootAndQuotient() {
    // r3 and r4 hold 0 and 0x100, the selectors with which getacc and setacc pick a half of the
    // accumulator. After the root steps they yield 1000 and the remainder 0, as 1000 * 1000 =
    // 1000000; after the division steps 14 and 2, as 100 = 7 * 14 + 2. r3 also supplies the zero
    // written before the division.
    std::vector<uint32_t> words =
        Join({Set(1, 1000000), Set(2, 1), Set(3, 0), Set(4, 0x100), Set(5, 100), Set(6, 7)});
    words.push_back(enc::Rrr(x5::kSetacc, 0, 1, 2, true));
    words.push_back(enc::Zop(x5::kSingle, x5zop::kSqrtacc, 0, 2));
    for (int step = 1; step < 16; ++step) {
        words.push_back(enc::Zop(x5::kSingle, x5zop::kSqrtacc, 0, 3));
    }
    words.push_back(enc::Sop(x5::kSingle, x5sop::kGetacc, 10, 3));
    words.push_back(enc::Sop(x5::kSingle, x5sop::kGetacc, 11, 4));
    words.push_back(enc::Rrr(x5::kSetacc, 0, 3, 3, true));
    words.push_back(enc::Rrr(x5::kSetacc, 0, 5, 4, true));
    // One step for each bit of the 32-bit quotient, so a step too few or too many would spoil both
    // results.
    for (int step = 0; step < 32; ++step) {
        words.push_back(enc::Zop(x5::kSingle, x5zop::kDivacc, 0, 6));
    }
    words.push_back(enc::Sop(x5::kSingle, x5sop::kGetacc, 12, 3));
    words.push_back(enc::Sop(x5::kSingle, x5sop::kGetacc, 13, 4));
    return words;
}

// The options are applied after family and version, so they can override what those two set. The
// values in results are checked against the interpreted run; the translated run is then compared
// with that one.
struct ProgramRow {
    const char* name;
    uint32_t family;
    uint32_t version;
    std::function<void(IsaOptions&)> options;
    // One pass of the program.
    std::vector<uint32_t> pass;
    // Registers every pass leaves alike: (register, value).
    std::vector<std::pair<uint32_t, uint32_t>> results;
    // Auxiliary registers set before the run: (number, value).
    std::vector<std::pair<uint32_t, uint32_t>> auxs = {};
};

// Tests refer to a row by its index and the table is built anew on each call, so the order must
// not vary between calls. Each name becomes part of a test name and has to be unique and made of
// letters, digits or underscores.
std::vector<ProgramRow> Rows() {
    using namespace enc::extension;
    // In the first row mulhflw multiplies -1.0 by -1.0, which has no fractional form and saturates
    // to 0x7FFFFFFF. In the plug-in row the values fit scale 3: r3 = 2 * 3 + 4 + 5 = 15 with the
    // extension register at 5, and r6 = 4 * 3 + 4 + 4 = 20 with it at 4. The conditional vmix
    // writes r1 in the first case and leaves r2 at 4 in the second.
    return {
        {"XmacAccumulatesPlover",
         IsaOptions::kFamilyPlover,
         1,
         [](IsaOptions& isa) {
             // The XMAC program's own core.
             isa.mul32x16 = true;
             isa.xmac_24 = true;
             isa.xmac_d16 = true;
             isa.crc = true;
             isa.dsp_packa = true;
             isa.xmac_group = true;
         },
         Join({Set(1, 0x00010000),
               Set(2, 0x00030000),
               {enc::Rrr(x5::kMachlw, 3, 1, 2, true), enc::Rrr(x5::kMachlw, 3, 1, 2, true),
                enc::Rrr(x5::kMullw, 4, 2, 1, true)},
               Set(5, 0x80000000),
               {enc::Rrr(x5::kMulhflw, 6, 5, 5, true), enc::Rrr(enc::op::kMov, 0, 7, 56)}}),
         {{4, 0}, {6, 0x7FFFFFFF}, {7, 0x7FFFFFFF}}},
        {"Dsp1SquareRootAndQuotientWren11",
         IsaOptions::kFamilyWren,
         2,
         [](IsaOptions& isa) { isa.dsp_option = 1; },
         SquareRootAndQuotient(),
         {{10, 1000}, {11, 0}, {12, 14}, {13, 2}}},
        {"Dsp1FractionalAndComplexWren11",
         IsaOptions::kFamilyWren,
         2,
         [](IsaOptions& isa) {
             isa.dsp_option = 1;
             // cmpyhfr takes the low halves as real parts: 0x2000 * 0x200 - 0x1000 * 0x100 =
             // 0x300000 is left in r58, and the imaginary part 0x1000 * 0x200 + 0x2000 * 0x100 =
             // 0x400000 in r59. Doubled and cut to their high halves they give 0x60 and 0x80,
             // hence 0x00800060. Before it, mpyfr gives 0.5 * 0.5 = 0.25 and macf adds another
             // 0.25, so r11 is 0.5.
             isa.dsp_complex_option = true;
         },
         Join({Set(1, 0x40000000),
               Set(2, 0x10002000),
               Set(3, 0x01000200),
               {enc::Rrr(x6::kMpyfr, 10, 1, 1), enc::Rrr(x6::kMacf, 11, 1, 1, true),
                enc::Rrr(x6::kCmpyhfr, 12, 2, 3, true)}}),
         {{10, 0x20000000}, {11, 0x40000000}, {12, 0x00800060}, {58, 0x300000}, {59, 0x400000}},
         {{kDspCtrl, 0}}},
        {"Dsp2OperationsWren11",
         IsaOptions::kFamilyWren,
         2,
         [](IsaOptions& isa) {
             // In fractions, divf gives 0.5 / -1.0 = -0.5, and sqrtf the root of 0.5, 0x5A827999.
             // getacc then reads the root's remainder, 2^61 less the square of 0x5A827999, which
             // is 0xB2DA028F; it has to come before mpyf.
             isa.dsp_option = 2;
             isa.dsp_divsqrt_option = 1;
             isa.dsp_accshift_option = 1;
         },
         Join({Set(1, 0x40000000),
               Set(2, 0x80000000),
               Set(3, 0x7FFFFFFF),
               Set(4, 0x100),
               {enc::Rrr(x6::kDivf, 10, 1, 2, true), enc::Rrr(x5::kAdcs, 11, 3, 3, true),
                enc::Rrr(x5::kVpack2hl, 12, 1, 3), enc::Sop(x5::kSingle, x5sop::kSqrtf, 13, 1),
                enc::Sop(x5::kSingle, x5sop::kGetacc, 14, 4), enc::Rrr(x6::kMpyf, 15, 1, 1)}}),
         {{10, 0xC0000000},
          {11, 0x7FFFFFFF},
          {12, 0x0000FFFF},
          {13, 0x5A827999},
          {14, 0xB2DA028F},
          {15, 0x20000000}}},
        {"TestPluginWren",
         IsaOptions::kFamilyWren,
         1,
         [](IsaOptions& isa) { isa.extensions.ext.insert(Spec("@scale=3")); },
         {enc::Rru6(enc::op::kMov, 0, kExtensionRegister, 5), enc::Rru6(enc::op::kMov, 0, 1, 2),
          enc::Rru6(enc::op::kMov, 0, 2, 4), enc::Rrr(kVmix, 3, 1, 2), enc::Cond(kVmix, 1, 2, kOdd),
          enc::Rrr(enc::op::kMov, 0, 4, kExtensionRegister), enc::Sop(kMajor7Single, kVpeek, 5, 0),
          enc::Rru6(enc::op::kMov, 0, kExtensionRegister, 4), enc::Rrr(kVmix, 6, 2, 2),
          enc::Cond(kVmix, 2, 2, kOdd)},
         {{kExtensionRegister, 4}, {1, 15}, {2, 4}, {3, 15}, {4, 5}, {5, 15}, {6, 20}}},
    };
}

// Interpreter serves as the reference run and is not among the test parameters; the other two
// differ only in default_jit.
enum class Backend { Interpreter, InProcess, External };

// The state is a full copy, because the system it comes from is gone when RunProgram returns.
struct Ending {
    uint64_t instructions = 0;
    uint64_t translated = 0;
    sys::cpu::State state{};
    bool halted = false;
};

// r20 := passes; the pass; sub.f r20, r20, 1; bne back to the pass; halt.
std::vector<uint32_t> Looped(const std::vector<uint32_t>& pass) {
    std::vector<uint32_t> words = Set(kPassRegister, kPasses);
    // The counter's two words stay outside the loop, so the pass starts at 0x2008.
    const uint32_t start = kCode + 4 * static_cast<uint32_t>(words.size());
    words.insert(words.end(), pass.begin(), pass.end());
    // The subtraction comes after the pass because the pass may change the flags, and bne must see
    // those of the counter.
    words.push_back(enc::Rru6(enc::op::kSub, kPassRegister, kPassRegister, 1, true));
    const uint32_t branch = kCode + 4 * static_cast<uint32_t>(words.size());
    // The displacement counts from the branch itself: the plug-in pass of 10 words puts it at
    // 0x2034, so it is 0x2008 - 0x2034 = -44.
    words.push_back(enc::Bcc(static_cast<int32_t>(start - branch), kNe));
    words.push_back(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    return words;
}

// Builds a fresh system for every run, so that neither registers nor translations pass from one
// run to the next.
Ending RunProgram(const ProgramRow& row, Backend backend, const std::string& folder) {
    sys::testing::SystemFixture system;
    system.Build(
        sys::testing::Description(1, 1),
        [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.sim_period = kRunBudget;
            if (backend == Backend::Interpreter) {
                return;
            }
            sim.fast = true;
            // The loop has only 24 passes: with a threshold of 1 and no background compilation,
            // blocks are translated early enough for later passes to use them.
            sim.fast_disable_async_jit = true;
            sim.fast_thresh = 1;
            sim.fast_trace_size = 2;
            sim.fast_tmp_dir = folder;
            sim.default_jit = backend == Backend::InProcess;
        },
        [&](arch::Configuration& config) {
            IsaOptions& isa = *config.isa_options;
            isa.family = row.family;
            isa.version = row.version;
            row.options(isa);
        });
    Ending ending;
    const std::vector<uint32_t> words = Looped(row.pass);
    for (size_t i = 0; i < words.size(); ++i) {
        system.Program(kCode + 4 * static_cast<uint32_t>(i), {words[i]});
    }
    for (const auto& [number, value] : row.auxs) {
        system.S().auxs[number] = value;
    }
    system.StartAt(0, kCode);
    // A guard only: every program halts within the first run.
    for (int run = 0; run < 4 && system.S().H == 0; ++run) {
        system.system_->Simulate(0);
    }
    const sys::cpu::State& s = system.S();
    ending.halted = s.H != 0;
    ending.translated = s.pct[PerformanceCounters::kNativeInstructions];
    // An instruction is counted as interpreted or as native, so only the sum can be compared
    // between the modes.
    ending.instructions = s.pct[PerformanceCounters::kInterpretedInstructions] + ending.translated;
    ending.state = s;
    return ending;
}

using FastModeExtensionProgram = ::testing::TestWithParam<std::tuple<size_t, Backend>>;

// Runs one row twice, interpreted and with the chosen back end, and compares the endings.
TEST_P(FastModeExtensionProgram, EndsAsInTheInterpreter) {
    const std::vector<ProgramRow> rows = Rows();
    // The row is a reference into rows, which therefore has to stay alive for the whole test.
    const ProgramRow& row = rows[std::get<0>(GetParam())];
    // mkdtemp replaces the X's in place, so this must be a writable array; each test gets a folder
    // of its own.
    char folder[] = "/tmp/kestro-fastext-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const Ending interpreted = RunProgram(row, Backend::Interpreter, folder);
    const Ending fast = RunProgram(row, std::get<1>(GetParam()), folder);
    std::error_code ignored;
    // Done before the first check on the runs, so that a failed assertion leaves no folder behind;
    // an error in removing it is ignored.
    std::filesystem::remove_all(folder, ignored);
    // Fatal, unlike the check below: without a finished reference run the comparisons would mean
    // nothing.
    ASSERT_TRUE(interpreted.halted);
    EXPECT_TRUE(fast.halted);
    EXPECT_EQ(interpreted.translated, 0u);
    // Without this check a run that fell back to the interpreter throughout would pass every
    // comparison.
    EXPECT_GT(fast.translated, 0u) << "no instruction ran translated";
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    std::printf("%-40s instructions %6llu translated %6llu\n", row.name,
                static_cast<unsigned long long>(fast.instructions),
                static_cast<unsigned long long>(fast.translated));
    const sys::cpu::State& want = interpreted.state;
    const sys::cpu::State& got = fast.state;
    // Known values guard against both modes being wrong alike; the fast run is tied to them by the
    // comparison of all 64 registers below.
    for (const auto& [reg, value] : row.results) {
        EXPECT_EQ(want.R[reg], value) << "interpreted r" << reg;
    }
    EXPECT_EQ(got.pc, want.pc);
    for (int r = 0; r < 64; ++r) {
        EXPECT_EQ(got.R[r], want.R[r]) << "r" << r;
    }
    EXPECT_EQ(got.Z, want.Z);
    EXPECT_EQ(got.N, want.N);
    EXPECT_EQ(got.C, want.C);
    EXPECT_EQ(got.V, want.V);
    EXPECT_EQ(got.xmac_aa, want.xmac_aa);
    EXPECT_EQ(got.xmac_a1, want.xmac_a1);
    EXPECT_EQ(got.xmac_a2, want.xmac_a2);
    for (uint32_t i = 0; i < 0x936; ++i) {
        EXPECT_EQ(got.auxs[i], want.auxs[i]) << "aux 0x" << std::hex << i;
    }
}

// Pairs every row index with both back ends: five rows make ten tests.
INSTANTIATE_TEST_SUITE_P(Programs, FastModeExtensionProgram,
                         ::testing::Combine(::testing::Range<size_t>(0, Rows().size()),
                                            ::testing::Values(Backend::InProcess, Backend::External)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Backend>>& info) {
                             return std::string(Rows()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == Backend::InProcess ? "_InProcess"
                                                                                   : "_External");
                         });

} // namespace
} // namespace kestro::translate::fast_mode_extension_programs_test

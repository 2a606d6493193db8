// The fast engine's run of many instructions: its lean cycle (no optional feature on) and its
// full cycle give the same results, the fetch-page check of a decoded-cache hit is never fooled
// by the page it checked last, and a run ends when another thread stops the core.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/DcodeCache.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using test::FamilyNamed;
using test::TestCore;
using FastEngine = exu::InterpreterEngine<exu::kFastInterpreterMode>;

const test::Family& kHeron10 = FamilyNamed("Heron10");
constexpr uint32_t kMultipliers = IsaOptions::kMpy16 | IsaOptions::kMpy32;

// Collatz steps of r1 counted in r2, with a multiply in a delay slot and delayed branches, as
// compiled code has them; it ends spinning on a branch to itself.
std::vector<uint32_t> CollatzProgram() {
    using namespace enc::op;
    return {
        enc::BrccU6(enc::brcc::kEq, 1, 1, 36),          // 0: r1 == 1: done
        enc::BrccU6(enc::brcc::kBbit1, 1, 0, 20, true), // 4: odd r1: to 24, after the slot
        enc::Rru6(kMpy, 3, 1, 3),                       // 8: r3 = 3 * r1 (slot, always)
        enc::Sop(enc::sop::kLsr, 1, 1),                 // 12: r1 >>= 1
        enc::B(-16, true),                              // 16: back to 0, after the slot
        enc::Rru6(kAdd, 2, 2, 1),                       // 20: ++r2 (slot)
        enc::Rru6(kAdd, 1, 3, 1),                       // 24: r1 = r3 + 1
        enc::B(-28, true),                              // 28: back to 0, after the slot
        enc::Rru6(kAdd, 2, 2, 1),                       // 32: ++r2 (slot)
        enc::B(0),                                      // 36: done
    };
}

class EngineRunTest : public ::testing::Test, public TestCore {
protected:
    void StartHeron(bool profiling) {
        Start(kHeron10, [profiling](arch::conf::SimOptions& sim, IsaOptions& isa) {
            isa.mpy_options = kMultipliers;
            isa.div_rem_option = 1;
            isa.ll64_option = true;
            sim.profile = profiling;
        });
    }
    void Load(const std::vector<uint32_t>& words, uint32_t at = kCode) {
        for (uint32_t w : words) {
            // Parcels in little-endian order, first parcel first.
            Fill(at, {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w),
                      static_cast<uint8_t>(w >> 8)});
            at += 4;
        }
        S().pc = kCode;
        S().R[63] = kCode;
    }
    // Starts the core for one of the two cycles: the full one while profiling, else the lean one.
    void StartCycle(bool profiling) {
        StartHeron(profiling);
        FastEngine* engine = Engine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->IsLean(), !profiling);
    }
    FastEngine* Engine() {
        auto* engine = dynamic_cast<FastEngine*>(core_->current_engine());
        EXPECT_NE(engine, nullptr) << "the fast engine is current";
        return engine;
    }
    // Loads `program`, sets each register of `registers` (number, value) and runs `budget`
    // instructions: whether the run succeeded, and the instructions it counted in `*counted`.
    bool RunLoaded(const std::vector<uint32_t>& program,
                   const std::vector<std::pair<uint32_t, uint32_t>>& registers, uint32_t budget,
                   uint64_t* counted) {
        Load(program);
        for (const auto& [number, value] : registers) {
            S().R[number] = value;
        }
        const uint64_t before = Instructions();
        const bool ran = core_->RunInInterpreter(budget);
        *counted = Instructions() - before;
        return ran;
    }
    uint64_t Instructions() {
        return core_->performance_counters()->counters()[pct::PerformanceCounters::kInterpretedInstructions];
    }
    // Runs `program` as RunLoaded does, in the lean cycle and then in the full one, and expects
    // both to leave the same registers `observed`, PC, slot state and instruction count: those
    // values of the lean cycle, in that order.
    std::vector<uint64_t> ExpectCyclesAlike(const std::vector<uint32_t>& program,
                                            const std::vector<std::pair<uint32_t, uint32_t>>& registers,
                                            uint32_t budget, const std::vector<uint32_t>& observed) {
        std::vector<uint64_t> outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            StartCycle(profiling);
            uint64_t counted = 0;
            EXPECT_TRUE(RunLoaded(program, registers, budget, &counted));
            for (uint32_t number : observed) {
                outcomes[profiling].push_back(S().R[number]);
            }
            outcomes[profiling].insert(outcomes[profiling].end(),
                                       {S().pc, static_cast<uint64_t>(S().D), counted});
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << "the registers observed, PC, D and the instructions counted";
        return outcomes[0];
    }
};

TEST_F(EngineRunTest, LeanAndFullCyclesRunAProgramAlike) {
    struct Outcome {
        uint32_t r1, r2, r3, pc;
        uint64_t instructions;
    };
    Outcome outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        Load(CollatzProgram());
        S().R[1] = 27;
        S().R[2] = 0;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(5000));
        outcomes[profiling] = {S().R[1], S().R[2], S().R[3], S().pc, Instructions() - before};
        // 27 reaches 1 after 111 steps, the last of them an even one.
        EXPECT_EQ(S().R[1], 1u);
        EXPECT_EQ(S().R[2], 111u);
        EXPECT_EQ(S().R[3], 3u * 2u);
        EXPECT_EQ(S().pc, kCode + 36);
        EXPECT_EQ(outcomes[profiling].instructions, 5000u);
        EXPECT_EQ(S().D, 0);
    }
}

// A zero-overhead loop whose last instruction processes data: the lean cycle loops back and
// counts LP_COUNT down at the loop end as the full cycle does, and leaves the loop at 1.
TEST_F(EngineRunTest, LeanAndFullCyclesRunAZeroOverheadLoopAlike) {
    using namespace enc::op;
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        Load({
            enc::Rs12(kLpcc, 0, 6),   // 0: loop from 4 to the end at 12
            enc::Rru6(kAdd, 5, 5, 1), // 4: ++r5
            enc::Rru6(kAdd, 6, 6, 2), // 8: r6 += 2, the last of the body
            enc::B(0),                // 12: done
        });
        S().R[60] = 10;
        EXPECT_TRUE(core_->RunInInterpreter(100));
        EXPECT_EQ(S().R[5], 10u);
        EXPECT_EQ(S().R[6], 20u);
        EXPECT_EQ(S().R[60], 0u);
        EXPECT_EQ(S().pc, kCode + 12);
    }
}

// Loads and stores of every width that hit host memory run in the lean cycle without the
// load/store unit: they must extend, post-update and write back as the full cycle does.
TEST_F(EngineRunTest, LeanAndFullCyclesLoadAndStoreAlike) {
    using namespace enc::op;
    // Away from the code's page, whose stores the full cycle takes.
    constexpr uint32_t kSource = kCode + 0xC000;
    constexpr uint32_t kDest = kCode + 0xC400;
    constexpr uint32_t kWords = 16;
    const std::vector<uint32_t> program = {
        enc::Ld({.aa = enc::mem::kPostUpdate}, 6, 1, 4),       // 0: r6 = [r1]; r1 += 4
        enc::Ld({.zz = enc::mem::kByte, .x = true}, 7, 1, -4), // 4: r7 = signed byte [r1 - 4]
        enc::Ld({.zz = enc::mem::kHalf, .x = true}, 8, 1, -2), // 8: r8 = signed half [r1 - 2]
        enc::Rrr(kAdd, 2, 2, 6),                               // 12: r2 += r6
        enc::Rrr(kAdd, 2, 2, 7),                               // 16: r2 += r7
        enc::Rrr(kAdd, 2, 2, 8),                               // 20: r2 += r8
        enc::St({.zz = enc::mem::kHalf, .aa = enc::mem::kPostUpdate}, 7, 4, 2), // 24: [r4] = r7; r4 += 2
        enc::St({.zz = enc::mem::kByte}, 8, 4, 0x80),                           // 28: byte [r4 + 0x80] = r8
        enc::Rru6(kSub, 5, 5, 1),                                               // 32: --r5
        enc::BrccU6(enc::brcc::kNe, 5, 0, -36),                                 // 36: r5 != 0: back to 0
        enc::B(0),                                                              // 40: done
    };
    struct Outcome {
        uint32_t r1, r2, r4, r5, pc;
        std::vector<uint8_t> dest;
        uint64_t instructions;
    };
    Outcome outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        Load(program);
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < kWords * 4; ++i) {
            data.push_back(static_cast<uint8_t>(0x5D * i + 0x83));
        }
        Fill(kSource, data);
        Fill(kDest, std::vector<uint8_t>(0x200, 0));
        S().R[1] = kSource;
        S().R[2] = 0;
        S().R[4] = kDest;
        S().R[5] = kWords;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(10 * kWords + 5));
        outcomes[profiling] = {
            S().R[1], S().R[2], S().R[4], S().R[5], S().pc, Bytes(kDest, 0x200), Instructions() - before};
        EXPECT_EQ(S().R[1], kSource + 4 * kWords);
        EXPECT_EQ(S().R[4], kDest + 2 * kWords);
        EXPECT_EQ(S().R[5], 0u);
        EXPECT_EQ(S().pc, kCode + 40);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < kWords; ++i) {
            const uint32_t word = Word(kSource + 4 * i);
            const auto low_byte = static_cast<int8_t>(Bytes(kSource + 4 * i, 1)[0]);
            const auto high_half = static_cast<int16_t>(Half(kSource + 4 * i + 2));
            sum += word + static_cast<uint32_t>(low_byte) + static_cast<uint32_t>(high_half);
            EXPECT_EQ(Half(kDest + 2 * i), static_cast<uint16_t>(low_byte)) << "half store " << i;
            EXPECT_EQ(Bytes(kDest + 2 * i + 2 + 0x80, 1)[0], static_cast<uint8_t>(high_half))
                << "byte store " << i;
        }
        EXPECT_EQ(S().R[2], sum);
    }
    EXPECT_EQ(outcomes[0].r2, outcomes[1].r2);
    EXPECT_EQ(outcomes[0].dest, outcomes[1].dest);
    EXPECT_EQ(outcomes[0].instructions, outcomes[1].instructions);
}

// Trial division as compiled code does it: multiplies and remainders of the multiply unit,
// register and immediate brcc, a call and return through registers, and conditional data
// processing that holds or not. Both cycles count the same primes in the same instructions.
TEST_F(EngineRunTest, LeanAndFullCyclesDivideBranchAndCallAlike) {
    using namespace enc::op;
    constexpr uint32_t kLimit = 60;
    const std::vector<uint32_t> program = {
        enc::Rrr(kSub, 3, 3, 3),               // 0: r3 = 0
        enc::Rru6(kAdd, 3, 3, 2),              // 4: divisor r3 = 2
        enc::Rrr(kMpy, 6, 3, 3),               // 8: r6 = r3 * r3
        enc::Brcc(enc::brcc::kLo, 2, 6, 20),   // 12: r2 < r6: prime, to 32
        enc::Rrr(enc::x5::kRem, 4, 2, 3),      // 16: r4 = r2 % r3
        enc::BrccU6(enc::brcc::kEq, 4, 0, 24), // 20: r4 == 0: composite, to 44
        enc::Rru6(kAdd, 3, 3, 1),              // 24: ++r3
        enc::B(-20),                           // 28: back to 8
        enc::Cond(kJl, 0, 8, 0),               // 32: call [r8], the count at 60
        enc::Rrr(kCmp, 0, 2, 10),              // 36: Z while r2 == r10
        enc::CondU6(kAdd, 7, 1, 1),            // 40: add.eq r7, r7, 1
        enc::CondU6(kAdd, 9, 1, 2),            // 44: add.ne r9, r9, 1
        enc::Rru6(kAdd, 2, 2, 1),              // 48: ++r2
        enc::Brcc(enc::brcc::kLo, 2, 1, -52),  // 52: r2 < r1: back to 0
        enc::B(0),                             // 56: done
        enc::Rru6(kAdd, 5, 5, 1),              // 60: ++r5
        enc::Cond(kJ, 0, 31, 0),               // 64: return through blink
    };
    uint64_t counted[2] = {};
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        EXPECT_TRUE(RunLoaded(program,
                              {{1, kLimit}, {2, 2}, {5, 0}, {7, 0}, {8, kCode + 60}, {9, 0}, {10, 31}}, 20000,
                              &counted[profiling]));
        // 17 primes below 60; 31 is the one that the compare finds equal, and Z stays set
        // through the composites 32 to 36 after it, which skip the compare.
        EXPECT_EQ(S().R[5], 17u);
        EXPECT_EQ(S().R[7], 1u);
        EXPECT_EQ(S().R[9], kLimit - 2 - 1 - 5);
        EXPECT_EQ(S().pc, kCode + 56);
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(counted[0], 20000u);
}

// The instructions that the lean cycle computes in a form of their own (add, sub, and, or, xor,
// mov, the one-bit shifts, tst and cmp, xbfu, the extensions, and each multiply and divide of the
// multiply unit), and the forms it leaves to the general data path or the unit's routine (flags,
// a condition, signed divides, a zero divisor): both cycles leave the same result, flags and
// program counter.
TEST_F(EngineRunTest, LeanAndFullCyclesRunTheDirectFormsAlike) {
    using namespace enc::op;
    namespace x5 = enc::x5;
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t b, c;
    };
    const Case cases[] = {
        {"add", enc::Rrr(kAdd, 3, 1, 2), 0xFFFFFFF9u, 123457},
        {"mov", enc::Rrr(kMov, 0, 3, 2), 1, 0x87654321u},
        {"sub", enc::Rrr(kSub, 3, 1, 2), 5, 7},
        {"sub of an immediate", enc::Rru6(kSub, 3, 1, 9), 0x80000004u, 0},
        {"and", enc::Rrr(kAnd, 3, 1, 2), 0xF0F0F0F0u, 0x3C3C3C3Cu},
        {"or", enc::Rrr(kOr, 3, 1, 2), 0xF0F0F0F0u, 0x3C3C3C3Cu},
        {"xor", enc::Rrr(kXor, 3, 1, 2), 0xF0F0F0F0u, 0x3C3C3C3Cu},
        {"xor.f", enc::Rrr(kXor, 3, 1, 2, true), 0x80000000u, 1},
        {"asl", enc::Sop(enc::sop::kAsl, 3, 2), 0, 0xC0000001u},
        {"asr", enc::Sop(enc::sop::kAsr, 3, 2), 0, 0x80000003u},
        {"lsr", enc::Sop(enc::sop::kLsr, 3, 2), 0, 0x80000003u},
        {"lsr.f", enc::Sop(enc::sop::kLsr, 3, 2, 0, true), 0, 0x80000003u},
        {"mpy", enc::Rrr(kMpy, 3, 1, 2), 0xFFFFFFF9u, 123457},
        {"mpy.f", enc::Rrr(kMpy, 3, 1, 2, true), 0x80000000u, 2},
        {"mpyu", enc::Rrr(kMpyu, 3, 1, 2), 0xFFFFFFF9u, 0x10003},
        {"mpy.ne", enc::CondU6(kMpy, 1, 5, 2), 0x1234, 7},
        {"divu", enc::Rrr(x5::kDivu, 3, 1, 2), 0xFFFFFFF0u, 7},
        {"remu", enc::Rrr(x5::kRemu, 3, 1, 2), 0xFFFFFFF0u, 7},
        {"remu by zero", enc::Rrr(x5::kRemu, 3, 1, 2), 5, 0},
        {"remu.f", enc::Rrr(x5::kRemu, 3, 1, 2, true), 14, 7},
        {"div", enc::Rrr(x5::kDiv, 3, 1, 2), 0xFFFFFF00u, 7},
        {"rem", enc::Rrr(x5::kRem, 3, 1, 2), 0xFFFFFF00u, 7},
        {"mpyw of negative halves", enc::Rrr(kMpyw, 3, 1, 2), 0x1234FFF9u, 0x7777FF00u},
        {"mpyw.f", enc::Rrr(kMpyw, 3, 1, 2, true), 0x00008000u, 0x00000001u},
        {"mpyw.ne", enc::CondU6(kMpyw, 1, 5, 2), 0xFFFF, 7},
        {"mpyuw", enc::Rrr(kMpyuw, 3, 1, 2), 0x1234FFF9u, 0x7777FF00u},
        {"mpyuw.f of zero", enc::Rrr(kMpyuw, 3, 1, 2, true), 0xFFFF0000u, 0x1234u},
        {"mpyh", enc::Rrr(kMpyh, 3, 1, 2), 0xFFFFFFF9u, 0x40000000u},
        {"mpyh.f", enc::Rrr(kMpyh, 3, 1, 2, true), 0x80000000u, 0x7FFFFFFFu},
        {"mpyhu", enc::Rrr(kMpyhu, 3, 1, 2), 0xFFFFFFF9u, 0x40000000u},
        {"mpyhu.f", enc::Rrr(kMpyhu, 3, 1, 2, true), 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"tst, zero", enc::Rrr(kTst, 0, 1, 2, true), 0xF0F0F0F0u, 0x0F0F0F0Fu},
        {"tst, negative", enc::Rrr(kTst, 0, 1, 2, true), 0x80000001u, 0x80000000u},
        {"tst.ne", enc::CondU6(kTst, 1, 1, 2, true), 0x80000001u, 0},
        {"cmp, borrow", enc::Rrr(kCmp, 0, 1, 2, true), 1, 2},
        {"cmp, overflow", enc::Rrr(kCmp, 0, 1, 2, true), 0x80000000u, 1},
        {"cmp of an immediate, equal", enc::Rru6(kCmp, 0, 1, 9, true), 9, 0},
        {"xbfu", enc::Rrr(kXbfu, 3, 1, 2), 0xDEADBEEFu, (7 << 5) | 12},
        {"xbfu of the whole word", enc::Rrr(kXbfu, 3, 1, 2), 0xDEADBEEFu, 31 << 5},
        {"xbfu.f", enc::Rrr(kXbfu, 3, 1, 2, true), 0xDEADBEEFu, (3 << 5) | 28},
        {"extb", enc::Sop(enc::sop::kExtb, 3, 2), 0, 0x123456F0u},
        {"extw", enc::Sop(8, 3, 2), 0, 0x1234F6F0u},
        {"sexb", enc::Sop(enc::sop::kSexb, 3, 2), 0, 0x123456F0u},
        {"sexw", enc::Sop(enc::sop::kSexw, 3, 2), 0, 0x1234F6F0u},
        {"sexw.f", enc::Sop(enc::sop::kSexw, 3, 2, 0, true), 0, 0x00008000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            uint32_t r1, r3, pc;
            bool z, n, c, v;
            uint64_t instructions;
        };
        Outcome outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
            uint64_t counted = 0;
            // The instruction runs again once decoded, as a cached record.
            RunLoaded({c.word, enc::B(-4)}, {{1, c.b}, {2, c.c}, {3, 0x5A5A5A5Au}}, 5, &counted);
            outcomes[profiling] = {S().R[1],   S().R[3],   S().pc,     S().Z != 0,
                                   S().N != 0, S().C != 0, S().V != 0, counted};
        }
        EXPECT_EQ(outcomes[0].r1, outcomes[1].r1);
        EXPECT_EQ(outcomes[0].r3, outcomes[1].r3);
        EXPECT_EQ(outcomes[0].pc, outcomes[1].pc);
        EXPECT_EQ(outcomes[0].z, outcomes[1].z);
        EXPECT_EQ(outcomes[0].n, outcomes[1].n);
        EXPECT_EQ(outcomes[0].c, outcomes[1].c);
        EXPECT_EQ(outcomes[0].v, outcomes[1].v);
        EXPECT_EQ(outcomes[0].instructions, outcomes[1].instructions);
    }
}

// Each condition of brcc and both bbit tests, on registers and on an immediate, taken or not,
// with a delay slot and without: the lean cycle takes the branch exactly where the full cycle
// does.
TEST_F(EngineRunTest, LeanAndFullCyclesCompareAndBranchAlike) {
    using namespace enc::op;
    namespace brcc = enc::brcc;
    struct Case {
        const char* name;
        uint8_t row;
        bool immediate;
        uint32_t b, c;
        bool taken;
    };
    const Case cases[] = {
        {"eq", brcc::kEq, false, 7, 7, true},
        {"eq, unequal", brcc::kEq, false, 7, 8, false},
        {"ne", brcc::kNe, false, 7, 8, true},
        {"ne, equal", brcc::kNe, true, 9, 9, false},
        {"lt, signed", brcc::kLt, false, 0xFFFFFFFFu, 1, true},
        {"lt, equal", brcc::kLt, true, 5, 5, false},
        {"ge, signed", brcc::kGe, false, 1, 0xFFFFFFFFu, true},
        {"ge, less", brcc::kGe, true, 4, 5, false},
        {"ge, equal", brcc::kGe, false, 6, 6, true},
        {"lo, unsigned", brcc::kLo, false, 1, 0xFFFFFFFFu, true},
        {"lo, equal", brcc::kLo, true, 5, 5, false},
        {"hs, unsigned", brcc::kHs, false, 0xFFFFFFFFu, 1, true},
        {"hs, less", brcc::kHs, true, 4, 5, false},
        {"hs, equal", brcc::kHs, true, 6, 6, true},
        {"bbit0, clear", brcc::kBbit0, true, 0xFFFFFFF7u, 3, true},
        {"bbit0, set", brcc::kBbit0, false, 0x80000000u, 31, false},
        {"bbit1, set", brcc::kBbit1, false, 0x80000000u, 31 + 32, true},
        {"bbit1, clear", brcc::kBbit1, true, 0xFFFFFFF7u, 3, false},
    };
    for (const Case& c : cases) {
        for (bool delayed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (delayed ? ", delayed" : ""));
            const std::vector<uint32_t> program = {
                // 0: taken: to 12, after the slot at 4 when delayed
                c.immediate ? enc::BrccU6(c.row, 1, c.c, 12, delayed) : enc::Brcc(c.row, 1, 2, 12, delayed),
                enc::Rru6(kAdd, 3, 3, 1), // 4: ++r3
                enc::Rru6(kAdd, 5, 5, 1), // 8: ++r5, skipped when taken
                enc::Rru6(kAdd, 4, 4, 1), // 12: ++r4
                enc::B(-16),              // 16: back to 0
            };
            const std::vector<uint64_t> lean =
                ExpectCyclesAlike(program, {{1, c.b}, {2, c.c}, {3, 0}, {4, 0}, {5, 0}}, 20, {3, 4, 5});
            EXPECT_EQ(lean[2] == 0, c.taken);
            // The slot instruction runs, taken or not.
            EXPECT_EQ(lean[0] == 0, c.taken && !delayed);
        }
    }
}

// The lean cycle works out once how it runs each decoded instruction. The forms that need more
// than their opcode: an operand that is PCL (which the lean cycle otherwise writes only where it
// stops), a result in LP_COUNT, a multiply or remainder at a loop end, and a loop end right after
// a delayed branch that is not taken. Both cycles leave the same registers.
TEST_F(EngineRunTest, LeanAndFullCyclesRunEveryFormAlike) {
    using namespace enc::op;
    struct Case {
        const char* name;
        std::vector<uint32_t> program;
        uint32_t budget;
    };
    const Case cases[] = {
        // Two readers of PCL at different words: no one value left in PCL is right for both.
        {"add of PCL",
         {enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(kAdd, 3, 3, 63), enc::Rrr(kAdd, 5, 5, 63), enc::B(-12)},
         30},
        {"load relative to PCL",
         {enc::Ld({}, 3, 63, 4), enc::Ld({}, 5, 63, 8), enc::Rru6(kAdd, 6, 6, 1), enc::B(-12)},
         30},
        {"brcc on PCL",
         {enc::Rru6(kAdd, 5, 5, 1), enc::Brcc(enc::brcc::kEq, 63, 6, 8), enc::Rru6(kAdd, 3, 3, 1),
          enc::Brcc(enc::brcc::kNe, 63, 6, 8), enc::Rru6(kAdd, 3, 3, 1), enc::B(-20)},
         30},
        {"mov to LP_COUNT", {enc::Rru6(kAdd, 5, 5, 3), enc::Rrr(kMov, 0, 60, 5), enc::B(-8)}, 9},
        {"add to LP_COUNT", {enc::Rru6(kAdd, 60, 60, 7), enc::B(-4)}, 7},
        {"mpy at a loop end",
         {enc::Rs12(kLpcc, 0, 6), enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(kMpy, 6, 6, 2), enc::B(0)},
         30},
        {"remu at a loop end",
         {enc::Rs12(kLpcc, 0, 6), enc::Rru6(kAdd, 2, 2, 3), enc::Rrr(enc::x5::kRemu, 6, 2, 1), enc::B(0)},
         30},
        {"loop end after a delayed branch not taken",
         {enc::Rs12(kLpcc, 0, 6), enc::BrccU6(enc::brcc::kNe, 5, 0, 16, true), enc::Rru6(kAdd, 6, 6, 2),
          enc::B(0)},
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCyclesAlike(c.program, {{1, 7}, {2, 3}, {3, 0}, {5, 0}, {6, kCode + 4}, {60, 4}}, c.budget,
                          {3, 5, 6, 60});
    }
}

// What compiled code has around its inner loops: lp run again for every outer iteration, an lp
// whose condition fails (it goes to the loop end), double-word loads and stores with address
// write-back and an immediate stored as one signed value. The lean cycle runs them itself and
// must leave what the full cycle leaves.
TEST_F(EngineRunTest, LeanAndFullCyclesRunLoopSetUpAndDoubleWordsAlike) {
    using namespace enc::op;
    namespace mem = enc::mem;
    constexpr uint32_t kSource = kCode + 0x1000;
    constexpr uint32_t kDest = kCode + 0x1400;
    const std::vector<uint32_t> program = {
        enc::Rrr(kMov, 0, 60, 1),                                       // 0: LP_COUNT = r1
        enc::Rs12(kLpcc, 0, 6),                                         // 4: loop 8..12, the end at 16
        enc::Ld({.zz = mem::kDouble, .aa = mem::kPostUpdate}, 6, 8, 8), // 8: r6:r7 = [r8]; r8 += 8
        enc::St({.zz = mem::kDouble, .aa = mem::kPreUpdate}, 6, 9, 8),  // 12: [r9 += 8] = r6:r7
        enc::StImm({.zz = mem::kDouble}, -1, 9, 8),                     // 16: [r9 + 8] = -1, both words
        enc::Rrr(kTst, 0, 2, 2, true),                                  // 20: Z while r2 == 0
        enc::CondU6(kLpcc, 0, 4, 1),            // 24: lp.eq: not entered while r2 != 0
        enc::Rru6(kAdd, 5, 5, 1),               // 28: ++r5 (loop body), skipped
        enc::Rru6(kSub, 2, 2, 1),               // 32: --r2
        enc::BrccU6(enc::brcc::kNe, 2, 0, -36), // 36: r2 != 0: back to 0
        enc::B(0),                              // 40: done
    };
    struct Outcome {
        uint32_t r5, r6, r7, r8, r9, r60, pc;
        std::vector<uint8_t> dest;
        uint64_t instructions;
    };
    Outcome outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        Load(program);
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < 0x100; ++i) {
            data.push_back(static_cast<uint8_t>(0x3B * i + 0x11));
        }
        Fill(kSource, data);
        Fill(kDest, std::vector<uint8_t>(0x100, 0));
        S().R[1] = 3;
        S().R[2] = 4;
        S().R[5] = 0;
        S().R[8] = kSource;
        S().R[9] = kDest;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(200));
        outcomes[profiling] = {S().R[5],
                               S().R[6],
                               S().R[7],
                               S().R[8],
                               S().R[9],
                               S().R[60],
                               S().pc,
                               Bytes(kDest, 0x100),
                               Instructions() - before};
        // Four outer iterations of three double words each; lp.eq jumps to its end every time.
        EXPECT_EQ(S().R[5], 0u);
        EXPECT_EQ(S().R[8], kSource + 4 * 3 * 8);
        EXPECT_EQ(S().R[9], kDest + 4 * 3 * 8);
        EXPECT_EQ(S().R[60], 0u);
        EXPECT_EQ(S().pc, kCode + 40);
        EXPECT_EQ(Bytes(kDest + 8, 8), Bytes(kSource, 8)) << "the first double word";
        EXPECT_EQ(Bytes(S().R[9] + 8, 8), std::vector<uint8_t>(8, 0xFF)) << "the immediate -1";
    }
    EXPECT_EQ(outcomes[0].r6, outcomes[1].r6);
    EXPECT_EQ(outcomes[0].r7, outcomes[1].r7);
    EXPECT_EQ(outcomes[0].dest, outcomes[1].dest);
    EXPECT_EQ(outcomes[0].instructions, outcomes[1].instructions);
}

// A program that runs on across a page end, and a call from one page into the other and back:
// the lean cycle checks the fetch entry of the page it enters and goes on there as the full
// cycle does, and a page it finds unmapped (purged) is fetched again.
TEST_F(EngineRunTest, LeanAndFullCyclesRunAcrossPagesAlike) {
    using namespace enc::op;
    struct Outcome {
        uint32_t r2, r5, r6, pc;
        uint64_t instructions;
    };
    Outcome outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        // The loop's last three instructions stand on the next page, and so does the function.
        const uint32_t start = kCode + PageSize() - 12;
        const uint32_t function = kCode + 2 * PageSize() - 64;
        Load(
            {
                enc::Rru6(kAdd, 5, 5, 1),               // start: ++r5
                enc::Cond(kJl, 0, 7, 0),                // +4: call [r7]
                enc::Rru6(kAdd, 6, 6, 3),               // +8: r6 += 3, the page's last word
                enc::Rru6(kSub, 2, 2, 1),               // +12: --r2, on the next page
                enc::BrccU6(enc::brcc::kNe, 2, 0, -16), // +16: r2 != 0: back to start
                enc::B(0),                              // +20: done
            },
            start);
        Load({enc::Rru6(kAdd, 6, 6, 1), enc::Cond(kJ, 0, 31, 0)}, function);
        S().pc = start;
        S().R[63] = start & ~3u;
        S().R[2] = 40;
        S().R[5] = 0;
        S().R[6] = 0;
        S().R[7] = function;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(100));
        // A purged page is fetched again; its decoded instructions stay as they were.
        core_->page_cache().Purge(kPageCacheFetch, static_cast<vaddr_t>(start + 12));
        EXPECT_TRUE(core_->RunInInterpreter(400));
        outcomes[profiling] = {S().R[2], S().R[5], S().R[6], S().pc, Instructions() - before};
        EXPECT_EQ(S().R[2], 0u);
        EXPECT_EQ(S().R[5], 40u);
        EXPECT_EQ(S().R[6], 40u * 4);
        EXPECT_EQ(S().pc, start + 20);
    }
    EXPECT_EQ(outcomes[0].instructions, outcomes[1].instructions);
    EXPECT_EQ(outcomes[0].instructions, 500u);
}

// Two loops across page edges, run 30 times so that the lean cycle meets their pages mapped: a
// delayed branch ends one page and its slot opens the next; in a 16-bit address space a
// zero-overhead loop ends the last page, so that its end is address 0.
TEST_F(EngineRunTest, LeanAndFullCyclesRunOverPageEdgesAlike) {
    using namespace enc::op;
    struct Case {
        const char* name;
        uint32_t pc_size;
        // The words that end a page, then those that start the next one, and the offset of the
        // branch to itself that ends the run there.
        std::vector<uint32_t> first, second;
        uint32_t done;
    };
    const Case cases[] = {
        {"a delay slot on the next page",
         32,
         {
             enc::Rru6(kAdd, 5, 5, 1), // start: ++r5
             enc::Rru6(kAdd, 7, 7, 1), // +4: ++r7
             enc::B(8, true),          // +8: to --r2, after the slot
         },
         {
             enc::Rru6(kAdd, 6, 6, 1),               // ++r6, the slot
             enc::Rru6(kSub, 2, 2, 1),               // --r2
             enc::BrccU6(enc::brcc::kNe, 2, 0, -20), // r2 != 0: back to start
             enc::B(0),                              // done
         },
         12},
        {"a loop that ends the last page of a 16-bit address space",
         16,
         {
             enc::Rs12(kLpcc, 0, 8),   // start: loop to the end at 0
             enc::Rru6(kAdd, 5, 5, 1), // +4: ++r5
             enc::Rru6(kAdd, 7, 7, 1), // +8: ++r7
             enc::Rru6(kAdd, 6, 6, 1), // +12: ++r6, the last of the body
         },
         {
             enc::B(0), // done
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            Start(kHeron10, [&](arch::conf::SimOptions& sim, IsaOptions& isa) {
                isa.pc_size = c.pc_size;
                sim.profile = profiling;
            });
            ASSERT_EQ(Engine()->IsLean(), !profiling);
            const uint32_t second = c.pc_size == 32 ? kCode + PageSize() : 0;
            const uint32_t start = (second - 4 * static_cast<uint32_t>(c.first.size())) & S().pc_mask;
            Load(c.first, start);
            Load(c.second, second);
            S().pc = start;
            S().R[63] = start & ~3u;
            S().R[2] = 30;
            S().R[60] = 30;
            for (uint32_t r : {5u, 6u, 7u}) {
                S().R[r] = 0;
            }
            const uint64_t before = Instructions();
            EXPECT_TRUE(core_->RunInInterpreter(200));
            for (uint32_t r : {5u, 6u, 7u}) {
                EXPECT_EQ(S().R[r], 30u) << "r" << r;
            }
            EXPECT_EQ(S().pc, second + c.done);
            outcomes[profiling] = {S().R[2], S().R[60], S().pc, Instructions() - before};
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << "r2, LP_COUNT, PC and the instructions counted";
    }
}

// With the stack check on, a plain load or store below the stack pointer through another
// register raises in the lean cycle too, even once its record has run there with the check off.
TEST_F(EngineRunTest, LeanAndFullCyclesCheckTheStackAlike) {
    // Away from the code's page, whose stores the full cycle takes.
    constexpr uint32_t kData = kCode + 0xC000;
    const std::vector<uint32_t> program = {
        enc::Ld({}, 1, 2, 0), // 0: r1 = [r2]
        enc::St({}, 3, 2, 4), // 4: [r2 + 4] = r3
        enc::B(0),            // 8: done
    };
    struct Case {
        const char* name;
        uint32_t pc, address;
    };
    const Case cases[] = {{"a load", kCode, kData + 0x40}, {"a store", kCode + 4, kData + 0x44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
            uint64_t counted = 0;
            // Unchecked, both accesses complete, twice, so that the second time their records
            // and pages are cached.
            ASSERT_TRUE(RunLoaded(program, {{2, kData + 0x40}, {3, 0x33333333}}, 3, &counted));
            ASSERT_TRUE(RunLoaded(program, {}, 3, &counted));
            ASSERT_EQ(S().R[1], 0u);
            ASSERT_EQ(Word(kData + 0x44), 0x33333333u);
            S().SC = 1;
            S().stack_top = kData;
            S().stack_base = kData + 0x100;
            S().R[28] = kData + 0x80;
            S().R[1] = 0x11111111;
            S().R[3] = 0x44444444;
            S().pc = c.pc;
            S().R[63] = c.pc;
            const uint64_t before = Instructions();
            core_->RunInInterpreter(2);
            EXPECT_EQ(S().auxs[aux::EFA], c.address);
            EXPECT_EQ(S().auxs[aux::ERET], c.pc);
            EXPECT_EQ(S().R[1], 0x11111111u);
            EXPECT_EQ(Word(kData + 0x44), 0x33333333u);
            outcomes[profiling] = {S().pc, S().auxs[aux::ECR], Instructions() - before};
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << "PC, ECR and the instructions counted";
    }
}

// The lean cycle takes the record after another from the look-up it made there last, which
// must not outlive a change of the cache: a store that rewrites an instruction of the loop it
// stands in, and three functions in one set of two ways, which replace each other's records
// on every call.
TEST_F(EngineRunTest, LeanAndFullCyclesRunChangedCodeAlike) {
    using namespace enc::op;
    // A word of code as a 32-bit store writes it: first parcel in the low half.
    const auto as_stored = [](uint32_t word) { return (word >> 16) | (word << 16); };
    {
        SCOPED_TRACE("an instruction rewritten by a store");
        const std::vector<uint32_t> program = {
            enc::BrccU6(enc::brcc::kNe, 5, 10, 8),  // 0: r5 != 10: over the store
            enc::St({}, 8, 9, 0),                   // 4: [r9] = r8, the instruction at 12
            enc::Rru6(kAdd, 6, 6, 1),               // 8: ++r6
            enc::Rru6(kAdd, 2, 2, 1),               // 12: r2 += 1, then r2 += 5
            enc::Rru6(kSub, 5, 5, 1),               // 16: --r5
            enc::BrccU6(enc::brcc::kNe, 5, 0, -20), // 20: r5 != 0: back to 0
            enc::B(0),                              // 24: done
        };
        const std::vector<uint64_t> outcome = ExpectCyclesAlike(
            program, {{2, 0}, {5, 30}, {6, 0}, {8, as_stored(enc::Rru6(kAdd, 2, 2, 5))}, {9, kCode + 12}},
            200, {2, 6});
        ASSERT_EQ(outcome.size(), 5u);
        EXPECT_EQ(outcome[0], 20u + 10u * 5) << "r2: 20 times 1, then 10 times 5";
        EXPECT_EQ(outcome[1], 30u);
        EXPECT_EQ(outcome[2], kCode + 24);
    }
    {
        SCOPED_TRACE("three functions in one set");
        std::vector<uint64_t> outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
            const isa::zorn::DcodeCache* cache = core_->units().dcode_cache;
            ASSERT_NE(cache, nullptr);
            // Addresses one stride apart fall into the same set.
            const uint32_t stride = 2 * cache->sets;
            const uint32_t function = kCode + 0x100;
            for (uint32_t k = 0; k < 3; ++k) {
                Load({enc::Rru6(kAdd, 2, 2, 1u << k), enc::Cond(kJ, 0, 31, 0)}, function + k * stride);
            }
            Load({
                enc::Cond(kJl, 0, 10, 0),              // 0: call [r10]
                enc::Rru6(kSub, 5, 5, 1),              // 4: --r5
                enc::BrccU6(enc::brcc::kNe, 5, 0, -8), // 8: r5 != 0: back to 0
                enc::B(0),                             // 12: done
            });
            S().R[2] = 0;
            const uint64_t before = Instructions();
            // The first function many times, then the second and the third once: the third
            // takes the way of the first, which the last calls must not find there.
            const std::pair<uint32_t, uint32_t> calls[] = {{0, 10}, {1, 1}, {2, 1}, {0, 10}};
            for (const auto& [k, times] : calls) {
                S().pc = kCode;
                S().R[63] = kCode;
                S().R[5] = times;
                S().R[10] = function + k * stride;
                EXPECT_TRUE(core_->RunInInterpreter(5 * times + 1));
                EXPECT_EQ(S().pc, kCode + 12);
            }
            EXPECT_EQ(S().R[2], 10u + 2 + 4 + 10) << "each function added its own amount";
            // Both cycles leave the same records in the functions' set, the same one used last.
            auto* set = cache->SetOf(function);
            outcomes[profiling] = {S().R[2], Instructions() - before, set->tag0, set->tag1,
                                   *set->lru.GetState()};
        }
        EXPECT_EQ(outcomes[0], outcomes[1])
            << "r2, the instructions counted, the tags and the mark of the set";
    }
}

// The lean cycle dispatches a record it reaches through the link of the record before without
// the tests of its head (loop end, page, slot), because a link is made only where they pass.
// Each case makes links while they pass, then changes what they test: a loop whose end is set,
// by a loop instruction of the short path, after its body ran straight; a delay slot opened
// after its instruction ran in sequence.
TEST_F(EngineRunTest, LeanAndFullCyclesRunLinkedCodeAlike) {
    using namespace enc::op;
    struct Case {
        const char* name;
        std::vector<uint32_t> program;
        std::vector<std::pair<uint32_t, uint32_t>> registers;
        // Registers observed and the values the lean cycle must leave in them, then its PC.
        std::vector<uint32_t> observed;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {"a loop end set after its body ran straight",
         {
             enc::BrccU6(enc::brcc::kEq, 6, 1, 40),  // 0: r6 == 1: to the other loop at 40
             enc::BrccU6(enc::brcc::kEq, 6, 2, 12),  // 4: r6 == 2: the body straight, at 16
             enc::Rrr(kMov, 0, 60, 1),               // 8: LP_COUNT = r1
             enc::Rs12(kLpcc, 0, 8),                 // 12: loop 16..24, the end at 28
             enc::Rru6(kAdd, 2, 2, 1),               // 16: ++r2
             enc::Rru6(kAdd, 3, 3, 1),               // 20: ++r3
             enc::Rru6(kAdd, 4, 4, 1),               // 24: ++r4, the last of the body
             enc::Rru6(kAdd, 6, 6, 1),               // 28: ++r6
             enc::BrccU6(enc::brcc::kLo, 6, 4, -32), // 32: r6 < 4: back to 0
             enc::B(0),                              // 36: done
             enc::Rrr(kMov, 0, 60, 7),               // 40: LP_COUNT = r7
             enc::Rs12(kLpcc, 0, 4),                 // 44: loop 48, the end at 52
             enc::Rru6(kAdd, 5, 5, 1),               // 48: ++r5, the whole body
             enc::B(-36),                            // 52: to the body of the first loop, straight
         },
         {{1, 5}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 2}},
         {2, 3, 4, 5, 6},
         // The first loop five times, its body straight twice (with the other loop's end, then
         // again), then the first loop five times again from its cached loop instruction.
         {5 + 2 + 5, 5 + 2 + 5, 5 + 2 + 5, 2, 4, kCode + 36}},
        {"a delay slot opened after its instruction ran in sequence",
         {
             enc::Rru6(kAdd, 5, 5, 1),                    // 0: ++r5
             enc::BrccU6(enc::brcc::kEq, 5, 3, 16, true), // 4: r5 == 3: to 20, after the slot
             enc::Rru6(kAdd, 2, 2, 1),                    // 8: ++r2, the slot when taken
             enc::B(-12),                                 // 12: back to 0
             enc::Rru6(kAdd, 4, 4, 1),                    // 16: ++r4, never
             enc::Rru6(kAdd, 3, 3, 1),                    // 20: ++r3
             enc::B(0),                                   // 24: done
         },
         {{2, 0}, {3, 0}, {4, 0}, {5, 0}},
         {2, 3, 4, 5},
         {3, 1, 0, 3, kCode + 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> outcome = ExpectCyclesAlike(c.program, c.registers, 300, c.observed);
        ASSERT_EQ(outcome.size(), c.observed.size() + 3);
        EXPECT_EQ(std::vector<uint64_t>(outcome.begin(), outcome.begin() + c.expected.size()), c.expected)
            << "the registers observed and the PC";
        EXPECT_EQ(outcome.back(), 300u) << "the whole budget is counted";
    }
}

// A loop across a page end runs until the lean cycle follows links from one page into the
// other; then an instruction of the second page changes behind the core's back and that page
// leaves the fetch table. Both cycles fetch the page again and run the changed instruction.
TEST_F(EngineRunTest, LeanAndFullCyclesFetchAChangedPageAgainAlike) {
    using namespace enc::op;
    std::vector<uint64_t> outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        const uint32_t start = kCode + PageSize() - 8;
        Load(
            {
                enc::Rru6(kAdd, 5, 5, 1),               // start: ++r5
                enc::Rru6(kAdd, 6, 6, 1),               // +4: ++r6, the page's last word
                enc::Rru6(kAdd, 2, 2, 1),               // +8: r2 += 1, then r2 += 5; the next page
                enc::Rru6(kSub, 7, 7, 1),               // +12: --r7
                enc::BrccU6(enc::brcc::kNe, 7, 0, -16), // +16: r7 != 0: back to start
                enc::B(0),                              // +20: done
            },
            start);
        S().pc = start;
        S().R[63] = start & ~3u;
        S().R[2] = 0;
        S().R[7] = 100;
        const uint64_t before = Instructions();
        // Six passes, ended by the budget before the loop's end is decoded.
        EXPECT_TRUE(core_->RunInInterpreter(30));
        ASSERT_EQ(S().pc, start);
        ASSERT_EQ(S().R[2], 6u);
        // The word as memory holds it, first parcel first, written into the memory itself.
        const uint32_t word = enc::Rru6(kAdd, 2, 2, 5);
        const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                  static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
        ASSERT_TRUE(shared_->WriteBlock(start + 8, 4, bytes));
        core_->page_cache().Purge(kPageCacheFetch, static_cast<vaddr_t>(start + 8));
        S().R[7] = 3;
        EXPECT_TRUE(core_->RunInInterpreter(100));
        EXPECT_EQ(S().R[2], 6u + 3 * 5) << "the changed instruction ran";
        EXPECT_EQ(S().pc, start + 20);
        outcomes[profiling] = {S().R[2], S().R[5], S().R[6], S().pc, Instructions() - before};
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "r2, r5, r6, PC and the instructions counted";
}

// Loads in turn from the last word of one data page and the first bytes of the next, and a
// store into the first page between them: the lean cycle remembers the page of its last load,
// which must neither answer for the neighbouring page nor miss the store.
TEST_F(EngineRunTest, LeanAndFullCyclesLoadAcrossDataPagesAlike) {
    using namespace enc::op;
    namespace mem = enc::mem;
    const std::vector<uint32_t> program = {
        enc::Ld({}, 6, 8, 4),                             // 0: r6 = the first page's last word
        enc::Ld({}, 7, 8, 8),                             // 4: r7 = the next page's first word
        enc::Ld({.zz = mem::kByte, .x = true}, 10, 8, 9), // 8: r10 = its second byte, signed
        enc::Rrr(kAdd, 2, 2, 6),                          // 12: r2 += r6
        enc::Rrr(kAdd, 3, 3, 7),                          // 16: r3 += r7
        enc::Rrr(kAdd, 4, 4, 10),                         // 20: r4 += r10
        enc::St({}, 2, 8, 4),                             // 24: the first page's last word = r2
        enc::Rru6(kSub, 5, 5, 1),                         // 28: --r5
        enc::BrccU6(enc::brcc::kNe, 5, 0, -32),           // 32: r5 != 0: back to 0
        enc::B(0),                                        // 36: done
    };
    constexpr uint32_t kPasses = 6;
    std::vector<uint64_t> outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        const uint32_t second = kCode + 5 * PageSize();
        Fill(second - 4, {0x11, 0x11, 0x11, 0x11, 0x22, 0x83, 0x44, 0x55});
        uint64_t counted = 0;
        EXPECT_TRUE(
            RunLoaded(program, {{2, 0}, {3, 0}, {4, 0}, {5, kPasses}, {8, second - 8}}, 200, &counted));
        uint32_t r2 = 0;
        uint32_t word = 0x11111111;
        for (uint32_t i = 0; i < kPasses; ++i) {
            r2 += word;
            word = r2;
        }
        EXPECT_EQ(S().R[2], r2) << "each pass loads what the pass before stored";
        EXPECT_EQ(S().R[3], kPasses * 0x55448322u);
        EXPECT_EQ(S().R[4], kPasses * 0xFFFFFF83u);
        EXPECT_EQ(S().pc, kCode + 36);
        outcomes[profiling] = {S().R[2], S().R[3], S().R[4], S().pc, counted};
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "r2, r3, r4, PC and the instructions counted";
}

// A loop set up between two runs (as a debugger writes the loop registers) over code that ran
// straight before: the lean cycle's links after the first run must not skip the new loop end.
TEST_F(EngineRunTest, LeanAndFullCyclesTakeALoopSetUpBetweenRunsAlike) {
    using namespace enc::op;
    const std::vector<uint32_t> program = {
        enc::Rru6(kAdd, 2, 2, 1),               // 0: ++r2
        enc::Rru6(kAdd, 3, 3, 1),               // 4: ++r3, the loop end of the second run
        enc::Rru6(kSub, 5, 5, 1),               // 8: --r5
        enc::BrccU6(enc::brcc::kNe, 5, 0, -12), // 12: r5 != 0: back to 0
        enc::B(0),                              // 16: done
    };
    std::vector<uint64_t> outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        uint64_t counted = 0;
        // Five passes, ended by the budget: no record decoded after the last pass's links.
        EXPECT_TRUE(RunLoaded(program, {{2, 0}, {3, 0}, {5, 100}}, 20, &counted));
        ASSERT_EQ(S().pc, kCode);
        ASSERT_EQ(S().L, 1) << "no loop yet";
        ASSERT_TRUE(core_->AuxRegWrite(aux::LP_START, kCode, 0));
        ASSERT_TRUE(core_->AuxRegWrite(aux::LP_END, kCode + 8, 0));
        S().L = 0;
        S().R[60] = 4;
        S().R[5] = 1;
        S().pc = kCode;
        S().R[63] = kCode;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(40));
        // Five straight passes, then four passes of the loop 0..4 and one to the end.
        EXPECT_EQ(S().R[2], 5u + 4);
        EXPECT_EQ(S().R[3], 5u + 4);
        EXPECT_EQ(S().pc, kCode + 16);
        outcomes[profiling] = {S().R[2], S().R[3], S().R[60], S().pc, Instructions() - before};
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "r2, r3, LP_COUNT, PC and the instructions counted";
}

// With the early hostlink switch alone, a run stops where the target enters its blocked-peek
// routine. A loop runs first with the switch off, so that the lean cycle links its records;
// then, with the switch on and the routine in the loop, both cycles stop there after the
// instruction before it ran once more, with budget left: reached in sequence, and as the
// target of a delayed branch after its slot instruction.
TEST_F(EngineRunTest, LeanAndFullCyclesStopAtTheBlockedPeekAlike) {
    using namespace enc::op;
    struct Case {
        const char* name;
        std::vector<uint32_t> program;
        uint32_t peek;
        // The budget of the first run, which ends it at the loop's start, and r3 at the stop.
        uint32_t budget;
        uint32_t r3;
    };
    const Case cases[] = {
        {"reached in sequence",
         {
             enc::Rru6(kAdd, 5, 5, 1),              // 0: ++r5
             enc::Rru6(kAdd, 3, 3, 1),              // 4: ++r3, the instruction before the routine
             enc::BrccU6(enc::brcc::kLo, 5, 9, -8), // 8: r5 < 9: back to 0; the routine
             enc::B(0),                             // 12: done
         },
         8,
         15,
         5 + 1},
        {"reached after a delay slot",
         {
             enc::Rru6(kAdd, 5, 5, 1),               // 0: ++r5
             enc::B(8, true),                        // 4: to the routine at 12, after the slot
             enc::Rru6(kAdd, 3, 3, 1),               // 8: ++r3, the slot
             enc::BrccU6(enc::brcc::kLo, 5, 9, -12), // 12: r5 < 9: back to 0; the routine
             enc::B(0),                              // 16: done
         },
         12,
         16,
         4 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> outcomes[2];
        for (bool profiling : {false, true}) {
            SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
            ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
            uint64_t counted = 0;
            // Passes ended by the budget: no record decoded after the last pass's links.
            EXPECT_TRUE(RunLoaded(c.program, {{3, 0}, {5, 0}}, c.budget, &counted));
            ASSERT_EQ(S().pc, kCode);
            auto& cpu = const_cast<arch::conf::CpuOptions&>(core_->cpu_options());
            cpu.do_early_hostlink = true;
            cpu.hlink_blocked_peek = static_cast<int32_t>(kCode + c.peek);
            core_->ConfigureOptions();
            ASSERT_EQ(Engine()->IsLean(), !profiling);
            S().pc = kCode;
            S().R[63] = kCode;
            S().R[5] = 0;
            const uint64_t before = Instructions();
            EXPECT_TRUE(core_->RunInInterpreter(100));
            EXPECT_FALSE(core_->IsRunning()) << "the run ends at the routine";
            EXPECT_EQ(S().pc, kCode + c.peek);
            EXPECT_EQ(S().R[3], c.r3);
            EXPECT_GT(S().iterations, 0) << "with budget left";
            outcomes[profiling] = {S().pc, S().R[3], S().R[5], Instructions() - before};
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << "PC, r3, r5 and the instructions counted";
    }
}

// Two functions whose records share sets, called in turn from one loop: the lean cycle reaches
// them through links into sets of two records, which must mark the way they lead to as the
// look-up does. The loop ends after a call of the first function, so both cycles leave its ways
// marked; a third function in the same sets then takes the other ways in both.
TEST_F(EngineRunTest, LeanAndFullCyclesMarkSetsOfTwoRecordsAlike) {
    using namespace enc::op;
    std::vector<uint64_t> outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        const isa::zorn::DcodeCache* cache = core_->units().dcode_cache;
        ASSERT_NE(cache, nullptr);
        const uint32_t stride = 2 * cache->sets;
        const uint32_t function = kCode + 0x100;
        for (uint32_t k = 0; k < 3; ++k) {
            Load({enc::Rru6(kAdd, 2, 2, 1u << k), enc::Cond(kJ, 0, 31, 0)}, function + k * stride);
        }
        Load({
            enc::Cond(kJl, 0, 10, 0),              // 0: call [r10]
            enc::BrccU6(enc::brcc::kEq, 5, 0, 16), // 4: r5 == 0: to the end at 20
            enc::Cond(kJl, 0, 11, 0),              // 8: call [r11]
            enc::Rru6(kSub, 5, 5, 1),              // 12: --r5
            enc::B(-16),                           // 16: back to 0
            enc::B(0),                             // 20: done
        });
        S().R[2] = 0;
        S().R[5] = 10;
        S().R[10] = function;
        S().R[11] = function + stride;
        const uint64_t before = Instructions();
        EXPECT_TRUE(core_->RunInInterpreter(200));
        EXPECT_EQ(S().pc, kCode + 20);
        EXPECT_EQ(S().R[2], 11u + 10 * 2) << "the first function 11 times, the second 10";
        auto* add = cache->SetOf(function);
        auto* ret = cache->SetOf(function + 4);
        outcomes[profiling] = {S().R[2],  Instructions() - before, add->tag0,
                               add->tag1, *add->lru.GetState(),    ret->tag0,
                               ret->tag1, *ret->lru.GetState()};
        // The third function replaces the second, not the first, which was used last.
        S().pc = kCode;
        S().R[63] = kCode;
        S().R[5] = 0;
        S().R[10] = function + 2 * stride;
        EXPECT_TRUE(core_->RunInInterpreter(20));
        EXPECT_EQ(isa::zorn::DcodeCache::WayOf(*add, function), static_cast<int>(*add->lru.GetState()) ^ 1)
            << "the first function's way is the one not used last";
        outcomes[profiling].insert(outcomes[profiling].end(),
                                   {S().R[2], add->tag0, add->tag1, ret->tag0, ret->tag1});
    }
    EXPECT_EQ(outcomes[0], outcomes[1])
        << "r2, the instructions counted, the tags and marks of both sets, then "
           "r2 and the tags after the third function";
}

// Every budget from 1 to 48 ends the run after exactly that many instructions, wherever it ends:
// after a slot instruction, a delayed branch, a transfer back or straight code. The records are
// cached by a first run, so that the lean cycle runs them all on its short path.
TEST_F(EngineRunTest, LeanAndFullCyclesEndAtEveryBudgetAlike) {
    std::vector<uint64_t> outcomes[2];
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        ASSERT_NO_FATAL_FAILURE(StartCycle(profiling));
        uint64_t counted = 0;
        ASSERT_TRUE(RunLoaded(CollatzProgram(), {{1, 27}, {2, 0}}, 5000, &counted));
        for (uint32_t budget = 1; budget <= 48; ++budget) {
            S().pc = kCode;
            S().R[63] = kCode;
            S().R[1] = 27;
            S().R[2] = 0;
            S().R[3] = 0;
            const uint64_t before = Instructions();
            EXPECT_TRUE(core_->RunInInterpreter(static_cast<int32_t>(budget)));
            EXPECT_EQ(Instructions() - before, budget) << "budget " << budget;
            // The slot of the last branch may be left open; a run with it open goes on there.
            if (S().D != 0) {
                EXPECT_TRUE(core_->RunInInterpreter(1));
            }
            outcomes[profiling].insert(outcomes[profiling].end(),
                                       {S().R[1], S().R[2], S().R[3], S().pc, Instructions() - before});
        }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "r1, r2, r3, PC and the instructions counted, per budget";
}

TEST_F(EngineRunTest, TheFetchCheckTellsApartNeighbouringPages) {
    StartHeron(false);
    const uint32_t next_page = kCode + PageSize();
    Load({enc::B(0)}, next_page);
    Load({enc::B(0)});
    // One instruction in each page maps both in the fetch table.
    for (uint32_t pc : {kCode, next_page}) {
        S().pc = pc;
        S().R[63] = pc;
        ASSERT_TRUE(core_->RunInInterpreter(1));
    }
    FastEngine* engine = Engine();
    ASSERT_NE(engine, nullptr);
    PageCache& cache = core_->page_cache();
    ASSERT_EQ(cache.TagOf(kCode), cache.TagOf(next_page)) << "the two pages share a tag";
    EXPECT_TRUE(engine->IsFetchPageCached(kCode));
    EXPECT_TRUE(engine->IsFetchPageCached(next_page));

    // A dropped page is seen right after a look-up of its neighbour, and after one of itself.
    cache.Purge(kPageCacheFetch, static_cast<vaddr_t>(next_page));
    EXPECT_TRUE(engine->IsFetchPageCached(kCode + 8));
    EXPECT_FALSE(engine->IsFetchPageCached(next_page));
    cache.Purge(kPageCacheFetch, static_cast<vaddr_t>(kCode));
    EXPECT_FALSE(engine->IsFetchPageCached(kCode + 8));
}

TEST_F(EngineRunTest, AnotherThreadStopsAnEndlessRun) {
    // Both ways of stopping from outside: the pending stop bit and the running word.
    for (bool use_flag : {false, true}) {
        SCOPED_TRACE(use_flag ? "running word" : "pending stop");
        StartHeron(false);
        Load({enc::B(0)});
        core_->SetRunning(true);
        const uint64_t before = Instructions();
        EXPECT_TRUE(RunStoppedFromOutside(
            use_flag, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
        EXPECT_FALSE(core_->IsRunning());
        EXPECT_LT(Instructions() - before, uint64_t{Processor::kUnlimitedBudget});
    }
}

} // namespace
} // namespace kestro::sys::cpu

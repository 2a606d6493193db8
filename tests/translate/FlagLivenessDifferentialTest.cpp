// Condition flags that a unit writes and that something else reads: a later block of the unit,
// code after the unit's exit, the interpreter after a page-cache miss left native code, or an
// exception's entry. Each program runs in lockstep with the interpreter and through the mixed
// run loop; registers, flags, auxiliary registers, PC and counts must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "support/Encoder.h"

namespace kestro::translate::flag_liveness_differential_test {

namespace enc = kestro::test;
using testing::LockstepRunner;

constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kData = 0x8000;
constexpr uint32_t kPages = 0xA000;
constexpr uint32_t kPageStride = 0x2000;

// A 16-bit instruction followed by nop_s, as one word.
uint32_t Short(uint32_t word16) {
    return word16 | enc::Zop16(enc::s16::kNop) >> 16;
}

struct Row {
    const char* name;
    std::vector<uint32_t> code;
    // Words at kCode + 0x40, outside the unit.
    std::vector<uint32_t> outside;
    std::vector<std::pair<uint32_t, uint32_t>> registers;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // The program ends in a halt (else it runs into an exception vector for a few steps).
    bool halts = true;
    // Lockstep steps.
    uint64_t steps = 2000;
    // Where both cores start: the run loop enters native code where a block links to it.
    uint32_t start = kCode;
};

// add.f r1,r1,r2 with these operands passes through every mix of Z, N, C and V in a few passes.
const std::vector<std::pair<uint32_t, uint32_t>> kAddends = {{1, 0x30000000}, {2, 0x40000000}, {5, kData}};

std::vector<std::pair<uint32_t, uint32_t>> With(std::vector<std::pair<uint32_t, uint32_t>> more) {
    std::vector<std::pair<uint32_t, uint32_t>> all = kAddends;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

class FlagLivenessDifferentialTest : public ::testing::Test, public testing::DifferentialFixture {
protected:
    void Fresh() {
        Build();
        const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x85, 0x96, 0xA7, 0xB8};
        for (uint32_t side = 0; side < 2; ++side) {
            ASSERT_TRUE(Memory(side).WriteBlock(kData, sizeof(bytes), bytes));
        }
        // The data page in both cores' page caches, as a program's earlier accesses would put
        // it: native code then makes its loads itself rather than leave them to the
        // interpreter. Only the page caches keep anything of it.
        constexpr uint32_t kWarm = kCode + 0x800;
        Program(kWarm, {enc::Ld({}, 9, 3, 0)});
        for (uint32_t side = 0; side < 2; ++side) {
            const sys::cpu::State saved = S(side);
            StartAt(side, kWarm);
            S(side).R[3] = kData;
            Core(side).RunInInterpreter(1);
            S(side) = saved;
        }
    }

    void Load(const Row& row) {
        for (uint32_t i = 0; i < row.code.size(); ++i) {
            Program(kCode + 4 * i, {row.code[i]});
        }
        for (uint32_t i = 0; i < row.outside.size(); ++i) {
            Program(kCode + 0x40 + 4 * i, {row.outside[i]});
        }
        for (const auto& [reg, value] : row.registers) {
            SetRegister(reg, value);
        }
    }
};

TEST_F(FlagLivenessDifferentialTest, FlagsWrittenInAUnitReachEveryoneWhoReadsThem) {
    using enc::op::kAdc;
    using enc::op::kAdd;
    using enc::op::kSub;
    const uint32_t add_f = enc::Rrr(kAdd, 1, 1, 2, true);
    // The loads make the unit's function call out more often than it names the flags.
    const uint32_t load1 = enc::Ld({}, 9, 5, 0);
    const uint32_t load2 = enc::Ld({}, 10, 5, 4);
    // Outside the unit: adc r11,r11,0 counts the carries; add r12,r12,1 ; brlt r12,r7 back to
    // the unit ; halt.
    const std::vector<uint32_t> carry_reader = {enc::Rru6(kAdc, 11, 11, 0), enc::Rru6(kAdd, 12, 12, 1),
                                                enc::Brcc(enc::brcc::kLt, 12, 7, -0x48), enc::Halt()};
    const std::vector<Row> rows = {
        {"read after the unit's exit",
         {add_f, load1, load2, enc::B(0x34)},
         carry_reader,
         With({{7, 9}}),
         {{kCode, 16}}},
        {"read after a load that misses left native code",
         {add_f, enc::Rrr(kAdd, 13, 13, 6), enc::Ld({}, 9, 13, 0), load2, enc::B(0x30)},
         carry_reader,
         With({{6, kPageStride}, {7, 5}, {13, kPages - kPageStride}}),
         {{kCode, 20}}},
        {"read after a load that misses left native code, in the unit and after it",
         {add_f, enc::Rrr(kAdd, 13, 13, 6), enc::Ld({}, 9, 13, 0), enc::Rru6(kAdc, 14, 14, 0), enc::B(0x30)},
         carry_reader,
         With({{6, kPageStride}, {7, 5}, {13, kPages - kPageStride}}),
         {{kCode, 20}}},
        // add.f of 0xC0000000 and 0x40000000: the entry saves Z and C set. The block ends at
        // trap_s, as a profiled one would: the nop_s after it never runs.
        {"read only by the entry of an exception after loads",
         {add_f, load1, load2, Short(enc::Trap16(enc::s16::kTrap, 0))},
         {enc::B(-0x40)},
         With({{1, 0xC0000000}}),
         {{kCode, 14}},
         false,
         3,
         kCode + 0x40},
        // The carry is read in the function, so its text names the flags more often than it
        // calls out: the entry must see the second add's flags (N set), not the first's (C, V).
        {"read by the entry of an exception after an add that reads the carry",
         {add_f, enc::Rru6(kAdc, 11, 11, 0), add_f, Short(enc::Trap16(enc::s16::kTrap, 0))},
         {enc::B(-0x40)},
         With({{1, 0xC0000000}, {2, 0x80000000}}),
         {{kCode, 14}},
         false,
         3,
         kCode + 0x40},
        {"read after a branch to another block of the unit",
         {add_f, load1, load2, enc::B(4), enc::Rru6(kAdc, 11, 11, 0), enc::Rru6(kAdd, 12, 12, 1),
          enc::Brcc(enc::brcc::kLt, 12, 7, -0x18), enc::Halt()},
         {},
         With({{7, 9}}),
         {{kCode, 16}, {kCode + 16, 12}}},
        // The add comes after the block's accesses and the next block writes every flag again
        // first: only the ways out of the first block need them.
        {"written again by the next block of the unit before anything reads them",
         {load1, load2, enc::Ld({}, 13, 5, 0), add_f, enc::B(4), enc::Rru6(kSub, 7, 7, 1, true),
          enc::Bcc(-0x18, 2), enc::Halt()},
         {},
         With({{7, 9}}),
         {{kCode, 20}, {kCode + 20, 8}}},
        {"read first by the next block of the unit, which then writes them again",
         {load1, load2, enc::Ld({}, 13, 5, 0), enc::Ld({}, 14, 5, 4), add_f, enc::B(4),
          enc::Rru6(kAdc, 11, 11, 0), enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-0x20, 2), enc::Halt()},
         {},
         With({{7, 9}}),
         {{kCode, 24}, {kCode + 24, 12}}},
        {"overwritten before any instruction reads them",
         {add_f, load1, load2, enc::Rru6(kSub, 7, 7, 1, true), enc::Bcc(-16, 2), enc::Halt()},
         {},
         With({{7, 9}}),
         {{kCode, 20}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        Load(row);
        const LockstepRunner::Outcome outcome = RunUnit(row.start, row.blocks, row.steps);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
        EXPECT_GT(outcome.checks, 0u) << "the unit never ran";
        if (row.halts) {
            EXPECT_EQ(S(1).H, 1) << "the program ran to its end";
        }

        // Through the run loop, which takes the interpreter from where native code left.
        Fresh();
        Load(row);
        const std::unique_ptr<TranslationWorkUnit> unit = Unit(row.blocks);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(RunMixed(row.start, *unit, row.halts ? 400 : 5), "") << emitted.text;
        if (row.halts) {
            EXPECT_EQ(S(1).H, 1) << "the program ran to its end in mixed mode";
        }
        EXPECT_EQ(S(1).pct[0] + S(1).pct[1], S(0).pct[0] + S(0).pct[1]) << "every instruction counted once";
        EXPECT_GT(S(1).pct[1], 0u) << "native code ran";
    }
}

// A cmp whose flags predicated adds then read, one condition code each (r5 gains the code's
// weight where it holds), in a loop that runs the cmp over operand pairs passing through every
// mix of Z, N, C and V a subtraction gives (equal; below and above, signed and unsigned apart;
// both overflows; the most negative word on either side). Whether a condition reads V decides how native code
// computes V, so both sets of codes run, with the flags in State (a load in the loop calls out) and in
// locals.
TEST_F(FlagLivenessDifferentialTest, EveryConditionReadsTheFlagsOfACompare) {
    using enc::op::kAdd;
    using enc::op::kCmp;
    struct Codes {
        const char* name;
        std::vector<uint32_t> conditions;
        // How the native code computes V.
        const char* overflow;
    };
    const std::vector<Codes> sets = {
        {"every code", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "((sint32)data64<0) ^"},
        {"the codes that do not read V", {1, 2, 3, 4, 5, 6, 13, 14, 15}, "__builtin_sub_overflow"}};
    for (const Codes& codes : sets) {
        for (const bool in_state : {true, false}) {
            SCOPED_TRACE(std::string(codes.name) + (in_state ? ", flags in State" : ", flags in locals"));
            Row row{"",
                    {},
                    {},
                    {{2, 0}, {3, 0x20000000u}, {11, 0x40000000u}, {12, 0x20000000u}, {8, kData}, {9, 12}},
                    {}};
            if (in_state) {
                row.code.push_back(enc::Ld({}, 10, 8, 0));
            }
            row.code.push_back(enc::Rrr(kCmp, 0, 2, 3));
            for (uint32_t k = 0; k < codes.conditions.size(); ++k) {
                row.code.push_back(enc::CondU6(kAdd, 5, k + 1, codes.conditions[k]));
            }
            const uint32_t back = kCode + 4 * static_cast<uint32_t>(row.code.size()) + 12;
            for (const uint32_t word :
                 {enc::Rrr(kAdd, 2, 2, 11), enc::Rrr(kAdd, 3, 3, 12), enc::Rru6(kAdd, 7, 7, 1),
                  enc::Brcc(enc::brcc::kLt, 7, 9, static_cast<int32_t>(kCode - back)), enc::Halt()}) {
                row.code.push_back(word);
            }
            row.blocks = {{kCode, back + 4 - kCode}};

            Fresh();
            Load(row);
            const LockstepRunner::Outcome outcome = RunUnit(kCode, row.blocks, row.steps);
            EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
            EXPECT_GT(outcome.checks, 0u) << "the unit never ran";
            EXPECT_EQ(S(1).H, 1) << "the program ran to its end";
            EXPECT_NE(emitted.text.find(codes.overflow), std::string::npos) << emitted.text;
            EXPECT_EQ(emitted.text.find("Z_ = (!(uint32)data64)") != std::string::npos, !in_state)
                << emitted.text;

            Fresh();
            Load(row);
            const std::unique_ptr<TranslationWorkUnit> unit = Unit(row.blocks);
            ASSERT_NE(unit, nullptr);
            EXPECT_EQ(RunMixed(kCode, *unit, 4000), "") << emitted.text;
            EXPECT_EQ(S(1).H, 1) << "the program ran to its end in mixed mode";
            EXPECT_EQ(S(1).R[5], S(0).R[5]);
            EXPECT_GT(S(1).pct[1], 0u) << "native code ran";
        }
    }
}

} // namespace kestro::translate::flag_liveness_differential_test

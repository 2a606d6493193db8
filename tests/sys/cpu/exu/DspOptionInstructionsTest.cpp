/*
 * Runs single DSP and XMAC instructions on a simulated core and compares registers, flags and
 * auxiliary registers with worked values. One fixture enables the DSP pack, loads operands and
 * flags, executes an encoded word and checks that pc moved on; its tests take their cases from
 * tables or state them inline. Auxiliary registers and accumulators carry over from one
 * instruction to the next within a test, so tests set them before a sequence whose outcome depends
 * on them. A second fixture turns on instruction tracing and matches the text emitted after each
 * instruction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "arch/conf/IsaOptions.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu::dsp_option_instructions_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;

constexpr uint32_t kMacMode = 0x41;
// Preloaded into r3 so that an instruction that fails to write its destination can't pass on a
// result left by the previous row.
constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr uint32_t kCondEq = 1;

// Flags as bits, Z N C V from the top.
constexpr uint8_t kZ = 8, kN = 4, kC = 2, kV = 1;

// A Plover core with DSP pack A and the XMAC multipliers.
class DspOptionInstructionsTest : public ::testing::Test, public test::TestCore {
protected:
    void SetUp() override {
        Start(test::FamilyNamed("Plover"), [](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.dsp_packa = true;
            isa.mul32x16 = true;
            isa.xmac_group = true;
        });
    }
    // One instruction with r1 = a, r2 = b, r3 the sentinel and the flags in.
    void RunOne(uint32_t word, uint32_t a, uint32_t b, uint8_t flags) {
        // Each call expects the same final pc, so Exec has to start from kCode every time, however
        // many instructions a test runs. Auxiliary registers are left alone here, which lets
        // callers accumulate state across calls.
        S().R[1] = a;
        S().R[2] = b;
        S().R[3] = kSentinel;
        S().Z = (flags & kZ) != 0;
        S().N = (flags & kN) != 0;
        S().C = (flags & kC) != 0;
        S().V = (flags & kV) != 0;
        Exec(word);
        EXPECT_EQ(S().pc, kCode + 4);
    }
    // Packs the separate flag fields into the bit layout of the in and out columns, treating any
    // nonzero field as set.
    uint8_t Flags() const {
        const State& s = core_->state();
        return static_cast<uint8_t>((s.Z != 0 ? kZ : 0) | (s.N != 0 ? kN : 0) | (s.C != 0 ? kC : 0) |
                                    (s.V != 0 ? kV : 0));
    }
};

struct DualRow {
    const char* name;
    enc::Op32 op;
    uint32_t a, b;
    uint8_t in;
    uint32_t result;
    uint8_t out;
    // Expected content of auxs[kMacMode] afterwards, given that it starts at zero. Saturation in
    // the high half shows as 0x200 and in the low half as 0x10, so both together give 0x210.
    uint32_t sticky;
};

// clang-format off
using namespace enc::x5;
// Flags an operation doesn't define must survive: asldw by 0 turns C and V into V alone. Halves
// never carry into each other: 0x0001F001 shifted by 4 gives 0x0010 in each, with C from the low
// half's last bit out. Doubling 0xC000 lands exactly on 0x8000, which would fit, yet V and 0x200
// are still expected.
const DualRow kDualRows[] = {
    {"asldw by 0 clears C",           kAsldw,   0x12345678, 0,          kC | kV, 0x12345678, kV,      0},
    {"asldw of 0x80008000 by 1",      kAsldw,   0x80008000, 1,          kN,      0,          kZ | kC, 0},
    {"asldw keeps the halves apart",  kAsldw,   0x0001F001, 4,          0,       0x00100010, kC,      0},
    {"asldw takes the low four bits", kAsldw,   0x00010001, 0x24,       0,       0x00100010, 0,       0},
    {"asrdw extends each sign",       kAsrdw,   0x80004000, 1,          0,       0xC0002000, kN,      0},
    {"asrdw carries a low bit out",   kAsrdw,   0x00030001, 1,          0,       0x00010000, kC,      0},
    {"lsrdw shifts in zeros",         kLsrdw,   0x80008000, 15,         0,       0x00010001, 0,       0},
    {"aslsdw saturates both halves",  kAslsdw,  0x40004000, 1,          0,       0x7FFF7FFF, kV,      0x210},
    {"aslsdw by -1 shifts right",     kAslsdw,  0x40004000, 0xFFFFFFFF, kV,      0x20002000, 0,       0},
    {"aslsdw onto -32768 saturates",  kAslsdw,  0xC0000001, 1,          0,       0x80000002, kN | kV, 0x200},
    {"aslsdw beyond 15 acts as 15",   kAslsdw,  0x00000001, 40,         0,       0x00007FFF, kV,      0x10},
    {"asrsdw by 1 shifts right",      kAsrsdw,  0x40004000, 1,          0,       0x20002000, 0,       0},
    {"asrsdw by -1 shifts left",      kAsrsdw,  0x40004000, 0xFFFFFFFF, 0,       0x7FFF7FFF, kV,      0x210},
    {"maxabss of -1.0 saturates",     kMaxabss, 0x80000000, 0,          kN,      0x7FFF0000, kN | kV, 0x200},
    {"maxabss picks per half",        kMaxabss, 0x0005FFFD, 0xFFFA0002, 0,       0x00060003, 0,       0},
    {"maxabss of zeros",              kMaxabss, 0,          0,          kC | kV, 0,          kZ | kC, 0},
};
// clang-format on

TEST_F(DspOptionInstructionsTest, DualHalfwordOperations) {
    for (const DualRow& row : kDualRows) {
        SCOPED_TRACE(row.name);
        // Cleared per row because saturation bits from an earlier row would otherwise spoil the
        // comparison below.
        S().auxs[kMacMode] = 0;
        RunOne(enc::Rrr(row.op, 3, 1, 2, true), row.a, row.b, row.in);
        EXPECT_EQ(S().R[3], row.result);
        EXPECT_EQ(Flags(), row.out);
        EXPECT_EQ(S().auxs[kMacMode], row.sticky);
    }
}

// Leaves out the encoder's flag argument, so the same operands that give V and 0x210 in the table
// still saturate the result but must leave all four flags and the mode register as they were.
TEST_F(DspOptionInstructionsTest, WithoutFlagsOnlyTheDestinationChanges) {
    RunOne(enc::Rrr(enc::x5::kAslsdw, 3, 1, 2), 0x40004000, 1, kZ | kN | kC | kV);
    EXPECT_EQ(S().R[3], 0x7FFF7FFFu);
    EXPECT_EQ(Flags(), kZ | kN | kC | kV);
    EXPECT_EQ(S().auxs[kMacMode], 0u);
}

TEST_F(DspOptionInstructionsTest, RunningExtremesKeepTheNewestIndexOnTies) {
    struct Step {
        uint32_t a, b;
        uint32_t result;
    };
    struct Row {
        const char* name;
        enc::Op32 op;
        uint32_t start;
        Step steps[3];
        uint32_t extreme_a, indices;
    };
    // The a and b streams are tracked separately and compared as signed values. In maxidl, a runs
    // 5, 5, -1: the tie moves its index to 1 and -1 doesn't replace 5. Its b runs 7, 6, 9 and
    // peaks at index 2, hence 0x00010002 with a's index in the high half.
    const Row rows[] = {
        {"minidl", enc::x5::kMinidl, 0x7FFFFFFF, {{5, 7, 7}, {3, 7, 7}, {9, 2, 2}}, 3, 0x00010002},
        {"maxidl", enc::x5::kMaxidl, 0x80000000, {{5, 7, 7}, {5, 6, 7}, {0xFFFFFFFF, 9, 9}}, 5, 0x00010002},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t* aux = S().auxs;
        // Starting at the worst signed value for the operation lets the first step replace both
        // extremes. This happens once per row, since the steps must build on each other.
        aux[0xA4] = aux[0xA5] = row.start;
        aux[0xA6] = aux[0xA7] = 0;
        for (const Step& step : row.steps) {
            RunOne(enc::Rrr(row.op, 3, 1, 2, true), step.a, step.b, 0);
            EXPECT_EQ(S().R[3], step.result);
        }
        // 0xA4 follows b, matching the last value written to r3, while 0xA5 follows a. 0xA6 counts
        // the steps, so it is 3 after indices 0 to 2.
        EXPECT_EQ(aux[0xA4], row.steps[2].result);
        EXPECT_EQ(aux[0xA5], row.extreme_a);
        EXPECT_EQ(aux[0xA6], 3u);
        EXPECT_EQ(aux[0xA7], row.indices);
    }
}

TEST_F(DspOptionInstructionsTest, FalseConditionLeavesTheUnitUncalled) {
    // A marker that differs from the product 12, so an accumulator write by the skipped
    // instruction would show.
    S().xmac_aa = 5;
    S().auxs[kMacMode] = 0;
    // mullw.eq r1, r1, r2 with Z clear.
    RunOne(enc::Cond(enc::x5::kMullw, 1, 2, kCondEq, true), 3, 4, 0);
    EXPECT_EQ(S().R[1], 3u);
    EXPECT_EQ(S().xmac_aa, 5);
    EXPECT_EQ(S().auxs[kMacMode], 0u);
    // With Z set it runs.
    RunOne(enc::Cond(enc::x5::kMullw, 1, 2, kCondEq, true), 3, 4, kZ);
    // r1 is both source and destination, so RunOne's reload of 3 gives 3 * 4 = 12. The nonzero
    // product then clears the Z that let the instruction run.
    EXPECT_EQ(S().R[1], 12u);
    EXPECT_EQ(S().xmac_aa, 12);
    EXPECT_EQ(S().Z, 0);
}

// The debug engine traces what the XMAC unit left in its accumulators.
class DspOptionTraceTest : public ::testing::Test, public test::TestCore {
protected:
    void SetUp() override {
        Start(test::FamilyNamed("Plover"), [](arch::conf::SimOptions& sim, IsaOptions& isa) {
            sim.trace_flags = arch::conf::SimOptions::kTraceInstructions;
            isa.mul32x16 = true;
            isa.xmac_24 = true;
            isa.xmac_group = true;
        });
        // Fatal checks stop the test body from running without tracing or an output file; TearDown
        // still runs, which is why it tests out_ for null.
        ASSERT_TRUE(core_->trace_flag());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        core_->tracer()->SetOutHandle(out_);
    }
    void TearDown() override {
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }
    FILE* out_ = nullptr;
};

TEST_F(DspOptionTraceTest, XmacInstructionsTraceTheirAccumulators) {
    struct Row {
        const char* name;
        uint32_t word;
        uint32_t a, b;
        const char* side_effect;
    };
    // The product is spread over the accumulators, most significant part first: 3 * 4 leaves 0xc
    // in ACC2, and 0x300 * 0x400 leaves 0xc0000 in XMAC2_24.
    const Row rows[] = {
        {"mullw", enc::Rrr(enc::x5::kMullw, 3, 1, 2), 3, 4,
         " : (ACC1) r56 <= 0x00000000, (ACC2) r57 <= 0x0000000c"},
        {"mult", enc::Rrr(enc::x5::kMult, 3, 1, 2), 0x300, 0x400,
         " : (XMAC0_24) <= 0x00000000, (XMAC1_24) <= 0x00000000, (XMAC2_24) <= 0x000c0000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S().R[1] = row.a;
        S().R[2] = row.b;
        Exec(row.word);
        // The side effects are read back after TraceEmit, which has to follow Exec. A substring
        // match leaves room for other effects in the same text.
        core_->TraceEmit();
        const std::string text = core_->tracer()->GetEmittedSideEffects();
        EXPECT_NE(text.find(row.side_effect), std::string::npos) << text;
    }
}

} // namespace
} // namespace kestro::sys::cpu::dsp_option_instructions_test

/*
 * Runs single enter and leave instructions on a test core and checks registers, memory, fault
 * state and access counters afterwards. SetUp gives the registers known values and zeroes the
 * memory around the stack pointer, so a test can tell a saved word from an untouched one. The
 * table-driven test feeds the frame that enter wrote back into leave, while the fault tests check
 * how much state has changed when a transfer fails. The suite runs once per setting of the 64-bit
 * load/store option.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;

constexpr uint32_t kSp = 0x9000;
constexpr uint32_t kFp = 0xF0F0;
constexpr uint32_t kBlink = 0x6000;

// Run with and without the 64-bit load/store option: the frame is the same either way.
class EnterLeaveTest : public test::TestCore, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const bool ll64 = GetParam();
        Start([ll64](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.code_density_option = 1;
            isa.ll64_option = ll64;
        });
        for (uint32_t r = 13; r <= 26; ++r) {
            // The value encodes the register number, so a word in the wrong slot is recognisable:
            // r13 holds 0xD0AB and r16 holds 0x100AB.
            S().R[r] = 0x1000 * r + 0xAB;
        }
        S().R[27] = kFp;
        S().R[28] = kSp;
        S().R[31] = kBlink;
        // The zeroed range is 0x8F80 to 0x907F. The largest frame, 16 words or 0x40 bytes, fits
        // below kSp with room for the check of the word beneath it.
        Fill(kSp - 0x80, std::vector<uint8_t>(0x100, 0));
    }
};

struct FrameRow {
    const char* name;
    uint32_t count;
    bool blink;
    bool fp;
    // The saved words from the new sp upwards.
    std::vector<uint32_t> frame;
};

// Blink takes the lowest slot when saved, then r13 upwards, with fp highest. The first row has six
// words, so sp drops by 24 from 0x9000 to 0x8FE8.
const FrameRow kFrames[] = {
    {"n=4 blink fp", 4, true, true, {kBlink, 0xD0AB, 0xE0AB, 0xF0AB, 0x100AB, kFp}},
    {"n=1", 1, false, false, {0xD0AB}},
    {"n=2", 2, false, false, {0xD0AB, 0xE0AB}},
    {"n=3 fp", 3, false, true, {0xD0AB, 0xE0AB, 0xF0AB, kFp}},
    {"n=5 blink", 5, true, false, {kBlink, 0xD0AB, 0xE0AB, 0xF0AB, 0x100AB, 0x110AB}},
    {"blink only", 0, true, false, {kBlink}},
    {"n=14 blink fp",
     14,
     true,
     true,
     {kBlink, 0xD0AB, 0xE0AB, 0xF0AB, 0x100AB, 0x110AB, 0x120AB, 0x130AB, 0x140AB, 0x150AB, 0x160AB, 0x170AB,
      0x180AB, 0x190AB, 0x1A0AB, kFp}},
};

TEST_P(EnterLeaveTest, EnterSavesTheFrameAndLeaveRestoresIt) {
    for (const FrameRow& row : kFrames) {
        SCOPED_TRACE(row.name);
        // Reseeds registers and stack memory, since the previous row's leave and clobbering would
        // otherwise carry over.
        SetUp();
        const uint32_t size = 4 * static_cast<uint32_t>(row.frame.size());
        Exec(enc::EnterLeaveFp16(true, row.count, row.blink, row.fp));
        ASSERT_EQ(S().pc, kCode + 2);
        const uint32_t sp = kSp - size;
        EXPECT_EQ(S().R[28], sp);
        // With the fp bit, enter points fp at the new frame after saving the old value. Otherwise
        // fp is untouched.
        EXPECT_EQ(S().R[27], row.fp ? sp : kFp);
        for (size_t k = 0; k < row.frame.size(); ++k) {
            EXPECT_EQ(Word(sp + 4 * static_cast<uint32_t>(k)), row.frame[k]) << "slot " << k;
        }
        // The word just below the frame must stay zero, which catches a save that runs too low.
        EXPECT_EQ(Word(sp - 4), 0u);

        // Clobber everything that leave restores; with the fp bit sp comes from fp.
        for (uint32_t r = 13; r <= 26; ++r) {
            S().R[r] = 0;
        }
        S().R[31] = 0;
        if (row.fp) {
            S().R[28] = 0x12345678;
        }
        // The last argument is the jump bit, so rows that restore blink also return through it.
        Exec(enc::EnterLeaveFp16(false, row.count, row.blink, row.fp, row.blink));
        EXPECT_EQ(S().R[28], kSp);
        EXPECT_EQ(S().R[27], kFp);
        for (uint32_t r = 13; r <= 12 + row.count; ++r) {
            EXPECT_EQ(S().R[r], 0x1000 * r + 0xABu) << "r" << r;
        }
        // Without the blink bit, r31 keeps the zero written above, showing that leave did not load
        // it.
        EXPECT_EQ(S().R[31], row.blink ? kBlink : 0u);
        EXPECT_EQ(S().pc, row.blink ? kBlink : kCode + 2);
    }
}

TEST_P(EnterLeaveTest, EmptyEnterDoesNothing) {
    Exec(enc::EnterLeaveFp16(true, 0, false, false));
    EXPECT_EQ(S().pc, kCode + 2);
    EXPECT_EQ(S().R[28], kSp);
    EXPECT_EQ(Word(kSp - 4), 0u);
}

TEST_P(EnterLeaveTest, LeaveWithOnlyTheJumpBitReturnsThroughBlink) {
    Exec(enc::EnterLeaveFp16(false, 0, false, false, true));
    EXPECT_EQ(S().pc, kBlink);
    EXPECT_EQ(S().auxs[0x412], kBlink);
    EXPECT_EQ(S().R[28], kSp);
}

TEST_P(EnterLeaveTest, MisalignedSpFaultsOnTheFirstTransfer) {
    // STATUS32 AD allows misaligned program accesses, not these.
    S().AD = 1;
    S().R[28] = kSp + 2;
    Exec(enc::EnterLeaveFp16(true, 2, true, false));
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero));
    // Three words need 12 bytes, so the first store goes to 0x9002 - 12 = 0x8FF6, and sp keeps its
    // old value.
    EXPECT_EQ(S().auxs[aux::EFA], kSp + 2 - 12);
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
    EXPECT_EQ(S().R[28], kSp + 2);
    EXPECT_EQ(Word(kSp - 12), 0u);
}

TEST_P(EnterLeaveTest, StackCheckOnTheThirdPushKeepsTheFirstTwo) {
    // blink at sp - 16, r13 at sp - 12, then r14 (alone or paired) at sp - 8, where the stack
    // region ends.
    S().SC = 1;
    S().stack_top = kSp - 0x80;
    S().stack_base = kSp - 8;
    Exec(enc::EnterLeaveFp16(true, 3, true, false));
    // The shift drops the low 16 bits, so just the upper part of the cause register is compared.
    EXPECT_EQ(S().auxs[aux::ECR] >> 16,
              Ecr(ExceptionVectorEnum::ProtectionViolation, ExceptionCauseEnum::Zero) >> 16);
    EXPECT_EQ(S().auxs[aux::EFA], kSp - 8);
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
    // The first two stores stay in memory although sp is not moved.
    EXPECT_EQ(S().R[28], kSp);
    EXPECT_EQ(Word(kSp - 16), kBlink);
    EXPECT_EQ(Word(kSp - 12), 0xD0ABu);
    EXPECT_EQ(Word(kSp - 8), 0u);
    EXPECT_EQ(Word(kSp - 4), 0u);
}

TEST_P(EnterLeaveTest, LeaveWithABadFpFaultsWithSpSetToFp) {
    S().R[27] = kFp + 2;
    Exec(enc::EnterLeaveFp16(false, 1, true, true, true));
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero));
    EXPECT_EQ(S().auxs[aux::EFA], kFp + 2);
    // Leave copies fp to sp before its first load, so the fault leaves sp changed, unlike a
    // faulting enter.
    EXPECT_EQ(S().R[28], kFp + 2);
    EXPECT_EQ(S().R[31], kBlink);
}

TEST_P(EnterLeaveTest, PairedTransfersCountOncePerPair) {
    auto* counters = core_->performance_counters();
    ASSERT_NE(counters, nullptr);
    // The enable mask places a counter's bit one above its index.
    counters->EnableCounters(uint64_t{1} << (pct::PerformanceCounters::kMemoryRead + 1) |
                             uint64_t{1} << (pct::PerformanceCounters::kMemoryWrite + 1));
    const uint64_t read = counters->counters()[pct::PerformanceCounters::kMemoryRead];
    const uint64_t write = counters->counters()[pct::PerformanceCounters::kMemoryWrite];
    // blink, r13, r14/r15, r16, fp: six words in five accesses with the 64-bit option.
    const uint64_t accesses = GetParam() ? 5 : 6;
    Exec(enc::EnterLeaveFp16(true, 4, true, true));
    EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kMemoryWrite], write + accesses);
    Exec(enc::EnterLeaveFp16(false, 4, true, true));
    // The read baseline predates enter, so this also requires that enter adds no reads.
    EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kMemoryRead], read + accesses);
    EXPECT_EQ(S().R[28], kSp);
}

INSTANTIATE_TEST_SUITE_P(Ll64, EnterLeaveTest, ::testing::Bool());

} // namespace
} // namespace kestro::sys::cpu

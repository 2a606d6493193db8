/*
 * Runs short hand-encoded programs on a simulated core and checks where branches, jumps and
 * zero-overhead loops leave the PC and its companion registers. In the tests, Start selects a core
 * family, Program places words at the code base or a given address, S() presets registers, and
 * Step runs a counted number of instructions. Registers bumped by Inc show which instructions ran,
 * so a wrong path appears as a wrong counter as well as a wrong PC. LoopTest reuses the fixture
 * with a fixed loop program.
 */
#include <gtest/gtest.h>

#include "isa/zorn/DcodeCache.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using exc::ExceptionCauseEnum;
using isa::zorn::OpCode;
using test::FamilyNamed;
using test::TestCore;

const test::Family& kPlover = FamilyNamed("Plover");
const test::Family& kHeron = FamilyNamed("Heron10");
constexpr uint32_t kBase = TestCore::kCode;

class ControlFlowTest : public ::testing::Test, public TestCore {
protected:
    ControlFlowTest() : TestCore(kProgramMemory) {}
    // add r5, r5, 1: a marker that the instruction ran.
    static uint32_t Inc(uint32_t reg) { return enc::Rru6(enc::op::kAdd, reg, reg, 1); }
};

// Runs one 4-byte instruction per row: a taken branch must land at kBase + 0x40, an untaken one at
// kBase + 4.
TEST_F(ControlFlowTest, CompareAndBranch) {
    namespace brcc = enc::brcc;
    struct Case {
        const char* name;
        uint32_t row;
        uint32_t r1, r2;
        bool taken;
    };
    // 0xFFFFFFFF is -1 when signed, so lt 1 holds, but the largest value when unsigned, so lo 1
    // fails. 0xFFFFFFEF has only bit 4 clear. Bit number 63 modulo 32 is 31, the one bit set in
    // 0x80000000.
    const Case cases[] = {
        {"eq equal", brcc::kEq, 7, 7, true},
        {"eq unequal", brcc::kEq, 7, 8, false},
        {"ne", brcc::kNe, 7, 8, true},
        {"lt is signed", brcc::kLt, 0xFFFFFFFF, 1, true},
        {"ge is signed", brcc::kGe, 0xFFFFFFFF, 1, false},
        {"lo is unsigned", brcc::kLo, 0xFFFFFFFF, 1, false},
        {"hs is unsigned", brcc::kHs, 0xFFFFFFFF, 1, true},
        {"bbit0 of a clear bit", brcc::kBbit0, 0xFFFFFFEF, 4, true},
        {"bbit1 bit number modulo 32", brcc::kBbit1, 0x80000000, 63, true},
        {"bbit1 of a clear bit", brcc::kBbit1, 0x7FFFFFFF, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(kHeron);
        Program({enc::Brcc(c.row, 1, 2, 0x40)});
        S().R[1] = c.r1;
        S().R[2] = c.r2;
        Step();
        EXPECT_EQ(S().AE, 0);
        EXPECT_EQ(S().pc, c.taken ? kBase + 0x40 : kBase + 4);
        EXPECT_EQ(S().R[63], S().pc & ~3u) << "PCL follows the PC";
        // Bit 0 means executed and bit 1 taken; an untaken compare-and-branch reports neither.
        EXPECT_EQ(core_->instruction_context().flags & 0x3, c.taken ? 0x3 : 0x0) << "executed and taken bits";
    }
}

TEST_F(ControlFlowTest, BranchWithDelaySlotRunsTheSlotThenContinuesAtTheTarget) {
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "taken" : "not taken");
        Start(kHeron);
        // bne.d +0x40 ; add r5, r5, 1 ; add r6, r6, 1 ... target: add r7, r7, 1
        Program({enc::Bcc(0x40, 2, true), Inc(5), Inc(6)});
        Program({Inc(7)}, kBase + 0x40);
        // The condition is "not equal", so a clear Z takes the branch.
        S().Z = taken ? 0 : 1;
        Step();
        EXPECT_EQ(S().pc, kBase + 4) << "the delay slot comes next";
        // D marks a pending delay slot. When the branch is not taken, the add at kBase + 4 runs as
        // an ordinary instruction and D stays 0.
        EXPECT_EQ(S().D, taken ? 1 : 0);
        if (taken) {
            EXPECT_EQ(S().auxs[aux::BTA], kBase + 0x40);
        }
        // Two steps run the slot, then either the target at kBase + 0x40 or the fall-through at
        // kBase + 8; hence the final PCs 0x44 and 12 past the base.
        Step(2);
        EXPECT_EQ(S().R[5], 1u);
        EXPECT_EQ(S().R[6], taken ? 0u : 1u);
        EXPECT_EQ(S().R[7], taken ? 1u : 0u);
        EXPECT_EQ(S().D, 0);
        EXPECT_EQ(S().pc, taken ? kBase + 0x44 : kBase + 12);
    }
}

TEST_F(ControlFlowTest, ABranchInADelaySlotIsAnIllegalSequence) {
    Start(kHeron);
    Program({enc::B(0x40, true), enc::B(0x80)});
    Step(2);
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionCauseEnum::IllegalSequence));
    // ERET names the instruction in the slot, not the branch that opened it.
    EXPECT_EQ(S().auxs[aux::ERET], kBase + 4);
    EXPECT_EQ(S().R[31], 0u);
}

TEST_F(ControlFlowTest, ALongImmediateInADelaySlotIsAnIllegalSequenceAndEmptiesTheCache) {
    Start(kHeron);
    // b.d +0x40 ; add r1, r2, limm
    Program({enc::B(0x40, true), enc::Rrr(enc::op::kAdd, 1, 2, 62), 0x12345678});
    Step();
    // Without a pending slot the next step would prove nothing, so the test stops here.
    ASSERT_EQ(S().D, 1);
    Step();
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionCauseEnum::IllegalSequence));
    EXPECT_EQ(S().auxs[aux::ERET], kBase + 4);
    EXPECT_EQ(S().R[1], 0u);
    const isa::zorn::DcodeCache& cache = *core_->units().dcode_cache;
    // The AND is 1 only if the low bit is set in both tags of the set, so neither entry may still
    // hold the branch.
    EXPECT_EQ(cache.SetOf(kBase)->tag0 & cache.SetOf(kBase)->tag1 & 1, 1u)
        << "the branch is no longer cached";
}

TEST_F(ControlFlowTest, JumpAndLinkWritesTheReturnAddressBehindTheSlot) {
    struct Case {
        const char* name;
        uint32_t word;
        uint8_t opcode;
        bool delay;
    };
    const Case cases[] = {
        {"bl", enc::Bl(0x40), OpCode::br, false},
        {"bl.d", enc::Bl(0x40, true), OpCode::br, true},
        {"jl [r4]", enc::Rrr(enc::op::kJl, 0, 0, 4), OpCode::jcc_src2, false},
        {"jl.d [r4]", enc::Rrr(enc::op::kJlD, 0, 0, 4), OpCode::jcc_src2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(kHeron);
        Program({c.word, Inc(5), Inc(6)});
        Program({Inc(7)}, kBase + 0x40);
        // Only the jl rows read r4; the bl rows carry the offset 0x40, so all four reach the same
        // target.
        S().R[4] = kBase + 0x40;
        Step();
        ASSERT_EQ(core_->instruction_context().dcode->opcode, c.opcode);
        // With a slot the return address skips it: kBase + 8 instead of kBase + 4.
        EXPECT_EQ(S().R[31], c.delay ? kBase + 8 : kBase + 4);
        Step(c.delay ? 2 : 1);
        EXPECT_EQ(S().R[5], c.delay ? 1u : 0u);
        EXPECT_EQ(S().R[6], 0u);
        EXPECT_EQ(S().R[7], 1u);
        EXPECT_EQ(S().pc, kBase + 0x44);
    }
}

// Supplies the common loop. The operand 6 counts halfwords, so the loop end lies 12 bytes past the
// lp instruction, at Inc(7), and the body is the two adds at kBase + 4 and kBase + 8.
class LoopTest : public ControlFlowTest {
protected:
    // lp end ; body: add r5, r5, 1 ; add r6, r6, 1 ; end: add r7, r7, 1
    void LoadLoop() { Program({enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), Inc(6), Inc(7)}); }
};

TEST_F(LoopTest, LpCountEdgeValues) {
    struct Case {
        const char* name;
        const test::Family& family;
        uint32_t lp_count;
        bool loops_back; // after the first pass
    };
    const Case cases[] = {
        {"1 leaves the loop", kHeron, 1, false},
        {"2 loops once more", kHeron, 2, true},
        {"0 wraps and loops", kPlover, 0, true},
        {"0 leaves on Finch", FamilyNamed("Finch"), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.family);
        LoadLoop();
        S().R[60] = c.lp_count;
        Step();
        EXPECT_EQ(S().L, 0) << "lp enables loops";
        EXPECT_EQ(S().lp_end, kBase + 12);
        // The loop start is the instruction right after lp.
        EXPECT_EQ(S().auxs[0x2], kBase + 4);
        Step(2);
        EXPECT_EQ(S().pc, c.loops_back ? kBase + 4 : kBase + 12);
        // The mask limits the count to the family's counter width, so a count of 0 wraps to the
        // mask itself.
        EXPECT_EQ(S().R[60], (c.lp_count - 1) & S().lpc_mask);
        EXPECT_EQ(S().R[5], 1u);
    }
}

TEST_F(LoopTest, TheBodyRunsLpCountTimes) {
    Start(kHeron);
    LoadLoop();
    S().R[60] = 3;
    // One lp, three passes of two adds and the add behind the loop make 8 steps.
    Step(1 + 3 * 2 + 1);
    EXPECT_EQ(S().R[5], 3u);
    EXPECT_EQ(S().R[6], 3u);
    EXPECT_EQ(S().R[7], 1u);
    EXPECT_EQ(S().R[60], 0u);
    EXPECT_EQ(S().pc, kBase + 16);
}

TEST_F(LoopTest, LoopsDisabledIgnoreTheLoopEnd) {
    Start(kHeron);
    LoadLoop();
    S().R[60] = 3;
    Step();
    // L must be set after lp has run, because lp clears it.
    S().L = 1;
    Step(2);
    EXPECT_EQ(S().pc, kBase + 12);
    EXPECT_EQ(S().R[60], 3u);
}

TEST_F(LoopTest, ATakenBranchAtTheLoopEndWins) {
    // The braced list holds copies of the families, so the check below compares the family field,
    // not addresses.
    for (const test::Family& family : {kPlover, FamilyNamed("Wren10")}) {
        SCOPED_TRACE(family.name);
        Start(family);
        // lp end ; add r5, r5, 1 ; b +0x40 ; end: ...
        Program({enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), enc::B(0x38), Inc(7)});
        S().R[60] = 3;
        Step(3);
        // The branch sits at kBase + 8, so its offset 0x38 leads to kBase + 0x40. It is also the
        // last instruction of the body, yet the PC must not return to the loop start.
        EXPECT_EQ(S().pc, kBase + 0x40);
        // Plover leaves the count alone when the branch wins; Wren10 still takes one off.
        EXPECT_EQ(S().R[60], family.family == arch::conf::IsaOptions::kFamilyPlover ? 3u : 2u);
    }
}

TEST_F(LoopTest, ADelaySlotBranchThatLoopsBackIsAnIllegalSequence) {
    Start(kPlover);
    // lp end ; add r5, r5, 1 ; b.d +0x40 ; end: add r7 (the slot)
    Program({enc::Rs12(enc::op::kLpcc, 0, 6), Inc(5), enc::B(0x38, true), Inc(7)});
    S().R[60] = 3;
    Step(3);
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionCauseEnum::IllegalSequence));
    // Here the branch itself faults, before its slot runs: its slot lies past the loop end while
    // the count of 3 asks for another pass.
    EXPECT_EQ(S().auxs[aux::ERET], kBase + 8);
}

} // namespace
} // namespace kestro::sys::cpu

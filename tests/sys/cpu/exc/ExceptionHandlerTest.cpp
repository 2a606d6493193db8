// Exception entry and return of every family's handler.
#include <gtest/gtest.h>

#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu {
namespace {

using test::Family;
using test::FamilyNamed;
using test::TestCore;

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// Base of the vector table in the expected addresses. It has to equal the vector base that the
// built core uses, because handler PCs and the table words written to memory are both computed
// from it.
constexpr uint32_t kBase = 0x1000;

class ExceptionHandlerTest : public ::testing::Test, public TestCore {
protected:
    // Gives each table row a fresh core in kernel mode with no exception active. Tests that build
    // twice fetch core_->state() again afterwards instead of reusing the earlier reference.
    void BuildFamily(const Family& f) {
        Build(f);
        AttachProgramMemory();
        State& s = core_->state();
        // Later checks rely on this value: it is the EFA that Wren11 and Heron10 report for a
        // nested fault, and the PC that must stay put when Finch ignores a trap.
        s.pc = 0x2000;
        s.AE = 0;
        s.U = 0;
    }
    // Fills the record before EnterException consumes it. Cause and Param are Zero, so the low 16
    // bits of the expected ECR are 0, and eret doubles as the fault address, which lets one
    // argument check both registers.
    void Raise(ExceptionVectorEnum vector, uint32_t eret) {
        core_->exception().Vector(vector)->Cause(ExceptionCauseEnum::Zero)->Param(ExceptionParamEnum::Zero);
        core_->exception().efa = eret;
        core_->exception().eret = eret;
        core_->EnterException();
    }
};

// A trap from user mode: the exception registers, kernel mode at the family's vector, and the
// return that restores the user context (and, with a vector table, the user stack pointer).
TEST_F(ExceptionHandlerTest, TrapEntersAtTheVectorAndReturnRestoresTheContext) {
    struct Row {
        const Family& family;
        uint32_t trap_vector;
        uint32_t handler; // the new PC
        bool swaps_stack;
    };
    // Plover and Wren10 jump into the table itself, 8 bytes per vector: 0x1000 + 8 * 0x25 =
    // 0x1128. Wren11 and Heron10 load the handler address from a 4-byte entry, here the word at
    // 0x1000 + 4 * 9 = 0x1024.
    const Row rows[] = {
        {FamilyNamed("Plover"), 0x25, kBase + 8 * 0x25, false},
        {FamilyNamed("Wren10"), 0x26, kBase + 8 * 0x26, false},
        {FamilyNamed("Wren11"), 0x09, 0x3000, true},
        {FamilyNamed("Heron10"), 0x09, 0x3000, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        // Written for every family, so a Plover or Wren10 core that wrongly loaded its handler
        // from the table would land on 0x3000 and fail the PC check.
        memory_.PutWord(kBase + 4 * r.trap_vector, 0x3000);
        State& s = core_->state();
        s.U = 1;
        s.irq_arch_U = 1;
        // The two stack values differ so that a swap is visible: with a swap R[28] becomes 0x8000
        // on entry and 0x1000 again after the return.
        s.R[28] = 0x1000;
        s.auxs[aux::AUX_USER_SP] = 0x8000;
        // Taken after the user mode bits are set and before the trap, because ERSTATUS must hold
        // the status of the interrupted context.
        const uint32_t status = core_->status32().GetValue();
        const size_t depth = core_->nesting_stack().size();

        // The odd address tells the two registers apart: ERET loses bit 0 and holds 0x2000, while
        // EFA keeps 0x2001.
        Raise(ExceptionVectorEnum::Trap, 0x2001);
        EXPECT_EQ(s.auxs[aux::ECR] & 0xFFFFFF, r.trap_vector << 16);
        EXPECT_EQ(s.auxs[aux::ERET], 0x2000u) << "bit 0 of the return address is dropped";
        EXPECT_EQ(s.auxs[aux::EFA], 0x2001u);
        EXPECT_EQ(s.auxs[aux::ERSTATUS], status);
        EXPECT_EQ(s.pc, r.handler);
        EXPECT_EQ(s.AE, 1);
        EXPECT_EQ(s.U, 0);
        EXPECT_EQ(s.R[28], r.swaps_stack ? 0x8000u : 0x1000u);
        ASSERT_EQ(core_->nesting_stack().size(), depth + 1);
        EXPECT_EQ(core_->nesting_stack().back(), 0);

        // Cleared first, so the last check of the loop passes only if ExitException itself sets
        // the flag again.
        ClearPendingAction(&s, kPendingInterrupt);
        EXPECT_EQ(core_->ExitException(), 8);
        EXPECT_EQ(s.next_pc, 0x2000u);
        EXPECT_EQ(s.AE, 0);
        EXPECT_EQ(s.U, 1);
        EXPECT_EQ(s.R[28], 0x1000u);
        EXPECT_EQ(s.auxs[aux::AUX_USER_SP], 0x8000u);
        EXPECT_EQ(core_->nesting_stack().size(), depth);
        EXPECT_NE(LoadPendingActions(&s) & kPendingInterrupt, 0u) << "the return looks for interrupts";
    }
}

// A fault while an exception is being handled is the family's machine check.
TEST_F(ExceptionHandlerTest, AFaultInsideAnExceptionIsAMachineCheck) {
    struct Row {
        const Family& family;
        uint32_t ecr;
        uint32_t handler;
        uint32_t efa;
    };
    // The machine check vector is 0x20 on Plover and Wren10, giving 0x1000 + 8 * 0x20 = 0x1100. On
    // Wren11 and Heron10 it is 3, whose entry at 0x100C holds 0x5000.
    const Row rows[] = {
        {FamilyNamed("Plover"), 0x200000, kBase + 0x100, 0x2400},
        {FamilyNamed("Wren10"), 0x200000, kBase + 0x100, 0x2400},
        {FamilyNamed("Wren11"), 0x30000, 0x5000, 0x2000},
        {FamilyNamed("Heron10"), 0x30000, 0x5000, 0x2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        memory_.PutWord(kBase + 4 * 3, 0x5000);
        State& s = core_->state();
        // AE marks an exception as already active, which is what turns the privilege violation
        // raised next into a machine check.
        s.AE = 1;
        Raise(ExceptionVectorEnum::PrivilegeViolation, 0x2400);
        EXPECT_EQ(s.auxs[aux::ECR], r.ecr);
        EXPECT_EQ(s.pc, r.handler);
        EXPECT_EQ(s.auxs[aux::EFA], r.efa) << "the second-generation handlers report the current PC";
    }
}

// Wren11 and Heron10 read their handler addresses from memory: an unreadable entry becomes a
// machine check, and an unreadable machine-check entry halts the core.
TEST_F(ExceptionHandlerTest, AnUnreadableVectorEntryBecomesAMachineCheckOrHalts) {
    for (const Family* f : {&FamilyNamed("Wren11"), &FamilyNamed("Heron10")}) {
        SCOPED_TRACE(f->name);
        BuildFamily(*f);
        State& s = core_->state();
        memory_.PutWord(kBase + 4 * 3, 0x5000);
        // Reads fail from the Trap entry at 0x1024 upwards, while the machine check entry at
        // 0x100C stays readable.
        memory_.FailFrom(kBase + 4 * 9);
        const size_t depth = core_->nesting_stack().size();
        Raise(ExceptionVectorEnum::Trap, 0x2000);
        EXPECT_EQ(s.auxs[aux::ECR], 0x30000u);
        EXPECT_EQ(s.auxs[aux::EFA], 0x2000u);
        EXPECT_EQ(s.pc, 0x5000u);
        EXPECT_EQ(core_->nesting_stack().size(), depth + 1) << "one context for one handler";

        BuildFamily(*f);
        // Now entry 3 fails as well, so the machine check has no handler to go to. H is cleared
        // before the trap to show that the entry sets it.
        memory_.FailFrom(kBase);
        core_->state().H = 0;
        Raise(ExceptionVectorEnum::Trap, 0x2000);
        EXPECT_EQ(core_->state().H, 1);
    }
}

// Wren11 and Heron10 mark an exception raised in an interrupt prologue in ECR bits 31 and 30.
TEST_F(ExceptionHandlerTest, PrologueExceptionsAreMarkedInEcr) {
    struct Row {
        const Family& family;
        char in_prologue, arch_u, u;
        uint32_t high_bits;
    };
    // U is the opposite of irq_arch_U in every row, so the checks show which of them is used. The
    // last two rows differ only in family: outside a prologue with U set, Heron10 still sets bit
    // 30 and Wren11 sets neither bit.
    const Row rows[] = {
        {FamilyNamed("Wren11"), 1, 1, 0, 0xC0000000u},
        {FamilyNamed("Heron10"), 1, 1, 0, 0xC0000000u},
        {FamilyNamed("Wren11"), 0, 0, 1, 0},
        {FamilyNamed("Heron10"), 0, 0, 1, 0x40000000u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        State& s = core_->state();
        s.irq_in_prologue = r.in_prologue;
        s.irq_arch_U = r.arch_u;
        s.U = r.u;
        Raise(ExceptionVectorEnum::Trap, 0x2000);
        EXPECT_EQ(s.auxs[aux::ECR] & 0xC0000000u, r.high_bits);
        // Bit 7 of the saved status follows irq_arch_U, not U: the first row has U = 0 and still
        // expects 1. Z takes the same value on entry.
        EXPECT_EQ((s.auxs[aux::ERSTATUS] >> 7) & 1, static_cast<uint32_t>(r.arch_u));
        EXPECT_EQ(s.Z, r.arch_u);
    }
}

// Finch takes memory and instruction errors as interrupts on lines 1 and 2 and ignores the
// vectors it has no line for.
TEST_F(ExceptionHandlerTest, FinchTakesErrorsAsInterrupts) {
    BuildFamily(FamilyNamed("Finch"));
    State& s = core_->state();
    Raise(ExceptionVectorEnum::MemoryError, 0x2000);
    EXPECT_EQ(s.pc, kBase + 8);
    EXPECT_EQ(s.auxs[aux::ICAUSE2], 1u) << "ICAUSE2";
    EXPECT_EQ(s.R[30], 0x2000u) << "ILINK2";
    EXPECT_EQ(core_->nesting_stack().back(), 2);

    BuildFamily(FamilyNamed("Finch"));
    const size_t depth = core_->nesting_stack().size();
    // The return address 0x2400 differs from the current PC, so a PC still at 0x2000 together with
    // an unchanged nesting depth shows that nothing was entered.
    Raise(ExceptionVectorEnum::Trap, 0x2400);
    EXPECT_EQ(core_->state().pc, 0x2000u);
    EXPECT_EQ(core_->nesting_stack().size(), depth);
}

} // namespace
} // namespace kestro::sys::cpu

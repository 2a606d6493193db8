// Exception entry and return of every family's handler.
#include <gtest/gtest.h>

#include "../CoreFixture.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

constexpr uint32_t kBase = 0x1000;
constexpr uint32_t kEret = 0x400, kErstatus = 0x402, kEcr = 0x403, kEfa = 0x404, kUserSp = 0x00D;

class ExceptionHandlerTest : public ::testing::Test, public CoreFixture {
protected:
    void BuildFamily(const Family& f) {
        Build(f);
        memory_ = std::make_unique<WordMemory>(&core_);
        core_->AttachFetchMemory(memory_.get(), memory_.get(), 1);
        State& s = core_->state();
        s.pc = 0x2000;
        s.AE = 0;
        s.U = 0;
    }
    void Raise(ExceptionVectorEnum vector, uint32_t eret) {
        core_->exception().Vector(vector)->Cause(ExceptionCauseEnum::Zero)->Param(ExceptionParamEnum::Zero);
        core_->exception().efa = eret;
        core_->exception().eret = eret;
        core_->EnterException();
    }
    std::unique_ptr<WordMemory> memory_;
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
    const Row rows[] = {
        {kFamilies[1], 0x25, kBase + 8 * 0x25, false},
        {kFamilies[2], 0x26, kBase + 8 * 0x26, false},
        {kFamilies[3], 0x09, 0x3000, true},
        {kFamilies[4], 0x09, 0x3000, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        memory_->words[kBase + 4 * r.trap_vector] = 0x3000;
        State& s = core_->state();
        s.U = 1;
        s.irq_arch_U = 1;
        s.R[28] = 0x1000;
        s.auxs[kUserSp] = 0x8000;
        const uint32_t status = core_->status32().GetValue();
        const size_t depth = core_->nesting_stack().size();

        Raise(ExceptionVectorEnum::Trap, 0x2001);
        EXPECT_EQ(s.auxs[kEcr] & 0xFFFFFF, r.trap_vector << 16);
        EXPECT_EQ(s.auxs[kEret], 0x2000u) << "bit 0 of the return address is dropped";
        EXPECT_EQ(s.auxs[kEfa], 0x2001u);
        EXPECT_EQ(s.auxs[kErstatus], status);
        EXPECT_EQ(s.pc, r.handler);
        EXPECT_EQ(s.AE, 1);
        EXPECT_EQ(s.U, 0);
        EXPECT_EQ(s.R[28], r.swaps_stack ? 0x8000u : 0x1000u);
        ASSERT_EQ(core_->nesting_stack().size(), depth + 1);
        EXPECT_EQ(core_->nesting_stack().back(), 0);

        ClearPendingAction(&s, kPendingInterrupt);
        EXPECT_EQ(core_->ExitException(), 8);
        EXPECT_EQ(s.next_pc, 0x2000u);
        EXPECT_EQ(s.AE, 0);
        EXPECT_EQ(s.U, 1);
        EXPECT_EQ(s.R[28], 0x1000u);
        EXPECT_EQ(s.auxs[kUserSp], 0x8000u);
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
    const Row rows[] = {
        {kFamilies[1], 0x200000, kBase + 0x100, 0x2400},
        {kFamilies[2], 0x200000, kBase + 0x100, 0x2400},
        {kFamilies[3], 0x30000, 0x5000, 0x2000},
        {kFamilies[4], 0x30000, 0x5000, 0x2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        memory_->words[kBase + 4 * 3] = 0x5000;
        State& s = core_->state();
        s.AE = 1;
        Raise(ExceptionVectorEnum::PrivilegeViolation, 0x2400);
        EXPECT_EQ(s.auxs[kEcr], r.ecr);
        EXPECT_EQ(s.pc, r.handler);
        EXPECT_EQ(s.auxs[kEfa], r.efa) << "the second-generation handlers report the current PC";
    }
}

// Wren11 and Heron10 read their handler addresses from memory: an unreadable entry becomes a
// machine check, and an unreadable machine-check entry halts the core.
TEST_F(ExceptionHandlerTest, AnUnreadableVectorEntryBecomesAMachineCheckOrHalts) {
    for (const Family* f : {&kFamilies[3], &kFamilies[4]}) {
        SCOPED_TRACE(f->name);
        BuildFamily(*f);
        State& s = core_->state();
        memory_->words[kBase + 4 * 3] = 0x5000;
        memory_->fail_from = kBase + 4 * 9;
        const size_t depth = core_->nesting_stack().size();
        Raise(ExceptionVectorEnum::Trap, 0x2000);
        EXPECT_EQ(s.auxs[kEcr], 0x30000u);
        EXPECT_EQ(s.auxs[kEfa], 0x2000u);
        EXPECT_EQ(s.pc, 0x5000u);
        EXPECT_EQ(core_->nesting_stack().size(), depth + 1) << "one context for one handler";

        BuildFamily(*f);
        memory_->fail_from = kBase;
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
    const Row rows[] = {
        {kFamilies[3], 1, 1, 0, 0xC0000000u},
        {kFamilies[4], 1, 1, 0, 0xC0000000u},
        {kFamilies[3], 0, 0, 1, 0},
        {kFamilies[4], 0, 0, 1, 0x40000000u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        State& s = core_->state();
        s.irq_in_prologue = r.in_prologue;
        s.irq_arch_U = r.arch_u;
        s.U = r.u;
        Raise(ExceptionVectorEnum::Trap, 0x2000);
        EXPECT_EQ(s.auxs[kEcr] & 0xC0000000u, r.high_bits);
        EXPECT_EQ((s.auxs[kErstatus] >> 7) & 1, static_cast<uint32_t>(r.arch_u));
        EXPECT_EQ(s.Z, r.arch_u);
    }
}

// Finch takes memory and instruction errors as interrupts on lines 1 and 2 and ignores the
// vectors it has no line for.
TEST_F(ExceptionHandlerTest, FinchTakesErrorsAsInterrupts) {
    BuildFamily(kFamilies[0]);
    State& s = core_->state();
    Raise(ExceptionVectorEnum::MemoryError, 0x2000);
    EXPECT_EQ(s.pc, kBase + 8);
    EXPECT_EQ(s.auxs[0x40B], 1u) << "ICAUSE2";
    EXPECT_EQ(s.R[30], 0x2000u) << "ILINK2";
    EXPECT_EQ(core_->nesting_stack().back(), 2);

    BuildFamily(kFamilies[0]);
    const size_t depth = core_->nesting_stack().size();
    Raise(ExceptionVectorEnum::Trap, 0x2400);
    EXPECT_EQ(core_->state().pc, 0x2000u);
    EXPECT_EQ(core_->nesting_stack().size(), depth);
}

} // namespace
} // namespace kestro::sys::cpu::testing

/*
 * Checks the instructions that read or change a core's control state: auxiliary register access,
 * flags and register banks, traps and returns, breaks and interrupt enables, along with the branch
 * records and trace lines they leave. A test calls Start(), places a few words from kBase on, sets
 * registers and then runs a known number of instructions. Tests that loop over cases call Start()
 * again for each, so a halt or an exception in one can't affect the next. Several programs put an
 * increment of r7 after the tested instruction; r7 then tells whether execution got that far.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::FamilyNamed;
using test::TestCore;

const test::Family& kFinch = FamilyNamed("Finch");
const test::Family& kWren11 = FamilyNamed("Wren11");
const test::Family& kHeron = FamilyNamed("Heron10");
constexpr uint32_t kBase = TestCore::kCode;
// ECR bit 30 marks an exception raised in user mode.
constexpr uint32_t kEcrUser = 0x40000000;

class SystemInstructionTest : public ::testing::Test, public TestCore {
protected:
    SystemInstructionTest() : TestCore(kProgramMemory) {}
    // This is the code without the user mark; tests that fault in user mode add kEcrUser to it.
    uint32_t PrivilegeEcr() {
        return Ecr(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::PrivilegeViolation);
    }
    // The program's own marker: add r7, r7, 1.
    static uint32_t Inc7() { return enc::Rru6(enc::op::kAdd, 7, 7, 1); }
};

// LP_START is open to both modes, ERET to the kernel only. The instruction names its auxiliary
// register through r2, so one encoding serves every case.
TEST_F(SystemInstructionTest, LrAndSrHonourTheOperatingMode) {
    struct Case {
        const char* name;
        bool user;
        bool store;
        uint32_t reg; // the core register read or written
        uint32_t aux; // the auxiliary register number
        bool faults;  // PrivilegeViolation expected
    };
    const Case cases[] = {
        {"kernel lr of LP_START", false, false, 1, aux::LP_START, false},
        {"kernel sr of LP_START", false, true, 1, aux::LP_START, false},
        {"kernel lr of ERET", false, false, 1, aux::ERET, false},
        {"user lr of LP_START", true, false, 1, aux::LP_START, false},
        {"user lr of ERET", true, false, 1, aux::ERET, true},
        {"user sr of ERET", true, true, 1, aux::ERET, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(kHeron);
        // lr r1, [r2] / sr r1, [r2]
        Program({enc::Rrr(c.store ? enc::op::kSr : enc::op::kLr, 0, c.reg, 2)});
        S().R[2] = c.aux;
        // The side to be read and the side to be written start with different values, so a
        // transfer that doesn't happen is noticed.
        S().R[c.reg] = c.store ? 0x2468 : 0xDEADBEEF;
        S().auxs[c.aux] = c.store ? 0 : 0x1234;
        S().U = c.user ? 1 : 0;
        Step();
        if (c.faults) {
            EXPECT_EQ(S().auxs[aux::ECR], PrivilegeEcr() | kEcrUser);
            // ERET is both the refused register and one that exception entry fills, so its seeded
            // value is replaced by the instruction's address.
            EXPECT_EQ(S().auxs[aux::ERET], kBase) << "ERET is the refused instruction";
            if (!c.store) {
                EXPECT_EQ(S().R[c.reg], 0xDEADBEEFu) << "a refused read leaves the destination";
            }
            continue;
        }
        EXPECT_EQ(S().pc, kBase + 4);
        if (c.store) {
            EXPECT_EQ(S().auxs[c.aux], 0x2468u);
        } else {
            EXPECT_EQ(S().R[c.reg], 0x1234u);
        }
    }
}

// With r29 as the destination a user lr is refused even for LP_START, which user mode may
// otherwise read. Whether the auxiliary register exists is settled first: 0x7FF gives an illegal
// instruction, not a privilege violation.
TEST_F(SystemInstructionTest, UserLrNamingALinkRegisterIsRefused) {
    struct Case {
        const char* name;
        uint32_t aux;
        bool privilege; // else an illegal instruction
    };
    const Case cases[] = {
        {"existing register", aux::LP_START, true},
        {"no such register", 0x7FF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(kHeron);
        // lr ilink, [r2]
        Program({enc::Rrr(enc::op::kLr, 0, 29, 2)});
        S().R[2] = c.aux;
        S().R[29] = 0x5555;
        S().U = 1;
        Step();
        const uint32_t expected = c.privilege ? PrivilegeEcr() : Ecr(ExceptionCauseEnum::IllegalInstruction);
        EXPECT_EQ(S().auxs[aux::ECR], expected | kEcrUser);
        EXPECT_EQ(S().auxs[aux::ERET], kBase);
        EXPECT_EQ(S().auxs[aux::EFA], kBase);
        EXPECT_EQ(S().R[29], 0x5555u);
    }
}

TEST_F(SystemInstructionTest, FlagWithBitZeroHaltsTheCore) {
    Start(kHeron);
    // flag 1
    Program({enc::Rru6(enc::op::kFlag, 0, 0, 1), Inc7()});
    // Execute() is called directly because its return value is part of what is checked.
    EXPECT_FALSE(core_->current_engine()->Execute()) << "the core reports itself halted";
    EXPECT_EQ(S().H, 1);
    EXPECT_FALSE(core_->IsRunning());
    EXPECT_EQ(S().pc, kBase + 4) << "the flag itself commits";
    EXPECT_EQ(S().R[7], 0u);
}

TEST_F(SystemInstructionTest, FlagWritesTheConditionFlags) {
    Start(kHeron);
    // flag r1 with Z and C set (bits 11 and 9)
    Program({enc::Rrr(enc::op::kFlag, 0, 0, 1)});
    // Flags whose bits are clear here, N and V, must come out as 0. Bit 0 is clear as well, so the
    // core keeps running.
    S().R[1] = 0x800 | 0x200;
    Step();
    EXPECT_EQ(S().H, 0);
    EXPECT_EQ(S().Z, 1);
    EXPECT_EQ(S().N, 0);
    EXPECT_EQ(S().C, 1);
    EXPECT_EQ(S().V, 0);
}

// kflag's bank field selects the register bank both ways, and STATUS32 and exception entry
// see the bank the core is on.
TEST_F(SystemInstructionTest, KflagSwitchesRegisterBanksBothWays) {
    // r0 is followed through both banks: bank 1 adds 7 to its own zero, and bank 0 later adds 1 to
    // its 0x100, giving 0x101. A single shared r0 would end at 0x108.
    Start(kHeron, [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.rgf_num_banks = 1; // two banks
        isa.rgf_banked_regs = 16;
    });
    // kflag r4 (bank 1); add r0, r0, 7; kflag r5 (bank 0); add r0, r0, 1
    Program({enc::Rrr(enc::op::kFlag, 0, 0, 4, true), enc::Rru6(enc::op::kAdd, 0, 0, 7),
             enc::Rrr(enc::op::kFlag, 0, 0, 5, true), enc::Rru6(enc::op::kAdd, 0, 0, 1)});
    S().R[0] = 0x100;
    // The bank field starts at bit 16, so this selects bank 1, and the zero in r5 selects bank 0.
    S().R[4] = 1u << 16;
    S().R[5] = 0;
    Step(2);
    EXPECT_EQ(S().RB, 1);
    EXPECT_EQ(S().R[0], 7u) << "bank 1 starts cleared";
    uint32_t status = 0;
    ASSERT_TRUE(core_->AuxRegRead(aux::STATUS32, &status, 0));
    EXPECT_EQ(status >> 16 & 1, 1u) << "STATUS32 shows bank 1";
    Step(2);
    EXPECT_EQ(S().RB, 0);
    EXPECT_EQ(core_->register_banks().current_bank(), 0u);
    EXPECT_EQ(S().R[0], 0x101u) << "bank 0's r0 is back";
    // Bank 1 is no longer current, but its r0 must have kept the 7.
    EXPECT_EQ(core_->register_banks().read_reg(1, 0), 7u);
}

// A bank number the field can hold but the core lacks is the program's fault, not the host's.
TEST_F(SystemInstructionTest, KflagToAMissingBankRaisesAnInstructionError) {
    // Banks 0 to 2 exist, while two bits can also hold 3, the number the program asks for.
    Start(kHeron, [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.rgf_num_banks = 2; // three banks, a two-bit field
        isa.rgf_banked_regs = 16;
    });
    // kflag r4 with bank 3 and the C flag
    Program({enc::Rrr(enc::op::kFlag, 0, 0, 4, true), Inc7()});
    S().R[0] = 0x55;
    // The C bit is set together with the bad bank number, so a kflag that applied its flags before
    // checking the bank would be caught.
    S().R[4] = 3u << 16 | 1u << 9;
    Step();
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionCauseEnum::IllegalInstruction));
    EXPECT_EQ(S().auxs[aux::ERET], kBase);
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().C, 0) << "the faulting kflag changes no flag";
    EXPECT_EQ(core_->register_banks().current_bank(), 0u);
    EXPECT_EQ(S().R[0], 0x55u);
    EXPECT_EQ(S().R[7], 0u);
}

// A program that enables the Jotter records its taken branches, newest first; a branch not
// taken and the instructions before the enable record nothing.
TEST_F(SystemInstructionTest, AnEnabledJotterRecordsTheProgramsTakenBranches) {
    Start(kHeron,
          [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.jotter_stack_entries = 16; });
    // b +8 (before the enable); sr r1, [JOTTER_CONTROL]; beq +8 (not taken, Z clear); b +8; -;
    // b +8
    Program(
        {enc::B(8), 0, enc::Rrr(enc::op::kSr, 0, 1, 2), enc::Bcc(8, 1), enc::B(8), 0, enc::B(8), 0, Inc7()});
    S().R[1] = 1;
    S().R[2] = aux::JOTTER_CONTROL;
    S().Z = 0;
    // Six steps: the branch from 0 to 8, the sr at 8, the beq at 12, the branches from 16 to 24
    // and from 24 to 32, and the add at 32. The zero words are jumped over and never run.
    Step(6);
    EXPECT_EQ(S().R[7], 1u);
    // Entry LP (bits 31..10) and field (bits 9..8: source, destination) through JOTTER_CONTROL.
    const auto entry = [&](uint32_t lp, uint32_t field) {
        // Bit 0 is the enable bit the program itself set, and it is kept while selecting an entry.
        // For example, entry(1, 1) writes 1 << 10 | 1 << 8 | 1 = 0x501.
        EXPECT_TRUE(core_->AuxRegWrite(aux::JOTTER_CONTROL, lp << 10 | field << 8 | 1, 0));
        uint32_t value = 0;
        EXPECT_TRUE(core_->AuxRegRead(aux::JOTTER_DATA, &value, 0));
        return value;
    };
    EXPECT_EQ(entry(0, 0), kBase + 24);
    EXPECT_EQ(entry(0, 1), kBase + 32);
    EXPECT_EQ(entry(1, 0), kBase + 16);
    EXPECT_EQ(entry(1, 1), kBase + 24);
    // Had the branch before the enable or the untaken beq been recorded, a third entry would hold
    // its address.
    EXPECT_EQ(entry(2, 0), 0u) << "nothing else was recorded";
}

// With the Jotter enabled by the program, a trap records its entry into the handler (from the
// trap's own address, as an exception) and the handler's rtie records its return (as a branch),
// in both interpreters.
TEST_F(SystemInstructionTest, AnEnabledJotterRecordsTheTrapAndItsReturn) {
    using Engine = exu::ExecutionEngineInterface;
    for (const Engine::EngineKind engine : {Engine::kFastInterpreter, Engine::kDebugInterpreter}) {
        SCOPED_TRACE(engine);
        Start(kHeron,
              [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.jotter_stack_entries = 8; });
        UseEngine(engine);
        // sr r1, [JOTTER_CONTROL]; trap_s 0; add r7, r7, 1
        Program({enc::Rrr(enc::op::kSr, 0, 1, 2)});
        // Trap16 returns the parcel in bits 31..16, so it is shifted down for Put16. It takes two
        // bytes, which puts the next instruction at kBase + 6.
        memory_.Put16(kBase + 4, static_cast<uint16_t>(enc::Trap16(enc::s16::kTrap, 0) >> 16));
        Program({Inc7()}, kBase + 6);
        S().R[1] = 1;
        S().R[2] = aux::JOTTER_CONTROL;
        // The first step enables the recording and the second takes the trap.
        Step(2);
        ASSERT_EQ(S().AE, 1);
        // The handler's address is read from the PC, so the test needn't know where the vectors
        // lie. The rtie is placed there only now, before the next steps run it.
        const uint32_t handler = S().pc;
        Program({enc::Zop(enc::zop::kRtie, 1, 0)}, handler);
        Step(2);
        EXPECT_EQ(S().R[7], 1u) << "the instruction after the trap runs";
        const auto field = [&](uint32_t lp, uint32_t index) {
            EXPECT_TRUE(core_->AuxRegWrite(aux::JOTTER_CONTROL, lp << 10 | index << 8 | 1, 0));
            uint32_t value = 0;
            EXPECT_TRUE(core_->AuxRegRead(aux::JOTTER_DATA, &value, 0));
            return value;
        };
        // Newest first: the return, then the entry.
        EXPECT_EQ(field(0, 0), handler);
        EXPECT_EQ(field(0, 1), kBase + 6);
        // Field 2 holds the kind of entry: the exception bit must be clear for the return and set
        // for the trap below.
        EXPECT_EQ(field(0, 2) & Jotter::kException, 0u);
        EXPECT_EQ(field(1, 0), kBase + 4);
        EXPECT_EQ(field(1, 1), handler);
        EXPECT_NE(field(1, 2) & Jotter::kException, 0u);
        EXPECT_EQ(field(2, 0), 0u) << "nothing else was recorded";
    }
}

TEST_F(SystemInstructionTest, TrapRaisesTheTrapExceptionWithEretAfterIt) {
    Start(kHeron);
    // trap_s 5 (16 bits), then the instruction the handler returns to.
    memory_.Put16(kBase, static_cast<uint16_t>(enc::Trap16(enc::s16::kTrap, 5) >> 16));
    Program({Inc7()}, kBase + 2);
    Step();
    EXPECT_EQ(S().AE, 1);
    // The trap's operand appears in the low bits of ECR, here 5.
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionVectorEnum::Trap, ExceptionCauseEnum::Trap) | 5u);
    EXPECT_EQ(S().auxs[aux::ERET], kBase + 2) << "trap returns to the next instruction";
    EXPECT_EQ(S().auxs[aux::EFA], kBase);
    EXPECT_NE(S().pc, kBase + 2) << "the core continues at the handler";
    EXPECT_EQ(S().R[7], 0u);
}

TEST_F(SystemInstructionTest, TrapInsideAHandlerReturnsToItself) {
    Start(kHeron);
    memory_.Put16(kBase, static_cast<uint16_t>(enc::Trap16(enc::s16::kTrap, 1) >> 16));
    // Makes the trap occur as if a handler were already running. ERET is then the trap's own
    // address, not kBase + 2 as for an ordinary trap.
    S().AE = 1;
    Step();
    // The handler escalates an exception inside an exception; ERET still names the trap.
    EXPECT_EQ(S().auxs[aux::ERET], kBase);
    EXPECT_NE(S().pc, kBase + 2);
}

// Both families must report the same vector and cause. Unlike trap_s, swi leaves its own address
// in ERET, so a plain return would run it again.
TEST_F(SystemInstructionTest, SwiRaisesTheFamilysException) {
    struct Case {
        const char* name;
        const test::Family& family;
    };
    const Case cases[] = {{"Heron", kHeron}, {"Wren11", kWren11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.family);
        // swi
        Program({enc::Zop(enc::zop::kSwi, 1, 0), Inc7()});
        Step();
        EXPECT_EQ(S().auxs[aux::ECR],
                  Ecr(ExceptionVectorEnum::SoftwareInterrupt, ExceptionCauseEnum::SoftwareInterrupt));
        EXPECT_EQ(S().auxs[aux::ERET], kBase) << "swi returns to itself";
        EXPECT_EQ(S().auxs[aux::EFA], kBase);
        EXPECT_EQ(S().R[7], 0u);
    }
}

TEST_F(SystemInstructionTest, RtieReturnsFromTheTrap) {
    Start(kHeron);
    memory_.Put16(kBase, static_cast<uint16_t>(enc::Trap16(enc::s16::kTrap, 0) >> 16));
    Program({Inc7()}, kBase + 2);
    Step();
    // Without an exception the PC wouldn't be at a handler, and placing the rtie there would test
    // nothing.
    ASSERT_EQ(S().AE, 1);
    // The handler: rtie.
    Program({enc::Zop(enc::zop::kRtie, 1, 0)}, S().pc);
    Step();
    EXPECT_EQ(S().AE, 0);
    EXPECT_EQ(S().pc, kBase + 2);
    Step();
    EXPECT_EQ(S().R[7], 1u) << "the instruction after the trap runs";
}

TEST_F(SystemInstructionTest, BreakHaltsTheCore) {
    struct Case {
        const char* name;
        const test::Family& family;
        uint32_t pc_after; // Finch commits the break, the others stay on it
    };
    const Case cases[] = {{"Heron", kHeron, kBase}, {"Finch", kFinch, kBase + 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.family);
        // brk
        Program({enc::Zop(enc::zop::kBrk, 1, 0), Inc7()});
        EXPECT_FALSE(core_->current_engine()->Execute());
        EXPECT_EQ(S().H, 1);
        // Heron must still point at the brk, at kBase, while Finch has moved past it to kBase + 4.
        EXPECT_EQ(S().pc, c.pc_after);
        // A permitted brk is a halt, not an exception.
        EXPECT_EQ(S().AE, 0);
    }
}

TEST_F(SystemInstructionTest, UserBreakWithoutPermissionIsAPrivilegeViolation) {
    Start(kHeron);
    Program({enc::Zop(enc::zop::kBrk, 1, 0)});
    S().U = 1;
    Step();
    // In user mode the same brk must fault and leave the core running.
    EXPECT_EQ(S().H, 0);
    EXPECT_EQ(S().auxs[aux::ECR], PrivilegeEcr() | kEcrUser);
    EXPECT_EQ(S().auxs[aux::ERET], kBase);
}

TEST_F(SystemInstructionTest, SetiAndClriRoundTrip) {
    struct Case {
        uint32_t v;
        uint8_t e_before;
        uint8_t e, ie;
    };
    // With bit 5 set, bit 4 gives IE directly: 0x22 yields E 2 and IE 0. With bit 5 clear IE
    // becomes 1, and E is replaced only if bit 4 is set: 0x13 yields 3, while 0 keeps the earlier
    // 4.
    const Case cases[] = {
        {0x10 | 3, 0, 3, 1},
        {0x20 | 0x10 | 5, 0, 5, 1},
        {0x20 | 2, 0, 2, 0},
        {0, 4, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        // The interrupt-enable instructions come with the interrupt unit.
        Start(kWren11,
              [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.has_interrupts = true; });
        // seti r1 ; clri r2 ; seti r2
        Program({enc::Zop(enc::zop::kSeti, 0, 1), enc::Zop(enc::zop::kClri, 0, 2),
                 enc::Zop(enc::zop::kSeti, 0, 2)});
        S().R[1] = c.v;
        S().E = c.e_before;
        S().IE = 0;
        // Cleared first, so that a set bit 0 after the step can only come from the seti.
        S().pending_actions = 0;
        Step();
        EXPECT_EQ(S().E, c.e);
        EXPECT_EQ(S().IE, c.ie);
        EXPECT_EQ((S().pending_actions & 1) != 0, c.ie != 0) << "an enabled seti posts an interrupt check";
        // Takes back the check just posted, so that the clri runs with nothing pending.
        S().pending_actions = 0;
        Step();
        // For E 3 and IE 1 this is 0x20 | 0x10 | 3 = 0x33. Bit 5 is set in each result, which lets
        // the final seti restore a cleared IE too.
        EXPECT_EQ(S().R[2], 0x20u | uint32_t{c.ie} << 4 | c.e) << "clri returns seti's operand form";
        EXPECT_EQ(S().IE, 0);
        Step();
        EXPECT_EQ(S().E, c.e) << "the clri result restores the state";
        EXPECT_EQ(S().IE, c.ie);
    }
}

TEST_F(SystemInstructionTest, DebugEngineWritesOneTraceLinePerInstruction) {
    Start(kHeron, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        sim.trace_flags = arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceSymbols;
    });
    ASSERT_TRUE(core_->trace_flag());
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    core_->tracer()->SetOutHandle(out);
    std::fseek(out, 0, SEEK_END);
    // Marks where the program's own output begins, so that anything already in the file isn't
    // counted as a trace line.
    const long start = std::ftell(out);
    // mov r1, 0x10 ; lr r2, [r1] ; sr r1, [r3]
    Program({enc::Rru6(enc::op::kMov, 0, 1, 0x10), enc::Rrr(enc::op::kLr, 0, 2, 3),
             enc::Rrr(enc::op::kSr, 0, 1, 3)});
    // r3 names the auxiliary register for both the lr and the sr. The lr reads 0x2000 from it, and
    // the sr then replaces that with r1's 0x10.
    S().R[3] = aux::LP_START;
    S().auxs[aux::LP_START] = 0x2000;
    core_->RunInInterpreter(3);
    EXPECT_EQ(S().pc, kBase + 12);
    // Besides going back to the mark, this seek is required by C between writing to a stream and
    // reading from it.
    std::fseek(out, start, SEEK_SET);
    std::vector<std::string> lines;
    char buffer[4096];
    // Each call yields one line only while lines fit the buffer; a longer one would be split and
    // upset the count.
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        lines.emplace_back(buffer);
    }
    std::fclose(out);
    // Fatal on purpose: the loop and the checks below index exactly three entries.
    ASSERT_EQ(lines.size(), 3u);
    const char* pcs[] = {"[0x00004000]", "[0x00004004]", "[0x00004008]"};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // A search limited to position 0 matches only at the start of the line, so 0 means that
        // the prefix is there.
        EXPECT_EQ(lines[i].rfind(pcs[i], 0), 0u) << "the line starts with the PC";
        EXPECT_NE(lines[i].find(" *\n"), std::string::npos) << "committed";
    }
    EXPECT_NE(lines[0].find("r1 <= 0x00000010"), std::string::npos) << lines[0];
    // In the trace, => marks a value read from an auxiliary register and <= a value written.
    EXPECT_NE(lines[1].find("aux[0x02] => 0x2000"), std::string::npos);
    EXPECT_NE(lines[1].find("r2 <= 0x00002000"), std::string::npos);
    EXPECT_NE(lines[2].find("aux[0x02] <= 0x10"), std::string::npos) << lines[2];
}

} // namespace
} // namespace kestro::sys::cpu

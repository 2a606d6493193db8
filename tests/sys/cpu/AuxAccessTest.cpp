/*
 * Checks who may read and write a core's auxiliary registers and what a refused access leaves
 * behind. Most cases run once per core family on a Processor that Build makes afresh, with its
 * exception handler replaced by a recorder. A test sets kernel or user mode, makes an access as a
 * program, a debugger or the core itself, then compares the return value, the core state and the
 * recorded exception words. The recorder only accumulates, so a test that continues after a
 * refusal clears it, rebuilds the core or expects several entries. The XY window cases at the end
 * use the TestCore helper instead and read the exception registers directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "support/Families.h"
#include "support/TestCore.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/jit/TranslationRuntimeApi.h"

namespace kestro::sys::cpu {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::Family;

// The last argument of AuxRegRead and AuxRegWrite tells who asks. A program's access is held to
// the mode and attribute checks and can raise; a debugger's write goes through even in user mode
// on a register without the user-write attribute.
constexpr uint8_t kProgram = kAuxAccessProgram;
constexpr uint8_t kDebugger = 0;

// Records the ECR of every exception the core enters.
class RecordingHandler : public exc::ExceptionHandlerInterface {
public:
    // Keeps a pointer into the core's own exception record, so a handler belongs to one core and
    // has to be made again with the next.
    explicit RecordingHandler(exc::Exception* record) : record_(record) {}
    void EnterException() override {
        // The vector goes from bit 16 up, the cause from bit 8, the parameter below: vector 0x02,
        // cause 0x01 and parameter 0x00 make 0x020100. GetEcrEncoding has to use the same layout,
        // since the tests compare the two.
        ecrs.push_back(record_->vector_number << 16 | record_->cause_number << 8 | record_->param_number);
    }
    // In order of entry, one element per exception, until a test clears it or Build installs a new
    // recorder.
    std::vector<uint32_t> ecrs;

private:
    exc::Exception* record_;
};

class AuxAccessTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override { Build(); }

    // Can be called again within a test to drop everything an earlier case left in the core. The
    // argument counts the banks beyond the first, so 1 gives two banks.
    void Build(uint8_t extra_banks = 0) {
        isa_ = std::make_unique<arch::conf::IsaOptions>();
        isa_->family = GetParam().family;
        isa_->version = GetParam().version;
        isa_->rgf_num_banks = extra_banks;
        // Comes after the family, version and bank count are set, so that it works on the final
        // choice, and before the core is built from the result.
        isa_->SanitizeOptions();
        // Assigning alone would construct the new core while the old one still exists; the reset
        // ends the old one first.
        core_.reset();
        core_ = std::make_unique<Processor>(sim_, *isa_, cpu_, Processor::Units{});
        // The recorder needs the new core's exception record, so it can only be made now. The
        // fixture owns it and the core gets just the pointer.
        handler_ = std::make_unique<RecordingHandler>(&core_->exception());
        core_->units().exception_handler = handler_.get();
        core_->state().H = 0;
    }

    bool IsFinch() const { return GetParam().family == arch::conf::IsaOptions::kFamilyFinch; }
    void UserMode() { core_->state().U = 1; }
    // The parameter is fixed at Zero, so this fits only exceptions that are expected to carry
    // none.
    uint32_t Ecr(ExceptionVectorEnum vector, ExceptionCauseEnum cause) const {
        return core_->exception().GetEcrEncoding(vector, cause, exc::ExceptionParamEnum::Zero);
    }
    uint32_t IllegalInstruction() const {
        return Ecr(ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction);
    }
    uint32_t PrivilegeViolation() const {
        return Ecr(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::PrivilegeViolation);
    }
    // A number the core does not have and that lies outside the build-configuration ranges.
    uint32_t AbsentRegister() const {
        // Takes the first number from 0x300 to 0x935 whose attributes are zero. A result of 0
        // means that none was found, and the caller has to assert against it.
        for (uint32_t n = 0x300; n < 0x936; ++n) {
            if (core_->aux_registers().attributes(n) == 0) {
                return n;
            }
        }
        return 0;
    }

    arch::conf::SimOptions sim_;
    arch::conf::CpuOptions cpu_;
    std::unique_ptr<arch::conf::IsaOptions> isa_;
    std::unique_ptr<RecordingHandler> handler_;
    // Declared last and so destroyed first, while the handler it points to and the options it was
    // built from still exist.
    std::unique_ptr<Processor> core_;
};

TEST_P(AuxAccessTest, KernelAndUserPermissions) {
    // INT_VECTOR_BASE is a kernel register, IDENTITY readable in both modes and never writable.
    struct Case {
        const char* what;
        bool user;
        bool write;
        uint32_t aux;
        bool ok;
        bool privilege; // else illegal instruction when not ok
    };
    // Only the last row depends on the family: Finch reports the write to IDENTITY as done and
    // raises nothing, while the others raise the illegal-instruction exception and not a privilege
    // violation, although the core is in kernel mode.
    const Case cases[] = {
        {"kernel LR vector base", false, false, aux::INT_VECTOR_BASE, true, false},
        {"kernel SR vector base", false, true, aux::INT_VECTOR_BASE, true, false},
        {"user LR vector base", true, false, aux::INT_VECTOR_BASE, false, true},
        {"user SR vector base", true, true, aux::INT_VECTOR_BASE, false, true},
        {"user LR identity", true, false, aux::IDENTITY, true, false},
        {"kernel SR identity", false, true, aux::IDENTITY, IsFinch(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh core per row keeps user mode and recorded exceptions from reaching the next row.
        Build();
        if (c.user) {
            UserMode();
        }
        // A value that no expected result has, so that a cleared output can be told from an
        // untouched one.
        uint32_t out = 0xDEAD;
        const bool ok =
            c.write ? core_->AuxRegWrite(c.aux, 0x400, kProgram) : core_->AuxRegRead(c.aux, &out, kProgram);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_TRUE(handler_->ecrs.empty());
        } else {
            // Has to be an ASSERT: the next check reads element 0, which is not there when nothing
            // was recorded.
            ASSERT_EQ(handler_->ecrs.size(), 1u);
            EXPECT_EQ(handler_->ecrs[0], c.privilege ? PrivilegeViolation() : IllegalInstruction());
            if (!c.write) {
                EXPECT_EQ(out, 0u) << "a failed read clears the output";
            }
        }
    }
}

TEST_P(AuxAccessTest, WritesAreMaskedAndReadBack) {
    ASSERT_TRUE(core_->AuxRegWrite(aux::INT_VECTOR_BASE, 0x12345678, kProgram));
    uint32_t out = 0;
    ASSERT_TRUE(core_->AuxRegRead(aux::INT_VECTOR_BASE, &out, kProgram));
    // The low ten bits are dropped, so 0x678 at the end becomes 0x400. The look into auxs shows
    // that the mask is applied when the value is stored and not just when it is read.
    EXPECT_EQ(out, 0x12345400u);
    EXPECT_EQ(core_->state().auxs[aux::INT_VECTOR_BASE], 0x12345400u);
}

TEST_P(AuxAccessTest, AbsentRegisters) {
    const uint32_t absent = AbsentRegister();
    ASSERT_NE(absent, 0u);
    uint32_t out = 0xDEAD;
    // The debugger reads 0 and cannot write.
    EXPECT_TRUE(core_->AuxRegRead(absent, &out, kDebugger));
    EXPECT_EQ(out, 0u);
    EXPECT_FALSE(core_->AuxRegWrite(absent, 1, kDebugger));
    EXPECT_TRUE(handler_->ecrs.empty());

    // A program: Finch answers IDENTITY and ignores writes, the others raise.
    const uint32_t identity = core_->state().auxs[aux::IDENTITY];
    // One number lies inside the register space but has no register, the other beyond the space; a
    // program gets the same answer for both.
    for (const uint32_t aux : {absent, 3000u}) {
        SCOPED_TRACE(aux);
        // Both rounds use the same core, so the entries of the previous number have to go first.
        handler_->ecrs.clear();
        out = 0xDEAD;
        EXPECT_EQ(core_->AuxRegRead(aux, &out, kProgram), IsFinch());
        EXPECT_EQ(out, IsFinch() ? identity : 0u);
        EXPECT_EQ(core_->AuxRegWrite(aux, 1, kProgram), IsFinch());
        if (IsFinch()) {
            EXPECT_TRUE(handler_->ecrs.empty());
        } else {
            // One entry for the read and one for the write.
            EXPECT_EQ(handler_->ecrs, (std::vector<uint32_t>{IllegalInstruction(), IllegalInstruction()}));
        }
    }
    // Core-internal accesses beyond the register space simply fail.
    EXPECT_FALSE(core_->AuxRegRead(3000, &out, kAuxAccessInternal));
    EXPECT_FALSE(core_->AuxRegWrite(3000, 1, kAuxAccessInternal));
}

TEST_P(AuxAccessTest, MissingBuildRegisterReadsZeroInKernelMode) {
    const uint32_t build = 0x7A;
    // Guards the premise: were the register present in some family, the zero read below would
    // prove nothing.
    ASSERT_EQ(core_->aux_registers().attributes(build), 0);
    uint32_t out = 0xDEAD;
    EXPECT_TRUE(core_->AuxRegRead(build, &out, kProgram));
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(handler_->ecrs.empty());

    // In user mode the same number gives a privilege violation instead of reading zero, except on
    // Finch, where the read still succeeds.
    UserMode();
    EXPECT_EQ(core_->AuxRegRead(build, &out, kProgram), IsFinch());
    if (!IsFinch()) {
        EXPECT_EQ(handler_->ecrs, std::vector<uint32_t>{PrivilegeViolation()});
    }
}

TEST_P(AuxAccessTest, ProgramWritesOfPcRaiseEvenInKernelMode) {
    core_->state().pc = 0x1000;
    core_->AuxRegWrite(aux::PC, 0x2000, kProgram);
    EXPECT_EQ(handler_->ecrs, std::vector<uint32_t>{IllegalInstruction()});
    EXPECT_EQ(core_->state().pc, 0x1000u);

    // The debugger moves the PC and PCL.
    EXPECT_TRUE(core_->AuxRegWrite(aux::PC, 0x2006, kDebugger));
    EXPECT_EQ(core_->state().pc, 0x2006u);
    // Core register 63 holds the PC rounded down to a word boundary, so 0x2006 gives 0x2004. An
    // aligned address would not show the difference.
    EXPECT_EQ(core_->state().R[63], 0x2004u);
}

TEST_P(AuxAccessTest, Status32FromProgramChangesNothingFromDebuggerUpdatesFlags) {
    const uint32_t zero_flag = 1u << 11;
    core_->AuxRegWrite(aux::STATUS32, zero_flag, kProgram);
    EXPECT_EQ(core_->state().Z, 0);
    // Whether the program's write raised is left open here; clearing limits the last check to the
    // debugger's accesses.
    handler_->ecrs.clear();
    EXPECT_TRUE(core_->AuxRegWrite(aux::STATUS32, zero_flag, kDebugger));
    EXPECT_EQ(core_->state().Z, 1);
    uint32_t out = 0;
    ASSERT_TRUE(core_->AuxRegRead(aux::STATUS32, &out, kDebugger));
    EXPECT_EQ(out & zero_flag, zero_flag);
    EXPECT_TRUE(handler_->ecrs.empty());
}

TEST_P(AuxAccessTest, LoopRegistersFollowThePcMask) {
    // Zero attributes mean that the core was configured without the register.
    if (core_->aux_registers().attributes(aux::LP_START) == 0) {
        GTEST_SKIP() << "no zero-overhead loops on this configuration";
    }
    // Odd addresses make the mask visible: 0x1235 is kept as 0x1234 and 0x1301 as 0x1300. Bit 1 is
    // clear in both, so the expected values are the same whether the mask drops one low bit or
    // two.
    EXPECT_TRUE(core_->AuxRegWrite(aux::LP_START, 0x1235, kProgram));
    EXPECT_TRUE(core_->AuxRegWrite(aux::LP_END, 0x1301, kProgram));
    EXPECT_EQ(core_->state().lp_start, 0x1234u);
    EXPECT_EQ(core_->state().lp_end, 0x1300u);
    uint32_t out = 0;
    ASSERT_TRUE(core_->AuxRegRead(aux::LP_END, &out, kProgram));
    EXPECT_EQ(out, 0x1300u);
}

// A program writes the loop registers at every loop it sets up, the interpreter through the
// core, translated code through its runtime call; both keep the attribute and mode checks.
TEST_P(AuxAccessTest, LoopRegisterWritesKeepTheirChecks) {
    if (core_->aux_registers().attributes(aux::LP_START) == 0) {
        GTEST_SKIP() << "no zero-overhead loops on this configuration";
    }
    // An ignored write reports success but changes nothing; the last two outcomes report failure
    // and enter an exception for each write.
    enum Outcome { kWritten, kIgnored, kPrivilege, kIllegal };
    struct Case {
        const char* what;
        bool user;
        uint8_t drop; // attribute bits taken from both registers
        uint8_t kind;
        Outcome outcome;
    };
    // The rows rely on both registers starting out writable in both modes. Taking the kernel bit
    // away and still writing as a user shows that user mode looks at its own bit alone.
    const Case cases[] = {
        {"kernel program", false, 0, kProgram, kWritten},
        {"user program, no user write", true, aux::kAuxUserWrite, kProgram, kPrivilege},
        {"kernel program, no kernel write", false, aux::kAuxKernelWrite, kProgram, kPrivilege},
        {"user program, user write", true, aux::kAuxKernelWrite, kProgram, kWritten},
        {"program, not writable", false, aux::kAuxAnyWrite, kProgram, IsFinch() ? kIgnored : kIllegal},
        {"user debugger, no user write", true, aux::kAuxUserWrite, kDebugger, kWritten},
    };
    for (const bool translated : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (translated ? ", translated" : ", core"));
            // The runtime call takes no access kind and acts as a program, so the debugger row can
            // only go through the core.
            if (translated && c.kind != kProgram) {
                continue;
            }
            // Also brings back the attribute bits that the previous row removed from the core's
            // table.
            Build();
            for (const uint32_t number : {aux::LP_START, aux::LP_END}) {
                aux::AuxRegisterTable& table = core_->aux_registers();
                table.set_attributes(number, table.attributes(number) & ~c.drop);
            }
            // Every access of the case is a kernel-mode one before this.
            core_->state().U = c.user ? 1 : 0;
            const uint32_t start = core_->state().lp_start;
            const uint32_t end = core_->state().lp_end;
            bool ok_start = false;
            bool ok_end = false;
            if (translated) {
                // The runtime call answers 0 for success, also when the write was ignored, the
                // opposite sense to AuxRegWrite.
                ok_start = cpuW_AUX(core_.get(), aux::LP_START, 0x1235) == 0;
                ok_end = cpuW_AUX(core_.get(), aux::LP_END, 0x1301) == 0;
            } else {
                ok_start = core_->AuxRegWrite(aux::LP_START, 0x1235, c.kind);
                ok_end = core_->AuxRegWrite(aux::LP_END, 0x1301, c.kind);
            }
            const bool written = c.outcome == kWritten;
            EXPECT_EQ(ok_start, written || c.outcome == kIgnored);
            EXPECT_EQ(ok_end, written || c.outcome == kIgnored);
            EXPECT_EQ(core_->state().lp_start, written ? 0x1234u : start);
            EXPECT_EQ(core_->state().lp_end, written ? 0x1300u : end);
            // The loop end is kept twice, as lp_end and in auxs. The two have to agree even when
            // nothing was written, so one saved value serves for both.
            EXPECT_EQ(core_->state().auxs[aux::LP_END], written ? 0x1300u : end);
            if (c.outcome == kPrivilege || c.outcome == kIllegal) {
                const uint32_t ecr = c.outcome == kPrivilege ? PrivilegeViolation() : IllegalInstruction();
                // The second write is tried even though the first one raised, hence the same word
                // twice.
                EXPECT_EQ(handler_->ecrs, (std::vector<uint32_t>{ecr, ecr}));
            } else {
                EXPECT_TRUE(handler_->ecrs.empty());
            }
        }
    }
}

TEST_P(AuxAccessTest, ExchangeInUserModeRaisesBeforeAnyAccess) {
    core_->state().R[1] = 0x5555;
    UserMode();
    // An exchange both reads and writes, yet just one exception is expected: the check comes
    // before either half, and so R[1] keeps its value.
    EXPECT_FALSE(core_->AuxRegSwap<kInstOperation>(aux::INT_VECTOR_BASE, 1, true));
    EXPECT_EQ(handler_->ecrs, std::vector<uint32_t>{PrivilegeViolation()});
    EXPECT_EQ(core_->state().R[1], 0x5555u);
}

TEST_P(AuxAccessTest, ExchangeSwapsRegisterAndCoreRegister) {
    // Both values are multiples of 0x400, so the register's write mask leaves them alone and the
    // check sees the exchange only.
    core_->state().auxs[aux::INT_VECTOR_BASE] = 0x800;
    core_->state().R[1] = 0x1C00;
    EXPECT_TRUE(core_->AuxRegSwap<kInstOperation>(aux::INT_VECTOR_BASE, 1, true));
    EXPECT_EQ(core_->state().R[1], 0x800u);
    EXPECT_EQ(core_->state().auxs[aux::INT_VECTOR_BASE], 0x1C00u);
}

// GoogleTest wants these suffixes unique and made of letters, digits and underscores, which
// therefore binds the family names too.
INSTANTIATE_TEST_SUITE_P(Families, AuxAccessTest, ::testing::ValuesIn(test::kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// Register banks exist on the second Wren version and on Heron.
class AuxBankTest : public AuxAccessTest {};

TEST_P(AuxBankTest, DebuggerStatus32WriteSwitchesTheBank) {
    Build(1); // two banks
    core_->state().R[0] = 0xAAAA;
    // The bank number is a field of STATUS32 that starts at bit 16.
    const uint32_t bank1 = 1u << 16;
    ASSERT_TRUE(core_->AuxRegWrite(aux::STATUS32, bank1, kDebugger));
    EXPECT_EQ(core_->register_banks().current_bank(), 1u);
    // R[0] is banked: the switch puts 0xAAAA away and shows the value of bank 1, still 0 in a new
    // core. Switching back has to bring 0xAAAA out again.
    EXPECT_EQ(core_->state().R[0], 0u);
    ASSERT_TRUE(core_->AuxRegWrite(aux::STATUS32, 0, kDebugger));
    EXPECT_EQ(core_->state().R[0], 0xAAAAu);
}

TEST_P(AuxBankTest, BankBeyondTheConfiguredOnesIsRefused) {
    Build(2); // three banks; the two-bit field can name a fourth
    core_->state().R[0] = 0xAAAA;
    // The debugger's write itself counts as done; only the bank selection in it is dropped,
    // without an exception.
    EXPECT_TRUE(core_->AuxRegWrite(aux::STATUS32, 3u << 16, kDebugger));
    EXPECT_EQ(core_->register_banks().current_bank(), 0u);
    EXPECT_EQ(core_->state().R[0], 0xAAAAu);
    EXPECT_TRUE(handler_->ecrs.empty());

    // A program's selection (FLAG, exception exit) raises the illegal-instruction exception.
    EXPECT_FALSE(core_->SelectRegisterBank(3, kProgram));
    EXPECT_EQ(handler_->ecrs, std::vector<uint32_t>{IllegalInstruction()});
    // Banks count from 0, so 2 is the last of the three.
    EXPECT_TRUE(core_->SelectRegisterBank(2, kProgram));
    EXPECT_EQ(core_->register_banks().current_bank(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Families, AuxBankTest,
                         ::testing::Values(test::FamilyNamed("Wren11"), test::FamilyNamed("Heron10")),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// The XY window of a debugger's access (numbers from 0x2000 on read the words from the X base)
// reads as the core's own uncached loads do: its alignment is checked and its failure is
// entered as the core's exception.
namespace xy_window_test {

constexpr uint32_t kWindow = 0x2000;
constexpr uint32_t kBase = 0x8000;

class XyWindowTest : public ::testing::Test, public test::TestCore {
protected:
    void SetUp() override {
        Start(test::FamilyNamed("Wren10"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.xy_option = true;
            isa.xy_size = 0x100;
        });
        // No byte occurs twice, so a read from a neighbouring word cannot pass by chance.
        Fill(kBase, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC});
        S().AD = 0;
    }
};

TEST_F(XyWindowTest, ADebuggerReadReadsTheWordAtTheXBase) {
    // This register supplies the X base that window numbers are counted from.
    S().auxs[aux::AUX_09D] = kBase;
    uint32_t value = 0;
    // Each window number stands for one word, so 0x2001 reads 0x8000 + 4 * 1 = 0x8004.
    ASSERT_TRUE(core_->AuxRegRead(kWindow + 1, &value, kDebugger));
    EXPECT_EQ(value, Word(kBase + 4));
    EXPECT_EQ(S().auxs[aux::ECR], 0u);
}

TEST_F(XyWindowTest, AMisalignedWindowWordRaisesTheMisalignedAccessException) {
    // With the base at 0x8002 even the first window word is off its four-byte boundary.
    S().auxs[aux::AUX_09D] = kBase + 2;
    uint32_t value = 0x5A5A5A5A;
    EXPECT_FALSE(core_->AuxRegRead(kWindow, &value, kDebugger));
    // The shift drops the cause and the parameter and leaves the vector number to compare.
    EXPECT_EQ(S().auxs[aux::ECR] >> 16,
              core_->exception().GetVectorNumber(ExceptionVectorEnum::MisalignedAccess));
    EXPECT_EQ(S().auxs[aux::EFA], kBase + 2);
}

} // namespace xy_window_test

} // namespace
} // namespace kestro::sys::cpu

// Translated instructions that change the core's own state wholesale (register banks,
// translations of the running code) against the interpreter: each program runs once
// interpreted and once through its compiled unit, both cores agree at every block exit, and the
// native side ends where the program says.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::translate {
namespace core_state_differential_test {

namespace enc = kestro::test;
using testing::LockstepRunner;
using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kCode = 0x2000;
constexpr uint32_t kVectors = 0x1000;

using enc::Halt;
uint32_t Kflag(uint32_t reg) {
    return enc::Rrr(enc::op::kFlag, 0, 0, reg, true);
}

class CoreStateDifferentialTest : public ::testing::Test, public testing::DifferentialFixture {
protected:
    // Both systems with `banks` register banks of 16 banked registers; every exception vector
    // (and the vector table) halts.
    void Fresh(uint32_t banks) {
        Build(nullptr, [=](arch::Configuration& config) {
            for (arch::conf::IsaOptions* isa : {config.isa_options}) {
                isa->rgf_num_banks = static_cast<uint8_t>(banks - 1);
                isa->rgf_banked_regs = 16;
                isa->SanitizeOptions();
            }
        });
        for (uint32_t at = kVectors; at < kVectors + 0x100; at += 4) {
            Program(at, {Halt()});
        }
    }

    LockstepRunner::Outcome Check(const std::vector<uint32_t>& code, const Blocks& blocks) {
        for (uint32_t i = 0; i < code.size(); ++i) {
            Program(kCode + 4 * i, {code[i]});
        }
        const LockstepRunner::Outcome outcome = RunUnit(kCode, blocks, 200);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << "\n" << emitted.text;
        EXPECT_GT(outcome.checks, 0u) << "the unit never ran";
        return outcome;
    }
};

TEST_F(CoreStateDifferentialTest, KflagSwitchesRegisterBanksBothWays) {
    Fresh(2);
    SetRegister(0, 0x100);
    SetRegister(4, 1u << 16);
    SetRegister(5, 0);
    // kflag r4 (bank 1); add r0, r0, 7; kflag r5 (bank 0); add r0, r0, 1; flag 1
    const LockstepRunner::Outcome outcome = Check(
        {Kflag(4), enc::Rru6(enc::op::kAdd, 0, 0, 7), Kflag(5), enc::Rru6(enc::op::kAdd, 0, 0, 1), Halt()},
        {{kCode, 4}, {kCode + 4, 8}, {kCode + 12, 8}});
    EXPECT_TRUE(outcome.halted);
    for (uint32_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "interpreted" : "native");
        EXPECT_EQ(S(side).RB, 0);
        EXPECT_EQ(S(side).R[0], 0x101u);
        EXPECT_EQ(Core(side).register_banks().read_reg(1, 0), 7u);
    }
}

TEST_F(CoreStateDifferentialTest, KflagToAMissingBankRaisesAnInstructionError) {
    Fresh(3);
    SetRegister(0, 0x55);
    SetRegister(4, 3u << 16);
    // add r0, r0, 1; kflag r4 (bank 3 of 3); add r0, r0, 1
    const LockstepRunner::Outcome outcome =
        Check({enc::Rru6(enc::op::kAdd, 0, 0, 1), Kflag(4), enc::Rru6(enc::op::kAdd, 0, 0, 1), Halt()},
              {{kCode, 8}});
    EXPECT_TRUE(outcome.halted);
    for (uint32_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "interpreted" : "native");
        EXPECT_EQ(S(side).auxs[sys::cpu::aux::ERET], kCode + 4);
        EXPECT_EQ(S(side).auxs[sys::cpu::aux::ECR] >> 16, 2u) << "an instruction error";
        EXPECT_EQ(S(side).R[0], 0x56u);
        EXPECT_EQ(Core(side).register_banks().current_bank(), 0u);
    }
}

} // namespace core_state_differential_test
} // namespace kestro::translate

/*
 * Checks which core registers exist, how an index and data pair of auxiliary registers reaches the
 * vector and predicate files, and how register banks are swapped. A test sets its options in isa_
 * first, then Build constructs Registers over a zeroed State. The bank tests put RegisterBanks on
 * top of those Registers and give each register a value derived from its number, so a read shows
 * which bank it came from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu {
namespace {

class RegistersTest : public ::testing::Test {
protected:
    // Options must be set before this call, because Registers is constructed from them here. The
    // zeroed state is also why a bank nobody has written reads 0.
    void Build() {
        memset(static_cast<void*>(state_.get()), 0, sizeof(State));
        registers_ = std::make_unique<Registers>(&sim_, &isa_, state_.get());
    }

    arch::conf::SimOptions sim_;
    arch::conf::IsaOptions isa_;
    // Declared before registers_, so it is destroyed after the object that was given its address.
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::unique_ptr<Registers> registers_;
};

TEST_F(RegistersTest, ReducedFileInvalidatesTheMissingRegisters) {
    isa_.rgf_reduced = true;
    Build();
    for (uint32_t reg = 0; reg < 64; ++reg) {
        // Sixteen of r0-r31 stay, plus r60, r62 and r63; r61 and all of r32-r59 must be refused.
        const bool kept = reg <= 3 || (reg >= 10 && reg <= 15) || (reg >= 26 && reg <= 31) || reg == 60 ||
                          reg == 62 || reg == 63;
        EXPECT_EQ(registers_->IsReadable(reg), kept) << "r" << reg;
        EXPECT_EQ(registers_->IsWritable(reg), kept) << "r" << reg;
    }
}

TEST_F(RegistersTest, VectorAccessIndexKeepsOnlyIndexAndKindBits) {
    isa_.vec_rf_width = 8; // two words per register
    isa_.vec_rf_regs = 4;  // eight words in the file
    Build();
    registers_->AuxWrite({Registers::kVectorAccessIndex, 0xFFFFFFFF});
    // Eight words need index bits 0-2 (mask 7), and the top two bits hold the kind: 0xC0000000 |
    // 7.
    EXPECT_EQ(state_->auxs[Registers::kVectorAccessIndex], 0xC0000007u);
}

TEST_F(RegistersTest, VectorAccessDataReachesTheAddressedWordOnly) {
    isa_.vec_rf_width = 8;
    isa_.vec_rf_regs = 4;
    Build();
    // A known fill lets the check of the neighbouring word notice a write that spills over.
    registers_->Init(0x11111111);
    // Vector file, index 3: register 1, word 1.
    registers_->AuxWrite({Registers::kVectorAccessIndex, 3});
    registers_->AuxWrite({Registers::kVectorAccessData, 0xCAFEF00D});
    uint32_t word;
    // Index 3 is 1 * 2 + 1, so the word starts at byte 1 * 8 + 4 = 12.
    memcpy(&word, registers_->vector_storage() + 1 * 8 + 4, 4);
    EXPECT_EQ(word, 0xCAFEF00Du);
    memcpy(&word, registers_->vector_storage() + 1 * 8, 4);
    EXPECT_EQ(word, 0x11111111u);

    // Kind 1 names no file: it reads 0 and writes nothing.
    uint8_t before[32];
    memcpy(before, registers_->vector_storage(), sizeof(before));
    registers_->AuxWrite({Registers::kVectorAccessIndex, 0x40000003});
    // Preset to all ones so that the 0 must come from the read itself.
    aux::Register reg{Registers::kVectorAccessData, 0xFFFFFFFF};
    ASSERT_TRUE(registers_->AuxRead(&reg));
    EXPECT_EQ(reg.value, 0u);
    registers_->AuxWrite({Registers::kVectorAccessData, 0x12345678});
    EXPECT_EQ(memcmp(before, registers_->vector_storage(), sizeof(before)), 0);

    // Predicate file, index 2 + 8 wraps to 2 through the predicate mask: register 1, word 0.
    registers_->AuxWrite({Registers::kVectorAccessIndex, 0x80000000 | 10});
    registers_->AuxWrite({Registers::kVectorAccessData, 0xA5A5A5A5});
    memcpy(&word, registers_->predicate_storage() + 8, 4);
    EXPECT_EQ(word, 0xA5A5A5A5u);
}

TEST_F(RegistersTest, NarrowVectorWidthLeavesNoVectorFile) {
    isa_.vec_rf_width = 2;
    Build();
    EXPECT_FALSE(registers_->has_vector_file());
    // Without a vector file the data register still accepts the read and does not refuse it.
    aux::Register reg{Registers::kVectorAccessData, 0};
    EXPECT_TRUE(registers_->AuxRead(&reg));
    EXPECT_EQ(reg.value, 0u);
}

class RegisterBanksTest : public RegistersTest {
protected:
    // Build comes first because the banks work on the new registers_. The fill runs before any
    // Select, so it lands in bank 0; extra counts the banks besides that one.
    void BuildBanks(uint32_t extra, uint32_t banked) {
        Build();
        banks_ = std::make_unique<RegisterBanks>(registers_.get(), extra, banked);
        for (uint32_t reg = 0; reg < 64; ++reg) {
            registers_->write(reg, 0x100 + reg);
        }
    }
    std::unique_ptr<RegisterBanks> banks_;
};

TEST_F(RegisterBanksTest, SelectSwapsExactlyTheBankedRegisters) {
    struct Case {
        uint32_t banked;
        // r29 is clear in every mask, so 16 swaps 15 registers and 32 swaps 31.
        uint32_t mask; // banked registers among r0-r31
    };
    const Case cases[] = {
        {4, 0x0000000F},
        {8, 0x0000F00F},
        {16, 0xDC00FC0F},
        {32, 0xDFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banked);
        BuildBanks(1, c.banked);
        ASSERT_TRUE(banks_->Select(1));
        for (uint32_t reg = 0; reg < 64; ++reg) {
            const bool banked = reg < 32 && (c.mask >> reg & 1) != 0;
            EXPECT_EQ(banks_->IsRegisterBanked(reg), banked) << "r" << reg;
            EXPECT_EQ(registers_->read(reg), banked ? 0 : 0x100 + reg) << "r" << reg;
        }
        // Selecting the current bank again changes nothing; going back restores bank 0.
        registers_->write(0, 0x77);
        ASSERT_TRUE(banks_->Select(1));
        EXPECT_EQ(registers_->read(0), 0x77u);
        ASSERT_TRUE(banks_->Select(0));
        EXPECT_EQ(registers_->read(0), 0x100u);
        // Leaving bank 1 must have saved its live value, which is now read from the inactive bank.
        EXPECT_EQ(banks_->read_reg(1, 0), 0x77u);
    }
}

TEST_F(RegisterBanksTest, InactiveBankAccessAndFallbackToLiveRegisters) {
    BuildBanks(1, 16);
    banks_->write_reg(1, 2, 0xBEEF);
    EXPECT_EQ(registers_->read(2), 0x102u);
    EXPECT_EQ(banks_->read_reg(1, 2), 0xBEEFu);
    // The current bank, a bank above the configured ones and an unbanked register all reach
    // the live register.
    EXPECT_EQ(banks_->read_reg(0, 2), 0x102u);
    EXPECT_EQ(banks_->read_reg(5, 2), 0x102u);
    // r29 is shared between banks, so the live 0x100 + 29 = 0x11D comes back.
    EXPECT_EQ(banks_->read_reg(1, 29), 0x11Du);
    banks_->write_reg(5, 3, 0x33);
    EXPECT_EQ(registers_->read(3), 0x33u);
    // Switching brings in the value stored while bank 1 was inactive.
    ASSERT_TRUE(banks_->Select(1));
    EXPECT_EQ(registers_->read(2), 0xBEEFu);
}

TEST_F(RegisterBanksTest, BankBeyondTheConfiguredOnesIsRefused) {
    BuildBanks(1, 32);
    // One extra bank makes 0 and 1 the valid numbers; a refused Select must leave the current bank
    // and the live registers alone.
    EXPECT_FALSE(banks_->Select(2));
    EXPECT_FALSE(banks_->Select(255));
    EXPECT_EQ(banks_->current_bank(), 0u);
    EXPECT_EQ(registers_->read(0), 0x100u);
}

TEST_F(RegisterBanksTest, CountsBeyondTheStorageLeaveNoBanks) {
    struct Case {
        uint32_t extra;
        uint32_t banked;
    };
    // The first two rows ask for too many banks, the last two for register counts, 12 and 0, that
    // give no banks.
    for (const Case& c : {Case{8, 32}, Case{200, 32}, Case{1, 12}, Case{3, 0}}) {
        SCOPED_TRACE(c.extra);
        BuildBanks(c.extra, c.banked);
        EXPECT_FALSE(banks_->HasBanks());
        EXPECT_FALSE(banks_->IsRegisterBanked(0));
        EXPECT_FALSE(banks_->Select(1));
        EXPECT_EQ(registers_->read(0), 0x100u);
    }
}

} // namespace
} // namespace kestro::sys::cpu

/*
 * Exercises the NVM unit of a core through its auxiliary registers: a key store guarded by a
 * password, a calibration store without a lock, and a non-volatile ICCM that is erased and
 * programmed by address. Each test first calls StartCore, which builds a core with the requested
 * store sizes and memory and fetches the unit. Register writes then go through the core as program
 * or debugger accesses, and results are checked in the stores, the registers, memory and the
 * captured log. Order matters: address and data registers must be filled before the write that
 * starts an operation, and the key store must be unlocked before each write or erase.
 */
#include "sys/cpu/ext/NvmExtension.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/Components.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::LogCapture;

constexpr uint32_t kPassword = 0x5A5A1234;
constexpr uint32_t kNvIccm = 0x40000000;

class NvmExtensionTest : public ::testing::Test, public test::TestCore {
protected:
    // Builds a new core on every call, so a test may call it repeatedly to discard earlier state.
    // A size of 0 leaves that store absent. The tweak is assigned before Start so that it is in
    // place when the architecture is set up, and it captures `nv_iccm` by value because the stored
    // callable outlives this parameter.
    void StartCore(uint32_t key_words, uint32_t cal_words, bool nv_iccm) {
        arch_tweak_ = [nv_iccm](arch::Configuration& config, arch::CoreArch& core) {
            if (nv_iccm) {
                // Places 64 KiB at kNvIccm, so the memory spans 0x40000000 to 0x4000FFFF;
                // addresses such as 0x10000000 in the tests lie outside it.
                auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kNvIccm),
                                                kNvIccm, 64 * 1024);
                ASSERT_TRUE(config.RegisterInstance(spad));
                core.ccms[arch::SpadArch::kNvIccm] = spad;
            }
        };
        // The second Wren generation carries the NVM registers.
        Start(test::FamilyNamed("Wren11"), [&](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.key_store_size = key_words;
            isa.cal_store_size = cal_words;
            isa.key_store_pwd = kPassword;
        });
        nvm_ = core_->units().nvm;
        ASSERT_NE(nvm_, nullptr);
    }
    // An SR of the program, or a debugger write.
    bool Sr(uint32_t aux, uint32_t value) { return core_->AuxRegWrite(aux, value, kAuxAccessProgram); }
    // Passes access flags of 0, without the program flag; the unit relies on that difference for
    // the busy and active bits, which a program cannot set or clear.
    bool DebugWrite(uint32_t aux, uint32_t value) { return core_->AuxRegWrite(aux, value, 0); }
    uint32_t Lr(uint32_t aux) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->AuxRegRead(aux, &value, kAuxAccessProgram)) << std::hex << aux;
        return value;
    }
    // Reads through the core's memory path, so it observes what an erase or program operation
    // really left in the NV-ICCM.
    uint32_t NvWord(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->Read(address, &value)) << std::hex << address;
        return value;
    }

    NvmExtension* nvm_ = nullptr;
};

// One register access of a scenario: a program SR unless `debugger`.
struct RegisterWrite {
    uint32_t aux;
    uint32_t value;
    bool debugger = false;
};

struct Scenario {
    const char* name;
    std::vector<RegisterWrite> steps;
    // Word `index` of the key store afterwards, the key-data register, the lock and the message
    // of the last step.
    uint32_t index;
    uint32_t word;
    uint32_t data;
    // True in every row: each scenario ends with a write to 0x350, and an operation leaves the
    // store locked whether it was carried out or refused.
    bool locked;
    const char* last_message;
};

// In these steps 0x351 takes the password, 0x352 the address and 0x353 the data, while 0x350
// starts the operation: 8 reads, 4 writes, 2 erases everything and 1 erases a word. Bit 4 is the
// busy flag. With 64 words, address 70 selects word 70 mod 64 = 6. Writing 0xC while locked
// reports the lock, not the conflicting bits, so the lock is tested first.
const Scenario kKeyStoreScenarios[] = {
    {"a write needs the password",
     {{0x352, 3}, {0x353, 0xABCD}, {0x350, 4}},
     3,
     0,
     0xABCD,
     true,
     "[NVM] key_store locked, operation ignored"},
    {"unlock then write",
     {{0x351, kPassword}, {0x352, 3}, {0x353, 0xABCD}, {0x350, 4}},
     3,
     0xABCD,
     0xABCD,
     true,
     "[NVM] key_store write addr: 0x00000003, data 0x0000abcd"},
    {"a wrong password locks",
     {{0x351, kPassword}, {0x351, kPassword + 1}, {0x352, 3}, {0x353, 0xABCD}, {0x350, 4}},
     3,
     0,
     0xABCD,
     true,
     "[NVM] key_store locked, operation ignored"},
    {"each write needs its own unlock",
     {{0x351, kPassword}, {0x352, 3}, {0x353, 1}, {0x350, 4}, {0x353, 2}, {0x350, 4}},
     3,
     1,
     2,
     true,
     "[NVM] key_store locked, operation ignored"},
    {"a read works while locked",
     {{0x351, kPassword}, {0x352, 9}, {0x353, 0x77}, {0x350, 4}, {0x353, 0}, {0x350, 8}},
     9,
     0x77,
     0x77,
     true,
     "[NVM] key_store read addr: 0x00000009, data 0x00000077"},
    {"a read locks the store again",
     {{0x351, kPassword}, {0x350, 8}, {0x352, 9}, {0x353, 0x77}, {0x350, 4}},
     9,
     0,
     0x77,
     true,
     "[NVM] key_store locked, operation ignored"},
    {"the address is taken modulo the size",
     {{0x351, kPassword}, {0x352, 70}, {0x353, 0x66}, {0x350, 4}},
     6,
     0x66,
     0x66,
     true,
     "[NVM] key_store write addr: 0x00000006, data 0x00000066"},
    {"read and write bits together are no operation",
     {{0x351, kPassword}, {0x352, 3}, {0x353, 5}, {0x350, 0xC}},
     3,
     0,
     5,
     true,
     "[NVM] key_store operation ignored (no operation or multiple)"},
    {"read and write bits on a locked store",
     {{0x350, 0xC}},
     0,
     0,
     0,
     true,
     "[NVM] key_store locked, operation ignored"},
    {"erase one word",
     {{0x351, kPassword}, {0x352, 4}, {0x353, 9}, {0x350, 4}, {0x351, kPassword}, {0x350, 1}},
     4,
     0,
     9,
     true,
     "[NVM] key_store erase word addr: 0x00000004"},
    {"bulk erase",
     {{0x351, kPassword}, {0x352, 4}, {0x353, 9}, {0x350, 4}, {0x351, kPassword}, {0x350, 2}},
     4,
     0,
     9,
     true,
     "[NVM] key_store bulk erase"},
    {"a debugger-set busy flag refuses every operation",
     {{0x350, 0x10, true}, {0x351, kPassword}, {0x352, 3}, {0x353, 5}, {0x350, 4}},
     3,
     0,
     5,
     true,
     "[NVM] key_store operation in progress, new operation ignored"},
    {"the busy flag stays through program writes until the debugger clears it",
     {{0x350, 0x10, true},
      {0x351, kPassword},
      {0x350, 4},
      {0x350, 0, true},
      {0x351, kPassword},
      {0x352, 3},
      {0x353, 5},
      {0x350, 4}},
     3,
     5,
     5,
     true,
     "[NVM] key_store write addr: 0x00000003, data 0x00000005"},
};

TEST_F(NvmExtensionTest, KeyStoreScenarios) {
    for (const Scenario& c : kKeyStoreScenarios) {
        SCOPED_TRACE(c.name);
        StartCore(64, 0, false);
        // Attaches to the logger of the core just built, so it has to be created after StartCore
        // and anew for each scenario.
        LogCapture log(log::kLevelDebug2, core_->logger());
        std::string last;
        for (const RegisterWrite& step : c.steps) {
            // Drops the output of the earlier steps, so that `last` finally holds the text of the
            // last step alone and a message logged too early cannot satisfy the check.
            log.Take();
            EXPECT_TRUE(step.debugger ? DebugWrite(step.aux, step.value) : Sr(step.aux, step.value));
            last = log.Text();
        }
        EXPECT_EQ(nvm_->KeyWord(c.index), c.word);
        EXPECT_EQ(Lr(0x353), c.data);
        EXPECT_EQ(nvm_->locked(), c.locked);
        EXPECT_NE(last.find(c.last_message), std::string::npos) << last;
    }
}

TEST_F(NvmExtensionTest, CalibrationStoreHasNoLock) {
    StartCore(8, 16, false);
    LogCapture log(log::kLevelDebug2, core_->logger());
    // Unlocks the key store first, because a store that was locked from the start could not show
    // whether a calibration operation locks it.
    Sr(0x351, kPassword);
    ASSERT_FALSE(nvm_->locked());
    // Address 18 wraps to word 2 in a store of 16 words.
    Sr(0x359, 18);
    Sr(0x35A, 0xCAFE);
    Sr(0x358, 4);
    // Clears the data register between the write and the read, so the 0xCAFE found later must have
    // come from the store.
    Sr(0x35A, 0);
    Sr(0x358, 8);
    EXPECT_EQ(nvm_->CalWord(2), 0xCAFEu);
    EXPECT_EQ(Lr(0x35A), 0xCAFEu);
    EXPECT_FALSE(nvm_->locked()) << "calibration operations leave the key-store lock alone";
    EXPECT_NE(log.Text().find("[NVM] cal_store write addr: 0x00000002, data 0x0000cafe"), std::string::npos);
}

TEST_F(NvmExtensionTest, StoresStartZeroFilled) {
    StartCore(32, 32, false);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(nvm_->KeyWord(i), 0u) << i;
        EXPECT_EQ(nvm_->CalWord(i), 0u) << i;
    }
}

TEST_F(NvmExtensionTest, OperationOnEmptyStoreIsLoggedNoOp) {
    // The core hides the registers of an absent store, so the unit is driven directly.
    StartCore(8, 0, false);
    LogCapture log(log::kLevelDebug2, core_->logger());
    EXPECT_TRUE(nvm_->AuxRegWrite(0x359, 5, 0));
    // Read, write, bulk erase and word erase must each succeed without touching a word, although
    // the address cannot be reduced modulo a size of zero. The log check below is met by a single
    // occurrence of the message.
    for (uint32_t operation : {8u, 4u, 2u, 1u}) {
        EXPECT_TRUE(nvm_->AuxRegWrite(0x358, operation, NvmExtension::kProgramAccess));
    }
    EXPECT_NE(log.Text().find("[NVM] cal_store has no words, operation ignored"), std::string::npos);
}

TEST_F(NvmExtensionTest, ForbiddenDirectionsFailWithoutAborting) {
    StartCore(8, 8, false);
    // Kept to show afterwards that the refused debugger write left the register unchanged.
    const uint32_t build = S().auxs[0xD8];
    {
        LogCapture log(log::kLevelError, core_->logger());
        uint32_t value = 0;
        EXPECT_FALSE(core_->AuxRegRead(0x351, &value, 0));
        EXPECT_FALSE(DebugWrite(0xD8, 0x1234));
        EXPECT_FALSE(DebugWrite(0xD9, 0x1234));
        const std::string text = log.Text();
        EXPECT_NE(text.find("[NVM] auxiliary register 0x351 cannot be read"), std::string::npos) << text;
        EXPECT_NE(text.find("[NVM] auxiliary register 0x0d8 cannot be written"), std::string::npos) << text;
    }
    EXPECT_EQ(S().auxs[0xD8], build);

    // A program gets the illegal-instruction exception.
    uint32_t value = 0;
    // The same read as above, now with the program flag: both fail, but this one also enters an
    // exception.
    EXPECT_FALSE(core_->AuxRegRead(0x351, &value, kAuxAccessProgram));
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionCauseEnum::IllegalInstruction));
}

TEST_F(NvmExtensionTest, ControlActiveBitIsDebuggerOnly) {
    StartCore(0, 0, true);
    // 0x104 is bit 8, the active flag, plus bit 2, the write enable. From a program only 0x004
    // arrives; from the debugger the full value does.
    Sr(0x354, 0x104);
    EXPECT_EQ(Lr(0x354), 0x004u);
    DebugWrite(0x354, 0x104);
    EXPECT_EQ(Lr(0x354), 0x104u);
    Sr(0x354, 0x004);
    EXPECT_EQ(Lr(0x354), 0x104u) << "a program write keeps bit 8";
}

TEST_F(NvmExtensionTest, EraseCoversFiveHundredTwelveBytesFromUnalignedAddress) {
    StartCore(0, 0, true);
    Sr(0x354, 0x4);
    // Fills words on both sides of the range to be erased. The data register is set first because
    // writing the address to 0x356 performs the programming.
    for (uint32_t address = kNvIccm + 0xFF8; address <= kNvIccm + 0x120C; address += 4) {
        Sr(0x357, 0xFFFFFFFF);
        Sr(0x356, address);
    }
    ASSERT_EQ(NvWord(kNvIccm + 0x1100), 0xFFFFFFFFu);
    LogCapture log(log::kLevelDebug2, core_->logger());
    // Writing the address starts the erase. It covers 0x1004 up to but not including 0x1004 +
    // 0x200 = 0x1204, with no rounding to a 512-byte boundary, so the words at 0x1000 and 0x1204
    // must survive.
    Sr(0x355, kNvIccm + 0x1004);
    EXPECT_NE(log.Text().find("[NVM] NV_ICCM erase [0x40001004, 0x40001203]"), std::string::npos);
    EXPECT_EQ(NvWord(kNvIccm + 0x1000), 0xFFFFFFFFu);
    for (uint32_t address = kNvIccm + 0x1004; address <= kNvIccm + 0x1200; address += 4) {
        EXPECT_EQ(NvWord(address), 0u) << std::hex << address;
    }
    EXPECT_EQ(NvWord(kNvIccm + 0x1204), 0xFFFFFFFFu);
    // Bit 9 is the error flag that refused operations set; a successful erase leaves it clear.
    EXPECT_EQ(Lr(0x354) & 0x200, 0u);
}

TEST_F(NvmExtensionTest, ProgramOrsItsWordIn) {
    StartCore(0, 0, true);
    Sr(0x354, 0x4);
    Sr(0x357, 0x00F0);
    Sr(0x356, kNvIccm + 0x20);
    // The second value shares no bits with the first, so 0x00F0 | 0x0F00 = 0x0FF0 proves that
    // programming adds bits and does not replace the word.
    Sr(0x357, 0x0F00);
    Sr(0x356, kNvIccm + 0x20);
    EXPECT_EQ(NvWord(kNvIccm + 0x20), 0x0FF0u);
    EXPECT_EQ(Lr(0x356), kNvIccm + 0x20);
}

TEST_F(NvmExtensionTest, RefusedNvIccmWrites) {
    const struct {
        const char* name;
        uint32_t control;
        uint32_t address;
        // A disabled write or a wrong address adds the error bit 0x200, so 0x4 becomes 0x204. A
        // write during an active operation leaves the control at 0x104 without it.
        uint32_t control_after;
        const char* message;
    } cases[] = {
        {"writes disabled", 0x0, kNvIccm + 0x40, 0x200,
         "[NVM] NV_ICCM write disabled, write to 0x40000040 ignored"},
        {"operation active", 0x104, kNvIccm + 0x40, 0x104,
         "[NVM] NV_ICCM write already active, write to 0x40000040 ignored"},
        {"outside the NV-ICCM", 0x4, 0x10000040, 0x204,
         "[NVM] NV_ICCM write to 0x10000040 does not target NVM: disallowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCore(0, 0, true);
        // Uses a debugger write because the active bit in 0x104 would be dropped from a program's
        // write.
        DebugWrite(0x354, c.control);
        Sr(0x357, 0xFFFFFFFF);
        LogCapture log(log::kLevelDebug2, core_->logger());
        Sr(0x356, c.address);
        EXPECT_EQ(Lr(0x354), c.control_after);
        // The address register takes the new value even though the write itself was refused.
        EXPECT_EQ(Lr(0x356), c.address);
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        EXPECT_EQ(NvWord(kNvIccm + 0x40), 0u);
    }
}

TEST_F(NvmExtensionTest, DisallowedAddressRaisesWhenAsked) {
    StartCore(0, 0, true);
    S().pc = TestCore::kCode;
    // 0xC enables writes (bit 2) and asks for an exception on a disallowed address (bit 3). The
    // exception then takes the place of the error flag, which is why bit 9 is expected to be clear
    // below.
    Sr(0x354, 0xC);
    Sr(0x355, 0x10000000);
    EXPECT_EQ(S().auxs[aux::ECR],
              Ecr(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::AddressOutOfRange));
    EXPECT_EQ(S().auxs[aux::EFA], 0x10000000u);
    EXPECT_EQ(S().auxs[aux::ERET], TestCore::kCode);
    EXPECT_EQ(Lr(0x354) & 0x200, 0u);
    EXPECT_EQ(Lr(0x355), 0u) << "the address is not stored";
}

TEST_F(NvmExtensionTest, WriteProtectionFollowsTheNvIccm) {
    StartCore(0, 0, true);
    // The answer depends on the address lying in the NV-ICCM; this test never writes the control
    // register, so the write enable has not been set.
    EXPECT_TRUE(nvm_->IsWriteProtected(kNvIccm + 0x100));
    EXPECT_FALSE(nvm_->IsWriteProtected(0x10000000));
}

} // namespace
} // namespace kestro::sys::cpu

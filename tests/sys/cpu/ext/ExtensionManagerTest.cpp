#include <gtest/gtest.h>

#include <string>

#include "arch/conf/IsaOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::LogCapture;
using namespace kestro::sys::cpu;

class ExtensionManagerFixture : public ::testing::Test {
protected:
    ExtensionManagerFixture() {
        options_.extensions.perms_spfp = 1u << 3;
        options_.extensions.perms_dpfp = 1u << 5;
    }

    IsaOptions options_;
    ExtensionManager manager_{nullptr, options_};
};

TEST_F(ExtensionManagerFixture, DeclaresNothingUntilExtensionsRegister) {
    manager_.PrepareForNewSimulation();
    EXPECT_EQ(&manager_.GetExtensionOptions(), &options_.extensions);
    EXPECT_FALSE(manager_.HasInstructionApis());
    EXPECT_FALSE(manager_.HasEiaInstructions());
    EXPECT_EQ(manager_.GetEiaMajorOpcodeMask(), 0u);
    for (uint32_t major = 5; major <= 8; ++major) {
        EXPECT_FALSE(manager_.IsEiaMajorOpcode(major));
    }
    for (EiaOperandKind kind : {kEiaZeroOperand, kEiaSingleOperand, kEiaDualOperand}) {
        EXPECT_TRUE(manager_.GetEiaInstructions(kind).empty());
        EXPECT_EQ(manager_.FindEiaInstruction(kind, ExtensionManager::MakeEiaKey(5, 1)), nullptr);
    }
    EXPECT_EQ(manager_.GetEiaInstruction(0), nullptr);
    EXPECT_EQ(manager_.GetEiaInstruction(1), nullptr);
    EXPECT_EQ(manager_.GetExtensionCoreRegisters(), 0u);
    EXPECT_FALSE(manager_.IsExtensionCoreRegister(32));
    EXPECT_FALSE(manager_.IsExtensionCoreRegister(64));
    EXPECT_EQ(manager_.GetExtensionCoreRegister(40), nullptr);
    EXPECT_FALSE(manager_.HasExtensionConditions());
    EXPECT_FALSE(manager_.HasAuxRanges());
    EXPECT_EQ(manager_.FindAuxRange(0x600), nullptr);
    EXPECT_EQ(manager_.GetBCRSecBuild(), 0u);
    EXPECT_FALSE(manager_.HasExtensions() || manager_.HasMode2Extension() ||
                 manager_.HasPermissionRegisters() || manager_.IsPermissionCheckingEnabled() ||
                 manager_.KeepsRecords());
}

TEST_F(ExtensionManagerFixture, PermissionsPerExtensionGroup) {
    EXPECT_EQ(manager_.GetExtensionPermission(kExtensionPermissionSpfp), 1u << 3);
    EXPECT_EQ(manager_.GetExtensionPermission(kExtensionPermissionDpfp), 1u << 5);
    EXPECT_EQ(manager_.GetExtensionPermission(kExtensionPermissionXyAndCoreRegs), 0u);
    EXPECT_EQ(manager_.GetExtensionPermission(3), 0u);
    EXPECT_EQ(manager_.GetExtensionPermission(0xFFFFFFFF), 0u);
}

TEST_F(ExtensionManagerFixture, ConditionNamesDefaultToTheirNumber) {
    EXPECT_STREQ(manager_.GetConditionName(16), "<c16>");
    EXPECT_STREQ(manager_.GetConditionSuffix(16), ".<c16>");
    EXPECT_STREQ(manager_.GetConditionName(31), "<c31>");
    EXPECT_STREQ(manager_.GetConditionSuffix(31), ".<c31>");
    EXPECT_EQ(manager_.GetConditionName(15), nullptr);
    EXPECT_EQ(manager_.GetConditionSuffix(32), nullptr);
    EXPECT_EQ(manager_.GetExtensionCondition(16), nullptr);
}

TEST_F(ExtensionManagerFixture, ProcessConditionCodeAcceptsOnlyNewConditions16To31) {
    struct Case {
        uint32_t number;
        const char* name;
        const char* suffix;
        bool accepted;
        const char* log;
        const char* expected_name;
        const char* expected_suffix;
    };
    const Case cases[] = {
        {0x0F, "lo", nullptr, false,
         "EIA Condition '0x0000000f' is outside the extension range (0x10-0x1F): condition ignored", nullptr,
         nullptr},
        {0x20, "hi", nullptr, false,
         "EIA Condition '0x00000020' is outside the extension range (0x10-0x1F): condition ignored", nullptr,
         nullptr},
        {0xFFFFFFFF, nullptr, nullptr, false,
         "EIA Condition '0xffffffff' is outside the extension range (0x10-0x1F): condition ignored", nullptr,
         nullptr},
        {0x10, "ovf", nullptr, true, "", "ovf", ".ovf"},
        {0x1F, nullptr, nullptr, true, "", "<c31>", ".<c31>"},
        {0x11, "eq2", ".e2", true, "", "eq2", ".e2"},
        {0x10, "again", nullptr, false, "already defined", "ovf", ".ovf"},
    };
    auto* extension = reinterpret_cast<EiaExtension*>(0x40);
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(manager_.ProcessConditionCode(extension, c.number, c.name, c.suffix), c.accepted)
            << c.number;
        const std::string text = log.Take();
        if (*c.log != '\0') {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        if (c.expected_name != nullptr) {
            EXPECT_STREQ(manager_.GetConditionName(c.number), c.expected_name);
            EXPECT_STREQ(manager_.GetConditionSuffix(c.number), c.expected_suffix);
            ASSERT_NE(manager_.GetExtensionCondition(c.number), nullptr);
            EXPECT_EQ(manager_.GetExtensionCondition(c.number)->extension, extension);
        }
    }
    EXPECT_TRUE(manager_.HasExtensionConditions());
    EXPECT_EQ(manager_.GetExtensionCondition(0x12), nullptr);
    EXPECT_STREQ(manager_.GetConditionName(0x12), "<c18>");
}

} // namespace

/*
 * Checks how the extension manager takes in what extensions declare (instructions, condition
 * codes, core registers, AUX ranges and interrupt acknowledges) and how it answers questions about
 * them later. A fake extension returns tables that a test has filled in; AddExtension reads them,
 * and the tests then look at the lookups, the masks and the log. Bad or duplicate entries are
 * mostly dropped with a message while the extension itself stays registered. The manager calls
 * release on its extensions when it is destroyed, so an extension has to be declared before its
 * manager or be held by the fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace extension_manager_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::LogCapture;
using namespace kestro::sys::cpu;

class ExtensionManagerFixture : public ::testing::Test {
protected:
    ExtensionManagerFixture() {
        // This body runs after manager_ has been built, so the permission test sees these values
        // because the manager refers to options_ and keeps no copy of them.
        options_.extensions.perms_spfp = 1u << 3;
        options_.extensions.perms_dpfp = 1u << 5;
    }

    // An extension the fixture's manager releases when it goes: it must outlive the manager.
    template <typename T> T& Keep() {
        // The list stores shared_ptr<void>, which still destroys the object as a T, so extensions
        // of different types can share it.
        auto kept = std::make_shared<T>();
        kept_.push_back(kept);
        return *kept;
    }

    // The order of these members matters. They are destroyed in reverse, so manager_ goes first
    // and can still call release on the extensions in kept_ and refer to options_. Moving manager_
    // up would leave it with dangling references.
    IsaOptions options_;
    std::vector<std::shared_ptr<void>> kept_;
    ExtensionManager manager_{nullptr, options_};
};

TEST_F(ExtensionManagerFixture, DeclaresNothingUntilExtensionsRegister) {
    manager_.PrepareForNewSimulation();
    // Compares addresses: the manager must hand out the caller's own options.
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
    // The registers are reported as a 64-bit mask, for which 64 is one past the last bit, so the
    // query has to check the range and answer false.
    EXPECT_FALSE(manager_.IsExtensionCoreRegister(64));
    EXPECT_EQ(manager_.GetExtensionCoreRegister(40), nullptr);
    EXPECT_FALSE(manager_.HasExtensionConditions());
    EXPECT_FALSE(manager_.HasAuxRanges());
    EXPECT_EQ(manager_.FindAuxRange(0x600), nullptr);
    EXPECT_EQ(manager_.GetBCRSecBuild(), 0u);
    // Joined with ||, so the check fails as soon as one of these reports true on an empty manager.
    EXPECT_FALSE(manager_.HasExtensions() || manager_.HasMode2Extension() ||
                 manager_.HasPermissionRegisters() || manager_.IsPermissionCheckingEnabled() ||
                 manager_.KeepsRecords());
}

TEST_F(ExtensionManagerFixture, PermissionsPerExtensionGroup) {
    EXPECT_EQ(manager_.GetExtensionPermission(kExtensionPermissionSpfp), 1u << 3);
    EXPECT_EQ(manager_.GetExtensionPermission(kExtensionPermissionDpfp), 1u << 5);
    // An unknown group gives an empty mask, not an error.
    EXPECT_EQ(manager_.GetExtensionPermission(0xFFFFFFFF), 0u);
    // The XY and core-register groups have permission bits on Plover cores only.
    struct Case {
        uint32_t family;
        uint32_t xy;
        uint32_t core_regs;
    };
    // Plover answers with bit 0 for the XY group and bit 1 for the core registers; the other three
    // families give 0 for both.
    for (const Case& c : {Case{IsaOptions::kFamilyPlover, 1, 2}, Case{IsaOptions::kFamilyWren, 0, 0},
                          Case{IsaOptions::kFamilyHeron, 0, 0}, Case{IsaOptions::kFamilyFinch, 0, 0}}) {
        IsaOptions options;
        options.family = c.family;
        ExtensionManager manager{nullptr, options};
        EXPECT_EQ(manager.GetExtensionPermission(kExtensionPermissionXyAndCoreRegs), c.xy) << c.family;
        EXPECT_EQ(manager.GetExtensionPermission(kExtensionPermissionXyAndCoreRegs + 1), c.core_regs)
            << c.family;
    }
}

TEST_F(ExtensionManagerFixture, ConditionNamesDefaultToTheirNumber) {
    EXPECT_STREQ(manager_.GetConditionName(16), "<c16>");
    EXPECT_STREQ(manager_.GetConditionSuffix(16), ".<c16>");
    EXPECT_STREQ(manager_.GetConditionName(31), "<c31>");
    EXPECT_STREQ(manager_.GetConditionSuffix(31), ".<c31>");
    // 15 and 32 lie just outside the extension range 16 to 31 and have no default name.
    EXPECT_EQ(manager_.GetConditionName(15), nullptr);
    EXPECT_EQ(manager_.GetConditionSuffix(32), nullptr);
    // A default name does not imply a record: the condition has a name here although nothing
    // defined it.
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
    // The rows run in order on one manager, and the last one depends on the row that defined 0x10:
    // the second definition is refused and the first name stays. A missing name falls back to the
    // number in decimal, 0x1F to <c31>, and a missing suffix is a dot and the name, while a given
    // suffix such as .e2 is used as it is. An empty log field means that nothing may be logged.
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
    // A made-up address that is compared but must not be dereferenced, so ProcessConditionCode may
    // store the pointer and no more.
    auto* extension = reinterpret_cast<EiaExtension*>(0x40);
    for (const Case& c : cases) {
        // A new capture for each row keeps the messages of earlier rows out of the comparison.
        LogCapture log;
        EXPECT_EQ(manager_.ProcessConditionCode(extension, c.number, c.name, c.suffix), c.accepted)
            << c.number;
        const std::string text = log.Take();
        if (*c.log != '\0') {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        // Rows outside the range have no name to compare. The refused duplicate does have one,
        // which shows that the first record survived the second attempt.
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

// An extension whose tables a test sets; it counts the questions about its protection.
class TableExtension final : public ZORN_kestroext {
public:
    unsigned version() override { return version_; }
    const char* name() override { return "table"; }
    // Counts instead of deleting, because the test owns the object.
    void release() override { ++released; }
    int set_property(const char*, const char*) override { return 1; }
    void set_simulator_access(ZORN_kestroext_simulator_access*) override {}
    void prepare_for_new_simulation() override { ++prepared; }
    EiaInstructionDescriptor** get_eia_instructions() override { return instructions; }
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32) override { return 1; }
    const unsigned char* get_conditions() override { return conditions; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return core_registers; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 1; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 1; }
    const unsigned* get_aux_ranges() override { return aux_ranges; }
    int read_aux_reg(unsigned, unsigned*, unsigned char) override { return 1; }
    int write_aux_reg(unsigned, unsigned, unsigned char) override { return 1; }
    const unsigned* get_interrupt_acks() override { return acks; }
    void acknowledge_interrupt(unsigned line) override { acknowledged = line; }
    const unsigned* get_protection_group() override {
        // Shares its counter with get_mode, so a count of 0 proves that neither question was
        // asked.
        ++protection_asked;
        return group;
    }
    unsigned get_flags() override { return 0; }
    unsigned get_latency() override { return 1; }
    // With no named conditions, the numbers from get_conditions get their default names.
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 1; }
    unsigned get_mode() override {
        ++protection_asked;
        return mode;
    }

    unsigned version_ = 4;
    // A table left null declares nothing of that sort, so a test fills in just the ones it is
    // about.
    EiaInstructionDescriptor** instructions = nullptr;
    const unsigned char* conditions = nullptr;
    const unsigned char* core_registers = nullptr;
    const unsigned* aux_ranges = nullptr;
    const unsigned* acks = nullptr;
    const unsigned* group = nullptr;
    unsigned mode = 0;
    int protection_asked = 0;
    int prepared = 0;
    int released = 0;
    unsigned acknowledged = 0;
};

TEST_F(ExtensionManagerFixture, CoreRegisterListsWithAndWithoutPermissions) {
    struct Case {
        const char* name;
        std::vector<unsigned char> list;
        uint64_t defined;
        uint64_t readable;
        uint64_t writable;
        const char* log;
    };
    // Lists end with 0. A plain list gives its registers both read and write access. A list that
    // opens with 0xFF carries a permission after each register, 1 for read and 2 for write, so 40
    // ends up in the readable mask and 41 in the writable one, while both count as defined. A bad
    // entry is skipped and the rest still read: 31 and 60 are dropped, 59 is kept.
    const Case cases[] = {
        {"permissions", {0xFF, 2, 40, 1, 41, 2, 0}, 3ull << 40, 1ull << 40, 1ull << 41, ""},
        {"twice",
         {33, 33, 0},
         1ull << 33,
         1ull << 33,
         1ull << 33,
         "Extended core register '33' already defined"},
        {"outside",
         {31, 60, 59, 0},
         1ull << 59,
         1ull << 59,
         1ull << 59,
         "Extended core register '31' is outside the extension range (32-59)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsaOptions options;
        TableExtension extension;
        // Declared after the extension, so it is destroyed first and its release call reaches a
        // live object.
        ExtensionManager manager{nullptr, options};
        extension.core_registers = c.list.data();
        LogCapture log;
        // Refused registers do not make the extension itself fail.
        EXPECT_TRUE(manager.AddExtension(&extension));
        const std::string text = log.Take();
        if (*c.log != '\0') {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        EXPECT_EQ(manager.GetExtensionCoreRegisters(), c.defined);
        EXPECT_EQ(manager.GetReadableExtensionCoreRegisters(), c.readable);
        EXPECT_EQ(manager.GetWritableExtensionCoreRegisters(), c.writable);
    }
}

TEST_F(ExtensionManagerFixture, AuxRangeListsStopAtAnInvalidRangeAndSkipOverlaps) {
    struct Case {
        const char* name;
        std::vector<unsigned> list;
        std::vector<uint32_t> served;
        std::vector<uint32_t> not_served;
        const char* log;
    };
    // Ranges are pairs of first and last register, both included. An overlapping range is dropped
    // as a whole, so 0x200 is not served although the earlier range ends at 0x1FF. A range whose
    // end lies below its start ends the reading, and the valid 0x300 to 0x310 after it is lost. A
    // list that opens with 1, 0 is a header followed by ranges with permissions; 1, 0x10 is an
    // ordinary range from register 1.
    const Case cases[] = {
        {"overlap",
         {0x100, 0x1FF, 0x180, 0x280, 0},
         {0x100, 0x1FF},
         {0x200, 0x280},
         "Extended aux reg range [0x00000180,0x00000280] overlaps with previously defined range "
         "[0x00000100,0x000001ff]: range ignored"},
        {"invalid first",
         {0x200, 0x100, 0x300, 0x310, 0},
         {},
         {0x150, 0x300},
         "Invalid extended aux reg range [0x00000200,0x00000100] encountered in extension 'table'"},
        {"plain list from register 1", {1, 0x10, 0}, {1, 0x10}, {0x11}, ""},
        {"header with permissions", {1, 0, 2, 0x600, 0x601, 1, 0}, {0x600, 0x601}, {0x602}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsaOptions options;
        TableExtension extension;
        ExtensionManager manager{nullptr, options};
        extension.aux_ranges = c.list.data();
        LogCapture log;
        manager.AddExtension(&extension);
        const std::string text = log.Take();
        if (*c.log != '\0') {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        for (uint32_t aux : c.served) {
            EXPECT_NE(manager.FindAuxRange(aux), nullptr) << aux;
        }
        for (uint32_t aux : c.not_served) {
            EXPECT_EQ(manager.FindAuxRange(aux), nullptr) << aux;
        }
    }
    IsaOptions options;
    TableExtension extension;
    ExtensionManager manager{nullptr, options};
    // The 1 after the range is its permission: read access without write access.
    const unsigned list[] = {1, 0, 2, 0x600, 0x601, 1, 0};
    extension.aux_ranges = list;
    manager.AddExtension(&extension);
    ASSERT_NE(manager.FindAuxRange(0x600), nullptr);
    EXPECT_TRUE(manager.FindAuxRange(0x600)->readable);
    EXPECT_FALSE(manager.FindAuxRange(0x600)->writable);
}

TEST_F(ExtensionManagerFixture, InstructionsKeyedByMajorAndMinorOpcode) {
    // The first three numbers are the major opcode, the kind and the minor opcode. Kind 1 is found
    // again as a dual-operand instruction and kind 3 as a zero-operand one; 4 is not a valid kind.
    EiaInstructionDescriptor first{5, 1, 9, "first", nullptr, 1, 0, 0, 0};
    EiaInstructionDescriptor second{5, 1, 9, "second", nullptr, 1, 0, 0, 0};
    EiaInstructionDescriptor kind4{6, 4, 1, "kind4", nullptr, 1, 0, 0, 0};
    EiaInstructionDescriptor zero{7, 3, 2, nullptr, nullptr, 1, 0, 0, 0};
    // The null pointer ends the table. The table and its descriptors are locals, gone before
    // manager_ is destroyed, so releasing an extension must not read them.
    EiaInstructionDescriptor* table[] = {&first, &second, &kind4, &zero, nullptr};
    TableExtension& extension = Keep<TableExtension>();
    extension.instructions = table;
    LogCapture log;
    EXPECT_TRUE(manager_.AddExtension(&extension));
    const std::string text = log.Take();
    // Only the bad kind is reported; the second of two equal keys replaces the first silently.
    EXPECT_NE(text.find("EIA Instruction 'kind4' ' with major opcode '0x00000006'has invalid opcode kind: "
                        "'0x00000004': instruction ignored"),
              std::string::npos)
        << text;
    const EiaInstruction* dual =
        manager_.FindEiaInstruction(kEiaDualOperand, ExtensionManager::MakeEiaKey(5, 9));
    ASSERT_NE(dual, nullptr);
    EXPECT_STREQ(dual->name, "second");
    EXPECT_EQ(dual->descriptor, &second);
    // Registration writes the owner into the extension's own descriptor, so descriptors have to be
    // writable.
    EXPECT_EQ(second.owner, &extension);
    // Major opcode 6 is in the mask although its one instruction was ignored, so a set bit does
    // not promise that a lookup will find something.
    EXPECT_EQ(manager_.GetEiaMajorOpcodeMask(), (1u << 5) | (1u << 6) | (1u << 7));
    EXPECT_EQ(manager_.FindEiaInstruction(kEiaDualOperand, ExtensionManager::MakeEiaKey(6, 1)), nullptr);
    EXPECT_NE(manager_.FindEiaInstruction(kEiaZeroOperand, ExtensionManager::MakeEiaKey(7, 2)), nullptr);
}

TEST_F(ExtensionManagerFixture, EmptyExtensionStaysButIsNotAskedForItsProtection) {
    TableExtension& extension = Keep<TableExtension>();
    EXPECT_TRUE(manager_.AddExtension(&extension));
    EXPECT_EQ(manager_.GetExtensions().size(), 1u);
    // GetExtensions lists the registered objects, while HasExtensions stays false for one that
    // declares nothing. The empty extension is still told about a new simulation.
    EXPECT_FALSE(manager_.HasExtensions());
    EXPECT_EQ(extension.protection_asked, 0);
    manager_.PrepareForNewSimulation();
    EXPECT_EQ(extension.prepared, 1);
    // The same object twice is one extension.
    EXPECT_FALSE(manager_.AddExtension(&extension));
}

TEST_F(ExtensionManagerFixture, ProtectionGroupAndKernelModeReachTheRecords) {
    const unsigned char registers[] = {40, 0};
    // With mode 4 the group word 0x23 yields permission bit 3. The second extension passes the
    // same group with mode 2, where it is disregarded and the bit is -1.
    const unsigned group = 0x23;
    TableExtension& grouped = Keep<TableExtension>();
    grouped.core_registers = registers;
    grouped.group = &group;
    grouped.mode = 4;
    EXPECT_TRUE(manager_.AddExtension(&grouped));
    ASSERT_NE(manager_.GetExtensionCoreRegister(40), nullptr);
    EXPECT_EQ(manager_.GetExtensionCoreRegister(40)->protection.permission_bit, 3);
    EXPECT_FALSE(manager_.GetExtensionCoreRegister(40)->protection.kernel_only);
    // Both answers were false for the empty manager; one extension with a protection group turns
    // them on.
    EXPECT_TRUE(manager_.KeepsRecords());
    EXPECT_TRUE(manager_.IsPermissionCheckingEnabled());

    const unsigned char conditions[] = {0x1A, 0};
    TableExtension& kernel = Keep<TableExtension>();
    kernel.conditions = conditions;
    kernel.group = &group;
    kernel.mode = 2;
    EXPECT_TRUE(manager_.AddExtension(&kernel));
    ASSERT_NE(manager_.GetExtensionCondition(0x1A), nullptr);
    EXPECT_TRUE(manager_.GetExtensionCondition(0x1A)->protection.kernel_only);
    // Mode 2 is kernel-only without a group.
    EXPECT_EQ(manager_.GetExtensionCondition(0x1A)->protection.permission_bit, -1);
    // 0x1A is 26, and the default names are in decimal.
    EXPECT_STREQ(manager_.GetConditionName(0x1A), "<c26>");
    EXPECT_STREQ(manager_.GetConditionSuffix(0x1A), ".<c26>");
}

TEST_F(ExtensionManagerFixture, InterruptAcknowledgesGoToTheirOwner) {
    const unsigned first_acks[] = {20, 21, 0};
    const unsigned second_acks[] = {21, 22, 0};
    TableExtension& first = Keep<TableExtension>();
    first.acks = first_acks;
    TableExtension& second = Keep<TableExtension>();
    second.acks = second_acks;
    manager_.AddExtension(&first);
    // Starts after the first registration, so the message can only come from the second.
    LogCapture log;
    manager_.AddExtension(&second);
    EXPECT_NE(log.Take().find("Interrupt acknowledge request for interrupt '21' already registered"),
              std::string::npos);
    EXPECT_TRUE(manager_.AcknowledgeInterrupt(21));
    EXPECT_EQ(first.acknowledged, 21u);
    EXPECT_TRUE(manager_.AcknowledgeInterrupt(22));
    EXPECT_EQ(second.acknowledged, 22u);
    // With no owner for the line, the manager reports that nobody took the acknowledge.
    EXPECT_FALSE(manager_.AcknowledgeInterrupt(23));
}

TEST_F(ExtensionManagerFixture, ExtensionsAreReleasedWithTheManager) {
    // Lives outside the inner block so that its counter can be read after the manager is gone. The
    // count must be exactly 1, since a second release would hit an extension that may already have
    // freed itself.
    TableExtension extension;
    {
        IsaOptions options;
        ExtensionManager manager{nullptr, options};
        manager.AddExtension(&extension);
    }
    EXPECT_EQ(extension.released, 1);
}

} // namespace

} // namespace extension_manager_test

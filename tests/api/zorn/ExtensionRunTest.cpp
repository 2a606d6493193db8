// A whole simulation that loads the test extension plug-in, named by the debugger property
// kestro_ext or by the core option ext=, and runs a program that uses its instruction, its
// register and its condition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZornTestSupport.h"
#include "api/zorn/KestroZornEx.h"
#include "arch/conf/CommandLine.h"
#include "support/Encoder.h"
#include "sys/SystemFixture.h"
#include "sys/cpu/ext/ExtensionCallbacks.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/cryptplugin/XorCryptNames.h"
#include "sys/cpu/ext/plugin/TestExtensionNames.h"

namespace kestro::zornint {
namespace {

namespace enc = kestro::test;
using test::FreshId;
using test::ProgramBytes;

using namespace kestro::test::extension;

constexpr uint32_t kR40 = kExtensionRegister;
constexpr uint32_t kCode = 0x1000;
// In the debugger's plain numbering, auxiliary register n sits at kFirstAuxRegister + n, so this
// is auxiliary number 6. Tests write it to choose where run() starts and read it back to see where
// the core stopped.
constexpr int kAuxPc = Kestro_zorn_intf::kFirstAuxRegister + 0x06;

// r40 := 5; r1 := 2; r2 := 4; vmix r3, r1, r2 (2 * 3 + 4 + 5 = 15, odd, with scale 3);
// vmix.odd r1, r1, r2 (15 too); mov r4, r40; vpeek r5; r40 := 4; vmix r6, r2, r2 (4 * 3 + 4 + 4
// = 20, even); vmix.odd r2, r2, r2 is skipped; halt.
const std::initializer_list<uint32_t> kProgram = {enc::Rru6(enc::op::kMov, 0, kR40, 5),
                                                  enc::Rru6(enc::op::kMov, 0, 1, 2),
                                                  enc::Rru6(enc::op::kMov, 0, 2, 4),
                                                  enc::Rrr(kVmix, 3, 1, 2),
                                                  enc::Cond(kVmix, 1, 2, kOdd),
                                                  enc::Rrr(enc::op::kMov, 0, 4, kR40),
                                                  enc::Sop(kMajor7Single, kVpeek, 5, 0),
                                                  enc::Rru6(enc::op::kMov, 0, kR40, 4),
                                                  enc::Rrr(kVmix, 6, 2, 2),
                                                  enc::Cond(kVmix, 2, 2, kOdd),
                                                  enc::Rru6(enc::op::kFlag, 0, 0, 1)};

// One register and the value it must hold after kProgram halts. The debugger test and the
// core-option test share the table, so both ways of naming the plug-in must lead to the same final
// state.
struct Expected {
    uint32_t reg, value;
};
// r4 and r5 show values from midway: r4 copied r40 while it was still 5, and r5 took 15 before the
// later vmix produced 20. r2 keeps 4 because 20 is even, so the last conditional vmix has no
// effect.
const Expected kExpected[] = {{kR40, 4}, {1, 15}, {2, 4}, {3, 15}, {4, 5}, {5, 15}, {6, 20}};

TEST(ExtensionRun, PluginNamedByTheKestroExtPropertyRunsItsProgram) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn, nullptr);
    // The text after the @ is a setting for the plug-in. The factor 3 is built into kExpected: 2 *
    // 3 + 4 + 5 = 15, so another scale would need another table.
    ASSERT_NE(zorn->process_property("kestro_ext", Spec("@scale=3").c_str()), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    std::vector<uint8_t> bytes = ProgramBytes(kProgram);
    ASSERT_EQ(zorn->write_memory(kCode, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);
    EXPECT_EQ(zorn->run(), 1);
    for (const Expected& e : kExpected) {
        // The odd starting value makes a read that answers 1 without storing anything fail the
        // comparison below.
        unsigned long value = 0xBAD;
        EXPECT_EQ(zorn->read_reg(static_cast<int>(e.reg), &value), 1) << "r" << e.reg;
        EXPECT_EQ(value, e.value) << "r" << e.reg;
    }
    unsigned long pc = 0;
    EXPECT_EQ(zorn->read_reg(kAuxPc, &pc), 1);
    // The halt is the last of eleven four-byte instructions, so the core stops just past it at
    // 0x1000 + 44 = 0x102C. The skipped vmix.odd still takes up its word in this sum.
    EXPECT_EQ(pc, kCode + 4 * kProgram.size());
    zorn->destroy();
}

// The debugger reads and writes a register that an extension owns through the extension: r41
// lives in the plug-in (vmix leaves its result there), r42 the plug-in refuses.
TEST(ExtensionRun, DebuggerRegisterAccessGoesThroughTheOwningExtension) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn, nullptr);
    ASSERT_NE(zorn->process_property("kestro_ext", Spec("@scale=3").c_str()), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    std::vector<uint8_t> bytes = ProgramBytes(kProgram);
    ASSERT_EQ(zorn->write_memory(kCode, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);
    EXPECT_EQ(zorn->run(), 1);
    unsigned long value = 0;
    // The run has to come first: the 20 expected here is left by vmix r6, r2, r2. The vmix.odd
    // after it is skipped and so must not replace the value.
    EXPECT_EQ(zorn->read_reg(static_cast<int>(kPluginRegister), &value), 1);
    EXPECT_EQ(value, 20u) << "the last vmix result, kept in the plug-in";
    EXPECT_EQ(zorn->write_reg(static_cast<int>(kPluginRegister), 99), 1);
    value = 0;
    EXPECT_EQ(zorn->read_reg(static_cast<int>(kPluginRegister), &value), 1);
    EXPECT_EQ(value, 99u);
    // A refusal by the plug-in reaches the debugger as the result 0, for reads as well as writes.
    // The content of value is not checked after a refused read.
    EXPECT_EQ(zorn->read_reg(static_cast<int>(kRefusedRegister), &value), 0);
    EXPECT_EQ(zorn->write_reg(static_cast<int>(kRefusedRegister), 1), 0);
    zorn->destroy();
}

// With data encryption on (bit 31 of the bank-state register), the debugger reads and writes
// plaintext: memory holds what the crypt unit makes of it, and the caller's buffer is left as
// it was. A block of other than whole words is not converted.
TEST(ExtensionRun, DebuggerMemoryAccessConvertsEncryptedData) {
    constexpr uint32_t kKey = 0x3C;
    constexpr uint32_t kData = 0x2000;
    constexpr int kBankState = Kestro_zorn_intf::kFirstAuxRegister + 0x1F;
    // Each pass builds its own interface. The pass without encryption shows that a loaded crypt
    // unit leaves memory as plaintext until the bit is set, and the other pass that the bit alone
    // changes what is stored.
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encryption on" : "encryption off");
        ZORN* zorn = get_ZORN_interface_ex(FreshId());
        ASSERT_NE(zorn, nullptr);
        ASSERT_NE(zorn->process_property("kestro_isa_wren11", "1"), 0);
        // The key goes into the specification in decimal, so 0x3C is handed over as 60.
        const std::string spec = std::string(KESTRO_TEST_CRYPT_LIBRARY) + "@key=" + std::to_string(kKey);
        ASSERT_NE(zorn->process_property("kestro_ext", spec.c_str()), 0);
        ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
        if (encrypted) {
            unsigned long state = 0;
            ASSERT_EQ(zorn->read_reg(kBankState, &state), 1);
            // The old state is read first and combined with bit 31, so that turning encryption on
            // leaves the register's other bits as they were.
            ASSERT_EQ(zorn->write_reg(kBankState, state | 0x80000000ul), 1);
        }
        const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8};
        // A separate copy goes to write_memory, so that a conversion done in place in the caller's
        // buffer would show up as a difference from plain.
        std::vector<uint8_t> buffer = plain;
        ASSERT_EQ(zorn->write_memory(kData, buffer.data(), buffer.size(), 0), 8);
        EXPECT_EQ(buffer, plain) << "the caller's buffer is unchanged";
        std::vector<uint8_t> stored(8);
        sys::cpu::Processor* core = static_cast<Kestro_zorn_intf*>(zorn)->core();
        ASSERT_NE(core, nullptr);
        // Reading through the core rather than through read_memory gives the bytes as memory holds
        // them. A round trip through the debugger alone could not tell whether anything had been
        // encrypted.
        ASSERT_TRUE(core->ReadBlock(kData, 8, stored.data()));
        for (uint32_t i = 0; i < 8; ++i) {
            // The key byte depends on the address as well as on the key, so each position is
            // worked out with its own kData + i. With encryption off the XOR is with 0 and the
            // stored byte must equal the plain one.
            const uint8_t cipher = plain[i] ^ (encrypted ? kestro::test::crypt::KeyAt(kKey, kData + i) : 0);
            EXPECT_EQ(stored[i], cipher) << i;
        }
        std::vector<uint8_t> read(8);
        ASSERT_EQ(zorn->read_memory(kData, read.data(), read.size(), 0), 8);
        EXPECT_EQ(read, plain);
        // Three bytes are not whole words: the stored bytes come back as they are.
        std::vector<uint8_t> odd(3);
        // The expected bytes come from stored, not from plain: in the encrypted pass a three-byte
        // read returns ciphertext.
        ASSERT_EQ(zorn->read_memory(kData, odd.data(), odd.size(), 0), 3);
        EXPECT_EQ(odd, std::vector<uint8_t>(stored.begin(), stored.begin() + 3));
        zorn->destroy();
    }
}

// An extension object that a debugger hands over through the interface's registrar: one
// instruction vsum a, b, c (major 7, minor 5) := b + c.
class SumExtension final : public ZORN_kestroext {
public:
    unsigned version() override { return 4; }
    const char* name() override { return "test-sum"; }
    // Nothing is freed here because the test owns the extension as a local variable.
    void release() override {}
    int set_property(const char*, const char*) override { return 0; }
    // The access object is kept for execute, which writes its result through it. It therefore has
    // to be set before the first vsum runs.
    void set_simulator_access(ZORN_kestroext_simulator_access* access) override { access_ = access; }
    void prepare_for_new_simulation() override {}
    EiaInstructionDescriptor** get_eia_instructions() override { return instructions_; }
    // Slot 0 carries the number of the destination register, while slots 2 and 3 carry the source
    // values themselves. For vsum r3, r1, r2 with 20 and 22 in the sources, this writes 42 to
    // register 3.
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32 operands) override {
        access_->write_core_reg(operands.slots[0].value, operands.slots[2].value + operands.slots[3].value,
                                0);
        return 1;
    }
    // The null tables here and below declare no conditions, registers or interrupts of the
    // extension's own, so the matching access methods simply answer 0.
    const unsigned char* get_conditions() override { return nullptr; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return nullptr; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_aux_ranges() override { return nullptr; }
    int read_aux_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_aux_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_interrupt_acks() override { return nullptr; }
    void acknowledge_interrupt(unsigned) override {}
    const unsigned* get_protection_group() override { return nullptr; }
    unsigned get_flags() override { return 0; }
    unsigned get_latency() override { return 1; }
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 0; }
    unsigned get_mode() override { return 0; }

private:
    ZORN_kestroext_simulator_access* access_ = nullptr;
    EiaInstructionDescriptor vsum_{7, 1, 5, "vsum", nullptr, 1, 0, 0, 0};
    // The list ends with a null pointer and holds the address of this object's own vsum_. A copied
    // SumExtension would still point at the descriptor of the object it was copied from.
    EiaInstructionDescriptor* instructions_[2] = {&vsum_, nullptr};
};

TEST(ExtensionRun, ExtensionRegisteredThroughTheDebuggerRunsItsInstruction) {
    SumExtension extension;
    // The mask clears the top bit so that the identifier stays non-negative when converted to int.
    KESTRO_ZORN_EX* ex = get_KESTRO_ZORN_EX_interface_ex(static_cast<int>(FreshId() & 0x7FFFFFFF));
    ASSERT_NE(ex, nullptr);
    sys::cpu::ExtensionRegisterImpl* registrar = ex->get_extension_registrar();
    ASSERT_NE(registrar, nullptr);
    EXPECT_EQ(registrar->version(), 2u);
    // The extension is registered before prepare_for_new_program, and 0 means success here, unlike
    // the debugger calls around it, which answer 1.
    EXPECT_EQ(registrar->register_kestroext(&extension), 0);
    ZORN* zorn = ex->get_zorn();
    ASSERT_NE(zorn, nullptr);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    // The word is built with kVmix, whose encoding vsum's descriptor matches. The test plug-in is
    // not loaded in this test, so the instruction reaches SumExtension.
    const std::vector<uint8_t> bytes =
        ProgramBytes({enc::Rrr(kVmix, 3, 1, 2), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
    ASSERT_EQ(zorn->write_memory(kCode, const_cast<uint8_t*>(bytes.data()), bytes.size(), 0),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(zorn->write_reg(1, 20), 1);
    ASSERT_EQ(zorn->write_reg(2, 22), 1);
    ASSERT_EQ(zorn->write_reg(kAuxPc, kCode), 1);
    EXPECT_EQ(zorn->run(), 1);
    unsigned long value = 0;
    EXPECT_EQ(zorn->read_reg(3, &value), 1);
    EXPECT_EQ(value, 42u);
    // The zorn pointer was obtained from ex, so ex alone is destroyed. This happens while
    // extension is still in scope, as the registered object must outlive its simulation.
    ex->destroy();
}

// On a first-generation core with XY memory the debugger, and so GDB, reads and writes r32 as
// the window's word at its pointer, not the register-file slot an instruction last moved.
TEST(ExtensionRun, DebuggerReachesXyWindowRegisters) {
    // This must stay equal to the text given for kestro_isa_xy_x_base below, since the test
    // computes memory addresses from it.
    constexpr uint32_t kXBase = 0x20000;
    constexpr int kAux = Kestro_zorn_intf::kFirstAuxRegister;
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn, nullptr);
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"kestro_isa_plover", "1"},
                                      {"kestro_isa_xy", "1"},
                                      {"kestro_isa_xy_size", "8K"},
                                      {"kestro_isa_xy_x_base", "0x20000"},
                                      {"kestro_isa_xy_y_base", "0x30000"}}) {
        ASSERT_NE(zorn->process_property(name, value), 0) << name;
    }
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    sys::cpu::Processor* core = static_cast<Kestro_zorn_intf*>(zorn)->core();
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->xy_memory(), nullptr);
    // Modifier of r32: linear, offset 1, 16-bit data replicated; pointer 0 at word 3.
    ASSERT_EQ(zorn->write_reg(kAux + 0x88, 1 | 1u << 29 | 1u << 15), 1);
    // Data is 16 bits wide, so pointer value 3 selects byte offset 3 * 2 = 6. That is why the test
    // uses kXBase + 6.
    ASSERT_EQ(zorn->write_reg(kAux + 0x80, 3), 1);
    // The bytes are little-endian and form 0x1234. Replication puts that half into both halves of
    // the register, giving 0x12341234.
    uint8_t half[2] = {0x34, 0x12};
    ASSERT_EQ(zorn->write_memory(kXBase + 6, half, 2, 0), 2);
    // A distinct value is planted in the register-file slot, so a read that took the slot instead
    // of the window would return 0xDEAD.
    core->state().R[32] = 0xDEAD;
    unsigned long value = 0;
    EXPECT_EQ(zorn->read_reg(32, &value), 1);
    EXPECT_EQ(value, 0x12341234u);
    // The write stores the upper half of the value: 0xBEEF0000 leaves 0xBEEF in the window, seen
    // below as the bytes EF and BE. The lower half, 0, must not land there.
    EXPECT_EQ(zorn->write_reg(32, 0xBEEF0000), 1);
    ASSERT_EQ(zorn->read_memory(kXBase + 6, half, 2, 0), 2);
    EXPECT_EQ(half[0], 0xEF);
    EXPECT_EQ(half[1], 0xBE);
    unsigned long pointer = 0;
    // The modifier has offset 1, so an access that stepped the pointer would leave a value other
    // than 3. Debugger reads and writes must not disturb the program's position in the window.
    EXPECT_EQ(zorn->read_reg(kAux + 0x80, &pointer), 1);
    EXPECT_EQ(pointer, 3u) << "no pointer moves";
    zorn->destroy();
}

// This test runs the same program without the debugger interface: it builds the system from a
// command line, loads memory directly and drives the core itself.
TEST(ExtensionRun, PluginNamedByTheExtCoreOptionRunsItsProgram) {
    kestro::test::CommandLine line({"-o", "ext=" + Spec("@scale=3")});
    // The family and version are filled in before the second pass over the command line and before
    // ParseArchitecture, so both see the chosen core.
    line.configuration.isa_options->family = arch::conf::IsaOptions::kFamilyWren;
    line.configuration.isa_options->version = 1;
    ASSERT_TRUE(line.Second());
    line.sim().default_architecture = sys::testing::Description(1, 1);
    ASSERT_TRUE(line.configuration.ParseArchitecture());
    sys::System system(line.configuration);
    system.Create();
    sys::cpu::Processor& core = *system.core(0);
    // Checked before the program is loaded, so that a plug-in that failed to load is reported here
    // and not as a list of wrong register values.
    ASSERT_TRUE(core.units().extensions->HasEiaInstructions());
    const std::vector<uint8_t> bytes = ProgramBytes(kProgram);
    ASSERT_TRUE(system.shared_memory()->WriteBlock(kCode, static_cast<uint32_t>(bytes.size()), bytes.data()));
    sys::cpu::State& s = core.state();
    // Both the current and the next address are set, so that execution begins at kCode and does
    // not continue from an old next address. The restart comes after that.
    s.pc = s.next_pc = kCode;
    s.L = 1;
    core.RestartFromHalted();
    EXPECT_FALSE(system.Simulate(0)) << "the program halts";
    for (const Expected& e : kExpected) {
        EXPECT_EQ(s.R[e.reg], e.value) << "r" << e.reg;
    }
    EXPECT_EQ(s.pc, kCode + 4 * kProgram.size());
}

} // namespace
} // namespace kestro::zornint

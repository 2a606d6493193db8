#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "isa/trace/Tracer.h"
#include "isa/zorn/Disasm.h"
#include "support/Encoder.h"
#include "support/Families.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/plugin/TestExtensionNames.h"
#include "sys/cpu/mmu/ExtensionMemoryManagementUnit.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using kestro::test::LogCapture;

using namespace kestro::test::extension;

// A Wren core whose extension plug-ins load from the specifications given, as the system loads
// them after building the core and before its first reset.
class ExtensionPluginTest : public test::TestCore, public ::testing::Test {
protected:
    void StartWith(const std::string& spec, bool trace = false) {
        StartWith(test::FamilyNamed("Wren10"), spec, trace);
    }
    void StartWith(const test::Family& family, const std::string& spec, bool trace = false) {
        Start(family, [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.extensions.ext.insert(spec);
            if (trace) {
                sim.trace_flags =
                    arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceSymbols;
            }
        });
        ASSERT_NE(core_, nullptr);
        manager_ = core_->units().extensions;
        manager_->LoadExtensions();
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
        SetPc(kCode);
        S().L = 1;
    }

    // Runs `words` from kCode one instruction after another.
    void Run(std::initializer_list<uint32_t> words) {
        Program(words);
        SetPc(kCode);
        Step(static_cast<int>(words.size()));
    }

    std::string Disassemble(uint32_t word) {
        isa::zorn::Disasm disasm(core_->isa_options(), *manager_, word, 0);
        return disasm.context().text;
    }

    ExtensionManager* manager_ = nullptr;
};

TEST_F(ExtensionPluginTest, LoadedPluginRegistersWhatItDeclares) {
    LogCapture log(log::kLevelInfo);
    StartWith(Spec("@scale=3"));
    const std::string text = log.Take();
    EXPECT_NE(text.find("[PLUGIN] EXTENSION plugin '" KESTRO_TEST_EXTENSION_LIBRARY "' loaded from '"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Registered Extension 'kestro-test-extension', Interface version: 4"),
              std::string::npos);
    EXPECT_NE(text.find("[MMU-EXT] Registered range [0x00080000,0x00081fff]"), std::string::npos) << text;
    EXPECT_TRUE(manager_->HasExtensions());
    EXPECT_TRUE(manager_->IsEiaMajorOpcode(7));
    EXPECT_TRUE(manager_->IsExtensionCoreRegister(kExtensionRegister));
    EXPECT_TRUE(core_->registers().IsReadable(kExtensionRegister));
    EXPECT_TRUE(core_->registers().IsWritable(kExtensionRegister));
    EXPECT_STREQ(manager_->GetConditionName(kOdd), "odd");
    ASSERT_NE(manager_->FindAuxRange(0x705), nullptr);
    EXPECT_EQ(manager_->FindAuxRange(0x710), nullptr);
    ASSERT_NE(core_->units().memory_unit, nullptr);
    EXPECT_EQ(core_->units().memory_unit->GetKind(), mmu::MemoryUnitInterface::kExtensionMmu);
    // The reset that followed loading prepared the extension.
    void* handle = dlopen(KESTRO_TEST_EXTENSION_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto prepared = reinterpret_cast<unsigned (*)()>(dlsym(handle, "kestro_test_extension_prepared"));
    ASSERT_NE(prepared, nullptr);
    const unsigned before = prepared();
    ASSERT_TRUE(core_->Reset());
    EXPECT_EQ(prepared(), before + 1);
    dlclose(handle);
}

TEST_F(ExtensionPluginTest, ProgramRunsTheInstructionUsesTheRegisterAndTakesTheCondition) {
    StartWith(Spec("@scale=3"));
    // r40 := 5; r1 := 2; r2 := 4; vmix r3, r1, r2 = 2 * 3 + 4 + 5 = 15 (odd);
    // vmix.odd r1, r1, r2 = 2 * 3 + 4 + 5 = 15; mov r4, r40; vpeek r5.
    Run({enc::Rru6(enc::op::kMov, 0, kExtensionRegister, 5), enc::Rru6(enc::op::kMov, 0, 1, 2),
         enc::Rru6(enc::op::kMov, 0, 2, 4), enc::Rrr(kVmix, 3, 1, 2), enc::Cond(kVmix, 1, 2, kOdd),
         enc::Rrr(enc::op::kMov, 0, 4, kExtensionRegister), enc::Sop(kMajor7Single, kVpeek, 5, 0)});
    EXPECT_EQ(S().R[kExtensionRegister], 5u);
    EXPECT_EQ(S().R[3], 15u);
    EXPECT_EQ(S().R[1], 15u);
    EXPECT_EQ(S().R[4], 5u);
    EXPECT_EQ(S().R[5], 15u);
    EXPECT_EQ(S().pc, kCode + 7 * 4);
    EXPECT_EQ(core_->exception().vector_number, 0u);

    // The last result is even now: the conditional form is skipped.
    S().R[kExtensionRegister] = 4;
    S().R[1] = 2;
    Run({enc::Rrr(kVmix, 3, 1, 2), enc::Cond(kVmix, 1, 2, kOdd)});
    EXPECT_EQ(S().R[3], 14u);
    EXPECT_EQ(S().R[1], 2u);
}

// r41 lives in the plug-in: an instruction that reads it reads what the plug-in holds (vmix
// set it), and one that writes it hands the value to the plug-in.
TEST_F(ExtensionPluginTest, RegisterKeptInThePluginMovesAroundEachInstruction) {
    StartWith(Spec("@scale=3"));
    void* handle = dlopen(KESTRO_TEST_EXTENSION_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto own = reinterpret_cast<unsigned (*)()>(dlsym(handle, "kestro_test_extension_own_register"));
    ASSERT_NE(own, nullptr);
    // r40 := 5; r1 := 2; r2 := 4; vmix r3, r1, r2 = 15 (the plug-in's r41 too); mov r4, r41;
    // add r41, r4, 2; add r5, r41, r41.
    Run({enc::Rru6(enc::op::kMov, 0, kExtensionRegister, 5), enc::Rru6(enc::op::kMov, 0, 1, 2),
         enc::Rru6(enc::op::kMov, 0, 2, 4), enc::Rrr(kVmix, 3, 1, 2),
         enc::Rrr(enc::op::kMov, 0, 4, kPluginRegister)});
    EXPECT_EQ(S().R[3], 15u);
    EXPECT_EQ(S().R[4], 15u) << "the source came from the plug-in";
    Run({enc::Rru6(enc::op::kAdd, kPluginRegister, 4, 2)});
    EXPECT_EQ(own(), 17u) << "the destination reached the plug-in";
    S().R[kPluginRegister] = 0; // the register file's copy is not where the value lives
    Run({enc::Rrr(enc::op::kAdd, 5, kPluginRegister, kPluginRegister)});
    EXPECT_EQ(S().R[5], 34u);
    EXPECT_EQ(core_->exception().vector_number, 0u);
    dlclose(handle);
}

// The plug-in refuses every access of r42: an instruction that reads or writes it is an
// instruction error at its own address, and the PC does not move past it.
TEST_F(ExtensionPluginTest, RefusedRegisterAccessIsAnInstructionError) {
    struct Case {
        const char* name;
        uint32_t word;
    };
    const Case cases[] = {
        {"read", enc::Rrr(enc::op::kMov, 0, 4, kRefusedRegister)},
        {"write", enc::Rru6(enc::op::kMov, 0, kRefusedRegister, 3)},
        {"read and write", enc::Rru6(enc::op::kAdd, kRefusedRegister, kRefusedRegister, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(Spec(""));
        S().R[4] = 0x44;
        Run({c.word});
        EXPECT_EQ(S().auxs[aux::ECR], Ecr(exc::ExceptionCauseEnum::IllegalInstruction));
        EXPECT_EQ(S().auxs[aux::ERET], kCode);
        EXPECT_EQ(S().R[4], 0x44u);
    }
}

// On Zornv2 cores an extension instruction that blocks for more than one cycle may not write
// LP_COUNT; a single-cycle or pipelined one may, and so may any on a first-generation core.
TEST_F(ExtensionPluginTest, MultiCycleExtensionInstructionWritingLoopCountIsAnInstructionError) {
    struct Case {
        const char* family;
        const char* properties;
        bool illegal;
    };
    const Case cases[] = {
        {"Heron10", "@latency=4@flags=1", true},  {"Wren10", "@latency=4@flags=1", true},
        {"Heron10", "@latency=1@flags=1", false}, {"Heron10", "@latency=4", false},
        {"Plover", "@latency=4@flags=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + c.properties);
        StartWith(test::FamilyNamed(c.family), Spec(c.properties));
        S().R[kExtensionRegister] = 0;
        S().R[1] = 2;
        S().R[2] = 3;
        S().R[60] = 100;
        Run({enc::Rrr(kVmix, 60, 1, 2)});
        if (c.illegal) {
            EXPECT_EQ(S().auxs[aux::ECR], Ecr(exc::ExceptionCauseEnum::IllegalInstruction));
            EXPECT_EQ(S().auxs[aux::ERET], kCode);
            EXPECT_EQ(S().R[60], 100u);
        } else {
            EXPECT_EQ(S().R[60], 5u);
            EXPECT_EQ(S().pc, kCode + 4);
        }
    }
}

TEST_F(ExtensionPluginTest, TraceAndDisassemblyNameTheExtension) {
    StartWith(Spec("@scale=3"), true);
    ASSERT_TRUE(core_->trace_flag());
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    core_->tracer()->SetOutHandle(out);
    S().R[kExtensionRegister] = 1;
    S().R[1] = 1;
    S().R[2] = 1;
    const uint32_t conditional = enc::Cond(kVmix, 1, 2, kOdd);
    Exec(enc::Rrr(kVmix, 3, 1, kExtensionRegister));
    core_->TraceEmit();
    Exec(conditional);
    core_->TraceEmit();
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        text += buffer;
    }
    std::fclose(out);
    core_->tracer()->SetOutHandle(stdout);
    EXPECT_NE(text.find("vmix"), std::string::npos) << text;
    EXPECT_NE(text.find("r40"), std::string::npos) << text;
    EXPECT_NE(text.find("vmix.odd"), std::string::npos) << text;
    EXPECT_NE(text.find(" : vmix => 0x00000005"), std::string::npos) << text;

    EXPECT_NE(Disassemble(enc::Rrr(kVmix, 3, 1, kExtensionRegister)).find("vmix"), std::string::npos);
    EXPECT_NE(Disassemble(conditional).find("vmix.odd"), std::string::npos) << Disassemble(conditional);
    // An instruction registered without a name prints as the generic extension instruction.
    const std::string nameless = Disassemble(enc::Sop(kMajor7Single, kNameless, 5, 0));
    EXPECT_EQ(nameless.rfind("eia-instr", 0), 0u) << nameless;
}

TEST_F(ExtensionPluginTest, AuxiliaryRangeReachesThePlugin) {
    StartWith(Spec(""));
    S().R[1] = 0x1234;
    Run({enc::Rru6(enc::op::kMov, 0, 2, 0), enc::Rs12(enc::op::kSr, 1, 0x705),
         enc::Rs12(enc::op::kLr, 3, 0x705)});
    EXPECT_EQ(S().R[3], 0x1234u);
    uint32_t value = 0;
    EXPECT_TRUE(core_->AuxRegRead(0x705, &value, 0));
    EXPECT_EQ(value, 0x1234u);
    // The plug-in refuses 0x70F with a privilege violation, which a program's read raises.
    Run({enc::Rs12(enc::op::kLr, 3, 0x70F)});
    EXPECT_EQ(core_->exception().vector_number, 0u);
    EXPECT_EQ(S().auxs[aux::ECR] >> 16,
              core_->exception().GetVectorNumber(exc::ExceptionVectorEnum::PrivilegeViolation));
}

// A debugger's access gets no exception of its own, but the plug-in's status still enters one:
// the plug-in is told the access is not the program's and answers a privilege violation anyway.
TEST_F(ExtensionPluginTest, APluginsRefusalOfADebuggerAccessEntersItsException) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        StartWith(Spec(""));
        uint32_t value = 0x55;
        const bool done = write ? core_->AuxRegWrite(0x70F, value, 0) : core_->AuxRegRead(0x70F, &value, 0);
        EXPECT_FALSE(done);
        EXPECT_EQ(S().auxs[aux::ECR] >> 16,
                  core_->exception().GetVectorNumber(exc::ExceptionVectorEnum::PrivilegeViolation));
        // A register the plug-in serves is read and written without an exception.
        S().auxs[aux::ECR] = 0;
        EXPECT_TRUE(core_->AuxRegWrite(0x705, 0x1234, 0));
        EXPECT_TRUE(core_->AuxRegRead(0x705, &value, 0));
        EXPECT_EQ(value, 0x1234u);
        EXPECT_EQ(S().auxs[aux::ECR], 0u);
    }
}

// A range that programs may not read or write: Finch reads IDENTITY and ignores the write;
// the other families log the denial and raise the illegal-instruction exception (on Plover the
// fetch leaves the check to the access).
TEST_F(ExtensionPluginTest, SealedAuxiliaryRangeDeniesProgramAccess) {
    struct Case {
        const char* family;
        bool write;
        const char* log;
    };
    const Case cases[] = {
        {"Finch", false, nullptr},
        {"Finch", true, nullptr},
        {"Plover", false, "AUX-READ READ PERMISSION DENIED - (EXT) AUX REG: 0x00000725"},
        {"Plover", true, "AUX-WRITE WRITE PERMISSION DENIED - (EXT) AUX REG: 0x00000725"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + (c.write ? " write" : " read"));
        StartWith(test::FamilyNamed(c.family), Spec("@sealed"));
        ASSERT_NE(manager_->FindAuxRange(0x725), nullptr);
        S().R[1] = 0x55;
        S().R[3] = 0x33;
        LogCapture log(log::kLevelDebug0);
        Run({c.write ? enc::Rs12(enc::op::kSr, 1, 0x725) : enc::Rs12(enc::op::kLr, 3, 0x725)});
        const std::string text = log.Take();
        if (c.log == nullptr) {
            EXPECT_EQ(S().auxs[aux::ECR], 0u);
            EXPECT_EQ(S().pc, kCode + 4);
            EXPECT_EQ(S().R[3], c.write ? 0x33u : S().auxs[aux::IDENTITY]);
        } else {
            EXPECT_EQ(S().auxs[aux::ECR], Ecr(exc::ExceptionCauseEnum::IllegalInstruction));
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
    }
}

TEST_F(ExtensionPluginTest, ExtensionMmuTranslatesItsRangeAndNothingElse) {
    StartWith(Spec(""));
    Fill(kPhysicalPage + 0x10, {0x11, 0x22, 0x33, 0x44});
    Fill(kVirtualPage + 0x2010, {0x55, 0x66, 0x77, 0x88});
    uint32_t word = 0;
    // A load through the plug-in's page reads the physical page it names.
    S().R[1] = kVirtualPage;
    Run({enc::Ld({}, 2, 1, 0x10)});
    EXPECT_EQ(S().R[2], BigEndian() ? 0x11223344u : 0x44332211u);
    // Just above the range the core's own unit translates.
    S().R[1] = kVirtualPage + 0x2000;
    Run({enc::Ld({}, 2, 1, 0x10)});
    EXPECT_EQ(S().R[2], BigEndian() ? 0x55667788u : 0x88776655u);
    (void)word;

    auto* unit = static_cast<mmu::ExtensionMemoryManagementUnit*>(core_->units().memory_unit);
    mmu::MemoryUnitInterface* wrapped = unit->wrapped();
    ASSERT_NE(wrapped, nullptr);
    // Resets reach the wrapped unit and leave the ranges alone.
    ASSERT_TRUE(core_->Reset());
    EXPECT_EQ(core_->units().memory_unit, unit);
    EXPECT_EQ(unit->wrapped(), wrapped);
    EXPECT_EQ(unit->ranges().size(), 1u);
}

// What a broken plug-in does ends in log lines, and the core runs on.
TEST_F(ExtensionPluginTest, BrokenPluginsAreLoggedAndTheCoreRuns) {
    struct Case {
        const char* name;
        std::string spec;
        const char* log;
    };
    const Case cases[] = {
        {"missing library", "/nonexistent/kestro/libnothing.so@scale=2",
         "could not be loaded: plugin skipped"},
        {"no entry points", KESTRO_TEST_PLUGIN_NO_ENTRY_LIBRARY, "did not contain any extensions"},
        {"wrong version", Spec("@fault=version"), "has unsupported interface version 9: extension ignored"},
        {"unknown property", Spec("@colour=blue"), ": Unhandled property: colour"},
        {"bad opcode kind", Spec("@fault=entries"), "has invalid opcode kind: '0x00000004'"},
        {"bad core register", Spec("@fault=entries"),
         "Extended core register '20' is outside the extension range"},
        {"core register twice", Spec("@fault=entries"), "Extended core register '40' already defined"},
        {"bad aux range", Spec("@fault=entries"), "Invalid extended aux reg range [0x00000720,0x00000710]"},
        {"bad condition", Spec("@fault=entries"),
         "EIA Condition '0x0000000f' is outside the extension range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::kLevelWarn);
        StartWith(c.spec);
        EXPECT_NE(log.Take().find(c.log), std::string::npos);
        S().R[1] = 2;
        Run({enc::Rru6(enc::op::kAdd, 1, 1, 3)});
        EXPECT_EQ(S().R[1], 5u);
        EXPECT_EQ(S().pc, kCode + 4);
    }
}

TEST_F(ExtensionPluginTest, BadEntriesLeaveTheSoundOnesRegistered) {
    StartWith(Spec("@fault=entries"));
    // The invalid aux range ended the list; the good descriptor after the bad one is there.
    EXPECT_EQ(manager_->FindAuxRange(0x705), nullptr);
    EXPECT_TRUE(manager_->IsExtensionCoreRegister(kExtensionRegister));
    EXPECT_FALSE(manager_->IsExtensionCoreRegister(20));
    EXPECT_NE(manager_->FindEiaInstruction(kEiaDualOperand, ExtensionManager::MakeEiaKey(7, 5)), nullptr);
    EXPECT_EQ(manager_->FindEiaInstruction(kEiaDualOperand, ExtensionManager::MakeEiaKey(7, 6)), nullptr);
}

TEST_F(ExtensionPluginTest, PluginCallThatWouldAssertIsLoggedAndIgnored) {
    LogCapture log;
    StartWith(Spec("@fault=exception"));
    Run({enc::Rrr(kVmix, 3, 1, 2)});
    EXPECT_NE(log.Take().find("set_exception: unknown exception field 7 ignored"), std::string::npos);
    // The exception the plug-in did describe is entered.
    const exc::Exception& e = core_->exception();
    EXPECT_EQ(S().auxs[aux::ECR], e.GetVectorNumber(exc::ExceptionVectorEnum::Extension) << 16 | 0x42u << 8);
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
}

TEST_F(ExtensionPluginTest, PluginMmuFaultWithoutRecordRaisesAProtectionViolation) {
    StartWith(Spec("@fault=mmu"));
    S().R[1] = kVirtualPage;
    Run({enc::Ld({}, 2, 1, 0x10)});
    const exc::Exception& e = core_->exception();
    EXPECT_EQ(S().auxs[aux::ECR],
              e.GetEcrEncoding(exc::ExceptionVectorEnum::ProtectionViolation,
                               exc::ExceptionCauseEnum::LoadTLBfault, exc::ExceptionParamEnum::Zero));
    EXPECT_EQ(S().auxs[aux::EFA], kVirtualPage + 0x10);
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
}

} // namespace
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu {
namespace {

// The callbacks a plug-in calls, on a core without plug-ins.
class ExtensionCallbackTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override { Start(test::FamilyNamed("Heron10")); }
    ZORN_kestroext_simulator_access& Access() { return *core_->units().extensions->GetAccess(); }
    ZORN_kestroext_simulator_access_ex& AccessEx() { return *core_->units().extensions->GetAccessEx(); }
};

TEST_F(ExtensionCallbackTest, CoreRegistersAndPairs) {
    unsigned value = 0xDEAD;
    EXPECT_EQ(Access().read_core_reg(64, &value, 0), 0);
    EXPECT_EQ(value, 0xDEADu);
    EXPECT_EQ(Access().write_core_reg(60, 9, 0), 1);
    EXPECT_EQ(S().R[60], 9u);
    EXPECT_EQ(S().lpc_next, 9u);
    EXPECT_EQ(Access().write_core_reg(7, 0x77, 0), 1);
    EXPECT_EQ(Access().read_core_reg(7, &value, 0), 1);
    EXPECT_EQ(value, 0x77u);

    unsigned long long pair = 0;
    EXPECT_EQ(Access().read_core_reg_pair(5, &pair, 0), 0);
    EXPECT_EQ(Access().write_core_reg_pair(4, 0x1111222233334444ull, 0), 1);
    const bool swapped = BigEndian();
    EXPECT_EQ(S().R[swapped ? 5 : 4], 0x33334444u);
    EXPECT_EQ(S().R[swapped ? 4 : 5], 0x11112222u);
    EXPECT_EQ(Access().read_core_reg_pair(4, &pair, 0), 1);
    EXPECT_EQ(pair, 0x1111222233334444ull);
}

TEST_F(ExtensionCallbackTest, PairsOnlyOnHeron) {
    Start(test::FamilyNamed("Wren10"));
    unsigned long long pair = 0;
    EXPECT_EQ(Access().read_core_reg_pair(4, &pair, 0), 0);
    EXPECT_EQ(Access().write_core_reg_pair(4, 1, 0), 0);
}

TEST_F(ExtensionCallbackTest, FlagsAsBits11To8) {
    S().Z = 1;
    S().N = 0;
    S().C = 1;
    S().V = 0;
    unsigned flags = 0;
    EXPECT_EQ(Access().read_flags(&flags), 1);
    EXPECT_EQ(flags, (1u << 11) | (1u << 9));
    EXPECT_EQ(Access().write_flags(1u << 10 | 1u << 8), 1);
    EXPECT_EQ(S().Z, 0);
    EXPECT_EQ(S().N, 1);
    EXPECT_EQ(S().C, 0);
    EXPECT_EQ(S().V, 1);
}

TEST_F(ExtensionCallbackTest, ExceptionFieldsByKind) {
    ExtensionState& state = core_->units().extensions->GetExtensionState();
    struct Case {
        bool extended;
        unsigned kind;
        unsigned value;
    };
    for (const Case& c : {Case{false, 0, 0x123}, Case{false, 1, 0x145}}) {
        c.extended ? AccessEx().set_exception(c.kind, c.value) : Access().set_exception(c.kind, c.value);
    }
    EXPECT_EQ(state.cause, 0x23u);
    EXPECT_EQ(state.param, 0x45u);
    for (const Case& c : {Case{true, 0, 0x10A}, Case{true, 1, 0x2B}, Case{true, 2, 0x7},
                          Case{true, 3, 0x12345678}, Case{true, 4, 0x9ABCDEF1}}) {
        c.extended ? AccessEx().set_exception(c.kind, c.value) : Access().set_exception(c.kind, c.value);
    }
    EXPECT_EQ(state.vector, 0x0Au);
    EXPECT_EQ(state.cause, 0x2Bu);
    EXPECT_EQ(state.param, 0x07u);
    EXPECT_EQ(state.efa, 0x12345678u);
    EXPECT_EQ(state.eret, 0x9ABCDEF1u);
    LogCapture log;
    Access().set_exception(2, 1);
    AccessEx().set_exception(5, 1);
    EXPECT_NE(log.Take().find("set_exception: unknown exception field 5 ignored"), std::string::npos);
    EXPECT_EQ(state.param, 0x07u);
    AccessEx().set_next_pc(0x4444);
    EXPECT_EQ(state.next_pc, 0x4444u);
}

TEST_F(ExtensionCallbackTest, MemoryThroughTheCore) {
    Fill(0x6000, {1, 2, 3, 4});
    uint8_t buffer[4] = {};
    EXPECT_EQ(Access().read_memory(0x6000, buffer, 4, 1), 4u);
    EXPECT_EQ(buffer[2], 3);
    const uint8_t data[2] = {9, 8};
    ZORN_mem_trans request{0x6001, 2, const_cast<uint8_t*>(data), 1};
    EXPECT_EQ(AccessEx().write_memory(&request), 2u);
    EXPECT_EQ(Bytes(0x6000, 4), (std::vector<uint8_t>{1, 9, 8, 4}));
    EXPECT_EQ(Access().read_memory(0x6000, nullptr, 4, 0), 0u);
}

} // namespace
} // namespace kestro::sys::cpu

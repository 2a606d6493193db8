// The translations of the instructions that extension units execute (plug-in instructions and
// their permission check, FPX, UIX, the FPU and the DSP extension instructions), each compiled by
// the host compiler and run against the interpreter from the same state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/Encoder.h"
#include "support/Families.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/plugin/TestExtensionNames.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/SingleInstructionModule.h"

namespace kestro::translate::testing {
namespace {

namespace enc = kestro::test;
namespace x5 = enc::x5;
namespace x5sop = enc::x5sop;
namespace x6 = enc::x6;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;
using sys::cpu::State;

constexpr uint32_t kSentinel = 0x5EB71E1u;
constexpr uint32_t kEq = 1;
constexpr uint32_t kRegLimm = 62;
constexpr uint32_t kAllMultipliers =
    IsaOptions::kMpy16 | IsaOptions::kMpy32 | IsaOptions::kMac | IsaOptions::kMacd | IsaOptions::kQmpyh;
const enc::Family kHeron11{"Heron11", IsaOptions::kFamilyHeron, 2, true};

// Operand pairs at the edges of the 16- and 32-bit ranges, zero divisors and the overflowing
// division among them; r4..r7 hold two pairs for the 64-bit forms.
constexpr uint32_t kOperands[][2] = {
    {0x10000, 0x10000},
    {0xFFFFFFFF, 2},
    {0x80000000, 0xFFFFFFFF},
    {0x00018000, 2},
    {7, 0},
    {0x7FFFFFFF, 2},
    {0, 3},
    {0x12345678, 0x9ABCDEF0},
    {0xFFFFFFF9, 0xFFFFFFFE},
    {0x3FC00000, 0x40200000},
};

std::vector<SingleInstructionTest::Prepared> States(bool with_dz) {
    std::vector<SingleInstructionTest::Prepared> states;
    for (const auto& pair : kOperands) {
        for (uint8_t dz : {0, 1}) {
            if (dz != 0 && !with_dz) {
                continue;
            }
            const uint32_t b = pair[0], c = pair[1];
            char name[64];
            snprintf(name, sizeof(name), "0x%08x, 0x%08x, DZ %u", b, c, dz);
            states.push_back({name, [=](State& s) {
                                  s.R[1] = b;
                                  s.R[2] = c;
                                  s.R[3] = kSentinel;
                                  s.R[4] = b;
                                  s.R[5] = c;
                                  s.R[6] = c ^ 0x80000000u;
                                  s.R[7] = b + 1;
                                  s.R[8] = kSentinel;
                                  s.R[9] = kSentinel;
                                  s.Z = 0;
                                  s.N = 1;
                                  s.C = 1;
                                  s.V = 0;
                                  s.DZ = dz;
                              }});
        }
    }
    return states;
}

class CompilerExtensionTest : public SingleInstructionTest {
protected:
    void SetUp() override {
        if (!HaveCompiler()) {
            GTEST_SKIP() << "no host C compiler";
        }
    }
    // A Wren core with the test plug-in loaded from `spec`, as the system loads it.
    void StartWithPlugin(const std::string& spec) {
        StartFast(enc::FamilyNamed("Wren10"),
                  [&](arch::conf::SimOptions&, IsaOptions& isa) { isa.extensions.ext.insert(spec); });
        core_->units().extensions->LoadExtensions();
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
    }
    // What the core decodes `words` at kCode as: an illegal word is no multiply.
    uint8_t DecodedOpcode(const std::vector<uint32_t>& words) {
        Program({words.front()});
        isa::zorn::Dcode d;
        EXPECT_EQ(core_->translation()->FetchAndDecode(kCode, kCode, &d), 0u);
        return d.opcode;
    }
    // The three-register, flag-setting, conditional and destination-less forms of `op`.
    static std::vector<Form> Forms(enc::Op32 op, uint32_t a = 3) {
        return {{"", {enc::Rrr(op, a, 1, 2)}},
                {".f", {enc::Rrr(op, a, 1, 2, true)}},
                {".eq.f", {enc::Cond(op, 1, 2, kEq, true)}},
                {" to 0 .f", {enc::Rrr(op, kRegLimm, 1, 2, true)}}};
    }
    // The same over register pairs: r8 <- r4, r6.
    static std::vector<Form> PairForms(enc::Op32 op) {
        return {{"", {enc::Rrr(op, 8, 4, 6)}}, {".f", {enc::Rrr(op, 8, 4, 6, true)}}};
    }
};

TEST_F(CompilerExtensionTest, MultiplyOptionOperationsAreInlineOnBothFamilies) {
    const struct {
        const char* name;
        enc::Op32 op;
    } rows[] = {
        {"mpy", enc::op::kMpy},     {"mpyu", enc::op::kMpyu}, {"mpyh", enc::op::kMpyh},
        {"mpyhu", enc::op::kMpyhu}, {"mpyw", enc::op::kMpyw}, {"mpyuw", enc::op::kMpyuw},
        {"div", x5::kDiv},          {"divu", x5::kDivu},      {"rem", x5::kRem},
        {"remu", x5::kRemu},
    };
    for (const enc::Family* family : {&enc::FamilyNamed("Wren10"), &enc::FamilyNamed("Heron10")}) {
        StartFast(*family, [](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.mpy_options = IsaOptions::kMpy16 | IsaOptions::kMpy32;
            isa.div_rem_option = 1;
        });
        ASSERT_EQ(core_->translation()->GetDspOperationOwner(static_cast<uint32_t>(OpCode::ExtDspOp::mpy)),
                  1);
        for (const auto& row : rows) {
            CheckForms(std::string(family->name) + " " + row.name, Forms(row.op), States(true));
        }
    }
}

TEST_F(CompilerExtensionTest, ADivideByZeroEntersTheExceptionAndLeavesTheBlock) {
    StartFast(enc::FamilyNamed("Heron10"),
              [](arch::conf::SimOptions&, IsaOptions& isa) { isa.div_rem_option = 1; });
    bool translated = false;
    const std::string body = Emit({enc::Rrr(x5::kDivu, 3, 1, 2)}, &translated);
    ASSERT_TRUE(translated);
    EXPECT_NE(body.find("\treturn;\n"), std::string::npos) << body;
    std::string error;
    ASSERT_TRUE(Build(body, &error)) << error;
    ExpectSameAsInterpreter(
        [](State& s) {
            s.R[1] = 9;
            s.R[2] = 0;
            s.R[3] = kSentinel;
            s.DZ = 1;
        },
        "divu by zero with DZ");
    S().R[1] = 9;
    S().R[2] = 0;
    S().R[3] = kSentinel;
    S().DZ = 1;
    RunTranslated();
    EXPECT_EQ(S().AE, 1);
    EXPECT_EQ(S().auxs[sys::cpu::aux::ERET], TestCore::kCode);
    EXPECT_EQ(S().auxs[sys::cpu::aux::EFA], TestCore::kCode);
    EXPECT_EQ(S().R[3], kSentinel);
}

TEST_F(CompilerExtensionTest, SecondGenerationDspOperationsCallTheDispatchOnBothDspVersions) {
    const struct {
        const char* name;
        std::vector<Form> forms;
    } rows[] = {
        {"adds", Forms(x5::kAdds)},
        {"mac", Forms(x5::kMac)},
        {"dmpyh", Forms(x5::kDmpyh)},
        {"vadd2h", Forms(x5::kVadd2h)},
        {"setacc", {{"", {enc::Rrr(x5::kSetacc, kRegLimm, 1, 2)}}}},
        {"sat16", {{"", {enc::Sop(x5::kSingle, x5sop::kSat16, 3, 2)}}}},
        {"getacc", {{"", {enc::Sop(x5::kSingle, x5sop::kGetacc, 3, 2)}}}},
        {"mpyf", Forms(x6::kMpyf)},
    };
    for (uint8_t version : {1, 2}) {
        StartFast(enc::FamilyNamed("Wren11"), [=](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.mpy_options = IsaOptions::kMpy16 | IsaOptions::kMpy32;
            isa.dsp_option = version;
            isa.div_rem_option = 1;
        });
        const std::string family = "DSP " + std::to_string(version) + " ";
        for (const auto& row : rows) {
            CheckForms(family + row.name, row.forms, States(false));
        }
        // The multiplies and the divider of this core: inline or through the dispatch as their
        // owner decides.
        for (enc::Op32 op : {enc::op::kMpy, enc::op::kMpyw, x5::kDiv, x5::kRemu}) {
            CheckForms(family + "multiply", Forms(op), States(true));
        }
        if (version == 2) {
            CheckForms(family + "cmpyhnfr", {{".f", {enc::Rrr(x6::kCmpyhnfr, 3, 1, 2, true)}}},
                       States(false));
        }
    }
}

TEST_F(CompilerExtensionTest, WideMultiplyOptionOperationsPassRegisterPairs) {
    for (const enc::Family* family : {&enc::FamilyNamed("Heron10"), &kHeron11}) {
        StartFast(*family,
                  [](arch::conf::SimOptions&, IsaOptions& isa) { isa.mpy_options = kAllMultipliers; });
        // The dual 16-bit multiplies have no flag-setting form: with F set the word is their
        // fractional form, which needs the DSP option.
        const auto plain = [](enc::Op32 op) { return std::vector<Form>{{"", {enc::Rrr(op, 8, 4, 6)}}}; };
        const struct {
            const char* name;
            std::vector<Form> forms;
        } rows[] = {
            {"mpyd", PairForms(x5::kMpyd)},     {"qmpyh", PairForms(x5::kQmpyh)},
            {"dmpywh", PairForms(x5::kDmpywh)}, {"vadd2", PairForms(x5::kVadd2)},
            {"mac", PairForms(x5::kMac)},       {"vmpy2h", plain(x5::kVmpy2h)},
            {"vmpy2hu", plain(x5::kVmpy2hu)},   {"vmac2h", plain(x5::kVmac2h)},
            {"vmac2hu", plain(x5::kVmac2hu)},
        };
        for (const auto& row : rows) {
            for (const Form& form : row.forms) {
                EXPECT_EQ(DecodedOpcode(form.words), OpCode::zornext_dsp_inst) << row.name << form.name;
            }
            CheckForms(std::string(family->name) + " " + row.name, row.forms, States(false));
        }
    }
}

TEST_F(CompilerExtensionTest, OperationsWithoutAnEmitterAreLeftToTheInterpreter) {
    StartFast(enc::FamilyNamed("Heron10"), [](arch::conf::SimOptions&, IsaOptions& isa) {
        isa.mpy_options = kAllMultipliers;
        isa.dsp_option = 2;
    });
    const struct {
        const char* name;
        uint8_t opcode;
        uint32_t sub_op;
    } rows[] = {
        {"modif", OpCode::zornext_dsp_inst, static_cast<uint32_t>(OpCode::ExtDspOp::modif)},
        {"rtsc", OpCode::zornext_inst, 32},
        {"FPU operation 22", OpCode::zornext_fpu_inst, 22},
    };
    for (const auto& row : rows) {
        isa::zorn::Dcode d;
        d.opcode = row.opcode;
        d.sub_op = row.sub_op;
        d.size = 4;
        bool translated = true;
        EXPECT_EQ(EmitRecord(d, &translated), "") << row.name;
        EXPECT_FALSE(translated) << row.name;
    }
}

TEST_F(CompilerExtensionTest, FpuOperationsCommitOnlyACompletedResult) {
    StartFast(enc::FamilyNamed("Heron10"), [](arch::conf::SimOptions&, IsaOptions& isa) {
        isa.fpus_option = true;
        isa.fpud_option = true;
        isa.fpu_mac_option = true;
        isa.fpus_div_option = true;
        isa.fpud_div_option = true;
    });
    // Comparisons set flags and write nothing; the others write single or double results.
    for (uint8_t sub = 0; sub <= 8; ++sub) {
        const enc::Op32 op{6, sub};
        const bool compare = sub == 3 || sub == 4;
        CheckForms("single " + std::to_string(sub),
                   {{"", {enc::Rrr(op, compare ? 0 : 3, 1, 2, compare)}},
                    {".eq", {enc::Cond(op, 1, 2, kEq, compare)}}},
                   States(false));
    }
    for (uint8_t sub = 48; sub <= 57; ++sub) {
        const enc::Op32 op{6, sub};
        const bool compare = sub == 51 || sub == 52;
        CheckForms("double " + std::to_string(sub),
                   {{"", {enc::Rrr(op, compare ? 0 : 8, 4, 6, compare)}},
                    {".eq", {enc::Cond(op, 4, 6, kEq, compare)}}},
                   States(false));
    }
    CheckForms("fcvt32_64", {{"", {enc::Rrr(x6::kFCvt32_64, 8, 1, 2)}}}, States(false));
    CheckForms("square roots",
               {{"single", {enc::Sop(x6::kFSqrt, enc::x6sop::kFsSqrt, 3, 2)}},
                {"double", {enc::Sop(x6::kFSqrt, enc::x6sop::kFdSqrt, 8, 6)}}},
               States(false));
}

TEST_F(CompilerExtensionTest, FpxAndUixOperations) {
    StartFast(enc::FamilyNamed("Plover"), [](arch::conf::SimOptions&, IsaOptions& isa) {
        isa.spfp = true;
        isa.dpfp = true;
        isa.uix = true;
    });
    for (uint32_t sub : {0u, 1u, 2u, 8u, 9u, 12u, 16u, 20u, 24u, 32u, 33u, 36u, 40u, 41u}) {
        CheckForms("extension " + std::to_string(sub), Forms({6, static_cast<uint8_t>(sub)}), States(false));
    }
}

TEST_F(CompilerExtensionTest, PluginInstructionsRunThroughTheRuntime) {
    using namespace enc::extension;
    StartWithPlugin(Spec("@scale=3"));
    CheckForms("vmix", Forms(kVmix), States(false));
    CheckForms("vpeek", {{"", {enc::Sop(kMajor7Single, kVpeek, 5, 0)}}}, States(false));
}

TEST_F(CompilerExtensionTest, ProtectedPluginInstructionsCheckThePermissionInUserModeOnly) {
    using namespace enc::extension;
    constexpr uint32_t kGroup = 5;
    StartWithPlugin(Spec("@scale=3@group=5"));
    ASSERT_TRUE(core_->units().extensions->IsPermissionCheckingEnabled());
    bool translated = false;
    const std::string body = Emit({enc::Rrr(kVmix, 3, 1, 2)}, &translated);
    ASSERT_TRUE(translated);
    ASSERT_NE(body.find("cpuEiaMissingPerms"), std::string::npos) << body;
    std::string error;
    ASSERT_TRUE(Build(body, &error)) << error;
    const struct {
        const char* name;
        uint8_t user;
        uint32_t xpu;
    } rows[] = {
        {"kernel mode", 0, 0},
        {"user mode with the group", 1, 1u << kGroup},
        {"user mode without the group", 1, ~(1u << kGroup)},
    };
    for (const auto& row : rows) {
        ExpectSameAsInterpreter(
            [&](State& s) {
                s.R[1] = 2;
                s.R[2] = 4;
                s.R[3] = kSentinel;
                s.U = row.user;
                s.auxs[sys::cpu::aux::XPU] = row.xpu;
            },
            row.name);
    }
}

} // namespace
} // namespace kestro::translate::testing

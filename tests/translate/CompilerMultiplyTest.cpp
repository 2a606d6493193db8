// The translations of the 64-bit multiplies and the first-generation DSP option instructions,
// each compiled by the host compiler and run against the interpreter from the same state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/Encoder.h"
#include "support/Families.h"
#include "translate/SingleInstructionModule.h"

namespace kestro::translate::testing::compiler_multiply_test {
namespace {

namespace enc = kestro::test;
namespace x5 = enc::x5;
namespace x5sop = enc::x5sop;
using arch::conf::IsaOptions;
using sys::cpu::State;

// The value r3 holds before each run. It is the destination of the plain and flag-setting forms,
// so a result that was not written, or a write that should not have happened, shows as a
// difference from this value.
constexpr uint32_t kSentinel = 0x5EB71E1u;
constexpr uint32_t kMacMode = 0x41;
// These condition codes test Z. States supplies each operand pair with Z clear and set, so a
// conditional form is run once with its condition true and once with it false.
constexpr uint32_t kEq = 1;
constexpr uint32_t kNe = 2;
// Used as a destination, this register number discards the result, which leaves the flags and the
// other side effects to compare.
constexpr uint32_t kRegLimm = 62;

// Operand pairs at the edges of the halves and of the word.
constexpr uint32_t kOperands[][2] = {
    {0xFFFFFFFF, 1},          {0xFFFFFFFF, 0xFFFFFFFF}, {0x80008000, 4},          {0x00018001, 1},
    {0x40004000, 1},          {0x40004000, 100},        {0x40004000, 0xFFFFFF9C}, {0x80000001, 0},
    {0xC0000001, 1},          {0x7FFF8000, 0x80007FFF}, {0x12345678, 0x9ABCDEF0}, {0, 0},
    {0x80000000, 0x80000000}, {0x00010001, 0x24},       {0x0005FFFD, 0xFFFA0002}, {0x00000001, 40},
};

class CompilerMultiplyTest : public SingleInstructionTest {
protected:
    // Skipping in SetUp keeps the test body from running, so a machine without a compiler reports
    // a skip rather than failures.
    void SetUp() override {
        if (!HaveCompiler()) {
            GTEST_SKIP() << "no host C compiler";
        }
    }
    // A Plover core with the DSP pack A, both 64-bit multiplier forms' options and the XMAC unit.
    void StartPlover(uint32_t mpy_options) {
        // Starts from the named family and then switches on the options these instructions need. A
        // test may call it again to continue on a core with other multiplier options; the checks
        // that follow use the new core.
        StartFast(enc::FamilyNamed("Plover"), [=](arch::conf::SimOptions&, IsaOptions& isa) {
            // The one option that varies between calls: it selects the form in which the 64-bit
            // multiplies deliver their result.
            isa.mpy_options = mpy_options;
            isa.dsp_packa = true;
            isa.mul32x16 = true;
            isa.xmac_24 = true;
            isa.xmac_d16 = true;
            isa.crc = true;
            isa.vbfdw = true;
            isa.dmulpf = true;
            isa.xy_option = true;
            isa.xmac_group = true;
        });
    }
    // r1 = b, r2 = c, r3 the sentinel, Z from `z`, and the running extremes, the index
    // counter and AUX_MACMODE at chosen values; every operand pair with Z clear and set.
    static std::vector<Prepared> States() {
        // 16 operand pairs with two values of Z make 32 states. With the five forms of
        // CheckAllForms, that is 160 comparisons for one instruction.
        std::vector<Prepared> states;
        for (const auto& pair : kOperands) {
            for (uint8_t z : {0, 1}) {
                const uint32_t b = pair[0], c = pair[1];
                char name[64];
                snprintf(name, sizeof(name), "0x%08x, 0x%08x, Z %u", b, c, z);
                // The captures are copies because the function is called after the loop has ended,
                // when b, c and z no longer exist.
                states.push_back({name, [=](State& s) {
                                      s.R[1] = b;
                                      s.R[2] = c;
                                      s.R[3] = kSentinel;
                                      s.Z = z;
                                      // N, C and V start from fixed values, with C set, so that a
                                      // form which should leave the flags alone is seen to keep a
                                      // mixture of zeros and a one.
                                      s.N = 0;
                                      s.C = 1;
                                      s.V = 0;
                                      // Set again for each state, because instructions under test
                                      // may update these registers and a later run must not depend
                                      // on an earlier one.
                                      s.auxs[164] = 0x00000007;
                                      s.auxs[165] = 0xFFFFFFF0;
                                      s.auxs[166] = 0x00010003;
                                      s.auxs[167] = 0x00050002;
                                      s.auxs[kMacMode] = 0x1;
                                  }});
            }
        }
        return states;
    }
    // The instruction in its plain, flag-setting and both conditional forms, and without a
    // destination.
    void CheckAllForms(const char* name, enc::Op32 op) {
        // Rrr names a destination and two sources, while Cond gets two registers and a condition.
        // The .eq.f form takes effect in the states with Z set and .ne in those with Z clear, so
        // both are also compared when they must do nothing.
        CheckForms(name,
                   {{"", {enc::Rrr(op, 3, 1, 2)}},
                    {".f", {enc::Rrr(op, 3, 1, 2, true)}},
                    {".eq.f", {enc::Cond(op, 1, 2, kEq, true)}},
                    {".ne", {enc::Cond(op, 1, 2, kNe)}},
                    {" to 0 .f", {enc::Rrr(op, kRegLimm, 1, 2, true)}}},
                   States());
    }
};

TEST_F(CompilerMultiplyTest, SixtyFourBitMultipliesInBothResultForms) {
    StartPlover(IsaOptions::kMult32);
    CheckAllForms("mul64", x5::kMul64);
    CheckAllForms("mulu64", x5::kMulu64);
    // The same two instructions on a core that has both options; the name passed to the check
    // tells a failure here from one above.
    StartPlover(IsaOptions::kMult32 | IsaOptions::kMult32Dsp);
    CheckAllForms("mul64 (DSP form)", x5::kMul64);
    CheckAllForms("mulu64 (DSP form)", x5::kMulu64);
}

TEST_F(CompilerMultiplyTest, DualHalfwordOperationsAndRunningExtremes) {
    StartPlover(IsaOptions::kMult32);
    const struct {
        const char* name;
        enc::Op32 op;
    } rows[] = {
        {"minidl", x5::kMinidl}, {"maxidl", x5::kMaxidl}, {"asldw", x5::kAsldw},   {"asrdw", x5::kAsrdw},
        {"lsrdw", x5::kLsrdw},   {"aslsdw", x5::kAslsdw}, {"asrsdw", x5::kAsrsdw}, {"maxabss", x5::kMaxabss},
    };
    // Among the second operands are 4, 40, 100 and 0xFFFFFF9C, which is -100, so these operations
    // also meet values beyond 31 and negative ones.
    for (const auto& row : rows) {
        CheckAllForms(row.name, row.op);
    }
}

TEST_F(CompilerMultiplyTest, XmacInstructionsCallTheUnitAsTheInterpreterDoes) {
    StartPlover(IsaOptions::kMult32);
    const struct {
        const char* name;
        enc::Op32 op;
    } rows[] = {
        {"mult", x5::kMult},       {"mulut", x5::kMulut},   {"muldw", x5::kMuldw},
        {"macdw", x5::kMacdw},     {"muludw", x5::kMuludw}, {"crc", x5::kCrc},
        {"mululw", x5::kMululw},   {"mullw", x5::kMullw},   {"maclw", x5::kMaclw},
        {"machulw", x5::kMachulw}, {"machlw", x5::kMachlw}, {"machflw", x5::kMachflw},
        {"mulhflw", x5::kMulhflw}, {"dmulpf", x5::kDmulpf}, {"dmacpf", x5::kDmacpf},
    };
    for (const auto& row : rows) {
        CheckAllForms(row.name, row.op);
    }
    // These take a single source, r2, so the forms of CheckAllForms do not fit them; the plain and
    // the flag-setting form are compared instead.
    for (uint8_t sop : {x5sop::kVbfdw, x5sop::kFbfdw}) {
        CheckForms(
            "butterfly " + std::to_string(sop),
            {{"", {enc::Sop(x5::kSingle, sop, 3, 2)}}, {".f", {enc::Sop(x5::kSingle, sop, 3, 2, 0, true)}}},
            States());
    }
}

TEST_F(CompilerMultiplyTest, DmulpfWithAnImmediateOperandIsLeftToTheInterpreter) {
    StartPlover(IsaOptions::kMult32);
    // Starts as true so that the false expected below can only come from Emit.
    bool translated = true;
    // The third operand is the immediate 5. The register form of the same instruction is
    // translated and compared in the test above; here the text is generated and nothing runs.
    Emit({enc::Rru6(x5::kDmulpf, 3, 1, 5)}, &translated);
    EXPECT_FALSE(translated);
}

} // namespace
} // namespace kestro::translate::testing::compiler_multiply_test

/*
 * Checks how a condition number turns into true or false. Each test binds a ConditionCode to the
 * fixture's State and, where the result depends on flags or AUX_MACMODE, sets them there before
 * calling Eval. Numbers 0 to 15 are compared with the flags in two independent ways, 16 to 31 with
 * AUX_MACMODE or with a plug-in registered in an ExtensionManager, and larger ones have to be
 * false and logged. The plug-in hook is a free function, so it takes its answer from a global and
 * records its calls in another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "support/LogCapture.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace condition_code_test {
namespace {

using kestro::arch::conf::IsaOptions;
using kestro::test::LogCapture;
using namespace kestro::sys::cpu;

// Filled by position in the tests, so the order z, n, c, v must stay.
struct Flags {
    bool z, n, c, v;
};

class ConditionCodeTest : public ::testing::Test {
protected:
    // The binding takes bare pointers, so an extension manager has to outlive the evaluator made
    // here. Both arguments may be null: no manager means no plug-in conditions, no hook means that
    // nobody can answer one.
    std::unique_ptr<ConditionCode> Make(const ExtensionManager* extensions = nullptr,
                                        ExtensionConditionHook hook = nullptr) {
        ConditionCodeBinding binding;
        binding.state = state_.get();
        binding.extensions = extensions;
        binding.evaluate_extension = hook;
        return std::make_unique<ConditionCode>(binding);
    }
    void SetFlags(const Flags& f) {
        state_->Z = f.z;
        state_->N = f.n;
        state_->C = f.c;
        state_->V = f.v;
    }

    std::unique_ptr<State> state_ = std::make_unique<State>();
};

// Each base condition stated on its own terms: the simple ones on one flag, the compound ones
// through the relations between them (gt is ge and ne, le is lt or eq, hi is not ls, pnz is pl
// and ne), so that the expectation is not the evaluator's formula restated.
TEST_F(ConditionCodeTest, BaseConditionsOverAllFlagCombinations) {
    auto eq = [](Flags f) { return f.z; };
    auto pl = [](Flags f) { return !f.n; };
    auto cs = [](Flags f) { return f.c; };
    auto vs = [](Flags f) { return f.v; };
    // Overflow inverts the sign of the result: 0x80000000 - 1 leaves N=0 and V=1, and the signed
    // operand is indeed the smaller one.
    auto lt = [](Flags f) { return f.n != f.v; }; // the exact difference is negative
    auto ls = [](Flags f) { return f.c || f.z; };
    // The index is the condition number, so the order of the entries is part of the expectation.
    const std::function<bool(Flags)> expected[16] = {
        [](Flags) { return true; },
        eq,
        [&](Flags f) { return !eq(f); },
        pl,
        [&](Flags f) { return !pl(f); },
        cs,
        [&](Flags f) { return !cs(f); },
        vs,
        [&](Flags f) { return !vs(f); },
        [&](Flags f) { return !lt(f) && !eq(f); },
        [&](Flags f) { return !lt(f); },
        lt,
        [&](Flags f) { return lt(f) || eq(f); },
        [&](Flags f) { return !ls(f); },
        ls,
        [&](Flags f) { return pl(f) && !eq(f); },
    };
    const auto codes = Make();
    for (uint32_t bits = 0; bits < 16; ++bits) {
        // Bit 3 is Z, bit 2 N, bit 1 C and bit 0 V, so 10 sets Z and C. The loop also covers
        // mixtures that no subtraction leaves, such as Z together with N.
        const Flags f{(bits & 8) != 0, (bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
        SetFlags(f);
        for (uint32_t cc = 0; cc < 16; ++cc) {
            EXPECT_EQ(codes->Eval(cc), expected[cc](f))
                << "condition " << cc << " with Z=" << f.z << " N=" << f.n << " C=" << f.c << " V=" << f.v;
        }
    }
}

// The flags a subtraction a - b leaves (C is the borrow) make each comparison condition agree
// with the host's own comparison of the operands.
TEST_F(ConditionCodeTest, ComparisonConditionsAgreeWithIntegerComparisons) {
    // The values lie around the points where signed and unsigned numbers wrap, where the two
    // orders disagree.
    const std::vector<uint32_t> values = {0,          1,          2,          0x7FFFFFFF,
                                          0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    const auto codes = Make();
    for (uint32_t a : values) {
        for (uint32_t b : values) {
            const uint32_t diff = a - b;
            const auto sa = static_cast<int32_t>(a);
            const auto sb = static_cast<int32_t>(b);
            // V is set when the operands differ in sign and the result's sign differs from that of
            // a. For 0x7FFFFFFF - 0xFFFFFFFF the result is 0x80000000, so N, V and C are all set:
            // ge holds, as the maximum exceeds -1, while hi does not.
            SetFlags({diff == 0, (diff >> 31) != 0, a < b, ((a ^ b) & (a ^ diff) & 0x80000000u) != 0});
            SCOPED_TRACE(std::to_string(a) + " - " + std::to_string(b));
            EXPECT_EQ(codes->Eval(ConditionCode::kEq), a == b);
            EXPECT_EQ(codes->Eval(ConditionCode::kNe), a != b);
            EXPECT_EQ(codes->Eval(ConditionCode::kGt), sa > sb);
            EXPECT_EQ(codes->Eval(ConditionCode::kGe), sa >= sb);
            EXPECT_EQ(codes->Eval(ConditionCode::kLt), sa < sb);
            EXPECT_EQ(codes->Eval(ConditionCode::kLe), sa <= sb);
            EXPECT_EQ(codes->Eval(ConditionCode::kHi), a > b);
            EXPECT_EQ(codes->Eval(ConditionCode::kLs), a <= b);
            EXPECT_EQ(codes->Eval(ConditionCode::kCs), a < b);
            EXPECT_EQ(codes->Eval(ConditionCode::kCc), a >= b);
        }
    }
}

// Without a plug-in condition, 16-31 test the XMAC status bits of AUX_MACMODE; each set/clear
// pair is complementary and the unnamed conditions never hold.
TEST_F(ConditionCodeTest, ExtensionConditionsFollowMacModeWithoutPlugins) {
    struct Pair {
        uint32_t set_condition;
        uint32_t bits;
    };
    // One bit of the mask is enough: condition 16 holds when bit 4 or bit 9 is set, and 17 is then
    // false.
    const Pair pairs[] = {{16, 0x210}, {18, 0x2100}, {24, 0x1080}, {26, 0x840}, {28, 0x420}};
    const uint32_t never[] = {20, 21, 22, 23, 30, 31};
    // 0xFFFFC000 has none of the bits in the masks, so it must behave like 0. The single bits
    // added below show that each mask bit counts alone and that its neighbours do not.
    std::vector<uint32_t> macmodes = {0, 0xFFFFFFFF, 0xFFFFC000, 0x5A5A5A5A};
    for (uint32_t bit = 0; bit < 16; ++bit) {
        macmodes.push_back(1u << bit);
    }
    const IsaOptions options;
    const ExtensionManager no_conditions(nullptr, options);
    // No manager and a manager without registered conditions have to give the same results. The
    // cast is needed because the elements of a braced list must share one type.
    for (const ExtensionManager* extensions :
         {static_cast<const ExtensionManager*>(nullptr), &no_conditions}) {
        const auto codes = Make(extensions);
        for (uint32_t macmode : macmodes) {
            state_->auxs[ConditionCode::kAuxMacMode] = macmode;
            SCOPED_TRACE("AUX_MACMODE " + std::to_string(macmode));
            for (const Pair& pair : pairs) {
                EXPECT_EQ(codes->Eval(pair.set_condition), (macmode & pair.bits) != 0) << pair.set_condition;
                EXPECT_NE(codes->Eval(pair.set_condition), codes->Eval(pair.set_condition + 1))
                    << pair.set_condition;
            }
            for (uint32_t cc : never) {
                EXPECT_FALSE(codes->Eval(cc)) << cc;
            }
        }
    }
}

struct HookCall {
    EiaExtension* extension;
    uint32_t number;
};
// Lives on between tests, so a test empties it before the calls it wants to count.
std::vector<HookCall> g_hook_calls;
uint32_t g_hook_answer = 0;
uint32_t RecordingHook(EiaExtension* extension, uint32_t number) {
    g_hook_calls.push_back({extension, number});
    return g_hook_answer;
}

// A condition a plug-in registered is answered by that plug-in, also where AUX_MACMODE would
// say otherwise; unregistered numbers keep the AUX_MACMODE rule.
TEST_F(ConditionCodeTest, PluginConditionsAreAskedOfTheirPlugin) {
    // Only the address is used, as the plug-in's identity. There is no real extension behind it,
    // so nothing may look through the pointer.
    int token = 0;
    auto* plugin = reinterpret_cast<EiaExtension*>(&token);
    const IsaOptions options;
    ExtensionManager extensions(nullptr, options);
    ASSERT_TRUE(extensions.ProcessConditionCode(plugin, 16, "ovf", nullptr));
    ASSERT_TRUE(extensions.ProcessConditionCode(plugin, 21, nullptr, nullptr));
    const auto codes = Make(&extensions, &RecordingHook);
    // With all bits set, AUX_MACMODE would make 16 true and 21 false. An answer of 0 for 16 and of
    // 1 for 21 therefore shows that the plug-in decides.
    state_->auxs[ConditionCode::kAuxMacMode] = 0xFFFFFFFF;

    g_hook_calls.clear();
    // 0x100 has an empty low byte, so it catches an answer that is cut to eight bits before the
    // test for zero.
    for (uint32_t answer : {0u, 1u, 0x100u}) {
        g_hook_answer = answer;
        EXPECT_EQ(codes->Eval(16), answer != 0);
        EXPECT_EQ(codes->Eval(21), answer != 0);
    }
    // Three answers times two conditions; an ASSERT because the following lines index into the
    // list.
    ASSERT_EQ(g_hook_calls.size(), 6u);
    EXPECT_EQ(g_hook_calls[0].extension, plugin);
    EXPECT_EQ(g_hook_calls[0].number, 16u);
    EXPECT_EQ(g_hook_calls[1].number, 21u);

    g_hook_calls.clear();
    // Registering 16 does not take its partner along: 17 still follows AUX_MACMODE and is false
    // with all bits set, 18 is true and 22 never holds.
    EXPECT_TRUE(codes->Eval(17) == false && codes->Eval(18) == true && codes->Eval(22) == false);
    EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(ConditionCodeTest, PluginConditionWithoutEvaluatorIsFalseAndReportedOnce) {
    int token = 0;
    const IsaOptions options;
    ExtensionManager extensions(nullptr, options);
    ASSERT_TRUE(
        extensions.ProcessConditionCode(reinterpret_cast<EiaExtension*>(&token), 24, nullptr, nullptr));
    const auto codes = Make(&extensions);
    // All bits set would make 24 true under the AUX_MACMODE rule, so false shows that a registered
    // condition does not fall back to it.
    state_->auxs[ConditionCode::kAuxMacMode] = 0xFFFFFFFF;
    LogCapture log;
    EXPECT_FALSE(codes->Eval(24));
    EXPECT_FALSE(codes->Eval(24));
    const std::string text = log.Take();
    EXPECT_NE(text.find("Extension condition 24 has no plug-in"), std::string::npos);
    // The second search starts one character after the first match, so finding nothing means that
    // two evaluations left one message.
    EXPECT_EQ(text.find("Extension condition 24", text.find("Extension condition 24") + 1),
              std::string::npos);
}

TEST_F(ConditionCodeTest, NumbersBeyondFiveBitsAreFalseWithAnError) {
    const auto codes = Make();
    // With five bits kept, 32 would turn into condition 0, which always holds; the expected false
    // rules such a cut out.
    SetFlags({true, true, true, true});
    LogCapture log;
    for (uint32_t cc : {32u, 0xFFu, 0xFFFFFFFFu}) {
        EXPECT_FALSE(codes->Eval(cc));
    }
    EXPECT_FALSE(codes->IsExt(3));
    EXPECT_NE(log.Take().find("Condition code 32 is outside 0..31"), std::string::npos);
}

} // namespace

} // namespace condition_code_test

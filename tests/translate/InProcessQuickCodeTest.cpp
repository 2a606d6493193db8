// Quick and full code of the in-process compiler compute the same: a quick module's machine code
// comes from another target machine (no code-generation optimisation, the small code model,
// calls to the simulator through the linker's stubs) after its truth-value selects and switches
// are rewritten for the fast instruction selector. Each text runs on a table of inputs, compiled
// both ways, against the value the test computes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "support/InProcessBackend.h"
#include "sys/cpu/State.h"
#include "translate/CompilerBackend.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationRuntime.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {
namespace in_process_quick_code_test {

// Reached by generated code through the simulator's symbol table, as the runtime's functions and
// data are: far from the JIT's memory, so only a stub or a table entry reaches them.
extern "C" uint32_t QuickCodeTestMix(uint32_t a, uint32_t b) {
    return a * 3 + (b ^ 0x55u);
}
extern "C" {
uint32_t QuickCodeTestWord = 0x1234u;
}

struct Case {
    const char* what;
    // The function's body: `a` and `b` are R[2] and R[3]; it sets `r`, stored into R[1].
    const char* body;
    std::function<uint32_t(uint32_t, uint32_t)> expected;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

std::string Text(const char* body) {
    return std::string(
               "extern uint32 QuickCodeTestMix(uint32 a, uint32 b); extern uint32 QuickCodeTestWord;\n") +
           "void L_0x00002000(State* s) { uint32 a = s->R[2]; uint32 b = s->R[3]; uint32 r = 0;\n" + body +
           "\ns->R[1] = r; s->pc = 0x2004; }\n";
}

// Values on both sides of every test in the bodies.
const uint32_t kInputs[] = {0, 1, 4, 5, 6, 7, 8, 11, 12, 0x1151e, 0x11548, 0x11662, 0x80000000u, 0xffffffffu};

uint32_t Dispatch(uint32_t a) {
    switch (a) {
    case 0x1151e:
        return 10;
    case 0x11548:
        return 20;
    case 0x11662:
        return 30;
    case 5:
        return 40;
    default:
        return 50;
    }
}

class QuickCodeTest : public test::InProcessBackendTest<Case> {};

TEST_P(QuickCodeTest, ComputesWhatTheFullCodeComputes) {
    RuntimeSymbols::Add("QuickCodeTestMix", reinterpret_cast<void*>(&QuickCodeTestMix));
    RuntimeSymbols::Add("QuickCodeTestWord", &QuickCodeTestWord);
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        TranslationModule module(quick ? 0 : 1, options, 0x2000);
        ASSERT_TRUE(module.Init());
        module.set_quick(quick);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), Text(GetParam().body).c_str());
        ASSERT_TRUE(backend->Compile(module, text, nullptr));
        void* entry = backend->Load(module, "L_0x00002000");
        ASSERT_NE(entry, nullptr);
        for (const uint32_t a : kInputs) {
            for (const uint32_t b : kInputs) {
                sys::cpu::State state{};
                state.R[2] = a;
                state.R[3] = b;
                EnterNative(reinterpret_cast<NativeFunction>(entry), &state);
                ASSERT_EQ(state.R[1], GetParam().expected(a, b)) << "a " << a << " b " << b;
                ASSERT_EQ(state.pc, 0x2004u);
            }
        }
        backend->Discard(module);
    }
}

INSTANTIATE_TEST_SUITE_P(
    InProcess, QuickCodeTest,
    ::testing::Values(
        Case{"EitherTest", "if (a < 5 || b == 7) r = 11; else r = 22;",
             [](uint32_t a, uint32_t b) { return a < 5 || b == 7 ? 11u : 22u; }},
        Case{"BothTests", "if (a > 5 && b != 7) r = 11; else r = 22;",
             [](uint32_t a, uint32_t b) { return a > 5 && b != 7 ? 11u : 22u; }},
        Case{"TestsKeptAsValues",
             "r = (a == 0 || b > 6) + 2 * (a != 1 && b < 12) + 4 * ((int)a < 0 || b == 4);",
             [](uint32_t a, uint32_t b) {
                 return static_cast<uint32_t>((a == 0 || b > 6) + 2 * (a != 1 && b < 12) +
                                              4 * (static_cast<int32_t>(a) < 0 || b == 4));
             }},
        Case{"DispatchBySwitch",
             "switch (a) { case 0x1151e: r = 10; break; case 0x11548: r = 20; break; case 0x11662: r = 30; "
             "break;"
             " case 5: r = 40; break; default: r = 50; }",
             [](uint32_t a, uint32_t) { return Dispatch(a); }},
        Case{"DenseSwitch",
             "switch (b) { case 0: r = a; break; case 1: r = a + 1; break; case 4: r = a ^ 4; break; case 5: "
             "r = a * 5;"
             " break; case 6: r = a - 6; break; case 7: r = ~a; break; case 8: r = a << 8; break;"
             " case 11: r = a >> 11; break; default: r = 99; }",
             [](uint32_t a, uint32_t b) {
                 switch (b) {
                 case 0:
                     return a;
                 case 1:
                     return a + 1;
                 case 4:
                     return a ^ 4;
                 case 5:
                     return a * 5;
                 case 6:
                     return a - 6;
                 case 7:
                     return ~a;
                 case 8:
                     return a << 8;
                 case 11:
                     return a >> 11;
                 default:
                     return 99u;
                 }
             }},
        Case{"CallsTheSimulator",
             "r = QuickCodeTestMix(a, b) + QuickCodeTestWord; if (r > 40 || a == 1) r += 1;",
             [](uint32_t a, uint32_t b) {
                 uint32_t r = QuickCodeTestMix(a, b) + QuickCodeTestWord;
                 return r > 40 || a == 1 ? r + 1 : r;
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

} // namespace in_process_quick_code_test
} // namespace kestro::translate

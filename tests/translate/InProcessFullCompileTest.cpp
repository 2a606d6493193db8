// The in-process compiler's full compile of a module that was compiled quickly first: it starts
// from what the quick compile kept, which must be the IR of the very text it is given. Module
// numbers restart after a removal, so a later module of the same name may carry another text;
// a full compile given up at a stop is done again later from the same text.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "sys/cpu/State.h"
#include "translate/CompilerBackend.h"
#include "translate/TranslationModule.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {
namespace in_process_full_compile_test {

// A module's text: its function adds `addend` to R[2] into R[1].
std::string Body(uint32_t addend) {
    return "void L_0x00002000(State* s) { s->R[1] = s->R[2] + " + std::to_string(addend) +
           "; s->pc = 0x2004; }\n";
}

// One compile of the sequence: module `number` (its name), quick or full, of `addend`'s text;
// `stopped` compiles with the worker's stop set, and the compile is given up.
struct Step {
    uint32_t number;
    bool quick;
    uint32_t addend;
    bool stopped;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

class FullCompileTest : public ::testing::TestWithParam<Case> {};

TEST_P(FullCompileTest, RunsTheTextItIsGiven) {
    arch::conf::SimOptions options;
    options.fast = true;
    options.default_jit = true;
    std::atomic<bool> stop{false};
    std::unique_ptr<CompilerBackend> backend =
        CreateCompilerBackend(BackendKind::InProcess, 0, options, &stop);
    ASSERT_NE(backend, nullptr);
    std::string error;
    ASSERT_TRUE(backend->CheckStateLayout(&error)) << error;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i);
        TranslationModule module(step.number, options, 0x2000);
        ASSERT_TRUE(module.Init());
        module.set_quick(step.quick);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), Body(step.addend).c_str());
        stop.store(step.stopped);
        const bool compiled = backend->Compile(module, text);
        stop.store(false);
        ASSERT_EQ(compiled, !step.stopped);
        if (!compiled) {
            continue;
        }
        void* entry = backend->Load(module, "L_0x00002000");
        ASSERT_NE(entry, nullptr);
        sys::cpu::State state{};
        state.R[2] = 2;
        reinterpret_cast<void (*)(sys::cpu::State*)>(entry)(&state);
        EXPECT_EQ(state.R[1], 2 + step.addend);
        EXPECT_EQ(state.pc, 0x2004u);
        backend->Discard(module);
    }
}

INSTANTIATE_TEST_SUITE_P(
    InProcess, FullCompileTest,
    ::testing::Values(
        Case{"TheSameText", {{0, true, 40, false}, {0, false, 40, false}}},
        Case{"AnotherTextOfTheSameName", {{0, true, 40, false}, {0, false, 7, false}}},
        Case{"AnotherTextAfterTheFullCompile",
             {{0, true, 40, false}, {0, false, 40, false}, {0, false, 7, false}}},
        Case{"TwoModulesInTurn",
             {{0, true, 40, false}, {1, true, 7, false}, {0, false, 40, false}, {1, false, 7, false}}},
        Case{"GivenUpThenDoneAgain", {{0, true, 40, false}, {0, false, 40, true}, {0, false, 40, false}}},
        Case{"GivenUpThenAnotherText", {{0, true, 40, false}, {0, false, 40, true}, {0, false, 7, false}}},
        Case{"AQuickCompileGivenUp", {{0, true, 40, false}, {0, true, 7, true}, {0, false, 7, false}}},
        Case{"NoQuickCompileFirst", {{0, false, 7, false}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

} // namespace in_process_full_compile_test
} // namespace kestro::translate

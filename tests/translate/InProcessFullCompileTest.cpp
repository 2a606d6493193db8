// The in-process compiler's full compile of a module that was compiled quickly first: it starts
// from what the quick compile kept, which must be the IR of the very text it is given. Module
// numbers restart after a removal, so a later module of the same name may carry another text;
// a full compile given up at a stop is done again later from the same text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "support/InProcessBackend.h"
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

// One step of the sequence: a compile of module `number` (its name), quick or full, of
// `addend`'s text, with the worker's stop set when `stopped` (the compile is given up); or, with
// `release`, the end of that module's earlier compiles (a module dropped before its full
// compile). A compiled module stays until then, or the end, as a quick module's code stays
// while its full compile waits.
struct Step {
    uint32_t number;
    bool quick;
    uint32_t addend;
    bool stopped = false;
    bool release = false;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

Step Quick(uint32_t number, uint32_t addend) {
    return {number, true, addend};
}
Step Full(uint32_t number, uint32_t addend) {
    return {number, false, addend};
}
Step Stopped(Step step) {
    step.stopped = true;
    return step;
}
Step Release(uint32_t number) {
    return {number, false, 0, false, true};
}

// More quick modules than the compiler keeps the IR of, then their full compiles.
std::vector<Step> ManyModules() {
    std::vector<Step> steps;
    for (uint32_t number = 0; number < 20; ++number) {
        steps.push_back(Quick(number, 100 + number));
    }
    for (uint32_t number = 0; number < 20; ++number) {
        steps.push_back(Full(number, 100 + number));
    }
    return steps;
}

class FullCompileTest : public test::InProcessBackendTest<Case> {};

TEST_P(FullCompileTest, RunsTheTextItIsGiven) {
    std::vector<std::unique_ptr<TranslationModule>> modules;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i);
        if (step.release) {
            for (std::unique_ptr<TranslationModule>& module : modules) {
                if (module->number() == step.number) {
                    backend->Discard(*module);
                }
            }
            continue;
        }
        modules.push_back(std::make_unique<TranslationModule>(step.number, options, 0x2000));
        TranslationModule& module = *modules.back();
        ASSERT_TRUE(module.Init());
        module.set_quick(step.quick);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), Body(step.addend).c_str());
        stop.store(step.stopped);
        const bool compiled = backend->Compile(module, text, nullptr);
        stop.store(false);
        ASSERT_EQ(compiled, !step.stopped);
        if (!compiled) {
            continue;
        }
        void* entry = backend->Load(module, "L_0x00002000");
        ASSERT_NE(entry, nullptr);
        sys::cpu::State state{};
        state.R[2] = 2;
        EnterNative(reinterpret_cast<NativeFunction>(entry), &state);
        EXPECT_EQ(state.R[1], 2 + step.addend);
        EXPECT_EQ(state.pc, 0x2004u);
    }
    for (std::unique_ptr<TranslationModule>& module : modules) {
        backend->Discard(*module);
    }
}

INSTANTIATE_TEST_SUITE_P(
    InProcess, FullCompileTest,
    ::testing::Values(Case{"TheSameText", {Quick(0, 40), Full(0, 40)}},
                      Case{"AnotherTextOfTheSameName", {Quick(0, 40), Full(0, 7)}},
                      Case{"AnotherTextAfterTheFullCompile", {Quick(0, 40), Full(0, 40), Full(0, 7)}},
                      Case{"TwoModulesInTurn", {Quick(0, 40), Quick(1, 7), Full(0, 40), Full(1, 7)}},
                      Case{"GivenUpThenDoneAgain", {Quick(0, 40), Stopped(Full(0, 40)), Full(0, 40)}},
                      Case{"GivenUpThenAnotherText", {Quick(0, 40), Stopped(Full(0, 40)), Full(0, 7)}},
                      Case{"AQuickCompileGivenUp", {Quick(0, 40), Stopped(Quick(0, 7)), Full(0, 7)}},
                      Case{"ANewQuickModuleOfTheSameName", {Quick(0, 40), Quick(0, 7), Full(0, 7)}},
                      Case{"DroppedThenAnotherText", {Quick(0, 40), Release(0), Quick(0, 7), Full(0, 7)}},
                      Case{"DroppedBeforeItsFullCompile", {Quick(0, 40), Release(0), Full(0, 40)}},
                      Case{"MoreModulesThanAreKept", ManyModules()},
                      Case{"NoQuickCompileFirst", {Full(0, 7)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// A text whose passes take long enough for a stop to land in them: the module of `Body` and
// functions of loops that only the pipeline's time depends on.
std::string LongBody(uint32_t addend) {
    std::string text = Body(addend);
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        text += "uint32 Filler" + n + "(uint32* v, uint32 k) { uint32 t = " + n +
                "; for (uint32 i = 0; i < k; ++i) { t += v[i] * (i ^ " + n +
                "); if (t & 1) t ^= v[i + 1]; else t -= v[i] >> 3; } return t; }\n";
    }
    return text;
}

// A full compile given up part of the way (a stop after `delay` microseconds, wherever that
// falls: the results hold wherever it does), then compiled again, from the same text or another.
struct GivenUp {
    const char* what;
    // The quick compile's text, the one given up and the retry's.
    uint32_t quick;
    uint32_t given_up;
    uint32_t again;
};

void PrintTo(const GivenUp& c, std::ostream* out) {
    *out << c.what;
}

class GivenUpCompileTest : public test::InProcessBackendTest<GivenUp> {};

TEST_P(GivenUpCompileTest, TheRetryRunsItsOwnText) {
    auto compile = [&](TranslationModule& module, uint32_t addend, bool quick) {
        module.set_quick(quick);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), LongBody(addend).c_str());
        return backend->Compile(module, text, nullptr);
    };
    auto run = [&](TranslationModule& module, uint32_t addend) {
        void* entry = backend->Load(module, "L_0x00002000");
        ASSERT_NE(entry, nullptr);
        sys::cpu::State state{};
        state.R[2] = 2;
        EnterNative(reinterpret_cast<NativeFunction>(entry), &state);
        EXPECT_EQ(state.R[1], 2 + addend);
    };
    // Stops ever later, from the parse through the passes, until the compile gets to its end.
    for (int delay = 500; delay < 1000000; delay *= 2) {
        SCOPED_TRACE(::testing::Message() << "stop after " << delay << " us");
        TranslationModule quick(0, options, 0x2000);
        ASSERT_TRUE(quick.Init());
        ASSERT_TRUE(compile(quick, GetParam().quick, true));
        run(quick, GetParam().quick);
        TranslationModule given_up(0, options, 0x2000);
        ASSERT_TRUE(given_up.Init());
        std::thread stopper([this, delay] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            stop.store(true);
        });
        const bool compiled = compile(given_up, GetParam().given_up, false);
        stopper.join();
        stop.store(false);
        if (compiled) {
            run(given_up, GetParam().given_up);
        }
        const bool done = compiled;
        TranslationModule again(0, options, 0x2000);
        ASSERT_TRUE(again.Init());
        ASSERT_TRUE(compile(again, GetParam().again, false));
        run(again, GetParam().again);
        backend->Discard(again);
        backend->Discard(given_up);
        backend->Discard(quick);
        if (done) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InProcess, GivenUpCompileTest,
                         ::testing::Values(GivenUp{"TheSameText", 40, 40, 40},
                                           GivenUp{"AnotherTextAfter", 40, 40, 7},
                                           GivenUp{"AnotherTextGivenUp", 40, 7, 40}),
                         [](const ::testing::TestParamInfo<GivenUp>& info) {
                             return std::string(info.param.what);
                         });

// A stop in one phase of a full compile: the compile, or the load that makes its machine code,
// gives up in that phase and installs nothing, and the same text then compiles again.
struct StopIn {
    const char* what;
    CompilePhase phase;
    // The stop comes between the compile and the load instead of while `phase` runs.
    bool between = false;
    // The module is a quick one: its load makes its code whatever the stop.
    bool quick = false;
    // The stop comes after the load: the installed code stays and runs.
    bool after = false;
};

void PrintTo(const StopIn& c, std::ostream* out) {
    *out << c.what;
}

class StopInPhaseTest : public test::InProcessBackendTest<StopIn> {};

TEST_P(StopInPhaseTest, GivesUpThereAndInstallsNothing) {
    const StopIn& param = GetParam();
    auto compile = [&](TranslationModule& module) {
        module.set_quick(param.quick);
        util::CodeBuffer text(1 << 20);
        text.Add("%s%s", sys::cpu::GetStateDeclarationText(), LongBody(40).c_str());
        return backend->Compile(module, text, nullptr);
    };
    auto runs = [](void* entry) {
        sys::cpu::State state{};
        state.R[2] = 2;
        EnterNative(reinterpret_cast<NativeFunction>(entry), &state);
        return state.R[1] == 42;
    };
    // A stop watched for from another thread may land after the phase it waited for has ended
    // (the machine is shared): then the compile gives up later, or not at all, and it tries
    // again. A compile given up gives up no earlier than the phase the stop came in.
    bool hit = false;
    for (int attempt = 0; attempt < 20 && !hit; ++attempt) {
        SCOPED_TRACE(::testing::Message() << "attempt " << attempt);
        TranslationModule module(0, options, 0x2000);
        ASSERT_TRUE(module.Init());
        std::atomic<bool> done{false};
        std::thread stopper;
        if (!param.between && !param.after) {
            stopper = std::thread([&] {
                while (!done.load() && backend->Phase() != param.phase) {
                    std::this_thread::yield();
                }
                stop.store(!done.load());
            });
        }
        void* entry = nullptr;
        const bool compiled = compile(module);
        if (param.between) {
            stop.store(true);
        }
        if (compiled) {
            entry = backend->Load(module, "L_0x00002000");
        }
        if (param.after) {
            stop.store(true);
        }
        done.store(true);
        if (stopper.joinable()) {
            stopper.join();
        }
        const bool stopped = stop.load();
        stop.store(false);
        if (entry != nullptr) {
            EXPECT_TRUE(runs(entry));
            backend->Discard(module);
        }
        if (!stopped) {
            ASSERT_NE(entry, nullptr) << "neither stopped nor installed";
            continue;
        }
        if (param.quick || param.after) {
            EXPECT_NE(entry, nullptr);
            hit = true;
            continue;
        }
        if (entry == nullptr) {
            EXPECT_GE(static_cast<uint32_t>(backend->GivenUpIn()), static_cast<uint32_t>(param.phase));
            hit = backend->GivenUpIn() == param.phase;
        }
    }
    EXPECT_TRUE(hit) << "no stop landed in its phase";
    // Whatever was given up, the text compiles and runs afterwards.
    TranslationModule again(0, options, 0x2000);
    ASSERT_TRUE(again.Init());
    ASSERT_TRUE(compile(again));
    void* entry = backend->Load(again, "L_0x00002000");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(runs(entry));
    backend->Discard(again);
}

INSTANTIATE_TEST_SUITE_P(
    InProcess, StopInPhaseTest,
    ::testing::Values(StopIn{"TheFrontEnd", CompilePhase::kFrontEnd},
                      StopIn{"ThePasses", CompilePhase::kPasses},
                      StopIn{"BeforeCodeGeneration", CompilePhase::kCodeGeneration, true},
                      StopIn{"CodeGeneration", CompilePhase::kCodeGeneration},
                      StopIn{"AQuickModulesCodeGeneration", CompilePhase::kCodeGeneration, true, true},
                      StopIn{"AfterTheCodeIsInstalled", CompilePhase::kIdle, false, false, true}),
    [](const ::testing::TestParamInfo<StopIn>& info) { return std::string(info.param.what); });

} // namespace in_process_full_compile_test
} // namespace kestro::translate

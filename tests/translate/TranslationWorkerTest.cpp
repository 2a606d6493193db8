// Workers and both kinds of compiler back end on a running core in synchronous fast mode. The
// modules are written by hand here, following the module contract (one function named after
// the unit's first block, over the State record of the prelude), for one hot loop:
//   0x1000 add r20, r20, STEP     (STEP read from the instruction, so a rewrite shows)
//   0x1004 brne r20, r21, 0x1000
//   0x1008 b 0x3000
// The code at 0x3000 (another page) decides what happens next. Every run is compared with the
// interpreter's: registers, PC and instruction count.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "isa/zorn/Dcode.h"
#include "log/Logger.h"
#include "support/Encoder.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "translate/StateLayoutProbe.h"
#include "translate/TranslationManager.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/TranslationWorker.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"
#include "util/Os.h"

namespace kestro::sys::testing {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kLoop = 0x1000;
constexpr uint32_t kOuter = 0x3000;
const uint32_t kAddOne = enc::Rru6(enc::op::kAdd, 20, 20, 1);
const uint32_t kAddTwo = enc::Rru6(enc::op::kAdd, 20, 20, 2);

// The register value whose store writes `word` as the core fetches it: the parcel of bits 31..16
// at the lower address.
uint32_t MemoryWord(uint32_t word) {
    return (word << 16) | (word >> 16);
}

std::atomic<int> generated{0};
// What the hand-written generator writes: the loop, or text that does not compile.
std::atomic<bool> broken{false};
// Whether the text leaves the unit's last block to the interpreter, as a text does for a block
// with an instruction it cannot translate; the block's physical address once it did.
std::atomic<bool> leave_out_last{false};
std::atomic<uint64_t> left_out{0};

// The loop's module, and the branch after it when the unit holds that block too: the run loop
// enters a module at any of its blocks, so the function switches on the PC first.
bool HandWrittenLoop(const translate::TranslationWorkUnit& unit, const arch::conf::SimOptions&,
                     util::CodeBuffer* buffer) {
    const translate::BasicBlock* first = *unit.blocks().begin();
    if (first->virtual_address() != kLoop || first->instructions().empty()) {
        return false;
    }
    for (const translate::BasicBlock* block : unit.blocks()) {
        if (block->virtual_address() != kLoop && block->virtual_address() != kLoop + 8) {
            return false;
        }
    }
    const uint32_t word = first->instructions().front()->dcode()->inst;
    if (word != kAddOne && word != kAddTwo) {
        return false;
    }
    generated.fetch_add(1);
    if (leave_out_last && unit.module() != nullptr) {
        left_out = (*unit.blocks().rbegin())->physical_address();
        unit.module()->LeaveOut(left_out);
    }
    buffer->Add("%s", cpu::GetStateDeclarationText());
    if (broken) {
        buffer->Add("void L_0x%08x(State* s) { this is not C; }\n", kLoop);
        return buffer->ok();
    }
    buffer->Add("void L_0x%08x(State* s) {\n"
                "\tswitch (s->pc)\n\t{\n\t\tcase 0x%08x: goto BLK_0x%08x;\n\t}\n"
                "BLK_0x%08x:\n"
                "\ts->R[20] += %u;\n"
                "\ts->pct[1] += 2;\n"
                "\ts->iterations -= 2;\n"
                "\tif (s->R[20] != s->R[21]) {\n"
                "\t\ts->pc = 0x%08x;\n"
                "\t\tif ((s->iterations < 1) || s->pending_actions) return;\n"
                "\t\tgoto BLK_0x%08x;\n"
                "\t}\n"
                "\ts->pc = 0x%08x;\n"
                "\treturn;\n"
                "BLK_0x%08x:\n"
                "\ts->pct[1] += 1;\n"
                "\ts->iterations -= 1;\n"
                "\ts->pc = 0x%08x;\n"
                "}\n",
                kLoop, kLoop + 8, kLoop + 8, kLoop, word == kAddTwo ? 2u : 1u, kLoop, kLoop, kLoop + 8,
                kLoop + 8, kOuter);
    return buffer->ok();
}

enum class Backend { InProcess, Piped, File };

const char* Name(Backend backend) {
    switch (backend) {
    case Backend::InProcess:
        return "InProcess";
    case Backend::Piped:
        return "Piped";
    default:
        return "File";
    }
}

struct Outcome {
    uint32_t r20 = 0;
    uint32_t r22 = 0;
    uint32_t pc = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
};

class TranslationWorkerTest : public ::testing::TestWithParam<Backend>, public SystemFixture {
protected:
    void SetUp() override {
        generated = 0;
        broken = false;
        leave_out_last = false;
        left_out = 0;
        char folder[] = "/tmp/kestro-worker-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        system_.reset();
        // Only what the test made: the module folders and their files.
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    using Setup = std::function<void(arch::conf::SimOptions&)>;

    // Writes the loop and the outer code, runs it from the loop and reports the end state.
    Outcome Run(bool fast, std::initializer_list<uint32_t> outer, const std::function<void()>& registers,
                const Setup& setup = nullptr) {
        const Backend backend = GetParam();
        Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 16;
            sim.fast_disable_async_jit = true;
            sim.fast_tmp_dir = folder_ + "/jit";
            sim.default_jit = backend == Backend::InProcess;
            sim.fast_enable_debug = backend == Backend::File;
            sim.keep = backend == Backend::File;
            // Quick code, where a setup makes any, is the hand-written text's.
            sim.fast_direct_quick = false;
            if (setup) {
                setup(sim);
            }
        });
        system_->translation_manager().SetModuleGenerator(&HandWrittenLoop);
        Program(kLoop, {kAddOne, enc::Brcc(enc::brcc::kNe, 20, 21, -4),
                        enc::B(static_cast<int32_t>(kOuter - (kLoop + 8)))});
        Program(kOuter, outer);
        registers();
        StartAt(0, kLoop);
        const bool ok = fast ? Core(0).RunInMixedMode(50000000) : Core(0).RunInInterpreter(50000000);
        EXPECT_TRUE(ok || S().H != 0);
        EXPECT_NE(S().H, 0) << "the program halts";
        Outcome outcome;
        outcome.r20 = S().R[20];
        outcome.r22 = S().R[22];
        outcome.pc = S().pc;
        outcome.native = S().pct[PerformanceCounters::kNativeInstructions];
        outcome.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + outcome.native;
        return outcome;
    }

    std::string folder_;
};

// The outer code halts at once: the loop runs 3000 times.
const std::initializer_list<uint32_t> kHalt = {enc::Rru6(enc::op::kFlag, 0, 0, 1)};

void LoopTo3000(cpu::State& s) {
    s.R[21] = 3000;
}

TEST_P(TranslationWorkerTest, AHotLoopRunsNativeWithTheInterpretersResult) {
    const Outcome interpreted = Run(false, kHalt, [this] { LoopTo3000(S()); });
    const Outcome fast = Run(true, kHalt, [this] { LoopTo3000(S()); });
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(generated.load(), 1);
    EXPECT_GT(fast.native, 5000u) << "most of the loop ran translated";
}

TEST_P(TranslationWorkerTest, TextThatDoesNotCompileLeavesTheLoopInterpreted) {
    const Outcome interpreted = Run(false, kHalt, [this] { LoopTo3000(S()); });
    broken = true;
    const Outcome fast = Run(true, kHalt, [this] { LoopTo3000(S()); });
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(generated.load(), 1) << "compiled once, then released for good";
    EXPECT_EQ(fast.native, 0u);
}

// The loop counts to 1000 in steps of one; the outer code then rewrites the loop's add into
// one of step two, raises the bound and runs the loop again. Code that survived the rewrite
// would count in ones, take twice the iterations and leave another r22 and instruction count.
TEST_P(TranslationWorkerTest, AProgramThatRewritesItsHotLoopGetsTheInterpretersResult) {
    const std::initializer_list<uint32_t> rewrite = {
        enc::Rru6(enc::op::kAdd, 22, 22, 1),                   // 0x3000 passes
        enc::BrccU6(enc::brcc::kNe, 22, 1, 20),                // 0x3004 second pass: halt
        enc::St(enc::Access{}, 26, 27, 0),                     // 0x3008 the new add
        enc::Rrr(enc::op::kAdd, 21, 21, 23),                   // 0x300c bound += 2000
        enc::B(static_cast<int32_t>(kLoop - (kOuter + 0x10))), // 0x3010
        enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3014 unused
        enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3018 halt
    };
    auto registers = [this] {
        S().R[21] = 1000;
        S().R[23] = 2000;
        S().R[26] = MemoryWord(kAddTwo);
        S().R[27] = kLoop;
    };
    const Outcome interpreted = Run(false, rewrite, registers);
    const Outcome fast = Run(true, rewrite, registers);
    EXPECT_EQ(interpreted.r20, 3000u);
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.r22, interpreted.r22);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(generated.load(), 2) << "the rewritten loop was translated afresh";
    EXPECT_GT(fast.native, 0u);
}

// At the first debug level the log shows each block a worker takes, instruction by instruction,
// and names each module whose code is freed: the one the rewrite removed.
TEST_P(TranslationWorkerTest, TheLogShowsTheBlocksTranslatedAndNamesTheModulesFreed) {
    const std::initializer_list<uint32_t> rewrite = {
        enc::Rru6(enc::op::kAdd, 22, 22, 1),                   // 0x3000 passes
        enc::BrccU6(enc::brcc::kNe, 22, 1, 20),                // 0x3004 second pass: halt
        enc::St(enc::Access{}, 26, 27, 0),                     // 0x3008 the new add
        enc::Rrr(enc::op::kAdd, 21, 21, 23),                   // 0x300c bound += 2000
        enc::B(static_cast<int32_t>(kLoop - (kOuter + 0x10))), // 0x3010
        enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3014 unused
        enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3018 halt
    };
    const int32_t level = log::Logger::GetLogLevel();
    log::Logger::SetLogLevel(log::kLevelDebug0);
    ::testing::internal::CaptureStderr();
    const Outcome fast = Run(true, rewrite, [this] {
        S().R[21] = 1000;
        S().R[23] = 2000;
        S().R[26] = MemoryWord(kAddTwo);
        S().R[27] = kLoop;
    });
    system_.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    log::Logger::SetLogLevel(level);
    EXPECT_EQ(fast.r20, 3000u);
    EXPECT_EQ(generated.load(), 2);
    // The loop as first translated, then as rewritten.
    for (const char* line : {"[VA:0x00001000][PA:0x0000000000001000][ID:0x24402054] add ",
                             "[VA:0x00001000][PA:0x0000000000001000][ID:0x24402094] add ",
                             "[VA:0x00001004][PA:0x0000000000001004][ID:0x0cfda541] brne "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const std::string freed =
        GetParam() == Backend::InProcess ? "[TW0] GC Module '" : "[TMODULE] GC Module: '";
    EXPECT_NE(log.find(freed + folder_ + "/jit/P0x"), std::string::npos) << log;
    EXPECT_EQ(log.find("GC Module '0x"), std::string::npos) << log;
}

// Two workers translate while the core runs on (the queue is not waited for); the thread
// sanitizer stage of scripts/test runs this one.
TEST_P(TranslationWorkerTest, TwoWorkersTranslateWhileTheCoreRuns) {
    const Outcome interpreted = Run(false, kHalt, [this] { S().R[21] = 200000; });
    const Outcome fast = Run(
        true, kHalt, [this] { S().R[21] = 200000; },
        [](arch::conf::SimOptions& sim) {
            sim.fast_num_threads = 2;
            sim.fast_disable_async_jit = false;
        });
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.pc, interpreted.pc);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_EQ(system_->translation_manager().running_workers(), 2u);
}

// A run that ends within a slice of interpreted instructions starts no worker thread when it
// would wait for the in-process compiler; with an external compiler it profiles from the start,
// and its first queued unit starts the threads.
TEST_P(TranslationWorkerTest, AShortAsynchronousRunStartsAThreadOnlyForQueuedWork) {
    const Outcome interpreted = Run(false, kHalt, [this] { LoopTo3000(S()); });
    const Outcome fast = Run(
        true, kHalt, [this] { LoopTo3000(S()); },
        [](arch::conf::SimOptions& sim) { sim.fast_disable_async_jit = false; });
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    ASSERT_LT(fast.instructions, uint64_t{1} << 16);
    const bool in_process = GetParam() == Backend::InProcess;
    EXPECT_EQ(system_->translation_manager().running_workers(), in_process ? 0u : 1u);
    if (in_process) {
        system_.reset();
        EXPECT_EQ(generated.load(), 0) << "nothing was profiled, so nothing was queued";
    }
}

// Asynchronously and in process a module is compiled quickly first, then fully from the same
// text, once no other unit waits. The core then enters the full code: its jump cache, which held
// the quick entry, is dropped; the quick code stays valid meanwhile, as the core may be inside
// it. The loop is endless here (the outer code starts it again), so that the run lasts until
// the full code arrives; the interpreter then runs as many instructions to the same state.
// The worker may install both codes between two looks of the test (a loaded machine keeps the
// test's thread waiting that long): the module tells which code its entry point is, so that full
// code seen first is not taken for the quick code, which would then never seem to give way.
class QuickTranslationTest : public TranslationWorkerTest {};

TEST_P(QuickTranslationTest, QuickCodeGivesWayToTheFullCompileOfTheSameText) {
    const std::initializer_list<uint32_t> again = {
        enc::Rru6(enc::op::kAdd, 22, 22, 1),                  // 0x3000 passes
        enc::Rrr(enc::op::kSub, 20, 20, 20),                  // 0x3004 r20 = 0
        enc::B(static_cast<int32_t>(kLoop - (kOuter + 0x8))), // 0x3008
    };
    constexpr uint32_t kChunk = 4000;
    auto start = [&](bool fast) {
        Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_tmp_dir = folder_ + "/jit";
            sim.default_jit = true;
            // The quick code is the hand-written text's, not built from the loop's operations.
            sim.fast_direct_quick = false;
        });
        system_->translation_manager().SetModuleGenerator(&HandWrittenLoop);
        Program(kLoop, {kAddOne, enc::Brcc(enc::brcc::kNe, 20, 21, -4),
                        enc::B(static_cast<int32_t>(kOuter - (kLoop + 8)))});
        Program(kOuter, again);
        S().R[21] = 1000;
        StartAt(0, kLoop);
    };
    start(true);
    translate::NativeFunction quick = nullptr;
    translate::NativeFunction full = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (full == nullptr && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(Core(0).RunInMixedMode(kChunk));
        const profile::BlockEntryCache::Slot* slot = Core(0).translation()->profile().FindBlock(kLoop);
        translate::TranslationModule* module = slot != nullptr ? slot->entry->module : nullptr;
        translate::NativeFunction entry = nullptr;
        bool replaced = false;
        if (module != nullptr) {
            // The worker installs each code under the mutex.
            concurrent::ScopedLock lock(module->mutex());
            entry = module->entry_point();
            replaced = module->quick_code_replaced();
        }
        if (entry != nullptr && !replaced) {
            if (quick == nullptr) {
                quick = entry;
            }
            EXPECT_EQ(entry, quick) << "the quick code stays until the full code replaces it";
        } else if (entry != nullptr) {
            full = entry;
            // Seen under the mutex, the full code comes with the drop of the jump cache posted
            // (or already served, after which the slot holds the full code or nothing): the
            // core's next run cannot go on entering the quick code.
            const translate::NativeFunction slot_entry = Core(0).run_loop().jump_cache().Lookup(kLoop);
            EXPECT_TRUE((cpu::LoadPendingActions(&S()) & cpu::kPendingNativeEntriesReplaced) != 0 ||
                        slot_entry == nullptr || slot_entry == full)
                << "the full code is seen with the quick code's slots kept and no drop posted";
        }
        usleep(200);
    }
    ASSERT_NE(full, nullptr) << "the full compile replaced the quick code";
    EXPECT_NE(quick, full) << "the loop's quick code and its full code are not the same";
    const uint64_t native_before = S().pct[PerformanceCounters::kNativeInstructions];
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Core(0).RunInMixedMode(kChunk));
    }
    EXPECT_EQ(Core(0).run_loop().jump_cache().Lookup(kLoop), full) << "the core enters the full code";
    EXPECT_EQ(generated.load(), 1) << "the full compile reused the quick one's text";
    const uint64_t native = S().pct[PerformanceCounters::kNativeInstructions];
    const uint64_t executed = S().pct[PerformanceCounters::kInterpretedInstructions] + native;
    const uint32_t r20 = S().R[20];
    const uint32_t r22 = S().R[22];
    const uint32_t pc = S().pc;
    EXPECT_GT(native - native_before, 9u * kChunk) << "the loop ran translated at the end";
    ASSERT_LT(executed, uint64_t{1} << 31);

    start(false);
    ASSERT_TRUE(Core(0).RunInInterpreter(static_cast<uint32_t>(executed)));
    EXPECT_EQ(S().pct[PerformanceCounters::kInterpretedInstructions], executed);
    EXPECT_EQ(S().R[20], r20);
    EXPECT_EQ(S().R[22], r22);
    EXPECT_EQ(S().pc, pc);
}

// The first tier builds even a process's first module from the unit's operations: the State
// layout is probed before the first unit is taken, not carried through the front end in the
// first module's text. Here every text fails to compile, so only a module built without the
// front end can run the loop. In a process of its own, which has not checked the layout yet.
TEST_P(QuickTranslationTest, TheFirstModuleOfAProcessNeedsNoFrontEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.fast = true;
                sim.fast_tmp_dir = folder_ + "/jit";
                sim.default_jit = true;
                sim.fast_direct_quick = true;
            });
            broken = true;
            system_->translation_manager().SetModuleGenerator(&HandWrittenLoop);
            Program(kLoop, {kAddOne, enc::Brcc(enc::brcc::kNe, 20, 21, -4),
                            enc::B(static_cast<int32_t>(kOuter - (kLoop + 8)))});
            Program(kOuter, {enc::Rrr(enc::op::kSub, 20, 20, 20),
                             enc::B(static_cast<int32_t>(kLoop - (kOuter + 4)))});
            S().R[21] = 1000;
            StartAt(0, kLoop);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (S().pct[PerformanceCounters::kNativeInstructions] == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                if (!Core(0).RunInMixedMode(4000)) {
                    break;
                }
                usleep(200);
            }
            const bool native = S().pct[PerformanceCounters::kNativeInstructions] != 0;
            // The quick code waits for no text: a text, written only for the full compile that
            // follows, fails whenever it comes.
            const int texts = generated.load();
            // The workers stop before the process ends.
            system_.reset();
            if (!native) {
                fprintf(stderr, "native code: %d, texts written: %d\n", native, texts);
                exit(1);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A preemption is meant for a full compile in progress only: asked for while none runs, it
// leaves the next module to compile as usual.
TEST_P(TranslationWorkerTest, APreemptionWithoutAFullCompileLetsTheNextModuleCompile) {
    const Outcome interpreted = Run(false, kHalt, [this] { LoopTo3000(S()); });
    const Outcome fast = Run(true, kHalt, [this] {
        LoopTo3000(S());
        system_->translation_manager().worker(0)->PreemptFullCompile();
    });
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
    EXPECT_GT(fast.native, 5000u) << "the loop ran translated";
}

// A compiler whose State layout cannot be confirmed (here one that fails every build) switches
// translation off at the worker's first unit: the run goes on interpreted to the interpreter's
// end, whether the core waits for the workers or not, and nothing is ever generated.
class RefusedLayoutTest : public TranslationWorkerTest {};

TEST_P(RefusedLayoutTest, TheRunGoesOnInterpreted) {
    const Outcome interpreted = Run(false, kHalt, [this] { LoopTo3000(S()); });
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        generated = 0;
        ::testing::internal::CaptureStderr();
        const Outcome fast = Run(
            true, kHalt, [this] { LoopTo3000(S()); },
            [synchronous](arch::conf::SimOptions& sim) {
                sim.fast_cc = "false";
                sim.fast_disable_async_jit = synchronous;
            });
        const bool switched_off = system_->translation_manager().translation_switched_off();
        system_.reset();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fast.r20, interpreted.r20);
        EXPECT_EQ(fast.pc, interpreted.pc);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_EQ(fast.native, 0u);
        EXPECT_EQ(generated.load(), 0);
        if (synchronous) {
            // Without waiting the run may end before the worker takes its first unit.
            EXPECT_TRUE(switched_off);
            EXPECT_NE(log.find("[JIT] Fast mode refused: the C compiler 'false' rejected"), std::string::npos)
                << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(External, RefusedLayoutTest, ::testing::Values(Backend::Piped, Backend::File),
                         [](const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); });

// Asynchronously and in process, where the first tier makes its own machine code, the workers
// take units from the start of the run: the loop's first-tier code is installed before the
// compiler is loaded, and the compiler (with the State layout probe) only comes for the full
// compile that follows. The loop is endless (the outer code starts it again, counting passes in
// r22); the interpreter then runs as many instructions to the same state.
class FirstTierFirstTest : public TranslationWorkerTest {
protected:
    static constexpr uint32_t kChunk = 4000;

    void Start(bool fast, uint32_t workers = 1) {
        Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_num_threads = workers;
            sim.fast_tmp_dir = folder_ + "/jit";
            sim.default_jit = true;
            sim.fast_direct_quick = true;
            sim.fast_direct_native = true;
        });
        system_->translation_manager().SetModuleGenerator(&HandWrittenLoop);
        Program(kLoop, {kAddOne, enc::Brcc(enc::brcc::kNe, 20, 21, -4),
                        enc::B(static_cast<int32_t>(kOuter - (kLoop + 8)))});
        Program(kOuter, {enc::Rru6(enc::op::kAdd, 22, 22, 1), enc::Rrr(enc::op::kSub, 20, 20, 20),
                         enc::B(static_cast<int32_t>(kLoop - (kOuter + 0x8)))});
        S().R[21] = 1000;
        StartAt(0, kLoop);
    }
    // Runs the fast core in chunks until `done` or a minute has passed; false when a chunk
    // fails.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (!Core(0).RunInMixedMode(kChunk)) {
                return false;
            }
            usleep(200);
        }
        return done();
    }
    // What a run until the full code replaced the loop's first-tier code saw: whether every
    // chunk ran, the first-tier code, whether it was replaced, and the processor time and wall
    // time from before the start.
    struct Replacement {
        bool ran = true;
        translate::NativeFunction quick = nullptr;
        bool replaced = false;
        uint64_t cpu_us = 0;
        std::chrono::steady_clock::duration elapsed{};
    };
    // Starts the fast core and runs it in chunks, each followed by a pause of `pause_us`, until
    // the full code replaces the loop's first-tier code or `limit` has passed.
    Replacement StartAndRunUntilReplaced(std::chrono::milliseconds limit, uint32_t pause_us) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t cpu_start = util::Os::GetProcessCpuMicros();
        Start(true);
        Replacement run;
        while (run.ran && !run.replaced && std::chrono::steady_clock::now() < start + limit) {
            const translate::NativeFunction entry = LoopEntry();
            run.quick = run.quick == nullptr ? entry : run.quick;
            run.replaced = entry != run.quick;
            run.ran = run.replaced || Core(0).RunInMixedMode(kChunk);
            if (pause_us != 0) {
                usleep(pause_us);
            }
        }
        run.cpu_us = util::Os::GetProcessCpuMicros() - cpu_start;
        run.elapsed = std::chrono::steady_clock::now() - start;
        return run;
    }
    translate::NativeFunction LoopEntry() {
        const profile::BlockEntryCache::Slot* slot = Core(0).translation()->profile().FindBlock(kLoop);
        const translate::TranslationModule* module = slot != nullptr ? slot->entry->module : nullptr;
        return module != nullptr ? module->entry_point() : nullptr;
    }
    // Runs until the loop's first code is replaced; false when it is not.
    bool RunUntilReplaced() {
        translate::NativeFunction first = nullptr;
        return RunUntil([&] {
            const translate::NativeFunction entry = LoopEntry();
            if (first == nullptr) {
                first = entry;
            }
            return entry != first;
        });
    }
    uint64_t Native() { return S().pct[PerformanceCounters::kNativeInstructions]; }
    // Whether the interpreter, run from the start for as many instructions as the fast core ran,
    // ends in the fast core's state.
    ::testing::AssertionResult AsInTheInterpreter() {
        const uint64_t executed = S().pct[PerformanceCounters::kInterpretedInstructions] + Native();
        const uint32_t r20 = S().R[20];
        const uint32_t r22 = S().R[22];
        const uint32_t pc = S().pc;
        if (executed >= uint64_t{1} << 31) {
            return ::testing::AssertionFailure() << "too long a run: " << executed;
        }
        Start(false);
        if (!Core(0).RunInInterpreter(static_cast<uint32_t>(executed))) {
            return ::testing::AssertionFailure() << "the interpreter stopped";
        }
        if (S().R[20] != r20 || S().R[22] != r22 || S().pc != pc) {
            return ::testing::AssertionFailure() << "r20 " << r20 << "/" << S().R[20] << ", r22 " << r22
                                                 << "/" << S().R[22] << ", pc " << pc << "/" << S().pc;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(FirstTierFirstTest, TheLoopRunsNativeBeforeTheCompilerIsLoadedAndItsFullCodeFollows) {
    const int32_t level = log::Logger::GetLogLevel();
    log::Logger::SetLogLevel(log::kLevelDebug0);
    ::testing::internal::CaptureStderr();
    Start(true);
    EXPECT_TRUE(system_->translation_manager().IsAcceptingUnits()) << "the core profiles from the start";
    const bool replaced = RunUntilReplaced();
    const uint64_t native_before = Native();
    for (int i = 0; i < 10 && replaced; ++i) {
        ASSERT_TRUE(Core(0).RunInMixedMode(kChunk));
    }
    const uint64_t native_after = Native();
    const ::testing::AssertionResult same = AsInTheInterpreter();
    system_.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    log::Logger::SetLogLevel(level);
    ASSERT_TRUE(replaced) << "the full compile replaced the first tier's code";
    EXPECT_GT(native_after - native_before, 9u * kChunk) << "the loop ran translated at the end";
    EXPECT_TRUE(same);
    const size_t installed = log.find("[TW0] JIT: REG MC");
    const size_t ready = log.find("[TW0] JIT: COMPILER READY");
    const size_t optimised = log.find("[TW0] JIT: OPTIMISED MC");
    ASSERT_NE(installed, std::string::npos);
    ASSERT_NE(ready, std::string::npos);
    ASSERT_NE(optimised, std::string::npos);
    EXPECT_LT(installed, ready) << "the first tier's code came before the compiler";
    EXPECT_LT(ready, optimised);
}

// With two workers either may take the full compile of the code the other made, and each frees
// what it made when the run ends (one worker's compiler cannot free another's code; the workers
// go in order, so a fault shows in one direction only). Which worker takes a unit is up to
// them, so runs are made until both directions were seen.
TEST_P(FirstTierFirstTest, TheOtherWorkersFullCodeReplacesTheFirstTiersCode) {
    const int32_t level = log::Logger::GetLogLevel();
    bool crossed[2] = {false, false};
    for (int run = 0; run < 16 && !(crossed[0] && crossed[1]); ++run) {
        log::Logger::SetLogLevel(log::kLevelDebug0);
        ::testing::internal::CaptureStderr();
        Start(true, 2);
        const bool replaced = RunUntilReplaced();
        const profile::BlockEntryCache::Slot* slot = Core(0).translation()->profile().FindBlock(kLoop);
        const std::string name =
            slot != nullptr && slot->entry->module != nullptr ? "'" + slot->entry->module->name() + "'" : "?";
        const ::testing::AssertionResult same = AsInTheInterpreter();
        system_.reset();
        const std::string log = ::testing::internal::GetCapturedStderr();
        log::Logger::SetLogLevel(level);
        ASSERT_TRUE(replaced) << "the full compile replaced the first tier's code";
        EXPECT_TRUE(same);
        const auto by = [&](const char* worker, const char* what) {
            return log.find(std::string(worker) + " JIT: " + what + " " + name) != std::string::npos;
        };
        const bool first_by_0 = by("[TW0]", "REG MC");
        const bool full_by_0 = by("[TW0]", "OPTIMISED MC");
        ASSERT_NE(first_by_0, by("[TW1]", "REG MC")) << name << "\n" << log;
        ASSERT_NE(full_by_0, by("[TW1]", "OPTIMISED MC")) << name << "\n" << log;
        if (first_by_0 != full_by_0) {
            crossed[full_by_0 ? 0 : 1] = true;
        }
    }
    if (!(crossed[0] && crossed[1])) {
        GTEST_SKIP() << "the workers did not take the full compile from each other both ways";
    }
}

// The first tier's code does not depend on how the compiler lays State out: a layout probe that
// fails once that code runs switches translation off with its message, and the code installed
// already runs on. In a process of its own, whose in-process layout outcome is set to a failure
// before the run.
TEST_P(FirstTierFirstTest, ALayoutProbeThatFailsLaterLeavesTheFirstTiersCodeRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string error;
            translate::CheckStateLayout(
                "(in-process)",
                [](const std::string&, size_t, std::vector<unsigned long long>*, std::string* failure) {
                    *failure = "a layout of its own";
                    return false;
                },
                &error);
            Start(true);
            translate::TranslationManager& manager = system_->translation_manager();
            const bool off = RunUntil([&] { return Native() != 0 && manager.translation_switched_off(); });
            const uint64_t native_before = Native();
            for (int i = 0; i < 10 && off; ++i) {
                if (!Core(0).RunInMixedMode(kChunk)) {
                    break;
                }
            }
            const uint64_t ran = Native() - native_before;
            const ::testing::AssertionResult same = AsInTheInterpreter();
            system_.reset();
            if (!off || ran <= 9u * kChunk || !same) {
                fprintf(stderr, "switched off: %d, native after it: %llu, %s\n", off,
                        static_cast<unsigned long long>(ran), same.message());
                exit(1);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "Fast mode refused: a layout of its own\\.");
}

// A run that is over within the compiler's delay, though it lasts many times the worker's own
// load deadline, runs its loop in the first tier's code and never takes the compiler: no full
// compile is in flight at its end. A machine too slow to end the run within the delay cannot
// tell.
TEST_P(FirstTierFirstTest, ARunOverWithinTheCompilersDelayNeverTakesTheCompiler) {
    using std::chrono::milliseconds;
    const int32_t level = log::Logger::GetLogLevel();
    log::Logger::SetLogLevel(log::kLevelDebug0);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    Start(true);
    bool native = RunUntil([&] { return Native() != 0; });
    const auto end = start + milliseconds(translate::TranslationWorker::kCompilerAsideDelayMs / 2);
    while (native && std::chrono::steady_clock::now() < end) {
        native = Core(0).RunInMixedMode(kChunk);
        usleep(200);
    }
    system_.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = ::testing::internal::GetCapturedStderr();
    log::Logger::SetLogLevel(level);
    ASSERT_TRUE(native) << "the loop ran in the first tier's code";
    if (elapsed >= milliseconds(translate::TranslationWorker::kCompilerAsideDelayMs)) {
        GTEST_SKIP() << "the run outlasted the compiler's delay";
    }
    EXPECT_NE(log.find("[TW0] JIT: REG MC"), std::string::npos);
    EXPECT_EQ(log.find("[TW0] JIT: COMPILER READY"), std::string::npos);
    EXPECT_EQ(log.find("[TW0] JIT: OPTIMISED MC"), std::string::npos);
    EXPECT_EQ(generated, 0) << "the first tier's code waited for no text of a full compile";
}

// While the first tier serves every unit, the compiler's delay counts the process's work, not
// the wall clock: a run that mostly waits, as a host that steps its core between waits of its
// own does, gets the compiler at the latest bound, and its loop the full code after it, not
// before. A machine on which such a run uses
// the delay's processor time anyway cannot tell.
TEST_P(FirstTierFirstTest, ARunThatMostlyWaitsTakesTheCompilerAtTheLatestBound) {
    using std::chrono::milliseconds;
    using translate::TranslationWorker;
    // Long enough for the bound and the full compile after it, far too short for a run that
    // waits this much to work the delay.
    const Replacement run =
        StartAndRunUntilReplaced(5 * milliseconds(TranslationWorker::kCompilerAsideLatestMs), 5000);
    ASSERT_TRUE(run.ran);
    ASSERT_NE(run.quick, nullptr) << "the loop ran in the first tier's code";
    if (run.cpu_us >= uint64_t{TranslationWorker::kCompilerAsideDelayMs} * 1000) {
        GTEST_SKIP() << "the run used " << run.cpu_us << " us of processor time";
    }
    ASSERT_TRUE(run.replaced) << "the full code came after the latest bound";
    EXPECT_GE(run.elapsed, milliseconds(TranslationWorker::kCompilerAsideLatestMs))
        << "the compiler came to a run that mostly waited before the latest bound";
    EXPECT_TRUE(AsInTheInterpreter());
}

// A run that works without pause gets the compiler, and its loop the full code, once the
// process has used the delay's processor time, and not before, unless the latest bound came
// first (a machine too loaded to give the run the time).
TEST_P(FirstTierFirstTest, ABusyRunTakesTheCompilerOnceItHasWorkedTheDelay) {
    using std::chrono::milliseconds;
    using translate::TranslationWorker;
    const Replacement run = StartAndRunUntilReplaced(milliseconds(60000), 0);
    ASSERT_TRUE(run.ran);
    // The interpreter would take long to run all of it again: the results of full code are
    // checked by the tests above.
    ASSERT_TRUE(run.replaced) << "the full compile replaced the first tier's code";
    if (run.cpu_us < uint64_t{TranslationWorker::kCompilerAsideDelayMs} * 1000 &&
        run.elapsed >= milliseconds(TranslationWorker::kCompilerAsideLatestMs)) {
        GTEST_SKIP() << "the latest bound came first";
    }
    EXPECT_GE(run.cpu_us, uint64_t{TranslationWorker::kCompilerAsideDelayMs} * 1000)
        << "the compiler came before the process had worked the delay";
}

// The text of the full compile is written once the quick code runs. A text that leaves a block
// to the interpreter, which the quick code runs natively, is not compiled over it: the quick
// code stays, the running module leaves no block out, and the result is the interpreter's.
TEST_P(FirstTierFirstTest, ATextThatLeavesABlockOutKeepsTheQuickCodeRunning) {
    leave_out_last = true;
    Start(true);
    translate::NativeFunction quick = nullptr;
    const bool written = RunUntil([&] {
        if (quick == nullptr) {
            quick = LoopEntry();
        }
        return quick != nullptr && generated != 0;
    });
    // Long enough for a full compile of the loop to replace the quick code.
    const uint64_t native_before = Native();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (written && LoopEntry() == quick && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(Core(0).RunInMixedMode(kChunk));
        usleep(200);
    }
    const uint64_t native_after = Native();
    const profile::BlockEntryCache::Slot* slot = Core(0).translation()->profile().FindBlock(kLoop);
    ASSERT_TRUE(written) << "the text was written after the quick code came";
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->entry->module, nullptr);
    EXPECT_EQ(LoopEntry(), quick) << "no full code replaced the quick code";
    EXPECT_FALSE(slot->entry->module->IsLeftOut(left_out)) << "the running module leaves no block out";
    EXPECT_GT(native_after - native_before, 9u * kChunk) << "the loop ran translated at the end";
    EXPECT_TRUE(AsInTheInterpreter());
}

// Resident memory in KiB.
long ResidentKiB() {
    long pages = 0;
    long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Every pass of the outer code stores the loop's first word over itself: the translated loop is
// removed, profiled again and translated again. Machine code of removed modules is freed, so
// ten times the passes leave the resident memory where it was.
class RepeatedInvalidationTest : public TranslationWorkerTest {
protected:
    Outcome Passes(uint32_t passes) {
        const std::initializer_list<uint32_t> outer = {
            enc::Rru6(enc::op::kAdd, 22, 22, 1),                   // 0x3000
            enc::St(enc::Access{}, 26, 27, 0),                     // 0x3004 the same add again
            enc::Rrr(enc::op::kAdd, 21, 21, 23),                   // 0x3008 bound += 64
            enc::Brcc(enc::brcc::kEq, 22, 24, 16),                 // 0x300c done: halt
            enc::B(static_cast<int32_t>(kLoop - (kOuter + 0x10))), // 0x3010
            enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3014 unused
            enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x3018 unused
            enc::Rru6(enc::op::kFlag, 0, 0, 1),                    // 0x301c halt
        };
        return Run(true, outer, [this, passes] {
            S().R[21] = 64;
            S().R[23] = 64;
            S().R[24] = passes;
            S().R[26] = MemoryWord(kAddOne);
            S().R[27] = kLoop;
        });
    }
};

TEST_P(RepeatedInvalidationTest, AThousandRetranslationsKeepTheResidentMemoryBounded) {
    const auto measure = [this] {
        Passes(100);
        const long after_hundred = ResidentKiB();
        generated = 0;
        const Outcome outcome = Passes(1000);
        const long after_thousand = ResidentKiB();
        EXPECT_EQ(outcome.r22, 1000u);
        EXPECT_EQ(outcome.r20, 64u * 1000u);
        EXPECT_GE(generated.load(), 1000);
        EXPECT_GT(outcome.native, 0u);
        printf("resident memory: %ld KiB after 100 retranslations, %ld KiB after 1000 more\n", after_hundred,
               after_thousand);
        EXPECT_LT(after_thousand - after_hundred, 16 * 1024) << "KiB grown over 1000 retranslations";
    };
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed blocks in a quarantine of up to 256 MiB, whose churn alone
    // grows the resident memory by as much as the bound: the measure runs in a process of its own
    // with a small quarantine, where the memory is the simulator's again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* options = getenv("ASAN_OPTIONS");
    const std::string saved = options != nullptr ? options : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
    EXPECT_EXIT(
        {
            measure();
            // The system's threads end before the process does, so that the leak check at exit
            // stops no thread of ours halfway.
            system_.reset();
            fflush(stdout);
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    if (options != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
#else
    measure();
#endif
}

// Only the in-process compiler translates a module twice.
INSTANTIATE_TEST_SUITE_P(InProcess, QuickTranslationTest, ::testing::Values(Backend::InProcess),
                         [](const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); });

INSTANTIATE_TEST_SUITE_P(InProcess, FirstTierFirstTest, ::testing::Values(Backend::InProcess),
                         [](const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); });

INSTANTIATE_TEST_SUITE_P(InProcess, RepeatedInvalidationTest, ::testing::Values(Backend::InProcess),
                         [](const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); });

INSTANTIATE_TEST_SUITE_P(Backends, TranslationWorkerTest,
                         ::testing::Values(Backend::InProcess, Backend::Piped, Backend::File),
                         [](const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); });

} // namespace
} // namespace kestro::sys::testing

// A hot loop that, translated and running natively, drops the translations of its own page:
// through an I-cache invalidation, through a loop end the translator does not know, or by
// enabling the Jotter, whose branches only the interpreter records. The removal must wait until
// native code has returned, with either compiler back end; the program then ends as it ends in
// the interpreter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../sys/SystemFixture.h"
#include "mem/MemoryDeviceInterface.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::self_invalidating_loop_test {
namespace {

namespace enc = kestro::test;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kLoop = 0x1000;

struct Outcome {
    // The Jotter's newest entry: source, destination, flags.
    uint32_t jotter[3] = {};
    uint32_t r20 = 0;
    uint32_t pc = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
};

class SelfInvalidatingLoopTest : public ::testing::TestWithParam<bool>, public SystemFixture {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    // The system first: its workers write into the folder until they stop.
    void TearDown() override { system_.reset(); }

    // The loop counts r20 up to 120 and writes r24 into the auxiliary register r25 names, a
    // harmless one (LP_START) until r20 reaches 60, `aux` from then on:
    //   cmp r20, r23; mov.eq r25, r26 (aux); sr r24, [r25]; add r20, r20, 1; brne r20, r21, loop
    // By then the loop is translated, so native code makes the first write of `aux`.
    Outcome Run(bool fast, uint32_t aux, uint32_t value) {
        // A core with an instruction cache, so that it has the I-cache registers.
        Build(
            "CACHE ic 32768 6 4 R 64 1 1\nCORE c 1 32 ZV2 0\nADD_CACHE ic I\nMODULE m\nADD_CORE c 1\n"
            "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n",
            [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.fast = fast;
                sim.fast_trace_size = 16;
                sim.fast_disable_async_jit = true;
                sim.fast_tmp_dir = folder_.path() + "/jit";
                sim.default_jit = GetParam();
            },
            [](arch::Configuration& config) { config.isa_options->jotter_stack_entries = 16; });
        Program(kLoop, {enc::Rrr(enc::op::kCmp, 0, 20, 23, true), enc::Cond(enc::op::kMov, 25, 26, 1),
                        enc::Rrr(enc::op::kSr, 0, 24, 25), enc::Rru6(enc::op::kAdd, 20, 20, 1),
                        enc::Brcc(enc::brcc::kNe, 20, 21, -16), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        StartAt(0, kLoop);
        S().R[21] = 120;
        S().R[23] = 60;
        S().R[24] = value;
        S().R[26] = aux;
        S().R[25] = cpu::aux::LP_START;
        const bool ok = fast ? Core(0).RunInMixedMode(1000000) : Core(0).RunInInterpreter(1000000);
        EXPECT_TRUE(ok || S().H != 0);
        EXPECT_NE(S().H, 0) << "the program halts";
        Outcome outcome;
        for (uint32_t field = 0; field < 3; ++field) {
            EXPECT_TRUE(Core(0).AuxRegWrite(cpu::aux::JOTTER_CONTROL, field << 8, 0));
            EXPECT_TRUE(Core(0).AuxRegRead(cpu::aux::JOTTER_DATA, &outcome.jotter[field], 0));
        }
        outcome.r20 = S().R[20];
        outcome.pc = S().pc;
        outcome.native = S().pct[PerformanceCounters::kNativeInstructions];
        outcome.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + outcome.native;
        return outcome;
    }

    kestro::test::ScratchFolder folder_{"kestro-selfinval"};
};

TEST_P(SelfInvalidatingLoopTest, TheLoopEndsAsInTheInterpreter) {
    struct Case {
        const char* name;
        uint32_t aux;
        uint32_t value;
    };
    const Case cases[] = {
        {"I-cache invalidation", cpu::aux::IC_IVIC, 0},
        // A loop end in the loop's own page that the loop never reaches.
        {"unknown loop end", cpu::aux::LP_END, kLoop + 0x800},
        {"Jotter enabled", cpu::aux::JOTTER_CONTROL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome interpreted = Run(false, c.aux, c.value);
        const Outcome fast = Run(true, c.aux, c.value);
        for (uint32_t field = 0; field < 3; ++field) {
            EXPECT_EQ(fast.jotter[field], interpreted.jotter[field]) << "field " << field;
        }
        EXPECT_EQ(fast.r20, interpreted.r20);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_GT(fast.native, 0u) << "the loop ran translated";
    }
}

// A device that resets the core to its initial state (or halts it) on its first write, as a
// reset controller a target program pokes would.
class ResettingDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    static constexpr uint64_t kBase = 0x40000;
    using Default = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;

    uint64_t GetRangeBegin() const override { return kBase; }
    uint64_t GetRangeEnd() const override { return kBase + 0x1000; }
    uint32_t Fetch(Default&) override { return 1; }
    uint32_t Read(Default& t) override {
        memset(t.data, 0, t.size);
        return 0;
    }
    uint32_t Write(Default&) override { return Written(); }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>&) override {
        return Written();
    }
    uint32_t Written() {
        if (writes++ == 0) {
            if (halt) {
                core->Halt(false);
            } else {
                core->ResetToInitialState(true);
            }
        }
        return 0;
    }

    cpu::Processor* core = nullptr;
    bool halt = false;
    uint32_t writes = 0;
};

// The loop of Run, storing r24 where r25 points: to shared memory until r20 reaches 60, then to
// the device, whose write resets the core from inside native code. The reset's removal of every
// translation waits until native code has returned: with the external compiler, removing at
// once closed the library that was running. The core ends halted, as in the interpreter, and
// where the interpreter ends: native code stops right after the device's write instead of going
// on to the end of its block.
TEST_P(SelfInvalidatingLoopTest, AResetFromNativeCodeRemovesTheTranslationsAfterItReturns) {
    struct End {
        uint32_t pc = 0;
        uint32_t r20 = 0;
        uint32_t halted = 0;
        uint32_t writes = 0;
        uint32_t pending = 0;
        uint64_t instructions = 0;
        uint64_t native = 0;
    };
    const auto run = [&](bool fast, bool halt) {
        Build("CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n",
              [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                  sim.fast = fast;
                  sim.fast_trace_size = 16;
                  sim.fast_disable_async_jit = true;
                  sim.fast_tmp_dir = folder_.path() + "/jit";
                  sim.default_jit = GetParam();
              });
        ResettingDevice device;
        device.core = &Core(0);
        device.halt = halt;
        EXPECT_TRUE(Core(0).RegisterLocalMemoryDevice(&device));
        Program(kLoop, {enc::Rrr(enc::op::kCmp, 0, 20, 23, true), enc::Cond(enc::op::kMov, 25, 26, 1),
                        enc::St({}, 24, 25, 0), enc::Rru6(enc::op::kAdd, 20, 20, 1),
                        enc::Brcc(enc::brcc::kNe, 20, 21, -16), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        StartAt(0, kLoop);
        S().R[21] = 120;
        S().R[23] = 60;
        S().R[24] = 0x5A;
        S().R[25] = 0x8000;
        S().R[26] = ResettingDevice::kBase;
        Core(0).RunInMixedMode(1000000);
        End end;
        end.pc = S().pc;
        end.r20 = S().R[20];
        end.halted = S().H;
        end.writes = device.writes;
        end.pending = cpu::LoadPendingActions(&S());
        end.native = S().pct[PerformanceCounters::kNativeInstructions];
        end.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + end.native;
        system_.reset(); // before the device goes
        return end;
    };
    struct Case {
        const char* name;
        bool halt;
        // Where the interpreter stops: the reset's initial PC, or the instruction after the store.
        uint32_t pc;
        uint32_t r20;
    };
    // The reset starts again at the vector base, which the fixture puts at the loop.
    const Case cases[] = {{"reset", false, 0x1000, 0}, {"halt", true, kLoop + 12, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const End interpreted = run(false, c.halt);
        const End fast = run(true, c.halt);
        EXPECT_EQ(interpreted.writes, 1u);
        EXPECT_NE(interpreted.halted, 0u) << "the core is halted";
        EXPECT_EQ(interpreted.pc, c.pc);
        EXPECT_EQ(interpreted.r20, c.r20);
        EXPECT_EQ(fast.writes, 1u);
        EXPECT_EQ(fast.halted, interpreted.halted);
        EXPECT_EQ(fast.pc, interpreted.pc);
        EXPECT_EQ(fast.r20, interpreted.r20);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_EQ(fast.pending, 0u) << "the deferred removal ran";
        EXPECT_GT(fast.native, 0u) << "the loop ran translated";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SelfInvalidatingLoopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InProcess" : "External";
                         });

} // namespace
} // namespace kestro::sys::testing::self_invalidating_loop_test

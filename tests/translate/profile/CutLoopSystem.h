// The program of the cut-loop tests: an outer loop whose passes each set up a zero-overhead loop
// of 8 passes; the first passes leave that loop in its first pass, before the loop's end block,
// so its end block first runs after its start block was translated. Run on a one-core system in
// the interpreter or in synchronous fast mode with either compiler back end.
#ifndef KESTRO_TESTS_TRANSLATE_PROFILE_CUTLOOPSYSTEM_H
#define KESTRO_TESTS_TRANSLATE_PROFILE_CUTLOOPSYSTEM_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../sys/SystemFixture.h"
#include "support/Encoder.h"
#include "support/ScratchFolder.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::testing::cut_loop {

constexpr uint32_t kCode = 0x1000;           // add r60, r0, 8; lp to kExit
constexpr uint32_t kStart = kCode + 0x8;     // add r5; brlt r20, r22 -> kExit
constexpr uint32_t kEndBlock = kCode + 0x10; // add r6; add r7, r7, r5; up to the loop end
constexpr uint32_t kExit = kCode + 0x18;     // the loop end: add r20; brne r20, r21 -> kCode

// What the tests compare with the interpreter's run, and whether the loop's start and end
// blocks ended in one module.
struct LoopOutcome {
    uint32_t r5 = 0, r6 = 0, r7 = 0, r20 = 0, r60 = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    bool joined = false;
};

inline void ExpectSameRun(const LoopOutcome& fast, const LoopOutcome& interpreted) {
    EXPECT_EQ(fast.r5, interpreted.r5);
    EXPECT_EQ(fast.r6, interpreted.r6);
    EXPECT_EQ(fast.r7, interpreted.r7);
    EXPECT_EQ(fast.r20, interpreted.r20);
    EXPECT_EQ(fast.r60, interpreted.r60);
    EXPECT_EQ(fast.instructions, interpreted.instructions);
}

class CutLoopSystem : public SystemFixture {
protected:
    explicit CutLoopSystem(const char* prefix) : folder_(prefix) {}

    // `passes` outer passes (r21), of which the first `passes_without_end` (r22) leave the loop
    // before its end block; profiled every 16 blocks, compiled synchronously.
    void BuildAndLoad(bool fast, bool in_process, uint32_t passes, uint32_t passes_without_end) {
        namespace enc = kestro::test;
        Build(Description(1, 1), [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.fast = fast;
            sim.fast_trace_size = 16;
            sim.fast_disable_async_jit = true;
            sim.fast_tmp_dir = folder_.path() + "/jit";
            sim.default_jit = in_process;
        });
        Program(kCode,
                {enc::Rru6(enc::op::kAdd, 60, 0, 8), enc::Rs12(enc::op::kLpcc, 0, (kExit - (kCode + 4)) / 2),
                 enc::Rru6(enc::op::kAdd, 5, 5, 1),
                 enc::Brcc(enc::brcc::kLt, 20, 22, static_cast<int32_t>(kExit - (kStart + 4))),
                 enc::Rru6(enc::op::kAdd, 6, 6, 1), enc::Rrr(enc::op::kAdd, 7, 7, 5),
                 enc::Rru6(enc::op::kAdd, 20, 20, 1),
                 enc::Brcc(enc::brcc::kNe, 20, 21, static_cast<int32_t>(kCode - (kExit + 4))),
                 enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        S().R[0] = 0;
        S().R[21] = passes;
        S().R[22] = passes_without_end;
        StartAt(0, kCode);
    }

    // The halted core's registers and counts; in fast mode whether start and end share a module.
    LoopOutcome Collect(bool fast) {
        using cpu::pct::PerformanceCounters;
        EXPECT_NE(S().H, 0) << "the program halts";
        LoopOutcome outcome;
        outcome.r5 = S().R[5];
        outcome.r6 = S().R[6];
        outcome.r7 = S().R[7];
        outcome.r20 = S().R[20];
        outcome.r60 = S().R[60];
        outcome.native = S().pct[PerformanceCounters::kNativeInstructions];
        outcome.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + outcome.native;
        if (fast) {
            const profile::PageProfile* page = Core(0).translation()->profile().FindPage(kCode);
            const profile::BlockEntry* start = page != nullptr ? page->Find(kStart) : nullptr;
            const profile::BlockEntry* end = page != nullptr ? page->Find(kEndBlock) : nullptr;
            outcome.joined = start != nullptr && end != nullptr && start->module != nullptr &&
                             start->module == end->module;
        }
        return outcome;
    }

    kestro::test::ScratchFolder folder_;
};

} // namespace kestro::sys::testing::cut_loop

#endif

// The pipeline timing models: the worked cases of each model's timing step, driven with decoded
// instruction records committed one after another, and the C text they write for translated
// modules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../../translate/DifferentialFixture.h"
#include "ioc/Histogram.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/MemoryModelSupport.h"
#include "support/TestCore.h"
#include "support/TextCount.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/ExtensionInterfaces.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"
#include "util/CodeBuffer.h"

namespace kestro::sys::cpu::uarch::pipeline_model_test {
namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using kestro::uarch::mem::MemoryMapModel;
using kestro::uarch::mem::MemoryModelTransaction;
using Kind = ProcessorPipelineInterface::PipelineKind;
using Tweak = test::TestCore::Tweak;

constexpr uint32_t kCode = test::TestCore::kCode;

// Decoded-instruction records as the decoder leaves them, reduced to what timing reads.
Dcode Alu(uint8_t opcode, int dst, int src1 = -1, int src2 = -1) {
    // A register of -1 means the operand is absent: its flag stays clear and its number is not to
    // be read. Zero is a real register, which is why the tests are for >= 0. The other builders
    // start from this record and change the kind.
    Dcode d;
    d.opcode = opcode;
    d.kind = Dcode::kKindArithmetic;
    d.size = 4;
    if (dst >= 0) {
        d.dst_flags |= Dcode::kDst1;
        d.dst1_reg = static_cast<uint8_t>(dst);
    }
    if (src1 >= 0) {
        d.src_flags |= Dcode::kSrc1;
        d.src1_reg = static_cast<uint8_t>(src1);
    }
    if (src2 >= 0) {
        d.src_flags |= Dcode::kSrc2;
        d.src2_reg = static_cast<uint8_t>(src2);
    }
    return d;
}

// A load of `value` from [base], its base written back when `write_back`.
Dcode Load(int value, int base, bool write_back = false) {
    // The base goes to the first destination only when it is written back, and the loaded value is
    // always the second. The models depend on that split, because the first result is ready from
    // execute and the second only after the data stage.
    Dcode d = Alu(OpCode::ld_word, write_back ? base : -1, base);
    d.kind = Dcode::kKindLoad;
    d.dst_flags |= Dcode::kDst2;
    d.dst2_reg = static_cast<uint8_t>(value);
    return d;
}

// The stored value is the first source and the base the second; there is no destination, so no
// register becomes available from a store.
Dcode Store(int value, int base) {
    Dcode d = Alu(OpCode::st_word, -1, value, base);
    d.kind = Dcode::kKindStore;
    return d;
}

// Whether the branch is taken is not part of the record. It is told to Commit through the
// execution flags and the next pc.
Dcode Branch(uint8_t opcode, bool delay_slot) {
    Dcode d = Alu(opcode, -1);
    d.kind = Dcode::kKindBranch;
    if (delay_slot) {
        d.flags |= Dcode::kFlagDelaySlot;
    }
    return d;
}

// The latency may depend on the value divided, which the model reads through src1. The pointed-to
// variable has to stay alive until PrecomputeModel has run.
Dcode Divide(uint32_t* dividend) {
    Dcode d = Alu(OpCode::zornext_dsp_inst, 1, 2, 3);
    d.kind = Dcode::kKindMultiply32;
    d.sub_op = static_cast<uint32_t>(OpCode::ExtDspOp::div);
    d.src1 = dividend;
    return d;
}

// Drives a pipeline model directly, without decoder or interpreter. StartWith builds a core around
// the wanted model, Commit hands it one record at a time, and the tests read the outcome from the
// State: stage times in pl, register times in R_avail and the cycle counter.
class PipelineTest : public test::TestCore, public ::testing::Test {
protected:
    void StartWith(Kind kind, const Tweak& tweak = nullptr, const char* family = "Wren10") {
        // Set before Start, because Start builds the core and the pipeline model is chosen while
        // that happens.
        arch_tweak_ = [kind](arch::Configuration&, arch::CoreArch& core) { core.pipeline_model = kind; };
        Start(test::FamilyNamed(family), [tweak](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            // Cycle mode is switched on first, so a test's own adjustment comes last and has the
            // final word on the options.
            sim.cycle = true;
            if (tweak) {
                tweak(sim, isa);
            }
        });
        // Each Start builds another core, so the pointer is fetched again; one kept from an
        // earlier core must not be used. Calling StartWith inside a loop is how the tests get
        // stage times of 0 for each row.
        model_ = core_->pipeline();
        ASSERT_NE(model_, nullptr);
    }
    // Decodes `d` for the model and commits it at `pc`.
    void Commit(Dcode& d, uint32_t pc, uint16_t flags = exu::kInstExecuted, uint32_t next_pc = 0) {
        // Precomputing comes first because it fills in the latency, the bubble and the drain flag
        // that UpdateModel then relies on. The record is therefore changed, and callers read
        // d.latency afterwards. The model gets the address of the word that holds the instruction:
        // 0x1002 becomes 0x1000.
        model_->PrecomputeModel(&d, pc & ~3u);
        S().pc = pc;
        // A next pc of 0 stands for falling through to pc + size, so a jump to address 0 cannot be
        // expressed here.
        S().next_pc = next_pc != 0 ? next_pc : pc + d.size;
        exu::InstructionContext context;
        context.dcode = &d;
        context.flags = flags;
        model_->UpdateModel(context);
    }
    // Puts a 4-byte access (size 2 as a logarithm) in the core's queue. It has to be called before
    // the Commit of the instruction it belongs to, since the model looks for it while updating.
    // The recorded pc is still that of the previous commit.
    void QueueAccess(uint32_t address, bool write) {
        core_->memory_transactions().push_back(
            {address, S().pc, 0, 0, MemoryModelTransaction::kCoreSource, 2,
             static_cast<uint8_t>(
                 1u << (write ? kestro::uarch::mem::kPropertyWrite : kestro::uarch::mem::kPropertyRead))});
    }
    uint64_t Cycles() { return S().pct[pct::PerformanceCounters::kCycles]; }

    ProcessorPipelineInterface* model_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Wahoo

TEST_F(PipelineTest, TheDefaultCoreHasTheWahooModel) {
    // Start is called directly because StartWith would choose a model, and the choice made by
    // default is what is tested. A time in pl[4] would betray one of the longer pipelines.
    Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.cycle = true; });
    Dcode d = Alu(OpCode::add, 1, 2);
    model_ = core_->pipeline();
    Commit(d, kCode);
    // Four stages, one cycle each.
    EXPECT_EQ(S().pl[3], 3u);
    EXPECT_EQ(S().pl[4], 0u);
    EXPECT_EQ(Cycles(), 3u);
}

// The quick-divider rows fit one cycle plus one for each two significant bits of the dividend's
// magnitude. 255 has eight bits, so 1 + 4 = 5; -1 has magnitude 1, so 1 + 1 = 2; 0x80000000 needs
// all 32 bits, so 1 + 16 = 17; and 0 leaves just 1. The bubble is counted apart from the latency,
// in extra_cycles.
TEST_F(PipelineTest, WahooPrecomputesLatencyAndBubbleByOpcodeAndOperand) {
    struct Row {
        const char* name;
        std::function<Dcode(uint32_t*)> make;
        uint32_t register_value;
        uint8_t div_rem_option;
        bool two_write_ports;
        uint16_t latency;
        uint16_t bubble;
        bool serialising;
    };
    // The register count travels in imm2, blink and the return jump are flags of the record, and
    // the frame pointer is bit 24 of the raw instruction word.
    auto enter_leave = [](uint8_t opcode, uint32_t regs, bool blink, bool fp, bool jump) {
        Dcode d = Alu(opcode, -1);
        d.kind = Dcode::kKindEnterLeave;
        d.imm2 = regs;
        d.flags |= (blink ? Dcode::kFlagLink : 0) | (jump ? Dcode::kFlagJumpThroughBlink : 0);
        d.inst = fp ? 1u << 24 : 0;
        return d;
    };
    // A load with write-back has two results. One write port makes it pay a bubble cycle for the
    // second, while two ports take both at once, so the same record is listed under both settings.
    const Row rows[] = {
        {"division of 0", Divide, 0, 2, true, 1, 0, false},
        {"division of 255", Divide, 255, 2, true, 5, 0, false},
        {"division of -1", Divide, 0xFFFFFFFFu, 2, true, 2, 0, false},
        {"division of the most negative value", Divide, 0x80000000u, 2, true, 17, 0, false},
        {"division without the radix-4 divider", Divide, 255, 1, true, 33, 0, false},
        {"load with write-back on one write port", [](uint32_t*) { return Load(1, 2, true); }, 0, 0, false, 1,
         1, false},
        {"load with write-back on two write ports", [](uint32_t*) { return Load(1, 2, true); }, 0, 0, true, 1,
         0, false},
        {"branch and link",
         [](uint32_t*) {
             Dcode d = Branch(OpCode::bcc, false);
             d.flags |= Dcode::kFlagLink;
             return d;
         },
         0, 0, true, 1, 1, false},
        {"loop set-up", [](uint32_t*) { return Branch(OpCode::lpcc, false); }, 0, 0, true, 1, 4, false},
        {"enter of nothing", [&](uint32_t*) { return enter_leave(OpCode::enter, 0, false, false, false); }, 0,
         0, true, 1, 2, false},
        {"enter of two registers and blink",
         [&](uint32_t*) { return enter_leave(OpCode::enter, 2, true, false, false); }, 0, 0, true, 1, 3,
         false},
        {"leave through fp, returning",
         [&](uint32_t*) { return enter_leave(OpCode::leave, 1, false, true, true); }, 0, 0, true, 1, 5,
         false},
        {"flag", [](uint32_t*) { return Alu(OpCode::flag, -1, 2); }, 0, 0, true, 1, 0, true},
        {"sync", [](uint32_t*) { return Alu(OpCode::sync, -1); }, 0, 0, true, 1, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kWahoo,
                  [&row](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
                      isa.div_rem_option = row.div_rem_option;
                      isa.rgf_two_wr_ports = row.two_write_ports;
                  });
        // Lives in the loop body because the division records keep a pointer to it until they are
        // precomputed.
        uint32_t value = row.register_value;
        Dcode d = row.make(&value);
        EXPECT_TRUE(model_->PrecomputeModel(&d, kCode));
        EXPECT_EQ(d.latency, row.latency);
        EXPECT_EQ(d.extra_cycles, row.bubble);
        EXPECT_EQ((d.flags & Dcode::kFlagDrainsPipeline) != 0, row.serialising);
    }
}

// Stage times after a run of instructions from the reset state (every stage at 0).
TEST_F(PipelineTest, WahooMovesItsFourStagesForward) {
    // One committed instruction with what the State is told beforehand. memory_cycles is the
    // length of its data stage, so 1 means no extra wait, and r2_ready is an absolute time, not a
    // delay.
    struct Step {
        std::function<Dcode()> make;
        uint16_t flags;
        uint32_t memory_cycles;
        // When r2, a source of the adds, can be read.
        uint64_t r2_ready = 0;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        uint64_t pl[4];
    };
    const uint16_t kDone = exu::kInstExecuted;
    const uint16_t kTaken = exu::kInstExecuted | exu::kInstTaken;
    auto add = [] { return Alu(OpCode::add, 1, 2, 3); };
    // A stage starts when the instruction has left the one before and the earlier instruction has
    // left this one. After a five-cycle load the times are 0, 1, 2, 7. The add then gets 1 and 2
    // in the first stages, is held in execute until 7 and finishes at 8. A taken branch copies the
    // execute time, 2, into fetch, and a serialising instruction copies the last time, 3.
    const Row rows[] = {
        {"one instruction", {{add, kDone, 1}}, {0, 1, 2, 3}},
        {"one a cycle", {{add, kDone, 1}, {add, kDone, 1}}, {1, 2, 3, 4}},
        {"a taken branch restarts fetch from execute",
         {{[] { return Branch(OpCode::br, false); }, kTaken, 1}},
         {2, 1, 2, 3}},
        {"a taken branch with a delay slot leaves fetch alone",
         {{[] { return Branch(OpCode::br, true); }, kTaken, 1}},
         {0, 1, 2, 3}},
        {"a data access of five cycles, then one without",
         {{[] { return Load(1, 2); }, kDone, 5}, {add, kDone, 1}},
         {1, 2, 7, 8}},
        {"an instruction waits in execute for its source", {{add, kDone, 1, 10}}, {0, 1, 10, 11}},
        {"a serialising instruction holds the next fetch",
         {{[] { return Alu(OpCode::sync, -1); }, kDone, 1}},
         {3, 1, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kWahoo);
        uint32_t pc = kCode;
        for (const Step& step : row.steps) {
            Dcode d = step.make();
            // Both values are written again before each commit, so a step does not inherit the
            // wait of the one before it.
            S().cyc_mem = step.memory_cycles;
            S().R_avail[2] = step.r2_ready;
            Commit(d, pc, step.flags);
            // Without this return to one, the next instruction would be charged again for a data
            // access it does not make.
            EXPECT_EQ(S().cyc_mem, 1u) << "the memory cycles return to one";
            pc += 4;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(S().pl[i], row.pl[i]) << "stage " << i;
        }
        EXPECT_EQ(Cycles(), row.pl[3]);
    }
}

TEST_F(PipelineTest, WahooPublishesResultsAtExecuteAndWriteBack) {
    StartWith(ProcessorPipelineInterface::kWahoo);
    Dcode load = Load(1, 2, true);
    Commit(load, kCode);
    // The two results are published from different stages: the base from execute plus the latency,
    // the loaded value one cycle after the last stage. A user of the base alone can therefore
    // start sooner than a user of the loaded value.
    EXPECT_EQ(S().R_avail[2], S().pl[2] + load.latency) << "the written-back base, from execute";
    EXPECT_EQ(S().R_avail[1], S().pl[3] + 1) << "the loaded value, after write-back";
    // The compare has no destination register, so its only result is the flags. They count as
    // available from its last stage, which is where later conditional instructions look.
    Dcode compare = Alu(OpCode::cmp, -1, 1, 3);
    compare.set_flags = 1;
    Commit(compare, kCode + 4);
    EXPECT_EQ(S().flag_avail, S().pl[3]);
}

// ---------------------------------------------------------------------------------------------
// Egret

TEST_F(PipelineTest, EgretIssuesAtMostItsIssueWidthACycle) {
    const struct {
        uint32_t width;
        std::vector<uint64_t> issued;
    } rows[] = {{1, {4, 5, 6}}, {2, {4, 4, 5}}, {3, {4, 4, 4}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        StartWith(ProcessorPipelineInterface::kEgret,
                  [&](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.issue_width = row.width; });
        std::vector<uint64_t> issued;
        for (uint32_t i = 0; i < 3; ++i) {
            // Destinations r1 to r3 never meet the source r10, so no dependency can blur the
            // effect of the width.
            Dcode d = Alu(OpCode::add, static_cast<int>(1 + i), 10);
            Commit(d, kCode + 4 * i);
            issued.push_back(S().pl[3]);
        }
        EXPECT_EQ(issued, row.issued);
    }
}

TEST_F(PipelineTest, EgretHoldsIssueUntilTheCommitQueueEntryIsFree) {
    for (const uint32_t depth : {1u, 2u}) {
        SCOPED_TRACE(depth);
        StartWith(ProcessorPipelineInterface::kEgret,
                  [depth](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
                      isa.cq_depth = depth;
                      // Both dispatch widths are held at one for both depths, so that the depth of
                      // the queue is the only difference between the two runs.
                      isa.dispatch_width = 1;
                      isa.ls_dispatch_width = 1;
                  });
        uint32_t dividend = 7;
        // A division of eleven cycles, then an independent instruction.
        Dcode divide = Divide(&dividend);
        Commit(divide, kCode);
        // The sums below are built on this latency, so the test stops here if it changes. Issue at
        // 4, eleven cycles of division and one more give a commit time of 16.
        ASSERT_EQ(divide.latency, 11);
        const uint64_t divide_commit = S().pl[11];
        EXPECT_EQ(divide_commit, 4u + 11 + 1);
        // The add touches neither the sources nor the result of the division, so only the queue
        // can hold it. With one entry it issues at 16 + 1 = 17; with two it issues at 4, in the
        // same cycle as the division.
        Dcode add = Alu(OpCode::add, 5, 6);
        Commit(add, kCode + 4);
        // With one entry the add reuses the division's and waits for its commit.
        EXPECT_EQ(S().pl[3], depth == 1 ? divide_commit + 1 : 4u);
    }
}

TEST_F(PipelineTest, EgretRestartsFetchAfterAMispredictedBranch) {
    // Without a branch predictor every taken branch is a misprediction.
    StartWith(ProcessorPipelineInterface::kEgret);
    ASSERT_EQ(core_->units().branch_predictor, nullptr);
    Dcode not_taken = Branch(OpCode::bcc, false);
    not_taken.cc = 1;
    // No next pc is given, so the branch falls through, which is what a core without a predictor
    // assumes. Fetch only moves on by its ordinary cycle.
    Commit(not_taken, kCode);
    EXPECT_EQ(S().pl[0], 1u) << "a correctly predicted branch leaves fetch alone";
    Dcode taken = Branch(OpCode::br, false);
    Commit(taken, kCode + 4, exu::kInstExecuted | exu::kInstTaken, kCode + 0x40);
    // Executed early: the restart follows the early result.
    EXPECT_EQ(S().pl[0], S().pl[5] + 1);
    // The next instruction starts a new fetch block.
    Dcode add = Alu(OpCode::add, 1, 2);
    // Saved before the next commit, which moves pl[0] on.
    const uint64_t restart = S().pl[0];
    Commit(add, kCode + 0x40);
    EXPECT_EQ(S().pl[1], restart + 2);
}

// ---------------------------------------------------------------------------------------------
// Tarpon

// A second load right behind a first one reaches the data banks a cycle later (stage 7 at 8
// after 7), unless its bank is still busy with another 8-byte unit.
TEST_F(PipelineTest, TarponLoadsWaitForABusyDataBank) {
    // Bit 2 of the address selects the bank: 0x8000 and 0x8008 share one, and 0x8004 is in the
    // other. An access to the 8-byte unit already being read, such as 0x8002, does not wait;
    // 0x8008 needs another unit of the busy bank and slips from 8 to 9.
    const struct {
        const char* name;
        uint32_t first, second;
        uint64_t second_stage7;
    } rows[] = {
        {"the same 8-byte unit of one bank", 0x8000, 0x8002, 8},
        {"another unit of the same bank", 0x8000, 0x8008, 9},
        {"the other bank", 0x8000, 0x8004, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kTarpon);
        Dcode first = Load(1, 2);
        QueueAccess(row.first, false);
        Commit(first, kCode);
        EXPECT_EQ(S().pl[7], 7u);
        EXPECT_TRUE(core_->memory_transactions().empty()) << "the model drains the queue";
        // Other registers than in the first load, so a later stage time can only come from the
        // bank and not from a dependency.
        Dcode second = Load(3, 4);
        QueueAccess(row.second, false);
        Commit(second, kCode + 4);
        EXPECT_EQ(S().pl[7], row.second_stage7);
    }
}

TEST_F(PipelineTest, TarponStoresReleaseTheirBuffersAndShareTheRefillPort) {
    struct Row {
        const char* name;
        uint16_t write_cycles;
        // Stage 10 of the second store after that of the first.
        uint64_t second_after_first;
    };
    // A write of up to two cycles costs nothing extra; a longer one occupies the port for its
    // length less two. With 6 cycles that is 4, so the second store reaches stage 10 four cycles
    // after the first instead of one.
    for (const Row& row : {Row{"hits", 1, 1}, Row{"misses wait for the refill port", 6, 4}}) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kTarpon);
        test::RecordingMemoryModel main(1, 1);
        test::RecordingMemoryModel dcache(1, row.write_cycles);
        // The map is put together by hand so that the data side answers with exactly the write
        // cycles of the row. The core takes ownership of the map, but both recording models remain
        // local to this loop body.
        auto map = std::make_unique<MemoryMapModel>();
        map->SetMainMemoryModel(&main);
        map->SetSideModel(MemoryMapModel::kDataSide, &dcache);
        core_->SetMemoryMapModel(std::move(map));

        Dcode first = Store(1, 2);
        QueueAccess(0x8000, true);
        Commit(first, kCode);
        const uint64_t first_stage10 = S().pl[10];
        const uint64_t cost = row.write_cycles >= 3 ? row.write_cycles - 2 : 0;
        EXPECT_EQ(S().store_avail[0], first_stage10 + cost) << "buffer 0 is free after the write";
        Dcode second = Store(3, 2);
        // 0x8040 is 64 bytes further on, so the second store does not fall on the word the first
        // one wrote.
        QueueAccess(0x8040, true);
        Commit(second, kCode + 4);
        EXPECT_EQ(S().pl[10], first_stage10 + row.second_after_first);
        // The core outlives the two local models, so the map that points to them has to be taken
        // away before they go out of scope.
        core_->SetMemoryMapModel(nullptr);
    }
}

TEST_F(PipelineTest, TarponRunsLateOperandsInTheLateAluOrStallsInTheFirstExecuteStage) {
    // r2 is not ready until 20, long after the first execute stage would have started at 7. The
    // add passes that stage on time and produces its result after stage 9. The max has to wait
    // there, so stage 7 moves to 20, and its result follows stage 6.
    const struct {
        const char* name;
        uint8_t opcode;
        uint32_t result_stage; // the stage whose time plus one the result is available at
        uint64_t stage7;
    } rows[] = {
        {"add goes to the late ALU", OpCode::add, 9, 7},
        {"max stalls in the first execute stage", OpCode::max, 6, 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kTarpon);
        S().R_avail[2] = 20;
        Dcode d = Alu(row.opcode, 1, 2, 3);
        Commit(d, kCode);
        EXPECT_EQ(S().pl[7], row.stage7);
        EXPECT_EQ(S().R_avail[1], S().pl[row.result_stage] + 1);
    }
}

TEST_F(PipelineTest, TarponRestartsAMispredictedBranchFromItsResolveStage) {
    const struct {
        const char* name;
        bool delay_slot;
        uint32_t restart_stage;
    } rows[] = {
        {"resolved directly, one stage before its resolve stage", false, 7},
        {"with a delay slot, two stages before it when the slot commits", true, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(ProcessorPipelineInterface::kTarpon);
        Dcode branch = Branch(OpCode::br, row.delay_slot);
        const uint16_t taken = exu::kInstExecuted | exu::kInstTaken;
        // With a delay slot, the branch itself is followed by the slot at pc + 4, so its commit
        // shows no jump. The jump appears as the slot's next pc, and only that commit can restart
        // fetch.
        if (row.delay_slot) {
            Commit(branch, kCode, taken, kCode + 4);
            EXPECT_EQ(S().pl[0], 1u) << "nothing is resolved before the slot";
            Dcode slot = Alu(OpCode::add, 1, 2);
            Commit(slot, kCode + 4, exu::kInstExecuted, kCode + 0x40);
        } else {
            Commit(branch, kCode, taken, kCode + 0x40);
        }
        EXPECT_EQ(S().pl[0], S().pl[row.restart_stage]);
    }
}

// ---------------------------------------------------------------------------------------------
// Every model

const Kind kKinds[] = {ProcessorPipelineInterface::kWahoo, ProcessorPipelineInterface::kTarpon,
                       ProcessorPipelineInterface::kEgret};

TEST_F(PipelineTest, TheCycleCountIsTheLastStageAndNeverFallsBehindTheInstructions) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        StartWith(kind);
        uint64_t previous = 0;
        for (uint32_t i = 0; i < 40; ++i) {
            // Registers r1 to r4 are reused in rotation, so results keep being needed by following
            // instructions. Every third instruction is a load with its own queued access.
            Dcode d = i % 3 == 0 ? Load(1 + i % 4, 2) : Alu(OpCode::add, 1 + i % 4, 1 + (i + 1) % 4);
            if (i % 3 == 0) {
                QueueAccess(0x8000 + 4 * i, false);
            }
            Commit(d, kCode + 4 * i);
            EXPECT_GE(Cycles(), previous);
            previous = Cycles();
        }
        // The in-order models finish one instruction a cycle at most, the superscalar one two.
        EXPECT_GE(Cycles(), kind == ProcessorPipelineInterface::kEgret ? 20u : 40u);
        // Commit bypasses the interpreter, which would drop what a model leaves in the queue, so
        // the test empties it itself.
        core_->memory_transactions().clear();
    }
}

// A reset starts a new timeline: a register is not waited for because of the run before.
TEST_F(PipelineTest, AResetForgetsTheTimesOfTheRunBefore) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        StartWith(kind);
        for (uint32_t i = 0; i < 8; ++i) {
            Dcode d = Alu(OpCode::add, 1, 1);
            // Each pass moves the time of r1 another 50 cycles on, and the add both reads and
            // writes r1. Eight passes therefore take the timeline some 400 cycles out.
            S().R_avail[1] += 50;
            Commit(d, kCode + 4 * i);
        }
        ASSERT_TRUE(core_->ResetToInitialState(false));
        SetPc(kCode);
        Dcode d = Alu(OpCode::add, 1, 1);
        Commit(d, kCode);
        // A register time kept over the reset would push this add past 400 cycles, so a bound of
        // 20 separates the two cases without fixing the depth of a model.
        EXPECT_LT(Cycles(), 20u);
        EXPECT_EQ(S().prev_br_commit, 0u);
    }
}

// A Heron core leaves its fetch and data accesses to the pipeline model; whatever the model does
// not consume is dropped after each instruction, so that the queue does not grow.
TEST_F(PipelineTest, AHeronCoreKeepsNoMemoryTransactionsBetweenInstructions) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        StartWith(
            kind, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.memory_model = true; },
            "Heron10");
        constexpr uint32_t kData = 0x8000;
        Fill(kData, std::vector<uint8_t>(16, 0));
        S().R[2] = kData;
        // The store writes the register that the load has just filled, so both kinds of data
        // access pass through the queue. The program runs through Step and not Commit, because
        // clearing the queue is the work of the interpreter around the model.
        Program({test::Ld({test::mem::kWord}, 1, 2, 4), test::St({test::mem::kWord}, 1, 2, 8)});
        SetPc(kCode);
        Step(2);
        EXPECT_TRUE(core_->memory_transactions().empty());
        EXPECT_GE(Cycles(), 2u);
    }
}

TEST_F(PipelineTest, CycleHistogramsCollectTheCyclesOfEachInstruction) {
    StartWith(ProcessorPipelineInterface::kWahoo, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        sim.inst_cycle_recording = true;
        sim.inst_kind_cycle_recording = true;
    });
    pct::PerformanceCounters* counters = core_->performance_counters();
    ASSERT_NE(counters, nullptr);
    Dcode d = Alu(OpCode::add, 1, 2);
    // The last stage ends at 2 + 4 = 6. As nothing ran before, the whole 6 cycles belong to this
    // instruction, and they are filed under its address.
    S().cyc_mem = 4;
    Commit(d, kCode);
    // Three stages of one cycle and a data stage of four.
    EXPECT_EQ(counters->histogram(pct::PerformanceCounters::kCyclesPerInstruction)->get_value_at_index(kCode),
              6u);
}

// ---------------------------------------------------------------------------------------------
// The C text of translated modules

std::string Text(const std::function<void(util::CodeBuffer&)>& emit) {
    util::CodeBuffer buffer(1 << 16);
    emit(buffer);
    EXPECT_TRUE(buffer.ok());
    return buffer.text();
}

using test::Count;

// A variant is named by which of five parts it has: cc, dep, mem, dst and flag, which makes 2^5 =
// 32 functions. With a timer each body calls cpuTimerSync once, so the same number appears again.
// The leading newline in the search pattern limits the count to definitions.
TEST_F(PipelineTest, TheModuleHeadHoldsEveryUpdateVariantAndTimesTheTimerOnlyWhenThereIsOne) {
    for (const Kind kind : kKinds) {
        for (const bool timer : {false, true}) {
            SCOPED_TRACE(std::to_string(kind) + (timer ? " with a timer" : " without a timer"));
            StartWith(kind, [timer](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
                isa.enable_timer_0 = timer;
            });
            const std::string head =
                Text([&](util::CodeBuffer& b) { model_->EmitCompilationModuleBegin(b); });
            EXPECT_EQ(Count(head, "\nstatic inline void pl_update"), 32u);
            EXPECT_EQ(Count(head, "cpuTimerSync"), timer ? 32u : 0u);
            EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitCompilationModuleEnd(b); }), "");
        }
    }
}

TEST_F(PipelineTest, TheUpdateFunctionsFollowTheTemplateOfTheirModel) {
    // The longer template works on stages 1, 4, 6 and 10 only. Starting from zeros with fc = 1, mc
    // = 1 and no ec or bc, it gives 0, 1, 2 and 3; the first result is then ready at 2 and the
    // loaded one at 4. The bubble bc is added to two stages at once, after execute has been timed.
    StartWith(ProcessorPipelineInterface::kEgret);
    std::string head = Text([&](util::CodeBuffer& b) { model_->EmitCompilationModuleBegin(b); });
    EXPECT_NE(
        head.find("\nstatic inline void pl_update_mem_dst(State * const s, uint32 fc, uint32 ec, uint32 bc, "
                  "uint32 mc, uint64 *dst1, uint64 *dst2) {\n"
                  "if (s->pl[1] < s->pl[4]) s->pl[1] = s->pl[4];\n"
                  "s->pl[4] = s->pl[1] + fc;\n"
                  "if (s->pl[4] < s->pl[6]) s->pl[4] = s->pl[6];\n"
                  "s->pl[6] = s->pl[4] + 1;\n"
                  "s->pl[4] += bc; s->pl[6] += bc;\n"
                  "if (s->pl[6] < s->pl[10]) s->pl[6] = s->pl[10];\n"
                  "s->pl[10] = s->pl[6] + mc;\n"
                  "*dst1 = s->pl[6] + ec;*dst2 = s->pl[10] + 1;\n"
                  "}\n"),
        std::string::npos)
        << head;
    // The four-stage functions take no fc and read s->cyc_fet themselves. In this variant execute
    // waits for flag_avail before the bubble is added, and flag_avail is overwritten only at the
    // end, so a conditional instruction that sets flags waits for the old flags and not its own.
    StartWith(ProcessorPipelineInterface::kWahoo);
    head = Text([&](util::CodeBuffer& b) { model_->EmitCompilationModuleBegin(b); });
    EXPECT_NE(head.find("\nstatic inline void pl_update_cc_dst_flag(State * const s, uint32 ec, uint32 bc, "
                        "uint64 *dst1, uint64 *dst2) {\n"
                        "if (s->pl[0] < s->pl[1]) s->pl[0] = s->pl[1];\n"
                        "s->pl[1] = s->pl[0] + s->cyc_fet;\n"
                        "if (s->pl[1] < s->pl[2]) s->pl[1] = s->pl[2];\n"
                        "s->pl[2] = s->pl[1] + 1;\n"
                        "if (s->pl[2] < s->flag_avail) s->pl[2] = s->flag_avail;\n"
                        "s->pl[1] += bc; s->pl[2] += bc;\n"
                        "if (s->pl[2] < s->pl[3]) s->pl[2] = s->pl[3];\n"
                        "s->pl[3] = s->pl[2] + 1;\n"
                        "*dst1 = s->pl[2] + ec;\n"
                        "s->flag_avail = s->pl[3];\n"
                        "}\n"),
              std::string::npos)
        << head;
}

TEST_F(PipelineTest, TheUpdateCallNamesTheVariantOfTheInstruction) {
    struct Row {
        const char* name;
        Kind kind;
        std::function<Dcode()> make;
        const char* expected;
    };
    // The condition shows in the variant name of the four-stage model only; the twelve-stage call
    // for the same record has no cc part.
    auto vector_conditional = [] {
        Dcode d = Alu(OpCode::vec_inst, 1, 2);
        d.cc = 3;
        return d;
    };
    // An auxiliary read is no load, yet the four-stage model uses its mem variant. The
    // twelve-stage model picks the variant without mem and passes no mc.
    auto aux_read = [] {
        Dcode d = Alu(OpCode::lr, 1, 2);
        d.flags |= Dcode::kFlagAuxAccess;
        return d;
    };
    // The numbers follow the parameter order of each template: ec, bc for four stages, so an
    // ordinary latency shows as 1, 0; fc, ec, bc for twelve, where it shows as fc, 0, 0. The
    // placeholders SRC1 to DST2 must come out unchanged, destinations wrapped in an address-of.
    const Row rows[] = {
        {"load with write-back", ProcessorPipelineInterface::kTarpon, [] { return Load(1, 2, true); },
         "\tfc = s->cyc_fet;\n\tmc = s->cyc_mem;\n"
         "\tpl_update_dep_mem_dst(s, fc, 0, 0, SRC1, SRC2, mc, &(DST1), &(DST2));\n"},
        {"conditional vector instruction, twelve stages", ProcessorPipelineInterface::kEgret,
         vector_conditional,
         "\tfc = s->cyc_fet;\n\tpl_update_dep_dst(s, fc, 0, 0, SRC1, SRC2, &(DST1), &(DST2));\n"},
        {"conditional vector instruction, four stages", ProcessorPipelineInterface::kWahoo,
         vector_conditional, "\tpl_update_cc_dep_dst(s, 1, 0, SRC1, SRC2, &(DST1), &(DST2));\n"},
        {"flag-setting compare, twelve stages", ProcessorPipelineInterface::kEgret,
         [] {
             Dcode d = Alu(OpCode::cmp, -1, 1, 2);
             d.set_flags = 1;
             return d;
         },
         "\tfc = s->cyc_fet;\n\tpl_update_dep_flag(s, fc, 0, 0, SRC1, SRC2, &(s->flag_avail));\n"},
        {"auxiliary read, four stages", ProcessorPipelineInterface::kWahoo, aux_read,
         "\tpl_update_dep_mem_dst(s, 1, 0, SRC1, SRC2, &(DST1), &(DST2));\n"},
        {"auxiliary read, twelve stages", ProcessorPipelineInterface::kTarpon, aux_read,
         "\tfc = s->cyc_fet;\n\tpl_update_dep_dst(s, fc, 0, 0, SRC1, SRC2, &(DST1), &(DST2));\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(row.kind);
        Dcode d = row.make();
        // Latency, bubble and flags are written into the call as constants, so they have to be
        // worked out before the text is emitted.
        model_->PrecomputeModel(&d, kCode);
        EXPECT_EQ(
            Text([&](util::CodeBuffer& b) { model_->EmitModelUpdate(b, d, "SRC1", "SRC2", "DST1", "DST2"); }),
            row.expected);
    }
}

TEST_F(PipelineTest, TheInstructionFrameWritesOnlyWhatIsSwitchedOn) {
    Dcode sync = Alu(OpCode::sync, -1);
    Dcode add = Alu(OpCode::add, 1, 2);
    StartWith(ProcessorPipelineInterface::kTarpon);
    // The drain flag that makes sync hold back the next fetch is set here, and the text at the end
    // of the instruction depends on it.
    model_->PrecomputeModel(&sync, kCode);
    model_->PrecomputeModel(&add, kCode);
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitInstructionBegin(b, add, kCode); }), "");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitInstructionEnd(b, add, kCode); }), "");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitInstructionEnd(b, sync, kCode); }),
              "\ts->pl[0] = s->pl[10];\n");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitBlockBegin(b); }),
              "\tuint32 fc, mc;\n\tuint64 prev_WA_ST;\n");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitBlockEnd(b); }), "s->pct[3]=s->pl[10];\n");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitBranchTaken(b, add, kCode); }),
              "\ts->pl[0] = s->pl[6];\n");
    // A branch with a delay slot writes nothing here, because restarting fetch at this point would
    // also delay the slot instruction that still has to run.
    Dcode delayed = Branch(OpCode::br, true);
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitBranchTaken(b, delayed, kCode); }), "");

    StartWith(ProcessorPipelineInterface::kWahoo, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        sim.inst_kind_cycle_recording = true;
    });
    // The last stage is saved before the instruction and subtracted after it. This pair of lines
    // must therefore enclose the update call, and the difference is filed under the opcode.
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitInstructionBegin(b, add, kCode); }),
              "\tprev_wb_st = s->pl[3];\n");
    EXPECT_EQ(Text([&](util::CodeBuffer& b) { model_->EmitInstructionEnd(b, add, kCode); }),
              "\tcpuMultiHistInc(s->ctx,1," + std::to_string(OpCode::add) +
                  ",(uint32)(s->pl[3] - prev_wb_st));\n");
}

// The availability expressions the code generator passes for an instruction's operands.
std::string SourceText(const Dcode& d, uint32_t k) {
    // A missing source becomes the literal 0. No stage time is earlier, so comparing against it
    // never delays the instruction.
    const bool valid = (d.src_flags & (k == 0 ? Dcode::kSrc1 : Dcode::kSrc2)) != 0;
    return valid ? "s->R_avail[" + std::to_string(k == 0 ? d.src1_reg : d.src2_reg) + "]" : "0";
}
std::string DestinationText(const Dcode& d, uint32_t k) {
    // The update functions store through a pointer to each destination, so a missing one needs a
    // real variable; a literal could not have its address taken.
    const bool valid = (d.dst_flags & (k == 0 ? Dcode::kDst1 : Dcode::kDst2)) != 0;
    return valid ? "s->R_avail[" + std::to_string(k == 0 ? d.dst1_reg : d.dst2_reg) + "]" : "s->ignore";
}

// A translated block of every kind of instruction, with both cycle histograms and a timer,
// compiles after the State prelude.
TEST_F(PipelineTest, TheEmittedTextCompilesWithTheHostCompiler) {
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no host C compiler 'cc' found";
    }
    const auto dir = std::filesystem::temp_directory_path() / ("kestro_pipeline_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        StartWith(kind, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.inst_cycle_recording = true;
            sim.inst_kind_cycle_recording = true;
            isa.watchdog = true;
        });
        // The branch comes last, as it would end a block. The add is given a condition and sets
        // flags, so the block also calls a variant with those parts.
        std::vector<Dcode> block = {Load(1, 2, true), Store(1, 2), Alu(OpCode::add, 3, 1, 2),
                                    Alu(OpCode::sync, -1), Branch(OpCode::br, false)};
        block[2].cc = 1;
        block[2].set_flags = 1;
        util::CodeBuffer buffer(1 << 17);
        model_->EmitCompilationModuleBegin(buffer);
        buffer.Add("uint32 block(State * const s) {\n");
        model_->EmitBlockBegin(buffer);
        uint32_t pc = kCode;
        for (Dcode& d : block) {
            // The calls follow the order a block needs: precompute, begin, update, end. Begin
            // declares or saves what end uses, and the branch text comes after the stages have
            // been updated.
            model_->PrecomputeModel(&d, pc);
            model_->EmitInstructionBegin(buffer, d, pc);
            model_->EmitModelUpdate(buffer, d, SourceText(d, 0).c_str(), SourceText(d, 1).c_str(),
                                    DestinationText(d, 0).c_str(), DestinationText(d, 1).c_str());
            model_->EmitInstructionEnd(buffer, d, pc);
            if (d.kind == Dcode::kKindBranch) {
                model_->EmitBranchTaken(buffer, d, pc);
                // Taken and not-taken text are emitted one after the other, although only one of
                // them would apply when run. The block is only compiled, so what matters is that
                // both are valid C.
                model_->EmitBranchNotTaken(buffer, d, pc);
            }
            pc += d.size;
        }
        model_->EmitBlockEnd(buffer);
        buffer.Add("return 0;\n}\n");
        model_->EmitCompilationModuleEnd(buffer);
        ASSERT_TRUE(buffer.ok());
        const auto source = dir / ("pipeline" + std::to_string(kind) + ".c");
        {
            // Generated modules call runtime functions, so their declarations come between the
            // State prelude and the text. Unlike the memory map's compile test, this one silences
            // no warning, so an unused variable in the frame would fail it.
            std::ofstream out(source);
            out << GetStateDeclarationText() << "void cpuTimerSync(cpuContext ctx);\n"
                << "void cpuMultiHistInc(cpuContext ctx, uint32 histogram, uint32 key, uint32 value);\n"
                << buffer.text();
        }
        const std::string compile =
            "cc -std=c99 -Wall -Werror -c -o '" + (dir / "out.o").string() + "' '" + source.string() + "'";
        EXPECT_EQ(std::system(compile.c_str()), 0) << compile;
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Extension instructions whose plug-in tells after each execution how long it took: the timing
// step of the interpreter and the update call of translated code both ask it, so the cycle
// count follows what each execution reported, the same in both modes.

using Counters = pct::PerformanceCounters;

constexpr uint32_t kEiaCode = 0x2000;
// vmul a, b, c (major 7, minor 9) := b * c; it takes the cycles its second operand names.
namespace enc = kestro::test;
constexpr enc::Op32 kVmul{7, 9};

// A plug-in with the timing flag whose instruction has no fixed latency: the latency of the
// last execution is what the second operand of that execution said.
class VariableLatencyExtension final : public ZORN_kestroext {
public:
    explicit VariableLatencyExtension(bool blocking) : flags_(blocking ? 1u : 0u) {}
    unsigned version() override { return 2; }
    const char* name() override { return "test-variable-latency"; }
    void release() override {}
    int set_property(const char*, const char*) override { return 0; }
    // The accessor belongs to the simulator. It has to arrive before the first execution, because
    // that is how execute writes its result.
    void set_simulator_access(ZORN_kestroext_simulator_access* access) override { access_ = access; }
    void prepare_for_new_simulation() override {}
    EiaInstructionDescriptor** get_eia_instructions() override { return instructions_; }
    // Slot 0 holds the number of the destination register, slots 2 and 3 the two source values.
    // The second value is kept as the latency, and the count lets the fixture prove that both
    // modes really ran the instruction.
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32 operands) override {
        access_->write_core_reg(operands.slots[0].value, operands.slots[2].value * operands.slots[3].value,
                                0);
        last_ = operands.slots[3].value;
        ++executions;
        return 1;
    }
    const unsigned char* get_conditions() override { return nullptr; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return nullptr; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_aux_ranges() override { return nullptr; }
    int read_aux_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_aux_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_interrupt_acks() override { return nullptr; }
    void acknowledge_interrupt(unsigned) override {}
    const unsigned* get_protection_group() override { return nullptr; }
    unsigned get_flags() override { return flags_; }
    // Speaks for the latest execution only. With two vmuls in a program, the caller has to ask
    // after each of them, before the next one replaces the value.
    unsigned get_latency() override { return last_; }
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 0; }
    unsigned get_mode() override { return 0; }

    uint32_t executions = 0;

private:
    unsigned flags_;
    unsigned last_ = 0;
    ZORN_kestroext_simulator_access* access_ = nullptr;
    // The 7 and the 9 repeat the major and minor opcode of kVmul. If the two drift apart, the
    // encoded words no longer name this instruction.
    EiaInstructionDescriptor vmul_{7, 1, 9, "vmul", nullptr, 0, 0, 0, 0};
    // The list ends with a null pointer, as there is no separate count.
    EiaInstructionDescriptor* instructions_[2] = {&vmul_, nullptr};
};

// The plug-ins of both sides, kept until both systems are gone (a base before the systems').
struct LatencyPlugins {
    std::unique_ptr<VariableLatencyExtension> plugins_[2];
    uint32_t built_ = 0;
};

// Base classes are destroyed in reverse order. Naming LatencyPlugins before the differential
// fixture keeps the plug-ins alive until the systems that hold raw pointers to them are gone.
class ExtensionLatencyTest : public ::testing::Test,
                             public LatencyPlugins,
                             public translate::testing::DifferentialFixture {
protected:
    // Both systems with cycle mode, the pipeline model `kind` and a plug-in each.
    void BuildWith(uint32_t kind, bool blocking = true) {
        // Starting again from 0 keeps plugins_[0] with the interpreted side and plugins_[1] with
        // the translated one when a test builds repeatedly.
        built_ = 0;
        Build(
            [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                sim.cycle = true;
                sim.memory_model = true;
            },
            [this, kind, blocking](arch::Configuration& config) {
                for (auto& [id, module] : config.system->modules) {
                    for (auto& [number, core] : module->cores) {
                        core->pipeline_model = kind;
                    }
                }
                // Each system gets an object of its own, because the last latency and the
                // execution count are kept inside the plug-in and would mix if both sides shared
                // one. The configuration receives only a raw pointer.
                plugins_[built_ % 2] = std::make_unique<VariableLatencyExtension>(blocking);
                config.isa_options->extensions.loaded.insert(plugins_[built_ % 2].get());
                ++built_;
            });
    }

    // vmul r3, r1, r2; add r4, r3, r3; vmul r5, r4, r6; add r7, r5, r5; halt.
    void WriteProgram() {
        Program(kEiaCode,
                {enc::Rrr(kVmul, 3, 1, 2), enc::Rrr(enc::op::kAdd, 4, 3, 3), enc::Rrr(kVmul, 5, 4, 6),
                 enc::Rrr(enc::op::kAdd, 7, 5, 5), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
    }

    // Runs the program from kEiaCode in the interpreter (side 0) and from its translation (side 1)
    // with the two latencies as second operands; the cycle counts of both sides.
    std::vector<uint64_t> Cycles(uint32_t first, uint32_t second) {
        // r2 and r6 are second operands, so they set the latencies and also enter the results.
        // With 9 and 2, r3 is 3 * 9 = 27, r4 is 54 and r5 is 108, which is 3 * first * 2 * second.
        SetRegister(1, 3);
        SetRegister(2, first);
        SetRegister(6, second);
        // Five instructions of 4 bytes make the 20 bytes of the unit, and the same five are
        // expected in the native counter below.
        const std::unique_ptr<translate::TranslationWorkUnit> unit = Unit({{kEiaCode, 20}});
        const translate::testing::LockstepRunner::Outcome outcome = RunUnit(kEiaCode, *unit, 100);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << emitted.text;
        EXPECT_EQ(S(0).R[5], 3 * first * 2 * second);
        EXPECT_EQ(S(1).pct[Counters::kNativeInstructions], 5u) << "the translation ran";
        for (uint32_t side = 0; side < 2; ++side) {
            // The count is kept for the life of a plug-in, so this holds only if BuildWith has run
            // before each call of this function.
            EXPECT_EQ(plugins_[side]->executions, 2u) << "side " << side;
        }
        return {S(0).pct[Counters::kCycles], S(1).pct[Counters::kCycles]};
    }
};

TEST_F(ExtensionLatencyTest, TheFourStageModelChargesEachExecutionsLatencyInBothModes) {
    BuildWith(arch::CoreArch::kPipelineWahoo);
    WriteProgram();
    // With both latencies 0, this run gives the cost of the program alone, and the two modes have
    // to agree on it before differences mean anything.
    const std::vector<uint64_t> base = Cycles(0, 0);
    ASSERT_EQ(base[0], base[1]);
    ASSERT_GT(base[0], 0u);
    // A stall of the front: each latency the plug-in reported after an execution moves every
    // later stage by as much.
    const struct { uint32_t first, second; } rows[] = {{7, 0}, {0, 5}, {9, 2}, {2, 9}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "latencies " << row.first << ", " << row.second);
        BuildWith(arch::CoreArch::kPipelineWahoo);
        WriteProgram();
        const std::vector<uint64_t> cycles = Cycles(row.first, row.second);
        // The latencies add up in full: 9 and 2 must give exactly 11 cycles more than the base, in
        // whichever order they come.
        EXPECT_EQ(cycles[0], base[0] + row.first + row.second) << "interpreted";
        EXPECT_EQ(cycles[1], cycles[0]) << "translated";
    }
}

TEST_F(ExtensionLatencyTest, TheUpdateCallAsksTheRuntimeForTheLatencyOfTheExecution) {
    for (const uint32_t kind : {arch::CoreArch::kPipelineWahoo, arch::CoreArch::kPipelineTarpon}) {
        SCOPED_TRACE(::testing::Message() << "pipeline model " << kind);
        BuildWith(kind);
        WriteProgram();
        Cycles(4, 4);
        // The call comes after the execution: its value is this execution's.
        const size_t call = emitted.text.find("cpuEiaGetLastExecLatency(s->ctx, (void*)0x");
        ASSERT_NE(call, std::string::npos) << emitted.text;
        // If the execution call were absent, find would return npos, which is not less than a
        // valid position, so this also checks that it is there.
        EXPECT_LT(emitted.text.find("cpuEiaInstruction("), call);
        EXPECT_NE(emitted.text.find("cpuEiaGetLastExecLatency", call + 1), std::string::npos)
            << "both extension instructions ask";
    }
}

TEST_F(ExtensionLatencyTest, TheTwelveStageModelStallsItsDecodeByTheReportedLatency) {
    BuildWith(arch::CoreArch::kPipelineTarpon);
    WriteProgram();
    const std::vector<uint64_t> base = Cycles(0, 0);
    // The interpreted step and the template of translated code time the program differently,
    // so each mode is compared with its own run without latency. The template adds every
    // bubble to its stages; the interpreted step overlaps part of the decode stall with the
    // fetches that the memory model times, so only the direction is fixed there.
    const struct { uint32_t first, second; } rows[] = {{6, 3}, {0, 9}, {12, 0}, {3, 12}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "latencies " << row.first << ", " << row.second);
        BuildWith(arch::CoreArch::kPipelineTarpon);
        WriteProgram();
        const std::vector<uint64_t> cycles = Cycles(row.first, row.second);
        EXPECT_GT(cycles[0], base[0]) << "interpreted";
        // Latencies of 6 and 3 must make the translated run exactly 9 cycles longer than its own
        // base. The two sides are not compared with each other here, unlike in the four-stage
        // test.
        EXPECT_EQ(cycles[1], base[1] + row.first + row.second) << "translated";
    }
}

} // namespace
} // namespace kestro::sys::cpu::uarch::pipeline_model_test

// Line selection, entry and return of the two-level and prioritised interrupt units.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "support/TestCore.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::interrupt_selection_test {
namespace {

using test::Family;
using test::FamilyNamed;
using test::TestCore;

// Builds simulated cores of several families, raises interrupt lines on their units and checks
// which line is taken, what entry saves and what the return restores. BuildFamily gives a core its
// program memory, a word map as data memory and a known PC and stack pointer; a test then enables
// interrupts, asserts lines and calls Boundary, since an assertion alone does not move the PC.
// Entry addresses count from this base: eight bytes per line in the two-level units, a four-byte
// word holding the handler's address in the prioritised ones. The last test races assertions from
// several threads instead of taking them.
constexpr uint32_t kBase = 0x1000;

// Word-addressed data memory for interrupt stack frames.
class FrameMemory : public MemoryAccessInterface {
public:
    // A word never written reads as 0; looking it up with count first keeps the read from adding
    // an entry to the map.
    bool Read32(uint32_t address, uint32_t* out) override {
        *out = words.count(address) ? words[address] : 0;
        return true;
    }
    bool Write32(uint32_t address, uint32_t value) override {
        words[address] = value;
        return true;
    }
    // Sizes other than 8 read one word and leave the upper half 0. For 8 bytes the word at the
    // lower address is the low half.
    bool ReadStack(uint32_t address, uint32_t size, uint64_t* out) override {
        uint32_t low = 0;
        uint32_t high = 0;
        Read32(address, &low);
        if (size == 8) {
            Read32(address + 4, &high);
        }
        *out = static_cast<uint64_t>(high) << 32 | low;
        return true;
    }
    // Mirrors ReadStack: an 8-byte value written at 0x7FF8 puts its low half there and its high
    // half at 0x7FFC, so tests can check a frame word by word.
    bool WriteStack(uint32_t address, uint32_t size, uint64_t value) override {
        Write32(address, static_cast<uint32_t>(value));
        if (size == 8) {
            Write32(address + 4, static_cast<uint32_t>(value >> 32));
        }
        return true;
    }
    // Public so that tests can look into a frame. BuildFamily does not empty it, so words stay
    // from one row of a test to the next.
    std::map<uint32_t, uint32_t> words;
};

class InterruptSelectionTest : public ::testing::Test, public TestCore {
protected:
    // May be called repeatedly within a test to change family; tests fetch state() again after
    // each call, and unit_ is refreshed here.
    void BuildFamily(const Family& f) {
        Build(f, [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.has_interrupts = true; });
        AttachProgramMemory();
        // The core gets a plain pointer; the fixture keeps ownership of the map.
        core_->units().memory = &frames_;
        unit_ = core_->units().interrupts;
        State& s = core_->state();
        s.pc = 0x2000;
        // Frames grow down from here: an 8-byte frame starts at 0x7FF8.
        s.R[28] = 0x8000;
        StorePendingActions(&s, 0);
    }
    // Serves the pending actions as the core does at an instruction boundary.
    void Boundary() { core_->HandlePendingActions(); }

    FrameMemory frames_;
    // Borrowed from the core, and null until BuildFamily runs; tests that call Build themselves
    // use a local pointer instead.
    irq::InterruptInterface* unit_ = nullptr;
};

// The external lines follow the timer lines and the performance-counter line: with both timers
// and that line, 4 external lines end at line 22, whose trigger mode is kept.
TEST_F(InterruptSelectionTest, ThePerformanceCounterLineMovesTheLastExternalLine) {
    struct Row {
        const char* name;
        bool pct_line;
        uint32_t last_external;
    };
    const Row rows[] = {{"without the counter line", false, 21}, {"with the counter line", true, 22}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Build(FamilyNamed("Heron10"), [&](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.has_interrupts = true;
            isa.number_of_interrupts = 16;
            isa.number_of_external_interrupts = 4;
            isa.enable_timer_0 = true;
            isa.enable_timer_1 = true;
            isa.pm_interrupts = r.pct_line;
        });
        irq::InterruptInterface* unit = core_->units().interrupts;
        EXPECT_TRUE(unit->IsExternalInterrupt(r.last_external));
        EXPECT_FALSE(unit->IsExternalInterrupt(r.last_external + 1));
        // The select must come first: the trigger register then acts on the selected line.
        ASSERT_TRUE(core_->AuxRegWrite(aux::AUX_IRQ_SELECT, r.last_external, 0));
        ASSERT_TRUE(core_->AuxRegWrite(aux::AUX_IRQ_TRIGGER, 1, 0));
        uint32_t trigger = 0;
        ASSERT_TRUE(core_->AuxRegRead(aux::AUX_IRQ_TRIGGER, &trigger, 0));
        EXPECT_EQ(trigger, 1u);
    }
}

TEST_F(InterruptSelectionTest, TwoLevelUnitsTakeTheFamilysLineAndReturnToThePriorState) {
    struct Row {
        // Held by reference because the test recognises Finch by the object's address, not by its
        // name.
        const Family& family;
        std::vector<uint32_t> lines;
        uint32_t taken;
    };
    const Row rows[] = {
        {FamilyNamed("Finch"), {3, 7, 9}, 7}, // Finch prefers line 7 ...
        {FamilyNamed("Finch"), {3, 9}, 9},    // ... then the highest line
        {FamilyNamed("Plover"), {3, 9}, 3},   // Plover and Wren10 take the lowest
        {FamilyNamed("Wren10"), {9, 3}, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        BuildFamily(r.family);
        State& s = core_->state();
        s.auxs[aux::AUX_IRQ_LEVEL] = 0; // every line at level 1
        s.E1 = 1;
        s.E2 = 1;
        // Taken after the enables are set and before any assertion, so the return must bring back
        // this exact value, enables included.
        const uint32_t status = core_->status32().GetValue();
        for (uint32_t line : r.lines) {
            unit_->AssertInterrupt(line);
        }
        ASSERT_NE(LoadPendingActions(&s) & kPendingInterrupt, 0u);
        EXPECT_EQ(s.pc, 0x2000u) << "nothing happens before the boundary";
        Boundary();
        EXPECT_EQ(s.pc, kBase + 8 * r.taken);
        EXPECT_EQ(s.auxs[aux::ICAUSE1], r.taken) << "ICAUSE1";
        EXPECT_EQ(s.R[29], 0x2000u) << "ILINK1";
        // Entry masks level 1, so another level-1 line cannot interrupt the handler until it
        // returns or sets E1 again.
        EXPECT_EQ(s.E1, 0);
        EXPECT_EQ(core_->nesting_stack().back(), 1);
        if (&r.family != &FamilyNamed("Finch")) {
            EXPECT_EQ(s.A1, 1);
        }
        // Finch interrupts set no active flags, so its return names the level itself.
        EXPECT_EQ(&r.family == &FamilyNamed("Finch") ? unit_->ExitInterrupt(1) : core_->ExitException(), 2);
        // The return places its target in next_pc, so that is checked here rather than pc.
        EXPECT_EQ(s.next_pc, 0x2000u);
        EXPECT_EQ(core_->status32().GetValue(), status);
        EXPECT_EQ(core_->nesting_stack().back(), Processor::kNoInterruptContext);
    }
}

TEST_F(InterruptSelectionTest, PloverLevelsNestAndADelaySlotPostponesOnlyWren10AndFinch) {
    BuildFamily(FamilyNamed("Plover"));
    State& s = core_->state();
    s.auxs[aux::AUX_IRQ_LEVEL] = 1u << 9;
    s.E1 = 1;
    s.E2 = 1;
    unit_->AssertInterrupt(5);
    Boundary();
    ASSERT_EQ(s.pc, kBase + 8 * 5);
    s.E2 = 1; // the level-1 handler lets level 2 in
    unit_->AssertInterrupt(9);
    Boundary();
    EXPECT_EQ(s.pc, kBase + 8 * 9);
    // Both active flags are set at once: the level-1 handler still counts as active beneath level
    // 2.
    EXPECT_EQ(s.A1, 1);
    EXPECT_EQ(s.A2, 1);

    for (const Family* f : {&FamilyNamed("Finch"), &FamilyNamed("Wren10")}) {
        SCOPED_TRACE(f->name);
        BuildFamily(*f);
        State& d = core_->state();
        d.auxs[aux::AUX_IRQ_LEVEL] = 0;
        d.E1 = 1;
        d.D = 1;
        unit_->AssertInterrupt(5);
        Boundary();
        EXPECT_EQ(d.pc, 0x2000u);
        EXPECT_NE(LoadPendingActions(&d) & kPendingInterrupt, 0u) << "retried after the delay slot";
    }
}

TEST_F(InterruptSelectionTest, PulseLinesLatchAndLevelLinesFollowTheirSource) {
    BuildFamily(FamilyNamed("Plover"));
    State& s = core_->state();
    unit_->aux_reg_write(0x40D, 1u << 4);
    unit_->AssertInterrupt(4);
    unit_->AssertInterrupt(5);
    unit_->RescindInterrupt(4);
    uint32_t pending = 0;
    unit_->aux_reg_read(0x416, &pending);
    EXPECT_EQ(pending, 0x30u) << "a rescind leaves a pulse line pending";
    unit_->RescindInterrupt(5);
    unit_->aux_reg_read(0x416, &pending);
    EXPECT_EQ(pending, 0x10u);
    s.E1 = 1;
    Boundary();
    unit_->aux_reg_read(0x416, &pending);
    EXPECT_EQ(pending, 0u) << "taking a pulse line clears it";
}

// Wren11 and Heron10: the lowest priority value wins, ties go to the lowest line, and the
// threshold E and the active priorities hold lower ones back.
TEST_F(InterruptSelectionTest, PrioritisedUnitsTakeByPriorityAndThreshold) {
    struct Line {
        uint32_t line, priority;
    };
    struct Row {
        const char* name;
        std::vector<Line> lines;
        int8_t threshold;
        // A mask with one bit per active priority: 0x4 means that priority 2 is already being
        // served.
        uint32_t active;
        int32_t taken; // -1: none
    };
    const Row rows[] = {
        {"equal priorities take the lowest line", {{20, 3}, {18, 3}}, 15, 0, 18},
        {"a higher priority beats a lower line", {{17, 2}, {40, 1}}, 15, 0, 40},
        {"the threshold holds a priority back", {{20, 2}}, 1, 0, -1},
        {"the threshold admits its own priority", {{20, 2}}, 2, 0, 20},
        {"an equal active priority waits", {{20, 2}}, 15, 0x4, -1},
        {"a higher priority preempts", {{20, 1}}, 15, 0x4, 20},
    };
    for (const Family* f : {&FamilyNamed("Wren11"), &FamilyNamed("Heron10")}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(f->name) + ": " + r.name);
            BuildFamily(*f);
            State& s = core_->state();
            s.IE = 1;
            s.E = r.threshold;
            s.auxs[0x43] = r.active;
            for (const Line& l : r.lines) {
                // Selects the line that the following priority write applies to; swapping the two
                // would set another line's priority.
                unit_->aux_reg_write(0x40B, l.line);
                unit_->aux_reg_write(0x206, l.priority);
                unit_->AssertInterrupt(l.line);
                memory_.PutWord(kBase + 4 * l.line, 0x4000 + 0x10 * l.line);
            }
            const uint32_t status = core_->status32().GetValue();
            const size_t depth = core_->nesting_stack().size();
            Boundary();
            if (r.taken < 0) {
                EXPECT_EQ(s.pc, 0x2000u);
                EXPECT_EQ(s.auxs[0x43], r.active);
                continue;
            }
            // Looks up the priority that the row gave to the taken line; each row that reaches
            // this point lists that line, so the fallback 0 is not used.
            const uint32_t priority = [&] {
                for (const Line& l : r.lines) {
                    if (l.line == static_cast<uint32_t>(r.taken)) {
                        return l.priority;
                    }
                }
                return 0u;
            }();
            EXPECT_EQ(s.pc, 0x4000u + 0x10 * r.taken);
            // Entry adds its own bit and keeps the others: priority 1 over an active 0x4 gives
            // 0x6.
            EXPECT_EQ(s.auxs[0x43], r.active | 1u << priority);
            EXPECT_EQ(s.R[28], 0x8000u - 8) << "STATUS32 and the PC are saved";
            EXPECT_EQ(frames_.words[0x7FFC], status);
            EXPECT_EQ(frames_.words[0x7FF8], 0x2000u);
            // Prioritised contexts are numbered from 3, so priority 1 runs in context 4.
            EXPECT_EQ(core_->nesting_stack().back(), 3 + priority);
            uint32_t icause = 0;
            unit_->aux_reg_read(0x40A, &icause);
            EXPECT_EQ(icause, static_cast<uint32_t>(r.taken));

            // Level lines stay pending: drop them so that the return does not chain.
            for (const Line& l : r.lines) {
                unit_->RescindInterrupt(l.line);
            }
            EXPECT_EQ(core_->ExitException(), 2);
            EXPECT_EQ(s.next_pc, 0x2000u);
            EXPECT_EQ(s.R[28], 0x8000u);
            // The return drops just the bit that entry added, so 0x6 goes back to 0x4.
            EXPECT_EQ(s.auxs[0x43], r.active);
            EXPECT_EQ(core_->status32().GetValue(), status);
            EXPECT_EQ(core_->nesting_stack().size(), depth);
        }
    }
}

// Devices and host-clock timers assert lines from their own threads while the core changes
// the pending state: no assertion may be lost.
TEST_F(InterruptSelectionTest, AssertionsFromOtherThreadsAreNeverLost) {
    struct Row {
        const Family& family;
        // The rescinded line must lie outside the asserted range, or the core's thread would
        // cancel a line under test: 3 to 30 against 31, and 32 to 62 against 63.
        uint32_t first, count, rescinded;
    };
    const Row rows[] = {
        {FamilyNamed("Plover"), 3, 28, 31},
        {FamilyNamed("Wren11"), 32, 31, 63},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family.name);
        Build(r.family, [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.has_interrupts = true;
            isa.number_of_interrupts = 64;
        });
        irq::InterruptInterface* unit = core_->units().interrupts;
        for (int round = 0; round < 20; ++round) {
            // Clears what the previous round left pending; otherwise an assertion lost in this
            // round would go unnoticed.
            for (uint32_t line = r.first; line < r.first + r.count; ++line) {
                unit->RescindInterrupt(line);
            }
            std::vector<std::thread> devices;
            for (uint32_t t = 0; t < 4; ++t) {
                // Copies t because the loop changes it while threads run; the references stay
                // valid because every thread is joined within the round.
                devices.emplace_back([&, t] {
                    // Four threads interleave the lines, so neighbouring lines come from different
                    // threads: in the Plover row thread 0 takes 3, 7, 11 and so on up to 27.
                    for (uint32_t line = r.first + t; line < r.first + r.count; line += 4) {
                        unit->AssertInterrupt(line);
                    }
                });
            }
            // The core's own thread keeps dropping another line meanwhile.
            for (int i = 0; i < 2000; ++i) {
                unit->RescindInterrupt(r.rescinded);
            }
            for (std::thread& d : devices) {
                // Pending state is checked after the joins, when every assertion has been made.
                d.join();
            }
            for (uint32_t line = r.first; line < r.first + r.count; ++line) {
                SCOPED_TRACE(line);
                if (&r.family == &FamilyNamed("Plover")) {
                    uint32_t pending = 0;
                    unit->aux_reg_read(0x416, &pending);
                    // Plover shows its lines as bits of one word; the highest tested is bit 30.
                    ASSERT_NE(pending & (1u << line), 0u);
                } else {
                    // Names the line that the next read reports on; here the register gives 1 for
                    // a pending line rather than a mask.
                    core_->state().auxs[aux::ICAUSE2] = line;
                    uint32_t pending = 0;
                    unit->aux_reg_read(0x416, &pending);
                    ASSERT_EQ(pending, 1u);
                }
            }
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu::interrupt_selection_test

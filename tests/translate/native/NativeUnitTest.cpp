// The emitted entry function on a State of its own layout (the unit carries every offset): it
// must enter at the block of the PC, whatever the number and order of the unit's blocks, and an
// address of none at the first block, as the compiled entry switch does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "translate/InProcessJit.h"
#include "translate/TranslationCache.h"
#include "translate/native/NativeUnit.h"

namespace kestro::translate::native::native_unit_test {
namespace {

// A State of this test's own: the fields the unit's code touches, at offsets the unit names.
struct FakeState {
    void* ctx = nullptr;
    uint32_t pc = 0;
    int32_t iterations = 0;
    uint32_t pending = 0;
    uint32_t pad = 0;
    uint64_t* pct = nullptr;
    uint32_t registers[64] = {};
    uint8_t flags[8] = {};
    uint64_t counters[4] = {};

    // Runs the code at `entry` from `at` with `budget`, counting into `counters`.
    void Run(NativeFunction entry, uint32_t at, int32_t budget) {
        pc = at;
        iterations = budget;
        pct = counters;
        EnterNative(entry, reinterpret_cast<sys::cpu::State*>(this));
    }
};

// Blocks in no order of address, among them addresses with the top bit set, which a signed
// search would send the wrong way.
const uint32_t kBlocks[] = {0x2040, 0x2000,      0x80000010u, 0x2010, 0xfffffff0u, 0x2030,
                            0x2020, 0x7ffffff0u, 0x2050,      0x2060, 0x10};

DirectUnit Unit() {
    DirectUnit unit;
    unit.entry = "L_0x00002040";
    unit.state.ctx = offsetof(FakeState, ctx);
    unit.state.pc = offsetof(FakeState, pc);
    unit.state.iterations = offsetof(FakeState, iterations);
    unit.state.pending_actions = offsetof(FakeState, pending);
    unit.state.pct = offsetof(FakeState, pct);
    unit.state.registers = offsetof(FakeState, registers);
    unit.state.z = offsetof(FakeState, flags);
    unit.state.n = unit.state.z + 1;
    unit.state.c = unit.state.z + 2;
    unit.state.v = unit.state.z + 3;
    for (uint32_t i = 0; i < std::size(kBlocks); ++i) {
        DirectBlock block;
        block.address = kBlocks[i];
        DirectOperation mark;
        mark.kind = DirectOperation::kMove;
        mark.destination = 1;
        mark.second = {100 + i, true};
        block.operations.push_back(mark);
        block.taken = block.fall_through = 0x9000 + i;
        block.count = 1;
        unit.blocks.push_back(block);
    }
    return unit;
}

// A unit of blocks `count` instructions long, the i-th "mov r<1 + i>, 100 * (i + 1)", each
// going on to its `next`: a successor where that is a block of the unit, whose pending actions
// are read where `pending`.
struct Link {
    uint32_t address;
    uint32_t next;
    bool pending = false;
};

DirectUnit Chain(const std::vector<Link>& links, uint32_t count) {
    DirectUnit unit = Unit();
    unit.entry = "L_0x00002000";
    unit.blocks.clear();
    for (uint32_t i = 0; i < links.size(); ++i) {
        DirectBlock block;
        block.address = links[i].address;
        DirectOperation mark;
        mark.kind = DirectOperation::kMove;
        mark.destination = 1 + i;
        mark.second = {100 * (i + 1), true};
        block.operations.push_back(mark);
        block.taken = block.fall_through = links[i].next;
        if (std::any_of(links.begin(), links.end(),
                        [&](const Link& l) { return l.address == links[i].next; })) {
            block.successors = {links[i].next};
            block.pending = {links[i].pending};
        }
        block.count = count;
        unit.blocks.push_back(block);
    }
    return unit;
}

TEST(NativeUnitTest, EntersAtTheBlockOfThePcAndAtTheFirstForAnyOther) {
    std::string error;
    std::unique_ptr<ExecutableCode> code = EmitNativeUnit(Unit(), &error);
    ASSERT_NE(code, nullptr) << error;
    auto entry = reinterpret_cast<NativeFunction>(code->entry());
    std::vector<std::pair<uint32_t, uint32_t>> rows; // (pc, the index of the block entered)
    for (uint32_t i = 0; i < std::size(kBlocks); ++i) {
        rows.emplace_back(kBlocks[i], i);
    }
    for (uint32_t other : {0u, 0x2008u, 0x80000000u, 0xffffffffu}) {
        rows.emplace_back(other, 0);
    }
    for (const auto& [pc, index] : rows) {
        FakeState state;
        state.Run(entry, pc, 10);
        EXPECT_EQ(state.registers[1], 100 + index) << "entered at 0x" << std::hex << pc;
        EXPECT_EQ(state.pc, 0x9000 + index) << "entered at 0x" << std::hex << pc;
        EXPECT_EQ(state.iterations, 9);
        EXPECT_EQ(state.counters[1], 1u);
    }
}

// Blocks that go on to each other leave at the first exit whose block spends the rest of the
// budget (none left, or less than none), with the next PC there; with budget left, on.
TEST(NativeUnitTest, LeavesAtTheFirstExitThatSpendsTheBudget) {
    const uint32_t chain[] = {0x2000, 0x2010, 0x2020};
    const DirectUnit unit = Chain({{0x2000, 0x2010}, {0x2010, 0x2020}, {0x2020, 0x9000}}, 3);
    std::string error;
    std::unique_ptr<ExecutableCode> code = EmitNativeUnit(unit, &error);
    ASSERT_NE(code, nullptr) << error;
    auto entry = reinterpret_cast<NativeFunction>(code->entry());
    struct Row {
        int32_t budget;
        uint32_t blocks_run;
        uint32_t pc;
    };
    const Row rows[] = {{1, 1, 0x2010}, {2, 1, 0x2010}, {3, 1, 0x2010},  {4, 2, 0x2020},
                        {6, 2, 0x2020}, {7, 3, 0x9000}, {100, 3, 0x9000}};
    for (const Row& row : rows) {
        FakeState state;
        state.Run(entry, 0x2000, row.budget);
        EXPECT_EQ(state.pc, row.pc) << "budget " << row.budget;
        EXPECT_EQ(state.iterations, row.budget - static_cast<int32_t>(3 * row.blocks_run))
            << "budget " << row.budget;
        EXPECT_EQ(state.counters[1], 3u * row.blocks_run) << "budget " << row.budget;
        for (uint32_t i = 0; i < std::size(chain); ++i) {
            EXPECT_EQ(state.registers[1 + i], i < row.blocks_run ? 100 * (i + 1) : 0u)
                << "budget " << row.budget;
        }
    }
}

// A block going on past the block emitted after it, and a loop's edge back, which reads the
// pending actions afresh: each leaves where the budget is spent, the edge back also where an
// action is pending, with the next PC there; the block in between never runs.
TEST(NativeUnitTest, ExitsPastTheNextBlockAndBackLeaveWhereTheBudgetOrAnActionSays) {
    const DirectUnit unit = Chain({{0x2000, 0x2020}, {0x2010, 0x9000}, {0x2020, 0x2000, true}}, 2);
    std::string error;
    std::unique_ptr<ExecutableCode> code = EmitNativeUnit(unit, &error);
    ASSERT_NE(code, nullptr) << error;
    auto entry = reinterpret_cast<NativeFunction>(code->entry());
    struct Row {
        int32_t budget;
        uint32_t pending;
        uint32_t pc;
        int32_t left;
    };
    const Row rows[] = {{1, 0, 0x2020, -1}, {3, 0, 0x2000, -1},   {100, 0, 0x2000, 0},
                        {5, 1, 0x2000, 1},  {100, 1, 0x2000, 96}, {2, 1, 0x2020, 0}};
    for (const Row& row : rows) {
        FakeState state;
        state.pending = row.pending;
        state.Run(entry, 0x2000, row.budget);
        SCOPED_TRACE(::testing::Message() << "budget " << row.budget << ", pending " << row.pending);
        EXPECT_EQ(state.pc, row.pc);
        EXPECT_EQ(state.iterations, row.left);
        EXPECT_EQ(state.counters[1], static_cast<uint64_t>(row.budget - row.left));
        EXPECT_EQ(state.registers[1], 100u);
        EXPECT_EQ(state.registers[2], 0u) << "the block in between ran";
        EXPECT_EQ(state.registers[3], row.budget > 2 ? 300u : 0u);
    }
}

// A two-way exit whose taken side is the block emitted next, or whose way not taken is: each
// side goes on to its own block, as the condition's flag says.
TEST(NativeUnitTest, ATwoWayExitGoesOnToEachSideWhicheverIsEmittedNext) {
    for (const bool taken_next : {true, false}) {
        DirectUnit unit = Chain({{0x2000, 0}, {0x2010, 0x9010}, {0x2020, 0x9020}}, 1);
        DirectBlock& two_way = unit.blocks.front();
        two_way.condition = 1; // Z set
        two_way.taken = taken_next ? 0x2010 : 0x2020;
        two_way.fall_through = taken_next ? 0x2020 : 0x2010;
        two_way.successors = {two_way.taken, two_way.fall_through};
        two_way.pending = {false, false};
        std::string error;
        std::unique_ptr<ExecutableCode> code = EmitNativeUnit(unit, &error);
        ASSERT_NE(code, nullptr) << error;
        auto entry = reinterpret_cast<NativeFunction>(code->entry());
        for (const uint8_t z : {0, 1}) {
            FakeState state;
            state.flags[0] = z;
            state.Run(entry, 0x2000, 10);
            const uint32_t side = z != 0 ? two_way.taken : two_way.fall_through;
            SCOPED_TRACE(::testing::Message()
                         << "taken side emitted next " << taken_next << ", Z " << int{z});
            EXPECT_EQ(state.pc, side + 0x7000);
            EXPECT_EQ(state.registers[2], side == 0x2010 ? 200u : 0u);
            EXPECT_EQ(state.registers[3], side == 0x2020 ? 300u : 0u);
            EXPECT_EQ(state.iterations, 8);
        }
    }
}

// A block going on to the block emitted right after it runs on into it: no jump onto the next
// instruction (e9 and a displacement of 0) is left in the chain above.
TEST(NativeUnitTest, ABlockRunsOnIntoTheNextWithoutAJump) {
    const DirectUnit unit = Chain({{0x2000, 0x2010}, {0x2010, 0x2020}, {0x2020, 0x9000}}, 3);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(AssembleNativeUnit(unit, &bytes, &error)) << error;
    const uint8_t onto_next[] = {0xe9, 0, 0, 0, 0};
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(onto_next), std::end(onto_next)),
              bytes.end());
}

// What the compiler must build instead, refused with the reason the worker logs.
TEST(NativeUnitTest, RefusesWhatItHasNoCodeFor) {
    const std::pair<std::function<void(DirectUnit&)>, std::string> rows[] = {
        {[](DirectUnit& unit) {
             unit.blocks[3].successors = {0x4444};
             unit.blocks[3].pending = {false};
         },
         "a block goes on to an address that is no block of the unit"},
        // A kind added to the description after this emitter was written.
        {[](DirectUnit& unit) {
             unit.blocks[5].operations[0].kind =
                 static_cast<DirectOperation::Kind>(DirectOperation::kLastKind + 1);
         },
         "an operation has no machine-code form"},
        {[](DirectUnit& unit) {
             unit.blocks[0].operations[0].kind = DirectOperation::kAddScaled;
             unit.blocks[0].operations[0].shift = 32;
         },
         "an operation has no machine-code form"},
    };
    for (const auto& [change, reason] : rows) {
        DirectUnit unit = Unit();
        change(unit);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(AssembleNativeUnit(unit, &bytes, &error)) << reason;
        EXPECT_EQ(error, reason);
        EXPECT_EQ(EmitNativeUnit(unit, &error), nullptr) << reason;
    }
}

} // namespace
} // namespace kestro::translate::native::native_unit_test

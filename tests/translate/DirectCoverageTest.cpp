// Which units the worker builds without the C front end: a direct module is taken only where
// nearly all of its unit's work runs natively, each instruction weighed by its block's profile
// count, since what it leaves to the interpreter is run, profiled and dispatched again there.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/DirectCoverage.h"
#include "translate/DirectUnitDescription.h"

namespace kestro::translate::direct_coverage_test {
namespace {

namespace enc = kestro::test;
using enc::Halt;
using enc::op::kAdd;
using enc::op::kSub;
using enc::op::kXor;

constexpr uint32_t kCode = 0x2000;

struct Case {
    std::string name;
    std::vector<uint32_t> code;
    // (virtual address, bytes) of the unit's blocks.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // How often the profile saw each block before it dispatched the unit; empty for a unit
    // whose blocks carry no count.
    std::vector<uint32_t> runs;
    uint64_t direct = 0;
    uint64_t total = 0;
    bool taken = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The halt (a flag write) has no direct form: a block is cut where it stands.
std::vector<Case> Cases() {
    const uint32_t add = enc::Rrr(kAdd, 4, 2, 3), sub = enc::Rru6(kSub, 5, 4, 1),
                   eor = enc::Rrr(kXor, 6, 5, 2);
    return {
        {"a block run whole", {add, sub, eor, Halt()}, {{kCode, 12}}, {}, 3, 3, true},
        {"a block cut after two of its four",
         {add, sub, Halt(), eor, Halt()},
         {{kCode, 16}},
         {},
         2,
         4,
         false},
        {"a block cut at its own start", {Halt(), add, Halt()}, {{kCode, 8}}, {}, 0, 2, false},
        // Five instructions a hundred times against two, of which one runs natively, five times.
        {"a hot whole block beside a cold cut one, weighed by the profile",
         {add, sub, eor, add, sub, eor, Halt(), Halt()},
         {{kCode, 20}, {kCode + 20, 8}},
         {100, 5},
         505,
         510,
         true},
        {"the same blocks without counts",
         {add, sub, eor, add, sub, eor, Halt(), Halt()},
         {{kCode, 20}, {kCode + 20, 8}},
         {},
         6,
         7,
         false},
        {"a cold whole block beside a hot cut one",
         {add, sub, eor, add, sub, eor, Halt(), Halt()},
         {{kCode, 20}, {kCode + 20, 8}},
         {5, 100},
         125,
         225,
         false},
    };
}

class DirectCoverageTest : public ::testing::TestWithParam<Case>, public testing::DifferentialFixture {
protected:
    // The unit the native side's profile dispatches after block i ran runs[i] times.
    std::unique_ptr<TranslationWorkUnit> Profiled(const Case& c) {
        sys::cpu::jit::TranslationPort* port = Core(1).translation();
        testing::UnitRecorder recorder;
        port->SetDispatcher(&recorder);
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            for (uint32_t i = 0; i < c.runs[b]; ++i) {
                port->ProfileBlock(c.blocks[b].first, c.blocks[b].first, c.blocks[b].second, 0,
                                   sys::cpu::Processor::kNoInterruptContext);
            }
        }
        port->DispatchCompilationUnits();
        port->SetDispatcher(nullptr);
        if (recorder.units().size() != 1) {
            ADD_FAILURE() << "the profile dispatched " << recorder.units().size() << " units";
            return nullptr;
        }
        return std::move(recorder.units().front());
    }
};

TEST_P(DirectCoverageTest, WeighsWhatRunsNatively) {
    const Case& c = GetParam();
    Build();
    // Each word as two parcels, the high one first.
    uint32_t at = kCode;
    for (const uint32_t word : c.code) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                  static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
        ASSERT_TRUE(Memory(1).WriteBlock(at, 4, bytes));
        at += 4;
    }
    std::unique_ptr<TranslationWorkUnit> unit = c.runs.empty() ? Unit(c.blocks) : Profiled(c);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->blocks().size(), c.blocks.size());
    DirectUnit direct;
    std::vector<const BasicBlock*> left_out;
    // A unit that is not described takes the C path, as one that covers too little.
    const bool described =
        DescribeDirectUnit(*unit, Core(1).translation()->GetSimOptions(), &direct, &left_out);
    const DirectCoverage coverage =
        described ? MeasureDirectCoverage(*unit, direct, left_out) : DirectCoverage{0, c.total};
    EXPECT_EQ(coverage.direct, c.direct);
    EXPECT_EQ(coverage.total, c.total);
    EXPECT_EQ(described && CoversEnough(coverage), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Units, DirectCoverageTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char at : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(at)) ? at : '_';
                             }
                             return name;
                         });

} // namespace
} // namespace kestro::translate::direct_coverage_test

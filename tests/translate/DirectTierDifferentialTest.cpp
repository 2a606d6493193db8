// The quick tier without the C front end against the interpreter: each program's unit is
// described, built as IR and run natively beside an interpreting twin, both in lockstep (every
// native run checked) and through the mixed-mode run loop, which takes over where the native
// code cuts a block.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "arch/Configuration.h"
#include "arch/conf/IsaOptions.h"
#include "support/Encoder.h"
#include "support/InProcessBackend.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/CompilerBackend.h"
#include "translate/DirectUnitDescription.h"
#include "translate/TranslationModule.h"

namespace kestro::translate::direct_tier_differential_test {
namespace {

namespace enc = kestro::test;
using enc::Halt;
using enc::op::kAdd;
using enc::op::kAnd;
using enc::op::kCmp;
using enc::op::kMax;
using enc::op::kMov;
using enc::op::kOr;
using enc::op::kSub;
using enc::op::kTst;
using enc::op::kXor;

constexpr uint32_t kCode = 0x2000;
// Words that the memory cases load and store, on a page of their own.
constexpr uint32_t kData = 0x8000;
// The exception vectors, at the fixture's preset base.
constexpr uint32_t kVectors = 0x1000;

struct Case {
    std::string name;
    std::vector<uint32_t> code;
    // (virtual address, bytes) of the unit's blocks.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // Register values both cores start with, one run per row.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts;
    // The native budget: above 1 the blocks chain.
    int32_t budget = 1;
    // The cores' page size as a power of two; 0 for the default.
    uint32_t page_log2 = 0;
    // The operations the description must take directly, at least: a row of forms that were
    // cut would compare the interpreter with itself.
    uint32_t direct = 0;
    // The code-density option, which the set-on-condition forms need.
    bool code_density = false;
    // False: the blocks have no known successors, as where the profile never saw a jump go on.
    bool successors = true;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// cmp r2, r3 and b<cc> to the block that writes 1 into r5; the other side writes 2.
Case Condition(uint32_t cc) {
    Case c{"bcc condition " + std::to_string(cc),
           {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, cc), enc::Rru6(kMov, 0, 5, 2), Halt(),
            enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 8}, {kCode + 8, 8}, {kCode + 0x10, 8}},
           {}};
    // Equal, below and above, signed and unsigned apart, and both overflows of the difference.
    const std::pair<uint32_t, uint32_t> pairs[] = {
        {5, 5}, {3, 9}, {0xfffffff0u, 4}, {0x80000000u, 1}, {0x7fffffffu, 0xffffffffu}};
    for (const auto& [a, b] : pairs) {
        c.starts.push_back({{2, a}, {3, b}});
    }
    return c;
}

// The extensions of the single-operand group, after sexb.
constexpr uint32_t kSexw = enc::sop::kSexb + 1, kExtb = enc::sop::kSexb + 2, kExtw = enc::sop::kSexb + 3;

// One flag-setting instruction `form` after a cmp that sets N, C and V (r6 - r7 overflows and
// borrows), so that a form that should leave C and V alone is seen to touch them.
Case Flagged(const std::string& name, uint32_t form) {
    Case c{"flags of " + name, {enc::Rrr(kCmp, 0, 6, 7), form, Halt()}, {{kCode, 12}}, {}};
    // Zero, a zero operand, a carry out and a borrow, both overflows, and a negative result.
    const std::pair<uint32_t, uint32_t> pairs[] = {{5, 5},
                                                   {9, 0},
                                                   {0xffffffffu, 1},
                                                   {3, 9},
                                                   {0x7fffffffu, 1},
                                                   {0x80000000u, 0x80000000u},
                                                   {0xf0u, 0x80000011u}};
    for (const auto& [a, b] : pairs) {
        c.starts.push_back({{2, a}, {3, b}, {6, 0x7fffffffu}, {7, 0xffffffffu}});
    }
    return c;
}

std::vector<Case> Cases() {
    const enc::Access word{};
    const enc::Access pre{enc::mem::kWord, enc::mem::kPreUpdate};
    const enc::Access post{enc::mem::kWord, enc::mem::kPostUpdate};
    std::vector<Case> cases = {
        // The loop's block starts with its load: a miss there calls the runtime, since it may not
        // leave; the store behind it leaves on a miss, and once the interpreter has filled the
        // page caches the probes hit.
        {"word loads and stores through the page caches, with address write-back",
         {enc::Rrr(kMov, 0, 1, 62), kData, enc::Rrr(kMov, 0, 4, 62), kData + 0x40, enc::Ld(word, 3, 1, 0),
          enc::Rrr(kAdd, 3, 3, 2), enc::St(post, 3, 1, 4), enc::Ld(pre, 5, 4, 4), enc::St(word, 5, 1, 0x1c),
          enc::Rrr(kCmp, 0, 1, 62), kData + 0x20, enc::Bcc(-28, 2), Halt()},
         {{kCode + 16, 32}},
         {{{2, 5}}},
         64},
        {"register and immediate operations, cut before the halt",
         {enc::Rrr(kMov, 0, 1, 62), 0x12345678u, enc::Rrr(kAdd, 4, 1, 2), enc::Rru6(kSub, 6, 4, 63),
          enc::Rrr(kAnd, 7, 6, 2), enc::Rrr(kOr, 8, 7, 3), enc::Rrr(kXor, 9, 8, 1), enc::Rrr(kSub, 10, 63, 1),
          Halt()},
         {{kCode, 36}},
         {{{2, 0xf0f0f0f0u}, {3, 0x0000ff01u}}, {{2, 0xffffffffu}, {3, 0}}}},
        {"a counted loop chained on its own back edge",
         {enc::Rru6(kMov, 0, 1, 7), enc::Rru6(kSub, 1, 1, 1), enc::Rrr(kAdd, 2, 2, 1),
          enc::Rru6(kCmp, 0, 1, 0), enc::Bcc(-12, 2), Halt()},
         {{kCode + 4, 16}},
         {{{2, 100}}},
         64},
        {"a branch to a block of the unit and one outside it",
         {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, 1), enc::Rru6(kAdd, 5, 5, 3), enc::B(0x10),
          enc::Rru6(kAdd, 5, 5, 9), Halt(), 0, enc::Rru6(kAdd, 6, 5, 1), Halt()},
         {{kCode, 8}, {kCode + 0x10, 8}},
         {{{2, 1}, {3, 1}}, {{2, 1}, {3, 2}}},
         16},
    };
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        cases.push_back(Condition(cc));
    }
    const std::pair<const char*, uint32_t> flagged[] = {
        {"add", enc::Rrr(kAdd, 4, 2, 3, true)},     {"sub", enc::Rrr(kSub, 4, 2, 3, true)},
        {"sub u6", enc::Rru6(kSub, 4, 2, 1, true)}, {"and", enc::Rrr(kAnd, 4, 2, 3, true)},
        {"or", enc::Rrr(kOr, 4, 2, 3, true)},       {"xor", enc::Rrr(kXor, 4, 2, 3, true)},
        {"mov", enc::Rrr(kMov, 0, 4, 3, true)},     {"tst", enc::Rrr(kTst, 0, 2, 3, true)},
    };
    for (const auto& [name, form] : flagged) {
        cases.push_back(Flagged(name, form));
    }
    // Each form into a register of its own; the amounts and bit numbers above 31 take their low
    // five bits, and the maximum and minimum compare signed.
    const enc::Op32 add1{4, 0x14}, add3{4, 0x16}, sub1{4, 0x17}, sub2{4, 0x18}, sub3{4, 0x19};
    const enc::Op32 min{4, 0x09}, bset{4, 0x0F}, bclr{4, 0x10}, bxor{4, 0x12}, bmsk{4, 0x13};
    const uint32_t asr_one = enc::sop::kAsl + 1;
    cases.push_back({"shifts, scaled sums, bit operations and the signed maximum and minimum",
                     {enc::Rrr(enc::x5::kAslm, 4, 2, 3),
                      enc::Rrr(enc::x5::kLsrm, 5, 2, 3),
                      enc::Rrr(enc::x5::kAsrm, 6, 2, 3),
                      enc::Sop(enc::sop::kAsl, 7, 2),
                      enc::Sop(enc::sop::kLsr, 8, 2),
                      enc::Sop(asr_one, 9, 2),
                      enc::Rrr(add1, 10, 2, 3),
                      enc::Rrr(enc::op::kAdd2, 11, 2, 3),
                      enc::Rrr(add3, 12, 2, 3),
                      enc::Rrr(sub1, 13, 2, 3),
                      enc::Rrr(sub2, 14, 2, 3),
                      enc::Rrr(sub3, 15, 2, 3),
                      enc::Rrr(enc::op::kRsub, 16, 2, 3),
                      enc::Rrr(enc::op::kBic, 17, 2, 3),
                      enc::Rrr(bset, 18, 2, 3),
                      enc::Rrr(bclr, 19, 2, 3),
                      enc::Rrr(bxor, 20, 2, 3),
                      enc::Rrr(bmsk, 21, 2, 3),
                      enc::Sop(enc::sop::kNot, 22, 2),
                      enc::Rrr(kMax, 23, 2, 3),
                      enc::Rrr(min, 24, 2, 3),
                      Halt()},
                     {{kCode, 88}},
                     {{{2, 0x80000001u}, {3, 33}},
                      {{2, 0x12345678u}, {3, 0xfffffff0u}},
                      {{2, 0xfffffffeu}, {3, 5}},
                      {{2, 7}, {3, 0x8000001fu}}}});
    // With 4 KiB pages the page of 0x4000 has the entry that 8 KiB pages would give 0x8000: a
    // probe with the wrong geometry finds it filled by the first load and reads the wrong page.
    // The branch ends the interpreter's block, so that native code is entered at the unit.
    Case pages{"word loads with 4 KiB pages beside a page the interpreter filled",
               {enc::Rrr(kMov, 0, 6, 62), 0x4000, enc::Ld(word, 7, 6, 4), enc::Rrr(kMov, 0, 1, 62), kData,
                enc::B(4), enc::Ld(word, 3, 1, 4), enc::Rrr(kAdd, 3, 3, 2), Halt()},
               {{kCode + 24, 12}},
               {{{2, 5}}}};
    pages.page_log2 = 12;
    cases.push_back(pages);
    cases.push_back({"byte and half extensions",
                     {enc::Sop(enc::sop::kSexb, 4, 2), enc::Sop(kSexw, 5, 2), enc::Sop(kExtb, 6, 2),
                      enc::Sop(kExtw, 7, 2), Halt()},
                     {{kCode, 20}},
                     {{{2, 0x12345680u}}, {{2, 0xfedc7f7fu}}, {{2, 0x00008000u}}}});
    // The second block starts with an instruction without a direct form: native code leaves
    // there with the PC marked, and the run loop runs it instead of entering the block again.
    cases.push_back({"a chained block that leaves at its own start",
                     {enc::Rru6(kMov, 0, 1, 7), enc::Rrr(kAdd, 2, 2, 1), enc::Rru6(kSub, 1, 1, 1), enc::B(4),
                      enc::Rrr(enc::op::kAdc, 3, 3, 2), enc::Rru6(kCmp, 0, 1, 0), enc::Bcc(-20, 2), Halt()},
                     {{kCode + 4, 12}, {kCode + 16, 12}},
                     {{{2, 3}, {3, 0}}},
                     64});
    return cases;
}

// The memory cases' words, the same on both sides.
constexpr uint32_t kDataWords = 0x30;

class DirectTierFixture : public testing::DifferentialFixture {
public:
    // One compiler for the suite: loading it and checking its State layout is most of a case's
    // time otherwise.
    static void SetUpTestSuite() {
        static arch::conf::SimOptions options;
        options.fast = true;
        options.default_jit = true;
        backend_ = test::CheckedInProcessBackend(options, nullptr);
    }
    static void TearDownTestSuite() { backend_.reset(); }

protected:
    // The unit's native entry from the direct tier, with at least `expected` operations taken
    // directly; null with the test failed.
    void* Compile(const TranslationWorkUnit& unit, uint32_t expected) {
        const arch::conf::SimOptions& options = Core(1).translation()->GetSimOptions();
        DirectUnit direct;
        std::vector<const BasicBlock*> left_out;
        if (!DescribeDirectUnit(unit, options, &direct, &left_out)) {
            ADD_FAILURE() << "the unit was not described";
            return nullptr;
        }
        uint32_t operations = 0;
        for (const DirectBlock& block : direct.blocks) {
            operations += static_cast<uint32_t>(block.operations.size());
        }
        EXPECT_GE(operations, expected) << "fewer instructions than expected have a direct form";
        if (backend_ == nullptr) {
            ADD_FAILURE() << "no in-process compiler";
            return nullptr;
        }
        module_ = std::make_unique<TranslationModule>(0, options, kCode);
        if (!module_->Init() || !backend_->CompileDirect(*module_, direct)) {
            ADD_FAILURE() << "the direct tier did not compile the unit";
            return nullptr;
        }
        return backend_->Load(*module_, direct.entry.c_str());
    }

    // The words at `start` on both sides, each as two parcels, high one first.
    void Write(const std::vector<uint32_t>& words, uint32_t start = kCode) {
        for (uint32_t side = 0; side < 2; ++side) {
            uint32_t at = start;
            for (uint32_t word : words) {
                const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                                          static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
                ASSERT_TRUE(Memory(side).WriteBlock(at, 4, bytes));
                at += 4;
            }
        }
    }

    static inline std::unique_ptr<CompilerBackend> backend_;
    std::unique_ptr<TranslationModule> module_;
};

class DirectTierDifferentialTest : public ::testing::TestWithParam<Case>, public DirectTierFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;
};

TEST_P(DirectTierDifferentialTest, AgreesWithTheInterpreter) {
    const Case& c = GetParam();
    const testing::DifferentialFixture::Prepare density = [](arch::Configuration& config) {
        config.isa_options->code_density_option = 2;
    };
    if (c.page_log2 == 0) {
        Build(nullptr, c.code_density ? density : nullptr);
    } else {
        Build([&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.mem_block_log2 = c.page_log2; },
              c.code_density ? density : nullptr);
    }
    Write(c.code);
    for (uint32_t side = 0; side < 2; ++side) {
        for (uint32_t i = 0; i < kDataWords; ++i) {
            const uint32_t value = i * 0x01010101u;
            ASSERT_TRUE(Memory(side).WriteBlock(kData + 4 * i, 4, reinterpret_cast<const uint8_t*>(&value)));
        }
    }
    std::unique_ptr<TranslationWorkUnit> unit = Unit(c.blocks);
    if (!c.successors) {
        for (BasicBlock* block : unit->blocks()) {
            block->successors().clear();
        }
    }
    void* entry = Compile(*unit, c.direct);
    ASSERT_NE(entry, nullptr);
    auto function = reinterpret_cast<NativeFunction>(entry);
    // Lockstep first: the mixed runs install the entries in the native core's jump cache.
    for (const bool mixed : {false, true}) {
        for (const auto& registers : c.starts) {
            SCOPED_TRACE(::testing::Message()
                         << (mixed ? "mixed mode" : "lockstep") << ", start r" << registers.front().first
                         << " = " << registers.front().second);
            for (const auto& [reg, value] : registers) {
                SetRegister(reg, value);
            }
            StartBoth(kCode);
            const uint64_t native_before = S(1).pct[1];
            if (mixed) {
                // Without a dispatcher that waits for its compiler, the core profiles at once and
                // so enters native code from the first block.
                Core(1).translation()->SetDispatcher(nullptr);
                for (const auto& [va, bytes] : c.blocks) {
                    Core(1).InstallNativeEntry(va, function);
                }
                Core(0).RunInInterpreter(1000);
                Core(1).RunInMixedMode(1000);
                EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), Core(1), Memory(1), {kData}), "");
            } else {
                testing::LockstepRunner runner(Core(0), Memory(0), Core(1), Memory(1));
                runner.SetBudget(c.budget);
                for (const auto& [va, bytes] : c.blocks) {
                    runner.AddEntry(va, function);
                }
                const testing::LockstepRunner::Outcome outcome = runner.Run(1000, 100);
                EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch;
                EXPECT_TRUE(outcome.halted);
            }
            EXPECT_GT(S(1).pct[1], native_before) << "no instruction ran natively";
        }
    }
    backend_->Discard(*module_);
}

std::string RowName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char at : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(at)) ? at : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, DirectTierDifferentialTest, ::testing::ValuesIn(Cases()), RowName);

// ---- Branches, jumps, delay slots, predicated operations and set-on-condition.

// Operand pairs that tell each relation apart: equal, below and above signed and unsigned
// apart, a bit number above 31, and both ends of the range.
const std::pair<uint32_t, uint32_t> kRelations[] = {
    {5, 5}, {3, 9}, {9, 3}, {0xfffffff0u, 4}, {0x80000000u, 1}, {0x10, 36}, {0x7fffffffu, 0xffffffffu}};

// brcc (or bbit) by `row` at a block's start, behind the delay-slot guard: taken it goes to
// the block at 0x10, which writes 1 into r5; not taken the next block writes 2.
Case CompareBranch(const std::string& name, uint32_t branch) {
    Case c{"compare and branch " + name,
           {branch, enc::Rru6(kMov, 0, 5, 2), Halt(), 0, enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 4}, {kCode + 4, 4}, {kCode + 0x10, 4}},
           {},
           16};
    for (const auto& [a, b] : kRelations) {
        c.starts.push_back({{2, a}, {3, b}});
    }
    c.direct = 3;
    return c;
}

// cmp r2, r3 and a delayed bcc to 0x14, whose block writes 1 into r5, with `slot` in its delay
// slot; the way not taken writes 2. r1 points at the data page for a slot that loads.
Case DelaySlot(const std::string& name, uint32_t slot, uint32_t direct) {
    Case c{"delay slot holding " + name,
           {enc::Rrr(kCmp, 0, 2, 3), enc::Bcc(0x10, 1, true), slot, enc::Rru6(kMov, 0, 5, 2), Halt(),
            enc::Rru6(kMov, 0, 5, 1), Halt()},
           {{kCode, 12}, {kCode + 12, 4}, {kCode + 0x14, 4}},
           {{{2, 4}, {3, 4}, {1, kData + 8}}, {{2, 4}, {3, 5}, {1, kData + 8}}},
           16};
    c.direct = direct;
    return c;
}

std::vector<Case> ControlFlowCases() {
    std::vector<Case> cases;
    const std::pair<const char*, uint8_t> rows[] = {
        {"eq", enc::brcc::kEq},       {"ne", enc::brcc::kNe},      {"lt", enc::brcc::kLt},
        {"ge", enc::brcc::kGe},       {"lo", enc::brcc::kLo},      {"hs", enc::brcc::kHs},
        {"bbit0", enc::brcc::kBbit0}, {"bbit1", enc::brcc::kBbit1}};
    for (const auto& [name, row] : rows) {
        cases.push_back(CompareBranch(name, enc::Brcc(row, 2, 3, 0x10)));
    }
    // With u6, the comparison is with 4 (r3 unused): 5 and 9 above it, 3 below, 4 itself.
    cases.push_back(CompareBranch("lt u6", enc::BrccU6(enc::brcc::kLt, 2, 4, 0x10)));
    cases.push_back(CompareBranch("hs u6", enc::BrccU6(enc::brcc::kHs, 2, 4, 0x10)));
    cases.push_back(CompareBranch("bbit1 u6", enc::BrccU6(enc::brcc::kBbit1, 2, 4, 0x10)));
    // The slot runs on both ways; a load in it that misses leaves with the slot's state kept, and
    // a slot without a form leaves before it, so that the interpreter finishes the branch.
    cases.push_back(DelaySlot("an addition", enc::Rru6(kAdd, 6, 2, 1), 5));
    cases.push_back(DelaySlot("a load", enc::Ld(enc::Access{}, 6, 1, 4), 5));
    cases.push_back(DelaySlot("an instruction without a form", enc::Rrr(enc::op::kAdc, 6, 6, 2), 4));
    // bl to a block that adds and returns through j [blink], back into the unit; then a
    // delayed jl through r4 to the same block, whose return leaves the unit.
    cases.push_back(
        {"bl and j [blink] into and out of the unit",
         {enc::Bl(0x20), enc::Rru6(kAdd, 5, 5, 1), enc::Rrr(enc::op::kJlD, 0, 0, 4), enc::Rru6(kAdd, 7, 7, 1),
          enc::Rru6(kAdd, 5, 5, 4), Halt(), 0, 0, enc::Rru6(kAdd, 6, 6, 3), enc::Rrr(enc::op::kJ, 0, 0, 31)},
         {{kCode, 4}, {kCode + 4, 12}, {kCode + 0x20, 8}},
         // The PC mask clears bit 0 of a jump's register.
         {{{4, kCode + 0x20}, {5, 0}, {6, 0}}, {{4, kCode + 0x21}, {5, 0}, {6, 0}}},
         16,
         0,
         6});
    // j.eq [r4] after a cmp: taken to the block at 0x20, which writes 1 into r5, or on to the
    // next block, which writes 2.
    Case jump{"a conditional jump through a register",
              {enc::Rrr(kCmp, 0, 2, 3), enc::Cond(enc::op::kJ, 0, 4, 1), enc::Rru6(kMov, 0, 5, 2), Halt(), 0,
               0, 0, 0, enc::Rru6(kMov, 0, 5, 1), Halt()},
              {{kCode, 8}, {kCode + 8, 4}, {kCode + 0x20, 4}},
              {{{2, 7}, {3, 7}, {4, kCode + 0x20}}, {{2, 7}, {3, 8}, {4, kCode + 0x20}}},
              16};
    jump.direct = 4;
    cases.push_back(jump);
    // A delayed jump through a register whose block knows no successor: it leaves, and the run
    // loop finds the target.
    Case unknown{"a delayed jump through a register to no known successor",
                 {enc::Rrr(enc::op::kJlD, 0, 0, 4), enc::Rru6(kAdd, 7, 7, 1), Halt(), 0, 0, 0, 0, 0,
                  enc::Rru6(kAdd, 6, 6, 3), Halt()},
                 {{kCode, 8}, {kCode + 0x20, 4}},
                 {{{4, kCode + 0x20}}},
                 16};
    unknown.direct = 3;
    unknown.successors = false;
    cases.push_back(unknown);
    // A delayed unconditional branch at a block's start, behind the guard, and a loop whose
    // back edge is a delayed brcc with the counter's step in its slot.
    cases.push_back(
        {"a delayed branch at a block start and a delayed brcc loop",
         {enc::B(8, true), enc::Rru6(kAdd, 6, 6, 5), enc::Rru6(kAdd, 6, 6, 7), enc::Rrr(kAdd, 2, 2, 1),
          enc::Brcc(enc::brcc::kLt, 1, 3, -4, true), enc::Rru6(kAdd, 1, 1, 1), Halt()},
         {{kCode, 8}, {kCode + 12, 12}},
         {{{1, 0}, {3, 9}}, {{1, 9}, {3, 9}}},
         64,
         0,
         5});
    // Each base condition on a predicated move after one cmp, and predicated flag-setting
    // additions, which leave the flags alone where they do not run.
    Case predicated{
        "predicated moves and additions with each base condition", {enc::Rrr(kCmp, 0, 2, 3)}, {}, {}};
    for (uint32_t cc = 1; cc <= 15; ++cc) {
        predicated.code.push_back(enc::CondU6(kMov, 4 + cc, 40 + cc, cc));
    }
    predicated.code.push_back(enc::CondU6(kAdd, 20, 1, 2, true));
    predicated.code.push_back(enc::CondU6(kAdd, 21, 63, 1, true));
    predicated.code.push_back(enc::CondU6(kSub, 22, 1, 4, true));
    predicated.code.push_back(Halt());
    predicated.blocks = {{kCode, 4 * 19}};
    for (const auto& [a, b] : kRelations) {
        predicated.starts.push_back({{2, a}, {3, b}, {20, 0xffffffffu}, {21, 0x7fffffffu}, {22, 0}});
    }
    predicated.direct = 19;
    cases.push_back(predicated);
    // The eight set-on-condition forms, each into its own register, then their set-flags forms
    // with the destination also a source, and one predicated form.
    Case set{"set on condition", {}, {}, {}};
    for (uint8_t sub = 0x38; sub <= 0x3F; ++sub) {
        set.code.push_back(enc::Rrr(enc::Op32{4, sub}, 4 + sub - 0x38, 2, 3));
    }
    set.code.push_back(enc::Rrr(enc::Op32{4, 0x3F}, 2, 2, 3, true));
    set.code.push_back(enc::Rrr(enc::Op32{4, 0x3C}, 13, 2, 3, true));
    set.code.push_back(enc::Cond(enc::Op32{4, 0x38}, 14, 3, 5));
    set.code.push_back(Halt());
    set.blocks = {{kCode, 4 * 11}};
    for (const auto& [a, b] : kRelations) {
        set.starts.push_back({{2, a}, {3, b}, {14, 0x55}});
    }
    set.direct = 11;
    set.code_density = true;
    cases.push_back(set);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ControlFlow, DirectTierDifferentialTest, ::testing::ValuesIn(ControlFlowCases()),
                         RowName);

} // namespace
} // namespace kestro::translate::direct_tier_differential_test

namespace kestro::translate::direct_tier_differential_test {
namespace {

class DirectTierGuardTest : public ::testing::Test, public DirectTierFixture {
public:
    using DirectTierFixture::SetUpTestSuite;
    using DirectTierFixture::TearDownTestSuite;
};

// The run loop enters native code only with no delay slot pending, but the code of a block that
// starts with a branch still raises the illegal sequence when it is entered in a slot, as the
// interpreter does for that branch.
TEST_F(DirectTierGuardTest, ABranchEnteredInADelaySlotRaisesTheIllegalSequence) {
    Build();
    Write({enc::Rru6(kAdd, 5, 5, 1), enc::B(0x20), enc::Rru6(kMov, 0, 6, 1), Halt()});
    Write(std::vector<uint32_t>(32, Halt()), kVectors);
    std::unique_ptr<TranslationWorkUnit> unit = Unit({{kCode, 4}, {kCode + 4, 4}});
    void* entry = Compile(*unit, 2);
    ASSERT_NE(entry, nullptr);
    StartBoth(kCode + 4);
    for (uint32_t side = 0; side < 2; ++side) {
        S(side).D = 1;
        S(side).auxs[0x412] = kCode + 8;
        S(side).iterations = 16;
    }
    const uint64_t native_before = S(1).pct[1];
    reinterpret_cast<NativeFunction>(entry)(&S(1));
    EXPECT_EQ(S(1).pct[1], native_before) << "the branch ran";
    EXPECT_EQ(S(1).pc & ~(kVectors | 0xffu), 0u) << "not at an exception vector: 0x" << std::hex << S(1).pc;
    Core(0).RunInInterpreter(1000);
    Core(1).RunInInterpreter(1000);
    EXPECT_EQ(testing::CompareCores(Core(0), Memory(0), Core(1), Memory(1), {kData}), "");
    backend_->Discard(*module_);
}

} // namespace
} // namespace kestro::translate::direct_tier_differential_test

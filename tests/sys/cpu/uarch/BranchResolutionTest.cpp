/*
 * Checks what the pipeline model tells a branch predictor about a resolved branch: its addresses,
 * kind, size and flags. Each case starts a core, puts a recording predictor in place of its own,
 * loads a few instructions and steps until the branch is resolved. The recorded entry is then
 * compared field by field with the expected one. The recorder has to be installed after the core
 * starts and detached before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::sys::cpu::uarch {
namespace {

namespace enc = kestro::test;
constexpr uint32_t kCode = test::TestCore::kCode;

// Keeps every branch it is told of and calls each prediction correct.
class RecordingPredictor final : public BranchPredictorInterface {
public:
    bool Configure(const Processor&) override { return true; }
    void Clear() override {}
    // The entry arrives by reference, so a copy is kept that can be read after the step has
    // finished. The fixed answer means that no case depends on real prediction state.
    PredictionOutcome CommitBranch(const CommitBranchEntry& entry) override {
        commits.push_back(entry);
        return kPredictionCorrectTaken;
    }
    int PredictNextAddr(PredictAddressEntry&) const override { return kNoPrediction; }
    int PredictNextSpeculative(PredictAddressEntry&) override { return kNoPrediction; }
    bool LookupBranchCacheEntry(uint32_t, uint32_t, const BTACentry**) const override { return false; }
    bool DoAction(const BranchPredictorAction&) override { return false; }
    void PrintStatistics(FILE*) const override {}

    std::vector<CommitBranchEntry> commits;
};

using enc::Inc;

// In cycle mode the Tarpon pipeline model reports each resolved branch of the committed stream.
TEST(BranchResolution, ReportsEachBranchWhenItIsResolved) {
    // The expected entries are built by lambdas called on the spot, so fields left unset keep the
    // defaults of CommitBranchEntry. A return address left at 0 means that it is not compared.
    const struct {
        const char* name;
        std::vector<uint32_t> code;
        // Decides the conditional branch: the same Bcc is taken with the flag set and falls
        // through with it clear. The other branches do not depend on it.
        bool zero_flag;
        // One step resolves a plain branch. The delayed branch needs a second, since its report
        // comes with the instruction in its slot.
        int steps;
        CommitBranchEntry expected;
    } cases[] = {
        {"taken conditional branch",
         {enc::Bcc(0x40, 1), Inc(5)},
         true,
         1,
         [] {
             CommitBranchEntry c;
             c.branch_address = kCode, c.sequential_address = kCode + 4, c.next_address = kCode + 0x40;
             c.kind = kBranchConditional, c.size = 4;
             c.flags = CommitBranchEntry::kTaken | CommitBranchEntry::kDirect;
             return c;
         }()},
        {"conditional branch not taken",
         {enc::Bcc(0x40, 1), Inc(5)},
         false,
         1,
         [] {
             CommitBranchEntry c;
             c.branch_address = kCode, c.sequential_address = kCode + 4, c.next_address = kCode + 4;
             c.kind = kBranchConditional, c.size = 4, c.flags = CommitBranchEntry::kDirect;
             return c;
         }()},
        {"call: the return address follows it",
         {enc::Bl(0x40), Inc(5)},
         false,
         1,
         [] {
             CommitBranchEntry c;
             c.branch_address = kCode, c.sequential_address = kCode + 4, c.next_address = kCode + 0x40;
             c.return_address = kCode + 4, c.kind = kBranchCall, c.size = 4,
             c.flags = CommitBranchEntry::kTaken;
             return c;
         }()},
        {"delayed branch: resolved by its slot, sized with it",
         {enc::B(0x40, true), Inc(5), Inc(6)},
         false,
         2,
         [] {
             CommitBranchEntry c;
             c.branch_address = kCode, c.sequential_address = kCode + 4, c.next_address = kCode + 0x40;
             // The 4-byte branch and its 4-byte slot count together as 8, so the return address
             // lies behind the slot at kCode + 8, while the sequential address stays at kCode + 4,
             // the slot itself.
             c.return_address = kCode + 8, c.kind = kBranchUnconditional, c.size = 8;
             c.entry_flags = kSlotEntryFlag, c.flags = CommitBranchEntry::kTaken;
             return c;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestCore core;
        // The twelve-stage models resolve branches against the predictor; the four-stage one
        // has none to ask.
        core.arch_tweak_ = [](arch::Configuration&, arch::CoreArch& arch) {
            arch.pipeline_model = arch::CoreArch::kPipelineTarpon;
        };
        core.Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
            sim.cycle = true;
            sim.memory_model = true;
        });
        RecordingPredictor predictor;
        // The core holds a plain pointer to this local object, which is declared after the core
        // and so destroyed before it.
        core.core_->units().branch_predictor = &predictor;
        // Instructions are written one at a time, 4 bytes apart, so the second one is both the
        // fall-through path and, for the delayed branch, the slot.
        for (size_t i = 0; i < c.code.size(); ++i) {
            core.Program({c.code[i]}, kCode + 4 * static_cast<uint32_t>(i));
        }
        core.S().Z = c.zero_flag ? 1 : 0;
        core.Step(c.steps);
        // Exactly one report is expected: the Inc in the delay slot must not add one, and the
        // delayed branch must not be reported both on its own and with its slot.
        ASSERT_EQ(predictor.commits.size(), 1u);
        const CommitBranchEntry& got = predictor.commits[0];
        const CommitBranchEntry& want = c.expected;
        EXPECT_EQ(got.branch_address, want.branch_address);
        EXPECT_EQ(got.sequential_address, want.sequential_address);
        EXPECT_EQ(got.next_address, want.next_address);
        if (want.return_address != 0) {
            EXPECT_EQ(got.return_address, want.return_address);
        }
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.entry_flags, want.entry_flags);
        EXPECT_EQ(got.flags, want.flags);
        EXPECT_EQ(got.update_mask, 0xFF);
        // Detached while the predictor is still alive, so that the core's teardown does not find a
        // pointer to a destroyed object.
        core.core_->units().branch_predictor = nullptr;
    }
}

} // namespace
} // namespace kestro::sys::cpu::uarch

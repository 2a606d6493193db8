/*
 * Drives the branch predictors with hand-worked branch sequences and compares outcomes, predicted
 * addresses, tables and printed statistics with exact values. The fixture starts a simulated core
 * around one predictor; tests then feed it resolved branches through CommitBranch and ask what it
 * would fetch next, so a commit changes what later predictions say. Many tables use geometries so
 * small that the history picks no counter, or just a few, which lets one two-bit counter be
 * followed by hand. Tests that need several predictors destroy the core before they build the
 * next, because the history and counters would otherwise carry over.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/BranchTables.h"

namespace kestro::sys::cpu::uarch {
namespace {

using arch::BpuArch;

// The cases below fill this by position as ways, entries, patterns, stack, and leave tag_bits at
// its default of 32. Reordering the fields would silently change what those tables test.
struct Geometry {
    uint32_t ways = 1;
    uint32_t entries = 64;
    uint32_t patterns = 1024;
    uint32_t stack = 4;
    uint32_t tag_bits = 32;
};

// Captures the printed report in memory. The stream's text and size are dependable only after
// fclose, so the string is built after it, and the buffer belongs to the caller, which is why it
// is freed once copied.
std::string Statistics(const BranchPredictorInterface& p) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    p.PrintStatistics(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

// A core whose architecture carries a branch predictor component of one kind and geometry.
class BranchPredictorTest : public ::testing::Test {
protected:
    // Starts a core with the requested component and returns the core's predictor, which is null
    // when the component was refused or not configured. Callers check for null before use and call
    // test_.Destroy() before they build again.
    BranchPredictorInterface* Build(uint32_t kind, const Geometry& g, bool configured = true,
                                    const char* family = "Wren10") {
        // The lambda captures by value because it stays stored in test_ after Build returns;
        // references to the arguments would dangle if a later Start ran it.
        test_.arch_tweak_ = [=](arch::Configuration& config, arch::CoreArch& core) {
            auto* bpu = new BpuArch("bp");
            bpu->kind = kind;
            bpu->bc_ways = g.ways;
            bpu->bc_entries = g.entries;
            bpu->pt_entries = g.patterns;
            bpu->rs_entries = g.stack;
            bpu->bc_tag_bits = g.tag_bits;
            if (configured) {
                bpu->MarkAsConfigured();
            }
            // A failed ASSERT here leaves just the lambda, not the test, so Start would still run,
            // with no predictor component attached to the core.
            ASSERT_TRUE(config.RegisterInstance(bpu));
            core.bpu = bpu;
        };
        test_.Start(test::FamilyNamed(family));
        return test_.core_->units().branch_predictor;
    }

    // Describes a branch as already resolved. The target counts only when taken: Branch(0x100,
    // true, 0x200) goes on to 0x200, while Branch(0x100, false, 0) goes on to 0x104. The return
    // address is the address behind the branch, which is what a call pushes on the return stack.
    static CommitBranchEntry Branch(uint32_t pc, bool taken, uint32_t target,
                                    uint32_t kind = kBranchConditional, uint8_t size = 4) {
        CommitBranchEntry c;
        c.branch_address = pc;
        c.sequential_address = pc + size;
        c.next_address = taken ? target : pc + size;
        c.return_address = pc + size;
        c.kind = kind;
        c.size = size;
        c.flags = taken ? CommitBranchEntry::kTaken : 0;
        c.update_mask = 0xFF;
        return c;
    }

    // Asks for a prediction through the const interface, so the question itself leaves the
    // predictor as it was and may be repeated between commits. When nothing is known, next comes
    // back as pc + size.
    static int Predict(const BranchPredictorInterface& p, uint32_t pc, uint32_t* next, uint8_t size = 4) {
        PredictAddressEntry pe;
        pe.fetch_address = pc;
        pe.sequential_address = pc + size;
        const int result = p.PredictNextAddr(pe);
        *next = pe.next_address;
        return result;
    }

    test::TestCore test_;
};

TEST(PredictionOutcomeText, NamesEveryOutcomeAndNothingElse) {
    // The known outcomes are zero or a single bit. The last three rows cover an unassigned bit
    // inside the range (8), two known bits together (3) and a bit above the range (128), which
    // must all give the fallback text.
    const struct {
        uint32_t outcome;
        const char* text;
    } cases[] = {{0, "U"},    {1, "CT"},  {2, "CNT"}, {4, "CN"}, {16, "IT"},
                 {32, "INT"}, {64, "IN"}, {8, "XX"},  {3, "XX"}, {128, "XX"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(PredictionOutcomeToString(c.outcome), c.text) << c.outcome;
    }
}

TEST(PatternIndex, FollowsEachPredictorsIndexFunction) {
    // The functions drop the lowest address bit, then mix in the history. For 0x1000 with history
    // 3, gshare gives 0x800 ^ 3 = 0x803, masked to 3; over fetch blocks the history moves up two
    // bits, giving 12; the fetch-block index moves it up four, giving 0x30. Gselect does not XOR:
    // 0x102 in 64 sets is set 1, history 0x35 keeps its low four bits 5, and the index is 1 * 16 +
    // 5 = 21.
    const struct {
        const char* name;
        uint32_t index;
        uint32_t expected;
    } cases[] = {
        {"gshare", GshareIndex(0x1000, 3, 1023), 0x803 & 1023},
        {"gshare keeps high history bits under the mask", GshareIndex(0x100, 0x400, 1023), 0x80},
        {"gshare over fetch blocks", GshareFetchBlockIndex(0x1000, 3, 1023), (0x800 ^ 12) & 1023},
        {"gselect: set above the four newest history bits", GselectIndex(0x102, 0x35, 64),
         (0x81 & 63) << 4 | 5},
        {"fetch block", FetchBlockIndex(0x1000, 3, 1023), 0x30},
        {"fetch block history above bit 5", FetchBlockIndex(0x1002, 0x41, 1023), (0x801 ^ 0x410) & 1023},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.index, c.expected) << c.name;
    }
}

TEST_F(BranchPredictorTest, CoreWithoutUsableComponentHasNoPredictor) {
    EXPECT_EQ(Build(BpuArch::kGshare, Geometry{}, false), nullptr) << "a component that is not configured";
    // The old core has to go and the stored tweak has to be cleared before the second start, or
    // the lambda from Build would register a component again and the "no component" half would
    // test nothing new.
    test_.Destroy();
    test_.arch_tweak_ = nullptr;
    test_.Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.cycle = true; });
    EXPECT_EQ(test_.core_->units().branch_predictor, nullptr) << "no component";
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // Without a predictor the core's report must still print, and must leave out the predictor's
    // heading.
    test_.core_->print_stats(out);
    fclose(out);
    EXPECT_EQ(std::string(text, size).find("Branch Predictor"), std::string::npos);
    free(text);
}

TEST_F(BranchPredictorTest, GeometryThatCannotBeIndexedIsRefusedWithAnErrorLine) {
    // Ways, entries and pattern counts must be powers of two, since they are indexed with masks,
    // and the stack needs at least one entry. Gselect ignores the pattern count and takes 16
    // counters per set, so its 1000 is accepted, but 2^31 entries would need 2^35 counters, which
    // does not fit in 32 bits.
    const struct {
        const char* name;
        uint32_t kind;
        Geometry g;
        bool accepted;
    } cases[] = {
        {"gshare", BpuArch::kGshare, {2, 64, 1024, 4}, true},
        {"no ways", BpuArch::kGshare, {0, 64, 1024, 4}, false},
        {"three ways", BpuArch::kGshareFetchBlock, {3, 64, 1024, 4}, false},
        {"no entries", BpuArch::kGshare, {1, 0, 1024, 4}, false},
        {"1000 entries", BpuArch::kTarpon, {1, 1000, 1024, 4}, false},
        {"no pattern table", BpuArch::kGshare, {1, 64, 0, 4}, false},
        {"pattern table of 1000", BpuArch::kTarpon, {1, 64, 1000, 4}, false},
        {"gselect sizes its own pattern table", BpuArch::kGselect, {1, 64, 1000, 4}, true},
        {"gselect with too many entries", BpuArch::kGselect, {1, 1u << 31, 0, 4}, false},
        {"no return stack", BpuArch::kTarpon, {1, 64, 1024, 0}, false},
        {"one-entry tables", BpuArch::kTarpon, {1, 1, 1, 1}, true},
        {"the oracle has no tables", BpuArch::kOracle, {0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before Build, because the refusal is logged while the core
        // starts. Both directions are checked: a refused geometry logs the line and an accepted
        // one does not.
        test::LogCapture log;
        BranchPredictorInterface* p = Build(c.kind, c.g);
        EXPECT_EQ(p != nullptr, c.accepted);
        const std::string text = log.Take();
        EXPECT_EQ(text.find("Branch predictor 'bp' refused") != std::string::npos, !c.accepted) << text;
        test_.Destroy();
    }
}

TEST_F(BranchPredictorTest, OracleCountsEveryBranchAsAHit) {
    BranchPredictorInterface* p = Build(BpuArch::kOracle, Geometry{});
    ASSERT_NE(p, nullptr);
    // Read before the first commit, so the ratio has no branches to divide by and must still print
    // as zero.
    EXPECT_NE(Statistics(*p).find(" hit ratio   0.00%\n"), std::string::npos);
    uint32_t next = 0;
    EXPECT_EQ(Predict(*p, 0x100, &next), kNoPrediction);
    EXPECT_EQ(next, 0x104u);
    EXPECT_EQ(p->CommitBranch(Branch(0x100, true, 0x200)), kPredictionCorrectTaken);
    EXPECT_EQ(p->CommitBranch(Branch(0x100, false, 0)), kPredictionCorrectNotTaken);
    // The oracle keeps no tables or steerable state, so actions and cache lookups are turned down
    // rather than ignored with success.
    EXPECT_FALSE(p->DoAction({}));
    const BTACentry* slot = nullptr;
    EXPECT_FALSE(p->LookupBranchCacheEntry(0, 0, &slot));
    EXPECT_EQ(Statistics(*p), "Branch Predictor Statistics (Oracle)\n"
                              "---------------------------------------\n"
                              " hits       2\n"
                              " misses     0\n"
                              " hit ratio  100.00%\n\n");
}

// One resolved branch at 0x100 and what the predictor then says about 0x100.
struct Step {
    bool taken;
    uint32_t target;
    // The codes are those of the outcome text test: 1 and 2 are correct taken and not taken, 16
    // and 32 the same directions predicted wrongly. 4 and 64 mean that no prediction existed, and
    // the branch was not taken or taken.
    uint32_t outcome;
    // 0 is predicted taken, 1 predicted not taken and 2 no prediction.
    int result;
    uint32_t next;
};

// With a one-counter pattern table the history selects nothing, so each row follows one
// counter through the verdict table.
TEST_F(BranchPredictorTest, TwoLevelVerdictsMoveTheCounter) {
    // The last row passes through four states. The new slot starts weakly taken, the first
    // not-taken commit makes it weakly not taken (16), the second strongly not taken (2). One
    // taken commit brings it back to weakly not taken, so 0x104 is still predicted, and a second
    // is needed before 0x200 returns. A right direction with a wrong target also counts as 16.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"absent, not taken: correct, nothing stored", {{false, 0, 4, 2, 0x104}}},
        {"absent, taken: stored, predicted taken by the weakly taken counter", {{true, 0x200, 64, 0, 0x200}}},
        {"taken to the predicted target", {{true, 0x200, 64, 0, 0x200}, {true, 0x200, 1, 0, 0x200}}},
        {"taken elsewhere: the slot learns the new target",
         {{true, 0x200, 64, 0, 0x200}, {true, 0x300, 16, 0, 0x300}}},
        {"predicted taken, not taken: the weak counter flips",
         {{true, 0x200, 64, 0, 0x200}, {false, 0, 16, 1, 0x104}, {false, 0, 2, 1, 0x104}}},
        {"strongly not taken needs two taken commits to flip",
         {{true, 0x200, 64, 0, 0x200},
          {false, 0, 16, 1, 0x104},
          {false, 0, 2, 1, 0x104},
          {true, 0x200, 32, 1, 0x104},
          {true, 0x200, 32, 0, 0x200}}},
    };
    for (uint32_t kind : {BpuArch::kGshare, BpuArch::kGshareFetchBlock}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (kind == BpuArch::kGshare ? " (gshare)" : " (gshare over blocks)"));
            // One pattern entry makes the index mask zero, so all histories land on counter 0.
            // Building anew for each row keeps the counter state of one row out of the next.
            BranchPredictorInterface* p = Build(kind, {1, 64, 1, 4});
            ASSERT_NE(p, nullptr);
            uint32_t next = 0;
            EXPECT_EQ(Predict(*p, 0x100, &next), kNoPrediction) << "fresh";
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                EXPECT_EQ(p->CommitBranch(Branch(0x100, s.taken, s.target)), s.outcome) << "step " << i;
                EXPECT_EQ(Predict(*p, 0x100, &next), s.result) << "step " << i;
                EXPECT_EQ(next, s.next) << "step " << i;
            }
            test_.Destroy();
        }
    }
}

// The branch at 0x100 under four pattern-table entries: gshare picks the counter by the two
// newest outcomes, gshare over fetch blocks shifts them out of the index, gselect keeps four.
TEST_F(BranchPredictorTest, TwoLevelCounterIsChosenByTheHistory) {
    enum Op { kTaken, kNotTaken, kPredict };
    const struct {
        const char* name;
        uint32_t kind;
        // The number is a commit outcome for kTaken and kNotTaken, but a prediction result for
        // kPredict; a 1 therefore means "correct, taken" in the first case and "predicted not
        // taken" in the second.
        std::vector<std::pair<Op, int>> steps;
    } cases[] = {
        {"gshare",
         BpuArch::kGshare,
         {{kTaken, 64}, {kNotTaken, 16}, {kPredict, 0}, {kTaken, 1}, {kNotTaken, 2}, {kTaken, 1}}},
        {"gshare over fetch blocks",
         BpuArch::kGshareFetchBlock,
         {{kTaken, 64}, {kNotTaken, 16}, {kPredict, 1}, {kTaken, 32}, {kNotTaken, 16}, {kTaken, 32}}},
        {"gselect",
         BpuArch::kGselect,
         {{kTaken, 64}, {kNotTaken, 16}, {kPredict, 0}, {kTaken, 1}, {kNotTaken, 16}, {kTaken, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With four counters, 0x100 adds nothing to gshare's index, which is the history modulo 4.
        // The commits run at histories 0, 1, 2, 5 and 10. Gshare sends history 5 back to counter
        // 1, already weakened, so that not-taken commit is correct (2). Gselect keeps 5 apart from
        // 1 and meets a fresh weakly taken counter (16). Over fetch blocks the two-bit shift
        // leaves index 0 throughout, so a single counter flips back and forth.
        BranchPredictorInterface* p = Build(c.kind, {1, 64, 4, 4});
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto [op, expected] = c.steps[i];
            uint32_t next = 0;
            if (op == kPredict) {
                EXPECT_EQ(Predict(*p, 0x100, &next), expected) << "step " << i;
            } else {
                EXPECT_EQ(p->CommitBranch(Branch(0x100, op == kTaken, 0x200)),
                          static_cast<uint32_t>(expected))
                    << "step " << i;
            }
        }
        test_.Destroy();
    }
}

TEST_F(BranchPredictorTest, GselectGivesEverySetSixteenCounters) {
    // The component's 16 counters are ignored: 64 sets get 1024, so that under the same history
    // the branches of sets 0 and 1 do not share a counter.
    BranchPredictorInterface* p = Build(BpuArch::kGselect, {1, 64, 16, 4});
    // Sets come from the address without its lowest bit, modulo 64: 0x102 is set 1 and 0x100 is
    // set 0, while 0x130, 0x110 and 0x120 fall in sets 24, 8 and 16 and cannot replace either
    // slot.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CommitBranch(Branch(0x102, true, 0x300)), kPredictionIncorrectNone); // set 1
    EXPECT_EQ(p->CommitBranch(Branch(0x100, true, 0x200)), kPredictionIncorrectNone); // set 0
    // History 3: counter (set 0, 3) weakens.
    EXPECT_EQ(p->CommitBranch(Branch(0x100, false, 0)), kPredictionIncorrectTaken);
    // Branches outside both sets bring the four newest outcomes back to 0011.
    EXPECT_EQ(p->CommitBranch(Branch(0x130, false, 0)), kPredictionCorrectNone);
    EXPECT_EQ(p->CommitBranch(Branch(0x130, false, 0)), kPredictionCorrectNone);
    EXPECT_EQ(p->CommitBranch(Branch(0x110, true, 0x400)), kPredictionIncorrectNone);
    EXPECT_EQ(p->CommitBranch(Branch(0x120, true, 0x400)), kPredictionIncorrectNone);
    uint32_t next = 0;
    // Both predictions use history 3, which selects counter 3 for set 0 and counter 16 + 3 = 19
    // for set 1. The first was weakened above and the second is untouched. With 16 counters in
    // total both branches would read counter 3 and 0x102 would be predicted not taken too.
    EXPECT_EQ(Predict(*p, 0x100, &next), kPredictedNotTaken);
    EXPECT_EQ(Predict(*p, 0x102, &next), kPredictedTaken);
    EXPECT_EQ(next, 0x300u);
}

TEST_F(BranchPredictorTest, TwoLevelReturnsComeFromTheCircularStack) {
    BranchPredictorInterface* p = Build(BpuArch::kGshare, {1, 64, 1, 2});
    ASSERT_NE(p, nullptr);
    uint32_t next = 0;
    // The return at 0x500 is learnt first, then calls from three other sets wrap the
    // two-entry stack.
    EXPECT_EQ(p->CommitBranch(Branch(0x500, true, 0x14, kBranchReturn)), kPredictionIncorrectNone);
    for (uint32_t call : {0x10u, 0x20u, 0x30u}) {
        EXPECT_EQ(p->CommitBranch(Branch(call, true, 0x400, kBranchCall)), kPredictionIncorrectNone);
    }
    // The calls push 0x14, 0x24 and 0x34, and the third push lands on 0x14. Predicting leaves the
    // stack alone; the commit of the return pops it. Two pops give 0x34 and 0x24, and the third
    // goes round to 0x34 again. The target 0x14 learnt with the return is never predicted, which
    // shows that the stack supplies the address.
    const uint32_t returns[] = {0x34, 0x24, 0x34};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Predict(*p, 0x500, &next), kPredictedTaken);
        EXPECT_EQ(next, returns[i]) << "return " << i
                                    << (i == 2 ? ": the oldest address was overwritten" : "");
        EXPECT_EQ(p->CommitBranch(Branch(0x500, true, returns[i], kBranchReturn)), kPredictionCorrectTaken);
    }
}

TEST_F(BranchPredictorTest, TwoLevelClearForgetsBranchesButNotStatistics) {
    BranchPredictorInterface* p = Build(BpuArch::kGshare, {2, 64, 1024, 4});
    ASSERT_NE(p, nullptr);
    // The first commit misses the cache and counts as a miss, the second is predicted and counts
    // as a hit, giving the 50 percent below.
    p->CommitBranch(Branch(0x100, true, 0x200));
    p->CommitBranch(Branch(0x100, true, 0x200));
    const std::string before = Statistics(*p);
    EXPECT_NE(before.find(" hits       1\n misses     1\n hit ratio  50.00%"), std::string::npos) << before;
    p->Clear();
    uint32_t next = 0;
    EXPECT_EQ(Predict(*p, 0x100, &next), kNoPrediction);
    EXPECT_EQ(Statistics(*p), before);
    // This predictor accepts these action kinds, whereas the fetch-block predictor refuses 0 and
    // 5, so acceptance differs between implementations of the interface.
    for (uint32_t kind : {0u, 1u, 5u}) {
        EXPECT_TRUE(p->DoAction({kind, 0})) << kind;
    }
    const BTACentry* slot = nullptr;
    EXPECT_FALSE(p->LookupBranchCacheEntry(0, 0, &slot));
    EXPECT_EQ(before.rfind("Branch Predictor Statistics (Two-Level)\n", 0), 0u);
}

TEST_F(BranchPredictorTest, AuxiliaryRegisterWriteAndInitialStateClearThePredictor) {
    // The register exists on the cores that have the predictor's build register.
    BranchPredictorInterface* p = Build(BpuArch::kGshare, {1, 64, 1024, 4}, true, "Heron10");
    ASSERT_NE(p, nullptr);
    uint32_t next = 0;
    p->CommitBranch(Branch(0x100, true, 0x200));
    ASSERT_EQ(Predict(*p, 0x100, &next), kPredictedTaken);
    EXPECT_TRUE(test_.core_->AuxRegWrite(0x480, 1, 0));
    EXPECT_EQ(Predict(*p, 0x100, &next), kNoPrediction);
    // The branch is learnt again and its prediction asserted before the reset; otherwise the last
    // check would pass on the state the register write had already emptied.
    p->CommitBranch(Branch(0x100, true, 0x200));
    ASSERT_EQ(Predict(*p, 0x100, &next), kPredictedTaken);
    EXPECT_TRUE(test_.core_->ResetToInitialState(false));
    EXPECT_EQ(Predict(*p, 0x100, &next), kNoPrediction);
}

// The fetch-block predictor with one counter for every branch (so that the history selects
// none), two ways of 64 sets of 16-byte blocks: the block at 0x1000 is set 0, its tag 4.
class FetchBlockPredictorTest : public BranchPredictorTest {
protected:
    void SetUp() override {
        p_ = Build(BpuArch::kTarpon, {2, 64, 1, 4});
        ASSERT_NE(p_, nullptr);
    }
    // Returns a reference, so a failed lookup needs something to refer to: the expectation records
    // the failure and the static default entry keeps the caller's field reads valid.
    const BTACentry& Slot(uint32_t set, uint32_t way) {
        const BTACentry* slot = nullptr;
        EXPECT_TRUE(p_->LookupBranchCacheEntry(set, way, &slot));
        static const BTACentry kNone;
        return slot != nullptr ? *slot : kNone;
    }
    // Unlike Predict, this call may advance the speculative history, so two calls in a row can
    // report different values. The result goes to last_result_ because the filled entry is the
    // return value; read it before the next call.
    PredictAddressEntry Speculate(uint32_t fetch, bool single_block) {
        PredictAddressEntry pe;
        pe.fetch_address = fetch;
        pe.sequential_address = fetch + 2;
        pe.single_block = single_block;
        last_result_ = p_->PredictNextSpeculative(pe);
        return pe;
    }
    // The conditional branch at 0x1008, learnt taken to 0x2000.
    void LearnPrimary() {
        ASSERT_EQ(p_->CommitBranch(Branch(0x1008, true, 0x2000)), kPredictionIncorrectNone);
    }

    BranchPredictorInterface* p_ = nullptr;
    int last_result_ = -1;
};

TEST_F(FetchBlockPredictorTest, TakenBranchMissingFromTheCacheBecomesAPrimaryBranch) {
    // Offsets count halfwords from the start of the block: 0x1008 lies 8 bytes into the block at
    // 0x1000, hence 4.
    LearnPrimary();
    EXPECT_EQ(Slot(0, 0).tag, BTACentry::kEmptyTag) << "the last way is the one refilled";
    const BTACentry& slot = Slot(0, 1);
    EXPECT_EQ(slot.tag, 4u);
    EXPECT_EQ(slot.target, 0x2000u);
    EXPECT_EQ(slot.kind, kBranchConditional);
    EXPECT_EQ(slot.primary_offset, 4u);
    EXPECT_EQ(slot.flags, 0u);
    uint32_t next = 0;
    EXPECT_EQ(Predict(*p_, 0x1000, &next), kPredictedTaken) << "its counter stayed weakly taken";
    EXPECT_EQ(next, 0x2000u);
    EXPECT_EQ(p_->CommitBranch(Branch(0x1008, true, 0x2000)), kPredictionCorrectTaken);
}

// The counters of this predictor hold 1 as the strong not-taken state and 0 as the weak one;
// each row follows the one counter of 0x1008 through the verdict table.
TEST_F(FetchBlockPredictorTest, VerdictsMoveTheCounter) {
    // Expressed as counter values, the second row runs 2, 0, 1, 0, 2: weakly taken, weakly not
    // taken, strongly not taken and back. When not taken is predicted, the next address is the
    // following block, 0x1010, rather than the instruction behind the branch. In the last row the
    // wrong target still strengthens the counter, so two not-taken commits are needed before the
    // prediction changes.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"weakly not taken flips on one taken branch",
         {{true, 0x2000, 64, 0, 0x2000}, {false, 0, 16, 1, 0x1010}, {true, 0x2000, 32, 0, 0x2000}}},
        {"strongly not taken needs two",
         {{true, 0x2000, 64, 0, 0x2000},
          {false, 0, 16, 1, 0x1010},
          {false, 0, 2, 1, 0x1010},
          {true, 0x2000, 32, 1, 0x1010},
          {true, 0x2000, 32, 0, 0x2000}}},
        {"strongly taken weakens to weakly taken",
         {{true, 0x2000, 64, 0, 0x2000},
          {true, 0x2000, 1, 0, 0x2000},
          {false, 0, 16, 0, 0x2000},
          {false, 0, 16, 1, 0x1010}}},
        {"taken elsewhere: mispredicted, the counter still strengthens",
         {{true, 0x2000, 64, 0, 0x2000},
          {true, 0x3000, 16, 0, 0x3000},
          {false, 0, 16, 0, 0x3000},
          {false, 0, 16, 1, 0x1010}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh predictor for every row.
        test_.Destroy();
        // SetUp already ran once for the test itself. Calling it again starts a new core and
        // replaces p_, which must not be used between Destroy and this point.
        SetUp();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(p_->CommitBranch(Branch(0x1008, s.taken, s.target)), s.outcome) << "step " << i;
            PredictAddressEntry pe;
            pe.fetch_address = 0x1000;
            pe.single_block = 1;
            EXPECT_EQ(p_->PredictNextAddr(pe), s.result) << "step " << i;
            EXPECT_EQ(pe.next_address, s.next) << "step " << i;
        }
    }
}

TEST_F(FetchBlockPredictorTest, FetchInsideABlockIgnoresBranchesBeforeIt) {
    LearnPrimary();
    // A fetch at 0x1008 still includes the branch there; one at 0x100A starts behind it and finds
    // nothing. The fallback is then the end of what was searched: 0x1010 for one block, 0x1020
    // when the following block is looked at as well.
    const struct {
        uint32_t fetch;
        bool single_block;
        int result;
        uint32_t next;
    } cases[] = {
        {0x1000, true, kPredictedTaken, 0x2000},
        {0x1008, true, kPredictedTaken, 0x2000},
        {0x100A, true, kNoPrediction, 0x1010},
        {0x100A, false, kNoPrediction, 0x1020},
    };
    for (const auto& c : cases) {
        PredictAddressEntry pe;
        pe.fetch_address = c.fetch;
        pe.single_block = c.single_block;
        EXPECT_EQ(p_->PredictNextAddr(pe), c.result) << std::hex << c.fetch;
        EXPECT_EQ(pe.next_address, c.next) << std::hex << c.fetch;
        EXPECT_EQ(pe.fetch_address, c.fetch) << "the fetch address is put back";
    }
}

TEST_F(FetchBlockPredictorTest, NotTakenBranchesShiftZerosIntoTheSpeculativeHistory) {
    LearnPrimary();
    // Predicted taken, resolved not taken: the counter weakens from 2 to 0.
    EXPECT_EQ(p_->CommitBranch(Branch(0x1008, false, 0)), kPredictionIncorrectTaken);
    const uint32_t history = Speculate(0x1000, true).history;
    PredictAddressEntry pe = Speculate(0x1000, true);
    EXPECT_EQ(last_result_, kPredictedNotTaken);
    EXPECT_EQ(pe.next_address, 0x1010u);
    EXPECT_EQ(pe.not_taken_count, 1u);
    EXPECT_EQ(pe.history, history << 1) << "one zero per not-taken branch";
    // A block with nothing recorded: no prediction, and the history stays.
    const uint32_t before = Speculate(0x3000, true).history;
    EXPECT_EQ(last_result_, kNoPrediction);
    EXPECT_EQ(Speculate(0x3000, true).history, before);
}

TEST_F(FetchBlockPredictorTest, NothingTakenInTheFirstBlockLooksAtTheNext) {
    LearnPrimary();
    EXPECT_EQ(p_->CommitBranch(Branch(0x1008, false, 0)), kPredictionIncorrectTaken);
    // An unconditional branch in the following block, taken whatever its counter says.
    EXPECT_EQ(p_->CommitBranch(Branch(0x1014, true, 0x5000, kBranchUnconditional)), kPredictionIncorrectNone);
    // Speculating on the unrecorded block at 0x3000 leaves the history unchanged, which makes it a
    // way to read the history before and after the step under test.
    const uint32_t history = Speculate(0x3000, true).history;
    PredictAddressEntry pe = Speculate(0x1000, false);
    EXPECT_EQ(last_result_, kPredictedTaken);
    EXPECT_EQ(pe.next_address, 0x5000u);
    EXPECT_EQ(pe.branch_address, 0x1014u);
    // The one counted branch is the conditional at 0x1008; the taken branch that ends the search
    // is not included.
    EXPECT_EQ(pe.not_taken_count, 1u);
    EXPECT_EQ(Speculate(0x3000, true).history, history << 1) << "shifted by the first block's branch";
}

TEST_F(FetchBlockPredictorTest, SecondDirectBranchOfABlockIsRecordedBesideThePrimary) {
    LearnPrimary();
    // A conditional branch at 0x100C whose target the decoder knows.
    test_.Program({test::Bcc(0x100, 1)}, 0x100C);
    // Bcc at 0x100C with displacement 0x100 leads to 0x110C. The instruction has to be in memory
    // because the slot's target field remains the primary branch's, and the entry must carry
    // kDirect to say that the target can be decoded.
    CommitBranchEntry second = Branch(0x100C, true, 0x110C);
    second.flags |= CommitBranchEntry::kDirect;
    EXPECT_EQ(p_->CommitBranch(second), kPredictionIncorrectNone);
    const BTACentry& slot = Slot(0, 1);
    EXPECT_EQ(slot.target, 0x2000u) << "the primary branch stays";
    EXPECT_EQ(slot.primary_offset, 4u);
    EXPECT_EQ(slot.secondary_offset, 6u);
    // 0x100C + 4 = 0x1010 is the first address of the following block, which sets the crossing
    // flag.
    EXPECT_EQ(slot.flags, kSlotHasSecondary | kSlotSecondaryCrossesBlock)
        << "its sequential address is in the next block";
    // From behind the primary branch the secondary one decides, its target decoded.
    PredictAddressEntry pe;
    pe.fetch_address = 0x100A;
    pe.single_block = 1;
    EXPECT_EQ(p_->PredictNextAddr(pe), kPredictedTaken);
    EXPECT_EQ(pe.next_address, 0x110Cu);
    EXPECT_EQ(pe.branch_address, 0x100Cu);
    EXPECT_EQ(p_->CommitBranch(second), kPredictionCorrectTaken);
}

TEST_F(FetchBlockPredictorTest, InvalidationForgetsTheBlocksBranches) {
    LearnPrimary();
    CommitBranchEntry drop = Branch(0x1008, true, 0x2000);
    // The flag is added to an ordinary taken entry. Although the branch would have been predicted
    // correctly, the commit reports that no prediction existed, and the slot's kind is emptied
    // instead of refreshed.
    drop.flags |= CommitBranchEntry::kInvalidate;
    EXPECT_EQ(p_->CommitBranch(drop), kPredictionIncorrectNone);
    EXPECT_EQ(Slot(0, 1).kind, kBranchNone);
    uint32_t next = 0;
    EXPECT_EQ(Predict(*p_, 0x1000, &next), kNoPrediction);
}

TEST_F(FetchBlockPredictorTest, ActionsSteerTheSpeculativeState) {
    // The rows share one predictor and run in order. The history set to 0x55 must survive the two
    // refused actions and both stack actions, until the checkpoint replaces it with 0, no branch
    // having been committed here.
    const struct {
        uint32_t kind;
        uint32_t value;
        bool accepted;
        uint32_t history;
    } cases[] = {
        {BranchPredictorAction::kSetHistory, 0x55, true, 0x55},
        {5, 0x77, false, 0x55},
        {0, 0x77, false, 0x55},
        // An index beyond the stack stays inside it.
        {BranchPredictorAction::kSetStackIndex, 0xFFFFFFFF, true, 0x55},
        {BranchPredictorAction::kSetStackTop, 0x1234, true, 0x55},
        {BranchPredictorAction::kCheckpoint, 0, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p_->DoAction({c.kind, c.value}), c.accepted) << c.kind;
        EXPECT_EQ(Speculate(0x3000, true).history, c.history) << c.kind;
    }
    const BTACentry* slot = nullptr;
    // Sets run from 0 to 63 and ways from 0 to 1, so these are the first values out of range in
    // each direction.
    EXPECT_FALSE(p_->LookupBranchCacheEntry(64, 0, &slot));
    EXPECT_FALSE(p_->LookupBranchCacheEntry(0, 2, &slot));
}

TEST_F(FetchBlockPredictorTest, ClearEmptiesTheCacheAndTheStatistics) {
    LearnPrimary();
    EXPECT_NE(Statistics(*p_).find("(FB-GShare)\n-"), std::string::npos);
    EXPECT_NE(Statistics(*p_).find(" misses     1\n"), std::string::npos);
    // Clear also resets the counts here, while the two-level predictor keeps its statistics
    // through a Clear.
    p_->Clear();
    EXPECT_EQ(Slot(0, 1).tag, BTACentry::kEmptyTag);
    EXPECT_NE(Statistics(*p_).find(" hits       0\n misses     0\n"), std::string::npos);
}

} // namespace
} // namespace kestro::sys::cpu::uarch

// The actionpoint unit: grouping, counting, matching with the page check, breakpoints, match
// values and snapshots, and two target programs that arm actionpoints themselves.
#include "sys/cpu/exc/Actionpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cosim/delta/RawMemoryBuffer.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::FamilyNamed;
using test::TestCore;

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Each actionpoint owns three consecutive registers: match value, mask, control. AP k therefore
// starts at 0x220 + 3 * k.
constexpr uint32_t kAmv = 0x220;
constexpr uint32_t kAmm = 0x221;
constexpr uint32_t kCtrl = 0x222;

// AP_CTRL values by target and mode.
constexpr uint32_t kPcRead = 0x20;
// The low four bits choose the target and bits 4 and 5 the mode, 0x10 for write and 0x20 for read.
// Both mode bits may be set: 0x32 watches the addresses of loads and stores.
constexpr uint32_t kIrRead = 0x21;
constexpr uint32_t kLoadAddr = 0x22;
constexpr uint32_t kStoreAddr = 0x12;
constexpr uint32_t kStoreData = 0x13;
// Triggers on values that do not match instead of on those that do.
constexpr uint32_t kInvert = 0x40;
// Joins the AP with the next one, and kQuad with the next three; the group triggers only when its
// members match together.
constexpr uint32_t kPair = 0x80;
// A hit raises an exception in the program; without this bit it halts the core.
constexpr uint32_t kRaise = 0x100;
constexpr uint32_t kQuad = 0x200;

class ActionpointsTest : public ::testing::Test, public TestCore {
protected:
    void TearDown() override { Destroy(); }
    // A core with `n` actionpoints at the given feature level; its own unit.
    void Begin(uint32_t n, bool full = true, const char* family = "Heron10") {
        Start(FamilyNamed(family), [n, full](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.num_actionpoints = n;
            isa.aps_feature = full;
        });
        // Fetched again on each call, because a test may call Begin once per row and the pointer
        // must belong to the current core.
        aps_ = static_cast<Actionpoints*>(core_->units().actionpoints);
        ASSERT_NE(aps_, nullptr);
    }
    // Programs AP `ap` as the debugger would.
    void Set(uint32_t ap, uint32_t ctrl, uint32_t amv = 0, uint32_t amm = 0) {
        aps_->AuxRegWrite(kAmv + 3 * ap, amv);
        aps_->AuxRegWrite(kAmm + 3 * ap, amm);
        // Control goes last, so an AP that was disabled is not armed until its new value and mask
        // are in place.
        aps_->AuxRegWrite(kCtrl + 3 * ap, ctrl);
    }
    // A hit overwrites the AMV register with the value that matched, so this reads either the
    // programmed value or the last match.
    uint32_t Amv(uint32_t ap) {
        uint32_t value = 0;
        EXPECT_TRUE(aps_->AuxRegRead(kAmv + 3 * ap, &value));
        return value;
    }
    log::Logger* CoreLogger() {
        // A core without a logger of its own logs to the global one. Captures have to attach to
        // whichever is in use at that moment, so this is called after Begin.
        return core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance();
    }
    // True when at least one of the given bits is pending.
    bool Pending(uint32_t bit) { return (LoadPendingActions(&S()) & bit) != 0; }
    void ClearPending() { StorePendingActions(&S(), 0); }

    // Not owned; it belongs to the core and is replaced by the next Begin.
    Actionpoints* aps_ = nullptr;
};

// Pairs and quads: who is primary, and which members each group holds. Only the primary's group
// is ever consulted; a member absorbed by a higher AP keeps a group no match set completes.
TEST_F(ActionpointsTest, PairsAndQuadsGroupConsecutiveActionpointsAndWrap) {
    struct Row {
        const char* name;
        uint32_t n;
        std::vector<std::pair<uint32_t, uint32_t>> ctrls; // AP, AP_CTRL
        // One bit per AP that leads a group. In the pair 0-1, AP 1 is absorbed and drops out: 0xF
        // becomes 0xD.
        uint32_t primaries;
        // The set of APs that must match for this AP's group. For AP 3 paired with AP 0 it is 0x9,
        // bits 3 and 0, since the numbering wraps at four.
        std::vector<uint32_t> groups;
        // For each AP the number of the AP that leads it, which is its own number unless it was
        // absorbed.
        std::vector<uint32_t> primary_index;
    };
    const Row rows[] = {
        {"singles", 4, {}, 0xF, {0x1, 0x2, 0x4, 0x8}, {0, 1, 2, 3}},
        {"pair 0-1", 4, {{0, kPair}}, 0xD, {0x3, 0x2, 0x4, 0x8}, {0, 0, 2, 3}},
        {"the last pairs with AP 0", 4, {{3, kPair}}, 0xE, {kAllOnes, 0x2, 0x4, 0x9}, {3, 1, 2, 3}},
        {"quad", 4, {{0, kQuad}}, 0x1, {0xF, 0x2, 0x4, 0x8}, {0, 0, 0, 0}},
        {"quad wins over pair", 4, {{0, kQuad | kPair}}, 0x1, {0xF, 0x2, 0x4, 0x8}, {0, 0, 0, 0}},
        {"a disabled AP is still a member",
         8,
         {{2, kPair}},
         0xF7,
         {0x1, 0x2, 0xC, 0x8, 0x10, 0x20, 0x40, 0x80},
         {0, 1, 2, 2, 4, 5, 6, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new unit per row, so no grouping from the row before remains.
        Begin(r.n);
        for (const auto& [ap, ctrl] : r.ctrls) {
            Set(ap, ctrl);
        }
        EXPECT_EQ(aps_->primaries(), r.primaries);
        for (uint32_t ap = 0; ap < r.n; ++ap) {
            EXPECT_EQ(aps_->group(ap), r.groups[ap]) << "AP" << ap;
            EXPECT_EQ(aps_->primary_index(ap), r.primary_index[ap]) << "AP" << ap;
        }
    }
}

// More actionpoints than the unit holds are clamped to 32, with an error line.
TEST_F(ActionpointsTest, ConfiguringMoreThanThirtyTwoClampsWithAnError) {
    // A unit on its own, configured without a core; the limit doesn't depend on one.
    Actionpoints aps;
    test::LogCapture log;
    aps.configure(nullptr, 40, true);
    EXPECT_EQ(aps.num_aps(), 32u);
    // Both ends of the mask are checked, because 32 and 0 are the counts where a mask built by
    // shifting goes wrong most easily: a 32-bit shift by 32 is undefined in C++.
    EXPECT_EQ(aps.num_mask(), kAllOnes);
    EXPECT_EQ(aps.primaries(), kAllOnes);
    EXPECT_NE(log.Text().find("[APS] 40 actionpoints requested"), std::string::npos) << log.Text();
    aps.configure(nullptr, 0, true);
    EXPECT_EQ(aps.num_mask(), 0u);
    EXPECT_EQ(aps.counts().n_inst_aps, 0);
}

// What each AP_CTRL counts in, by feature level.
TEST_F(ActionpointsTest, ClassificationCountsArmedActionpointsByKind) {
    using C = exc::ActionpointCounts;
    struct Row {
        const char* name;
        uint32_t ctrl;
        bool full;
        // Pointers to members let each row name the two counters it looks at: the one for the
        // specific kind, and a total that sums several kinds.
        uint8_t C::*count;
        int expected;
        uint8_t C::*total;
        int total_expected;
    };
    const Row rows[] = {
        {"pc", 0x30, false, &C::n_pc_aps, 1, &C::n_inst_aps, 1},
        {"pc, write mode only", 0x10, false, &C::n_pc_aps, 1, &C::n_inst_aps, 1},
        {"instruction word at the minimum level", 0x31, false, &C::n_ir_aps, 0, &C::n_inst_aps, 0},
        {"instruction word", 0x31, true, &C::n_ir_aps, 1, &C::n_inst_aps, 1},
        {"load and store address", 0x32, false, &C::n_ld_addr_aps, 1, &C::n_mem_aps, 2},
        {"store address", 0x12, false, &C::n_st_aps, 1, &C::n_mem_addr_aps, 1},
        {"load data", 0x23, true, &C::n_ld_data_aps, 1, &C::n_mem_data_aps, 1},
        {"store data at the minimum level", 0x13, false, &C::n_st_data_aps, 0, &C::n_mem_aps, 0},
        {"lr address", 0x24, false, &C::n_lr_addr_aps, 1, &C::n_aux_aps, 1},
        {"sr data", 0x15, true, &C::n_sr_data_aps, 1, &C::n_sr_aps, 1},
        {"disabled", 0x02, true, &C::n_mem_aps, 0, &C::n_inst_aps, 0},
        {"target 8 selects nothing", 0x38, true, &C::n_inst_aps, 0, &C::n_mem_aps, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Begin(2, r.full);
        // AP 1 is used while AP 0 stays disabled, so AP 0 adds nothing to the counters. An AP for
        // load and store addresses counts once for each direction, which gives a memory total of
        // 2.
        Set(1, r.ctrl);
        EXPECT_EQ(aps_->counts().*r.count, r.expected);
        EXPECT_EQ(aps_->counts().*r.total, r.total_expected);
    }
}

// A parameter AP counts only while its parameter's transaction type shares a bit with its mode.
TEST_F(ActionpointsTest, ExternalParameterActionpointsFollowTheTransactionType) {
    Begin(2);
    // Mode write, target 6, waiting for the value 0x55.
    Set(0, 0x16, 0x55);
    EXPECT_EQ(aps_->counts().n_ext_aps, 0) << "a parameter not given arms nothing";
    ClearPending();
    // The arguments are the parameter's index, its value and its transaction type. Type 1 shares a
    // bit with the write mode, so the AP is counted, and since the value equals the armed one it
    // triggers without any instruction being run.
    EXPECT_TRUE(aps_->SetExtParam(0, 0x55, 1));
    EXPECT_EQ(aps_->counts().n_ext_aps, 1);
    EXPECT_TRUE(Pending(kPendingPurgeAll));
    EXPECT_TRUE(Pending(kPendingDelayedWatchpoint)) << "a parameter that matches triggers at once";
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x1u);

    ClearPending();
    EXPECT_FALSE(aps_->SetExtParam(0, 0x55, 1)) << "nothing changed";
    // Setting the same value and type again must not post anything, not even a purge.
    EXPECT_EQ(LoadPendingActions(&S()), 0u);
    // Type 2 has no bit in common with the write mode, so the AP drops out of the count although
    // the value still matches.
    EXPECT_TRUE(aps_->SetExtParam(0, 0x55, 2));
    EXPECT_EQ(aps_->counts().n_ext_aps, 0) << "a read-only parameter leaves a write AP";

    test::LogCapture log(log::kLevelError, CoreLogger());
    // Two actionpoints allow the parameters 0 and 1; both the index just past the end and a
    // negative one are refused.
    EXPECT_FALSE(aps_->SetExtParam(2, 1, 3));
    EXPECT_FALSE(aps_->SetExtParam(-1, 1, 3));
    EXPECT_NE(log.Text().find("[APS] There is no external parameter 2"), std::string::npos) << log.Text();
}

// Writing any register of AP k clears its DEBUG status bit and purges, even with the same value.
TEST_F(ActionpointsTest, ARegisterWriteClearsTheStatusBitAndPurges) {
    Begin(4);
    // Sets all eight status bits, 3 to 10. AP k has bit 3 + k, so a write to a register of AP 2
    // may clear bit 5 and nothing else.
    S().auxs[aux::DEBUG] = 0x7F8;
    ClearPending();
    EXPECT_TRUE(aps_->AuxRegWrite(kAmm + 3 * 2, 0));
    EXPECT_EQ(S().auxs[aux::DEBUG], 0x7F8u & ~(1u << 5));
    EXPECT_TRUE(Pending(kPendingPurgeAll));
    uint32_t value = 0;
    // 0x280 is the first register past a full set of 32 APs, 0x220 + 3 * 32, and 0x21F lies just
    // below the first. Neither belongs to the unit, so both accesses report failure.
    EXPECT_FALSE(aps_->AuxRegRead(0x280, &value));
    EXPECT_FALSE(aps_->AuxRegWrite(0x21F, 1));
}

// The load-address matcher with its page check: a page that may hold a watched address never
// enters the page translation cache.
TEST_F(ActionpointsTest, TheLoadAddressPageCheckKeepsWatchedPagesUncached) {
    Begin(2);
    const uint32_t page = PageSize();
    // A page boundary, so that watched + page - 4 is the last word of the same page and watched +
    // page the first word of the next.
    const uint32_t watched = 4 * page;
    struct Row {
        const char* name;
        uint32_t ctrl;
        uint32_t address;
        bool exception_active;
        // Differs from triggered on purpose. An access that doesn't hit must still keep the page
        // out of the cache if another address in it could, since cached accesses would no longer
        // reach the matcher.
        bool no_caching;
        bool triggered;
    };
    const Row rows[] = {
        {"the watched address", kLoadAddr, watched, false, true, true},
        {"the same page", kLoadAddr, watched + page - 4, false, true, false},
        {"the next page", kLoadAddr, watched + page, false, false, false},
        {"inverted: any page", kLoadAddr | kInvert, watched + page, false, true, true},
        {"inverted: the one address", kLoadAddr | kInvert, watched, false, true, false},
        {"raise inside a handler", kLoadAddr | kRaise, watched, true, true, false},
        {"halt inside a handler", kLoadAddr, watched, true, true, true},
        {"a store AP", kStoreAddr, watched, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Set(0, r.ctrl, watched);
        // Programming the AP posts a purge, and the row before may have left a watchpoint pending;
        // both would blur the check below.
        ClearPending();
        S().AE = r.exception_active ? 1 : 0;
        S().pc = 0x4444;
        // Starts a new instruction with no matches carried over from its fetch.
        aps_->BeginInstruction(0);
        bool no_caching = false;
        EXPECT_EQ(aps_->MatchLoadAddr(kInstOperation, r.address, &no_caching), r.triggered);
        EXPECT_EQ(no_caching, r.no_caching);
        EXPECT_EQ(Pending(kPendingDelayedWatchpoint), r.triggered);
        if (r.triggered) {
            // The program counter is noted at the moment of the hit, because the watchpoint itself
            // is taken later.
            EXPECT_EQ(aps_->GetWatchpointPc(), 0x4444u);
            EXPECT_EQ(aps_->match_value(0), r.address);
        }
    }
}

// Once a delayed watchpoint is pending, the core's own accesses match nothing more.
TEST_F(ActionpointsTest, AccessesOfTheCoreStopMatchingOnceAWatchpointIsPending) {
    Begin(2);
    Set(0, kStoreAddr, 0x8000);
    Set(1, kStoreAddr, 0x9000);
    aps_->BeginInstruction(0);
    bool no_caching = false;
    EXPECT_TRUE(aps_->MatchStore(kInstOperation, 0x8000, &no_caching, 1, 4));
    ASSERT_TRUE(Pending(kPendingDelayedWatchpoint));
    // Reset so that a true afterwards must come from the second call: the page is still kept out
    // of the cache even though the match is suppressed.
    no_caching = false;
    EXPECT_FALSE(aps_->MatchStore(kInternalOperation, 0x9000, &no_caching, 1, 4));
    EXPECT_TRUE(no_caching);
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x1u);
    EXPECT_TRUE(aps_->MatchStore(kInstOperation, 0x9000, &no_caching, 1, 4)) << "the program's own goes on";
    // Hits of one instruction add up: AP 1 joins AP 0 instead of replacing it.
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x3u);
    EXPECT_EQ(aps_->GetWatchpointPc(), S().pc);
}

// Store data APs match the stored words whatever AE says; a double word high word first.
TEST_F(ActionpointsTest, StoreAndLoadDataMatchTheValueAsTheCoreSeesIt) {
    Begin(2);
    struct Row {
        const char* name;
        bool store;
        uint64_t value;
        uint32_t size;
        uint32_t amv0;
        uint32_t amv1;
        bool pair;
        // Primary hits as a bit mask; a pair that triggers shows only its first AP, so 0x1.
        uint32_t hits;
    };
    const Row rows[] = {
        {"signed byte 0x80", false, 0xFFFFFFFFFFFFFF80ull, 1, 0xFFFFFF80, 0x80, false, 0x1},
        {"unsigned byte 0x80", false, 0x80, 1, 0xFFFFFF80, 0x80, false, 0x2},
        {"double word pair", false, 0x1111111122222222ull, 8, 0x11111111, 0x22222222, true, 0x1},
        {"double word, high word only", false, 0x1111111133333333ull, 8, 0x11111111, 0x22222222, true, 0x0},
        {"store word", true, 0x80, 4, 0x80, 0x7F, false, 0x1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // 0x23 is the load counterpart of kStoreData: same target, read mode.
        const uint32_t data = r.store ? kStoreData : 0x23;
        Set(0, data | (r.pair ? kPair : 0) | (r.store ? kRaise : 0), r.amv0);
        // AP 1 acts as the control: it holds the value that a wrong extension would produce, such
        // as 0x80 for a signed byte that should be seen as 0xFFFFFF80. In the pair rows it waits
        // for the low word.
        Set(1, data, r.amv1);
        S().AE = r.store ? 1 : 0; // a raise-action store-data AP still triggers in a handler
        // The rows share one core, so earlier hits must be gone by now: the row with only the high
        // word expects 0 right after a row that hit.
        aps_->BeginInstruction(0);
        bool no_caching = true;
        if (r.store) {
            aps_->MatchStore(kInstOperation, 0x100, &no_caching, r.value, r.size);
        } else {
            aps_->ClearAccessTriggered();
            aps_->MatchLoadData(kInstOperation, r.value, r.size);
        }
        EXPECT_EQ(aps_->GetPrimaryHits(), r.hits);
    }
}

// A PC AP paired with an instruction-word AP breaks only when both match the same fetch.
TEST_F(ActionpointsTest, APcAndInstructionWordPairTriggersOnlyOnBoth) {
    Begin(2);
    constexpr uint32_t kPc = 0x4010;
    constexpr uint32_t kIr = 0x12345678;
    Set(0, kPcRead | kPair, kPc);
    Set(1, kIrRead, kIr);
    struct Row {
        const char* name;
        uint32_t pc;
        uint32_t ir;
        bool triggered;
        // The set differs by outcome: a triggered pair is reported by its primary alone, 0x1,
        // while an incomplete pair reports the single member that matched, 0x2 for the word.
        uint32_t match_set;
    };
    const Row rows[] = {
        {"both", kPc, kIr, true, 0x1},
        {"pc only", kPc, 0, false, 0x1},
        {"word only", 0x4000, kIr, false, 0x2},
        {"neither", 0x4000, 0, false, 0x0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A value that no row expects, so a call that left the set unwritten would be noticed.
        uint32_t match_set = 0xBAD;
        uint32_t action = 0xBAD;
        EXPECT_EQ(aps_->MatchInstruction(r.pc, r.ir, &match_set, &action), r.triggered);
        EXPECT_EQ(match_set, r.match_set);
        if (r.triggered) {
            EXPECT_EQ(action, exc::kActionpointHalt);
        }
    }
    EXPECT_EQ(LoadPendingActions(&S()) & kPendingDelayedWatchpoint, 0u) << "a breakpoint posts nothing";

    // Taking it writes the PC and the word back as match values.
    aps_->TakeBreakpoint(0x3, kPc + 4, kIr + 1);
    EXPECT_EQ(Amv(0), kPc + 4);
    EXPECT_EQ(Amv(1), kIr + 1);
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x1u);
    EXPECT_EQ(aps_->aps_matches(), 0x3u);
    // Only AP 1 is in this set, and AP 0 leads the pair, so no primary is hit.
    aps_->TakeBreakpoint(0x2, kPc, kIr);
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x0u) << "a set without a primary takes nothing";
}

// The PC at the minimum level matches; the instruction word does not exist there.
TEST_F(ActionpointsTest, InstructionMatchesFollowTheModeAndFeatureLevel) {
    struct Row {
        const char* name;
        bool full;
        uint32_t ctrl;
        // Bits set in the mask are ignored in the comparison: with 0x3, the address 0x4002 matches
        // 0x4000.
        uint32_t amm;
        uint32_t pc;
        bool triggered;
    };
    const Row rows[] = {
        {"write mode never matches", true, 0x10, 0, 0x4000, false},
        {"masked block", true, kPcRead, 0x3, 0x4002, true},
        {"inverted, another PC", true, kPcRead | kInvert, 0, 0x4004, true},
        {"inverted, the PC", true, kPcRead | kInvert, 0, 0x4000, false},
        {"word at the minimum level", false, kIrRead, 0, 0x4000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Begin(2, r.full);
        // The word AP is armed with exactly the word that is fetched, so the row at the minimum
        // level can fail to trigger only because of the feature level.
        Set(0, r.ctrl, r.ctrl == kIrRead ? 0x1234 : 0x4000, r.amm);
        uint32_t match_set = 0;
        uint32_t action = 0;
        EXPECT_EQ(aps_->MatchInstruction(r.pc, 0x1234, &match_set, &action), r.triggered);
    }
}

// A group of a fetch-time and an access-time AP never triggers.
TEST_F(ActionpointsTest, APairOfAPcAndALoadAddressNeverTriggers) {
    Begin(2);
    Set(0, kPcRead | kPair, 0x4000);
    // AP 0 can match while the instruction is fetched and AP 1 only when it accesses memory, so no
    // single check sees both matches.
    Set(1, kLoadAddr, 0x8000);
    test::LogCapture log(log::kLevelDebug4, CoreLogger());
    uint32_t match_set = 0;
    uint32_t action = 0;
    EXPECT_FALSE(aps_->MatchInstruction(0x4000, 0, &match_set, &action));
    // Hands the fetch-time match over to the access checks. The load then completes the set 0x3,
    // yet the unit overrides the trigger, which is visible only in the debug log.
    aps_->BeginInstruction(match_set);
    bool no_caching = false;
    EXPECT_FALSE(aps_->MatchLoadAddr(kInstOperation, 0x8000, &no_caching));
    EXPECT_EQ(aps_->GetPrimaryHits(), 0u);
    EXPECT_NE(log.Text().find("APS trigger override for aps_matches: '0x00000003'"), std::string::npos);
}

// The ECR parameter and the DEBUG field of a hit.
TEST_F(ActionpointsTest, ExceptionParameterIsAnIndexOnTheSecondGenerationCoresWithAddresses) {
    struct Row {
        const char* family;
        // 0x28 is APs 3 and 5. Cores that report an index give the lowest, 3; the others give the
        // set unchanged. 0x100 is bit 8, outside the eight APs configured, and gives 0 on either
        // kind.
        uint32_t set;
        uint32_t expected;
    };
    const Row rows[] = {
        {"Heron10", 0x28, 3},  {"Wren11", 0x28, 3},   {"Wren10", 0x28, 0x28}, {"Plover", 0x28, 0x28},
        {"Finch", 0x28, 0x28}, {"Heron10", 0x100, 0}, {"Plover", 0x100, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family);
        Begin(8, true, r.family);
        EXPECT_EQ(aps_->GetExceptionParameterValueForHit(r.set), r.expected);
    }
}

TEST_F(ActionpointsTest, TheStatusFieldKeepsOnlyHaltPrimariesWhenAsked) {
    Begin(2);
    // Both APs watch the same address with different actions, so a single store hits one that
    // raises and one that halts.
    Set(0, kStoreAddr | kRaise, 0x100);
    Set(1, kStoreAddr, 0x100);
    aps_->BeginInstruction(0);
    bool no_caching = false;
    aps_->MatchStore(kInstOperation, 0x100, &no_caching, 0, 4);
    EXPECT_EQ(aps_->GetPrimaryHits(), 0x3u);
    EXPECT_EQ(aps_->exception_hits(), 0x1u);
    // With true, AP 0 is left out because its action is an exception, and only the halting AP 1
    // remains.
    EXPECT_EQ(aps_->GetActionPointStatusRegisterField(true), 0x2u);
    EXPECT_EQ(aps_->GetActionPointStatusRegisterField(false), 0x3u);
    EXPECT_TRUE(aps_->AnyTriggeredPrimaryHasHaltAction());
    // A halting AP is among the hits, but the action still follows AP 0, the lowest primary.
    EXPECT_EQ(aps_->GetPendingWatchpointAction(), exc::kActionpointException) << "the first primary's action";
}

// The snapshot of a deferred watchpoint, and a buffer smaller than the actionpoints.
TEST_F(ActionpointsTest, SnapshotsHoldTheMatchValuesAndNeverOverrunTheBuffer) {
    Begin(2);
    Set(0, kStoreAddr, 0xA0);
    Set(1, kStoreAddr, 0xB0);
    aps_->BeginInstruction(0);
    bool no_caching = false;
    aps_->MatchStore(kInstOperation, 0xB0, &no_caching, 0, 4);
    ASSERT_EQ(aps_->aps_matches(), 0x2u);
    // The buffer is declared as 8 bytes, two words; the third word is a guard that shows any write
    // past the end.
    uint32_t words[3] = {0, 0, 0xC0FFEE};
    cosim::delta::RawMemoryBuffer buffer{reinterpret_cast<unsigned char*>(words), 8};
    // The result is the set of matching APs, while the buffer receives the match values of both,
    // whether they matched or not.
    EXPECT_EQ(aps_->GetCurrentMatchValuesSnapshot(&buffer), 0x2u);
    EXPECT_EQ(words[0], 0xA0u);
    EXPECT_EQ(words[1], 0xB0u);

    // The saved values are changed, so that a restored register can be told from one that simply
    // kept its value.
    words[0] = 0x1A;
    words[1] = 0x1B;
    aps_->SetMatchValuesFromSnapshot(0x2, &buffer);
    EXPECT_EQ(Amv(0), 0xA0u) << "only the set's APs are restored";
    EXPECT_EQ(Amv(1), 0x1Bu);
    EXPECT_EQ(aps_->aps_matches(), 0x2u);

    // Eight APs would need 32 bytes, but the same two words are offered again.
    Begin(8);
    test::LogCapture log(log::kLevelError, CoreLogger());
    cosim::delta::RawMemoryBuffer small{reinterpret_cast<unsigned char*>(words), 8};
    aps_->GetCurrentMatchValuesSnapshot(&small);
    EXPECT_EQ(words[2], 0xC0FFEEu) << "nothing written past the buffer";
    // The set asks for eight values, of which the buffer holds two; the shortfall is logged as an
    // error.
    aps_->SetMatchValuesFromSnapshot(0xFF, &small);
    EXPECT_NE(log.Text().find("[APS] The match-value snapshot holds 2 of 8 actionpoints"), std::string::npos);
}

// Target programs that arm actionpoints through their own SR instructions.
class ActionpointProgramTest : public ::testing::Test, public TestCore {
protected:
    void TearDown() override { Destroy(); }
    // Operand 62 takes the next word of the program as a long immediate, so a Mov, Sr or Lr takes
    // 8 bytes with its number. Inc, Brk and the stores used below fill one word each.
    static uint32_t Mov(uint32_t reg) { return enc::Rrr(enc::op::kMov, 0, reg, 62); }
    static uint32_t Sr(uint32_t reg) { return enc::Rrr(enc::op::kSr, 0, reg, 62); }
    static uint32_t Lr(uint32_t reg) { return enc::Rrr(enc::op::kLr, 0, reg, 62); }
    static uint32_t Inc(uint32_t reg) { return enc::Rru6(enc::op::kAdd, reg, reg, 1); }
    static uint32_t Brk() { return enc::Zop(enc::zop::kBrk, 1, 0); }
};

// A PC actionpoint with the raise action: the program's own handler receives ActionPointHit
// before the watched instruction runs, and reads the cause.
TEST_F(ActionpointProgramTest, ARaisingPcActionpointEntersTheProgramsHandler) {
    Start(FamilyNamed("Heron10"),
          [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.num_actionpoints = 2; });
    constexpr uint32_t kHandler = 0x6000;
    constexpr uint32_t kResult = 0x7000;
    // Four instructions with immediates take 32 bytes and Inc(7) another 4, so Inc(8) lies at
    // offset 36. Changing the program below means recalculating this.
    constexpr uint32_t kWatched = kCode + 36;
    const uint32_t vector = core_->exception().GetVectorNumber(ExceptionVectorEnum::PrivilegeViolation);
    // Writes the handler's address into its slot of the vector table, four bytes per vector and
    // lowest byte first: 0x6000 becomes 00 60 00 00.
    Fill(0x1000 + 4 * vector, {kHandler & 0xFF, kHandler >> 8 & 0xFF, 0, 0});
    Program({Mov(0), kWatched, Sr(0), kAmv,          // AP_AMV0 := the watched PC
             Mov(0), kPcRead | kRaise, Sr(0), kCtrl, // AP_CTRL0: PC, read, raise
             Inc(7),                                 // runs
             Inc(8),                                 // kWatched: never runs
             Brk()});
    // The handler copies the cause register to memory and stops. Brk keeps it from returning to
    // the watched instruction.
    Program({Lr(1), aux::ECR, Mov(2), kResult, enc::St({}, 1, 2, 0), Brk()}, kHandler);

    core_->RunInInterpreter(100);
    EXPECT_EQ(S().R[7], 1u);
    EXPECT_EQ(S().R[8], 0u) << "the watched instruction did not run";
    EXPECT_EQ(Word(kResult), Ecr(ExceptionVectorEnum::PrivilegeViolation, ExceptionCauseEnum::ActionPointHit))
        << "parameter 0: AP 0 on a Heron core";
    // The return address is the watched instruction itself, because the hit comes before it runs.
    EXPECT_EQ(S().auxs[aux::ERET], kWatched);
    EXPECT_EQ(S().auxs[aux::EFA], kWatched);
    // The eight status bits start at bit 3, so after the shift AP 0 is bit 0.
    EXPECT_EQ((S().auxs[aux::DEBUG] >> 3) & 0xFF, 0x1u);
}

// A store watchpoint armed by the program halts right after the store, and a later store to the
// same page is matched again: the watched page never entered the page translation cache.
TEST_F(ActionpointProgramTest, AStoreWatchpointHaltsAfterTheStoreEveryTime) {
    Start(FamilyNamed("Heron10"),
          [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.num_actionpoints = 2; });
    // The first store goes to kData and the second to kData + 4. If the first one put the page
    // into the translation cache, the second would pass unnoticed.
    constexpr uint32_t kData = 0x8000;
    Program({Mov(0), kData + 4, Sr(0), kAmv,   // AP_AMV0
             Mov(0), kStoreAddr, Sr(0), kCtrl, // AP_CTRL0: store address, halt
             Mov(2), kData,                    //
             enc::St({}, 7, 2, 0),             // the page, not the address
             enc::St({}, 7, 2, 4),             // kCode + 44: the watched store
             Inc(8), Brk()});
    S().R[7] = 0x77;
    core_->RunInInterpreter(100);
    EXPECT_EQ(S().H, 1);
    // The core stops with the PC after the watched store, before Inc(8), while AP_WP_PC keeps the
    // address of the store itself, 4 lower.
    EXPECT_EQ(S().pc, kCode + 48);
    EXPECT_EQ(S().R[8], 0u);
    EXPECT_EQ(Word(kData + 4), 0x77u) << "the store completed";
    EXPECT_EQ(S().auxs[aux::AP_WP_PC], kCode + 44);
    uint32_t amv = 0;
    EXPECT_TRUE(core_->AuxRegRead(kAmv, &amv, 0));
    EXPECT_EQ(amv, kData + 4) << "the match value is the store's address";
    // Bit 2 is the halt caused by an actionpoint, bit 3 the status of AP 0.
    EXPECT_EQ(S().auxs[aux::DEBUG] & 0xC, 0xCu) << "the actionpoint halt and AP 0's status";
}

} // namespace
} // namespace kestro::sys::cpu

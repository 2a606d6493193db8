// The fetch-block predictor of the Tarpon front end. A branch-cache slot describes one 16-byte
// fetch block and can hold two of its branches: the primary one in full, and a secondary one by
// its position alone, whose target comes from decoding the instruction there. A gshare table of
// counters gives directions. The fetch side advances a speculative copy of the history and the
// return stack, which the commit side repairs after a misprediction.
#include <algorithm>
#include <memory>

#include "../BuiltinUnits.h"
#include "BranchTables.h"
#include "arch/Components.h"
#include "isa/zorn/Dcode.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "util/Allocation.h"
#include "util/Number.h"

namespace kestro::sys::cpu::uarch {

namespace {

// Guesses where fetch goes next from branches recorded per 16-byte block, and learns from branches
// as they resolve. Configure has to succeed first, since it creates the tables and both
// SpeculativeState copies. PredictNextSpeculative and PredictNextAddr run the same walk over up to
// two blocks: the first advances the live speculative state, the second works on a scratch copy of
// the committed state. CommitBranch judges the branch against its slot, trains the counter,
// records taken branches that were missed, moves the committed history and stack, and after a miss
// can rewrite the speculative state.
constexpr uint32_t kBlockShift = 4;
constexpr uint32_t kBlockMask = 0xFFFFFFF0;

// In these tables 1 is the strong not-taken state and 0 the weak one.
constexpr uint8_t kStrengthen[4] = {1, 1, 3, 3};
// A strong counter falls to the weak state of its own side, and a weak one crosses to the weak
// state of the other. A counter at 3 that sees two not-taken outcomes goes 3, 2, 0, which flips
// the prediction, as values above 1 mean taken.
constexpr uint8_t kWeaken[4] = {2, 0, 0, 2};

// The halfword of an address inside its fetch block.
constexpr uint32_t OffsetOf(uint32_t address) {
    return (address & 15) >> 1;
}

// The history and return stack the fetch side runs ahead with.
class SpeculativeState {
public:
    explicit SpeculativeState(uint32_t size) : size_(size), stack_(util::NewArray<uint32_t>(size)) {
        Clear();
    }
    SpeculativeState(const SpeculativeState& other) : SpeculativeState(other.size_) { *this = other; }
    SpeculativeState(uint32_t history, uint32_t size, uint32_t index, const uint32_t* stack)
        : SpeculativeState(size) {
        Set(history, index, stack);
    }
    SpeculativeState& operator=(const SpeculativeState& other) {
        if (this != &other) {
            Set(other.history, other.index, other.stack_.get());
        }
        return *this;
    }

    void Set(uint32_t h, uint32_t i) {
        history = h;
        index = i;
    }
    // Replaces the top word alone; deeper entries keep what the fetch side last wrote there.
    void Set(uint32_t h, uint32_t i, uint32_t value) {
        Set(h, i);
        stack_[i] = value;
    }
    void Set(uint32_t h, uint32_t i, const uint32_t* stack) {
        Set(h, i);
        std::copy(stack, stack + size_, stack_.get());
    }
    // The stack only.
    void Clear() { std::fill(stack_.get(), stack_.get() + size_, 0u); }

    uint32_t* stack() { return stack_.get(); }

    uint32_t history = 0;
    uint32_t index = 0;

private:
    uint32_t size_;
    std::unique_ptr<uint32_t[]> stack_;
};

class BranchPredictorTarpon final : public BranchPredictorInterface {
public:
    bool Configure(const Processor& core) override {
        const arch::BpuArch& bpu = *core.core_arch()->bpu;
        if (!BranchTables::CheckGeometry(bpu, bpu.pt_entries)) {
            return false;
        }
        core_ = &core;
        tables_.Allocate(bpu.bc_ways, bpu.bc_entries, bpu.pt_entries, bpu.rs_entries);
        // The tag starts above the block offset and the set number: with 512 entries that is bit 4
        // + 9 = 13. SetOf masks with entries - 1, so the entry count has to be a power of two.
        tag_shift_ = kBlockShift + util::IndexOfHighestSetBit(tables_.entries());
        tag_mask_ = bpu.bc_tag_bits >= 32 ? 0xFFFFFFFFu : (1u << bpu.bc_tag_bits) - 1;
        if (speculative_ == nullptr) {
            speculative_ = std::make_unique<SpeculativeState>(tables_.stack_size());
            scratch_ = std::make_unique<SpeculativeState>(tables_.stack_size());
        }
        Clear();
        return true;
    }

    // The committed history and the speculative history and index survive.
    void Clear() override {
        tables_.Clear(kInitialCounter);
        speculative_->Clear();
        hits_ = misses_ = 0;
    }

    PredictionOutcome CommitBranch(const CommitBranchEntry& c) override;

    // Const, yet it overwrites scratch_, so two calls on one predictor must not overlap. It starts
    // from the committed history and the whole committed stack and leaves the speculative state as
    // it was.
    int PredictNextAddr(PredictAddressEntry& pe) const override {
        scratch_->Set(history_, tables_.stack_index, tables_.stack());
        return PredictTwoBlocks(pe, *scratch_);
    }

    int PredictNextSpeculative(PredictAddressEntry& pe) override {
        return PredictTwoBlocks(pe, *speculative_);
    }

    bool LookupBranchCacheEntry(uint32_t index, uint32_t way, const BTACentry** out) const override {
        if (index >= tables_.entries() || way >= tables_.ways()) {
            return false;
        }
        *out = &tables_.slot(way, index);
        return true;
    }

    bool DoAction(const BranchPredictorAction& action) override {
        SpeculativeState& s = *speculative_;
        switch (action.kind) {
        case BranchPredictorAction::kCheckpoint:
            // Despite the name this saves nothing: it drops the fetch side back to the committed
            // history and stack index, and copies the top stack word only.
            s.Set(history_, tables_.stack_index, tables_.stack()[tables_.stack_index]);
            return true;
        case BranchPredictorAction::kSetHistory:
            s.history = action.value;
            return true;
        case BranchPredictorAction::kSetStackIndex:
            s.index = tables_.Wrapped(action.value);
            return true;
        case BranchPredictorAction::kSetStackTop:
            s.stack()[s.index] = action.value;
            return true;
        default:
            return false;
        }
    }

    void PrintStatistics(FILE* out) const override {
        PrintBranchPredictorStatistics(out, "FB-GShare", hits_, misses_);
    }

private:
    uint32_t SetOf(uint32_t address) const { return (address >> kBlockShift) & (tables_.entries() - 1); }
    uint32_t TagOf(uint32_t address) const { return (address >> tag_shift_) & tag_mask_; }
    uint32_t PatternIndex(uint32_t address, uint32_t history) const {
        return FetchBlockIndex(address, history, tables_.pattern_mask());
    }

    // The static target of the instruction at `address` as the core would fetch it now; false
    // when it cannot be translated or decoded or has none.
    bool DecodeTarget(uint32_t address, uint32_t* target) const;

    int PredictBlock(PredictAddressEntry& pe, SpeculativeState& s) const;
    int PredictTwoBlocks(PredictAddressEntry& pe, SpeculativeState& s) const;

    const Processor* core_ = nullptr;
    BranchTables tables_;
    uint32_t tag_shift_ = kBlockShift;
    uint32_t tag_mask_ = 0xFFFFFFFF;
    // Newest outcome in bit 0; not reset by Clear.
    uint32_t history_ = 0;
    std::unique_ptr<SpeculativeState> speculative_;
    // The committed state's copy that PredictNextAddr works on, made once so that predicting
    // allocates nothing.
    std::unique_ptr<SpeculativeState> scratch_;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

// Translates with the privilege mode the core is in now, then fetches and decodes, so the answer
// belongs to the moment of the call and not to when the slot was filled. `*target` is written only
// on success.
bool BranchPredictorTarpon::DecodeTarget(uint32_t address, uint32_t* target) const {
    mmu::MemoryUnitInterface* memory_unit = core_->units().memory_unit;
    FetchUnit* fetch = core_->fetch_unit();
    if (memory_unit == nullptr || fetch == nullptr) {
        return false;
    }
    Translation t;
    t.virtual_address = address;
    t.kind = Translation::kFetch;
    t.mode = core_->state().U != 0 ? Translation::kModeUser : 0;
    if (memory_unit->Lookup(&t) != 0) {
        return false;
    }
    isa::zorn::Dcode dcode;
    if (fetch->FetchAndDecode(address, t.physical_address, &dcode) != 0 ||
        (dcode.imm_flags & isa::zorn::Dcode::kImmTarget) == 0) {
        return false;
    }
    *target = dcode.target;
    return true;
}

// Walks the recorded branches of a matching slot in address order, from the fetch address until
// one is predicted taken. Each not-taken branch moves `cur` past it and adds to
// pe.not_taken_count, which carries over from an earlier block; with none taken, fetch is sent on
// to a block boundary.
int BranchPredictorTarpon::PredictBlock(PredictAddressEntry& pe, SpeculativeState& s) const {
    const uint32_t set = SetOf(pe.fetch_address);
    const uint32_t o = OffsetOf(pe.fetch_address);
    uint32_t cur = pe.fetch_address;
    uint32_t count = pe.not_taken_count;
    for (uint32_t w = 0; w < tables_.ways(); ++w) {
        pe.set = set;
        pe.way = w;
        const BTACentry& slot = tables_.slot(w, set);
        if (slot.tag != TagOf(cur)) {
            continue;
        }
        const bool has_primary = slot.kind != kBranchNone;
        const bool has_secondary = (slot.flags & kSlotHasSecondary) != 0;
        // Branches before the entry point are not fetched and do not count: entering at halfword 3
        // with the primary at 5 and the secondary at 1 gives n = 1.
        const uint32_t n = (has_primary && o <= slot.primary_offset ? 1 : 0) +
                           (has_secondary && o <= slot.secondary_offset ? 1 : 0);
        for (uint32_t j = 0; j < n; ++j) {
            // The next recorded branch at or after `cur`.
            const uint32_t at = OffsetOf(cur);
            bool primary;
            if (has_primary && at <= slot.primary_offset) {
                // The secondary goes first only when it lies ahead of the primary and not behind
                // `cur`. With the primary at 6 and the secondary at 2, a walk from 0 tests 2,
                // moves to 3, then tests 6.
                primary = !(has_secondary && at <= slot.secondary_offset &&
                            slot.secondary_offset < slot.primary_offset);
            } else {
                primary = false;
            }
            const uint32_t offset = primary ? slot.primary_offset : slot.secondary_offset;
            const uint32_t b = (cur & kBlockMask) + 2 * offset;
            pe.branch_address = b;
            ReportSlot(slot, &pe);
            // Both branches of a block are looked up with the history from before the walk, as
            // s.history is shifted only on leaving. CommitBranch also indexes with the unshifted
            // history, so that training can reach the counter that made the prediction.
            const bool taken = tables_.counter(PatternIndex(b, s.history)) > 1 ||
                               (primary && !IsConditionalBranch(slot.kind));
            if (!taken) {
                pe.not_taken_count = ++count;
                cur = b + 2;
                continue;
            }
            // Pending not-taken branches enter as zeros before the taken bit: binary history 101
            // with count 2 becomes 10100, and a conditional taken branch then makes it 101001.
            s.history <<= count;
            if (primary) {
                if (IsReturnBranch(slot.kind)) {
                    pe.next_address = s.stack()[s.index];
                    s.index = tables_.Popped(s.index);
                } else {
                    pe.next_address = slot.target;
                    if (IsCallBranch(slot.kind)) {
                        // The index names the top entry, not a free one: a push moves it first and
                        // then writes, while a return reads first and then pops.
                        s.index = tables_.Pushed(s.index);
                        s.stack()[s.index] = b + slot.size;
                    }
                }
                if (IsConditionalBranch(slot.kind)) {
                    s.history = s.history * 2 + 1;
                }
                return kPredictedTaken;
            }
            uint32_t target = 0;
            if (!DecodeTarget(b, &target) || target == PredictAddressEntry::kUndeterminedTarget) {
                pe.next_address = PredictAddressEntry::kUndeterminedTarget;
                return kNoPrediction;
            }
            pe.next_address = target;
            s.history = s.history * 2 + 1;
            return kPredictedTaken;
        }
    }
    pe.next_address = ((cur >> kBlockShift) + 1) << kBlockShift;
    if (count == 0) {
        return kNoPrediction;
    }
    s.history <<= count;
    return kPredictedNotTaken;
}

// Notes the history, stack index and stack top from before the walk in `pe`; CommitBranch accepts
// the same three values and can repair the fetch side from them.
int BranchPredictorTarpon::PredictTwoBlocks(PredictAddressEntry& pe, SpeculativeState& s) const {
    pe.history = s.history;
    pe.stack_index = s.index;
    pe.stack_top = s.stack()[s.index];
    pe.not_taken_count = 0;
    int result = PredictBlock(pe, s);
    if (result != kPredictedTaken && pe.single_block == 0) {
        // Nothing taken here: the following block decides, with the history shifted by the
        // not-taken branches of both.
        const uint32_t fetch = pe.fetch_address;
        pe.fetch_address = pe.next_address;
        // The first pass may already have shifted the history, and pe.not_taken_count still
        // carries its branches, so without this rewind they would be shifted in twice. One
        // not-taken branch in each block must give a shift of 2, not 3.
        s.history = pe.history;
        s.index = pe.stack_index;
        result = PredictBlock(pe, s);
        pe.fetch_address = fetch;
    }
    return result;
}

PredictionOutcome BranchPredictorTarpon::CommitBranch(const CommitBranchEntry& c) {
    using F = CommitBranchEntry;
    const bool taken = (c.flags & F::kTaken) != 0;
    const uint32_t h = (c.flags & F::kHistoryGiven) != 0 ? c.history : history_;
    const uint32_t i = PatternIndex(c.branch_address, h);
    uint32_t shifted = h << c.not_taken_count;
    const uint8_t counter = (c.flags & F::kCounterGiven) != 0 ? (c.counter & 3) : tables_.counter(i);
    // Copied before the committed stack moves below: the repair at the end pops or pushes from
    // this value and would otherwise step twice.
    const uint32_t stack_index =
        (c.flags & F::kStackIndexGiven) != 0 ? tables_.Wrapped(c.stack_index) : tables_.stack_index;
    const uint32_t stack_top =
        (c.flags & F::kStackTopGiven) != 0 ? c.stack_top : tables_.stack()[tables_.stack_index];
    const uint32_t set = SetOf(c.branch_address);
    const uint32_t tag = TagOf(c.branch_address);
    const uint32_t o = OffsetOf(c.branch_address);

    // The tag stays, so a later missed taken branch in this block finds the slot again and fills
    // its primary part. Counters, statistics and the committed history and stack are untouched;
    // the speculative state is reset without regard to update_mask.
    if ((c.flags & F::kInvalidate) != 0) {
        for (uint32_t w = 0; w < tables_.ways(); ++w) {
            BTACentry& slot = tables_.slot(w, set);
            if (slot.tag == tag) {
                slot.kind = kBranchNone;
                slot.flags &= ~kSlotHasSecondary;
            }
        }
        speculative_->Set(shifted, stack_index, stack_top);
        return kPredictionIncorrectNone;
    }

    // How the branch's own slot predicts it.
    int b = kNoPrediction;
    uint32_t predicted = 0;
    for (uint32_t w = 0; w < tables_.ways(); ++w) {
        const BTACentry& slot = tables_.slot(w, set);
        if (slot.tag != tag) {
            continue;
        }
        if (slot.kind != kBranchNone && slot.primary_offset == o) {
            if (counter <= 1 && IsConditionalBranch(slot.kind)) {
                predicted = c.sequential_address;
                b = kPredictedNotTaken;
            } else {
                predicted = IsReturnBranch(slot.kind) ? stack_top : slot.target;
                b = kPredictedTaken;
            }
            break;
        }
        if ((slot.flags & kSlotHasSecondary) != 0 && slot.secondary_offset == o) {
            if (counter <= 1) {
                predicted = c.sequential_address;
                b = kPredictedNotTaken;
            } else if (DecodeTarget(c.branch_address, &predicted) &&
                       predicted != PredictAddressEntry::kUndeterminedTarget) {
                b = kPredictedTaken;
            } else {
                predicted = PredictAddressEntry::kUndeterminedTarget;
                b = kNoPrediction;
            }
            break;
        }
    }

    bool correct;
    uint8_t next_counter = counter;
    if (b == kNoPrediction) {
        correct = !taken;
        if (taken) {
            // Without a prediction there is no direction to strengthen, so a taken branch starts
            // from the initial value; a not-taken one leaves the counter alone.
            next_counter = kInitialCounter;
        }
    } else if (b == kPredictedTaken) {
        correct = taken && predicted == c.next_address;
        // Only the direction trains the counter: a branch taken to another target than predicted
        // counts as a miss, yet 2 still becomes 3.
        next_counter = taken ? kStrengthen[counter] : kWeaken[counter];
    } else {
        correct = !taken;
        next_counter = correct ? kStrengthen[counter] : kWeaken[counter];
    }
    if (IsConditionalBranch(c.kind) && (c.update_mask & F::kUpdatePatternTable) != 0) {
        tables_.counter(i) = next_counter;
    }
    ++(correct ? hits_ : misses_);

    if (!correct && taken && (c.update_mask & F::kUpdateBranchCache) != 0) {
        // 0x100E with sequential address 0x1012 differs by 0x1C, which masks to 0x10, so it
        // crosses; 0x1004 with 0x1008 differs by 0xC, which masks to 0.
        const bool crossing = ((c.branch_address ^ c.sequential_address) & kBlockMask) != 0;
        BTACentry* found = nullptr;
        for (uint32_t w = 0; w < tables_.ways() && found == nullptr; ++w) {
            if (tables_.slot(w, set).tag == tag) {
                found = &tables_.slot(w, set);
            }
        }
        if (found != nullptr) {
            // A secondary entry keeps neither kind nor target, so only a direct conditional
            // branch, whose target can be decoded again, qualifies. Other kinds replace the
            // primary even when it belongs to another branch, and the secondary stays recorded.
            const bool secondary_candidate = c.kind == kBranchConditional && (c.flags & F::kDirect) != 0 &&
                                             (c.flags & F::kNeverSecondary) == 0;
            if (found->kind != kBranchNone && secondary_candidate && found->primary_offset != o) {
                found->secondary_offset = static_cast<uint8_t>(o);
                found->flags = (found->flags & ~kSlotSecondaryCrossesBlock) | kSlotHasSecondary |
                               (crossing ? kSlotSecondaryCrossesBlock : 0);
            } else {
                found->target = c.next_address;
                found->kind = c.kind;
                found->primary_offset = static_cast<uint8_t>(o);
                found->flags =
                    (found->flags & ~kSlotPrimaryCrossesBlock) | (crossing ? kSlotPrimaryCrossesBlock : 0);
                found->size = c.size;
            }
        } else {
            BTACentry& slot = tables_.slot(tables_.ways() - 1, set);
            FillSlot(&slot, tag, c);
            slot.primary_offset = static_cast<uint8_t>(o);
            slot.flags = (slot.flags & ~kSlotPrimaryCrossesBlock) | (crossing ? kSlotPrimaryCrossesBlock : 0);
        }
    }

    // An unpredicted branch that falls through adds no bit, matching the fetch side, which does
    // not shift for a branch it has no slot for. Predicted ones add their outcome, 0 or 1.
    if (IsConditionalBranch(c.kind) || (c.flags & F::kDirect) != 0) {
        if (b == kNoPrediction) {
            if (taken) {
                history_ = history_ * 2 + 1;
                shifted = shifted * 2 + 1;
            }
        } else {
            history_ = history_ * 2 + (taken ? 1 : 0);
            shifted = shifted * 2 + (taken ? 1 : 0);
        }
    }

    if (taken) {
        if (IsReturnBranch(c.kind)) {
            tables_.stack_index = tables_.Popped(tables_.stack_index);
        } else if (IsCallBranch(c.kind)) {
            tables_.stack_index = tables_.Pushed(tables_.stack_index);
            tables_.stack()[tables_.stack_index] = c.return_address;
        }
    }

    if (correct) {
        return OutcomeOf(true, b);
    }
    // A correct prediction has returned above, because the fetch side already moved on with it.
    // After a miss the state is rebuilt from `shifted` and the stack values read at the top, so
    // that the history of wrong-path predictions is dropped.
    if ((c.update_mask & F::kUpdateSpeculative) != 0) {
        SpeculativeState& s = *speculative_;
        if (taken && IsReturnBranch(c.kind)) {
            s.Set(shifted, tables_.Popped(stack_index));
        } else if (taken && IsCallBranch(c.kind)) {
            s.Set(shifted, tables_.Pushed(stack_index), c.return_address);
        } else {
            s.Set(shifted, stack_index, stack_top);
        }
    }
    return OutcomeOf(false, b);
}

} // namespace

void RegisterBranchPredictorTarpon() {
    BranchPredictorInterface::GetFactory()->Register(
        arch::BpuArch::kTarpon,
        [](Processor*) -> BranchPredictorInterface* { return new BranchPredictorTarpon(); });
}

} // namespace kestro::sys::cpu::uarch

// The classic two-level predictors: a set-associative branch target cache says where a branch
// goes, 2-bit counters indexed from the branch address and a global history say whether it
// goes, and a circular stack predicts returns. gshare, gshare over fetch blocks and gselect
// differ in the counter index alone.
#include "../BuiltinUnits.h"
#include "BranchTables.h"
#include "arch/Components.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"

namespace kestro::sys::cpu::uarch {

namespace {

enum BranchPredictorTwoLevelKind : uint32_t {
    kTwoLevelGshare = 0,
    kTwoLevelGshareFetchBlock = 1,
    kTwoLevelGselect = 2,
};

// By the counter's current value: towards the saturated value of the side it predicts, and
// one step towards the other side, so that a weak counter flips.
constexpr uint8_t kStrengthen[4] = {0, 0, 3, 3};
constexpr uint8_t kWeaken[4] = {1, 2, 1, 2};

// gselect gives each branch-cache set this many counters, chosen by the newest history bits.
constexpr uint32_t kGselectCounters = 16;

class BranchPredictorTwoLevel final : public BranchPredictorInterface {
public:
    explicit BranchPredictorTwoLevel(BranchPredictorTwoLevelKind kind) : kind_(kind) {}

    bool Configure(const Processor& core) override {
        const arch::BpuArch& bpu = *core.core_arch()->bpu;
        // gselect sizes its table from the branch cache, whatever the component says.
        const bool gselect = kind_ == kTwoLevelGselect;
        if (gselect && bpu.bc_entries > UINT32_MAX / kGselectCounters) {
            KLOG_ERROR("Branch predictor '%s' refused: branch cache entries %u (too many for gselect).",
                       bpu.name, bpu.bc_entries);
            return false;
        }
        const uint32_t patterns = gselect ? bpu.bc_entries * kGselectCounters : bpu.pt_entries;
        if (!BranchTables::CheckGeometry(bpu, patterns)) {
            return false;
        }
        tables_.Allocate(bpu.bc_ways, bpu.bc_entries, patterns, bpu.rs_entries);
        Clear();
        return true;
    }

    // The histories and the statistics survive.
    void Clear() override { tables_.Clear(kInitialCounter); }

    PredictionOutcome CommitBranch(const CommitBranchEntry& c) override {
        const bool taken = (c.flags & CommitBranchEntry::kTaken) != 0;
        PredictAddressEntry probe;
        probe.fetch_address = c.branch_address;
        probe.sequential_address = c.sequential_address;
        const int b = LookUp(probe, history_);
        uint8_t& counter = tables_.counter(PatternIndex(c.branch_address, history_));
        bool correct;
        if (b == kNoPrediction) {
            correct = !taken;
        } else if (b == kPredictedTaken) {
            correct = taken && probe.next_address == c.next_address;
            if (correct) {
                counter = kStrengthen[counter & 3];
            } else if (!taken) {
                counter = kWeaken[counter & 3];
            }
        } else {
            correct = !taken;
            counter = correct ? kStrengthen[counter & 3] : kWeaken[counter & 3];
        }
        ++(correct ? hits_ : misses_);

        if (!correct && taken) {
            // The chosen way is overwritten even when the branch sits in another.
            const uint32_t way =
                tables_.ways() == 1
                    ? 0
                    : (static_cast<uint32_t>(misses_) ^ static_cast<uint32_t>(hits_)) & (tables_.ways() - 1);
            FillSlot(&tables_.slot(way, SetOf(c.branch_address)), c.branch_address, c);
        }

        history_ = (history_ << 1) | (taken ? 1u : 0u);
        if (!correct) {
            // A correct speculative look-up already advanced the speculative history.
            speculative_history_ = history_;
        }

        if (taken) {
            if (IsReturnBranch(c.kind)) {
                tables_.stack_index = tables_.Popped(tables_.stack_index);
            } else if (IsCallBranch(c.kind)) {
                tables_.stack_index = tables_.Pushed(tables_.stack_index);
                tables_.stack()[tables_.stack_index] = c.return_address;
            }
        }

        return OutcomeOf(correct, b);
    }

    int PredictNextAddr(PredictAddressEntry& entry) const override {
        return LookUp(entry, speculative_history_);
    }

    int PredictNextSpeculative(PredictAddressEntry& entry) override {
        const int result = LookUp(entry, speculative_history_);
        if (result != kNoPrediction) {
            speculative_history_ = (speculative_history_ << 1) | (result == kPredictedTaken ? 1u : 0u);
        }
        return result;
    }

    bool LookupBranchCacheEntry(uint32_t, uint32_t, const BTACentry**) const override { return false; }

    bool DoAction(const BranchPredictorAction&) override {
        speculative_history_ = history_;
        return true;
    }

    void PrintStatistics(FILE* out) const override {
        PrintBranchPredictorStatistics(out, "Two-Level", hits_, misses_);
    }

private:
    uint32_t SetOf(uint32_t address) const { return (address >> 1) & (tables_.entries() - 1); }

    uint32_t PatternIndex(uint32_t pc, uint32_t history) const {
        switch (kind_) {
        case kTwoLevelGshareFetchBlock:
            return GshareFetchBlockIndex(pc, history, tables_.pattern_mask());
        case kTwoLevelGselect:
            return GselectIndex(pc, history, tables_.entries());
        default:
            return GshareIndex(pc, history, tables_.pattern_mask());
        }
    }

    int LookUp(PredictAddressEntry& pe, uint32_t history) const {
        const uint32_t set = SetOf(pe.fetch_address);
        for (uint32_t w = 0; w < tables_.ways(); ++w) {
            const BTACentry& slot = tables_.slot(w, set);
            if (slot.tag != pe.fetch_address) {
                continue;
            }
            ReportSlot(slot, &pe);
            // Every kind consults its counter: an unconditional branch can be predicted not taken.
            if (tables_.counter(PatternIndex(pe.fetch_address, history)) <= 1) {
                pe.next_address = pe.sequential_address;
                return kPredictedNotTaken;
            }
            pe.next_address = IsReturnBranch(slot.kind) ? tables_.stack()[tables_.stack_index] : slot.target;
            return kPredictedTaken;
        }
        pe.next_address = pe.sequential_address;
        return kNoPrediction;
    }

    const BranchPredictorTwoLevelKind kind_;
    BranchTables tables_;
    // Newest outcome in bit 0 (1 taken); neither is reset by Clear.
    uint32_t history_ = 0;
    uint32_t speculative_history_ = 0;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

template <BranchPredictorTwoLevelKind kKind> BranchPredictorInterface* Create(Processor*) {
    return new BranchPredictorTwoLevel(kKind);
}

} // namespace

void RegisterBranchPredictorTwoLevel() {
    BranchPredictorInterface::Factory* factory = BranchPredictorInterface::GetFactory();
    factory->Register(arch::BpuArch::kGshare, Create<kTwoLevelGshare>);
    factory->Register(arch::BpuArch::kGshareFetchBlock, Create<kTwoLevelGshareFetchBlock>);
    factory->Register(arch::BpuArch::kGselect, Create<kTwoLevelGselect>);
}

} // namespace kestro::sys::cpu::uarch

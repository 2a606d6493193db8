// The predictor that knows every outcome: each resolved branch counts as a hit, and fetch is
// never steered.
#include "../BuiltinUnits.h"
#include "arch/Components.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::sys::cpu::uarch {

namespace {

// Scores resolved branches as correctly predicted without consulting any table. CommitBranch
// counts the hit and works out the direction from the addresses, while both look-ups leave the
// predictor unchanged and point the entry at its sequential address.
class BranchPredictorOracle final : public BranchPredictorInterface {
public:
    bool Configure(const Processor&) override { return true; }
    void Clear() override { hits_ = misses_ = 0; }
    PredictionOutcome CommitBranch(const CommitBranchEntry& entry) override {
        ++hits_;
        // The direction comes from the addresses alone: with sequential address 0x104, a next
        // address of 0x200 reports taken, and 0x104 reports not taken even for a branch that jumps
        // there.
        return entry.next_address != entry.sequential_address ? kPredictionCorrectTaken
                                                              : kPredictionCorrectNotTaken;
    }
    int PredictNextAddr(PredictAddressEntry& entry) const override {
        entry.next_address = entry.sequential_address;
        return kNoPrediction;
    }
    int PredictNextSpeculative(PredictAddressEntry& entry) override { return PredictNextAddr(entry); }
    bool LookupBranchCacheEntry(uint32_t, uint32_t, const BTACentry**) const override { return false; }
    bool DoAction(const BranchPredictorAction&) override { return false; }
    void PrintStatistics(FILE* out) const override {
        PrintBranchPredictorStatistics(out, "Oracle", hits_, misses_);
    }

private:
    uint64_t hits_ = 0;
    // Never grows: the oracle is never wrong.
    uint64_t misses_ = 0;
};

} // namespace

void RegisterBranchPredictorOracle() {
    BranchPredictorInterface::GetFactory()->Register(
        arch::BpuArch::kOracle,
        [](Processor*) -> BranchPredictorInterface* { return new BranchPredictorOracle(); });
}

} // namespace kestro::sys::cpu::uarch

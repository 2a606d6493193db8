#ifndef KESTRO_SRC_SYS_CPU_UARCH_BRANCHTABLES_H
#define KESTRO_SRC_SYS_CPU_UARCH_BRANCHTABLES_H

// The tables the two-level and fetch-block predictors share: a set-associative branch cache,
// a table of 2-bit counters and a circular return stack, with their index arithmetic.
#include <cstdint>
#include <memory>

#include "arch/Components.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::sys::cpu::uarch {

// The counter every pattern-table entry starts from: weakly taken.
constexpr uint8_t kInitialCounter = 2;

// The pattern-table index of the branch at `pc` under global history `h`, per predictor.
constexpr uint32_t GshareIndex(uint32_t pc, uint32_t h, uint32_t pattern_mask) {
    return ((pc >> 1) ^ h) & pattern_mask;
}
constexpr uint32_t GshareFetchBlockIndex(uint32_t pc, uint32_t h, uint32_t pattern_mask) {
    return ((pc >> 1) ^ (h << 2)) & pattern_mask;
}
// The branch-cache set of `pc` picks a group of 16 counters, the four newest outcomes one of them.
constexpr uint32_t GselectIndex(uint32_t pc, uint32_t h, uint32_t entries) {
    return (((pc >> 1) & (entries - 1)) << 4) | (h & 0xF);
}
constexpr uint32_t FetchBlockIndex(uint32_t pc, uint32_t h, uint32_t pattern_mask) {
    return ((pc >> 1) ^ (h << 4)) & pattern_mask;
}

// The hit slot's description in a prediction.
void ReportSlot(const BTACentry& slot, PredictAddressEntry* pe);
// A slot rewritten for the resolved branch `c` under `tag`, its bytes and words as the record
// carries them.
void FillSlot(BTACentry* slot, uint32_t tag, const CommitBranchEntry& c);
// The outcome of a verdict on a prediction of `result` (a PredictionResult).
PredictionOutcome OutcomeOf(bool correct, int result);

class BranchTables {
public:
    // False, with an error line naming the component, when the branch cache or the pattern
    // table (of `pattern_entries`, which may differ from the component's) cannot be indexed by
    // mask, or the return stack is empty.
    static bool CheckGeometry(const arch::BpuArch& bpu, uint32_t pattern_entries);

    // Allocates the tables at the first call; later calls keep the sizes of the first.
    void Allocate(uint32_t ways, uint32_t entries, uint32_t pattern_entries, uint32_t stack_entries);
    // Every slot empty, every counter `counter`, the return stack zeroed at index 0.
    void Clear(uint8_t counter);

    uint32_t ways() const { return ways_; }
    uint32_t entries() const { return entries_; }
    uint32_t pattern_mask() const { return pattern_entries_ - 1; }
    uint32_t stack_size() const { return stack_entries_; }

    BTACentry& slot(uint32_t way, uint32_t set) { return cache_[way][set]; }
    const BTACentry& slot(uint32_t way, uint32_t set) const { return cache_[way][set]; }
    uint8_t& counter(uint32_t index) { return pattern_[index & pattern_mask()]; }
    uint8_t counter(uint32_t index) const { return pattern_[index & pattern_mask()]; }

    // The circular stack's index after a pop and after a push.
    uint32_t Popped(uint32_t index) const { return index == 0 ? stack_entries_ - 1 : index - 1; }
    uint32_t Pushed(uint32_t index) const { return index >= stack_entries_ - 1 ? 0 : index + 1; }
    // A stack index from outside (a co-simulator's override), kept inside the stack.
    uint32_t Wrapped(uint32_t index) const { return index % stack_entries_; }

    uint32_t* stack() { return stack_.get(); }
    const uint32_t* stack() const { return stack_.get(); }
    uint32_t stack_index = 0;

private:
    uint32_t ways_ = 0;
    uint32_t entries_ = 0;
    uint32_t pattern_entries_ = 0;
    uint32_t stack_entries_ = 0;
    std::unique_ptr<std::unique_ptr<BTACentry[]>[]> cache_;
    std::unique_ptr<uint8_t[]> pattern_;
    std::unique_ptr<uint32_t[]> stack_;
};

} // namespace kestro::sys::cpu::uarch

#endif

#ifndef KESTRO_SYS_CPU_UARCH_BRANCHPREDICTORINTERFACE_H
#define KESTRO_SYS_CPU_UARCH_BRANCHPREDICTORINTERFACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::uarch {

// The outcome of a resolved branch against its prediction, one bit per kind: the key of the
// branch-prediction distribution. Outcomes below 16 are correct predictions.
enum PredictionOutcome : uint32_t {
    kPredictionUndetermined = 0,
    kPredictionCorrectTaken = 1,
    kPredictionCorrectNotTaken = 2,
    kPredictionCorrectNone = 4,
    kPredictionIncorrectTaken = 16,
    kPredictionIncorrectNotTaken = 32,
    kPredictionIncorrectNone = 64,
};
// A correct prediction has one of these bits.
constexpr uint32_t kPredictionCorrectMask = 0xF;

// The short name of an outcome; "XX" for a value that is not one.
constexpr const char* PredictionOutcomeToString(uint32_t outcome) {
    switch (outcome) {
    case kPredictionUndetermined:
        return "U";
    case kPredictionCorrectTaken:
        return "CT";
    case kPredictionCorrectNotTaken:
        return "CNT";
    case kPredictionCorrectNone:
        return "CN";
    case kPredictionIncorrectTaken:
        return "IT";
    case kPredictionIncorrectNotTaken:
        return "INT";
    case kPredictionIncorrectNone:
        return "IN";
    default:
        return "XX";
    }
}

// The kind of a control transfer. The even kinds are conditional; calls push a return address,
// returns pop one. An empty branch-cache slot has kind 0.
enum BranchKind : uint32_t {
    kBranchNone = 0,
    kBranchConditional = 2,
    kBranchUnconditional = 3,
    kBranchConditionalCall = 4,
    kBranchCall = 5,
    kBranchConditionalReturn = 6,
    kBranchReturn = 7,
};
constexpr bool IsConditionalBranch(uint32_t kind) {
    return kind == kBranchConditional || kind == kBranchConditionalCall || kind == kBranchConditionalReturn;
}
constexpr bool IsCallBranch(uint32_t kind) {
    return kind == kBranchConditionalCall || kind == kBranchCall;
}
constexpr bool IsReturnBranch(uint32_t kind) {
    return kind == kBranchConditionalReturn || kind == kBranchReturn;
}

// Prediction results of PredictNextAddr and PredictNextSpeculative.
enum PredictionResult : int {
    kPredictedTaken = 0,
    // Nothing taken: the next address is sequential.
    kPredictedNotTaken = 1,
    kNoPrediction = 2,
};

// Flag bits of a branch-cache slot.
enum BranchCacheFlag : uint8_t {
    // Copied from the commit record's entry flag byte (a branch with a delay slot).
    kSlotEntryFlag = 0x1,
    kSlotPrimaryCrossesBlock = 0x2,
    kSlotHasSecondary = 0x4,
    kSlotSecondaryCrossesBlock = 0x8,
};

// One branch-cache slot; the co-simulator reads it through LookupBranchCacheEntry, so its
// layout is fixed.
struct BTACentry {
    // The two-level predictors keep the branch address, the fetch-block predictor the bits
    // above the set index; an empty slot has kEmptyTag, which no instruction address matches.
    static constexpr uint32_t kEmptyTag = 1;
    uint32_t tag = kEmptyTag;
    uint32_t target = 0;
    uint32_t carried = 0;
    uint32_t kind = kBranchNone;
    uint8_t size = 0;
    // Halfword offsets of the recorded branches inside their 16-byte fetch block.
    uint8_t primary_offset = 0;
    uint8_t secondary_offset = 0;
    uint8_t spare = 0;
    uint32_t carried_words[2] = {0, 0};
    uint8_t flags = 0;
};
static_assert(offsetof(BTACentry, kind) == 12 && offsetof(BTACentry, size) == 16 &&
              offsetof(BTACentry, carried_words) == 20 && offsetof(BTACentry, flags) == 28);

// A prediction request, completed by the predictor. Fields from `branch_address` on serve the
// fetch-block predictor only.
struct PredictAddressEntry {
    uint32_t fetch_address = 0;
    uint32_t sequential_address = 0;
    // kUndeterminedTarget when the fetch-block predictor could not work the target out.
    uint32_t next_address = 0;
    uint32_t tag = 0;
    uint32_t kind = kBranchNone;
    // The hit slot's size byte, then its primary, secondary and spare bytes.
    uint32_t size_offsets = 0;
    uint32_t carried_words[2] = {0, 0};
    uint8_t flags = 0;
    // The branch that decided the prediction; callers set 1.
    uint32_t branch_address = 1;
    // Conditional branches passed as not taken on the way; callers set 0.
    uint32_t not_taken_count = 0;
    uint32_t history = 0;
    uint32_t stack_top = 0;
    uint32_t stack_index = 0;
    uint32_t set = 0;
    uint32_t way = 0;
    // Look at the fetch address's own block only.
    uint8_t single_block = 0;

    static constexpr uint32_t kUndeterminedTarget = 1;
};
static_assert(offsetof(PredictAddressEntry, flags) == 32 &&
              offsetof(PredictAddressEntry, branch_address) == 36 &&
              offsetof(PredictAddressEntry, way) == 60 && offsetof(PredictAddressEntry, single_block) == 64);

// A resolved branch.
struct CommitBranchEntry {
    // Bits of `flags`.
    enum Flag : uint8_t {
        kNeverSecondary = 0x1,
        kTaken = 0x2,
        kDirect = 0x4,
        kHistoryGiven = 0x8,
        kCounterGiven = 0x10,
        kStackIndexGiven = 0x20,
        kStackTopGiven = 0x40,
        kInvalidate = 0x80,
    };
    // Bits of `update_mask`.
    enum Update : uint8_t {
        kUpdatePatternTable = 0x1,
        kUpdateBranchCache = 0x2,
        kUpdateSpeculative = 0x4,
    };

    uint32_t branch_address = 0;
    uint32_t sequential_address = 0;
    // The target when taken, else the sequential address.
    uint32_t next_address = 0;
    uint32_t return_address = 0;
    // Carried into a newly allocated slot, as are the bytes after `size` and the two words.
    uint32_t carried = 0;
    uint32_t kind = kBranchNone;
    uint8_t size = 0;
    uint8_t size_bytes[3] = {0, 0, 0};
    uint32_t carried_words[2] = {0, 0};
    uint8_t entry_flags = 0;
    uint8_t flags = 0;
    uint8_t update_mask = 0;
    uint32_t history = 0;
    uint8_t counter = 0;
    uint8_t stack_index = 0;
    uint32_t stack_top = 0;
    // Conditional branches of the same fetch block passed before this one.
    uint32_t not_taken_count = 0;
};
static_assert(offsetof(CommitBranchEntry, size) == 24 && offsetof(CommitBranchEntry, carried_words) == 28 &&
              offsetof(CommitBranchEntry, entry_flags) == 36 && offsetof(CommitBranchEntry, history) == 40 &&
              offsetof(CommitBranchEntry, stack_top) == 48 &&
              offsetof(CommitBranchEntry, not_taken_count) == 52);

// A change of the speculative state.
struct BranchPredictorAction {
    enum Kind : uint32_t {
        // The speculative history and return stack become the committed ones.
        kCheckpoint = 1,
        kSetHistory = 2,
        kSetStackIndex = 3,
        kSetStackTop = 4,
    };
    uint32_t kind = kCheckpoint;
    uint32_t value = 0;
};

// The core's branch predictor; its factory is keyed by the kind word of the core's branch
// predictor component (arch::BpuArch::Kind). The pipeline models and the co-simulator call it.
class BranchPredictorInterface {
public:
    using Factory = util::ParametricFactory<BranchPredictorInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~BranchPredictorInterface() = default;
    // Reads the core's branch predictor component and sizes the tables. False, with an error
    // line, when the component's geometry cannot be used; the predictor must then be dropped.
    virtual bool Configure(const Processor& core) = 0;
    // Forgets every prediction.
    virtual void Clear() = 0;
    // Trains the predictor with a resolved branch and tells how it was predicted.
    virtual PredictionOutcome CommitBranch(const CommitBranchEntry& entry) = 0;
    // A PredictionResult from the committed state; changes nothing.
    virtual int PredictNextAddr(PredictAddressEntry& entry) const = 0;
    // A PredictionResult from the speculative state, which it advances.
    virtual int PredictNextSpeculative(PredictAddressEntry& entry) = 0;
    virtual bool LookupBranchCacheEntry(uint32_t index, uint32_t way, const BTACentry** out) const = 0;
    virtual bool DoAction(const BranchPredictorAction& action) = 0;
    // The end-of-run block: title, hits, misses and hit ratio.
    virtual void PrintStatistics(FILE* out) const = 0;
};

// The statistics block every predictor prints, under "Branch Predictor Statistics (`title`)".
void PrintBranchPredictorStatistics(FILE* out, const char* title, uint64_t hits, uint64_t misses);

} // namespace kestro::sys::cpu::uarch

#endif

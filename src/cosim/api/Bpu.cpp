// The co-simulator's own branch predictor: one of the kind the core's architecture names, driven
// through the co-simulator's records.
#include "arch/Components.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

using sys::cpu::uarch::BranchPredictorAction;
using sys::cpu::uarch::BranchPredictorInterface;
using sys::cpu::uarch::BTACentry;
using sys::cpu::uarch::CommitBranchEntry;
using sys::cpu::uarch::PredictAddressEntry;

// A mask for the low three bits of a prediction's kind: 0x0A & 7 gives 2.
constexpr uint32_t kKindBits = 7;
// The commit record's update bits beyond the three the co-simulator chooses are always set.
constexpr uint8_t kAlwaysUpdated = 0xF8;

// What a prediction and a branch-cache entry say of the slot.
BpuSlot SlotOf(uint8_t flags, uint32_t size_offsets, const uint32_t (&carried)[2]) {
    // Zeroed first, so a field not assigned below reads as 0 and not as leftover stack contents.
    BpuSlot slot{};
    slot.has_secondary = (flags & sys::cpu::uarch::kSlotHasSecondary) != 0 ? 1 : 0;
    // The offsets are packed in one word, the primary in bits 8 to 15 and the secondary in bits 16
    // to 23. For 0x00060204 the primary is 2 and the secondary 6; the low byte, 4, is dropped by
    // the shift.
    slot.primary_offset = static_cast<uint8_t>(size_offsets >> 8);
    slot.secondary_offset = static_cast<uint8_t>(size_offsets >> 16);
    slot.delay_slot = (flags & sys::cpu::uarch::kSlotEntryFlag) != 0 ? 1 : 0;
    slot.primary_other_block = (flags & sys::cpu::uarch::kSlotPrimaryCrossesBlock) != 0 ? 1 : 0;
    slot.secondary_other_block = (flags & sys::cpu::uarch::kSlotSecondaryCrossesBlock) != 0 ? 1 : 0;
    // Only the low byte of each carried word is kept: 0x1FF becomes 0xFF.
    slot.carried[0] = static_cast<uint8_t>(carried[0]);
    slot.carried[1] = static_cast<uint8_t>(carried[1]);
    return slot;
}

} // namespace

// Returns null for a dead core handle, for an architecture without a configured predictor, and
// when the new predictor cannot be configured from the core. A non-null result stays registered
// until it is passed to cpuDestroyBpuContext.
BpuContext__* Bpu::cpuCreateBpuContext(cpuContext__* cpu) {
    sys::cpu::Processor* core = Handles::Core(cpu, "cpuCreateBpuContext");
    if (core == nullptr) {
        return nullptr;
    }
    const arch::BpuArch* component = core->core_arch() != nullptr ? core->core_arch()->bpu : nullptr;
    if (component == nullptr || !component->IsConfigured()) {
        KLOG_ERROR("[COSIM] 'cpuCreateBpuContext': core %u has no branch predictor configured.",
                   core->core_number());
        return nullptr;
    }
    BranchPredictorInterface* predictor =
        BranchPredictorInterface::GetFactory()->CreateObject(component->kind, core);
    // Configured before it is registered, so a predictor that fails here is deleted without ever
    // having had a handle.
    if (!predictor->Configure(*core)) {
        delete predictor;
        return nullptr;
    }
    return Handles::AddPredictor(predictor);
}

// Null is ignored without a message, so a caller may pass on the result of a failed creation.
void Bpu::cpuDestroyBpuContext(BpuContext__* bpu) {
    if (bpu == nullptr) {
        return;
    }
    // The handle leaves the registry before the object is deleted. A second call with the same
    // handle therefore finds nothing and is logged instead of deleting twice.
    BranchPredictorInterface* predictor = Handles::RemovePredictor(bpu);
    if (predictor == nullptr) {
        KLOG_ERROR("[COSIM] 'cpuDestroyBpuContext': passed BpuContext %p is not a live predictor.",
                   static_cast<void*>(bpu));
    }
    // An unknown handle arrives here as null, and deleting null does nothing.
    delete predictor;
}

// The prediction buffer is input as well as output: single_block is read from it, so the caller
// must set that field before the call.
void Bpu::bpuPredictAddress(BpuContext__* bpu, uint32_t address, BpuPrediction* prediction) {
    BranchPredictorInterface* predictor = Handles::Predictor(bpu, "bpuPredictAddress");
    if (predictor == nullptr || !Handles::Buffer(prediction, "bpuPredictAddress")) {
        return;
    }
    PredictAddressEntry entry;
    entry.fetch_address = address;
    entry.single_block = prediction->single_block != 0 ? 1 : 0;
    const int result = predictor->PredictNextSpeculative(entry);
    const uint32_t kind = entry.kind & kKindBits;
    prediction->kind = kind;
    // Whether the branch is taken comes from the predictor's return value, while the kind comes
    // from the entry it filled in. The two are reported separately.
    prediction->taken = result == sys::cpu::uarch::kPredictedTaken ? 1 : 0;
    prediction->next_address = entry.next_address;
    prediction->history = entry.history;
    prediction->stack_index = entry.stack_index;
    prediction->stack_top = entry.stack_top;
    prediction->not_taken_count = entry.not_taken_count;
    prediction->branch_address = entry.branch_address;
    prediction->set = entry.set;
    prediction->way = entry.way;
    // Without a branch, the tag, target, branch_kind and slot keep what the caller had in them, so
    // kind has to be checked before those are read.
    if (kind == sys::cpu::uarch::kBranchNone) {
        return;
    }
    prediction->tag = entry.tag;
    prediction->target = entry.next_address;
    prediction->branch_kind = kind;
    prediction->slot = SlotOf(entry.flags, entry.size_offsets, entry.carried_words);
}

// Restores the parts of the state whose has_ fields are set, each by its own action, in the order
// history, stack index, stack top. A dead handle gives 0.
int Bpu::bpuRollbackSpeculativeState(BpuContext__* bpu, const BpuState* state) {
    BranchPredictorInterface* predictor = Handles::Predictor(bpu, "bpuRollbackSpeculativeState");
    if (predictor == nullptr) {
        return 0;
    }
    if (state == nullptr ||
        (state->has_history == 0 && state->has_stack_index == 0 && state->has_stack_top == 0)) {
        // A null state and a state with nothing marked as given mean the same: one checkpoint
        // action with value 0.
        return predictor->DoAction({BranchPredictorAction::kCheckpoint, 0}) ? 1 : 0;
    }
    bool result = false;
    if (state->has_history != 0) {
        result = predictor->DoAction({BranchPredictorAction::kSetHistory, state->history});
    }
    if (state->has_stack_index != 0) {
        result = predictor->DoAction({BranchPredictorAction::kSetStackIndex, state->stack_index});
    }
    if (state->has_stack_top != 0) {
        result = predictor->DoAction({BranchPredictorAction::kSetStackTop, state->stack_top});
    }
    return result ? 1 : 0;
}

// Returns 1 when the entry was filled in. On 0 the caller's buffer is left as it was.
int Bpu::bpuLookupBranchCacheEntry(BpuContext__* bpu, uint32_t index, uint32_t way, BpuCacheEntry* entry) {
    BranchPredictorInterface* predictor = Handles::Predictor(bpu, "bpuLookupBranchCacheEntry");
    if (predictor == nullptr || !Handles::Buffer(entry, "bpuLookupBranchCacheEntry")) {
        return 0;
    }
    const BTACentry* slot = nullptr;
    if (!predictor->LookupBranchCacheEntry(index, way, &slot) || slot == nullptr) {
        return 0;
    }
    entry->tag = slot->tag;
    entry->target = slot->target;
    entry->kind = slot->kind;
    // Packs the two offsets the way SlotOf unpacks them, so predictions and cache entries share
    // one conversion. Offsets 2 and 6 give 0x00060200.
    const uint32_t offsets = uint32_t{slot->primary_offset} << 8 | uint32_t{slot->secondary_offset} << 16;
    entry->slot = SlotOf(slot->flags, offsets, slot->carried_words);
    return 1;
}

// Translates the caller's record into a commit entry and returns the predictor's verdict. A dead
// handle or a null record yields kPredictionUndetermined, and nothing is committed.
uint32_t Bpu::bpuCommitBranch(BpuContext__* bpu, BpuCommit* commit) {
    BranchPredictorInterface* predictor = Handles::Predictor(bpu, "bpuCommitBranch");
    if (predictor == nullptr || !Handles::Buffer(commit, "bpuCommitBranch")) {
        return sys::cpu::uarch::kPredictionUndetermined;
    }
    using Flag = CommitBranchEntry::Flag;
    CommitBranchEntry entry;
    entry.kind = commit->kind;
    entry.branch_address = commit->address;
    entry.size = static_cast<uint8_t>(commit->size);
    // The address of the instruction that follows: a branch at 0x1000 of size 4 gives 0x1004.
    entry.sequential_address = commit->address + commit->size;
    entry.next_address = commit->next_address;
    entry.return_address = commit->return_address;
    // Starts from the bits that are always set. With all three choices 0 the mask is 0xF8, and
    // each nonzero choice adds its own bit.
    entry.update_mask = static_cast<uint8_t>(
        kAlwaysUpdated | (commit->update_pattern_table != 0 ? CommitBranchEntry::kUpdatePatternTable : 0) |
        (commit->update_branch_cache != 0 ? CommitBranchEntry::kUpdateBranchCache : 0) |
        (commit->update_speculative != 0 ? CommitBranchEntry::kUpdateSpeculative : 0));
    uint8_t flags = 0;
    // Any nonzero field counts as set, not just 1.
    auto given = [&](uint8_t on, Flag flag) { flags |= on != 0 ? flag : 0; };
    given(commit->has_counter, Flag::kCounterGiven);
    given(commit->has_history, Flag::kHistoryGiven);
    given(commit->has_stack_index, Flag::kStackIndexGiven);
    given(commit->has_stack_top, Flag::kStackTopGiven);
    given(commit->invalidate, Flag::kInvalidate);
    given(commit->taken, Flag::kTaken);
    given(commit->direct, Flag::kDirect);
    entry.flags = flags;
    // These values are copied whether or not they were given; the flags above tell the predictor
    // which of them count.
    entry.counter = commit->counter;
    entry.history = commit->history;
    entry.stack_index = commit->stack_index;
    entry.stack_top = commit->stack_top;
    entry.not_taken_count = commit->not_taken_count;
    entry.entry_flags = commit->delay_slot != 0 ? 1 : 0;
    return predictor->CommitBranch(entry);
}

} // namespace kestro::cosim::CosimRuntimeApi

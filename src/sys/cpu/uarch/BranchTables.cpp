// The branch cache, pattern table and return stack of the table-driven predictors, and the
// statistics block of every predictor.
#include "BranchTables.h"

#include <algorithm>

#include "log/Logger.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu::uarch {

namespace {

// Validates, allocates and resets the branch cache, the counter table and the return stack, and
// converts between slots, prediction records and outcomes. CheckGeometry is static, so a
// configuration can be tested before any table exists; Allocate then fixes the sizes and Clear
// gives each entry its starting value. Powers of two are demanded because the tables are indexed
// by masking with size - 1: with 12 entries the mask would be binary 1011 and entries 4 to 7 could
// not be reached.
bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

bool BranchTables::CheckGeometry(const arch::BpuArch& bpu, uint32_t pattern_entries) {
    const struct {
        const char* what;
        uint32_t value;
        bool usable;
    } tables[] = {
        {"branch cache ways", bpu.bc_ways, IsPowerOfTwo(bpu.bc_ways)},
        {"branch cache entries", bpu.bc_entries, IsPowerOfTwo(bpu.bc_entries)},
        {"pattern table entries", pattern_entries, IsPowerOfTwo(pattern_entries)},
        {"return stack entries", bpu.rs_entries, bpu.rs_entries != 0},
    };
    // The checks run in table order and stop at the first unusable size, so one refusal logs one
    // line even when several sizes are bad.
    for (const auto& t : tables) {
        if (!t.usable) {
            KLOG_ERROR(
                "Branch predictor '%s' refused: %s %u (a power of 2 is needed, the return stack needs one "
                "entry or more).",
                bpu.name, t.what, t.value);
            return false;
        }
    }
    return true;
}

void BranchTables::Allocate(uint32_t ways, uint32_t entries, uint32_t pattern_entries,
                            uint32_t stack_entries) {
    // Each table is guarded by its own pointer and stores its size in the same step, so the sizes
    // used for masks and loops match what was allocated.
    if (cache_ == nullptr) {
        ways_ = ways;
        entries_ = entries;
        cache_.reset(util::NewArray<std::unique_ptr<BTACentry[]>>(ways));
        for (uint32_t w = 0; w < ways; ++w) {
            cache_[w].reset(util::NewArray<BTACentry>(entries));
        }
    }
    if (pattern_ == nullptr) {
        pattern_entries_ = pattern_entries;
        pattern_.reset(util::NewArray<uint8_t>(pattern_entries));
    }
    if (stack_ == nullptr) {
        stack_entries_ = stack_entries;
        stack_.reset(util::NewArray<uint32_t>(stack_entries));
    }
}

// Before Allocate the sizes are 0 and the fills touch nothing. Afterwards this is the step that
// gives the counters and the stack their defined starting contents.
void BranchTables::Clear(uint8_t counter) {
    for (uint32_t w = 0; w < ways_; ++w) {
        std::fill(cache_[w].get(), cache_[w].get() + entries_, BTACentry{});
    }
    std::fill(pattern_.get(), pattern_.get() + pattern_entries_, counter);
    std::fill(stack_.get(), stack_.get() + stack_entries_, 0u);
    stack_index = 0;
}

void ReportSlot(const BTACentry& slot, PredictAddressEntry* pe) {
    pe->tag = slot.tag;
    pe->kind = slot.kind;
    // Four bytes in one word, size lowest: size 4, offsets 2 and 6 and spare 1 give 0x01060204.
    // The cast keeps a spare of 0x80 or more from being shifted into the sign bit of an int.
    pe->size_offsets = slot.size | (slot.primary_offset << 8) | (slot.secondary_offset << 16) |
                       (static_cast<uint32_t>(slot.spare) << 24);
    pe->carried_words[0] = slot.carried_words[0];
    pe->carried_words[1] = slot.carried_words[1];
    pe->flags = slot.flags;
}

void FillSlot(BTACentry* slot, uint32_t tag, const CommitBranchEntry& c) {
    slot->tag = tag;
    slot->target = c.next_address;
    slot->carried = c.carried;
    slot->kind = c.kind;
    slot->size = c.size;
    // The order of size_bytes is the one ReportSlot packs into bits 8, 16 and 24; the two
    // functions have to change together.
    slot->primary_offset = c.size_bytes[0];
    slot->secondary_offset = c.size_bytes[1];
    slot->spare = c.size_bytes[2];
    slot->carried_words[0] = c.carried_words[0];
    slot->carried_words[1] = c.carried_words[1];
    slot->flags = c.entry_flags;
}

PredictionOutcome OutcomeOf(bool correct, int result) {
    // `result` indexes these arrays unchecked, so it must be 0, 1 or 2 for taken, not taken and
    // none.
    static constexpr PredictionOutcome kCorrect[3] = {kPredictionCorrectTaken, kPredictionCorrectNotTaken,
                                                      kPredictionCorrectNone};
    static constexpr PredictionOutcome kIncorrect[3] = {
        kPredictionIncorrectTaken, kPredictionIncorrectNotTaken, kPredictionIncorrectNone};
    return correct ? kCorrect[result] : kIncorrect[result];
}

void PrintBranchPredictorStatistics(FILE* out, const char* title, uint64_t hits, uint64_t misses) {
    // Testing hits for 0 also covers the case without any branches, where the division would be 0
    // / 0. 3 hits and 1 miss print 75.00%.
    const long double ratio =
        hits == 0 ? 0.0L : 100.0L * static_cast<long double>(hits) / static_cast<long double>(hits + misses);
    fprintf(out, "Branch Predictor Statistics (%s)\n", title);
    fprintf(out, "---------------------------------------\n");
    fprintf(out, " hits       %llu\n", static_cast<unsigned long long>(hits));
    fprintf(out, " misses     %llu\n", static_cast<unsigned long long>(misses));
    fprintf(out, " hit ratio  %5.2Lf%%\n\n", ratio);
}

} // namespace kestro::sys::cpu::uarch

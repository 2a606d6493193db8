/*
 * Weighs how much of a unit's work its direct description would run natively and judges whether
 * that share is high enough. The measuring pass looks up each block's description by address and
 * adds the block's weighted instructions to the total, whether described or not. Only instructions
 * ahead of a cut count as direct. The resulting pair of sums is what the threshold test takes.
 */
#include "DirectCoverage.h"

#include <algorithm>
#include <unordered_map>

#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::translate {

namespace {

// The share, in per mille, that a direct module must run natively.
constexpr uint64_t kLeastDirectPerMille = 950;

} // namespace

DirectCoverage MeasureDirectCoverage(const TranslationWorkUnit& unit, const DirectUnit& direct,
                                     const std::vector<const BasicBlock*>& left_out) {
    std::unordered_map<uint32_t, const DirectBlock*> described;
    for (const DirectBlock& block : direct.blocks) {
        // emplace keeps the first description if two share an address.
        described.emplace(block.address, &block);
    }
    // A single nonzero count switches the whole unit to profile weights, so blocks with a zero
    // count then add nothing to either sum.
    const bool counted = std::any_of(unit.blocks().begin(), unit.blocks().end(),
                                     [](const BasicBlock* block) { return block->count() != 0; });
    const uint32_t pc_mask = unit.core() != nullptr ? unit.core()->GetPcMask() : ~0u;
    DirectCoverage coverage;
    for (const BasicBlock* block : unit.blocks()) {
        const uint64_t weight = counted ? block->count() : 1;
        const std::vector<Instruction*>& instructions = block->instructions();
        coverage.total += weight * instructions.size();
        const auto found = described.find(block->virtual_address());
        if (found == described.end() ||
            std::find(left_out.begin(), left_out.end(), block) != left_out.end()) {
            continue;
        }
        const DirectBlock& shape = *found->second;
        uint64_t native = instructions.size();
        if (shape.cut) {
            // The instructions before the one at the cut.
            native = 0;
            uint32_t pc = block->virtual_address();
            // With 4-byte instructions, a block at 0x100 cut at 0x108 gives native = 2.
            while (native < instructions.size() && pc != shape.cut_pc) {
                pc = (pc + instructions[native]->dcode()->size) & pc_mask;
                ++native;
            }
            // A cut that is no instruction's address of the block runs none of it natively.
            if (pc != shape.cut_pc) {
                native = 0;
            }
        }
        coverage.direct += weight * native;
    }
    return coverage;
}

bool CoversEnough(const DirectCoverage& coverage) {
    // Cross-multiplying avoids a truncating division: 190 of 200 passes (190000 >= 190000), 189
    // does not. An empty total never passes.
    return coverage.total != 0 && coverage.direct * 1000 >= coverage.total * kLeastDirectPerMille;
}

} // namespace kestro::translate

#ifndef KESTRO_SRC_TRANSLATE_DIRECTCOVERAGE_H
#define KESTRO_SRC_TRANSLATE_DIRECTCOVERAGE_H

#include <cstdint>
#include <vector>

#include "translate/InProcessJit.h"

namespace kestro::translate {

class BasicBlock;
class TranslationWorkUnit;

// How much of a unit's work its direct description runs natively: each instruction weighs its
// block's profile count (or one each when no block of the unit carries a count). An instruction
// at or after a block's cut, and every instruction of a block left out, runs in the
// interpreter until the full code comes.
struct DirectCoverage {
    uint64_t direct = 0;
    uint64_t total = 0;
};

DirectCoverage MeasureDirectCoverage(const TranslationWorkUnit& unit, const DirectUnit& direct,
                                     const std::vector<const BasicBlock*>& left_out);

// Whether the direct module is worth taking over the C text's quick compile: what it leaves to
// the interpreter is run there, profiled and dispatched again, which costs far more than the C
// front end saves, so it must cover nearly all of the unit.
bool CoversEnough(const DirectCoverage& coverage);

} // namespace kestro::translate

#endif

#ifndef KESTRO_SRC_TRANSLATE_DIRECTUNITDESCRIPTION_H
#define KESTRO_SRC_TRANSLATE_DIRECTUNITDESCRIPTION_H

#include <vector>

#include "translate/InProcessJit.h"

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::translate {

class BasicBlock;
class TranslationWorkUnit;

// Describes `unit` for the quick tier without the C front end; false when the unit must take
// the C path: something is switched on whose code has no direct form (traces, timing models,
// profiling, instrumentation points, instruction-count timers, watched instructions, XY
// memory), or no block is left. Within a block, native code leaves before the first instruction
// without a direct form (or at the host link's address), and the interpreter goes on from
// there. A block that would leave at its start, or that ends a zero-overhead loop, goes into
// `left_out`: it is no entry of the quick code, whose blocks leave native code where they go
// to it.
bool DescribeDirectUnit(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        DirectUnit* out, std::vector<const BasicBlock*>* left_out);

// Describes where the full code of `unit` finds the next PC's code at its return; false where
// the code must return to the run loop at every exit (as for DescribeDirectUnit, something is
// switched on that records between units or has no direct form).
bool DescribeTextOnward(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        TextOnward* out);

} // namespace kestro::translate

#endif

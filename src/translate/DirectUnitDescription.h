#ifndef KESTRO_SRC_TRANSLATE_DIRECTUNITDESCRIPTION_H
#define KESTRO_SRC_TRANSLATE_DIRECTUNITDESCRIPTION_H

#include "translate/InProcessJit.h"

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::translate {

class TranslationWorkUnit;

// Describes `unit` for the quick tier without the C front end; false when the unit must take
// the C path: something is switched on whose code has no direct form (traces, timing models,
// profiling, instrumentation points, host links, instruction-count timers, watched
// instructions, XY memory), a block ends a zero-overhead loop, or a block's first instruction
// has no direct form. Within a block, native code leaves before the first instruction without
// one, and the interpreter goes on from there.
bool DescribeDirectUnit(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                        DirectUnit* out);

} // namespace kestro::translate

#endif

#ifndef KESTRO_SRC_ISA_ZORN_VECTORDECODETASKS_H
#define KESTRO_SRC_ISA_ZORN_VECTORDECODETASKS_H

#include "isa/zorn/Dcode.h"

namespace kestro::isa::zorn {

// The decode tasks of the vector instructions, majors 18 and 19 on a core with the vector
// option. Each produces a `vec_inst` record with its `OpCode::VectorOp` in `sub_op`, or the
// instruction-error record; the final decode step runs afterwards as for every instruction.
class VectorDecodeTasks {
public:
    // The 32-bit format of major 18.
    static void vec1_task(Dcode::Context& context);
    // The long format of major 19: register forms with a predicate, or forms followed by a
    // 16-bit or 32-bit immediate that the fetch unit reads like a long immediate.
    static void vec1X_task(Dcode::Context& context);
};

} // namespace kestro::isa::zorn

#endif

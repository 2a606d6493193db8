#ifndef KESTRO_SRC_SYS_CPU_UARCH_BRANCHRESOLUTION_H
#define KESTRO_SRC_SYS_CPU_UARCH_BRANCHRESOLUTION_H

// The branches of the committed instruction stream as a pipeline model reports them to the
// core's predictor: a branch without a delay slot when it commits, a branch with one when its
// slot instruction commits, and the jump back of a zero-overhead loop at the loop's last
// instruction.
#include <cstdint>

#include "sys/cpu/uarch/BranchPredictorInterface.h"

namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::sys::cpu {
struct State;
namespace exu {
struct InstructionContext;
}
namespace pct {
class PerformanceCounters;
}
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::uarch {

// The predictor's kind of the control transfer `d`; kBranchNone for any other instruction.
uint32_t BranchKindOf(const isa::zorn::Dcode& d);

class BranchResolution {
public:
    // Reports the branch that the instruction of `context`, committing in `s` (its pc and next
    // pc), resolves; a misprediction resynchronises the speculative state. With `counters`
    // enabling it, the outcome is counted under the branch address in the branch-prediction
    // distribution. kPredictionUndetermined when no branch is resolved.
    PredictionOutcome Resolve(BranchPredictorInterface& predictor, const exu::InstructionContext& context,
                              const State& s, pct::PerformanceCounters* counters);
    // Forgets a branch waiting for its delay slot.
    void Clear() { delayed_ = Delayed{}; }
    // A branch waits for its delay slot, which the next committed instruction is.
    bool HasPendingBranch() const { return delayed_.pending; }

private:
    struct Delayed {
        bool pending = false;
        uint32_t kind = kBranchNone;
        uint8_t size = 0;
        bool taken = false;
    };
    Delayed delayed_;
};

} // namespace kestro::sys::cpu::uarch

#endif

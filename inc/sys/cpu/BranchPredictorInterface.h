#ifndef KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H
#define KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {

class Processor;

// The core's branch predictor; its factory is keyed by the kind word of the core's branch
// predictor component (arch::BpuArch::Kind).
class BranchPredictorInterface {
public:
    using Factory = util::ParametricFactory<BranchPredictorInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~BranchPredictorInterface() = default;
    virtual void Configure(Processor* core) { (void)core; }
    // Forgets every prediction.
    virtual void Clear() = 0;
};

} // namespace kestro::sys::cpu

#endif

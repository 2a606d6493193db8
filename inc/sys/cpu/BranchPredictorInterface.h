#ifndef KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H
#define KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H

namespace kestro::sys::cpu {

// What the auxiliary-register paths need of the core's branch predictor.
class BranchPredictorInterface {
public:
    virtual ~BranchPredictorInterface() = default;
    // Forgets every prediction.
    virtual void Clear() = 0;
};

} // namespace kestro::sys::cpu

#endif

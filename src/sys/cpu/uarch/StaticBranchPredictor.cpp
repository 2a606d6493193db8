// A branch predictor that keeps no history.
#include "../BuiltinUnits.h"
#include "arch/Components.h"
#include "sys/cpu/BranchPredictorInterface.h"

namespace kestro::sys::cpu::uarch {

namespace {

class StaticBranchPredictor final : public BranchPredictorInterface {
public:
    void Configure(Processor*) override {}
    void Clear() override {}
};

BranchPredictorInterface* Create(Processor*) {
    return new StaticBranchPredictor();
}

} // namespace

void RegisterStaticBranchPredictor() {
    // Both bounds are included, so an enumerator added between them is covered without a change
    // here, while one placed after kTarpon needs the upper bound moved. The same Create serves
    // each kind in the range.
    for (uint32_t kind = arch::BpuArch::kOracle; kind <= arch::BpuArch::kTarpon; ++kind) {
        BranchPredictorInterface::GetFactory()->Register(kind, Create);
    }
}

} // namespace kestro::sys::cpu::uarch

// A pipeline model that counts no cycles: decoded instructions keep the timing fields the
// decoder gave them. It still resolves the committed branches against the core's branch
// predictor, so that the predictor trains and keeps its statistics.
#include "../BuiltinUnits.h"
#include "BranchResolution.h"
#include "arch/Components.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"

namespace kestro::sys::cpu::uarch {

namespace {

class UncountedPipeline final : public ProcessorPipelineInterface {
public:
    void Configure(Processor* core) override { core_ = core; }
    void Clear() override { branches_.Clear(); }
    void PrecomputeModel(isa::zorn::Dcode*, uint32_t) override {}
    void UpdateModel(const exu::InstructionContext& context) override {
        if (BranchPredictorInterface* predictor = core_->units().branch_predictor) {
            branches_.Resolve(*predictor, context, core_->state(), core_->performance_counters());
        }
    }

private:
    Processor* core_ = nullptr;
    BranchResolution branches_;
};

ProcessorPipelineInterface* Create(Processor*) {
    return new UncountedPipeline();
}

} // namespace

void RegisterUncountedPipeline() {
    for (uint32_t model :
         {arch::CoreArch::kPipelineWahoo, arch::CoreArch::kPipelineTarpon, arch::CoreArch::kPipelineEgret}) {
        ProcessorPipelineInterface::GetFactory()->Register(model, Create);
    }
}

} // namespace kestro::sys::cpu::uarch

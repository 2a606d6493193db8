// A pipeline model that counts nothing: decoded instructions keep the timing fields the decoder
// gave them.
#include "../BuiltinUnits.h"
#include "arch/Components.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"

namespace kestro::sys::cpu::uarch {

namespace {

class UncountedPipeline final : public ProcessorPipelineInterface {
public:
    void Configure(Processor*) override {}
    void Clear() override {}
    void PrecomputeModel(isa::zorn::Dcode*, uint32_t) override {}
    void UpdateModel(const exu::InstructionContext&) override {}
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

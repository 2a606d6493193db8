#ifndef KESTRO_SYS_CPU_UARCH_PROCESSORPIPELINEINTERFACE_H
#define KESTRO_SYS_CPU_UARCH_PROCESSORPIPELINEINTERFACE_H

#include <cstdint>

#include "sys/cpu/exu/InstructionContext.h"
#include "util/Factory.h"

namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::uarch {

// The core's pipeline timing model; its factory is keyed by the core component's
// pipeline-model word (arch::CoreArch::PipelineModel).
class ProcessorPipelineInterface {
public:
    using Factory = util::ParametricFactory<ProcessorPipelineInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~ProcessorPipelineInterface() = default;
    virtual void Configure(Processor* core) = 0;
    virtual void Clear() = 0;
    // Fills the timing fields of a freshly decoded instruction at `pc` (low two bits clear).
    virtual void PrecomputeModel(isa::zorn::Dcode* dcode, uint32_t pc) = 0;
    // Advances the model by one finished instruction; the core's State holds its fetch and
    // data-access cycles (cyc_fet, cyc_mem).
    virtual void UpdateModel(const exu::InstructionContext& context) = 0;
};

} // namespace kestro::sys::cpu::uarch

#endif

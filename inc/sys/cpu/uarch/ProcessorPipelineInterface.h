#ifndef KESTRO_SYS_CPU_UARCH_PROCESSORPIPELINEINTERFACE_H
#define KESTRO_SYS_CPU_UARCH_PROCESSORPIPELINEINTERFACE_H

#include <cstdint>

#include "sys/cpu/exu/InstructionContext.h"
#include "util/Factory.h"

namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::util {
class CodeBuffer;
}

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::uarch {

// The core's pipeline timing model. The interpreter times each committed instruction through
// UpdateModel; the code generator has the model write the same timing step as C text into a
// translated module. Both work on the timing fields of the core's State, so interpreted and
// native execution continue one timeline.
class ProcessorPipelineInterface {
public:
    // The factory key: the core component's pipeline-model word (arch::CoreArch::PipelineModel).
    enum PipelineKind : uint32_t {
        kWahoo = 0,
        kTarpon = 1,
        kEgret = 2,
    };
    using Factory = util::ParametricFactory<ProcessorPipelineInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~ProcessorPipelineInterface() = default;
    // Binds the model to its core and sizes its tables.
    virtual bool Configure(Processor* core) = 0;
    // Back to the reset state of the model's own object; the State fields are the core's.
    virtual void Clear() = 0;
    // Fills the timing fields of a freshly decoded instruction at `pc` (low two bits clear).
    virtual bool PrecomputeModel(isa::zorn::Dcode* dcode, uint32_t pc) = 0;
    // Times one committed instruction and stores the cycle count into counter 3.
    virtual bool UpdateModel(const exu::InstructionContext& context) = 0;

    // The C text of a translated module: its head (the pl_update functions), its end, the
    // declarations of each block function, each exit to the interpreter, the frame of each
    // instruction, the two paths of a branch, and the per-instruction update call. `src1` and
    // `src2` are availability expressions of the sources ("0" when absent), `dst1` and `dst2`
    // those of the destinations ("s->ignore" when absent).
    virtual void EmitCompilationModuleBegin(util::CodeBuffer& out) = 0;
    virtual void EmitCompilationModuleEnd(util::CodeBuffer& out) = 0;
    virtual void EmitBlockBegin(util::CodeBuffer& out) = 0;
    virtual void EmitBlockEnd(util::CodeBuffer& out) = 0;
    virtual void EmitInstructionBegin(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
    virtual void EmitInstructionEnd(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
    virtual void EmitBranchTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
    virtual void EmitBranchNotTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
    virtual void EmitModelUpdate(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* src1,
                                 const char* src2, const char* dst1, const char* dst2) = 0;
};

} // namespace kestro::sys::cpu::uarch

#endif

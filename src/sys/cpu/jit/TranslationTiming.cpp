/*
 * Passes the translator's timing events on to the core's optional models. Module, block,
 * instruction and branch events go to the pipeline model; data accesses and fetches go to the
 * memory map model. Both pointers are read from the core on every call and nothing is kept here.
 * The emit methods use them without a test, so a caller asks HasPipelineModel or HasMemoryMapModel
 * first.
 */
#include "sys/cpu/jit/TranslationTiming.h"

#include "sys/cpu/Processor.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"

namespace kestro::sys::cpu::jit {

// True is the precondition of every EmitPipeline method: with no pipeline model they would call
// through a null pointer.
bool TranslationTiming::HasPipelineModel() const {
    return core_.pipeline() != nullptr;
}

// The same precondition for EmitMemoryAccess, EmitMemoryFetch and EmitMemoryModuleBegin.
bool TranslationTiming::HasMemoryMapModel() const {
    return core_.memory_map_model() != nullptr;
}

void TranslationTiming::EmitPipelineModuleBegin(util::CodeBuffer& out) {
    core_.pipeline()->EmitCompilationModuleBegin(out);
}

void TranslationTiming::EmitPipelineBlockBegin(util::CodeBuffer& out) {
    core_.pipeline()->EmitBlockBegin(out);
}

void TranslationTiming::EmitPipelineBlockEnd(util::CodeBuffer& out) {
    core_.pipeline()->EmitBlockEnd(out);
}

void TranslationTiming::EmitPipelineInstructionBegin(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                                     uint32_t pc) {
    core_.pipeline()->EmitInstructionBegin(out, d, pc);
}

void TranslationTiming::EmitPipelineInstructionEnd(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                                   uint32_t pc) {
    core_.pipeline()->EmitInstructionEnd(out, d, pc);
}

void TranslationTiming::EmitPipelineBranchTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                                uint32_t pc) {
    core_.pipeline()->EmitBranchTaken(out, d, pc);
}

void TranslationTiming::EmitPipelineBranchNotTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                                   uint32_t pc) {
    core_.pipeline()->EmitBranchNotTaken(out, d, pc);
}

// The operand strings go through unchanged, so what they may hold is settled by the pipeline model
// alone.
void TranslationTiming::EmitPipelineModelUpdate(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                                const char* src1, const char* src2, const char* dst1,
                                                const char* dst2) {
    core_.pipeline()->EmitModelUpdate(out, d, src1, src2, dst1, dst2);
}

// The model takes the architecture record by reference, so a core without one gives false before
// the model is reached. Otherwise the result is the model's own.
bool TranslationTiming::EmitMemoryModuleBegin(util::CodeBuffer& out) {
    const arch::CoreArch* arch = core_.core_arch();
    return arch != nullptr && core_.memory_map_model()->EmitCompilationModuleBegin(out, *arch);
}

void TranslationTiming::EmitMemoryAccess(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                         const char* address) {
    core_.memory_map_model()->EmitMemoryModelAccess(out, d, address);
}

void TranslationTiming::EmitMemoryFetch(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) {
    core_.memory_map_model()->EmitMemoryModelFetch(out, d, pc);
}

} // namespace kestro::sys::cpu::jit

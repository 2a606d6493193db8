/*
 * Lets the code generator add a core's pipeline and memory-map timing to the code it emits while
 * knowing only the abstract translate interface. The adapter holds no state but a reference to its
 * core, and output goes to the buffer the caller passes in.
 */
#ifndef KESTRO_SYS_CPU_JIT_TRANSLATIONTIMING_H
#define KESTRO_SYS_CPU_JIT_TRANSLATIONTIMING_H

#include "translate/TranslationTimingInterface.h"

namespace kestro::sys::cpu {
// A forward declaration is enough, since the class only keeps a reference.
class Processor;
}

namespace kestro::sys::cpu::jit {

// A core's timing models as the code generator sees them: each call forwards to the model's
// own emitter.
class TranslationTiming : public translate::TranslationTimingInterface {
public:
    // Stores the reference without copying, so the core must outlive this object.
    explicit TranslationTiming(Processor& core) : core_(core) {}

    bool HasPipelineModel() const override;
    bool HasMemoryMapModel() const override;
    void EmitPipelineModuleBegin(util::CodeBuffer& out) override;
    void EmitPipelineBlockBegin(util::CodeBuffer& out) override;
    void EmitPipelineBlockEnd(util::CodeBuffer& out) override;
    void EmitPipelineInstructionBegin(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitPipelineInstructionEnd(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitPipelineBranchTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitPipelineBranchNotTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;
    void EmitPipelineModelUpdate(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* src1,
                                 const char* src2, const char* dst1, const char* dst2) override;
    // Unlike its pipeline counterpart, it returns a result.
    bool EmitMemoryModuleBegin(util::CodeBuffer& out) override;
    // The address is text, whereas the fetch form takes a numeric pc.
    void EmitMemoryAccess(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* address) override;
    void EmitMemoryFetch(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) override;

private:
    Processor& core_;
};

} // namespace kestro::sys::cpu::jit

#endif

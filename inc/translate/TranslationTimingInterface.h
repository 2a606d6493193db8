#ifndef KESTRO_TRANSLATE_TRANSLATIONTIMINGINTERFACE_H
#define KESTRO_TRANSLATE_TRANSLATIONTIMINGINTERFACE_H

#include <cstdint>

namespace kestro::isa::zorn {
class Dcode;
}
namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

// The C text that a core's timing models write into generated code. The models sit above the
// translator in the layers, so the core hands their emitters over through this interface; the
// text is theirs, the code generator only places it.
class TranslationTimingInterface {
public:
    virtual ~TranslationTimingInterface() = default;

    virtual bool HasPipelineModel() const = 0;
    virtual bool HasMemoryMapModel() const = 0;

    // The pipeline model's text; called only when the core has one.
    virtual void EmitPipelineModuleBegin(util::CodeBuffer& out) = 0;
    virtual void EmitPipelineBlockBegin(util::CodeBuffer& out) = 0;
    virtual void EmitPipelineBlockEnd(util::CodeBuffer& out) = 0;
    virtual void EmitPipelineInstructionBegin(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                              uint32_t pc) = 0;
    virtual void EmitPipelineInstructionEnd(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                            uint32_t pc) = 0;
    virtual void EmitPipelineBranchTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
    virtual void EmitPipelineBranchNotTaken(util::CodeBuffer& out, const isa::zorn::Dcode& d,
                                            uint32_t pc) = 0;
    // `src1` and `src2` are the availability expressions of the sources ("0" when absent),
    // `dst1` and `dst2` those of the destinations ("s->ignore" when absent).
    virtual void EmitPipelineModelUpdate(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* src1,
                                         const char* src2, const char* dst1, const char* dst2) = 0;

    // The memory map model's text; called only when the core has one. The module's timing
    // functions: false when they could not be written.
    virtual bool EmitMemoryModuleBegin(util::CodeBuffer& out) = 0;
    virtual void EmitMemoryAccess(util::CodeBuffer& out, const isa::zorn::Dcode& d, const char* address) = 0;
    virtual void EmitMemoryFetch(util::CodeBuffer& out, const isa::zorn::Dcode& d, uint32_t pc) = 0;
};

} // namespace kestro::translate

#endif

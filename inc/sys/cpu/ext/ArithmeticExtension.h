#ifndef KESTRO_SYS_CPU_EXT_ARITHMETICEXTENSION_H
#define KESTRO_SYS_CPU_EXT_ARITHMETICEXTENSION_H

#include "sys/cpu/ext/DspDispatcheable.h"

namespace kestro::sys::cpu {

// The saturating-arithmetic DSP operations of the `sat` option (sat16 to subsdw). Each writes
// its destination whether or not the instruction asks for flags.
class ArithmeticExtension final : public DspProvider<ArithmeticExtension> {
public:
    void Init(Processor* core, State* state) override;
    const char* Id() const override { return "ArithmeticExtension"; }
    bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const override;

private:
    // The one-operand forms take their source from c, the others from b and c.
    template <auto kOperation> void OneOperand(const DspContext& context);
    template <auto kOperation> void TwoOperands(const DspContext& context);
    void DivisionAccelerator(const DspContext& context);
};

} // namespace kestro::sys::cpu

#endif

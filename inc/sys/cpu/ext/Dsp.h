#ifndef KESTRO_SYS_CPU_EXT_DSP_H
#define KESTRO_SYS_CPU_EXT_DSP_H

#include <array>
#include <cstdint>

#include "sys/cpu/ext/ArithmeticExtension.h"
#include "sys/cpu/ext/DspDispatcheable.h"
#include "sys/cpu/ext/MpyOptionExtension.h"
#include "sys/cpu/ext/ZornV2DspExtension.h"
#include "sys/cpu/ext/ZornV2DspExtensionV2.h"

namespace kestro::sys::cpu {

// The core's DSP dispatch table: one callable row per DSP operation, filled once from the DSP
// units in their claiming order, so that executing an operation is one indexed call.
class Dsp {
public:
    // The owner of a row: the unit index in claiming order, or kNoUnit.
    enum DspExtensions : int {
        kArithmeticExtension = 0,
        kMpyOptionExtension = 1,
        kZornV2DspExtension = 2,
        kZornV2DspExtensionV2 = 3,
        kNoUnit = 5,
    };

    explicit Dsp(const arch::conf::IsaOptions& options);
    Dsp(const Dsp&) = delete;
    Dsp& operator=(const Dsp&) = delete;

    // Lets each unit claim its operations; a later unit wins over an earlier one.
    void Init(Processor* core, State* state);

    // `context.op` must be below kDspOpCount.
    void Execute(const DspContext& context) const { table_[context.op](context); }
    int Owner(ExtDspOp op) const { return owner_[static_cast<size_t>(op)]; }
    // The routine of every unclaimed row: one error line, no effect.
    void DispatchError(const DspContext& context) const;

private:
    DspDispatcheable* Unit(int index);

    const arch::conf::IsaOptions& options_;
    std::array<DspRoutine, kDspOpCount> table_;
    std::array<int, kDspOpCount> owner_;
    ArithmeticExtension arithmetic_;
    MpyOptionExtension mpy_option_;
    ZornV2DspExtension zornv2_dsp_;
    ZornV2DspExtensionV2 zornv2_dsp_v2_;
};

} // namespace kestro::sys::cpu

#endif

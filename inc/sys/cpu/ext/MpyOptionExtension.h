#ifndef KESTRO_SYS_CPU_EXT_MPYOPTIONEXTENSION_H
#define KESTRO_SYS_CPU_EXT_MPYOPTIONEXTENSION_H

#include <cstdint>

#include "sys/cpu/ext/DspDispatcheable.h"

namespace kestro::sys::cpu {

// The second-generation multiply option without a DSP option: 16- and 32-bit multiplies,
// integer divide and remainder, the multiply-accumulates on the 64-bit accumulator r58/r59 (no
// guard bits), the dual and quad 16-bit multiplies and the lane adds and subtracts.
class MpyOptionExtension final : public DspProvider<MpyOptionExtension> {
public:
    void Init(Processor* core, State* state) override;
    const char* Id() const override { return "MpyOptionExtension"; }
    bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const override;

private:
    void MPYW(const DspContext& c);
    void MPYUW(const DspContext& c);
    void MPY(const DspContext& c);
    void MPYU(const DspContext& c);
    void MPYH(const DspContext& c);
    void MPYHU(const DspContext& c);
    // div, divu, rem and remu, by the context's op.
    void Divide(const DspContext& c);
    // The accumulating forms, by the context's op: mac to dmachu, macd to mpydu, qmpyh to
    // dmacwhu.
    void Accumulate(const DspContext& c);
    // vmpy2h to vmac2hu.
    void DualMultiply(const DspContext& c);
    // vadd2h to vsubadd2h on 32 bits, vadd4h to vsubadd on 64 bits.
    void LaneAddSubtract32(const DspContext& c);
    void LaneAddSubtract64(const DspContext& c);

    uint64_t ReadAcc() const;
    void WriteAcc(uint64_t value);
    void WritePair(const DspContext& c, uint64_t value);
    void SetZN(uint32_t value, bool negative, const DspContext& c);
    // The sticky V of an accumulation from `old` by `addend` to `result`.
    bool Overflows(ExtDspOp op, uint64_t old, uint64_t addend, uint64_t result) const;

    bool big_endian_ = false;
    bool heron_ = false;
    // Heron of ISA version 2 or later: exact overflow tests, and the dual multiplies write acc.
    bool heron_v2_ = false;
};

} // namespace kestro::sys::cpu

#endif

#ifndef KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSIONV2_H
#define KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSIONV2_H

#include <cstdint>

#include "sys/cpu/ext/DspDispatcheable.h"
#include "sys/cpu/ext/ZornV2Dsp.h"

namespace kestro::sys::cpu {

// The second version of the Zornv2 DSP option (dsp_option 2 or more): multiplies that leave the
// accumulator alone, division, remainder, square roots, flag saturation, saturating add and
// subtract with carry, packing and permutation, the fractional, complex and butterfly
// multiply-accumulates with lanes by byte order, and its own accumulator set, get and shift. The
// first version keeps the operations both versions share.
class ZornV2DspExtensionV2 final : public DspProvider<ZornV2DspExtensionV2> {
public:
    void Init(Processor* core, State* state) override;
    const char* Id() const override { return "ZornV2DspExtension-V2"; }
    bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const override;

private:
    zv2dsp::CoreView View() const;
    // Byte order decides the accumulator's register order and the complex lanes.
    bool BigEndian() const;
    uint32_t LowRegister() const { return BigEndian() ? 59 : 58; }
    uint32_t HighRegister() const { return BigEndian() ? 58 : 59; }
    bool SetsFlags(const DspContext& c) const { return (c.flags & DspContext::kSetFlags) != 0; }
    void Write(const DspContext& c, uint32_t result);
    void SetZN(const DspContext& c, uint32_t result, bool negative);
    // The shift amount of c's low byte, clamped by the accumulator-shift option.
    int ShiftAmount(uint32_t control) const;

    void MPYW(const DspContext& c);
    void MPYUW(const DspContext& c);
    void MPY(const DspContext& c);
    void MPYU(const DspContext& c);
    void MPYM(const DspContext& c);
    void MPYMU(const DspContext& c);
    // div, divu, rem and remu, by the context's op.
    void Divide(const DspContext& c);
    void DIVF(const DspContext& c);
    // The quotient and remainder to the accumulator; false, with the division fault taken, for a
    // zero divisor.
    bool DivisorFault(const DspContext& c);
    void NoResult(const DspContext& c);
    void SetQuotientAndRemainder(uint32_t quotient, uint32_t remainder);
    void SQRT(const DspContext& c);
    void SQRTF(const DspContext& c);
    void SATF(const DspContext& c);
    // adcs and sbcs, by the context's op.
    void ADCS(const DspContext& c);
    void VPERM(const DspContext& c);
    // vpack2hl to vext2bhmf, by the context's op.
    void VPACK(const DspContext& c);

    void MPYF(const DspContext& c);
    void MPYWHF(const DspContext& c);
    // mpywhkl, macwhkl, mpywhkul and macwhkul, by the context's op.
    void MPYWHKL(const DspContext& c);
    void CMPY(const DspContext& c);
    void CBFLYHF0R(const DspContext& c);
    void CBFLYHF1R(const DspContext& c);
    void Butterfly(const DspContext& c, int64_t low, int64_t high);

    void SETACC(const DspContext& c);
    void GETACC(const DspContext& c);
    // aslacc and aslsacc, by the context's op.
    void ASLACC(const DspContext& c);

    uint8_t dsp_option_ = 0;
    uint8_t accshift_option_ = 0;
    bool xy_option_ = false;
};

} // namespace kestro::sys::cpu

#endif

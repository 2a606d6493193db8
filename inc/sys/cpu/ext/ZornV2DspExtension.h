#ifndef KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSION_H
#define KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSION_H

#include <cstdint>

#include "sys/cpu/ext/DspDispatcheable.h"
#include "sys/cpu/ext/ZornV2Dsp.h"

namespace kestro::sys::cpu {

// The first version of the Zornv2 DSP option: saturating scalar and packed operations, integer
// multiplies and multiply-accumulates, fractional and complex multiplies, and the accumulator
// operations. It claims only the operations it has routines for; the others of its set reach the
// dispatch table's error routine rather than running as silent no-ops.
class ZornV2DspExtension final : public DspProvider<ZornV2DspExtension> {
public:
    void Init(Processor* core, State* state) override;
    const char* Id() const override { return "ZornV2DspExtension"; }
    bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const override;

private:
    // A run of operations and the routine that serves them.
    struct Row {
        ExtDspOp first;
        ExtDspOp last;
        void (ZornV2DspExtension::*routine)(const DspContext&);
    };
    static const Row kRows[];
    static bool HasRoutine(size_t op);

    zv2dsp::CoreView View() const;
    uint32_t LowRegister() const;
    uint32_t HighRegister() const;
    void SetSticky();
    void SetZNV(const DspContext& c, uint32_t result, bool negative, bool overflow);
    void Write(const DspContext& c, uint32_t result);

    void SATH(const DspContext& c);
    void RNDH(const DspContext& c);
    void ABSS(const DspContext& c);
    void NEGS(const DspContext& c);
    void ADDS(const DspContext& c);
    void SUBS(const DspContext& c);
    void ASLS(const DspContext& c);
    void ASRS(const DspContext& c);
    void ASRSR(const DspContext& c);
    void Lanes(const DspContext& c);
    void VADDSUBS(const DspContext& c);
    void VASLS2H(const DspContext& c);
    void VABS2H(const DspContext& c);
    void VNEG2H(const DspContext& c);

    void Multiply(const DspContext& c);
    void VMPY2H(const DspContext& c);

    // The fractional and complex multiplies, by the context's op: vmpy2hwf to vmsub2hnfr and
    // cmpyhfmr; dmpyhwf to dmachfr; mpyf to msubdf; mpywhfm to mpywhflr; cmpyhnfr to cmacchfr;
    // cbflyhf0r and cbflyhf1r.
    void VMPY2HF(const DspContext& c);
    void DMPYHF(const DspContext& c);
    void MPYF(const DspContext& c);
    void MPYWHF(const DspContext& c);
    void CMPY(const DspContext& c);
    void CBFLYHF(const DspContext& c);

    void SETACC(const DspContext& c);
    void GETACC(const DspContext& c);
    void NORMACC(const DspContext& c);
    void ASLACC(const DspContext& c);
    void SQRTACC(const DspContext& c);
    void DIVACC(const DspContext& c);
    void FLAGACC(const DspContext& c);

    uint8_t dsp_option_ = 0;
};

} // namespace kestro::sys::cpu

#endif

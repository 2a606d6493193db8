#ifndef KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSION_H
#define KESTRO_SYS_CPU_EXT_ZORNV2DSPEXTENSION_H

#include "sys/cpu/ext/DspDispatcheable.h"

namespace kestro::sys::cpu {

// The units of the two versions of the Zornv2 DSP option. Their operations are not built yet,
// so they claim no operation: a DSP operation that only they would serve reaches the dispatch
// table's error routine instead of running as a silent no-op.
class ZornV2DspExtension final : public DspProvider<ZornV2DspExtension> {
public:
    void Init(Processor* core, State* state) override { Bind(core, state); }
    const char* Id() const override { return "ZornV2DspExtension"; }
    bool IsDispatcheable(ExtDspOp, const arch::conf::IsaOptions&) const override { return false; }
};

class ZornV2DspExtensionV2 final : public DspProvider<ZornV2DspExtensionV2> {
public:
    void Init(Processor* core, State* state) override { Bind(core, state); }
    const char* Id() const override { return "ZornV2DspExtension-V2"; }
    bool IsDispatcheable(ExtDspOp, const arch::conf::IsaOptions&) const override { return false; }
};

} // namespace kestro::sys::cpu

#endif

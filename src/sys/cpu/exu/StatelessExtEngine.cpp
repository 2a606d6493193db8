// The first-generation extension engine: routes each operation to the core's FPX unit or UIX
// unit, or reads the time-stamp counter.
#include "DspOperands.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/ext/UIXExtension.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;

// Inclusive upper bounds, tested in ascending order: 0 to 2 are single precision, 3 to 18 double
// precision, 19 and 20 exchanges, 21 to 31 UIX. A changed bound moves the start of the next group
// too.
constexpr uint32_t kLastSinglePrecision = 2;
constexpr uint32_t kLastDoublePrecision = 18;
constexpr uint32_t kLastExchange = 20;
constexpr uint32_t kLastUix = 31;
constexpr uint32_t kTimeStamp = 32;

// Has no fields: the core and the instruction record arrive with each Execute call.
class StatelessExtEngine final : public StatelessExecutionEngineInterface {
public:
    bool Execute(Processor* core, InstructionContext* context) const override {
        const Dcode& d = *context->dcode;
        const uint32_t op = d.sub_op & 0xFF;
        if (op > kTimeStamp) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN EXTENSION INSTRUCTION!");
        }
        // An instruction without a destination writes into this local, so the code below can store
        // through dst without a null test.
        uint32_t discarded = 0;
        uint32_t* dst = d.dst1 != nullptr ? d.dst1 : &discarded;
        // Handled before the condition test, so the counter is read whatever d.cc holds and
        // kInstExecuted stays as it was.
        if (op == kTimeStamp) {
            const pct::PerformanceCounters* counters = core->performance_counters();
            const uint64_t* c = counters != nullptr ? counters->counters() : nullptr;
            // Stays zero when the core has no counters. Otherwise it is the cycle count in cycle
            // mode, or the sum of interpreted and native instructions.
            uint64_t value = 0;
            if (c != nullptr) {
                value = core->sim_options().cycle ? c[pct::PerformanceCounters::kCycles]
                                                  : c[pct::PerformanceCounters::kInterpretedInstructions] +
                                                        c[pct::PerformanceCounters::kNativeInstructions];
            }
            *dst = uint32_t(value);
            // The high half goes to R[58]: a count of 0x100000005 leaves 5 in the destination and
            // 1 here.
            core->state().R[58] = uint32_t(value >> 32);
            return true;
        }
        if (d.cc != 0) {
            if (!core->condition_code()->Eval(d.cc)) {
                // A false condition clears the flag and still returns true, since a skipped
                // instruction counts as handled.
                context->flags &= ~kInstExecuted;
                return true;
            }
            context->flags |= kInstExecuted;
        }
        // Both sources are copied before the unit runs, so a destination that is also a source
        // does no harm.
        const uint32_t b = dsp::ValueOf(d.src1);
        const uint32_t c = dsp::ValueOf(d.src2);
        const bool tracing = core->trace_flag();
        FpxExtensionInterface& fpx = *core->fpx();
        if (op <= kLastSinglePrecision) {
            fpx.SPFPInst(op, dst, b, c, d.set_flags != 0);
        } else if (op <= kLastDoublePrecision) {
            fpx.DPFPInst(op, dst, b, c, d.set_flags != 0);
            if (tracing)
                fpx.TraceInst(op);
        } else if (op <= kLastExchange) {
            fpx.DEXCLInst(op, dst, b, c);
            if (tracing)
                fpx.TraceInst(op);
        } else if (op <= kLastUix) {
            UIXExtension& uix = *core->uix();
            uix.Execute(UIXExtension::MapCallback(op), dst, b, c);
        }
        return true;
    }
};

StatelessExecutionEngineInterface* CreateExtEngine(Processor*) {
    return new StatelessExtEngine();
}

} // namespace

bool RegisterStatelessExtEngine() {
    return StatelessExecutionEngineInterface::GetFactory()->Register(kStatelessExt, CreateExtEngine);
}

} // namespace kestro::sys::cpu::exu

#ifndef KESTRO_SYS_CPU_EXT_DSPDISPATCHEABLE_H
#define KESTRO_SYS_CPU_EXT_DSPDISPATCHEABLE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "isa/zorn/OpCode.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {

class Processor;
struct State;

using ExtDspOp = isa::zorn::OpCode::ExtDspOp;
inline constexpr size_t kDspOpCount = isa::zorn::OpCode::kNumExtDspOps;

// The operands of one DSP operation, built on the caller's stack. The 64-bit sources are split
// into words; a 32-bit source has a zero high word.
struct DspContext {
    // Bits of `flags`.
    enum : uint32_t {
        kSetFlags = 0x1,
        kWrite = 0x2,
    };
    // The register number of `dst_reg` when the result goes through `dst`.
    static constexpr uint8_t kNoPairRegister = 61;

    // The upper-case operation name ("SAT16"); "" outside the set.
    static const char* OperatorName(ExtDspOp op);

    uint32_t op;
    uint32_t src_b_lo;
    uint32_t src_b_hi;
    uint32_t src_c_lo;
    uint32_t src_c_hi;
    uint32_t src_b;
    uint32_t src_c;
    // The 32-bit destination; null for register-pair results and operations without one.
    uint32_t* dst;
    uint8_t dst_reg;
    uint32_t flags;
};

// A register-pair result of `context` (when its write bit is set) to `dst_reg` through the core's
// register file, in the file's pair order.
void WritePairResult(Processor* core, const DspContext& context, uint64_t value);

// Enters the division-by-zero exception of the instruction at the core's PC.
void RaiseDivideByZero(Processor* core);

// One row of the DSP dispatch table: a unit and the plain function that runs the unit's
// routine for the context's operation. Two words and one indirect call, since every multiply
// of a program passes here.
struct DspRoutine {
    void (*call)(void* unit, const DspContext& context) = nullptr;
    void* unit = nullptr;

    void operator()(const DspContext& context) const { call(unit, context); }
};

// A unit that executes some of the DSP operations. The core's Dsp asks each unit, in a fixed
// order, which operations it claims for the core's options and keeps the unit's routine for them.
class DspDispatcheable {
public:
    virtual ~DspDispatcheable() = default;
    // Binds the unit to its core and installs its routines.
    virtual void Init(Processor* core, State* state) = 0;
    virtual const char* Id() const = 0;
    virtual bool IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const = 0;
    // A callable that runs the unit's routine for `op` on this unit (not on a copy).
    virtual DspRoutine GetDispatch(ExtDspOp op) = 0;
};

// The common shape of a unit: one member routine per operation, all doing nothing until Init
// installs the unit's own.
template <typename Unit> class DspProvider : public DspDispatcheable {
public:
    // The row runs the routine of the context's operation, which is the row's own operation.
    DspRoutine GetDispatch(ExtDspOp) override { return {&DspProvider::Call, this}; }

protected:
    using Routine = void (Unit::*)(const DspContext&);

    DspProvider() { routines_.fill(&DspProvider::UNIMPLEMENTED_); }
    void Bind(Processor* core, State* state) {
        core_ = core;
        state_ = state;
    }
    void Install(ExtDspOp op, Routine routine) { routines_[static_cast<size_t>(op)] = routine; }

    void UNIMPLEMENTED_(const DspContext&) {}

    Processor* core_ = nullptr;
    State* state_ = nullptr;

private:
    static void Call(void* provider, const DspContext& context) {
        DspProvider* self = static_cast<DspProvider*>(provider);
        (static_cast<Unit*>(self)->*self->routines_[context.op % kDspOpCount])(context);
    }

    std::array<Routine, kDspOpCount> routines_;
};

} // namespace kestro::sys::cpu

#endif

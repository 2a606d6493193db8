// The first-generation DSP option instructions: the dual 16-bit operations of DSP pack A, which
// the engine computes itself, and the multiplies, CRC and butterflies of the XMAC unit, which the
// core's DspExtension computes.
#include <iterator>

#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/DspExtension.h"
#include "sys/cpu/exu/InterpreterEngine.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

enum class XmacTrace : uint8_t { kNone, kMull, kMul24, kMuld, kVbfdw, kDmulpf };

// One row per opcode from vbfdw on: the routine (null for MULPF, which takes registers), whether
// the condition is tested, whether the routine gets the instruction's opcode, whether its only
// source is the record's second one, and the trace item of the debug engine.
struct XmacRow {
    void (DspExtension::*routine)(const DspExtension::Context&);
    bool conditional;
    bool own_opcode;
    bool single_source;
    XmacTrace trace;
};

using X = DspExtension;
// clang-format off
constexpr XmacRow kXmacRows[] = {
    {&X::VBFDW,  false, false, true,  XmacTrace::kVbfdw},  // vbfdw
    {&X::FBFDW,  false, false, true,  XmacTrace::kNone},   // fbfdw
    {nullptr,    true,  true,  false, XmacTrace::kDmulpf}, // dmulpf
    {nullptr,    true,  true,  false, XmacTrace::kDmulpf}, // dmacpf
    {&X::MUL24S, true,  true,  false, XmacTrace::kMul24},  // mult
    {&X::MUL24U, true,  true,  false, XmacTrace::kMul24},  // mulut
    {&X::MUL24S, true,  true,  false, XmacTrace::kMul24},  // mulrt
    {&X::MUL24S, true,  true,  false, XmacTrace::kMul24},  // mact
    {&X::MUL24U, true,  true,  false, XmacTrace::kMul24},  // macut
    {&X::MUL24S, true,  true,  false, XmacTrace::kMul24},  // macrt
    {&X::MUL24S, true,  true,  false, XmacTrace::kMul24},  // msubt
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // muldw
    {&X::MULDU,  true,  true,  false, XmacTrace::kMuld},   // muludw
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // mulrdw
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // macdw
    {&X::MULDU,  true,  true,  false, XmacTrace::kMuld},   // macudw
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // macrdw
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // msubdw
    {&X::MULDS,  true,  true,  false, XmacTrace::kMuld},   // cmacrdw
    {&X::CRC,    true,  false, false, XmacTrace::kNone},   // crc
    {&X::MULLU,  true,  true,  false, XmacTrace::kMull},   // mululw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // mullw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // mulflw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // maclw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // macflw
    {&X::MULLU,  true,  true,  false, XmacTrace::kMull},   // machulw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // machlw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // machflw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // mulhlw
    {&X::MULLS,  true,  true,  false, XmacTrace::kMull},   // mulhflw
};
// clang-format on
static_assert(std::size(kXmacRows) == OpCode::mulhflw - OpCode::vbfdw + 1, "one row per XMAC opcode");
static_assert(OpCode::dmacpf == OpCode::dmulpf + 1 && OpCode::crc == OpCode::vbfdw + 19);
static_assert(DspExtension::kNoOpcode == OpCode::exception);

// The running extremes of minidl and maxidl: the extremes of the src2 and src1 streams, the
// running index and the indices of the extremes (src2's low, src1's high).
enum : uint32_t {
    kAuxExtremeB = 0xA4,
    kAuxExtremeA = 0xA5,
    kAuxRunningIndex = 0xA6,
    kAuxExtremeIndices = 0xA7,
};
// The sticky saturation bits of the halves in AUX_MACMODE.
constexpr uint32_t kStickyHigh = 1u << 9;
constexpr uint32_t kStickyLow = 1u << 4;

int32_t HighHalf(uint32_t x) {
    return static_cast<int16_t>(x >> 16);
}
int32_t LowHalf(uint32_t x) {
    return static_cast<int16_t>(x & 0xFFFF);
}
uint32_t Pack(int32_t high, int32_t low) {
    return (static_cast<uint32_t>(high) & 0xFFFF) << 16 | (static_cast<uint32_t>(low) & 0xFFFF);
}
bool AnyHalfNegative(uint32_t x) {
    return (x & 0x80008000u) != 0;
}

// Each operation gives its result and, with `f`, sets its flags.
using PackAOperation = uint32_t (*)(State& s, uint32_t a, uint32_t b, bool f);

template <bool kMax> uint32_t RunningExtreme(State& s, uint32_t a, uint32_t b, bool f) {
    uint32_t* aux = s.auxs;
    auto replaces = [](uint32_t held, uint32_t value) {
        // Ties take the newer value and its index.
        return kMax ? static_cast<int32_t>(value) >= static_cast<int32_t>(held)
                    : static_cast<int32_t>(held) >= static_cast<int32_t>(value);
    };
    const uint32_t index = aux[kAuxRunningIndex] & 0xFFFF;
    if (replaces(aux[kAuxExtremeB], b)) {
        aux[kAuxExtremeB] = b;
        aux[kAuxExtremeIndices] = (aux[kAuxExtremeIndices] & 0xFFFF0000u) | index;
    }
    if (replaces(aux[kAuxExtremeA], a)) {
        aux[kAuxExtremeA] = a;
        aux[kAuxExtremeIndices] = (aux[kAuxExtremeIndices] & 0xFFFF) | index << 16;
    }
    const uint32_t result = aux[kAuxExtremeB];
    aux[kAuxRunningIndex] += 1;
    if (f) {
        s.Z = result == 0;
        s.N = (result >> 31) != 0;
    }
    return result;
}

// The per-half shifts by the low four bits of b; C tells that a set bit was shifted out.
uint32_t ShiftLeftDual(State& s, uint32_t a, uint32_t b, bool f) {
    const uint32_t n = b & 15;
    const uint32_t result = (a << n) & ((0xFFFF0000u << n) | 0xFFFF);
    if (f) {
        const uint32_t lost = n == 0 ? 0 : ~(0xFFFFu >> n) & 0xFFFF;
        s.Z = result == 0;
        s.N = AnyHalfNegative(result);
        s.C = ((a | a >> 16) & lost) != 0;
    }
    return result;
}

template <bool kArithmetic> uint32_t ShiftRightDual(State& s, uint32_t a, uint32_t b, bool f) {
    const uint32_t n = b & 15;
    const uint32_t result =
        kArithmetic ? Pack(HighHalf(a) >> n, LowHalf(a) >> n)
                    : Pack(static_cast<int32_t>((a >> 16) >> n), static_cast<int32_t>((a & 0xFFFF) >> n));
    if (f) {
        s.Z = result == 0;
        s.N = AnyHalfNegative(result);
        s.C = ((a | a >> 16) & ((1u << n) - 1)) != 0;
    }
    return result;
}

// Z, N and V of a saturating dual operation and the sticky bits of the halves that saturated.
void SetSaturationFlags(State& s, uint32_t result, bool high, bool low, bool with_n) {
    s.Z = result == 0;
    if (with_n) {
        s.N = AnyHalfNegative(result);
    }
    s.V = high || low;
    s.auxs[aux::AUX_MACMODE] |= (high ? kStickyHigh : 0) | (low ? kStickyLow : 0);
}

// A half shifted left by n, saturated where it left the halfword: bits lost that are not
// copies of the sign, or a negative half that lands exactly on the most negative value.
int32_t ShiftHalfLeft(int32_t half, uint32_t n, bool* saturated) {
    const int32_t shifted = half * (1 << n);
    *saturated = shifted > 0x7FFF || shifted < -0x8000 || (half < 0 && shifted == -0x8000);
    return shifted > 0x7FFF ? 0x7FFF : shifted < -0x8000 ? -0x8000 : shifted;
}

// aslsdw (positive amounts shift left) and asrsdw (positive amounts shift right); amounts beyond
// 15 either way act as 15.
template <bool kRightward> uint32_t SaturatingShift(State& s, uint32_t a, uint32_t b, bool f) {
    int32_t amount = static_cast<int32_t>(b);
    const bool right = kRightward ? amount >= 0 : amount < 0;
    const uint32_t n =
        static_cast<uint32_t>(amount < 0 ? (amount < -15 ? 15 : -amount) : (amount > 15 ? 15 : amount));
    bool high = false;
    bool low = false;
    const uint32_t result =
        right ? Pack(HighHalf(a) >> n, LowHalf(a) >> n)
              : Pack(ShiftHalfLeft(HighHalf(a), n, &high), ShiftHalfLeft(LowHalf(a), n, &low));
    if (f) {
        SetSaturationFlags(s, result, high, low, true);
    }
    return result;
}

// Per half the absolute value of the source of the larger magnitude (src2 on a tie): the high
// halves compare whole words, the low halves the words shifted up by 16.
uint32_t MaxAbsSaturated(State& s, uint32_t a, uint32_t b, bool f) {
    auto larger = [](uint32_t x, uint32_t y) {
        const int64_t mx = static_cast<int32_t>(x);
        const int64_t my = static_cast<int32_t>(y);
        return (mx < 0 ? -mx : mx) > (my < 0 ? -my : my) ? x : y;
    };
    auto absolute = [](int32_t half, bool* saturated) {
        *saturated = half == -0x8000;
        return *saturated ? 0x7FFF : half < 0 ? -half : half;
    };
    bool high = false;
    bool low = false;
    const int32_t hi = absolute(HighHalf(larger(a, b)), &high);
    const int32_t lo = absolute(HighHalf(larger(a << 16, b << 16)), &low);
    const uint32_t result = Pack(hi, lo);
    if (f) {
        SetSaturationFlags(s, result, high, low, false);
    }
    return result;
}

// minidl to maxabss, in opcode order.
constexpr PackAOperation kPackA[] = {
    RunningExtreme<false>, RunningExtreme<true>,   ShiftLeftDual,         ShiftRightDual<true>,
    ShiftRightDual<false>, SaturatingShift<false>, SaturatingShift<true>, MaxAbsSaturated,
};
static_assert(std::size(kPackA) == OpCode::maxabss - OpCode::minidl + 1 &&
              OpCode::maxabss + 1 == OpCode::vbfdw);

} // namespace

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecuteDspPackA(const Dcode& d) {
    if (!ConditionHolds(d)) {
        return;
    }
    context_.flags |= kInstExecuted;
    const uint32_t a = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t b = d.src2 != nullptr ? *d.src2 : 0;
    const uint32_t result = kPackA[d.opcode - OpCode::minidl](state_, a, b, d.set_flags != 0);
    if (d.dst1 != nullptr && (d.dst_flags & Dcode::kDst1) != 0) {
        *d.dst1 = result;
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecuteXmac(const Dcode& d) {
    const XmacRow& row = kXmacRows[d.opcode - OpCode::vbfdw];
    if (row.conditional && !ConditionHolds(d)) {
        return;
    }
    context_.flags |= kInstExecuted;
    DspExtension* unit = core_->dsp_extension();
    if (unit == nullptr) {
        RaiseInstructionError(exc::ExceptionCauseEnum::IllegalInstruction);
        return;
    }
    const uint32_t src1 = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t src2 = d.src2 != nullptr ? *d.src2 : 0;
    const bool has_dest = d.dst1 != nullptr && (d.dst_flags & Dcode::kDst1) != 0;
    const bool set_flags = d.set_flags != 0;
    if (row.routine == nullptr) {
        // An immediate operand has no register for the unit to read, so it gets the values; the
        // partner of a long immediate is the long immediate itself.
        const bool registers = (d.src_flags & (Dcode::kSrc1 | Dcode::kSrc2)) == (Dcode::kSrc1 | Dcode::kSrc2);
        if (registers) {
            unit->MULPF(d.opcode, d.dst1, d.dst2, d.src1_reg, d.src2_reg, has_dest, set_flags);
        } else {
            const uint8_t partner = DspExtension::PartnerRegister(d.src1_reg);
            const uint32_t z = (d.src_flags & Dcode::kSrc1) == 0 ? src1 : state_.R[partner];
            unit->MULPFValues(d.opcode, d.dst1, d.dst2, src1, src2, z, has_dest, set_flags);
        }
    } else {
        uint32_t discarded = 0;
        const DspExtension::Context call{row.own_opcode ? int32_t{d.opcode} : DspExtension::kNoOpcode,
                                         row.single_source ? src2 : src1,
                                         row.single_source ? 0 : src2,
                                         d.dst1 != nullptr ? d.dst1 : &discarded,
                                         has_dest,
                                         set_flags};
        (unit->*row.routine)(call);
    }
    if constexpr (kMode == kDebugInterpreterMode) {
        if (!core_->trace_flag()) {
            return;
        }
        switch (row.trace) {
        case XmacTrace::kNone:
            break;
        case XmacTrace::kMull:
            core_->TraceMULL();
            break;
        case XmacTrace::kMul24:
            core_->TraceMUL24();
            break;
        case XmacTrace::kMuld:
            core_->TraceMULD();
            break;
        case XmacTrace::kVbfdw:
            core_->TraceVBFDW(d.src2_reg);
            break;
        case XmacTrace::kDmulpf:
            core_->TraceDMULPF(d.src1_reg, d.src2_reg);
            break;
        }
    }
}

template void InterpreterEngine<kDebugInterpreterMode>::ExecuteDspPackA(const Dcode&);
template void InterpreterEngine<kFastInterpreterMode>::ExecuteDspPackA(const Dcode&);
template void InterpreterEngine<kDebugInterpreterMode>::ExecuteXmac(const Dcode&);
template void InterpreterEngine<kFastInterpreterMode>::ExecuteXmac(const Dcode&);

} // namespace kestro::sys::cpu::exu

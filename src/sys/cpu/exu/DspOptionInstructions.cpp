// The first-generation DSP option instructions: the multiplies, CRC and butterflies of the XMAC
// unit, which the core's DspExtension computes.
#include <iterator>

#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/DspExtension.h"
#include "sys/cpu/exu/InterpreterEngine.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// What the unit's routines receive as the opcode where they take none from the instruction;
// translated code passes the same.
constexpr int32_t kNoOpcode = 179;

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

} // namespace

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
        const DspExtension::Context call{row.own_opcode ? int32_t{d.opcode} : kNoOpcode,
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

template void InterpreterEngine<kDebugInterpreterMode>::ExecuteXmac(const Dcode&);
template void InterpreterEngine<kFastInterpreterMode>::ExecuteXmac(const Dcode&);

} // namespace kestro::sys::cpu::exu

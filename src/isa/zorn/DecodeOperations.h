#ifndef KESTRO_SRC_ISA_ZORN_DECODEOPERATIONS_H
#define KESTRO_SRC_ISA_ZORN_DECODEOPERATIONS_H

#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/ScalarDecodeTasks.h"

// Helpers shared by the operation tasks: setting the operation and its flag effects, and the
// checks that recur across the memory, branch and option-gated tasks.
namespace kestro::isa::zorn::ops {

// Status flags an operation can write; the final step drops them unless `set_flags` is 1.
enum Writes : uint8_t {
    kNone = 0,
    kZ = 1,
    kN = 2,
    kC = 4,
    kV = 8,
    kZN = kZ | kN,
    kZNC = kZN | kC,
    kZNV = kZN | kV,
    kZNCV = kZNC | kV
};

inline void SetWrites(Dcode& d, uint8_t writes) {
    d.writes_z = (writes & kZ) != 0;
    d.writes_n = (writes & kN) != 0;
    d.writes_c = (writes & kC) != 0;
    d.writes_v = (writes & kV) != 0;
}

inline void SetOperation(Dcode& d, OpCode::Op opcode, uint32_t kind, uint8_t writes) {
    d.opcode = opcode;
    d.kind = kind;
    SetWrites(d, writes);
}

// The general form (mov_f .. or_f) is chosen when the instruction sets flags or is conditional,
// so the plain forms are always unconditional and never write flags.
inline OpCode::Op GeneralForm(const Dcode& d, OpCode::Op plain, OpCode::Op general) {
    return (d.set_flags != 0 || d.cc != 0) && d.opcode != OpCode::vec_inst ? general : plain;
}

// Back to a fresh record holding only the instruction word (and the actionpoints matched when
// it was fetched): the state every decode starts from, and the state a table that declined the
// word hands to the next one.
inline void StartRecord(Dcode& d, uint8_t size) {
    const uint32_t inst = d.inst;
    const uint32_t ap_matches = d.ap_matches;
    d.Reset();
    d.inst = inst;
    d.ap_matches = ap_matches;
    // Kind 0 until a task classifies the instruction, so a path that classified nothing is
    // caught by the decoder instead of leaving an exception record without an ECR.
    d.kind = 0;
    d.size = size;
}

// LP_COUNT may not receive the result of the multi-cycle and memory operations.
inline void CheckLpCountDestination(Dcode& d) {
    if (d.dst1_reg == Dcode::kRegLpCount || d.dst2_reg == Dcode::kRegLpCount) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

// A loaded value may not go to LP_COUNT.
inline void CheckLpCountLoad(Dcode& d) {
    if (d.dst2_reg == Dcode::kRegLpCount) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
}

// Plover refuses results in r32 and above (except LP_COUNT as the first destination).
inline void CheckUpper32(Dcode::Context& context) {
    if (context.isa.IsPlover()) {
        Dcode::ScalarDecodeTasks::disallow_upper32_dst(context);
    }
}

// XY-operand registers refused in the second source alone.
inline void DisallowXySecondSource(Dcode::Context& context) {
    const Dcode& d = *context.dcode;
    if (fields::RefusesXyOperands(context.isa) && (d.src_flags & Dcode::kSrc2) &&
        fields::IsXyRegister(d.src2_reg)) {
        Dcode::ScalarDecodeTasks::inst_error(context);
    }
}

} // namespace kestro::isa::zorn::ops

#endif

#ifndef KESTRO_SRC_ISA_ZORN_DISASMTABLES_H
#define KESTRO_SRC_ISA_ZORN_DISASMTABLES_H

// Name tables and shared decode steps of the disassembler. Private to src/isa/zorn: the files
// that decode groups of instructions (base, 16-bit, vector, built-in operation groups) share them.

#include <array>
#include <cstdint>

#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/Disasm.h"

namespace kestro::isa::zorn::disasm {

// Positions in `op_name`, named after the mnemonic (JS2 and JS3 are the second and third j_s).
enum OpName : uint16_t {
#define KESTRO_DISASM_OP(id, text) kOp##id,
#include "DisasmOpNames.inc"
#undef KESTRO_DISASM_OP
    kOpNameCount
};
static_assert(kOpNameCount == 422);

extern const char* const op_name[kOpNameCount];

// The long-immediate marker, entry 62 of every core register table. Operands are recognised
// as the long immediate by pointer identity with it, never by their text.
extern const char limm_reg[];
extern const char* const base_reg_name[64];
// The core register names with the XY option, before and after the AGU registers.
using RegNameTable = std::array<const char*, 64>;
extern const RegNameTable xy_reg_name;
extern const RegNameTable xyv2_reg_name;
extern const char* const base_vec_reg_name[32];
extern const char* const base_pred_reg_name[8];
extern const char* const cc_names[32];
extern const char* const br_cond_names[32];
extern const char* const enter_leave_regs_str[16];

inline constexpr uint8_t kFormatCount = 43;

// Instruction fields of the 32-bit formats are the decoder's (`fields::`); the signed ones are
// wanted as signed values for the texts.
using fields::Bits;
inline int32_t SignExtend(uint32_t value, unsigned width) {
    return static_cast<int32_t>(fields::SignExtend(value, width));
}
inline int32_t FieldS12(uint32_t inst) {
    return static_cast<int32_t>(fields::S12(inst));
}

// Family tests on the core options.
bool IsZornV2(const arch::conf::IsaOptions& options);

// Empties every text piece and zeroes `imm` and `disp`; flags and the format stay.
void ClearPieces(Disasm::Context& c);

// The condition rule: q names a built-in condition or a registered extension condition, else
// the instruction is invalid. The suffix form (".eq") serves the conditional ALU formats, the
// branch form ("eq") branches and loops.
void SetCondition(Disasm::Context& c, uint32_t q, bool branch_form);

// Operand tasks of the 32-bit formats.
void regs_abc_32_task(Disasm::Context& c);
void regs_abu6_32_task(Disasm::Context& c);
void regs_bc_32_task(Disasm::Context& c);
void regs_mov_bs12_task(Disasm::Context& c);
void regs_sop_bc_32_task(Disasm::Context& c);
void regs_sop_bu6_32_task(Disasm::Context& c);
void regs_q_32_task(Disasm::Context& c);
// Mnemonic tasks of the option-gated groups of majors 5 and 6.
void fpu_cmp_task(Disasm::Context& c, OpName index);
void norm_task(Disasm::Context& c, OpName index);
void swap_wren_task(Disasm::Context& c, OpName index);
void shas_wren_task(Disasm::Context& c, OpName index);
void norm_wren_task(Disasm::Context& c, OpName index);

// Instruction groups, each in its own file.
void Disassemble16(Disasm::Context& c);
// Built-in operation groups of majors 5 and 6, used when no extension instruction is registered
// for the major opcode.
void DisassembleOperationGroup(Disasm::Context& c, uint32_t major);
// The configurable alternative wait of major 7; false when `inst` is not that instruction.
bool DisassembleAlternativeWait(Disasm::Context& c);
// Vector instructions of majors 18 and 19 on cores with the vector option.
void DisassembleVector(Disasm::Context& c);

} // namespace kestro::isa::zorn::disasm

#endif

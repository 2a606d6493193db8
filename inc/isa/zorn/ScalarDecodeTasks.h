#ifndef KESTRO_ISA_ZORN_SCALARDECODETASKS_H
#define KESTRO_ISA_ZORN_SCALARDECODETASKS_H

#include <cstdint>

#include "isa/zorn/Dcode.h"

namespace kestro::isa::zorn {

// Fills one operand slot of the record being decoded: register number, present bit and the
// pointer the engine reads or writes. Problems are recorded in `errors` only; the final decode
// step turns them into the exception record.
class Dcode::ScalarOperandWiring {
public:
    using Slot = DcodeSourceDestinationEnumWrapper::Kind;
    static constexpr Slot Source = DcodeSourceDestinationEnumWrapper::Source;
    static constexpr Slot Destination = DcodeSourceDestinationEnumWrapper::Destination;

    // One 32-bit register, the long immediate (62), or for a destination LP_COUNT (60), which
    // is staged in `lpc_next` of `State`.
    template <Slot kind, unsigned index> static void Wire(Context& context, uint8_t reg);
    // An even-odd register pair as one 64-bit operand.
    template <Slot kind, unsigned index> static void WirePair(Context& context, uint8_t reg);
    // The second source from the 5-bit h field of a 16-bit second-generation format; 30 is the
    // long immediate there.
    static void WireH(Context& context, uint8_t reg);
    // A register with a fixed role (SP, GP, BLINK, r0, ...): as Wire, without the XY step.
    template <Slot kind, unsigned index> static void WireFixed(Context& context, uint8_t reg);
    // A short immediate as the second source: `imm2`, reached through `src2`.
    static void WireImmediate(Context& context, uint32_t value);
};

// The decode tasks of the scalar instructions. Each takes the decode context of one decode.
// Format tasks wire operands and never set `opcode` or `kind`; operation tasks set those and
// check options; the exception tasks turn the record into the exception record.
class Dcode::ScalarDecodeTasks {
public:
    // Operand codes of the register-format table (RegisterFormats.inc).
    enum Operand : uint8_t {
        kNone,
        kA,
        kB,
        kC,
        kAPair,
        kBPair,
        kCPair,
        kAPairXy,
        kBPairXy,
        kU6,
        kS12,
        kB16,
        kC16,
        kH16,
        kU3,
        kU7,
        kS3,
    };

    // The register-format tasks.
#define KESTRO_REG_FORMAT(task, dst1, dst2, src1, src2, condition, f) static void task(Context& context);
#include "isa/zorn/RegisterFormats.inc"
#undef KESTRO_REG_FORMAT

    // The condition code of bits 4..0; an unavailable condition sets kErrorIllegalOperand.
    static void regs_q_32(Context& context);
    // The operands of a general three-operand 32-bit instruction by its operand mode.
    static void ext32_operands(Context& context);
    // XY-memory operand registers (r32..r55) are not allowed: instruction error when the core
    // has XY memory and is a Heron, or a Wren of version 2 and above.
    static void disallow_xy_operands(Context& context);
    template <DcodeSourceDestinationEnumWrapper::Kind kind, unsigned index>
    static void disallow_xy(Context& context);

    static void disallow_link_reg_dst(Context& context);
    static void disallow_upper32_dst(Context& context);
    // Clears every operand for instructions without operands.
    static void zero_operand(Context& context);

    // The exception records.
    static void inst_error(Context& context);
    static void privilege_violation(Context& context);
    static void cond_privilege_violation(Context& context);

    // Trap and system instructions.
    static void brk(Context& context);
    static void swi(Context& context);
    static void sleep(Context& context);
    static void wevt(Context& context);
    static void seti(Context& context);
    static void clri(Context& context);

    // General operations shared by the 32-bit and 16-bit forms.
    static void sub(Context& context);
    static void And(Context& context);
    static void Or(Context& context);
    static void tst(Context& context);
    static void mpy32(Context& context, OpCode::ExtDspOp op);
    static void mpy16(Context& context, OpCode::ExtDspOp op);
    static void setcc(Context& context, OpCode::Op op);
    // The 16-bit multiplies, present on Heron and on Wren from version 2.
    static void mpy16_wren11(Context& context, OpCode::ExtDspOp op);
    // The first-generation 32x32 multiply into the MLO/MHI pair.
    static void mul64(Context& context);
    // The multiple-bit shifts of the barrel shifter.
    static void shift(Context& context, OpCode::Op op);

    // The option-gated multiply, saturation and DSP operations: `zornext_dsp_inst` with the
    // operation as `sub_op`. A missing option makes the record the instruction error.
    static void mac(Context& context, OpCode::ExtDspOp op);
    static void mach(Context& context, OpCode::ExtDspOp op);
    static void macah(Context& context, OpCode::ExtDspOp op);
    static void macd(Context& context, OpCode::ExtDspOp op);
    static void macdh(Context& context, OpCode::ExtDspOp op);
    static void qmpy(Context& context, OpCode::ExtDspOp op);
    static void qmpyh(Context& context, OpCode::ExtDspOp op);
    static void sat_alu(Context& context, OpCode::ExtDspOp op);
    static void sat_znv(Context& context, OpCode::ExtDspOp op);
    // The quotient or remainder goes to the second destination.
    static void div_rem(Context& context, OpCode::ExtDspOp op);
    static void dsp(Context& context, OpCode::ExtDspOp op);
    static void dsp_v2(Context& context, OpCode::ExtDspOp op);
    static void dsp_zop(Context& context, OpCode::ExtDspOp op);
    static void dsp_v1_only_zop(Context& context, OpCode::ExtDspOp op);
    static void dspb(Context& context, OpCode::ExtDspOp op);
    static void dsph(Context& context, OpCode::ExtDspOp op);
    static void dsph_v2(Context& context, OpCode::ExtDspOp op);
    static void dsp_complex(Context& context, OpCode::ExtDspOp op);
    static void dsp_cbfly(Context& context, OpCode::ExtDspOp op);
    static void dsp_or_sat(Context& context, OpCode::ExtDspOp op);
    static void dsp_v2_divsqrt(Context& context, OpCode::ExtDspOp op);

    // The option-gated operations with an opcode of their own.
    static void dsp_packa(Context& context, OpCode::Op op);
    static void xmac_24(Context& context, OpCode::Op op);
    static void xmac_d16(Context& context, OpCode::Op op);
    static void mul32x16(Context& context, OpCode::Op op);
    // dmulpf and dmacpf also write the XY partner of their first destination.
    static void dmulpf(Context& context, OpCode::Op op);
    static void swap(Context& context, OpCode::Op op);
    static void shas_wren(Context& context, OpCode::Op op);
    static void norm(Context& context, OpCode::Op op);
    static void norm_wren(Context& context, OpCode::Op op);

    // The bitstream unit (`zornext_bitstream_inst`) and the floating-point unit
    // (`zornext_fpu_inst`), with the unit's operation number as `sub_op`.
    static void bitstream(Context& context, uint32_t op);
    static void fpus(Context& context, uint32_t op);
    static void fpus_div(Context& context, uint32_t op);
    static void fpud(Context& context, uint32_t op);
    static void fpud_div(Context& context, uint32_t op);
    // The first-generation extension group (`zornext_inst`) and the Wren floating-point group.
    static void group6(Context& context);

    // The extension majors 5 and 6 after any claiming plug-in declined the word.
    static void extension_5_32(Context& context);
    static void extension_6_32(Context& context);

    // Loads, stores, exchanges and the stack. Base in the first source, offset in the second
    // source or in `target`, loaded value in the second destination, updated base in the first.
    static void load_32(Context& context);
    static void load_rr_32(Context& context);
    static void store_32(Context& context);
    static void ld_s_rr(Context& context);
    static void ldw_s_rr(Context& context);
    static void ldb_s_rr(Context& context);
    static void load_16(Context& context);
    static void store_16(Context& context);
    static void mem_sp_16(Context& context);
    static void r0_gp_16(Context& context);
    static void load_pcl_16(Context& context);
    static void pop_16(Context& context);
    static void push_16(Context& context);
    static void arith_sp_sp(Context& context);
    static void ldi(Context& context);
    static void llock(Context& context);
    static void scond(Context& context);
    static void llockd(Context& context);
    static void scondd(Context& context);
    static void ex(Context& context);
    static void aex(Context& context);
    static void group8(Context& context);
    static void group9(Context& context);
    static void enter_s(Context& context);
    static void leave_s(Context& context);

    // Branches and jumps. Each marks the record as a control transfer (kErrorControlTransfer).
    static void br_cond(Context& context);
    static void bl_cond(Context& context);
    static void br_ucond(Context& context);
    static void bl_ucond(Context& context);
    // `offset_halfwords` is the signed offset of the 16-bit form in half-words.
    static void bcc_s(Context& context, int32_t offset_halfwords, uint8_t condition);
    static void brcc_bbit(Context& context, OpCode::Op op, uint8_t condition);
    static void brcc_s(Context& context, uint8_t condition);
    static void bi(Context& context);
    static void jcc(Context& context);
    static void jlcc(Context& context);
    static void j_s(Context& context);
    static void jl_s(Context& context);
    static void jeq_s(Context& context);
    static void jne_s(Context& context);
    static void j_blink(Context& context);

    // The 16-bit formats (majors 8 to 31) after the decoder has marked the record 16-bit.
    static void format_16(Context& context, uint32_t major);

    // Instructions defined outside the core's fixed set.
    static void extension_instruction(Context& context);
    // Turns the record into the `ext_inst` that `plugin` claimed, from its seven-word decode
    // result (word 0 size, 2 long-immediate bytes, 5 class, 6 operation number).
    static void ApplyPluginDecode(Context& context, const void* plugin, const uint32_t result[7]);
    static void eia(Context& context, uint32_t group);

    // The last step of every scalar decode.
    static void FinaliseTask(Context& context);

    // The general-operation group (major opcode 4).
    static void general_32(Context& context);
};

template <>
void Dcode::ScalarDecodeTasks::disallow_xy<DcodeSourceDestinationEnumWrapper::Source, 0>(Context& context);

} // namespace kestro::isa::zorn

#endif

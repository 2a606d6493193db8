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
    // Instructions whose decode tasks are not built yet decode as instruction errors.
    static void not_yet_decoded(Context& context);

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

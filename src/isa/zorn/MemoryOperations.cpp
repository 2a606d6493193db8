#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;
using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;
using namespace ops;

// The auxiliary register that holds the base of the ldi table.
constexpr uint32_t kAuxLdiBase = 0x291;

// Size codes (zz) and address modes (aa) of the 32-bit loads and stores.
enum Size : uint32_t { kWord = 0, kByte = 1, kHalf = 2, kDouble = 3 };
enum AddressMode : uint32_t { kNoUpdate = 0, kPreUpdate = 1, kPostUpdate = 2, kScaled = 3 };

// The fields of one 32-bit load format; the s9 form and the register + register form differ
// only in where the fields sit.
struct LoadFields {
    uint32_t zz;
    bool x;
    uint32_t aa;
    bool di;
};

LoadFields LoadS9Fields(uint32_t inst) {
    return {fields::Bits(inst, 8, 7), fields::Bits(inst, 6, 6) != 0, fields::Bits(inst, 10, 9),
            fields::Bits(inst, 11, 11) != 0};
}
LoadFields LoadRrFields(uint32_t inst) {
    return {fields::Bits(inst, 18, 17), fields::Bits(inst, 16, 16) != 0, fields::Bits(inst, 23, 22),
            fields::F(inst) != 0};
}

// The signed 9-bit offset of the 32-bit loads and stores: bit 15 is its sign, bits 23..16 the rest.
uint32_t S9(uint32_t inst) {
    return fields::SignExtend(fields::Bits(inst, 15, 15) << 8 | fields::Bits(inst, 23, 16), 9);
}

void SetScaled(Dcode& d, uint8_t shift) {
    d.imm_flags |= Dcode::kImmScaled;
    d.addr_shift = shift;
}

void SetPostUpdate(Dcode& d, uint32_t aa) {
    if (aa == kPostUpdate) {
        d.flags |= Dcode::kFlagPostUpdate;
    } else {
        d.flags &= ~Dcode::kFlagPostUpdate;
    }
}

// Address write-back of a load: the base is written back as the first destination unless it
// is the loaded register (or, for a pair, either half of it), where the loaded value wins.
void LoadWriteBack(Dcode::Context& context, uint32_t aa, bool pair) {
    Dcode& d = *context.dcode;
    SetPostUpdate(d, aa);
    const uint8_t base = d.src1_reg;
    if (base == Dcode::kRegLimm) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    } else if (base == d.dst2_reg || (pair && base == d.dst2_reg + 1)) {
        return;
    } else {
        Wiring::Wire<Slot::Destination, 0>(context, base);
    }
}

// The loads of major 2 and of the register + register rows of major 4, once the base and the
// offset are wired.
void DecodeLoad32(Dcode::Context& context, const LoadFields& f) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const arch::conf::IsaOptions& isa = context.isa;
    const uint8_t a = fields::A(inst);
    const bool writes_back = f.aa == kPreUpdate || f.aa == kPostUpdate;
    d.kind = Dcode::kKindLoad;
    bool check_x = false;
    switch (f.zz) {
    case kHalf:
        d.opcode = f.x ? OpCode::ld_half_s : OpCode::ld_half_u;
        Wiring::Wire<Slot::Destination, 1>(context, a);
        if (f.aa == kScaled) {
            SetScaled(d, 1);
        } else if (writes_back) {
            LoadWriteBack(context, f.aa, false);
        }
        break;
    case kDouble:
        if (!isa.ll64_option) {
            d.errors |= Dcode::kErrorIllegalInstruction;
            break;
        }
        d.opcode = OpCode::ld_dword;
        Wiring::WirePair<Slot::Destination, 1>(context, a);
        if (f.aa == kScaled) {
            SetScaled(d, 2);
        } else if (writes_back) {
            LoadWriteBack(context, f.aa, true);
        }
        check_x = true;
        break;
    case kByte:
        d.opcode = f.x ? OpCode::ld_byte_s : OpCode::ld_byte_u;
        Wiring::Wire<Slot::Destination, 1>(context, a);
        if (f.aa == kScaled) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else if (writes_back) {
            LoadWriteBack(context, f.aa, false);
        }
        break;
    default:
        d.opcode = OpCode::ld_word;
        Wiring::Wire<Slot::Destination, 1>(context, a);
        if (f.aa == kScaled) {
            SetScaled(d, 2);
        } else if (writes_back) {
            LoadWriteBack(context, f.aa, false);
        }
        check_x = true;
        break;
    }
    const bool discarded = d.dst2_reg == Dcode::kRegLimm;
    // The x bit of a word or double-word load only means something for a Heron load that
    // discards its result: prealloc from version 2, prefetch on version 1.
    if (check_x && f.x && !(discarded && isa.IsHeron())) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    if (f.di) {
        d.flags |= Dcode::kFlagDirectAccess;
    }
    if (isa.IsHeron() && discarded) {
        if (f.x && isa.version != 1) {
            d.opcode = OpCode::prealloc;
            if (f.di) {
                d.errors |= Dcode::kErrorIllegalInstruction;
            }
        } else {
            d.opcode = OpCode::prefetch;
        }
    }
    CheckLpCountLoad(d);
    Tasks::disallow_xy<Slot::Source, 0>(context);
    DisallowXySecondSource(context);
}

// Loads of the 16-bit formats: LP_COUNT check and the XY checks of the named sources.
void CheckLoad16(Dcode::Context& context, bool both_sources) {
    CheckLpCountLoad(*context.dcode);
    Tasks::disallow_xy<Slot::Source, 0>(context);
    if (both_sources) {
        DisallowXySecondSource(context);
    }
}

void SetLoad(Dcode& d, OpCode::Op opcode) {
    d.opcode = opcode;
    d.kind = Dcode::kKindLoad;
}

// llock, scond and their 64-bit forms: exclusive accesses, bit 15 is .di.
bool ExclusiveGate(Dcode::Context& context, bool pair) {
    const arch::conf::IsaOptions& isa = context.isa;
    const bool ok = pair ? isa.traits().heron_synchronisation && isa.ll64_option && isa.atomic_option
                         : !isa.IsFinch() && isa.atomic_option;
    if (!ok) {
        context.dcode->errors |= Dcode::kErrorIllegalInstruction;
    }
    return ok;
}

void SetExclusive(Dcode& d, OpCode::Op opcode, uint32_t kind) {
    d.opcode = opcode;
    d.kind = kind;
    if (fields::F(d.inst) != 0) {
        d.flags |= Dcode::kFlagDirectAccess;
    }
}

// The u5 field of the 16-bit memory formats.
uint32_t U5(uint32_t inst) {
    return fields::Bits(inst, 20, 16);
}

// push_s and pop_s name their register by bits 20..16: 1 the b register, 17 BLINK.
bool StackRegister(Dcode& d, uint8_t* reg) {
    switch (U5(d.inst)) {
    case 1:
        *reg = fields::B16(d.inst);
        return true;
    case 17:
        *reg = Dcode::kRegBlink;
        return true;
    default:
        d.errors |= Dcode::kErrorIllegalInstruction;
        return false;
    }
}

// enter_s and leave_s: the register count and the BLINK mark.
void EnterLeave(Dcode::Context& context, OpCode::Op opcode) {
    Dcode& d = *context.dcode;
    if (context.isa.code_density_option == 0) {
        Tasks::inst_error(context);
        return;
    }
    d.opcode = opcode;
    d.kind = Dcode::kKindEnterLeave;
    const uint32_t count = fields::Bits(d.inst, 20, 17);
    d.imm2 = count;
    d.imm_flags |= Dcode::kImmSrc2;
    if (fields::Bits(d.inst, 25, 25) != 0) {
        d.flags |= Dcode::kFlagLink;
    }
    d.errors |= Dcode::kErrorControlTransfer;
    // r13 upwards are saved; the 16-register file has only r13 to r15 of them.
    const uint32_t limit = context.isa.rgf_reduced ? 3 : 14;
    if (count > limit) {
        Tasks::inst_error(context);
    }
}

} // namespace

void Tasks::load_32(Context& context) {
    Dcode& d = *context.dcode;
    Wiring::Wire<Slot::Source, 0>(context, fields::B(d.inst));
    Wiring::WireImmediate(context, S9(d.inst));
    DecodeLoad32(context, LoadS9Fields(d.inst));
}

void Tasks::load_rr_32(Context& context) {
    Dcode& d = *context.dcode;
    Wiring::Wire<Slot::Source, 0>(context, fields::B(d.inst));
    Wiring::Wire<Slot::Source, 1>(context, fields::C(d.inst));
    d.set_flags = fields::F(d.inst);
    DecodeLoad32(context, LoadRrFields(d.inst));
}

void Tasks::store_32(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    const uint32_t zz = fields::Bits(inst, 2, 1);
    const uint32_t aa = fields::Bits(inst, 4, 3);
    d.kind = Dcode::kKindStore;
    const uint8_t base = fields::B(inst);
    Wiring::Wire<Slot::Source, 0>(context, base);
    static constexpr OpCode::Op kStores[4] = {OpCode::st_word, OpCode::st_byte, OpCode::st_half,
                                              OpCode::st_dword};
    const bool dword = zz == kDouble;
    if (dword && !context.isa.ll64_option) {
        d.errors |= Dcode::kErrorIllegalOperand;
    } else {
        d.opcode = kStores[zz];
    }
    if (fields::Bits(inst, 0, 0) != 0) {
        Wiring::WireImmediate(context, fields::SignExtend(fields::C(inst), 6));
    } else if (dword) {
        Wiring::WirePair<Slot::Source, 1>(context, fields::C(inst));
    } else {
        Wiring::Wire<Slot::Source, 1>(context, fields::C(inst));
    }
    d.target = S9(inst);
    d.imm_flags |= Dcode::kImmStoreOffset;
    if (aa == kScaled) {
        if (zz == kByte) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else {
            SetScaled(d, zz == kHalf ? 1 : 2);
        }
    } else if (aa != kNoUpdate) {
        if (base == Dcode::kRegLimm) {
            d.errors |= Dcode::kErrorIllegalInstruction;
        } else {
            Wiring::Wire<Slot::Destination, 0>(context, base);
        }
        SetPostUpdate(d, aa);
    }
    if (fields::Bits(inst, 5, 5) != 0) {
        d.flags |= Dcode::kFlagDirectAccess;
    }
    disallow_xy<Slot::Source, 0>(context);
}

void Tasks::ld_s_rr(Context& context) {
    SetLoad(*context.dcode, OpCode::ld_word);
    CheckLoad16(context, true);
}

void Tasks::ldw_s_rr(Context& context) {
    SetLoad(*context.dcode, OpCode::ld_half_u);
    CheckLoad16(context, true);
}

void Tasks::ldb_s_rr(Context& context) {
    Dcode& d = *context.dcode;
    SetLoad(d, OpCode::ld_byte_u);
    auto is_link = [](uint8_t reg) { return reg == Dcode::kRegIlink1 || reg == Dcode::kRegIlink2; };
    if (is_link(d.dst1_reg) || is_link(d.dst2_reg)) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    CheckLoad16(context, true);
}

void Tasks::load_16(Context& context) {
    Dcode& d = *context.dcode;
    Wiring::Wire<Slot::Destination, 1>(context, fields::C16(d.inst));
    Wiring::Wire<Slot::Source, 0>(context, fields::B16(d.inst));
    Wiring::WireImmediate(context, U5(d.inst));
    CheckLoad16(context, false);
}

void Tasks::store_16(Context& context) {
    Dcode& d = *context.dcode;
    Wiring::Wire<Slot::Source, 0>(context, fields::B16(d.inst));
    Wiring::Wire<Slot::Source, 1>(context, fields::C16(d.inst));
    d.target = U5(d.inst);
    d.imm_flags |= Dcode::kImmStoreOffset;
    disallow_xy<Slot::Source, 0>(context);
}

void Tasks::mem_sp_16(Context& context) {
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
    Wiring::WireImmediate(context, U5(context.dcode->inst));
}

void Tasks::r0_gp_16(Context& context) {
    Wiring::WireFixed<Slot::Destination, 1>(context, 0);
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegGp);
    Wiring::WireImmediate(context, fields::SignExtend(fields::Bits(context.dcode->inst, 24, 16), 9));
    CheckUpper32(context);
}

void Tasks::load_pcl_16(Context& context) {
    Dcode& d = *context.dcode;
    SetLoad(d, OpCode::ld_word);
    Wiring::Wire<Slot::Destination, 1>(context, fields::B16(d.inst));
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegPcl);
    Wiring::WireImmediate(context, fields::Bits(d.inst, 23, 16));
    SetScaled(d, 2);
    CheckLpCountLoad(d);
    CheckUpper32(context);
}

void Tasks::pop_16(Context& context) {
    Dcode& d = *context.dcode;
    SetLoad(d, OpCode::ld_word);
    Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegSp);
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
    Wiring::WireImmediate(context, 4);
    d.flags |= Dcode::kFlagPostUpdate;
    uint8_t reg = 0;
    if (StackRegister(d, &reg)) {
        Wiring::WireFixed<Slot::Destination, 1>(context, reg);
    }
    CheckLpCountLoad(d);
    CheckUpper32(context);
}

void Tasks::push_16(Context& context) {
    Dcode& d = *context.dcode;
    d.opcode = OpCode::st_word;
    d.kind = Dcode::kKindStore;
    Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegSp);
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
    d.target = static_cast<uint32_t>(-4);
    d.imm_flags |= Dcode::kImmStoreOffset;
    uint8_t reg = 0;
    if (StackRegister(d, &reg)) {
        Wiring::WireFixed<Slot::Source, 1>(context, reg);
    }
}

void Tasks::arith_sp_sp(Context& context) {
    Wiring::WireFixed<Slot::Source, 0>(context, Dcode::kRegSp);
    Wiring::WireFixed<Slot::Destination, 0>(context, Dcode::kRegSp);
    Wiring::WireImmediate(context, U5(context.dcode->inst) * 4);
}

void Tasks::ldi(Context& context) {
    Dcode& d = *context.dcode;
    if (context.isa.code_density_option <= 1) {
        inst_error(context);
        return;
    }
    SetLoad(d, OpCode::ldi);
    // The table base is read from its auxiliary register, not from a core register.
    d.src1 = &context.state.auxs[kAuxLdiBase];
    SetScaled(d, 2);
    Wiring::Wire<Slot::Destination, 1>(context, fields::B(d.inst));
    CheckLpCountLoad(d);
    CheckUpper32(context);
    DisallowXySecondSource(context);
}

void Tasks::llock(Context& context) {
    Dcode& d = *context.dcode;
    if (!ExclusiveGate(context, false)) {
        return;
    }
    SetExclusive(d, OpCode::llock, Dcode::kKindLoad);
    CheckLpCountLoad(d);
    CheckUpper32(context);
    disallow_xy<Slot::Source, 0>(context);
}

void Tasks::scond(Context& context) {
    Dcode& d = *context.dcode;
    if (!ExclusiveGate(context, false)) {
        return;
    }
    SetExclusive(d, OpCode::scond, Dcode::kKindStore);
    CheckLpCountLoad(d);
    disallow_xy<Slot::Source, 0>(context);
}

void Tasks::llockd(Context& context) {
    Dcode& d = *context.dcode;
    if (!ExclusiveGate(context, true)) {
        return;
    }
    SetExclusive(d, OpCode::llockd, Dcode::kKindLoad);
    CheckLpCountLoad(d);
}

void Tasks::scondd(Context& context) {
    Dcode& d = *context.dcode;
    if (!ExclusiveGate(context, true)) {
        return;
    }
    SetExclusive(d, OpCode::scondd, Dcode::kKindStore);
    CheckLpCountLoad(d);
}

void Tasks::ex(Context& context) {
    Dcode& d = *context.dcode;
    if (context.isa.IsFinch()) {
        inst_error(context);
        return;
    }
    // The caller wired the b field as the first destination; ex reads and writes it as the
    // exchanged register, with the address in the second source.
    const uint8_t reg = d.dst1_reg;
    d.dst_flags &= ~Dcode::kDst1;
    d.dst1 = nullptr;
    Wiring::Wire<Slot::Source, 0>(context, reg);
    Wiring::Wire<Slot::Destination, 1>(context, reg);
    d.opcode = OpCode::ex;
    d.kind = Dcode::kKindExchange;
    if (fields::F(d.inst) != 0) {
        d.flags |= Dcode::kFlagDirectAccess;
    }
    if (reg == Dcode::kRegLpCount || reg == Dcode::kRegLimm) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    CheckUpper32(context);
    DisallowXySecondSource(context);
}

void Tasks::aex(Context& context) {
    Dcode& d = *context.dcode;
    if (!fields::IsWren11(context.isa)) {
        inst_error(context);
        return;
    }
    d.opcode = OpCode::aex;
    d.kind = Dcode::kKindMove;
    d.flags |= Dcode::kFlagAuxAccess;
    // The core register is both read and written: the first destination is the first source.
    d.dst1_reg = d.src1_reg;
    d.dst1 = d.src1;
    if ((d.src_flags & Dcode::kSrc1) != 0) {
        d.dst_flags |= Dcode::kDst1;
        if ((context.regs.writable >> d.src1_reg & 1) == 0) {
            // A register that may be read but not written cannot take the exchanged value.
            d.errors |= Dcode::kErrorIllegalOperand;
        }
    }
    if ((d.ext_regs & 0x1) != 0) {
        d.ext_regs |= 0x100;
    } else {
        d.ext_regs &= ~0x100;
    }
    if (d.src1_reg == Dcode::kRegLimm) {
        d.errors |= Dcode::kErrorIllegalInstruction;
    }
    if (context.isa.xy_option && fields::IsXyRegister(d.src1_reg) && (d.ext_regs & 0x1) == 0) {
        d.flags |= Dcode::kFlagExtCoreReg;
        if (context.xy != nullptr) {
            context.xy->DecodeXyOperand(d.src1_reg, 2, &d);
        }
    }
}

void Tasks::group8(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    if (fields::Bits(inst, 18, 18) == 0) {
        // mov_s g, h is accepted on all second-generation cores, Wren version 1 included: code
        // built for Wren version 1 uses it throughout (mostly with h 30, the long immediate).
        Wiring::WireH(context, fields::H16Zornv2(inst));
        const uint8_t g = fields::Bits(inst, 26, 24) | fields::Bits(inst, 20, 19) << 3;
        if (g == Dcode::kRegIlink2) {
            // g 30 discards the result, as the h destinations do.
            d.dst1_reg = Dcode::kRegLimm;
            d.dst_flags &= ~Dcode::kDst1;
            d.dst1 = &context.state.R[Dcode::kRegLimm];
        } else {
            d.dst1_reg = g;
            d.dst_flags |= Dcode::kDst1;
            if ((context.regs.writable >> g & 1) == 0) {
                d.errors |= Dcode::kErrorIllegalOperand;
            } else {
                d.dst1 = &context.state.R[g];
            }
        }
        d.src_flags &= ~Dcode::kSrc1;
        d.opcode = OpCode::mov;
        d.kind = Dcode::kKindMove;
        return;
    }
    if (context.isa.code_density_option <= 1) {
        inst_error(context);
        return;
    }
    // ld_s r0-r3, [h, u]: the offset is a word multiple, bit 26 its bit 4, bits 20..19 bits 3..2.
    regs_h_16(context);
    Wiring::WireImmediate(context, fields::Bits(inst, 26, 26) << 4 | fields::Bits(inst, 20, 19) << 2);
    Wiring::Wire<Slot::Destination, 1>(context, fields::Bits(inst, 25, 24));
    SetLoad(d, OpCode::ld_word);
    CheckUpper32(context);
}

void Tasks::group9(Context& context) {
    Dcode& d = *context.dcode;
    const uint32_t inst = d.inst;
    if (context.isa.code_density_option <= 1) {
        inst_error(context);
        return;
    }
    Wiring::Wire<Slot::Source, 0>(context, fields::B16(inst));
    if (fields::Bits(inst, 19, 19) != 0) {
        // add_s r0/r1, b, u6
        Wiring::WireImmediate(context, fields::Bits(inst, 18, 16) | fields::Bits(inst, 22, 20) << 3);
        Wiring::Wire<Slot::Destination, 0>(context, fields::Bits(inst, 23, 23));
        SetOperation(d, OpCode::add, Dcode::kKindArithmetic, kZNCV);
        return;
    }
    Wiring::Wire<Slot::Source, 1>(context, fields::C16(inst));
    const uint8_t a = fields::RegisterCode(fields::Bits(inst, 18, 16));
    if (fields::Bits(inst, 20, 20) != 0) {
        Wiring::Wire<Slot::Destination, 0>(context, a);
        SetOperation(d, OpCode::sub, Dcode::kKindArithmetic, kZNCV);
        return;
    }
    // ld_s.as a, [b, c]
    SetLoad(d, OpCode::ld_word);
    SetScaled(d, 2);
    Wiring::Wire<Slot::Destination, 1>(context, a);
    CheckLpCountLoad(d);
    CheckUpper32(context);
}

void Tasks::enter_s(Context& context) {
    EnterLeave(context, OpCode::enter);
}

void Tasks::leave_s(Context& context) {
    Dcode& d = *context.dcode;
    EnterLeave(context, OpCode::leave);
    if (!d.IsException() && fields::Bits(d.inst, 26, 26) != 0) {
        d.flags |= Dcode::kFlagJumpThroughBlink;
    }
}

} // namespace kestro::isa::zorn

/*
 * Turns one instruction word into a decode record by picking a path from its major opcode and
 * letting the field tasks fill the record through the shared context. Extensions can take a word
 * ahead of the built-in tables, either through the early check or by claiming one of majors 5 to
 * 8. Unless that early check yields an extension instruction, control ends in FinaliseTask, which
 * needs the operation and operands to be in place already.
 */
#include "VectorDecodeTasks.h"
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/DecodeOperations.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"

namespace kestro::isa::zorn {

namespace {

using Tasks = Dcode::ScalarDecodeTasks;

// Major opcodes of the 32-bit encodings; 8 and above are 16-bit encodings.
enum Major : uint32_t {
    kMajorBranch = 0,
    kMajorBranchLink = 1,
    kMajorLoad = 2,
    kMajorStore = 3,
    kMajorGeneral = 4,
    kMajorExtension5 = 5,
    kMajorExtension6 = 6,
    kMajorExtension7 = 7,
    kMajor8 = 8,
};

bool ClaimsMajor(const Dcode::Context& context, uint32_t major) {
    return context.extensions != nullptr && context.extensions->IsEiaMajorOpcode(major);
}

void DecodeExtensionMajor(Dcode::Context& context, uint32_t major) {
    Dcode& d = *context.dcode;
    if (ClaimsMajor(context, major)) {
        Tasks::eia(context, major);
        // A zero sub_op after the extension lookup means the claim did not match this word, so the
        // built-in table gets its turn.
        if (d.sub_op != 0) {
            return;
        }
        // The lookup works on the same record, so it is reset before the built-in task fills it.
        ops::StartRecord(d, 4);
    }
    major == kMajorExtension5 ? Tasks::extension_5_32(context) : Tasks::extension_6_32(context);
}

void Decode16(Dcode::Context& context, uint32_t major) {
    Dcode& d = *context.dcode;
    if (context.isa.vec_option && (major == 18 || major == 19)) {
        // With the vector unit these majors hold 32-bit vector instructions.
        major == 18 ? VectorDecodeTasks::vec1_task(context) : VectorDecodeTasks::vec1X_task(context);
        return;
    }
    // Set before the refusal below, so that a rejected 16-bit word still has a size of 2. Majors
    // 18 and 19 with the vector unit left above and keep the size of 4 from StartRecord.
    d.flags |= Dcode::kFlag16Bit;
    d.size = 2;
    if (context.isa.vec_option && (major == 17 || major == 21 || major == 22 || major == 31)) {
        // These encodings belong to the vector instructions when the vector unit is present.
        Tasks::inst_error(context);
        return;
    }
    Tasks::format_16(context, major);
}

// Major 1: branch-and-link, or compare-and-branch when bit 16 is set.
void DecodeMajor1(Dcode::Context& context) {
    const uint32_t inst = context.dcode->inst;
    if (fields::Bits(inst, 16, 16) == 0) {
        fields::Bits(inst, 17, 17) == 0 ? Tasks::bl_cond(context) : Tasks::bl_ucond(context);
        return;
    }
    // The operand form is chosen by bit 4 alone; the operation and condition come from bits 2..0
    // afterwards.
    fields::Bits(inst, 4, 4) == 0 ? Tasks::regs_bc_32(context) : Tasks::regs_bu6_32(context);
    // By bits 2..0: brcc eq, ne, lt, ge, lo, hs, then bbit0 and bbit1.
    struct CompareBranch {
        OpCode::Op opcode;
        uint8_t condition;
    };
    static constexpr CompareBranch kCompareBranches[8] = {
        {OpCode::brcc, 1}, {OpCode::brcc, 2}, {OpCode::brcc, 11}, {OpCode::brcc, 10},
        {OpCode::brcc, 5}, {OpCode::brcc, 6}, {OpCode::bbit0, 1}, {OpCode::bbit1, 2},
    };
    // Three bits cannot index past the eight rows. For example, 3 picks brcc with condition 10
    // (ge), and 6 picks bbit0.
    const CompareBranch& row = kCompareBranches[fields::Bits(inst, 2, 0)];
    Tasks::brcc_bbit(context, row.opcode, row.condition);
}

} // namespace

void Dcode::Decode(Context& context) {
    // The tasks find the record through the context, so this must come before the first of them
    // runs.
    context.dcode = this;
    const arch::conf::IsaOptions& isa = context.isa;
    ops::StartRecord(*this, 4);
    if (isa.extensions.always_check_ext_dcode && context.extensions != nullptr &&
        context.extensions->HasInstructionApis()) {
        Tasks::extension_instruction(context);
        if (opcode == OpCode::ext_inst) {
            return;
        }
    }
    const uint32_t major = fields::Major(inst);
    switch (major) {
    case kMajorBranch:
        fields::Bits(inst, 16, 16) == 0 ? Tasks::br_cond(context) : Tasks::br_ucond(context);
        break;
    case kMajorBranchLink:
        DecodeMajor1(context);
        break;
    case kMajorLoad:
        Tasks::load_32(context);
        break;
    case kMajorStore:
        Tasks::store_32(context);
        break;
    case kMajorGeneral:
        Tasks::general_32(context);
        break;
    case kMajorExtension5:
    case kMajorExtension6:
        DecodeExtensionMajor(context, major);
        break;
    case kMajorExtension7:
        ClaimsMajor(context, major) ? Tasks::eia(context, major) : Tasks::inst_error(context);
        break;
    case kMajor8:
        // Major 8 is a 16-bit encoding on the second generation only; elsewhere it is extension
        // space, and an error if unclaimed.
        if (fields::IsZornv2(isa)) {
            Decode16(context, major);
        } else if (ClaimsMajor(context, major)) {
            Tasks::eia(context, major);
        } else {
            Tasks::inst_error(context);
        }
        break;
    default:
        Decode16(context, major);
        break;
    }
    // Must precede FinaliseTask, so that the final step sees the error bit.
    if (kind == 0 && opcode == OpCode::exception) {
        errors |= kErrorIllegalInstruction;
    }
    Tasks::FinaliseTask(context);
}

} // namespace kestro::isa::zorn

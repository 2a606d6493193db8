#ifndef KESTRO_ISA_ZORN_DCODE_H
#define KESTRO_ISA_ZORN_DCODE_H

#include <cstddef>
#include <cstdint>

#include "isa/zorn/OpCode.h"

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::sys::cpu {
struct State;
namespace exc {
class Exception;
}
} // namespace kestro::sys::cpu

namespace kestro::isa::zorn {

class ExtensionLookupInterface;

// The operand slots of a decoded instruction, as template arguments of the wiring operations.
struct DcodeSourceDestinationEnumWrapper {
    enum Kind : uint8_t { Source, Destination };
};

// The decoded form of one instruction. The decoder fills it in place and resolves every operand
// into a pointer to 32-bit storage (a register of the core's `State`, the staged loop count, or
// one of the record's own immediate slots), so the engines execute it without looking at the
// encoding again. A plain value: it owns nothing and is copied by assignment; its pointers stay
// valid while the core's `State` lives.
class Dcode {
public:
    enum Kind : uint32_t {
        kKindArithmetic = 0x1,
        kKindLogical = 0x2,
        kKindMove = 0x4,
        kKindExtension = 0x8,
        kKindMultiply16 = 0x10,
        kKindMultiply32 = 0x20,
        kKindMultiplyAccumulate = 0x40,
        kKindLoad = 0x100,
        kKindStore = 0x200,
        kKindExchange = 0x400,
        kKindEnterLeave = 0x800,
        kKindBranch = 0x1000,
        kKindJump = 0x2000,
        kKindFlag = 0x4000,
        kKindTrap = 0x8000,
        kKindSystem = 0x10000,
        kKindException = 0x80000000,
    };
    // Timing models and the JIT test `kind` against this to learn whether memory is accessed.
    static constexpr uint32_t kKindMemoryMask = 0xF00;

    // Bits of `src_flags`.
    enum SourceFlag : uint8_t {
        kSrc1 = 0x1, // the first source is read from `src1`
        kSrc2 = 0x2,
        kSrc1Pair = 0x4, // a 64-bit register pair
        kSrc2Pair = 0x8,
        kSrc1Vector = 0x10,
        kSrc2Vector = 0x20, // a vector register or a splatted immediate
        kSrc1Predicate = 0x40,
        kSrc2Predicate = 0x80,
    };
    // Bits of `dst_flags`.
    enum DestinationFlag : uint8_t {
        kDst1 = 0x1, // `dst1` is written
        kDst2 = 0x2,
        kDst1Pair = 0x4,
        kDst2Pair = 0x8,
        kDst1Vector = 0x10,
        kDst1Predicate = 0x40,
    };
    // Bits of `flags`.
    enum InstructionFlag : uint16_t {
        kFlag16Bit = 0x1,
        kFlagJumpThroughBlink = 0x2,
        kFlagPostUpdate = 0x4, // the access uses the old base, which is then written back
        kFlagLink = 0x8,
        kFlagDelaySlot = 0x10,
        kFlagAuxAccess = 0x20,
        kFlagExtCoreReg = 0x40,   // an operand in r32..r55
        kFlagDirectAccess = 0x80, // .di, ex, llock, scond
        kFlagDrainsPipeline = 0x100,
        kFlagConditionalException = 0x200, // the exception record is taken only if `cc` holds
        kFlagExecuteIndexed = 0x400,
        kFlagWasControlTransfer = 0x800,
    };
    // Bits of `imm_flags`.
    enum ImmediateFlag : uint8_t {
        kImmLimm = 0x1, // a 32-bit long immediate follows and fills `imm1`
        kImmSrc2 = 0x2, // `src2` points at `imm2`
        kImmStoreOffset = 0x4,
        kImmTarget = 0x8,
        kImmScaled = 0x10,
        kImmPluginLimm = 0x20,
    };
    // Bits of `errors`. The first three make the final decode step produce the exception
    // record; kErrorControlTransfer only marks branches and jumps for the fetch unit.
    enum ErrorBit : uint8_t {
        kErrorIllegalOperand = 0x1,
        kErrorIllegalInstruction = 0x2,
        kErrorReservedEncoding = 0x4,
        kErrorControlTransfer = 0x8,
        kErrorFatalMask = 0x7,
    };

    // Register numbers with fixed roles.
    static constexpr uint8_t kRegGp = 26;
    static constexpr uint8_t kRegSp = 28;
    static constexpr uint8_t kRegIlink1 = 29;
    static constexpr uint8_t kRegIlink2 = 30;
    static constexpr uint8_t kRegBlink = 31;
    static constexpr uint8_t kRegFirstXy = 32;
    static constexpr uint8_t kRegLastXy = 55;
    static constexpr uint8_t kRegLpCount = 60;
    static constexpr uint8_t kRegReserved = 61;
    static constexpr uint8_t kRegLimm = 62;
    static constexpr uint8_t kRegPcl = 63;

    // An XY-memory operand descriptor, filled by the XY memory unit.
    struct XyOperand {
        uint8_t pointer;
        uint8_t modifier;
        uint8_t reg;
    };

    // Which core registers may be read and written: bit n stands for register n.
    struct RegisterSets {
        uint64_t readable;
        uint64_t writable;
    };

    // What the decoder needs of the core's XY memory unit: the descriptor of an XY operand
    // (operand index 0 first source, 1 second source, 2 first destination, 3 second
    // destination), which the unit writes into `xy_ops` and `xy_mask`.
    class XyOperandDecoderInterface {
    public:
        virtual ~XyOperandDecoderInterface() = default;
        virtual void DecodeXyOperand(uint32_t reg, uint32_t operand_index, Dcode* dcode) = 0;
        // The register the unit maps `reg` to for a map kind, 0 when none; kind 0 gives the
        // partner register that dmulpf and dmacpf write as their second result.
        virtual uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) = 0;
    };

    struct PermissionScratch;
    struct Context;
    class ScalarOperandWiring;
    class ScalarDecodeTasks;

    // Decodes the word in `inst` in place. Afterwards `opcode` is `exception` exactly when the
    // instruction cannot execute as decoded; nothing is ever reported on the host.
    void Decode(Context& context);

    // Back to the reset state: the exception record with every code of `elem_sizes` 32-bit.
    void Reset() { *this = Dcode(); }

    const char* GetOpcodeAsString() const;
    uint8_t GetMetronDefaultLatency() const;
    // Extension instructions keep a handle of their record in `sub_op` (a host pointer does not
    // fit in 32 bits), so the questions about them need the extension manager that issued it;
    // without one an extension instruction counts as single-cycle.
    bool IsMultiCycleInst(const arch::conf::IsaOptions& isa,
                          const ExtensionLookupInterface* extensions = nullptr) const;
    bool IsMultiCycleEiaInst(const ExtensionLookupInterface* extensions) const;
    bool IsLinkRegAccessInst(const arch::conf::IsaOptions& isa) const;
    // The second source as a 64-bit register pair of `registers` (the core's r0..r63); an
    // immediate source gives the immediate in both halves. `high_word_first` is the register
    // file's word-order flag.
    uint64_t GetPair(const uint32_t* registers, bool high_word_first) const;

    bool IsException() const { return opcode == OpCode::exception; }

    uint32_t kind = kKindException;
    uint8_t src1_reg = 0;
    uint8_t src2_reg = 0;
    uint8_t dst1_reg = 0;
    uint8_t dst2_reg = 0;
    // First halfword in bits 31..16, second in 15..0; a 16-bit instruction sits in 31..16.
    uint32_t inst = 0;
    uint8_t src_flags = 0;
    uint8_t dst_flags = 0;
    // 2-bit element-size codes: bits 3..2 first source, 5..4 second source, 7..6 first
    // destination; 0 8-bit, 1 16-bit, 2 32-bit.
    uint8_t elem_sizes = 0xAA;
    uint16_t flags = 0;
    uint8_t opcode = OpCode::exception;
    uint8_t size = 0;
    uint32_t* src1 = nullptr;
    uint32_t* src2 = nullptr;
    uint32_t* dst1 = nullptr;
    uint32_t* dst2 = nullptr;
    uint32_t imm1 = 0;
    // Short immediates and, in the exception record, the ECR.
    uint32_t imm2 = 0;
    uint32_t target = 0;
    uint8_t addr_shift = 0;
    uint8_t limm_size = 0;
    uint8_t imm_flags = 0;
    uint32_t sub_op = 0;
    // The plug-in that decoded an `ext_inst`, or the extension condition record.
    const void* ext = nullptr;
    XyOperand xy_ops[4] = {};
    uint8_t cc = 0;
    uint8_t set_flags = 0;
    uint8_t writes_z = 0;
    uint8_t writes_n = 0;
    uint8_t writes_c = 0;
    uint8_t writes_v = 0;
    uint8_t fetch_size = 0;
    uint8_t errors = 0;
    uint16_t latency = 0;
    uint16_t extra_cycles = 0;
    uint8_t pipe_class = 0;
    uint8_t pipe_subclass = 0;
    uint8_t xy_mask = 0;
    // Low byte sources (0x1, 0x2, pair seconds 0x10, 0x20), high byte destinations.
    uint16_t ext_regs = 0;
    uint32_t xpu_perms = 0;
    uint8_t kernel_only = 0;
    uint32_t ap_matches = 0;
    // How the fast engine's lean run executes the record, worked out the first time it runs
    // there; 0 (not yet) after every decode. Only that engine reads or writes it.
    uint8_t lean_form = 0;
};

// The field order is shared with the fetch unit, the JIT and the co-simulation interface. On
// this 64-bit host the pointers take 8 bytes; the offsets below pin that layout.
static_assert(offsetof(Dcode, kind) == 0);
static_assert(offsetof(Dcode, dst2_reg) == 7);
static_assert(offsetof(Dcode, inst) == 8);
static_assert(offsetof(Dcode, elem_sizes) == 14);
static_assert(offsetof(Dcode, flags) == 16);
static_assert(offsetof(Dcode, size) == 19);
static_assert(offsetof(Dcode, src1) == 24);
static_assert(offsetof(Dcode, dst2) == 48);
static_assert(offsetof(Dcode, imm1) == 56);
static_assert(offsetof(Dcode, imm2) == 60);
static_assert(offsetof(Dcode, target) == 64);
static_assert(offsetof(Dcode, imm_flags) == 70);
static_assert(offsetof(Dcode, sub_op) == 72);
static_assert(offsetof(Dcode, ext) == 80);
static_assert(offsetof(Dcode, xy_ops) == 88);
static_assert(offsetof(Dcode, cc) == 100);
static_assert(offsetof(Dcode, errors) == 107);
static_assert(offsetof(Dcode, latency) == 108);
static_assert(offsetof(Dcode, xy_mask) == 114);
static_assert(offsetof(Dcode, ext_regs) == 116);
static_assert(offsetof(Dcode, xpu_perms) == 120);
static_assert(offsetof(Dcode, kernel_only) == 124);
static_assert(offsetof(Dcode, ap_matches) == 128);
static_assert(offsetof(Dcode, lean_form) == 132);
static_assert(sizeof(Dcode) == 136);

// Gathered while wiring, which the extension permission check reads: per operand slot (first
// source, second source, first destination, second destination) the extension permission bits
// and the kernel-only mark, the same for the condition code, and for the instruction itself
// (an extension instruction, an FPX operation).
struct Dcode::PermissionScratch {
    uint32_t perms[4] = {};
    uint8_t kernel_only[4] = {};
    uint32_t cond_perms = 0;
    uint8_t cond_kernel_only = 0;
    uint32_t inst_perms = 0;
    uint8_t inst_kernel_only = 0;
};

// The core as one decode sees it, built on the caller's stack. The processor provides it; the
// extension manager and the XY memory unit are optional (null when the core has none).
struct Dcode::Context : Dcode::PermissionScratch {
    Context(Dcode* dcode, uint32_t pc, uint32_t avail, sys::cpu::State& state,
            const arch::conf::IsaOptions& isa, const RegisterSets& regs,
            const sys::cpu::exc::Exception& exception, const ExtensionLookupInterface* extensions = nullptr,
            XyOperandDecoderInterface* xy = nullptr)
        : dcode(dcode), pc(pc), avail(avail), state(state), isa(isa), regs(regs), exception(exception),
          extensions(extensions), xy(xy) {}

    Dcode* dcode;
    uint32_t pc;
    // Bytes available at `pc`: 4, or 2 when only the first halfword was fetched.
    uint32_t avail;
    sys::cpu::State& state;
    const arch::conf::IsaOptions& isa;
    const RegisterSets& regs;
    // Gives the ECRs in the core family's numbering.
    const sys::cpu::exc::Exception& exception;
    const ExtensionLookupInterface* extensions;
    XyOperandDecoderInterface* xy;
};

} // namespace kestro::isa::zorn

#endif

/*
 * Checks how extension instruction words decode on different cores with different optional units
 * switched on or off. Each test encodes a word, sets the options on a fresh core context, decodes
 * into a Dcode record and compares the record's fields with expected values. One table holds
 * accepted forms with their operation, operand slots, pair bits and flag update, and a second
 * holds forms that must turn into the illegal-instruction record. Two further tests cover details
 * the tables have no column for: replicated immediates and the XY partner register of dmulpf.
 * Options must be set before decoding, because the decode reads them from the bench.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing::decode_extension_test {
namespace {

using arch::conf::IsaOptions;
namespace x5 = enc::x5;
namespace x5sop = enc::x5sop;
namespace x5zop = enc::x5zop;
namespace x6 = enc::x6;
namespace x6sop = enc::x6sop;
using Dsp = OpCode::ExtDspOp;
using Ext = OpCode::ExtOp;

// The option groups the extension tables test, applied over a bench's defaults (swap, norm,
// barrel shifter and shift assist on, every other group off).
enum ExtOption : uint32_t {
    // No bits set does not mean a bare core: swap and the barrel shifter stay on, so rows such as
    // "swap" and "aslm" decode with kNoOpts.
    kNoOpts = 0,
    kDivRem = 1u << 0,
    kDsp1 = 1u << 1,
    kDsp2 = 1u << 2,
    kSat = 1u << 3,
    kMult32 = 1u << 4,
    kMult32d = 1u << 5,
    kMacd = 1u << 6,
    kQmpy = 1u << 7,
    kFpus = 1u << 8,
    kFpud = 1u << 9,
    kFpuMac = 1u << 10,
    kSpfp = 1u << 11,
    kDpfp = 1u << 12,
    kUix = 1u << 13,
    kCrc = 1u << 14,
    kMul32x16 = 1u << 15,
    // This bit and kNoShift work the other way round from the rest: setting them takes away
    // something that is on by default, which lets a row test the refusal of swap or of a barrel
    // shift.
    kNoSwap = 1u << 16,
    kFpusDiv = 1u << 17,
    kNoShift = 1u << 18,
};

// Translates a row's option bits into the bench's IsaOptions. Each field is assigned outright, so
// a second call replaces the first one's choice instead of adding to it. Fields it does not name,
// such as dmulpf and xy_option, keep what the bench had, and a test that needs those sets them
// itself.
void Configure(DecodeBench& bench, uint32_t options) {
    IsaOptions& isa = bench.isa;
    isa.div_rem_option = (options & kDivRem) ? 1 : 0;
    // The DSP option is a level and not a set of bits, so the higher request wins: kDsp1 | kDsp2
    // gives 2, kDsp1 alone gives 1, and neither gives 0.
    isa.dsp_option = (options & kDsp2) ? 2 : (options & kDsp1) ? 1 : 0;
    isa.sat = (options & kSat) != 0;
    // The multiplier options share one mask, which is rebuilt from zero here, so any multiplier
    // bit set earlier is lost. For example kMult32 | kMult32d yields IsaOptions::kMult32 |
    // IsaOptions::kMult32Dsp, which the "mul64 mult32d" row needs to reach mul64_dsp instead of
    // mul64.
    isa.mpy_options = ((options & kMult32) ? IsaOptions::kMult32 : 0) |
                      ((options & kMult32d) ? IsaOptions::kMult32Dsp : 0) |
                      ((options & kMacd) ? IsaOptions::kMacd : 0) |
                      ((options & kQmpy) ? IsaOptions::kQmpyh : 0);
    isa.fpus_option = (options & kFpus) != 0;
    isa.fpud_option = (options & kFpud) != 0;
    isa.fpu_mac_option = (options & kFpuMac) != 0;
    isa.fpus_div_option = (options & kFpusDiv) != 0;
    isa.spfp = (options & kSpfp) != 0;
    isa.dpfp = (options & kDpfp) != 0;
    isa.uix = (options & kUix) != 0;
    isa.crc = (options & kCrc) != 0;
    isa.mul32x16 = (options & kMul32x16) != 0;
    // The test is against zero because the option bit means "remove": kNoOpts gives true here and
    // for the barrel shifter below.
    isa.swap_option = (options & kNoSwap) == 0;
    isa.barrel_shifter = (options & kNoShift) == 0;
}

// One accepted instruction and the record it must decode to. Rows are initialised by position, so
// a new or moved field means changing every row of the table.
struct ExtensionCase {
    const char* name;
    Core core;
    // The same encoding can depend on different options in different families: adds is accepted
    // under kDsp1 on kWren11 and under kSat on kPlover. Core and options therefore have to be
    // chosen together.
    uint32_t options;
    uint32_t word;
    uint8_t opcode;
    // Its meaning depends on opcode: an ExtDspOp value for zornext_dsp_inst, an ExtOp value for
    // zornext_inst, and a plain operation number for zornext_fpu_inst. Instructions with an opcode
    // of their own, such as swap or crc, expect 0.
    uint32_t sub_op;
    uint32_t kind;
    Slots slots;   // register numbers, kAbsent for a slot that is not present
    // For example qmpyh 4, 6, 8 expects kD1P | kS1P | kS2P because all three operands are register
    // pairs, while dmpywh 4, 6, 3 drops kS2P because its last operand is a single register.
    uint8_t pairs; // src_flags pair bits | dst_flags pair bits << 4
    // Not simply the F bit of the encoding. For vadd2h that bit selects the other operation,
    // vadds2h, so the row with F set still expects 0 here.
    uint8_t set_flags;
};

// Short form for the table. The value is 0xFF, which cannot be mistaken for a register number
// because the register sets are 64-bit masks.
constexpr uint8_t kNo = kAbsent;
constexpr uint32_t kArith = Dcode::kKindArithmetic, kLogic = Dcode::kKindLogical,
                   kExt = Dcode::kKindExtension, kMac = Dcode::kKindMultiplyAccumulate;
// kD1P is already moved up by four bits so that it can be or-ed with the source bits in one byte.
// The test applies the same shift to the decoded dst_flags, and the two shifts must stay equal.
constexpr uint8_t kS1P = Dcode::kSrc1Pair, kS2P = Dcode::kSrc2Pair, kD1P = Dcode::kDst1Pair << 4;
// Converts a DSP operation to the integer type of sub_op, so that table rows and direct
// comparisons use the same form.
constexpr uint32_t D(Dsp op) {
    return static_cast<uint32_t>(op);
}
// The same conversion for the operations reported under zornext_inst.
constexpr uint32_t E(Ext op) {
    return static_cast<uint32_t>(op);
}

// clang-format off
const ExtensionCase kExtensionCases[] = {
    // Major 5, second generation.
    {"aslm",             kWren11, kNoOpts, enc::Rrr(x5::kAslm, 1, 2, 3),            OpCode::aslm,             0,                 kLogic, {1, kNo, 2, 3},     0,                 0},
    {"asrm.f u6",        kHeron1, kNoOpts, enc::Rru6(x5::kAsrm, 1, 2, 7, true),     OpCode::asrm,             0,                 kLogic, {1, kNo, 2, kNo},   0,                 1},
    {"div to dst2",      kHeron1, kDivRem, enc::Rrr(x5::kDiv, 1, 2, 3),             OpCode::zornext_dsp_inst, D(Dsp::div),       kArith, {kNo, 1, 2, 3},     0,                 0},
    {"remu.q",           kWren10, kDivRem, enc::Cond(x5::kRemu, 4, 5, 1),           OpCode::zornext_dsp_inst, D(Dsp::remu),      kArith, {kNo, 4, 4, 5},     0,                 0},
    {"adds dsp",         kWren11, kDsp1,   enc::Rrr(x5::kAdds, 1, 2, 3, true),      OpCode::zornext_dsp_inst, D(Dsp::adds),      kArith, {1, kNo, 2, 3},     0,                 1},
    {"mac",              kWren11, kDsp1,   enc::Rrr(x5::kMac, 1, 2, 3),             OpCode::zornext_dsp_inst, D(Dsp::mac),       kMac,   {1, kNo, 2, 3},     0,                 0},
    {"vadd2h F clear",   kWren11, kDsp2,   enc::Rrr(x5::kVadd2h, 1, 2, 3),          OpCode::zornext_dsp_inst, D(Dsp::vadd2h),    kMac,   {1, kNo, 2, 3},     0,                 0},
    {"vadds2h F set",    kWren11, kDsp2,   enc::Rrr(x5::kVadd2h, 1, 2, 3, true),    OpCode::zornext_dsp_inst, D(Dsp::vadds2h),   kArith, {1, kNo, 2, 3},     0,                 0},
    {"mpyd pair",        kHeron1, kMacd,   enc::Rrr(x5::kMpyd, 4, 2, 3),            OpCode::zornext_dsp_inst, D(Dsp::mpyd),      kMac,   {4, kNo, 2, 3},     kD1P,              0},
    {"vmpy2h pair",      kHeron1, kMacd,   enc::Rrr(x5::kVmpy2h, 4, 2, 3),          OpCode::zornext_dsp_inst, D(Dsp::vmpy2h),    kMac,   {4, kNo, 2, 3},     kD1P,              0},
    {"vmpy2hwf pair",    kWren11, kDsp1,   enc::Rrr(x5::kVmpy2hwf, 4, 2, 3),        OpCode::zornext_dsp_inst, D(Dsp::vmpy2hwf),  kArith, {4, kNo, 2, 3},     kD1P,              0},
    {"qmpyh pairs",      kHeron1, kQmpy,   enc::Rrr(x5::kQmpyh, 4, 6, 8),           OpCode::zornext_dsp_inst, D(Dsp::qmpyh),     kMac,   {4, kNo, 6, 8},     kD1P | kS1P | kS2P, 0},
    {"dmpywh c single",  kHeron1, kQmpy,   enc::Rrr(x5::kDmpywh, 4, 6, 3),          OpCode::zornext_dsp_inst, D(Dsp::dmpywh),    kMac,   {4, kNo, 6, 3},     kD1P | kS1P,       0},
    {"adcs dsp2",        kWren11, kDsp2,   enc::Rrr(x5::kAdcs, 1, 2, 3),            OpCode::zornext_dsp_inst, D(Dsp::adcs),      kArith, {1, kNo, 2, 3},     0,                 0},
    {"swap",             kPlover, kNoOpts, enc::Sop(x5::kSingle, x5sop::kSwap, 1, 2), OpCode::swap,           0,                 kLogic, {1, kNo, kNo, 2},   0,                 0},
    {"swape",            kWren10, kNoOpts, enc::Sop(x5::kSingle, x5sop::kSwape, 1, 2), OpCode::swape,         0,                 kLogic, {1, kNo, kNo, 2},   0,                 0},
    {"norm.f",           kHeron1, kNoOpts, enc::Sop(x5::kSingle, x5sop::kNorm, 1, 2, 0, true), OpCode::norm,  0,                 kArith, {1, kNo, kNo, 2},   0,                 1},
    {"asr16",            kHeron1, kNoOpts, enc::Sop(x5::kSingle, x5sop::kAsr16, 1, 2), OpCode::asr16,         0,                 kLogic, {1, kNo, kNo, 2},   0,                 0},
    {"ffs",              kWren10, kNoOpts, enc::Sop(x5::kSingle, x5sop::kFfs, 1, 2), OpCode::ffs,             0,                 kLogic, {1, kNo, kNo, 2},   0,                 0},
    {"sat16 by sat",     kHeron1, kSat,    enc::Sop(x5::kSingle, x5sop::kSat16, 1, 2), OpCode::zornext_dsp_inst, D(Dsp::sat16),  kArith, {1, kNo, kNo, 2},   0,                 0},
    {"getacc",           kWren11, kDsp1,   enc::Sop(x5::kSingle, x5sop::kGetacc, 1, 2), OpCode::zornext_dsp_inst, D(Dsp::getacc), kArith, {1, kNo, kNo, 2},  0,                 0},
    {"aslacc",           kWren11, kDsp1,   enc::Zop(x5::kSingle, x5zop::kAslacc, 0, 3), OpCode::zornext_dsp_inst, D(Dsp::aslacc), kArith, {kNo, kNo, kNo, 3}, 0,                 0},
    {"sqrtacc dsp1",     kWren11, kDsp1,   enc::Zop(x5::kSingle, x5zop::kSqrtacc, 0, 3), OpCode::zornext_dsp_inst, D(Dsp::sqrtacc), kArith, {kNo, kNo, kNo, 3}, 0,             0},
    // Major 5, first generation.
    {"lsrm plover",      kPlover, kNoOpts, enc::Rrr(x5::kLsrm, 1, 2, 3),            OpCode::lsrm,             0,                 kLogic, {1, kNo, 2, 3},     0,                 0},
    {"mul64 mult32",     kPlover, kMult32, enc::Rrr(x5::kMul64, 0, 2, 3),           OpCode::mul64,            0,                 kMac,   {kNo, kNo, 2, 3},   0,                 0},
    {"mul64 mult32d",    kPlover, kMult32 | kMult32d, enc::Rrr(x5::kMul64, 0, 2, 3), OpCode::mul64_dsp,       0,                 kMac,   {kNo, kNo, 2, 3},   0,                 0},
    {"mulu64 mult32d",   kFinch,  kMult32 | kMult32d, enc::Rru6(x5::kMulu64, 0, 2, 9), OpCode::mulu64_dsp,    0,                 kMac,   {kNo, kNo, 2, kNo}, 0,                 0},
    {"mulu64 mult32",    kPlover, kMult32, enc::Rrr(x5::kMulu64, 0, 2, 3),          OpCode::mulu64,           0,                 kMac,   {kNo, kNo, 2, 3},   0,                 0},
    {"adds sat",         kPlover, kSat,    enc::Rrr(x5::kAdds, 1, 2, 3, true),      OpCode::zornext_dsp_inst, D(Dsp::adds),      kArith, {1, kNo, 2, 3},     0,                 1},
    {"divaw sat",        kPlover, kSat,    enc::Rrr(x5::kDivaw, 1, 2, 3),           OpCode::zornext_dsp_inst, D(Dsp::divaw),     kArith, {1, kNo, 2, 3},     0,                 0},
    {"crc",              kPlover, kCrc,    enc::Rrr(x5::kCrc, 1, 2, 3),             OpCode::crc,              0,                 kArith, {1, kNo, 2, 3},     0,                 0},
    {"mululw",           kPlover, kMul32x16, enc::Rrr(x5::kMululw, 1, 2, 3),        OpCode::mululw,           0,                 kArith, {1, kNo, 2, 3},     0,                 0},
    {"swape plover",     kPlover, kNoOpts, enc::Sop(x5::kSingle, x5sop::kSwape, 1, 2), OpCode::swape,         0,                 kLogic, {1, kNo, kNo, 2},   0,                 0},
    {"negs sat16 gen1",  kFinch,  kSat,    enc::Sop(x5::kSingle, x5sop::kSat16, 1, 2), OpCode::zornext_dsp_inst, D(Dsp::sat16),  kArith, {1, kNo, kNo, 2},   0,                 0},
    // Major 6, second generation DSP.
    {"mpyf",             kWren11, kDsp1,   enc::Rrr(x6::kMpyf, 1, 2, 3),            OpCode::zornext_dsp_inst, D(Dsp::mpyf),      kArith, {1, kNo, 2, 3},     0,                 0},
    {"mpydf pair",       kWren11, kDsp1,   enc::Rrr(x6::kMpydf, 4, 2, 3),           OpCode::zornext_dsp_inst, D(Dsp::mpydf),     kArith, {4, kNo, 2, 3},     kD1P,              0},
    {"cmpyhnfr dsp2",    kWren11, kDsp2,   enc::Rrr(x6::kCmpyhnfr, 1, 2, 3, true),  OpCode::zornext_dsp_inst, D(Dsp::cmpyhnfr),  kArith, {1, kNo, 2, 3},     0,                 1},
    {"mpywhl",           kWren11, kDsp1,   enc::Rru6(x6::kMpywhl, 1, 2, 5),         OpCode::zornext_dsp_inst, D(Dsp::mpywhl),    kArith, {1, kNo, 2, kNo},   0,                 0},
    // Major 6, Heron floating-point unit.
    {"fsmul",            kHeron1, kFpus,   enc::Rrr(x6::kFsMul, 1, 2, 3),           OpCode::zornext_fpu_inst, 0,                 kExt,   {1, kNo, 2, 3},     0,                 0},
    {"fscmp.f",          kHeron1, kFpus,   enc::Rrr(x6::kFsCmp, 0, 2, 3, true),     OpCode::zornext_fpu_inst, 3,                 kExt,   {kNo, kNo, 2, 3},   0,                 1},
    {"fsmadd",           kHeron2, kFpus | kFpuMac, enc::Rrr(x6::kFsMadd, 1, 2, 3),  OpCode::zornext_fpu_inst, 5,                 kExt,   {1, kNo, 2, 3},     0,                 0},
    {"fcvt32_64",        kHeron1, kFpud,   enc::Rrr(x6::kFCvt32_64, 4, 2, 3),       OpCode::zornext_fpu_inst, 9,                 kExt,   {4, kNo, 2, 3},     kD1P,              0},
    {"fdmul pairs",      kHeron1, kFpud,   enc::Rrr(x6::kFdMul, 4, 6, 8),           OpCode::zornext_fpu_inst, 10,                kExt,   {4, kNo, 6, 8},     kD1P | kS1P | kS2P, 0},
    {"fdcmp.f",          kHeron1, kFpud,   enc::Rrr(x6::kFdCmp, 0, 6, 8, true),     OpCode::zornext_fpu_inst, 13,                kExt,   {kNo, kNo, 6, 8},   kS1P | kS2P,       1},
    {"fssqrt",           kHeron1, kFpusDiv, enc::Sop(x6::kFSqrt, x6sop::kFsSqrt, 1, 2), OpCode::zornext_fpu_inst, 20,            kExt,   {1, kNo, kNo, 2},   0,                 0},
    // Major 6, first-generation extension group and the Wren floating-point group.
    {"fmul spfp",        kPlover, kSpfp,   enc::Rrr(x6::kFmul, 1, 2, 3),            OpCode::zornext_inst,     E(Ext::fmul),      kExt,   {1, kNo, 2, 3},     0,                 0},
    {"dmulh11 dpfp",     kFinch,  kDpfp,   enc::Rrr(x6::kDmulh11, 1, 2, 3),         OpCode::zornext_inst,     E(Ext::dmulh11),   kExt,   {1, kNo, 2, 3},     0,                 0},
    {"acm uix",          kPlover, kUix,    enc::Rrr(x6::kAcm, 1, 2, 3),             OpCode::zornext_inst,     E(Ext::acm),       kExt,   {1, kNo, 2, 3},     0,                 0},
    {"fsmul wren",       kWren11, kFpus,   enc::Rrr(x6::kFsMul, 1, 2, 3),           OpCode::zornext_fpu_inst, 0,                 kExt,   {1, kNo, 2, 3},     0,                 0},
    {"fscmp wren",       kWren11, kFpus,   enc::Rrr(x6::kFsCmp, 0, 2, 3, true),     OpCode::zornext_fpu_inst, 3,                 kExt,   {kNo, kNo, 2, 3},   0,                 1},
};
// clang-format on

TEST(DecodeExtension, OperationsOperandsAndPairs) {
    // Every row gets its own bench and record, so options and decoded fields cannot carry over
    // from the row before.
    for (const ExtensionCase& c : kExtensionCases) {
        // Adds the row name to any failure message below; without it a failure would show only the
        // values and not which instruction they belong to.
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        Configure(bench, c.options);
        Dcode d;
        bench.Decode(d, c.word);
        // An ASSERT leaves the whole test, so the rows after a wrong opcode are not run. The
        // remaining fields are compared with EXPECT, which lets one run report all the differences
        // of a row.
        ASSERT_EQ(d.opcode, c.opcode) << OpCode::ToString(static_cast<OpCode::Op>(d.opcode));
        EXPECT_EQ(d.sub_op, c.sub_op);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.errors, 0);
        // Absent slots come back as kAbsent, so this catches an operand that should not be there
        // as well as a wrong register number.
        EXPECT_EQ(SlotsOf(d), c.slots);
        // The shift binds tighter than the |, so only the destination bits move up. kDst2Pair is
        // kept in the mask although no row expects it, which makes an unexpected pair on the
        // second destination fail.
        EXPECT_EQ((d.src_flags & (kS1P | kS2P)) | (d.dst_flags & (Dcode::kDst1Pair | Dcode::kDst2Pair)) << 4,
                  c.pairs);
        EXPECT_EQ(d.set_flags, c.set_flags);
        // Only the two division rows name a second destination: "div to dst2" expects r1 and
        // "remu.q" expects r4, both with dst1 absent. For them the result pointer must also
        // address that register in the core state, since a correct number alone would not prove
        // where the result goes.
        if (c.slots.dst2 != kNo) {
            EXPECT_EQ(d.dst2, &bench.state().R[c.slots.dst2]);
        }
    }
}

// One word that must be refused. There are no expected fields because the outcome is the same for
// every row and the test spells it out once.
struct IllegalCase {
    const char* name;
    Core core;
    // A row about an illegal form should switch on the option the instruction needs, so that the
    // form is the only reason left for refusal. "mpyd odd pair" sets kMacd and differs from the
    // accepted "mpyd pair" only in its destination, 5 instead of 4.
    uint32_t options;
    uint32_t word;
};

// clang-format off
const IllegalCase kIllegalCases[] = {
    // Option-disabled forms.
    {"div without div_rem",     kWren11, kNoOpts, enc::Rrr(x5::kDiv, 1, 2, 3)},
    {"adds without dsp",        kHeron1, kNoOpts, enc::Rrr(x5::kAdds, 1, 2, 3)},
    {"adcs with dsp1",          kWren11, kDsp1,   enc::Rrr(x5::kAdcs, 1, 2, 3)},
    {"qmpyh dsp2 no quad",      kWren11, kDsp2 | kMacd, enc::Rrr(x5::kQmpyh, 4, 6, 8)},
    {"aslm without shifter",    kHeron1, kNoShift, enc::Rrr(x5::kAslm, 1, 2, 3)},
    {"swap without option",     kWren11, kNoSwap, enc::Sop(x5::kSingle, x5sop::kSwap, 1, 2)},
    {"sqrtacc with dsp2",       kWren11, kDsp2,   enc::Zop(x5::kSingle, x5zop::kSqrtacc, 0, 3)},
    {"bspeek no bitstream",     kHeron1, kNoOpts, enc::Sop(x5::kSingle, x5sop::kBspeek, 1, 2)},
    {"divaw without sat",       kPlover, kNoOpts, enc::Rrr(x5::kDivaw, 1, 2, 3)},
    {"mulu64 no multiplier",    kPlover, kNoOpts, enc::Rrr(x5::kMulu64, 0, 2, 3)},
    {"mul64 no multiplier",     kFinch,  kNoOpts, enc::Rrr(x5::kMul64, 0, 2, 3)},
    {"minidl no packa",         kPlover, kNoOpts, enc::Rrr(x5::kMinidl, 1, 2, 3)},
    {"muldw no xmac",           kPlover, kNoOpts, enc::Rrr(x5::kMuldw, 1, 2, 3)},
    {"crc no option",           kPlover, kNoOpts, enc::Rrr(x5::kCrc, 1, 2, 3)},
    {"dmulpf no xy",            kPlover, kNoOpts, enc::Rrr(x5::kDmulpf, 1, 2, 3)},
    {"vbfdw no xy",             kPlover, kNoOpts, enc::Sop(x5::kSingle, x5sop::kVbfdw, 1, 2)},
    {"heron major 6 no fpu",    kHeron2, kNoOpts, enc::Rrr(x6::kFsMul, 1, 2, 3)},
    {"fsmadd no fpu mac",       kHeron1, kFpus,   enc::Rrr(x6::kFsMadd, 1, 2, 3)},
    {"fdmul single only",       kHeron1, kFpus,   enc::Rrr(x6::kFdMul, 4, 6, 8)},
    {"fmul no spfp finch",      kFinch,  kNoOpts, enc::Rrr(x6::kFmul, 1, 2, 3)},
    {"wren10 fpu group",        kWren10, kFpus,   enc::Rrr(x6::kFsMul, 1, 2, 3)},
    {"acm without uix",         kPlover, kNoOpts, enc::Rrr(x6::kAcm, 1, 2, 3)},
    {"mpyf without dsp",        kWren11, kNoOpts, enc::Rrr(x6::kMpyf, 1, 2, 3)},
    // Illegal forms.
    {"gen2 c 32 with F",        kWren11, kDsp2,   enc::Rrr(x5::kVmpy2hwf, 1, 2, 3, true)},
    {"gen2 unused a-field",     kHeron1, kDsp2,   enc::Sop(x5::kSingle, x5sop::kUnused, 1, 2)},
    {"gen2 unused zop",         kWren11, kDsp1,   enc::Zop(x5::kSingle, x5zop::kUnused, 0, 3)},
    {"xy zop without xy",       kWren11, kDsp1,   enc::Zop(x5::kSingle, x5zop::kXy, 0, 62)},
    {"gen1 unused c",           kPlover, kNoOpts, enc::Rrr(x5::kGen1Unused, 1, 2, 3)},
    {"gen1 zero-operand",       kPlover, kSat,    enc::Zop(x5::kSingle, 0, 0, 3)},
    {"swape on finch",          kFinch,  kNoOpts, enc::Sop(x5::kSingle, x5sop::kSwape, 1, 2)},
    {"ffs on plover",           kPlover, kNoOpts, enc::Sop(x5::kSingle, x5sop::kFfs, 1, 2)},
    {"swap s12 mode",           kHeron1, kNoOpts, enc::Rs12(x5::kSingle, 1, 0)},
    {"div to LP_COUNT",         kHeron1, kDivRem, enc::Rrr(x5::kDiv, 60, 2, 3)},
    {"mpyd odd pair",           kHeron1, kMacd,   enc::Rrr(x5::kMpyd, 5, 2, 3)},
    {"fscmp without .f",        kHeron1, kFpus,   enc::Rrr(x6::kFsCmp, 0, 2, 3)},
    {"fscmp with destination",  kHeron1, kFpus,   enc::Rrr(x6::kFsCmp, 5, 2, 3, true)},
    {"fsmul with .f",           kHeron1, kFpus,   enc::Rrr(x6::kFsMul, 1, 2, 3, true)},
    {"fp sqrt a-field 2",       kHeron1, kFpus | kFpusDiv, enc::Sop(x6::kFSqrt, x6sop::kUnused, 1, 2)},
    {"fp unused c",             kHeron1, kFpus,   enc::Rrr(x6::kFsUnused, 1, 2, 3)},
    {"fp cond unused c",        kHeron1, kFpus,   enc::Cond(x6::kFsUnused, 1, 2, 1)},
    {"wren fscmp destination",  kWren11, kFpus,   enc::Rrr(x6::kFsCmp, 5, 2, 3, true)},
    {"major 7 unclaimed",       kHeron1, kNoOpts, enc::Word({{enc::Field::Major, 7}})},
};
// clang-format on

TEST(DecodeExtension, DisabledAndIllegalFormsAreInstructionErrors) {
    // As with the accepted forms, each row starts from a fresh bench, so an option enabled for one
    // row cannot make a later one legal.
    for (const IllegalCase& c : kIllegalCases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        Configure(bench, c.options);
        Dcode d;
        bench.Decode(d, c.word);
        ASSERT_EQ(d.opcode, OpCode::exception) << OpCode::ToString(static_cast<OpCode::Op>(d.opcode));
        EXPECT_EQ(d.kind, Dcode::kKindException);
        // The refused instruction carries its exception cause as an immediate. The expected value
        // is computed through the bench's own options, so it follows the core of the row.
        EXPECT_EQ(d.imm2, bench.IllegalInstructionEcr());
        EXPECT_EQ(d.sub_op, 0u);
        // The source operand must point at the immediate inside this same record, so whatever
        // reads the operand finds the cause. It also means the pointer is tied to d: a plain copy
        // of the record would still point at the original.
        EXPECT_EQ(d.src2, &d.imm2);
    }
}

// The packed half-word and byte operations see an immediate in every lane; setacc writes the
// accumulator only.
TEST(DecodeExtension, PackedImmediatesAndSetacc) {
    // One bench and one record serve all four decodes, so each decode also has to replace what the
    // previous one left in the record.
    DecodeBench bench(kWren11);
    Configure(bench, kDsp2);
    Dcode d;
    // The 12-bit immediate 0x123 becomes the half-word 0x0123 and is repeated in both halves,
    // giving 0x01230123.
    bench.Decode(d, enc::Rs12(x5::kVadd2h, 1, 0x123));
    // Checked first and with ASSERT, because an immediate only says something about lane
    // replication if the intended operation was decoded.
    ASSERT_EQ(d.sub_op, D(Dsp::vadd2h));
    EXPECT_EQ(d.imm2, 0x01230123u);
    // With byte lanes the 6-bit immediate is repeated four times: 0x2A becomes 0x2A2A2A2A.
    bench.Decode(d, enc::Rru6(x5::kVadd4b, 1, 2, 0x2A));
    ASSERT_EQ(d.sub_op, D(Dsp::vadd4b));
    EXPECT_EQ(d.imm2, 0x2A2A2A2Au);
    // In this form 0x15 is a literal and not a register number. It is widened to 0x0015 and placed
    // in both halves.
    bench.Decode(d, enc::Sop(x5::kSingle, x5sop::kVrep2hl, 1, 0x15, 1));
    ASSERT_EQ(d.sub_op, D(Dsp::vrep2hl));
    EXPECT_EQ(d.imm2, 0x00150015u);
    // The word names r7 as destination and sets the F bit, so the two checks below show that
    // decoding drops both: no first destination is present and no flag update is requested.
    bench.Decode(d, enc::Rrr(x5::kSetacc, 7, 2, 3, true));
    ASSERT_EQ(d.sub_op, D(Dsp::setacc));
    EXPECT_EQ(d.dst_flags & Dcode::kDst1, 0);
    EXPECT_EQ(d.set_flags, 0);
}

// The XY memory unit of a test: r32..r39 and r40..r47 partner each other, the rest has none.
class PartnerUnit : public Dcode::XyOperandDecoderInterface {
public:
    // Records the operand the way the test needs to see it: a bit for the operand's position and
    // the register used there. Register 41 at position 3, for instance, sets bit 0x8 in xy_mask
    // and stores 41 in xy_ops[3].
    void DecodeXyOperand(uint32_t reg, uint32_t operand_index, Dcode* dcode) override {
        dcode->xy_mask |= 1u << operand_index;
        dcode->xy_ops[operand_index].reg = static_cast<uint8_t>(reg);
    }
    // Returns the partner register, with 0 standing for "none"; that is unambiguous here because
    // r0 is never a partner. The mapping is its own inverse: 33 gives 41 and 41 gives 33.
    uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) override {
        // Only kind 0 is answered. A register outside r32..r47, such as the r1 of the "no partner"
        // row, yields 0, and the decode must then leave the second destination absent.
        if (kind != 0 || reg < 32 || reg > 47) {
            return 0;
        }
        return reg < 40 ? reg + 8 : reg - 8;
    }
};

// dmulpf writes its first destination's XY partner as the second result, in every operand mode.
TEST(DecodeExtension, DmulpfPairsItsDestinationWithTheXyPartner) {
    // Each row gives a dmulpf word in one operand mode and the destinations expected from it. The
    // first destination comes from the a field or the b field depending on the mode, and the
    // second follows from the first through PartnerUnit.
    struct Row {
        const char* name;
        uint32_t word;
        uint8_t dst1;
        uint8_t dst2;
        uint8_t errors;
    };
    // The constant has to be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t xy_regs = 0xFFFFull << 32; // r32..r47
    // clang-format off
    const Row rows[] = {
        {"register a",     enc::Rrr(x5::kDmulpf, 33, 2, 3),   33, 41,  0},
        {"u6 a",           enc::Rru6(x5::kDmulpf, 40, 2, 9),  40, 32,  0},
        {"s12 b",          enc::Rs12(x5::kDmulpf, 34, 0x3C0), 34, 42,  0},
        {"conditional b",  enc::Cond(x5::kDmulpf, 35, 3, 1),  35, 43,  0},
        {"no partner",     enc::Rrr(x5::kDmulpf, 1, 2, 3),    1,  kNo, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBench bench(kPlover);
        // Set directly because Configure has no bits for these two options; a plain kPlover bench
        // refuses dmulpf, as the "dmulpf no xy" row shows.
        bench.isa.dmulpf = bench.isa.xy_option = true;
        // The bench's default register sets stop at r31 apart from r60, r62 and r63. The XY
        // registers are added to both sets with |= so that the ordinary source registers r2 and r3
        // remain usable.
        bench.regs.readable |= xy_regs;
        bench.regs.writable |= xy_regs;
        PartnerUnit xy;
        kestro::sys::cpu::exc::Exception exception(bench.isa);
        Dcode d;
        d.inst = row.word;
        // The context is built by hand because DecodeBench::Decode passes no XY unit. The other
        // arguments match what Decode uses: the same pc, a length of 4 and the bench's state,
        // options and register sets.
        Dcode::Context context(&d, 0x1000, 4, bench.state(), bench.isa, bench.regs, exception, nullptr, &xy);
        d.Decode(context);
        ASSERT_EQ(d.opcode, OpCode::dmulpf);
        // For the first row, destination 33 is expected in dst1 and PartnerUnit's answer, 33 + 8 =
        // 41, in dst2.
        EXPECT_EQ(SlotsOf(d).dst1, row.dst1);
        EXPECT_EQ(SlotsOf(d).dst2, row.dst2);
        // The row without a partner has no second result, so there is no pointer or mask bit to
        // check; indexing R with kNo would also make no sense.
        if (row.dst2 != kNo) {
            EXPECT_EQ(d.dst2, &bench.state().R[row.dst2]);
            // Bit 3 is operand position 3, the second destination. It is set only if the decode
            // passed the partner through DecodeXyOperand instead of treating it as a plain
            // register.
            EXPECT_NE(d.xy_mask & 0x8, 0);
        }
    }
    // A partner the core cannot write is an illegal operand.
    DecodeBench bench(kPlover);
    bench.isa.dmulpf = bench.isa.xy_option = true;
    bench.regs.readable |= xy_regs;
    // r33 stays writable while its partner r41 is readable but not writable. The word is the same
    // as in the "register a" row, so the writable set is the only difference that can cause the
    // refusal.
    bench.regs.writable |= 0xFFull << 32; // r32..r39 only
    PartnerUnit xy;
    kestro::sys::cpu::exc::Exception exception(bench.isa);
    Dcode d;
    d.inst = enc::Rrr(x5::kDmulpf, 33, 2, 3);
    Dcode::Context context(&d, 0x1000, 4, bench.state(), bench.isa, bench.regs, exception, nullptr, &xy);
    d.Decode(context);
    // The whole instruction is refused; it must not fall back to writing only the first
    // destination.
    EXPECT_EQ(d.opcode, OpCode::exception);
}

} // namespace
} // namespace kestro::isa::zorn::testing::decode_extension_test

/*
 * Checks how loads, stores, exchanges, table loads and enter/leave words are turned into Dcode
 * records. A table of words is decoded on benches with chosen options, and each record is reduced
 * to register slots, an offset, a shift and two flags for comparison. The central rule is where
 * things go: a load keeps its offset in imm2, while a store keeps it in target because its second
 * source is the value to be stored. Further tests check the pointers behind those slots and the
 * register limits of enter and leave. Options must be applied to the bench before the word is
 * decoded.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing::decode_memory_test {
namespace {

namespace op = enc::op;
namespace sop = enc::sop;
namespace mem = enc::mem;
namespace s16 = enc::s16;
using enc::Access;

constexpr uint8_t kNo = kAbsent;
// The only two record flags that the memory table compares. A flag outside this pair does not
// affect a row.
constexpr uint16_t kPost = Dcode::kFlagPostUpdate, kDi = Dcode::kFlagDirectAccess;

// One word on one core with a given set of options. Rows that expect kRefused leave the remaining
// fields empty, because the loop does not compare them.
struct MemoryCase {
    const char* name;
    Core core;
    // Bits of the kOpt constants, combined with OR and applied to the bench. The same word often
    // appears twice, once without the option and refused, once with it and decoded, as for ldd and
    // kOptLl64.
    uint32_t options;
    uint32_t word;
    uint8_t opcode; // kRefused: the instruction-error record
    uint32_t kind;
    // The order is dst1, dst2, src1, src2. For a load dst1 is the written-back base, dst2 the
    // loaded value and src1 the base, so ld.ab r3,[r2,4] gives {2, 3, 2, kNo}. For a store src2 is
    // the stored value, so st.ab r1,[r2,4] gives {2, kNo, 2, 1}.
    Slots slots;
    uint32_t offset; // imm2 of a load, target of a store
    // The offset stays unscaled and the shift is recorded beside it: ld_s r1,[r2,20] expects
    // offset 5 and shift 2, and 5 << 2 is 20. In contrast, ldi_s with index 9 expects the finished
    // byte offset 36 and shift 0.
    uint8_t addr_shift;
    // kPost is expected for the .ab forms and for pop, where the base changes after the access.
    // The .a forms and push write the base back too, but without this flag.
    uint16_t flags; // of kPost | kDi
};

constexpr uint32_t kLoad = Dcode::kKindLoad, kStore = Dcode::kKindStore;
constexpr Access kWord{}, kWordAb{mem::kWord, mem::kPostUpdate}, kWordA{mem::kWord, mem::kPreUpdate};
// The third member selects the .x form and the fourth the .di form, so kWordXDi asks for both.
// These combinations are meant for the rows where .x on a word is refused or becomes a cache hint.
constexpr Access kWordX{mem::kWord, mem::kNoUpdate, true}, kWordXDi{mem::kWord, mem::kNoUpdate, true, true};
constexpr Access kWordDi{mem::kWord, mem::kNoUpdate, false, true};
constexpr Access kHalfXAs{mem::kHalf, mem::kScaled, true}, kByteAs{mem::kByte, mem::kScaled};
constexpr Access kDouble{mem::kDouble}, kDoubleAb{mem::kDouble, mem::kPostUpdate};
constexpr Access kHalfAs{mem::kHalf, mem::kScaled}, kByte{mem::kByte};

// clang-format off
const MemoryCase kMemoryCases[] = {
    {"ld r1,[r2,8]",           kPlover, 0,          enc::Ld(kWord, 1, 2, 8),      OpCode::ld_word,   kLoad,  {kNo, 1, 2, kNo},   8,          0, 0},
    {"ld.a r3,[r2,-4]",        kPlover, 0,          enc::Ld(kWordA, 3, 2, -4),    OpCode::ld_word,   kLoad,  {2, 3, 2, kNo},     0xFFFFFFFC, 0, 0},
    {"ld.ab r3,[r2,4]",        kHeron1, 0,          enc::Ld(kWordAb, 3, 2, 4),    OpCode::ld_word,   kLoad,  {2, 3, 2, kNo},     4,          0, kPost},
    {"ld.ab r1,[r1,4] keeps the loaded value", kPlover, 0, enc::Ld(kWordAb, 1, 1, 4), OpCode::ld_word, kLoad, {kNo, 1, 1, kNo},  4,          0, kPost},
    {"ld.a with limm base",    kPlover, 0,          enc::Ld(kWordA, 1, 62, 4),    kRefused,          0,      {},                 0,          0, 0},
    {"ldh.x.as",               kWren10, 0,          enc::Ld(kHalfXAs, 3, 2, 2),   OpCode::ld_half_s, kLoad,  {kNo, 3, 2, kNo},   2,          1, 0},
    {"ldb.as is illegal",      kWren10, 0,          enc::Ld(kByteAs, 3, 2, 2),    kRefused,          0,      {},                 0,          0, 0},
    {"ld.x of a word",         kHeron2, 0,          enc::Ld(kWordX, 1, 2, 0),     kRefused,          0,      {},                 0,          0, 0},
    {"ld.di",                  kPlover, 0,          enc::Ld(kWordDi, 1, 2, 0),    OpCode::ld_word,   kLoad,  {kNo, 1, 2, kNo},   0,          0, kDi},
    {"ld into LP_COUNT",       kPlover, 0,          enc::Ld(kWord, 60, 2, 0),     kRefused,          0,      {},                 0,          0, 0},
    {"ldd without ll64",       kHeron1, 0,          enc::Ld(kDouble, 2, 4, 0),    kRefused,          0,      {},                 0,          0, 0},
    {"ldd r2,[r4]",            kHeron1, kOptLl64,   enc::Ld(kDouble, 2, 4, 0),    OpCode::ld_dword,  kLoad,  {kNo, 2, 4, kNo},   0,          0, 0},
    {"ldd.ab r2,[r3]: base is the pair's high half", kHeron1, kOptLl64, enc::Ld(kDoubleAb, 2, 3, 8), OpCode::ld_dword, kLoad, {kNo, 2, 3, kNo}, 8, 0, kPost},
    {"ld.x 0 on Heron 2 is prealloc", kHeron2, 0,   enc::Ld(kWordX, 62, 2, 0),    OpCode::prealloc,  kLoad,  {kNo, kNo, 2, kNo}, 0,          0, 0},
    {"ld.x 0 on Heron 1 is prefetch", kHeron1, 0,   enc::Ld(kWordX, 62, 2, 0),    OpCode::prefetch,  kLoad,  {kNo, kNo, 2, kNo}, 0,          0, 0},
    {"ld 0 on Heron 1 is prefetch",   kHeron1, 0,   enc::Ld(kWord, 62, 2, 0),     OpCode::prefetch,  kLoad,  {kNo, kNo, 2, kNo}, 0,          0, 0},
    {"prealloc.di is illegal", kHeron2, 0,          enc::Ld(kWordXDi, 62, 2, 0),  kRefused,          0,      {},                 0,          0, 0},
    {"ld r1,[r2,r3]",          kPlover, 0,          enc::LdRr(kWord, 1, 2, 3),    OpCode::ld_word,   kLoad,  {kNo, 1, 2, 3},     0,          0, 0},
    {"ldb.ab r1,[r2,r3]",      kHeron1, 0,          enc::LdRr({mem::kByte, mem::kPostUpdate}, 1, 2, 3), OpCode::ld_byte_u, kLoad, {2, 1, 2, 3}, 0, 0, kPost},
    {"st r1,[r2,8]",           kPlover, 0,          enc::St(kWord, 1, 2, 8),      OpCode::st_word,   kStore, {kNo, kNo, 2, 1},   8,          0, 0},
    {"st.ab r1,[r2,4]",        kPlover, 0,          enc::St(kWordAb, 1, 2, 4),    OpCode::st_word,   kStore, {2, kNo, 2, 1},     4,          0, kPost},
    {"sth.as",                 kWren10, 0,          enc::St(kHalfAs, 1, 2, 2),    OpCode::st_half,   kStore, {kNo, kNo, 2, 1},   2,          1, 0},
    {"stb.as is illegal",      kWren10, 0,          enc::St(kByteAs, 1, 2, 2),    kRefused,          0,      {},                 0,          0, 0},
    {"std without ll64",       kHeron1, 0,          enc::St(kDouble, 4, 2, 0),    kRefused,          0,      {},                 0,          0, 0},
    {"std r4,[r2]",            kHeron1, kOptLl64,   enc::St(kDouble, 4, 2, 0),    OpCode::st_dword,  kStore, {kNo, kNo, 2, 4},   0,          0, 0},
    {"stb s6 -1,[r2,1]",       kPlover, 0,          enc::StImm(kByte, -1, 2, 1),  OpCode::st_byte,   kStore, {kNo, kNo, 2, kNo}, 1,          0, 0},
    {"llock r1,[r2]",          kHeron1, kOptAtomic, enc::Sop(sop::kLlock, 1, 2),  OpCode::llock,     kLoad,  {kNo, 1, 2, kNo},   0,          0, 0},
    {"llock without atomics",  kHeron1, 0,          enc::Sop(sop::kLlock, 1, 2),  kRefused,          0,      {},                 0,          0, 0},
    {"scond.di r1,[r2]",       kPlover, kOptAtomic, enc::Sop(sop::kScond, 1, 2, 0, true), OpCode::scond, kStore, {kNo, kNo, 2, 1}, 0,      0, kDi},
    {"llockd on Wren",         kWren11, kOptAtomic | kOptLl64, enc::Sop(sop::kLlockd, 2, 4), kRefused, 0, {},              0,          0, 0},
    {"llockd r2,[r4]",         kHeron2, kOptAtomic | kOptLl64, enc::Sop(sop::kLlockd, 2, 4), OpCode::llockd, kLoad, {kNo, 2, 4, kNo}, 0, 0, 0},
    {"ex r1,[r2]",             kPlover, 0,          enc::Sop(sop::kEx, 1, 2),     OpCode::ex,        Dcode::kKindExchange, {kNo, 1, 1, 2}, 0, 0, 0},
    {"ex on Finch",            kFinch,  0,          enc::Sop(sop::kEx, 1, 2),     kRefused,          0,      {},                 0,          0, 0},
    {"ex with limm register",  kPlover, 0,          enc::Sop(sop::kEx, 62, 2),    kRefused,          0,      {},                 0,          0, 0},
    {"aex r1,[r2]",            kHeron1, 0,          enc::Rrr(op::kAex, 0, 1, 2),  OpCode::aex,       Dcode::kKindMove, {1, kNo, 1, 2}, 0,    0, 0},
    {"aex on Plover",          kPlover, 0,          enc::Rrr(op::kAex, 0, 1, 2),  kRefused,          0,      {},                 0,          0, 0},
    {"ldi r1,[r3]",            kHeron1, 0,          enc::Rrr(op::kLdi, 0, 1, 3),  OpCode::ldi,       kLoad,  {kNo, 1, kNo, 3},   0,          2, 0},
    {"ldi without code density 2", kWren10, kOptDensity1, enc::Rrr(op::kLdi, 0, 1, 3), kRefused,    0,      {},                 0,          0, 0},
    // 16-bit forms
    {"ld_s r1,[r2,r3]",        kPlover, 0,          enc::Rrr16(s16::kLdRr, 1, 2, 3),  OpCode::ld_word,   kLoad, {kNo, 1, 2, 3}, 0,        0, 0},
    {"ldw_s r13,[r2,r3]",      kWren10, 0,          enc::Rrr16(s16::kLdwRr, 13, 2, 3), OpCode::ld_half_u, kLoad, {kNo, 13, 2, 3}, 0,      0, 0},
    {"ld_s r1,[r2,20]",        kPlover, 0,          enc::Mem16(16, 1, 2, 5),      OpCode::ld_word,   kLoad,  {kNo, 1, 2, kNo},   5,          2, 0},
    {"stb_s r1,[r2,5]",        kWren10, 0,          enc::Mem16(21, 1, 2, 5),      OpCode::st_byte,   kStore, {kNo, kNo, 2, 1},   5,          0, 0},
    {"stb_s with the vector unit", kHeron1, kOptVector, enc::Mem16(21, 1, 2, 5),  kRefused,          0,      {},                 0,          0, 0},
    {"ld_s r1,[sp,12]",        kHeron1, 0,          enc::Sp16(s16::kLdSp, 1, 3),  OpCode::ld_word,   kLoad,  {kNo, 1, 28, kNo},  3,          2, 0},
    {"st_s r1,[sp,12]",        kHeron1, 0,          enc::Sp16(s16::kStSp, 1, 3),  OpCode::st_word,   kStore, {kNo, kNo, 28, 1},  3,          2, 0},
    {"pop_s r13",              kWren10, 0,          enc::PushPop16(false, s16::kStackB, 13), OpCode::ld_word, kLoad, {28, 13, 28, kNo}, 4, 0, kPost},
    {"pop_s blink",            kWren10, 0,          enc::PushPop16(false, s16::kStackBlink, 0), OpCode::ld_word, kLoad, {28, 31, 28, kNo}, 4, 0, kPost},
    {"push_s blink",           kPlover, 0,          enc::PushPop16(true, s16::kStackBlink, 0), OpCode::st_word, kStore, {28, kNo, 28, 31}, 0xFFFFFFFC, 0, 0},
    {"pop_s with another selector", kPlover, 0,     enc::PushPop16(false, 3, 1),  kRefused,          0,      {},                 0,          0, 0},
    {"ld_s r0,[gp,-8]",        kWren10, 0,          enc::Word({{enc::Field::Major, 25}, {enc::Field::Off9, static_cast<uint32_t>(-2)}}), OpCode::ld_word, kLoad, {kNo, 0, 26, kNo}, 0xFFFFFFFE, 2, 0},
    {"ldi_s r1,[9]",           kWren10, kOptDensity2, enc::Ldi16(1, 9),           OpCode::ldi_s,     kLoad,  {kNo, 1, kNo, kNo}, 36,         0, 0},
    {"ld_s r2,[h r5,12] (group8)", kWren10, kOptDensity2, enc::LdH16(2, 5, 12),   OpCode::ld_word,   kLoad,  {kNo, 2, 5, kNo},   12,         0, 0},
    {"group8 load needs code density 2", kWren10, 0, enc::LdH16(2, 5, 12),         kRefused,          0,      {},                 0,          0, 0},
};
// clang-format on

TEST(DecodeMemory, LoadsStoresAndExchangesWireBaseOffsetAndValue) {
    // Decodes each row and compares the reduced record. Three rows share one encoding pattern with
    // different results: a load to register 62 with .x is prealloc on kHeron2 and prefetch on
    // kHeron1, and plain it is prefetch as well.
    for (const MemoryCase& c : kMemoryCases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        ApplyOptions(bench, c.options);
        Dcode d;
        bench.Decode(d, c.word);
        // Deals with the rows whose expected opcode is kRefused. When it returns true the row is
        // finished, as a refused word has no slots or offset to compare.
        if (bench.Refused(d, c.opcode)) {
            continue;
        }
        ASSERT_EQ(d.opcode, c.opcode) << d.GetOpcodeAsString();
        EXPECT_EQ(d.kind, c.kind);
        // Covers the case where base and loaded register coincide. For ld.ab r1,[r1,4] the
        // expected dst1 is kNo, so the write-back is dropped and the loaded value remains in r1.
        // The same applies to ldd.ab r2,[r3], where r3 is the upper half of the loaded pair.
        EXPECT_EQ(SlotsOf(d), c.slots);
        // A store cannot keep its offset in imm2, since its second source is the stored value,
        // which may itself be an immediate as in the stb row with -1. Other kinds, including
        // exchanges, are compared through imm2.
        EXPECT_EQ(c.kind == kStore ? d.target : d.imm2, c.offset);
        EXPECT_EQ(d.addr_shift, c.addr_shift);
        // The scaled flag and the shift must agree: set when the shift is non-zero and clear
        // otherwise. A reader may rely on either of them.
        EXPECT_EQ((d.imm_flags & Dcode::kImmScaled) != 0, c.addr_shift != 0);
        EXPECT_EQ(d.flags & (kPost | kDi), c.flags);
    }
}

// The engines read the base and the index of the table loads through the pointers: ldi and
// ldi_s from LDI_BASE, jli_s from JLI_BASE, ei_s from EI_BASE.
TEST(DecodeMemory, TableBasesComeFromTheirAuxiliaryRegisters) {
    struct Row {
        const char* name;
        uint32_t word;
        // Index into the auxiliary register array of the bench state. Both ldi forms share 0x291,
        // although one takes its index from a register and the other from the word.
        uint32_t aux;
    };
    const Row rows[] = {
        {"ldi", enc::Rrr(op::kLdi, 0, 1, 3), 0x291},
        {"ldi_s", enc::Ldi16(1, 9), 0x291},
        {"jli_s", enc::Jli16(false, 4), 0x290},
        {"ei_s", enc::Jli16(true, 4), 0x292},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBench bench(kHeron1);
        Dcode d;
        bench.Decode(d, row.word);
        ASSERT_FALSE(d.IsException());
        // Compares addresses and not values. The record must refer to the live auxiliary register,
        // so that a base changed after decoding is still seen when the instruction is executed.
        EXPECT_EQ(d.src1, &bench.state().auxs[row.aux]);
    }
}

// The LP_COUNT destination and the write-back base both go through their pointers.
TEST(DecodeMemory, WriteBackBaseAndLoadedValueArePointers) {
    // Decodes ld.ab r3,[r2,4], which has a base to read, the same base to write back and a
    // separate loaded value, so all three register pointers are in use.
    DecodeBench bench(kPlover);
    Dcode d;
    bench.Decode(d, enc::Ld(kWordAb, 3, 2, 4));
    ASSERT_FALSE(d.IsException());
    EXPECT_EQ(d.src1, &bench.state().R[2]);
    // Source and destination lead to the same register: the base is read through src1 and its
    // updated value goes back through dst1. The loaded value needs dst2 for that reason.
    EXPECT_EQ(d.dst1, &bench.state().R[2]);
    EXPECT_EQ(d.dst2, &bench.state().R[3]);
    EXPECT_EQ(d.src2, &d.imm2);
}

// Checks the register count and the option that enter_s and leave_s need. With the full register
// file 14 registers are accepted and 15 are refused; with kOptRgf16 the limit drops, so that 3 are
// accepted and 4 refused. The flags must tell whether blink is saved or restored and whether
// leave_s also returns.
TEST(DecodeMemory, EnterLeaveCountsAndBlink) {
    struct Row {
        const char* name;
        uint32_t options;
        uint32_t word;
        bool refused;
        uint16_t flags; // of kFlagLink | kFlagJumpThroughBlink
    };
    constexpr uint16_t kLink = Dcode::kFlagLink, kReturn = Dcode::kFlagJumpThroughBlink;
    const Row rows[] = {
        {"enter_s [r13-r14, blink]", kOptDensity1, enc::EnterLeave16(true, 2, true), false, kLink},
        {"leave_s [r13, blink] and return", kOptDensity1, enc::EnterLeave16(false, 1, true, true), false,
         kLink | kReturn},
        {"enter_s with 14 registers", kOptDensity1, enc::EnterLeave16(true, 14, false), false, 0},
        {"enter_s with 15 registers", kOptDensity1, enc::EnterLeave16(true, 15, false), true, 0},
        {"enter_s of 4 with 16 registers", kOptDensity1 | kOptRgf16, enc::EnterLeave16(true, 4, false), true,
         0},
        {"enter_s of 3 with 16 registers", kOptDensity1 | kOptRgf16, enc::EnterLeave16(true, 3, false), false,
         0},
        {"enter_s with bit 26 set", kOptDensity1, enc::EnterLeave16(true, 1, false, true), true, 0},
        {"enter_s without code density", 0, enc::EnterLeave16(true, 1, false), true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBench bench(kWren10);
        ApplyOptions(bench, row.options);
        Dcode d;
        bench.Decode(d, row.word);
        // Each row states whether it is refused, and a mismatch ends the test. The checks below
        // would otherwise read a record of the wrong sort.
        ASSERT_EQ(d.IsException(), row.refused);
        if (!row.refused) {
            EXPECT_EQ(d.kind, Dcode::kKindEnterLeave);
            // Both bits are compared together, so an unexpected one fails the row as well. leave_s
            // with blink and return expects both, and enter_s without blink expects neither.
            EXPECT_EQ(d.flags & (kLink | kReturn), row.flags);
            // The control-transfer bit is required for all accepted rows, also for enter_s, which
            // does not return. As with lpcc in the general tests, the bit does not mean a refusal.
            EXPECT_NE(d.errors & Dcode::kErrorControlTransfer, 0);
        }
    }
}

} // namespace
} // namespace kestro::isa::zorn::testing::decode_memory_test

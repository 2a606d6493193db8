/*
 * Checks the text that the disassembler gives for single instruction words and for whole programs.
 * Small encoders build a word from its fields, table rows pair the word and a core with the
 * expected line, and a check function configures a Fixture, disassembles and compares the text and
 * whether the long immediate was used. Further tests drive the context directly to pin down its
 * rendering, then step through the ELF sample programs with one reused Disasm per file, where the
 * length of an instruction depends on limm_used. The last tests cover the vector words, with the
 * vector option on and off.
 */
#include "isa/zorn/Disasm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/conf/IsaOptions.h"
#include "support/ElfImage.h"
#include "support/Encoder.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace kestro::isa::zorn {
namespace {

using arch::conf::IsaOptions;
using sys::cpu::ExtensionManager;
namespace enc = kestro::test;
namespace v = enc::vec;

// ---------------------------------------------------------------------------------------------
// Instruction words from their fields. Local until the shared test encoder offers these forms.

// 32-bit formats: b is split into bits 26..24 (low) and 14..12 (high).
constexpr uint32_t Word32(uint32_t major, uint32_t b, uint32_t mode, uint32_t sub, uint32_t f, uint32_t c,
                          uint32_t a) {
    // A b of 62 (binary 111110) puts 6 in bits 26..24 and 7 in bits 14..12. The other fields are
    // shifted in without a mask, so an argument wider than its field would change its neighbour.
    // Major 4, b 62, mode 1, sub-opcode 10 and the rest zero give 0x264a7000, the word of the nop
    // row.
    return major << 27 | (b & 7) << 24 | mode << 22 | sub << 16 | f << 15 | (b >> 3) << 12 | c << 6 | a;
}
// Base ALU group: mode 0 register-register, 1 u6 in c, 2 s12 in a:c, 3 conditional (q in a).
constexpr uint32_t Alu(uint32_t sub, uint32_t mode, uint32_t a, uint32_t b, uint32_t c, uint32_t f = 0) {
    // For mode 2 the 12-bit value is a times 64 plus c, so 63 and 63 give all ones, which the add
    // row reads as -1 and the j row as 0xfff. For mode 3 the low five bits of a hold the condition
    // and bit 5 turns c into a u6: 32 | 15 is condition 15 with an immediate.
    return Word32(4, b, mode, sub, f, c, a);
}
// Single-operand group (sub-opcode 47) and zero-operand group (a field 63, operation in b).
constexpr uint32_t Sop(uint32_t op, uint32_t mode, uint32_t b, uint32_t c, uint32_t f = 0) {
    // The operation takes the place of the a field, so b and c are left for one destination and
    // one source: Sop(7, 1, 1, 9) is extb r1 with the immediate 9.
    return Alu(47, mode, op, b, c, f);
}
constexpr uint32_t Zop(uint32_t op, uint32_t mode, uint32_t c, uint32_t f = 0) {
    // Here b carries the operation number and is split like a register: operation 12 puts 4 in the
    // low part of b and 1 in the high part. Zop(5, 0, 0) gives 0x252f003f, the word of the brk
    // row.
    return Alu(47, mode, 63, op, c, f);
}
// LD a,[b,s9]: `mode` holds the bits 11..6 (di, write-back, size, x) as in the encoding.
constexpr uint32_t Ld(uint32_t a, uint32_t b, int32_t s9, uint32_t bits11_6 = 0) {
    // The mask keeps the sign copies of a negative offset out of the other fields. For -4 the
    // value is 0x1fc: 0xfc goes to bits 23..16 and the ninth bit to bit 15.
    const uint32_t s = static_cast<uint32_t>(s9) & 0x1FF;
    return 2u << 27 | (b & 7) << 24 | (s & 0xFF) << 16 | (s >> 8) << 15 | (b >> 3) << 12 | bits11_6 << 6 | a;
}
// ST c,[b,s9]: `low` holds the bits 5..0 (di, write-back, size, immediate form).
constexpr uint32_t St(uint32_t c, uint32_t b, int32_t s9, uint32_t low = 0) {
    // The offset is split as in Ld, but bits 11..6 hold the source register c here, so the flags
    // and the size move to the low six bits.
    const uint32_t s = static_cast<uint32_t>(s9) & 0x1FF;
    return 3u << 27 | (b & 7) << 24 | (s & 0xFF) << 16 | (s >> 8) << 15 | (b >> 3) << 12 | c << 6 | low;
}
// A 16-bit instruction: the halfword in bits 31..16, its 11 low bits given as they are encoded.
constexpr uint32_t Short(uint32_t major, uint32_t low11) {
    // The lower half of the word stays zero. Major 15 with 0xe0 gives the halfword 0x78e0 and the
    // word 0x78e00000, which is nop_s.
    return (major << 11 | low11) << 16;
}
// 16-bit fields b (bits 10..8 of the halfword), c (7..5) and the low five bits.
constexpr uint32_t Short(uint32_t major, uint32_t b, uint32_t c, uint32_t low5) {
    // Some formats cut the 11 bits elsewhere, yet their rows still pass them as these three
    // pieces. For add_s r1 u6 the pieces 1, 5 and 10 make 0x1aa, whose bits 6..4 (2) and 2..0 (2)
    // form 0x12.
    return Short(major, b << 8 | c << 5 | low5);
}

// ---------------------------------------------------------------------------------------------

enum class Core { kFinch, kPlover, kWren1, kWren2, kHeron1, kHeron2 };

// Sets family, version and the zornv2 flag that follows from the family; the other options keep
// their defaults, which the rows then rely on. The enum value is the index into kCores, so a new
// core must get the same position in both.
void Configure(IsaOptions& options, Core core) {
    static constexpr struct {
        uint32_t family;
        uint32_t version;
    } kCores[] = {{IsaOptions::kFamilyFinch, 1}, {IsaOptions::kFamilyPlover, 1},
                  {IsaOptions::kFamilyWren, 1},  {IsaOptions::kFamilyWren, 2},
                  {IsaOptions::kFamilyHeron, 1}, {IsaOptions::kFamilyHeron, 2}};
    options.family = kCores[static_cast<int>(core)].family;
    options.version = kCores[static_cast<int>(core)].version;
    options.zornv2 = options.family == IsaOptions::kFamilyWren || options.family == IsaOptions::kFamilyHeron;
}

// One disassembler for one core configuration.
struct Fixture {
    // The extension manager is constructed from options before this body runs, so options must
    // stay declared ahead of it. The core and the two flags are filled in here, before Text builds
    // a disassembler.
    explicit Fixture(Core core, bool sat = false, bool xy = false) {
        Configure(options, core);
        options.sat = sat;
        options.xy_option = xy;
    }
    // The constructor that takes a word already disassembles it, so the context can be read at
    // once. The Disasm is local: the text is returned as a string and the two flags are copied to
    // the fixture, where they describe the latest call.
    std::string Text(uint32_t inst, uint32_t limm = 0) {
        Disasm disasm(options, extensions, inst, limm);
        last_limm_used = disasm.context().limm_used;
        last_is16 = disasm.context().is16;
        return disasm.context().text;
    }

    IsaOptions options;
    ExtensionManager extensions{nullptr, options};
    bool last_limm_used = false;
    bool last_is16 = false;
};

// One word with the exact text it must give on one core. limm is the value offered as the long
// immediate; limm_used tells whether the disassembler must count it as part of the instruction.
struct GoldenRow {
    const char* name;
    Core core;
    uint32_t inst;
    uint32_t limm;
    const char* text;
    bool limm_used;
};

// Lines of the form mnemonic column (15 wide), operands.
std::string Line(const char* mnemonic, const char* operands = "") {
    // The width pads but does not cut: mov gets 12 spaces, and a name of 15 characters or more
    // runs straight into its operands. Trailing spaces are kept, so a line without operands is
    // still at least 15 characters wide.
    char buffer[300];
    std::snprintf(buffer, sizeof(buffer), "%-15s%s", mnemonic, operands);
    return buffer;
}

// A row's expected text: "mnemonic|operands", or the exact line when there is no '|'.
std::string Expected(const char* text) {
    // Splits at the first bar. The leave_s and enter_s lines have no bar because their braces
    // follow the mnemonic without padding.
    const char* column = std::strchr(text, '|');
    return column == nullptr ? std::string(text) : Line(std::string(text, column).c_str(), column + 1);
}

void CheckGolden(const GoldenRow& row) {
    SCOPED_TRACE(row.name);
    Fixture fixture(row.core);
    const std::string text = fixture.Text(row.inst, row.limm);
    EXPECT_EQ(text, Expected(row.text)) << std::hex << "inst 0x" << row.inst;
    EXPECT_EQ(fixture.last_limm_used, row.limm_used);
}

// The letter stands for the family and the digit for the version. Configure leaves zornv2 false
// for P and F and sets it for the W and H cores, and many rows depend on that.
constexpr Core P = Core::kPlover;
constexpr Core F = Core::kFinch;
constexpr Core W1 = Core::kWren1;
constexpr Core W2 = Core::kWren2;
constexpr Core H1 = Core::kHeron1;
constexpr Core H2 = Core::kHeron2;

// Rows give the mnemonic and the operands separated by '|'; the check pads the mnemonic to the
// 15-character column. A text without '|' is the exact line ("???" marks an undefined word).
// clang-format off
const GoldenRow kBase32[] = {
    {"mov reg",              P,  Alu(10, 0, 0, 1, 2),              0,          "mov|r1,r2", false},
    {"mov limm both",        P,  Alu(10, 0, 0, 62, 62),            0x1234,     "mov|0,00001234", true},
    {"mov limm dest only",   P,  Alu(10, 1, 0, 62, 5),             0x1234,     "mov|0,0x5", false},
    {"mov.f s12",            P,  Alu(10, 2, 63, 3, 63, 1),         0,          "mov.f|r3,0xffffffff", false},
    {"mov conditional",      P,  Alu(10, 3, 2, 1, 2),              0,          "mov.ne|r1,r2", false},
    {"nop",                  P,  0x264A7000,                       0,          "nop|", false},
    {"add.f reg",            P,  Alu(0, 0, 0, 1, 2, 1),            0,          "add.f|r0,r1,r2", false},
    {"add u6",               P,  Alu(0, 1, 3, 4, 63),              0,          "add|r3,r4,0x3f", false},
    {"add s12 negative",     P,  Alu(0, 2, 63, 5, 63),             0,          "add|r5,r5,0xffffffff", false},
    {"add limm source",      P,  Alu(0, 0, 1, 62, 2),              0xdeadbeef, "add|r1,deadbeef,r2", true},
    {"add.eq.f cond",        P,  Alu(0, 3, 1, 1, 2, 1),            0,          "add.eq.f|r1,r1,r2", false},
    {"sub cond u6",          P,  Alu(2, 3, 32 | 15, 1, 7),         0,          "sub.pnz|r1,r1,0x7", false},
    {"cond 16 without sat",  P,  Alu(0, 3, 16, 1, 2),              0,          "???", false},
    {"cond 20 never",        P,  Alu(0, 3, 20, 1, 2),              0,          "???", false},
    {"cmp reg",              P,  Alu(12, 0, 0, 1, 2, 1),           0,          "cmp|r1,r2", false},
    {"tst u6",               P,  Alu(11, 1, 0, 1, 9, 1),           0,          "tst|r1,0x9", false},
    {"btst without F",       P,  Alu(17, 0, 0, 1, 2),              0,          "???", false},
    {"btst with F",          P,  Alu(17, 0, 0, 1, 2, 1),           0,          "btst|r1,r2", false},
    {"mpy",                  H1, Alu(26, 0, 3, 1, 2),              0,          "mpy|r3,r1,r2", false},
    {"sub-op 46",            P,  Alu(46, 0, 0, 1, 2),              0,          "???", false},
    {"setlt",                H1, Alu(58, 0, 0, 1, 2),              0,          "setlt|r0,r1,r2", false},
    {"j blink",              P,  Alu(32, 0, 0, 0, 31),             0,          "j|[blink]", false},
    {"j.d blink",            P,  Alu(33, 0, 0, 0, 31),             0,          "j.d|[blink]", false},
    {"jl limm",              P,  Alu(34, 0, 0, 0, 62),             0x10000,    "jl|[00010000]", true},
    {"j s12 unsigned",       P,  Alu(32, 2, 63, 0, 63),            0,          "j|0xfff", false},
    {"bi",                   H1, Alu(36, 0, 0, 0, 3),              0,          "bi|[r3]", false},
    {"bi with F",            H1, Alu(36, 0, 0, 0, 3, 1),           0,          "???", false},
    {"ldi reg",              H1, Alu(38, 0, 0, 1, 2),              0,          "ldi|r1,[r2]", false},
    {"ldi u6",               H1, Alu(38, 1, 0, 1, 8),              0,          "ldi|r1,[0x8]", false},
    {"aex drops .f",         H1, Alu(39, 0, 0, 1, 2, 1),           0,          "aex|r1,r2", false},
    {"lp u6",                P,  Alu(40, 1, 0, 0, 4),              0,          "lp|0x8", false},
    {"lp register form",     P,  Alu(40, 0, 0, 0, 4),              0,          "???", false},
    {"lpne",                 P,  Alu(40, 3, 2, 0, 4),              0,          "lpne|0x8", false},
    {"flag",                 P,  Alu(41, 0, 0, 0, 1),              0,          "flag|r1", false},
    {"flag F first gen",     P,  Alu(41, 0, 0, 0, 1, 1),           0,          "flag|r1", false},
    {"kflag",                H1, Alu(41, 0, 0, 0, 1, 1),           0,          "kflag|r1", false},
    {"lr",                   P,  Alu(42, 0, 0, 1, 2),              0,          "lr|r1,[r2]", false},
    {"lr u6",                P,  Alu(42, 1, 0, 1, 5, 1),           0,          "lr|r1,[0x5]", false},
    {"sr limm",              P,  Alu(43, 0, 0, 1, 62),             0x12,       "sr|r1,00000012", true},
    {"lr conditional",       P,  Alu(42, 3, 0, 1, 2),              0,          "???", false},
    {"sr conditional",       P,  Alu(43, 3, 0, 1, 2),              0,          "???", false},
    {"ld reg-reg",           P,  Alu(48, 0, 0, 1, 2),              0,          "ld|r0,[r1,r2]", false},
    {"ldb.x.di.aw",          P,  Alu(51, 1, 0, 1, 2, 1),           0,          "ldb.x.di.a|r0,[r1,r2]", false},
    {"asl.f",                P,  Sop(0, 0, 1, 2, 1),               0,          "asl.f|r1,r2", false},
    {"extb u6",              P,  Sop(7, 1, 1, 9),                  0,          "extb|r1,0x9", false},
    {"rol",                  H1, Sop(13, 0, 1, 2),                 0,          "rol|r1,r2", false},
    {"ex.di",                P,  Sop(12, 0, 1, 2, 1),              0,          "ex.di|r1,[r2]", false},
    {"ex u6",                P,  Sop(12, 1, 1, 5),                 0,          "ex|r1,[0x5]", false},
    {"llock.di",             H1, Sop(16, 0, 1, 2, 1),              0,          "llock.di|r1,[r2]", false},
    {"scond",                H1, Sop(17, 0, 1, 2),                 0,          "scond|r1,[r2]", false},
    {"single op 20",         P,  Sop(20, 0, 1, 2),                 0,          "???", false},
    {"sleep u6",             P,  Zop(1, 1, 3),                     0,          "sleep|0x3", false},
    {"sleep reg",            P,  Zop(1, 0, 4),                     0,          "sleep|r4", false},
    {"sleep F",              P,  Zop(1, 1, 3, 1),                  0,          "???", false},
    {"swi",                  H1, Zop(2, 0, 0),                     0,          "swi|", false},
    {"swi F",                H1, Zop(2, 0, 0, 1),                  0,          "swi|", false},
    {"trap0 on Plover",      P,  Zop(2, 0, 0),                     0,          "trap0|", false},
    {"swi on Finch",         F,  Zop(2, 0, 0),                     0,          "swi|", false},
    {"sync",                 H1, Zop(3, 0, 0),                     0,          "sync|", false},
    {"rtie",                 H1, Zop(4, 0, 0),                     0,          "rtie|", false},
    {"brk",                  P,  Zop(5, 0, 0),                     0,          "brk|", false},
    {"brk F",                P,  Zop(5, 0, 0, 1),                  0,          "???", false},
    {"seti reg",             H1, Zop(6, 0, 2),                     0,          "seti|r2", false},
    {"seti u6",              H1, Zop(6, 1, 2),                     0,          "seti|0x2", false},
    {"clri empty",           H1, Zop(7, 2, 0),                     0,          "clri|[]", false},
    {"clri F",               H1, Zop(7, 0, 2, 1),                  0,          "???", false},
    {"wait",                 H1, Zop(8, 1, 1),                     0,          "wait|0x1", false},
    {"wevt",                 H2, Zop(8, 1, 1),                     0,          "wevt|0x1", false},
    {"wlfc F",               H2, Zop(9, 1, 1, 1),                  0,          "???", false},
    {"dsync",                H1, Zop(10, 0, 0),                    0,          "dsync|", false},
    {"dmb u6",               H1, Zop(11, 1, 1),                    0,          "dmb|0x1", false},
    {"dmb reg",              H1, Zop(11, 0, 1),                    0,          "dmb|[]", false},
    {"zero op 12",           H1, Zop(12, 0, 0),                    0,          "???", false},
};

// The displacement is scattered over several fields. In the b.d far row 2u << 17 gives 4, and the
// low four bits 0xF become bits 24..21 of the displacement, 0x1e00000; sign extension from bit 24
// turns the sum into 0xffe00004. In the brlo row 0x7F at bit 17 gives 0xfe and bit 15 adds 0x100,
// so the nine-bit 0x1fe reads as -2.
const GoldenRow kBranchLoadStore[] = {
    // Bcc: disp bits 10..1 from 26..17, 20..11 from 15..6.
    {"b all ones",           P,  0x3FF << 17 | 0x3FF << 6,         0,          "b|0xfffffffe", false},
    {"bne",                  P,  1u << 17 | 2,                     0,          "bne|0x2", false},
    {"b.d far",              P,  1u << 16 | 1u << 5 | 2u << 17 | 0xF, 0,       "b.d|0xffe00004", false},
    {"bl",                   P,  1u << 27 | 1u << 17 | 1u << 18,   0,          "bl|0x4", false},
    {"bleq.d",               P,  1u << 27 | 1u << 18 | 1u << 5 | 1, 0,         "bleq.d|0x4", false},
    {"brne reg",             P,  1u << 27 | 1u << 24 | 3u << 17 | 1u << 16 | 2u << 6 | 1, 0, "brne|r1,r2,0x6", false},
    {"brlo u6 negative",     P,  1u << 27 | 1u << 24 | 0x7Fu << 17 | 1u << 16 | 1u << 15 | 5u << 6 | 1u << 4 | 4, 0,
                                                                               "brcs|r1,0x5,0xfffffffe", false},
    {"bbit1 u6",             P,  1u << 27 | 3u << 24 | 1u << 16 | 5u << 6 | 1u << 4 | 7, 0, "bbit1|r3,0x5,0x0", false},
    {"breq limm source",     P,  1u << 27 | 6u << 24 | 7u << 12 | 1u << 16 | 2u << 6, 0x55, "breq|00000055,r2,0x0", true},
    {"brne.d limm invalid",  P,  1u << 27 | 6u << 24 | 7u << 12 | 1u << 16 | 1u << 5 | 2u << 6 | 1, 0, "???", false},
    {"ld no offset",         P,  Ld(0, 1, 0),                      0,          "ld|r0,[r1]", false},
    {"ld offset -4",         P,  Ld(0, 1, -4),                     0,          "ld|r0,[r1,0xfffffffc]", false},
    // bits 11..6: di 0x20, write-back 0x18, size 0x06, x 0x01.
    {"ldw.x.di.ab",          P,  Ld(0, 1, 4, 0x20 | 0x10 | 0x04 | 0x01), 0,  "ldw.x.di.ab|r0,[r1,0x4]", false},
    {"ld limm base",         P,  Ld(2, 62, 0),                     0xabc,      "ld|r2,[00000abc]", true},
    {"ld to limm Plover",    P,  Ld(62, 1, 4),                     0,          "ld|0,[r1,0x4]", false},
    {"prefetch Heron",       H1, Ld(62, 1, 4, 0x02),               0,          "prefetch|[r1,0x4]", false},
    {"prefetch no offset",   H1, Ld(62, 1, 0),                     0,          "prefetch|[r1]", false},
    {"prefetchw Heron",      H1, Ld(62, 1, 0, 0x21),               0,          "prefetchw|[r1]", false},
    {"prealloc Heron v2",    H2, Ld(62, 1, 0, 0x01),               0,          "prealloc|[r1]", false},
    {"st",                   P,  St(2, 1, 8),                      0,          "st|r2,[r1,0x8]", false},
    {"st no offset",         P,  St(2, 1, 0),                      0,          "st|r2,[r1]", false},
    {"st immediate -1",      H1, St(63, 1, 0, 1),                  0,          "st|-1,[r1,0x0]", false},
    // bits 5..0: di 0x20, write-back 0x18, size 0x06.
    {"stb.di.as",            P,  St(2, 1, 8, 0x20 | 0x18 | 0x02),  0,          "stb.di.as|r2,[r1,0x8]", false},
    {"st limm value",        P,  St(62, 28, -8),                   0x7,        "st|00000007,[sp,0xfffffff8]", true},
    {"major 7 without ext",  H1, 7u << 27,                         0,          "???", false},
    {"major 8 Finch no ext", F,  8u << 27,                         0,          "???", false},
};

// Load and store offsets are scaled by the access size: a field of 2 gives 0x8 for ld_s, 0x4 for
// ldw.x_s and 0x2 for stb_s. A three-bit register field of 5 names r13, while 1 names r1. For ld_s
// r1 gp the pieces make 0x7e1: bits 10..5 and 2..0 form 0x1f9, which is -7, and four times that
// prints as 0xffffffe4.
const GoldenRow kShort16[] = {
    {"nop_s",                H1, Short(15, 0, 7, 0),               0,          "nop_s|", false},
    {"unimp_s",              H1, Short(15, 1, 7, 0),               0,          "unimp_s|", false},
    {"j_s.d blink",          H1, Short(15, 7, 7, 0),               0,          "j_s.d|[blink]", false},
    {"jeq_s blink",          H1, Short(15, 4, 7, 0),               0,          "jeq_s|[blink]", false},
    {"jne_s blink",          H1, Short(15, 5, 7, 0),               0,          "jne_s|[blink]", false},
    {"j_s reg",              H1, Short(15, 1, 0, 0),               0,          "j_s|[r1]", false},
    {"jl_s.d reg",           H1, Short(15, 5, 3, 0),               0,          "jl_s.d|[r13]", false},
    {"sub_s.ne raw",         H1, Short(15, 5, 6, 0),               0,          "sub_s.ne|r13,r13,r13", false},
    {"c field 4 invalid",    H1, Short(15, 1, 4, 0),               0,          "???", false},
    {"and_s",                H1, Short(15, 0, 5, 4),               0,          "and_s|r0,r0,r13", false},
    {"tst_s",                H1, Short(15, 0, 5, 11),              0,          "tst_s|r0,r13", false},
    {"mpy_s Zornv2",         H1, Short(15, 0, 1, 12),              0,          "mpy_s|r0,r0,r1", false},
    {"mul_s first gen",      P,  Short(15, 0, 1, 12),              0,          "mul_s|r0,r0,r1", false},
    {"u5 8 invalid",         H1, Short(15, 0, 1, 8),               0,          "???", false},
    {"trap_s",               H1, Short(15, 0, 0, 30),              0,          "trap_s|0x0", false},
    {"swi_s Heron v2",       H2, Short(15, 0, 5, 31),              0,          "swi_s|0x5", false},
    {"brk_s Heron v2 63",    H2, Short(15, 7, 7, 31),              0,          "brk_s|", false},
    {"brk_s Heron v1",       H1, Short(15, 0, 5, 31),              0,          "brk_s|", false},
    {"add_s sp-relative",    H1, Short(24, 5, 4, 2),               0,          "add_s|r5,sp,0x8", false},
    {"ld_s sp-relative",     H1, Short(24, 5, 0, 2),               0,          "ld_s|r13,[sp,0x8]", false},
    {"stb_s sp-relative",    H1, Short(24, 5, 3, 2),               0,          "stb_s|r13,[sp,0x8]", false},
    {"sub_s sp",             H1, Short(24, 1, 5, 4),               0,          "sub_s|sp,sp,0x10", false},
    {"push_s blink",         H1, Short(24, 0, 7, 17),              0,          "push_s|blink", false},
    {"pop_s reg",            H1, Short(24, 1, 6, 1),               0,          "pop_s|r1", false},
    {"pop_s u5 2",           H1, Short(24, 1, 6, 3),               0,          "???", false},
    {"leave_s blink r13-r15", H1, Short(24, 2, 6, 6),              0,          "leave_s {blink,r13-r15,,}", false},
    {"leave_s nothing",      H1, Short(24, 0, 6, 0),               0,          "leave_s {,,,}", false},
    {"leave_s all",          H1, Short(24, 7, 6, 30),              0,          "leave_s {blink,r13-r27,fp,pcl}", false},
    {"enter_s r13",          H1, Short(24, 0, 7, 2),               0,          "enter_s {,r13,}", false},
    {"b_s -1",               H1, Short(30, 0x1FF),                 0,          "b_s|0xffffffff", false},
    {"beq_s",                H1, Short(30, 1u << 9 | 4),           0,          "beq_s|0x4", false},
    {"bgt_s -1",             H1, Short(30, 3u << 9 | 0x3F),        0,          "bgt_s|0xffffffff", false},
    {"bls_s",                H1, Short(30, 3u << 9 | 7u << 6 | 2), 0,          "bls_s|0x2", false},
    {"bl_s -1",              H1, Short(31, 0x7FF),                 0,          "bl_s|0xfffffffc", false},
    {"breq_s",               H1, Short(29, 1, 0, 3),               0,          "breq_s|r1,0,0x6", false},
    {"brne_s",               H1, Short(29, 1, 4, 3),               0,          "brne_s|r1,0,0x6", false},
    {"mov_s byte",           H1, Short(27, 5, 7, 31),              0,          "mov_s|r13,0xff", false},
    {"ld_s pcl",             H1, Short(26, 1, 0, 2),               0,          "ld_s|r1,[pcl,0x8]", false},
    {"add_s u7",             H1, Short(28, 1, 0, 5),               0,          "add_s|r1,r1,0x5", false},
    {"cmp_s u7",             H1, Short(28, 1, 4, 5),               0,          "cmp_s|r1,0x5", false},
    {"ld_s u5",              H1, Short(16, 1, 0, 2),               0,          "ld_s|r0,[r1,0x8]", false},
    {"ldw.x_s",              H1, Short(19, 1, 0, 2),               0,          "ldw.x_s|r0,[r1,0x4]", false},
    {"stb_s",                H1, Short(21, 1, 0, 2),               0,          "stb_s|r0,[r1,0x2]", false},
    {"asl_s u5",             H1, Short(23, 1, 0, 3),               0,          "asl_s|r1,r1,0x3", false},
    {"btst_s u5",            H1, Short(23, 1, 7, 3),               0,          "btst_s|r1,r1,0x3", false},
    {"add_s u3",             H1, Short(13, 1, 2, 5),               0,          "add_s|r2,r1,0x5", false},
    {"ld_s a,b,c",           H1, Short(12, 1, 2, 3),               0,          "ld_s|r3,[r1,r2]", false},
    {"ldb_s a,b,c",          H1, Short(12, 1, 2, 8 | 3),           0,          "ldb_s|r3,[r1,r2]", false},
    {"sub_s a,b,c",          H1, Short(9, 1, 2, 16 | 3),           0,          "sub_s|r3,r1,r2", false},
    {"add_s r1 u6",          H1, Short(9, 1, 4 | 1, 8 | 2),        0,          "add_s|r1,r1,0x12", false},
    {"ld_s r1 gp",           H1, Short(10, 7, 7, 1),            0,          "ld_s|r1,[gp,0xffffffe4]", false},
    {"st_s r0 gp",           H1, Short(10, 0, 1, 16 | 1),          0,          "st_s|r0,[gp,0x24]", false},
    {"ldi_s",                H1, Short(10, 1, 0, 8 | 2),           0,          "ldi_s|r1,[0x2]", false},
    {"jli_s",                H1, Short(11, 0x155),                 0,          "jli_s|0x155", false},
    {"ei_s",                 H1, Short(11, 1u << 10 | 3),          0,          "ei_s|0x3", false},
    {"ld_s gp s9",           H1, Short(25, 0x1FF),                 0,          "ld_s|r0,[gp,0xfffffffc]", false},
    {"add_s gp s9",          H1, Short(25, 3u << 9 | 2),           0,          "add_s|r0,gp,0x8", false},
    // h = 30 (the long immediate): low bits 23..21 = 6, high bits 17..16 = 3 on Zornv2 cores.
    {"mov_s h limm Zornv2",  H1, Short(14, 0, 6, 8 | 3),           0x1234,     "mov_s|r0,00001234", true},
    {"mov_s h first gen",    P,  Short(14, 0, 6, 8 | 3),           0,          "mov_s|r0,ilink2", false},
    {"mov_s h,b to limm",    H1, Short(14, 0, 6, 24 | 3),          0,          "mov_s|0,r0", false},
    {"add_s h,h,s3",         H1, Short(14, 7, 1, 4),               0,          "add_s|r1,r1,-1", false},
    {"cmp_s h,s3",           H1, Short(14, 2, 1, 16 | 4),          0,          "cmp_s|r1,2", false},
    {"mov_s.ne b,h",         H1, Short(14, 0, 1, 24 | 4),          0,          "mov_s.ne|r0,r1", false},
    {"major 8 ld_s",         H1, Short(8, 5, 2, 4 | 8),        0,          "ld_s|r1,[r2,0x14]", false},
    {"major 8 mov_s Heron",  H1, Short(8, 1, 2, 0),                0,          "mov_s|r1,r2", false},
    {"major 8 mov_s Wren v2", W2, Short(8, 1, 2, 0),               0,          "mov_s|r1,r2", false},
    {"major 8 mov_s Wren v1", W1, Short(8, 1, 2, 0),               0,          "mov_s|r1,r2", false},
};
// clang-format on

TEST(DisasmGolden, Base32BitInstructions) {
    // Register field 62 stands for the long immediate. As a source it prints the value with eight
    // digits and sets limm_used; as a destination it prints 0 and uses nothing, which is why mov
    // with b and c both 62 expects 0,00001234 and the u6 form expects 0,0x5 with limm_used false.
    for (const GoldenRow& row : kBase32) {
        CheckGolden(row);
    }
}

TEST(DisasmGolden, BranchesLoadsAndStores) {
    for (const GoldenRow& row : kBranchLoadStore) {
        CheckGolden(row);
    }
}

TEST(DisasmGolden, SixteenBitInstructions) {
    // Several rows give one word to two cores: Short(15, 0, 1, 12) is mpy_s on Heron and mul_s on
    // Plover, and Short(15, 0, 5, 31) is swi_s on the version 2 Heron and brk_s on version 1. In
    // the leave_s rows the low five bits hold the register count above bit 0, so 6 means three
    // registers, r13 to r15.
    for (const GoldenRow& row : kShort16) {
        CheckGolden(row);
    }
}

TEST(DisasmGolden, SixteenBitFormsSetIs16AndThirtyTwoBitFormsDoNot) {
    // One fixture serves the three words, as each Text call overwrites last_is16. A caller that
    // steps through code can tell from the flag how far to move on, even after an undefined word.
    Fixture heron(Core::kHeron1);
    heron.Text(Short(15, 0, 7, 0));
    EXPECT_TRUE(heron.last_is16);
    heron.Text(Short(15, 1, 4, 0)); // an invalid 16-bit word is still one halfword
    EXPECT_TRUE(heron.last_is16);
    heron.Text(Alu(0, 0, 0, 1, 2));
    EXPECT_FALSE(heron.last_is16);
}

// ---------------------------------------------------------------------------------------------
// The built-in operation groups of majors 5 and 6 and the alternative wait of major 7, whose
// names depend on the family and on the ISA options.

constexpr uint32_t Op5(uint32_t sub, uint32_t mode, uint32_t a, uint32_t b, uint32_t c, uint32_t f = 0) {
    // Field use matches Alu, so mode 2 and mode 3 rows pass their s12 and condition in a as well.
    return Word32(5, b, mode, sub, f, c, a);
}
constexpr uint32_t Op6(uint32_t sub, uint32_t mode, uint32_t a, uint32_t b, uint32_t c, uint32_t f = 0) {
    return Word32(6, b, mode, sub, f, c, a);
}

// Options that the rows switch away from the defaults.
enum GroupOption : uint32_t {
    // The options a row leaves out are set to off, except norm and shift_assist: these are on
    // unless the row names kNoNorm or kNoShiftAssist.
    kDsp = 1u << 0,
    kBitstream = 1u << 1,
    kNoShiftAssist = 1u << 2,
    kNoNorm = 1u << 3,
    kSpfp = 1u << 4,
    kDpfp = 1u << 5,
    kFpus = 1u << 6,
    kFpuda = 1u << 7,
    kWaitEx = 1u << 8,
    kWaitExNamed = 1u << 9, // with a configured name that holds printf directives
};

struct GroupRow {
    const char* name;
    Core core;
    uint32_t options; // GroupOption bits
    uint32_t inst;
    const char* text; // as in GoldenRow
};

void CheckGroup(const GroupRow& row) {
    SCOPED_TRACE(row.name);
    // Each option is written from the row's bits after the fixture is built and before Text
    // creates the Disasm, so the defaults of IsaOptions do not decide the result for these fields.
    Fixture fixture(row.core);
    IsaOptions& options = fixture.options;
    options.dsp_option = (row.options & kDsp) != 0 ? 1 : 0;
    options.bitstream_option = (row.options & kBitstream) != 0;
    options.shift_assist = (row.options & kNoShiftAssist) == 0;
    options.norm = (row.options & kNoNorm) == 0;
    options.spfp = (row.options & kSpfp) != 0;
    options.dpfp = (row.options & kDpfp) != 0;
    options.fpus_option = (row.options & kFpus) != 0;
    options.fpuda_option = (row.options & kFpuda) != 0;
    // Either wait bit turns the instruction on; kWaitExNamed also configures a name. The percent
    // signs in that name would disturb the output if it were ever used as a printf format.
    options.wait_ex = (row.options & (kWaitEx | kWaitExNamed)) != 0;
    options.SetWaitExMnemonic((row.options & kWaitExNamed) != 0 ? "wfe%s%d" : nullptr);
    // A long immediate is supplied although the rows encode none, so a form that took it by
    // mistake shows up in the flag below.
    EXPECT_EQ(fixture.Text(row.inst, 0x1234), Expected(row.text)) << std::hex << "inst 0x" << row.inst;
    EXPECT_FALSE(fixture.last_limm_used);
}

// clang-format off
const GroupRow kMajor5ZornV2[] = {
    {"div reg",                  H1, 0,              Op5(4, 0, 3, 1, 2),         "div|r3,r1,r2"},
    {"asls.f u6",                H1, 0,              Op5(10, 1, 3, 1, 5, 1),     "asls.f|r3,r1,0x5"},
    {"adds s12",                 H1, 0,              Op5(6, 2, 63, 1, 63),       "adds|r1,r1,0xffffffff"},
    {"subs.eq cond reg",         H1, 0,              Op5(7, 3, 1, 1, 2),         "subs.eq|r1,r1,r2"},
    {"subs.ne.f cond u6",        H1, 0,              Op5(7, 3, 32 | 2, 1, 4, 1), "subs.ne.f|r1,r1,0x4"},
    {"vsubadd last sub-op",      W2, 0,              Op5(63, 0, 3, 1, 2),        "vsubadd|r3,r1,r2"},
    // Sub-opcodes that read F: the fractional form with DSP or bitstream support only.
    {"vadd2h F clear dsp",       H1, kDsp,           Op5(20, 0, 3, 1, 2),        "vadd2h|r3,r1,r2"},
    {"vadds2h F set dsp",        H1, kDsp,           Op5(20, 0, 3, 1, 2, 1),     "vadds2h|r3,r1,r2"},
    {"vadd2h.f without dsp",     H1, 0,              Op5(20, 0, 3, 1, 2, 1),     "vadd2h.f|r3,r1,r2"},
    {"bspush bitstream",         W2, kBitstream,     Op5(46, 0, 3, 1, 2, 1),     "bspush|r3,r1,r2"},
    {"vmpy2hwf.f without dsp",   H1, 0,              Op5(32, 0, 3, 1, 2, 1),     "vmpy2hwf.f|r3,r1,r2"},
    {"sub-op 32 F set dsp",      H1, kDsp,           Op5(32, 0, 3, 1, 2, 1),     "???"},
    // Sub-opcode 13 with F set has two sources and never prints ".f".
    {"valgn2h two sources",      H1, 0,              Op5(13, 0, 0, 1, 2, 1),     "valgn2h|r1,r2"},
    {"valgn2h F clear",          H1, 0,              Op5(13, 0, 3, 1, 2),        "valgn2h|r3,r1,r2"},
    {"valgn2h u6 F clear",       H1, 0,              Op5(13, 1, 3, 1, 5),        "valgn2h|r3,r1,0x5"},
    {"valgn2h cond F set",       H1, 0,              Op5(13, 3, 1, 1, 2, 1),     "valgn2h.eq|r1,r2"},
    {"setacc two sources",       H1, kDsp,           Op5(13, 0, 0, 1, 2, 1),     "setacc|r1,r2"},
    {"setacc u6",                H1, kDsp,           Op5(13, 1, 0, 1, 5, 1),     "setacc|r1,0x5"},
    {"setacc s12",               H1, kDsp,           Op5(13, 2, 0, 1, 7, 1),     "setacc|r1,0x7"},
    {"setacc cond",              H1, kDsp,           Op5(13, 3, 1, 1, 2, 1),     "setacc.eq|r1,r2"},
    {"setacc cond u6",           H1, kDsp,           Op5(13, 3, 32 | 1, 1, 6, 1), "setacc.eq|r1,0x6"},
    // Single-operand group.
    {"swap",                     H1, 0,              Op5(47, 0, 0, 1, 2),        "swap|r1,r2"},
    {"swap.f u6",                H1, 0,              Op5(47, 1, 0, 1, 5, 1),     "swap.f|r1,0x5"},
    {"swap conditional",         H1, 0,              Op5(47, 3, 0, 1, 2),        "???"},
    {"lsl16 s12",                H1, 0,              Op5(47, 2, 10, 1, 0),       "lsl16|r1,r1,0x280"},
    {"norm",                     H1, 0,              Op5(47, 0, 1, 1, 2),        "norm|r1,r2"},
    {"normw u6",                 H1, 0,              Op5(47, 1, 8, 1, 3),        "normw|r1,0x3"},
    {"norm s12",                 H1, 0,              Op5(47, 2, 1, 1, 2),        "???"},
    {"norm without option",      H1, kNoNorm,        Op5(47, 0, 1, 1, 2),        "???"},
    {"asr16 no shift assist",    H1, kNoShiftAssist, Op5(47, 0, 12, 1, 2),       "asr16|r1,r2"},
    {"asr8 no shift assist",     H1, kNoShiftAssist, Op5(47, 0, 13, 1, 2),       "???"},
    {"ror8",                     W2, 0,              Op5(47, 0, 17, 1, 2),       "ror8|r1,r2"},
    {"ffs",                      H1, 0,              Op5(47, 0, 18, 1, 2),       "ffs|r1,r2"},
    {"fls without norm",         H1, kNoNorm,        Op5(47, 0, 19, 1, 2),       "???"},
    {"sqrtf",                    H1, 0,              Op5(47, 0, 49, 1, 2),       "sqrtf|r1,r2"},
    {"single op 20",             H1, 0,              Op5(47, 0, 20, 1, 2),       "???"},
    {"single op 50",             H1, 0,              Op5(47, 0, 50, 1, 2),       "???"},
    // Zero-operand group.
    {"aslacc reg",               H1, 0,              Op5(47, 0, 63, 0, 2),       "aslacc|r2"},
    {"modif u6",                 H1, 0,              Op5(47, 1, 63, 5, 3),       "modif|0x3"},
    {"zero op 6",                H1, 0,              Op5(47, 0, 63, 6, 2),       "???"},
};

// These cores share many encodings with the Zornv2 ones but under other names: sub-opcode 4 is div
// there and mul64 here, and sub-opcode 13 with F set is valgn2h or setacc there and muludw here.
// asr16, which the Heron rows accept, must be undefined on Plover.
const GroupRow kMajor5FirstGeneration[] = {
    {"mul64 sub-op 4",           P,  0,              Op5(4, 0, 0, 1, 2),         "mul64|r0,r1,r2"},
    {"mul64 sub-op 5",           P,  0,              Op5(5, 0, 0, 1, 2),         "mul64|r0,r1,r2"},
    {"divaw u6",                 P,  0,              Op5(8, 1, 3, 1, 5),         "divaw|r3,r1,0x5"},
    {"asl.f",                    F,  0,              Op5(0, 0, 3, 1, 2, 1),      "asl.f|r3,r1,r2"},
    {"dmacpf",                   F,  0,              Op5(59, 0, 3, 1, 2),        "dmacpf|r3,r1,r2"},
    {"muludw two sources",       P,  0,              Op5(13, 0, 0, 1, 2, 1),     "muludw|r1,r2"},
    {"sub-op 9",                 P,  0,              Op5(9, 0, 3, 1, 2),         "???"},
    {"sub-op 63",                F,  0,              Op5(63, 0, 3, 1, 2),        "???"},
    {"sat16",                    P,  0,              Op5(47, 0, 2, 1, 2),        "sat16|r1,r2"},
    {"norm",                     P,  0,              Op5(47, 0, 1, 1, 2),        "norm|r1,r2"},
    {"norm without option",      P,  kNoNorm,        Op5(47, 0, 1, 1, 2),        "???"},
    {"swape",                    P,  0,              Op5(47, 0, 9, 1, 2),        "swape|r1,r2"},
    {"swape conditional",        P,  0,              Op5(47, 3, 9, 1, 2),        "???"},
    {"fbfdw u6",                 F,  0,              Op5(47, 1, 11, 1, 5),       "fbfdw|r1,0x5"},
    {"asr16 is Zornv2 only",     P,  0,              Op5(47, 0, 12, 1, 2),       "???"},
    {"single op 0",              P,  0,              Op5(47, 0, 0, 1, 2),        "???"},
    {"zero op",                  P,  0,              Op5(47, 0, 63, 0, 2),       "???"},
};

// In several rows the F bit selects between operations instead of asking for flags: sub-opcode 0
// is cmpyhnfr with F set, and with F clear it has no DSP name, so the floating-point table answers
// with fsmul. The mpyf row shows the other kind, where F prints .f.
const GroupRow kMajor6DspZornV2[] = {
    {"mpyf",                     H1, kDsp,           Op6(10, 0, 3, 1, 2),        "mpyf|r3,r1,r2"},
    {"mpyf.f keeps flag",        H1, kDsp,           Op6(10, 0, 3, 1, 2, 1),     "mpyf.f|r3,r1,r2"},
    {"msubwhfmr u6",             W2, kDsp,           Op6(45, 1, 3, 1, 5),        "msubwhfmr|r3,r1,0x5"},
    {"cmpyhnfr F set",           H1, kDsp,           Op6(0, 0, 3, 1, 2, 1),      "cmpyhnfr|r3,r1,r2"},
    {"cmpyhnfr cond",            H1, kDsp,           Op6(0, 3, 1, 1, 2, 1),      "cmpyhnfr.eq|r1,r1,r2"},
    {"vmsub2hfr F clear",        H1, kDsp,           Op6(3, 0, 3, 1, 2),         "vmsub2hfr|r3,r1,r2"},
    {"vmac2hnfr F clear",        H1, kDsp,           Op6(17, 0, 3, 1, 2),        "vmac2hnfr|r3,r1,r2"},
    {"vmsub2hnfr F set",         H1, kDsp,           Op6(17, 0, 3, 1, 2, 1),     "vmsub2hnfr|r3,r1,r2"},
    {"cbflyhf1r",                H1, kDsp,           Op6(47, 0, 25, 1, 2),       "cbflyhf1r|r1,r2"},
    {"cbflyhf1r u6",             H1, kDsp,           Op6(47, 1, 25, 1, 4),       "cbflyhf1r|r1,0x4"},
    // Words the DSP tables leave unnamed go on to the floating-point tables.
    {"a 25 in s12 mode",         H1, kDsp,           Op6(47, 2, 25, 1, 2),       "???"},
    {"F clear unnamed: fsmul",   H1, kDsp,           Op6(0, 0, 3, 1, 2),         "fsmul|r3,r1,r2"},
    {"F set unnamed: fdmul.f",   H1, kDsp,           Op6(48, 0, 3, 1, 2, 1),     "fdmul.f|r3,r1,r2"},
    {"no dsp: mpyf unknown",     H1, 0,              Op6(10, 0, 3, 1, 2),        "???"},
};

// The order in which the tables are asked decides the name. Sub-opcode 48 is dmulh11 on a version
// 2 Wren with fpuda, undefined there with fpus alone, and fdmul on version 1 with fpuda, since
// that option counts for version 2 only. With dpfp added on version 1 it is undefined again,
// because the FPX options keep the floating-point unit table out.
const GroupRow kMajor6FloatingPoint[] = {
    // The floating-point unit table of cores without FPX and Wren FPU options.
    {"fsadd.f u6",               H1, 0,              Op6(1, 1, 3, 1, 5, 1),      "fsadd.f|r3,r1,0x5"},
    {"fsadd s12",                H1, 0,              Op6(1, 2, 63, 1, 63),       "fsadd|r1,r1,0xffffffff"},
    {"fsmul.ne.f cond",          H1, 0,              Op6(0, 3, 2, 1, 2, 1),      "fsmul.ne.f|r1,r1,r2"},
    {"fscmp drops destination",  H1, 0,              Op6(3, 0, 3, 1, 2, 1),      "fscmp|r1,r2"},
    {"fdcmpf u6",                H1, 0,              Op6(52, 1, 3, 1, 5, 1),     "fdcmpf|r1,0x5"},
    {"fdcmp cond u6",            H1, 0,              Op6(51, 3, 32 | 1, 1, 5),   "fdcmp.eq|r1,0x5"},
    {"fcvt64_32",                H1, 0,              Op6(57, 0, 3, 1, 2),        "fcvt64_32|r3,r1,r2"},
    {"fdsqrt",                   H1, 0,              Op6(47, 0, 1, 1, 2),        "fdsqrt|r1,r2"},
    {"fpu single op 2",          H1, 0,              Op6(47, 0, 2, 1, 2),        "???"},
    {"fcvt32_64 Wren v1",        W1, 0,              Op6(9, 0, 3, 1, 2),         "fcvt32_64|r3,r1,r2"},
    {"fsdiv Finch",              F,  0,              Op6(7, 0, 3, 1, 2),         "fsdiv|r3,r1,r2"},
    {"fcvt32_64 Wren v2 no fpu", W2, 0,              Op6(9, 0, 3, 1, 2),         "fcvt32_64|r3,r1,r2"},
    // FPX.
    {"fmul spfp",                P,  kSpfp,          Op6(0, 0, 3, 1, 2),         "fmul|r3,r1,r2"},
    {"spfp only sub-op 8",       P,  kSpfp,          Op6(8, 0, 3, 1, 2),         "???"},
    {"dmulh11 dpfp",             P,  kDpfp,          Op6(8, 0, 3, 1, 2),         "dmulh11|r3,r1,r2"},
    {"dexcl2 spfp and dpfp",     F,  kSpfp | kDpfp,  Op6(25, 0, 3, 1, 2),        "dexcl2|r3,r1,r2"},
    {"dpfp Finch sub-op 0",      F,  kDpfp,          Op6(0, 0, 3, 1, 2),         "???"},
    {"spfp hides fpu table",     H1, kSpfp,          Op6(5, 0, 3, 1, 2),         "???"},
    // The FPU options of version 2 Wren cores.
    {"dmulh11 fpuda",            W2, kFpuda,         Op6(48, 0, 3, 1, 2),        "dmulh11|r3,r1,r2"},
    {"dexcl2 fpuda",             W2, kFpuda,         Op6(61, 0, 3, 1, 2),        "dexcl2|r3,r1,r2"},
    {"fpuda without fpus",       W2, kFpuda,         Op6(0, 0, 3, 1, 2),         "???"},
    {"fsadd fpus",               W2, kFpus,          Op6(1, 0, 3, 1, 2),         "fsadd|r3,r1,r2"},
    {"fscmpf fpus",              W2, kFpus,          Op6(4, 0, 3, 1, 2, 1),      "fscmpf|r1,r2"},
    {"fssqrt fpus",              W2, kFpus,          Op6(47, 0, 0, 1, 2),        "fssqrt|r1,r2"},
    {"no fdsqrt with fpus",      W2, kFpus,          Op6(47, 0, 1, 1, 2),        "???"},
    {"no fcvt32_64 with fpus",   W2, kFpus,          Op6(9, 0, 3, 1, 2),         "???"},
    {"fpuda needs Wren v2",      W1, kDpfp | kFpuda, Op6(48, 0, 3, 1, 2),        "???"},
    {"Wren v1 fpuda: fpu table", W1, kFpuda,         Op6(48, 0, 3, 1, 2),        "fdmul|r3,r1,r2"},
    {"fpus without fpuda",       W2, kFpus,          Op6(48, 0, 3, 1, 2),        "???"},
};

// The packed operations are still reached when dpfp is set and its table has no name for the word.
// Plover does not fall through to the floating-point unit table that Finch uses: sub-opcode 0
// without options is undefined.
const GroupRow kMajor6Plover[] = {
    {"pkqb",                     P,  0,              Op6(32, 0, 3, 1, 2),        "pkqb|r3,r1,r2"},
    {"clamp.f u6",               P,  0,              Op6(42, 1, 3, 1, 5, 1),     "clamp.f|r3,r1,0x5"},
    {"rtsc",                     P,  0,              Op6(47, 0, 26, 1, 2),       "rtsc|r1,r2"},
    {"pkqb after dpfp",          P,  kDpfp,          Op6(32, 0, 3, 1, 2),        "pkqb|r3,r1,r2"},
    {"no fpu table on Plover",   P,  0,              Op6(0, 0, 3, 1, 2),         "???"},
    {"no packed bytes on Finch", F,  0,              Op6(32, 0, 3, 1, 2),        "???"},
};

// The instruction is one exact word of major 7; 0x3e6f7045 differs in the lowest bit and stays
// undefined even with the option on. The configured name must come out letter for letter, followed
// by the usual padding.
const GroupRow kAlternativeWait[] = {
    {"not configured",           H1, 0,              0x3E6F7044,                 "???"},
    {"wait",                     H1, kWaitEx,        0x3E6F7044,                 "wait|"},
    {"named, printed literally", P,  kWaitExNamed,   0x3E6F7044,                 "wfe%s%d|"},
    {"any other word",           H1, kWaitEx,        0x3E6F7045,                 "???"},
};
// clang-format on

TEST(DisasmOperationGroups, Major5ZornV2) {
    // Whether F prints .f depends on the options: sub-opcode 20 with F set is vadd2h.f without DSP
    // but vadds2h with it. Sub-opcode 13 with F set is valgn2h by default and setacc with DSP. The
    // lsl16 row reads a 10 and c 0 as the s12 value 640, printed as 0x280.
    for (const GroupRow& row : kMajor5ZornV2) {
        CheckGroup(row);
    }
}

TEST(DisasmOperationGroups, Major5FirstGeneration) {
    for (const GroupRow& row : kMajor5FirstGeneration) {
        CheckGroup(row);
    }
}

TEST(DisasmOperationGroups, Major6DspZornV2) {
    for (const GroupRow& row : kMajor6DspZornV2) {
        CheckGroup(row);
    }
}

TEST(DisasmOperationGroups, Major6FloatingPoint) {
    for (const GroupRow& row : kMajor6FloatingPoint) {
        CheckGroup(row);
    }
}

TEST(DisasmOperationGroups, Major6Plover) {
    for (const GroupRow& row : kMajor6Plover) {
        CheckGroup(row);
    }
}

TEST(DisasmOperationGroups, AlternativeWaitOfMajor7) {
    for (const GroupRow& row : kAlternativeWait) {
        CheckGroup(row);
    }
}

TEST(DisasmConditions, SaturationAndExtensionConditions) {
    Fixture plain(Core::kPlover);
    Fixture sat(Core::kPlover, /*sat=*/true);
    // Condition 16 has a meaning just when the saturation option is set, so the same word goes
    // from undefined to add.ss.
    EXPECT_EQ(plain.Text(Alu(0, 3, 16, 1, 2)), "???");
    EXPECT_EQ(sat.Text(Alu(0, 3, 16, 1, 2)), Line("add.ss", "r1,r1,r2"));

    // A registered condition prints its suffix in ALU forms and its name in branches.
    Fixture ext(Core::kHeron1);
    // Registers code 20 under the name odd after the fixture was built; the Disasm objects that
    // Text creates later must see it. ASSERT is used because the lines below mean nothing without
    // the registration.
    ASSERT_TRUE(ext.extensions.ProcessConditionCode(nullptr, 20, "odd", nullptr));
    EXPECT_EQ(ext.Text(Alu(0, 3, 20, 1, 2)), Line("add.odd", "r1,r1,r2"));
    // The condition is in the low five bits, here 20, and 2u << 17 is a displacement of 4.
    EXPECT_EQ(ext.Text(2u << 17 | 20), Line("bodd", "0x4"));
    EXPECT_EQ(ext.Text(Alu(0, 3, 21, 1, 2)), "???");
}

TEST(DisasmRegisters, XyNamesFollowTheFamily) {
    const struct {
        Core core;
        const char* text;
    } rows[] = {
        {Core::kFinch, "x0_u0,y3_nu"},
        {Core::kWren1, "x0_u0,y3_nu"},
        {Core::kWren2, "agu_u0,agu_u23"},
        {Core::kHeron1, "agu_u0,agu_u23"},
    };
    for (const auto& row : rows) {
        Fixture xy(row.core, false, /*xy=*/true);
        // Registers 32 and 55 give agu_u0 and agu_u23 on version 2 Wren and on Heron (55 - 32 =
        // 23), and x0_u0 and y3_nu on the two other cores. The word is the register form of mov,
        // so both names appear in one line.
        EXPECT_EQ(xy.Text(Alu(10, 0, 0, 32, 55)), Line("mov", row.text));
    }
    Fixture plain(Core::kHeron1);
    EXPECT_EQ(plain.Text(Alu(10, 0, 0, 32, 55)), Line("mov", "r32,r55"));
    // RegToString needs no core, so 62 comes out as the marker name limm rather than a value; 64
    // is past the six-bit register range and gives X.
    EXPECT_STREQ(Disasm::RegToString(28), "sp");
    EXPECT_STREQ(Disasm::RegToString(62), "limm");
    EXPECT_STREQ(Disasm::RegToString(64), "X");
}

// ---------------------------------------------------------------------------------------------
// The rendering of the context on its own.

class DisasmContextTest : public ::testing::Test {
protected:
    // Declaration order matters: extensions and disasm are built from the members before them, and
    // c refers to the context inside disasm. googletest creates a new fixture object for each
    // test, so edits to c stay within one test.
    IsaOptions options;
    ExtensionManager extensions{nullptr, options};
    // This constructor gets no instruction word, so tests can set the context fields by hand
    // before rendering.
    Disasm disasm{options, extensions};
    Disasm::Context& c = disasm.context();
};

// The 15 spaces are the empty mnemonic column and the brackets are the operand part, so the length
// is 15 + 2 = 17.
TEST_F(DisasmContextTest, ResetWithoutDisassemblyPrintsEmptyBrackets) {
    EXPECT_STREQ(c.ToString(), "               []");
    EXPECT_EQ(c.text_len, 17);
}

TEST_F(DisasmContextTest, ReuseAfterResetLeavesNoPieceBehind) {
    // The first word sets the size, .x, .di and .ab pieces. If Reset left one of them, the mov
    // printed afterwards would carry it.
    c.inst = Ld(0, 1, 4, 0x20 | 0x10 | 0x04 | 0x01);
    disasm.Disassemble();
    c.Reset();
    c.inst = Alu(10, 0, 0, 1, 2);
    EXPECT_EQ(std::string(disasm.Disassemble()), Line("mov", "r1,r2"));
}

TEST_F(DisasmContextTest, LimmUsedFollowsTheSourceOperandsOfEachFormat) {
    // The name table's entry for register 62 marks an operand as the long immediate; formats that
    // resolve operands replace it with the value or with 0.
    const char* marker = c.reg_names[62];
    c.limm = 0xab;
    disasm.Disassemble(); // formats limm_text; the branch that word 0 is gets rewritten below
    // The two directives take the condition and the delay suffix, both empty here, so that just x
    // is left in the mnemonic column.
    c.mnemonic = "x%s%s";
    c.cond = "";
    c.delay_suffix = "";
    c.b_name = marker;
    c.c_name = "r1";
    c.format = 5; // b source, c source
    EXPECT_EQ(std::string(c.ToString()), Line("x", "000000ab,r1"));
    EXPECT_TRUE(c.limm_used);
    // The b name is still the marker, but as a destination it prints 0 and must clear the
    // limm_used that format 5 had set.
    c.format = 4; // b destination, c source: no source is the marker
    EXPECT_EQ(std::string(c.ToString()), Line("x", "0,r1"));
    EXPECT_FALSE(c.limm_used);
    // Set by hand because format 4 has just cleared it; otherwise a format that resets the flag
    // could not be told from one that leaves it.
    c.limm_used = true;
    c.format = 14; // raw names only: limm_used untouched
    // Format 14 prints the b name three times and ignores c_name, which is still r1, as in the
    // sub_s.ne row.
    EXPECT_EQ(std::string(c.ToString()), Line("x", "limm,limm,limm"));
    EXPECT_TRUE(c.limm_used);
    // Format 17 prints the raw b name, a fixed 0 and the displacement, the shape of breq_s
    // r1,0,0x6.
    c.format = 17;
    c.disp = 4;
    EXPECT_EQ(std::string(c.ToString()), Line("x", "limm,0,0x4"));
}

TEST_F(DisasmContextTest, MnemonicColumnAndPlainNames) {
    c.format = 3;
    c.b_name = "r1";
    // The 16 letters are one more than the column holds, so no space is left before r1.
    c.mnemonic = "abcdefghijklmnop%s%s";
    EXPECT_EQ(std::string(c.ToString()), "abcdefghijklmnopr1");
    c.format = 39;
    // Here the mnemonic is the whole line with three places for the register pieces; with the
    // pieces empty the commas remain and nothing is padded.
    c.mnemonic = "enter_s {%s,%s,%s}";
    EXPECT_EQ(std::string(c.ToString()), "enter_s {,,}");
    // An extension's name is printed as it is, percent signs included.
    c.format = 24;
    // With plain_mnemonic set the name is data, not a format: its directives stay as text, and the
    // condition is appended after it instead of filling a %s.
    c.plain_mnemonic = true;
    c.mnemonic = "my%s%d";
    c.cond = ".eq";
    EXPECT_EQ(std::string(c.ToString()), Line("my%s%d.eq"));
    c.format = 26;
    EXPECT_EQ(std::string(c.ToString()).substr(0, 6), "my%s%d");
}

TEST_F(DisasmContextTest, OverlongTextIsCutAndReported) {
    // Both names point into this string, so it must outlive the rendering. 127 characters of
    // mnemonic and 300 of operand make 427, more than the 255 that the text can hold, and text_len
    // reports this as -1.
    const std::string long_name(300, 'n');
    c.format = 3;
    c.mnemonic = long_name.c_str();
    c.plain_mnemonic = true;
    c.b_name = long_name.c_str();
    c.ToString();
    EXPECT_EQ(c.text_len, -1);
    EXPECT_EQ(std::strlen(c.text), 255u);
    // The mnemonic is cut at 127 characters before the operands follow.
    EXPECT_EQ(std::string(c.text).find_first_not_of('n'), std::string::npos);
}

TEST_F(DisasmContextTest, InvalidPrintsOnlyQuestionMarks) {
    c.invalid = true;
    c.format = 9;
    // The marker is placed in a and b to show that an invalid instruction does not claim the long
    // immediate; the text is just the three characters, without padding.
    c.a_name = c.b_name = c.reg_names[62];
    EXPECT_STREQ(c.ToString(), "???");
    EXPECT_EQ(c.text_len, 3);
    EXPECT_FALSE(c.limm_used);
}

TEST_F(DisasmContextTest, IllegalOperandFormatIsFatal) {
    // EXPECT_DEATH runs the call in a child process and matches the message against its error
    // output, so the fatal exit does not end the test program.
    c.format = 43;
    EXPECT_DEATH(c.ToString(), "Disasm: Illegal Operand Format");
}

// ---------------------------------------------------------------------------------------------
// Every instruction of the sample programs disassembles for its own family.

struct FamilyRow {
    const char* name;
    Core core;
};
// The names are compared for equality with the middle part of the file stem. Wren and Heron
// programs are checked as version 1 cores.
constexpr FamilyRow kFamilies[] = {
    {"finch", Core::kFinch}, {"plover", Core::kPlover}, {"wren", Core::kWren1}, {"heron", Core::kHeron1}};

// The options the programs were built with (FAMILY.props of the sample folder).
void ConfigureForPrograms(IsaOptions& options, Core core) {
    // Must come first, as the two conditions below read options.family, which it sets. Finch and
    // Plover get no extra options.
    Configure(options, core);
    if (options.family == IsaOptions::kFamilyWren) {
        options.code_density_option = 2;
        options.div_rem_option = 1;
    }
    if (options.family == IsaOptions::kFamilyHeron) {
        options.div_rem_option = 1;
        options.ll64_option = true;
        options.atomic_option = true;
    }
}

uint32_t Half(const uint8_t* data, uint32_t at) {
    // Little-endian within a halfword: the bytes 4a 26 give 0x264a. Reads at and at + 1, so the
    // caller checks the bounds.
    return data[at] | data[at + 1] << 8;
}

TEST(DisasmPrograms, EveryInstructionOfTheSampleProgramsDisassembles) {
    const std::filesystem::path folder = std::filesystem::path(KESTRO_SHARED_PROGS) / "elf";
    // A missing folder skips the test, while a folder without ELF files fails it at the end
    // through the files counter.
    if (!std::filesystem::is_directory(folder)) {
        GTEST_SKIP() << "sample programs not found at " << folder;
    }
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".elf") {
            continue;
        }
        const std::string stem = entry.path().stem().string(); // NAME-FAMILY-OPT
        const size_t first = stem.find('-');
        const size_t last = stem.rfind('-');
        ASSERT_TRUE(first != std::string::npos && last > first) << stem;
        // For sort-wren-O2 first is 4 and last is 9, so four characters from position 5 give wren.
        // A hyphen inside the program name would move first too far left, and the lookup below
        // would fail the test.
        const std::string family = stem.substr(first + 1, last - first - 1);
        const FamilyRow* row = nullptr;
        for (const FamilyRow& candidate : kFamilies) {
            if (family == candidate.name) {
                row = &candidate;
            }
        }
        ASSERT_NE(row, nullptr) << "unknown family in " << stem;
        SCOPED_TRACE(entry.path().filename().string());

        test::ElfImage image;
        std::string error;
        ASSERT_TRUE(image.Load(entry.path().string(), &error)) << error;
        // The options are complete before the extension manager and the disassembler are built
        // from them; both serve the whole file.
        IsaOptions options;
        ConfigureForPrograms(options, row->core);
        ExtensionManager extensions(nullptr, options);
        Disasm disasm(options, extensions);
        Disasm::Context& c = disasm.context();
        // On Finch and Plover major 8 is a 32-bit instruction; on Wren and Heron it is 16-bit like
        // the majors above it.
        const bool major8_is_32bit =
            options.family != IsaOptions::kFamilyWren && options.family != IsaOptions::kFamilyHeron;

        int instructions = 0;
        std::vector<std::string> offending;
        int offending_count = 0;
        // Counts by major opcode, which is five bits wide and so always below 32.
        int per_major[32] = {};
        const auto executable = image.ExecutableSections();
        ASSERT_FALSE(executable.empty());
        for (const test::ElfImage::Section* section : executable) {
            const uint8_t* data = image.Data(*section);
            uint32_t at = 0;
            while (at + 2 <= section->size) {
                const uint32_t first_half = Half(data, at);
                // The top five bits of the first halfword give the length before the rest is read:
                // 0x264a has major 4 and takes 4 bytes, 0x78e0 has major 15 and takes 2.
                const uint32_t major = first_half >> 11;
                const bool wide = major < 8 || (major == 8 && major8_is_32bit);
                uint32_t length = wide ? 4 : 2;
                // Two bytes of a 32-bit instruction at the end of the section can't be read as a
                // word, so the rest of this section is dropped and the next one starts afresh.
                if (at + length > section->size) {
                    offending.push_back("truncated instruction at end of " + section->name);
                    ++offending_count;
                    break;
                }
                // The disassembler expects a 16-bit instruction in the upper half, with zeros
                // below it, as Short builds it.
                const uint32_t inst = wide ? first_half << 16 | Half(data, at + 2) : first_half << 16;
                // The long immediate follows the instruction, first halfword high.
                const uint32_t limm = at + length + 4 <= section->size
                                          ? Half(data, at + length) << 16 | Half(data, at + length + 2)
                                          : 0;
                // Reset comes before the inputs are set, and it is needed because the same context
                // still holds the pieces of the previous instruction.
                c.Reset();
                c.inst = inst;
                c.limm = limm;
                const std::string text = disasm.Disassemble();
                // The long immediate is passed in each time, but only the disassembled form tells
                // whether it belongs to the instruction: a 16-bit one then takes 2 + 4 = 6 bytes
                // and a 32-bit one 8.
                if (c.limm_used) {
                    length += 4;
                }
                ++instructions;
                // The second condition catches an instruction whose long immediate would reach
                // past the section; the zero passed for it above would otherwise give a plausible
                // line.
                if (text == "???" || at + length > section->size) {
                    ++per_major[major];
                    // The counter covers all failures, while the list keeps the first eight of
                    // these lines.
                    if (++offending_count <= 8) {
                        char line[96];
                        // The star takes the digit count from the argument: eight digits for a
                        // 32-bit word, four for a 16-bit one, which is shifted down to its
                        // halfword first.
                        std::snprintf(line, sizeof(line), "0x%08x: 0x%0*x major %u%s", section->addr + at,
                                      wide ? 8 : 4, wide ? inst : inst >> 16, major,
                                      text == "???" ? "" : " (limm past the end)");
                        offending.push_back(line);
                    }
                }
                // An undefined word is stepped over by its length too, so one failure does not end
                // the walk.
                at += length;
            }
        }
        EXPECT_GT(instructions, 0);
        std::string report = "\n  by major opcode:";
        for (uint32_t major = 0; major < 32; ++major) {
            if (per_major[major] != 0) {
                report += " " + std::to_string(major) + ":" + std::to_string(per_major[major]);
            }
        }
        for (const std::string& line : offending) {
            report += "\n  " + line;
        }
        EXPECT_EQ(offending_count, 0) << offending_count << " of " << instructions
                                      << " instructions do not disassemble; first ones:" << report;
        ++files;
    }
    EXPECT_GT(files, 0) << "no ELF files in " << folder;
}

// ---------------------------------------------------------------------------------------------
// Vector instructions (majors 18 and 19 with the vector option), words from the shared encoder.

struct VectorRow {
    const char* name;
    uint32_t inst;
    uint32_t limm;
    const char* mnemonic; // null: "???"
    const char* operands;
    bool limm_used;
};

// The long format with the carrier field's top two bits set: only its low three bits select.
uint32_t WithCarrierHighBits(uint32_t word, bool immediate) {
    // Sets two bits that must not change the text: bits 10..9 when the carrier is in the c field,
    // bits 4..3 when it is in the a field.
    return word | (immediate ? 3u << 9 : 3u << 3);
}

// clang-format off
const VectorRow kVectorRows[] = {
    {"vvnop",              enc::Vec(v::kNop, v::k32, 0, 0, 0), 0, "vvnop", "", false},
    {"vvadd vA,vB,vC",     enc::Vec(v::kAdd, v::k8, 1, 2, 3), 0, "vvadd", "vr1,vr2,vr3", false},
    {"vvadd vA,vB,rC",     enc::Vec(v::kAddR, v::k32, 4, 5, 6), 0, "vvadd", "vr4,vr5,r6", false},
    {"vvmov1 vA,imm,rC",   enc::Vec(v::kMov1Field, v::k8, 1, 9, 2), 0, "vvmov1", "vr1,0x9,r2", false},
    {"vvadd vA,vB,u5",     enc::Vec(v::kAddU, v::k32, 1, 2, 17), 0, "vvadd", "vr1,vr2,0x11", false},
    {"vvmov vB,u5",        enc::Vec(v::kMovU, v::k32, 0, 3, 4), 0, "vvmov", "vr3,0x4", false},
    {"vvffs vB,vC",        enc::Vec(v::kFfs, v::k32, 0, 7, 8), 0, "vvffs", "vr7,vr8", false},
    {"vvpmovsp pA,rB,rC",  enc::Vec(v::kPmovspR, v::k8, 2, 3, 4), 0, "vvpmovsp", "pr2,r3,r4", false},
    {"vvld vB,[rC]",       enc::Vec(v::kLdR, v::k32, 0, 5, 1), 0, "vvld", "vr5,[r1]", false},
    {"vvst vB,[vC]",       enc::Vec(v::kStV, v::k32, 0, 5, 6), 0, "vvst", "vr5,[vr6]", false},
    {"vvpand pA,pB,pC",    enc::Vec(v::kPand, v::k8, 1, 2, 3), 0, "vvpand", "pr1,pr2,pr3", false},
    {"vvpnumset rB,pC",    enc::Vec(v::kPnumset, v::k8, 0, 4, 2), 0, "vvpnumset", "r4,pr2", false},
    {"vvpsetall pB",       enc::Vec(v::kPsetall, v::k8, 0, 3, 0), 0, "vvpsetall", "pr3", false},
    {"predicate 8 names nothing", enc::Vec(v::kPand, v::k8, 8, 2, 3), 0, nullptr, "", false},
    {"group 3",            enc::Vec({3, 1}, v::k32, 1, 2, 3), 0, nullptr, "", false},
    {"vvadd limm",         enc::VecImm(v::kImm32, v::kAdd, v::k32, 1, 2, 0), 0x12345678, "vvadd", "vr1,vr2,12345678", true},
    {"vvld limm",          enc::VecImm(v::kImm16, v::kLdV, v::k32, 0, 3, 0), 0x40, "vvld", "vr3,00000040", true},
    {"carrier high bits (limm)", WithCarrierHighBits(enc::VecImm(v::kImm32, v::kAdd, v::k8, 1, 2, 0), true), 0x1, "vvadd", "vr1,vr2,00000001", true},
    {"vvmov register form", enc::VecReg(v::kMov, v::k8, 1, 2, 3), 0, "vvmov", "vr1,vr2", false},
    {"carrier high bits (register)", WithCarrierHighBits(enc::VecReg(v::kMov, v::k8, 1, 2, 3), false), 0, "vvmov", "vr1,vr2", false},
    {"form 3",             enc::VecImm(v::kIllegalForm, v::kAdd, v::k32, 1, 2, 0), 0, nullptr, "", false},
};
// clang-format on

TEST(DisasmVector, Majors18And19) {
    Fixture disasm(Core::kHeron1);
    disasm.options.vec_option = true;
    for (const VectorRow& row : kVectorRows) {
        SCOPED_TRACE(row.name);
        const std::string text = disasm.Text(row.inst, row.limm);
        // Must come before the text is compared, since Line formats the mnemonic with %s and needs
        // a real string.
        if (row.mnemonic == nullptr) {
            EXPECT_EQ(text, "???");
            continue;
        }
        EXPECT_EQ(text, Line(row.mnemonic, row.operands));
        EXPECT_EQ(disasm.last_limm_used, row.limm_used);
        // Majors 18 and 19 are 16-bit loads without the vector option, so the flag shows that the
        // whole word was read.
        EXPECT_FALSE(disasm.last_is16);
    }
}

TEST(DisasmVector, WithoutTheOptionTheWordsAreSixteenBitLoads) {
    Fixture disasm(Core::kHeron1);
    // The same word as in the first vvadd row, but now its upper halfword alone is the
    // instruction. The checks ask for a name that begins with ld and a text that holds _s, and
    // leave the operands open.
    const std::string text = disasm.Text(enc::Vec(v::kAdd, v::k8, 1, 2, 3));
    EXPECT_EQ(text.rfind("ld", 0), 0u) << text;
    EXPECT_NE(text.find("_s"), std::string::npos) << text;
    EXPECT_TRUE(disasm.last_is16);
}

} // namespace
} // namespace kestro::isa::zorn

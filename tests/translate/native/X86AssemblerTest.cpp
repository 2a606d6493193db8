// The assembler's encodings against the bytes the processor's manual gives for them, the
// register extensions (r8 to r15, the low bytes of rsi and rdi) and the displacement sizes
// above all, since a wrong prefix still decodes, as another instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "translate/native/X86Assembler.h"

namespace kestro::translate::native::x86_assembler_test {
namespace {

// Checks an assembler by running small emit functions and comparing the whole byte vector, so a
// missing, extra or misplaced byte fails the row. Each row of the table becomes one parameterised
// test: its function writes into a fresh assembler, Finish must succeed, and only then are the
// bytes read. No state passes between rows, so a row that uses labels creates and binds its own. A
// label that is jumped to but never bound has no byte form to compare, so a separate test covers
// it through the result of Finish.
struct Encoding {
    std::string name;
    std::function<void(X86Assembler&)> emit;
    std::vector<uint8_t> bytes;
};

// GoogleTest finds this through argument-dependent look-up, so it must stay in the namespace of
// Encoding. Failure output then shows the instruction text instead of a dump of the object.
void PrintTo(const Encoding& encoding, std::ostream* out) {
    *out << encoding.name;
}

class X86AssemblerTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(X86AssemblerTest, EncodesAsTheManualDoes) {
    X86Assembler as;
    GetParam().emit(as);
    // Finish returns false when a jump's label was never bound, so the assertion stops the test
    // before unfinished bytes are compared.
    ASSERT_TRUE(as.Finish());
    EXPECT_EQ(as.bytes(), GetParam().bytes);
}

// Bytes run in the order prefixes, opcode, ModRM, SIB, displacement, immediate, with wider values
// low byte first. A REX prefix is 0x40 plus 8 for a 64-bit operand, 4 to extend the reg field, 2
// the index and 1 the base or r/m register. A memory operand is written as base, displacement,
// index, then the scale as a power of two.
const Encoding kEncodings[] = {
    {"mov r12d, [rbx + 0x10]",
     [](X86Assembler& as) {
         as.Load32(kR12, {kRbx, 0x10});
     },
     {0x44, 0x8b, 0x63, 0x10}},
    {"mov eax, [rbx + 0x1234]",
     [](X86Assembler& as) {
         // 0x1234 does not fit a signed byte, so ModRM changes from the one-byte form (mod 01) to
         // the four-byte form (mod 10, giving 0x83).
         as.Load32(kRax, {kRbx, 0x1234});
     },
     {0x8b, 0x83, 0x34, 0x12, 0x00, 0x00}},
    {"mov rdi, [r11 - 8]",
     [](X86Assembler& as) {
         as.Load64(kRdi, {kR11, -8});
     },
     {0x49, 0x8b, 0x7b, 0xf8}},
    {"mov [rbx + 4], r15d",
     [](X86Assembler& as) {
         as.Store32({kRbx, 4}, kR15);
     },
     {0x44, 0x89, 0x7b, 0x04}},
    {"mov [rdi], r8w",
     [](X86Assembler& as) {
         // The 0x66 operand-size prefix has to come before REX: the processor ignores a REX that
         // does not directly precede the opcode.
         as.Store16({kRdi, 0}, kR8);
     },
     {0x66, 0x44, 0x89, 0x07}},
    {"mov [rdi], r8b",
     [](X86Assembler& as) {
         as.Store8({kRdi, 0}, kR8);
     },
     {0x44, 0x88, 0x07}},
    {"mov [rdi], sil",
     [](X86Assembler& as) {
         // Register number 6 in a byte instruction means dh unless a REX is present, so an
         // otherwise empty 0x40 is needed to reach sil.
         as.Store8({kRdi, 0}, kRsi);
     },
     {0x40, 0x88, 0x37}},
    {"mov eax, [r12]",
     [](X86Assembler& as) {
         // The low three bits of r12 are 100, like those of rsp, and as r/m they announce a SIB
         // byte. The base therefore goes into SIB 0x24, whose index field 100 means no index.
         as.Load32(kRax, {kR12, 0});
     },
     {0x41, 0x8b, 0x04, 0x24}},
    {"mov r10d, [rdi + r11]",
     [](X86Assembler& as) {
         // 0x46 extends both the reg field (r10) and the index (r11). SIB 0x1f holds scale 0,
         // index 011 and base 111.
         as.Load32(kR10, {kRdi, 0, kR11});
     },
     {0x46, 0x8b, 0x14, 0x1f}},
    {"cmp r11d, [rdi + r10 + 8]",
     [](X86Assembler& as) {
         as.AluRM(kCmpOp, kR11, {kRdi, 8, kR10});
     },
     {0x46, 0x3b, 0x5c, 0x17, 0x08}},
    {"mov rdi, [rdi + r10 + 0x10]",
     [](X86Assembler& as) {
         as.Load64(kRdi, {kRdi, 0x10, kR10});
     },
     {0x4a, 0x8b, 0x7c, 0x17, 0x10}},
    // The index's REX prefix already names sil: no second one.
    {"mov [rdi + r11], sil",
     [](X86Assembler& as) {
         as.Store8({kRdi, 0, kR11}, kRsi);
     },
     {0x42, 0x88, 0x34, 0x1f}},
    // A displacement of 0 is left out, except with rbp or r13 as the base: their form without
    // one means an absolute or rip-relative address.
    {"mov eax, [rbp]",
     [](X86Assembler& as) {
         as.Load32(kRax, {kRbp, 0});
     },
     {0x8b, 0x45, 0x00}},
    {"mov [r13], r9d",
     [](X86Assembler& as) {
         as.Store32({kR13, 0}, kR9);
     },
     {0x45, 0x89, 0x4d, 0x00}},
    {"mov r10d, [r13 + rcx]",
     [](X86Assembler& as) {
         as.Load32(kR10, {kR13, 0, kRcx});
     },
     {0x45, 0x8b, 0x54, 0x0d, 0x00}},
    {"mov ecx, [rbp + r11*8]",
     [](X86Assembler& as) {
         // The scale 3 stands for a factor of 8: SIB 0xdd is 11 011 101. With rbp as the base, the
         // zero displacement byte stays even though there is an index.
         as.Load32(kRcx, {kRbp, 0, kR11, 3});
     },
     {0x42, 0x8b, 0x4c, 0xdd, 0x00}},
    {"mov edx, [rsp]",
     [](X86Assembler& as) {
         as.Load32(kRdx, {kRsp, 0});
     },
     {0x8b, 0x14, 0x24}},
    {"lea r12d, [r12 - 3]",
     [](X86Assembler& as) {
         as.Lea(kR12, {kR12, -3});
     },
     {0x45, 0x8d, 0x64, 0x24, 0xfd}},
    {"mov dword [rbx + 8], 0x2001",
     [](X86Assembler& as) {
         as.Store32I({kRbx, 8}, 0x2001);
     },
     {0xc7, 0x43, 0x08, 0x01, 0x20, 0x00, 0x00}},
    {"mov r14d, r11d", [](X86Assembler& as) { as.MovRR(kR14, kR11); }, {0x45, 0x89, 0xde}},
    {"mov rbx, rdi", [](X86Assembler& as) { as.MovRR64(kRbx, kRdi); }, {0x48, 0x89, 0xfb}},
    {"mov r9d, 0xffffffff",
     [](X86Assembler& as) { as.MovRI(kR9, ~0u); },
     {0x41, 0xb9, 0xff, 0xff, 0xff, 0xff}},
    {"mov rax, imm64",
     [](X86Assembler& as) { as.MovRI64(kRax, 0x1122334455667788ull); },
     {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
    {"movzx esi, sil", [](X86Assembler& as) { as.Zx8(kRsi, kRsi); }, {0x40, 0x0f, 0xb6, 0xf6}},
    {"movsx edx, cx", [](X86Assembler& as) { as.Sx16(kRdx, kRcx); }, {0x0f, 0xbf, 0xd1}},
    {"movsx r10d, byte [rdi]",
     [](X86Assembler& as) {
         // REX goes before the 0x0f escape byte, not between it and 0xbe. Here rdi is an address,
         // so it needs no prefix of its own.
         as.LoadSx8(kR10, {kRdi, 0});
     },
     {0x44, 0x0f, 0xbe, 0x17}},
    {"movsxd rdi, eax", [](X86Assembler& as) { as.Sx32To64(kRdi, kRax); }, {0x48, 0x63, 0xf8}},
    {"sub r12d, 3 (short immediate)",
     [](X86Assembler& as) { as.AluRI(kSubOp, kR12, 3); },
     {0x41, 0x83, 0xec, 0x03}},
    {"cmp eax, 0x80000000",
     [](X86Assembler& as) { as.AluRI(kCmpOp, kRax, 0x80000000u); },
     {0x81, 0xf8, 0x00, 0x00, 0x00, 0x80}},
    {"cmp eax, -1 (sign-extended byte)",
     [](X86Assembler& as) { as.AluRI(kCmpOp, kRax, ~0u); },
     {0x83, 0xf8, 0xff}},
    {"cmp r10d, 0 as test r10d, r10d",
     [](X86Assembler& as) { as.AluRI(kCmpOp, kR10, 0); },
     {0x45, 0x85, 0xd2}},
    {"sub eax, 0 stays a sub", [](X86Assembler& as) { as.AluRI(kSubOp, kRax, 0); }, {0x83, 0xe8, 0x00}},
    {"bt eax, ecx", [](X86Assembler& as) { as.BtRR(kRax, kRcx); }, {0x0f, 0xa3, 0xc8}},
    {"bt r9d, r11d", [](X86Assembler& as) { as.BtRR(kR9, kR11); }, {0x45, 0x0f, 0xa3, 0xd9}},
    {"add rdi, r10", [](X86Assembler& as) { as.AluRR64(kAddOp, kRdi, kR10); }, {0x4c, 0x01, 0xd7}},
    {"cmp r10d, [rdi + 4]",
     [](X86Assembler& as) {
         as.AluRM(kCmpOp, kR10, {kRdi, 4});
     },
     {0x44, 0x3b, 0x57, 0x04}},
    {"add [rax + 8], rcx",
     [](X86Assembler& as) {
         as.AddM64R({kRax, 8}, kRcx);
     },
     {0x48, 0x01, 0x48, 0x08}},
    {"cmp byte [rbx + 0x40], 0",
     [](X86Assembler& as) {
         // The displacement 0x40 precedes the immediate 0. A comparison of memory with 0 keeps its
         // immediate, unlike the register form, which turns into a test.
         as.CmpM8I({kRbx, 0x40}, 0);
     },
     {0x80, 0x7b, 0x40, 0x00}},
    {"setne sil", [](X86Assembler& as) { as.Setcc(kNotEqual, kRsi); }, {0x40, 0x0f, 0x95, 0xc6}},
    {"setb [rbx + 0x21]",
     [](X86Assembler& as) {
         as.SetccM(kBelow, {kRbx, 0x21});
     },
     {0x0f, 0x92, 0x43, 0x21}},
    {"cmovg edx, eax", [](X86Assembler& as) { as.Cmov(kGreater, kRdx, kRax); }, {0x0f, 0x4f, 0xd0}},
    {"shl rsi, cl", [](X86Assembler& as) { as.ShiftCl64(kShl, kRsi); }, {0x48, 0xd3, 0xe6}},
    {"sar edx, 1", [](X86Assembler& as) { as.ShiftI(kSar, kRdx, 1); }, {0xd1, 0xfa}},
    {"shr r8, 32", [](X86Assembler& as) { as.ShiftI64(kShr, kR8, 32); }, {0x49, 0xc1, 0xe8, 0x20}},
    {"imul r10, r10, 24",
     [](X86Assembler& as) { as.Imul64I(kR10, kR10, 24); },
     {0x4d, 0x69, 0xd2, 0x18, 0x00, 0x00, 0x00}},
    {"imul r10d, ebp, 0x9e3779b9",
     [](X86Assembler& as) { as.ImulI(kR10, kRbp, 0x9e3779b9u); },
     {0x44, 0x69, 0xd5, 0xb9, 0x79, 0x37, 0x9e}},
    {"movzx r10d, sil", [](X86Assembler& as) { as.Zx8(kR10, kRsi); }, {0x44, 0x0f, 0xb6, 0xd6}},
    {"mul r10d", [](X86Assembler& as) { as.MulWide(kR10); }, {0x41, 0xf7, 0xe2}},
    {"imul ecx", [](X86Assembler& as) { as.ImulWide(kRcx); }, {0xf7, 0xe9}},
    {"cmc", [](X86Assembler& as) { as.Cmc(); }, {0xf5}},
    {"sbb ebp, r9d", [](X86Assembler& as) { as.AluRR(kSbbOp, kRbp, kR9); }, {0x44, 0x19, 0xcd}},
    {"adc edx, [rbx+0x54]",
     [](X86Assembler& as) {
         as.AluRM(kAdcOp, kRdx, {kRbx, 0x54});
     },
     {0x13, 0x53, 0x54}},
    {"lea ecx, [rcx+rcx*2]",
     [](X86Assembler& as) {
         as.Lea(kRcx, {kRcx, 0, kRcx, 1});
     },
     {0x8d, 0x0c, 0x49}},
    {"cmp r11d, [rdx+rcx*8+0x10]",
     [](X86Assembler& as) {
         as.AluRM(kCmpOp, kR11, {kRdx, 0x10, kRcx, 3});
     },
     {0x44, 0x3b, 0x5c, 0xca, 0x10}},
    {"mov rdx, [r11+r9*8+0x208]",
     [](X86Assembler& as) {
         // 0x208 is past 127 and takes four bytes. 0x4b combines the 64-bit operand with the
         // extensions for index r9 and base r11; rdx needs none.
         as.Load64(kRdx, {kR11, 0x208, kR9, 3});
     },
     {0x4b, 0x8b, 0x94, 0xcb, 0x08, 0x02, 0x00, 0x00}},
    {"movsx ebp, bpl", [](X86Assembler& as) { as.Sx8(kRbp, kRbp); }, {0x40, 0x0f, 0xbe, 0xed}},
    {"bsr edi, edx", [](X86Assembler& as) { as.Bsr(kRdi, kRdx); }, {0x0f, 0xbd, 0xfa}},
    {"idiv ecx", [](X86Assembler& as) { as.Idiv(kRcx); }, {0xf7, 0xf9}},
    {"push r15; pop rbx; call rax; ret",
     [](X86Assembler& as) {
         // Push, pop and indirect calls work on 64 bits by default, so r15 takes only the
         // extension prefix 0x41 and the others take no prefix.
         as.Push(kR15);
         as.Pop(kRbx);
         as.CallR(kRax);
         as.Ret();
     },
     {0x41, 0x57, 0x5b, 0xff, 0xd0, 0xc3}},
    {"jmp rdx; jmp r11",
     [](X86Assembler& as) {
         as.JmpR(kRdx);
         as.JmpR(kR11);
     },
     {0xff, 0xe2, 0x41, 0xff, 0xe3}},
    {"nop dword [rax + rax + 0x12345678]; cmp rax, [rdx]; and r11, [rsi + 0x18]",
     [](X86Assembler& as) {
         // The value sits in the displacement of an eight-byte nop, which reads no memory, so it
         // can be carried in the code without effect.
         as.Nop8(0x12345678);
         as.AluRM64(kCmpOp, kRax, {kRdx, 0});
         as.AluRM64(kAndOp, kR11, {kRsi, 0x18});
     },
     {0x0f, 0x1f, 0x84, 0x00, 0x78, 0x56, 0x34, 0x12, 0x48, 0x3b, 0x02, 0x4c, 0x23, 0x5e, 0x18}},
    // Jumps are relative to the end of the jump, backward and forward.
    {"jmp back to itself, je forward over a ret",
     [](X86Assembler& as) {
         const X86Assembler::Label top = as.NewLabel(), over = as.NewLabel();
         as.Bind(top);
         // The jmp occupies bytes 0 to 4 and targets 0, so its displacement is 0 - 5 = -5, or 0xfb
         // 0xff 0xff 0xff.
         as.Jmp(top);
         // The je ends at 11 and its label is bound at 12, after the one-byte ret, giving 1.
         as.Jcc(kEqual, over);
         as.Ret();
         as.Bind(over);
     },
     {0xe9, 0xfb, 0xff, 0xff, 0xff, 0x0f, 0x84, 0x01, 0x00, 0x00, 0x00, 0xc3}},
    // A jmp to the label placed right after it is left out, and what jumped to the jmp lands
    // on what follows, as do labels placed between the two; a je there stays.
    {"je to a jmp to the next instruction, the jmp left out",
     [](X86Assembler& as) {
         const X86Assembler::Label at = as.NewLabel(), next = as.NewLabel();
         as.Jcc(kEqual, at);
         as.Ret();
         as.Bind(at);
         // With the jmp gone, both labels stand at 7. The je ends at 6, so its displacement is 1
         // and it reaches the final ret.
         as.Jmp(next);
         as.Bind(next);
         as.Ret();
     },
     {0x0f, 0x84, 0x01, 0x00, 0x00, 0x00, 0xc3, 0xc3}},
    {"je to the next instruction stays",
     [](X86Assembler& as) {
         const X86Assembler::Label next = as.NewLabel();
         as.Jcc(kEqual, next);
         as.Bind(next);
         as.Ret();
     },
     {0x0f, 0x84, 0x00, 0x00, 0x00, 0x00, 0xc3}},
    {"jmp with another label placed after it first left out, that label moved back with it",
     [](X86Assembler& as) {
         const X86Assembler::Label first = as.NewLabel(), next = as.NewLabel();
         as.Ret();
         as.Jmp(next);
         // This label is bound at 6, behind the five-byte jmp, and must move to 1 when the jmp
         // goes. The je then spans 1 to 7, and 1 - 7 = -6 gives 0xfa.
         as.Bind(first);
         as.Bind(next);
         as.Jcc(kEqual, first);
     },
     {0xc3, 0x0f, 0x84, 0xfa, 0xff, 0xff, 0xff}},
    {"a label placed before an earlier jmp's target stays where it was",
     [](X86Assembler& as) {
         const X86Assembler::Label first = as.NewLabel(), next = as.NewLabel();
         // Bound at 0, before the jmp, this label must not move when the five bytes after it are
         // removed. The je ends at 6, so its displacement is again -6.
         as.Bind(first);
         as.Jmp(next);
         as.Bind(next);
         as.Jcc(kEqual, first);
     },
     {0x0f, 0x84, 0xfa, 0xff, 0xff, 0xff}},
};

INSTANTIATE_TEST_SUITE_P(Encodings, X86AssemblerTest, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding>& info) {
                             // Test names may hold only letters, digits and underscores, which
                             // rules out the instruction texts. The index is used instead, so
                             // inserting a row renumbers the later ones.
                             return "row" + std::to_string(info.index);
                         });

// This has its own suite name because GoogleTest does not let a plain TEST share a suite with
// tests that use a fixture class.
TEST(X86AssemblerLabelTest, AJumpToALabelNeverPlacedIsRefused) {
    X86Assembler as;
    as.Jmp(as.NewLabel());
    EXPECT_FALSE(as.Finish());
}

} // namespace
} // namespace kestro::translate::native::x86_assembler_test

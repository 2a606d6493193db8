/*
 * Checks the exact text that a Tracer writes for instructions, side effects and exceptions. A
 * typical test sets options in a Fixture, calls Build, fills the tracer's public records,
 * registers items through the TraceFormat calls and compares the string that Emit returns.
 * Registering an item writes nothing by itself: FormatAndEmit joins the registered items into one
 * line and drains them, so a second Emit shows what was left over. The text passes through a
 * MemoryStream, which hands back what was written since the last read, so successive lines can be
 * compared one at a time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "util/Version.h"

namespace tracer_test {
namespace {

using kestro::arch::Configuration;
using kestro::arch::CoreArch;
using kestro::arch::ModuleArch;
using kestro::arch::SpadArch;
using kestro::arch::SystemArch;
using kestro::arch::conf::CpuOptions;
using kestro::arch::conf::IsaOptions;
using kestro::arch::conf::SimOptions;
using kestro::isa::trace::Tracer;
using kestro::sys::cpu::ExtensionManager;
namespace enc = kestro::test;
namespace trace = kestro::isa::trace;

// A stream in memory that the tests read back line by line.
class MemoryStream {
public:
    // The stream keeps the addresses of data_ and size_ and updates both on a flush or close, so
    // the object must stay where it was built.
    MemoryStream() : stream_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        // Closing comes first because it may still write to the buffer and update data_; the
        // buffer then belongs to the caller, who has to free it.
        std::fclose(stream_);
        std::free(data_);
    }
    FILE* stream() { return stream_; }
    // What was written since the previous call.
    std::string Take() {
        // data_ and size_ are current only after a flush, and the buffer may have moved while it
        // grew, so neither may be read before this.
        std::fflush(stream_);
        // Starts at the end of the previous read: with 10 characters taken and 25 written, this
        // returns the last 15. With nothing new it returns an empty string.
        std::string text(data_ + taken_, size_ - taken_);
        taken_ = size_;
        return text;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t taken_ = 0;
    // Declared last so that its initializer, which hands out the addresses of data_ and size_,
    // runs after their own defaults are set.
    FILE* stream_;
};

// One tracer of a system with `cores` cores, writing to a stream in memory.
struct Fixture {
    // Sets the options but builds no tracer, so a test can still change isa or core before it
    // calls Build.
    explicit Fixture(uint32_t family, uint32_t version = 1, uint32_t cores = 1, uint32_t core_number = 0) {
        isa.family = family;
        isa.version = version;
        isa.zornv2 = family == IsaOptions::kFamilyWren || family == IsaOptions::kFamilyHeron;
        system.next_core_id = cores;
        number = core_number;
    }
    // Builds the tracer from the options as they now stand. The reference stays valid until the
    // next Build or the end of the fixture.
    Tracer& Build() {
        tracer = std::make_unique<Tracer>(number, configuration, system, module, core, extensions);
        tracer->SetOutHandle(out.stream());
        // Setting a new stream prints a banner; it is dropped here so that the first Emit returns
        // nothing but the line under test.
        out.Take();
        return *tracer;
    }
    std::string Emit() {
        tracer->FormatAndEmit(true);
        return out.Take();
    }
    // One instruction line with the instruction item only.
    std::string Instruction(uint32_t pc, uint32_t inst, uint32_t status32, uint32_t limm = 0) {
        // The address goes into two fields of the record, so these tests don't tell the two apart.
        tracer->instruction = {inst, pc, pc, status32, limm};
        tracer->TraceFormatInstruction();
        return Emit();
    }

    SimOptions sim;
    CpuOptions cpu;
    IsaOptions isa;
    // Takes the addresses of the three option objects, which are therefore declared before it.
    Configuration configuration{&sim, &cpu, &isa, false};
    SystemArch system{"system"};
    ModuleArch module{"module"};
    CoreArch core{"core", 13};
    ExtensionManager extensions{nullptr, isa};
    uint32_t number = 0;
    MemoryStream out;
    // Declared after the stream and the arch objects, so it is destroyed before anything it was
    // given.
    std::unique_ptr<Tracer> tracer;
};

constexpr uint32_t kFinch = IsaOptions::kFamilyFinch;
constexpr uint32_t kPlover = IsaOptions::kFamilyPlover;
constexpr uint32_t kWren = IsaOptions::kFamilyWren;
constexpr uint32_t kHeron = IsaOptions::kFamilyHeron;
// Bit 11 of STATUS32. With bits 10 to 8 it forms 0xF00, which prints as ZNCV.
constexpr uint32_t kZ = 1u << 11;

TEST(TracerTest, InstructionLinesAreExact) {
    Fixture finch(kFinch);
    finch.Build();
    // A 16-bit instruction prints four hex digits and blanks up to the flags. This family's column
    // has no K, although the U bit is clear.
    EXPECT_EQ(finch.Instruction(0x100, enc::Zop16(enc::s16::kNop), kZ),
              "[0x00000100] 0x78e0                Z    nop_s          \n");

    Fixture plover(kPlover);
    plover.Build();
    // Register 62 as the last operand stands for the long immediate, which appears twice: in its
    // own column with 0x, and as the operand without it.
    EXPECT_EQ(plover.Instruction(0x2000, enc::Rrr(enc::op::kMov, 0, 1, 62), 0x0F00, 0x12345678),
              "[0x00002000] 0x210a0f80 0x12345678  K ZNCV mov            r1,12345678\n");
}

// The STATUS32 column per family and options: the text between the long-immediate column and
// the disassembly of a plain 32-bit instruction.
struct LettersRow {
    const char* name;
    uint32_t family;
    uint32_t version;
    // Goes into isa.rgf_num_banks as it is: 0 means a single bank, for which no [RB:n] is printed.
    uint8_t banks_minus_one;
    // Highest bit of the bank field in STATUS32, whose lowest bit is 16.
    uint8_t bank_msb;
    bool unaligned;
    bool stack_checking;
    uint32_t status32;
    // Blanks count: a flag that is clear leaves its place blank, and the column's width differs
    // between families and options.
    const char* letters;
};

// Example, wren_v4_banks_ad_us: 0x1A0080 has bits 20, 19, 17 and 7 set. The bank field is bits 17
// to 16, binary 10, hence [RB:2]; bit 19 gives AD, bit 20 US and bit 7 U. With bit 7 clear, the
// families other than finch print K instead.
const LettersRow kLetters[] = {
    {"finch_z", kFinch, 1, 0, 16, false, false, kZ, "Z    "},
    {"finch_all", kFinch, 1, 0, 16, false, false, 0xFFFFFFFF, "ZNCV "},
    {"plover_l_kernel_z", kPlover, 1, 0, 16, false, false, 0x1800, "LK Z    "},
    {"plover_sc_user_d_v", kPlover, 1, 0, 16, false, true, 0x41C0, "SC UD   V "},
    {"plover_sc_clear", kPlover, 1, 0, 16, false, true, 0x0000, "   K      "},
    {"wren_v1_all", kWren, 1, 0, 16, false, false, 0x1FC0, "LUDZNCV "},
    {"wren_v2_e_c", kWren, 2, 0, 16, false, false, 0x8200, " KE   C  "},
    {"wren_v4_banks_ad_us", kWren, 4, 3, 17, true, true, 0x1A0080, "[RB:2]AD  US U       "},
    {"heron_v1_plain", kHeron, 1, 0, 16, false, false, 0x0000, "   K       "},
    {"heron_v2_banks_us_sc_ad", kHeron, 2, 1, 16, false, true, 0x195000, "[RB:1]USSCADLK       "},
};

TEST(TracerTest, Status32LettersPerFamily) {
    const uint32_t inst = enc::Rrr(enc::op::kAdd, 1, 2, 3);
    for (const LettersRow& row : kLetters) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.family, row.version);
        // These options have to be in place before Build, which hands them to the tracer.
        fixture.isa.rgf_num_banks = row.banks_minus_one;
        fixture.isa.rgf_bank_field_msb = row.bank_msb;
        fixture.isa.unaligned_option = row.unaligned;
        fixture.isa.stack_checking = row.stack_checking;
        fixture.Build();
        const std::string line = fixture.Instruction(0x40, inst, row.status32);
        const std::string head = "[0x00000040] 0x220000c1            ";
        // Asserted, since substr throws when its start lies past the end, and the next check cuts
        // the line right after this head.
        ASSERT_EQ(line.substr(0, head.size()), head);
        EXPECT_EQ(line.substr(head.size(), std::string(row.letters).size()), row.letters);
        // Comparing the whole rest also catches a column of the wrong width, which would shift the
        // disassembly.
        EXPECT_EQ(line.substr(head.size() + std::string(row.letters).size()), "add            r1,r2,r3\n");
    }
}

TEST(TracerTest, MultiCoreLinesCarryTheCoreNumber) {
    for (uint32_t number : {0u, 1u}) {
        Fixture fixture(kPlover, 1, 2, number);
        fixture.Build();
        const std::string line = fixture.Instruction(0x100, enc::Zop16(enc::s16::kNop), 0);
        // The core prefix takes 6 characters, the address with its blank 13 and the opcode 6,
        // hence 25.
        EXPECT_EQ(line.substr(0, 25), "[CPU" + std::to_string(number) + "][0x00000100] 0x78e0");
    }
    // With one core in the system the line starts at the address, without a prefix.
    Fixture single(kPlover, 1, 1);
    single.Build();
    EXPECT_EQ(single.Instruction(0x100, enc::Zop16(enc::s16::kNop), 0).substr(0, 14), "[0x00000100] 0");
}

TEST(TracerTest, SideEffectsFollowIdOrder) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    // Registered out of order: the write-back first, then the store.
    tracer.write_back.first = {1, 4, 3, 5, 0};
    tracer.TraceFormatWriteback();
    tracer.memory.addr = 0x1000;
    tracer.memory.data[0] = 0xDEADBEEF;
    tracer.TraceFormatStoreWord();
    // The store comes first although it was registered second: the place in the line follows the
    // format ids, not the order of the calls.
    EXPECT_EQ(fixture.Emit(), " : sw [0x00001000] <= 0xdeadbeef : (w0) r3 <= 0x00000005\n");
    // Every record was drained: an empty instruction prints an empty line.
    EXPECT_EQ(fixture.Emit(), "\n");
}

// One side-effect item from its record.
struct ItemRow {
    const char* name;
    uint32_t id;
    uint8_t exception;
    uint32_t addr;
    // The low word of a double, or the word stored by an exchange.
    uint32_t data0;
    // The high word of a double, or the word loaded by an exchange: 0x01234567 here and 0x89ABCDEF
    // in data0 print as 0x0123456789abcdef. When an exchange raises an exception, the loaded word
    // prints as 0.
    uint32_t data1;
    const char* text;
};

const ItemRow kItems[] = {
    {"load_byte", trace::kTraceFormatLoadByte, 0, 0x10, 0xAB, 0, " : lb [0x00000010] => 0xab"},
    {"load_half", trace::kTraceFormatLoadHalf, 0, 0x12, 0xBEEF, 0, " : lh [0x00000012] => 0xbeef"},
    {"load_word_exception", trace::kTraceFormatLoadWord, 1, 0x20, 0x1, 0,
     " : lw EXCEPTION [0x00000020] => 0x00000001"},
    {"load_double", trace::kTraceFormatLoadDoubleWord, 0, 0x28, 0x89ABCDEF, 0x01234567,
     " : ldd [0x00000028] => 0x0123456789abcdef"},
    {"store_byte_exception", trace::kTraceFormatStoreByte, 1, 0x30, 0x7F, 0,
     " : sb EXCEPTION [0x00000030] <= 0x7f"},
    {"store_half", trace::kTraceFormatStoreHalf, 0, 0x32, 0x1234, 0, " : sh [0x00000032] <= 0x1234"},
    {"store_double", trace::kTraceFormatStoreDoubleWord, 0, 0x38, 0x2, 0x1,
     " : sw [0x00000038] <= 0x0000000100000002"},
    {"exchange", trace::kTraceFormatExchangeWord, 0, 0x40, 0x11, 0x22,
     " : lw [0x00000040] => 0x00000022 : sw [0x00000040] <= 0x00000011"},
    {"exchange_exception", trace::kTraceFormatExchangeWord, 1, 0x40, 0x11, 0x22,
     " : lw EXCEPTION [0x00000040] => 0x00000000 : sw EXCEPTION [0x00000040] <= 0x00000011"},
};

TEST(TracerTest, MemoryItems) {
    for (const ItemRow& row : kItems) {
        SCOPED_TRACE(row.name);
        Fixture fixture(kPlover);
        Tracer& tracer = fixture.Build();
        tracer.memory.exception = row.exception;
        tracer.memory.addr = row.addr;
        tracer.memory.data[0] = row.data0;
        tracer.memory.data[1] = row.data1;
        // Registers by id what the TraceFormat methods register by name; if it were refused, the
        // line would be empty and the comparison pointless.
        ASSERT_TRUE(tracer.RegisterTraceFormaterByIndex(row.id));
        EXPECT_EQ(fixture.Emit(), std::string(row.text) + "\n");
    }
}

TEST(TracerTest, AddressesAreMaskedToTheAddressSize) {
    Fixture fixture(kHeron);
    // 24 bits keep the mask 0x00FFFFFF, so 0xFF123456 becomes 0x00123456, still printed with eight
    // digits.
    fixture.isa.addr_size = 24;
    Tracer& tracer = fixture.Build();
    tracer.memory.addr = 0xFF123456;
    tracer.memory.data[0] = 0x5;
    tracer.TraceFormatLoadWord();
    EXPECT_EQ(fixture.Emit(), " : lw [0x00123456] => 0x00000005\n");
}

TEST(TracerTest, WriteBackPairsPortsAndDisabling) {
    Fixture fixture(kHeron);
    Tracer& tracer = fixture.Build();
    // The second value is the size in bytes and the third the register. Eight bytes fill a pair,
    // so 0x10 goes to r4 and 0x20 to r5, both under port w0.
    tracer.write_back.first = {1, 8, 4, 0x10, 0x20};
    tracer.write_back.second = {1, 4, 7, 0x30, 0};
    tracer.TraceFormatWriteback();
    EXPECT_EQ(fixture.Emit(), " : (w0) r4 <= 0x00000010 : (w0) r5 <= 0x00000020 : (w1) r7 <= 0x00000030\n");

    // Changed after Build and still expected to take effect. With one write port the second record
    // prints under w0 too; the first record is absent because the previous Emit drained it.
    fixture.isa.rgf_two_wr_ports = false;
    tracer.write_back.second = {1, 8, 8, 0x1, 0x2};
    tracer.TraceFormatWriteback();
    EXPECT_EQ(fixture.Emit(), " : (w0) r8 <= 0x00000001 : (w0) r9 <= 0x00000002\n");

    // Disabled for one instruction only.
    tracer.write_back.enabled = 0;
    tracer.write_back.first = {1, 4, 1, 0x1, 0};
    tracer.TraceFormatWriteback();
    EXPECT_EQ(fixture.Emit(), "\n");
    tracer.write_back.first = {1, 4, 1, 0x1, 0};
    tracer.TraceFormatWriteback();
    // The test never sets enabled back, so emitting the previous line must have done it.
    EXPECT_EQ(fixture.Emit(), " : (w0) r1 <= 0x00000001\n");
}

TEST(TracerTest, ExceptionBlock) {
    const std::string block = "\n EXCEPTION RAISED: "
                              "\n\tECR      <= 0x00010000 - VECTOR:MemoryError"
                              "\n\tERET     <= 0x00000100"
                              "\n\tERSTATUS <= 0x00000080"
                              "\n\tBTA      <= 0x00000000"
                              "\n\tEFA      <= 0x00001234"
                              "\n\tPC       <= 0x00000008"
                              "\n\tSTATUS32 <= 0x00000001\n";
    for (bool stack_checking : {false, true}) {
        SCOPED_TRACE(stack_checking);
        Fixture fixture(kPlover);
        fixture.isa.stack_checking = stack_checking;
        fixture.isa.has_interrupts = true;
        Tracer& tracer = fixture.Build();
        // The values follow the order of the printed registers, ECR to STATUS32 and then the stack
        // registers, and all differ, so two swapped fields would show.
        tracer.exception = {0x10000, 0x100, 0x80, 0, 0x1234, 0x8, 0x1, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
        tracer.TraceFormatException();
        const std::string stack = "\tKStackBase= 0x000000a0"
                                  "\n\tKStackTop = 0x000000b0"
                                  "\n\tUStackBase= 0x000000c0"
                                  "\n\tUStackTop = 0x000000d0"
                                  "\n\tSP        = 0x000000e0\n"
                                  "\tUserSP    = 0x000000f0\n";
        // The block ends with its own newline and the line adds another. The stack registers
        // appear only with stack checking on.
        EXPECT_EQ(fixture.Emit(), block + (stack_checking ? stack : "") + "\n");
    }
}

TEST(TracerTest, LongLinesAreCut) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    const std::string filler(1000, 'x');
    tracer.AddMetronSideEffectString("%s", filler.c_str());
    tracer.AddCustomSideEffectString("%s", filler.c_str());
    // The second call appends to the first. Without it the line would come to about 2031
    // characters, a prefix of 15, twice 1000 and 16 for the loop count, and would not be cut.
    tracer.AddCustomSideEffectString("%s", filler.c_str());
    tracer.TraceFormatMetron();
    tracer.TraceFormatCustomSideEffect();
    tracer.TraceFormatLoopCount();
    const std::string line = fixture.Emit();
    EXPECT_EQ(line.size(), 2047u);
    // The first newline is also the last character: 2046 characters of text are kept and the line
    // end survives the cut.
    EXPECT_EQ(line.find('\n'), 2046u);
    EXPECT_EQ(line.substr(0, 20), "0   0          xxxxx");
    // The next line starts afresh.
    tracer.TraceFormatLoopCount();
    EXPECT_EQ(fixture.Emit(), " : LP_COUNT <= 0\n");
}

TEST(TracerTest, CommitMarkPersistsUntilReset) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    tracer.commit = 1;
    tracer.rtie = {0x200, 0x80000000, 0x204};
    tracer.TraceFormatRtie();
    EXPECT_EQ(fixture.Emit(), " : PC <= 0x00000200, STATUS32 <= 0x80000000, BTA <= 0x00000204 *\n");
    // Emitting drained the return item but not the commit mark, which stays until Reset clears it.
    EXPECT_EQ(fixture.Emit(), " *\n");
    tracer.Reset();
    EXPECT_EQ(fixture.Emit(), "\n");
}

TEST(TracerTest, BannerOnlyWhenTheStreamChanges) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    MemoryStream other;
    tracer.SetOutHandle(other.stream());
    EXPECT_EQ(other.Take(), std::string("\n\t\t") + kestro::util::version::GetCopyrightMessage() + "\n\n");
    tracer.SetOutHandle(other.stream());
    // A null handle prints no banner and does not detach the stream: the next line still arrives
    // in other.
    tracer.SetOutHandle(nullptr);
    EXPECT_EQ(other.Take(), "");
    tracer.FormatAndEmit(true);
    EXPECT_EQ(other.Take(), "\n");
    // A line that is not written is still drained.
    tracer.TraceFormatLoopCount();
    // Writes nothing but drops the registered loop count, so the following line is empty.
    tracer.FormatAndEmit(false);
    EXPECT_EQ(other.Take(), "");
    EXPECT_EQ(fixture.out.Take(), "");
    tracer.FormatAndEmit(true);
    EXPECT_EQ(other.Take(), "\n");
}

TEST(TracerTest, UnknownIdsAndKindsAreRefused) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    // The count is the first id past the last valid one, so this checks the border itself.
    EXPECT_FALSE(tracer.RegisterTraceFormaterByIndex(trace::kTraceFormatterCount));
    EXPECT_FALSE(tracer.RegisterTraceFormaterByIndex(0xFFFFFFFF));
    EXPECT_FALSE(tracer.DispatchCustomSideEffect(Tracer::kCustomSideEffectKindCount));
    // The refused kind must have left no text behind, so the custom item adds nothing to the line.
    tracer.TraceFormatCustomSideEffect();
    EXPECT_EQ(fixture.Emit(), "\n");
}

TEST(TracerTest, CustomSideEffects) {
    Fixture fixture(kPlover);
    Tracer& tracer = fixture.Build();
    // An address, two data words and a register number; the aux kind prints that last number as
    // the aux register, 4 as aux[0x04].
    tracer.custom = {0x100, {0x11, 0x22}, 4};
    // Each dispatch appends its text to the same custom item, so the expected line lists the kinds
    // in ascending order, with the free text last.
    for (uint32_t kind = 0; kind < Tracer::kCustomSideEffectKindCount; ++kind) {
        EXPECT_TRUE(tracer.DispatchCustomSideEffect(kind));
    }
    tracer.AddCustomSideEffectString(" : %s", "done");
    tracer.TraceFormatCustomSideEffect();
    EXPECT_EQ(fixture.Emit(),
              " : lw [0x00000100] => 0x00000011 : r4 <= 0x00000011"
              " : ldd [0x00000100] => 0x0000002200000011 : r4 <= 0x00000011 : r5 <= 0x00000022"
              " : sw [0x00000100] <= 0x00000011 (r4)"
              " : std [0x00000100] <= 0x0000002200000011 (r4,r5)"
              " : r4 <= 0x00000011"
              " : r4 <= 0x00000011 : r5 <= 0x00000022"
              " : aux[0x04] <= 0x00000011"
              " : done\n");
}

TEST(TracerTest, ExtensionInstructionLineAndQueries) {
    Fixture fixture(kHeron);
    Tracer& tracer = fixture.Build();
    tracer.instruction = {0x12345678, 0x400, 0x400, 0, 0};
    // Instruction size, long immediate and the immediate's size in bytes: 6 bytes print as twelve
    // hex digits, wider than a base instruction's immediate.
    tracer.extension_instruction = {4, 0x0000AABBCCDDEEFFull, 6};
    tracer.SetExtInstDisasmString("%s", "myop");
    tracer.SetExtInstOpsDisasmString("r%d,r%d", 1, 2);
    tracer.TraceFormatExtensionInstruction();
    EXPECT_EQ(fixture.Emit(), "[0x00000400] 0x12345678 0xaabbccddeeff        K       myop           r1,r2\n");
    EXPECT_EQ(tracer.GetInstSize(), 4u);
    EXPECT_EQ(tracer.GetInstLimmSize(), 6u);
    // Name and operands are set separately and joined here, with the name padded to 15 characters
    // as for base instructions.
    EXPECT_STREQ(tracer.GetInstDisasm(), "myop           r1,r2");

    // A base instruction with a long immediate replaces what the extension left.
    fixture.Instruction(0x408, enc::Rrr(enc::op::kMov, 0, 1, 62), 0, 0x1);
    EXPECT_EQ(tracer.GetInstSize(), 4u);
    EXPECT_EQ(tracer.GetInstLimmSize(), 4u);
    EXPECT_STREQ(tracer.GetInstDisasm(), "mov            r1,00000001");
    fixture.Instruction(0x410, enc::Zop16(enc::s16::kNop), 0);
    EXPECT_EQ(tracer.GetInstSize(), 2u);
    // A 16-bit instruction without an immediate must bring the size back to 0 and not keep the 4
    // of the mov before it.
    EXPECT_EQ(tracer.GetInstLimmSize(), 0u);
}

TEST(TracerTest, VectorItems) {
    Fixture fixture(kHeron);
    // The register width in bytes: it yields four elements of 2 bytes, or two of 4.
    fixture.isa.vec_rf_width = 8;
    // A 64-byte VECMEM window: contiguous elements wrap inside it.
    SpadArch vecmem("vecmem", 0x80000, 64);
    fixture.core.ccms[SpadArch::kVecmem] = &vecmem;
    Tracer& tracer = fixture.Build();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    ASSERT_TRUE(tracer.SetVecRegWriteBack(3, 2, data));
    tracer.TraceFormatWritebackVector();
    // The first byte of an element is its lowest, so bytes 1 and 2 print as 0x0201.
    EXPECT_EQ(fixture.Emit(), " : vr3 <= [ 0:0x0201 1:0x0403 2:0x0605 3:0x0807 ]\n");

    // The second element would lie at 0x8003C + 4 = 0x80040, just past the 64-byte window, so it
    // wraps to 0x80000.
    ASSERT_TRUE(tracer.SetVecMemWriteBack(0x8003C, 5, 4, data));
    tracer.TraceFormatStoreVector();
    EXPECT_EQ(fixture.Emit(), " : vr5 => [0x0008003c]:0x04030201:0 [0x00080000]:0x08070605:1 \n");

    const uint32_t addresses[2] = {0x1234, 0x10};
    // This overload takes an address per element, so the elements need not be contiguous and are
    // printed at the addresses given.
    ASSERT_TRUE(tracer.SetVecMemWriteBack(addresses, 6, 4, data));
    // Set after the record is filled; the exception adds a mark, while the elements are still
    // printed.
    tracer.vector_memory.exception = 1;
    tracer.TraceFormatLoadVector();
    EXPECT_EQ(fixture.Emit(), " : EXCEPTION : vr6 <= 0:0x04030201:[0x00001234] 1:0x08070605:[0x00000010] \n");

    // An element size of 3 bytes is refused.
    EXPECT_FALSE(tracer.SetVecRegWriteBack(1, 3, data));
}

} // namespace

} // namespace tracer_test

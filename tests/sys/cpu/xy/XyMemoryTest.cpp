/*
 * Exercises the first-generation XY memory unit of a core: registers from r32 up act as windows
 * onto two local memories, addressed through pointers that advance after use. Most tests load a
 * modifier and a pointer through auxiliary registers, run one encoded instruction, then look at
 * the memory, the pointer and r0. Others write the control registers that copy whole memories,
 * switch pointer banks, start bursts or move a memory's base. Local and main memory are reached by
 * separate helpers, because the same address can name different bytes in each. An interrupt
 * recorder replaces the core's interrupt unit unless a test puts the real one back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/LineRecorder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/xy/XyMemoryInterface.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using namespace aux;
using test::LineRecorder;

// The XMEM covers 0x20000 to 0x21FFF and the YMEM 0x30000 to 0x31FFF, so kMain lies outside both
// and a burst there touches main memory alone.
constexpr uint32_t kXBase = 0x20000;
constexpr uint32_t kYBase = 0x30000;
constexpr uint32_t kSize = 0x2000;
constexpr uint32_t kMain = 0x50000;

// Modifier words: linear with an offset and a modulo length, bit-reversed, 16-bit data.
constexpr uint32_t Linear(int32_t offset, uint32_t length = 0) {
    // The offset is a 14-bit two's complement field: -6 becomes 0x3FFA. The length starts at bit
    // 16 and has to stay below 0x2000, or it would run into the flag at bit 29.
    return (static_cast<uint32_t>(offset) & 0x3FFF) | length << 16;
}
// This is mode 1 of the two-bit mode field in bits 30 and 31; linear addressing is mode 0.
constexpr uint32_t kBitReversed = 1u << 30;
constexpr uint32_t kHalfData = 1u << 29;
constexpr uint32_t kReplicate = 1u << 15;

// A first-generation core with an XMEM and a YMEM of kSize bytes.
class XyMemoryTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override { StartXy(true); }

    // Can be called again within a test to replace the core that SetUp started. Without memories
    // the unit still exists and keeps its configured bases, but there is no XMEM or YMEM behind
    // it.
    void StartXy(bool with_memories) {
        // The flag is captured by value because the lambda is stored and outlives this call. A
        // failed assertion inside it leaves only the lambda, not StartXy.
        arch_tweak_ = [with_memories](arch::Configuration& config, arch::CoreArch& core) {
            if (!with_memories) {
                return;
            }
            for (auto [kind, start] :
                 {std::pair{arch::SpadArch::kXmem, kXBase}, {arch::SpadArch::kYmem, kYBase}}) {
                auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(kind), start, kSize);
                ASSERT_TRUE(config.RegisterInstance(spad));
                core.ccms[kind] = spad;
            }
        };
        Start(test::FamilyNamed("Plover"), [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.xy_option = true;
            isa.xy_size = kSize;
            isa.xy_x_base = kXBase;
            isa.xy_y_base = kYBase;
        });
        ASSERT_NE(core_->xy_memory(), nullptr);
        ASSERT_EQ(core_->xy_memory()->GetKind(), xy::XyMemoryInterface::kXyMemory);
        // The real unit has to be saved before the recorder takes its place, and both steps follow
        // Start because they act on the core it makes.
        interrupt_unit_ = core_->units().interrupts;
        core_->units().interrupts = &lines_;
    }

    // A refused write is a fatal failure, but the assertion returns only from this helper, so the
    // calling test runs on.
    void Aux(uint32_t number, uint32_t value) { ASSERT_TRUE(core_->AuxRegWrite(number, value, 0)); }
    // Reads the stored register state directly and not through the core's read path.
    uint32_t Aux(uint32_t number) { return S().auxs[number]; }
    // Goes through the core's view of memory, in which the XY memories cover their address ranges.
    // PutMain and GetMain use the shared memory instead, so at kXBase the two pairs of helpers
    // reach different bytes.
    void PutXy(uint32_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(core_->WriteBlock(address, static_cast<uint32_t>(bytes.size()), bytes.data()));
    }
    std::vector<uint8_t> GetXy(uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        EXPECT_TRUE(core_->ReadBlock(address, n, bytes.data()));
        return bytes;
    }
    std::vector<uint8_t> GetMain(uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        EXPECT_TRUE(shared_->ReadBlock(address, n, bytes.data()));
        return bytes;
    }
    void PutMain(uint32_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(shared_->WriteBlock(address, static_cast<uint32_t>(bytes.size()), bytes.data()));
    }

    LineRecorder lines_;
    // The core's own interrupt unit, which the recorder stands in for.
    irq::InterruptInterface* interrupt_unit_ = nullptr;
};

struct UpdateRow {
    const char* name;
    uint32_t word;
    uint32_t pointer;  // AUX_080 before
    uint32_t first;    // AUX_088
    uint32_t second;   // AUX_089
    uint32_t expected; // AUX_080 after
};

// r32 and r33 address through pointer 0 with modifiers 0x88 and 0x89; r48 through pointer 0
// with 0x88, without advancing it.
const UpdateRow kUpdates[] = {
    {"modulo wraps at the top", enc::Rru6(enc::op::kAdd, 0, 32, 0), 5, Linear(3, 8), 0, 0},
    {"modulo wraps at the bottom", enc::Rru6(enc::op::kAdd, 0, 32, 0), 1, Linear(-6, 8), 0, 3},
    {"no modulo length", enc::Rru6(enc::op::kAdd, 0, 32, 0), 5, Linear(3), 0, 8},
    {"length 5 takes base P & ~7", enc::Rru6(enc::op::kAdd, 0, 32, 0), 13, Linear(1, 5), 0, 9},
    {"second modifier", enc::Rru6(enc::op::kAdd, 0, 33, 0), 5, Linear(1), Linear(2), 7},
    {"add of both advances by the first", enc::Rrr(enc::op::kAdd, 0, 32, 33), 5, Linear(1), Linear(2), 6},
    {"rsub of both advances by the second", enc::Rrr(enc::op::kRsub, 0, 32, 33), 5, Linear(1), Linear(2), 7},
    {"r48 keeps its pointer", enc::Rru6(enc::op::kAdd, 0, 48, 0), 5, Linear(3), 0, 5},
    {"modes 2 and 3 keep it", enc::Rru6(enc::op::kAdd, 0, 32, 0), 5, Linear(3) | 2u << 30, 0, 5},
};

// With length 8, 5 + 3 = 8 leaves the range 0 to 7 and wraps to 0, and 1 - 6 = -5 wraps to 3. With
// length 5 and pointer 13 the base is 13 & ~7 = 8, so 14 is past the end at 13 and drops by 5 to
// 9. An instruction that reads two windows on one pointer still advances it once.
TEST_F(XyMemoryTest, PointersAdvanceByTheirModifier) {
    for (const UpdateRow& row : kUpdates) {
        SCOPED_TRACE(row.name);
        Aux(AUX_089, row.second);
        Aux(AUX_088, row.first);
        Aux(AUX_080, row.pointer);
        Exec(row.word);
        // The instruction completed normally: an exception would have sent the program counter
        // elsewhere.
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ(Aux(AUX_080), row.expected);
    }
}

// The offset is added with its carry running towards the lower bits. From 4, bit 2 is already set,
// so it clears and carries into bit 1, giving 2. From 7 all three bits clear and the carry drops
// out, which brings the pointer back to 0 after eight steps. The offset is half the buffer, 4 of 8
// words.
TEST_F(XyMemoryTest, BitReversedPointerVisitsEveryWordOnce) {
    Aux(AUX_088, kBitReversed | 4);
    Aux(AUX_080, 0);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(Aux(AUX_080));
        Exec(enc::Rru6(enc::op::kAdd, 0, 32, 0));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    EXPECT_EQ(Aux(AUX_080), 0u);
}

struct SourceRow {
    const char* name;
    uint32_t reg;
    uint32_t modifier;
    // Counted in units of the data size: 3 is byte 12 for words but byte 6 for halfwords.
    uint32_t pointer;
    uint32_t address; // of the bytes below
    std::vector<uint8_t> bytes;
    uint32_t value; // r0 afterwards
};

const SourceRow kSources[] = {
    {"word", 32, Linear(0), 3, kXBase + 12, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {"word of YMEM", 40, Linear(0), 1, kYBase + 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {"word offset wraps in the memory", 32, Linear(0), kSize / 4 + 2, kXBase + 8, {1, 2, 3, 4}, 0x04030201},
    {"halfword into the upper half", 32, Linear(0) | kHalfData, 3, kXBase + 6, {0x34, 0x12}, 0x12340000},
    {"halfword replicated", 32, Linear(0) | kHalfData | kReplicate, 3, kXBase + 6, {0x34, 0x12}, 0x12341234},
};

TEST_F(XyMemoryTest, SourcesReadThePointedWord) {
    for (const SourceRow& row : kSources) {
        SCOPED_TRACE(row.name);
        // r40 looks into the YMEM and has its own pointer and modifier registers, apart from those
        // of r32.
        const uint32_t p = row.reg >= 40 ? AUX_084 : AUX_080;
        const uint32_t m = row.reg >= 40 ? AUX_090 : AUX_088;
        Aux(m, row.modifier);
        // The wrapping row uses pointer 2050, which fits the mask. Its byte offset 8200 is 8 past
        // the 0x2000 bytes of the memory, so the word comes from offset 8.
        Aux(p, row.pointer & 0xFFF);
        PutXy(row.address, row.bytes);
        Exec(enc::Rru6(enc::op::kAdd, 0, row.reg, 0));
        EXPECT_EQ(S().R[0], row.value);
    }
}

TEST_F(XyMemoryTest, DestinationsStoreTheResult) {
    Aux(AUX_088, Linear(1));
    Aux(AUX_080, 2);
    S().R[1] = 0xCAFEF00D;
    Exec(enc::Rru6(enc::op::kAdd, 32, 1, 0));
    EXPECT_EQ(GetXy(kXBase + 8, 4), (std::vector<uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
    EXPECT_EQ(Aux(AUX_080), 3u);
    // 16-bit data stores the upper half.
    Aux(AUX_088, kHalfData);
    // The pointer was left at 3 and now counts halfwords, so the store lands at byte 6. Only
    // 0xCAFE, the upper half of r1, is written, low byte first.
    Exec(enc::Rru6(enc::op::kAdd, 32, 1, 0));
    EXPECT_EQ(GetXy(kXBase + 6, 2), (std::vector<uint8_t>{0xFE, 0xCA}));
}

// The pointer moves from 2 to 3 although the move is not carried out. The Wren core in
// XyMemoryV2Test.cpp behaves the other way and leaves the pointer alone.
TEST_F(XyMemoryTest, FalseConditionStoresNothingButAdvances) {
    Aux(AUX_088, Linear(1));
    Aux(AUX_080, 2);
    S().R[1] = 0x11111111;
    S().Z = 0;
    Exec(enc::Cond(enc::op::kMov, 32, 1, 1)); // mov.eq
    EXPECT_EQ(GetXy(kXBase + 8, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Aux(AUX_080), 3u);
}

TEST_F(XyMemoryTest, ConfigurationCopiesWholeMemories) {
    PutMain(kXBase, {1, 2, 3, 4});
    Aux(AUX_080, 7);
    // Bit 10 fills the XMEM from main memory at the same address. The command bit reads back as 0
    // afterwards, and without bit 9 no interrupt is raised.
    Aux(AUX_098, 1u << 10);
    EXPECT_EQ(GetXy(kXBase, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Aux(AUX_080), 7u);
    EXPECT_TRUE(lines_.asserted.empty());
    EXPECT_EQ(Aux(AUX_098), 0u);

    PutXy(kYBase + 8, {9, 8, 7, 6});
    Aux(AUX_098, 1u << 13 | 1u << 9);
    EXPECT_EQ(GetMain(kYBase + 8, 4), (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(lines_.asserted, (std::vector<uint32_t>{4}));
    EXPECT_EQ(Aux(AUX_098), 1u << 9);
    core_->xy_memory()->Acknowledge(4);
    EXPECT_EQ(lines_.rescinded, (std::vector<uint32_t>{4}));
}

// The copy's completion interrupt is taken by the core's interrupt unit, which acknowledges it
// to the XY unit: the line is rescinded and no longer pending.
TEST_F(XyMemoryTest, TakenCompletionInterruptIsRescinded) {
    // The recorder only notes calls, so the real unit must be back before the copy raises its
    // line.
    core_->units().interrupts = interrupt_unit_;
    State& s = S();
    s.auxs[AUX_IRQ_LEVEL] = 0;
    s.E1 = 1;
    s.E2 = 1;
    PutXy(kYBase + 8, {9, 8, 7, 6});
    Aux(AUX_098, 1u << 13 | 1u << 9);
    uint32_t pending = 0;
    ASSERT_TRUE(interrupt_unit_->aux_reg_read(AUX_IRQ_PENDING, &pending));
    EXPECT_EQ(pending & (1u << 4), 1u << 4) << "the copy raised line 4";
    const uint32_t pc = s.pc;
    core_->HandlePendingActions();
    ASSERT_NE(s.pc, pc) << "the line is taken";
    EXPECT_EQ(s.auxs[ICAUSE1], 4u);
    ASSERT_TRUE(interrupt_unit_->aux_reg_read(AUX_IRQ_PENDING, &pending));
    EXPECT_EQ(pending & (1u << 4), 0u);
}

TEST_F(XyMemoryTest, BanksKeepTheirOwnPointers) {
    Aux(AUX_080, 5);
    Aux(AUX_088, Linear(1, 4));
    // The low bit selects the bank. Bank 1 starts out with zeros, and the 9 written to it must not
    // disturb the 5 held in bank 0.
    Aux(AUX_098, 1);
    EXPECT_EQ(Aux(AUX_080), 0u);
    EXPECT_EQ(Aux(AUX_088), 0u);
    Aux(AUX_080, 9);
    Aux(AUX_098, 0);
    EXPECT_EQ(Aux(AUX_080), 5u);
    EXPECT_EQ(Aux(AUX_088), Linear(1, 4));
    // The modulo base came back with the bank: 5 + 1 wraps at 4 + 4.
    Aux(AUX_080 + 0, 7);
    Aux(AUX_098, 1);
    Aux(AUX_098, 0);
    // Pointer 7 is the last word of the range 4 to 7, so 7 + 1 wraps to 4. Without the restored
    // modulo length it would reach 8.
    Exec(enc::Rru6(enc::op::kAdd, 0, 32, 0));
    EXPECT_EQ(Aux(AUX_080), 4u);
}

// The count is stored less one from bit 2 up, so Burst(2, kInto) is 0x40000004. It must be at
// least 1, because 0 would wrap round and set the flag bits too.
constexpr uint32_t Burst(uint32_t words, uint32_t flags) {
    return (words - 1) << 2 | flags;
}
constexpr uint32_t kPacked = 1u << 19;
constexpr uint32_t kFill = 1u << 28;
constexpr uint32_t kToYmem = 1u << 29;
// Set, the burst goes from main memory into the XY memory; clear, it goes the other way.
constexpr uint32_t kInto = 1u << 30;

// Starting at 1 keeps the first bytes distinct from memory that still holds zeros. Values wrap
// after 255.
std::vector<uint8_t> Counting(uint32_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

TEST_F(XyMemoryTest, BurstsMoveWordsBetweenMainMemoryAndXy) {
    Aux(AUX_099, kMain + 2); // used word aligned
    // Counted in words, so the burst begins 16 bytes into the XY memory.
    Aux(AUX_09A, 4);
    PutMain(kMain, Counting(32));
    // Writing this register starts the burst, so the address and offset must be set first. They
    // keep their values, which lets the next bursts reuse them.
    Aux(AUX_09B, Burst(2, kInto));
    EXPECT_EQ(GetXy(kXBase + 16, 8), Counting(8));

    // Packed: three bytes of main memory per word, as its upper three bytes.
    Aux(AUX_09B, Burst(2, kInto | kPacked | kToYmem));
    EXPECT_EQ(GetXy(kYBase + 16, 8), (std::vector<uint8_t>{0, 1, 2, 3, 0, 4, 5, 6}));

    // Eight packed words go out as six main-memory words.
    PutXy(kXBase + 16, Counting(32, 0x40));
    PutMain(kMain, std::vector<uint8_t>(32, 0xEE));
    Aux(AUX_09B, Burst(8, kPacked));
    std::vector<uint8_t> expected;
    for (uint32_t w = 0; w < 8; ++w) {
        // The lowest byte of each word is dropped. Eight words give 24 bytes, 0x41, 0x42, 0x43,
        // 0x45 and so on, and the last 8 bytes of the block keep 0xEE.
        for (uint32_t b = 1; b < 4; ++b) {
            expected.push_back(static_cast<uint8_t>(0x40 + 4 * w + b));
        }
    }
    expected.resize(32, 0xEE);
    EXPECT_EQ(GetMain(kMain, 32), expected);

    Aux(AUX_09C, 0xA5A5A5A5);
    // A fill takes its data from AUX_09C instead of a source memory. Three words cover 12 bytes,
    // so the fourth word still holds 0x4C to 0x4F from before.
    Aux(AUX_09B, Burst(3, kFill | kInto));
    EXPECT_EQ(GetXy(kXBase + 16, 16), (std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                                            0xA5, 0xA5, 0xA5, 0xA5, 0x4C, 0x4D, 0x4E, 0x4F}));
    Aux(AUX_09B, Burst(2, kFill));
    EXPECT_EQ(GetMain(kMain, 12),
              (std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x4B, 0x4D, 0x4E, 0x4F}));
    EXPECT_EQ(Aux(AUX_09B), Burst(2, kFill));
}

TEST_F(XyMemoryTest, BurstsStayInsideTheMemory) {
    // Words past the end of the XMEM: what follows it in the core's view is main memory.
    PutMain(kXBase + kSize, std::vector<uint8_t>(16, 0x77));
    PutMain(kMain, std::vector<uint8_t>(64, 0x11));
    struct Row {
        const char* name;
        uint32_t offset;
        uint32_t words;
        uint32_t moved; // bytes at the end of the XMEM that change
    } rows[] = {
        {"cut at the end", kSize / 4 - 2, 16, 8},
        {"offset at the end", kSize / 4, 4, 0},
        {"offset far past the end", 0xFFFFFFFF, 4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PutXy(kXBase + kSize - 8, std::vector<uint8_t>(8, 0));
        // Stored straight into the state so that even 0xFFFFFFFF reaches the burst exactly as
        // given. In the first row the offset is 2046 of 2048 words, so just 2 of the 16 words fit,
        // which is 8 bytes.
        S().auxs[AUX_09A] = row.offset;
        Aux(AUX_099, kMain);
        Aux(AUX_09B, Burst(row.words, kInto));
        std::vector<uint8_t> tail(8, 0);
        std::fill(tail.end() - row.moved, tail.end(), 0x11);
        EXPECT_EQ(GetXy(kXBase + kSize - 8, 8), tail);
        EXPECT_EQ(GetMain(kXBase + kSize, 16), std::vector<uint8_t>(16, 0x77));
        // Out of the memory the same way.
        Aux(AUX_09B, Burst(row.words, kPacked));
        // No data is compared after these last two bursts; the next row clears the tail again
        // before it starts.
        Aux(AUX_09B, Burst(row.words, kFill | kInto));
    }
}

TEST_F(XyMemoryTest, BaseMovesOnlyWhenChanged) {
    test::LogCapture log(log::kLevelDebug0, core_->logger());
    Aux(AUX_09D, kXBase);
    EXPECT_EQ(log.Take().find("MOVING"), std::string::npos);
    PutXy(kXBase, {1, 2, 3, 4});
    Aux(AUX_09D, 0x40000);
    EXPECT_NE(log.Take().find("MOVING XMEM to start address '0x00040000'"), std::string::npos);
    EXPECT_EQ(Aux(AUX_09D), 0x40000u);
    // The contents travel with the memory: bytes written at the old base are read at the new one.
    EXPECT_EQ(GetXy(0x40000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    Aux(AUX_09E, 0x44000);
    EXPECT_NE(log.Take().find("MOVING YMEM to start address '0x00044000'"), std::string::npos);
}

// The write is accepted as an auxiliary access, yet the register keeps the configured base because
// there is no memory to move.
TEST_F(XyMemoryTest, BaseWritesWithoutTheMemoryAreIgnored) {
    StartXy(false);
    Aux(AUX_09D, 0x40000);
    EXPECT_EQ(Aux(AUX_09D), kXBase);
}

TEST_F(XyMemoryTest, DebuggerSeesTheWordWithoutMovingThePointer) {
    Aux(AUX_088, Linear(1) | kHalfData | kReplicate);
    Aux(AUX_080, 3);
    PutXy(kXBase + 6, {0x34, 0x12});
    // Number 96 reaches the same window as r32. Pointer 3 with halfword data is byte 6, and the
    // replicate flag puts 0x1234 in both halves.
    EXPECT_EQ(core_->xy_memory()->DebugReadWinReg(32 + 64), 0x12341234u);
    core_->xy_memory()->DebugWriteWinReg(32, 0xBEEF0000);
    EXPECT_EQ(GetXy(kXBase + 6, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
    EXPECT_EQ(Aux(AUX_080), 3u);
}

// A plug-in that reads or writes an XY register through its callbacks sees the window's word,
// as the debugger does, not the register-file slot an instruction last moved.
TEST_F(XyMemoryTest, PluginRegisterCallbacksReachTheWindow) {
    ZORN_kestroext_simulator_access* access = core_->units().extensions->GetAccess();
    ASSERT_NE(access, nullptr);
    Aux(AUX_088, Linear(1) | kHalfData | kReplicate);
    Aux(AUX_080, 3);
    PutXy(kXBase + 6, {0x34, 0x12});
    // A marker in the register-file slot: a callback that read the slot instead of the window
    // would return 0xDEAD.
    S().R[32] = 0xDEAD;
    unsigned value = 0;
    EXPECT_EQ(access->read_core_reg(32, &value, 0), 1);
    EXPECT_EQ(value, 0x12341234u);
    EXPECT_EQ(access->write_core_reg(32, 0xBEEF0000, 0), 1);
    EXPECT_EQ(GetXy(kXBase + 6, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
    EXPECT_EQ(Aux(AUX_080), 3u) << "no pointer moves";
}

TEST_F(XyMemoryTest, ImpliedPartnersAndModifiers) {
    xy::XyMemoryInterface* unit = core_->xy_memory();
    // Each row holds a register, its partner in the other memory and its modifier register. r32 to
    // r47 take modifiers from 0x88 upwards in order, so r47 has 0x97. The rows for r48 and r55 fit
    // 0x88 + 2 * (r - 48), which gives 0x88 and 0x96. A register that is no window, such as r62,
    // maps to itself and has modifier 0.
    const uint32_t rows[][3] = {{32, 40, AUX_088}, {39, 47, AUX_08F}, {47, 39, AUX_097},
                                {48, 52, AUX_088}, {55, 51, AUX_096}, {62, 62, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(unit->MapRegisterTo(xy::XyMemoryInterface::kMapImplied, row[0]), row[1]);
        EXPECT_EQ(unit->MapRegisterTo(xy::XyMemoryInterface::kMapModifier, row[0]), row[2]);
    }
}

} // namespace
} // namespace kestro::sys::cpu

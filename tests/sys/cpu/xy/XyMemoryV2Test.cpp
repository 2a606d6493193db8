#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "cosim/Delta.h"
#include "cosim/UpdateRecord.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/xy/XyMemoryInterface.h"

namespace kestro::sys::cpu::xy_memory_v2_test {
namespace {

namespace enc = kestro::test;
using namespace aux;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using xy::XyMemoryInterface;

constexpr uint32_t kXBase = 0x90000000;
constexpr uint32_t kYBase = 0xA0000000;
constexpr uint32_t kSize = 0x2000;

// Modifier words: pointer, register size code, data format and addressing mode, with the
// fields of the modes.
constexpr uint32_t Mod(uint32_t pointer, uint32_t size, uint32_t format, uint32_t mode) {
    return pointer | size << 4 | format << 6 | mode << 29;
}
constexpr uint32_t kDecrement = 1u << 11;
constexpr uint32_t kReverse = 1u << 12;
constexpr uint32_t kReplicate = 1u << 13;
constexpr uint32_t Scale(uint32_t n) {
    return n << 14;
}
constexpr uint32_t Wrap(uint32_t w) {
    return w << 14;
}
constexpr uint32_t Imm(uint32_t i) {
    return i << 18;
}
constexpr uint32_t OffsetReg(uint32_t o) {
    return o << 25;
}
// A 32-bit register of 32-bit data.
constexpr uint32_t kWord = Mod(0, 2, 11, 1);

// A Wren core with the address generation unit of twelve pointers, eight offset registers
// and a modifier per XY register, over an XMEM and a YMEM of kSize bytes.
class XyMemoryV2Test : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override { StartAgu(0); }

    // With `mpu` the core has a memory protection unit, off until PID turns it on; `cosim`
    // gives the core the update record of a co-simulation; `actionpoints` is their number.
    void StartAgu(uint8_t trace, bool mpu = false, bool cosim = false, uint32_t actionpoints = 0) {
        arch_tweak_ = [mpu](arch::Configuration& config, arch::CoreArch& core) {
            for (auto [kind, start] :
                 {std::pair{arch::SpadArch::kXmem, kXBase}, {arch::SpadArch::kYmem, kYBase}}) {
                auto* spad = new arch::SpadArch(arch::SpadArch::KindToString(kind), start, kSize);
                ASSERT_TRUE(config.RegisterInstance(spad));
                core.ccms[kind] = spad;
            }
            if (mpu) {
                auto* unit = new arch::MmuArch("xy_mpu");
                unit->kind = arch::MmuArch::kMpu;
                unit->version = 1;
                unit->SetMpuRegions(8);
                ASSERT_TRUE(config.RegisterInstance(unit));
                core.mmu = unit;
            }
        };
        Start(test::FamilyNamed("Wren11"),
              [trace, cosim, actionpoints](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
                  sim.trace_flags = trace;
                  sim.cosim = cosim;
                  isa.num_actionpoints = actionpoints;
                  isa.xy_option = true;
                  isa.xy_size = kSize;
                  isa.xy_x_base = kXBase;
                  isa.xy_y_base = kYBase;
                  isa.xy_config = 2;
                  isa.agu_size = 2;
              });
        unit_ = core_->xy_memory();
        ASSERT_NE(unit_, nullptr);
        ASSERT_EQ(unit_->GetKind(), XyMemoryInterface::kXyMemoryV2);
    }

    void Aux(uint32_t number, uint32_t value) { ASSERT_TRUE(core_->AuxRegWrite(number, value, 0)); }
    uint32_t Aux(uint32_t number) { return S().auxs[number]; }
    void Modifier(uint32_t reg, uint32_t m) { Aux(AUX_5E0 + reg - 32, m); }
    void PutXy(uint32_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(core_->WriteBlock(address, static_cast<uint32_t>(bytes.size()), bytes.data()));
    }
    std::vector<uint8_t> GetXy(uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        EXPECT_TRUE(core_->ReadBlock(address, n, bytes.data()));
        return bytes;
    }
    void ExpectFault(ExceptionVectorEnum vector, ExceptionCauseEnum cause, uint32_t efa) {
        EXPECT_EQ(S().auxs[ECR], Ecr(vector, cause));
        EXPECT_EQ(S().auxs[ERET], kCode);
        EXPECT_EQ(S().auxs[EFA], efa);
    }

    XyMemoryInterface* unit_ = nullptr;
};

struct AddressRow {
    const char* name;
    uint32_t pointer;
    uint32_t modifier;
    uint32_t offsets[4]; // offset registers 0-3
    uint32_t expected;
};

// Pointer 0 advanced by one modifier.
const AddressRow kAddresses[] = {
    {"linear, offset register, scale 1", 0x1000, Mod(0, 2, 11, 0) | OffsetReg(0) | Scale(1), {4}, 0x1008},
    {"the same decrementing", 0x1000, Mod(0, 2, 11, 0) | OffsetReg(0) | Scale(1) | kDecrement, {4}, 0x0FF8},
    {"linear immediate, scale 2", 0x1000, Mod(0, 2, 11, 1) | Imm(3) | Scale(2), {}, 0x100C},
    {"circular 2^4 steps inside", 0x1004, Mod(0, 2, 11, 5) | Wrap(3) | Imm(4), {}, 0x1008},
    {"circular 2^4 wraps at its end", 0x100C, Mod(0, 2, 11, 5) | Wrap(3) | Imm(4), {}, 0x1000},
    {"circular 2^4 wraps at its start", 0x1000, Mod(0, 2, 11, 5) | Wrap(3) | Imm(4) | kDecrement, {}, 0x100C},
    {"circular 12 beyond its end", 0x100D, Mod(0, 2, 11, 4) | Wrap(3) | OffsetReg(0), {4, 0, 0, 11}, 0x1000},
    {"circular 12 wraps", 0x1008, Mod(0, 2, 11, 4) | Wrap(3) | OffsetReg(0), {4, 0, 0, 11}, 0x1000},
    {"circular 12 steps", 0x1004, Mod(0, 2, 11, 4) | Wrap(3) | OffsetReg(0), {4, 0, 0, 11}, 0x1008},
    {"circular register, 2^2", 0x2002, Mod(0, 2, 11, 6) | Wrap(1) | OffsetReg(2), {0, 0, 1}, 0x2003},
};

TEST_F(XyMemoryV2Test, PointersAdvanceByTheAddressCalculation) {
    for (const AddressRow& row : kAddresses) {
        SCOPED_TRACE(row.name);
        for (uint32_t i = 0; i < 4; ++i) {
            Aux(AUX_5D0 + i, row.offsets[i]);
        }
        Aux(AUX_5C0, row.pointer);
        EXPECT_TRUE(unit_->DoCustomAction({XyMemoryInterface::kActionAdvancePointer, row.modifier}));
        EXPECT_EQ(Aux(AUX_5C0), row.expected);
    }
}

// The XY instruction of the zero-operand group advances the pointer that the modifier word in
// its long immediate names, as the address calculation says.
TEST_F(XyMemoryV2Test, XyInstructionAdvancesThePointerOfItsModifier) {
    for (const AddressRow& row : kAddresses) {
        SCOPED_TRACE(row.name);
        for (uint32_t i = 0; i < 4; ++i) {
            Aux(AUX_5D0 + i, row.offsets[i]);
        }
        Aux(AUX_5C0, row.pointer);
        Program({enc::Zop(enc::x5::kSingle, enc::x5zop::kXy, 0, 62), row.modifier});
        SetPc(kCode);
        Step();
        EXPECT_EQ(S().auxs[ECR], 0u);
        EXPECT_EQ(S().pc, kCode + 8);
        EXPECT_EQ(Aux(AUX_5C0), row.expected);
    }
}

TEST_F(XyMemoryV2Test, BitReversedHalfwordsStayAligned) {
    // Eight halfwords: offset 8 bytes visits them in bit-reversed order.
    Aux(AUX_5C0, 0);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 8; ++i) {
        unit_->DoCustomAction({XyMemoryInterface::kActionAdvancePointer, Mod(0, 1, 3, 3) | Imm(8)});
        seen.push_back(Aux(AUX_5C0));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{8, 4, 12, 2, 10, 6, 14, 0}));
}

struct SourceRow {
    const char* name;
    uint32_t modifier;
    uint32_t offset; // of the pointer from the XMEM base
    uint32_t value;  // of r32 and so r0
};

// The XMEM from its base holds 0x80, 0x01, 0x9A, 0x55, 0x34, 0x12, 0x78, 0x56, then bytes
// 0x10 + k at k = 8..15.
const SourceRow kSources[] = {
    {"word", kWord, 4, 0x56781234},
    {"16/8 signed", Mod(0, 2, 0, 1), 0, 0x0001FF80},
    {"16/8 fractional", Mod(0, 2, 2, 1), 0, 0x01008000},
    {"16/8 unsigned", Mod(0, 2, 1, 1), 0, 0x00010080},
    {"32/8 unsigned, one element", Mod(0, 2, 5, 1) | kReplicate, 2, 0x0000009A},
    {"16/8 unsigned, one element repeated", Mod(0, 2, 1, 1) | kReplicate, 2, 0x009A009A},
    {"16/16 reversed", Mod(0, 2, 3, 1) | kReverse, 4, 0x12345678},
    {"32/16 signed", Mod(0, 2, 8, 1), 0, 0x00000180},
    {"16-bit register of 16/8 signed", Mod(0, 1, 0, 1), 0, 0x0000FF80},
    {"8-bit register", Mod(0, 0, 7, 1), 3, 0x00000055},
    {"unaligned word", kWord, 2, 0x1234559A},
    {"circular split word", Mod(0, 2, 11, 5) | Wrap(3), 14, 0x01801F1E},
};

TEST_F(XyMemoryV2Test, SourcesWidenTheirElements) {
    std::vector<uint8_t> bytes = {0x80, 0x01, 0x9A, 0x55, 0x34, 0x12, 0x78, 0x56};
    for (uint8_t k = 8; k < 16; ++k) {
        bytes.push_back(static_cast<uint8_t>(0x10 + k));
    }
    PutXy(kXBase, bytes);
    for (const SourceRow& row : kSources) {
        SCOPED_TRACE(row.name);
        S().AD = 0;
        Modifier(32, row.modifier);
        Aux(AUX_5C0, kXBase + row.offset);
        Exec(enc::Rru6(enc::op::kAdd, 0, 32, 0));
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ(S().R[0], row.value);
    }
}

struct IllegalRow {
    const char* name;
    uint32_t modifier;
};

const IllegalRow kIllegalSources[] = {
    {"64-bit source", Mod(0, 3, 19, 1)},
    {"mode 7", Mod(0, 2, 11, 7)},
    {"format 15", Mod(0, 2, 15, 1)},
    {"format 23", Mod(0, 2, 23, 1)},
    {"container wider than the register", Mod(0, 1, 11, 1)},
    {"pointer 12 of 12", Mod(12, 2, 11, 1)},
    {"offset register 8 of 8", Mod(0, 2, 11, 0) | OffsetReg(8)},
    {"wrap register 8 of 8", Mod(0, 2, 11, 4) | Wrap(8)},
};

TEST_F(XyMemoryV2Test, IllegalModifiersFaultBeforeTheInstruction) {
    for (const IllegalRow& row : kIllegalSources) {
        SCOPED_TRACE(row.name);
        StartAgu(0);
        Modifier(32, row.modifier);
        Aux(AUX_5C0, kXBase);
        S().R[0] = 7;
        Exec(enc::Rru6(enc::op::kAdd, 0, 32, 0));
        ExpectFault(ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction, kCode);
        EXPECT_EQ(S().R[0], 7u);
        EXPECT_EQ(Aux(AUX_5C0), kXBase);
    }
}

TEST_F(XyMemoryV2Test, DestinationsFaultBeforeTheInstructionChangesAnything) {
    struct Row {
        const char* name;
        uint32_t modifier;
        uint32_t pointer;
        ExceptionVectorEnum vector;
        ExceptionCauseEnum cause;
        uint32_t efa;
    } rows[] = {
        {"not an XY memory", kWord, 0x100, ExceptionVectorEnum::MemoryError,
         ExceptionCauseEnum::DataFromUnpopulatedRegion, 0x100},
        {"misaligned 64-bit", Mod(0, 3, 19, 1) | Imm(8), kXBase + 2, ExceptionVectorEnum::MisalignedAccess,
         ExceptionCauseEnum::BusErrorFromDataMemory, kCode},
        {"circular word wider than its buffer", Mod(0, 2, 11, 5) | Wrap(0), kXBase,
         ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction, kCode},
        {"circular split of a length not a multiple of 8", Mod(0, 2, 11, 4) | Wrap(1) | OffsetReg(0),
         kXBase + 10, ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::BusErrorFromDataMemory,
         kCode},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartAgu(0);
        Aux(AUX_5D0, 4);
        Aux(AUX_5D1, 11); // a wrap length of 12
        PutXy(kXBase, std::vector<uint8_t>(16, 0xEE));
        Modifier(32, row.modifier);
        Aux(AUX_5C0, row.pointer);
        S().R[1] = 0;
        S().R[32] = 0x55;
        S().Z = 0;
        Exec(enc::Rru6(enc::op::kAdd, 32, 1, 0, true));
        ExpectFault(row.vector, row.cause, row.efa);
        EXPECT_EQ(S().R[32], 0x55u);
        EXPECT_EQ(GetXy(kXBase, 16), std::vector<uint8_t>(16, 0xEE));
        EXPECT_EQ(Aux(AUX_5C0), row.pointer);
    }
}

TEST_F(XyMemoryV2Test, SixtyFourBitDestinationTakesTheHighWordOfTheResult) {
    Modifier(32, Mod(0, 3, 19, 1) | Imm(8));
    Aux(AUX_5C0, kXBase + 4);
    S().R[32] = 0x44332211;
    S().xy_msw = 0x88776655;
    EXPECT_TRUE(unit_->CommitDst(xy::XyOperand<xy::kXyDestination>{32, 32, 0, 32}));
    EXPECT_EQ(GetXy(kXBase + 4, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST_F(XyMemoryV2Test, DestinationFormatsShapeTheStoredValue) {
    struct Row {
        const char* name;
        uint32_t modifier;
        uint32_t value;
        std::vector<uint8_t> stored;
    } rows[] = {
        {"word", kWord, 0x44332211, {0x11, 0x22, 0x33, 0x44}},
        {"halfwords reversed", Mod(0, 2, 3, 1) | kReverse, 0x44332211, {0x33, 0x44, 0x11, 0x22}},
        {"low halfword replicated", Mod(0, 2, 3, 1) | kReplicate, 0x44332211, {0x11, 0x22, 0x11, 0x22}},
        {"8-bit register", Mod(0, 0, 7, 1), 0x44332211, {0x11, 0xEE, 0xEE, 0xEE}},
        {"circular split", Mod(0, 2, 11, 5) | Wrap(3), 0x44332211, {0x33, 0x44, 0xEE, 0xEE}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PutXy(kXBase, std::vector<uint8_t>(16, 0xEE));
        Modifier(32, row.modifier);
        const bool split = row.name == std::string("circular split");
        Aux(AUX_5C0, kXBase + (split ? 14 : 0));
        S().R[1] = row.value;
        Exec(enc::Rru6(enc::op::kAdd, 32, 1, 0));
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ(GetXy(kXBase, 4), row.stored);
        if (split) {
            EXPECT_EQ(GetXy(kXBase + 14, 2), (std::vector<uint8_t>{0x11, 0x22}));
        }
    }
}

TEST_F(XyMemoryV2Test, PointerAdvancesOncePerInstruction) {
    // r33 (destination) and r32 (source) on pointer 0: the destination's modifier wins.
    Modifier(32, kWord | Imm(4));
    Modifier(33, kWord | Imm(8));
    Aux(AUX_5C0, kXBase);
    Exec(enc::Rru6(enc::op::kAdd, 33, 32, 0));
    EXPECT_EQ(Aux(AUX_5C0), kXBase + 8);
    // Pointers of their own advance each.
    Modifier(33, Mod(1, 2, 11, 1) | Imm(8));
    Aux(AUX_5C1, kXBase + 0x100);
    Exec(enc::Rru6(enc::op::kAdd, 33, 32, 0));
    EXPECT_EQ(Aux(AUX_5C0), kXBase + 12);
    EXPECT_EQ(Aux(AUX_5C1), kXBase + 0x108);
}

TEST_F(XyMemoryV2Test, WrenAdvancesNoPointerOfAFailedCondition) {
    Modifier(32, kWord | Imm(4));
    Aux(AUX_5C0, kXBase);
    S().Z = 0;
    Exec(enc::Cond(enc::op::kMov, 32, 1, 1)); // mov.eq
    EXPECT_EQ(Aux(AUX_5C0), kXBase);
    EXPECT_EQ(GetXy(kXBase, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The check of a destination before its instruction runs writes nothing: an instruction whose
// condition fails leaves the destination's memory as it was, and one that runs writes its
// result there once.
TEST_F(XyMemoryV2Test, DestinationCheckLeavesMemoryAsItWas) {
    struct Row {
        const char* name;
        uint8_t z;
        std::vector<uint8_t> stored;
    } rows[] = {
        {"condition fails", 0, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"condition holds", 1, {0x44, 0x33, 0x22, 0x11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PutXy(kXBase, std::vector<uint8_t>(8, 0xEE));
        Modifier(32, kWord | Imm(4));
        Aux(AUX_5C0, kXBase);
        S().R[1] = 0x11223344;
        S().Z = row.z;
        Exec(enc::Cond(enc::op::kMov, 32, 1, 1)); // mov.eq r32, r1
        EXPECT_EQ(S().auxs[ECR], 0u);
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ(GetXy(kXBase, 4), row.stored);
        EXPECT_EQ(GetXy(kXBase + 4, 4), std::vector<uint8_t>(4, 0xEE));
    }
}

// Nor is the check a store that a watchpoint sees: an instruction whose condition fails leaves a
// store watchpoint on its destination quiet, and one that runs triggers it once.
TEST_F(XyMemoryV2Test, DestinationCheckIsNoWatchedStore) {
    constexpr uint32_t kStoreAddressHalt = 0x12;
    for (uint8_t z : {0, 1}) {
        SCOPED_TRACE(z);
        StartAgu(0, false, false, 2);
        Aux(AUX_220, kXBase); // AP_AMV0
        Aux(AUX_221, 0);      // AP_AMM0
        Aux(AUX_222, kStoreAddressHalt);
        Modifier(32, kWord);
        Aux(AUX_5C0, kXBase);
        S().R[1] = 0x11223344;
        S().Z = z;
        Exec(enc::Cond(enc::op::kMov, 32, 1, 1)); // mov.eq r32, r1
        EXPECT_EQ(S().pc, kCode + 4);
        EXPECT_EQ((LoadPendingActions(&S()) & kPendingDelayedWatchpoint) != 0, z == 1);
    }
}

// A destination that the check before the instruction passes can still be refused by the
// memory protection unit when it is written. The instruction has run by then: STATUS32 goes back
// to what the instruction found, and the instruction is not committed, so the exception returns
// to it and its pointer has not moved.
TEST_F(XyMemoryV2Test, RefusedDestinationLeavesTheInstructionUncommitted) {
    StartAgu(0, true);
    PutXy(kXBase, std::vector<uint8_t>(4, 0xEE));
    constexpr uint32_t KR = 0x100, KW = 0x080, KX = 0x040;
    constexpr uint32_t kMpuOn = 0x40000000;
    // Kernel mode may do anything but write the XMEM (a region of 2^13 bytes there).
    Aux(AUX_422, kXBase | 1);
    Aux(AUX_423, (12 >> 2) << 9 | (12 & 3) | KR);
    Aux(PID, kMpuOn | KR | KW | KX);
    Modifier(32, kWord | Imm(4));
    Aux(AUX_5C0, kXBase);
    S().R[1] = 0;
    S().Z = 0;
    const uint32_t before = core_->status32().GetValue();
    Exec(enc::Rru6(enc::op::kAdd, 32, 1, 0, true)); // add.f r32, r1, 0 sets Z
    // A protection violation of a write, found by the protection unit.
    EXPECT_EQ(S().auxs[ECR], 0x060204u);
    EXPECT_EQ(S().auxs[ERET], kCode);
    EXPECT_EQ(S().auxs[EFA], kXBase);
    EXPECT_EQ(S().auxs[ERSTATUS], before);
    EXPECT_EQ(GetXy(kXBase, 4), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(Aux(AUX_5C0), kXBase);
}

// In a co-simulation the update record carries an XY destination as the instruction's register
// write (one word, or two for a 64-bit register), its memory write, and each pointer the
// instruction moved as an auxiliary-register write after it; an XY source's read comes first.
TEST_F(XyMemoryV2Test, CosimulationRecordsXyAccessesResultsAndPointerMoves) {
    struct Row {
        const char* name;
        uint32_t modifier;
        uint32_t words;
        uint32_t pointer_after;
    } rows[] = {
        {"word", kWord | Imm(4), 1, kXBase + 0x104},
        {"64-bit register", Mod(0, 3, 19, 1) | Imm(8), 2, kXBase + 0x108},
        {"no pointer move", kWord, 1, kXBase + 0x100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartAgu(0, false, true);
        cosim::Delta* delta = core_->delta();
        ASSERT_NE(delta, nullptr);
        core_->SelectExecutionEngine(1);
        PutXy(kXBase, {0x44, 0x33, 0x22, 0x11});
        Modifier(33, Mod(1, 2, 11, 1)); // r33 reads pointer 1 and leaves it
        Aux(AUX_5C1, kXBase);
        Modifier(32, row.modifier);
        Aux(AUX_5C0, kXBase + 0x100);
        delta->Clear();
        Exec(enc::Rru6(enc::op::kAdd, 32, 33, 0));
        Zv2UpdateInfo record{};
        delta->Clone(&record);
        ASSERT_EQ(S().auxs[ECR], 0u);
        const Zv2UopEntry& front = record.uops[0];
        EXPECT_EQ(front.reg[0].reg, 32u);
        EXPECT_EQ(front.reg[0].words, row.words);
        uint64_t data = 0;
        memcpy(&data, front.reg[0].data, 4 * row.words);
        EXPECT_EQ(data, 0x11223344u);
        EXPECT_EQ(Aux(AUX_5C0), row.pointer_after);
        const bool moved = row.pointer_after != kXBase + 0x100;
        ASSERT_EQ(record.header.uop_count, moved ? 3u : 2u);
        const Zv2UopEntry& read = record.uops[1];
        EXPECT_EQ(read.mem_kind, cosim::delta::kUopLoad);
        EXPECT_EQ(read.mem_size, 4u);
        EXPECT_EQ(read.mem_address, kXBase);
        EXPECT_EQ(read.mem_data[0], 0x11223344u);
        const Zv2UopEntry& write = record.uops[2];
        EXPECT_EQ(write.mem_kind, cosim::delta::kUopStore);
        EXPECT_EQ(write.mem_size, 4 * row.words);
        EXPECT_EQ(write.mem_address, kXBase + 0x100);
        EXPECT_EQ(write.mem_data[0], 0x11223344u);
        if (moved) {
            EXPECT_EQ(record.uops[3].mem_kind, cosim::delta::kUopAuxWrite);
            EXPECT_EQ(record.uops[3].mem_address, AUX_5C0);
            EXPECT_EQ(record.uops[3].mem_data[0], row.pointer_after);
        }
    }
}

TEST_F(XyMemoryV2Test, BaseMovesKeepTheTopAddressBits) {
    test::LogCapture log(log::kLevelDebug0, core_->logger());
    Aux(AUX_5F8, kXBase + 0x1234);
    EXPECT_EQ(log.Take().find("MOVING"), std::string::npos);
    EXPECT_EQ(Aux(AUX_5F8), kXBase);
    Aux(AUX_5F8, 0xB0001234);
    EXPECT_NE(log.Take().find("MOVING XMEM to start address '0xb0001000'"), std::string::npos);
    EXPECT_EQ(Aux(AUX_5F8), 0xB0000000u);
}

TEST_F(XyMemoryV2Test, DebuggerAccessRaisesNothing) {
    PutXy(kXBase, {0x80, 0x01, 0x9A, 0x55});
    Modifier(32, Mod(0, 2, 0, 1));
    Aux(AUX_5C0, kXBase);
    EXPECT_EQ(unit_->DebugReadWinReg(32), 0x0001FF80u);
    unit_->DebugWriteWinReg(32, 0xCAFEF00D);
    EXPECT_EQ(GetXy(kXBase, 4), (std::vector<uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
    EXPECT_EQ(S().R[32], 0xCAFEF00Du);
    // Outside the memories, or with an illegal modifier, it fails quietly.
    Aux(AUX_5C0, 0x100);
    EXPECT_EQ(unit_->DebugReadWinReg(32), 0u);
    Modifier(32, Mod(0, 3, 19, 1));
    EXPECT_EQ(unit_->DebugReadWinReg(32), 0u);
    EXPECT_EQ(S().auxs[ECR], 0u);
    EXPECT_EQ(Aux(AUX_5C0), 0x100u);
}

TEST_F(XyMemoryV2Test, FirstGenerationRegistersAreAbsent) {
    // The unit serves only its own numbers; the core refuses the others before it is asked.
    uint32_t value = 1;
    EXPECT_FALSE(core_->AuxRegRead(AUX_080, &value, kAuxAccessProgram));
    EXPECT_TRUE(core_->AuxRegRead(AUX_098, &value, 0));
    EXPECT_EQ(value, 0u);
}

// A traced program: a loop sums three XMEM words through r32 and stores the sum through r33;
// each line shows the word read and the pointer moved.
TEST_F(XyMemoryV2Test, TracedProgramShowsOperandsAndPointerUpdates) {
    // Lines are written with the symbol look-up bit, as the trace property sets it.
    StartAgu(arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceSymbols);
    ASSERT_TRUE(core_->trace_flag());
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    core_->tracer()->SetOutHandle(out);
    PutXy(kXBase, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    Modifier(32, kWord | Imm(4));
    Modifier(33, Mod(1, 2, 11, 1) | Imm(4));
    Aux(AUX_5C0, kXBase);
    Aux(AUX_5C1, kXBase + 0x40);
    S().R[0] = 0;
    Program({enc::Rrr(enc::op::kAdd, 0, 0, 32), enc::Rrr(enc::op::kAdd, 0, 0, 32),
             enc::Rrr(enc::op::kAdd, 0, 0, 32), enc::Rru6(enc::op::kAdd, 33, 0, 0)});
    for (int i = 0; i < 4; ++i) {
        Step();
        core_->TraceEmit();
    }
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        text += buffer;
    }
    std::fclose(out);
    EXPECT_EQ(S().R[0], 6u);
    EXPECT_EQ(GetXy(kXBase + 0x40, 4), (std::vector<uint8_t>{6, 0, 0, 0}));
    for (const char* expected :
         {" : (XY) agu_u0 <= 0x00000001", " : AP0 <= 0x90000004", " : (XY) agu_u0 <= 0x00000003",
          " : AP0 <= 0x9000000c", " : sw [0x90000040] <= 0x00000006", " : AP1 <= 0x90000044"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    }
}

} // namespace
} // namespace kestro::sys::cpu::xy_memory_v2_test

/*
 * Executes single encoded loads, stores, stack moves and exclusive pairs, and compares registers,
 * memory and exception registers with expected values. The data area holds bytes whose value tells
 * their address, so a wrong width, offset, scale or byte order shows up as a different number. A
 * test sets the base registers, hands one instruction word to Exec(), which starts at kCode, and
 * then reads the state back. Registers and memory carry over from one Exec() to the next, so the
 * row loops set again whatever their rows depend on. Three fixtures cover a little-endian core, a
 * big-endian one and one with exclusive pairs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
namespace m = enc::mem;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;

// A multiple of every access width used here, so a row's offset alone decides whether its access
// is aligned.
constexpr uint32_t kData = 0x8000;

class LoadStoreTest : public test::TestCore, public ::testing::Test {
protected:
    // Prepare() is separate from SetUp() so that a test can also start over in the middle of its
    // row loop, as the misaligned rows do.
    void SetUp() override { Prepare(); }
    // A fresh core: an exception taken inside the handler would be a double fault.
    void Prepare() {
        Start([](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
            isa.ll64_option = true;
            isa.code_density_option = 2;
        });
        // Byte k of the data area holds 0x80 + k.
        std::vector<uint8_t> pattern(32);
        // The word at kData + 4 therefore reads 0x87868584. All 32 bytes have bit 7 set, which
        // makes sign extension visible at any offset.
        for (uint32_t k = 0; k < pattern.size(); ++k) {
            pattern[k] = static_cast<uint8_t>(0x80 + k);
        }
        Fill(kData, pattern);
    }
};

// The value covers the whole of r1, so the narrow loads also pin down the upper bits: byte 0x80
// gives 0x80 when zero-extended and 0xFFFFFF80 when the third Access field asks for sign
// extension.
struct LoadRow {
    const char* name;
    enc::Access access;
    int32_t offset; // s9, or the register offset of the scaled rows
    bool register_offset;
    uint32_t value;      // r1 afterwards
    uint32_t base_after; // r2 afterwards
};

// r1 := load [r2 = kData, offset]; bytes at kData + k are 0x80 + k.
const LoadRow kLoads[] = {
    {"ldb", {m::kByte}, 4, false, 0x84, kData},
    {"ldb.x of 0x80", {m::kByte, m::kNoUpdate, true}, 0, false, 0xFFFFFF80, kData},
    {"ldb of 0x80", {m::kByte}, 0, false, 0x80, kData},
    {"ldh", {m::kHalf}, 2, false, 0x8382, kData},
    {"ldh.x", {m::kHalf, m::kNoUpdate, true}, 2, false, 0xFFFF8382, kData},
    {"ld", {m::kWord}, 4, false, 0x87868584, kData},
    {"ld negative offset", {m::kWord}, -4, false, 0, kData}, // filled below kData: zero
    {"ld.a", {m::kWord, m::kPreUpdate}, 8, false, 0x8B8A8988, kData + 8},
    {"ld.ab", {m::kWord, m::kPostUpdate}, 8, false, 0x83828180, kData + 8},
    {"ldh.ab", {m::kHalf, m::kPostUpdate}, -2, false, 0x8180, kData - 2},
    {"ldb.a", {m::kByte, m::kPreUpdate}, 5, false, 0x85, kData + 5},
    {"ld.as", {m::kWord, m::kScaled}, 2, false, 0x8B8A8988, kData},
    {"ldh.as", {m::kHalf, m::kScaled}, 3, false, 0x8786, kData},
    {"ld [b, c]", {m::kWord}, 12, true, 0x8F8E8D8C, kData},
    {"ld.a [b, c]", {m::kWord, m::kPreUpdate}, 16, true, 0x93929190, kData + 16},
    {"ldb.x.ab [b, c]", {m::kByte, m::kPostUpdate, true}, 3, true, 0xFFFFFF80, kData + 3},
};

// Pre-update with offset 8 reads at kData + 8 and leaves that address in r2. Post-update with 8
// reads at kData, giving 0x83828180, and moves r2 afterwards. Scaled offsets count in units of the
// width: ld.as with 2 reads at 2 * 4 = 8, and ldh.as with 3 reads at 3 * 2 = 6, giving 0x8786.
TEST_F(LoadStoreTest, LoadsByWidthAndAddressMode) {
    for (const LoadRow& row : kLoads) {
        SCOPED_TRACE(row.name);
        // No row expects this marker, so a load that fails to write r1 can't pass.
        S().R[1] = 0xDEADBEEF;
        S().R[2] = kData;
        // Set for every row, though only the LdRr encodings name r3 as the offset.
        S().R[3] = static_cast<uint32_t>(row.offset);
        Exec(row.register_offset ? enc::LdRr(row.access, 1, 2, 3) : enc::Ld(row.access, 1, 2, row.offset));
        EXPECT_EQ(S().R[1], row.value);
        // Rows without an update mode expect kData here, which catches an unwanted write-back too.
        EXPECT_EQ(S().R[2], row.base_after);
        // Besides the instruction length, this shows that no exception sent the core to a handler.
        EXPECT_EQ(S().pc, kCode + 4);
    }
}

// The destination is a column because the GP forms load r0 and the major 8 form loads r2, while
// the others load r1.
struct Load16Row {
    const char* name;
    uint32_t word;
    uint32_t dest;
    uint32_t value;
};

// The 16-bit loads with r2 = kData, r3 = 8, sp = kData + 4, gp = kData + 16, r5 = kData + 8.
// None of them writes its base back.
const Load16Row kLoads16[] = {
    {"ld_s [b, c]", enc::Rrr16(enc::s16::kLdRr, 1, 2, 3), 1, 0x8B8A8988},
    {"ldb_s [b, c]", enc::Rrr16(enc::s16::kLdbRr, 1, 2, 3), 1, 0x88},
    {"ldw_s [b, c]", enc::Rrr16(enc::s16::kLdwRr, 1, 2, 3), 1, 0x8988},
    {"ld_s [b, u7]", enc::Mem16(16, 1, 2, 3), 1, 0x8F8E8D8C},
    {"ldb_s [b, u5]", enc::Mem16(17, 1, 2, 5), 1, 0x85},
    {"ldw_s [b, u6]", enc::Mem16(18, 1, 2, 3), 1, 0x8786},
    {"ldw_s.x [b, u6]", enc::Mem16(19, 1, 2, 0), 1, 0xFFFF8180},
    {"ld_s [sp, u7]", enc::Sp16(enc::s16::kLdSp, 1, 2), 1, 0x8F8E8D8C},
    {"ldb_s [sp, u7] is scaled by 4", enc::Sp16(enc::s16::kLdSp + 1, 1, 3), 1, 0x90},
    {"ld_s r0, [gp, s11]", enc::Gp16(enc::gp16::kLd, -2), 0, 0x8B8A8988},
    {"ldb_s r0, [gp, s9]", enc::Gp16(enc::gp16::kLdb, 3), 0, 0x93},
    {"ldw_s r0, [gp, s10]", enc::Gp16(enc::gp16::kLdw, -4), 0, 0x8988},
    {"ld_s r1, [gp, s11] (major 10)", enc::GpWord16(false, -3), 1, 0x87868584},
    {"ld_s r2, [h, u7] (major 8)", enc::LdH16(2, 5, 12), 2, 0x97969594},
};

// The encoders take offsets in units: Mem16(16, 1, 2, 3) reads at 3 * 4 = 12, and Mem16(18, 1, 2,
// 3) at 3 * 2 = 6. The byte load from sp still counts in words, so 3 gives kData + 4 + 12 = kData
// + 16 and the byte 0x90. LdH16 is given bytes instead: r5 + 12 is kData + 20.
TEST_F(LoadStoreTest, SixteenBitLoadsByFormat) {
    for (const Load16Row& row : kLoads16) {
        SCOPED_TRACE(row.name);
        // r0 and r1 get a marker that no row expects. The third destination, r2, starts at kData
        // below, which isn't an expected value either.
        for (uint32_t r : {0u, 1u}) {
            S().R[r] = 0xDEADBEEF;
        }
        S().R[2] = kData;
        S().R[3] = 8;
        S().R[5] = kData + 8;
        S().R[26] = kData + 16;
        S().R[28] = kData + 4;
        Exec(row.word);
        EXPECT_EQ(S().R[row.dest], row.value);
        // The row that loads into r2 overwrites its old value, so there the destination check
        // above is the one that counts.
        if (row.dest != 2) {
            EXPECT_EQ(S().R[2], kData);
        }
        EXPECT_EQ(S().R[3], 8u);
        EXPECT_EQ(S().R[26], kData + 16);
        EXPECT_EQ(S().R[28], kData + 4);
        // Two bytes further on, because these instructions take a single parcel.
        EXPECT_EQ(S().pc, kCode + 2);
    }
}

constexpr uint32_t kAuxLdiBase = 0x291;

struct LdiRow {
    const char* name;
    uint32_t word;
    bool z;         // STATUS32 Z before
    // 0xDEADBEEF means that r1 stays as it was, and the test also takes it to mean that no memory
    // read is expected.
    uint32_t value; // r1 afterwards
    uint32_t size;  // of the instruction
};

// r1 := the word at LDI_BASE = kData + (index << 2); r3 = 2. The table base and the index
// register are never written back.
const LdiRow kLdis[] = {
    {"ldi [c]", enc::Rrr(enc::op::kLdi, 0, 1, 3), false, 0x8B8A8988, 4},
    {"ldi [u6]", enc::Rru6(enc::op::kLdi, 0, 1, 3), false, 0x8F8E8D8C, 4},
    {"ldi.eq taken", enc::Cond(enc::op::kLdi, 1, 3, 1), true, 0x8B8A8988, 4},
    {"ldi.eq not taken", enc::Cond(enc::op::kLdi, 1, 3, 1), false, 0xDEADBEEF, 4},
    {"ldi_s [u7]", enc::Ldi16(1, 5), false, 0x97969594, 2},
};

// The index is scaled by four: r3 = 2 reads at kData + 8, and the immediate 3 at kData + 12. The
// memory read counter is checked too, because an untouched r1 alone wouldn't show whether a load
// with a false condition still went to memory.
TEST_F(LoadStoreTest, TableLoadsReadFromLdiBaseAndWriteNothingBack) {
    auto* counters = core_->performance_counters();
    // The enable mask is one place off the counter numbers: counter n is switched on by bit n + 1.
    counters->EnableCounters(uint64_t{1} << (pct::PerformanceCounters::kMemoryRead + 1));
    for (const LdiRow& row : kLdis) {
        SCOPED_TRACE(row.name);
        S().auxs[kAuxLdiBase] = kData;
        S().R[1] = 0xDEADBEEF;
        S().R[3] = 2;
        S().Z = row.z;
        // The counter keeps running across the rows, so each row samples it before Exec() and
        // checks the difference.
        const uint64_t reads = counters->counters()[pct::PerformanceCounters::kMemoryRead];
        Exec(row.word);
        EXPECT_EQ(S().R[1], row.value);
        EXPECT_EQ(S().R[3], 2u);
        EXPECT_EQ(S().auxs[kAuxLdiBase], kData);
        EXPECT_EQ(S().pc, kCode + row.size);
        // A false condition makes no access at all.
        EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kMemoryRead] - reads,
                  row.value == 0xDEADBEEF ? 0u : 1u);
    }
}

// kData + 4 is a multiple of 4 but not of 8, and the load must still succeed. The lower address
// goes to the even register r4 and the next word to r5. The misaligned table has the counterpart,
// a double word at offset 6, which faults.
TEST_F(LoadStoreTest, DoubleWordLoadNeedsOnlyWordAlignment) {
    S().R[2] = kData;
    Exec(enc::Ld({m::kDouble, m::kPreUpdate}, 4, 2, 4));
    EXPECT_EQ(S().R[4], 0x87868584u);
    EXPECT_EQ(S().R[5], 0x8B8A8988u);
    EXPECT_EQ(S().R[2], kData + 4);
}

// Two results compete for r2 here: the post-update address kData + 4 and the loaded word. The
// loaded word has to be written last.
TEST_F(LoadStoreTest, BaseAsLoadDestinationKeepsTheLoadedValue) {
    S().R[2] = kData;
    Exec(enc::Ld({m::kWord, m::kPostUpdate}, 2, 2, 4));
    EXPECT_EQ(S().R[2], 0x83828180u);
}

// Only the bytes that the store should write are listed; the test builds the surrounding zeros
// itself.
struct StoreRow {
    const char* name;
    enc::Access access;
    int32_t offset;
    uint32_t address;              // where the bytes land
    std::vector<uint8_t> expected; // the bytes there
    uint32_t base_after;
};

// [r2 = kData + 16, offset] := r1 = 0xA1B2C3D4, or the pair r4/r5 = 0x55667788'11223344.
const StoreRow kStores[] = {
    {"stb", {m::kByte}, 3, kData + 19, {0xD4}, kData + 16},
    {"sth", {m::kHalf}, 2, kData + 18, {0xD4, 0xC3}, kData + 16},
    {"st", {m::kWord}, -4, kData + 12, {0xD4, 0xC3, 0xB2, 0xA1}, kData + 16},
    {"st.a", {m::kWord, m::kPreUpdate}, 8, kData + 24, {0xD4, 0xC3, 0xB2, 0xA1}, kData + 24},
    {"st.ab", {m::kWord, m::kPostUpdate}, 8, kData + 16, {0xD4, 0xC3, 0xB2, 0xA1}, kData + 24},
    {"stb.ab", {m::kByte, m::kPostUpdate}, -1, kData + 16, {0xD4}, kData + 15},
    {"st.as", {m::kWord, m::kScaled}, 2, kData + 24, {0xD4, 0xC3, 0xB2, 0xA1}, kData + 16},
    {"sth.as", {m::kHalf, m::kScaled}, 3, kData + 22, {0xD4, 0xC3}, kData + 16},
    {"std", {m::kDouble}, 4, kData + 20, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}, kData + 16},
    {"std.ab",
     {m::kDouble, m::kPostUpdate},
     8,
     kData + 16,
     {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55},
     kData + 24},
};

// Starting from r2 = kData + 16, sth.as with 3 lands at 16 + 3 * 2 = 22, and stb.ab with -1 writes
// at 16 and only then drops r2 to kData + 15. Keeping the base in the middle of the 48 checked
// bytes lets a store that goes astray in either direction be seen.
TEST_F(LoadStoreTest, StoresByWidthAndAddressMode) {
    for (const StoreRow& row : kStores) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row stored; otherwise its bytes would show up as differences in
        // this row's image.
        Fill(kData, std::vector<uint8_t>(48, 0));
        S().R[1] = 0xA1B2C3D4;
        S().R[4] = 0x11223344;
        S().R[5] = 0x55667788;
        S().R[2] = kData + 16;
        // A double-word store names its pair by the even register, so r4 stands for r4 and r5. The
        // narrower stores take r1.
        const uint32_t source = row.access.zz == m::kDouble ? 4 : 1;
        Exec(enc::St(row.access, source, 2, row.offset));
        std::vector<uint8_t> image(48, 0);
        for (size_t k = 0; k < row.expected.size(); ++k) {
            // Turns the absolute address into an index into the image: kData + 24 becomes 24.
            image[row.address - kData + k] = row.expected[k];
        }
        // Comparing the whole area, not just the target, catches a store that writes too many
        // bytes.
        EXPECT_EQ(Bytes(kData, 48), image);
        EXPECT_EQ(S().R[2], row.base_after);
        EXPECT_EQ(S().pc, kCode + 4);
    }
}

struct Store16Row {
    const char* name;
    uint32_t word;
    uint32_t address; // where the bytes land
    std::vector<uint8_t> expected;
};

// The 16-bit stores of r1 (r0 for the GP form) = 0xA1B2C3D4, with r2 = sp = gp = kData + 16.
const Store16Row kStores16[] = {
    {"st_s [b, u7]", enc::Mem16(20, 1, 2, 2), kData + 24, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"stb_s [b, u5]", enc::Mem16(21, 1, 2, 5), kData + 21, {0xD4}},
    {"stw_s [b, u6]", enc::Mem16(22, 1, 2, 3), kData + 22, {0xD4, 0xC3}},
    {"st_s [sp, u7]", enc::Sp16(enc::s16::kStSp, 1, 3), kData + 28, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"stb_s [sp, u7] is scaled by 4", enc::Sp16(enc::s16::kStSp + 1, 1, 1), kData + 20, {0xD4}},
    {"st_s r0, [gp, s11] (major 10)", enc::GpWord16(true, -2), kData + 8, {0xD4, 0xC3, 0xB2, 0xA1}},
};

// Offsets are scaled as in the loads: the word form with 2 lands at 16 + 8 = 24, the half form
// with 3 at 16 + 6 = 22, and the byte store to sp with 1 at 16 + 4 = 20. The GP form takes a
// negative count, so -2 lands at 16 - 8 = 8.
TEST_F(LoadStoreTest, SixteenBitStoresByFormat) {
    for (const Store16Row& row : kStores16) {
        SCOPED_TRACE(row.name);
        Fill(kData, std::vector<uint8_t>(48, 0));
        // r0 and r1 hold the same value, so the rows need no column for the source register.
        S().R[0] = 0xA1B2C3D4;
        S().R[1] = 0xA1B2C3D4;
        // With r2, gp and sp all equal, the landing address depends on the offset alone, whichever
        // base a row uses.
        for (uint32_t base : {2u, 26u, 28u}) {
            S().R[base] = kData + 16;
        }
        Exec(row.word);
        std::vector<uint8_t> image(48, 0);
        for (size_t k = 0; k < row.expected.size(); ++k) {
            image[row.address - kData + k] = row.expected[k];
        }
        EXPECT_EQ(Bytes(kData, 48), image);
        for (uint32_t base : {2u, 26u, 28u}) {
            EXPECT_EQ(S().R[base], kData + 16);
        }
        EXPECT_EQ(S().pc, kCode + 2);
    }
}

// -1 tells sign extension from zero extension, since the upper four bytes must be FF as well. 5
// rules out the other mistake, repeating the low word in the upper half: those bytes must be zero.
TEST_F(LoadStoreTest, DoubleWordStoreOfImmediateIsSignExtended) {
    S().R[2] = kData;
    Exec(enc::StImm({m::kDouble}, -1, 2, 0));
    EXPECT_EQ(Bytes(kData, 8), std::vector<uint8_t>(8, 0xFF));
    Exec(enc::StImm({m::kDouble}, 5, 2, 8));
    EXPECT_EQ(Bytes(kData + 8, 8), (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
}

struct MisalignedRow {
    const char* name;
    uint32_t word;
    // The effective address that EFA must report, not the base: r2 plus the offset.
    uint32_t address;
};

// r2 = kData; each access is misaligned for its width.
const MisalignedRow kMisaligned[] = {
    {"ldh odd", enc::Ld({m::kHalf}, 1, 2, 1), kData + 1},
    {"ld at 2", enc::Ld({m::kWord}, 1, 2, 2), kData + 2},
    {"ldd at 6", enc::Ld({m::kDouble}, 4, 2, 6), kData + 6},
    {"ld.a at 1", enc::Ld({m::kWord, m::kPreUpdate}, 1, 2, 1), kData + 1},
    {"sth odd", enc::St({m::kHalf}, 1, 2, 3), kData + 3},
    {"st at 2", enc::St({m::kWord}, 1, 2, 2), kData + 2},
    {"st.a at 1", enc::St({m::kWord, m::kPreUpdate}, 1, 2, 1), kData + 1},
};

TEST_F(LoadStoreTest, MisalignedAccessRaisesMisalignedAccessAndChangesNothing) {
    // Read once from the first core. It stays valid for every row because Prepare() fills in the
    // same pattern each time.
    const std::vector<uint8_t> before = Bytes(kData, 16);
    for (const MisalignedRow& row : kMisaligned) {
        SCOPED_TRACE(row.name);
        Prepare();
        // r1 and r4 are the destinations of the load rows and the sources of the store rows. Their
        // values don't occur in the pattern, so a partly done load or store would be visible.
        S().R[1] = 0x11111111;
        S().R[2] = kData;
        S().R[4] = 0x44444444;
        Exec(row.word);
        EXPECT_EQ(S().auxs[aux::ECR], Ecr(ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::Zero));
        EXPECT_EQ(S().auxs[aux::EFA], row.address);
        // ERET names the faulting instruction itself rather than the one after it.
        EXPECT_EQ(S().auxs[aux::ERET], kCode);
        EXPECT_EQ(S().R[1], 0x11111111u);
        EXPECT_EQ(S().R[4], 0x44444444u);
        EXPECT_EQ(S().R[2], kData); // no write-back
        EXPECT_EQ(Bytes(kData, 16), before);
    }
}

// At offset 2 bit 1 of the address is set and bit 0 clear. That is aligned for a half word, though
// the same address faults for a word.
TEST_F(LoadStoreTest, AlignedHalfAtBitOneIsNotMisaligned) {
    S().R[2] = kData;
    Exec(enc::Ld({m::kHalf}, 1, 2, 2));
    EXPECT_EQ(S().R[1], 0x8382u);
    EXPECT_EQ(S().pc, kCode + 4);
}

// Both sides of the page end take part: the word at end - 2 takes two bytes from each page, giving
// 0x44332211, and the half at end - 1 takes 0x22 and 0x33, giving 0x3322. The word stored at end -
// 1 leaves the 0x11 before it alone and puts its last byte, 0xA1, at end + 2.
TEST_F(LoadStoreTest, MisalignedAccessAllowedByAdCrossesAPageEnd) {
    // Taken from the core's own page size, so the accesses cross a page whatever size is
    // configured.
    const uint32_t end = kData + PageSize();
    Fill(end - 2, {0x11, 0x22, 0x33, 0x44});
    S().AD = 1;
    S().R[2] = end;
    Exec(enc::Ld({m::kWord}, 1, 2, -2));
    EXPECT_EQ(S().R[1], 0x44332211u);
    Exec(enc::Ld({m::kHalf}, 1, 2, -1));
    EXPECT_EQ(S().R[1], 0x3322u);
    S().R[1] = 0xA1B2C3D4;
    Exec(enc::St({m::kWord}, 1, 2, -1));
    EXPECT_EQ(Bytes(end - 2, 4), (std::vector<uint8_t>{0x11, 0xD4, 0xC3, 0xB2}));
    EXPECT_EQ(Bytes(end + 2, 1), (std::vector<uint8_t>{0xA1}));
}

TEST_F(LoadStoreTest, StackCheckRejectsLoadsBelowSpThroughOtherRegisters) {
    S().SC = 1;
    // stack_top is the lower limit and stack_base the upper one. The load address kData + 0x40
    // lies between them, but below sp at kData + 0x80.
    S().stack_top = kData;
    S().stack_base = kData + 0x100;
    S().R[28] = kData + 0x80;
    S().R[2] = kData + 0x40;
    S().R[1] = 0x11111111;
    Exec(enc::Ld({m::kWord}, 1, 2, 0));
    EXPECT_EQ(S().auxs[aux::EFA], kData + 0x40);
    EXPECT_EQ(S().auxs[aux::ERET], kCode);
    EXPECT_EQ(S().R[1], 0x11111111u);
    // The same address through sp with a write-back to sp is a frame access.
    Exec(enc::Ld({m::kWord, m::kPreUpdate}, 1, 28, -0x40));
    EXPECT_EQ(S().pc, kCode + 4);
    // Compared with memory itself, because the 32-byte pattern doesn't reach this address.
    EXPECT_EQ(S().R[1], Word(kData + 0x40));
    EXPECT_EQ(S().R[28], kData + 0x40);
}

// Three accesses are made: an uncached load, an uncached store and a plain load. That makes two
// reads, one write and two bypasses. The Word() call in between reads memory as well, but must not
// count.
TEST_F(LoadStoreTest, UncachedFormsAccessMemoryAndCountAsBypass) {
    auto* counters = core_->performance_counters();
    ASSERT_NE(counters, nullptr);
    // The starting values are kept so that the checks at the end are differences and don't rely on
    // counters that begin at zero.
    const uint64_t read = counters->counters()[pct::PerformanceCounters::kMemoryRead];
    const uint64_t write = counters->counters()[pct::PerformanceCounters::kMemoryWrite];
    const uint64_t bypass = counters->counters()[pct::PerformanceCounters::kCacheBypassMemory];
    counters->EnableCounters(uint64_t{1} << (pct::PerformanceCounters::kMemoryRead + 1) |
                             uint64_t{1} << (pct::PerformanceCounters::kMemoryWrite + 1) |
                             uint64_t{1} << (pct::PerformanceCounters::kCacheBypassMemory + 1));
    S().R[2] = kData;
    Exec(enc::Ld({m::kWord, m::kNoUpdate, false, true}, 1, 2, 4));
    EXPECT_EQ(S().R[1], 0x87868584u);
    S().R[1] = 0x01020304;
    Exec(enc::St({m::kWord, m::kNoUpdate, false, true}, 1, 2, 8));
    EXPECT_EQ(Word(kData + 8), 0x01020304u);
    Exec(enc::Ld({m::kWord}, 1, 2, 12));
    EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kMemoryRead], read + 2);
    EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kMemoryWrite], write + 1);
    EXPECT_EQ(counters->counters()[pct::PerformanceCounters::kCacheBypassMemory], bypass + 2);
}

// Push lowers sp from kData + 0x40 to kData + 0x3C and stores at the new address; pop reads there
// before raising sp again. Popping into r3 instead of r1 shows that the value really came back
// from memory.
TEST_F(LoadStoreTest, PushAndPopMoveSpByOneWord) {
    S().R[28] = kData + 0x40;
    S().R[1] = 0xCAFEF00D;
    Exec(enc::PushPop16(true, enc::s16::kStackB, 1));
    EXPECT_EQ(S().pc, kCode + 2);
    EXPECT_EQ(S().R[28], kData + 0x3C);
    EXPECT_EQ(Word(kData + 0x3C), 0xCAFEF00Du);
    Exec(enc::PushPop16(false, enc::s16::kStackB, 3));
    EXPECT_EQ(S().R[3], 0xCAFEF00Du);
    EXPECT_EQ(S().R[28], kData + 0x40);
}

// A big-endian core: memory holds the most significant byte first, and a register pair holds
// the high word in its even register.
class LoadStoreBigEndianTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.big_endian = true;
            isa.ll64_option = true;
        });
        Fill(kData, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87});
        // Set once for each test: the accesses below use no update mode, so r2 keeps this value.
        S().R[2] = kData;
    }
};

// Byte order has to come out the same on both paths, hence the same expectations in both passes.
// The even register gets the word at the lower address, as on the little-endian core; what changes
// is the order of bytes within a word.
TEST_F(LoadStoreBigEndianTest, MissAndHitPathsAgree) {
    // The first load refills the read table through the miss path, the second hits it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        Exec(enc::Ld({m::kWord}, 1, 2, 4));
        EXPECT_EQ(S().R[1], 0x84858687u);
        Exec(enc::Ld({m::kHalf, m::kNoUpdate, true}, 1, 2, 0));
        EXPECT_EQ(S().R[1], 0xFFFF8081u);
        Exec(enc::Ld({m::kDouble}, 4, 2, 0));
        EXPECT_EQ(S().R[4], 0x80818283u);
        EXPECT_EQ(S().R[5], 0x84858687u);
    }
}

// The half store writes the low half of r1, 0xC3D4, with its high byte first. It doesn't take A1
// B2, the first two bytes of the word store.
TEST_F(LoadStoreBigEndianTest, StoresWriteTheMostSignificantByteFirst) {
    S().R[1] = 0xA1B2C3D4;
    Exec(enc::St({m::kWord}, 1, 2, 8));
    Exec(enc::St({m::kHalf}, 1, 2, 12));
    S().R[4] = 0x11223344;
    S().R[5] = 0x55667788;
    Exec(enc::St({m::kDouble}, 4, 2, 16));
    EXPECT_EQ(Bytes(kData + 8, 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(Bytes(kData + 12, 2), (std::vector<uint8_t>{0xC3, 0xD4}));
    EXPECT_EQ(Bytes(kData + 16, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

// The 64-bit exclusive pair on a second-version Heron core: llockd reserves and loads a pair,
// scondd stores one only while the reservation lives and reports which in Z.
class ExclusivePairTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Start({"Heron2", arch::conf::IsaOptions::kFamilyHeron, 2, true},
              [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
                  isa.ll64_option = true;
                  isa.atomic_option = true;
              });
        Fill(kData, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87});
        S().R[6] = kData;
        S().R[4] = 0x11223344;
        S().R[5] = 0x55667788;
    }
    // The memory image of r4 = 0x11223344 followed by r5 = 0x55667788, low byte first; it must
    // change together with those values in SetUp().
    const std::vector<uint8_t> kPair{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    // Matches the pattern that SetUp() writes, and stands for a pair that was not stored.
    const std::vector<uint8_t> kOld{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
};

TEST_F(ExclusivePairTest, LoadLockedPairFillsTheEvenAndOddRegisters) {
    Exec(enc::Sop(enc::sop::kLlockd, 2, 6));
    EXPECT_EQ(S().R[2], 0x83828180u);
    EXPECT_EQ(S().R[3], 0x87868584u);
    EXPECT_EQ(S().pc, kCode + 4);
}

TEST_F(ExclusivePairTest, StoreConditionalPairNeedsALiveReservation) {
    // The rows differ in whether a reservation exists and whether it covers the stored address; a
    // store succeeds only with both.
    struct Row {
        const char* name;
        bool reserve; // llockd first
        uint32_t at;  // where scondd stores
        bool stored;  // Z and the pair in memory
    };
    const Row rows[] = {
        {"after llockd", true, kData, true},
        {"without a reservation", false, kData, false},
        {"at a pair that is not reserved", true, kData + 8, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row does store, so both pairs are put back before each attempt.
        Fill(kData, kOld);
        Fill(kData + 8, kOld);
        // The core is shared by the rows, and the row without a reservation relies on none being
        // left over.
        core_->ClearReservation();
        // Z starts as the opposite of the expected result, so a scondd that leaves it alone is
        // caught.
        S().Z = row.stored ? 0 : 1;
        if (row.reserve) {
            Exec(enc::Sop(enc::sop::kLlockd, 2, 6));
        }
        S().R[7] = row.at;
        Exec(enc::Sop(enc::sop::kScondd, 4, 7));
        EXPECT_EQ(S().Z != 0, row.stored);
        EXPECT_EQ(Bytes(row.at, 8), row.stored ? kPair : kOld);
        // The other pair must stay as it was in each row, including the one where the reserved and
        // the stored addresses differ.
        EXPECT_EQ(Bytes(row.at == kData ? kData + 8 : kData, 8), kOld);
        EXPECT_EQ(S().pc, kCode + 4);
    }
}

TEST_F(ExclusivePairTest, ASecondStoreConditionalFindsTheReservationGone) {
    Exec(enc::Sop(enc::sop::kLlockd, 2, 6));
    Exec(enc::Sop(enc::sop::kScondd, 4, 6));
    // If the first store had failed, the failure of the second would prove nothing, so the test
    // stops here.
    ASSERT_NE(S().Z, 0);
    // Changes the pair before the second attempt; a store that wrongly went through would leave
    // zeros in the first word.
    S().R[4] = 0;
    Exec(enc::Sop(enc::sop::kScondd, 4, 6));
    EXPECT_EQ(S().Z, 0);
    EXPECT_EQ(Bytes(kData, 8), kPair);
}

} // namespace
} // namespace kestro::sys::cpu

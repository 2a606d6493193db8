/*
 * Checks which memory accesses the core charges for an instruction and what they cost. The fixture
 * swaps the core's memory map for one whose main memory and data side are two recording models
 * with different latencies, so the cycle counters as well as the recordings show which model was
 * charged. Tests run instructions singly, then compare the recordings with cyc_fet, cyc_mem and
 * ibuff_addr. Recordings pile up until Clear(), and ibuff_addr decides whether a word is fetched
 * again, so a test that counts from zero has to reset what it depends on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/Encoder.h"
#include "support/MemoryModelSupport.h"
#include "support/TestCore.h"
#include "sys/cpu/uarch/MemoryMapModel.h"

namespace kestro::sys::cpu::timing_update_test {
namespace {

namespace enc = kestro::test;
namespace m = enc::mem;
using kestro::uarch::mem::MemoryMapModel;
using kestro::uarch::mem::MemoryModelTransaction;

constexpr uint32_t kData = 0x8000;

using RecordingModel = test::RecordingMemoryModel;

class TimingUpdateTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.memory_model = true;
            isa.ll64_option = true;
            isa.atomic_option = true;
            isa.code_density_option = 1;
        });
        ASSERT_NE(core_->memory_map_model(), nullptr) << "memory-model timing builds the map";
        auto map = std::make_unique<MemoryMapModel>();
        main_ = &main_model_;
        dcache_ = &dcache_model_;
        map->SetMainMemoryModel(main_);
        map->SetSideModel(MemoryMapModel::kDataSide, dcache_);
        // The map moves into the core, but the models it points to stay members of the fixture, so
        // tests can read them through main_ and dcache_.
        core_->SetMemoryMapModel(std::move(map));
        Fill(kData, std::vector<uint8_t>(64, 0));
        S().R[2] = kData;
        // ibuff_addr holds the buffered fetch word's address >> 2. A shifted 32-bit address is at
        // most 0x3FFFFFFF, so 0x80000000 matches no word and forces a fetch.
        S().ibuff_addr = 0x80000000;
    }
    void Clear() {
        main_->Clear();
        dcache_->Clear();
    }

    RecordingModel main_model_{7, 9};
    RecordingModel dcache_model_{2, 3};
    RecordingModel* main_ = nullptr;
    RecordingModel* dcache_ = nullptr;
};

// The fixed pc makes this usable only for instructions run at 0x4000.
void ExpectAccess(const MemoryModelTransaction& t, uint32_t address, uint8_t size, uint8_t flags) {
    EXPECT_EQ(t.address, address);
    EXPECT_EQ(t.pc, 0x4000u);
    EXPECT_EQ(t.time, 0u);
    EXPECT_EQ(t.core, 0u);
    EXPECT_EQ(t.source, 2u);
    EXPECT_EQ(t.size, size);
    EXPECT_EQ(t.flags, flags);
}

struct DataRow {
    const char* name;
    uint32_t word;
    bool uncached; // charged to the main memory rather than the data cache
    std::vector<std::pair<uint8_t, uint8_t>> reads, writes; // {log2 size, flags}
    uint32_t cycles;
};

// Each instruction at 0x4000 with r2 = kData: one fetch word charged to the main memory, the
// data accesses to the data cache (reads 2 cycles, writes 3) or, uncached, to the main memory
// (reads 7, writes 9).
TEST_F(TimingUpdateTest, FetchAndDataAccessesAreChargedAtTheEndOfTheInstruction) {
    // Loads record a word even for a byte, while stores record their own width. The cycles add up
    // the row's data accesses: ex costs 2 + 3 = 5.
    const DataRow rows[] = {
        {"ld", enc::Ld({m::kWord}, 1, 2, 4), false, {{2, 0x02}}, {}, 2},
        {"ldb is timed as a word", enc::Ld({m::kByte}, 1, 2, 4), false, {{2, 0x02}}, {}, 2},
        {"ldd", enc::Ld({m::kDouble}, 4, 2, 4), false, {{3, 0x02}}, {}, 2},
        {"stb", enc::St({m::kByte}, 1, 2, 4), false, {}, {{0, 0x08}}, 3},
        {"sth", enc::St({m::kHalf}, 1, 2, 4), false, {}, {{1, 0x08}}, 3},
        {"ld.di", enc::Ld({m::kWord, m::kNoUpdate, false, true}, 1, 2, 4), true, {{2, 0x03}}, {}, 7},
        {"ex reads then writes", enc::Sop(enc::sop::kEx, 1, 2), false, {{2, 0x12}}, {{2, 0x18}}, 5},
        {"llock", enc::Sop(enc::sop::kLlock, 1, 2), false, {{2, 0x12}}, {}, 2},
    };
    for (const DataRow& row : rows) {
        SCOPED_TRACE(row.name);
        Clear();
        // The previous row left word 0x1000 buffered; without this reset the fetch expected below
        // would not take place.
        S().ibuff_addr = 0x80000000;
        Exec(row.word);
        EXPECT_TRUE(core_->memory_transactions().empty()) << "the queue is drained";
        RecordingModel* data = row.uncached ? main_ : dcache_;
        // The main memory sees the fetch first.
        ASSERT_GE(main_->reads.size(), 1u);
        ExpectAccess(main_->reads[0], 0x4000, 2, 0x02);
        EXPECT_EQ(S().cyc_fet, 7u);
        EXPECT_EQ(S().ibuff_addr, 0x4000u >> 2);
        // For an uncached row the main memory's list starts with the instruction fetch, so the
        // data reads begin at index 1.
        const size_t skip = row.uncached ? 1 : 0;
        ASSERT_EQ(data->reads.size() - skip, row.reads.size());
        for (size_t k = 0; k < row.reads.size(); ++k) {
            // The expected address depends on the row's name: "ex..." and "llock" access r2
            // itself, 0x8000, and the other loads use offset 4, 0x8004. Keep this in mind when
            // renaming or adding rows.
            ExpectAccess(data->reads[k + skip], row.name[0] == 'e' || row.name[1] == 'l' ? kData : kData + 4,
                         row.reads[k].first, row.reads[k].second);
        }
        ASSERT_EQ(data->writes.size(), row.writes.size());
        for (size_t k = 0; k < row.writes.size(); ++k) {
            EXPECT_EQ(data->writes[k].size, row.writes[k].first);
            EXPECT_EQ(data->writes[k].flags, row.writes[k].second);
        }
        EXPECT_EQ(S().cyc_mem, row.cycles);
    }
}

TEST_F(TimingUpdateTest, EnterChargesItsStackWritesAsCoreAccesses) {
    // Two words are pushed below 0x8040, at 0x8038 and 0x803C, inside the 64 bytes SetUp() fills;
    // two writes of 3 cycles give cyc_mem 6.
    S().R[28] = kData + 0x40;
    Exec(enc::EnterLeave16(true, 1, true));
    ASSERT_EQ(dcache_->writes.size(), 2u);
    EXPECT_EQ(dcache_->writes[0].address, kData + 0x38);
    EXPECT_EQ(dcache_->writes[0].flags, 0x18);
    EXPECT_EQ(dcache_->writes[1].address, kData + 0x3C);
    EXPECT_EQ(S().cyc_mem, 6u);
}

TEST_F(TimingUpdateTest, ABufferedWordIsNotFetchedTwice) {
    // A 32-bit instruction at an address with bit 1 set spans two words.
    const uint32_t word = enc::Ld({m::kWord}, 1, 2, 4);
    // The upper half-word comes first in memory, and each half-word is stored low byte first.
    const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                              static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
    ASSERT_TRUE(core_->WriteBlock(kCode + 2, 4, bytes));
    // First with nothing buffered, then with word 0x4002 >> 2 = 0x1000, which holds the
    // instruction's first half.
    for (uint32_t buffered : {0x80000000u, (kCode + 2) >> 2}) {
        SCOPED_TRACE(buffered);
        Clear();
        S().ibuff_addr = buffered;
        S().pc = kCode + 2;
        core_->current_engine()->Execute();
        std::vector<uint32_t> fetched;
        for (const MemoryModelTransaction& t : main_->reads) {
            fetched.push_back(t.address);
        }
        const std::vector<uint32_t> expected = buffered == 0x80000000u
                                                   ? std::vector<uint32_t>{kCode, kCode + 4}
                                                   : std::vector<uint32_t>{kCode + 4};
        EXPECT_EQ(fetched, expected);
        // Either way the last word fetched, 0x4004, stays buffered.
        EXPECT_EQ(S().ibuff_addr, (kCode + 4) >> 2);
    }
}

TEST_F(TimingUpdateTest, AFailedStoreConditionalIsNotTimed) {
    Exec(enc::Sop(enc::sop::kScond, 1, 2));
    EXPECT_EQ(S().Z, 0) << "no reservation";
    EXPECT_TRUE(dcache_->writes.empty());
    Exec(enc::Sop(enc::sop::kLlock, 1, 2));
    // Drops the recordings of the llock, so what follows belongs to the second scond; the
    // reservation is core state and survives.
    Clear();
    Exec(enc::Sop(enc::sop::kScond, 1, 2));
    EXPECT_EQ(S().Z, 1);
    ASSERT_EQ(dcache_->writes.size(), 1u);
    EXPECT_EQ(dcache_->writes[0].flags, 0x18);
}

} // namespace
} // namespace kestro::sys::cpu::timing_update_test

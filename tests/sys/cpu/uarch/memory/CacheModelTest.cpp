/*
 * Builds cache models through the factory, drives them with timed accesses and compares the
 * returned cycles, the traffic sent to the levels behind them and their counters with worked-out
 * numbers. One fixture puts a core cache in front of two recording memories, a derived one also
 * binds it to a core so that the latency cache answers repeats, and a third chains real module,
 * system and main memory models. A model is configured from filled-in architecture descriptions
 * first and gets its parents next, since a miss returns its own cost plus the cost of the parent
 * that serves it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "arch/Components.h"
#include "ioc/Histogram.h"
#include "support/MemoryModelSupport.h"
#include "support/TestCore.h"
#include "sys/cpu/uarch/memory/CacheModelInterface.h"

namespace kestro::uarch::mem::cache_model_test {
namespace {

using test::RecordingMemoryModel;
using test::TimedAccess;

// The property constants are bit numbers, while an access carries a mask, hence the shift.
constexpr uint8_t kRead = 1u << kPropertyRead;
constexpr uint8_t kWrite = 1u << kPropertyWrite;

// The line size is given as a power of two: size 4096 with line_log2 5 and 2 ways means 4096 / (32
// x 2) = 64 sets. The last two arguments are easy to swap: the access latency comes before the
// beat latency, which matters wherever the two differ, as in the shared caches.
void SetCache(arch::CacheArch& cache, uint32_t size, uint32_t line_log2, uint32_t ways, uint32_t width,
              uint32_t latency_b, uint32_t latency_a) {
    cache.size = size;
    cache.block_offset = line_log2;
    cache.ways = ways;
    cache.bus_width = width;
    cache.access_latency = latency_b;
    cache.beat_latency = latency_a;
}

// Returns a configured model that has no parent yet, so a caller that expects misses must register
// one first. The descriptions are handed over as pointers and have to be filled in before this
// call. The cast is unchecked and relies on the factory building a cache model for kCacheL1.
std::unique_ptr<CacheModelInterface> CreateCoreCache(const arch::SystemArch& system,
                                                     const arch::ModuleArch& module,
                                                     const arch::CoreArch& core,
                                                     MemoryModelInterface::MemoryPath path) {
    std::unique_ptr<CacheModelInterface> model(static_cast<CacheModelInterface*>(
        MemoryModelInterface::GetFactory()->CreateObject(MemoryModelInterface::kCacheL1)));
    MemoryModelConfigurationContext context;
    context.level = kCoreLevel;
    context.path = path;
    context.system = &system;
    context.module = &module;
    context.core = &core;
    model->Configure(context);
    return model;
}

std::string Printed(const MemoryModelInterface& model) {
    return test::PrintedBy([&](FILE* out) { model.PrintStatistics(out); });
}

// A core's 4 KiB two-way data cache of 32-byte lines (64 sets, a way of 2 KiB, so addresses
// 0x800 apart share a set) on a 32-bit bus with latencies 1 and 1: 3 cycles a word read hit,
// 2 a write hit. Behind it a next level that answers 100 for a read and 90 for a write, and a
// main memory that answers 50 and 40.
class CoreCacheTest : public ::testing::Test {
protected:
    // The description goes into core_arch_ before Create, because Create passes core_arch_
    // straight to Configure.
    void SetUp() override {
        SetCache(dcache_, 4096, 5, 2, 32, 1, 1);
        core_arch_.caches[arch::CacheArch::kDataCache] = &dcache_;
        model_ = Create(MemoryModelInterface::kDataPath);
    }
    // Every model made here shares the recorders next_ and main_, so a test with a second model
    // sees the traffic of both in the same lists.
    std::unique_ptr<CacheModelInterface> Create(MemoryModelInterface::MemoryPath path) {
        std::unique_ptr<CacheModelInterface> model = CreateCoreCache(system_, module_, core_arch_, path);
        EXPECT_TRUE(model->RegisterParentMemoryModel(&next_));
        EXPECT_TRUE(model->RegisterParentMemoryModel(&main_));
        return model;
    }
    // The way of the line that holds the address, or -1.
    int WayOf(uint32_t address) {
        // A tag is addressed by position, not by content: the low 11 bits keep set and offset, and
        // bit 11 is replaced by the way. For 0x1020 the loop reads 0x0020 and then 0x0820. Bit 0
        // of the tag must be set for a valid line, and the low five bits are masked off because
        // they hold status, not address.
        for (uint32_t way = 0; way < 2; ++way) {
            uint32_t tag = 0;
            model_->DirectTagRead((address & 0x7FF) | (way << 11), &tag);
            if ((tag & 1) != 0 && (tag & ~0x1Fu) == (address & ~0x1Fu)) {
                return static_cast<int>(way);
            }
        }
        return -1;
    }

    arch::SystemArch system_{"system"};
    arch::ModuleArch module_{"module"};
    arch::CoreArch core_arch_{"core", 12};
    arch::CacheArch dcache_{"dcache"};
    RecordingMemoryModel next_{100, 90, MemoryModelInterface::kCacheL2};
    RecordingMemoryModel main_{50, 40};
    // Declared last so that it is destroyed first, while the descriptions and recorders it was
    // given pointers to still exist.
    std::unique_ptr<CacheModelInterface> model_;
};

TEST_F(CoreCacheTest, AMissCostsTheHitLatencyAndTheRefillOfTheWholeLine) {
    // The parent sees the address of the access as it is, 0x1004 and not the line start 0x1000,
    // but with the size raised to the whole line. Sizes are powers of two, so 5 stands for 32
    // bytes.
    EXPECT_EQ(model_->Read(TimedAccess(0x1004, kRead)), 3 + 100);
    ASSERT_EQ(next_.reads.size(), 1u);
    EXPECT_EQ(next_.reads[0].address, 0x1004u);
    EXPECT_EQ(next_.reads[0].size, 5) << "a line of 32 bytes";
    EXPECT_EQ(next_.reads[0].flags, kRead);
    EXPECT_TRUE(main_.reads.empty()) << "main memory is reached through the next level";
    EXPECT_EQ(model_->Read(TimedAccess(0x101C, kRead)), 3) << "same line, no latency cache bound";
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadHits), 1u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadMisses), 1u);
    // The miss cycles hold the full cost of the miss, 3 + 100, and the later hit adds nothing to
    // them.
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadMissCycles), 103u);
}

// All four addresses, 0x0020, 0x0820, 0x1020 and 0x1820, fall into set 1, since (address >> 5) &
// 63 is 1 for each. The first two fill the free ways; after that the replacements take way 1 and
// then way 0, so it needs the fourth line to push out the dirty one.
TEST_F(CoreCacheTest, ADirtyVictimIsWrittenBackToItsOwnLineBeforeTheRefill) {
    // Round robin over two ways: the pointer moves on every replacement.
    model_->Read(TimedAccess(0x0020, kRead));                          // way 0
    EXPECT_EQ(model_->Write(TimedAccess(0x0020, kWrite)), 2) << "hit"; // dirty now
    EXPECT_TRUE(model_->IsDirtyHit(0x0020));
    model_->Read(TimedAccess(0x0820, kRead)); // way 1
    model_->Read(TimedAccess(0x1020, kRead)); // evicts way 1
    EXPECT_EQ(WayOf(0x0020), 0);
    // Drops the three refills recorded so far, leaving just the traffic of the next eviction to be
    // checked.
    next_.Clear();
    EXPECT_EQ(model_->Read(TimedAccess(0x1820, kRead)), 3 + 90 + 100) << "evicts the dirty way 0";
    ASSERT_EQ(next_.writes.size(), 1u);
    EXPECT_EQ(next_.writes[0].address, 0x0020u) << "the victim's line, set index included";
    EXPECT_EQ(next_.writes[0].size, 5);
    // The write-back is a write of its own, although the access that caused it is a read.
    EXPECT_EQ(next_.writes[0].flags, kWrite);
    ASSERT_EQ(next_.reads.size(), 1u);
    EXPECT_EQ(next_.reads[0].address, 0x1820u);
    EXPECT_FALSE(model_->IsHit(0x0020));
}

TEST_F(CoreCacheTest, AWriteMissAllocatesADirtyLine) {
    // A write miss fetches the line first, so the parent charges its read cost of 100 and not the
    // 90 of a write. The new data stays in the cache, marked dirty, and reaches the parent when
    // the line is written back.
    EXPECT_EQ(model_->Write(TimedAccess(0x3000, kWrite)), 2 + 100);
    EXPECT_TRUE(model_->IsDirtyHit(0x3000));
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kWriteMisses), 1u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kWriteMissCycles), 102u);
}

TEST_F(CoreCacheTest, WithEveryWayLockedAMissBypassesTheCacheToMainMemory) {
    bool done = false;
    // Locking loads the line from the next level (100) and adds one cycle. 0x0040 and 0x0840 share
    // set 2, so the two locks leave that set without a way to replace.
    EXPECT_EQ(model_->LockLine(0x0040, false, &done), 100 + 1);
    EXPECT_TRUE(done);
    EXPECT_EQ(model_->LockLine(0x0840, false, &done), 100 + 1);
    EXPECT_TRUE(done);
    // The two addresses differ in bit 11, so they read way 0 and way 1 of set 2. Comparing these
    // copies later proves that the bypassing read changed neither tag.
    uint32_t before[2];
    model_->DirectTagRead(0x0040, &before[0]);
    model_->DirectTagRead(0x0840, &before[1]);
    next_.Clear();
    // The bypass still pays the hit latency of 3 and still asks for a whole line, but from main
    // memory at 50 instead of the next level at 100. Nothing is stored, so a repeat would miss
    // again.
    EXPECT_EQ(model_->Read(TimedAccess(0x1040, kRead)), 3 + 50);
    ASSERT_EQ(main_.reads.size(), 1u);
    EXPECT_EQ(main_.reads[0].size, 5);
    EXPECT_TRUE(next_.reads.empty());
    EXPECT_FALSE(model_->IsHit(0x1040));
    uint32_t after[2];
    model_->DirectTagRead(0x0040, &after[0]);
    model_->DirectTagRead(0x0840, &after[1]);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    // A failed lock is not free: the transfer from main memory is charged all the same. done was
    // true before the call, so the check below also shows that a failure overwrites it.
    EXPECT_EQ(model_->LockLine(0x1040, false, &done), 50 + 1) << "no victim: not locked";
    EXPECT_FALSE(done);
}

TEST_F(CoreCacheTest, LockingACleanResidentLineReloadsIt) {
    model_->Read(TimedAccess(0x0060, kRead));
    next_.Clear();
    bool done = false;
    // Being resident saves nothing: the line is read again for 100 cycles plus the one for the
    // lock. It is clean, so no write-back is added.
    EXPECT_EQ(model_->LockLine(0x0060, true, &done), 1 + 100);
    EXPECT_TRUE(done);
    ASSERT_EQ(next_.reads.size(), 1u);
    // Transfers that no instruction caused carry the odd value 1 as their pc, which the miss
    // histograms leave out.
    EXPECT_EQ(next_.reads[0].pc, 1u) << "no instruction";
    uint32_t tag = 0;
    model_->DirectTagRead(0x0060, &tag);
    EXPECT_EQ(tag & 3u, 3u) << "valid and locked";
}

// One maintenance operation with its expected cost. op is a plain function pointer, so the lambdas
// in the table cannot capture anything. Operations on the whole cache ignore the hit pointer,
// which is why their rows expect the initial false.
struct MaintenanceRow {
    const char* name;
    uint16_t (*op)(CacheModelInterface&, bool* hit);
    uint16_t cycles;
    bool hit;
    size_t write_backs;
};

TEST_F(CoreCacheTest, MaintenanceCostsOneCyclePerLineOrSetPlusItsWriteBacks) {
    const MaintenanceRow rows[] = {
        {"flush of 64 sets without dirty lines", [](CacheModelInterface& c, bool*) { return c.Flush(false); },
         64, false, 0},
        {"flush of 64 sets, one dirty line", [](CacheModelInterface& c, bool*) { return c.Flush(false); },
         64 + 90, false, 1},
        {"flush of a clean line",
         [](CacheModelInterface& c, bool* h) { return c.FlushLine(0x0100, false, h); }, 1, true, 0},
        {"flush of a dirty line",
         [](CacheModelInterface& c, bool* h) { return c.FlushLine(0x0200, false, h); }, 1 + 90, true, 1},
        {"flush of a line not held",
         [](CacheModelInterface& c, bool* h) { return c.FlushLine(0x7000, false, h); }, 1, false, 0},
        {"empty region",
         [](CacheModelInterface& c, bool* h) { return c.FlushRegion(0x200, 0x200, false, h); }, 0, false, 0},
        {"invalidate a dirty line with write-back",
         [](CacheModelInterface& c, bool* h) { return c.InvalidateLine(0x0200, true, h); }, 1 + 90, true, 1},
        {"invalidate a dirty line without write-back",
         [](CacheModelInterface& c, bool* h) { return c.InvalidateLine(0x0200, false, h); }, 1, true, 0},
        {"invalidate a region of three lines, one held",
         [](CacheModelInterface& c, bool* h) { return c.InvalidateRegion(0x0100, 0x0160, true, h); }, 3, true,
         0},
        {"invalidate everything with write-back",
         [](CacheModelInterface& c, bool*) { return c.Invalidate(true); }, 64 + 90, false, 1},
    };
    for (const MaintenanceRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty cache, so neither the order of the rows nor what an
        // earlier one flushed can affect the result.
        model_->Clear();
        model_->Read(TimedAccess(0x0100, kRead));
        // The row's name decides its setup: a name containing "without dirty" leaves out the dirty
        // line at 0x0200. "without write-back" does not match and keeps it. Take care when
        // renaming a row, as that can change what it tests.
        if (std::string(row.name).find("without dirty") == std::string::npos) {
            model_->Write(TimedAccess(0x0200, kWrite));
        }
        // The setup misses have reached next_ too; they are dropped so that the counts belong to
        // the operation alone.
        next_.Clear();
        bool hit = false;
        EXPECT_EQ(row.op(*model_, &hit), row.cycles);
        EXPECT_EQ(hit, row.hit);
        EXPECT_EQ(next_.writes.size(), row.write_backs);
    }
}

TEST_F(CoreCacheTest, InvalidatedLinesMissAgain) {
    model_->Read(TimedAccess(0x0100, kRead));
    bool hit = false;
    model_->InvalidateLine(0x0100, false, &hit);
    EXPECT_FALSE(model_->IsHit(0x0100));
    model_->Read(TimedAccess(0x0200, kRead));
    model_->Invalidate(false);
    EXPECT_FALSE(model_->IsHit(0x0200));
}

TEST_F(CoreCacheTest, ClearForgetsLinesAndCountsButKeepsTheMissCycles) {
    model_->Read(TimedAccess(0x0100, kRead));
    model_->Write(TimedAccess(0x0200, kWrite));
    // The miss counts restart at zero while the miss cycles keep adding up, so dividing one by the
    // other after a Clear gives no meaningful average.
    model_->Clear();
    EXPECT_FALSE(model_->IsHit(0x0100));
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadMisses), 0u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kWriteMisses), 0u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadMissCycles), 103u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kWriteMissCycles), 102u);
    // The number is passed by a cast instead of a metric name, and must read as 0 even though both
    // miss-cycle totals are non-zero here.
    EXPECT_EQ(model_->GetMetric(static_cast<CacheModelInterface::Metric>(6)), 0u);
}

TEST_F(CoreCacheTest, DirectTagAccessSelectsWayAndSetByAddress) {
    // Way 1 (bit 11), set 3 (bits 5..10).
    const uint32_t address = (1u << 11) | (3u << 5) | 0x4;
    uint32_t tag = 0x12345800u | 0x7FFu;
    // The value goes in through a pointer and comes back in the form that was stored. 0x12345FFF
    // becomes 0x12345807: bits 11 and up are the tag, bits 0 to 2 the status, and bits 3 to 10 are
    // dropped. A read then fills the set index back in, giving 0x12345867.
    EXPECT_TRUE(model_->DirectTagWrite(address, &tag));
    EXPECT_EQ(tag, 0x12345800u | 7u) << "tag bits and status bits, set bits cleared";
    uint32_t read = 0;
    EXPECT_TRUE(model_->DirectTagRead(address, &read));
    EXPECT_EQ(read, 0x12345800u | 7u | (3u << 5));
    bool valid = false;
    // The probe joins the stored tag with the offset 0x4 of the given address, leaving out set and
    // status bits: 0x12345804.
    EXPECT_EQ(model_->DirectAddressProbe(address, &read, &valid), 0x12345800u | 0x4u);
    EXPECT_TRUE(valid);
    uint32_t found = 0;
    // Unlike the direct calls, this one searches by content: 0x12345860 selects set 3 and matches
    // the tag written to way 1, so found is 1. 0x00000060 selects the same set but has another
    // tag, and the failed lookup sets read to 0.
    EXPECT_TRUE(model_->CacheAddressProbe(0x12345860u, &read, &found)) << "the written tag is looked up";
    EXPECT_EQ(found, 1u);
    EXPECT_FALSE(model_->CacheAddressProbe(0x00000060u, &read, &found));
    EXPECT_EQ(read, 0u);
}

TEST_F(CoreCacheTest, MissHistogramsCountThePcAndTheCyclesOfEachMiss) {
    util::Histogram counts;
    util::Histogram cycles;
    model_->Register(CacheModelInterface::kMissCountHistogram, &counts);
    model_->Register(CacheModelInterface::kMissCyclesHistogram, &cycles);
    // The last argument is the pc, which serves as the histogram index. The repeat of this read
    // hits, so 0x2000 is counted once with 103 cycles, while the write miss adds 102 at 0x2004.
    model_->Read(TimedAccess(0x0100, kRead, 2, 0x2000));
    model_->Read(TimedAccess(0x0100, kRead, 2, 0x2000));
    model_->Write(TimedAccess(0x0300, kWrite, 2, 0x2004));
    bool done = false;
    model_->LockLine(0x0500, false, &done); // a transfer without an instruction
    EXPECT_EQ(counts.get_value_at_index(0x2000), 1u);
    EXPECT_EQ(counts.get_value_at_index(0x2004), 1u);
    EXPECT_EQ(cycles.get_value_at_index(0x2000), 103u);
    EXPECT_EQ(cycles.get_value_at_index(0x2004), 102u);
    // Index 1 is the pc of the locking transfer above; an entry there would mean that it was taken
    // for an instruction's miss.
    EXPECT_FALSE(counts.index_exists(1));
}

TEST_F(CoreCacheTest, DataCacheStatisticsNameTheLevelAndPath) {
    model_->Read(TimedAccess(0x0100, kRead));
    model_->Read(TimedAccess(0x0100, kRead));
    model_->Write(TimedAccess(0x0100, kWrite));
    // 0x0900 shares set 8 with 0x0100 but finds the second way free. The dirty line stays where it
    // is, so the dirty misses remain 0. The four accesses thus give one hit and one miss each for
    // reads and writes.
    model_->Write(TimedAccess(0x0900, kWrite));
    EXPECT_EQ(Printed(*model_), "L1 D-CACHE Statistics\n"
                                " RW misses                    2\n"
                                " RW hits                      2\n"
                                " Read hits                    1\n"
                                " Read misses                  1\n"
                                " Read hit ratio          50.00%\n"
                                " Write hits                   1\n"
                                " Write misses                 1\n"
                                " Dirty misses                 0\n"
                                " Write hit ratio         50.00%\n"
                                " Combined hit ratio      50.00%\n");
}

// Bound to a core, repeated accesses to a line are answered by the latency cache in the core's
// State at one cycle, and a replaced line leaves it.
class CoreCacheWithLatencyCacheTest : public CoreCacheTest, public test::TestCore {
protected:
    // The order matters: the base creates model_, Build prepares the core, and only then can Init
    // bind the two.
    void SetUp() override {
        CoreCacheTest::SetUp();
        Build(test::FamilyNamed("Wren10"));
        model_->Init(TestCore::core_);
    }
};

TEST_F(CoreCacheWithLatencyCacheTest, TheSecondReadOfALineCostsOneCycleAsALatencyCacheHit) {
    // The first read goes through the model for 3 + 100. The second, to the same line, never
    // reaches the model's own hit counter; it is counted in the State, and GetMetric adds that
    // count in.
    EXPECT_EQ(model_->Read(TimedAccess(0x0100, kRead)), 103);
    EXPECT_EQ(model_->Read(TimedAccess(0x0104, kRead)), 1);
    EXPECT_EQ(S().lat_cache_read_hit, 1u);
    EXPECT_EQ(model_->GetMetric(CacheModelInterface::kReadHits), 1u) << "model hits 0 + latency-cache hits 1";
    // Two more lines in the set push the first one out; it must miss again.
    model_->Read(TimedAccess(0x0900, kRead));
    // 0x0900 has taken the free way. This read replaces it in way 1, and the next one reaches way
    // 0, where 0x0100 lives, so the set has to be filled this far before the first line is gone.
    model_->Read(TimedAccess(0x1100, kRead));
    model_->Read(TimedAccess(0x1900, kRead));
    EXPECT_FALSE(model_->IsHit(0x0100));
    EXPECT_GT(model_->Read(TimedAccess(0x0100, kRead)), 1) << "a replaced line leaves the latency cache";
}

TEST_F(CoreCacheWithLatencyCacheTest, AnInstructionCacheMemoisesFetchesInTheFetchArray) {
    arch::CacheArch icache{"icache"};
    SetCache(icache, 4096, 5, 2, 32, 1, 1);
    core_arch_.caches[arch::CacheArch::kInstructionCache] = &icache;
    // A second model on the same core, this time for the instruction path; its misses go to the
    // same recorders and cost the same 103.
    std::unique_ptr<CacheModelInterface> model = Create(MemoryModelInterface::kInstructionPath);
    model->Init(TestCore::core_);
    const uint8_t fetch = 1u << kPropertyFetch;
    EXPECT_EQ(model->Read(TimedAccess(0x4000, fetch)), 103);
    EXPECT_EQ(model->Read(TimedAccess(0x4004, fetch)), 1);
    EXPECT_EQ(S().lat_cache_fetch_hit, 1u);
    EXPECT_EQ(S().lat_cache_i_tag[(0x4000 >> 5) & 0xFFF], 0x4000u >> 5);
    EXPECT_EQ(model->GetMetric(CacheModelInterface::kReadHits), 1u);
    EXPECT_EQ(model->GetMetric(CacheModelInterface::kWriteHits), 0u);
}

// The shared levels: a module cache on a 64-bit bus with latency B 4 (per-beat formulas), a
// system cache with latencies 1 and 2, main memory on a 32-bit bus with latencies A 10, B 2.
class SharedCacheTest : public ::testing::Test {
protected:
    // One context is reused from the outermost level inwards, so level, path and module are
    // changed just before the model that needs them is configured. The bus values of system_ must
    // be set before main_ is configured.
    void SetUp() override {
        system_.bus_width = 32;
        system_.beat_latency = 10;
        system_.access_latency = 2;
        SetCache(l2_cache_, 16384, 5, 4, 64, 4, 1);
        SetCache(l3_cache_, 65536, 6, 4, 32, 2, 1);
        module_.caches[arch::CacheArch::kUnifiedCache] = &l2_cache_;
        system_.caches[arch::CacheArch::kUnifiedCache] = &l3_cache_;
        MemoryModelInterface::Factory* factory = MemoryModelInterface::GetFactory();
        MemoryModelConfigurationContext context;
        context.system = &system_;
        context.level = kSystemLevel;
        main_.reset(factory->CreateObject(MemoryModelInterface::kMainMemory));
        main_->Configure(context);
        context.path = MemoryModelInterface::kUnifiedPath;
        l3_.reset(static_cast<CacheModelInterface*>(factory->CreateObject(MemoryModelInterface::kCacheL3)));
        l3_->Configure(context);
        EXPECT_TRUE(l3_->RegisterParentMemoryModel(main_.get()));
        context.level = kModuleLevel;
        context.module = &module_;
        l2_.reset(static_cast<CacheModelInterface*>(factory->CreateObject(MemoryModelInterface::kCacheL2)));
        l2_->Configure(context);
        // The parents may come in either order: here main memory is first, in the core fixture the
        // nearer level is. A miss goes to the nearer one in both cases.
        EXPECT_TRUE(l2_->RegisterParentMemoryModel(main_.get()));
        EXPECT_TRUE(l2_->RegisterParentMemoryModel(l3_.get()));
    }

    arch::SystemArch system_{"system"};
    arch::ModuleArch module_{"module"};
    arch::CacheArch l2_cache_{"l2"};
    arch::CacheArch l3_cache_{"l3"};
    // Declared from main memory inwards, so destruction starts with l2_ and no model outlives a
    // parent it was given.
    std::unique_ptr<MemoryModelInterface> main_;
    std::unique_ptr<CacheModelInterface> l3_;
    std::unique_ptr<CacheModelInterface> l2_;
};

TEST_F(SharedCacheTest, AMissWalksTheChainAndTheCyclesAddUp) {
    // L2 32-byte read: 4 beats x 4 = 16. L3 32-byte read: 8 beats, (8 + 1) x 1 + 2 = 11, refilled
    // with a 64-byte line from main memory: 16 beats, (16 + 1) x 10 + 10 = 180.
    EXPECT_EQ(l2_->Read(TimedAccess(0x8000, kRead, 5)), 16 + 11 + 180);
    EXPECT_EQ(l2_->Read(TimedAccess(0x8000, kRead, 5)), 16) << "no latency cache: a model hit";
    EXPECT_EQ(l2_->GetMetric(CacheModelInterface::kReadHits), 1u);
    EXPECT_EQ(l2_->GetMetric(CacheModelInterface::kReadMisses), 1u);
    // The second read ends in the L2, so the L3 has seen one access, its miss, and no hit.
    EXPECT_EQ(l3_->GetMetric(CacheModelInterface::kReadMisses), 1u);
    EXPECT_EQ(l3_->GetMetric(CacheModelInterface::kReadHits), 0u);
}

TEST_F(SharedCacheTest, EachLevelAcceptsOnlyTheLevelsBeyondIt) {
    EXPECT_FALSE(l3_->RegisterParentMemoryModel(l2_.get()));
    EXPECT_FALSE(l3_->RegisterParentMemoryModel(l3_.get()));
    EXPECT_FALSE(l2_->RegisterParentMemoryModel(l2_.get()));
    EXPECT_FALSE(l2_->RegisterParentMemoryModel(nullptr));
    // The system cache still ends at main memory.
    EXPECT_EQ(l3_->Read(TimedAccess(0x10000, kRead, 2)), 2 * 1 + 2 + 180);
}

TEST_F(SharedCacheTest, UnifiedStatisticsUseTheirOwnLayout) {
    l2_->Read(TimedAccess(0x8000, kRead));
    l2_->Write(TimedAccess(0x8000, kWrite));
    // This layout leaves out the two RW lines that a data cache prints. The read miss brought the
    // line in, so the write hits: one of two accesses, 50% combined.
    EXPECT_EQ(Printed(*l2_), "L2 U-CACHE Statistics\n"
                             " Read hits                   0\n"
                             " Read misses                 1\n"
                             " Read hit ratio          0.00%\n"
                             " Write hits                  1\n"
                             " Write misses                0\n"
                             " Dirty misses                0\n"
                             " Write hit ratio       100.00%\n"
                             " Combined hit ratio     50.00%\n");
}

// Cores on their own threads miss into the same module cache and main memory: the shared
// models serialise them, so no access is lost from the counts.
TEST_F(SharedCacheTest, ThreadedCoresLoseNoAccessInTheSharedModels) {
    MemoryModelConfigurationContext context;
    context.system = &system_;
    context.module = &module_;
    context.level = kModuleLevel;
    context.path = MemoryModelInterface::kUnifiedPath;
    // Must be set before Configure, which is where both shared models learn that several threads
    // will call them.
    context.threaded = true;
    MemoryModelInterface::Factory* factory = MemoryModelInterface::GetFactory();
    std::unique_ptr<MemoryModelInterface> main(factory->CreateObject(MemoryModelInterface::kMainMemory));
    main->Configure(context);
    std::unique_ptr<CacheModelInterface> l2(
        static_cast<CacheModelInterface*>(factory->CreateObject(MemoryModelInterface::kCacheL2)));
    l2->Configure(context);
    l2->RegisterParentMemoryModel(main.get());
    constexpr uint32_t kAccesses = 20000;
    auto core = [&](uint32_t base) {
        for (uint32_t i = 0; i < kAccesses; ++i) {
            // Each thread walks 2048 lines, 64 KiB, over and over, four times what the cache
            // holds, so lines keep being replaced. The two ranges do not overlap.
            l2->Read(TimedAccess(base + 32 * (i % 2048), kRead));
        }
    };
    std::thread first(core, 0x100000);
    std::thread second(core, 0x200000);
    first.join();
    second.join();
    // Read after both joins, when the counters are at rest. Just the sum is compared, 40000,
    // because it holds for any interleaving of the threads.
    EXPECT_EQ(l2->GetMetric(CacheModelInterface::kReadHits) + l2->GetMetric(CacheModelInterface::kReadMisses),
              2 * kAccesses);
}

TEST(CacheModelRegionTest, ARegionOfLinesLargerThan64KiBEnds) {
    arch::SystemArch system{"system"};
    arch::ModuleArch module{"module"};
    arch::CoreArch core{"core", 12};
    arch::CacheArch cache{"dcache"};
    // A line of 1 << 16 bytes does not fit in 16 bits: a step held in a uint16_t would be 0 and
    // the walk over the region would never end. 0x30000 / 0x10000 gives the three lines expected
    // below.
    SetCache(cache, 1u << 17, 16, 1, 32, 1, 1);
    core.caches[arch::CacheArch::kDataCache] = &cache;
    std::unique_ptr<CacheModelInterface> model =
        CreateCoreCache(system, module, core, MemoryModelInterface::kDataPath);
    // Starts as true, so that the final check proves the call itself reports that nothing was
    // held. No parent is registered, and none is needed, as there is no line to write back.
    bool hit = true;
    EXPECT_EQ(model->InvalidateRegion(0, 0x30000, false, &hit), 3) << "three 64 KiB lines, none held";
    EXPECT_FALSE(hit);
}

} // namespace
} // namespace kestro::uarch::mem::cache_model_test

/*
 * Checks that cache maintenance commands, issued as auxiliary register writes, change the lines
 * held by the timing cache models. The fixture builds a core with small instruction and data
 * caches whose models refill from a main memory that records its traffic. Tests first put known
 * lines into a cache through the memory map, then issue a command. They then look at which lines
 * remain, their dirty and locked state, the recorded reads and writes, and the cost of a later
 * access. The fixture's parameter switches the functional caches on or off, and a derived fixture
 * covers one command acting on both kinds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "arch/Components.h"
#include "support/Encoder.h"
#include "support/MemoryModelSupport.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/uarch/MemoryMapModel.h"

namespace kestro::uarch::mem::cache_model_maintenance_test {
namespace {

namespace aux = sys::cpu::aux;
using test::RecordingMemoryModel;
using test::TimedAccess;

// The kProperty constants are bit positions, so each is shifted into a mask; an instruction fetch
// later combines kRead and kFetch.
constexpr uint8_t kRead = 1u << kPropertyRead;
constexpr uint8_t kWrite = 1u << kPropertyWrite;
constexpr uint8_t kFetch = 1u << kPropertyFetch;

// DC_CTRL: bit 2 reports success, bits 6 and 7 ask for write-back on invalidation and for
// locked lines on flushing, bits 9 to 11 choose the region operation (0 flush, 1 invalidate).
constexpr uint32_t kDcSuccess = 1u << 2;
constexpr uint32_t kInvalidateMode = 1u << 6;
constexpr uint32_t kFlushMode = 1u << 7;
// The operation field starts at bit 9, so this stores the value 1 there. Leaving it out stores 0,
// which is why the row that flushes a region runs with a zero DC_CTRL.
constexpr uint32_t kRegionInvalidate = 1u << 9;

// Three lines of different sets of the 1 KiB, 2-way, 32-byte-line caches: one written, one
// read, one never touched.
constexpr uint32_t kDirty = 0x8000;
// With 1024 / (2 * 32) = 16 sets, address bits 5 to 8 pick the set: 0x8000 goes to set 0, 0x9040
// to set 2 and 0xB060 to set 3. The lines therefore never evict each other, and a missing line can
// only be the command's doing.
constexpr uint32_t kClean = 0x9040;
constexpr uint32_t kAbsent = 0xB060;

// Hands the memory map its shared level: no shared cache, only main memory, so refills and
// write-backs from the core's caches go straight to the recorder. The pointer isn't owned and
// stays null until SetUp fills it in.
class SharedModels : public SharedMemoryModelsInterface {
public:
    MemoryModelInterface* GetMainMemoryModel() const override { return main; }
    CacheModelInterface* GetCache(uint32_t) const override { return nullptr; }
    MemoryModelInterface* main = nullptr;
};

// A Heron10 core with instruction and data caches, memory timing on and, when asked, the
// functional caches too; its timing models refill from a recording main memory.
class CacheModelMaintenanceTest : public test::TestCore, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Set before Start so that the caches are part of the core's configuration when it is
        // built.
        arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
            for (arch::CacheArch::CacheKind kind :
                 {arch::CacheArch::kInstructionCache, arch::CacheArch::kDataCache}) {
                auto* cache = new arch::CacheArch(kind == arch::CacheArch::kDataCache ? "TEST_D" : "TEST_I");
                cache->size = 1024;
                cache->ways = 2;
                // The line size is given as a power of two: 2^5 = 32 bytes.
                cache->block_offset = 5;
                cache->bus_width = 32;
                cache->access_latency = 1;
                cache->beat_latency = 1;
                cache->MarkAsConfigured();
                ASSERT_TRUE(config.RegisterInstance(cache));
                core.caches.emplace(kind, cache);
            }
        };
        const bool functional = GetParam();
        // Heron cores have the region registers.
        Start(test::FamilyNamed("Heron10"), [=](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.memory_model = true;
            // Only the functional caches depend on the parameter; the timing models are on in both
            // runs.
            sim.cache_model = functional;
            isa.ic_feature_level = 2;
            isa.dc_feature_level = 2;
        });
        shared_models_.main = &main_;
        auto map = std::make_unique<MemoryMapModel>(system_, module_, *core_->core_arch(), &shared_models_);
        map->Configure(core_);
        // The raw pointer has to be taken before the move below, which leaves the local pointer
        // empty. From then on the core owns the map, and map_, icache_ and dcache_ are only
        // borrowed from it.
        map_ = map.get();
        core_->SetMemoryMapModel(std::move(map));
        icache_ = map_->GetCacheModel(MemoryMapModel::kInstructionSide);
        dcache_ = map_->GetCacheModel(MemoryMapModel::kDataSide);
        ASSERT_NE(icache_, nullptr);
        ASSERT_NE(dcache_, nullptr);
    }
    // Issues a command by writing the register directly as an internal access, with no instruction
    // executed. A refused write is a fatal failure that names the register, but it returns from
    // this helper only, so the calling test carries on.
    void Aux(uint32_t number, uint32_t value) {
        ASSERT_TRUE(core_->AuxRegWrite(number, value, sys::cpu::kAuxAccessInternal)) << number;
    }
    // True only if the line is held and its tag has the lock bit. The tag is looked at only after
    // a successful probe, so an absent line counts as unlocked.
    static bool Locked(CacheModelInterface* model, uint32_t address) {
        uint32_t tag = 0;
        uint32_t found = 0;
        return model->CacheAddressProbe(address, &tag, &found) &&
               (tag & CacheModelInterface::kTagLocked) != 0;
    }

    arch::SystemArch system_{"system"};
    arch::ModuleArch module_{"module"};
    RecordingMemoryModel main_{50, 40};
    SharedModels shared_models_;
    MemoryMapModel* map_ = nullptr;
    CacheModelInterface* icache_ = nullptr;
    CacheModelInterface* dcache_ = nullptr;
};

// Each row starts from the same state, a written line at kDirty and a read line at kClean, then
// runs one command and compares the whole outcome. To add a row, give the state expected after the
// command, including for lines it should leave alone.
TEST_P(CacheModelMaintenanceTest, DataCacheCommandsChangeTheTimingModelsLines) {
    struct Row {
        const char* name;
        bool lock_dirty_first; // DC_LDL on the written line before the command
        uint32_t ctrl;         // DC_CTRL mode bits for the command
        uint32_t number, value;
        // The end is exclusive: a region from 0x8000 to 0x9060 takes in the line at 0x9040 and
        // stops short of kAbsent, while an end equal to the start selects nothing. Commands on
        // single lines or the whole cache use 0 here.
        uint32_t region_end; // AUX_04E
        bool dirty_held, still_dirty, clean_held, absent_held;
        bool dirty_locked, clean_locked, absent_locked;
        size_t write_backs, refills; // main-memory writes and reads the command made
        bool success;                // DC_CTRL status, for the commands that set it
    } rows[] = {
        {"invalidate all drops every line", false, 0, aux::DC_IVDC, 1, 0, false, false, false, false, false,
         false, false, 0, 0, false},
        {"invalidate all with write-back first copies the dirty line back", false, kInvalidateMode,
         aux::DC_IVDC, 1, 0, false, false, false, false, false, false, false, 1, 0, false},
        {"flush all cleans the dirty line and keeps both", false, 0, aux::DC_FLSH, 1, 0, true, false, true,
         false, false, false, false, 1, 0, false},
        {"flush all leaves a locked dirty line alone", true, 0, aux::DC_FLSH, 1, 0, true, true, true, false,
         true, false, false, 0, 0, false},
        {"flush all with locked lines included cleans it", true, kFlushMode, aux::DC_FLSH, 1, 0, true, false,
         true, false, true, false, false, 1, 0, false},
        {"invalidate a line", false, 0, aux::DC_IVDL, kDirty, 0, false, false, true, false, false, false,
         false, 0, 0, true},
        {"invalidate a line after writing it back", false, kInvalidateMode, aux::DC_IVDL, kDirty, 0, false,
         false, true, false, false, false, false, 1, 0, true},
        {"invalidate a line that is not held fails", false, 0, aux::DC_IVDL, kAbsent, 0, true, true, true,
         false, false, false, false, 0, 0, false},
        {"invalidating a locked line unlocks it", true, 0, aux::DC_IVDL, kDirty, 0, false, false, true, false,
         false, false, false, 0, 0, true},
        {"flush a line", false, 0, aux::DC_FLDL, kDirty, 0, true, false, true, false, false, false, false, 1,
         0, true},
        {"flush a clean line writes nothing", false, 0, aux::DC_FLDL, kClean, 0, true, true, true, false,
         false, false, false, 0, 0, true},
        {"lock a held clean line reloads it", false, 0, aux::DC_LDL, kClean, 0, true, true, true, false,
         false, true, false, 0, 1, true},
        {"lock a line that is not held brings it in", false, 0, aux::DC_LDL, kAbsent, 0, true, true, true,
         true, false, false, true, 0, 1, true},
        {"flush a region", false, 0, aux::AUX_04D, kDirty, kClean + 0x20, true, false, true, false, false,
         false, false, 1, 0, true},
        {"invalidate a region", false, kRegionInvalidate, aux::AUX_04D, kDirty, kClean + 0x20, false, false,
         false, false, false, false, false, 0, 0, true},
        {"an empty region touches nothing", false, kRegionInvalidate, aux::AUX_04D, kDirty, kDirty, true,
         true, true, false, false, false, false, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the mode bits left by the previous row, so that the setup, including the optional
        // lock, runs the same way every time.
        Aux(aux::DC_CTRL, 0);
        dcache_->Clear();
        map_->Write(TimedAccess(kDirty, kWrite));
        map_->Read(TimedAccess(kClean, kRead));
        if (row.lock_dirty_first) {
            Aux(aux::DC_LDL, kDirty);
            ASSERT_TRUE(Locked(dcache_, kDirty));
        }
        // Forgets the traffic of the setup, such as the refill that a lock causes, so the counts
        // below belong to the command alone.
        main_.Clear();
        Aux(aux::DC_CTRL, row.ctrl);
        // The region end must be in place before the next write, because writing the start address
        // to AUX_04D is what launches the region operation.
        Aux(aux::AUX_04E, row.region_end);
        Aux(row.number, row.value);
        EXPECT_EQ(dcache_->IsHit(kDirty), row.dirty_held);
        EXPECT_EQ(dcache_->IsDirtyHit(kDirty), row.still_dirty);
        EXPECT_EQ(dcache_->IsHit(kClean), row.clean_held);
        EXPECT_EQ(dcache_->IsHit(kAbsent), row.absent_held);
        EXPECT_EQ(Locked(dcache_, kDirty), row.dirty_locked);
        EXPECT_EQ(Locked(dcache_, kClean), row.clean_locked);
        EXPECT_EQ(Locked(dcache_, kAbsent), row.absent_locked);
        EXPECT_EQ(main_.writes.size(), row.write_backs);
        EXPECT_EQ(main_.reads.size(), row.refills);
        // Rows for the whole-cache commands hold false in success only as a filler, so they are
        // left out of this check.
        if (!GetParam() && row.number != aux::DC_IVDC && row.number != aux::DC_FLSH) {
            // With the functional cache on, the status reports its own lines.
            EXPECT_EQ((S().auxs[aux::DC_CTRL] & kDcSuccess) != 0, row.success);
        }
        // The latency cache forgets dropped lines: the next read of the clean line is timed by
        // the model, and misses when the line went.
        const uint64_t misses = dcache_->GetMetric(CacheModelInterface::kReadMisses);
        const uint16_t cycles = map_->Read(TimedAccess(kClean, kRead));
        // Counted as a difference, since the metric keeps growing across rows. After "invalidate a
        // line" kClean is still held, giving 0 misses and a single cycle; after "invalidate all"
        // the read adds 1 miss and takes longer than the one-cycle access latency.
        EXPECT_EQ(dcache_->GetMetric(CacheModelInterface::kReadMisses) - misses, row.clean_held ? 0u : 1u);
        EXPECT_EQ(cycles > 1, !row.clean_held);
    }
}

// The instruction-side counterpart: both lines are brought in by fetches, so there is no dirty
// state or write-back to compare. The closing fetch of kDirty shows whether the command really
// dropped that line.
TEST_P(CacheModelMaintenanceTest, InstructionCacheCommandsChangeTheTimingModelsLines) {
    struct Row {
        const char* name;
        uint32_t number, value;
        uint32_t region_end; // AUX_017
        bool first_held, second_held, absent_held, absent_locked;
    } rows[] = {
        {"invalidate the instruction cache", aux::IC_IVIC, 1, 0, false, false, false, false},
        {"invalidate one line", aux::IC_IVIL, kDirty, 0, false, true, false, false},
        {"lock a line brings it in locked", aux::IC_LIL, kAbsent, 0, true, true, true, true},
        {"invalidate a region", aux::AUX_016, kDirty, kClean + 0x20, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        icache_->Clear();
        map_->Fetch(TimedAccess(kDirty, kRead | kFetch));
        map_->Fetch(TimedAccess(kClean, kRead | kFetch));
        // As on the data side, the end comes first because the write to AUX_016 starts the
        // operation.
        Aux(aux::AUX_017, row.region_end);
        Aux(row.number, row.value);
        EXPECT_EQ(icache_->IsHit(kDirty), row.first_held);
        EXPECT_EQ(icache_->IsHit(kClean), row.second_held);
        EXPECT_EQ(icache_->IsHit(kAbsent), row.absent_held);
        EXPECT_EQ(Locked(icache_, kAbsent), row.absent_locked);
        const uint64_t misses = icache_->GetMetric(CacheModelInterface::kReadMisses);
        map_->Fetch(TimedAccess(kDirty, kRead | kFetch));
        EXPECT_EQ(icache_->GetMetric(CacheModelInterface::kReadMisses) - misses, row.first_held ? 0u : 1u)
            << "a dropped line is fetched again, not answered by the latency cache";
    }
}

// Covers the path the other tests bypass: the command comes from an executed store instruction,
// with the value 1 taken from R1, rather than from an internal register write. The hit is asserted
// beforehand, as otherwise an empty cache would pass the final check.
TEST_P(CacheModelMaintenanceTest, AProgramsStoreToTheInvalidateRegisterEmptiesTheTimingDataCache) {
    map_->Read(TimedAccess(kClean, kRead));
    ASSERT_TRUE(dcache_->IsHit(kClean));
    S().R[1] = 1;
    Exec(test::Rs12(test::op::kSr, 1, aux::DC_IVDC));
    EXPECT_FALSE(dcache_->IsHit(kClean));
}

// The two instantiations run every test of this fixture once without and once with the functional
// caches.
INSTANTIATE_TEST_SUITE_P(TimingAlone, CacheModelMaintenanceTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(WithTheFunctionalCache, CacheModelMaintenanceTest, ::testing::Values(true));

// With both cache kinds on, one command reaches both: the functional line is written back to
// memory and dropped, the timing line is copied back to the main-memory model and dropped.
class BothCachesTest : public CacheModelMaintenanceTest {};

// Gives each cache its own dirty copy of the same line, since the functional write and the timing
// write are separate calls. A single DC_IVDL with write-back must then clear both, and each side
// is checked through its own memory: the real byte for the functional cache, the recorded write
// for the timing model.
TEST_P(BothCachesTest, InvalidationWithWriteBackReachesTheFunctionalAndTheTimingCache) {
    sys::cpu::Cache* functional = core_->cache(1);
    ASSERT_NE(functional, nullptr);
    const uint8_t byte = 0x5A;
    // Rounds the address down to the start of its page; 0x8000 is already aligned for any
    // power-of-two page size up to 32 KiB.
    const uint64_t page = kDirty & ~uint64_t{PageSize() - 1};
    ASSERT_TRUE(functional->Write(kDirty, page, 1, &byte));
    map_->Write(TimedAccess(kDirty, kWrite));
    main_.Clear();
    Aux(aux::DC_CTRL, kInvalidateMode);
    Aux(aux::DC_IVDL, kDirty);
    uint32_t tag = 0;
    uint32_t data = 0;
    EXPECT_FALSE(functional->Probe(kDirty, true, &tag, &data));
    // Starts at 0, which differs from 0x5A, so the comparison can pass only if the read delivers
    // the written-back byte.
    uint8_t in_memory = 0;
    ASSERT_TRUE(shared_->Read(kDirty, &in_memory, 1));
    EXPECT_EQ(in_memory, byte);
    EXPECT_FALSE(dcache_->IsHit(kDirty));
    EXPECT_EQ(main_.writes.size(), 1u);
    EXPECT_NE(S().auxs[aux::DC_CTRL] & kDcSuccess, 0u);
}

// Only true is used, because the test needs core_->cache(1) to exist. The parent's tests aren't
// repeated here, as GoogleTest ties each TEST_P to the fixture it names.
INSTANTIATE_TEST_SUITE_P(FunctionalOn, BothCachesTest, ::testing::Values(true));

} // namespace
} // namespace kestro::uarch::mem::cache_model_maintenance_test

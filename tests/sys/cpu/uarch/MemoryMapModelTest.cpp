/*
 * Checks how a core's memory map times loads, stores and fetches, what statistics it prints and
 * which C text it writes for translated code. The fixture describes a core through architecture
 * objects, and Map() builds a map with the caches and local memories a test asks for. Accesses
 * then go straight into Read, Write and Fetch, while a recording main memory shows which of them
 * got that far. The emission tests compare generated strings, and the last one hands such text to
 * a C compiler. The map is built on objects it does not own, so those have to outlive it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/MemoryModelSupport.h"
#include "support/TestCore.h"
#include "support/TextCount.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "util/CodeBuffer.h"

namespace kestro::uarch::mem {
namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using test::RecordingMemoryModel;
using test::TimedAccess;

// The property constants are bit numbers, so they are shifted into masks here and can be combined
// with the uncached flag, which already is a mask.
constexpr uint8_t kRead = 1u << kPropertyRead;
constexpr uint8_t kWrite = 1u << kPropertyWrite;
constexpr uint8_t kUncached = MemoryModelTransaction::kFlagUncached;

std::string Printed(const MemoryMapModel& map) {
    return test::PrintedBy([&](FILE* out) { map.print_stats(out); });
}

using test::Count;

// What a system shares with its cores: a recording main memory (50 cycles a read, 40 a write)
// and, when given, one shared cache for every side.
class SharedModels : public SharedMemoryModelsInterface {
public:
    MemoryModelInterface* GetMainMemoryModel() const override { return main; }
    // Returns the same cache whatever is asked for, null by default, so a core without caches gets
    // one object for both of its sides. Neither pointer of this class is owned.
    CacheModelInterface* GetCache(uint32_t) const override { return shared; }
    MemoryModelInterface* main = nullptr;
    CacheModelInterface* shared = nullptr;
};

// Lines are 2^5 = 32 bytes in two ways, so 4096 bytes make 4096 / (32 * 2) = 64 sets. The bus
// carries 4 bytes a beat, which is why the 8-byte fetch costs 4 cycles before its refill where a
// word load costs 3.
void SetCache(arch::CacheArch& cache, uint32_t size) {
    cache.size = size;
    cache.block_offset = 5;
    cache.ways = 2;
    cache.bus_width = 32;
    cache.access_latency = 1;
    cache.beat_latency = 1;
}

// A core with a 64-bit data bus, 4 KiB instruction and data caches (a word read hit 3 cycles, a
// write hit 2), an instruction memory at 0x20000 (32-bit, latency 2) and a data memory at
// 0x80000 (32-bit, latency 1), whose uncached data region starts at 0x40000000.
class MemoryMapModelTest : public test::TestCore, public ::testing::Test {
protected:
    void SetUp() override {
        Build(test::FamilyNamed("Wren10"),
              [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.dc_uncached_region = true; });
        // The limit is an auxiliary register of the core, so it can only be written once Build has
        // created that core.
        S().auxs[sys::cpu::aux::CACHE_LIMIT] = 0x40000000;
        core_arch_.data_bus_width = 64;
        SetCache(icache_, 4096);
        SetCache(dcache_, 4096);
        iccm_.bus_width = 32;
        iccm_.access_latency = 2;
        dccm_.bus_width = 32;
        dccm_.access_latency = 1;
        shared_.main = &main_;
    }
    // Both tables are emptied first because a test may call this more than once on the same core
    // description; an entry left from an earlier call would give the new map a cache or memory it
    // was not asked for.
    std::unique_ptr<MemoryMapModel> Map(bool icache, bool dcache, bool ccms) {
        core_arch_.caches.clear();
        core_arch_.ccms.clear();
        if (icache) {
            core_arch_.caches[arch::CacheArch::kInstructionCache] = &icache_;
        }
        if (dcache) {
            core_arch_.caches[arch::CacheArch::kDataCache] = &dcache_;
        }
        if (ccms) {
            core_arch_.ccms[arch::SpadArch::kIccm0] = &iccm_;
            core_arch_.ccms[arch::SpadArch::kDccm] = &dccm_;
        }
        auto map = std::make_unique<MemoryMapModel>(system_, module_, core_arch_, &shared_);
        map->Configure(core_);
        return map;
    }

    arch::SystemArch system_{"system"};
    arch::ModuleArch module_{"module"};
    arch::CoreArch core_arch_{"core", 12};
    arch::CacheArch icache_{"icache"};
    arch::CacheArch dcache_{"dcache"};
    arch::SpadArch iccm_{"iccm", 0x20000, 0x10000};
    arch::SpadArch dccm_{"dccm", 0x80000, 0x10000};
    // Reads cost 50 and writes 40, so a cycle count tells which of the two main memory saw: a
    // store miss that adds 50 has refilled its line with a read.
    RecordingMemoryModel main_{50, 40};
    SharedModels shared_;
};

// The rows share one map, so their order matters. The uncached accesses to 0x1000 come before the
// cached load of that address, which must still miss; a row that filled the line earlier would
// turn its 3 + 50 cycles into a hit.
TEST_F(MemoryMapModelTest, EachDataAccessIsTimedByTheFirstModelThatTakesIt) {
    // With a 64-bit core bus over a 32-bit instruction memory, a load there takes two accesses of
    // 2 cycles, 2 * 2 = 4, even for a single byte. A cached miss is the hit time plus one refill:
    // 3 + 50 for the load, 2 + 50 for the store.
    struct Row {
        const char* name;
        uint32_t address;
        uint8_t flags;
        uint8_t log2_size;
        uint16_t cycles;
        bool reaches_main, counts_in_dcache;
    } rows[] = {
        {"a load inside the data memory, though a data cache exists", 0x80010, kRead, 2, 1, false, false},
        {"a store inside the data memory", 0x80010, kWrite, 2, 1, false, false},
        {"a byte load from the instruction memory is timed at the bus width", 0x20001, kRead, 0, 2 * 2, false,
         false},
        {"an uncached load", 0x1000, kRead | kUncached, 2, 50, true, false},
        {"a load above the cached limit", 0x40000000, kRead, 2, 50, true, false},
        {"an uncached store", 0x1000, kWrite | kUncached, 2, 40, true, false},
        {"a cached load misses and refills from main memory", 0x1000, kRead, 2, 3 + 50, true, true},
        {"a store to the instruction memory goes to the data cache", 0x20000, kWrite, 2, 2 + 50, true, true},
    };
    std::unique_ptr<MemoryMapModel> map = Map(true, true, true);
    CacheModelInterface* dcache = map->GetCacheModel(MemoryMapModel::kDataSide);
    ASSERT_NE(dcache, nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        main_.Clear();
        // The cache's counters run on from row to row, so the total from before the access is
        // subtracted and each row sees only the miss it caused itself.
        const uint64_t misses = dcache->GetMetric(CacheModelInterface::kReadMisses) +
                                dcache->GetMetric(CacheModelInterface::kWriteMisses);
        const MemoryModelTransaction t = TimedAccess(row.address, row.flags, row.log2_size);
        EXPECT_EQ((row.flags & kWrite) != 0 ? map->Write(t) : map->Read(t), row.cycles);
        EXPECT_EQ(main_.reads.size() + main_.writes.size() != 0, row.reaches_main);
        EXPECT_EQ(dcache->GetMetric(CacheModelInterface::kReadMisses) +
                      dcache->GetMetric(CacheModelInterface::kWriteMisses) - misses,
                  row.counts_in_dcache ? 1u : 0u);
    }
    // 0x1004 lies in the 32-byte line at 0x1000 that the cached load brought in. An ordinary hit
    // would cost 3 cycles, so a result of 1 shows that the shortcut answered.
    EXPECT_EQ(map->Read(TimedAccess(0x1004, kRead)), 1) << "the latency cache answers a line just refilled";
    // Switching the side off has to silence the latency cache too: the read that just took one
    // cycle now costs the full 50 and reaches main memory once.
    map->SetSideEnabled(MemoryMapModel::kDataSide, false);
    main_.Clear();
    EXPECT_EQ(map->Read(TimedAccess(0x1004, kRead)), 50) << "with the data cache switched off";
    EXPECT_EQ(main_.reads.size(), 1u);
}

TEST_F(MemoryMapModelTest, FetchesGoToTheInstructionMemoryTheInstructionCacheOrMainMemory) {
    std::unique_ptr<MemoryMapModel> map = Map(true, true, true);
    EXPECT_EQ(map->Fetch(TimedAccess(0x20004, kRead)), 2 * 2) << "the instruction memory at the bus width";
    EXPECT_EQ(map->Fetch(TimedAccess(0x4000, kRead)), 4 + 50)
        << "an instruction-cache miss: 8 bytes, then the line";
    EXPECT_EQ(map->Fetch(TimedAccess(0x4004, kRead)), 1) << "the same line through the latency cache";
    EXPECT_EQ(S().lat_cache_fetch_hit, 1u) << "memoised where generated code looks for fetched lines";
    EXPECT_EQ(S().lat_cache_read_hit, 0u);
    // The first fetch from the line was a miss, so this single hit is the one the latency cache
    // answered. Statistics stay complete even when the shortcut is taken.
    EXPECT_EQ(map->GetCacheModel(MemoryMapModel::kInstructionSide)->GetMetric(CacheModelInterface::kReadHits),
              1u);
    main_.Clear();
    EXPECT_EQ(map->Fetch(TimedAccess(0x40000000, kRead)), 50) << "above the cached limit";
    ASSERT_EQ(main_.reads.size(), 1u);
    // Sizes are base-2 logarithms, so 2 means 4 bytes. The widening to the 8-byte bus that the
    // instruction memory and cache apply does not reach an uncached fetch.
    EXPECT_EQ(main_.reads[0].size, 2) << "main memory sees the fetch as built";
}

TEST_F(MemoryMapModelTest, ACoreWithoutCachesUsesItsModulesUnifiedCacheForBothSidesAndPrintsItOnce) {
    arch::CacheArch unified{"unified"};
    SetCache(unified, 16384);
    module_.caches[arch::CacheArch::kUnifiedCache] = &unified;
    // The factory returns a raw pointer to the general interface; the test takes ownership and
    // casts down to the cache type it asked for.
    std::unique_ptr<CacheModelInterface> l2(static_cast<CacheModelInterface*>(
        MemoryModelInterface::GetFactory()->CreateObject(MemoryModelInterface::kCacheL2)));
    MemoryModelConfigurationContext context;
    context.level = kModuleLevel;
    context.path = MemoryModelInterface::kUnifiedPath;
    context.system = &system_;
    context.module = &module_;
    l2->Configure(context);
    l2->RegisterParentMemoryModel(&main_);
    shared_.shared = l2.get();
    // Declared after l2, the map is destroyed before the cache it points to.
    std::unique_ptr<MemoryMapModel> map = Map(false, false, false);
    EXPECT_EQ(map->GetCacheModel(MemoryMapModel::kInstructionSide), l2.get());
    EXPECT_EQ(map->GetCacheModel(MemoryMapModel::kDataSide), l2.get());
    map->Fetch(TimedAccess(0x4000, kRead));
    map->Read(TimedAccess(0x8000, kRead));
    // 0x4000 and 0x8000 are in different lines, so the fetch and the load miss once each, and the
    // two misses meet in one counter.
    EXPECT_EQ(l2->GetMetric(CacheModelInterface::kReadMisses), 2u);
    EXPECT_EQ(Count(Printed(*map), "Statistics"), 1u);
    EXPECT_EQ(Count(Printed(*map), "L2 U-CACHE Statistics"), 1u);
}

TEST_F(MemoryMapModelTest, PrintsTheCachesThenTheMemoriesItHas) {
    const std::string data_only = Printed(*Map(false, true, false));
    EXPECT_EQ(Count(data_only, "L1 D-CACHE Statistics"), 1u);
    EXPECT_EQ(Count(data_only, "I-CACHE"), 0u);
    const std::string all = Printed(*Map(true, true, true));
    const size_t i = all.find("L1 I-CACHE Statistics");
    const size_t d = all.find("L1 D-CACHE Statistics");
    const size_t iccm = all.find("L1 ICCM0 Statistics");
    const size_t dccm = all.find("L1 DCCM0 Statistics");
    // Checking only the last position is enough: npos is the largest size_t, so a missing earlier
    // heading would fail one of the comparisons below.
    ASSERT_NE(dccm, std::string::npos);
    EXPECT_LT(i, d);
    EXPECT_LT(d, iccm);
    EXPECT_LT(iccm, dccm);
}

struct FetchRow {
    const char* name;
    bool heron;
    uint32_t pc;
    uint8_t size;
    bool is16, limm;
    const char* text;
};

// The block is 4 bytes, or 8 for Heron, and a call is made for each block touched. Eight bytes at
// 0x1002 end at 0x1009 and touch the words 0x1000, 0x1004 and 0x1008, hence fetch_2 plus fetch_1.
// On Heron, four bytes at 0x1006 cross into the block at 0x1008, and the first address is passed
// unaligned.
TEST_F(MemoryMapModelTest, EachFetchEmitsACallPerFetchBlockItSpans) {
    const FetchRow rows[] = {
        {"aligned 32-bit", false, 0x1000, 4, false, false, "\tfetch_1(s,0x00001000);\n"},
        {"16-bit at a half word", false, 0x1002, 2, true, false, "\tfetch_1(s,0x00001000);\n"},
        {"32-bit across two words", false, 0x1002, 4, false, false, "\tfetch_2(s,0x00001000,0x00001004);\n"},
        {"aligned 32-bit with a long immediate", false, 0x1000, 8, false, true,
         "\tfetch_2(s,0x00001000,0x00001004);\n"},
        {"unaligned 32-bit with a long immediate", false, 0x1002, 8, false, true,
         "\t(fetch_2(s,0x00001000,0x00001004) + fetch_1(s,0x00001008));\n"},
        {"Heron, inside an 8-byte block", true, 0x1000, 8, false, true, "\tfetch_1(s,0x00001000);\n"},
        {"Heron, across two 8-byte blocks", true, 0x1006, 4, false, false,
         "\tfetch_2(s,0x00001006,0x00001008);\n"},
    };
    arch::conf::IsaOptions heron;
    heron.family = arch::conf::IsaOptions::kFamilyHeron;
    core_arch_.isa_options = &heron;
    const MemoryMapModel heron_map(system_, module_, core_arch_, &shared_);
    // Both maps are built from the same description, and the pointer is cleared before anything is
    // emitted. The Heron rows still pass, so the block size is settled when a map is constructed.
    core_arch_.isa_options = nullptr;
    const MemoryMapModel other_map(system_, module_, core_arch_, &shared_);
    for (const FetchRow& row : rows) {
        SCOPED_TRACE(row.name);
        Dcode d;
        d.size = row.size;
        d.flags = row.is16 ? Dcode::kFlag16Bit : 0;
        d.imm_flags = row.limm ? Dcode::kImmLimm : 0;
        util::CodeBuffer buffer(256);
        (row.heron ? heron_map : other_map).EmitMemoryModelFetch(buffer, d, row.pc);
        EXPECT_STREQ(buffer.text(), row.text);
    }
}

// The last argument is the base-2 logarithm of the access size: 2 for a word, 3 for 8 bytes. An
// exchange both reads and writes, so its cost is the sum of two calls on one address.
TEST_F(MemoryMapModelTest, EachLoadOrStoreEmitsItsTimingCall) {
    struct Row {
        const char* name;
        uint32_t kind;
        uint8_t opcode;
        const char* text;
    } rows[] = {
        {"load", Dcode::kKindLoad, OpCode::ld_word, "\tread(s,t1, 2);\n"},
        {"64-bit load", Dcode::kKindLoad, OpCode::ld_dword, "\tread(s,t1, 3);\n"},
        {"store", Dcode::kKindStore, OpCode::st_word, "\twrite(s,t1, 2);\n"},
        {"64-bit store", Dcode::kKindStore, OpCode::st_dword, "\twrite(s,t1, 3);\n"},
        {"exchange", Dcode::kKindExchange, OpCode::ex, "\t(read(s,t1, 2) + write(s,t1, 2));\n"},
        {"no memory access", Dcode::kKindArithmetic, OpCode::add, ""},
    };
    const std::unique_ptr<MemoryMapModel> map = Map(true, true, false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Dcode d;
        d.kind = row.kind;
        d.opcode = row.opcode;
        util::CodeBuffer buffer(256);
        map->EmitMemoryModelAccess(buffer, d, "t1");
        EXPECT_STREQ(buffer.text(), row.text);
    }
}

TEST_F(MemoryMapModelTest, WithoutADataCacheTheReadAndWriteFunctionsOnlyCallTheRuntime) {
    const std::unique_ptr<MemoryMapModel> map = Map(true, false, false);
    util::CodeBuffer buffer(8192);
    ASSERT_TRUE(map->EmitCompilationModuleBegin(buffer, core_arch_));
    const std::string text = buffer.text();
    EXPECT_NE(text.find("\nstatic inline uint16 write(State * const s, uint32 addr, uint32 size) {"
                        "return cpuWriteCycles(s->ctx, addr, size);\n}\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nstatic inline uint16 read(State * const s, uint32 addr, uint32 size) {"
                        "return cpuReadCycles(s->ctx, addr, size);\n}\n"),
              std::string::npos);
    // The shift has to agree with the cache's block_offset of 5, and the mask 0xfff picks one of
    // 4096 entries. With another line size the inline lookup would compare the wrong block number.
    EXPECT_NE(
        text.find("uint32 blk = addr >> 5;\nif (blk == (s->lat_cache_i_tag[blk & 0x00000fff] & 0x7FFFFFFF))"),
        std::string::npos)
        << "the instruction cache's line size";
    // 64 bytes cannot hold the functions, and the caller must learn that from the return value
    // instead of compiling a truncated module.
    util::CodeBuffer small(64);
    EXPECT_FALSE(map->EmitCompilationModuleBegin(small, core_arch_));
}

// Generated code starts with the State prelude and the runtime's declarations; the timing
// functions and the calls must compile there, with and without the caches.
TEST_F(MemoryMapModelTest, TheEmittedTextCompilesWithTheHostCompiler) {
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no host C compiler 'cc' found";
    }
    // The process id keeps the directories of test runs going on at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("kestro_memmap_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const bool caches : {true, false}) {
        SCOPED_TRACE(caches ? "with caches" : "without caches");
        const std::unique_ptr<MemoryMapModel> map = Map(caches, caches, false);
        util::CodeBuffer buffer(16384);
        ASSERT_TRUE(map->EmitCompilationModuleBegin(buffer, core_arch_));
        // The emitted calls refer to their address by the name t1, so the surrounding function has
        // to declare it.
        buffer.Add("uint32 block(State * const s) {\nuint32 t1 = s->R[1];\n");
        Dcode load;
        load.kind = Dcode::kKindLoad;
        load.opcode = OpCode::ld_word;
        map->EmitMemoryModelAccess(buffer, load, "t1");
        Dcode exchange;
        exchange.kind = Dcode::kKindExchange;
        exchange.opcode = OpCode::ex;
        map->EmitMemoryModelAccess(buffer, exchange, "t1");
        Dcode limm;
        limm.size = 8;
        limm.imm_flags = Dcode::kImmLimm;
        // Eight bytes at 0x1002 span three words, so this one call puts both fetch_1 and fetch_2
        // to use.
        map->EmitMemoryModelFetch(buffer, limm, 0x1002);
        buffer.Add("return 0;\n}\n");
        ASSERT_TRUE(buffer.ok());
        const auto source = dir / (caches ? "with.c" : "without.c");
        {
            // The inner scope closes the stream, which flushes the source to disk before the
            // compiler opens it. The runtime functions need only declarations because the compiler
            // is run with -c and never links.
            std::ofstream out(source);
            out << sys::cpu::GetStateDeclarationText()
                << "uint16 cpuReadCycles(cpuContext ctx, uint32 addr, uint32 size);\n"
                   "uint16 cpuWriteCycles(cpuContext ctx, uint32 addr, uint32 size);\n"
                   "uint16 cpuFetchCycles(cpuContext ctx, uint32 addr);\n"
                << buffer.text();
        }
        // The per-instruction sums are discarded by design.
        const std::string compile = "cc -std=c99 -Wall -Werror -Wno-unused-value -c -o '" +
                                    (dir / "out.o").string() + "' '" + source.string() + "'";
        EXPECT_EQ(std::system(compile.c_str()), 0) << compile;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kestro::uarch::mem

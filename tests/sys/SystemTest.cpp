#include "sys/System.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SystemFixture.h"
#include "arch/conf/DefaultArchitecture.h"
#include "ioc/Context.h"
#include "log/Logger.h"
#include "mem/MemoryDeviceInterface.h"
#include "mem/mmap/IODevice.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/memory/CacheModelInterface.h"
#include "sys/mem/BlockData.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::sys::testing::system_test {
namespace {

namespace enc = kestro::test;

constexpr uint32_t kCode = 0x4000;

class SystemTest : public ::testing::Test, public SystemFixture {};

// Cores are numbered across modules, each core context sits in its module's context, and
// the system context hangs below the global one under the system's id.
TEST_F(SystemTest, CreationBuildsContextsAndCoresAcrossModules) {
    struct Row {
        const char* name;
        std::string description;
        uint32_t modules;
        uint32_t cores_per_module;
    };
    for (const Row& row : {Row{"default", arch::conf::kDefaultArchitectureText, 1, 1},
                           Row{"two modules of two", Description(2, 2), 2, 2}}) {
        SCOPED_TRACE(row.name);
        Build(row.description);
        const uint32_t count = row.modules * row.cores_per_module;
        ASSERT_EQ(system_->core_count(), count);
        EXPECT_EQ(system_->module_count(), row.modules);
        ioc::Context* context = system_->context();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->parent(), ioc::Context::Global());
        EXPECT_EQ(context->id(), system_->id());
        EXPECT_STREQ(context->name(), ioc::Context::kNSystem);
        EXPECT_NE(system_->shared_memory(), nullptr);
        EXPECT_EQ(context->children().size(), row.modules);
        for (uint32_t i = 0; i < count; ++i) {
            cpu::Processor* core = system_->core(i);
            ASSERT_NE(core, nullptr) << i;
            EXPECT_EQ(core->core_number(), i);
            ioc::Context* module = context->get_context(i / row.cores_per_module);
            ASSERT_NE(module, nullptr);
            EXPECT_STREQ(module->name(), ioc::Context::kNModule);
            EXPECT_EQ(core->context(), module->get_context(i));
            EXPECT_EQ(core->context()->get_item(ioc::ContextItemId::kProcessor), core);
        }
        EXPECT_EQ(system_->core(count), nullptr);
    }
}

TEST_F(SystemTest, SystemIdsAreNeverReused) {
    Build(arch::conf::kDefaultArchitectureText);
    const uint32_t first = system_->id();
    auto second = std::make_unique<System>(*config_);
    EXPECT_EQ(second->id(), first + 1);
    system_.reset();
    System third(*config_);
    EXPECT_EQ(third.id(), first + 2);
}

// A hard reset rebuilds memory and cores: old pages are gone, the contexts are new.
TEST_F(SystemTest, HardResetRebuildsMemoryAndCores) {
    Build(arch::conf::kDefaultArchitectureText);
    const uint8_t byte = 0x5A;
    ASSERT_TRUE(system_->shared_memory()->WriteBlock(0x8000, 1, &byte));
    system_->HardReset();
    ASSERT_NE(system_->core(0), nullptr);
    EXPECT_EQ(system_->shared_memory()->GetBlockCount(), 0u);
    EXPECT_EQ(system_->context()->parent(), ioc::Context::Global());
    EXPECT_EQ(system_->core(0)->context()->parent()->parent(), system_->context());
}

TEST_F(SystemTest, Read32ReadsTheHostWordThatHoldsTheAddress) {
    Build(arch::conf::kDefaultArchitectureText);
    const uint32_t word = 0x11223344;
    ASSERT_TRUE(system_->shared_memory()->WriteBlock(0x2000, 4, reinterpret_cast<const uint8_t*>(&word)));
    uint32_t value = 0;
    EXPECT_TRUE(system_->Read32(0x2003, &value));
    EXPECT_EQ(value, word);
}

// Break replacement reaches shared memory through the system, parcel by parcel, high first.
TEST_F(SystemTest, BreakReplacementWritesParcelsIntoSharedMemory) {
    Build(arch::conf::kDefaultArchitectureText);
    Core(0).ReplaceBreakInst(kCode, 0xA1B2C3D4, false);
    uint8_t bytes[4] = {};
    ASSERT_TRUE(system_->shared_memory()->ReadBlock(kCode, 4, bytes));
    EXPECT_EQ(bytes[0], 0xB2);
    EXPECT_EQ(bytes[1], 0xA1);
    EXPECT_EQ(bytes[2], 0xD4);
    EXPECT_EQ(bytes[3], 0xC3);
}

// A device that answers a word made of its marker and the low address bits.
class MarkerDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    MarkerDevice(uint64_t begin, uint64_t end, uint32_t marker = 0xBE000000)
        : begin_(begin), end_(end), marker_(marker) {}
    uint64_t GetRangeBegin() const override { return begin_; }
    uint64_t GetRangeEnd() const override { return end_; }
    uint32_t GetSize() const override { return static_cast<uint32_t>(end_ - begin_); }
    int Init(uint32_t fill) override {
        inits.push_back(fill);
        return 0;
    }
    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override { return Read(t); }
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override {
        const uint32_t value = marker_ | static_cast<uint32_t>(t.address & 0xFFFF);
        for (uint32_t i = 0; i < t.size; ++i) {
            t.data[i] = static_cast<uint8_t>(value >> (8 * (i % 4)));
        }
        return 0;
    }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override { return 0; }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>&) override { return 0; }

    std::vector<uint32_t> inits;

private:
    uint64_t begin_;
    uint64_t end_;
    uint32_t marker_;
};

// Device pages have no host storage: Read32 leaves the value alone and answers false.
TEST_F(SystemTest, Read32RefusesADevicePage) {
    Build(arch::conf::kDefaultArchitectureText);
    MarkerDevice device(0x10000, 0x12000);
    ASSERT_TRUE(system_->RegisterMemoryDevice(&device));
    uint32_t value = 7;
    EXPECT_FALSE(system_->Read32(0x10000, &value));
    EXPECT_EQ(value, 7u);
}

// A core's load reaches a device registered with the system, and one registered with that
// core alone, which the core looks up first.
TEST_F(SystemTest, CoreLoadsReachSystemAndCoreDevices) {
    Build(Description(1, 2));
    MarkerDevice shared(0x10000, 0x12000);
    MarkerDevice local(0x10000, 0x11000, 0xC1000000);
    EXPECT_EQ(simRegisterMemoryDevice(system_->handle(), &shared), 0);
    EXPECT_EQ(cpuRegisterMemoryDevice(reinterpret_cast<cpuContext__*>(&Core(1)), &local), 0);
    EXPECT_EQ(local.inits.size(), 1u);
    // The same object twice is refused and still answers 0.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cpuRegisterMemoryDevice(reinterpret_cast<cpuContext__*>(&Core(1)), &local), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "MemoryDevice already registered for range: 0x0000000000010000 - 0x0000000000011000"),
              std::string::npos);
    EXPECT_EQ(local.inits.size(), 1u);
    for (uint32_t core = 0; core < 2; ++core) {
        SCOPED_TRACE(core);
        const uint32_t code = kCode + core * 0x100;
        Program(code, {enc::Ld({}, 1, 2, 0)});
        StartAt(core, code);
        S(core).R[2] = 0x10024;
        S(core).R[1] = 0;
        EXPECT_TRUE(system_->Step(core));
        EXPECT_EQ(S(core).R[1], (core == 0 ? 0xBE000000u : 0xC1000000u) | 0x24);
    }
}

// Built-in devices come from specifications; unknown ids make nothing, unknown properties
// are warned about and the device is still made.
TEST_F(SystemTest, DevicesFromSpecifications) {
    const int32_t level = log::Logger::GetLogLevel();
    log::Logger::SetLogLevel(log::kLevelWarn);
    ::testing::internal::CaptureStderr();
    Build(arch::conf::kDefaultArchitectureText, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
        sim.mem_devs = {"null,start=0x100000,end=0x10ffff,colour=blue", "no_such_device,start=0"};
        cpu.mem_devs = {"null", "uart0"};
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    log::Logger::SetLogLevel(level);
    const auto& devices = system_->device_manager().devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->GetId(), "null");
    EXPECT_EQ(devices[0]->GetRangeBegin(), 0x100000u);
    EXPECT_EQ(devices[0]->GetRangeEnd(), 0x10ffffu);
    EXPECT_TRUE(system_->device_manager().started());
    EXPECT_NE(log.find("[IO-DEVMGR] System device null: Unhandled property: colour"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("no_such_device"), std::string::npos) << log;

    // Writes vanish and reads give zero; an 8-byte read is refused.
    const uint32_t word = 0xFFFFFFFF;
    uint32_t back = 1;
    mem::Memory* memory = system_->shared_memory();
    EXPECT_TRUE(memory->WriteBlock(0x100010, 4, reinterpret_cast<const uint8_t*>(&word)));
    EXPECT_TRUE(memory->ReadBlock(0x100010, 4, reinterpret_cast<uint8_t*>(&back)));
    EXPECT_EQ(back, 0u);
    uint64_t wide = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(memory->ReadBlock(0x100010, 8, reinterpret_cast<uint8_t*>(&wide)));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[NULLDEV] Read: illegal read size '8'"),
              std::string::npos);

    // A rebuild makes the devices again instead of adding to them.
    system_->HardReset();
    EXPECT_EQ(system_->device_manager().devices().size(), 1u);
}

TEST_F(SystemTest, DevicesStartOnceAndStopOnce) {
    Build(arch::conf::kDefaultArchitectureText,
          [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.mem_devs = {"null"}; });
    kestro::mem::mmap::IODeviceManager& manager = system_->device_manager();
    EXPECT_FALSE(manager.start_devices());
    EXPECT_TRUE(manager.stop_devices());
    EXPECT_FALSE(manager.stop_devices());
    EXPECT_TRUE(manager.start_devices());
}

// The library built beside the tests registers a device at 0x70000000 that answers
// 0xD0000000 plus the low address bits.
TEST_F(SystemTest, DeviceLibraryRegistersADeviceThatCoresReach) {
#ifndef KESTRO_TEST_MEMORY_DEVICE_LIBRARY
    GTEST_SKIP() << "the test memory-device library was not built";
#else
    Build(arch::conf::kDefaultArchitectureText, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        sim.mem_dev_libs = {KESTRO_TEST_MEMORY_DEVICE_LIBRARY};
    });
    EXPECT_EQ(system_->library_handles().size(), 1u);
    Program(kCode, {enc::Ld({}, 1, 2, 0)});
    StartAt(0, kCode);
    S().R[2] = 0x70000040;
    EXPECT_TRUE(system_->Step(0));
    EXPECT_EQ(S().R[1], 0xD0000040u);
#endif
}

// A library that cannot be opened is passed over and the system is still built.
TEST_F(SystemTest, MissingDeviceLibraryIsSkipped) {
    ::testing::internal::CaptureStderr();
    Build(arch::conf::kDefaultArchitectureText, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        sim.mem_dev_libs = {"/nonexistent/kestro/libnodevice.so"};
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(system_->library_handles().empty());
    EXPECT_NE(system_->core(0), nullptr);
}

// The reset of a new simulation refills memory with the init value and clears the devices.
TEST_F(SystemTest, ResetToInitialStateClearsMemoryWithTheInitValue) {
    Build(arch::conf::kDefaultArchitectureText, [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        sim.mem_init = true;
        sim.mem_init_value = 0xA5C3E1F0;
    });
    mem::Memory* memory = system_->shared_memory();
    const uint32_t word = 0;
    ASSERT_TRUE(memory->WriteBlock(0x3000, 4, reinterpret_cast<const uint8_t*>(&word)));
    system_->ResetToInitialState(false);
    uint32_t value = 0;
    ASSERT_TRUE(system_->Read32(0x3000, &value));
    EXPECT_EQ(value, 0xA5C3E1F0u);
}

// With breaks ignored, a program's brk and brk_s are replaced in memory by no-ops of their
// size, which run in their place; the program goes on, in the interpreter and in fast mode.
TEST_F(SystemTest, IgnoredBreaksAreReplacedByNoOpsAndTheProgramGoesOn) {
    const uint32_t brk_s = enc::Trap16(enc::s16::kSwiBrk, 0x3F) | enc::Zop16(enc::s16::kNop) >> 16;
    const uint32_t kNops[] = {0x264A7000, 0x78E078E0};
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast mode" : "interpreter");
        Build(Description(1, 1), [=](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.ignore_brk_sleep = true;
            sim.fast = fast;
            sim.fast_trace_size = 16;
        });
        // A loop of 40 rounds: brk; brk_s + nop_s; add r7, r7, 1; brne r7, r8, loop; flag 1
        Program(kCode, {enc::Zop(enc::zop::kBrk, 1, 0), brk_s, enc::Rru6(enc::op::kAdd, 7, 7, 1),
                        enc::Brcc(enc::brcc::kNe, 7, 8, -12), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        StartAt(0, kCode);
        S().R[8] = 40;
        fast ? Core(0).RunInMixedMode(100000) : Core(0).RunInInterpreter(100000);
        EXPECT_EQ(S().H, 1);
        EXPECT_EQ(S().R[7], 40u);
        EXPECT_EQ(S().pc, kCode + 20);
        for (uint32_t i = 0; i < 2; ++i) {
            uint8_t bytes[4] = {};
            ASSERT_TRUE(system_->shared_memory()->ReadBlock(kCode + 4 * i, 4, bytes));
            EXPECT_EQ(uint32_t{bytes[1]} << 24 | uint32_t{bytes[0]} << 16 | uint32_t{bytes[3]} << 8 |
                          bytes[2],
                      kNops[i]);
        }
    }
}

// With only the cache timing model, a program's write of DC_DATA for an address the model
// holds writes the word to memory; for an address it does not hold it writes nothing.
TEST_F(SystemTest, DataCacheDataWritesWithOnlyTheTimingModelReachMemoryOnAHit) {
    constexpr uint32_t kData = 0x8000;
    struct Row {
        const char* name;
        uint32_t address; // written through DC_RAM_ADDRESS after the load of kData
        bool written;
    };
    const Row rows[] = {{"the loaded line", kData, true}, {"another line", kData + 0x1000, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build("CACHE dc 16384 5 2 R 64 2 1 7 8\nCORE c 1 32 ZV2 0\nADD_CACHE dc D\nMODULE m\nADD_CORE c 1\n"
              "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n",
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.memory_model = true; });
        ASSERT_NE(Core(0).GetCacheModel(1), nullptr);
        ASSERT_EQ(Core(0).cache(1), nullptr) << "no functional cache";
        // ld r1, [r2]; sr r4, [DC_RAM_ADDRESS]; sr r3, [DC_DATA]
        Program(kCode,
                {enc::Ld({}, 1, 2, 0), enc::Rrr(enc::op::kSr, 0, 4, 5), enc::Rrr(enc::op::kSr, 0, 3, 6)});
        StartAt(0, kCode);
        S().R[2] = kData;
        S().R[3] = 0xC0FFEE11;
        S().R[4] = row.address;
        S().R[5] = cpu::aux::DC_RAM_ADDRESS;
        S().R[6] = cpu::aux::DC_DATA;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(system_->Step(0));
        }
        EXPECT_EQ(S().AE, 0);
        uint32_t value = 0;
        ASSERT_TRUE(system_->Read32(row.address, &value));
        EXPECT_EQ(value, row.written ? 0xC0FFEE11u : 0u);
    }
}

// With only the cache timing model, a debugger's probe of a line the model holds reads the word
// from memory without an access of the core: the model's counts stay as the program left them,
// and the word is the one a program's probe reads, in either byte order.
TEST_F(SystemTest, DebuggerProbesOfTheTimingModelReadMemoryUntimed) {
    using Metric = kestro::uarch::mem::CacheModelInterface::Metric;
    constexpr uint32_t kData = 0x8000;
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        Build("CACHE dc 16384 5 2 R 64 2 1 7 8\nCORE c 1 32 ZV2 0\nADD_CACHE dc D\nMODULE m\nADD_CORE c 1\n"
              "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n",
              [=](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                  sim.memory_model = true;
                  sim.big_endian = big_endian;
              });
        kestro::uarch::mem::CacheModelInterface* model = Core(0).GetCacheModel(1);
        ASSERT_NE(model, nullptr);
        const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
        ASSERT_TRUE(system_->shared_memory()->WriteBlock(kData, 4, bytes));
        // ld r1, [r2]; sr r2, [DC_RAM_ADDRESS]; lr r3, [DC_DATA]
        Program(kCode,
                {enc::Ld({}, 1, 2, 0), enc::Rrr(enc::op::kSr, 0, 2, 5), enc::Rrr(enc::op::kLr, 0, 3, 6)});
        StartAt(0, kCode);
        S().R[2] = kData;
        S().R[5] = cpu::aux::DC_RAM_ADDRESS;
        S().R[6] = cpu::aux::DC_DATA;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(system_->Step(0));
        }
        ASSERT_EQ(S().AE, 0);
        const uint32_t word = S().R[1];
        EXPECT_EQ(S().R[3], word) << "the program's probe";
        const Metric metrics[] = {Metric::kReadHits, Metric::kReadMisses, Metric::kReadMissCycles};
        uint64_t before[3] = {};
        for (int i = 0; i < 3; ++i) {
            before[i] = model->GetMetric(metrics[i]);
        }
        S().auxs[cpu::aux::DC_DATA] = 0;
        ASSERT_TRUE(Core(0).AuxRegWrite(cpu::aux::DC_RAM_ADDRESS, kData, 0));
        uint32_t probed = 0;
        ASSERT_TRUE(Core(0).AuxRegRead(cpu::aux::DC_DATA, &probed, 0));
        EXPECT_EQ(probed, word) << "the debugger's probe";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(model->GetMetric(metrics[i]), before[i]) << "metric " << i;
        }
    }
}

// A program's write of IC_CTRL or DC_CTRL that flips bit 0 switches the timing model's side off
// (bit 0 set) or on, as it switches the functional cache.
TEST_F(SystemTest, CacheControlWritesSwitchTheTimingModelsSide) {
    using Model = kestro::uarch::mem::MemoryMapModel;
    struct Row {
        const char* name;
        uint32_t control;
        Model::Side side;
    };
    const Row rows[] = {{"I-cache", cpu::aux::IC_CTRL, Model::kInstructionSide},
                        {"D-cache", cpu::aux::DC_CTRL, Model::kDataSide}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build("CACHE ic 16384 5 2 R 64 2 1 7 8\nCACHE dc 16384 5 2 R 64 2 1 7 8\nCORE c 1 32 ZV2 0\n"
              "ADD_CACHE ic I\nADD_CACHE dc D\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\n"
              "ADD_MODULE m 1\n",
              [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.memory_model = true; });
        Model* model = Core(0).memory_map_model();
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(model->IsSideEnabled(row.side));
        // sr r1, [r5] (disable); sr r1, [r5] (again); sr r0, [r5] (enable)
        const uint32_t sr_r1 = enc::Rrr(enc::op::kSr, 0, 1, 5);
        Program(kCode, {sr_r1, sr_r1, enc::Rrr(enc::op::kSr, 0, 0, 5)});
        StartAt(0, kCode);
        S().R[0] = 0;
        S().R[1] = 1;
        S().R[5] = row.control;
        const bool enabled_after[] = {false, false, true};
        for (const bool enabled : enabled_after) {
            ASSERT_TRUE(system_->Step(0));
            EXPECT_EQ(S().AE, 0);
            EXPECT_EQ(model->IsSideEnabled(row.side), enabled);
        }
        const Model::Side other = row.side == Model::kDataSide ? Model::kInstructionSide : Model::kDataSide;
        EXPECT_TRUE(model->IsSideEnabled(other)) << "the other side stays on";
    }
}

// A core's local device that remembers the fills it was given.
class FillRecordingDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    uint64_t GetRangeBegin() const override { return 0x60000000; }
    uint64_t GetRangeEnd() const override { return 0x60001000; }
    int Init(uint32_t fill) override {
        fills.push_back(fill);
        return 0;
    }
    int Clear(uint32_t fill) override {
        fills.push_back(fill);
        return 0;
    }
    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override { return 0; }
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override { return 0; }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override { return 0; }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>&) override { return 0; }

    std::vector<uint32_t> fills;
};

// The reset of a new simulation forgets the loops the program before it set up, keeping only
// the entry of no loop, and clears the core's local devices with the init value.
TEST_F(SystemTest, ResetToInitialStateForgetsLoopsAndClearsLocalDevices) {
    Build(Description(1, 1), [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
        sim.fast = true;
        sim.mem_init_value = 0x5A5A5A5A;
    });
    FillRecordingDevice device;
    ASSERT_TRUE(Core(0).RegisterLocalMemoryDevice(&device));
    // mov r1, 0x2040; sr r1, [LP_END]
    Program(kCode, {enc::Rs12(enc::op::kMov, 1, 0x7F0), enc::Rru6(enc::op::kSr, 0, 1, 3)});
    StartAt(0, kCode);
    ASSERT_TRUE(system_->Step(0));
    ASSERT_TRUE(system_->Step(0));
    const kestro::profile::ImplicitControlFlow& loops = Core(0).translation()->GetLoopRegistry();
    ASSERT_EQ(loops.loop_ends().count(0x7F0), 1u);
    system_->ResetToInitialState(false);
    EXPECT_EQ(loops.loop_ends(), (std::map<uint32_t, uint32_t>{{0, 1}}));
    EXPECT_EQ(loops.loop_starts(), (std::set<uint32_t>{1}));
    EXPECT_EQ(device.fills, (std::vector<uint32_t>{0x5A5A5A5A, 0x5A5A5A5A}));
}

TEST_F(SystemTest, PrintStatsHeadsEachCore) {
    Build(Description(1, 2));
    ::testing::internal::CaptureStderr();
    system_->print_stats();
    const std::string out = ::testing::internal::GetCapturedStderr();
    for (const char* header : {"\nCPU0 Statistics\n", "\nCPU1 Statistics\n"}) {
        EXPECT_NE(out.find(std::string(header) + "-----------------------------------------------------\n\n"),
                  std::string::npos)
            << out;
    }
}

// With the memory model on, the statistics report the module caches, then the system caches, each
// in cache-kind order, before the cores; main memory reports on the standard output stream. A
// later module's cache of a kind stands for the earlier modules' caches of that kind.
TEST_F(SystemTest, PrintStatsReportsModuleAndSystemCachesBeforeTheCores) {
    const std::string l1 = "CACHE ic 8192 5 2 R 32 1 1\nCACHE dc 8192 5 2 R 32 1 1\n"
                           "CACHE l2 65536 5 4 R 32 4 4\nCACHE l2b 32768 5 4 R 32 4 4\n"
                           "CACHE l3 262144 5 4 R 32 8 8\n"
                           "CORE c 1 32 ZV2 0\nADD_CACHE ic I\nADD_CACHE dc D\n";
    const std::string system = "SYSTEM s 250 0 4294967292 32 5 1\n";
    struct Row {
        const char* name;
        std::string description;
        bool memory_model;
        std::vector<std::string> blocks; // the cache blocks in order, before "CPU0 Statistics"
    };
    const Row rows[] = {
        {"module and system unified caches",
         l1 + "MODULE m\nADD_CORE c 1\nADD_CACHE l2 U\n" + system + "ADD_CACHE l3 U\nADD_MODULE m 1\n",
         true,
         {"L2 U-CACHE Statistics\n", "L3 U-CACHE Statistics\n"}},
        {"module instruction and data caches only",
         l1 + "MODULE m\nADD_CORE c 1\nADD_CACHE l2b D\nADD_CACHE l2 I\n" + system + "ADD_MODULE m 1\n",
         true,
         {"L2 I-CACHE Statistics\n", "L2 D-CACHE Statistics\n"}},
        {"system caches only",
         l1 + "MODULE m\nADD_CORE c 1\n" + system + "ADD_CACHE l3 D\nADD_CACHE l2 I\nADD_MODULE m 1\n",
         true,
         {"L3 I-CACHE Statistics\n", "L3 D-CACHE Statistics\n"}},
        {"two modules with a unified cache each",
         l1 + "MODULE m\nADD_CORE c 1\nADD_CACHE l2 U\nMODULE n\nADD_CORE c 1\nADD_CACHE l2b U\n" + system +
             "ADD_MODULE m 1\nADD_MODULE n 1\n",
         true,
         {"L2 U-CACHE Statistics\n"}},
        {"the memory model off",
         l1 + "MODULE m\nADD_CORE c 1\nADD_CACHE l2 U\n" + system + "ADD_CACHE l3 U\nADD_MODULE m 1\n",
         false,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool memory_model = row.memory_model;
        Build(row.description, [memory_model](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
            sim.memory_model = memory_model;
        });
        // ld r1, [r2]; st r3, [r2, 4]; ld r1, [r2, 8]
        Program(kCode, {enc::Ld({}, 1, 2, 0), enc::St({}, 3, 2, 4), enc::Ld({}, 1, 2, 8)});
        StartAt(0, kCode);
        S().R[2] = 0x8000;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(system_->Step(0));
        }
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        system_->print_stats();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();

        const size_t cores = err.find("\nCPU0 Statistics\n");
        ASSERT_NE(cores, std::string::npos) << err;
        const std::string before = err.substr(0, cores);
        size_t at = 0;
        for (const std::string& block : row.blocks) {
            const size_t found = before.find(block);
            ASSERT_NE(found, std::string::npos) << block << " in:\n" << before;
            EXPECT_GE(found, at) << block << " out of order in:\n" << before;
            at = found;
        }
        for (const char* level : {"L2 ", "L3 "}) {
            size_t count = 0;
            for (size_t pos = before.find(level); pos != std::string::npos;
                 pos = before.find(level, pos + 1)) {
                ++count;
            }
            size_t wanted = 0;
            for (const std::string& block : row.blocks) {
                wanted += block.rfind(level, 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(count, wanted) << level << "blocks in:\n" << before;
        }
        EXPECT_EQ(out.rfind("MAIN Memory Statistics\n-----", 0) == 0, row.memory_model) << out;
    }
}

// A unified module cache that the misses of the core's own caches reach counts them, in the
// unified layout, among the system's statistics (the core reports only its own caches).
TEST_F(SystemTest, PrintStatsShowsTheTrafficOfAModuleCache) {
    Build("CACHE ic 8192 5 2 R 32 1 1\nCACHE dc 8192 5 2 R 32 1 1\nCACHE l2 65536 5 4 R 32 4 4\n"
          "CORE c 1 32 ZV2 0\nADD_CACHE ic I\nADD_CACHE dc D\nMODULE m\nADD_CORE c 1\nADD_CACHE l2 U\nSYSTEM "
          "s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n",
          [](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) { sim.memory_model = true; });
    // ld r1, [r2]; ld r1, [r2, 4]; st r3, [r4]
    Program(kCode, {enc::Ld({}, 1, 2, 0), enc::Ld({}, 1, 2, 4), enc::St({}, 3, 4, 0)});
    StartAt(0, kCode);
    S().R[2] = 0x8000;
    S().R[4] = 0x9000;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(system_->Step(0));
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    system_->print_stats();
    const std::string err = ::testing::internal::GetCapturedStderr();
    (void)::testing::internal::GetCapturedStdout();
    const size_t block = err.find("L2 U-CACHE Statistics\n");
    ASSERT_NE(block, std::string::npos) << err;
    EXPECT_LT(block, err.find("\nCPU0 Statistics\n")) << err;
    EXPECT_EQ(err.find("L2 U-CACHE", block + 1), std::string::npos) << err;
    const std::string rest = err.substr(block);
    const std::string labels[] = {" Read hits          ",  " Read misses        ", " Read hit ratio      ",
                                  " Write hits         ",  " Write misses       ", " Dirty misses       ",
                                  " Write hit ratio     ", " Combined hit ratio  "};
    size_t line = rest.find('\n') + 1;
    for (const std::string& label : labels) {
        EXPECT_EQ(rest.compare(line, label.size(), label), 0) << label << " in:\n" << rest;
        line = rest.find('\n', line) + 1;
    }
    EXPECT_EQ(rest.rfind("L2 U-CACHE Statistics\n Read hits          ", 0), 0u);
    const long long read_misses = std::stoll(rest.substr(rest.find(" Read misses ") + 13));
    EXPECT_GT(read_misses, 0) << "the loads' line missed in the data cache\n" << rest;
}

// A cache maintenance write costs the writing instruction the cycles of the cache timing
// model's operation, in the interpreter and in translated code alike.
using MapModel = kestro::uarch::mem::MemoryMapModel;
using cpu::pct::PerformanceCounters;

constexpr uint32_t kMaintainedData = 0x8000;
constexpr uint32_t kRounds = 100;

struct MaintenanceOutcome {
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    uint64_t native = 0;
    // What `kRounds` more of the operation cost the model at the end of the run.
    uint64_t operation_cycles = 0;
};

class CacheMaintenanceCyclesTest : public ::testing::Test, public SystemFixture {
protected:
    using Operation = uint32_t (*)(kestro::uarch::mem::CacheModelInterface&);

    void SetUp() override {
        char folder[] = "/tmp/kestro-maintcycles-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        system_.reset();
        const std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Each round writes the data address to `aux`, a cache operation or a plain register:
    //   sr r25, [r5]; add r20, r20, 1; brne r20, r21, loop; flag 1
    // The loop makes no data access, so only the operations change the data side's model, and
    // the model of the run with a plain register, given `operation` kRounds times, tells what
    // the operations cost.
    MaintenanceOutcome Run(bool fast, uint32_t aux, MapModel::Side side, Operation operation) {
        Build("CACHE ic 16384 5 2 R 64 2 1 7 8\nCACHE dc 16384 5 2 R 64 2 1 7 8\nCORE c 1 32 ZV2 0\n"
              "ADD_CACHE ic I\nADD_CACHE dc D\nMODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\n"
              "ADD_MODULE m 1\n",
              [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions&) {
                  sim.memory_model = true;
                  sim.cycle = true;
                  sim.fast = fast;
                  sim.fast_trace_size = 16;
                  sim.fast_disable_async_jit = true;
                  sim.fast_tmp_dir = folder_ + "/jit";
                  sim.default_jit = true;
              });
        Program(kCode, {enc::Rrr(enc::op::kSr, 0, 25, 5), enc::Rru6(enc::op::kAdd, 20, 20, 1),
                        enc::Brcc(enc::brcc::kNe, 20, 21, -8), enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        StartAt(0, kCode);
        S().R[5] = aux;
        S().R[21] = kRounds;
        S().R[25] = kMaintainedData;
        const bool ok = fast ? Core(0).RunInMixedMode(1000000) : Core(0).RunInInterpreter(1000000);
        EXPECT_TRUE(ok || S().H != 0);
        EXPECT_NE(S().H, 0) << "the program halts";
        EXPECT_EQ(S().AE, 0) << "no exception";
        MaintenanceOutcome outcome;
        outcome.cycles = S().pct[PerformanceCounters::kCycles];
        outcome.native = S().pct[PerformanceCounters::kNativeInstructions];
        outcome.instructions = S().pct[PerformanceCounters::kInterpretedInstructions] + outcome.native;
        kestro::uarch::mem::CacheModelInterface* model = Core(0).memory_map_model()->GetCacheModel(side);
        EXPECT_NE(model, nullptr);
        for (uint32_t i = 0; model != nullptr && i < kRounds; ++i) {
            outcome.operation_cycles += operation(*model);
        }
        system_.reset();
        return outcome;
    }

    std::string folder_;
};

TEST_F(CacheMaintenanceCyclesTest, AMaintenanceWriteCostsTheWritingInstructionTheModelsCycles) {
    struct Case {
        const char* name;
        uint32_t aux;
        MapModel::Side side;
        Operation operation;
    };
    const Case cases[] = {
        {"D-cache line lock", cpu::aux::DC_LDL, MapModel::kDataSide,
         [](kestro::uarch::mem::CacheModelInterface& model) -> uint32_t {
             bool done = false;
             return model.LockLine(kMaintainedData, false, &done);
         }},
        {"I-cache line lock", cpu::aux::IC_LIL, MapModel::kInstructionSide,
         [](kestro::uarch::mem::CacheModelInterface& model) -> uint32_t {
             bool done = false;
             return model.LockLine(kMaintainedData, false, &done);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same loop writing a register without cache work; the operations then cost the model.
        const MaintenanceOutcome plain = Run(false, cpu::aux::LP_START, c.side, c.operation);
        const MaintenanceOutcome plain_fast = Run(true, cpu::aux::LP_START, c.side, c.operation);
        ASSERT_GT(plain.operation_cycles, 0u);
        EXPECT_EQ(plain_fast.cycles, plain.cycles);
        const MaintenanceOutcome interpreted = Run(false, c.aux, c.side, c.operation);
        const MaintenanceOutcome fast = Run(true, c.aux, c.side, c.operation);
        EXPECT_EQ(interpreted.instructions, plain.instructions);
        EXPECT_EQ(interpreted.cycles, plain.cycles + plain.operation_cycles);
        EXPECT_EQ(fast.cycles, interpreted.cycles);
        EXPECT_EQ(fast.instructions, interpreted.instructions);
        EXPECT_GT(fast.native, 0u) << "the loop ran translated";
    }
}

} // namespace
} // namespace kestro::sys::testing::system_test

#include "sys/System.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SystemFixture.h"
#include "arch/conf/DefaultArchitecture.h"
#include "ioc/Context.h"
#include "log/Logger.h"
#include "mem/MemoryDeviceInterface.h"
#include "mem/mmap/IODevice.h"
#include "support/Encoder.h"
#include "sys/mem/BlockData.h"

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

} // namespace
} // namespace kestro::sys::testing::system_test

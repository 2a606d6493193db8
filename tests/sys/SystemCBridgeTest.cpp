// A system whose cores are embedded in SystemC hosts: the "sc_bridge" devices reach the hosts,
// and the cores tell their hosts of resets and of sleep.
#include <gtest/gtest.h>

#include <string>

#include "SystemFixture.h"
#include "arch/Components.h"
#include "isa/zorn/OpCode.h"
#include "mem/mmap/IODevice.h"
#include "support/Encoder.h"
#include "support/ScHost.h"

namespace kestro::sys::testing {
namespace {

namespace enc = kestro::test;
using kestro::test::ScHost;

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kBridge = 0x70000000;
const std::string kBridgeRange = ",start=0x70000000,end=0x7000ffff";

// Two cores of two CORE statements, so that each has an architecture record of its own.
const std::string kTwoCores = "CORE a 1 32 ZV2 0\nCORE b 1 32 ZV2 0\nMODULE m\nADD_CORE a 1\nADD_CORE b 1\n"
                              "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";

arch::CoreArch* CoreRecord(arch::Configuration& config, uint32_t core) {
    for (auto& [index, module] : config.system->modules) {
        (void)index;
        auto found = module->cores.find(core);
        if (found != module->cores.end())
            return found->second;
    }
    return nullptr;
}

class SystemCBridge : public ::testing::Test, public SystemFixture {
protected:
    // Builds the two cores with the hosts given (null for none) and the device specifications.
    void BuildWith(ScHost* first, ScHost* second, std::set<std::string> system_devs,
                   std::set<std::string> core_devs) {
        Build(
            kTwoCores,
            [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
                sim.mem_devs = system_devs;
                cpu.mem_devs = core_devs;
            },
            [&](arch::Configuration& config) {
                CoreRecord(config, 0)->sc_context.SetCallbacks(first);
                CoreRecord(config, 1)->sc_context.SetCallbacks(second);
            });
    }
    // Core `core` loads the word at `address` into r1, then stores r3 there.
    uint32_t LoadAndStore(uint32_t core, uint32_t address) {
        const uint32_t code = kCode + core * 0x100;
        Program(code, {enc::Ld({}, 1, 2, 0), enc::St({}, 3, 2, 0)});
        StartAt(core, code);
        S(core).R[2] = address;
        S(core).R[3] = 0x11223344;
        EXPECT_TRUE(system_->Step(core));
        EXPECT_TRUE(system_->Step(core));
        return S(core).R[1];
    }
};

// A system-level bridge takes the first core's host, and every core reaches it.
TEST_F(SystemCBridge, SystemLevelBridgeServesEveryCoreThroughTheFirstCoresHost) {
    ScHost first;
    first.fill = 0x5A;
    ScHost second;
    BuildWith(&first, &second, {"sc_bridge" + kBridgeRange}, {});
    ASSERT_EQ(system_->device_manager().devices().size(), 1u);
    first.calls.clear();
    for (uint32_t core = 0; core < 2; ++core) {
        SCOPED_TRACE(core);
        EXPECT_EQ(LoadAndStore(core, kBridge + 0x10), 0x5A5A5A5Au);
    }
    EXPECT_EQ(first.Calls(), "read 0x0:70000010 4; write 0x0:70000010 4; read 0x0:70000010 4; "
                             "write 0x0:70000010 4");
    EXPECT_EQ(first.written, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(second.calls.empty() || second.Calls().find("read") == std::string::npos);
}

// A refused access becomes the core's memory-error exception instead of a value.
TEST_F(SystemCBridge, AnAccessTheHostRefusesIsNotServed) {
    ScHost first;
    first.fill = 0x5A;
    first.answer = 0;
    BuildWith(&first, nullptr, {"sc_bridge" + kBridgeRange}, {});
    Program(kCode, {enc::Ld({}, 1, 2, 0)});
    StartAt(0, kCode);
    S(0).R[2] = kBridge;
    S(0).R[1] = 7;
    system_->Step(0);
    EXPECT_EQ(S(0).R[1], 7u);
    EXPECT_NE(first.Calls().find("read 0x0:70000000 4"), std::string::npos) << first.Calls();
}

// Without a host a bridge is made but never registered: its range is empty.
TEST_F(SystemCBridge, WithoutAHostTheBridgeIsNotRegistered) {
    BuildWith(nullptr, nullptr, {"sc_bridge" + kBridgeRange}, {"sc_bridge" + kBridgeRange});
    const auto& devices = system_->device_manager().devices();
    ASSERT_EQ(devices.size(), 3u);
    for (const auto* device : devices) {
        EXPECT_EQ(device->GetId(), "sc_bridge");
        EXPECT_EQ(device->GetRangeEnd(), 0u);
    }
    // The address is plain shared memory.
    EXPECT_EQ(LoadAndStore(0, kBridge), 0u);
    EXPECT_EQ(LoadAndStore(1, kBridge), 0x11223344u);
}

// A core's own bridge reaches that core's host, and only that core sees it.
TEST_F(SystemCBridge, CoreLevelBridgesReachTheirOwnCoresHost) {
    ScHost first;
    first.fill = 0x01;
    ScHost second;
    second.fill = 0x02;
    BuildWith(&first, &second, {}, {"sc_bridge" + kBridgeRange, "uart0"});
    ASSERT_EQ(system_->device_manager().devices().size(), 2u);
    first.calls.clear();
    second.calls.clear();
    EXPECT_EQ(LoadAndStore(0, kBridge + 4), 0x01010101u);
    EXPECT_EQ(LoadAndStore(1, kBridge + 8), 0x02020202u);
    EXPECT_EQ(first.Calls(), "read 0x0:70000004 4; write 0x0:70000004 4");
    EXPECT_EQ(second.Calls(), "read 0x0:70000008 4; write 0x0:70000008 4");
}

TEST_F(SystemCBridge, ResetTellsEachCoresHost) {
    ScHost first;
    ScHost second;
    BuildWith(&first, &second, {}, {});
    EXPECT_NE(first.Calls().find("reset"), std::string::npos);
    first.calls.clear();
    second.calls.clear();
    ASSERT_TRUE(Core(1).Reset());
    EXPECT_EQ(first.Calls(), "");
    EXPECT_EQ(second.Calls(), "reset");
}

struct SleepCase {
    uint32_t version;
    uint32_t operand;
    const char* calls;
};

// Going to sleep raises the sleep port, and cores that keep a sleep mode give it on port 2;
// waking lowers the sleep port.
TEST_F(SystemCBridge, SleepTellsTheHostItsPortsAndMode) {
    const SleepCase cases[] = {
        {1, 0x20, "port 1=1"},
        {2, 0x20, "port 1=1; port 2=1"},
        {2, 0x00, "port 1=1; port 2=0"},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.calls);
        version_ = c.version;
        ScHost first;
        BuildWith(&first, nullptr, {}, {});
        Program(kCode, {enc::Zop(enc::zop::kSleep, 1, c.operand)});
        StartAt(0, kCode);
        first.calls.clear();
        system_->Step(0);
        EXPECT_EQ(first.Calls(), c.calls);
        // Waking lowers the sleep port again: wlfc wakes at once, as no reservation is held.
        first.calls.clear();
        EXPECT_TRUE(Core(0).SleepOrWaitInst(0, isa::zorn::OpCode::wlfc));
        EXPECT_EQ(first.Calls(), "port 1=0");
    }
}

} // namespace
} // namespace kestro::sys::testing

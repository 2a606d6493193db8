// The ZornLink unit: its commands as the cores reach them, its build registers, and two cores on
// their own threads meeting through its semaphores and inter-core interrupts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../SystemFixture.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "sys/connect/Connect.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "util/Os.h"

namespace kestro::sys::testing {
namespace {

namespace enc = kestro::test;
using connect::Connect;

constexpr uint32_t kInterCoreLine = 19;
constexpr uint32_t kCommonBase = 24;

// One module of `cores` cores with a ZornLink unit of the given settings.
std::string LinkedDescription(uint32_t cores, const std::string& settings = "") {
    return "CONNECT z " + settings + "\nCORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c " + std::to_string(cores) +
           "\nADD_CONNECT z\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
}

class ConnectTest : public ::testing::Test, public SystemFixture {
protected:
    // Wren10 cores, whose pending lines the tests read; Wren11 cores have ZornLink's
    // auxiliary registers as well.
    void BuildLinked(uint32_t cores, const std::string& settings = "", uint32_t version = 1) {
        interrupts_ = true;
        version_ = version;
        Build(LinkedDescription(cores, settings));
        link_ = system_->interconnect();
        ASSERT_NE(link_, nullptr);
    }
    // Core `n` runs a command, with its write data first when given; the read-back register.
    uint32_t Cmd(uint32_t n, uint32_t code, uint32_t param = 0, int64_t data = -1) {
        if (data >= 0) {
            link_->AuxRegWrite(n, Connect::kWriteData, static_cast<uint32_t>(data));
        }
        link_->AuxRegWrite(n, Connect::kCommand, code | param << 8);
        uint32_t value = 0;
        link_->AuxRegRead(n, Connect::kReadBack, &value);
        return value;
    }
    // The core's pending interrupt lines.
    uint32_t Pending(uint32_t core) {
        uint32_t value = 0;
        Core(core).units().interrupts->aux_reg_read(cpu::aux::AUX_IRQ_PENDING, &value);
        return value;
    }
    bool LinePending(uint32_t core, uint32_t line) { return (Pending(core) & 1u << line) != 0; }

    Connect* link_ = nullptr;
};

// The cores read the build registers through their own auxiliary-register access.
TEST_F(ConnectTest, BuildRegistersEncodeTheDefaultComponent) {
    BuildLinked(2, "", 2);
    const uint32_t expected[] = {0xC23F02, 0x101, 0x201, 0x301, 0x201, 0x101};
    for (uint32_t i = 0; i < Connect::kBuildRegisterCount; ++i) {
        SCOPED_TRACE(i);
        uint32_t value = 0;
        ASSERT_TRUE(Core(1).AuxRegRead(Connect::kFirstBuildRegister + i, &value, 0));
        EXPECT_EQ(value, expected[i]);
    }
    // The command register reads back what was written; 0x602 the command's result.
    ASSERT_TRUE(Core(1).AuxRegWrite(Connect::kCommand, 0x00, 0));
    uint32_t value = 7;
    ASSERT_TRUE(Core(1).AuxRegRead(Connect::kReadBack, &value, 0));
    EXPECT_EQ(value, 1u) << "CheckCoreId";
}

TEST_F(ConnectTest, SizesThatAreNotPowersOfTwoAreRoundedDownWithAWarning) {
    test::LogCapture log(log::kLevelWarn);
    BuildLinked(2, "sram_size=600,cirqnum=12");
    EXPECT_NE(log.Text().find("[ZornLink] sram_size 600 is not a power of two: 512 used"), std::string::npos);
    EXPECT_EQ(link_->build_register(2), 0x201u);
    EXPECT_EQ(link_->build_register(5), 0x101u);
    // Common interrupts 8 to 11 do not exist.
    EXPECT_FALSE(link_->AssertExternalInterrupt(8));
    EXPECT_TRUE(link_->AssertExternalInterrupt(7));
}

TEST_F(ConnectTest, InterCoreInterruptIsRaisedSeenAndAcknowledged) {
    BuildLinked(3);
    EXPECT_EQ(Cmd(0, 0x01, 1), 0u);
    EXPECT_TRUE(LinePending(1, kInterCoreLine));
    EXPECT_FALSE(LinePending(2, kInterCoreLine));
    EXPECT_EQ(Cmd(1, 0x04), 0x1u) << "core 1 sees core 0 as the source";
    EXPECT_EQ(Cmd(0, 0x03, 1), 1u);
    Cmd(1, 0x02, 0);
    EXPECT_FALSE(LinePending(1, kInterCoreLine));
    EXPECT_EQ(Cmd(0, 0x03, 1), 0u);

    struct Row {
        const char* name;
        uint32_t param;
    };
    for (const Row& row : {Row{"itself", 0}, Row{"beyond the module", 3}, Row{"bit 8 set", 0x101}}) {
        SCOPED_TRACE(row.name);
        Cmd(0, 0x01, row.param);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_FALSE(LinePending(k, kInterCoreLine));
        }
        EXPECT_EQ(Cmd(1, 0x04), 0u);
    }
}

TEST_F(ConnectTest, SemaphoresHaveOneOwner) {
    BuildLinked(2);
    EXPECT_EQ(Cmd(0, 0x11, 3), 1u);
    EXPECT_EQ(Cmd(1, 0x11, 3), 0u);
    EXPECT_EQ(Cmd(0, 0x11, 3), 1u) << "the owner claims again";
    Cmd(1, 0x12, 3);
    EXPECT_EQ(Cmd(1, 0x11, 3), 0u) << "a release by another core changes nothing";
    Cmd(0, 0x12, 3);
    EXPECT_EQ(Cmd(1, 0x11, 3), 1u);
    Cmd(0, 0x13, 3);
    EXPECT_EQ(Cmd(0, 0x11, 3), 1u) << "a forced release frees it whoever holds it";
    EXPECT_EQ(Cmd(1, 0x11, 4), 1u) << "semaphores are independent";
}

TEST_F(ConnectTest, SramAddressesStayInsideTheSram) {
    BuildLinked(2);
    Cmd(0, 0x21, 0, 0x804);
    EXPECT_EQ(Cmd(0, 0x22), 0x004u);
    Cmd(0, 0x23, 0, 0x0B);
    EXPECT_EQ(Cmd(0, 0x24), 0x8u);
    Cmd(0, 0x26, 0, 0x11111111);
    Cmd(0, 0x26, 0, 0x22222222);
    EXPECT_EQ(Cmd(0, 0x22), 0x014u);
    EXPECT_EQ(Cmd(1, 0x2A, 0x004), 0x11111111u) << "the SRAM is shared by the cores";
    EXPECT_EQ(Cmd(1, 0x2A, 0x20C), 0x22222222u) << "immediate offsets wrap at the size";
    Cmd(1, 0x27, 0x1FD, 0x33333333);
    Cmd(1, 0x21, 0, 0x1FC);
    EXPECT_EQ(Cmd(1, 0x29), 0x33333333u);
    // An address beyond the SRAM wraps instead of leaving it.
    Cmd(1, 0x23, 0, 0x400);
    Cmd(1, 0x29);
    Cmd(1, 0x29);
    EXPECT_EQ(Cmd(1, 0x28), 0x33333333u);
}

TEST_F(ConnectTest, CounterRunsOnHostTimeOnlyWhenConfigured) {
    BuildLinked(2, "grtc=1");
    const uint32_t creation_high = static_cast<uint32_t>(util::Os::GetCurrentTimeMicros() >> 32);
    EXPECT_EQ(Cmd(0, 0x43), creation_high);
    const uint32_t first = Cmd(0, 0x42);
    uint32_t second = first;
    while (second == first) {
        second = Cmd(1, 0x42);
    }
    EXPECT_GT(second, first);
    EXPECT_EQ(Cmd(1, 0x43), 0u);

    BuildLinked(2);
    EXPECT_EQ(Cmd(0, 0x42), 0u) << "without grtc";
}

TEST_F(ConnectTest, SoftwareInterruptWaitsForTheDistributionUnit) {
    BuildLinked(2);
    const uint32_t line = kCommonBase + 2;
    Cmd(0, 0x74, 2, 2); // destination mode
    Cmd(0, 0x76, 2, 0x2);
    Cmd(0, 0x78, 2);
    EXPECT_EQ(Cmd(0, 0x7A, 2), 0x2u) << "recorded as delivered";
    EXPECT_FALSE(LinePending(1, line));
    Cmd(0, 0x71);
    EXPECT_EQ(Cmd(0, 0x73), 1u);
    EXPECT_TRUE(LinePending(1, line));
    EXPECT_EQ(Cmd(1, 0x7B, 2) & 0x3F1, 0x11u) << "pending, generated by core 0";
    Cmd(1, 0x79, 2);
    EXPECT_FALSE(LinePending(1, line));
    EXPECT_EQ(Cmd(0, 0x7A, 2), 0u);
}

TEST_F(ConnectTest, RoundRobinMovesAlongTheDestinations) {
    BuildLinked(3);
    Cmd(0, 0x71);
    Cmd(0, 0x76, 1, 0x5);
    Cmd(0, 0x74, 1, 0); // round-robin
    const uint32_t line = kCommonBase + 1;
    for (uint32_t expected : {0u, 2u, 0u}) {
        SCOPED_TRACE(expected);
        Cmd(1, 0x78, 1);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(LinePending(k, line), k == expected) << "core " << k;
        }
        Cmd(expected, 0x79, 1);
        EXPECT_FALSE(LinePending(expected, line));
    }
}

TEST_F(ConnectTest, MaskedExternalLineIsDeliveredWhenUnmasked) {
    BuildLinked(2);
    Cmd(0, 0x71);
    Cmd(0, 0x74, 3, 2);
    Cmd(0, 0x76, 3, 0x1);
    Cmd(0, 0x7C, 3, 1);
    EXPECT_EQ(Cmd(0, 0x7D, 3), 1u);
    EXPECT_TRUE(link_->AssertExternalInterrupt(3));
    EXPECT_FALSE(LinePending(0, kCommonBase + 3));
    Cmd(0, 0x7C, 3, 0);
    EXPECT_TRUE(LinePending(0, kCommonBase + 3));
    EXPECT_TRUE(link_->RescindExternalInterrupt(3));
    EXPECT_FALSE(LinePending(0, kCommonBase + 3)) << "a level line follows its source";
}

TEST_F(ConnectTest, UnknownCommandsAndSwitchedOffGroupsReadBackZero) {
    BuildLinked(2, "ics=0,idu=0");
    test::LogCapture log(log::kLevelDebug0);
    EXPECT_EQ(Cmd(0, 0x50, 0x12), 0u);
    EXPECT_NE(log.Text().find("command write id:0 cmd:?\?\?(0x50) param:0x12"), std::string::npos);
    EXPECT_NE(log.Text().find("unsupported or unrecognized command, id:0 cmd:?\?\?(0x50)"),
              std::string::npos);
    EXPECT_EQ(Cmd(0, 0x11, 1), 0u) << "no semaphores";
    EXPECT_FALSE(link_->AssertExternalInterrupt(0)) << "no distribution unit";
    EXPECT_EQ(Connect::CommandToString(0x56), std::string("PmureadDvfs"));
}

TEST_F(ConnectTest, ACoreRegistersOnce) {
    BuildLinked(2);
    test::LogCapture log(log::kLevelWarn);
    EXPECT_FALSE(link_->RegisterCore(1, &Core(0)));
    EXPECT_FALSE(link_->RegisterCore(2, &Core(0)));
    EXPECT_NE(log.Text().find("[ZornLink] Failed to register CORE-2"), std::string::npos);
}

// Two cores on their own threads, each running the same start: claim semaphore 3 and read the
// build registers. Core 1 then reports through the SRAM that it has tried, and waits; core 0
// waits for that report and raises the inter-core interrupt, which core 1's handler takes,
// checks the source of and acknowledges. Both waits are bounded, so that a lost report or
// interrupt fails the test instead of hanging it.
TEST_F(ConnectTest, TwoThreadedCoresMeetThroughSemaphoreAndInterrupt) {
    BuildLinked(2, "", 2);
    using Code = std::vector<uint32_t>;
    auto put = [this](uint32_t at, const Code& code) {
        for (uint32_t word : code) {
            Program(at, {word});
            at += 4;
        }
    };
    auto mov = [](uint32_t reg, uint32_t value) {
        constexpr uint32_t kLimm = 62;
        return Code{enc::Rrr(enc::op::kMov, 0, reg, kLimm), value};
    };
    auto sr = [](uint32_t value_reg, uint32_t aux_reg) {
        return enc::Rrr(enc::op::kSr, 0, value_reg, aux_reg);
    };
    auto lr = [](uint32_t reg, uint32_t aux_reg) { return enc::Rrr(enc::op::kLr, 0, reg, aux_reg); };
    auto cat = [](std::initializer_list<Code> parts) {
        Code all;
        for (const Code& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const uint32_t halt = enc::Rru6(enc::op::kFlag, 0, 0, 1);
    const uint32_t count = enc::Rru6(enc::op::kAdd, 20, 20, 1);
    constexpr uint32_t kWaitLimit = 5000000;
    // r10 command, r11 read-back, r12 write data, r13 build register 0xD0; claims semaphore 3
    // into r2 and reads 0xD0 into r6; r21 bounds the wait that follows.
    const Code start = cat({mov(10, 0x600),
                            mov(11, 0x602),
                            mov(12, 0x601),
                            mov(13, 0xD0),
                            mov(21, kWaitLimit),
                            mov(1, 0x311),
                            {sr(1, 10), lr(2, 11), lr(6, 13)}});
    // Polls SRAM word 0 until core 1 has written it, then raises core 1's interrupt; halts
    // without raising it when the wait runs out.
    const Code core0 = cat({start,
                            mov(1, 0x2A),
                            {sr(1, 10), lr(4, 11), count, enc::BrccU6(enc::brcc::kNe, 4, 0, 12),
                             enc::Brcc(enc::brcc::kNe, 20, 21, -16), halt},
                            mov(1, 0x101),
                            {sr(1, 10), halt}});
    // Writes SRAM word 0, then waits for the interrupt.
    const Code core1 = cat({start,
                            mov(1, 1),
                            {sr(1, 12)},
                            mov(1, 0x27),
                            {sr(1, 10), count, enc::Brcc(enc::brcc::kNe, 20, 21, -4), halt}});
    // The handler of the inter-core line: who raised it, then the acknowledgement.
    const Code handler = cat({mov(1, 0x04), {sr(1, 10), lr(5, 11)}, mov(1, 0x02), {sr(1, 10), halt}});
    constexpr uint32_t kCore0 = 0x4000, kCore1 = 0x6000;
    put(kCore0, core0);
    put(kCore1, core1);
    // Wren11 takes the handler's address from the vector table.
    constexpr uint32_t kHandler = 0x5000;
    put(kHandler, handler);
    ASSERT_TRUE(system_->shared_memory()->WriteBlock(0x1000 + 4 * kInterCoreLine, 4,
                                                     reinterpret_cast<const uint8_t*>(&kHandler)));

    StartAt(0, kCore0);
    StartAt(1, kCore1);
    for (uint32_t i : {0u, 1u}) {
        S(i).R[2] = 7;
        S(i).R[20] = 0;
        S(i).IE = 1;
        S(i).E = 15;
    }
    system_->set_running(true);
    ASSERT_TRUE(system_->SimulateMultiCore());

    EXPECT_EQ(S(0).R[2] + S(1).R[2], 1u) << "exactly one core holds the semaphore";
    EXPECT_EQ(S(0).R[6], 0xC23F02u);
    EXPECT_EQ(S(1).R[6], 0xC23F02u);
    EXPECT_LT(S(0).R[20], kWaitLimit) << "core 1's report arrived";
    EXPECT_EQ(S(1).auxs[cpu::aux::ICAUSE1], kInterCoreLine);
    EXPECT_EQ(S(1).R[5], 0x1u) << "core 0 raised it";
    EXPECT_LT(S(1).R[20], kWaitLimit) << "taken before the wait ran out";
    EXPECT_EQ(Cmd(0, 0x03, 1), 0u) << "acknowledged";
    // A core thread halts through a running word of its own: the system's stays set, so the
    // halt of one core never shortens the passes of the others.
    EXPECT_TRUE(system_->running());
    EXPECT_EQ(Core(1).running_flag(), system_->GetRunningFlag()) << "the core's thread gave the word back";
}

} // namespace
} // namespace kestro::sys::testing

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZornTestSupport.h"
#include "sys/System.h"
#include "sys/mem/Memory.h"

namespace kestro::zornint {
namespace {

using test::FreshId;

constexpr int kAux = Kestro_zorn_intf::kFirstAuxRegister;
// Every auxiliary number the core keeps, and a few beyond.
constexpr uint32_t kScanEnd = 0x940;
constexpr uint32_t kIcause = 0x40A;

struct ScanConfig {
    const char* name;
    std::vector<std::pair<const char*, const char*>> properties;
};

// Each family as built, and Heron with the units whose registers a debugger can reach.
const ScanConfig kScanConfigs[] = {
    {"Finch", {{"kestro_isa_finch", "1"}}},
    {"Siskin", {{"kestro_isa_siskin", "1"}}},
    {"Plover", {{"kestro_isa_plover", "1"}}},
    {"Wren10", {{"kestro_isa_wren10", "1"}}},
    {"Wren11",
     {{"kestro_isa_wren11", "1"}, {"kestro_isa_rgf_num_banks", "2"}, {"kestro_isa_rgf_banked_regs", "16"}}},
    {"Heron10", {{"kestro_isa_heron10", "1"}}},
    {"Heron10Units",
     {{"kestro_isa_heron10", "1"},
      {"kestro_isa_rgf_num_banks", "2"},
      {"kestro_isa_rgf_banked_regs", "32"},
      {"kestro_isa_enable_timer_0", "1"},
      {"kestro_isa_enable_timer_1", "1"},
      {"kestro_isa_watchdog", "1"},
      {"kestro_isa_num_actionpoints", "4"},
      {"kestro_isa_fpus_option", "1"},
      {"kestro_isa_pct_counters", "8"},
      {"kestro_isa_jotter_stack_entries", "8"},
      {"kestro_isa_rtc_option", "1"}}},
    {"Heron10Mpu", {{"kestro_isa_heron10", "1"}, {"mpu_version", "3"}}},
    {"Heron10Mmu", {{"kestro_isa_heron10", "1"}, {"kestro_mmu", "4"}}},
};

class DebuggerWriteScan : public ::testing::TestWithParam<ScanConfig> {
protected:
    void SetUp() override {
        zorn_ = get_ZORN_interface_ex(FreshId());
        for (const auto& [name, value] : GetParam().properties)
            ASSERT_NE(zorn_->process_property(name, value), 0) << name;
        ASSERT_EQ(zorn_->prepare_for_new_program(1), 1);
    }
    void TearDown() override {
        if (zorn_ != nullptr)
            zorn_->destroy();
    }
    ZORN* zorn_ = nullptr;
};

// A debugger may write any number with any value: the write succeeds or answers 0, and never
// ends the process. Both the plain and the banked entry points are scanned.
TEST_P(DebuggerWriteScan, EveryAuxNumberAnswersWithoutEndingTheProcess) {
    for (uint32_t aux = 0; aux < kScanEnd; ++aux) {
        for (unsigned long value : {0xFFFFFFFFul, 0x5A5A5A5Aul, 0ul}) {
            const int plain = zorn_->write_reg(kAux + static_cast<int>(aux), value);
            EXPECT_TRUE(plain == 0 || plain == 1) << std::hex << aux;
            unsigned long banked = value;
            const int via_bank =
                zorn_->write_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, static_cast<int>(aux), &banked);
            EXPECT_TRUE(via_bank == 0 || via_bank == 1) << std::hex << aux;
            unsigned long read = 0;
            zorn_->read_reg(kAux + static_cast<int>(aux), &read);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DebuggerWriteScan, ::testing::ValuesIn(kScanConfigs),
                         [](const ::testing::TestParamInfo<ScanConfig>& info) {
                             return std::string(info.param.name);
                         });

// The interrupt cause of the prioritised unit is derived from the active priorities: a debugger
// write of it is refused rather than stored, and reading it still answers.
TEST(DebuggerWrite, IcauseOfThePrioritisedUnitIsRefused) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn->process_property("kestro_isa_heron10", "1"), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    EXPECT_EQ(zorn->write_reg(kAux + static_cast<int>(kIcause), 5), 0);
    unsigned long value = 0xBAD;
    EXPECT_EQ(zorn->read_reg(kAux + static_cast<int>(kIcause), &value), 1);
    EXPECT_EQ(value, 0u);
    zorn->destroy();
}

// Auxiliary numbers of the banked entry points beyond what the plain numbering can express name
// no register: they answer 0 rather than overflowing into another number.
TEST(DebuggerWrite, BankedNumbersBeyondThePlainNumberingAnswerZero) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn->process_property("kestro_isa_heron10", "1"), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    for (int reg : {INT_MAX, INT_MAX - kAux + 1, INT_MIN, -1}) {
        unsigned long value = 0x1234;
        EXPECT_EQ(zorn->read_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, reg, &value), 0) << reg;
        EXPECT_EQ(value, 0u) << reg;
        EXPECT_EQ(zorn->write_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, reg, &value), 0) << reg;
    }
    unsigned long value = 0;
    EXPECT_EQ(zorn->read_banked_reg(Kestro_zorn_intf::kBankAuxRegisters, 0x0A, &value), 1);
    zorn->destroy();
}

// A debugger's read of memory never written reads the fill value and makes no page; a write
// makes its page, and reads then see what was written.
TEST(DebuggerRead, UntouchedMemoryReadsTheFillValueAndMakesNothing) {
    ZORN* zorn = get_ZORN_interface_ex(FreshId());
    ASSERT_NE(zorn->process_property("kestro_isa_heron10", "1"), 0);
    ASSERT_NE(zorn->process_property("kestro_mem-init", "0x5A5A5A5A"), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    ZornExIntContext context{};
    static_cast<Kestro_zorn_intf*>(zorn)->GetContext(&context);
    ASSERT_NE(context.system, nullptr);
    sys::mem::Memory* shared = context.system->shared_memory();
    const size_t pages = shared->GetBlockCount();
    for (uint32_t page = 0; page < 4096; ++page) {
        uint8_t byte = 0;
        const uint32_t address = 0x40000000u + page * 0x2000u + (page % 7);
        ASSERT_EQ(zorn->read_memory(address, &byte, 1, 0), 1) << std::hex << address;
        ASSERT_EQ(byte, 0x5A) << std::hex << address;
    }
    uint8_t across[16] = {};
    ASSERT_EQ(zorn->read_memory(0x40001FF8u, across, sizeof(across), 0), 16);
    for (uint8_t byte : across)
        EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(shared->GetBlockCount(), pages);

    uint8_t written[4] = {1, 2, 3, 4};
    ASSERT_EQ(zorn->write_memory(0x40002FFEu, written, 4, 0), 4);
    uint8_t read[8] = {};
    ASSERT_EQ(zorn->read_memory(0x40002FFCu, read, 8, 0), 8);
    const uint8_t expected[8] = {0x5A, 0x5A, 1, 2, 3, 4, 0x5A, 0x5A};
    EXPECT_EQ(std::vector<uint8_t>(read, read + 8), std::vector<uint8_t>(expected, expected + 8));
    EXPECT_GT(shared->GetBlockCount(), pages);
    zorn->destroy();
}

} // namespace
} // namespace kestro::zornint
